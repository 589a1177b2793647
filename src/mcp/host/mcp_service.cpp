#include "mcp/host/mcp_service.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <stop_token>
#include <utility>
#include <variant>
#include <vector>

#include "mcp/host/cli_discovery.hpp"
#include "mcp/host/json_schema.hpp"
#include "mcp/host/tool_catalog.hpp"
#include "mcp/skill_bundle/skill_bundle.hpp"
#include "platform/async_lock.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/net/extract.hpp"
#include "platform/net/sse.hpp"
#include "platform/race.hpp"

namespace mcp::host {

namespace json = boost::json;
namespace net = platform::net;
namespace mt = module_transport;

namespace {

constexpr std::string_view kServerName = "toolgate";
constexpr std::string_view kServerVersion = "0.1.0";
//! Reconnect hint written first on every event stream.
constexpr std::string_view kRetryFrame = "retry: 3000\n\n";
constexpr std::chrono::seconds kKeepAlive{15};

// JSON-RPC error codes.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kInternalError = -32603;
// Server errors of the streamable HTTP transport.
constexpr int kServerError = -32000;
constexpr int kSessionNotFound = -32001;

//! The one protocol version that takes JSON-RPC batches.
constexpr std::string_view kBatchingProtocolVersion = "2025-03-26";

json::object rpc_error(json::value id, int code, std::string_view message) {
  json::object error;
  error["code"] = code;
  error["message"] = message;
  json::object out;
  out["jsonrpc"] = "2.0";
  out["id"] = std::move(id);
  out["error"] = std::move(error);
  return out;
}

json::object rpc_result(json::value id, json::value result) {
  json::object out;
  out["jsonrpc"] = "2.0";
  out["id"] = std::move(id);
  out["result"] = std::move(result);
  return out;
}

net::Response rpc_response(unsigned status, json::object body) { return net::json_response(status, json::value(std::move(body))); }

json::object text_tool_result(std::string text, bool is_error) {
  json::object content;
  content["type"] = "text";
  content["text"] = std::move(text);
  json::object result;
  result["content"] = json::array{std::move(content)};
  if (is_error) result["isError"] = true;
  return result;
}

using Permits = platform::AsyncSemaphore;

//! One permit (tool calls, a session's requests), waiting in arrival order;
//! nothing when the wait was cancelled (its request went away).
asio::awaitable<std::optional<Permits::Permit>> take_permit(std::shared_ptr<Permits> permits) {
  try {
    co_return co_await permits->acquire();
  } catch (boost::system::system_error const&) {
    co_return std::nullopt;
  }
}

//! The permits of a limiter of `count` (at least one).
std::shared_ptr<Permits> make_permits(std::size_t count) {
  auto const capped = std::min<std::size_t>(std::max<std::size_t>(count, 1), Permits::kDefaultPermits);
  return std::make_shared<Permits>(static_cast<std::uint32_t>(capped));
}

//! One tool call in flight, by its JSON-RPC id.
struct InFlight {
  //! The requestId sent to Main; empty for a local tool.
  std::string main_request_id;
  //! Woken to abandon a local call.
  std::shared_ptr<asio::steady_timer> cancel;
  //! A forwarded call: woken when Main has answered or the call is abandoned.
  std::shared_ptr<asio::steady_timer> done;
  std::optional<platform::Result<mt::MainReply>> reply;
  //! Given up after its session closed; Main's late answer is dropped.
  bool abandoned = false;
};

struct Session {
  std::string id;
  std::optional<ScopeGuard> guard;
  std::optional<net::EventSender> stream;
  //! Tool calls in progress, by their JSON-RPC id.
  std::map<std::string, std::shared_ptr<InFlight>> calls;
  //! JSON-RPC ids of the requests in progress (waiting for their turn
  //! included); an id is taken by one request at a time.
  std::set<std::string> request_ids;
  //! The version agreed at `initialize`; it decides whether batches are taken.
  std::string protocol_version;
  //! The client finished the initialisation (or went on to use the session).
  bool initialized = false;
  bool closed = false;
  //! Requests of this session being handled now; a session is never idle while one is.
  std::size_t active_requests = 0;
  TimePoint last_active{};
  //! Slots for the session's requests handled at once.
  std::shared_ptr<Permits> request_slots;
};

std::string id_key(json::value const& id) { return json::serialize(id); }

//! Holds a request's JSON-RPC id in its session while the request is handled.
class RequestIdHold {
 public:
  RequestIdHold(std::shared_ptr<Session> session, std::string key) : session_(std::move(session)), key_(std::move(key)) {
    session_->request_ids.insert(key_);
  }
  ~RequestIdHold() { session_->request_ids.erase(key_); }
  RequestIdHold(RequestIdHold const&) = delete;
  RequestIdHold& operator=(RequestIdHold const&) = delete;

