// The workspace daemon as it starts (bootstrap line, ready line, every
// route), plus loopback test routes under /test/remote-debug/ that reach the
// remote-debug control directly: record a live compiler runtime, send a
// debug request, revoke a runtime, drive a runtime's write fence, and run the
// pieces of the start road (capability call, project loading with its
// folder, QR image, pairing), read and drive a live session (its published
// status, a control call, its log, or the log of the ended session its
// entry still holds), play a phone app's LAN link
// (GET /test/remote-debug/app-link, a WebSocket), make automation's
// DevTools call on it (POST /test/remote-debug/cdp), run the debug package's
// archive writer and project fingerprint, and serve the phone's package
// requests for a named provider (a lease with its transport and origin, and
// a secure package provider when a platform is given), release it, or empty
// what it stored; the phone's side of a live session: its status snapshot
// (POST /test/remote-debug/status), a file registered in its lease
// (/resource) and that file revoked (/revoke-resource); where the package
// watch of the sessions has walked and filtered so far, counted by thread
// (/package-watch); and the daemon's blocking pool held and let go, with its
// job count (/pool). Bodies are JSON; every answer is 200 with {"ok":value}
// or {"err":text}.
//
// `--interfaces <file>`: a JSON array of {"name","flags":["up","running"],
// "family":"inet"|"inet6","address"} read once at start, which the LAN
// address choice lists instead of the system's interfaces.
// `--usbmux <path>`: the USB multiplexer socket the iPhone pairing check of a
// USB start uses instead of the system's.
// `--usb-helper-ready-ms <n>`: how long a started USB helper may take to say
// it is ready, instead of the daemon's 5 s (a sanitizer build of the fixture
// helper can take longer than that to start on a busy machine).
// `--virtual-device`: the IDE's virtual-device plugin is played by the host:
// POST /test/remote-debug/virtual-device {"answers": {method: [answer, ...]}}
// sets the plugin's answers ({"result"} or {"error"} objects, each method's
// taken in turn, the last one repeating) and forgets the calls so far; every
// answer of the route is {"ok": the calls so far, [{"method","params"}]}.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <future>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/blocking_pool.hpp"
#include "platform/crypto.hpp"
#include "platform/dir_watch.hpp"
#include "platform/json.hpp"
#include "platform/net/extract.hpp"
#include "workspace/host/daemon/daemon.hpp"
#include "workspace/host/debug_road/debug_commands.hpp"
#include "workspace/host/debug_road/debug_start.hpp"
#include "workspace/host/daemon/host.hpp"
#include "workspace/host/common/workspace_routes.hpp"
#include "platform/async_lock.hpp"
#include "platform/net/websocket.hpp"
#include "workspace/host/remote_debug/runtime/runtime.hpp"
#include "workspace/host/remote_debug/session/request_table.hpp"
#include "workspace/host/remote_debug/session/session_inbox.hpp"
#include "workspace/host/remote_debug/session/transport_queue.hpp"
#include "workspace/host/remote_debug/packages/archive.hpp"
#include "workspace/host/remote_debug/packages/fingerprint.hpp"
#include "workspace/host/remote_debug/packages/secure_packages.hpp"
#include "workspace/host/debug_road/debug_packages.hpp"
#include "workspace/host/debug_road/package_requests.hpp"
#include "workspace/host/remote_debug/packages/packages.hpp"
#include "workspace/host/remote_debug/packages/watch_probe.hpp"
#include "workspace/host/remote_debug/packages/project.hpp"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace net = platform::net;
namespace rd = workspace::host::remote_debug;
using workspace::host::HostState;
using workspace::protocol::RuntimeIdentity;

net::Response ok(json::value value) { return net::json_response(200, json::value(json::object{{"ok", std::move(value)}})); }
net::Response err(std::string text) { return net::json_response(200, json::value(json::object{{"err", std::move(text)}})); }
rd::DebugOutcome err_outcome(std::string text) { return std::unexpected(std::move(text)); }

std::optional<RuntimeIdentity> identity_of(json::value const& value) {
  auto const* object = value.if_object();
  if (!object) return std::nullopt;
  auto text = [&](char const* name) -> std::optional<std::string> {
    auto const* found = object->if_contains(name);
    if (!found || !found->is_string()) return std::nullopt;
    return std::string(found->get_string());
  };
  auto project = text("projectId");
  auto checkout = text("checkoutId");
  auto root = text("canonicalRoot");
  auto kind = text("resourceId");
  auto const* epoch = object->if_contains("epoch");
  if (!project || !checkout || !root || !kind || !epoch || !epoch->is_int64() || epoch->get_int64() < 0) {
    return std::nullopt;
  }
  RuntimeIdentity out{*project, *checkout, workspace::protocol::ResourceKind::compiler,
                      static_cast<std::uint64_t>(epoch->get_int64()), *root};
  bool known = false;
  for (auto k : {workspace::protocol::ResourceKind::compiler, workspace::protocol::ResourceKind::simulator,
                 workspace::protocol::ResourceKind::remoteDebug}) {
    if (workspace::protocol::to_string(k) == *kind) {
      out.resource_id = k;
      known = true;
    }
  }
  if (!known) return std::nullopt;
  return out;
}

//! Guards and tickets the fence route handed out, by number.
struct FenceHandles {
  std::map<std::uint64_t, rd::WriteFenceGuard> guards;
  std::map<std::uint64_t, rd::FenceTicket> tickets;
  std::uint64_t next = 1;
};

