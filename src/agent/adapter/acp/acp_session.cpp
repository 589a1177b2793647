#include "agent/adapter/acp/acp_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <utility>

#include "agent/adapter/common/context_delivery.hpp"
#include "agent/adapter/common/native_error.hpp"
#include "agent/adapter/common/native_helpers.hpp"
#include "agent/adapter/common/redaction.hpp"
#include "agent/protocol/normalize.hpp"
#include "agent/protocol/text.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "platform/race.hpp"

namespace agent::adapter {

namespace asio = boost::asio;
namespace bj = boost::json;
using protocol::AdapterError;
using protocol::AdapterResult;
using protocol::EventData;

namespace {

constexpr std::string_view kAcpPhase = "agy_acp";
constexpr std::string_view kSetupRefusal = "Unsupported client method during initialization";
constexpr std::string_view kTurnRefusal = "Unsupported client method";

AdapterError acp_error(std::string code) { return protocol::make_adapter_error(std::move(code), std::string(kAcpPhase)); }
std::unexpected<AdapterError> acp_fail(std::string code) { return std::unexpected(acp_error(std::move(code))); }

asio::awaitable<bool> acp_write_all(asio::posix::stream_descriptor& writer, std::string const& line) {
  auto [ec, n] = co_await asio::async_write(writer, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
  co_return !ec && n == line.size();
}

//! Real-time wait (a hand-moved run clock must not shorten the program's
//! windows).
asio::awaitable<void> acp_real_wait(std::chrono::steady_clock::duration span) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(span);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

std::string acp_new_id(AcpShared const& shared) {
  return shared.new_id ? shared.new_id() : platform::crypto::uuid_v4();
}

std::optional<std::string_view> acp_text(bj::value const* value, std::string_view name) {
  return json_text_of(json_member(value, name));
}

bool acp_blank(std::string_view line) {
  return std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

}  // namespace

// ---- the connection layer ---------------------------------------------------------------

std::string acp_line(bj::object const& message) {
  std::string line = platform::json::write_sorted(bj::value(message));
  line.push_back('\n');
  return line;
}

bj::object acp_request_message(std::string_view id, std::string_view method, bj::object params) {
  bj::object request;
  request["id"] = id;
  request["jsonrpc"] = "2.0";
  request["method"] = method;
  request["params"] = std::move(params);
  return request;
}

asio::awaitable<AdapterResult<void>> write_acp_message(asio::posix::stream_descriptor& writer,
                                                       bj::object const& message,
                                                       std::chrono::steady_clock::duration bound_span) {
  std::string const line = acp_line(message);
  if (line.size() > kAcpLineLimit) co_return AdapterResult<void>(acp_fail("input_too_large"));
  auto write = acp_write_all(writer, line);
  std::optional<bool> written;
  auto writing = platform::result_into(std::move(write), written);
  auto bound = acp_real_wait(bound_span);
  auto const first = co_await platform::race(std::move(writing), std::move(bound));
  if (first == 1) co_return AdapterResult<void>(acp_fail("write_timeout"));
  if (!*written) co_return AdapterResult<void>(acp_fail("write_failed"));
  co_return AdapterResult<void>{};
}

AdapterResult<std::optional<bj::value>> decode_acp_line(std::string_view line) {
  if (acp_blank(line)) return std::optional<bj::value>{};
  if (line.ends_with('\n')) line.remove_suffix(1);
  auto parsed = platform::json::parse_replacing_lone_surrogates(line);
  if (!parsed) return acp_fail("invalid_json");
  return std::optional<bj::value>(std::move(*parsed));
}

AdapterError acp_native_error(bj::value const& error, std::string_view method) {
  std::string code = "native_request_failed";
  auto const message = json_text_of(error, "message");
  bool authentication = false;
  if (message && message->size() <= 4096) {
    std::string lower(*message);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c); });
    authentication = lower.find("authentication required") != std::string::npos;
  }
  if (authentication) {
    code = "authentication_required";
  } else if (auto const* number = json_member(error, "code"); number != nullptr && number->is_int64()) {
    switch (number->get_int64()) {
      case -32601: code = "native_method_not_supported"; break;
      case -32602: code = "native_invalid_params"; break;
      case -32603: code = "native_internal_error"; break;
      default: break;
    }
  }
  std::string phase = "agy_acp";
  if (method == "initialize") {
    phase = "agy_acp_initialize";
  } else if (method == "session/new" || method == "session/load") {
    phase = "agy_acp_mcp_session";
  } else if (method == "session/set_mode") {
    phase = "agy_acp_permission";
  } else if (method == "session/set_model") {
    phase = "agy_acp_model";
  } else if (method == "session/prompt") {
    phase = "agy_acp_prompt";
  }
  return fill_native_error_details(protocol::make_adapter_error(std::move(code), std::move(phase)), error, method);
}

bj::object acp_refusal(bj::value const& id, std::string_view message) {
  bj::object reply;
  reply["error"] = bj::object{{"code", -32601}, {"message", message}};
  reply["id"] = id;
  reply["jsonrpc"] = "2.0";
  return reply;
}

bool valid_acp_request_id(bj::value const& id) {
  if (id.is_int64()) return true;
  if (id.is_string()) return !id.get_string().empty() && id.get_string().size() <= kAcpRequestIdLimit;
  return false;
}

// ---- translation ------------------------------------------------------------------------