 private:
  std::shared_ptr<Session> session_;
  std::string key_;
};

//! Event streams open in one group of sessions. Ended streams are dropped
//! when counted, so the list stays within the group's cap and those since
//! the last count.
class OpenStreams {
 public:
  std::size_t count() {
    std::erase_if(senders_, [](net::EventSender const& sender) { return !sender.is_open(); });
    return senders_.size();
  }
  void add(net::EventSender sender) { senders_.push_back(std::move(sender)); }

 private:
  std::vector<net::EventSender> senders_;
};

//! One share of the session permits: the sessions opened without a scope,
//! or those of one scope, and the event streams they hold.
struct SessionShare {
  std::map<std::string, std::shared_ptr<Session>> sessions;
  OpenStreams streams;
};

std::string reply_error_code(mt::MainReply const& reply) {
  if (reply.value.is_object()) {
    auto const& body = reply.value.get_object();
    for (std::string_view member : {"code", "error"}) {
      if (auto const* v = body.if_contains(member); v != nullptr && v->is_string()) return std::string(v->get_string());
      // A nested error object {"error":{"code":...}} names its code inside.
      if (auto const* v = body.if_contains(member); v != nullptr && v->is_object()) {
        if (auto const* code = v->get_object().if_contains("code"); code != nullptr && code->is_string()) {
          return std::string(code->get_string());
        }
      }
    }
  }
  return "main_status_" + std::to_string(reply.status);
}

//! Marks a session busy while one of its requests is handled.
class Activity {
 public:
  Activity(McpSessionBindings const& store, std::shared_ptr<Session> session)
      : store_(store), session_(std::move(session)) {
    if (!session_) return;
    ++session_->active_requests;
    session_->last_active = store_.now();
  }
  ~Activity() {
    if (!session_) return;
    --session_->active_requests;
    session_->last_active = store_.now();
  }
  Activity(Activity const&) = delete;
  Activity& operator=(Activity const&) = delete;