asio::awaitable<std::optional<json::value>> read_json(net::Request& request) {
  auto body = co_await request.read_body();
  if (!body) co_return std::nullopt;
  auto parsed = platform::json::parse(*body);
  if (!parsed) co_return std::nullopt;
  co_return std::move(*parsed);
}

asio::awaitable<net::Response> record_runtime(std::shared_ptr<HostState> host, net::Request& request) {
  auto body = co_await read_json(request);
  if (!body || !body->is_object()) co_return err("invalid_body");
  auto const* project = body->get_object().if_contains("projectId");
  auto const* epoch = body->get_object().if_contains("epoch");
  if (!project || !project->is_string() || !epoch || !epoch->is_int64()) co_return err("invalid_body");
  std::string const project_id(project->get_string());
  if (!host->workspaces->registered_state(project_id)) co_return err("workspace_not_open");
  auto access = co_await host->workspaces->workspace_for_project(project_id);
  auto snapshots = access.engine().list_workspaces();
  if (snapshots.empty()) co_return err("workspace_not_open");
  workspace::core::RuntimeRecord runtime;
  runtime.project_id = project_id;
  runtime.identity = RuntimeIdentity{project_id, snapshots.front().checkout_id, workspace::protocol::ResourceKind::compiler,
                                     static_cast<std::uint64_t>(epoch->get_int64()), snapshots.front().canonical_root};
  runtime.phase = workspace::protocol::ResourcePhase::ready;
  runtime.compile_status = "succeeded";
  access.engine().runtimes[workspace::protocol::execution_scope_key(runtime.identity)] = runtime;
  co_return ok(json::value(rd::identity_json(runtime.identity)));
}

asio::awaitable<net::Response> debug_request(std::shared_ptr<HostState> host, net::Request& request) {
  auto body = co_await read_json(request);
  if (!body || !body->is_object()) co_return err("invalid_body");
  auto const& object = body->get_object();
  auto const* id = object.if_contains("requestId");
  auto const* kind = object.if_contains("kind");
  auto const* args = object.if_contains("args");
  auto const* identity_value = object.if_contains("identity");
  if (!id || !id->is_string() || !kind || !kind->is_string() || !args || !identity_value) co_return err("invalid_body");
  auto identity = identity_of(*identity_value);
  if (!identity) co_return err("invalid_identity");
  workspace::host::DebugRequest debug{std::string(id->get_string()), std::string(kind->get_string()), *args,
                                      *identity, host, std::nullopt};
  auto outcome = co_await workspace::host::handle_debug_operation(std::move(debug));
  if (!outcome) co_return err(outcome.error());
  co_return ok(std::move(*outcome));
}

asio::awaitable<net::Response> revoke(std::shared_ptr<HostState> host, net::Request& request) {
  auto body = co_await read_json(request);
  if (!body || !body->is_object() || !body->get_object().contains("identity")) co_return err("invalid_body");
  auto identity = identity_of(body->get_object().at("identity"));
  if (!identity) co_return err("invalid_identity");
  co_return ok(host->remote_debug.revoke_debug_entry(*identity));
}

asio::awaitable<net::Response> fence(std::shared_ptr<HostState> host, std::shared_ptr<FenceHandles> handles,
                                     net::Request& request) {
  auto body = co_await read_json(request);
  if (!body || !body->is_object()) co_return err("invalid_body");
  auto const& object = body->get_object();
  auto text = [&](char const* name) -> std::string {
    auto const* found = object.if_contains(name);
    return found && found->is_string() ? std::string(found->get_string()) : std::string();
  };
  auto number = [&](char const* name) -> std::uint64_t {
    auto const* found = object.if_contains(name);
    return found && found->is_int64() && found->get_int64() > 0 ? static_cast<std::uint64_t>(found->get_int64()) : 0;
  };
  auto const op = text("op");
  if (op == "acquire" || op == "view") {
    auto identity = object.contains("identity") ? identity_of(object.at("identity")) : std::nullopt;
    if (!identity) co_return err("invalid_identity");
    auto record = host->remote_debug.debug_entry(*identity);
    if (!record) co_return err(record.error());
    if (op == "view") co_return ok(json::value((*record)->fence->view()));
    auto caller = rd::identity_json(*identity);
    if (auto const* generation = object.if_contains("connectionGeneration")) caller["connectionGeneration"] = *generation;
    auto guard = rd::acquire_write_fence((*record)->fence, text("operation"), caller);
    if (!guard) co_return err(guard.error());
    auto const n = handles->next++;
    auto operation_id = guard->operation_id();
    handles->guards.emplace(n, std::move(*guard));
    co_return ok(json::value(json::object{{"guard", n}, {"operationId", operation_id}}));
  }
  if (op == "call" || op == "ticket") {
    auto guard = handles->guards.find(number("guard"));
    if (guard == handles->guards.end()) co_return err("unknown_guard");
    auto ticket = rd::FenceTicket::issue(guard->second.context());
    if (!ticket || !ticket->dispatch()) co_return err("RUNTIME_BUSY");
    auto const n = handles->next++;
    handles->tickets.emplace(n, std::move(*ticket));
    co_return ok(json::value(json::object{{op == "call" ? "call" : "ticket", n}}));
  }
  if (op == "done") {
    auto guard = handles->guards.find(number("guard"));
    if (guard == handles->guards.end()) co_return err("unknown_guard");
    guard->second.release();
    handles->guards.erase(guard);
    co_return ok(true);
  }
  auto const key = op == "reply" ? number("call") : number("ticket");
  auto ticket = handles->tickets.find(key);
  if (ticket == handles->tickets.end()) co_return err("unknown_ticket");
  if (op == "reply" || op == "confirm") {
    ticket->second.confirm();
  } else if (op == "release") {
    ticket->second.release();
  } else if (op == "setUnknown") {
    ticket->second.set_unknown(text("reason"));
  } else if (op == "noteReason") {
    ticket->second.note_reason(text("reason"));
  } else {
    co_return err("unknown_op");
  }
  co_return ok(true);
}