namespace {

bool acp_output_text_needed(bj::value const* content) {
  if (content == nullptr || !content->is_array()) return false;
  for (auto const& element : content->get_array()) {
    auto const* inner = json_member(element, "content");
    if (inner == nullptr) return true;
    if (json_text_of(*inner, "type") != std::optional<std::string_view>("text")) return true;
  }
  return false;
}

std::string acp_tool_output(bj::value const* content) {
  std::string text;
  if (content == nullptr || !content->is_array()) return text;
  for (auto const& element : content->get_array()) {
    auto const* inner = json_member(element, "content");
    if (inner == nullptr) continue;
    text += text_or_empty(json_member(*inner, "text"));
  }
  return text;
}

AdapterResult<void> acp_tool_events(bj::value const& update, std::string tool_id,
                                    std::map<std::string, std::string>& tool_kinds, std::vector<EventData>& events) {
  if (tool_id.empty()) return acp_fail("missing_tool_id");
  std::string kind = "other";
  if (auto text = json_text_of(update, "kind")) {
    kind = std::string(*text);
  } else if (auto found = tool_kinds.find(tool_id); found != tool_kinds.end()) {
    kind = found->second;
  }
  auto const title = json_optional_text(json_member(update, "title"));
  if (!tool_kinds.contains(tool_id)) {
    tool_kinds.emplace(tool_id, kind);
    events.push_back(EventData{protocol::ToolStarted{tool_id, kind, title}});
  }
  auto const* content = json_member(update, "content");
  std::string output = acp_tool_output(content);
  auto const status = json_text_of(update, "status");
  auto blocks = [&] { return content != nullptr ? protocol::parse_message_content(*content) : std::vector<protocol::ContentBlock>{}; };
  if (status == std::optional<std::string_view>("completed") || status == std::optional<std::string_view>("failed")) {
    protocol::ToolCompleted completed;
    completed.content = blocks();
    completed.native_item_id = tool_id;
    completed.kind = kind;
    completed.command = title;
    completed.status = std::string(*status);
    if (!output.empty()) completed.output = std::move(output);
    events.push_back(EventData{std::move(completed)});
  } else if (acp_output_text_needed(content)) {
    protocol::ToolCompleted running;
    running.content = blocks();
    running.native_item_id = tool_id;
    running.kind = kind;
    running.status = "running";
    running.output = std::move(output);
    events.push_back(EventData{std::move(running)});
  } else if (!output.empty()) {
    events.push_back(EventData{protocol::ToolOutputDelta{tool_id, std::move(output)}});
  }
  return {};
}

bool acp_media_block(protocol::ContentBlock const& block) {
  return block.get_if<protocol::block::Image>() || block.get_if<protocol::block::File>() ||
         block.get_if<protocol::block::Resource>() || block.get_if<protocol::block::Unknown>();
}

}  // namespace

AdapterResult<std::vector<EventData>> translate_acp_update(bj::value const& update,
                                                           std::map<std::string, std::string>& tool_kinds,
                                                           std::function<std::string()> const& new_id) {
  auto const kind = json_text_of(update, "sessionUpdate");
  if (!kind) return acp_fail("invalid_session_update");
  std::vector<EventData> events;
  if (*kind == "agent_message_chunk") {
    auto const* content = json_member(update, "content");
    std::vector<protocol::ContentBlock> media;
    if (content != nullptr) {
      bj::array one;
      one.push_back(*content);
      for (auto& block : protocol::parse_message_content(bj::value(std::move(one)))) {
        if (acp_media_block(block)) media.push_back(std::move(block));
      }
    }
    if (!media.empty()) {
      events.push_back(EventData{protocol::Media{new_id ? new_id() : platform::crypto::uuid_v4(), std::move(media)}});
    } else {
      protocol::TextDelta delta;
      delta.text = content != nullptr ? text_or_empty(json_member(*content, "text")) : std::string();
      events.push_back(EventData{std::move(delta)});
    }
  } else if (*kind == "agent_thought_chunk") {
    auto const* content = json_member(update, "content");
    protocol::Reasoning reasoning;
    reasoning.native_item_id = "agy_thought";
    reasoning.part = "0";
    reasoning.phase = "delta";
    reasoning.text = content != nullptr ? text_or_empty(json_member(*content, "text")) : std::string();
    events.push_back(EventData{std::move(reasoning)});
  } else if (*kind == "tool_call" || *kind == "tool_call_update") {
    std::string tool_id(json_text_of(update, "toolCallId").value_or(""));
    if (auto done = acp_tool_events(update, std::move(tool_id), tool_kinds, events); !done) {
      return std::unexpected(std::move(done.error()));
    }
  } else if (*kind == "user_message_chunk" || *kind == "available_commands_update" || *kind == "current_mode_update" ||
             *kind == "config_option_update" || *kind == "session_info_update") {
    events.push_back(make_ignored_event(*kind));
  } else {
    protocol::UnknownNativeEvent unknown;
    unknown.native_type = std::string(*kind);
    events.push_back(EventData{std::move(unknown)});
  }
  return events;
}

bj::object acp_permission_outcome(bj::value const& options, bool accept) {
  std::string_view const wanted = accept ? "allow_once" : "reject_once";
  if (options.is_array()) {
    for (auto const& option : options.get_array()) {
      if (json_text_of(option, "kind") != std::optional<std::string_view>(wanted)) continue;
      auto const* id = json_member(option, "optionId");
      return bj::object{{"optionId", id != nullptr ? *id : bj::value(nullptr)}, {"outcome", "selected"}};
    }
  }
  return bj::object{{"outcome", "cancelled"}};
}

// ---- events -----------------------------------------------------------------------------

asio::awaitable<AdapterResult<void>> emit_acp_event(std::shared_ptr<AcpShared> shared, EventData data,
                                                    std::optional<bj::value> payload) {
  AcpShared* const raw = shared.get();
  EmitRules const rules{protocol::Provider::agy, kAcpPhase, "consumer_stalled", [raw] { return raw->stop; }};
  co_return co_await emit_channel_event(std::move(shared), std::move(data), std::move(payload), rules);
}

// ---- handshake --------------------------------------------------------------------------

namespace {

//! Waits for the pump's next line and decodes it (blank lines skipped).
asio::awaitable<AdapterResult<bj::value>> acp_next_message(std::shared_ptr<AcpShared> shared,
                                                           std::shared_ptr<NativeLink> link) {
  for (;;) {
    while (link->pending_lines.empty()) {
      auto const seen = shared->version;
      co_await wait_for_change(shared, seen);
    }
    auto line = take_native_line(*shared, *link);
    if (!line) co_return AdapterResult<bj::value>(std::unexpected(std::move(line.error())));
    if (!*line) co_return AdapterResult<bj::value>(acp_fail("unexpected_eof"));
    auto decoded = decode_acp_line(**line);
    if (!decoded) co_return AdapterResult<bj::value>(std::unexpected(std::move(decoded.error())));
    if (*decoded) co_return std::move(**decoded);
  }
}

bool acp_has(bj::value const& message, std::string_view name) {
  return message.is_object() && message.get_object().contains(name);
}

}  // namespace