 private:
  McpSessionBindings const& store_;
  std::shared_ptr<Session> session_;
};

}  // namespace

struct McpService::Impl {
  std::shared_ptr<McpHostState> state;
  MainLink link;
  std::shared_ptr<Permits> tool_permits;
  //! Free permits of the session limiter: sessions that may still be opened.
  std::size_t free_sessions = 0;
  std::map<std::string, std::shared_ptr<Session>> sessions;
  //! Sessions opened without a scope (they take from the limiter too).
  SessionShare unscoped;
  //! The sessions of each scope, by scope token; a scope without sessions
  //! has no entry.
  std::map<std::string, SessionShare> scoped;
  //! Event streams of every scope's sessions.
  OpenStreams scoped_streams;
  //! What the "ide.getCli" calls go through.
  std::optional<SharedCliDiscovery> cli;
  std::optional<std::stop_callback<std::function<void()>>> on_shutdown;
};

namespace {

asio::awaitable<void> post_cancel(std::shared_ptr<McpService::Impl> impl, mt::MainRequest request,
                                  [[maybe_unused]] platform::InFlightGate::Pass pass) {
  auto reply = co_await impl->link.request(MainSlot::control, std::move(request));
  if (!reply || reply->status < 200 || reply->status > 299) {
    platform::log_line("McpService", "Main did not accept a cancellation");
  }
}

//! Tells Main to cancel a forwarded call, over the control connection only.
void send_main_cancel(asio::any_io_executor executor, std::shared_ptr<McpService::Impl> impl, std::string session_id,
                      std::string request_id) {
  if (!impl->link.is_open(MainSlot::control)) {
    platform::log_line("McpService", std::string(kCancelUnavailableCode) + ": " + std::string(kCancelUnavailableText));
    return;
  }
  json::object body;
  body["sessionId"] = std::move(session_id);
  body["requestId"] = std::move(request_id);
  mt::MainRequest request;
  request.method = "POST";
  request.path = "/mcp/cancel";
  request.body = std::move(body);
  auto pass = platform::InFlightGate::enter(impl->state->tasks);
  asio::co_spawn(executor, post_cancel(std::move(impl), std::move(request), std::move(pass)), asio::detached);
}

//! A forwarded call of a closed session that Main has not answered within
//! the grace is given up: its request is answered, and Main told to cancel.
asio::awaitable<void> abandon_after_grace(std::shared_ptr<McpService::Impl> impl, std::string session_id,
                                          std::shared_ptr<InFlight> call, std::chrono::milliseconds grace,
                                          [[maybe_unused]] platform::InFlightGate::Pass pass) {
  asio::steady_timer timer(co_await asio::this_coro::executor, grace);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (call->reply || call->abandoned) co_return;
  call->abandoned = true;
  call->done->cancel();
  send_main_cancel(co_await asio::this_coro::executor, impl, std::move(session_id), call->main_request_id);
}

//! Forgets the session, ends its event stream, abandons its local calls and
//! gives its forwarded calls the close grace.
void end_session(std::shared_ptr<McpService::Impl> const& impl, std::string const& id) {
  auto it = impl->sessions.find(id);
  if (it == impl->sessions.end()) return;
  auto session = it->second;
  impl->sessions.erase(it);
  session->closed = true;
  ++impl->free_sessions;
  if (session->guard) {
    if (auto share = impl->scoped.find(session->guard->token()); share != impl->scoped.end()) {
      share->second.sessions.erase(id);
      if (share->second.sessions.empty()) impl->scoped.erase(share);
    }
  } else {
    impl->unscoped.sessions.erase(id);
  }
  if (session->stream) session->stream->close();
  auto const grace = impl->state->sessions.settings().close_grace;
  for (auto& [key, call] : session->calls) {
    if (call->cancel) call->cancel->cancel();
    if (call->done) {
      auto pass = platform::InFlightGate::enter(impl->state->tasks);
      asio::co_spawn(call->done->get_executor(), abandon_after_grace(impl, session->id, call, grace, std::move(pass)),
                     asio::detached);
    }
  }
}

//! `end_session`, then forgets the session's binding at once: for callers
//! that cannot wait (the shutdown, and a session closed to make room).
void close_session_now(std::shared_ptr<McpService::Impl> const& impl, std::string const& id) {
  end_session(impl, id);
  impl->state->sessions.remove(id);
}

asio::awaitable<void> close_session_of(std::weak_ptr<McpService::Impl> weak, std::string id) {
  if (auto impl = weak.lock()) end_session(impl, id);
  co_return;
}

//! Closes every session with no request in progress that has been quiet for
//! the idle time, or for the initialisation time without finishing it.
asio::awaitable<std::size_t> expire_sessions_of(std::weak_ptr<McpService::Impl> weak) {
  auto impl = weak.lock();
  if (!impl) co_return 0;
  auto const now = impl->state->sessions.now();
  auto const& settings = impl->state->sessions.settings();
  std::vector<std::string> idle;
  for (auto const& [id, session] : impl->sessions) {
    if (session->active_requests > 0) continue;
    auto const quiet = now - session->last_active;
    if (quiet >= settings.idle_timeout || (!session->initialized && quiet >= settings.initialize_timeout)) {
      idle.push_back(id);
    }
  }
  for (auto const& id : idle) co_await close_bound_session(impl->state->sessions, id);
  co_return idle.size();
}

}  // namespace

MainLink bridge_main_link(std::shared_ptr<mt::MainBridge const> http, std::shared_ptr<mt::MainBridge const> control) {
  MainLink link;
  link.is_open = [http, control](MainSlot slot) {
    return slot == MainSlot::http ? http->is_available() : control->is_available();
  };
  link.request = [http, control](MainSlot slot,
                                 mt::MainRequest request) -> asio::awaitable<platform::Result<mt::MainReply>> {
    auto const& bridge = slot == MainSlot::http ? http : control;
    co_return co_await bridge->request_json(std::move(request));
  };
  return link;
}

MainSlot select_main_bridge(MainLink const& link, std::string_view tool_name) {
  if ((tool_name.empty() || tool_name == kGetCallStatusTool) && link.is_open(MainSlot::control)) {
    return MainSlot::control;
  }
  return MainSlot::http;
}

std::string_view negotiate_protocol_version(std::string_view requested) {
  for (auto version : kMcpProtocolVersions) {
    if (version == requested) return version;
  }
  return kMcpProtocolVersions[0];
}

json::object tool_error_result(std::string_view text) { return text_tool_result(std::string(text), true); }

json::object main_reply_tool_result(platform::Result<mt::MainReply> const& reply) {
  if (!reply) return tool_error_result(reply.error().code);
  if (reply->status < 200 || reply->status > 299) return tool_error_result(reply_error_code(*reply));
  json::object result = text_tool_result(platform::json::write(reply->value), false);
  // MCP's structuredContent is an object; other answers travel as text only.
  if (reply->value.is_object()) result["structuredContent"] = reply->value;
  return result;
}

std::shared_ptr<McpService> McpService::create(std::shared_ptr<McpHostState> state, MainLink link) {
  std::shared_ptr<McpService> service(new McpService());
  service->impl_ = std::make_shared<Impl>();
  service->impl_->state = state;
  service->impl_->link = std::move(link);
  service->impl_->tool_permits = make_permits(state->tool_call_permits);
  service->impl_->free_sessions = state->session_permits;
  CliDiscoveryOptions discovery_options;
  discovery_options.blocking = state->blocking;
  std::weak_ptr<McpHostState> weak_state = state;
  auto clock = [weak_state] {
    auto const held = weak_state.lock();
    return held ? held->sessions.now() : std::chrono::steady_clock::now();
  };
  service->impl_->cli.emplace(state->cli, discovery_options, std::move(clock), state->tasks);
  std::weak_ptr<Impl> weak = service->impl_;
  state->sessions.set_closer([weak](std::string id) { return close_session_of(weak, std::move(id)); });
  state->sessions.set_expiry([weak] { return expire_sessions_of(weak); });
  // Shutdown ends every event stream, so the server's drain does not wait on them.
  service->impl_->on_shutdown.emplace(state->shutdown.get_token(), std::function<void()>([weak] {
    auto impl = weak.lock();
    if (!impl) return;
    std::vector<std::string> ids;
    for (auto const& [id, session] : impl->sessions) ids.push_back(id);
    for (auto const& id : ids) close_session_now(impl, id);
  }));
  return service;
}

McpService::~McpService() {
  if (impl_) impl_->on_shutdown.reset();
}

std::size_t McpService::session_count() const { return impl_->sessions.size(); }

asio::awaitable<void> McpService::close_session(std::string id) {
  co_await close_bound_session(impl_->state->sessions, std::move(id));
}

namespace {

//! Removes `call`'s own entry, and nothing that took its id since.
void forget_call(Session& session, std::string const& key, std::shared_ptr<InFlight> const& call) {
  if (auto it = session.calls.find(key); it != session.calls.end() && it->second == call) session.calls.erase(it);
}

struct CallContext {
  std::shared_ptr<McpService::Impl> impl;
  std::shared_ptr<Session> session;
  json::value id;
};

asio::awaitable<json::object> list_tools(std::shared_ptr<McpService::Impl> impl, std::shared_ptr<Session> session) {
  json::array tools;
  for (auto const& entry : local_tools()) tools.push_back(tool_json(entry));
  if (session->guard) {
    mt::MainRequest request;
    request.method = "GET";
    request.path = "/mcp/tools";
    auto reply = co_await impl->link.request(select_main_bridge(impl->link, ""), std::move(request));
    if (reply && reply->status >= 200 && reply->status <= 299) {
      if (auto catalog = platform::json::decode<ToolCatalog>(reply->value)) {
        for (auto const& entry : main_tools()) {
          if (catalog_serves(*catalog, entry.name)) tools.push_back(tool_json(entry));
        }
      } else {
        platform::log_line("McpService", "Main's tool list was not a tool catalogue");
      }
    }
  }
  json::object result;
  result["tools"] = std::move(tools);
  co_return result;
}

asio::awaitable<json::object> call_local_tool(CallContext ctx, std::string name, json::object arguments) {
  if (skill_bundle::is_skill_tool(name)) {
    auto result = skill_bundle::skill_tool_result(name, arguments);
    if (!result) co_return tool_error_result(result.error());
    json::object out = text_tool_result(platform::json::write(*result), false);
    if (result->is_object()) out["structuredContent"] = *result;
    co_return out;
  }
  // "ide.getCli": the shared discovery, raced against the call's cancellation.
  auto call = std::make_shared<InFlight>();
  call->cancel = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                      asio::steady_timer::time_point::max());
  auto const key = id_key(ctx.id);
  ctx.session->calls[key] = call;
  auto discovering = ctx.impl->cli->discover();
  std::optional<decltype(discovering)::value_type> discovered;
  auto discovery_run = platform::result_into(std::move(discovering), discovered);
  auto cancelled = platform::timer_done(*call->cancel);
  auto const outcome = co_await platform::race(std::move(discovery_run), std::move(cancelled));
  forget_call(*ctx.session, key, call);
  if (outcome != 0) co_return tool_error_result("request_cancelled");
  json::value discovery = json::value_from(*discovered);
  json::object out = text_tool_result(platform::json::write(discovery), false);
  out["structuredContent"] = discovery;
  co_return out;
}

//! Main's side of a forwarded call: runs on its own, so that the call's
//! request can be answered without it when its session closes, and passes
//! the daemon's in-flight gate, so that stop waits for it. It holds a
//! tool-call permit until Main answers.
asio::awaitable<void> forward_to_main(std::shared_ptr<McpService::Impl> impl, MainSlot slot, mt::MainRequest request,
                                      std::shared_ptr<InFlight> call, [[maybe_unused]] Permits::Permit permit,
                                      [[maybe_unused]] platform::InFlightGate::Pass pass) {
  auto reply = co_await impl->link.request(slot, std::move(request));
  if (call->abandoned) co_return;
  call->reply = std::move(reply);
  call->done->cancel();
}

asio::awaitable<json::object> call_main_tool(CallContext ctx, std::string name, json::object arguments) {
  auto& impl = *ctx.impl;
  auto permit = co_await take_permit(impl.tool_permits);
  if (!permit) co_return tool_error_result("request_cancelled");
  if (ctx.session->closed) co_return tool_error_result("session_closed");

  ScopeIdentity const identity = ctx.session->guard->identity();
  auto const binding = ctx.session->guard->project_binding();
  std::optional<std::string> project_id = identity.project_id;
  if (!project_id && binding) project_id = binding->project_id;

  auto const executor = co_await asio::this_coro::executor;
  auto call = std::make_shared<InFlight>();
  call->main_request_id = platform::crypto::uuid_v4();
  call->done = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
  auto const key = id_key(ctx.id);
  ctx.session->calls[key] = call;

  json::object owner;
  owner["id"] = identity.confirmation_owner;
  owner["namespace"] = identity.ns;
  owner["sessionId"] = identity.session_id;
  owner["projectId"] = project_id ? json::value(*project_id) : json::value(nullptr);
  json::object body;
  body["sessionId"] = ctx.session->id;
  body["requestId"] = call->main_request_id;
  body["name"] = name;
  body["arguments"] = arguments;
  body["projectId"] = project_id ? json::value(*project_id) : json::value(nullptr);
  body["confirmationOwner"] = std::move(owner);

  mt::MainRequest request;
  request.method = "POST";
  request.path = "/mcp/call";
  request.body = std::move(body);
  request.timeout = kToolCallTimeout;
  // The permit passes to the forwarding task.
  auto pass = platform::InFlightGate::enter(impl.state->tasks);
  asio::co_spawn(executor,
                 forward_to_main(ctx.impl, select_main_bridge(impl.link, name), std::move(request), call,
                                 std::move(*permit), std::move(pass)),
                 asio::detached);
  // The task may already have run to its end (a spawn starts it at once).
  if (!call->reply && !call->abandoned) co_await call->done->async_wait(asio::as_tuple(asio::use_awaitable));
  forget_call(*ctx.session, key, call);
  if (!call->reply) co_return tool_error_result("session_closed");
  auto const& reply = *call->reply;

  // An imported project becomes the scope's project when it has none yet.
  if (reply && reply->status >= 200 && reply->status <= 299 && !project_id &&
      (name == "ide.importProjectAndBindSession" || name == "ide.importProject") && reply->value.is_object()) {
    if (auto const* imported = reply->value.get_object().if_contains("projectId");
        imported != nullptr && imported->is_string() && !imported->get_string().empty()) {
      ProjectBinding binding{
          .project_id = std::string(imported->get_string()), .bound_by_tool = name, .tool_note = std::nullopt};
      impl.state->scopes.bind_project(ctx.session->guard->token(), std::move(binding));
    }
  }
  co_return main_reply_tool_result(reply);
}

asio::awaitable<json::object> call_tool(CallContext ctx, json::object const& params, bool& invalid) {
  auto const* name_value = params.if_contains("name");
  if (name_value == nullptr || !name_value->is_string()) {
    invalid = true;
    co_return json::object{};
  }
  std::string name(name_value->get_string());
  json::object arguments;
  if (auto const* a = params.if_contains("arguments"); a != nullptr && !a->is_null()) {
    if (!a->is_object()) co_return tool_error_result("invalid_arguments: arguments must be an object");
    arguments = a->get_object();
  }
  ToolEntry const* entry = find_tool(name);
  bool const local = is_local_tool(name);
  if (entry == nullptr || (!local && !ctx.session->guard)) {
    invalid = true;
    co_return json::object{};
  }
  if (auto violation = validate_json_schema(tool_input_schema(name), arguments)) {
    std::string where = violation->instance_path.empty() ? "arguments" : "arguments" + violation->instance_path;
    co_return tool_error_result("invalid_arguments: " + where + " " + violation->message);
  }
  if (local) co_return co_await call_local_tool(std::move(ctx), std::move(name), std::move(arguments));
  co_return co_await call_main_tool(std::move(ctx), std::move(name), std::move(arguments));
}

void cancel_call(asio::any_io_executor executor, std::shared_ptr<McpService::Impl> impl,
                 std::shared_ptr<Session> session, json::value const& id) {
  auto it = session->calls.find(id_key(id));
  if (it == session->calls.end()) return;
  auto call = it->second;
  if (call->cancel) {
    call->cancel->cancel();
    return;
  }
  send_main_cancel(std::move(executor), std::move(impl), session->id, call->main_request_id);
}

}  // namespace