asio::awaitable<net::Response> capability(std::shared_ptr<HostState> host, net::Request& request) {
  auto body = co_await read_json(request);
  if (!body || !body->is_object()) co_return err("invalid_body");
  auto const& object = body->get_object();
  auto identity = object.contains("identity") ? identity_of(object.at("identity")) : std::nullopt;
  auto const* method = object.if_contains("method");
  if (!identity || !method || !method->is_string()) co_return err("invalid_body");
  json::value params = object.contains("params") ? object.at("params") : json::value(json::object());
  auto answer = co_await workspace::host::call_main_capability(host, *identity, std::string(method->get_string()),
                                                               std::move(params));
  if (!answer) co_return err(answer.error());
  co_return ok(std::move(*answer));
}

asio::awaitable<net::Response> load(std::shared_ptr<HostState> host, net::Request& request) {
  auto body = co_await read_json(request);
  if (!body || !body->is_object() || !body->get_object().contains("identity")) co_return err("invalid_body");
  auto identity = identity_of(body->get_object().at("identity"));
  if (!identity) co_return err("invalid_identity");
  auto loaded = co_await workspace::host::load_remote_debug_project(host, *identity);
  if (!loaded) co_return err(loaded.error());
  auto panel = co_await workspace::host::ensure_panel_device(host, *loaded);
  if (!panel) co_return err(panel.error());
  auto project = std::make_shared<rd::DebugProjectRecord const>(std::move(*loaded));
  auto lease = co_await workspace::host::prepare_resource_directory(host, "", project, "lan", std::stop_source());
  if (!lease) co_return err(lease.error());
  json::object out;
  out["baseLibraryVersion"] = project->base_library_version;
  out["isWidget"] = project->is_widget;
  out["leaseDirectory"] = (*lease)->directory.string();
  out["projectInfo"] = project->project_info;
  // The lease (and its folder) goes with this answer.
  co_return ok(std::move(out));
}

asio::awaitable<net::Response> qr(std::shared_ptr<HostState>, net::Request& request) {
  auto body = co_await read_json(request);
  auto const* object = body ? body->if_object() : nullptr;
  auto const* link = object ? object->if_contains("link") : nullptr;
  if (!link || !link->is_string()) co_return err("invalid_body");
  auto image = rd::render_pairing_qr(link->get_string());
  if (!image) co_return err(image.error());
  co_return ok(json::value(std::move(*image)));
}

asio::awaitable<net::Response> pairing(std::shared_ptr<HostState> host, net::Request& request) {
  auto body = co_await read_json(request);
  auto const* object = body ? body->if_object() : nullptr;
  if (!object || !object->contains("identity")) co_return err("invalid_body");
  auto identity = identity_of(object->at("identity"));
  if (!identity) co_return err("invalid_identity");
  auto text = [&](char const* name) {
    auto const* found = object->if_contains(name);
    return found && found->is_string() ? std::string(found->get_string()) : std::string();
  };
  auto made = co_await workspace::host::make_pairing(host, *identity, text("transport"), text("platform"),
                                                     text("deviceId"));
  if (!made) co_return err(made.error());
  co_return ok(json::value(std::move(made->pairing)));
}

// ---- a live session ----

//! The identity's live session, or none.
std::shared_ptr<workspace::host::DebugSession> live_session(HostState& host, json::value const& body) {
  auto const* object = body.if_object();
  if (!object || !object->contains("identity")) return nullptr;
  auto identity = identity_of(object->at("identity"));
  if (!identity) return nullptr;
  auto session = host.remote_debug.find_scope_runtime(*identity);
  return session && session->status ? session : nullptr;
}

asio::awaitable<net::Response> session_status(std::shared_ptr<HostState> host, net::Request& request) {
  auto body = co_await read_json(request);
  auto session = body ? live_session(*host, *body) : nullptr;
  if (!session) co_return err("REMOTE_DEBUG_CLOSED");
  co_return ok(json::value(*rd::published_status_json(*session)));
}

asio::awaitable<net::Response> session_control(std::shared_ptr<HostState> host, net::Request& request) {
  auto body = co_await read_json(request);
  auto session = body ? live_session(*host, *body) : nullptr;
  if (!session) co_return err("REMOTE_DEBUG_CLOSED");
  auto const& object = body->as_object();
  auto const* method = object.if_contains("method");
  if (!method || !method->is_string()) co_return err("invalid_body");
  json::value params = object.contains("params") ? object.at("params") : json::value(json::object());
  std::optional<std::string> generation;
  if (auto const* g = object.if_contains("connectionGeneration"); g && g->is_string()) {
    generation = std::string(g->get_string());
  }
  // Arguments named first: g++ 12 may destroy temporaries of a co_await
  // expression twice.
  std::string name(method->get_string());
  auto calling = rd::control_call(session, std::move(name), std::move(params), std::move(generation), std::nullopt);
  auto answer = co_await std::move(calling);
  if (!answer) co_return err(answer.error());
  co_return ok(std::move(*answer));
}

