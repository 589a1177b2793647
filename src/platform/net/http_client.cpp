#include "platform/net/http_client.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <charconv>
#include <exception>
#include <optional>
#include <vector>

namespace platform::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// Response heads larger than this are refused; Beast's default of 8 KiB is
// tight for servers that send long cookies or policy headers.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
//! Spare room the read buffer gets while a large response body arrives.
constexpr std::size_t kBodyReadRoom = 65'536;

Error client_failure(std::string_view code, std::string details) {
  // Status the failure would answer with if it reached our own clients
  // unchanged: a bad request on our side, a gateway timeout, or a bad gateway.
  unsigned status = 502;
  if (code == client_error::kInvalidUrl || code == client_error::kInvalidRequest) status = 400;
  if (code == client_error::kInvalidCa) status = 500;
  if (code == client_error::kTimeout) status = 504;
  return Error{std::string(code), status, std::move(details)};
}

std::unexpected<Error> failed(std::string_view code, std::string details) {
  return std::unexpected(client_failure(code, std::move(details)));
}

// RFC 9110 token characters, for methods and header names.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

// A header value may hold visible characters, spaces and tabs; CR, LF and the
// other controls would let the value end the line and inject headers.
bool is_header_value(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u != 0x7f);
  });
}

bool is_host_name(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
}

using WireRequest = http::request<http::string_body>;

Result<WireRequest> build_request(ClientRequest const& in, ParsedUrl const& url) {
  if (!is_token(in.method)) return failed(client_error::kInvalidRequest, "method is not an HTTP token");
  WireRequest req;
  req.version(11);
  if (auto verb = http::string_to_verb(in.method); verb != http::verb::unknown) {
    req.method(verb);
  } else {
    req.method_string(in.method);
  }
  req.target(url.target);

  bool has_host = false;
  bool has_accept = false;
  for (auto const& h : in.headers) {
    if (!is_token(h.name)) return failed(client_error::kInvalidRequest, "header name is not an HTTP token");
    if (!is_header_value(h.value)) {
      // The value itself stays out of the message: it may be a bearer token.
      return failed(client_error::kInvalidRequest, "value of header \"" + h.name + "\" holds a control character");
    }
    // The client owns the message framing and the connection.
    for (std::string_view owned : {"content-length", "transfer-encoding", "connection"}) {
      if (iequals(h.name, owned)) {
        return failed(client_error::kInvalidRequest, "header \"" + h.name + "\" is set by the client");
      }
    }
    has_host = has_host || iequals(h.name, "host");
    has_accept = has_accept || iequals(h.name, "accept");
    req.insert(h.name, h.value);
  }
  if (!has_host) req.set(http::field::host, url.host_header);
  if (!has_accept) req.set(http::field::accept, "*/*");
  if (!in.content_type.empty()) {
    if (!is_header_value(in.content_type)) {
      return failed(client_error::kInvalidRequest, "content type holds a control character");
    }
    req.set(http::field::content_type, in.content_type);
  }
  req.keep_alive(false);
  req.body() = in.body;
  req.prepare_payload();
  return req;
}

// Sorts a failed read of the response into the client's codes. The named,
// expected endings come first; anything else on an open socket is an I/O error.
Error read_failure(error_code ec) {
  if (ec == http::error::body_limit) {
    return client_failure(client_error::kResponseTooLarge, "response body exceeds the limit");
  }
  if (ec == asio::error::operation_aborted) return client_failure(client_error::kCancelled, "read cancelled");
  // The peer closed before the response was complete. Over TLS a close
  // without close_notify shows up as stream_truncated; since the response was
  // not complete either way, a truncation attack has nothing to gain here.
  if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof ||
      ec == ssl::error::stream_truncated) {
    return client_failure(client_error::kProtocolError, "connection closed before the response was complete");
  }
  if (ec.category() == make_error_code(http::error::bad_target).category()) {  // any parse error of Beast's
    return client_failure(client_error::kProtocolError, "malformed response: " + ec.message());
  }
  return client_failure(client_error::kIoFailed, "reading the response failed: " + ec.message());
}

ClientResponse to_client_response(http::response<http::string_body>&& res) {
  ClientResponse out;
  out.status = res.result_int();
  out.reason = std::string(res.reason());
  for (auto const& field : res) {
    out.headers.add(std::string(field.name_string()), std::string(field.value()));
  }
  out.body = std::move(res.body());
  return out;
}

// True once the call has been abandoned; checked after every step, so that an
// abandonment that arrives between two operations is not missed.
asio::awaitable<bool> abandoned() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

