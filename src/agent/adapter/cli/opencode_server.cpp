#include "agent/adapter/cli/opencode_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "agent/adapter/common/line_reader.hpp"
#include "agent/adapter/common/native_helpers.hpp"
#include "agent/adapter/cli/opencode_control.hpp"
#include "agent/adapter/common/redaction.hpp"
#include "agent/protocol/question.hpp"
#include "agent/protocol/text.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "platform/race.hpp"
#include "platform/startup.hpp"
#include "platform/url.hpp"

namespace agent::adapter {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace net = platform::net;
using protocol::AdapterError;
using protocol::AdapterResult;
using Clock = std::chrono::steady_clock;

// ---- inline configuration -------------------------------------------------------------------

AdapterResult<std::string> opencode_inline_config(std::optional<std::string_view> own, McpServerRef const& server) {
  auto invalid = [] { return protocol::adapter_failure("invalid_opencode_inline_config", "prepare"); };
  bj::value config = bj::object{};
  if (own) {
    if (!platform::startup::is_valid_utf8(*own)) return invalid();
    auto parsed = platform::json::parse(*own);
    if (!parsed || !parsed->is_object()) return invalid();
    config = std::move(*parsed);
  }
  auto& root = config.get_object();
  auto* mcp = root.if_contains("mcp");
  if (mcp == nullptr) mcp = &(root["mcp"] = bj::object{});
  if (!mcp->is_object()) return invalid();
  auto* servers = mcp->get_object().if_contains("servers");
  if (servers == nullptr) servers = &(mcp->get_object()["servers"] = bj::object{});
  if (!servers->is_object()) return invalid();
  servers->get_object()[server.name] =
      bj::object{{"codemode", false}, {"oauth", false}, {"type", "remote"}, {"url", server.url}};
  return platform::json::write_sorted(config);
}

// ---- the record -----------------------------------------------------------------------------

namespace {

asio::awaitable<void> server_stop_in_background(ProviderProcess child, platform::process::TerminateOptions options) {
  (void)co_await terminate_process_group(child, options);
}

bool server_executor_running(asio::any_io_executor const& executor) {
  if (!executor) return false;
  if (auto const* io = executor.target<asio::io_context::executor_type>()) return !io->context().stopped();
  return true;
}

}  // namespace

OpencodeServer::~OpencodeServer() {
  if (shared) {
    shared->stop = true;
    shared->receiver_gone = true;
    shared->bump();
  }
  pump.abort();
  drain.abort();
  if (!child || child_stopped) return;
  if (server_executor_running(executor)) {
    asio::co_spawn(executor, server_stop_in_background(std::move(*child), terminate), asio::detached);
  }
  // Without a running executor the handle's drop kills the group at once.
  child.reset();
}

void OpencodeServer::raise_stop() {
  if (!shared || shared->stop) return;
  shared->stop = true;
  shared->bump();
}

std::int64_t opencode_server_pid(OpencodeServer const& server) { return server.pid; }

// ---- tasks ----------------------------------------------------------------------------------

namespace {

//! Reads the server's standard output to its end and drops it: bytes, not
//! lines, so that no line is too long to pass.
asio::awaitable<void> server_drain_output(std::shared_ptr<NativeLineReader> reader) {
  std::array<char, 65536> buffer{};
  for (;;) {
    auto [ec, n] = co_await reader->pipe().async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (ec || n == 0) co_return;
  }
}

struct server_PumpState {
  std::shared_ptr<OpencodeShared> shared;
  OpencodeEventCutter cutter;
  unsigned status = 0;
  std::string error_body;
};

//! Puts one item into the frame channel, waiting for room; false when the
//! reader is gone.
asio::awaitable<bool> server_push_frame(std::shared_ptr<OpencodeShared> shared, AdapterResult<bj::value> item) {
  while (!shared->receiver_gone && shared->frames.size() >= kOpencodeFrameChannel) {
    auto const seen = shared->version;
    co_await wait_for_change(shared, seen);
  }
  if (shared->receiver_gone) co_return false;
  shared->frames.push_back(std::move(item));
  shared->bump();
  co_return true;
}

asio::awaitable<void> pump_opencode_events(OpencodeEndpoint endpoint, std::shared_ptr<OpencodeShared> shared) {
  auto state = std::make_shared<server_PumpState>();
  state->shared = shared;
  auto request = opencode_client_request(endpoint, "GET", "/api/event", std::nullopt);
  request.headers.add("accept", "text/event-stream");
  net::StreamSink sink;
  sink.on_head = [state](net::StreamHead const& head) -> platform::Result<bool> {
    state->status = head.status;
    if (head.status >= 200 && head.status <= 299) {
      state->shared->stream_open = true;
      state->shared->bump();
    }
    return true;
  };
  sink.on_body_async = [state](std::string_view piece) -> asio::awaitable<platform::Result<void>> {
    if (state->status < 200 || state->status > 299) {
      state->error_body.append(piece.substr(0, kOpencodeErrorBodyLimit - std::min(kOpencodeErrorBodyLimit,
                                                                                    state->error_body.size())));
      if (state->error_body.size() >= kOpencodeErrorBodyLimit) co_return platform::fail("kept");
      co_return platform::Result<void>{};
    }
    std::vector<AdapterResult<bj::value>> items;
    bool const ended = state->cutter.feed(piece, items);
    auto const& shared = state->shared;
    bool pushed = false;
    for (auto& item : items) {
      // While the channel has room the piece's events go in at once, and
      // the reader is woken once for all of them.
      if (!shared->receiver_gone && shared->frames.size() < kOpencodeFrameChannel) {
        shared->frames.push_back(std::move(item));
        pushed = true;
        continue;
      }
      if (pushed) shared->bump();
      pushed = false;
      if (!co_await server_push_frame(shared, std::move(item))) co_return platform::fail("receiver_gone");
    }
    if (pushed) shared->bump();
    if (ended) co_return platform::fail("ended");
    co_return platform::Result<void>{};
  };
  auto result = co_await endpoint.client->request_streamed(std::move(request), std::move(sink));
  if (!shared->stream_open) {
    if (state->status != 0) {
      shared->stream_failure = opencode_response_error(
          protocol::make_adapter_error("opencode_protocol_unavailable", "steer"), state->status, state->error_body,
          "GET event");
    } else {
      auto error = protocol::make_adapter_error("opencode_transport_failed", "steer");
      if (!result) {
        error.native_message =
            redact_diagnostic_text(result.error().details.empty() ? result.error().code : result.error().details);
      }
      shared->stream_failure = std::move(error);
    }
    shared->bump();
    co_return;
  }
  if (!state->cutter.ended()) (void)co_await server_push_frame(shared, std::unexpected(state->cutter.end()));
}

// ---- start-up helpers -----------------------------------------------------------------------

//! Ends once either stop is raised.
asio::awaitable<void> server_wait_any_stop(CancelReceiver first, CancelReceiver second) {
  if (first && second) {
    auto one = first->wait();
    auto two = second->wait();
    (void)co_await platform::race(std::move(one), std::move(two));
  } else if (first) {
    co_await first->wait();
  } else if (second) {
    co_await second->wait();
  } else {
    asio::steady_timer forever(co_await asio::this_coro::executor, Clock::time_point::max());
    co_await platform::timer_done(forever);
  }
}

//! One start-up step under the start-up deadline and the stops.
template <class T>
asio::awaitable<AdapterResult<T>> server_startup_step(asio::awaitable<AdapterResult<T>> step, Clock::time_point deadline,
                                               CancelReceiver stop, CancelReceiver launch_stop) {
  auto const left = std::max<Clock::duration>(deadline - Clock::now(), Clock::duration::zero());
  std::optional<asio::awaitable<void>> stopping;
  stopping.emplace(server_wait_any_stop(stop, launch_stop));
  co_return co_await opencode_control_call<T>(std::move(step), left, std::move(stopping));
}

asio::awaitable<AdapterResult<std::string>> server_read_readiness(std::shared_ptr<NativeLineReader> reader) {
  for (;;) {
    auto line = co_await reader->read_line();
    if (!line) co_return std::unexpected(std::move(line.error()));
    if (!*line) co_return protocol::adapter_failure("opencode_server_not_ready", "steer");
    auto address = opencode_readiness_of_line(**line);
    if (!address) co_return std::unexpected(std::move(address.error()));
    if (*address) co_return std::move(**address);
  }
}

asio::awaitable<AdapterResult<bool>> server_wait_stream_open(std::shared_ptr<OpencodeShared> shared) {
  while (!shared->stream_open && !shared->stream_failure) {
    auto const seen = shared->version;
    co_await wait_for_change(shared, seen);
  }
  if (shared->stream_failure) co_return std::unexpected(*shared->stream_failure);
  co_return true;
}

}  // namespace

asio::awaitable<AdapterResult<std::unique_ptr<OpencodeServer>>> start_opencode_server(
    asio::any_io_executor executor, std::string program, CliLaunchSpec const& spec, CancelReceiver stop,
    std::optional<AdapterError>& last_error) {
  using Result = AdapterResult<std::unique_ptr<OpencodeServer>>;
  std::vector<std::pair<std::string, std::string>> environment;
  if (spec.mcp_server) {
    std::optional<std::string_view> own;
    if (char const* value = std::getenv("OPENCODE_CONFIG_CONTENT")) own = value;
    auto config = opencode_inline_config(own, *spec.mcp_server);
    if (!config) co_return Result(std::unexpected(std::move(config.error())));
    environment.emplace_back("OPENCODE_CONFIG_CONTENT", std::move(*config));
  }
  if (stop && stop->is_set()) co_return Result(protocol::adapter_failure("cancelled", "startup"));
  auto keep = [&](AdapterError error) {
    last_error = error;
    return Result(std::unexpected(std::move(error)));
  };
  if (spec.launch_stop && spec.launch_stop->is_set()) co_return keep(protocol::make_adapter_error("cancelled", "startup"));
  auto help = co_await require_cli_options(protocol::Provider::opencode, program, spec.cwd, stop, spec.probe);
  if (!help) co_return keep(std::move(help.error()));
  auto const deadline = Clock::now() + kOpencodeStartupLimit;

  auto server = std::make_unique<OpencodeServer>();
  server->executor = executor;
  server->run_id = spec.run_id;
  server->clock = spec.clock;
  server->terminate = spec.terminate;
  server->shared = std::make_shared<OpencodeShared>();
  server->endpoint.password = platform::crypto::uuid_v4();
  environment.emplace_back("OPENCODE_SERVER_PASSWORD", server->endpoint.password);
  SpawnRequest request;
  request.program = program;
  request.cwd = spec.cwd;
  request.args = {"serve", "--hostname", "127.0.0.1", "--port", "0"};
  request.set_pwd = true;
  request.extra_env = std::move(environment);
  auto child = spawn_provider_child(executor, request);
  if (!child) co_return keep(std::move(child.error()));
  server->pid = child->pid();
  if (child->stderr_pipe) {
    server->collector.emplace(executor, std::move(*child->stderr_pipe));
    child->stderr_pipe.reset();
  }
  child->stdin_pipe.reset();
  auto reader = std::make_shared<NativeLineReader>(std::move(*child->stdout_pipe));
  child->stdout_pipe.reset();
  server->child.emplace(std::move(*child));

  // From here a failure stops the server first and reports what it wrote on
  // its standard error.
  auto fail = [&](AdapterError error) -> asio::awaitable<Result> {
    server->shared->receiver_gone = true;
    server->shared->bump();
    server->pump.abort();
    server->drain.abort();
    if (server->drain) (void)co_await server->drain.join();
    auto const record = co_await terminate_process_group(*server->child, server->terminate);
    server->child_stopped = record.direct_child_reaped;
    StderrCapture capture;
    if (server->collector) capture = co_await server->collector->join();
    if (auto text = stderr_tail_text(capture); !text.empty()) error.startup_stderr = redact_diagnostic_text(text);
    if (!record.direct_child_reaped || !record.process_group_signalled) {
      error.code = "cleanup_failed";
      error = with_unconfirmed_stop(std::move(error), static_cast<pid_t>(server->pid), record);
    }
    co_return keep(std::move(error));
  };

  auto reading = server_read_readiness(reader);
  auto ready = co_await server_startup_step<std::string>(std::move(reading), deadline, stop, spec.launch_stop);
  if (!ready) co_return co_await fail(std::move(ready.error()));
  server->endpoint.base_url = std::move(*ready);
  server->drain = platform::TaskHandle<void>::spawn(executor, server_drain_output(reader));
  auto client = net::HttpClient::create();
  if (!client) {
    auto error = protocol::make_adapter_error("opencode_transport_failed", "steer");
    error.native_message = redact_diagnostic_text(client.error().details);
    co_return co_await fail(std::move(error));
  }
  server->endpoint.client = std::move(*client);
  auto const& endpoint = server->endpoint;

  auto reading_active = get_opencode_json(endpoint, "/api/session/active");
  auto active = co_await server_startup_step<bj::value>(std::move(reading_active), deadline, stop, spec.launch_stop);
  if (!active) co_return co_await fail(std::move(active.error()));
  // A resumed session must be known to the server; a new one is created.
  std::optional<asio::awaitable<AdapterResult<bj::value>>> binding;
  if (spec.native_session_id) {
    binding.emplace(get_opencode_json(endpoint, opencode_session_path(*spec.native_session_id)));
  } else {
    binding.emplace(create_opencode_session(endpoint, spec.cwd));
  }
  auto bound = co_await server_startup_step<bj::value>(std::move(*binding), deadline, stop, spec.launch_stop);
  if (!bound) co_return co_await fail(std::move(bound.error()));
  std::optional<std::string> session_id;
  if (auto const id = json_text_of(json_member(json_member(&*bound, "data"), "id"))) session_id = std::string(*id);
  if (!session_id || !valid_opencode_session_id(*session_id)) {
    co_return co_await fail(protocol::make_adapter_error("invalid_opencode_session", "steer"));
  }
  server->pump = platform::TaskHandle<void>::spawn(executor, pump_opencode_events(endpoint, server->shared));
  auto opening = server_wait_stream_open(server->shared);
  auto opened = co_await server_startup_step<bool>(std::move(opening), deadline, stop, spec.launch_stop);
  if (!opened) co_return co_await fail(std::move(opened.error()));

  server->turn.emplace(std::move(*session_id));
  server->turn->allow_permissions = spec.permission_mode == "auto";
  // The turn's time counts from here: a slow start-up takes none of it.
  if (spec.turn_limit) server->deadline = server->clock->deadline_after(*spec.turn_limit);
  co_return Result(std::move(server));
}

// ---- delivery -------------------------------------------------------------------------------

asio::awaitable<AdapterResult<std::vector<OpencodeFilePart>>> load_opencode_files(CliLaunchSpec const& spec) {
  std::vector<OpencodeFilePart> files;
  for (auto const& path : spec.images) {
    auto image = co_await load_cli_image(spec, path);
    if (!image) co_return std::unexpected(std::move(image.error()));
    auto const file_name = std::filesystem::path(path).filename().string();
    bool const named = !file_name.empty() && platform::startup::is_valid_utf8(file_name);
    files.push_back(OpencodeFilePart{"data:" + image->mime_type + ";base64," + image->data, named ? file_name : "image"});
  }
  co_return files;
}

namespace {

asio::awaitable<AdapterResult<void>> server_deliver(OpencodeServer& server, CliLaunchSpec const& spec, std::string text,
                                                    std::vector<OpencodeFilePart> files) {
  auto const& session_id = server.turn->session_id;
  if (spec.model) {
    auto model = parse_opencode_model(*spec.model);
    if (!model) co_return std::unexpected(std::move(model.error()));
    auto set = co_await set_opencode_model(server.endpoint, session_id, *model);
    if (!set) co_return set;
  }
  auto const message_id = opencode_message_id();
  server.shared->pending_inbox.push_back(message_id);
  server.shared->active = true;
  co_return co_await send_opencode_prompt(server.endpoint, session_id, message_id, text, files);
}

}  // namespace

asio::awaitable<AdapterResult<void>> deliver_opencode_prompt(OpencodeServer& server, CliLaunchSpec const& spec,
                                                             std::string text, std::vector<OpencodeFilePart> files,
                                                             CancelReceiver stop) {
  if (stop && stop->is_set()) {
    server.raise_stop();
    co_return protocol::adapter_failure("cancelled", "submit");
  }
  std::optional<AdapterResult<void>> delivered;
  auto delivery = server_deliver(server, spec, std::move(text), std::move(files));
  auto delivering = platform::result_into(std::move(delivery), delivered);
  auto stopping = server_wait_any_stop(stop, nullptr);
  if (co_await platform::race(std::move(delivering), std::move(stopping)) == 0) co_return std::move(*delivered);
  server.raise_stop();
  co_return protocol::adapter_failure("cancelled", "submit");
}

// ---- the turn's events ------------------------------------------------------------------------

namespace {

asio::awaitable<void> server_quiet_period() {
  asio::steady_timer timer(co_await asio::this_coro::executor, kOpencodeQuietPeriod);
  co_await platform::timer_done(timer);
}

asio::awaitable<void> server_reconcile(OpencodeServer& server) {
  auto& turn = *server.turn;
  auto active = co_await get_opencode_json(server.endpoint, "/api/session/active");
  auto inbox_path = opencode_session_path(turn.session_id, "/inbox");
  auto inbox = co_await get_opencode_json(server.endpoint, std::move(inbox_path));
  auto session_path = opencode_session_path(turn.session_id);
  auto session = co_await get_opencode_json(server.endpoint, std::move(session_path));
  OpencodeReads reads{std::move(active), std::move(inbox), std::move(session)};
  reconcile_opencode_turn(turn, reads, !server.shared->frames.empty());
  if (turn.outcome == OpencodeOutcome::completed || turn.outcome == OpencodeOutcome::failed ||
      turn.outcome == OpencodeOutcome::interrupted) {
    server.shared->active = false;
  }
}

//! Takes the first waiting frame into the turn.
void server_take_frame(OpencodeServer& server) {
  auto& turn = *server.turn;
  auto const& shared = server.shared;
  auto item = std::move(shared->frames.front());
  shared->frames.pop_front();
  shared->bump();
  if (!item) {
    turn.decide(OpencodeOutcome::error, std::move(item.error()));
    return;
  }
  auto const* data = json_member(&*item, "data");
  if (json_text_of(json_member(&*item, "type")) == "session.inbox.delivered" &&
      json_text_of(json_member(data, "sessionID")) == turn.session_id) {
    if (auto const inbox = json_text_of(json_member(data, "inboxID"))) std::erase(shared->pending_inbox, *inbox);
  }
  for (auto& action : process_opencode_event(turn, std::move(*item))) server.actions.push_back(std::move(action));
}

//! One step of the pull: sends one queued request, or moves the turn on by
//! one wait or one frame. Never takes a pending event.
asio::awaitable<void> server_advance(OpencodeServer& server) {
  auto& turn = *server.turn;
  auto shared = server.shared;
  if (!server.actions.empty()) {
    auto const action = server.actions.front();
    auto method = action.method;
    auto path = action.path;
    auto body = action.body;
    co_await opencode_fire_and_forget(server.endpoint, std::move(method), std::move(path), std::move(body));
    server.actions.pop_front();
    co_return;
  }
  if (turn.decided()) co_return;
  if (shared->stop) {
    turn.decide(OpencodeOutcome::interrupted);
    co_return;
  }
  if (shared->frames.empty()) {
    if (platform::process::direct_child_exited(static_cast<pid_t>(server.pid)) ==
        platform::process::DirectChildState::exited) {
      turn.decide(OpencodeOutcome::error, protocol::make_adapter_error("process_exited_without_result", "steer"));
      co_return;
    }
    if (server.deadline && server.clock->now() >= *server.deadline) {
      turn.decide(OpencodeOutcome::deadline_passed, protocol::make_adapter_error("opencode_event_deadline", "steer"));
      co_return;
    }
    auto const seen = shared->version;
    auto changing = wait_for_change(shared, seen);
    auto quiet = server_quiet_period();
    auto timing = sleep_until(server.clock, server.deadline);
    auto const woke = co_await platform::race(std::move(changing), std::move(quiet), std::move(timing));
    if (woke == 1 && turn.recorded_end) co_await server_reconcile(server);
    if (woke == 2) {
      turn.decide(OpencodeOutcome::deadline_passed, protocol::make_adapter_error("opencode_event_deadline", "steer"));
    }
    co_return;
  }
  server_take_frame(server);
}

bool server_over(OpencodeServer const& server) { return server.turn->decided() && server.actions.empty(); }

asio::awaitable<void> server_ensure_event(OpencodeServer& server) {
  while (server.turn->pending.empty() && !server_over(server)) {
    // A frame already waiting is taken at once, as `server_advance` would,
    // without a suspension for each event of a busy stream.
    if (server.actions.empty() && !server.turn->decided() && !server.shared->stop && !server.shared->frames.empty()) {
      server_take_frame(server);
      continue;
    }
    co_await server_advance(server);
  }
}

}  // namespace

asio::awaitable<std::optional<protocol::AdapterEvent>> next_opencode_event(OpencodeServer& server) {
  protocol::AdapterEvent event;
  event.provider = protocol::Provider::opencode;
  event.run_id = server.run_id;
  if (!server.binding_sent) {
    server.binding_sent = true;
    event.sequence = ++server.sequence;
    event.data = protocol::EventData{protocol::BindingUpdated{server.turn->session_id}};
    co_return event;
  }
  co_await server_ensure_event(server);
  auto& turn = *server.turn;
  if (turn.pending.empty()) {
    if (!server.shared->ended) {
      server.shared->ended = true;
      server.shared->bump();
    }
    co_return std::nullopt;
  }
  event.sequence = ++server.sequence;
  event.data = std::move(turn.pending.front());
  turn.pending.pop_front();
  // The pending events all come from the latest server event (no frame is
  // taken while one waits): the last of them takes its payload, the others
  // a copy.
  if (turn.pending.empty()) {
    event.native_payload = std::move(turn.native_payload);
    turn.native_payload.reset();
  } else {
    event.native_payload = turn.native_payload;
  }
  co_return event;
}

asio::awaitable<void> wait_opencode_event_ready(OpencodeServer& server) {
  if (!server.binding_sent) co_return;
  co_await server_ensure_event(server);
}

bool opencode_event_ready(OpencodeServer const& server) {
  return !server.binding_sent || !server.turn->pending.empty() || server_over(server);
}

// ---- steering and answers -------------------------------------------------------------------

namespace {

bool server_turn_over(OpencodeShared const& shared) { return shared.stop || shared.closing || shared.ended; }

asio::awaitable<void> server_wait_turn_over(std::shared_ptr<OpencodeShared> shared) {
  while (!server_turn_over(*shared)) {
    auto const seen = shared->version;
    co_await wait_for_change(shared, seen);
  }
}

//! Holds the steer gate while it lives.
struct server_SteerGate {
  std::shared_ptr<OpencodeShared> shared;
  ~server_SteerGate() {
    shared->steer_busy = false;
    shared->bump();
  }
};

}  // namespace

asio::awaitable<AdapterResult<void>> steer_opencode(OpencodeEndpoint endpoint, std::shared_ptr<OpencodeShared> shared,
                                                    std::string session_id, std::string text) {
  while (shared->steer_busy && !server_turn_over(*shared)) {
    auto const seen = shared->version;
    co_await wait_for_change(shared, seen);
  }
  if (server_turn_over(*shared)) co_return protocol::adapter_failure("run_not_active", "steer");
  shared->steer_busy = true;
  server_SteerGate gate{shared};
  if (text.size() > kPromptByteLimit || protocol::text::trim(text).empty()) {
    co_return protocol::adapter_failure("invalid_input", "steer");
  }
  auto const message_id = opencode_message_id();
  shared->pending_inbox.push_back(message_id);
  std::optional<AdapterResult<void>> sent;
  auto steering = send_opencode_steer(endpoint, session_id, message_id, text);
  auto sending = platform::result_into(std::move(steering), sent);
  auto ending = server_wait_turn_over(shared);
  if (co_await platform::race(std::move(sending), std::move(ending)) == 0) co_return std::move(*sent);
  co_return protocol::adapter_failure("steer_outcome_unknown", "steer");
}

AdapterResult<std::string> check_opencode_form_answer(OpencodeServer const& server, std::string const& form_id,
                                                      bj::object const& answers, bool cancelled) {
  auto const& turn = *server.turn;
  if (server.shared->closing || server.shared->ended) return protocol::adapter_failure("run_not_active", "steer");
  auto const form = turn.pending_forms.find(form_id);
  if (form == turn.pending_forms.end()) return protocol::adapter_failure("stale_question", "steer");
  if (!cancelled) {
    protocol::QuestionAnswer answer;
    answer.answers = answers;
    if (!protocol::validate_answer_object(answer, form->second)) {
      return protocol::adapter_failure("invalid_question_answer", "steer");
    }
  }
  return opencode_session_path(turn.session_id, "/form/" + platform::url::encode_path_segment(form_id));
}

asio::awaitable<AdapterResult<void>> send_opencode_form_answer(OpencodeEndpoint endpoint, std::string form_path,
                                                               bj::object answers, bool cancelled) {
  if (cancelled) {
    std::string method = "DELETE";
    co_await opencode_fire_and_forget(endpoint, std::move(method), std::move(form_path));
    co_return AdapterResult<void>{};
  }
  std::string body = "{\"answer\":" + platform::json::write(bj::value(std::move(answers))) + "}";
  std::string reply_path = form_path + "/reply";
  co_return co_await post_opencode_checked(endpoint, std::move(reply_path), std::move(body), "question_outcome_unknown",
                                           "question_rejected", "steer", "POST question");
}

// ---- close ----------------------------------------------------------------------------------

namespace {

//! Interrupts a turn that may still run and removes the input it never took.
asio::awaitable<void> server_wind_down(OpencodeServer& server) {
  auto const& session_id = server.turn->session_id;
  auto interrupt_path = opencode_session_path(session_id, "/interrupt");
  std::string post = "POST";
  co_await opencode_fire_and_forget(server.endpoint, std::move(post), std::move(interrupt_path));
  auto const pending = server.shared->pending_inbox;
  for (auto const& id : pending) {
    auto inbox_path = opencode_session_path(session_id, "/inbox/" + platform::url::encode_path_segment(id));
    std::string method = "DELETE";
    co_await opencode_fire_and_forget(server.endpoint, std::move(method), std::move(inbox_path));
  }
}

}  // namespace

asio::awaitable<StreamSessionReport> close_opencode_server(OpencodeServer& server) {
  auto shared = server.shared;
  bool const stopped = shared->stop;
  shared->stop = true;
  shared->closing = true;
  shared->bump();
  bool in_time = true;
  if (shared->active && server.turn) {
    auto winding = server_wind_down(server);
    asio::steady_timer limit(co_await asio::this_coro::executor, kOpencodeCloseLimit);
    auto timing = platform::timer_done(limit);
    in_time = co_await platform::race(std::move(winding), std::move(timing)) == 0;
  }
  shared->receiver_gone = true;
  shared->bump();
  server.pump.abort();
  server.drain.abort();
  if (server.pump) (void)co_await server.pump.join();
  if (server.drain) (void)co_await server.drain.join();

  StreamSessionReport report;
  report.run_id = server.run_id;
  report.pid = server.pid;
  if (server.child && !server.child_stopped) {
    auto const record = co_await terminate_process_group(*server.child, server.terminate);
    server.child_stopped = record.direct_child_reaped;
    report.direct_child_reaped = record.direct_child_reaped;
    report.process_group_signalled = record.process_group_signalled;
    if (record.status && record.status->kind == platform::process::ExitStatus::Kind::exited) {
      report.exited_normally = true;
      report.exit_code = record.status->value;
    }
  }
  bool const confirmed = in_time && report.direct_child_reaped && report.process_group_signalled;
  if (confirmed) {
    auto const end = opencode_run_end(*server.turn, stopped);
    report.outcome = end.status;
    report.error = end.error;
  } else {
    report.outcome = RunStatus::failed;
    report.error = protocol::make_adapter_error("cleanup_unconfirmed", "close");
  }
  StderrCapture capture;
  if (server.collector) capture = co_await server.collector->join();
  auto summary = finish_stderr_capture(capture, report.outcome == RunStatus::completed);
  report.stderr_text = std::move(summary.text);
  report.stderr_bytes = summary.total_bytes;
  report.stderr_truncated = summary.truncated;
  co_return report;
}

}  // namespace agent::adapter
