// Outbound HTTP/1.1 client: one request per connection, plain HTTP or HTTPS
// (system trust store plus optional extra CAs, host name checked, SNI), with
// one total deadline per call and a cap on the response body. It follows no
// redirects and uses no proxy: environment proxy variables are never read, so
// a loopback URL always reaches loopback. Every failure is an `Error` value
// with one of the codes in `client_error`; nothing is logged, so header values
// such as "authorization" never reach a log.
//
// Calls run on the caller's executor, which must be single-threaded (the
// daemon's state thread) or a strand: the call's own bookkeeping is not locked.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/net/headers.hpp"

namespace platform::net {

//! Error codes of the client, one per way a call can fail.
namespace client_error {
//! The URL does not parse, is not http/https, carries user info, or has no host.
inline constexpr std::string_view kInvalidUrl = "invalid_url";
//! A method, header name or header value that cannot go on the wire.
inline constexpr std::string_view kInvalidRequest = "invalid_request";
//! The extra CA text holds no usable PEM certificate.
inline constexpr std::string_view kInvalidCa = "invalid_ca";
//! The host name did not resolve.
inline constexpr std::string_view kResolveFailed = "resolve_failed";
//! No TCP connection could be made (refused, unreachable).
inline constexpr std::string_view kConnectFailed = "connect_failed";
//! The TLS handshake failed, including an untrusted or mismatched certificate.
inline constexpr std::string_view kTlsFailed = "tls_failed";
//! The deadline passed before the whole response was read.
inline constexpr std::string_view kTimeout = "timeout";
//! The response body would exceed the request's limit.
inline constexpr std::string_view kResponseTooLarge = "response_too_large";
//! The peer's bytes are not a well-formed response, or it closed mid-response.
inline constexpr std::string_view kProtocolError = "protocol_error";
//! Sending or receiving failed on an established connection (reset and the like).
inline constexpr std::string_view kIoFailed = "io_failed";
//! The caller cancelled the call.
inline constexpr std::string_view kCancelled = "cancelled";
}  // namespace client_error

//! A `ClientRequest::timeout` that sets no deadline.
inline constexpr std::chrono::steady_clock::duration kNoDeadline = std::chrono::steady_clock::duration::max();

//! One outbound request; the client adds "host", "content-length",
//! "connection: close" and, unless given here, "accept: */*".
struct ClientRequest {
  //! HTTP method token, e.g. "GET".
  std::string method = "GET";
  //! Absolute http or https URL; the request goes to exactly this target.
  std::string url;
  //! Extra headers, sent as given (e.g. {"authorization", "Bearer ..."}).
  Headers headers;
  //! Request body; empty sends no body.
  std::string body;
  //! "content-type" header value when not empty.
  std::string content_type;
  //! Deadline for the whole call: resolve, connect, TLS handshake, write,
  //! read. `kNoDeadline` sets none (a stream that lasts as long as its peer).
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(30);
  //! A limit of the TCP connect alone ("connect_failed" when it passes).
  std::optional<std::chrono::steady_clock::duration> connect_timeout;
  //! Largest response body accepted; a body of exactly this size passes.
  std::size_t response_limit = 8 * 1024 * 1024;
};

//! The response as received.
struct ClientResponse {
  //! Status code, e.g. 200 or 302 (redirects are returned, not followed).
  unsigned status = 0;
  //! Reason phrase as sent by the server.
  std::string reason;
  //! Header lines in the order received; `headers.find(name)` ignores case.
  Headers headers;
  //! The whole body (chunked encoding removed).
  std::string body;
};

//! The parts of a request URL the client uses.
struct ParsedUrl {
  //! True for https.
  bool tls = false;
  //! Host to connect to: a name, an IPv4 address, or an IPv6 address without brackets.
  std::string host;
  //! Port, defaulted from the scheme.
  std::uint16_t port = 0;
  //! Value for the "host" header (brackets and non-default port included).
  std::string host_header;
  //! Origin-form request target: path (at least "/") and "?query" when present.
  std::string target;
};

//! Checks and splits a request URL; fails with "invalid_url". A fragment is
//! dropped (it is never sent).
Result<ParsedUrl> parse_client_url(std::string_view url);

//! The head of a streamed response, handed to the sink before any body byte.
struct StreamHead {
  unsigned status = 0;
  std::string reason;
  Headers headers;
  //! The exact body length the response announced, if it did.
  std::optional<std::uint64_t> content_length;
};

//! Where a streamed response goes. Both callbacks run on the call's executor.
struct StreamSink {
  //! Sees the head first; answers whether to read the body (false ends the
  //! call with the head, the body unread), or an error that ends the call
  //! with that error.
  std::function<Result<bool>(StreamHead const& head)> on_head;
  //! Each piece of the body as it arrives (chunked encoding removed); an
  //! error ends the call with that error.
  std::function<Result<void>(std::string_view piece)> on_body;
  //! Used instead of `on_body` when set: the next piece is read only once
  //! this has finished, so a consumer that waits for room slows the reading
  //! instead of growing a queue. The piece stays valid until it finishes.
  std::function<boost::asio::awaitable<Result<void>>(std::string_view piece)> on_body_async;
};

namespace detail {
//! What a client and its running calls share (the TLS context); opaque here.
struct ClientState;
}  // namespace detail

//! Settings fixed for the life of a client.
struct ClientOptions {
  //! PEM certificates trusted in addition to the system store (e.g. a test CA).
  std::string extra_ca_pem;
};

//! A client with its TLS settings built once; cheap to copy, and calls may
//! overlap. Calls keep what they need alive, so the client may be dropped
//! while a call is running.
class HttpClient {
 public:
  //! Builds a client; fails with "invalid_ca" when `extra_ca_pem` is unusable.
  static Result<HttpClient> create(ClientOptions options = {});

  //! Carries out one request. Never throws; every failure is an `Error`
  //! with a `client_error` code. Cancelling the awaiting coroutine ends the
  //! call with "cancelled".
  boost::asio::awaitable<Result<ClientResponse>> request(ClientRequest request) const;

  //! The streaming form of `request`, for bodies too large to hold: the head
  //! goes to `sink.on_head`, then the body piece by piece to `sink.on_body`.
  //! `request.response_limit` does not apply; the sink bounds what it takes.
  //! Answers the head; the same deadline and failures as `request`.
  boost::asio::awaitable<Result<StreamHead>> request_streamed(ClientRequest request, StreamSink sink) const;

 private:
  explicit HttpClient(std::shared_ptr<detail::ClientState const> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ClientState const> state_;
};

//! One request with a process-wide client that trusts the system store only.
boost::asio::awaitable<Result<ClientResponse>> http_request(ClientRequest request);

//! `HttpClient::request_streamed` with the same process-wide client.
boost::asio::awaitable<Result<StreamHead>> http_request_streamed(ClientRequest request, StreamSink sink);

}  // namespace platform::net
