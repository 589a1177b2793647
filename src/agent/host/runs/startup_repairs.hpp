// What the host start-up settles that an earlier process left behind, after
// the store has opened: runs whose provider clean-up was never confirmed, and
// queued inputs caught in flight. Blocking (store, signals): run on the pool.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/host/common/gate_state.hpp"
#include "agent/point/store/point_store.hpp"
#include "platform/error.hpp"

namespace agent::host {

//! The member "pid" of a run's process_ownership_json when it is an
//! unsigned integer below 2^32; nothing for a NULL column, text that is not
//! a JSON object, a missing member or any other value.
std::optional<std::uint32_t> recorded_pid(std::optional<std::string_view> ownership_json);

//! Whether a recorded provider process and its group are gone
//! (`platform::process::recorded_program_gone`: a zombie counts as gone, a
//! provider child leads its own group and what it started may outlive it).
bool provider_processes_gone(std::uint32_t pid);

//! Marks the runs whose cleanup_status is unknown, pending or cleaning as
//! cleaned when their recorded processes are gone (`gone` decides; the real
//! test by default), in one transaction under the write gate with `now_millis`
//! as cleanup_updated_at. Returns the others as unconfirmed clean-ups, the
//! later row replacing an earlier one of the same key.
platform::Result<UnconfirmedCleanups> settle_stale_cleanups(
    point::PointStore& store, std::int64_t now_millis,
    std::function<bool(std::uint32_t pid)> const& gone = provider_processes_gone);

//! Pauses the queued inputs of active sessions left queued, dispatching,
//! steering or paused while editing: error "steer_outcome_unknown" for a
//! steering one, "host_restarted" for the rest, revision + 1. Under the
//! write gate.
platform::Result<void> pause_inflight_queued_inputs(point::PointStore& store);

}  // namespace agent::host
