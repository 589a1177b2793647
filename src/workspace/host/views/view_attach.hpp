// Attaching a view: the window names a runtime, a view kind and (DevTools)
// a debug target; the runtime is checked against the engine, the view record
// is made or found again, Main prepares the desktop surface
// ("desktop.attach"), the launch state is computed (the simulator's webshell
// calls and virtual device, or a DevTools lease), the bootstrap is
// committed and the view's event pump starts. From the moment the record is
// in the table every failure releases the view again.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <memory>
#include <string>

#include "workspace/host/clients/views.hpp"

namespace workspace::host {

struct HostState;

//! "attach" ({"viewId","bootstrap"}) or, with `toolbar_context`,
//! "toolbar.context" ({"viewId","context":{"toolbarLocale","identity"},
//! "compileReady"}) for the command's argument list.
boost::asio::awaitable<ApiResult<boost::json::value>> attach_view(std::shared_ptr<HostState> host,
                                                                  std::string client_token, boost::json::value args,
                                                                  bool toolbar_context);

//! What the launch state reads of the runtime record the attach found.
struct LaunchRuntime {
  protocol::ResourcePhase phase = protocol::ResourcePhase::unknown;
  std::string compile_status;
  boost::json::value metadata;
};

//! Fills the launch members of a new view's bootstrap (kind simulator:
//! webshell calls and the virtual device; devtools: routes and a lease;
//! toolbar: none; "toolbar.context": compileReady only).
boost::asio::awaitable<ApiResult<void>> compute_launch_state(std::shared_ptr<HostState> host, bool toolbar_context,
                                                             boost::json::object& bootstrap, LaunchRuntime runtime,
                                                             ViewKind kind, std::string debug_target,
                                                             std::string client_token,
                                                             protocol::RuntimeIdentity identity,
                                                             boost::json::value main_answer, std::string view_id);

}  // namespace workspace::host