asio::awaitable<AdapterResult<bj::value>> acp_request(std::shared_ptr<AcpShared> shared,
                                                      std::shared_ptr<NativeLink> link, std::string_view id,
                                                      std::string_view method, bj::object params) {
  using Result = AdapterResult<bj::value>;
  std::string const request_id(id);
  std::string const request_method(method);
  auto const request = acp_request_message(request_id, request_method, std::move(params));
  auto written = co_await write_acp_message(link->writer, request);
  if (!written) co_return Result(std::unexpected(std::move(written.error())));
  start_line_pump(shared, link, co_await asio::this_coro::executor);
  for (;;) {
    auto message = co_await acp_next_message(shared, link);
    if (!message) co_return Result(std::unexpected(std::move(message.error())));
    if (json_text_of(*message, "id") == std::optional<std::string_view>(request_id) && !acp_has(*message, "method")) {
      auto const& object = message->get_object();
      if (auto const* error = object.if_contains("error")) co_return Result(std::unexpected(acp_native_error(*error, request_method)));
      if (auto const* result = object.if_contains("result")) co_return Result(*result);
      co_return Result(acp_fail("missing_result"));
    }
    if (acp_has(*message, "method") && acp_has(*message, "id")) {
      // An agent that asked for something we refused would go on on a wrong
      // assumption: the exchange ends here.
      bj::object const refusal = acp_refusal(message->get_object().at("id"), kSetupRefusal);
      auto refused = co_await write_acp_message(link->writer, refusal);
      if (!refused) co_return Result(std::unexpected(std::move(refused.error())));
      co_return Result(acp_fail("unsupported_setup_request"));
    }
  }
}

asio::awaitable<AdapterResult<std::string>> acp_handshake(std::shared_ptr<AcpShared> shared,
                                                         std::shared_ptr<NativeLink> link, AcpHandshakeInput input) {
  using Result = AdapterResult<std::string>;
  bj::object init;
  init["clientCapabilities"] = bj::object{};
  init["clientInfo"] = bj::object{{"name", "crewlink-adapter"}, {"version", "0.1.0"}};
  init["protocolVersion"] = 1;
  auto initialized = co_await acp_request(shared, link, "initialize", "initialize", std::move(init));
  if (!initialized) co_return Result(std::unexpected(std::move(initialized.error())));
  bj::value const& r = *initialized;
  auto const* version = json_member(r, "protocolVersion");
  if (version == nullptr || !version->is_int64() || version->get_int64() != 1) {
    co_return Result(acp_fail("unsupported_acp_protocol"));
  }
  auto const* capabilities = json_member(r, "agentCapabilities");
  if (input.has_images) {
    auto const* prompt = json_member(capabilities, "promptCapabilities");
    auto const* image = json_member(prompt, "image");
    if (image == nullptr || !image->is_bool() || !image->get_bool()) co_return Result(acp_fail("image_input_not_supported"));
  }
  if (input.mcp_server) {
    auto const* caps = r.is_object() ? r.get_object().if_contains("agentCapabilities") : nullptr;
    if (caps != nullptr) {
      if (!caps->is_object()) co_return Result(acp_fail("invalid_mcp_capabilities"));
      if (auto const* mcp = caps->get_object().if_contains("mcpCapabilities")) {
        if (!mcp->is_object()) co_return Result(acp_fail("invalid_mcp_capabilities"));
        if (auto const* http = mcp->get_object().if_contains("http")) {
          if (!http->is_bool()) co_return Result(acp_fail("invalid_mcp_capabilities"));
          if (!http->get_bool()) co_return Result(acp_fail("mcp_http_not_supported"));
        }
      }
    }
  }
  bj::array servers;
  if (input.mcp_server) {
    servers.push_back(bj::object{{"headers", bj::array{}},
                                 {"name", input.mcp_server->name},
                                 {"type", "http"},
                                 {"url", input.mcp_server->url}});
  }
  bj::object session_params;
  session_params["cwd"] = input.cwd;
  session_params["mcpServers"] = std::move(servers);
  std::string method = "session/new";
  if (input.resume_session_id) {
    auto const* load = json_member(capabilities, "loadSession");
    if (load == nullptr || !load->is_bool() || !load->get_bool()) co_return Result(acp_fail("resume_not_supported"));
    session_params["sessionId"] = *input.resume_session_id;
    method = "session/load";
  }
  auto opened = co_await acp_request(shared, link, "session", method, std::move(session_params));
  if (!opened) co_return Result(std::unexpected(std::move(opened.error())));
  bj::value const& s = *opened;
  std::string session_id;
  if (auto id = json_text_of(s, "sessionId"); id && !id->empty()) {
    session_id = std::string(*id);
  } else if (input.resume_session_id) {
    session_id = *input.resume_session_id;
  } else {
    co_return Result(acp_fail("missing_session_id"));
  }
  if (input.resume_session_id && session_id != *input.resume_session_id) {
    co_return Result(acp_fail("resume_binding_mismatch"));
  }
  auto offered = [&](std::string_view list_holder, std::string_view list, std::string_view key, std::string const& wanted) {
    auto const* entries = json_member(json_member(s, list_holder), list);
    if (entries == nullptr || !entries->is_array()) return false;
    return std::any_of(entries->get_array().begin(), entries->get_array().end(), [&](bj::value const& entry) {
      return json_text_of(entry, key) == std::optional<std::string_view>(wanted);
    });
  };
  if (input.mode) {
    if (!offered("modes", "availableModes", "id", *input.mode)) co_return Result(acp_fail("unsupported_permission"));
    bj::object mode_params;
    mode_params["modeId"] = *input.mode;
    mode_params["sessionId"] = session_id;
    auto set = co_await acp_request(shared, link, "mode", "session/set_mode", std::move(mode_params));
    if (!set) co_return Result(std::unexpected(std::move(set.error())));
  }
  if (input.model) {
    if (!offered("models", "availableModels", "modelId", *input.model)) co_return Result(acp_fail("unknown_model"));
    bj::object model_params;
    model_params["modelId"] = *input.model;
    model_params["sessionId"] = session_id;
    auto set = co_await acp_request(shared, link, "model", "session/set_model", std::move(model_params));
    if (!set) co_return Result(std::unexpected(std::move(set.error())));
  }
  co_return session_id;
}

