#include "agent/protocol/run_event.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value_from.hpp>

#include "platform/json.hpp"

namespace agent::protocol {

namespace bj = boost::json;

namespace {

template <class T>
bj::value or_null(std::optional<T> const& value) {
  if (!value) return nullptr;
  return bj::value(*value);
}

bj::value adapter_error_or_null(std::optional<AdapterError> const& error) {
  if (!error) return nullptr;
  return bj::value_from(*error);
}

bj::value command_json(CommandSpec const& command) {
  bj::object out;
  out["name"] = command.name;
  out["description"] = command.description;
  out["kind"] = command.kind;
  out["source"] = command.source;
  out["path"] = or_null(command.path);
  out["native_name"] = command.native_name;
  return out;
}

bj::value outcome_json(RunOutcome const& outcome) {
  bj::object out;
  out["run_id"] = outcome.run_id;
  out["status"] = run_status_text(outcome.status);
  out["error"] = adapter_error_or_null(outcome.error);
  out["pid"] = outcome.pid;
  out["exit_code"] = or_null(outcome.exit_code);
  out["direct_child_reaped"] = outcome.direct_child_reaped;
  out["process_group_signalled"] = outcome.process_group_signalled;
  out["stderr_bytes"] = outcome.stderr_bytes;
  if (outcome.stderr_truncated) out["stderr_truncated"] = true;
  out["native_interrupt_confirmed"] = outcome.native_interrupt_confirmed;
  return out;
}

bj::value diagnostics_json(FailureDiagnostics const& d) {
  bj::object out;
  out["execution_id"] = d.execution_id;
  out["attempt"] = d.attempt;
  out["provider"] = provider_id(d.provider);
  if (d.provider_version) out["provider_version"] = *d.provider_version;
  out["phase"] = d.phase;
  if (d.error_code) out["error_code"] = *d.error_code;
  if (d.exit_status) out["exit_status"] = *d.exit_status;
  out["stderr_bytes"] = d.stderr_bytes;
  out["truncated"] = d.truncated;
  out["text"] = d.text;
  return out;
}

struct Writer {
  bj::object& out;

  void operator()(run_event::Starting const& e) const {
    out["type"] = "starting";
    out["prompt"] = e.prompt;
    if (e.question_response) out["question_response"] = *e.question_response;
    bj::array attachments;
    for (auto const& id : e.attachments) attachments.emplace_back(id);
    out["attachments"] = std::move(attachments);
    out["retry_of"] = or_null(e.retry_of);
    out["command"] = e.command ? command_json(*e.command) : bj::value(nullptr);
    out["continuation"] = e.continuation;
  }
  void operator()(run_event::StartingShort const& e) const {
    out["type"] = "starting";
    out["prompt"] = e.prompt;
    out["continuation"] = e.continuation;
  }
  void operator()(run_event::Adapter const& e) const {
    out["type"] = "adapter";
    out["event"] = adapter_event_to_json(e.event);
  }
  void operator()(run_event::Steering const& e) const {
    out["type"] = "steering";
    out["request_id"] = e.request_id;
    out["prompt"] = e.prompt;
    out["status"] = e.status;
  }
  void operator()(run_event::SteeringRequested const& e) const {
    out["type"] = "steering_requested";
    out["request_id"] = e.request_id;
    out["prompt"] = e.prompt;
  }
  void operator()(run_event::PermissionSwitch const& e) const {
    out["type"] = "permission_switch";
    out["request_id"] = e.request_id;
    out["permission_mode"] = e.permission_mode;
    out["revision"] = e.revision;
    out["status"] = e.status;
    if (e.native_mode) out["native_mode"] = *e.native_mode;
    if (e.error) out["error"] = *e.error;
  }
  void operator()(run_event::ResponseRecorded const& e) const {
    out["type"] = "response_recorded";
    out["request_id"] = e.request_id;
    out["accepted"] = e.accepted;
  }
  void operator()(run_event::RecoveryStarted const& e) const {
    out["type"] = "recovery_started";
    out["reason"] = e.reason;
  }
  void operator()(run_event::RecoveryAccepted const&) const { out["type"] = "recovery_accepted"; }
  void operator()(run_event::RecoveryBatch const& e) const {
    out["type"] = "recovery_batch";
    out["index"] = e.index;
    out["total"] = e.total;
    out["state"] = e.state;
    out["prompt"] = or_null(e.prompt);
    out["native_session_id"] = or_null(e.native_session_id);
    out["error"] = or_null(e.error);
  }
  void operator()(run_event::Stopping const&) const { out["type"] = "stopping"; }
  void operator()(run_event::Finished const& e) const {
    out["type"] = "finished";
    out["status"] = run_status_text(e.status);
    out["outcome"] = e.outcome ? outcome_json(*e.outcome) : bj::value(nullptr);
    out["error"] = adapter_error_or_null(e.error);
    out["cleanup_confirmed"] = e.cleanup_confirmed;
    if (e.diagnostics) out["diagnostics"] = diagnostics_json(*e.diagnostics);
  }
  void operator()(run_event::ContextCompaction const& e) const {
    out["type"] = "context_compaction";
    out["state"] = e.state;
  }
};

}  // namespace

std::string_view run_status_text(RunStatus status) {
  switch (status) {
    case RunStatus::completed: return "completed";
    case RunStatus::provider_failed: return "provider_failed";
    case RunStatus::cancelled: return "cancelled";
    case RunStatus::timed_out: return "timed_out";
    case RunStatus::failed: return "failed";
  }
  return "failed";
}

bj::value run_event_to_json(RunEvent const& event) {
  bj::object out;
  std::visit(Writer{out}, event);
  return platform::json::sorted(std::move(out));
}

}  // namespace agent::protocol
