// What the automation feature owns of the host state: the groups of tools
// that "automation.invoke" may run.
#pragma once

#include "workspace/host/automation/automation_tools.hpp"
#include "workspace/host/common/host_core.hpp"

namespace workspace::host {

struct AutomationHost : virtual HostCore {
  //! The groups of tools that "automation.invoke" may run: the daemon's
  //! own, put in when the whole state is made (the groups stand above this
  //! feature); tests hand in groups of their own.
  AutomationTools automation_tools;
};

}  // namespace workspace::host
