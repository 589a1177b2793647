#include "agent/host/runs/run_engine.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <deque>
#include <span>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/adapter/common/image_input.hpp"
#include "agent/adapter/provider_session.hpp"
#include "agent/adapter/common/redaction.hpp"
#include "agent/host/providers/provider_availability.hpp"
#include "agent/host/runs/run_context.hpp"
#include "agent/host/runs/run_control.hpp"
#include "agent/host/common/scope_lease.hpp"
#include "agent/host/runs/summary_worker.hpp"
#include "agent/point/records/projection.hpp"
#include "agent/point/records/runs.hpp"
#include "agent/point/records/sessions.hpp"
#include "agent/protocol/event.hpp"
#include "agent/protocol/json_members.hpp"
#include "agent/protocol/provider.hpp"
#include "agent/protocol/question.hpp"
#include "agent/protocol/skill_tools.hpp"
#include "agent/protocol/text.hpp"
#include "platform/crypto.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"
#include "platform/memory.hpp"
#include "platform/race.hpp"

namespace agent::host {

namespace asio = boost::asio;
namespace bj = boost::json;
using platform::Result;
using protocol::AdapterError;
using protocol::RunStatus;
using adapter::PermissionSwitchOutcome;

//! How long the end of a run waits for steer and switch waits still open.
constexpr std::chrono::seconds kControlDrainBound{5};

// ---- the run's live state --------------------------------------------------------------

void RunEventLog::push(std::uint64_t sequence, std::string envelope) {
  total_bytes += envelope.size();
  entries.emplace_back(sequence, std::move(envelope));
  while (entries.size() > kRunLogEntryLimit || (total_bytes > kRunLogByteLimit && entries.size() > 1)) {
    total_bytes -= entries.front().second.size();
    entries.pop_front();
  }
}

void RunEventLog::drop_entries() {
  std::deque<std::pair<std::uint64_t, std::string>>().swap(entries);
  total_bytes = 0;
}

void LiveRunState::close_control() {
  auto drop_all = [](auto& channel) {
    channel.closed = true;
    auto waiting = std::move(channel.queue);
    channel.queue.clear();
    for (auto& command : waiting) {
      if (command.reply) command.reply->drop();
    }
  };
  drop_all(steer_channel);
  drop_all(approval_channel);
  drop_all(question_channel);
  drop_all(switch_channel);
  bump_control();
}

void RunEventLog::close() {
  closed = true;
  pending_approvals.clear();
  pending_questions.clear();
}

std::shared_ptr<LiveRunState> new_live_run(std::string session_id, std::optional<std::string> workspace_id,
                                      std::string request_id, std::string prompt,
                                      std::shared_ptr<point::PointStore> store,
                                      std::optional<protocol::CommandSpec> command,
                                      std::vector<protocol::CommandSpec> skills, std::string permission_mode) {
  auto live = std::make_shared<LiveRunState>();
  live->run_id = platform::crypto::uuid_v4();
  live->session_id = std::move(session_id);
  live->workspace_id = std::move(workspace_id);
  live->request_id = std::move(request_id);
  live->prompt = std::move(prompt);
  live->store = std::move(store);
  live->assistant_text = std::make_shared<point::AssistantTextCache>();
  live->command = std::move(command);
  live->skills = std::move(skills);
  live->permission.startup_mode = permission_mode;
  live->permission_mode = std::move(permission_mode);
  return live;
}

void prune_finished_live_runs(GateState& gates, std::string_view current_run_id) {
  auto finished = [&](LiveRunEntry const& entry) {
    return entry.run_id != current_run_id && !gates.unfinished_runs.contains(entry.run_id);
  };
  auto count = static_cast<std::size_t>(std::count_if(gates.live_runs.begin(), gates.live_runs.end(), finished));
  for (auto it = gates.live_runs.begin(); count > kFinishedLiveRunsKept && it != gates.live_runs.end();) {
    if (finished(*it)) {
      it = gates.live_runs.erase(it);
      --count;
    } else {
      ++it;
    }
  }
  // The envelopes of every finished run, the newest kept first.
  std::uint64_t kept = 0;
  for (auto it = gates.live_runs.rbegin(); it != gates.live_runs.rend(); ++it) {
    if (it->live == nullptr || gates.unfinished_runs.contains(it->run_id)) continue;
    LiveRunState& run = *it->live;
    auto const bytes = run.log.total_bytes;
    if (bytes == 0) continue;
    if (kept + bytes <= kFinishedRunLogBytesKept) {
      kept += bytes;
      continue;
    }
    if (auto guard = run.log_mutex.try_lock()) run.log.drop_entries();
  }
}

void register_live_run(GateState& gates, std::shared_ptr<LiveRunState> const& live) {
  gates.unfinished_runs.insert(live->run_id);
  LiveRunEntry entry;
  entry.run_id = live->run_id;
  entry.session_id = live->session_id;
  entry.workspace_id = live->workspace_id;
  entry.live = live;
  gates.live_runs.push_back(std::move(entry));
  // The shutdown asks every run gate to stop and waits for it to finish.
  RunGate gate;
  gate.owner = gates.owner;
  gate.session_id = live->session_id;
  gate.workspace_id = live->workspace_id;
  gate.stop = live->cancel;
  gate.finished = live->task_done;
  gates.run_gates.push_back(std::move(gate));
  ++gates.hold_count;
  prune_finished_live_runs(gates, live->run_id);
  // The shutdown already asked every registered run to stop: one that
  // registers later stops at once.
  if (gates.stopping) live->cancel->set();
}

namespace {

//! The run is no longer in progress; its gate is given back.
void unregister_live_run(GateState& gates, LiveRunState const& live) {
  if (gates.unfinished_runs.erase(live.run_id) == 0) return;
  std::erase_if(gates.run_gates, [&](RunGate const& gate) { return gate.finished == live.task_done; });
  if (gates.hold_count > 0) --gates.hold_count;
  prune_finished_live_runs(gates, live.run_id);
}

}  // namespace

asio::awaitable<std::shared_ptr<LiveRunState>> find_live_run(AgentHostState& state, std::string run_id) {
  auto guard = co_await state.gate_state.mutex.lock();
  for (auto const& entry : state.gate_state.live_runs) {
    if (entry.run_id == run_id) co_return entry.live;
  }
  co_return nullptr;
}

// ---- recording -------------------------------------------------------------------------

namespace {

using protocol::detail::member_of;
using protocol::detail::text_or_empty;

//! The adapter event's data of an "adapter" record, when it is an object.
bj::value const* adapter_data(bj::value const& value) {
  if (text_or_empty(&value, "type") != "adapter") return nullptr;
  auto const* data = member_of(member_of(&value, "event"), "data");
  return data != nullptr && data->is_object() ? data : nullptr;
}

//! Pending questions follow the recorded events; approvals are the drive
//! loop's. True when the pending questions changed.
bool track_questions(RunEventLog& log, bj::value const& value) {
  auto const* data = adapter_data(value);
  if (data == nullptr) return false;
  std::string_view const type = text_or_empty(data, "type");
  std::string const request_id(text_or_empty(data, "request_id"));
  if (request_id.empty()) return false;
  if (type == "question_requested") {
    log.pending_questions.insert_or_assign(request_id, *data);
    return true;
  }
  if (type == "question_resolved" || type == "question_expired") return log.pending_questions.erase(request_id) != 0;
  return false;
}

//! `record` in its stored form.
bj::value stored_record(RunEventInput record) {
  if (auto* value = std::get_if<bj::value>(&record)) return std::move(*value);
  return protocol::run_event_to_json(std::get<protocol::RunEvent>(record));
}

bool is_finished_record(RunEventInput const& record) {
  if (auto const* value = std::get_if<bj::value>(&record)) return text_or_empty(value, "type") == "finished";
  return std::holds_alternative<protocol::run_event::Finished>(std::get<protocol::RunEvent>(record));
}

//! One envelope of the run's log as written, and the event data it holds.
struct WrittenEnvelope {
  bj::value data;
  std::string text;
};

//! `envelope` (its data and store members set) completed with the run's
//! members and written, without spare room: the log's bounds count its
//! size. The data is taken back out of it, not copied.
WrittenEnvelope write_run_envelope(bj::object envelope, std::string const& instance_id, std::string const& run_id,
                                   std::uint64_t sequence) {
  envelope["instance_id"] = instance_id;
  envelope["run_id"] = run_id;
  envelope["sequence"] = sequence;
  WrittenEnvelope written;
  written.text = platform::json::write_sorted(envelope);
  written.text.shrink_to_fit();
  written.data = std::move(envelope["data"]);
  return written;
}

}  // namespace

asio::awaitable<Result<void>> record_run_event(LiveRunState& live, std::string instance_id, std::vector<RunEventInput> batch,
                                               platform::BlockingPool& pool) {
  if (batch.empty()) co_return Result<void>{};
  auto guard = co_await live.log_mutex.lock();
  // Whatever comes after the run's end is dropped.
  if (live.log.closed) co_return Result<void>{};

  std::uint64_t const first = live.log.last_sequence + 1;
  std::size_t const count = batch.size();
  bool const finishing = is_finished_record(batch.back());

  // The stored envelopes, each with its event's data (kept for the pending
  // questions below).
  std::vector<WrittenEnvelope> written;
  if (live.store) {
    // The events' stored form and their envelopes are written on the pool
    // with the append: an event of tens of megabytes takes a while to copy
    // and write, not on the state thread.
    std::function<Result<std::vector<WrittenEnvelope>>()> append =
        [store = live.store, run_id = live.run_id, instance_id, first, batch = std::move(batch),
         text = live.assistant_text]() mutable -> Result<std::vector<WrittenEnvelope>> {
      std::vector<point::BatchEvent> items;
      items.reserve(batch.size());
      for (std::size_t i = 0; i < batch.size(); ++i) {
        items.push_back(point::BatchEvent{static_cast<std::int64_t>(first + i), stored_record(std::move(batch[i]))});
      }
      batch.clear();
      auto recorded = point::append_run_event(*store, run_id, std::move(items), text.get());
      if (!recorded) return platform::fail(std::move(recorded.error()));
      std::vector<WrittenEnvelope> envelopes;
      envelopes.reserve(recorded->size());
      for (auto& row : *recorded) {
        bj::object envelope;
        envelope["data"] = std::move(row.data);
        envelope["event_id"] = row.event_id;
        envelope["point_type"] = row.point_type;
        envelope["schema_version"] = row.schema_version;
        envelope["timestamp"] = row.timestamp;
        envelopes.push_back(write_run_envelope(std::move(envelope), instance_id, run_id, static_cast<std::uint64_t>(row.sequence)));
      }
      return envelopes;
    };
    // Once handed to the store the append and the log's bookkeeping below
    // both happen: a handler cancelled here (its client left) would leave a
    // committed row the log never counted.
    std::optional<Result<std::vector<WrittenEnvelope>>> appended;
    auto appending = platform::result_into(pool.run(std::move(append)), appended);
    co_await platform::run_to_end(std::move(appending));
    if (!*appended) co_return platform::fail(std::move(appended->error()));
    // One envelope per event: a batch is stored whole or not at all.
    written = std::move(**appended);
  } else {
    written.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      bj::object envelope;
      envelope["data"] = stored_record(std::move(batch[i]));
      written.push_back(write_run_envelope(std::move(envelope), instance_id, live.run_id, first + i));
    }
  }