namespace {

//! What one JSON-RPC message of a POST comes to: the status a lone message
//! is answered with, and the reply object, if any.
struct Reply {
  unsigned status = 200;
  std::optional<json::object> body;
};

Reply failure(unsigned status, json::value id, int code, std::string_view message) {
  return {status, rpc_error(std::move(id), code, message)};
}

bool speaks_protocol_version(std::string_view version) {
  return std::ranges::find(kMcpProtocolVersions, version) != std::ranges::end(kMcpProtocolVersions);
}

//! One message of an initialised session, alone or from a batch.
asio::awaitable<Reply> dispatch(std::shared_ptr<McpService::Impl> impl, std::shared_ptr<Session> session,
                                json::value message, bool in_batch) {
  if (!message.is_object()) co_return failure(400, nullptr, kInvalidRequest, "Invalid request");
  auto const& object = message.get_object();
  auto const* rpc_method = object.if_contains("method");
  json::value const* id = object.if_contains("id");
  if (id != nullptr && !id->is_string() && !id->is_int64() && !id->is_uint64()) {
    co_return failure(400, nullptr, kInvalidRequest, "Invalid request id");
  }
  json::value const reply_id = id ? *id : json::value(nullptr);
  if (rpc_method == nullptr || !rpc_method->is_string()) {
    // A response of the client to a request of ours: we send none, so it is dropped.
    if (id != nullptr && (object.contains("result") || object.contains("error"))) co_return Reply{202, std::nullopt};
    co_return failure(400, reply_id, kInvalidRequest, "Invalid request");
  }
  std::string_view const name = rpc_method->get_string();
  if (name == "initialize") {
    co_return failure(400, reply_id, kInvalidRequest,
                      in_batch ? "initialize must not be part of a batch" : "initialize must not name a session");
  }
  json::object params;
  if (auto const* p = object.if_contains("params"); p != nullptr && p->is_object()) params = p->get_object();

  if (id == nullptr) {
    if (name == "notifications/initialized") session->initialized = true;
    if (name == "notifications/cancelled") {
      if (auto const* target = params.if_contains("requestId")) {
        cancel_call(co_await asio::this_coro::executor, impl, session, *target);
      }
    }
    co_return Reply{202, std::nullopt};
  }

  // An id names one request of the session at a time: a second request
  // under an id in use would take over the first one's cancellation.
  auto key = id_key(*id);
  if (session->request_ids.contains(key)) co_return failure(400, reply_id, kInvalidRequest, "Request id already in use");
  RequestIdHold const id_hold(session, std::move(key));

  // A request takes one of the session's slots, waiting its turn.
  auto slots = session->request_slots;
  auto request_slot = co_await take_permit(slots);
  if (!request_slot || session->closed) co_return failure(404, reply_id, kSessionNotFound, "Session not found");

  if (name == "ping") co_return Reply{200, rpc_result(reply_id, json::object{})};
  // Coroutine arguments are named first: g++ 12 may destroy a temporary
  // made inside a co_await expression twice.
  if (name == "tools/list") {
    session->initialized = true;
    auto listing = co_await list_tools(impl, session);
    co_return Reply{200, rpc_result(reply_id, std::move(listing))};
  }
  if (name == "tools/call") {
    session->initialized = true;
    bool invalid = false;
    CallContext ctx{impl, session, reply_id};
    auto result = co_await call_tool(std::move(ctx), params, invalid);
    if (invalid) co_return failure(200, reply_id, kInvalidParams, "Unknown tool");
    co_return Reply{200, rpc_result(reply_id, std::move(result))};
  }
  co_return failure(200, reply_id, kMethodNotFound, "Method not found");
}

//! The session of `share` that was used least recently and has no request
//! in progress; empty when there is none.
std::string least_recently_used(SessionShare const& share) {
  std::string oldest;
  std::optional<TimePoint> oldest_use;
  for (auto const& [id, session] : share.sessions) {
    if (session->active_requests > 0) continue;
    if (!oldest_use || session->last_active < *oldest_use) {
      oldest = id;
      oldest_use = session->last_active;
    }
  }
  return oldest;
}

//! The share `scope` opens its sessions in (the unscoped one when null);
//! null when the scope has no session open.
SessionShare* share_of(McpService::Impl& impl, ScopeGuard const* scope) {
  if (!scope) return &impl.unscoped;
  auto it = impl.scoped.find(scope->token());
  return it == impl.scoped.end() ? nullptr : &it->second;
}

//! `initialize`: opens a session under the request's scope, if any. Sessions
//! without a scope, and those of each scope, have a share of the permits of
//! their own: when it is full, the least recently used of its sessions is
//! closed to make room, so that no one client keeps another out.
net::Response open_session(std::shared_ptr<McpService::Impl> const& impl_ptr, ScopeGuard const* scope,
                           json::object const& message) {
  auto& impl = *impl_ptr;
  json::value const* id = message.if_contains("id");
  if (id == nullptr || (!id->is_string() && !id->is_int64() && !id->is_uint64())) {
    return rpc_response(400, rpc_error(nullptr, kInvalidRequest, "initialize needs an id"));
  }
  auto const share_permits = scope ? impl.state->scope_session_permits : impl.state->unscoped_session_permits;
  if (auto const* share = share_of(impl, scope); share != nullptr && share->sessions.size() >= share_permits) {
    auto const oldest = least_recently_used(*share);
    if (oldest.empty()) return rpc_response(503, rpc_error(*id, kServerError, "Too many open sessions"));
    // It has no request in progress, so it has no call that its closing
    // must wait for. (The share may go with it: it is looked up again.)
    close_session_now(impl_ptr, oldest);
  }
  if (impl.free_sessions == 0) return rpc_response(503, rpc_error(*id, kServerError, "Too many open sessions"));
  std::string requested;
  if (auto const* p = message.if_contains("params"); p != nullptr && p->is_object()) {
    if (auto const* v = p->get_object().if_contains("protocolVersion"); v != nullptr && v->is_string()) {
      requested = v->get_string();
    }
  }
  auto& store = impl.state->sessions;
  auto fresh = std::make_shared<Session>();
  fresh->id = platform::crypto::uuid_v4();
  if (scope) fresh->guard = *scope;
  fresh->protocol_version = negotiate_protocol_version(requested);
  fresh->last_active = store.now();
  fresh->request_slots = make_permits(store.settings().max_requests_per_session);
  --impl.free_sessions;
  impl.sessions.emplace(fresh->id, fresh);
  SessionShare& share = scope ? impl.scoped[scope->token()] : impl.unscoped;
  share.sessions.emplace(fresh->id, fresh);
  McpSessionBindings::Binding binding;
  if (scope) {
    binding.scope_token = scope->token();
    binding.guard = *scope;
  }
  store.bind(fresh->id, std::move(binding));

  json::object server_info;
  server_info["name"] = kServerName;
  server_info["version"] = kServerVersion;
  json::object tools_capability;
  tools_capability["listChanged"] = false;
  json::object capabilities;
  capabilities["tools"] = std::move(tools_capability);
  json::object result;
  result["protocolVersion"] = fresh->protocol_version;
  result["capabilities"] = std::move(capabilities);
  result["serverInfo"] = std::move(server_info);
  auto response = rpc_response(200, rpc_result(*id, std::move(result)));
  response.headers.set("mcp-session-id", fresh->id);
  return response;
}

//! Whether `message` is a request that gets a reply: not a notification and
//! not the client's answer to a request of ours.
bool expects_reply(json::value const& message) {
  auto const* object = message.if_object();
  if (object == nullptr) return true;
  auto const* method = object->if_contains("method");
  if (method != nullptr && method->is_string()) return object->contains("id");
  return !(object->contains("id") && (object->contains("result") || object->contains("error")));
}

//! The id a reply to `message` carries: its own when it is a valid one.
json::value reply_id_of(json::value const& message) {
  if (auto const* object = message.if_object()) {
    if (auto const* id = object->if_contains("id"); id != nullptr && (id->is_string() || id->is_int64() || id->is_uint64())) {
      return *id;
    }
  }
  return nullptr;
}

//! The replies of one batch, written as one JSON array as they come, within
//! `kMaxBatchAnswerBytes` of text (brackets and commas included).
class BatchAnswer {
 public:
  //! Adds `reply`; when it would pass the bound, the error reply for `id`
  //! goes in its place and false comes back.
  bool add(json::object const& reply, json::value const& id) {
    auto const mark = text_.size();
    append(reply);
    if (text_.size() <= kMaxBatchAnswerBytes) return true;
    text_.resize(mark);
    --count_;
    add_refusal(id);
    return false;
  }
  //! Answers a message "Batch answer too large".
  void add_refusal(json::value const& id) { append(rpc_error(id, kInternalError, "Batch answer too large")); }
  //! The array; nothing when no message got a reply.
  std::optional<std::string> finish() && {
    if (count_ == 0) return std::nullopt;
    text_ += ']';
    return std::move(text_);
  }

