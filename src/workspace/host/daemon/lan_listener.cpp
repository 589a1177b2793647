#include "workspace/host/daemon/lan_listener.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include <stop_token>
#include <string>
#include <utility>

#include "platform/json.hpp"
#include "platform/net/http_connection.hpp"
#include "platform/race.hpp"
#include "platform/startup.hpp"
#include "workspace/host/daemon/routes.hpp"
#include "workspace/host/common/timing_records.hpp"

namespace workspace::host {

namespace asio = boost::asio;
namespace net = platform::net;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

SniffOutcome decide_sniff(std::optional<std::uint8_t> first_byte, bool loopback_peer) {
  // No byte is judged before the address: loopback clients that say nothing
  // are dropped like any other.
  if (!first_byte) return SniffOutcome::reject_no_data;
  if (*first_byte == kTlsHandshakeByte) return SniffOutcome::tls;
  return loopback_peer ? SniffOutcome::plain_loopback : SniffOutcome::reject_plaintext;
}

bool is_loopback_address(std::string_view text) {
  boost::system::error_code ec;
  auto address = asio::ip::make_address(text, ec);
  if (ec) return false;
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  return address.to_v6() == asio::ip::address_v6::loopback();
}

namespace {

bool is_lan_peer(net::TcpEndpoint const& peer) { return !is_loopback_address(peer.address().to_string()); }

}  // namespace

platform::net::PeerBudget lan_peer_budget() {
  platform::net::PeerBudget budget;
  budget.applies = is_lan_peer;
  budget.total = kLanConnectionCap;
  budget.per_address = kLanConnectionsPerAddress;
  return budget;
}

net::ServerOptions listener_options() {
  net::ServerOptions options;
  options.address = "0.0.0.0";
  options.port = 0;
  options.max_connections = net::kMaxConnections;
  options.quiet_when_full = is_lan_peer;
  options.peer_budget = lan_peer_budget();
  options.backlog = 128;
  options.serve.header_timeout = platform::startup::shortened_limit(kLoopbackHeadLimitVariable, net::kHeadTimeout);
  return options;
}

std::string_view lan_route_class(std::string_view path) {
  if (path == "/") return "lan:root";
  if (path.ends_with("/lan")) return "lan:route";
  if (path.find("/remote-debug/resources/") != std::string_view::npos) return "lan:resource";
  return "lan:unknown";
}

json::value tls_reject_fields(std::string_view reason) {
  return json::object{{"phase", "tls"}, {"reason", reason}, {"transport", "lan"}};
}

json::value tls_accept_fields() { return json::object{{"phase", "tls"}, {"transport", "lan"}}; }

json::value http_result_fields(std::string_view method, std::string_view target, unsigned status) {
  json::object fields{{"phase", "http"}, {"transport", "lan"}, {"method", method}, {"target", target},
                      {"httpStatus", status}};
  return platform::json::sorted(std::move(fields));
}

namespace {

// By value or by reference to what the router keeps alive for the call.
asio::awaitable<net::Response> record_lan_request(std::shared_ptr<TimingLog> timing, net::Request& request,
                                                  net::Next const& next) {
  std::string const method(request.method());
  std::string_view const target = lan_route_class(request.path());
  net::Response response = co_await next(request);
  record_timing_event(timing, "lan.http.result", http_result_fields(method, target, response.status));
  co_return response;
}

asio::awaitable<net::Response> lan_placeholder(net::Request&) { co_return not_implemented(); }

}  // namespace

net::Layer make_record_lan_request(std::shared_ptr<TimingLog> timing) {
  return [timing = std::move(timing)](net::Request& request, net::Next const& next) {
    return record_lan_request(timing, request, next);
  };
}

std::shared_ptr<net::Router const> build_lan_service(std::shared_ptr<TimingLog> timing,
                                                     std::vector<RouteHandler> const& phone_routes) {
  auto handler_of = [&](std::string_view method, std::string_view pattern) -> net::Handler {
    for (auto const& route : phone_routes) {
      if (route.method == method && route.pattern == pattern) return route.handler;
    }
    return lan_placeholder;
  };
  net::Router router;
  router.get("/", handler_of("GET", "/"));
  for (auto const& entry : loopback_lan_route_table()) {
    router.route(entry.method, entry.pattern, handler_of(entry.method, entry.pattern));
  }
  router.layer(make_record_lan_request(std::move(timing)));
  return std::make_shared<net::Router const>(std::move(router));
}

platform::Result<std::shared_ptr<asio::ssl::context>> make_lan_tls_context(TlsIdentity const& identity) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* native = context->native_handle();
  // TLS 1.2 and 1.3 only; the library prefers the highest the client offers.
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1) {
    return platform::fail(std::string(kInvalidLanIdentityCode), 500, "TLS versions could not be set");
  }
  // No client certificate is asked for; no ALPN callback is installed, so no
  // protocol is ever selected; no server-name callback, so every name gets
  // the same pair.
  context->set_verify_mode(asio::ssl::verify_none);
  ErrorCode ec;
  context->use_certificate_chain(asio::buffer(identity.certificate_chain), ec);
  if (ec) return platform::fail(std::string(kInvalidLanIdentityCode), 500, "certificate chain: " + ec.message());
  context->use_private_key(asio::buffer(identity.private_key), asio::ssl::context::pem, ec);
  if (ec) return platform::fail(std::string(kInvalidLanIdentityCode), 500, "private key: " + ec.message());
  if (SSL_CTX_check_private_key(native) != 1) {
    return platform::fail(std::string(kInvalidLanIdentityCode), 500, "the key does not belong to the certificate");
  }
  return context;
}

