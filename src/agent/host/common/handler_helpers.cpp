#include "agent/host/common/handler_helpers.hpp"

#include <string>

#include "agent/host/common/routes.hpp"

namespace agent::host {

platform::net::Response point_storage_error_response(platform::Error const& cause, std::string_view context,
                                                     std::function<void(std::string_view)> const& notice) {
  if (notice) {
    std::string line = "point_storage_error context=" + std::string(context) + " code=" + cause.code;
    notice(line);
  }
  return api_error(500, "point_storage_error");
}

}  // namespace agent::host
