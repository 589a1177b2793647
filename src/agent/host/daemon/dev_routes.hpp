// The developer API routes that make test data (only with the developer
// page on; otherwise 404 "not_found"): a recovery test session, and a
// synthetic three-turn conversation recorded without any provider program,
// forked at its last turn, for looking at the history views by hand.
#pragma once

#include "agent/host/runs/run_engine.hpp"
#include "platform/net/router.hpp"

namespace agent::host {

//! POST /api/dev/recovery-sessions: a codex session flagged recovery_test
//! with the title "恢复测试会话"; 409 "host_not_idle" while the host stops,
//! any run is live or any workspace gate is held.
platform::net::Handler dev_recovery_sessions_handler(RunServices services);

//! POST /api/dev/history-fixture: {"session_id","synthetic":true,
//! "model_called":false}; 409 "host_not_idle" while the host stops, a run is
//! unfinished or a scope is blocked. A failure in a later step leaves what
//! was recorded so far.
platform::net::Handler dev_history_fixture_handler(RunServices services);

}  // namespace agent::host