 private:
  void append(json::object const& reply) {
    if (count_++ > 0) text_ += ',';
    platform::json::append(text_, reply);
  }
  std::string text_ = "[";
  std::size_t count_ = 0;
};

//! Runs a batch's messages in order and answers them as one array. Between
//! messages it yields, so that the daemon's other requests are served while a
//! batch runs. Once the answer is full, the later messages are refused
//! without being run.
asio::awaitable<std::optional<std::string>> run_batch(std::shared_ptr<McpService::Impl> impl,
                                                      std::shared_ptr<Session> session, json::array messages) {
  auto const executor = co_await asio::this_coro::executor;
  BatchAnswer answer;
  bool full = false;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    json::value const reply_id = reply_id_of(messages[i]);
    if (full) {
      if (expects_reply(messages[i])) answer.add_refusal(reply_id);
      continue;
    }
    if (i > 0) co_await asio::post(executor, asio::use_awaitable);
    auto reply = co_await dispatch(impl, session, std::move(messages[i]), true);
    if (reply.body) full = !answer.add(*reply.body, reply_id);
  }
  co_return std::move(answer).finish();
}

net::Response answer(Reply reply) {
  if (reply.body) return rpc_response(reply.status, std::move(*reply.body));
  return net::Response::empty(reply.status);
}

}  // namespace