template <class Stream>
asio::awaitable<Result<ClientResponse>> receive_streamed(Stream& stream, StreamSink const& sink, bool head);

//! Reads response heads into a fresh `parser` each until one is final: interim
//! 1xx answers are skipped (we never ask for an upgrade, so a 101 counts as
//! final).
template <class Stream, class Body>
asio::awaitable<Result<void>> read_final_head(Stream& stream, beast::flat_buffer& buffer,
                                              std::optional<http::response_parser<Body>>& parser,
                                              boost::optional<std::uint64_t> body_limit, bool head) {
  for (;;) {
    parser.emplace();
    parser->header_limit(kHeaderLimit);
    parser->body_limit(body_limit);
    parser->skip(head);
    auto [head_ec, head_read] = co_await http::async_read_header(stream, buffer, *parser, kUseTuple);
    (void)head_read;
    if (bool const gone = co_await abandoned(); gone) co_return failed(client_error::kCancelled, "abandoned");
    if (head_ec) co_return std::unexpected(read_failure(head_ec));
    auto const status = parser->get().result_int();
    if (status < 100 || status >= 200 || status == 101) co_return Result<void>{};
  }
}

template <class Stream>
asio::awaitable<Result<ClientResponse>> send_and_receive(Stream& stream, WireRequest& req, std::size_t limit,
                                                         bool head, StreamSink const* sink) {
  // Send the request.
  auto [write_ec, written] = co_await http::async_write(stream, req, kUseTuple);
  (void)written;
  if (bool const gone = co_await abandoned(); gone) co_return failed(client_error::kCancelled, "abandoned");
  if (write_ec) {
    co_return failed(client_error::kIoFailed, "sending the request failed: " + write_ec.message());
  }
  if (sink != nullptr) co_return co_await receive_streamed(stream, *sink, head);

  // Read the response.
  beast::flat_buffer buffer;
  std::optional<http::response_parser<http::string_body>> parser;
  boost::optional<std::uint64_t> const body_limit = static_cast<std::uint64_t>(limit);
  auto final_head = co_await read_final_head(stream, buffer, parser, body_limit, head);
  if (!final_head) co_return std::unexpected(std::move(final_head.error()));
  if (!parser->is_done()) {
    // Beast reads only into the buffer's spare room, a few hundred bytes
    // after the head: a large body gets room for 64 KiB reads.
    auto const length = parser->content_length();
    if (!length || *length > kBodyReadRoom) buffer.reserve(kBodyReadRoom);
    auto [read_ec, read] = co_await http::async_read(stream, buffer, *parser, kUseTuple);
    (void)read;
    if (bool const gone = co_await abandoned(); gone) co_return failed(client_error::kCancelled, "abandoned");
    if (read_ec) co_return std::unexpected(read_failure(read_ec));
  }
  co_return to_client_response(parser->release());
}

StreamHead to_stream_head(http::response_header<> const& head, std::optional<std::uint64_t> length) {
  StreamHead out;
  out.status = head.result_int();
  out.reason = std::string(head.reason());
  for (auto const& field : head) out.headers.add(std::string(field.name_string()), std::string(field.value()));
  out.content_length = length;
  return out;
}

//! The streamed form of the receive step: the head to the sink, then the body
//! in pieces of at most 64 KiB, never held whole.
template <class Stream>
asio::awaitable<Result<ClientResponse>> receive_streamed(Stream& stream, StreamSink const& sink, bool head) {
  beast::flat_buffer buffer;
  std::optional<http::response_parser<http::buffer_body>> parser;
  boost::optional<std::uint64_t> const no_body_limit;
  auto final_head = co_await read_final_head(stream, buffer, parser, no_body_limit, head);
  if (!final_head) co_return std::unexpected(std::move(final_head.error()));
  auto const status = parser->get().result_int();
  std::optional<std::uint64_t> length;
  if (auto announced = parser->content_length()) length = *announced;
  auto proceed = sink.on_head(to_stream_head(parser->get().base(), length));
  if (!proceed) co_return std::unexpected(std::move(proceed.error()));
  if (*proceed) {
    std::vector<char> piece(kBodyReadRoom);
    while (!parser->is_done()) {
      parser->get().body().data = piece.data();
      parser->get().body().size = piece.size();
      // Some bytes at a time: a stream of small events must not wait for a
      // whole piece to fill.
      auto [read_ec, read] = co_await http::async_read_some(stream, buffer, *parser, kUseTuple);
      (void)read;
      if (bool const gone = co_await abandoned(); gone) co_return failed(client_error::kCancelled, "abandoned");
      if (read_ec && read_ec != http::error::need_buffer) co_return std::unexpected(read_failure(read_ec));
      std::size_t const got = piece.size() - parser->get().body().size;
      if (got == 0) continue;
      std::string_view const taken_piece(piece.data(), got);
      // No co_await inside a conditional expression: g++ 12 destroys its
      // temporary twice.
      platform::Result<void> taken;
      if (sink.on_body_async) {
        taken = co_await sink.on_body_async(taken_piece);
      } else {
        taken = sink.on_body(taken_piece);
      }
      if (bool const gone = co_await abandoned(); gone) co_return failed(client_error::kCancelled, "abandoned");
      if (!taken) co_return std::unexpected(std::move(taken.error()));
    }
  }
  ClientResponse out;
  out.status = status;
  co_return out;
}

}  // namespace

