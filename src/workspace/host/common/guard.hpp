// The request guard of the workspace daemon's API: who may call what (Host
// and Origin checks, the bootstrap and runtime bearer tokens and their
// roles, the DevTools protocol route that checks its own lease secret), the
// buffering of POST bodies, and the time limit of each request. Every rule
// reads the matched route's `RouteOptions` (stated in routes.cpp), never the
// path text.
// The decisions are pure functions, so they are tested as tables; the layer
// `make_api_guard` strings them together around every API route.
//
// Handler convention: a handler behind this guard is raced against its time
// limit and dropped at its next suspension point when the limit passes. So
// every handler must be safe to cancel at any `co_await`: keep shared state
// consistent between suspension points, and undo or tolerate half-done work.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/router.hpp"

namespace workspace::host {

//! Largest POST body the guard buffers.
inline constexpr std::size_t kApiBodyLimit = 67'108'864;

//! What the guard reads of the host state; fixed after start-up except the
//! retirement flag, which node supervision sets once.
struct GuardIdentity {
  //! "127.0.0.1:<port>", the only Host header value accepted.
  std::string host_authority{};
  //! The bootstrap token.
  std::string token{};
  //! The runtime token; absent without a runtime service.
  std::optional<std::string> runtime_token{};
  //! Set once the Node child has exited; the runtime token is refused after.
  //! Shared with the node supervision; like every request, both run on the
  //! daemon's one state thread, so a plain flag does.
  std::shared_ptr<bool> node_token_retired = std::make_shared<bool>(false);
};

//! Whose token a request carries.
enum class Caller { none, bootstrap, runtime };

//! Whether `authorization` is exactly "Bearer <token>", compared in constant
//! time.
bool bearer_matches(std::string_view authorization, std::string_view token);

//! "Bearer <token>" compared in constant time with each known token.
Caller classify_bearer(std::optional<std::string_view> authorization, GuardIdentity const& identity);

//! The daemon's classes of routes (`RouteOptions::kind`) for the rules that
//! depend on a path parameter or on the body.
enum class RouteKind : std::uint8_t {
  plain = 0,
  //! A resource's commands: a file-save call when the resource is
  //! "virtualDevice" or "language" and the body is a "quz.invoke" call.
  resource_commands,
  //! A plugin's commands: a file-save call when the body is a "quz.invoke" call.
  plugin_commands,
  //! Main's capability calls from the Node runtime: a file-save call when the
  //! body is a "plugin.call".
  capability_call,
  //! The DevTools protocol route: lease-checked, untimed, unchanged, for the
  //! modules "devtools" and "remote-debug"; any other module is an ordinary
  //! guarded route.
  devtools,
  //! Starts an operation: on Main's control connection only a "stop.plan".
  start_operation,
};
constexpr std::uint8_t route_kind(RouteKind kind) { return static_cast<std::uint8_t>(kind); }

//! Time a plugin command gets (the plugin's own limit is 40 seconds); a
//! resource command of a plugin's resource gets it too.
inline constexpr std::chrono::seconds kPluginCallTimeLimit{45};

//! Time a compiler resource command gets: a "start" waits for the compiler
//! runtime's start (up to its 900 seconds), so the window hears the real
//! outcome rather than a time-out while the start goes on. The views
//! command route's class.
inline constexpr std::chrono::seconds kCompilerCommandTimeLimit{900};

//! Time a file-save call gets, whatever its route's limit.
inline constexpr std::chrono::seconds kSaveFileTimeLimit{335};

//! The options the guard applies to `request`: its route's, with the rules
//! that read a path parameter applied (a resource that takes no file saves
//! is plain; a plugin's resource gets the plugin command's time limit, the
//! compiler resource `kCompilerCommandTimeLimit`; the
//! DevTools route with another module is an ordinary route).
platform::net::RouteOptions guarded_options(platform::net::Request const& request);

//! The caller rules for a path that no route serves, read from the path the
//! way the served paths around it are laid out: the runtime token reaches
//! only "/api/v1/node/…", a channel stream's shape takes no query, and the
//! DevTools socket's shape is left to its route. So a caller learns nothing
//! from a path being unserved that its role would not let it see anyway.
platform::net::RouteOptions unserved_path_options(std::string_view path);

//! Whether a POST with `body` to a route of `kind` is a file-save call, which
//! gets `kSaveFileTimeLimit`. A body that is not JSON is no such call.
bool is_save_file_call(std::uint8_t kind, std::string_view body);

//! The time limit of a capability call (`RouteKind::capability_call`), read
//! from its body like the file-save rule: the handler's own waits decide how
//! long such a call takes, so the guard's limit sits just above them. 845 s
//! for "compiler.kits", "compiler.context", "compiler.functionalInfo" and
//! "framework.resolve" (840 s at Main); 300 s for
//! "compiler.prepareFunctional" (its own 295-second limit answers first);
//! the file-save call's 335 s; 25 s for every other method and a body that
//! is not JSON.
std::chrono::seconds capability_time_limit(std::string_view body);

//! The request's time limit: the route's, or the file-save call's.
std::chrono::seconds request_time_limit(platform::net::RouteOptions const& route, bool save_file_call);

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

//! The request head as the guard reads it.
struct RequestHead {
  std::string_view method;
  bool has_query = false;
  //! Every "host" header value, in order.
  std::vector<std::string_view> hosts;
  bool has_origin = false;
  std::optional<std::string_view> authorization;
};

//! The header, origin, token and role rules, in their order, for a request
//! to a route with `route`'s options. Two "host" headers are 400
//! "invalid_host": a proxy and this daemon could read different ones.
Admission admit_request(platform::net::RouteOptions const& route, RequestHead const& head,
                        GuardIdentity const& identity);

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
