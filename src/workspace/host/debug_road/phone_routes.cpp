#include "workspace/host/debug_road/phone_routes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <exception>
#include <limits>
#include <stop_token>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/async_lock.hpp"
#include "platform/crypto.hpp"
#include "platform/error_json.hpp"
#include "platform/fs.hpp"
#include "platform/net/extract.hpp"
#include "platform/race.hpp"
#include "platform/url.hpp"
#include "workspace/core/registry.hpp"
#include "workspace/host/common/tasks.hpp"
#include "workspace/host/common/host_handle.hpp"
#include "workspace/host/debug_road/debug_host.hpp"
#include "workspace/host/common/host_core.hpp"
#include "workspace/host/debug_road/debug_build.hpp"
#include "workspace/host/remote_debug/packages/packages.hpp"
#include "workspace/host/remote_debug/packages/project.hpp"
#include "workspace/host/remote_debug/runtime/runtime.hpp"
#include "workspace/host/remote_debug/session/session_inbox.hpp"
#include "workspace/host/remote_debug/session/transport_queue.hpp"
#include "workspace/protocol/records.hpp"

namespace workspace::host {

namespace asio = boost::asio;
namespace json = boost::json;
namespace net = platform::net;
namespace rd = remote_debug;

namespace {

constexpr std::string_view kCapabilityHeader = "x-remotedwem-capability";
constexpr std::string_view kRemoteDebugPrefix = "remotedebug/";

net::Response phone_refusal(unsigned status, std::string_view code) {
  return net::json_response(status, platform::workspace_error_body(code));
}
net::Response phone_not_found() { return phone_refusal(404, "not_found"); }
net::Response phone_resource_revoked() { return phone_refusal(410, "resource_revoked"); }
net::Response phone_resource_busy() { return phone_refusal(429, "resource_busy"); }
net::Response phone_runtime_unavailable() { return phone_refusal(410, "runtime_unavailable"); }

bool is_ascii_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

//! 1 to 128 bytes of letters, digits and the one extra byte set.
bool is_phone_secret(std::string_view text, std::string_view extra) {
  if (text.empty() || text.size() > kPhoneSecretMax) return false;
  for (char c : text) {
    if (!is_ascii_alnum(c) && extra.find(c) == std::string_view::npos) return false;
  }
  return true;
}

//! A header value holding any byte other than a tab or 0x20..0x7E counts
//! as absent.
std::optional<std::string_view> visible_header(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  for (unsigned char c : *value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  return value;
}

bool is_uuid_text(std::string_view text) { return platform::crypto::parse_uuid_text(text).has_value(); }

//! The session's transport kind as it was made.
bool is_lan_session(rd::DebugSession const& session) {
  return session.status && session.status->value.transport == "lan";
}

bool phase_gone(protocol::ResourcePhase phase) {
  return phase == protocol::ResourcePhase::stopping || phase == protocol::ResourcePhase::stopped;
}

//! Whether the workspace still runs `identity` as a live runtime: the
//! workspace is not stopping and its resource for the identity's scope is
//! that identity, neither stopping nor stopped.
asio::awaitable<bool> runtime_still_live(std::shared_ptr<HostState> host, protocol::RuntimeIdentity identity) {
  if (!part_of<HostCore>(*host).workspaces) co_return false;
  auto access = co_await part_of<HostCore>(*host).workspaces->workspace_for_project(identity.project_id);
  auto const& engine = access.engine();
  bool live = !engine.stopping && !engine.stopping_projects.contains(identity.project_id);
  if (live) {
    auto found = engine.runtimes.find(protocol::execution_scope_key(identity));
    live = found != engine.runtimes.end() && found->second.identity == identity && !phase_gone(found->second.phase);
  }
  access.release();
  co_return live;
}

// ---- the file body ----

//! An open file of a lease, read in pieces on the blocking pool.
struct OpenResourceFile {
  int fd = -1;
  OpenResourceFile() = default;
  OpenResourceFile(OpenResourceFile const&) = delete;
  OpenResourceFile& operator=(OpenResourceFile const&) = delete;
  ~OpenResourceFile() {
    if (fd >= 0) ::close(fd);
  }
};

//! Opens `path` and checks that it is a regular file of `size` bytes.
struct OpenResourceJob {
  std::string path;
  std::uint64_t size = 0;
  std::shared_ptr<OpenResourceFile> operator()() const {
    auto file = std::make_shared<OpenResourceFile>();
    auto opened = platform::fs::open_regular(path);
    if (!opened || static_cast<std::uint64_t>(opened->st.st_size) != size) return nullptr;
    file->fd = opened->fd.release();
    return file;
  }
};

//! The next piece of the file: its bytes, empty at the end, or none on a
//! read error.
struct ReadPieceJob {
  std::shared_ptr<OpenResourceFile> file;
  std::optional<std::string> operator()() const {
    std::string piece(kResourceChunkBytes, '\0');
    for (;;) {
      auto const n = ::read(file->fd, piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::nullopt;
      piece.resize(static_cast<std::size_t>(n));
      return piece;
    }
  }
};

//! What the body of one GET owns until it ends or is dropped: the file,
//! the resource (for its revocation) and the download permit.
struct ResourceBodyState {
  std::shared_ptr<HostState> host;
  std::shared_ptr<OpenResourceFile> file;
  std::shared_ptr<rd::PackageResource const> resource;
  platform::AsyncSemaphore::Permit permit;
  bool finished = false;
  void finish() {
    finished = true;
    file.reset();
    resource.reset();
    permit.release();
  }
};

//! One step of `stream_resource_body`: the revocation is checked first,
//! before and after each read.
asio::awaitable<platform::Result<std::string>> next_resource_piece(std::shared_ptr<ResourceBodyState> state) {
  auto revoked = [&] { return platform::fail("resource_revoked", 410, "resource_revoked"); };
  if (state->finished) co_return std::string();
  if (state->resource->token.stop_requested()) {
    state->finish();
    co_return revoked();
  }
  ReadPieceJob job{state->file};
  auto piece = co_await run_on_pool(part_of<HostCore>(*state->host).blocking_pool, std::move(job));
  if (state->resource && state->resource->token.stop_requested()) {
    state->finish();
    co_return revoked();
  }
  if (!piece) {
    state->finish();
    co_return platform::fail("resource_read_failed", 500, "resource_read_failed");
  }
  if (piece->empty()) state->finish();
  co_return std::move(*piece);
}

//! The first live lease named `lease_id` in the project's slots.
std::shared_ptr<rd::ResourceLease> find_live_lease(HostState& host, std::string const& project_id,
                                                   std::string_view lease_id) {
  auto table = part_of<DebugHost>(host).remote_debug.lookup_session(project_id);
  if (!table) return nullptr;
  for (auto const& [key, record] : *table) {
    if (record->retired) continue;
    auto const& handle = record->runtime_handle;
    if (!handle || !handle->lease) continue;
    auto const& lease = handle->lease;
    if (lease->lease_id == lease_id && !lease->token.stop_requested()) return lease;
  }
  return nullptr;
}

// ---- the app link ----

//! Reads the app's messages: each text goes to the session with its permits;
//! anything else, a text that does not fit the budget, or a closed inbox
//! ends the link. Pings are answered by the socket while a read is pending.
asio::awaitable<void> read_app_frames(net::WebSocket* ws, rd::SessionInboxSender inbox, std::uint64_t id,
                                      std::shared_ptr<rd::FrontendBudget> budget,
                                      std::shared_ptr<platform::Latch> done) {
  struct Done {
    std::shared_ptr<platform::Latch> latch;
    ~Done() { latch->set(); }
  } const finished{done};
  for (;;) {
    auto message = co_await ws->read();
    if (!message || message->kind != net::MessageKind::text) co_return;
    if (message->data.size() > kLanFrameLimitBytes) co_return;
    // Never waits: a phone that outruns the session is dropped, not slowed.
    auto permits = budget->try_take(message->data.size());
    if (!permits) co_return;
    rd::SessionCommand frame =
        rd::AppFrame{id, std::move(message->data), std::move(*permits), std::chrono::steady_clock::now()};
    auto sending = inbox.send(std::move(frame));
    if (!co_await std::move(sending)) co_return;
  }
}

//! Writes the queued packets in one socket write, with their write samples.
//! Their replies get no value: a socket write confirms no delivery to the
//! app, so they close when the packets are released.
asio::awaitable<bool> write_app_packets(net::WebSocket& ws, std::vector<rd::TransportPacket> const& packets) {
  std::vector<std::string_view> messages;
  messages.reserve(packets.size());
  for (auto const& packet : packets) {
    messages.emplace_back(packet.bytes);
    if (!packet.trace) continue;
    rd::record_transport_queue_dequeue(*packet.trace);
    (void)rd::record_transport_write_begin(*packet.trace, "app", "app-websocket");
  }
  auto writing = ws.write_many(messages, net::MessageKind::text);
  auto const written = co_await std::move(writing);
  bool const ok = written.has_value();
  for (auto const& packet : packets) {
    if (packet.trace) rd::record_transport_write_complete(*packet.trace, "app", "app-websocket", ok);
  }
  co_return ok;
}

//! At most this much of what is queued goes out in one socket write.
constexpr std::size_t kAppBatchPackets = 64;
constexpr std::size_t kAppBatchBytes = 256 * 1024;

//! The relay towards the app, until the session stops, the reader ends, the
//! queue closes or a write fails.
asio::awaitable<void> relay_to_app(net::WebSocket& ws, rd::TransportQueueReceiver& outbound, std::stop_token stop,
                                   std::shared_ptr<platform::Latch> reader_done) {
  for (;;) {
    if (stop.stop_requested() || reader_done->is_set()) co_return;
    if (auto packets = outbound.try_receive_some(kAppBatchPackets, kAppBatchBytes); !packets.empty()) {
      // A phone that stopped reading must not hold the link past its session.
      std::optional<bool> written;
      auto writing = platform::result_into(write_app_packets(ws, packets), written);
      auto cancelled = rd::wait_stopped(stop);
      auto const winner = co_await platform::race(std::move(writing), std::move(cancelled));
      if (winner != 0 || !written) {
        for (auto const& packet : packets) {
          if (packet.trace) rd::record_transport_write_complete(*packet.trace, "app", "app-websocket", false);
        }
        co_return;
      }
      if (!*written) co_return;
      continue;
    }
    // Ready but empty: every sender is gone, the queue is closed.
    if (outbound.ready()) co_return;
    auto arrived = outbound.wait();
    auto cancelled = rd::wait_stopped(stop);
    auto reader = wait_latch(reader_done);
    (void)co_await platform::race(std::move(arrived), std::move(cancelled), std::move(reader));
  }
}

}  // namespace

std::optional<std::string> phone_resource_name(std::string_view file) {
  if (file.empty() || file.size() > kResourceFileMax) return std::nullopt;
  if (file.starts_with(kRemoteDebugPrefix)) {
    auto const name = file.substr(kRemoteDebugPrefix.size());
    if (name.empty() || name.size() > kResourceNameMax || name.front() == '.') return std::nullopt;
    for (char c : name) {
      if (!is_ascii_alnum(c) && c != '-' && c != '.' && c != '_') return std::nullopt;
    }
    return std::string(name);
  }
  if (file == "code" || file == "functional" || file == "lang.json") return std::string(file);
  return std::nullopt;
}

bool resource_grant_presented(std::string_view name, std::optional<std::string> const& grant,
                              std::optional<std::string_view> query, std::optional<std::string_view> header) {
  if (!grant) return !query.has_value();
  std::optional<std::string> query_grant;
  if (query) {
    auto pairs = platform::url::read_form(*query);
    if (!pairs || pairs->size() > 1) return false;
    if (pairs->size() == 1) {
      if ((*pairs)[0].first != "grant") return false;
      query_grant = (*pairs)[0].second;
    }
  }
  auto const shown = visible_header(header);
  std::optional<std::string_view> presented;
  if (name == "code") {
    if (query_grant || !shown) return false;
    presented = shown;
  } else if (name == "functional") {
    if (shown) {
      presented = shown;
    } else if (query_grant) {
      presented = *query_grant;
    }
  } else if (name == "lang.json" && query_grant) {
    presented = *query_grant;
  }
  if (!presented || !is_phone_secret(*presented, "_-")) return false;
  return platform::crypto::constant_time_equal(*presented, *grant);
}

std::optional<std::string> lan_query_token(std::optional<std::string_view> query) {
  if (!query) return std::nullopt;
  auto pairs = platform::url::read_form(*query);
  if (!pairs) return std::nullopt;
  std::optional<std::string> token;
  for (auto& [key, value] : *pairs) {
    if (key != "token") continue;
    if (token) return std::nullopt;
    token = std::move(value);
  }
  if (!token || !is_phone_secret(*token, "_")) return std::nullopt;
  return token;
}

std::uint64_t next_app_connection_id(rd::DebugSession& session) {
  auto const id = ++session.app_connections;
  return id == 0 ? std::numeric_limits<std::uint64_t>::max() : id;
}

asio::awaitable<net::Response> serve_remote_debug_resource(std::shared_ptr<HostState> host, net::Request& request) {
  // 1.
  if (request.method() != "GET" && request.method() != "HEAD") co_return phone_not_found();
  // 2-4.
  auto const project_id = request.path_param("project_id");
  auto const lease_id = request.path_param("lease_id");
  auto const file = request.path_param("file");
  if (!project_id || !is_uuid_text(*project_id)) co_return phone_not_found();
  if (!lease_id || !is_uuid_text(*lease_id)) co_return phone_not_found();
  if (!file) co_return phone_not_found();
  auto const name = phone_resource_name(*file);
  if (!name) co_return phone_not_found();
  // 5. Slot by slot, never holding the registry while waiting.
  auto lease = find_live_lease(*host, std::string(*project_id), *lease_id);
  if (!lease || !lease->project) co_return phone_not_found();
  // 6.
  auto const identity = lease->project->identity;
  if (!co_await runtime_still_live(host, identity)) co_return phone_resource_revoked();
  if (lease->token.stop_requested()) co_return phone_resource_revoked();
  // 7.
  std::shared_ptr<rd::PackageResource const> resource;
  {
    auto guard = co_await lease->files_lock.lock();
    auto found = lease->files.find(*name);
    if (found != lease->files.end()) resource = found->second;
  }
  if (!resource) co_return phone_not_found();
  if (resource->token.stop_requested()) co_return phone_resource_revoked();
  // 8.
  if (!resource_grant_presented(*name, resource->grant, request.query(),
                                request.headers().find(kCapabilityHeader))) {
    co_return phone_not_found();
  }
  // 9.
  auto permit = lease->downloads.try_acquire();
  if (!permit) co_return phone_resource_busy();
  // 10. The permit goes back with the job's answer on every failure.
  OpenResourceJob open{resource->path, resource->file.size};
  auto opened = co_await run_on_pool(part_of<HostCore>(*host).blocking_pool, std::move(open));
  if (!opened) co_return phone_not_found();
  // 11.
  net::Response response;
  response.status = 200;
  response.headers.add("Content-Type", resource->content_type);
  response.headers.add("Content-Length", std::to_string(resource->file.size));
  response.headers.add("X-Content-SHA256", resource->file.sha256);
  response.headers.add("Cache-Control", "no-store");
  auto state = std::make_shared<ResourceBodyState>();
  state->host = host;
  state->file = std::move(opened);
  state->resource = std::move(resource);
  state->permit = std::move(*permit);
  // A HEAD answer never reads: the permit goes back when the response does.
  net::StreamBody body;
  body.length = state->resource->file.size;
  body.next = [state]() { return next_resource_piece(state); };
  response.body = std::move(body);
  co_return response;
}

asio::awaitable<void> accept_lan_app_websocket(std::shared_ptr<rd::DebugSession> session, net::WebSocket& ws) {
  rd::SessionInboxSender inbox(session->inbox);
  // 1.
  auto const id = next_app_connection_id(*session);
  // 2.
  auto [sender, outbound] = rd::TransportQueue::make();
  auto ack = std::make_shared<rd::AttachAckState>();
  {
    rd::SessionCommand attach = rd::AppLinkAttach{id, rd::AttachAckSender(ack), std::move(sender)};
    auto sending = inbox.send(std::move(attach));
    if (!co_await std::move(sending)) co_return;
  }
  // 3. A refused or unanswered attach ends the link without a word more.
  co_await ack->settled.wait();
  bool const accepted = !ack->dropped && ack->answer && !*ack->answer;
  if (!accepted) co_return;
  // 4.
  auto budget = std::make_shared<rd::FrontendBudget>(kLanInboundBudget);
  // 5.
  auto reader_done = std::make_shared<platform::Latch>();
  asio::cancellation_signal stop_reader;
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, read_app_frames(&ws, inbox, id, budget, reader_done),
                 asio::bind_cancellation_slot(stop_reader.slot(), asio::detached));
  bool interrupted = false;
  try {
    co_await relay_to_app(ws, outbound, session->token.get_token(), reader_done);
  } catch (std::exception const&) {
    // The connection was cancelled (the server stops).
    interrupted = true;
  }
  // Nothing reads the queue any more: what waits is released now, and the
  // session drops what it sends until it handles the close below, rather
  // than filling a queue nobody reads.
  outbound = rd::TransportQueueReceiver();
  // The reader borrows the socket and `stop_reader` from this frame: it
  // ends first, also when this link was cancelled.
  auto const throwing = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  if (!reader_done->is_set()) {
    stop_reader.emit(asio::cancellation_type::terminal);
    co_await reader_done->wait();
  }
  // 6. After the link's last frame; a closed inbox is ignored.
  rd::SessionCommand closed = rd::AppLinkClosed{id};
  if (interrupted) {
    (void)inbox.try_send(std::move(closed));
  } else {
    auto sending = inbox.send(std::move(closed));
    (void)co_await std::move(sending);
  }
  co_await asio::this_coro::throw_if_cancelled(throwing);
}

net::WebSocketSettings lan_websocket_settings() {
  net::WebSocketSettings settings;
  // A larger message ends the read before it is buffered.
  settings.max_message_bytes = kLanFrameLimitBytes;
  settings.no_delay = true;
  settings.write_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kLanWriteLimit);
  return settings;
}

namespace {

//! Whether `session` may still take an app link.
asio::awaitable<bool> check_lan_session_live(std::shared_ptr<HostState> host,
                                             std::shared_ptr<rd::DebugSession> session,
                                             protocol::RuntimeIdentity identity) {
  if (!is_lan_session(*session) || session->closed()) co_return false;
  co_return co_await runtime_still_live(std::move(host), std::move(identity));
}

struct LanLinkCandidate {
  std::shared_ptr<rd::DebugSession> session;
  protocol::RuntimeIdentity identity;
};

net::Response accept_lan_upgrade(std::shared_ptr<rd::DebugSession> session) {
  return net::websocket_response(lan_websocket_settings(), [session = std::move(session)](net::WebSocket& ws) {
    return accept_lan_app_websocket(session, ws);
  });
}

}  // namespace

asio::awaitable<net::Response> handle_lan_project_upgrade(std::shared_ptr<HostState> host, net::Request& request) {
  if (auto refusal = net::check_websocket_upgrade(request)) co_return std::move(*refusal);
  // 1.
  auto const project_id = request.path_param("project_id");
  if (!project_id || !is_uuid_text(*project_id)) co_return phone_not_found();
  // 2-3.
  std::vector<LanLinkCandidate> live;
  if (auto table = part_of<DebugHost>(*host).remote_debug.lookup_session(std::string(*project_id))) {
    for (auto const& [key, record] : *table) {
      if (record->retired) continue;
      auto const& session = record->session;
      if (session && !session->closed() && is_lan_session(*session)) live.push_back({session, record->identity});
    }
  }
  if (live.size() != 1) co_return phone_runtime_unavailable();
  // 4.
  auto chosen = std::move(live.front());
  if (!co_await check_lan_session_live(host, chosen.session, chosen.identity)) co_return phone_runtime_unavailable();
  // 5.
  co_return accept_lan_upgrade(std::move(chosen.session));
}

asio::awaitable<net::Response> handle_lan_token_upgrade(std::shared_ptr<HostState> host, net::Request& request) {
  if (auto refusal = net::check_websocket_upgrade(request)) co_return std::move(*refusal);
  // 1.
  auto const token = lan_query_token(request.query());
  if (!token) co_return phone_not_found();
  // 2-3. Every live LAN session is compared, in constant time each.
  std::vector<LanLinkCandidate> live;
  for (auto const& record : part_of<DebugHost>(*host).remote_debug.entry_snapshot()) {
    if (record->retired) continue;
    auto const& session = record->session;
    if (!session || session->closed() || !is_lan_session(*session)) continue;
    if (platform::crypto::constant_time_equal(session->lan_token, *token)) {
      live.push_back({session, record->identity});
    }
  }
  if (live.size() != 1) co_return phone_not_found();
  // 4.
  auto chosen = std::move(live.front());
  if (!co_await check_lan_session_live(host, chosen.session, chosen.identity)) co_return phone_runtime_unavailable();
  // 5.
  co_return accept_lan_upgrade(std::move(chosen.session));
}

std::vector<RouteHandler> phone_project_routes(std::shared_ptr<HostState> host) {
  return {
      {"GET", "/{project_id}/lan",
       [host](net::Request& request) { return handle_lan_project_upgrade(host, request); }},
      {"GET", "/{project_id}/remote-debug/resources/{lease_id}/{*file}",
       [host](net::Request& request) { return serve_remote_debug_resource(host, request); }},
  };
}

RouteHandler phone_token_route(std::shared_ptr<HostState> host) {
  return {"GET", "/", [host](net::Request& request) { return handle_lan_token_upgrade(host, request); }};
}

}  // namespace workspace::host