asio::awaitable<net::Response> session_cdp(std::shared_ptr<HostState> host, net::Request& request) {
  auto body = co_await read_json(request);
  auto session = body ? live_session(*host, *body) : nullptr;
  if (!session) co_return err("REMOTE_DEBUG_CLOSED");
  auto const& object = body->as_object();
  auto const* method = object.if_contains("method");
  if (!method || !method->is_string()) co_return err("invalid_body");
  json::value params = object.contains("params") ? object.at("params") : json::value(json::object());
  std::string target = "page";
  if (auto const* t = object.if_contains("target"); t && t->is_string()) target = std::string(t->get_string());
  std::optional<std::string> session_id;
  if (auto const* id = object.if_contains("sessionId"); id && !id->is_null()) session_id = json::serialize(*id);
  std::string name(method->get_string());
  auto calling = rd::send_automation_control_request(session, std::move(name), std::move(params), std::move(target),
                                                     std::move(session_id), std::nullopt);
  auto answer = co_await std::move(calling);
  if (!answer) co_return ok(json::object{{"error", std::move(answer.error())}});
  co_return ok(json::object{{"result", std::move(*answer)}});
}

//! The session of the body's identity that its entry still holds, live or
//! ended ("ended": true in the body), for reading what an ended one left.
std::shared_ptr<workspace::host::DebugSession> held_session(HostState& host, json::value const& body) {
  auto const* object = body.if_object();
  if (!object || !object->contains("identity")) return nullptr;
  auto identity = identity_of(object->at("identity"));
  if (!identity) return nullptr;
  auto record = host.remote_debug.debug_entry(*identity);
  if (!record || !(*record)->session || !(*record)->session->log) return nullptr;
  return (*record)->session;
}

asio::awaitable<net::Response> session_log(std::shared_ptr<HostState> host, net::Request& request) {
  auto body = co_await read_json(request);
  bool const ended = body && body->is_object() && body->as_object().contains("ended") &&
                     body->as_object().at("ended") == true;
  auto session = !body ? nullptr : ended ? held_session(*host, *body) : live_session(*host, *body);
  if (!session) co_return err("REMOTE_DEBUG_CLOSED");
  co_return ok(json::value(rd::read_diagnostic_records(*session)));
}

// ---- the app's side of a LAN link ----

constexpr std::size_t kAppFrameMax = 2 * 1024 * 1024;
constexpr std::uint64_t kAppLinkBudget = 64ull * 1024 * 1024;

std::uint64_t next_link_id() {
  static std::uint64_t id = 0;
  return ++id;
}

//! Writes every packet the session queues for the app, then closes.
asio::awaitable<void> write_app_link(net::WebSocket* ws, std::shared_ptr<rd::TransportQueueReceiver> outbound,
                                     std::shared_ptr<platform::Latch> done) {
  for (;;) {
    co_await outbound->wait();
    // What is queued now goes out in one write, as the phone route does.
    auto packets = outbound->try_receive_some(64, 256 * 1024);
    if (packets.empty()) break;
    std::vector<std::string_view> messages;
    for (auto const& packet : packets) messages.emplace_back(packet.bytes);
    // Their replies close with them: a socket write confirms no delivery.
    auto written = co_await ws->write_many(messages, net::MessageKind::text);
    if (!written) break;
  }
  (void)co_await ws->close(1000, "");
  done->set();
}

asio::awaitable<void> run_app_link(net::WebSocket& ws, std::shared_ptr<workspace::host::DebugSession> session) {
  rd::SessionInboxSender inbox(session->inbox);
  auto const id = next_link_id();
  auto [sender, receiver] = rd::TransportQueue::make();
  auto outbound = std::make_shared<rd::TransportQueueReceiver>(std::move(receiver));
  auto ack = std::make_shared<rd::AttachAckState>();
  rd::SessionCommand attach = rd::AppLinkAttach{id, rd::AttachAckSender(ack), std::move(sender)};
  if (!co_await inbox.send(std::move(attach))) co_return;
  co_await ack->settled.wait();
  if (!ack->answer || *ack->answer) {
    std::string const reason = ack->answer ? **ack->answer : std::string("REMOTE_DEBUG_CLOSED");
    (void)co_await ws.close(1008, reason);
    co_return;
  }
  auto written = std::make_shared<platform::Latch>();
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, write_app_link(&ws, outbound, written), asio::detached);
  rd::FrontendBudget budget(kAppLinkBudget);
  for (;;) {
    auto message = co_await ws.read();
    if (!message || message->kind != net::MessageKind::text || message->data.size() > kAppFrameMax) break;
    auto permits = budget.try_take(message->data.size());
    if (!permits) break;
    rd::SessionCommand frame = rd::AppFrame{id, std::move(message->data), std::move(*permits),
                                            std::chrono::steady_clock::now()};
    if (!co_await inbox.send(std::move(frame))) break;
  }
  (void)inbox.try_send(rd::AppLinkClosed{id});
  // The session lets the link go; what it queued is written first.
  co_await written->wait();
}

asio::awaitable<net::Response> app_link(std::shared_ptr<HostState> host, net::Request& request) {
  if (auto refusal = net::check_websocket_upgrade(request)) co_return std::move(*refusal);
  std::string project;
  if (auto pairs = net::query_pairs(request)) {
    for (auto const& [key, value] : *pairs) {
      if (key == "projectId") project = value;
    }
  }
  std::vector<std::shared_ptr<workspace::host::DebugSession>> live;
  if (auto table = host->remote_debug.lookup_session(project)) {
    for (auto const& [key, record] : *table) {
      auto const& session = record->session;
      if (session && !session->closed() && session->status && session->status->value.transport == "lan") {
        live.push_back(session);
      }
    }
  }
  if (live.size() != 1) co_return net::json_response(410, json::value(json::object{{"error", "runtime_unavailable"}}));
  net::WebSocketSettings settings;
  settings.max_message_bytes = kAppFrameMax;
  co_return net::websocket_response(std::move(settings), [session = live.front()](net::WebSocket& ws) {
    return run_app_link(ws, session);
  });
}