// ---- the turn ---------------------------------------------------------------------------

AcpTurn::~AcpTurn() {
  // A steer still waiting learns that no answer will come.
  for (auto& [id, entry] : outstanding) {
    if (entry.steer_reply) entry.steer_reply->drop();
  }
}

namespace {

using AcpStep = std::optional<AdapterResult<int>>;

AcpStep acp_end(AdapterError error) { return AcpStep(AdapterResult<int>(std::unexpected(std::move(error)))); }

asio::awaitable<AdapterResult<void>> acp_emit(std::shared_ptr<AcpTurn> turn, EventData data,
                                              std::optional<bj::value> payload) {
  co_return co_await emit_acp_event(turn->shared, std::move(data), std::move(payload));
}

asio::awaitable<AdapterResult<void>> acp_write(std::shared_ptr<AcpTurn> turn, bj::object message) {
  co_return co_await write_acp_message(turn->link->writer, message);
}

//! A list's events in order, the first output event of the turn preceded by
//! the turn's start; every one carries the whole notification.
asio::awaitable<AcpStep> acp_deliver(std::shared_ptr<AcpTurn> turn, std::vector<EventData> events,
                                     bj::value const& notification) {
  auto& shared = *turn->shared;
  bool const output = has_progress_event(events);
  if (output && !turn->prompt_sent) co_return acp_end(acp_error("output_before_submit"));
  if (output && !turn->output_seen) {
    turn->output_seen = true;
    events.insert(events.begin(), EventData{protocol::TurnStarted{turn->turn_id}});
  }
  for (auto& data : events) {
    std::optional<bj::value> payload = notification;
    if (try_push_channel_event(shared, protocol::Provider::agy, data, payload)) continue;
    auto sent = co_await acp_emit(turn, std::move(data), std::move(payload));
    if (!sent) co_return acp_end(std::move(sent.error()));
  }
  co_return AcpStep{};
}

asio::awaitable<AcpStep> acp_session_update(std::shared_ptr<AcpTurn> turn, bj::value const& message) {
  auto const* params = json_member(message, "params");
  if (acp_text(params, "sessionId") != std::optional<std::string_view>(turn->session_id)) {
    co_return acp_end(acp_error("session_binding_mismatch"));
  }
  static bj::value const no_update;
  auto const* found = json_member(params, "update");
  bj::value const& update = found != nullptr ? *found : no_update;
  if (json_text_of(update, "sessionUpdate") == std::optional<std::string_view>("user_message_chunk")) {
    auto const* content = json_member(update, "content");
    if (acp_text(content, "type") == std::optional<std::string_view>("text")) {
      std::string const text = text_or_empty(json_member(content, "text"));
      for (auto& [id, entry] : turn->outstanding) {
        if (!entry.steer_reply || entry.steer_text != text) continue;
        entry.steer_reply->answer({});
        entry.steer_reply.reset();
        entry.steer_text.reset();
        break;
      }
    }
  }
  auto const& shared = *turn->shared;
  std::function<std::string()> media_id = [&shared] { return acp_new_id(shared); };
  auto events = translate_acp_update(update, turn->tool_kinds, media_id);
  if (!events) co_return acp_end(std::move(events.error()));
  co_return co_await acp_deliver(turn, std::move(*events), message);
}

asio::awaitable<AcpStep> acp_permission_request(std::shared_ptr<AcpTurn> turn, bj::value const& message) {
  if (!turn->prompt_sent) co_return acp_end(acp_error("output_before_submit"));
  bj::value const& id = message.get_object().at("id");
  // Ids are values we echo, never keys we trust: only bounded, unambiguous
  // ones are taken.
  if (!valid_acp_request_id(id)) co_return acp_end(acp_error("invalid_permission"));
  auto const* params = json_member(message, "params");
  auto const* options = json_member(params, "options");
  if (options == nullptr || !options->is_array()) co_return acp_end(acp_error("invalid_permission"));
  std::string const key = json_compact_text(id);
  if (turn->approvals.contains(key)) co_return acp_end(acp_error("invalid_permission"));
  if (turn->approvals.size() >= kAcpPendingLimit) {
    bj::object answer;
    answer["id"] = id;
    answer["jsonrpc"] = "2.0";
    answer["result"] = bj::object{{"outcome", bj::object{{"outcome", "cancelled"}}}};
    auto written = co_await acp_write(turn, std::move(answer));
    if (!written) co_return acp_end(std::move(written.error()));
    protocol::Diagnostic diagnostic;
    diagnostic.level = "warning";
    diagnostic.message = "approval_capacity_exceeded";
    diagnostic.recoverable = true;
    EventData diagnostic_data{std::move(diagnostic)};
    std::optional<bj::value> diagnostic_payload = message;
    auto sent = co_await acp_emit(turn, std::move(diagnostic_data), std::move(diagnostic_payload));
    if (!sent) co_return acp_end(std::move(sent.error()));
    co_return AcpStep{};
  }
  turn->approvals.emplace(key, AcpPendingApproval{id, *options});
  auto const* tool = json_member(params, "toolCall");
  protocol::ApprovalRequested requested;
  requested.request_id = key;
  requested.native_item_id = text_or_empty(json_member(tool, "toolCallId"));
  requested.kind = std::string(acp_text(tool, "kind").value_or("other"));
  requested.command = json_optional_text(json_member(tool, "title"));
  requested.requires_user_interaction = false;
  EventData requested_data{std::move(requested)};
  std::optional<bj::value> requested_payload = message;
  auto sent = co_await acp_emit(turn, std::move(requested_data), std::move(requested_payload));
  if (!sent) co_return acp_end(std::move(sent.error()));
  co_return AcpStep{};
}

asio::awaitable<AcpStep> acp_agent_method(std::shared_ptr<AcpTurn> turn, bj::value const& message) {
  auto const method = json_text_of(message, "method");
  bool const request = acp_has(message, "id");
  if (method == std::optional<std::string_view>("session/request_permission") && request) {
    co_return co_await acp_permission_request(turn, message);
  }
  if (method != std::optional<std::string_view>("session/update")) {
    if (!request) co_return AcpStep{};
    bj::object refusal = acp_refusal(message.get_object().at("id"), kTurnRefusal);
    auto refused = co_await acp_write(turn, std::move(refusal));
    if (!refused) co_return acp_end(std::move(refused.error()));
    co_return acp_end(acp_error("unsupported_client_request"));
  }
  co_return co_await acp_session_update(turn, message);
}

int acp_stop_kind(std::string_view reason) {
  if (reason == "end_turn") return 0;
  if (reason == "cancelled") return 2;
  return 1;
}

asio::awaitable<AcpStep> acp_response(std::shared_ptr<AcpTurn> turn, bj::value message) {
  auto const id = json_text_of(message, "id");
  if (!id) co_return AcpStep{};
  auto found = turn->outstanding.find(std::string(*id));
  if (found == turn->outstanding.end()) co_return AcpStep{};
  std::string const key = found->first;
  AcpOutstanding entry = std::move(found->second);
  turn->outstanding.erase(found);
  auto const& object = message.get_object();
  if (auto const* error = object.if_contains("error")) {
    if (key == "prompt") co_return acp_end(acp_native_error(*error, "session/prompt"));
    if (entry.steer_reply) {
      auto rejected = fill_native_error_details(acp_error("steer_rejected"), *error, "session/prompt");
      entry.steer_reply->answer(std::unexpected(std::move(rejected)));
    }
  } else {
    auto const* result = object.if_contains("result");
    auto const reason = result != nullptr ? json_text_of(*result, "stopReason") : std::nullopt;
    if (!reason) co_return acp_end(acp_error("missing_stop_reason"));
    if (entry.steer_reply) entry.steer_reply->answer({});
    turn->finished = AcpFinishedTurn{std::string(*reason), acp_stop_kind(*reason), object};
  }
  if (!turn->outstanding.empty() || !turn->finished) co_return AcpStep{};
  protocol::NativeTurnFinished finished;
  finished.is_error = turn->finished->stop_kind == 1;
  finished.subtype = turn->finished->stop_kind == 0 ? std::string("success") : turn->finished->stop_reason;
  int const kind = turn->finished->stop_kind;
  EventData finished_data{std::move(finished)};
  std::optional<bj::value> finished_payload = bj::value(turn->finished->response);
  auto sent = co_await acp_emit(turn, std::move(finished_data), std::move(finished_payload));
  if (!sent) co_return acp_end(std::move(sent.error()));
  co_return AcpStep(AdapterResult<int>(kind));
}

asio::awaitable<AcpStep> acp_message(std::shared_ptr<AcpTurn> turn) {
  auto& shared = *turn->shared;
  auto line = take_native_line(shared, *turn->link);
  if (!line) co_return acp_end(std::move(line.error()));
  if (!*line) co_return acp_end(acp_error("unexpected_eof"));
  auto decoded = decode_acp_line(**line);
  if (!decoded) co_return acp_end(std::move(decoded.error()));
  if (!*decoded || !(*decoded)->is_object()) co_return AcpStep{};
  bj::value message = std::move(**decoded);
  if (acp_has(message, "method")) co_return co_await acp_agent_method(turn, message);
  co_return co_await acp_response(turn, std::move(message));
}

// ---- commands ----

asio::awaitable<AdapterResult<bj::array>> acp_prompt_content(std::shared_ptr<AcpTurn> turn, std::string text) {
  bj::array content;
  content.push_back(bj::object{{"text", std::move(text)}, {"type", "text"}});
  for (auto const& path : turn->images) {
    AdapterResult<ImageInput> image = std::unexpected(acp_error("image_unavailable"));
    if (turn->load_image) {
      std::string const image_path = path;
      image = co_await turn->load_image(image_path);
    } else {
      image = load_image_input(path);
    }
    if (!image) co_return AdapterResult<bj::array>(std::unexpected(std::move(image.error())));
    content.push_back(bj::object{{"data", std::move(image->data)}, {"mimeType", image->mime_type}, {"type", "image"}});
  }
  co_return content;
}

asio::awaitable<AcpStep> acp_submit(std::shared_ptr<AcpTurn> turn, AcpSubmit command) {
  auto content = co_await acp_prompt_content(turn, std::move(command.text));
  AdapterResult<void> written;
  if (!content) {
    written = std::unexpected(std::move(content.error()));
  } else {
    bj::object params;
    params["prompt"] = std::move(*content);
    params["sessionId"] = turn->session_id;
    bj::object request = acp_request_message("prompt", "session/prompt", std::move(params));
    written = co_await acp_write(turn, std::move(request));
  }
  if (command.reply) command.reply->answer(written);
  if (!written) co_return acp_end(std::move(written.error()));
  turn->prompt_sent = true;
  turn->outstanding.emplace("prompt", AcpOutstanding{});
  co_return AcpStep{};
}

asio::awaitable<AcpStep> acp_steer(std::shared_ptr<AcpTurn> turn, AcpSteer command) {
  auto& shared = *turn->shared;
  if (!turn->prompt_sent || !turn->output_seen || !turn->approvals.empty() || shared.stop) {
    command.reply->answer(acp_fail("steer_not_ready"));
    co_return AcpStep{};
  }
  auto const steers = std::count_if(turn->outstanding.begin(), turn->outstanding.end(),
                                    [](auto const& entry) { return entry.first.starts_with("steer-"); });
  if (static_cast<std::size_t>(steers) >= kAcpPendingLimit) {
    command.reply->answer(acp_fail("control_unavailable"));
    co_return AcpStep{};
  }
  std::string const id = "steer-" + decimal_text(++turn->steer_counter);
  bj::object params;
  params["prompt"] = bj::array{bj::object{{"text", command.text}, {"type", "text"}}};
  params["sessionId"] = turn->session_id;
  bj::object request = acp_request_message(id, "session/prompt", std::move(params));
  auto written = co_await acp_write(turn, std::move(request));
  if (!written) {
    command.reply->answer(acp_fail("steer_outcome_unknown"));
    co_return acp_end(acp_error("steer_outcome_unknown"));
  }
  turn->outstanding.emplace(id, AcpOutstanding{std::move(command.text), command.reply});
  co_return AcpStep{};
}

asio::awaitable<AcpStep> acp_answer_approval(std::shared_ptr<AcpTurn> turn, AcpAnswerApproval command) {
  bool const accept = command.decision == "accept";
  if (!accept && command.decision != "decline") {
    command.reply->answer(acp_fail("unsupported_approval"));
    co_return AcpStep{};
  }
  auto found = turn->approvals.find(command.request_id);
  if (found == turn->approvals.end()) {
    command.reply->answer(acp_fail("unknown_approval"));
    co_return AcpStep{};
  }
  AcpPendingApproval pending = std::move(found->second);
  turn->approvals.erase(found);
  bj::object outcome = acp_permission_outcome(pending.options, accept);
  bool const accepted = accept && json_text_of(outcome, "outcome") == std::optional<std::string_view>("selected");
  bj::object answer;
  answer["id"] = pending.id;
  answer["jsonrpc"] = "2.0";
  answer["result"] = bj::object{{"outcome", std::move(outcome)}};
  auto written = co_await acp_write(turn, std::move(answer));
  if (!written) {
    command.reply->answer(written);
    co_return AcpStep{};
  }
  EventData resolved_data{protocol::ApprovalResolved{command.request_id, accepted}};
  std::optional<bj::value> resolved_payload;
  auto sent = co_await acp_emit(turn, std::move(resolved_data), std::move(resolved_payload));
  if (!sent) {
    command.reply->drop();
    co_return acp_end(std::move(sent.error()));
  }
  command.reply->answer({});
  co_return AcpStep{};
}

asio::awaitable<AcpStep> acp_command(std::shared_ptr<AcpTurn> turn) {
  auto& shared = *turn->shared;
  AcpCommand command = std::move(shared.commands.front());
  shared.commands.pop_front();
  shared.bump();
  if (auto* submit = std::get_if<AcpSubmit>(&command)) co_return co_await acp_submit(turn, std::move(*submit));
  if (auto* steer = std::get_if<AcpSteer>(&command)) co_return co_await acp_steer(turn, std::move(*steer));
  co_return co_await acp_answer_approval(turn, std::move(std::get<AcpAnswerApproval>(command)));
}

}  // namespace

