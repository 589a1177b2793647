// What the workspace daemon is, fixed once `start_host` has checked the
// bootstrap record: its identity and tokens, the data root and the files
// under it, the service sources and the capabilities found at start-up.
// `HostState` holds it const; a function that reads only these facts takes
// a `HostDescription const&` and includes this header instead of host.hpp.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "workspace/core/compiler_log_settings.hpp"
#include "workspace/host/common/config.hpp"

namespace workspace::host {

struct GuardIdentity;
struct CompilerSseLog;

using core::CompilerLogSettings;

//! Every member has an initializer so that designated initializers may name
//! only the facts that matter (-Wmissing-field-initializers).
struct HostDescription {
  //! What the request guard reads (tokens, host authority, token retirement).
  //! The pointer is fixed; the retirement flag behind it is not.
  std::shared_ptr<GuardIdentity> identity{};
  std::string instance_id{};
  //! "compiler-sse.log" opened for appending; null when absent.
  std::shared_ptr<CompilerSseLog> compiler_sse_log{};
  std::optional<std::filesystem::path> workspace_data_root{};
  std::optional<CompilerLogSettings> compiler_log{};
  std::optional<std::string> usb_helper_path{};
  std::optional<Source> catalog_source{};
  std::optional<LeaseSource> lease_source{};
  //! Where the compiler runtime's capability requests go; from the runtime
  //! service configuration.
  std::optional<Source> capability_source{};
  bool capability_source_configured = false;
  bool plugin_assets_present = false;
  //! The runtime's debug capability ("runtime.debug" in the status). No
  //! bootstrap setting turns it on yet.
  bool runtime_debug = false;
};

}  // namespace workspace::host
