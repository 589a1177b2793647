// The stored side of a live permission switch: the run row's requested and
// effective mode with the switch's revision, and the confirmed mode written
// to the session when its provider selection did not change meanwhile.
#pragma once

#include <cstdint>
#include <string_view>

#include "agent/point/store/point_store.hpp"
#include "platform/error.hpp"

namespace agent::point {

//! "UPDATE runs SET permission_requested=?,permission_revision=? WHERE id=?"
//! under the write gate.
platform::Result<void> record_run_permission_request(PointStore& store, std::string_view run_id,
                                                     std::string_view mode, std::int64_t revision);

//! "UPDATE runs SET permission_effective=?,permission_revision=? WHERE id=?"
//! under the write gate.
platform::Result<void> record_run_permission_effective(PointStore& store, std::string_view run_id,
                                                       std::string_view mode, std::int64_t revision);

//! Writes a confirmed mode to the session (provider revision + 1) when the
//! session's provider takes the mode and its provider revision is still
//! `expected_provider_revision`; false when it was not written for any
//! reason (a store failure included).
bool persist_session_permission_mode(PointStore& store, std::string_view session_id, std::string_view mode,
                                     std::int64_t expected_provider_revision);

}  // namespace agent::point