asio::awaitable<AdapterResult<int>> run_acp_turn(std::shared_ptr<AcpTurn> turn) {
  auto shared = turn->shared;
  start_line_pump(shared, turn->link, co_await asio::this_coro::executor);
  EventData binding_data{protocol::BindingUpdated{turn->session_id}};
  std::optional<bj::value> binding_payload;
  auto bound = co_await acp_emit(turn, std::move(binding_data), std::move(binding_payload));
  if (!bound) co_return AdapterResult<int>(std::unexpected(std::move(bound.error())));
  for (;;) {
    // The sources in a fixed order: a ready stop always wins.
    if (shared->stop || shared->events_reader_gone) co_return 2;
    if (turn->deadline && shared->clock->now() >= *turn->deadline) co_return AdapterResult<int>(acp_fail("run_timeout"));
    AcpStep step;
    if (!shared->commands.empty()) {
      step = co_await acp_command(turn);
    } else if (shared->commands_closed) {
      co_return 2;
    } else if (!turn->link->pending_lines.empty()) {
      step = co_await acp_message(turn);
    } else {
      auto const seen = shared->version;
      auto changing = wait_for_change(shared, seen);
      auto timing = sleep_until(shared->clock, turn->deadline);
      (void)co_await platform::race(std::move(changing), std::move(timing));
      continue;
    }
    if (step) co_return std::move(*step);
  }
}

