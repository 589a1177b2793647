// The exchanges between a simulator view and the webshell that the
// simulator runtime drives: webshell calls into the runtime, the webshell's
// front-end events (navigation, launch blocks, theming, start-up scripts)
// recorded in the view's bootstrap and told to the window, and the view
// invocations a window runs in a view and in its toolbar. Bootstrap changes
// go through `commit_view_bootstrap` with the revision they were computed
// against, so an event never overwrites a newer state.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "workspace/host/clients/views.hpp"

namespace workspace::host {

struct ViewsHost;

inline constexpr std::chrono::seconds kWebshellCallLimit{20};
//! Longest start-up script source, in UTF-16 code units.
inline constexpr std::size_t kMaxStartupScriptUnits = 0x400000;

//! The raw webshell request: the runtime of `identity` must be in the
//! runtime table with exactly that identity, ready, and its workspace not
//! stopping (400 "runtime_identity_mismatch" otherwise); then "runtime.invoke"
//! with a new v4 request id and a 20 s limit. The runtime's answer unchanged.
boost::asio::awaitable<ApiResult<boost::json::value>> invoke_webshell_method(std::shared_ptr<ViewsHost> host,
                                                                             protocol::RuntimeIdentity identity,
                                                                             std::string method,
                                                                             boost::json::array params);

//! `invoke_webshell_method`, then: an answer object whose "error" is a text
//! fails with that text as the code and status 502; otherwise its "result"
//! when it has one, else the whole answer.
boost::asio::awaitable<ApiResult<boost::json::value>> call_webshell(std::shared_ptr<ViewsHost> host,
                                                                    protocol::RuntimeIdentity identity,
                                                                    std::string method, boost::json::array args);

//! Whether the virtual-device plugin of the identity's checkout is ready
//! under `lease_id`; false without a lease id.
boost::asio::awaitable<bool> virtual_device_ready(std::shared_ptr<ViewsHost> host, protocol::RuntimeIdentity identity,
                                                  std::optional<std::string> lease_id);

//! One front-end event of the view's webshell ({"method","args","callId"}):
//! recorded in the bootstrap, told to the window, and answered to the
//! runtime with "frontend.resolve" when it carries a call id and the view is
//! still attached. A view gone or moved meanwhile: nothing at all.
boost::asio::awaitable<void> handle_webshell_event(std::shared_ptr<ViewsHost> host, ViewRecord view,
                                                   boost::json::value data);

//! "WorkspaceToolbarEvent" {"method","args"} to the view, then to its
//! toolbar, each only while the view is still attached.
boost::asio::awaitable<void> push_toolbar_invocation(std::shared_ptr<ViewsHost> host, ViewRecord view,
                                                     std::string method, boost::json::array args);

//! The start-up scripts of "onApplyRuntimeStartupScripts" as stored: each
//! element {"scriptId": non-empty text, "source": non-empty text of at most
//! 4,194,304 UTF-16 units}, nothing else kept; none when arg0 is no such list.
std::optional<boost::json::array> read_startup_scripts(boost::json::value const& arg0);

//! The ASCII serialisation of a URL's origin (scheme, host, and the port
//! unless it is the scheme's default); none for an unparsable URL or a
//! scheme without a tuple origin.
std::optional<std::string> url_origin(std::string_view url);

}  // namespace workspace::host
