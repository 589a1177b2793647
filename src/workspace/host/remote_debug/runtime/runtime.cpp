// The session actor's loop, its tick and heartbeat, the link lifecycle with
// the published status, the control calls and the stop sequence.
#include "workspace/host/remote_debug/runtime/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <iterator>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/crypto.hpp"
#include "platform/task.hpp"
#include "remote_debug_core/cdp_build.hpp"
#include "workspace/host/remote_debug/transports/accessory_resource_server.hpp"
#include "workspace/host/remote_debug/transports/ios_forward_state.hpp"
#include "workspace/host/remote_debug/packages/packages.hpp"
#include "workspace/host/remote_debug/packages/project.hpp"
#include "workspace/host/remote_debug/runtime/runtime_methods.hpp"
#include "workspace/host/remote_debug/runtime/runtime_state.hpp"
#include "workspace/host/remote_debug/packages/secure_packages.hpp"
#include "workspace/host/remote_debug/transports/session_helpers.hpp"

namespace workspace::host::remote_debug {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

//! Turns the actor serves before it lets other tasks run.
constexpr std::uint64_t kTurnsPerYield = 16;

std::uint64_t add_ms(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t system_ms() {
  auto const since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

//! {"code": -32000, "message": code} with the unknown-outcome data.
json::value closed_rpc_error(std::string_view code, bool with_data) {
  json::object error{{"code", -32000}, {"message", code}};
  if (with_data) error["data"] = json::object{{"outcome", "unknown"}, {"retryAutomatically", false}};
  return error;
}

//! Answers a call that will get no answer from the app.
void answer_call_with(PendingCall& call, std::string_view code, bool rpc_data) {
  if (call.plain) call.plain.send(std::unexpected(std::string(code)));
  if (call.rpc) call.rpc.send(std::unexpected(closed_rpc_error(code, rpc_data)));
}

bool caller_gone(PendingCall const& call) {
  if (call.plain) return !call.plain.waiting();
  if (call.rpc) return !call.rpc.waiting();
  return false;
}

//! "Domain.method": a letter, then letters, digits or "_", a dot, and one
//! or more letters, digits or "_"; 160 characters at most.
bool is_cdp_method_name(std::string_view method) {
  auto const dot = method.find('.');
  if (method.size() > 160 || dot == std::string_view::npos || dot == 0 || dot + 1 == method.size()) return false;
  auto const word = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; };
  char const first = method.front();
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'))) return false;
  for (std::size_t i = 0; i < method.size(); ++i) {
    if (i != dot && !word(method[i])) return false;
  }
  return true;
}

bool has_caller(PendingCall const& call) { return static_cast<bool>(call.plain) || static_cast<bool>(call.rpc); }

//! A call that waits for the app's answer until `deadline`; the caller
//! sets the reply it waits on.
PendingCall waiting_call(std::string method, std::uint64_t engine_session, std::optional<FenceTicket> ticket,
                         std::uint64_t deadline) {
  PendingCall call;
  call.method = std::move(method);
  call.engine_session = engine_session;
  call.ticket = std::move(ticket);
  call.deadline = deadline;
  return call;
}

//! A caller's DevTools params in the codec's form; an empty object when
//! they cannot be read.
rdc::CdpJson cdp_params_of(json::value const& params) {
  auto parsed = rdc::CdpJson::parse(json::serialize(params));
  return parsed ? std::move(*parsed) : rdc::CdpJson(rdc::CdpObject{});
}

//! Wakes the actor.
struct RingBell {
  std::shared_ptr<SessionInboxCore> core;
  void operator()() const { core->arrived.notify_all(); }
};

//! Rings the actor's bell at every tick of the 100 ms grid from `first`;
//! ticks it missed are skipped.
asio::awaitable<void> ring_ticks(std::shared_ptr<platform::Clock> clock, std::shared_ptr<SessionInboxCore> core,
                                 platform::Clock::time_point first) {
  auto at = first;
  for (;;) {
    auto const now = clock->now();
    while (at <= now) at += std::chrono::milliseconds(kTickMs);
    co_await clock->wait_until(at);
    core->arrived.notify_all();
  }
}

//! Ends the tick task with the actor.
struct TickerGuard {
  platform::TaskHandle<void> task;
  ~TickerGuard() { task.abort(); }
};

}  // namespace

std::optional<json::value> json_of_cdp(rdc::CdpJson const& value) {
  boost::system::error_code ec;
  auto parsed = json::parse(value.to_string(), ec);
  if (ec) return std::nullopt;
  return parsed;
}

boost::asio::awaitable<std::expected<rdc::CdpJson, std::string>> no_package_side(HostRequestInput) {
  co_return std::unexpected(std::string(kMethodNotFound));
}

void record_input_dequeue(rdc::TimingRecorder const& timing, std::string_view direction, std::size_t bytes,
                          SteadyTime enqueued_at, rdc::TimingIds const& ids) {
  if (!timing.has_room()) {
    timing.count_drop();
    return;
  }
  std::uint64_t waited_us = 0;
  if (enqueued_at != SteadyTime{}) {
    auto const waited = std::chrono::steady_clock::now() - enqueued_at;
    auto const us = std::chrono::duration_cast<std::chrono::microseconds>(waited).count();
    waited_us = us < 0 ? 0 : static_cast<std::uint64_t>(us);
  }
  timing.record("runtime.input.dequeue", ids,
                rdc::cdp_object({{"queueWaitUs", rdc::cdp_number(waited_us)},
                                 {"bytes", rdc::cdp_number(bytes)},
                                 {"direction", rdc::cdp_text(direction)},
                                 {"phase", rdc::cdp_text("actor")}}));
}

void flush_timing_samples(SessionTrace& log, rdc::TimingDrain const& drained) {
  for (auto const& sample : drained.samples) {
    json::object fields;
    if (auto read = json_of_cdp(sample.fields); read && read->is_object()) fields = std::move(read->get_object());
    fields["stageAtUs"] = sample.time_us;
    fields["clockDomain"] = "workspace-host";
    auto whole = [](json::value const* value) -> std::optional<std::uint64_t> {
      if (value == nullptr) return std::nullopt;
      if (value->is_uint64()) return value->get_uint64();
      if (value->is_int64() && value->get_int64() >= 0) return static_cast<std::uint64_t>(value->get_int64());
      if (value->is_double()) {
        double const d = value->get_double();
        if (d >= 0 && d <= 9007199254740991.0 && d == static_cast<double>(static_cast<std::uint64_t>(d))) {
          return static_cast<std::uint64_t>(d);
        }
      }
      return std::nullopt;
    };
    if (auto wire = whole(fields.if_contains("wireId"))) fields["rpcId"] = *wire;
    if (sample.stage.starts_with("host.request.")) {
      if (auto original = whole(fields.if_contains("originalId"))) fields["requestId"] = *original;
    }
    if (drained.dropped != 0) fields["droppedRecords"] = drained.dropped;
    log.record(sample.stage, json::value(std::move(fields)));
  }
  if (drained.samples.empty() && drained.dropped != 0) {
    log.record("timing.samples.dropped",
               json::value(json::object{{"droppedRecords", drained.dropped}, {"clockDomain", "workspace-host"}}));
  }
}

namespace {

//! "http://" or "https://", "127.0.0.1:" and a port of at least `lowest`
//! written exactly as its number.
bool loopback_origin(std::string_view origin, std::uint32_t lowest) {
  std::string_view rest;
  std::string_view scheme;
  for (std::string_view prefix : {"http://127.0.0.1:", "https://127.0.0.1:"}) {
    if (origin.starts_with(prefix)) {
      rest = origin.substr(prefix.size());
      scheme = prefix;
    }
  }
  if (scheme.empty() || rest.empty() || rest.size() > 5) return false;
  std::uint32_t port = 0;
  for (char const c : rest) {
    if (c < '0' || c > '9') return false;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return port >= lowest && port <= 65535 && rest == std::to_string(port);
}

}  // namespace

std::expected<std::string, std::string> accessory_http_origin(json::value const& device) {
  auto const unavailable = std::unexpected(std::string("USB_AOA_RESOURCE_UNAVAILABLE"));
  auto const* object = device.if_object();
  if (object == nullptr) return unavailable;
  auto const* platform = object->if_contains("platform");
  if (platform == nullptr || !platform->is_string()) return unavailable;
  if (platform->get_string() == "Android") {
    auto const* resource = object->if_contains("aoa_resource");
    if (resource == nullptr || !resource->is_object()) return unavailable;
    auto const* version = resource->get_object().if_contains("version");
    auto const* origin = resource->get_object().if_contains("origin");
    bool const one = version != nullptr && ((version->is_int64() && version->get_int64() == 1) ||
                                            (version->is_uint64() && version->get_uint64() == 1));
    if (!one || origin == nullptr || !origin->is_string()) return unavailable;
    if (!loopback_origin(origin->get_string(), 1024)) return unavailable;
    return std::string(origin->get_string());
  }
  if (platform->get_string() == "HarmonyOS") {
    auto const* capabilities = object->if_contains("capabilities");
    if (capabilities == nullptr || !capabilities->is_object()) return unavailable;
    auto const* flag = capabilities->get_object().if_contains("accessoryResourceV1");
    if (flag == nullptr || !flag->is_bool() || !flag->get_bool()) return unavailable;
    auto const* origin = object->if_contains("accessory_http_origin");
    if (origin == nullptr || !origin->is_string() || !origin->get_string().starts_with("http://")) return unavailable;
    if (!loopback_origin(origin->get_string(), 1)) return unavailable;
    return std::string(origin->get_string());
  }
  return unavailable;
}

std::optional<std::string> code_download_url(json::value const& answer) {
  auto const* object = answer.if_object();
  auto const* info = object ? object->if_contains("info") : nullptr;
  if (info == nullptr || !info->is_object()) return std::nullopt;
  for (auto name : {"incCodeDownloadUrl", "codeDownloadUrl"}) {
    auto const* url = info->get_object().if_contains(name);
    if (url != nullptr && url->is_string() && !url->get_string().empty()) return std::string(url->get_string());
  }
  return std::nullopt;
}

bool control_method_is_fenced(std::string_view method) {
  return method == "reload" || method == "hotReload" || method == "stop" || method == "Client.Start";
}

// ---- construction -------------------------------------------------------------------

SessionRuntime::SessionRuntime(std::shared_ptr<DebugSession> session, SessionRuntimeOptions options)
    : session_(std::move(session)), options_(std::move(options)), random_(options_.seed) {
  clock_ = options_.clock ? options_.clock : platform::steady_clock();
  start_instant_ = clock_->now();
  start_ms_ = options_.start_unix_ms ? options_.start_unix_ms : system_ms();
  if (!options_.host_requests) options_.host_requests = no_package_side;
  if (options_.seed == 0) random_.seed(std::random_device{}());
  own_sender_ = SessionInboxSender(session_->inbox);
  timing_ = rdc::TimingRecorder::new_enabled();
  session_->timing = timing_;

  auto cell = std::make_shared<PublishedStatusCell>();
  cell->value.phase = "QRcode";
  cell->value.transport = options_.transport;
  cell->value.connection_generation = platform::crypto::uuid_v4();
  cell->value.version = 1;
  session_->status = cell;
  session_->events = std::make_shared<SessionEventRing>();
  auto queue = options_.log_channel ? options_.log_channel : std::make_shared<TraceQueue>(1024);
  auto dropped = options_.log_dropped ? options_.log_dropped : std::make_shared<std::uint64_t>(0);
  session_->log = std::make_shared<SessionTrace>(std::string(), options_.session_trace, std::chrono::steady_clock::now(),
                                                 std::move(queue), std::move(dropped));
  session_->project.stage = "QRcode";
  session_->project.transport = options_.transport;
  session_->project.pairing = options_.pairing;
  session_->generation = cell->value.connection_generation;
  if (options_.device_information_channel) session_->device_information = std::make_shared<DeviceInfoChannel>();

  legacy_ = rdc::create_legacy_session(options_.widget_targets);
  legacy_->timing = timing_;
  generation_ = options_.transport == "lan" ? 2 : options_.transport == "usb" ? 3 : 0;
  if (generation_ == 3) {
    // A USB app speaks protocol 3 from its first frame and sends no hello
    // that would switch the engine: without it the app's device-ready never
    // reached an engine, so no handshake, start or target was ever known.
    auto engine = new_secure_engine();
    legacy_.reset();
    secure_.emplace(std::move(engine));
  }
  if (options_.transport != "mqtt") {
    channel_present_ = true;
    setup_.send_counter = &counter_;
    setup_.transport_kind = options_.transport;
    setup_.pairing_expires_at = options_.pairing_expires_at;
    setup_.expected_platform = options_.platform_label;
    setup_.usb_http_port = options_.usb_http_port;
    // Every USB link that is not an iPhone's is an accessory link: its app
    // announces the "aoa" (or "accessory") transport.
    setup_.accessory_link = options_.transport == "usb" && options_.platform_label != "iOS";
  }
  (void)session_->log->set_label(log_label());
  auto raw_path = options_.raw_log_path ? options_.raw_log_path : RawCaptureWriter::path_from_environment();
  raw_.emplace(std::move(raw_path), options_.project_id, options_.session_trace, options_.blocking_post);
  raw_->start(now_ms());
}

void SessionRuntime::capture(std::string_view direction, rdc::CdpJson const& frame) {
  if (!raw_ || !raw_->enabled()) return;
  if (auto value = json_of_cdp(frame)) capture_value(direction, *value);
}

void SessionRuntime::capture_value(std::string_view direction, json::value const& frame) {
  if (!raw_ || !raw_->enabled()) return;
  raw_->set_protocol_label(mqtt() ? "MQTT2" : options_.transport == "usb" ? "USB3" : generation_ == 3 ? "LAN3" : "LAN2");
  raw_->capture(direction, frame, now_ms());
}

std::uint64_t SessionRuntime::now_ms() const {
  auto const elapsed = clock_->now() - start_instant_;
  auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return add_ms(start_ms_, ms < 0 ? 0 : static_cast<std::uint64_t>(ms));
}

std::string SessionRuntime::log_label() const {
  if (options_.transport == "mqtt") return "[RemoteDebug][MQTT][2.0]";
  if (options_.transport == "usb") return "[RemoteDebug][USB][3.0]";
  return generation_ == 3 ? "[RemoteDebug][LAN][3.0]" : "[RemoteDebug][LAN][2.0]";
}

void SessionRuntime::publish(std::function<void(PublishedStatus&)> const& change) {
  auto& cell = *session_->status;
  change(cell.value);
  ++cell.value.version;
  // The handle's copies move with the cell, so the control reads one phase.
  session_->project.stage = cell.value.phase;
  session_->project.page_path = cell.value.page_path;
  session_->generation = cell.value.connection_generation;
  session_->linked = connected_;
  cell.changed.notify_all();
}

rdc::SecureSession SessionRuntime::new_secure_engine() {
  auto engine = rdc::create_secure_session(options_.miniapp_id, options_.widget_targets);
  if (options_.heartbeat_ms != 0 && options_.heartbeat_ms < engine.heartbeat_ms) {
    engine.heartbeat_ms = options_.heartbeat_ms;
  }
  timing_.install(engine);
  return engine;
}

void SessionRuntime::publish_phase(std::string phase) {
  publish([&](PublishedStatus& s) { s.phase = std::move(phase); });
}

void SessionRuntime::log(std::string_view event, json::object fields) {
  session_->log->record(event, json::value(std::move(fields)));
}

void SessionRuntime::notify(std::string_view name, json::array args) {
  if (options_.notify_views) options_.notify_views(name, std::move(args));
}

std::uint64_t SessionRuntime::engine_session() const {
  if (secure_) return secure_->session_generation.value_or(secure_->connection_epoch);
  return legacy_ ? legacy_->link_generation : 0;
}

// ---- the loop ------------------------------------------------------------------------

asio::awaitable<void> SessionRuntime::run() {
  executor_ = co_await asio::this_coro::executor;
  auto const period = std::chrono::milliseconds(kTickMs);
  auto next_tick = clock_->now();
  auto inbox = session_->inbox;
  // Every source rings the inbox's bell, so an idle actor waits on one
  // thing: commands ring it themselves, the tokens through their callbacks
  // (they are stopped on the state thread, as every use here assumes), and
  // the tick through a small task of its own.
  RingBell const ring{inbox};
  std::stop_callback const on_cancel(session_->token.get_token(), ring);
  std::stop_callback const on_hard_stop(session_->hard_stop.get_token(), ring);
  TickerGuard const ticker{platform::TaskHandle<void>::spawn(executor_, ring_ticks(clock_, inbox, next_tick))};
  std::uint64_t turns = 0;
  for (;;) {
    // Tasks that finished leave the set; they report through the inbox.
    if (!tasks_.empty()) std::erase_if(tasks_, [](auto const& task) { return task.finished(); });
    if (session_->hard_stop.stop_requested()) {
      // No wait for the streams here: their tokens end them.
      if (accessory_server_) accessory_server_->token_.request_stop();
      if (!stopped_) {
        inbox->close();
        publish([](PublishedStatus& s) {
          s.phase = std::string(kStageClosed);
          s.page_path.reset();
        });
      }
      co_return;
    }
    // The ready sources, served from a random position so none starves.
    bool const cancelled = session_->token.stop_requested();
    bool const deadline = stop_deadline_ && now_ms() >= *stop_deadline_;
    bool const tick_due = clock_->now() >= next_tick;
    bool const command = !inbox->items.empty() || inbox->closed;
    if (mqtt_close_ && mqtt_close_->result && !cancelled) {
      // A failure or a reply closed without a value: the publisher lost it.
      bool const flushed = mqtt_close_->result->kind == SendAckResult::Kind::success;
      finish_mqtt_close(flushed ? "flushed" : "transport_unavailable");
      end_of_turn();
      continue;
    }
    std::array<bool, 4> ready{cancelled, deadline, tick_due, command};
    if (std::none_of(ready.begin(), ready.end(), [](bool b) { return b; })) {
      // Nothing can ring between the checks above and this wait: both run
      // on the state thread without a suspension in between.
      co_await inbox->arrived.wait();
      continue;
    }
    auto const first = static_cast<std::size_t>(random_() % ready.size());
    std::size_t chosen = first;
    for (std::size_t i = 0; i < ready.size(); ++i) {
      chosen = (first + i) % ready.size();
      if (ready[chosen]) break;
    }
    switch (chosen) {
      case 0:
        stop_sequence();
        break;
      case 1:
        if (mqtt_close_) finish_mqtt_close("timeout");
        stop_sequence();
        break;
      case 2: {
        // Missed ticks are skipped, not burst.
        auto const now = clock_->now();
        while (next_tick <= now) next_tick += period;
        tick();
        break;
      }
      default: {
        auto next = inbox->pop();
        if (!next) {
          stop_sequence();
          break;
        }
        handle(std::move(*next));
        // A long app text is handled on the pool before anything else, so
        // that nothing overtakes it.
        if (long_intake_) co_await finish_long_app_intake();
        if (!resource_requests_.empty() || (accessory_server_ && !connection_)) co_await serve_resource_requests();
        break;
      }
    }
    if (stopped_) {
      co_await release_accessory_streams();
      co_return;
    }
    end_of_turn();
    // A long run of ready commands still lets the state thread's other
    // tasks (the sockets that drain the queues) run.
    if (++turns % kTurnsPerYield == 0) co_await asio::post(executor_, asio::use_awaitable);
  }
}

void SessionRuntime::end_of_turn() {
  // 1. The log label follows the link's protocol.
  if (labelled_generation_ != generation_) {
    labelled_generation_ = generation_;
    (void)session_->log->set_label(log_label());
  }
  // 2. The events the engine accepted for its front ends go to the ring.
  auto events = legacy_ ? std::exchange(legacy_->turn_events, {}) : std::vector<rdc::TurnEvent>{};
  if (secure_) {
    auto more = std::exchange(secure_->turn_events, {});
    events.insert(events.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  for (auto& event : events) append_event(std::move(event.identity), event.event);
  // 3-4.
  collect_engine_answers();
  sweep_pending_calls();
}

void SessionRuntime::append_event(rdc::CdpJson identity, rdc::CdpJson const& event) {
  auto const generation = rdc::CdpJson::opt_as_u64(identity.get("generation")).value_or(engine_session());
  identity.object_insert("connectionGeneration", rdc::cdp_text(status().connection_generation));
  identity.object_insert("miniappId", rdc::cdp_text(options_.miniapp_id));
  identity.object_insert("kind", rdc::cdp_text(options_.transport));
  auto identity_json = json_of_cdp(identity);
  auto event_json = json_of_cdp(event);
  if (!identity_json || !event_json || !identity_json->is_object()) {
    log("event.invalid_json_scalar", json::object{{"protocol", log_label()}});
    return;
  }
  (void)session_->events->append(json::object{{"identity", std::move(*identity_json)}, {"event", std::move(*event_json)}},
                                 generation);
}

void SessionRuntime::handle(SessionCommand command) {
  std::visit(
      [this](auto&& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, TransportConnected>) {
          if (mqtt_close_) return;
          if (connection_ && c.attempt < *connection_) return;
          on_connect(c.attempt);
        } else if constexpr (std::is_same_v<T, TransportDisconnected>) {
          if (mqtt_close_) return;
          // After a loss no generation is set; a link that then gives up
          // reconnecting reports the generation its reconnecting carried,
          // and the session must not show "Reconnecting" for good.
          bool const current = connection_ && c.generation == *connection_;
          bool const gave_up = !connection_ && reconnecting_ && c.generation == *reconnecting_;
          if (!current && !gave_up) return;
          on_disconnect(c);
        } else if constexpr (std::is_same_v<T, TransportReconnecting>) {
          if (connection_ && c.generation != *connection_) return;
          reconnecting_ = c.generation;
          on_reconnecting(c.generation);
        } else if constexpr (std::is_same_v<T, AppFrame>) {
          // An accessory chunk's credit goes back whether the text was
          // handled or dropped as stale.
          auto const peer = std::move(c.peer);
          if (!mqtt_close_ && connection_ && c.link_id == *connection_) on_app_frame(std::move(c));
          release_accessory_credit_detached(peer);
        } else if constexpr (std::is_same_v<T, AppLinkAttach>) {
          if (app_link_) {
            c.ack.refuse(std::string(kPeerBusy));
            return;
          }
          on_attach(std::move(c));
        } else if constexpr (std::is_same_v<T, AppLinkClosed>) {
          if (!app_link_ || app_link_->first != c.link_id) return;
          on_detach(c.link_id);
        } else if constexpr (std::is_same_v<T, AttachFrontend>) {
          on_frontend_attach(std::move(c));
        } else if constexpr (std::is_same_v<T, FrontendMessage>) {
          on_frontend_frame(std::move(c));
        } else if constexpr (std::is_same_v<T, DetachFrontend>) {
          on_frontend_closed(c);
        } else if constexpr (std::is_same_v<T, HostRequestComplete>) {
          on_host_request_complete(std::move(c));
        } else if constexpr (std::is_same_v<T, UsbHttpForwardReady>) {
          on_usb_http_forward_ready(std::move(c));
        } else if constexpr (std::is_same_v<T, AppRequest>) {
          if (c.token.stop_requested()) return;
          if (auto const* message = std::get_if<rdc::CdpJson>(&c.payload)) {
            auto const method = rdc::cdp_string(message, "method").value_or("");
            std::vector<rdc::SecureAction> outputs;
            rdc::SecureAction action;
            action.tag = rdc::SecureActionTag::to_app;
            action.message = *message;
            outputs.push_back(std::move(action));
            apply_effects(encode_engine_outputs(std::move(outputs)));
          } else {
            apply_effects(resource_chunk_effects(std::get<ResourceChunk>(c.payload)));
          }
        } else if constexpr (std::is_same_v<T, ControlCall>) {
          on_control_call(std::move(c));
        } else if constexpr (std::is_same_v<T, RelaunchRequest>) {
          on_relaunch(std::move(c));
        } else if constexpr (std::is_same_v<T, RuntimeQuery>) {
          on_runtime_query(std::move(c));
        } else if constexpr (std::is_same_v<T, ControlRequest>) {
          on_control_request(std::move(c));
        } else if constexpr (std::is_same_v<T, CloseRequested>) {
          on_close_requested(c.reason);
        }
      },
      command);
}

// ---- tick, heartbeat, timers -------------------------------------------------------------

void SessionRuntime::tick() {
  auto const now = now_ms();
  // While a cloud close is pending only its deadline counts.
  if (mqtt_close_) {
    if (stop_deadline_ && now >= *stop_deadline_) {
      finish_mqtt_close("timeout");
      stop_sequence();
    }
    return;
  }
  // 2.
  if (stop_deadline_ && now >= *stop_deadline_) {
    stop_sequence();
    return;
  }
  // 3.
  if (status().relay20) drain_backlogs();
  // A hot reload whose page never reports "Loaded" is not waited for longer.
  if (hot_reload_deadline_ && now >= *hot_reload_deadline_) {
    log("mqtt.hot_reload_complete",
        json::object{{"reason", "page_watch_timeout"}, {"connectionGeneration", status().connection_generation}});
    reset_package_delivery(kRequestTimeout);
  }
  // 4. The text heartbeat of protocol 2.0 links.
  if (connected_ && generation_ == 0 && now - std::min(now, last_ping_) >= kHeartbeatPeriodMs) {
    bool const answered = !ping_outstanding_ || now - std::min(now, last_pong_) < kHeartbeatPeriodMs;
    if (answered) {
      if (!send_to_app("ping")) {
        stop_sequence();
        return;
      }
      ping_outstanding_ = true;
      last_ping_ = now;
    } else {
      ping_outstanding_ = false;
      last_ping_ = now;
    }
  }
  // 5. The timer check, in its order: fragments, link checks, the secure
  // channel, then the engine.
  reassembler_.advance_clock(static_cast<double>(now));
  (void)reassembler_.expire();
  if (lan() && transport_connected_ && (generation_ == 1 || generation_ == 2) && auth_deadline_ != 0 &&
      now >= auth_deadline_) {
    protocol_error(std::string(kAuthTimeout));
    return;
  }
  auto const expiry = options_.pairing_expires_at;
  if (!mqtt() && generation_ != 3 && !paired_ && expiry != 0 && now >= expiry) {
    protocol_error("REMOTE_DEBUG_PAIRING_EXPIRED");
    return;
  }
  Effects effects;
  if (secure_) {
    // The secure engine's check walks the channel's items and its own.
    auto checked = rdc::secure_deadline_check(*secure_, setup_, now);
    auto from_setup = apply_secure_outcomes(std::move(checked.setup));
    effects.insert(effects.end(), std::make_move_iterator(from_setup.begin()),
                   std::make_move_iterator(from_setup.end()));
    auto from_engine = encode_engine_outputs(std::move(checked.actions));
    effects.insert(effects.end(), std::make_move_iterator(from_engine.begin()),
                   std::make_move_iterator(from_engine.end()));
  } else {
    if (transport_connected_ && generation_ != 0 && channel_present_ && !setup_.closed && !paired_) {
      std::vector<rdc::SetupOutcome> failed;
      if (setup_.pairing_expires_at != 0 && now >= setup_.pairing_expires_at) {
        failed = rdc::fail_setup(setup_, "REMOTE_DEBUG_PAIRING_EXPIRED");
      } else if (setup_.ready_deadline && now >= *setup_.ready_deadline && !setup_.device_info) {
        failed = rdc::fail_setup(setup_, setup_.probe_id ? "REMOTE_DEBUG_DEVICE_INFO_TIMEOUT"
                                                         : "REMOTE_DEBUG_READY_TIMEOUT");
      }
      effects = apply_secure_outcomes(std::move(failed));
    }
    if (legacy_) {
      auto from_engine = encode_engine_outputs(rdc::legacy_timer_check(*legacy_, now));
      effects.insert(effects.end(), std::make_move_iterator(from_engine.begin()),
                     std::make_move_iterator(from_engine.end()));
    }
  }
  apply_effects(std::move(effects));
}

// ---- link lifecycle -----------------------------------------------------------------

void SessionRuntime::on_connect(std::uint64_t attempt) {
  session_->events->clear();
  connection_ = attempt;
  reconnecting_.reset();
  connected_ = true;
  auto const generation = platform::crypto::uuid_v4();
  publish([&](PublishedStatus& s) { s.connection_generation = generation; });
  last_ping_ = last_pong_ = now_ms();
  ping_outstanding_ = false;
  log("session.connected", json::object{{"attempt", attempt}, {"connectionGeneration", generation}});
  apply_effects(on_transport_connected());
}

void SessionRuntime::on_attach(AppLinkAttach attach) {
  session_->events->clear();
  app_link_.emplace(attach.link_id, std::move(attach.outbound));
  connection_ = attach.link_id;
  connected_ = true;
  send_dropped_logged_ = false;
  auto const generation = platform::crypto::uuid_v4();
  publish([&](PublishedStatus& s) { s.connection_generation = generation; });
  last_ping_ = last_pong_ = now_ms();
  ping_outstanding_ = false;
  attach.ack.accept();
  log("session.connected", json::object{{"protocol", options_.transport}, {"connectionGeneration", generation}});
  apply_effects(on_transport_connected());
}

void SessionRuntime::on_disconnect(TransportDisconnected const& command) {
  if (mqtt()) close_all_frontends("transport_disconnected");
  session_->events->clear();
  connection_.reset();
  reconnecting_.reset();
  connected_ = false;
  device_info_requested_ = false;
  // The package went with the link: a reload after a reconnect starts anew.
  reset_package_delivery(kLinkReset);
  auto const generation = platform::crypto::uuid_v4();
  publish([&](PublishedStatus& s) {
    s.phase = "Disconnected";
    s.page_path.reset();
    s.connection_generation = generation;
  });
  log("session.disconnected", json::object{{"protocol", options_.transport},
                                           {"connectionGeneration", generation},
                                           {"reason", command.reason}});
  notify("onStatusChanged", json::array{"Disconnected"});
  apply_effects(on_transport_disconnected());
}

void SessionRuntime::on_detach(std::uint64_t) {
  if (status().relay20) close_all_frontends("transport_disconnected");
  session_->events->clear();
  app_link_.reset();
  connection_.reset();
  connected_ = false;
  if (!stop_deadline_ && !session_->token.stop_requested()) {
    auto const generation = platform::crypto::uuid_v4();
    publish([&](PublishedStatus& s) {
      s.phase = "Disconnected";
      s.connection_generation = generation;
    });
    log("session.disconnected", json::object{{"connectionGeneration", generation}, {"reason", "peer_closed"}});
    device_info_requested_ = false;
    ping_outstanding_ = false;
    reset_package_delivery(kLinkReset);
    notify("onStatusChanged", json::array{"Disconnected"});
  } else {
    publish([](PublishedStatus&) {});
  }
  apply_effects(on_transport_disconnected());
}

void SessionRuntime::reset_package_delivery(std::string_view code) {
  package_slot_ = PackageSlot::none;
  hot_reload_deadline_.reset();
  if (hot_reload_caller_) hot_reload_caller_->send(std::unexpected(std::string(code)));
  hot_reload_caller_.reset();
}

void SessionRuntime::on_reconnecting(std::uint64_t) {
  publish_phase("Reconnecting");
  log("session.reconnecting",
      json::object{{"protocol", options_.transport}, {"connectionGeneration", status().connection_generation}});
  notify("onStatusChanged", json::array{"Reconnecting"});
}

void SessionRuntime::on_close_requested(std::string const& reason) {
  log("session.close.requested", json::object{{"reason", reason},
                                              {"phase", status().phase},
                                              {"connectionGeneration", status().connection_generation}});
  stop_deadline_ = add_ms(now_ms(), kStopGraceMs);
  apply_effects(close_session_protocol());
}

// ---- control calls -------------------------------------------------------------------

json::value SessionRuntime::status_answer() const {
  if (secure_) {
    if (auto view = json_of_cdp(rdc::protocol3_status_view(*secure_))) return std::move(*view);
  }
  json::object out;
  out["connected"] = transport_connected_;
  out["generation"] = legacy_ ? legacy_->link_generation : 0;
  out["handshake"] = false;
  out["miniappId"] = options_.miniapp_id;
  out["miniappSelected"] = false;
  out["sessions"] = json::array();
  out["targets"] = json::object();
  return out;
}

void SessionRuntime::on_control_call(ControlCall call) {
  auto refuse = [&](std::string_view code) {
    if (call.ticket) call.ticket->release();
    call.reply.send(std::unexpected(std::string(code)));
  };
  if (call.expected_generation && *call.expected_generation != status().connection_generation) {
    refuse(kStaleGeneration);
    return;
  }
  if (!call.reply.waiting() || stop_deadline_) {
    refuse(kDebugClosed);
    return;
  }
  auto const& method = call.method;
  if (method == "status") {
    if (call.ticket) call.ticket->release();
    call.reply.send(status_answer());
    return;
  }
  if (method == "secure") {
    if (call.ticket) call.ticket->release();
    call.reply.send(json::value(generation_ == 3));
    return;
  }
  if (method == "refresh") {
    if (call.ticket) call.ticket->release();
    auto const cleared = rdc::cdp_object(
        {{"method", rdc::cdp_text("Runtime.executionContextsCleared")}, {"params", rdc::CdpJson(rdc::CdpObject{})}});
    auto const updated =
        rdc::cdp_object({{"method", rdc::cdp_text("DOM.documentUpdated")}, {"params", rdc::CdpJson(rdc::CdpObject{})}});
    std::vector<std::uint64_t> ids;
    for (auto const& [id, entry] : frontends_) ids.push_back(id);
    for (auto id : ids) {
      deliver(id, cleared);
      deliver(id, updated);
    }
    if (connected_ && generation_ == 0 && !send_to_app("ping")) session_->token.request_stop();
    call.reply.send(json::value(json::object{{"reconnecting", true}}));
    return;
  }
  if (method == "hotReload") {
    if (package_slot_ != PackageSlot::none) {
      refuse(kCommandInProgress);
      return;
    }
    auto sent = dispatch_engine_request("Client.2.HotReload", cdp_params_of(call.params));
    if (!sent) {
      refuse(sent.error());
      return;
    }
    package_slot_ = PackageSlot::requested;
    hot_reload_caller_.emplace(std::move(call.reply));
    hot_reload_deadline_ = add_ms(now_ms(), kHotReloadPageWatchMs);
    if (call.ticket) call.ticket->note_reason("hot_reload_requested");
    return;
  }
  bool const secure_method = method == "reload" || method == "Client.Start" || method == "stop";
  if (secure_method && generation_ == 3 && secure_) {
    std::string const app_method = method == "reload" ? "Client.Relaunch" : method == "stop" ? "Client.Stop"
                                                                                               : "Client.Start";
    // An entry whose caller has left still counts while the engine runs its
    // command: a second one now would act on the phone under the first.
    if (in_flight_.contains(app_method)) {
      refuse(kCommandInProgress);
      return;
    }
    if (method == "reload" && tasks_.size() >= kHostRequestTasks) {
      refuse(kCommandInProgress);
      return;
    }
    auto pending = waiting_call(app_method, engine_session(), std::exchange(call.ticket, std::nullopt),
                                add_ms(now_ms(), kAppMethodDeadlineMs));
    pending.plain = std::move(call.reply);
    if (method == "reload") {
      // The package release task runs first; the relaunch goes out when it
      // reports back. The ticket stays with the entry meanwhile, so that
      // whatever ends the entry before the relaunch is sent (the session's
      // stop, a stale generation, the deadline, the caller gone) releases
      // it. The entry and its task share a number, so that the report acts
      // on this reload only, and the entry's end stops the task.
      pending.unsent = true;
      pending.relaunch_serial = ++relaunch_serial_;
      auto [release_stop, entry_ended] = platform::make_stop_signal();
      pending.release_stop = std::move(release_stop);
      auto const serial = pending.relaunch_serial;
      in_flight_.emplace(app_method, std::move(pending));
      auto sender = own_sender_;
      auto session = engine_session();
      auto lease = options_.lease;
      auto provider = package_provider_;
      auto token = task_token_.get_token();
      // The accessory resource streams of the instance being relaunched
      // end before its package is released; a later resource request
      // starts a server of its own.
      auto streams = std::exchange(accessory_server_, nullptr);
      auto body = [](SessionInboxSender inbox, std::uint64_t engine, std::uint64_t serial,
                     std::shared_ptr<ResourceLease> lease, std::shared_ptr<SecurePackageProvider> provider,
                     std::shared_ptr<AccessoryResourceServer> streams, std::stop_token token,
                     platform::StopReceiver entry_ended) -> asio::awaitable<void> {
        if (streams) {
          auto closing = streams->close();
          co_await std::move(closing);
        }
        // A reload that has ended wants nothing released any more: a later
        // reload releases for itself.
        if (entry_ended.fired()) co_return;
        std::optional<std::string> failure;
        if (provider) {
          // The relaunched instance fetches a package built afresh, under a
          // new grant; a reload that ends while the release waits for the
          // package slots leaves them as they are.
          auto resetting = reset_secure_package_unless(std::move(provider), entry_ended);
          if (!co_await std::move(resetting)) co_return;
        } else {
          // Without a package registration nothing on the phone's side can
          // take the relaunch's package.
          if (lease) co_await release_stored_package(std::move(lease));
          failure = "USB_HANDSHAKE_NOT_READY";
        }
        if (token.stop_requested() || entry_ended.fired()) co_return;
        // The reload's ticket stays with its in-flight entry: none travels here.
        SessionCommand report = RelaunchRequest{engine, std::move(failure), serial};
        (void)co_await inbox.send(std::move(report));
      };
      tasks_.push_back(platform::TaskHandle<void>::spawn(
          executor_, body(sender, session, serial, std::move(lease), std::move(provider), std::move(streams), token,
                          std::move(entry_ended))));
      return;
    }
    pending.engine_command = ++engine_commands_;
    auto outputs = rdc::accept_app_command(*secure_, app_method, now_ms(), pending.engine_command);
    in_flight_.emplace(app_method, std::move(pending));
    apply_effects(encode_engine_outputs(std::move(outputs)));
    return;
  }
  refuse(kMethodNotFound);
}

void SessionRuntime::on_relaunch(RelaunchRequest request) {
  auto found = in_flight_.find("Client.Relaunch");
  // Only the entry of the reporting reload: one already sent, or another
  // reload's (this one's has ended), is not its to act on.
  if (found == in_flight_.end() || !found->second.unsent || found->second.relaunch_serial != request.serial) return;
  auto pending = std::move(found->second);
  in_flight_.erase(found);
  // Every way out but the send: the relaunch never reached the app.
  auto refuse = [&](std::string_view code) {
    if (pending.ticket) pending.ticket->release();
    answer_call_with(pending, code, false);
  };
  if (!has_caller(pending)) {
    refuse(kDebugClosed);
    return;
  }
  if (request.failure) {
    refuse(*request.failure);
    return;
  }
  if (request.engine_session == engine_session() && !stop_deadline_ && !session_->token.stop_requested() &&
      !caller_gone(pending) && secure_) {
    pending.unsent = false;
    pending.engine_command = ++engine_commands_;
    auto outputs = rdc::accept_app_command(*secure_, "Client.Relaunch", now_ms(), pending.engine_command);
    in_flight_.emplace("Client.Relaunch", std::move(pending));
    apply_effects(encode_engine_outputs(std::move(outputs)));
    return;
  }
  refuse(kDebugClosed);
}

namespace {

ControlAnswer legacy_target_answer(rdc::LegacySession const& legacy, std::string_view kind,
                                   std::optional<std::string> const& requested_id) {
  // A legacy app only knows its link generation and its current page: the
  // page (or widget) target is that page, the service target exists once the
  // app asked for its start data. The two texts are what a reference copies,
  // and a reference names its page again by the same text.
  std::optional<rdc::CdpJson> requested;
  if (requested_id && !(kind == "service" && *requested_id == "service")) {
    std::uint64_t number = 0;
    auto const* end = requested_id->data() + requested_id->size();
    auto const [stop, failed] = std::from_chars(requested_id->data(), end, number);
    if (requested_id->empty() || failed != std::errc() || stop != end) {
      return std::unexpected(std::string("INVALID_SESSION_ID"));
    }
    requested = rdc::cdp_number(number);
  }
  auto attached = rdc::attach_legacy_target(legacy, kind, requested ? &*requested : nullptr);
  if (!attached) {
    auto code = attached.error().code;
    if (code == "REMOTE_DEBUG_PAGE_ID_NOT_READY") code = "REMOTE_DEBUG_PAGE_NOT_READY";
    return std::unexpected(std::move(code));
  }
  std::string session_id = "service";
  if (kind != "service") {
    auto const page = json_of_cdp(attached->get("sessionId") ? *attached->get("sessionId") : rdc::CdpJson());
    if (!page || page->is_null()) return std::unexpected(std::string("REMOTE_DEBUG_PAGE_NOT_READY"));
    session_id = page->is_string() ? std::string(page->get_string()) : json::serialize(*page);
  }
  json::object out;
  out["generation"] = std::to_string(legacy.link_generation);
  out["sessionId"] = std::move(session_id);
  return json::value(std::move(out));
}

}  // namespace

void SessionRuntime::on_runtime_query(RuntimeQuery query) {
  // The method names the target kind; the query's target, when given, one
  // app session of it.
  auto const& kind = query.method;
  if (legacy_ && !secure_) {
    query.reply.send(legacy_target_answer(*legacy_, kind, query.target));
    return;
  }
  if (!secure_) {
    query.reply.send(std::unexpected(std::string("REMOTE_DEBUG_NOT_READY")));
    return;
  }
  // The session id as a DevTools call passes it: a reference writes the
  // engine's numeric id as text, which must name the same session.
  std::optional<rdc::CdpJson> requested;
  if (query.target) {
    auto number = rdc::CdpJson::parse(*query.target);
    requested = number ? std::move(*number) : rdc::cdp_text(*query.target);
  }
  auto target = rdc::attach_target(*secure_, kind, requested ? &*requested : nullptr);
  if (!target) {
    query.reply.send(std::unexpected(target.error().code));
    return;
  }
  auto value = json_of_cdp(*target);
  if (!value) {
    query.reply.send(std::unexpected(std::string(kInvalidResult)));
    return;
  }
  query.reply.send(std::move(*value));
}

void SessionRuntime::on_control_request(ControlRequest request) {
  // The caller's time-out, kept within the automation bounds.
  auto const deadline_ms = std::clamp<std::uint64_t>(request.timeout_ms, 1, kControlRequestDeadlineMs);
  auto refuse = [&](std::string_view code) {
    if (request.ticket) request.ticket->release();
    request.reply.send(std::unexpected(closed_rpc_error(code, false)));
  };
  if (!request.reply.waiting() || stop_deadline_) {
    if (request.ticket) request.ticket->release();
    return;
  }
  if (secure_) {
    std::size_t pending = 0;
    for (auto const& [id, call] : pending_direct_) pending += call.direct_request_id.empty() ? 0 : 1;
    if (pending >= kControlRequestLimit || secure_->direct_requests.size() >= kControlRequestLimit) {
      refuse("REMOTE_DWEM_CDP_LIMIT");
      return;
    }
    if (!is_cdp_method_name(request.method)) {
      refuse("REMOTE_DWEM_INVALID_CDP_METHOD");
      return;
    }
    std::optional<rdc::CdpJson> requested;
    if (request.session_id) {
      // A session id that is not a number is passed on as text, which the
      // target resolution refuses as an invalid session.
      auto number = rdc::CdpJson::parse(*request.session_id);
      requested = number ? std::move(*number) : rdc::cdp_text(*request.session_id);
    }
    auto const kind = request.target.empty() ? std::string("page") : request.target;
    auto sent = rdc::send_direct_request(*secure_, kind, requested ? &*requested : nullptr, request.method,
                                         cdp_params_of(request.params), now_ms(), deadline_ms);
    if (!sent) {
      refuse(sent.error().code);
      return;
    }
    auto pending_call = waiting_call(request.method, engine_session(), std::exchange(request.ticket, std::nullopt),
                                     add_ms(now_ms(), deadline_ms));
    pending_call.rpc = std::move(request.reply);
    pending_call.direct_request_id = sent->request_id;
    pending_direct_.insert_or_assign(static_cast<std::int64_t>(sent->wire_id), std::move(pending_call));
    apply_effects(encode_engine_outputs(std::move(sent->actions)));
    return;
  }
  if (!legacy_ || legacy_->closed) {
    refuse(kDebugClosed);
    return;
  }
  if (pending_direct_.size() + legacy_->waiting_commands.size() >= kControlRequestLimit) {
    refuse(kSessionRequestLimit);
    return;
  }
  if (next_direct_id_ <= -static_cast<std::int64_t>(rdc::kMaxJsonSafeInteger)) {
    refuse(kSessionRequestLimit);
    return;
  }
  auto const id = --next_direct_id_;
  auto message = rdc::cdp_object({{"id", rdc::CdpJson(static_cast<double>(id))},
                                  {"method", rdc::cdp_text(request.method)},
                                  {"params", cdp_params_of(request.params)}});
  auto sent = rdc::send_legacy_direct_request(*legacy_, std::move(message), now_ms());
  if (!sent) {
    refuse(sent.error().code);
    return;
  }
  auto pending = waiting_call(request.method, engine_session(), std::exchange(request.ticket, std::nullopt),
                              add_ms(now_ms(), deadline_ms));
  pending.rpc = std::move(request.reply);
  pending_direct_.emplace(id, std::move(pending));
  apply_effects(encode_engine_outputs(std::move(*sent)));
}

// ---- answers to pending calls -----------------------------------------------------------

void SessionRuntime::answer_pending(std::uint64_t id, bool ok, rdc::CdpJson const& value, std::uint64_t answered_in) {
  auto found = pending_calls_.find(id);
  if (found == pending_calls_.end()) return;
  auto call = std::move(found->second);
  pending_calls_.erase(found);
  if (call.engine_session != answered_in) {
    if (call.ticket) call.ticket->set_unknown("stale_generation");
    answer_call_with(call, kStaleGeneration, false);
    return;
  }
  if (call.version_probe) {
    // The probe sets the lease's incremental flag from the app's version;
    // an error answer leaves it alone.
    if (ok && options_.lease) {
      auto const version = rdc::cdp_string(&value, "remoteDebugVersion").value_or("");
      options_.lease->incremental = version_at_least(version, 0, 2, 1);
    }
    return;
  }
  if (call.ticket) call.ticket->confirm_with_linked();
  if (ok) {
    auto result = json_of_cdp(value);
    if (call.plain) {
      call.plain.send(result ? ControlAnswer(std::move(*result)) : std::unexpected(std::string(kInvalidResult)));
    }
    if (call.rpc) call.rpc.send(result ? RpcAnswer(std::move(*result)) : std::unexpected(closed_rpc_error(kInvalidResult, false)));
  } else {
    auto error = json_of_cdp(value);
    if (call.plain) {
      call.plain.send(std::unexpected(error ? "CDP_ERROR:" + json::serialize(*error) : std::string(kInvalidResult)));
    }
    if (call.rpc) call.rpc.send(std::unexpected(error ? std::move(*error) : closed_rpc_error(kInvalidResult, false)));
  }
}

void SessionRuntime::collect_engine_answers() {
  auto const session = engine_session();
  if (legacy_) {
    auto responses = std::exchange(legacy_->responses, {});
    for (auto const& response : responses) answer_pending(response.id, response.ok, response.value, session);
    auto completed = std::exchange(legacy_->completed_requests, {});
    for (auto const& done : completed) {
      auto found = pending_direct_.find(done.id);
      if (found == pending_direct_.end()) continue;
      auto call = std::move(found->second);
      pending_direct_.erase(found);
      if (call.ticket) call.ticket->confirm_with_linked();
      auto value = json_of_cdp(done.value);
      if (!value) {
        call.rpc.send(std::unexpected(closed_rpc_error(kInvalidResult, false)));
      } else if (done.ok) {
        call.rpc.send(std::move(*value));
      } else {
        call.rpc.send(std::unexpected(std::move(*value)));
      }
    }
  }
  if (secure_) {
    auto completed = std::exchange(secure_->completed_requests, {});
    for (auto const& done : completed) {
      auto found = pending_direct_.find(static_cast<std::int64_t>(done.key));
      if (found == pending_direct_.end() || found->second.direct_request_id.empty()) continue;
      auto call = std::move(found->second);
      pending_direct_.erase(found);
      if (call.ticket) {
        // An answer the engine made itself says nothing of the app's side.
        if (done.synthesized) {
          call.ticket->set_unknown("local_response");
        } else {
          call.ticket->confirm_with_linked();
        }
      }
      auto value = json_of_cdp(done.value);
      if (!value) {
        call.rpc.send(std::unexpected(closed_rpc_error(kInvalidResult, false)));
      } else if (done.ok) {
        call.rpc.send(std::move(*value));
      } else {
        call.rpc.send(std::unexpected(std::move(*value)));
      }
    }
    auto responses = std::exchange(secure_->responses, {});
    for (auto const& response : responses) answer_pending(response.id, response.ok, response.value, session);
  }
  // The commands of an engine a new link replaced ended with its close.
  for (auto const& outcome : std::exchange(ended_engine_outcomes_, {})) settle_app_command(outcome, true);
  if (secure_) {
    for (auto const& outcome : std::exchange(secure_->command_outcomes, {})) settle_app_command(outcome, false);
  }
}

void SessionRuntime::settle_app_command(rdc::CommandOutcome const& outcome, bool engine_replaced) {
  auto found = in_flight_.find(outcome.name);
  // Only the entry of the command the outcome ends, by its number: a relaunch
  // still in its package release was never given to the engine, and an
  // outcome of no number (a late refusal of a launch nobody waits for)
  // ends nothing.
  if (found == in_flight_.end() || outcome.command == 0 || found->second.engine_command != outcome.command) return;
  auto call = std::move(found->second);
  in_flight_.erase(found);
  // Told by where the outcome came from, not by the session numbers alone:
  // a new engine's number before its device is ready is a count of links,
  // which can equal the phone's generation of the old one.
  if (engine_replaced || call.engine_session != engine_session()) {
    // The engine that ran it has closed for a new link: its close tells
    // nothing of what the app did, and the caller is told the link changed.
    if (call.ticket) {
      if (outcome.end == rdc::CommandEnd::not_sent) {
        call.ticket->release();
      } else {
        call.ticket->set_unknown("stale_generation");
      }
    }
    answer_call_with(call, kStaleGeneration, false);
    return;
  }
  if (call.ticket) {
    bool const launch = outcome.name == "Client.Start" || outcome.name == "Client.Relaunch";
    if (outcome.ok) {
      call.ticket->confirm_with_linked();
    } else if (outcome.end == rdc::CommandEnd::not_sent) {
      // Refused before its request left: the app never saw it.
      call.ticket->release();
    } else if (outcome.end == rdc::CommandEnd::launch_rejected && launch) {
      // The app said it did not launch: the outcome is known. The mark
      // counts only as the engine set it, never as an app wrote it.
      call.ticket->confirm();
    } else {
      call.ticket->set_unknown("unconfirmed_control_result");
    }
  }
  // An entry whose caller has left answers no one.
  if (!call.plain) return;
  auto value = json_of_cdp(outcome.value);
  if (!value) {
    call.plain.send(std::unexpected(std::string(kInvalidResult)));
  } else if (outcome.ok) {
    call.plain.send(std::move(*value));
  } else {
    call.plain.send(std::unexpected("CDP_ERROR:" + json::serialize(*value)));
  }
}

void SessionRuntime::sweep_pending_calls() {
  auto const now = now_ms();
  auto const session = engine_session();
  auto sweep = [&](auto& table, bool rpc_data) {
    for (auto it = table.begin(); it != table.end();) {
      auto& call = it->second;
      // An app command the engine runs (in the current engine session) ends
      // with the engine's outcome for it, not before: its caller is answered
      // and leaves, the entry stays with its ticket and keeps the next
      // command of its name out until then.
      bool const engine_runs = call.engine_command != 0 && call.engine_session == session;
      std::optional<std::string_view> code;
      if (has_caller(call) && caller_gone(call)) {
        code = kCallerGone;
      } else if (!has_caller(call) && !call.version_probe && (call.engine_command == 0 || engine_runs)) {
        ++it;
        continue;
      } else if (call.engine_session != session) {
        // Also a command whose caller left: its engine closed meanwhile.
        code = kStaleGeneration;
      } else if (call.deadline != 0 && call.deadline <= now) {
        code = kRequestTimeout;
      }
      if (!code) {
        ++it;
        continue;
      }
      if (engine_runs) {
        if (call.ticket) call.ticket->note_reason(std::string(*code));
        answer_call_with(call, *code, rpc_data);
        call.plain = {};
        call.rpc = {};
        ++it;
        continue;
      }
      if (call.ticket) {
        if (call.unsent) {
          call.ticket->release();
        } else if (*code == kStaleGeneration) {
          call.ticket->set_unknown(std::string(kStaleGeneration));
        } else {
          call.ticket->note_reason(std::string(*code));
        }
      }
      answer_call_with(call, *code, rpc_data);
      if (secure_ && !call.direct_request_id.empty()) rdc::forget_direct_request(*secure_, call.direct_request_id);
      it = table.erase(it);
    }
  };
  sweep(pending_calls_, false);
  sweep(pending_direct_, true);
  sweep(in_flight_, false);
}

void SessionRuntime::fail_pending_engine_callers(std::string_view code) {
  for (auto& [id, call] : pending_calls_) {
    if (call.ticket) call.ticket->set_unknown("session_closed");
    answer_call_with(call, code, false);
  }
  pending_calls_.clear();
}

// ---- stop -----------------------------------------------------------------------------

void SessionRuntime::stop_sequence() {
  if (stopped_) return;
  stopped_ = true;
  // 1. Nothing more comes in; what waits is answered or dropped.
  auto inbox = session_->inbox;
  inbox->close();
  while (auto next = inbox->pop()) {
    // Nothing of a waiting command was sent: its ticket is released.
    std::visit(
        [](auto& command) {
          if constexpr (requires { command.ticket; }) {
            if (command.ticket) command.ticket->release();
          }
        },
        *next);
    if (auto* call = std::get_if<ControlCall>(&*next)) {
      call->reply.send(std::unexpected(std::string(kDebugClosed)));
    } else if (auto* request = std::get_if<ControlRequest>(&*next)) {
      request->reply.send(std::unexpected(closed_rpc_error(kDebugClosed, false)));
    }
  }
  // 2-3. The front ends' sockets end with their queues.
  flush_timing_samples(*session_->log, timing_.drain());
  session_->token.request_stop();
  session_->frontends.request_stop();
  task_token_.request_stop();
  for (auto& task : tasks_) task.abort();
  tasks_.clear();
  // 4. Front ends go; the protocol's last words are not sent any more.
  frontends_.clear();
  requests_.clear();
  (void)close_session_protocol();
  app_link_.reset();
  // 5. Every call still waiting is answered.
  auto close_table = [](auto& table) {
    for (auto& [key, call] : table) {
      if (call.ticket) {
        if (call.unsent) {
          call.ticket->release();
        } else {
          call.ticket->set_unknown("session_closed");
        }
      }
      answer_call_with(call, kDebugClosed, false);
    }
    table.clear();
  };
  close_table(pending_calls_);
  close_table(in_flight_);
  for (auto& [id, call] : pending_direct_) {
    if (call.ticket) call.ticket->set_unknown("session_closed");
    answer_call_with(call, kDebugClosed, true);
  }
  pending_direct_.clear();
  reset_package_delivery(kDebugClosed);
  // 6.
  connected_ = false;
  publish([](PublishedStatus& s) {
    s.phase = std::string(kStageClosed);
    s.page_path.reset();
  });
  notify("onStatusChanged", json::array{"Closed"});
  if (session_->device_information) session_->device_information->close();
  // 7. The key goes with the cipher; the secret copy is wiped here.
  setup_.cipher.reset();
  std::fill(options_.secret.begin(), options_.secret.end(), '\0');
}

// ---- the session's creation and its control operations ---------------------------------

namespace {

//! Hands `command` to the actor and waits for its answer; `closed()` when
//! the session is closing, no place in the inbox is left, the ticket cannot
//! be dispatched or the actor drops the reply.
template <class Command, class Closed, class Answer = std::invoke_result_t<Closed>>
asio::awaitable<Answer> ask_actor(std::shared_ptr<DebugSession> session, Command command, Closed closed) {
  // 1.
  if (session->closing) co_return closed();
  // 3-4.
  auto [reply, answer] = make_reply<Answer>();
  command.reply = std::move(reply);
  SessionInboxSender sender(session->inbox);
  auto place = co_await sender.reserve();
  if (!place) co_return closed();
  // 5. Checked again with the place held; a refusal gives the place back.
  bool refused = session->closing || session->token.stop_requested();
  if constexpr (requires { command.ticket; }) {
    refused = refused || (command.ticket && !command.ticket->dispatch());
  }
  if (refused) {
    place->give_back();
    co_return closed();
  }
  // 6.
  if (!place->send(std::move(command))) co_return closed();
  // 7. A DevTools call of automation also ends once the session stops:
  // the stop is the call's closing signal, watched here in the one wait.
  std::optional<Answer> value;
  if constexpr (std::is_same_v<Command, ControlRequest>) {
    auto waiting = answer.wait_unless(session->token.get_token());
    value = co_await std::move(waiting);
  } else {
    value = co_await answer.wait();
  }
  if (!value) co_return closed();
  co_return std::move(*value);
}

}  // namespace

std::shared_ptr<DebugSession> spawn_session_runtime(asio::any_io_executor executor, SessionRuntimeOptions options) {
  auto session = std::make_shared<DebugSession>();
  session->lan_token = options.lan_token;
  session->widget_targets = options.widget_targets;
  if (options.clock) session->clock = options.clock;
  session->lease = options.lease;
  // A copy of the lease's own stop source shares its state: the session's
  // close revokes the lease's files through it.
  if (options.lease) session->lease_token = options.lease->token;
  session->hooks = options.control_hooks;
  // The handle must not keep itself alive through its own executor.
  std::weak_ptr<DebugSession> weak = session;
  session->run_method = [weak](std::string method, json::array params, std::optional<WriteContext> context) {
    return run_session_method(weak.lock(), std::move(method), std::move(params), std::move(context));
  };
  std::optional<TransportQueueReceiver> outbound;
  if (options.usb_link_slots) {
    auto [sender, receiver] = TransportQueue::make();
    options.default_transport = std::move(sender);
    outbound.emplace(std::move(receiver));
  }
  bool const iphone = options.usb_link_slots && options.platform_label == "iOS";
  if (iphone) options.device_information_channel = true;
  auto runtime = std::make_shared<SessionRuntime>(session, std::move(options));
  if (outbound) session->usb_link.emplace(UsbLinkSlot{std::move(*outbound), SessionInboxSender(session->inbox)});
  if (iphone) {
    session->ios_link.emplace(IosLinkSlot{session->device_information});
    session->usb_http = std::make_shared<IosHttpForwardState>();
  }
  auto body = [](std::shared_ptr<SessionRuntime> actor) -> asio::awaitable<void> { co_await actor->run(); };
  session->actor = platform::TaskHandle<void>::spawn(executor, body(std::move(runtime)));
  return session;
}

asio::awaitable<ControlAnswer> control_call(std::shared_ptr<DebugSession> session, std::string method,
                                            json::value params, std::optional<std::string> expected_generation,
                                            std::optional<FenceTicket> ticket) {
  ControlCall call{{}, std::move(ticket), std::move(params), std::move(expected_generation), std::move(method)};
  co_return co_await ask_actor(std::move(session), std::move(call),
                               [] { return ControlAnswer(std::unexpected(std::string(kDebugClosed))); });
}

asio::awaitable<std::expected<json::value, std::string>> runtime_query(std::shared_ptr<DebugSession> session,
                                                                       std::string method,
                                                                       std::optional<std::string> target) {
  if (!session) co_return std::unexpected(std::string(kDebugClosed));
  RuntimeQuery query{{}, std::move(target), std::move(method)};
  co_return co_await ask_actor(std::move(session), std::move(query),
                               [] { return ControlAnswer(std::unexpected(std::string(kDebugClosed))); });
}

asio::awaitable<RpcAnswer> send_automation_control_request(std::shared_ptr<DebugSession> session, std::string method,
                                                           json::value params, std::string target,
                                                           std::optional<std::string> session_id,
                                                           std::optional<FenceTicket> ticket,
                                                           std::uint64_t timeout_ms) {
  ControlRequest request{{}, std::move(ticket), std::move(params), std::move(method), std::move(target),
                         std::move(session_id), timeout_ms};
  co_return co_await ask_actor(std::move(session), std::move(request),
                               [] { return RpcAnswer(std::unexpected(closed_rpc_error(kDebugClosed, false))); });
}

json::object read_diagnostic_records(DebugSession const& session) {
  json::array records;
  if (session.log) {
    for (auto& record : session.log->ring()) records.push_back(std::move(record));
  }
  return json::object{{"records", std::move(records)}};
}

std::optional<json::object> published_status_json(DebugSession const& session) {
  if (!session.status) return std::nullopt;
  auto const& s = session.status->value;
  json::object out;
  out["connectionGeneration"] = s.connection_generation;
  out["pagePath"] = s.page_path ? json::value(*s.page_path) : json::value(nullptr);
  out["phase"] = s.phase;
  out["relay20"] = s.relay20;
  out["transport"] = s.transport;
  out["version"] = s.version;
  return out;
}

}  // namespace workspace::host::remote_debug