Result<ParsedUrl> parse_client_url(std::string_view text) {
  auto invalid = [](char const* why) { return failed(client_error::kInvalidUrl, why); };
  auto parsed = urls::parse_uri(text);
  if (!parsed) return invalid("URL does not parse");
  urls::url_view const& u = *parsed;

  ParsedUrl out;
  std::uint16_t default_port = 0;
  if (u.scheme_id() == urls::scheme::http) {
    default_port = 80;
  } else if (u.scheme_id() == urls::scheme::https) {
    out.tls = true;
    default_port = 443;
  } else {
    return invalid("scheme must be http or https");
  }
  if (!u.has_authority()) return invalid("URL has no host");
  // After an authority the path is empty or begins with "/". The URL parser
  // lets an IPv4 address run into a path ("http://127.0.0.1x/" as host
  // 127.0.0.1, path "x/"), which names another host than the text shows.
  if (!u.encoded_path().empty() && !u.encoded_path().starts_with('/')) {
    return invalid("the host is followed by text that is not a port or a path");
  }
  // Credentials in a URL end up in logs and histories; they are refused
  // rather than sent.
  if (u.has_userinfo()) return invalid("user info is not allowed in the URL");

  switch (u.host_type()) {
    case urls::host_type::name:
      out.host = u.host_name();  // percent-decoded
      if (!is_host_name(out.host)) return invalid("host name is empty or holds characters outside a DNS name");
      out.host_header = out.host;
      break;
    case urls::host_type::ipv4:
      out.host = u.host_ipv4_address().to_string();
      out.host_header = out.host;
      break;
    case urls::host_type::ipv6:
      out.host = u.host_ipv6_address().to_string();
      out.host_header = "[" + out.host + "]";
      break;
    default:
      return invalid("host is not a name or an IP address");
  }

  out.port = default_port;
  if (u.has_port() && !u.port().empty()) {
    auto digits = u.port();
    unsigned value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc{} || end != digits.data() + digits.size() || value == 0 || value > 65535) {
      return invalid("port is out of range");
    }
    out.port = static_cast<std::uint16_t>(value);
  }
  if (out.port != default_port) out.host_header += ":" + std::to_string(out.port);

  out.target = u.encoded_path().empty() ? std::string("/") : std::string(u.encoded_path());
  if (u.has_query()) {
    out.target += '?';
    out.target += u.encoded_query();
  }
  return out;
}

namespace detail {
struct ClientState {
  //! Shared by every TLS connection of this client; OpenSSL allows that once
  //! the context is set up, and nothing changes it afterwards.
  mutable ssl::context tls{ssl::context::tls_client};
};
}  // namespace detail

Result<HttpClient> HttpClient::create(ClientOptions options) {
  try {
    auto state = std::make_shared<detail::ClientState>();
    auto& tls = state->tls;
    error_code ec;
    // A machine without a trust store still gets a working client: every
    // certificate is then untrusted unless added below.
    tls.set_default_verify_paths(ec);
    tls.set_verify_mode(ssl::verify_peer);
    SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
    if (!options.extra_ca_pem.empty()) {
      tls.add_certificate_authority(asio::buffer(options.extra_ca_pem), ec);
      if (ec) return failed(client_error::kInvalidCa, "extra CA PEM is unusable: " + ec.message());
    }
    return HttpClient(std::move(state));
  } catch (std::exception const& e) {
    return failed(client_error::kTlsFailed, std::string("TLS setup failed: ") + e.what());
  }
}