// ---- the debug package ----

asio::awaitable<net::Response> debug_archive(std::shared_ptr<HostState> host, net::Request& request) {
  auto body = co_await read_json(request);
  auto const* object = body ? body->if_object() : nullptr;
  auto const* source = object ? object->if_contains("source") : nullptr;
  auto const* destination = object ? object->if_contains("destination") : nullptr;
  if (!source || !source->is_string() || !destination || !destination->is_string()) co_return err("invalid_body");
  std::stop_source fresh;
  std::filesystem::path from(std::string(source->get_string()));
  std::filesystem::path to(std::string(destination->get_string()));
  std::stop_token token = fresh.get_token();
  auto made = co_await rd::create_debug_archive(*host->blocking_pool, std::move(from), std::move(to), token);
  if (!made) co_return err(made.error());
  co_return ok(json::value(json::object{{"sha256", made->sha256}, {"size", made->size}}));
}

//! Projects the fingerprint route loaded, by compact identity: loaded once,
//! so a later edit of the project file is seen by the fingerprint only.
using LoadedProjects = std::map<std::string, std::shared_ptr<rd::DebugProjectRecord const>>;

asio::awaitable<net::Response> fingerprint(std::shared_ptr<HostState> host, std::shared_ptr<LoadedProjects> loaded,
                                           net::Request& request) {
  auto body = co_await read_json(request);
  auto const* object = body ? body->if_object() : nullptr;
  if (!object || !object->contains("identity")) co_return err("invalid_body");
  auto identity = identity_of(object->at("identity"));
  if (!identity) co_return err("invalid_identity");
  auto const key = platform::json::write(json::value(rd::identity_json(*identity)));
  auto found = loaded->find(key);
  if (found == loaded->end()) {
    auto project = co_await workspace::host::load_remote_debug_project(host, *identity);
    if (!project) co_return err(project.error());
    found = loaded->emplace(key, std::make_shared<rd::DebugProjectRecord const>(std::move(*project))).first;
  }
  std::stop_token never;
  auto taken = co_await rd::take_project_fingerprint(*host->blocking_pool, found->second, never);
  if (!taken) co_return ok(nullptr);
  co_return ok(json::value(json::object{{"content", taken->content}, {"metadata", taken->metadata}}));
}

//! What the package-request route made for a provider name.
struct NamedProvider {
  std::shared_ptr<rd::ResourceLease> lease;
  std::shared_ptr<rd::SecurePackageProvider> provider;
};
using NamedProviders = std::map<std::string, NamedProvider>;

asio::awaitable<net::Response> package_request(std::shared_ptr<HostState> host,
                                               std::shared_ptr<NamedProviders> providers, net::Request& request) {
  auto body = co_await read_json(request);
  auto const* object = body ? body->if_object() : nullptr;
  if (!object || !object->contains("identity")) co_return err("invalid_body");
  auto text = [&](char const* name) -> std::optional<std::string> {
    auto const* found = object->if_contains(name);
    if (!found || !found->is_string()) return std::nullopt;
    return std::string(found->get_string());
  };
  auto name = text("provider");
  auto method = text("method");
  if (!name || !method) co_return err("invalid_body");
  auto found = providers->find(*name);
  if (found == providers->end()) {
    auto identity = identity_of(object->at("identity"));
    if (!identity) co_return err("invalid_identity");
    auto loaded = co_await workspace::host::load_remote_debug_project(host, *identity);
    if (!loaded) co_return err(loaded.error());
    auto panel = co_await workspace::host::ensure_panel_device(host, *loaded);
    if (!panel) co_return err(panel.error());
    auto project = std::make_shared<rd::DebugProjectRecord const>(std::move(*loaded));
    auto lease = co_await workspace::host::prepare_resource_directory(host, text("origin").value_or(""), project,
                                                                      text("transport").value_or("lan"),
                                                                      std::stop_source());
    if (!lease) co_return err(lease.error());
    NamedProvider made{*lease, nullptr};
    if (auto platform = text("platform")) {
      made.provider = rd::make_secure_package_provider(*platform, (*lease)->origin, *lease);
    }
    found = providers->emplace(*name, std::move(made)).first;
  }
  auto const& named = found->second;
  json::value params = object->contains("params") ? object->at("params") : json::value(json::object());
  auto cdp = remote_debug_core::CdpJson::parse(platform::json::write(params));
  if (!cdp) co_return err("invalid_params");
  rd::HostRequestInput input;
  input.method = *method;
  input.params = std::move(*cdp);
  input.lease = named.lease;
  input.token = named.lease->token.get_token();
  input.provider = named.provider;
  auto lease = named.lease;
  auto answered = co_await workspace::host::serve_package_request(host, std::move(input));
  if (!answered) co_return err(answered.error());
  auto result = platform::json::parse(answered->to_string());
  if (!result) co_return err("invalid_result");
  co_return ok(json::value(json::object{{"leaseDirectory", lease->directory.string()},
                                        {"leaseId", lease->lease_id},
                                        {"result", std::move(*result)}}));
}