// ---- the session task -------------------------------------------------------------------

namespace {

struct AcpTaskInput {
  std::shared_ptr<AcpTurn> turn;
  std::optional<ProviderProcess> process;
  std::optional<StderrCollector> collector;
  platform::process::TerminateOptions terminate;
  platform::TaskHandle<void> cancel_mirror;
};

//! The stopped prompt's confirmation: "session/cancel", then the answer of
//! an outstanding request with the stop reason "cancelled", within 2 s.
asio::awaitable<bool> acp_cancel_prompt(std::shared_ptr<AcpTurn> turn) {
  auto& shared = *turn->shared;
  auto& link = *turn->link;
  auto const clock = platform::steady_clock();
  auto const until = clock->now() + kAcpCancelWait;
  bj::object notification;
  notification["jsonrpc"] = "2.0";
  notification["method"] = "session/cancel";
  notification["params"] = bj::object{{"sessionId", turn->session_id}};
  std::optional<AdapterResult<void>> write_end;
  auto writing = platform::result_into(write_acp_message(link.writer, notification), write_end);
  auto timing = sleep_until(clock, until);
  if (co_await platform::race(std::move(writing), std::move(timing)) == 1 || !*write_end) co_return false;
  for (;;) {
    while (link.pending_lines.empty()) {
      if (clock->now() >= until) co_return false;
      auto const seen = shared.version;
      auto changing = wait_for_change(turn->shared, seen);
      auto waiting = sleep_until(clock, until);
      (void)co_await platform::race(std::move(changing), std::move(waiting));
    }
    auto line = take_native_line(shared, link);
    if (!line || !*line) co_return false;
    auto decoded = decode_acp_line(**line);
    if (!decoded) co_return false;
    if (!*decoded || acp_has(**decoded, "method")) continue;
    auto const id = json_text_of(**decoded, "id");
    if (!id) continue;
    auto found = turn->outstanding.find(std::string(*id));
    if (found == turn->outstanding.end()) continue;
    turn->outstanding.erase(found);
    auto const* result = json_member(**decoded, "result");
    if (acp_text(result, "stopReason") == std::optional<std::string_view>("cancelled")) co_return true;
  }
}

//! "session/close" within 2 s; its outcome is not looked at.
asio::awaitable<void> acp_close_session(std::shared_ptr<AcpTurn> turn) {
  std::optional<AdapterResult<bj::value>> closed;
  bj::object params;
  params["sessionId"] = turn->session_id;
  auto request = acp_request(turn->shared, turn->link, "close", "session/close", std::move(params));
  auto closing = platform::result_into(std::move(request), closed);
  auto timing = acp_real_wait(kAcpCloseWait);
  (void)co_await platform::race(std::move(closing), std::move(timing));
}

protocol::RunStatus acp_outcome(AdapterResult<int> const& end) {
  if (!end) {
    if (end.error().code == "run_timeout") return protocol::RunStatus::timed_out;
    if (end.error().code == "cancelled") return protocol::RunStatus::cancelled;
    return protocol::RunStatus::failed;
  }
  if (*end == 0) return protocol::RunStatus::completed;
  if (*end == 1) return protocol::RunStatus::provider_failed;
  return protocol::RunStatus::cancelled;
}

//! No caller is left waiting on a command the loop never took.
void acp_close_commands(AcpShared& shared) {
  shared.commands_closed = true;
  while (!shared.commands.empty()) {
    auto command = std::move(shared.commands.front());
    shared.commands.pop_front();
    if (auto* steer = std::get_if<AcpSteer>(&command)) {
      steer->reply->answer(acp_fail("steer_not_ready"));
    } else if (auto* submit = std::get_if<AcpSubmit>(&command)) {
      submit->reply->answer(acp_fail("closed"));
    } else {
      std::get<AcpAnswerApproval>(command).reply->answer(acp_fail("closed"));
    }
  }
  shared.bump();
}

struct AcpTaskEnd {
  std::shared_ptr<AcpShared> shared;
  ~AcpTaskEnd() {
    shared->events_finished = true;
    shared->commands_closed = true;
    shared->bump();
  }
};

asio::awaitable<StreamSessionReport> run_acp_session(std::shared_ptr<AcpTaskInput> input) {
  auto turn = input->turn;
  auto& shared = *turn->shared;
  AcpTaskEnd guard{turn->shared};
  auto const pid = input->process->pid();

  AdapterResult<int> end = 2;
  {
    std::optional<AdapterResult<int>> turn_end;
    auto main = platform::result_into(run_acp_turn(turn), turn_end);
    std::optional<AdapterError> exited;
    auto exiting = platform::result_into(watch_child_exit(pid), exited);
    if (co_await platform::race(std::move(main), std::move(exiting)) == 0) {
      end = std::move(*turn_end);
    } else {
      end = std::unexpected(std::move(*exited));
    }
  }
  input->cancel_mirror.abort();
  acp_close_commands(shared);
  for (auto& [id, entry] : turn->outstanding) {
    if (!entry.steer_reply) continue;
    entry.steer_reply->answer(acp_fail("steer_outcome_unknown"));
    entry.steer_reply.reset();
  }

  StreamSessionReport report;
  report.outcome = acp_outcome(end);
  std::optional<AdapterError> error;
  if (!end) error = std::move(end.error());
  if (report.outcome == protocol::RunStatus::cancelled && turn->prompt_sent) {
    report.native_interrupt_confirmed = co_await acp_cancel_prompt(turn);
  }
  co_await acp_close_session(turn);

  // The input closes first, so that a program blocked on it sees the end.
  boost::system::error_code ignored;
  turn->link->writer.close(ignored);
  turn->link->pump.abort();
  auto const record = co_await terminate_process_group(*input->process, input->terminate);
  report.run_id = shared.run_id;
  report.pid = pid;
  report.direct_child_reaped = record.direct_child_reaped;
  report.process_group_signalled = record.process_group_signalled;
  if (record.direct_child_reaped && record.status && record.status->kind == platform::process::ExitStatus::Kind::exited) {
    report.exited_normally = true;
    report.exit_code = record.status->value;
  }
  if (!record.direct_child_reaped || !record.process_group_signalled) {
    error = acp_error("cleanup_unconfirmed");
    report.outcome = protocol::RunStatus::failed;
  }
  report.error = std::move(error);

  StderrCapture capture;
  if (input->collector) capture = co_await input->collector->join();
  auto summary = finish_stderr_capture(capture, report.outcome == protocol::RunStatus::completed);
  report.stderr_text = std::move(summary.text);
  report.stderr_bytes = summary.total_bytes;
  report.stderr_truncated = summary.truncated;
  co_return report;
}

//! Mirrors the start's cancel order into the session's stop signal.
asio::awaitable<void> acp_mirror_cancel(std::shared_ptr<AcpShared> shared, CancelReceiver cancel) {
  co_await cancel->wait();
  shared->stop = true;
  shared->bump();
}

struct AcpImageJob {
  std::string path;
  AdapterResult<ImageInput> operator()() const { return load_image_input(path); }
};

}  // namespace

