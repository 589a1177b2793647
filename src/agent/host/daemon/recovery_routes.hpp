// The developer route that provokes a lost native session on a dedicated
// test conversation, so that its next run goes through the rebuild.
#pragma once

#include <memory>

#include "agent/host/common/state.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/net/router.hpp"

namespace agent::host {

//! POST /api/dev/sessions/{id}/simulate-missing: 200
//! {"native_files_untouched":true,"simulated":true} after the session's
//! active binding was superseded by one with a fresh random native id
//! (metadata {"simulation":true}); 404 "not_found" without the developer
//! UI; 409 "host_not_idle" while the host stops, holds a gate or has an
//! unconfirmed clean-up; 409 "dedicated_test_with_native_binding_required"
//! for a session that is not an active codex recovery-test session with a
//! native binding and no context reason, or any store failure.
platform::net::Handler simulate_missing_handler(std::shared_ptr<AgentHostState> state, platform::BlockingPool& pool);

}  // namespace agent::host