  bool questions_changed = false;
  for (std::size_t i = 0; i < count; ++i) {
    if (track_questions(live.log, written[i].data)) questions_changed = true;
    live.log.push(first + i, std::move(written[i].text));
  }
  live.log.last_sequence = first + count - 1;
  if (finishing) {
    live.log.close();
    live.drop_question_waiters();
  }
  // The view copies the pending maps: only when they or the flag changed.
  if (questions_changed || finishing) live.publish_log_view();
  live.publish_sequence();
  co_return Result<void>{};
}

asio::awaitable<Result<void>> poll_append_run_event(LiveRunState& live, std::string instance_id, protocol::RunEvent event,
                                                    platform::BlockingPool& pool) {
  std::vector<RunEventInput> batch;
  batch.push_back(std::move(event));
  co_return co_await record_run_event(live, std::move(instance_id), std::move(batch), pool);
}

// ---- the end of a run ------------------------------------------------------------------

std::string keep_diagnostics_tail(std::string_view text, std::uint64_t limit, bool& cut) {
  cut = false;
  if (text.size() <= limit) return std::string(text);
  cut = true;
  std::size_t start = text.size() - static_cast<std::size_t>(limit);
  // Forward to the next character boundary: never half a character.
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  return std::string(text.substr(start));
}

asio::awaitable<protocol::FailureDiagnostics> compose_failure_diagnostics(
    LiveRunState& live, RunStatus outcome, std::optional<CloseReport> const& report,
    std::optional<AdapterError> const& error, protocol::Provider provider,
    std::optional<std::string> provider_version) {
  protocol::FailureDiagnostics diagnostics;
  diagnostics.execution_id = live.run_id;
  diagnostics.provider = provider;
  diagnostics.provider_version = std::move(provider_version);
  if (error) {
    diagnostics.phase = error->phase;
    diagnostics.error_code = error->code;
  } else if (report && report->run.error) {
    diagnostics.phase = report->run.error->phase;
  } else {
    diagnostics.phase = outcome == RunStatus::provider_failed ? "native" : outcome == RunStatus::timed_out ? "run"
                                                                                                           : "close";
  }
  if (report) {
    diagnostics.exit_status = report->run.exit_code;
    diagnostics.stderr_bytes = report->run.stderr_bytes;
  }
  std::string text = report ? report->stderr_text : std::string();
  text += "\n";
  if (error) text += adapter::adapter_error_display(*error);
  text = adapter::redact_diagnostic_text(text);

  auto guard = co_await live.diagnostics_mutex.lock();
  diagnostics.attempt = std::max<std::uint32_t>(live.attempt, 1);
  std::uint64_t const used = live.diagnostics_bytes;
  std::uint64_t const room = used >= kRunDiagnosticsLimit ? 0 : kRunDiagnosticsLimit - used;
  bool cut = false;
  diagnostics.text = keep_diagnostics_tail(text, room, cut);
  diagnostics.truncated = cut;
  std::uint64_t const kept = diagnostics.text.size();
  live.diagnostics_bytes =
      used > std::numeric_limits<std::uint64_t>::max() - kept ? std::numeric_limits<std::uint64_t>::max() : used + kept;
  co_return diagnostics;
}