namespace {

// The connection itself, as one straight line; `run_call` races it with the
// deadline. Owns every socket it opens, so abandoning it closes them.
asio::awaitable<Result<ClientResponse>> exchange(std::shared_ptr<detail::ClientState const> state, ParsedUrl url,
                                                 WireRequest req, std::size_t limit, bool head,
                                                 std::shared_ptr<StreamSink const> sink,
                                                 std::optional<std::chrono::steady_clock::duration> connect_timeout) {
  // A timed-out call emits a cancellation while an operation may not be
  // waiting; `abandoned()` catches that instead of an exception.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto ex = co_await asio::this_coro::executor;

  // Resolve: an IP literal needs no lookup.
  std::vector<tcp::endpoint> endpoints;
  error_code ec;
  auto literal = asio::ip::make_address(url.host, ec);
  bool const is_literal = !ec;
  if (is_literal) {
    endpoints.emplace_back(literal, url.port);
  } else {
    tcp::resolver resolver(ex);
    auto [resolve_ec, results] =
        co_await resolver.async_resolve(url.host, std::to_string(url.port), tcp::resolver::numeric_service, kUseTuple);
    if (bool const gone = co_await abandoned(); gone) co_return failed(client_error::kCancelled, "abandoned");
    if (resolve_ec) {
      co_return failed(client_error::kResolveFailed, "cannot resolve " + url.host + ": " + resolve_ec.message());
    }
    for (auto const& entry : results) endpoints.push_back(entry.endpoint());
  }

  // Connect to the first endpoint that answers, within the connect limit
  // when there is one (the timer closes the socket, which ends the attempt).
  // A limit whose handler was already queued when the connect ended finds
  // `settled` and leaves the socket alone: the frame may be gone by then.
  struct ConnectLimit {
    bool settled = false;
    bool expired = false;
  };
  tcp::socket socket(ex);
  std::optional<asio::steady_timer> connect_limit;
  auto limit_state = std::make_shared<ConnectLimit>();
  if (connect_timeout) {
    connect_limit.emplace(ex, *connect_timeout);
    connect_limit->async_wait([&socket, limit_state](error_code timer_ec) {
      if (timer_ec || limit_state->settled) return;
      limit_state->expired = true;
      error_code ignored;
      socket.close(ignored);
    });
  }
  auto [connect_ec, endpoint] = co_await asio::async_connect(socket, endpoints, kUseTuple);
  (void)endpoint;
  limit_state->settled = true;
  if (connect_limit) connect_limit->cancel();
  if (bool const gone = co_await abandoned(); gone) co_return failed(client_error::kCancelled, "abandoned");
  if (limit_state->expired) {
    co_return failed(client_error::kConnectFailed, "cannot connect to " + url.host_header + ": timed out");
  }
  if (connect_ec) {
    co_return failed(client_error::kConnectFailed,
                     "cannot connect to " + url.host_header + ": " + connect_ec.message());
  }

  if (!url.tls) {
    auto result = co_await send_and_receive(socket, req, limit, head, sink.get());
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
    co_return result;
  }

  // TLS: name the server (SNI, names only) and tie verification to the host:
  // its DNS name, or for a literal address an IP entry of the certificate.
  ssl::stream<tcp::socket> stream(std::move(socket), state->tls);
  SSL* native = stream.native_handle();
  if (!is_literal) {
    // Names come from the subject-alternative-name entries only: a common
    // name is not a host name, so a certificate without a matching DNS entry
    // fails even when its CN happens to match.
    SSL_set_hostflags(native, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    if (SSL_set_tlsext_host_name(native, url.host.c_str()) != 1 || SSL_set1_host(native, url.host.c_str()) != 1) {
      co_return failed(client_error::kTlsFailed, "cannot set the TLS server name");
    }
  } else if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), url.host.c_str()) != 1) {
    co_return failed(client_error::kTlsFailed, "cannot set the expected IP address");
  }

  auto [handshake_ec] = co_await stream.async_handshake(ssl::stream_base::client, kUseTuple);
  if (bool const gone = co_await abandoned(); gone) co_return failed(client_error::kCancelled, "abandoned");
  if (handshake_ec) {
    std::string why = handshake_ec.message();
    if (auto verify = SSL_get_verify_result(native); verify != X509_V_OK) {
      why = X509_verify_cert_error_string(verify);
    }
    co_return failed(client_error::kTlsFailed, "TLS handshake with " + url.host_header + " failed: " + why);
  }

  auto result = co_await send_and_receive(stream, req, limit, head, sink.get());
  // No close_notify exchange: the response is complete (or the call failed),
  // and waiting for the peer's reply would only add a way to hang.
  stream.lowest_layer().close(ec);
  co_return result;
}