asio::awaitable<std::size_t> McpService::expire_idle_sessions() { co_return co_await expire_sessions_of(impl_); }

asio::awaitable<net::Response> McpService::handle(net::Request& request) {
  auto impl = impl_;
  ScopeGuard const* scope = request.extensions().get<ScopeGuard>();
  auto const session_header = request.headers().find("mcp-session-id");

  // The session named by the header, if any; a session is only reachable
  // under the scope it was opened with.
  std::shared_ptr<Session> session;
  if (session_header) {
    auto it = impl->sessions.find(std::string(*session_header));
    if (it == impl->sessions.end()) co_return net::Response::empty(404);
    session = it->second;
    std::optional<std::string> const opened = session->guard ? std::optional(session->guard->token()) : std::nullopt;
    std::optional<std::string> const now = scope ? std::optional(scope->token()) : std::nullopt;
    if (opened != now) co_return net::Response::empty(404);
  }
  Activity const activity(impl->state->sessions, session);

  auto const method = request.method();
  if (method != "GET" && method != "POST" && method != "DELETE") {
    net::Response refusal = net::Response::empty(405);
    refusal.headers.set("allow", "GET, POST, DELETE");
    co_return refusal;
  }
  auto const& headers = request.headers();
  if (method == "GET" && !net::accepts_media_type(headers, "text/event-stream")) {
    co_return rpc_response(406, rpc_error(nullptr, kServerError, "Not Acceptable: the client must accept text/event-stream"));
  }
  if (method == "POST" &&
      (!net::accepts_media_type(headers, "application/json") || !net::accepts_media_type(headers, "text/event-stream"))) {
    co_return rpc_response(406, rpc_error(nullptr, kServerError,
                                          "Not Acceptable: the client must accept both application/json and "
                                          "text/event-stream"));
  }
  // After initialisation a client names its protocol version on every
  // request; one without the header is taken to speak the session's.
  if (session) {
    if (auto const version = headers.find("mcp-protocol-version"); version && !speaks_protocol_version(*version)) {
      co_return rpc_response(400, rpc_error(nullptr, kInvalidRequest, "Unsupported protocol version"));
    }
  }

  if (method == "GET") {
    if (!session) co_return rpc_response(400, rpc_error(nullptr, kInvalidRequest, "Mcp-Session-Id header is required"));
    if (session->stream && session->stream->is_open()) {
      co_return rpc_response(409, rpc_error(nullptr, kInvalidRequest, "An event stream is already open"));
    }
    // Streams hold connections: each share has a cap, and the scopes one in
    // all, so that streams never take the places of health checks, Main
    // and other agents' requests.
    SessionShare* share = share_of(*impl, session->guard ? &*session->guard : nullptr);
    // Every open session is in its share.
    assert(share != nullptr);
    bool const full = session->guard ? share->streams.count() >= impl->state->scope_stream_permits ||
                                           impl->scoped_streams.count() >= impl->state->scoped_stream_permits
                                     : share->streams.count() >= impl->state->unscoped_stream_permits;
    if (full) co_return rpc_response(503, rpc_error(nullptr, kServerError, "Too many open event streams"));
    auto stream = net::event_stream_response({.keep_alive = kKeepAlive});
    stream.sender.send_frame(std::make_shared<std::string const>(kRetryFrame));
    stream.response.headers.set("mcp-session-id", session->id);
    session->stream = stream.sender;
    share->streams.add(stream.sender);
    if (session->guard) impl->scoped_streams.add(stream.sender);
    co_return std::move(stream.response);
  }
  if (method == "DELETE") {
    if (!session) co_return rpc_response(400, rpc_error(nullptr, kInvalidRequest, "Mcp-Session-Id header is required"));
    co_await close_bound_session(impl->state->sessions, session->id);
    co_return net::Response::empty(200);
  }

  auto body = co_await request.read_body();
  if (!body) co_return net::Response::empty(net::is_body_too_large(body.error()) ? 413 : 400);
  auto parsed = platform::json::parse(*body, {.max_top_level_elements = kMaxBatchMessages});
  if (!parsed) {
    // Only an array can pass the element limit: a batch, refused before any of it runs.
    if (parsed.error().kind == platform::json::ParseErrorKind::too_many_elements) {
      co_return rpc_response(400, rpc_error(nullptr, kInvalidRequest, "Batch too large"));
    }
    co_return rpc_response(400, rpc_error(nullptr, kParseError, "Parse error"));
  }

  if (parsed->is_array()) {
    // Batches came with the 2025-03-26 revision and went with 2025-06-18;
    // initialize is never batched, so a batch needs a session.
    if (!session) co_return rpc_response(400, rpc_error(nullptr, kInvalidRequest, "Mcp-Session-Id header is required"));
    if (session->protocol_version != kBatchingProtocolVersion) {
      co_return rpc_response(400, rpc_error(nullptr, kInvalidRequest,
                                            "Batches are not accepted in protocol version " + session->protocol_version));
    }
    auto& messages = parsed->get_array();
    if (messages.empty()) co_return rpc_response(400, rpc_error(nullptr, kInvalidRequest, "Empty batch"));
    auto batch_answer = co_await run_batch(impl, session, std::move(messages));
    // Only notifications and responses: nothing to answer.
    if (!batch_answer) co_return net::Response::empty(202);
    co_return net::json_text_response(200, std::move(*batch_answer));
  }

  if (parsed->is_object()) {
    auto const* rpc_method = parsed->get_object().if_contains("method");
    if (rpc_method != nullptr && rpc_method->is_string() && rpc_method->get_string() == "initialize" && !session_header) {
      co_return open_session(impl, scope, parsed->get_object());
    }
  }
  if (!session) {
    co_return rpc_response(400, rpc_error(reply_id_of(*parsed), kInvalidRequest, "Mcp-Session-Id header is required"));
  }
  auto reply = co_await dispatch(impl, session, std::move(*parsed), false);
  co_return answer(std::move(reply));
}

}  // namespace mcp::host