namespace {

//! The run's end for its watchers: log closed (and retired), status 1, the
//! sequence watch moved once more; then the heap trimmed on the pool.
asio::awaitable<void> close_live_state(platform::BlockingPool& pool, LiveRunState& live, bool retired) {
  {
    auto guard = co_await live.log_mutex.lock();
    live.log.close();
    if (retired) live.log.retired = true;
    live.publish_log_view();
    live.drop_question_waiters();
    live.close_control();
    // No append follows: what the run's rows still lack is written (a run
    // that ended without its "finished" event), then they are the table's.
    if (live.assistant_text) {
      std::function<void()> close = [store = live.store, text = live.assistant_text] {
        point::close_text_cache(store.get(), *text);
      };
      co_await pool.run(std::move(close));
    }
  }
  live.status = 1;
  live.status_changed.notify_all();
  live.publish_sequence();
  // What the run's appends freed on the pool's threads goes back now, not
  // when those threads next grow their heaps. The trim blocks for a few
  // milliseconds on a large heap: not on the state thread, and not before
  // the watchers hear of the end.
  pool.post([] { platform::release_free_memory(); });
}

asio::awaitable<std::optional<std::string>> detected_version(AgentHostState& state, protocol::Provider provider) {
  auto guard = co_await state.provider_detection_lock.lock();
  for (auto const& entry : state.provider_detection.entries) {
    if (entry.provider == provider && !entry.version.empty()) co_return entry.version;
  }
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<void> retire_live_run(RunServices services, std::shared_ptr<LiveRunState> live) {
  auto& state = *services.state;
  {
    auto guard = co_await state.gate_state.mutex.lock();
    state.gate_state.storage_failed = true;
    state.gate_state.retired_runs.push_back(
        RetiredRun{live->run_id, live->session_id, live->workspace_id, live->cleanup_confirmed.value_or(false)});
    unregister_live_run(state.gate_state, *live);
  }
  co_await close_live_state(*services.pool, *live, true);
}

asio::awaitable<void> finish_run(RunServices services, std::shared_ptr<LiveRunState> live,
                                 std::optional<CloseReport> report, std::optional<AdapterError> error,
                                 bool cleanup_confirmed) {
  auto& state = *services.state;
  auto& pool = *services.pool;

  // 1. The outcome.
  RunStatus outcome = RunStatus::failed;
  if (report) {
    outcome = report->outcome;
  } else if (error && error->code == "cancelled") {
    outcome = RunStatus::cancelled;
  }

  // 2. Diagnostics of a failure.
  std::optional<protocol::FailureDiagnostics> diagnostics;
  if (outcome == RunStatus::provider_failed || outcome == RunStatus::timed_out || outcome == RunStatus::failed) {
    protocol::Provider provider = live->provider.value_or(protocol::Provider::claude_code);
    if (!live->provider && live->store) {
      std::function<Result<point::RunRecord>()> read = [store = live->store, id = live->run_id] {
        return point::read_run_record(*store, id);
      };
      auto run = co_await pool.run(std::move(read));
      if (run) {
        if (auto parsed = protocol::parse_provider(run->provider)) provider = *parsed;
      }
    }
    auto version = co_await detected_version(state, provider);
    auto composed = co_await compose_failure_diagnostics(*live, outcome, report, error, provider, std::move(version));
    diagnostics = std::move(composed);
  }

  // 3. A process group not confirmed gone keeps its key busy.
  if (!cleanup_confirmed) {
    auto guard = co_await state.gate_state.mutex.lock();
    record_unconfirmed_cleanup(state.gate_state.unconfirmed_cleanups,
                               UnconfirmedCleanup{live->workspace_id, live->session_id, live->run_id});
  }

  // 4. The session's queued inputs wait for the user after a run that did
  //    not complete.
  if (outcome != RunStatus::completed && live->store) {
    std::function<Result<void>()> pause = [store = live->store, session = live->session_id] {
      return point::pause_queue_after_failure(*store, "previous_run_not_completed", std::string_view(session));
    };
    auto paused = co_await pool.run(std::move(pause));
    if (!paused) {
      auto guard = co_await state.gate_state.mutex.lock();
      state.gate_state.storage_failed = true;
    }
  }

  // 5. The "finished" event; its projection gives the run its end status.
  protocol::run_event::Finished finished;
  finished.status = outcome;
  finished.error = error;
  finished.cleanup_confirmed = cleanup_confirmed;
  finished.diagnostics = std::move(diagnostics);
  if (report) {
    finished.outcome = report->run;
    finished.outcome->status = outcome;
    if (!finished.error) finished.error = report->run.error;
  }
  auto appended = co_await poll_append_run_event(*live, state.instance_id, std::move(finished), pool);
  if (!appended) {
    if (state.notice) state.notice("agent_run_finish_failed run_id=" + live->run_id + ": " + appended.error().code);
    co_await retire_live_run(services, live);
    co_return;
  }

  // 7-8.
  {
    auto guard = co_await state.gate_state.mutex.lock();
    unregister_live_run(state.gate_state, *live);
  }
  co_await close_live_state(*services.pool, *live, false);
  // Its background summary; never waits (a full queue drops it).
  queue_summary_job(state, live->run_id);

  // 9. The dispatcher may start the session's next input.
  if (cleanup_confirmed) {
    auto guard = co_await state.gate_state.mutex.lock();
    if (!state.gate_state.storage_failed) state.raise_queue_notification();
  }
}

// ---- the run task ----------------------------------------------------------------------

asio::awaitable<protocol::AdapterResult<PreparedRunSession>> prepare_run_session(
    RunServices services, std::shared_ptr<LiveRunState> live, std::optional<std::string> native_session_id,
    std::optional<adapter::McpServerRef> mcp_server) {
  co_return co_await prepare_run_context(std::move(services), std::move(live), std::move(native_session_id),
                                         std::move(mcp_server));
}

bool merge_delta(protocol::AdapterEvent& last, protocol::AdapterEvent const& next) {
  auto merge = [](std::string& into, std::string const& from) {
    if (into.size() + from.size() > kMergedDeltaBytes) return false;
    into += from;
    return true;
  };
  if (auto* into = std::get_if<protocol::ToolOutputDelta>(&last.data.kind)) {
    auto const* from = next.data.get_if<protocol::ToolOutputDelta>();
    if (from == nullptr || from->native_item_id != into->native_item_id) return false;
    return merge(into->text, from->text);
  }
  if (auto* into = std::get_if<protocol::TextDelta>(&last.data.kind)) {
    auto const* from = next.data.get_if<protocol::TextDelta>();
    if (from == nullptr || from->native_message_id != into->native_message_id ||
        from->native_part_id != into->native_part_id) {
      return false;
    }
    return merge(into->text, from->text);
  }
  return false;
}

namespace {

using protocol::AdapterEvent;

bool is_batched(AdapterEvent const& event) {
  return event.data.get_if<protocol::TextDelta>() != nullptr || event.data.get_if<protocol::ToolOutputDelta>() != nullptr;
}

RunEventInput adapter_record(AdapterEvent event) {
  return protocol::RunEvent{protocol::run_event::Adapter{std::move(event)}};
}

//! Waits for the drive loop's next ready source: an event (or the end of
//! the events), the cancel signal while it is watched, the batch deadline
//! while a batch waits.
asio::awaitable<void> wait_control_change(std::shared_ptr<LiveRunState> live, std::uint64_t seen) {
  while (live->control_version == seen) co_await live->control_changed.wait();
}

asio::awaitable<void> wait_sources(adapter::ProviderSession& session, std::shared_ptr<LiveRunState> live,
                                   std::shared_ptr<platform::Latch> cancel, bool watch_cancel,
                                   std::optional<platform::Clock::time_point> deadline,
                                   std::shared_ptr<platform::Clock> clock) {
  if (session.event_ready()) co_return;
  auto ready = session.wait_event_ready();
  // A command or a finished steer or switch wait bumps the control version.
  auto const seen = live->control_version;
  auto control = wait_control_change(live, seen);
  if (watch_cancel && deadline) {
    auto cancelled = cancel->wait();
    auto due = clock->wait_until(*deadline);
    (void)co_await platform::race(std::move(ready), std::move(control), std::move(cancelled), std::move(due));
  } else if (watch_cancel) {
    auto cancelled = cancel->wait();
    (void)co_await platform::race(std::move(ready), std::move(control), std::move(cancelled));
  } else if (deadline) {
    auto due = clock->wait_until(*deadline);
    (void)co_await platform::race(std::move(ready), std::move(control), std::move(due));
  } else {
    (void)co_await platform::race(std::move(ready), std::move(control));
  }
}

//! Steer and switch waits that the loop spawned, and what they gave. A
//! wait's end moves the control version in the same step as the counts, so
//! a loop that saw the counts and then waits on the version misses no end.
struct ControlTasks {
  std::size_t steers_in_flight = 0;
  std::size_t switches_in_flight = 0;
  std::deque<std::pair<RunSteerCommand, protocol::AdapterResult<void>>> steers_done;
  std::deque<std::pair<RunPermissionSwitchCommand, PermissionSwitchOutcome>> switches_done;
  //! The slots of the waits in flight (and of some ended ones, until the
  //! next wait starts), so that the end of the run can give up on them.
  std::vector<std::shared_ptr<adapter::CommandReply>> steer_slots;
  std::vector<std::shared_ptr<adapter::SwitchReply>> switch_slots;

  template <class Reply>
  static void keep_slot(std::vector<std::shared_ptr<Reply>>& slots, std::shared_ptr<Reply> const& slot) {
    std::erase_if(slots, [](auto const& held) { return held->value.has_value() || held->dropped; });
    slots.push_back(slot);
  }
  //! Drops every slot still unanswered: its wait ends with an unknown outcome.
  void drop_slots() {
    for (auto& slot : steer_slots) slot->drop();
    for (auto& slot : switch_slots) slot->drop();
    steer_slots.clear();
    switch_slots.clear();
  }
};

asio::awaitable<void> wait_steer_task(std::shared_ptr<ControlTasks> tasks, std::shared_ptr<LiveRunState> live,
                                      RunSteerCommand request, std::shared_ptr<adapter::CommandReply> slot) {
  auto outcome = co_await await_steer_reply(std::move(slot));
  --tasks->steers_in_flight;
  tasks->steers_done.emplace_back(std::move(request), std::move(outcome));
  live->bump_control();
}

asio::awaitable<void> wait_switch_task(std::shared_ptr<ControlTasks> tasks, std::shared_ptr<LiveRunState> live,
                                       RunPermissionSwitchCommand request, std::shared_ptr<adapter::SwitchReply> slot) {
  auto outcome = co_await await_permission_switch_reply(std::move(slot));
  --tasks->switches_in_flight;
  tasks->switches_done.emplace_back(std::move(request), std::move(outcome));
  live->bump_control();
}

//! Starts the wait for a steer handed on (or refused at once).
void spawn_steer_wait(asio::any_io_executor const& executor, std::shared_ptr<ControlTasks> const& tasks,
                      std::shared_ptr<LiveRunState> const& live, RunSteerCommand request,
                      std::shared_ptr<adapter::CommandReply> slot) {
  ++tasks->steers_in_flight;
  ControlTasks::keep_slot(tasks->steer_slots, slot);
  asio::co_spawn(executor, wait_steer_task(tasks, live, std::move(request), std::move(slot)), asio::detached);
}

void spawn_switch_wait(asio::any_io_executor const& executor, std::shared_ptr<ControlTasks> const& tasks,
                       std::shared_ptr<LiveRunState> const& live, RunPermissionSwitchCommand request,
                       std::shared_ptr<adapter::SwitchReply> slot) {
  ++tasks->switches_in_flight;
  ControlTasks::keep_slot(tasks->switch_slots, slot);
  asio::co_spawn(executor, wait_switch_task(tasks, live, std::move(request), std::move(slot)), asio::detached);
}

asio::awaitable<void> wait_slot_answer(std::shared_ptr<adapter::CommandReply> slot) {
  while (!slot->value && !slot->dropped) co_await slot->done.wait();
}

//! Waits for `slot` until `due` on `clock`: false when the bound came first.
asio::awaitable<bool> wait_slot_until(std::shared_ptr<adapter::CommandReply> slot,
                                      std::shared_ptr<platform::Clock> clock, platform::Clock::time_point due) {
  if (slot->value || slot->dropped) co_return true;
  auto answered = wait_slot_answer(slot);
  auto timing = clock->wait_until(due);
  (void)co_await platform::race(std::move(answered), std::move(timing));
  co_return slot->value.has_value() || slot->dropped;
}

//! Delivers a question or approval answer handed to the session (`handed`:
//! the refusal the hand-over gave at once, if any) and tells the caller
//! (`reply`) how it went. Past `due` the program's state is unknown: the run
//! stops and the reply is dropped. A slot dropped unanswered is
//! `unknown`, which stops the run too when `stop_on_unknown`.
asio::awaitable<void> deliver_answer(adapter::ProviderSession& session, bool& cancelled,
                                     protocol::AdapterResult<void> handed,
                                     std::shared_ptr<adapter::CommandReply> slot,
                                     std::shared_ptr<adapter::CommandReply> reply,
                                     std::shared_ptr<platform::Clock> clock, platform::Clock::time_point due,
                                     AdapterError unknown, bool stop_on_unknown) {
  if (!handed) slot->answer(std::unexpected(std::move(handed.error())));
  bool const in_time = co_await wait_slot_until(slot, clock, due);
  if (!in_time) {
    session.signal_stop();
    cancelled = true;
    if (reply) reply->drop();
    co_return;
  }
  std::string const unknown_code = unknown.code;
  protocol::AdapterResult<void> outcome =
      slot->value ? std::move(*slot->value) : protocol::AdapterResult<void>(std::unexpected(std::move(unknown)));
  if (stop_on_unknown && !outcome && outcome.error().code == unknown_code) {
    session.signal_stop();
    cancelled = true;
  }
  if (reply) reply->answer(std::move(outcome));
}

//! The answer's question is open and the answers fit its fields.
bool question_fits(RunLogView const& view, RunQuestionCommand const& request) {
  auto found = view.pending_questions.find(request.request_id);
  if (found == view.pending_questions.end()) return false;
  auto const* data = found->second.if_object();
  auto const* type = data == nullptr ? nullptr : data->if_contains("type");
  if (type == nullptr || !type->is_string() || type->get_string() != "question_requested") return false;
  auto const* fields = data->if_contains("fields");
  std::vector<protocol::QuestionField> decoded;
  if (fields != nullptr) {
    auto parsed = platform::json::decode<std::vector<protocol::QuestionField>>(*fields);
    if (!parsed) return false;
    decoded = std::move(*parsed);
  }
  protocol::QuestionAnswer answer{request.answers, request.cancelled};
  return protocol::validate_answer_object(answer, std::span<protocol::QuestionField const>(decoded));
}

bj::value media_error(std::string_view type, std::string_view error) {
  bj::object metadata;
  metadata["type"] = type;
  metadata["error"] = error;
  return bj::value(std::move(metadata));
}

protocol::ContentBlock unknown_block(std::string_view type, std::string_view error) {
  return protocol::ContentBlock{protocol::block::Unknown{media_error(type, error)}};
}

//! Base64 text too long to decode within the attachment limit: never
//! decoded.
bool encoded_over_attachment_limit(std::string_view data) {
  return data.size() > (point::kAttachmentByteLimit / 3 + 1) * 4;
}

//! The name every image of the agent's is stored under.
constexpr std::string_view kAgentImageName = "agent-image";

//! An image of the agent's, checked as an uploaded one is (its format
//! from the signature, its dimensions from the headers) and stored as an
//! attachment of the session; the decoding and the check run on the pool.
asio::awaitable<protocol::ContentBlock> store_agent_image(RunServices services, LiveRunState& live,
                                                          std::string const& data) {
  if (encoded_over_attachment_limit(data)) {
    co_return unknown_block("image", "image_validation_or_storage_failed");
  }
  std::function<Result<point::StoredAttachment>()> store = [store = live.store, session = live.session_id,
                                                            data]() -> Result<point::StoredAttachment> {
    auto bytes = platform::crypto::base64_decode(data);
    if (!bytes || bytes->size() > point::kAttachmentByteLimit) {
      return platform::fail("invalid_image_encoding");
    }
    auto image = adapter::validate_image(*bytes);
    if (!image) return platform::fail(std::move(image.error()));
    return point::store_attachment(*store, session, *bytes, kAgentImageName, image->mime);
  };
  auto stored = co_await services.pool->run(std::move(store));
  if (!stored) co_return unknown_block("image", "image_validation_or_storage_failed");
  co_return protocol::ContentBlock{
      protocol::block::Attachment{std::move(stored->id), std::move(stored->mime), std::string(kAgentImageName)}};
}

}  // namespace

asio::awaitable<void> replace_media(RunServices services, LiveRunState& live, protocol::AdapterEvent& event) {
  std::vector<protocol::ContentBlock>* blocks = nullptr;
  if (auto* media = std::get_if<protocol::Media>(&event.data.kind)) {
    blocks = &media->content;
  } else if (auto* snapshot = std::get_if<protocol::MessageSnapshot>(&event.data.kind)) {
    blocks = &snapshot->content;
  } else if (auto* tool = std::get_if<protocol::ToolCompleted>(&event.data.kind)) {
    blocks = &tool->content;
    if (!tool->content.empty()) {
      std::string output;
      bool first = true;
      for (auto const& block : tool->content) {
        if (auto const* text = block.get_if<protocol::block::Text>()) {
          if (!first) output += "\n";
          output += text->text;
          first = false;
        }
      }
      tool->output = std::move(output);
    }
  }
  if (blocks == nullptr || !live.store) co_return;
  bool replaced = false;
  for (auto& block : *blocks) {
    auto const* image = block.get_if<protocol::block::Image>();
    auto const* file = block.get_if<protocol::block::File>();
    if (image == nullptr && file == nullptr) continue;
    replaced = true;
    if (image != nullptr) {
      block = co_await store_agent_image(services, live, image->data);
      continue;
    }
    if (encoded_over_attachment_limit(file->data)) {
      block = unknown_block("file", "invalid_or_oversized_file");
      continue;
    }
    auto bytes = platform::crypto::base64_decode(file->data);
    if (!bytes || bytes->size() > point::kAttachmentByteLimit) {
      block = unknown_block("file", "invalid_or_oversized_file");
      continue;
    }
    std::string mime =
        file->mime_type == "application/vnd.ide.reference+json" ? "application/octet-stream" : file->mime_type;
    std::string name = file->name;
    std::function<Result<point::StoredAttachment>()> store = [store = live.store, session = live.session_id,
                                                              bytes = std::move(*bytes), name, mime] {
      return point::store_attachment(*store, session, bytes, name, mime);
    };
    auto stored = co_await services.pool->run(std::move(store));
    if (!stored) {
      block = unknown_block("file", "file_storage_failed");
      continue;
    }
    block = protocol::ContentBlock{protocol::block::Attachment{std::move(stored->id), std::move(mime), std::move(name)}};
  }
  if (replaced) event.native_payload.reset();
}

namespace {

struct DriveState {
  bool cancelled = false;
  bool internal_failure = false;
  //! The run continues a lost native session.
  bool recovery = false;
  std::optional<AdapterError> run_error;
  std::vector<AdapterEvent> batch;
  platform::Clock::time_point deadline{};
  //! The IDE's own skill tools are kept out of the history when the run
  //! gives its program an MCP server of its own.
  std::optional<protocol::SkillToolFilter> skill_tools;
  //! The run's binding was recorded (at the start, or from the first
  //! binding_updated event of a session that reported no id at its start).
  bool bound = false;
  //! An event taken from the session while others were appended together,
  //! which needs a step of its own: it is the next one handled.
  std::optional<AdapterEvent> carried;
  //! The session's events ended while events were appended together.
  bool events_over = false;
};

//! Events appended together with the one taken, at most.
constexpr std::size_t kEventsAppendedTogether = 64;

//! Whether `event` holds an image or file block (storing it waits).
bool holds_media_blocks(AdapterEvent const& event) {
  std::vector<protocol::ContentBlock> const* blocks = nullptr;
  if (auto const* media = event.data.get_if<protocol::Media>()) {
    blocks = &media->content;
  } else if (auto const* snapshot = event.data.get_if<protocol::MessageSnapshot>()) {
    blocks = &snapshot->content;
  } else if (auto const* tool = event.data.get_if<protocol::ToolCompleted>()) {
    blocks = &tool->content;
  }
  if (blocks == nullptr) return false;
  return std::any_of(blocks->begin(), blocks->end(), [](protocol::ContentBlock const& block) {
    return block.get_if<protocol::block::Image>() != nullptr || block.get_if<protocol::block::File>() != nullptr;
  });
}

//! What an event appended at once changes besides the log, applied once its
//! append has committed.
struct AppendedEffects {
  std::optional<std::string> approval_opened;
  std::optional<std::string> approval_closed;
  std::optional<bj::value> approval_data;
  std::optional<std::string> observed_mode;

  static AppendedEffects of(AdapterEvent const& event) {
    AppendedEffects out;
    if (auto const* approval = event.data.get_if<protocol::ApprovalRequested>()) {
      out.approval_opened = approval->request_id;
      out.approval_data = protocol::event_data_to_json(event.data);
    } else if (auto const* resolved = event.data.get_if<protocol::ApprovalResolved>()) {
      out.approval_closed = resolved->request_id;
    } else if (auto const* expired = event.data.get_if<protocol::ApprovalExpired>()) {
      out.approval_closed = expired->request_id;
    } else if (auto const* observed = event.data.get_if<protocol::PermissionModeObserved>()) {
      out.observed_mode = observed->mode;
    }
    return out;
  }
};

asio::awaitable<Result<void>> run_store_job(platform::BlockingPool& pool, std::function<Result<void>()> job) {
  co_return co_await pool.run(std::move(job));
}

}  // namespace

asio::awaitable<void> drive_run(RunServices services, std::shared_ptr<LiveRunState> live,
                                std::optional<std::string> native_session_id,
                                std::optional<adapter::McpServerRef> mcp_server) {
  // Start 1: the provider session.
  auto prepared = co_await prepare_run_session(services, live, std::move(native_session_id), std::move(mcp_server));
  if (!prepared) {
    AdapterError error = std::move(prepared.error());
    if (error.phase == "point") {
      // The store failed, perhaps for a while (a full disk): the run is not
      // ended on a store that may not take its end either. It stays open and
      // the next start-up closes it as interrupted; no program of it runs,
      // so its scope goes back.
      live->cleanup_confirmed = error.code == "point_storage_error";
      co_await retire_live_run(services, live);
      co_return;
    }
    bool const confirmed = error.code != "cleanup_failed";
    if (!confirmed && error.pid && live->store) {
      // A process the start could not confirm gone is recorded like a
      // started one, so that the next start-up can settle the run once it
      // is gone. A failed write leaves the run unconfirmed, as without a pid.
      std::function<Result<void>()> pending = [store = live->store, id = live->run_id, pid = *error.pid] {
        return point::set_run_cleanup_pending(*store, id, pid);
      };
      auto marked = co_await run_store_job(*services.pool, std::move(pending));
      if (!marked && services.state->notice) {
        services.state->notice("agent_run_ownership_failed run_id=" + live->run_id + ": " + marked.error().code);
      }
    }
    live->cleanup_confirmed = confirmed;
    co_await finish_run(services, live, std::nullopt, std::move(error), confirmed);
    co_return;
  }
  co_await drive_run_session(services, std::move(live), std::move(*prepared));
}

asio::awaitable<void> drive_run_session(RunServices services, std::shared_ptr<LiveRunState> live,
                                        PreparedRunSession prepared) {
  auto& state = *services.state;
  auto& pool = *services.pool;
  auto clock = state.clock;
  std::string const instance_id = state.instance_id;

  adapter::ProviderSession session = std::move(prepared.session);
  // The run view lists the bypass switch only for a program launched for it.
  live->bypass_launched = session.bypass_launched();
  DriveState drive;
  drive.recovery = prepared.recovery;
  std::string const prompt = std::move(prepared.prompt);
  if (prepared.mcp_server_name) drive.skill_tools.emplace(*prepared.mcp_server_name);

  // The process is outstanding from now until its group is confirmed gone:
  // a daemon killed meanwhile leaves a run the next start-up checks.
  auto const started_pid = session.pid();
  {
    std::function<Result<void>()> pending = [store = live->store, id = live->run_id, pid = started_pid] {
      return point::set_run_cleanup_pending(*store, id, pid);
    };
    auto marked = co_await run_store_job(pool, std::move(pending));
    if (!marked) drive.internal_failure = true;
  }
  // A session that knows its native id at the start is bound before its
  // input is handed over.
  if (auto native = session.native_session_id(); native && !drive.internal_failure) {
    std::function<Result<void>()> bind = [store = live->store, id = live->run_id, native = *native,
                                          pid = session.pid()] {
      return point::record_provider_binding(*store, id, native, pid);
    };
    auto bound = co_await run_store_job(pool, std::move(bind));
    if (!bound) drive.internal_failure = true;
    drive.bound = true;
  }

  // Start 3-8.
  live->steering_available = false;
  drive.cancelled = live->cancel->is_set();
  if (drive.cancelled || drive.internal_failure) {
    session.signal_stop();
  } else {
    std::function<Result<void>()> unknown = [store = live->store, id = live->run_id, prompt] {
      return point::record_input_delivery(*store, id, "unknown", prompt);
    };
    auto marked = co_await run_store_job(pool, std::move(unknown));
    if (!marked) {
      drive.internal_failure = true;
      session.signal_stop();
    } else {
      // The resolved command travels with the turn: codex runs a compaction
      // as its own request and takes skills as inputs of the turn.
      adapter::TurnCommand turn_command{live->command, live->skills};
      auto submitted = co_await session.submit(prompt, std::move(turn_command));
      // A command-line session starts its program in the submit: it is
      // outstanding from then on, whether the submit succeeded or not.
      if (started_pid == 0 && session.pid() != 0) {
        std::function<Result<void>()> pending = [store = live->store, id = live->run_id, pid = session.pid()] {
          return point::set_run_cleanup_pending(*store, id, pid);
        };
        auto owned = co_await run_store_job(pool, std::move(pending));
        if (!owned) {
          drive.internal_failure = true;
          session.signal_stop();
        }
      }
      if (!submitted) {
        drive.run_error = std::move(submitted.error());
        session.signal_stop();
      } else {
        std::function<Result<void>()> sent = [store = live->store, id = live->run_id, prompt] {
          return point::record_input_delivery(*store, id, "sent", prompt);
        };
        auto delivered = co_await run_store_job(pool, std::move(sent));
        if (!delivered) {
          drive.internal_failure = true;
          session.signal_stop();
        }
      }
    }
  }

  auto fail_stop = [&] {
    drive.internal_failure = true;
    drive.cancelled = true;
    session.signal_stop();
  };

  // The batch's records, taken (they go first in the next append).
  auto take_batch = [&] {
    std::vector<RunEventInput> records;
    for (auto& held : drive.batch) records.push_back(adapter_record(std::move(held)));
    drive.batch.clear();
    return records;
  };
  // What is held of the batch goes first, in one append.
  auto flush_batch = [&]() -> asio::awaitable<bool> {
    if (drive.batch.empty()) co_return true;
    auto records = take_batch();
    auto flushed = co_await record_run_event(*live, instance_id, std::move(records), pool);
    co_return flushed.has_value();
  };
  auto executor = co_await asio::this_coro::executor;
  auto tasks = std::make_shared<ControlTasks>();

  // The loop's sources in their fixed order: 0 cancel, 1 steer request,
  // 2 steer done, 3 question answer, 4 permission switch, 5 switch done,
  // 6 approval answer, 7 next event, 8 batch deadline.
  for (;;) {
    bool const taking = !drive.cancelled;
    bool const ready = (taking && live->cancel->is_set()) ||
                       (taking && !live->steer_channel.queue.empty() &&
                        tasks->steers_in_flight < kSteersInFlightLimit) ||
                       !tasks->steers_done.empty() || (taking && !live->question_channel.queue.empty()) ||
                       (taking && !live->switch_channel.queue.empty()) || !tasks->switches_done.empty() ||
                       (taking && !live->approval_channel.queue.empty());
    if (!ready && !drive.carried) {
      std::optional<platform::Clock::time_point> due;
      if (!drive.batch.empty()) due = drive.deadline;
      co_await wait_sources(session, live, live->cancel, taking, due, clock);
    }

    // 0.
    if (!drive.cancelled && live->cancel->is_set()) {
      drive.cancelled = true;
      session.signal_stop();
      continue;
    }
    // 1.
    if (!drive.cancelled && !live->steer_channel.queue.empty() && tasks->steers_in_flight < kSteersInFlightLimit) {
      auto request = std::move(live->steer_channel.queue.front());
      live->steer_channel.queue.pop_front();
      auto slot = std::make_shared<adapter::CommandReply>();
      auto handed = session.hand_steer(request.prompt, slot);
      if (!handed) slot->answer(std::unexpected(std::move(handed.error())));
      spawn_steer_wait(executor, tasks, live, std::move(request), std::move(slot));
      continue;
    }
    // 2. The batch and the outcome in one append: its failure drops the
    // request unrecorded, as a failed batch append would.
    if (!tasks->steers_done.empty()) {
      auto [request, outcome] = std::move(tasks->steers_done.front());
      tasks->steers_done.pop_front();
      auto completed =
          co_await complete_steer_request(services, *live, std::move(request), std::move(outcome), take_batch());
      if (!completed) fail_stop();
      continue;
    }
    // 3.
    if (!drive.cancelled && !live->question_channel.queue.empty()) {
      auto request = std::move(live->question_channel.queue.front());
      live->question_channel.queue.pop_front();
      if (live->cancel->is_set() || live->log_view.closed) {
        if (request.reply) request.reply->answer(protocol::adapter_failure("run_not_active", "control"));
        continue;
      }
      if (!question_fits(live->log_view, request)) {
        if (request.reply) request.reply->answer(protocol::adapter_failure("stale_question", "control"));
        continue;
      }
      auto const due = clock->now() + kQuestionDeliveryBound;
      auto slot = std::make_shared<adapter::CommandReply>();
      auto handed = session.hand_question_answer(request.request_id, request.answers, request.cancelled, slot);
      co_await deliver_answer(session, drive.cancelled, std::move(handed), slot, request.reply, clock, due,
                              protocol::make_adapter_error("question_outcome_unknown", "control"), true);
      continue;
    }
    // 4.
    if (!drive.cancelled && !live->switch_channel.queue.empty()) {
      auto request = std::move(live->switch_channel.queue.front());
      live->switch_channel.queue.pop_front();
      auto slot = std::make_shared<adapter::SwitchReply>();
      // This loop always waits for the slot, to settle the run with the
      // answer; whether the switch is still awaited is its caller's matter.
      if (request.reply) {
        slot->relays_to = request.reply;
      } else {
        slot->caller_left = true;
      }
      if (live->cancel->is_set() || live->log_view.closed) {
        slot->answer(PermissionSwitchOutcome::rejected("run_not_active"));
      } else if (auto refused = session.hand_permission_switch(request.request_id, request.mode, request.revision,
                                                                 slot)) {
        slot->answer(PermissionSwitchOutcome::rejected(std::move(*refused)));
      }
      spawn_switch_wait(executor, tasks, live, std::move(request), std::move(slot));
      continue;
    }
    // 5.
    if (!tasks->switches_done.empty()) {
      auto [request, outcome] = std::move(tasks->switches_done.front());
      tasks->switches_done.pop_front();
      if (!co_await flush_batch()) {
        fail_stop();
        continue;
      }
      auto completed = co_await complete_permission_switch(services, live, std::move(request), std::move(outcome));
      if (!completed) fail_stop();
      continue;
    }
    // 6.
    if (!drive.cancelled && !live->approval_channel.queue.empty()) {
      auto request = std::move(live->approval_channel.queue.front());
      live->approval_channel.queue.pop_front();
      // The batch and the response in one append.
      protocol::run_event::ResponseRecorded response;
      response.request_id = request.request_id;
      response.accepted = request.decision != "decline";
      auto records = take_batch();
      records.push_back(protocol::run_event_to_json(std::move(response)));
      bool const recorded = (co_await record_run_event(*live, instance_id, std::move(records), pool)).has_value();
      if (!recorded) {
        if (request.reply) request.reply->drop();
        fail_stop();
        continue;
      }
      auto const due = clock->now() + kApprovalDeliveryBound;
      auto slot = std::make_shared<adapter::CommandReply>();
      auto handed = session.hand_approval_answer(request.request_id, request.decision, request.persist, slot);
      co_await deliver_answer(session, drive.cancelled, std::move(handed), slot, request.reply, clock, due,
                              session.dropped_approval_answer(), false);
      continue;
    }
    // 7-8.
    if (!drive.carried && !session.event_ready()) {
      if (!drive.batch.empty() && clock->now() >= drive.deadline) {
        auto records = take_batch();
        auto flushed = co_await record_run_event(*live, instance_id, std::move(records), pool);
        if (!flushed) fail_stop();
      }
      continue;
    }
    if (drive.events_over && !drive.carried) break;
    std::optional<AdapterEvent> next;
    if (drive.carried) {
      next = std::move(drive.carried);
      drive.carried.reset();
    } else {
      next = co_await session.next_event();
    }
    if (!next) break;
    AdapterEvent event = std::move(*next);
    if (drive.skill_tools) {
      if (auto suppressed = drive.skill_tools->apply(event)) {
        if (suppressed->logged && state.notice) {
          state.notice(protocol::skill_tool_suppression_line(live->run_id, event.provider, *suppressed));
        }
        continue;
      }
    }
    if (drive.internal_failure) continue;
    co_await replace_media(services, *live, event);

    if (auto const* binding = event.data.get_if<protocol::BindingUpdated>(); binding != nullptr && !drive.bound) {
      drive.bound = true;
      std::function<Result<void>()> bind = [store = live->store, id = live->run_id,
                                            native = binding->native_session_id, pid = session.pid()] {
        return point::record_provider_binding(*store, id, native, pid);
      };
      auto bound = co_await run_store_job(pool, std::move(bind));
      if (!bound) {
        fail_stop();
        continue;
      }
    }

    if (is_batched(event)) {
      if (!drive.batch.empty() && merge_delta(drive.batch.back(), event)) {
        if (clock->now() < drive.deadline) continue;
        auto records = take_batch();
        auto flushed = co_await record_run_event(*live, instance_id, std::move(records), pool);
        if (!flushed) fail_stop();
        continue;
      }
      if (!drive.batch.empty()) {
        auto records = take_batch();
        auto flushed = co_await record_run_event(*live, instance_id, std::move(records), pool);
        if (!flushed) {
          fail_stop();
          continue;
        }
      }
      drive.batch.push_back(std::move(event));
      drive.deadline = clock->now() + kDeltaMergeWindow;
      continue;
    }

    // Any other event: the batch first, then the event, in one append so
    // the log keeps the order the session produced. The events already
    // waiting behind it go in the same append, in their order, while each
    // is one that would be appended at once without a wait of its own (no
    // delta, binding or media block): one commit and one sync for all, so
    // a program that writes fast is not held to one sync per line. Nothing
    // here suspends until the append, so no command is passed over.
    auto records = take_batch();
    std::vector<AppendedEffects> effects;
    auto add = [&](AdapterEvent taken) {
      effects.push_back(AppendedEffects::of(taken));
      // A recovery run records that the program took it up, right after
      // the turn that shows it.
      bool const recovery_accepted = drive.recovery && taken.data.get_if<protocol::TurnStarted>() != nullptr;
      records.push_back(adapter_record(std::move(taken)));
      if (recovery_accepted) records.push_back(protocol::RunEvent{protocol::run_event::RecoveryAccepted{}});
    };
    add(std::move(event));
    while (effects.size() < kEventsAppendedTogether && session.event_ready()) {
      auto more = co_await session.next_event();
      if (!more) {
        drive.events_over = true;
        break;
      }
      if (drive.skill_tools) {
        if (auto suppressed = drive.skill_tools->apply(*more)) {
          if (suppressed->logged && state.notice) {
            state.notice(protocol::skill_tool_suppression_line(live->run_id, more->provider, *suppressed));
          }
          continue;
        }
      }
      if (is_batched(*more) || more->data.get_if<protocol::BindingUpdated>() != nullptr || holds_media_blocks(*more)) {
        drive.carried = std::move(more);
        break;
      }
      // Without media blocks this only rewrites a completed tool's output.
      co_await replace_media(services, *live, *more);
      add(std::move(*more));
    }
    auto appended = co_await record_run_event(*live, instance_id, std::move(records), pool);
    if (!appended) {
      fail_stop();
      continue;
    }
    bool pending_changed = false;
    for (auto& effect : effects) {
      pending_changed = pending_changed || effect.approval_opened || effect.approval_closed;
      if (effect.observed_mode) live->observed_permission_mode = std::move(effect.observed_mode);
    }
    if (pending_changed) {
      auto guard = co_await live->log_mutex.lock();
      if (!live->log.closed) {
        for (auto& effect : effects) {
          if (effect.approval_opened) {
            live->log.pending_approvals.insert_or_assign(*effect.approval_opened, std::move(*effect.approval_data));
          }
          if (effect.approval_closed) live->log.pending_approvals.erase(*effect.approval_closed);
        }
        live->publish_log_view();
      }
    }
  }

  // End 2: every steer request is recorded and answered; switches and
  // steers in flight end with the session (their slots close with it).
  live->steer_channel.closed = true;
  live->switch_channel.closed = true;
  while (!live->steer_channel.queue.empty()) {
    auto request = std::move(live->steer_channel.queue.front());
    live->steer_channel.queue.pop_front();
    auto slot = std::make_shared<adapter::CommandReply>();
    slot->answer(protocol::adapter_failure("run_not_active", "control"));
    spawn_steer_wait(executor, tasks, live, std::move(request), std::move(slot));
  }
  while (!live->switch_channel.queue.empty()) {
    auto request = std::move(live->switch_channel.queue.front());
    live->switch_channel.queue.pop_front();
    auto slot = std::make_shared<adapter::SwitchReply>();
    slot->answer(PermissionSwitchOutcome::rejected("run_not_active"));
    spawn_switch_wait(executor, tasks, live, std::move(request), std::move(slot));
  }
  {
    // The session's events have ended, so its driver has answered or
    // dropped every command it held and the waits end at once or soon. A
    // driver that still holds some past the bound loses them: their waits
    // end unknown, so every request is still recorded and answered.
    auto const bound = clock->now() + kControlDrainBound;
    bool gave_up = false;
    while (tasks->steers_in_flight > 0 || tasks->switches_in_flight > 0 || !tasks->steers_done.empty() ||
           !tasks->switches_done.empty()) {
      if (!tasks->steers_done.empty()) {
        auto [request, outcome] = std::move(tasks->steers_done.front());
        tasks->steers_done.pop_front();
        if (drive.internal_failure) {
          if (request.reply) request.reply->drop();
          continue;
        }
        auto completed =
            co_await complete_steer_request(services, *live, std::move(request), std::move(outcome), take_batch());
        if (!completed) drive.internal_failure = true;
        continue;
      }
      if (!tasks->switches_done.empty()) {
        auto [request, outcome] = std::move(tasks->switches_done.front());
        tasks->switches_done.pop_front();
        if (drive.internal_failure || !co_await flush_batch()) {
          drive.internal_failure = true;
          continue;
        }
        auto completed = co_await complete_permission_switch(services, live, std::move(request), std::move(outcome));
        if (!completed) drive.internal_failure = true;
        continue;
      }
      if (!gave_up && clock->now() >= bound) {
        gave_up = true;
        tasks->drop_slots();
        continue;
      }
      // Every wait's end moves the version (see `ControlTasks`).
      auto const seen = live->control_version;
      auto changed = wait_control_change(live, seen);
      if (gave_up) {
        co_await std::move(changed);
      } else {
        auto timing = clock->wait_until(bound);
        (void)co_await platform::race(std::move(changed), std::move(timing));
      }
    }
  }

  // End 1: what is left of the batch.
  if (!drive.batch.empty() && !drive.internal_failure) {
    auto records = take_batch();
    auto flushed = co_await record_run_event(*live, instance_id, std::move(records), pool);
    if (!flushed) drive.internal_failure = true;
  }

  // End 3: the session's close report.
  session.signal_stop();
  auto closed = co_await session.close();
  live->cleanup_confirmed = closed && closed->direct_child_reaped && closed->process_group_signalled;
  if (drive.internal_failure) {
    co_await retire_live_run(services, live);
    co_return;
  }
  if (!closed) {
    co_await finish_run(services, live, std::nullopt, std::move(closed.error()), false);
    co_return;
  }
  CloseReport report;
  report.outcome = closed->outcome;
  report.run = adapter::run_outcome_of(*closed);
  report.stderr_text = closed->stderr_text;
  report.cleanup_confirmed = closed->direct_child_reaped && closed->process_group_signalled;
  // A stop the daemon asked for is a cancellation, whatever the program said.
  if (drive.cancelled && report.outcome != RunStatus::completed && !drive.run_error) {
    report.outcome = RunStatus::cancelled;
  }
  bool const confirmed = report.cleanup_confirmed;
  co_await finish_run(services, live, std::move(report), std::move(drive.run_error), confirmed);
}

asio::awaitable<void> run_task(RunServices services, std::shared_ptr<LiveRunState> live,
                               std::optional<std::string> native_session_id) {
  // Every way out releases the run gate the shutdown waits for.
  struct Done {
    std::shared_ptr<platform::Latch> latch;
    ~Done() { latch->set(); }
  } done{live->task_done};
  auto& state = *services.state;
  std::string const instance_id = state.instance_id;

  // The run's agent scope, when the host has an MCP server and a source of
  // scopes; without either the program gets no MCP server at all.
  std::optional<McpIdentityLease> lease;
  auto renew_stop = std::make_shared<platform::Latch>();
  platform::TaskHandle<void> renewal;
  if (state.config.mcp_server && state.config.mcp_identity_source) {
    auto const source = *state.config.mcp_identity_source;
    std::string lease_id = platform::crypto::uuid_v4();
    auto granted = co_await lease_mcp_identity(source, *state.config.mcp_server, instance_id, lease_id, live->run_id,
                                               live->session_id, live->workspace_id);
    if (!granted) {
      co_await release_mcp_identity(source, instance_id, lease_id);
      AdapterError error;
      error.code = "mcp_identity_unavailable";
      error.phase = "prepare";
      live->cleanup_confirmed = true;
      co_await finish_run(services, live, std::nullopt, std::move(error), true);
      co_return;
    }
    lease = std::move(*granted);
    auto executor = co_await asio::this_coro::executor;
    renewal = platform::TaskHandle<void>::spawn(
        executor, renew_mcp_identity(source, instance_id, lease->lease_id, kLeaseRenewPeriod, state.clock, renew_stop,
                                     live->cancel));
  }
  std::optional<adapter::McpServerRef> server;
  if (lease) server = adapter::McpServerRef{lease->server_name, lease->url};

  bool failed = false;
  try {
    co_await drive_run(services, live, std::move(native_session_id), std::move(server));
  } catch (std::exception const& failure) {
    failed = true;
    if (state.notice) state.notice("agent_run_task_failed run_id=" + live->run_id + ": " + failure.what());
  }
  // A task that died leaves its run to the next start-up's recovery.
  if (failed && !live->ended()) co_await retire_live_run(services, live);

  // The renewal ends before the release; the lease goes back once, and only
  // when nothing of the run's program is left to use it.
  renew_stop->set();
  if (renewal) co_await renewal.join();
  if (lease && live->cleanup_confirmed.value_or(false)) {
    co_await release_mcp_identity(*state.config.mcp_identity_source, instance_id, lease->lease_id);
  }
}

}  // namespace agent::host