asio::awaitable<net::Response> package_release(std::shared_ptr<HostState>, std::shared_ptr<NamedProviders> providers,
                                               net::Request& request) {
  auto body = co_await read_json(request);
  auto const* object = body ? body->if_object() : nullptr;
  auto const* name = object ? object->if_contains("provider") : nullptr;
  if (!name || !name->is_string()) co_return err("invalid_body");
  auto found = providers->find(std::string(name->get_string()));
  if (found == providers->end()) co_return err("unknown_provider");
  found->second.lease->token.request_stop();
  providers->erase(found);
  co_return ok(true);
}

//! {"provider","kind":"secure"|"stored"}: `reset_secure_package` or
//! `release_stored_package` on a named provider.
asio::awaitable<net::Response> package_reset(std::shared_ptr<HostState>, std::shared_ptr<NamedProviders> providers,
                                             net::Request& request) {
  auto body = co_await read_json(request);
  auto const* object = body ? body->if_object() : nullptr;
  auto const* name = object ? object->if_contains("provider") : nullptr;
  auto const* kind = object ? object->if_contains("kind") : nullptr;
  if (!name || !name->is_string() || !kind || !kind->is_string()) co_return err("invalid_body");
  auto found = providers->find(std::string(name->get_string()));
  if (found == providers->end()) co_return err("unknown_provider");
  if (kind->get_string() == "secure") {
    if (!found->second.provider) co_return err("no_provider");
    co_await rd::reset_secure_package(found->second.provider);
  } else {
    co_await rd::release_stored_package(found->second.lease);
  }
  co_return ok(true);
}

// ---- the virtual-device plugin ----

struct VirtualDevice {
  json::object answers;
  std::map<std::string, std::size_t> taken;
  json::array calls;
};
//! Set by `--virtual-device`; read and written on the daemon's state thread.
std::shared_ptr<VirtualDevice> g_virtual_device;

asio::awaitable<rd::DebugOutcome> virtual_device_call(std::shared_ptr<VirtualDevice> device, std::string method,
                                                      json::array params) {
  device->calls.push_back(json::object{{"method", method}, {"params", std::move(params)}});
  auto const* listed = device->answers.if_contains(method);
  if (!listed || !listed->is_array() || listed->get_array().empty()) co_return err_outcome("unsupported_plugin_method");
  auto const& answers = listed->get_array();
  auto& taken = device->taken[method];
  auto const& answer = answers[std::min(taken, answers.size() - 1)];
  ++taken;
  co_return answer;
}

asio::awaitable<net::Response> virtual_device_route(std::shared_ptr<HostState>, net::Request& request) {
  auto body = co_await read_json(request);
  auto const* object = body ? body->if_object() : nullptr;
  if (!object || !g_virtual_device) co_return err("invalid_body");
  if (auto const* answers = object->if_contains("answers")) {
    if (!answers->is_object()) co_return err("invalid_body");
    g_virtual_device->answers = answers->get_object();
    g_virtual_device->taken.clear();
    g_virtual_device->calls.clear();
  }
  co_return ok(json::value(g_virtual_device->calls));
}

//! The interfaces named by `--interfaces`, when given.
std::optional<std::vector<rd::InterfaceAddress>> g_interfaces;
//! `--usbmux <path>`: the multiplexer socket of the iPhone pairing check.
std::optional<std::string> g_usbmux;
//! `--usb-helper-ready-ms <n>`: the USB helper's ready limit.
std::optional<std::chrono::milliseconds> g_usb_helper_ready;

std::optional<std::vector<rd::InterfaceAddress>> read_interfaces(char const* path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = platform::json::parse(text.str());
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<rd::InterfaceAddress> out;
  for (auto const& item : parsed->get_array()) {
    auto const* entry = item.if_object();
    if (!entry) return std::nullopt;
    rd::InterfaceAddress address;
    auto text_of = [&](char const* name) {
      auto const* found = entry->if_contains(name);
      return found && found->is_string() ? std::string(found->get_string()) : std::string();
    };
    address.name = text_of("name");
    address.address = text_of("address");
    auto const family = text_of("family");
    address.family = family == "inet" ? rd::AddressFamily::inet
                     : family == "inet6" ? rd::AddressFamily::inet6
                                         : rd::AddressFamily::other;
    if (auto const* flags = entry->if_contains("flags"); flags && flags->is_array()) {
      for (auto const& flag : flags->get_array()) {
        if (flag == "up") address.up = true;
        if (flag == "running") address.running = true;
      }
    }
    out.push_back(std::move(address));
  }
  return out;
}

// ---- where the package watch works ----

//! Counts of the package watch's work by the thread that did it: the state
//! thread is the one that runs the daemon (this program's main thread).
struct PackageWatchCounts {
  std::thread::id state_thread;
  std::atomic<std::uint64_t> walks{0};
  std::atomic<std::uint64_t> walks_on_state{0};
  std::atomic<std::uint64_t> reads{0};
  std::atomic<std::uint64_t> reads_on_state{0};
  std::atomic<std::uint64_t> changes{0};
};
PackageWatchCounts g_watch_counts;

rd::PackageWatchProbe counting_probe() {
  rd::PackageWatchProbe probe;
  probe.walked = [](bool) {
    ++g_watch_counts.walks;
    if (std::this_thread::get_id() == g_watch_counts.state_thread) ++g_watch_counts.walks_on_state;
  };
  probe.filtered = [](std::vector<platform::DirectoryChange> const& changes) {
    ++g_watch_counts.reads;
    g_watch_counts.changes += changes.size();
    if (std::this_thread::get_id() == g_watch_counts.state_thread) ++g_watch_counts.reads_on_state;
  };
  return probe;
}

