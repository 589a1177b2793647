// Runs whose provider clean-up nobody confirmed: the one read of them, the
// process id a run recorded, and the one marking of those found gone. The
// start-up, the dispatcher's periodic re-check and the clean-up resolution
// all read and mark through these.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/point/store/point_store.hpp"
#include "platform/error.hpp"

namespace agent::point {

//! A run whose cleanup_status is 'unknown', 'pending' or 'cleaning'.
struct UnfinishedCleanup {
  std::string run_id;
  std::string session_id;
  std::optional<std::string> workspace_id;
  std::optional<std::string> process_ownership_json;
};

//! The unfinished clean-ups of the store's project scope, in row order.
platform::Result<std::vector<UnfinishedCleanup>> list_unfinished_cleanups(PointStore& store);

//! The same without the runs in `live_run_ids`: a run still in progress
//! settles its own clean-up when it ends.
platform::Result<std::vector<UnfinishedCleanup>> list_cleanup_candidates(
    PointStore& store, std::set<std::string, std::less<>> const& live_run_ids);

//! The member "pid" of a run's process_ownership_json when it is an
//! unsigned integer below 2^32; nothing for a NULL column, text that is not
//! a JSON object, a missing member or any other value.
std::optional<std::uint32_t> recorded_process_id(std::optional<std::string_view> ownership_json);

//! Marks the runs cleaned (cleanup_updated_at `now_millis`) where they are
//! still unfinished, in one transaction under `write_gate`; the rows changed.
platform::Result<std::int64_t> mark_cleanups_cleaned(PointStore& store, std::vector<std::string> const& run_ids,
                                                     std::int64_t now_millis);

}  // namespace agent::point

namespace agent::point {

//! One row of the clean-up candidate read, as the resolution routes name it.
using CleanupCandidate = UnfinishedCleanup;

}  // namespace agent::point
