// The phone's two hot paths through siteward's TLS listener, each beside a
// baseline on the same machine, the same TLS settings and the same event
// loop (one thread, as the daemon runs):
//   (a) GET of a 64 MiB lease file through the resource route, against a raw
//       TLS socket that streams the same bytes in the same 64 KiB pieces;
//   (b) 1 KiB text frames phone -> LAN connection task -> a stub session that
//       echoes each `AppFrame` back through the link's `TransportQueue` ->
//       phone, one in flight, against a plain TLS WebSocket echo;
//   (c) the same with 1 MiB frames.
// One JSON line per case: the rate, the baseline's rate and their ratio.
// Measured, never asserted.
//
//   build-bench/bench/lan_routes_bench [work folder]
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "platform/crypto.hpp"
#include "workspace/core/registry.hpp"
#include "workspace/host/common/guard.hpp"
#include "workspace/host/daemon/host.hpp"
#include "workspace/host/daemon/lan_listener.hpp"
#include "workspace/host/debug_road/phone_routes.hpp"
#include "workspace/host/remote_debug/packages/packages.hpp"
#include "workspace/host/remote_debug/packages/project.hpp"
#include "workspace/host/remote_debug/runtime/runtime.hpp"

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace ws = beast::websocket;
namespace fs = std::filesystem;
namespace net = platform::net;
namespace rd = workspace::host::remote_debug;
using asio::ip::tcp;
using workspace::protocol::RuntimeIdentity;

constexpr std::size_t kFileBytes = 64u << 20;
constexpr std::size_t kPiece = 65536;

template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    out = std::move(value);
  });
  io.restart();
  while (!out && !failure) io.run_one();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

ssl::context client_context() {
  ssl::context context(ssl::context::tls_client);
  context.set_verify_mode(ssl::verify_none);
  return context;
}

asio::awaitable<ssl::stream<tcp::socket>> tls_connect(ssl::context& context, std::uint16_t port) {
  auto executor = co_await asio::this_coro::executor;
  ssl::stream<tcp::socket> stream(executor, context);
  co_await stream.next_layer().async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                             asio::use_awaitable);
  stream.next_layer().set_option(tcp::no_delay(true));
  co_await stream.async_handshake(ssl::stream_base::client, asio::use_awaitable);
  co_return stream;
}

// ---- (a) the file ---------------------------------------------------------------------

//! Reads one HTTP answer with a Content-Length body; the body's byte count.
asio::awaitable<std::size_t> get_file(ssl::context& context, std::uint16_t port, std::string target,
                                      std::string header) {
  auto stream = co_await tls_connect(context, port);
  std::string const request = "GET " + target + " HTTP/1.1\r\nHost: phone\r\n" + header + "Connection: close\r\n\r\n";
  co_await asio::async_write(stream, asio::buffer(request), asio::use_awaitable);
  std::vector<char> buffer(kPiece);
  std::string head;
  std::size_t body = 0;
  bool in_body = false;
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (n > 0) {
      if (in_body) {
        body += n;
      } else {
        head.append(buffer.data(), n);
        if (auto end = head.find("\r\n\r\n"); end != std::string::npos) {
          in_body = true;
          body = head.size() - end - 4;
        }
      }
    }
    if (ec || body >= kFileBytes) break;
  }
  co_return body;
}

//! The baseline: a TLS server that writes the file's bytes in 64 KiB pieces.
asio::awaitable<void> raw_file_server(tcp::acceptor& acceptor, ssl::context& context, std::string const* bytes) {
  for (;;) {
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    ssl::stream<tcp::socket> stream(std::move(socket), context);
    co_await stream.async_handshake(ssl::stream_base::server, asio::use_awaitable);
    std::vector<char> scratch(4096);
    (void)co_await stream.async_read_some(asio::buffer(scratch), asio::use_awaitable);
    std::string const head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bytes->size()) + "\r\n\r\n";
    co_await asio::async_write(stream, asio::buffer(head), asio::use_awaitable);
    for (std::size_t at = 0; at < bytes->size(); at += kPiece) {
      co_await asio::async_write(stream, asio::buffer(bytes->data() + at, std::min(kPiece, bytes->size() - at)),
                                 asio::use_awaitable);
    }
    auto [ec] = co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }
}

// ---- (b), (c) frames ------------------------------------------------------------------

using ClientSocket = ws::stream<ssl::stream<tcp::socket>>;

asio::awaitable<std::shared_ptr<ClientSocket>> ws_connect(ssl::context& context, std::uint16_t port,
                                                          std::string target) {
  auto stream = co_await tls_connect(context, port);
  auto socket = std::make_shared<ClientSocket>(std::move(stream));
  socket->read_message_max(4u << 20);
  co_await socket->async_handshake("phone", target, asio::use_awaitable);
  co_return socket;
}