//! The counts so far: {"walks", "walksOnState", "reads", "readsOnState", "changes"}.
asio::awaitable<net::Response> package_watch_counts(std::shared_ptr<HostState>, net::Request&) {
  co_return ok(json::value(json::object{{"walks", g_watch_counts.walks.load()},
                                        {"walksOnState", g_watch_counts.walks_on_state.load()},
                                        {"reads", g_watch_counts.reads.load()},
                                        {"readsOnState", g_watch_counts.reads_on_state.load()},
                                        {"changes", g_watch_counts.changes.load()}}));
}

// ---- the phone's side of a live session ----

//! The live session's status snapshot, or its error.
asio::awaitable<net::Response> session_snapshot(std::shared_ptr<HostState> host, net::Request& request) {
  auto body = co_await read_json(request);
  auto session = body ? live_session(*host, *body) : nullptr;
  if (!session) co_return err("REMOTE_DEBUG_CLOSED");
  auto snapshot = co_await rd::status_snapshot(session);
  if (!snapshot) co_return err(snapshot.error());
  co_return ok(json::value(std::move(*snapshot)));
}

//! The live lease of the identity's record; none without one.
std::shared_ptr<rd::ResourceLease> live_lease(HostState& host, json::value const& body) {
  auto const* object = body.if_object();
  if (!object || !object->contains("identity")) return nullptr;
  auto identity = identity_of(object->at("identity"));
  if (!identity || !live_session(host, body)) return nullptr;
  for (auto const& record : host.remote_debug.entry_snapshot()) {
    if (record->identity != *identity || !record->runtime_handle) continue;
    return record->runtime_handle->lease;
  }
  return nullptr;
}

//! Resources the test registered, by name, to revoke them later.
using RegisteredResources = std::map<std::string, std::shared_ptr<rd::PackageResource const>>;

//! Writes a file into the live session's lease folder and registers it.
asio::awaitable<net::Response> register_resource(std::shared_ptr<HostState> host,
                                                 std::shared_ptr<RegisteredResources> registered,
                                                 net::Request& request) {
  auto body = co_await read_json(request);
  auto lease = body ? live_lease(*host, *body) : nullptr;
  if (!lease) co_return err("REMOTE_DEBUG_CLOSED");
  auto const& object = body->get_object();
  auto const* name = object.if_contains("name");
  auto const* content_type = object.if_contains("contentType");
  if (!name || !name->is_string() || !content_type || !content_type->is_string()) co_return err("invalid_body");
  std::string content;
  if (auto const* text = object.if_contains("content"); text && text->is_string()) {
    content = std::string(text->get_string());
  } else if (auto const* size = object.if_contains("size"); size && size->is_int64() && size->get_int64() >= 0) {
    content.assign(static_cast<std::size_t>(size->get_int64()), 'a');
  }
  auto const path = lease->directory / ("test-" + platform::crypto::uuid_v4());
  {
    std::ofstream out(path, std::ios::binary);
    out << content;
    if (!out) co_return err("write_failed");
  }
  rd::PackageFile file{platform::crypto::sha256_hex(content), static_cast<std::uint32_t>(content.size())};
  std::optional<std::string> grant;
  if (auto const* given = object.if_contains("grant"); given && given->is_string()) {
    grant = std::string(given->get_string());
  }
  auto parent = lease->token.get_token();
  auto registering = workspace::host::register_lease_file(lease, std::string(name->get_string()), path, file,
                                                          std::move(grant), std::move(parent),
                                                          std::string(content_type->get_string()));
  auto resource = co_await std::move(registering);
  (*registered)[resource->name] = resource;
  co_return ok(json::value(json::object{{"leaseId", lease->lease_id},
                                        {"projectId", lease->project ? lease->project->identity.project_id : ""},
                                        {"sha256", resource->file.sha256},
                                        {"size", resource->file.size}}));
}

asio::awaitable<net::Response> revoke_resource(std::shared_ptr<HostState>,
                                               std::shared_ptr<RegisteredResources> registered,
                                               net::Request& request) {
  auto body = co_await read_json(request);
  auto const* object = body ? body->if_object() : nullptr;
  auto const* name = object ? object->if_contains("name") : nullptr;
  if (!name || !name->is_string()) co_return err("invalid_body");
  auto found = registered->find(std::string(name->get_string()));
  if (found == registered->end()) co_return err("not_registered");
  found->second->token.request_stop();
  co_return ok(true);
}

//! The daemon's blocking pool held by the test: each of its threads runs a
//! job that waits for the release (a minute at most), so that the jobs handed
//! over meanwhile wait for it.
struct PoolHold {
  std::optional<std::promise<void>> release;
  std::shared_future<void> released;
  std::shared_ptr<std::atomic<std::size_t>> running;
};

