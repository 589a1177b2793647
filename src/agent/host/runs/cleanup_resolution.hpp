// The user's way out of an unconfirmed clean-up: POST
// /api/workspaces/{id}/cleanup/resolve and POST
// /api/sessions/{id}/cleanup/resolve, two handlers over one core. The core
// declares the unfinished clean-ups of one workspace or one session done,
// after checking that none of the programs they recorded still runs (or
// without that check when forced), and drops the scope's entries from the
// unconfirmed clean-up registry.
//
// Runs still in progress are never candidates: their own end settles them,
// so a record never says "cleaned" while its program runs and a clean end
// leaves no block behind.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "agent/host/common/api_error.hpp"
#include "agent/host/runs/run_engine.hpp"
#include "agent/host/runs/startup_repairs.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"
#include "platform/net/router.hpp"

namespace agent::host {

//! The optional body of both routes: {"force": bool} or [bool]; null and
//! unknown members are refused.
struct ResolveCleanup {
  bool force = false;
};

platform::Result<ResolveCleanup> tag_invoke(platform::json::decode_tag<ResolveCleanup>, boost::json::value const& value);

//! Whose clean-ups a resolution covers.
struct CleanupScope {
  enum class Kind : std::uint8_t { workspace, session };
  Kind kind = Kind::workspace;
  std::string id;
};

struct ResolvedCleanups {
  //! Runs this call moved to 'cleaned'.
  std::int64_t resolved = 0;
  bool forced = false;
};

//! Refusals: 409 "cleanup_process_alive" (nothing written), 500
//! "point_storage_error" (listing or marking failed; the registry stays).
//! `gone` is the process test, `provider_processes_gone` in the daemon.
boost::asio::awaitable<std::expected<ResolvedCleanups, HostApiError>> resolve_unfinished_cleanups(
    RunServices services, CleanupScope scope, bool force,
    std::function<bool(std::uint32_t pid)> gone = provider_processes_gone);

platform::net::Handler resolve_workspace_cleanup_handler(RunServices services);
platform::net::Handler resolve_session_cleanup_handler(RunServices services);

}  // namespace agent::host