namespace {

//! Waits for the first byte and peeks it, leaving it in the socket for the
//! TLS library or the HTTP parser. Empty when none came within `limit`, the
//! peer closed first, or the read failed.
asio::awaitable<std::optional<std::uint8_t>> peek_first_byte(tcp::socket& socket, std::chrono::milliseconds limit,
                                                             std::stop_token stop) {
  asio::steady_timer timer(socket.get_executor());
  timer.expires_after(limit);
  std::stop_callback on_stop(stop, [&timer] { timer.cancel(); });
  ErrorCode ec;
  socket.non_blocking(true, ec);
  if (ec) co_return std::nullopt;
  for (;;) {
    std::optional<std::tuple<ErrorCode>> readable;
    auto reading = platform::result_into(socket.async_wait(tcp::socket::wait_read, use_tuple), readable);
    auto expired = platform::timer_done(timer);
    auto const ready = co_await platform::race(std::move(reading), std::move(expired));
    if (ready == 1) co_return std::nullopt;
    if (auto [wait_error] = *readable; wait_error) co_return std::nullopt;
    std::uint8_t byte = 0;
    std::size_t const peeked = socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
    // Readiness can be stale; wait again.
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec || peeked != 1) co_return std::nullopt;
    co_return byte;
  }
}

void close_socket(tcp::socket& socket) {
  ErrorCode ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

void reject(LanListener const& listener, std::string_view reason) {
  record_timing_event(listener.timing, "lan.tls.reject", tls_reject_fields(reason));
}

asio::awaitable<void> serve_tls(std::shared_ptr<LanListener const> listener, tcp::socket socket,
                                net::ConnectionContext context) {
  asio::steady_timer timer(socket.get_executor());
  timer.expires_after(listener->limits.handshake);
  std::stop_callback on_stop(context.stop, [&timer] { timer.cancel(); });
  LanTls& tls = *listener->tls;
  if (!tls.ready.is_set()) {
    // The pair is still being made: the wait counts against the handshake.
    auto made = tls.ready.wait();
    auto expired = platform::timer_done(timer);
    (void)co_await platform::race(std::move(made), std::move(expired));
  }
  if (!tls.context) {
    if (!context.stop.stop_requested()) reject(*listener, "handshake");
    close_socket(socket);
    co_return;
  }
  asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls.context);
  std::optional<std::tuple<ErrorCode>> handshake_end;
  auto shaking =
      platform::result_into(stream.async_handshake(asio::ssl::stream_base::server, use_tuple), handshake_end);
  auto expired = platform::timer_done(timer);
  auto const shaken = co_await platform::race(std::move(shaking), std::move(expired));
  bool const done = shaken == 0 && !std::get<0>(*handshake_end);
  if (!done) {
    // A handshake cut off by the daemon's stop is no decision about the peer.
    if (!context.stop.stop_requested()) reject(*listener, "handshake");
    close_socket(stream.next_layer());
    co_return;
  }
  record_timing_event(listener->timing, "lan.tls.accept", tls_accept_fields());
  context.peer.tls = true;
  context.options.header_timeout = listener->limits.lan_head;
  context.options.idle_timeout = listener->limits.lan_idle;
  co_await net::serve_http_connection(stream, listener->lan_service, std::move(context));
  close_socket(stream.next_layer());
}

// Parameters by value: they live in the coroutine frame.
asio::awaitable<void> serve_sniffed_connection(std::shared_ptr<LanListener const> listener, tcp::socket socket,
                                               net::ConnectionContext context) {
  if (!listener->tls || !listener->loopback_service || !listener->lan_service) {
    close_socket(socket);
    co_return;
  }
  auto const first_byte = co_await peek_first_byte(socket, listener->limits.sniff, context.stop);
  if (context.stop.stop_requested()) {
    // The daemon is stopping: no decision to report.
    close_socket(socket);
    co_return;
  }
  bool const loopback = is_loopback_address(context.peer.address);
  switch (decide_sniff(first_byte, loopback)) {
    case SniffOutcome::reject_no_data:
      reject(*listener, "no_data");
      break;
    case SniffOutcome::reject_plaintext:
      reject(*listener, "plaintext");
      break;
    case SniffOutcome::tls:
      co_await serve_tls(listener, std::move(socket), std::move(context));
      co_return;
    case SniffOutcome::plain_loopback:
      co_await net::serve_http_connection(socket, listener->loopback_service, std::move(context));
      break;
  }
  close_socket(socket);
}

}  // namespace

net::ConnectionHandler make_sniffing_handler(std::shared_ptr<LanListener const> listener) {
  return [listener = std::move(listener)](tcp::socket socket, net::ConnectionContext context) {
    return serve_sniffed_connection(listener, std::move(socket), std::move(context));
  };
}

}  // namespace workspace::host
