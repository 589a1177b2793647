// Runtime method invocation: the one routine through which daemon code asks
// a running runtime of the Node child to do something, named by the
// runtime's execution-scope key. It checks the runtime and its workspace,
// sends the call as a node command and hands back the runtime's answer.
// The three channel methods get more: "channel.open" checks the endpoint
// and records the channel (channels.hpp) before the runtime hears of it,
// "channel.message" bounds its data, and "channel.close" checks that the
// channel belongs to the calling scope and removes it once the runtime has
// closed its end. Every other method reaches the runtime as
// "runtime.invoke" {"method","args"}.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "workspace/host/operations/operation_records.hpp"

namespace workspace::host {

struct HostState;
class CancelToken;

//! The call: which runtime, the request id and method (1 to 128 bytes
//! each), the arguments (an object for the channel methods), the time the
//! runtime has to answer, and the caller's cancellation (checked once,
//! before the command is registered; none: never cancelled).
struct RuntimeInvocation {
  std::string scope_key;
  std::string request_id;
  std::string method;
  boost::json::value args;
  std::chrono::seconds limit{20};
  std::shared_ptr<CancelToken> cancel;
  std::shared_ptr<HostState> host;
};

//! The answer object, or the error with its status from the code table. A
//! runtime's own {"error": ...} answer is an answer, passed on as it came
//! (after removing a channel that "channel.open" created).
boost::asio::awaitable<ApiValue> run_workspace_runtime_method(RuntimeInvocation invocation);

//! The project id of an execution-scope key ([project, checkout, kind,
//! epoch] as compact JSON, nothing after it); "" when it does not parse.
std::string scope_key_project_id(std::string_view key);

//! Whether "channel.open" may open the endpoint its args name: the route
//! (else the path derived from kind and origin) must be one of the kind's
//! paths, equal the derived path when there is one, carry no "#" or "//",
//! and a query only of the one pair webviewId=<args.webviewId> on
//! "/cdp/page" (cdp) or "/bridge/view" (bridge).
bool channel_route_allowed(boost::json::object const& args);

//! The runtime command path: a request {requestId, method, params} against
//! the runtime under `target_key`, within `limit`.
boost::asio::awaitable<ApiValue> run_workspace_channel_command(std::string target_key, RuntimeMethodRequest request,
                                                               std::chrono::seconds limit,
                                                               std::shared_ptr<HostState> host);

}  // namespace workspace::host