//! `count` round trips of `bytes`-byte texts, one in flight; seconds taken.
asio::awaitable<double> echo_round_trips(std::shared_ptr<ClientSocket> socket, std::size_t bytes, int count) {
  std::string const text(bytes, 'x');
  beast::flat_buffer buffer;
  auto const start = bench::Clock::now();
  for (int i = 0; i < count; ++i) {
    socket->text(true);
    co_await socket->async_write(asio::buffer(text), asio::use_awaitable);
    buffer.clear();
    co_await socket->async_read(buffer, asio::use_awaitable);
    bench::check(buffer.size() == bytes, "echo size");
  }
  co_return bench::seconds_since(start);
}

//! The baseline: a TLS WebSocket server that echoes every text.
asio::awaitable<void> raw_echo_server(tcp::acceptor& acceptor, ssl::context& context) {
  for (;;) {
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    socket.set_option(tcp::no_delay(true));
    auto peer = std::make_shared<ws::stream<ssl::stream<tcp::socket>>>(std::move(socket), context);
    co_await peer->next_layer().async_handshake(ssl::stream_base::server, asio::use_awaitable);
    peer->read_message_max(net::WebSocketSettings{}.max_message_bytes);
    co_await peer->async_accept(asio::use_awaitable);
    asio::co_spawn(
        acceptor.get_executor(),
        [](std::shared_ptr<ws::stream<ssl::stream<tcp::socket>>> s) -> asio::awaitable<void> {
          beast::flat_buffer buffer;
          for (;;) {
            auto [ec, n] = co_await s->async_read(buffer, asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            s->text(true);
            auto [wec, m] = co_await s->async_write(buffer.data(), asio::as_tuple(asio::use_awaitable));
            if (wec) co_return;
            buffer.consume(n);
          }
        }(peer),
        asio::detached);
  }
}

//! The stub session: accepts the link and echoes every frame back through
//! the link's queue, releasing the frame's permits once queued.
asio::awaitable<void> echo_session(std::shared_ptr<rd::DebugSession> session) {
  std::optional<rd::TransportQueueSender> link;
  for (;;) {
    auto command = session->inbox->pop();
    if (!command) {
      co_await session->inbox->arrived.wait();
      continue;
    }
    if (auto* attach = std::get_if<rd::AppLinkAttach>(&*command)) {
      link = attach->outbound;
      attach->ack.accept();
    } else if (auto* frame = std::get_if<rd::AppFrame>(&*command)) {
      if (link) (void)link->send_text(std::move(frame->text));
    }
  }
}

void print(char const* name, char const* unit, double rate, double baseline) {
  std::printf(R"({"case":"%s","unit":"%s","rate":%.1f,"baseline":%.1f,"ratio":%.3f})" "\n", name, unit, rate,
              baseline, baseline > 0 ? rate / baseline : 0.0);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  auto const root = bench::work_folder(argc, argv, "lan_routes_bench");
  asio::io_context io;
  auto const project = platform::crypto::uuid_v4();
  fs::create_directories(root / "p");
  auto const canonical = fs::canonical(root / "p").string();

  // The host: one project with a live runtime, its lease with the file, and
  // a LAN session whose inbox the stub drives.
  auto host = std::make_shared<workspace::host::HostState>(workspace::host::HostDescription{
      .identity = std::make_shared<workspace::host::GuardIdentity>(
          workspace::host::GuardIdentity{.host_authority = "127.0.0.1:1"}),
      .instance_id = "bench"});
  host->workspaces = workspace::core::WorkspaceRegistry::create(
      *workspace::core::Engine::create("bench", {workspace::core::Project{project, "P", canonical}}));
  RuntimeIdentity const identity{project, "c1", workspace::protocol::ResourceKind::compiler, 1, canonical};
  run(io, [](std::shared_ptr<workspace::host::HostState> h, std::string id) -> asio::awaitable<bool> {
    {
      auto scope = co_await h->workspaces->exclusive_scope();
      scope.engine().node_available = true;
    }
    auto access = co_await h->workspaces->workspace_for_project(id);
    co_return workspace::core::ensure_project_workspace(access, [] { return std::string("c1"); }).has_value();
  }(host, project));
  auto& runtime =
      host->workspaces->registered_state(project)->engine.runtimes[workspace::protocol::execution_scope_key(identity)];
  runtime.project_id = project;
  runtime.identity = identity;
  runtime.phase = workspace::protocol::ResourcePhase::ready;
  auto record = *host->remote_debug.debug_entry(identity);
  auto registration = std::make_shared<rd::RuntimeRegistration>();
  auto lease = std::make_shared<rd::ResourceLease>();
  lease->lease_id = platform::crypto::uuid_v4();
  lease->directory = root / "lease";
  fs::create_directories(lease->directory);
  auto described = std::make_shared<rd::DebugProjectRecord>();
  described->identity = identity;
  lease->project = described;
  registration->lease = lease;
  record->runtime_handle = registration;
  auto const bytes = std::make_shared<std::string>(kFileBytes, 'f');
  auto const file = lease->directory / "code.bin";
  std::ofstream(file, std::ios::binary) << *bytes;
  auto resource = std::make_shared<rd::PackageResource>();
  resource->name = "app.bin";
  resource->path = file.string();
  resource->file = rd::PackageFile{platform::crypto::sha256_hex(*bytes), static_cast<std::uint32_t>(kFileBytes)};
  resource->content_type = "application/octet-stream";
  run(io, [](std::shared_ptr<rd::ResourceLease> l, std::shared_ptr<rd::PackageResource const> r) -> asio::awaitable<bool> {
    co_await rd::register_package_resource(std::move(l), std::move(r));
    co_return true;
  }(lease, resource));
  auto session = std::make_shared<rd::DebugSession>();
  session->status = std::make_shared<rd::PublishedStatusCell>();
  session->status->value.transport = "lan";
  record->session = session;
  asio::co_spawn(io, echo_session(session), asio::detached);

  // The listener with the daemon's TLS settings, and the baselines' servers
  // with the same context.
  auto identity_pair = workspace::host::generate_self_signed_identity();
  bench::check(identity_pair.has_value(), "TLS identity");
  auto context = workspace::host::make_lan_tls_context(*identity_pair);
  bench::check(context.has_value(), "TLS context");
  auto listener = std::make_shared<workspace::host::LanListener>();
  listener->tls = std::make_shared<workspace::host::LanTls>();
  listener->tls->context = *context;
  listener->tls->ready.set();
  auto routes = workspace::host::phone_project_routes(host);
  listener->loopback_service = std::make_shared<net::Router const>();
  listener->lan_service = workspace::host::build_lan_service(nullptr, routes);
  auto server = net::HttpServer::start(io.get_executor(), workspace::host::make_sniffing_handler(listener));
  bench::check(server.has_value(), "listener");
  auto const port = (*server)->port();
  tcp::acceptor file_acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::acceptor echo_acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::co_spawn(io, raw_file_server(file_acceptor, **context, bytes.get()), asio::detached);
  asio::co_spawn(io, raw_echo_server(echo_acceptor, **context), asio::detached);
  auto client = client_context();

  // (a) Best of three of each.
  auto const target = "/" + project + "/remote-debug/resources/" + lease->lease_id + "/remotedebug/app.bin";
  double route_best = 1e9;
  double raw_best = 1e9;
  for (int i = 0; i < 3; ++i) {
    auto start = bench::Clock::now();
    auto got = run(io, get_file(client, port, target, ""));
    bench::check(got == kFileBytes, "route body");
    route_best = std::min(route_best, bench::seconds_since(start));
    start = bench::Clock::now();
    got = run(io, get_file(client, file_acceptor.local_endpoint().port(), "/", ""));
    bench::check(got == kFileBytes, "raw body");
    raw_best = std::min(raw_best, bench::seconds_since(start));
  }
  double const mib = static_cast<double>(kFileBytes) / (1 << 20);
  print("file_get_64MiB", "MiB/s", mib / route_best, mib / raw_best);

  // (b) and (c): one link each, the first rounds warm up.
  auto lan = run(io, ws_connect(client, port, "/" + project + "/lan"));
  auto raw = run(io, ws_connect(client, echo_acceptor.local_endpoint().port(), "/"));
  (void)run(io, echo_round_trips(lan, 1024, 200));
  (void)run(io, echo_round_trips(raw, 1024, 200));
  int const small = 5000;
  double const lan_small = run(io, echo_round_trips(lan, 1024, small));
  double const raw_small = run(io, echo_round_trips(raw, 1024, small));
  print("frames_1KiB", "round_trips/s", small / lan_small, small / raw_small);
  int const large = 64;
  double const lan_large = run(io, echo_round_trips(lan, 1u << 20, large));
  double const raw_large = run(io, echo_round_trips(raw, 1u << 20, large));
  print("frames_1MiB", "MiB/s", large / lan_large, large / raw_large);

  run(io, [](net::HttpServer* s) -> asio::awaitable<bool> {
    co_await s->stop();
    co_return true;
  }(server->get()));
  fs::remove_all(root);
  return 0;
}
