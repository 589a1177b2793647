// The one listening socket serves two kinds of client: local ones (Main, its
// windows, the Node runtime) speaking plain HTTP from a loopback address, and
// phones on the local network speaking HTTP inside TLS. Each accepted
// connection is sorted by its first byte, peeked without consuming it: a TLS
// handshake record (0x16) gets a TLS session and the LAN service, plain text
// from a loopback peer the loopback service, anything else is closed. Every
// TLS decision, and every request the LAN service answers, is reported to
// Main as a timing record.
//
// The accept loop and the connection limit are the platform `HttpServer`'s;
// this file supplies its per-connection coroutine.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/async_lock.hpp"
#include "platform/error.hpp"
#include "platform/net/router.hpp"
#include "platform/net/server.hpp"
#include "workspace/host/common/workspace_routes.hpp"
#include "workspace/host/daemon/tls_identity.hpp"

namespace workspace::host {

struct TimingLog;

//! The first byte of a TLS handshake record.
inline constexpr std::uint8_t kTlsHandshakeByte = 0x16;

//! What a connection gets after its first byte was peeked.
enum class SniffOutcome {
  //! No byte within the sniff time, the peer closed, or the read failed.
  reject_no_data,
  //! A TLS handshake, whatever the peer's address.
  tls,
  //! Plain text from a loopback peer: the loopback service.
  plain_loopback,
  //! Plain text from any other peer: closed without a word.
  reject_plaintext,
};

//! Whether a peer may use the plain-HTTP loopback service: 127.0.0.0/8 or
//! exactly ::1 (an IPv4-mapped address such as ::ffff:127.0.0.1 is not).
bool is_loopback_address(std::string_view text);

//! Connections of peers that are not loopback held at once, in all and
//! from one address: the listener's share for the local network, so that a
//! stranger on it cannot take the places of Main, its windows and tools.
inline constexpr std::size_t kLanConnectionCap = 256;
inline constexpr std::size_t kLanConnectionsPerAddress = 32;

//! The share above, for the listener's options.
platform::net::PeerBudget lan_peer_budget();

//! Shortens the time allowed for a request head on a plain loopback
//! connection, which is also its keep-alive idle limit (milliseconds), so
//! that tests reach it; a value that is not a positive whole number below
//! the default is ignored.
inline constexpr char const* kLoopbackHeadLimitVariable = "ZOLT_SITEWARD_HEAD_MS";

//! The listener's options: every interface, a port the system chooses, the
//! connection cap with the LAN's share in it; past the cap a loopback client
//! is answered 503 and a LAN peer closed without a word (a phone's TLS client
//! could not read a plain answer). Plain loopback connections have the head
//! limit of the other daemons (`platform::net::kHeadTimeout`, also their
//! keep-alive idle limit); TLS connections set their own (`LanConnectionLimits`).
platform::net::ServerOptions listener_options();

//! The sniff's decision; `first_byte` is empty when no byte was peeked.
SniffOutcome decide_sniff(std::optional<std::uint8_t> first_byte, bool loopback_peer);

//! Route class of a LAN request path: "lan:root", "lan:route",
//! "lan:resource" or "lan:unknown", tested in that order.
std::string_view lan_route_class(std::string_view path);

//! Fields of "lan.tls.reject" (reason "no_data", "plaintext" or
//! "handshake") and "lan.tls.accept"; members in sorted order.
boost::json::value tls_reject_fields(std::string_view reason);
boost::json::value tls_accept_fields();
//! Fields of "lan.http.result"; members in sorted order.
boost::json::value http_result_fields(std::string_view method, std::string_view target, unsigned status);

//! The layer around every LAN route (and the LAN service's not-found and
//! 405 answers): runs the handler untimed and records its status.
platform::net::Layer make_record_lan_request(std::shared_ptr<TimingLog> timing);

//! The LAN service: "/" and the two LAN routes behind `record_lan_request`.
//! `phone_routes` serve them by method and pattern; a route left out (only
//! tests leave any out) answers as a placeholder.
std::shared_ptr<platform::net::Router const> build_lan_service(std::shared_ptr<TimingLog> timing,
                                                               std::vector<RouteHandler> const& phone_routes = {});

//! The listener's TLS settings: TLS 1.3 and 1.2 only, no client
//! certificate, no ALPN, the one pair for every server name.
platform::Result<std::shared_ptr<boost::asio::ssl::context>> make_lan_tls_context(TlsIdentity const& identity);

//! Time limits of a connection.
struct LanConnectionLimits {
  //! For the first byte.
  std::chrono::milliseconds sniff = std::chrono::seconds(5);
  //! For the whole TLS handshake.
  std::chrono::milliseconds handshake = std::chrono::seconds(5);
  //! TLS only: for each request head. LAN peers are not authenticated, so
  //! they must not hold a connection (and its permit) for ever.
  std::chrono::milliseconds lan_head = std::chrono::seconds(30);
  //! TLS only: idle time allowed between requests.
  std::chrono::milliseconds lan_idle = std::chrono::seconds(60);
};

//! The listener's TLS context, which may come after the listener starts
//! serving (a new pair is made in the background): a handshake that arrives
//! first waits for it, within the handshake's time limit.
struct LanTls {
  //! Null until `ready` is set, and after it when no pair could be had.
  std::shared_ptr<boost::asio::ssl::context> context;
  platform::Latch ready;
};

//! What every connection shares. The services may be set after the server
//! starts; until they are, connections are closed unanswered.
struct LanListener {
  std::shared_ptr<LanTls> tls;
  std::shared_ptr<platform::net::Router const> loopback_service;
  std::shared_ptr<platform::net::Router const> lan_service;
  std::shared_ptr<TimingLog> timing;
  LanConnectionLimits limits;
};

//! The per-connection coroutine for `HttpServer::start`.
platform::net::ConnectionHandler make_sniffing_handler(std::shared_ptr<LanListener const> listener);

}  // namespace workspace::host
