// The run's own event records: that a run is starting and with which input,
// that it was steered, that a permission switch was asked for, that a lost
// native session is being rebuilt, that it is stopping, that it finished and
// how. A `RunEvent` is only ever written (as a JSON object whose members are
// in ascending name order, the form stored and streamed), never read back.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/protocol/adapter_error.hpp"
#include "agent/protocol/event.hpp"

namespace agent::protocol {

//! How a run ended, as "finished" and its outcome write it.
enum class RunStatus { completed, provider_failed, cancelled, timed_out, failed };
std::string_view run_status_text(RunStatus status);

//! A slash command a provider offers.
struct CommandSpec {
  std::string name;
  std::string description;
  //! "help", "compact" or "skill".
  std::string kind;
  std::string source;
  std::optional<std::string> path;
  std::string native_name;
  friend bool operator==(CommandSpec const&, CommandSpec const&) = default;
};

//! How the provider process of a finished run ended.
struct RunOutcome {
  std::string run_id;
  RunStatus status = RunStatus::failed;
  std::optional<AdapterError> error;
  std::uint32_t pid = 0;
  std::optional<std::int32_t> exit_code;
  bool direct_child_reaped = false;
  bool process_group_signalled = false;
  std::uint64_t stderr_bytes = 0;
  //! Written only when true.
  bool stderr_truncated = false;
  bool native_interrupt_confirmed = false;
};

//! What a failed run leaves for the conversation's failure diagnostic.
struct FailureDiagnostics {
  std::string execution_id;
  std::uint32_t attempt = 0;
  Provider provider = Provider::codex;
  std::optional<std::string> provider_version;
  std::string phase;
  std::optional<std::string> error_code;
  std::optional<std::int32_t> exit_status;
  std::uint64_t stderr_bytes = 0;
  bool truncated = false;
  std::string text;
};

namespace run_event {

//! A run started from a submitted input.
struct Starting {
  std::string prompt;
  std::optional<boost::json::value> question_response;
  std::vector<std::string> attachments;
  std::optional<std::string> retry_of;
  std::optional<CommandSpec> command;
  bool continuation = false;
};
//! The short form: prompt and continuation flag only.
struct StartingShort {
  std::string prompt;
  bool continuation = false;
};
struct Adapter {
  AdapterEvent event;
};
struct Steering {
  std::string request_id;
  std::string prompt;
  std::string status;
};
struct SteeringRequested {
  std::string request_id;
  std::string prompt;
};
struct PermissionSwitch {
  std::string request_id;
  std::string permission_mode;
  std::int64_t revision = 0;
  std::string status;
  std::optional<std::string> native_mode;
  std::optional<std::string> error;
};
struct ResponseRecorded {
  std::string request_id;
  bool accepted = false;
};
struct RecoveryStarted {
  std::string reason;
};
struct RecoveryAccepted {};
struct RecoveryBatch {
  std::uint64_t index = 0;
  std::uint64_t total = 0;
  std::string state;
  std::optional<std::string> prompt;
  std::optional<std::string> native_session_id;
  std::optional<std::string> error;
};
struct Stopping {};
struct Finished {
  RunStatus status = RunStatus::failed;
  std::optional<RunOutcome> outcome;
  std::optional<AdapterError> error;
  bool cleanup_confirmed = false;
  std::optional<FailureDiagnostics> diagnostics;
};
struct ContextCompaction {
  std::string state;
};

}  // namespace run_event

using RunEvent = std::variant<run_event::Starting, run_event::StartingShort, run_event::Adapter, run_event::Steering,
                              run_event::SteeringRequested, run_event::PermissionSwitch, run_event::ResponseRecorded,
                              run_event::RecoveryStarted, run_event::RecoveryAccepted, run_event::RecoveryBatch,
                              run_event::Stopping, run_event::Finished, run_event::ContextCompaction>;

//! The stored form: "type" and the variant's members, every object sorted by
//! member name; optional members are left out or written as null as each
//! record says.
boost::json::value run_event_to_json(RunEvent const& event);

}  // namespace agent::protocol
