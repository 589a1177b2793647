// One HTTP request as routes and layers see it: method, target split into path
// and query, headers, path parameters, the peer, a slot for objects a daemon
// attaches, and a body that is read only when someone asks for it. No Beast
// here; the connection fills it in.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/net/headers.hpp"
#include "platform/net/route_options.hpp"

namespace platform::net {

namespace asio = boost::asio;

//! Code of a body longer than the route's limit; answers 413.
inline constexpr std::string_view kBodyTooLargeCode = "body_too_large";
//! Code of a body that could not be read (peer gone, bad framing); answers 400.
inline constexpr std::string_view kBodyReadFailedCode = "body_read_failed";

//! A body over `limit` bytes.
Error body_too_large_error(std::size_t limit);
//! A body that could not be read; `details` says why.
Error body_read_failed_error(std::string details);
bool is_body_too_large(Error const& error);
bool is_body_read_failed(Error const& error);

//! Who sent the request.
struct PeerInfo {
  //! Remote address as text ("127.0.0.1", "::1"); empty when unknown.
  std::string address;
  //! Remote port; 0 when unknown.
  std::uint16_t port = 0;
  //! Whether the request came over TLS.
  bool tls = false;
};

//! Where a request's body comes from. The connection implements it over its
//! parser; tests and in-process callers use a body held in memory.
class BodySource {
 public:
  virtual ~BodySource() = default;
  //! Reads the whole body, refusing one of more than `limit` bytes with
  //! `body_too_large_error`. Called at most once per request, on the
  //! connection's executor.
  virtual asio::awaitable<Result<std::string>> read(std::size_t limit) = 0;
};

//! Objects a daemon attaches to a request, one per type (e.g. its router, so
//! a transport route can serve streams into it). Values are shared on copy.
class Extensions {
 public:
  //! Stores `value` as the one `T`, replacing an earlier one.
  template <class T>
  void insert(T value) {
    values_[std::type_index(typeid(T))] = std::make_shared<T>(std::move(value));
  }

  //! The stored `T`, or nullptr.
  template <class T>
  T* get() const {
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

 private:
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

class Request {
 public:
  //! A request with no body. `target` is the raw request target
  //! ("/a/b?x=1"); the path and query are split from it.
  Request(std::string method, std::string target);

  //! Method token as sent ("GET", "POST", or an extension method).
  std::string_view method() const { return method_; }
  //! Raw request target, percent-encoding kept.
  std::string_view target() const { return target_; }
  //! Path of the target, percent-encoding kept.
  std::string_view path() const { return path_; }
  //! Query string without "?": nullopt when the target has no "?", empty
  //! when it ends with "?".
  std::optional<std::string_view> query() const { return query_; }

  Headers& headers() { return headers_; }
  Headers const& headers() const { return headers_; }

  //! Percent-decoded value of the path parameter `name`, if the route has it.
  std::optional<std::string_view> path_param(std::string_view name) const;
  //! Every path parameter, in pattern order.
  std::vector<std::pair<std::string, std::string>> const& path_params() const { return path_params_; }
  void set_path_params(std::vector<std::pair<std::string, std::string>> params) { path_params_ = std::move(params); }

  PeerInfo const& peer() const { return peer_; }
  void set_peer(PeerInfo peer) { peer_ = std::move(peer); }

  Extensions& extensions() { return extensions_; }
  Extensions const& extensions() const { return extensions_; }

  //! The options of the route that answers: for a 405, those of the path's
  //! first route; for a 404, the not-found answer's. Set by the router.
  RouteOptions const& route_options() const { return route_options_; }
  //! Whether a route serves this method and path (false for 404 and 405).
  bool route_found() const { return route_found_; }
  void set_route_options(RouteOptions options, bool found = true) {
    route_options_ = options;
    route_found_ = found;
  }

  //! Largest body `read_body` accepts; the router sets the route's limit.
  std::size_t body_limit() const { return body_limit_; }
  void set_body_limit(std::size_t bytes) { body_limit_ = bytes; }

  //! Where the body will be read from; set by the connection.
  void set_body_source(std::shared_ptr<BodySource> source);
  //! Replaces the body with bytes already in memory (a layer that buffered
  //! it hands it on, or a test supplies one).
  void set_body(std::string body);

  //! Reads the body once and keeps it: later calls give the same bytes (or
  //! the same error). A body over `body_limit()` is `body_too_large`; one that
  //! could not be read is `body_read_failed`. The view lives as long as the
  //! request. May be raced with a timer; a cancelled read counts as failed.
  asio::awaitable<Result<std::string_view>> read_body();

 private:
  std::string method_;
  std::string target_;
  std::string path_;
  std::optional<std::string> query_;
  Headers headers_;
  std::vector<std::pair<std::string, std::string>> path_params_;
  PeerInfo peer_;
  Extensions extensions_;
  RouteOptions route_options_;
  bool route_found_ = false;
  std::size_t body_limit_ = kDefaultBodyLimit;
  std::shared_ptr<BodySource> body_source_;
  std::optional<std::string> body_;
  std::optional<Error> body_error_;
};

}  // namespace platform::net
