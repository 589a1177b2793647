// The request guard of the workspace daemon's API: who may call what (Host
// and Origin checks, the bootstrap and runtime bearer tokens and their
// roles, the DevTools protocol route that checks its own lease secret), the
// buffering of POST bodies, and the time limit of each request by its path.
// The decisions are pure functions, so they are tested as tables; the layer
// `make_api_guard` strings them together around every API route.
//
// Handler convention: a handler behind this guard is raced against its time
// limit and dropped at its next suspension point when the limit passes. So
// every handler must be safe to cancel at any `co_await`: keep shared state
// consistent between suspension points, and undo or tolerate half-done work.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net/router.hpp"

namespace workspace::host {

//! Prefix of the routes only the Node runtime child may call.
inline constexpr std::string_view kNodePathPrefix = "/api/v1/node/";
//! Largest POST body the guard buffers.
inline constexpr std::size_t kApiBodyLimit = 67'108'864;

//! What the guard reads of the host state; fixed after start-up except the
//! retirement flag, which node supervision sets once.
struct GuardIdentity {
  //! "127.0.0.1:<port>", the only Host header value accepted.
  std::string host_authority;
  //! The bootstrap token.
  std::string token;
  //! The runtime token; absent without a runtime service.
  std::optional<std::string> runtime_token;
  //! Set once the Node child has exited; the runtime token is refused after.
  std::shared_ptr<std::atomic<bool>> node_token_retired = std::make_shared<std::atomic<bool>>(false);
};

//! Whose token a request carries.
enum class Caller { none, bootstrap, runtime };

//! "Bearer <token>" compared in constant time with each known token.
Caller classify_bearer(std::optional<std::string_view> authorization, GuardIdentity const& identity);

//! "/projects/{project_id}/{devtools|remote-debug}/cdp/{lease_id}" by shape:
//! six pieces when split at "/" (pieces may be empty).
bool is_devtools_route(std::string_view path);
//! A path ending in "/channels/", or ending in "/stream" and containing "/channels/".
bool is_channel_stream_path(std::string_view path);
bool is_node_path(std::string_view path);

//! Whether a POST to `path` with `body` is a file-save call, which gets a
//! longer time limit. A body that is not JSON is no such call.
bool is_save_file_call(std::string_view path, std::string_view body);

//! The request's time limit by its path; the first matching rule wins.
std::chrono::seconds request_time_limit(std::string_view path, bool save_file_call);

//! What the guard decides before reading any body.
struct Admission {
  enum class Outcome {
    //! Answer `status` with {"error": code} and run nothing.
    refuse,
    //! The DevTools protocol route: run the handler untimed and unchanged.
    pass_untimed,
    //! Go on: buffer a POST body, then run the handler with its time limit.
    proceed,
  };
  Outcome outcome = Outcome::refuse;
  unsigned status = 401;
  std::string_view code = "unauthorized";
};

//! The header, origin, token and role rules, in their order.
Admission admit_request(std::string_view method, std::string_view path, bool has_query,
                        std::optional<std::string_view> host, bool has_origin,
                        std::optional<std::string_view> authorization, GuardIdentity const& identity);

//! Timers of the guard; the defaults are the daemon's. Tests shorten them.
struct GuardTimers {
  //! Time allowed for a POST body to arrive.
  std::chrono::steady_clock::duration body_timeout = std::chrono::seconds(30);
  //! Turns a request's time limit into the time the handler gets.
  std::chrono::steady_clock::duration (*handler_time)(std::chrono::seconds) = nullptr;
};

//! The guard as a router layer. Refusals carry {"error": code}; the
//! handler's answer and the 408 of its time-out get "cache-control: no-store".
platform::net::Layer make_api_guard(std::shared_ptr<GuardIdentity const> identity, GuardTimers timers = {});

}  // namespace workspace::host