//! What the racing parties of one call share: whichever of the exchange and
//! the deadline ends first decides the outcome.
struct PendingCall {
  explicit PendingCall(asio::any_io_executor ex) : wake(std::move(ex)) {}
  //! Expires at the deadline; cancelled early when the exchange finishes.
  asio::steady_timer wake;
  //! Abandons the exchange when the deadline or the caller wins.
  asio::cancellation_signal abandon;
  //! The exchange's outcome, once it has one.
  std::optional<Result<ClientResponse>> result;
};

asio::awaitable<Result<ClientResponse>> run_call(std::shared_ptr<detail::ClientState const> state,
                                                 ClientRequest request, std::shared_ptr<StreamSink const> sink) {
  auto url = parse_client_url(request.url);
  if (!url) co_return std::unexpected(url.error());
  auto req = build_request(request, *url);
  if (!req) co_return std::unexpected(req.error());
  bool head = request.method == "HEAD";

  // The exchange runs as its own task rather than under an awaitable `||`:
  // a `||` waits for the losing side to finish, and a host name lookup in
  // progress cannot be interrupted, so the deadline could stretch by the
  // resolver's own time-outs. Here the deadline answers on time and the
  // abandoned exchange winds down by itself.
  auto ex = co_await asio::this_coro::executor;
  auto call = std::make_shared<PendingCall>(ex);
  if (request.timeout == kNoDeadline) {
    call->wake.expires_at(asio::steady_timer::time_point::max());
  } else {
    call->wake.expires_after(request.timeout);
  }
  asio::co_spawn(ex,
                 exchange(std::move(state), std::move(*url), std::move(*req), request.response_limit, head,
                          std::move(sink), request.connect_timeout),
                 asio::bind_cancellation_slot(
                     call->abandon.slot(), [call](std::exception_ptr error, Result<ClientResponse> result) {
                       if (error) {
                         // Only allocation failures can throw in the exchange.
                         result = failed(client_error::kIoFailed, "the exchange raised an exception");
                       }
                       call->result = std::move(result);
                       call->wake.cancel();
                     }));

  auto [wait_ec] = co_await call->wake.async_wait(kUseTuple);
  if (call->result) co_return std::move(*call->result);
  call->abandon.emit(asio::cancellation_type::terminal);
  if (wait_ec == asio::error::operation_aborted) {
    co_return failed(client_error::kCancelled, "the request was cancelled");
  }
  co_return failed(client_error::kTimeout, "no complete response before the deadline");
}

}  // namespace

asio::awaitable<Result<ClientResponse>> HttpClient::request(ClientRequest req) const {
  return run_call(state_, std::move(req), nullptr);
}

asio::awaitable<Result<StreamHead>> HttpClient::request_streamed(ClientRequest req, StreamSink sink) const {
  // The head is kept as the sink saw it; the call's own outcome only says
  // whether the whole exchange ended well.
  auto seen = std::make_shared<std::optional<StreamHead>>();
  auto wrapped = std::make_shared<StreamSink>();
  wrapped->on_head = [seen, on_head = std::move(sink.on_head)](StreamHead const& head) -> Result<bool> {
    *seen = head;
    return on_head ? on_head(head) : Result<bool>(true);
  };
  wrapped->on_body = std::move(sink.on_body);
  wrapped->on_body_async = std::move(sink.on_body_async);
  if (!wrapped->on_body) wrapped->on_body = [](std::string_view) -> Result<void> { return {}; };
  auto result = co_await run_call(state_, std::move(req), std::move(wrapped));
  if (!result) co_return std::unexpected(std::move(result.error()));
  if (!*seen) co_return failed(client_error::kProtocolError, "no response head");
  co_return std::move(**seen);
}

namespace {

Result<HttpClient> const& process_wide_client() {
  // Built once: loading the system trust store is the costly part of a client.
  static Result<HttpClient> const shared = HttpClient::create();
  return shared;
}

}  // namespace

asio::awaitable<Result<ClientResponse>> http_request(ClientRequest request) {
  auto const& shared = process_wide_client();
  if (!shared) co_return std::unexpected(shared.error());
  co_return co_await shared->request(std::move(request));
}

asio::awaitable<Result<StreamHead>> http_request_streamed(ClientRequest request, StreamSink sink) {
  auto const& shared = process_wide_client();
  if (!shared) co_return std::unexpected(shared.error());
  co_return co_await shared->request_streamed(std::move(request), std::move(sink));
}

}  // namespace platform::net
