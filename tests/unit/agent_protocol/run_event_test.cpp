// Exact texts of the run's own event records: which members are left out,
// which are written as null, and that every object is in name order.
#include <gtest/gtest.h>

#include "agent/protocol/run_event.hpp"
#include "platform/json.hpp"

namespace {

using namespace agent::protocol;

std::string text(RunEvent const& event) { return platform::json::write(run_event_to_json(event)); }

TEST(RunEventRecords, ExactTexts) {
  RunOutcome outcome;
  outcome.run_id = "r1";
  outcome.status = RunStatus::cancelled;
  outcome.pid = 42;
  outcome.stderr_bytes = 7;
  RunOutcome truncated = outcome;
  truncated.stderr_truncated = true;
  truncated.exit_code = -1;
  truncated.error = AdapterError{"spawn_failed", "spawn", {}, {}, {}, {}, {}, false, false};

  FailureDiagnostics bare;
  bare.execution_id = "e";
  bare.attempt = 1;
  bare.provider = Provider::claude_code;
  bare.phase = "process";
  bare.stderr_bytes = 3;
  bare.text = "died";
  FailureDiagnostics full = bare;
  full.provider_version = "2.1.319";
  full.error_code = "exit";
  full.exit_status = 1;
  full.truncated = true;

  run_event::Starting starting_with_command;
  starting_with_command.prompt = "p";
  starting_with_command.attachments = {"a1", "a2"};
  starting_with_command.retry_of = "r0";
  starting_with_command.question_response = boost::json::value{{"answers", boost::json::array{}}};
  starting_with_command.command = CommandSpec{"compact", "Compact", "compact", "builtin", std::nullopt, "compact"};

  struct Case {
    char const* name;
    RunEvent event;
    char const* expected;
  };
  std::vector<Case> const cases{
      {"finished, nothing else", run_event::Finished{},
       R"({"cleanup_confirmed":false,"error":null,"outcome":null,"status":"failed","type":"finished"})"},
      {"full starting, no attachments", run_event::Starting{"hi", std::nullopt, {}, std::nullopt, std::nullopt, false},
       R"({"attachments":[],"command":null,"continuation":false,"prompt":"hi","retry_of":null,"type":"starting"})"},
      {"full starting with everything", starting_with_command,
       R"({"attachments":["a1","a2"],"command":{"description":"Compact","kind":"compact","name":"compact","native_name":"compact","path":null,"source":"builtin"},"continuation":false,"prompt":"p","question_response":{"answers":[]},"retry_of":"r0","type":"starting"})"},
      {"short starting", run_event::StartingShort{"p", true}, R"({"continuation":true,"prompt":"p","type":"starting"})"},
      {"outcome without truncation",
       run_event::Finished{RunStatus::cancelled, outcome, std::nullopt, true, std::nullopt},
       R"({"cleanup_confirmed":true,"error":null,"outcome":{"direct_child_reaped":false,"error":null,"exit_code":null,"native_interrupt_confirmed":false,"pid":42,"process_group_signalled":false,"run_id":"r1","status":"cancelled","stderr_bytes":7},"status":"cancelled","type":"finished"})"},
      {"outcome truncated, bare diagnostics",
       run_event::Finished{RunStatus::provider_failed, truncated, std::nullopt, false, bare},
       R"({"cleanup_confirmed":false,"diagnostics":{"attempt":1,"execution_id":"e","phase":"process","provider":"claude_code","stderr_bytes":3,"text":"died","truncated":false},"error":null,"outcome":{"direct_child_reaped":false,"error":{"code":"spawn_failed","direct_child_reaped":false,"native_code":null,"native_message":null,"native_method":null,"phase":"spawn","pid":null,"process_group_signalled":false,"startup_stderr":null},"exit_code":-1,"native_interrupt_confirmed":false,"pid":42,"process_group_signalled":false,"run_id":"r1","status":"cancelled","stderr_bytes":7,"stderr_truncated":true},"status":"provider_failed","type":"finished"})"},
      {"full diagnostics", run_event::Finished{RunStatus::timed_out, std::nullopt, std::nullopt, false, full},
       R"({"cleanup_confirmed":false,"diagnostics":{"attempt":1,"error_code":"exit","execution_id":"e","exit_status":1,"phase":"process","provider":"claude_code","provider_version":"2.1.319","stderr_bytes":3,"text":"died","truncated":true},"error":null,"outcome":null,"status":"timed_out","type":"finished"})"},
      {"permission switch, bare", run_event::PermissionSwitch{"q", "auto", -2, "pending", std::nullopt, std::nullopt},
       R"({"permission_mode":"auto","request_id":"q","revision":-2,"status":"pending","type":"permission_switch"})"},
      {"permission switch, full", run_event::PermissionSwitch{"q", "auto", 3, "failed", "yolo", "refused"},
       R"({"error":"refused","native_mode":"yolo","permission_mode":"auto","request_id":"q","revision":3,"status":"failed","type":"permission_switch"})"},
      {"recovery batch, bare", run_event::RecoveryBatch{1, 3, "sent", std::nullopt, std::nullopt, std::nullopt},
       R"({"error":null,"index":1,"native_session_id":null,"prompt":null,"state":"sent","total":3,"type":"recovery_batch"})"},
      {"steering", run_event::Steering{"q", "go", "accepted"},
       R"({"prompt":"go","request_id":"q","status":"accepted","type":"steering"})"},
      {"steering requested", run_event::SteeringRequested{"q", "go"},
       R"({"prompt":"go","request_id":"q","type":"steering_requested"})"},
      {"response recorded", run_event::ResponseRecorded{"q", true},
       R"({"accepted":true,"request_id":"q","type":"response_recorded"})"},
      {"recovery started", run_event::RecoveryStarted{"native_session_missing"},
       R"({"reason":"native_session_missing","type":"recovery_started"})"},
      {"recovery accepted", run_event::RecoveryAccepted{}, R"({"type":"recovery_accepted"})"},
      {"stopping", run_event::Stopping{}, R"({"type":"stopping"})"},
      {"context compaction", run_event::ContextCompaction{"started"}, R"({"state":"started","type":"context_compaction"})"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text(c.event), c.expected);
  }
}

TEST(RunEventRecords, AdapterEventsAreEmbeddedSortedAndWithoutAbsentPayload) {
  AdapterEvent event;
  event.provider = Provider::opencode;
  event.run_id = "r";
  event.sequence = 9;
  event.data.kind = Activity{"thinking"};
  EXPECT_EQ(text(run_event::Adapter{event}),
            R"({"event":{"data":{"state":"thinking","type":"activity"},"provider":"opencode","run_id":"r","sequence":9},"type":"adapter"})");
  event.native_payload = boost::json::value{{"z", 1}, {"a", 2}};
  EXPECT_EQ(text(run_event::Adapter{event}),
            R"({"event":{"data":{"state":"thinking","type":"activity"},"native_payload":{"a":2,"z":1},"provider":"opencode","run_id":"r","sequence":9},"type":"adapter"})");
}

}  // namespace