// ---- the session handle -----------------------------------------------------------------

AdapterResult<std::string> acp_submit_text(std::string_view prompt, std::optional<std::string> const& skill_context,
                                           bool slash_commands_first) {
  if (prompt.size() > kPromptByteLimit || protocol::text::trim(prompt).empty()) return acp_fail("invalid_prompt");
  std::optional<std::string_view> context;
  if (skill_context && !(slash_commands_first && prompt.starts_with('/'))) context = *skill_context;
  return prompt_with_context(protocol::Provider::agy, context, prompt);
}

asio::awaitable<AdapterResult<AcpSession>> AcpSession::start(asio::any_io_executor executor, ProviderProcess child,
                                                             AcpLaunch launch) {
  using Result = AdapterResult<AcpSession>;
  AcpSession session;
  session.shared_ = std::make_shared<AcpShared>();
  auto& shared = *session.shared_;
  shared.run_id = launch.run_id;
  shared.delivery_timeout = launch.delivery_timeout;
  shared.clock = launch.clock;
  shared.new_id = launch.new_id;
  session.pid_ = child.pid();
  session.skill_context_ = launch.skill_context;
  session.slash_commands_first_ = launch.slash_commands_first;

  auto input = std::make_shared<AcpTaskInput>();
  input->terminate = launch.terminate;
  if (child.stderr_pipe) {
    input->collector.emplace(executor, std::move(*child.stderr_pipe));
    child.stderr_pipe.reset();
  }
  auto link = std::make_shared<NativeLink>(std::move(*child.stdin_pipe), std::move(*child.stdout_pipe));
  child.stdin_pipe.reset();
  child.stdout_pipe.reset();
  input->process.emplace(std::move(child));

  // The handshake counts on the run's clock, at most 45 s.
  auto const span = std::min<std::chrono::nanoseconds>(kAcpHandshakeBound, launch.startup_timeout);
  auto const deadline = deadline_after(launch.clock->now(), span);
  std::optional<AdapterResult<std::string>> opened;
  {
    auto handshake = platform::result_into(acp_handshake(session.shared_, link, launch.handshake), opened);
    auto timing = sleep_until(launch.clock, deadline);
    if (co_await platform::race(std::move(handshake), std::move(timing)) == 1) {
      opened = AdapterResult<std::string>(acp_fail("acp_initialize_timeout"));
    }
  }
  if (!*opened) {
    AdapterError failure = std::move(opened->error());
    boost::system::error_code ignored;
    link->writer.close(ignored);
    link->pump.abort();
    auto const record = co_await terminate_process_group(*input->process, launch.terminate);
    StderrCapture capture;
    if (input->collector) capture = co_await input->collector->join();
    if (auto text = stderr_tail_text(capture); !text.empty()) failure.startup_stderr = redact_diagnostic_text(text);
    if (!record.direct_child_reaped || !record.process_group_signalled) {
      failure.code = "cleanup_failed";
      failure = with_unconfirmed_stop(std::move(failure), session.pid_, record);
    }
    session.shared_->events_finished = true;
    co_return Result(std::unexpected(std::move(failure)));
  }
  session.session_id_ = **opened;

  auto turn = std::make_shared<AcpTurn>();
  turn->shared = session.shared_;
  turn->link = link;
  turn->session_id = session.session_id_;
  turn->turn_id = acp_new_id(shared) + ":turn";
  turn->deadline = launch.deadline;
  turn->images = std::move(launch.images);
  if (launch.pool != nullptr) {
    platform::BlockingPool* pool = launch.pool;
    turn->load_image = [pool](std::string path) -> asio::awaitable<AdapterResult<ImageInput>> {
      AcpImageJob job{std::move(path)};
      co_return co_await pool->run(std::move(job));
    };
  }
  input->turn = std::move(turn);
  if (launch.cancel_signal) {
    if (launch.cancel_signal->is_set()) {
      shared.stop = true;
    } else {
      input->cancel_mirror =
          platform::TaskHandle<void>::spawn(executor, acp_mirror_cancel(session.shared_, launch.cancel_signal));
    }
  }
  session.task_ = platform::TaskHandle<StreamSessionReport>::spawn(executor, run_acp_session(std::move(input)));
  co_return Result(std::move(session));
}

