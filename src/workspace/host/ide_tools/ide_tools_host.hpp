// What the IDE tool endpoint owns of the host state: the tool calls in
// flight.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "workspace/host/automation/automation_host.hpp"

namespace workspace::host {

struct IdeToolCallEntry;

struct IdeToolsHost : virtual AutomationHost {
  //! Tool calls in flight, by (sessionId, requestId), for POST "/api/v1/mcp/cancel".
  std::map<std::pair<std::string, std::string>, std::shared_ptr<IdeToolCallEntry>> tool_calls;
  //! Bytes of the request bodies (the arguments) that the calls in flight hold.
  std::size_t tool_call_argument_bytes = 0;
};

}  // namespace workspace::host