//! POST /test/remote-debug/pool {"hold": bool}: holds every thread of the
//! pool (answered once all are held) or lets them go; either way the answer
//! is {"jobs": jobs handed over so far, "threads"}. Without "hold", only the
//! counts.
asio::awaitable<net::Response> pool_route(std::shared_ptr<HostState> host, std::shared_ptr<PoolHold> hold,
                                          net::Request& request) {
  auto body = co_await read_json(request);
  auto* pool = host->blocking_pool;
  if (!body || !body->is_object() || pool == nullptr) co_return err("invalid_body");
  auto const counts = [pool] {
    return ok(json::value(json::object{{"jobs", pool->handed_over()}, {"threads", pool->threads()}}));
  };
  auto const* wanted = body->get_object().if_contains("hold");
  if (wanted == nullptr || !wanted->is_bool()) co_return counts();
  if (!wanted->get_bool()) {
    if (hold->release) hold->release->set_value();
    hold->release.reset();
    co_return counts();
  }
  if (hold->release) co_return err("already_held");
  hold->release.emplace();
  hold->released = hold->release->get_future().share();
  hold->running = std::make_shared<std::atomic<std::size_t>>(0);
  for (std::size_t i = 0; i < pool->threads(); ++i) {
    pool->post([released = hold->released, running = hold->running] {
      running->fetch_add(1);
      released.wait_for(std::chrono::minutes(1));
    });
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (hold->running->load() < pool->threads()) {
    timer.expires_after(std::chrono::milliseconds(1));
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return counts();
}

std::vector<workspace::host::RouteHandler> test_routes(std::shared_ptr<HostState> const& host) {
  using workspace::host::with_host;
  std::weak_ptr<HostState> weak = host;
  auto handles = std::make_shared<FenceHandles>();
  auto loaded = std::make_shared<LoadedProjects>();
  auto providers = std::make_shared<NamedProviders>();
  auto resources = std::make_shared<RegisteredResources>();
  auto hold = std::make_shared<PoolHold>();
  return {
      {"POST", "/test/remote-debug/pool",
       with_host(weak, [hold](std::shared_ptr<HostState> h, net::Request& request) {
         return pool_route(std::move(h), hold, request);
       })},
      {"POST", "/test/remote-debug/capability", with_host(weak, capability)},
      {"POST", "/test/remote-debug/load", with_host(weak, load)},
      {"POST", "/test/remote-debug/qr", with_host(weak, qr)},
      {"POST", "/test/remote-debug/pairing", with_host(weak, pairing)},
      {"POST", "/test/remote-debug/runtime", with_host(weak, record_runtime)},
      {"POST", "/test/remote-debug/request", with_host(weak, debug_request)},
      {"POST", "/test/remote-debug/revoke", with_host(weak, revoke)},
      {"POST", "/test/remote-debug/session", with_host(weak, session_status)},
      {"POST", "/test/remote-debug/control", with_host(weak, session_control)},
      {"POST", "/test/remote-debug/session-log", with_host(weak, session_log)},
      {"POST", "/test/remote-debug/cdp", with_host(weak, session_cdp)},
      {"GET", "/test/remote-debug/app-link", with_host(weak, app_link)},
      {"POST", "/test/remote-debug/archive", with_host(weak, debug_archive)},
      {"POST", "/test/remote-debug/fingerprint",
       with_host(weak, [loaded](std::shared_ptr<HostState> h, net::Request& request) {
         return fingerprint(std::move(h), loaded, request);
       })},
      {"POST", "/test/remote-debug/package-request",
       with_host(weak, [providers](std::shared_ptr<HostState> h, net::Request& request) {
         return package_request(std::move(h), providers, request);
       })},
      {"POST", "/test/remote-debug/package-release",
       with_host(weak, [providers](std::shared_ptr<HostState> h, net::Request& request) {
         return package_release(std::move(h), providers, request);
       })},
      {"POST", "/test/remote-debug/package-reset",
       with_host(weak, [providers](std::shared_ptr<HostState> h, net::Request& request) {
         return package_reset(std::move(h), providers, request);
       })},
      {"POST", "/test/remote-debug/fence",
       with_host(weak, [handles](std::shared_ptr<HostState> h, net::Request& request) {
         return fence(std::move(h), handles, request);
       })},
      {"POST", "/test/remote-debug/status", with_host(weak, session_snapshot)},
      {"POST", "/test/remote-debug/package-watch", with_host(weak, package_watch_counts)},
      {"POST", "/test/remote-debug/resource",
       with_host(weak, [resources](std::shared_ptr<HostState> h, net::Request& request) {
         return register_resource(std::move(h), resources, request);
       })},
      {"POST", "/test/remote-debug/virtual-device", with_host(weak, virtual_device_route)},
      {"POST", "/test/remote-debug/revoke-resource",
       with_host(weak, [resources](std::shared_ptr<HostState> h, net::Request& request) {
         return revoke_resource(std::move(h), resources, request);
       })},
  };
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--virtual-device") == 0) g_virtual_device = std::make_shared<VirtualDevice>();
  }
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--usbmux") == 0) g_usbmux = argv[i + 1];
    if (std::strcmp(argv[i], "--usb-helper-ready-ms") == 0) {
      g_usb_helper_ready = std::chrono::milliseconds(std::atoll(argv[i + 1]));
    }
    if (std::strcmp(argv[i], "--interfaces") == 0) {
      g_interfaces = read_interfaces(argv[i + 1]);
      if (!g_interfaces) {
        std::cerr << "remote_debug_host: --interfaces needs a JSON array of interfaces\n";
        return 2;
      }
    }
  }
  workspace::host::HostStandIns stand_ins;
  // The daemon runs its state on this thread.
  g_watch_counts.state_thread = std::this_thread::get_id();
  stand_ins.debug.package_watch_probe = counting_probe();
  if (g_usbmux) stand_ins.debug.usbmux_socket = *g_usbmux;
  stand_ins.debug.usb_helper_ready = g_usb_helper_ready;
  if (g_virtual_device) {
    stand_ins.debug.virtual_device_call = [device = g_virtual_device](RuntimeIdentity, std::string method,
                                                                      json::array params) {
      return virtual_device_call(device, std::move(method), std::move(params));
    };
  }
  if (g_interfaces) {
    auto listed = *g_interfaces;
    stand_ins.debug.interface_lister = [listed]() -> std::expected<std::vector<rd::InterfaceAddress>, std::string> {
      return listed;
    };
  }
  return workspace::host::run_siteward(test_routes, std::move(stand_ins));
}