asio::awaitable<AdapterResult<void>> AcpSession::submit(std::string prompt) {
  auto shared = shared_;
  if (!shared) co_return acp_fail("closed");
  if (shared->submitted) co_return acp_fail("already_submitted");
  auto text = acp_submit_text(prompt, skill_context_, slash_commands_first_);
  if (!text) co_return std::unexpected(std::move(text.error()));
  while (!shared->commands_closed && shared->commands.size() >= shared->command_capacity) {
    auto const seen = shared->version;
    co_await wait_for_change(shared, seen);
  }
  if (shared->commands_closed) co_return acp_fail("closed");
  auto reply = std::make_shared<CommandReply>();
  shared->commands.push_back(AcpSubmit{std::move(*text), reply});
  shared->submitted = true;
  shared->bump();
  co_return co_await wait_reply(reply, "closed", "agy_acp");
}

asio::awaitable<AdapterResult<StreamSessionReport>> AcpSession::close() { return join_report("agy_acp"); }

AdapterResult<void> AcpSession::hand_approval_answer(std::string request_id, std::string decision,
                                                    std::shared_ptr<CommandReply> reply) {
  if (!shared_ || shared_->commands_closed) return acp_fail("closed");
  if (shared_->commands.size() >= shared_->command_capacity) return acp_fail("control_unavailable");
  shared_->commands.push_back(AcpAnswerApproval{std::move(decision), std::move(request_id), std::move(reply)});
  shared_->bump();
  return {};
}

AdapterResult<void> AcpSession::hand_steer(std::string text, std::shared_ptr<CommandReply> reply) {
  if (text.size() > kPromptByteLimit || protocol::text::trim(text).empty()) return acp_fail("invalid_prompt");
  if (!shared_ || shared_->commands_closed) return acp_fail("steer_not_ready");
  if (shared_->commands.size() >= shared_->command_capacity) return acp_fail("control_unavailable");
  shared_->commands.push_back(AcpSteer{std::move(text), std::move(reply)});
  shared_->bump();
  return {};
}

asio::awaitable<AdapterResult<void>> AcpSession::answer_approval(std::string request_id, std::string decision) {
  auto reply = std::make_shared<CommandReply>();
  auto handed = hand_approval_answer(std::move(request_id), std::move(decision), reply);
  if (!handed) co_return handed;
  co_return co_await wait_reply(reply, "closed", "agy_acp");
}

asio::awaitable<AdapterResult<void>> AcpSession::steer(std::string text) {
  auto reply = std::make_shared<CommandReply>();
  auto handed = hand_steer(std::move(text), reply);
  if (!handed) co_return handed;
  co_return co_await wait_reply(reply, "steer_outcome_unknown", "agy_acp");
}

}  // namespace agent::adapter
