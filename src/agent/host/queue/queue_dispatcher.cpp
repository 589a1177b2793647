#include "agent/host/queue/queue_dispatcher.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "agent/host/hub/event_hub.hpp"
#include "agent/host/common/queue_gates.hpp"
#include "agent/host/runs/run_control.hpp"
#include "agent/host/runs/startup_repairs.hpp"
#include "agent/point/cleanups.hpp"
#include "agent/point/store/point_store.hpp"
#include "agent/point/sessions/queue.hpp"
#include "agent/point/records/recovery.hpp"
#include "agent/point/records/runs.hpp"
#include "agent/point/records/session_settings.hpp"
#include "platform/race.hpp"

namespace agent::host {

namespace asio = boost::asio;
using platform::Result;

namespace {

//! Takes the item out of the dispatching set however its task ends.
struct DispatchingRelease {
  std::shared_ptr<DispatchingSet> set;
  std::string id;
  ~DispatchingRelease() {
    if (set) set->ids.erase(id);
  }
};

//! A queue item's submission: its provider revision, prompt, id and
//! attachment ids; never a retry.
Submission head_submission(point::QueueHead const& head) {
  Submission submission;
  submission.expected_revision = head.provider_revision;
  submission.prompt = head.prompt;
  submission.request_id = head.id;
  if (head.attachments) submission.attachments = *head.attachments;
  return submission;
}

asio::awaitable<void> real_cancel(RunServices services, std::string run_id) {
  (void)co_await cancel_run(std::move(services), std::move(run_id));
}

}  // namespace

QueueDispatcher::QueueDispatcher(RunServices services, DispatcherHooks hooks)
    : services_(std::move(services)), hooks_(std::move(hooks)) {
  if (!hooks_.start_run) hooks_.start_run = start_run;
  if (!hooks_.cancel_run) hooks_.cancel_run = real_cancel;
  if (!hooks_.processes_gone) hooks_.processes_gone = provider_processes_gone;
}

asio::awaitable<void> QueueDispatcher::run(platform::StopReceiver stop) {
  auto& state = *services_.state;
  std::uint64_t seen = state.queue_wakes;
  for (;;) {
    if (stop.fired()) co_return;
    // A raise while the last wake was busy is a pending wake: no wait.
    if (state.queue_wakes == seen) {
      auto stopped = stop.wait();
      auto notified = state.queue_notification.wait();
      auto tick = state.clock->wait_for(kDispatchWakeInterval);
      auto const first = co_await platform::race(std::move(stopped), std::move(notified), std::move(tick));
      if (first == 0) co_return;
    }
    seen = state.queue_wakes;
    if (!co_await wake()) co_return;
  }
}

asio::awaitable<bool> QueueDispatcher::wake() {
  auto& state = *services_.state;
  ++wakes_;
  if (wakes_ % kMaintenanceWakes == 0) {
    co_await recheck_cleanups();
    // Run feeds first: a run feed's end may leave its session feed idle.
    if (auto hub = state.event_hub) {
      co_await hub->prune_run_feeds();
      co_await hub->prune_live_feeds();
    }
  }
  co_await watch_store_files();
  co_await probe_storage();
  co_await check_workspaces();
  {
    auto guard = co_await state.gate_state.mutex.lock();
    if (state.gate_state.stopping) co_return false;
  }
  {
    auto guard = co_await state.gate_state.mutex.lock();
    if (storage_error_set(state.gate_state)) co_return true;
  }
  co_await scan();
  co_return true;
}

asio::awaitable<void> QueueDispatcher::recheck_cleanups() {
  auto& state = *services_.state;
  auto store = state.store;
  if (!store) co_return;
  std::set<std::string, std::less<>> live;
  {
    auto guard = co_await state.gate_state.mutex.lock();
    if (state.gate_state.unconfirmed_cleanups.empty()) co_return;
    live = state.gate_state.unfinished_runs;
  }
  struct Checked {
    std::vector<point::UnfinishedCleanup> unconfirmed;
    std::vector<std::string> cleaned;
  };
  std::function<Result<Checked>()> check = [store, live, gone = hooks_.processes_gone]() -> Result<Checked> {
    auto candidates = point::list_cleanup_candidates(*store, live);
    if (!candidates) return platform::fail(std::move(candidates.error()));
    Checked checked;
    for (auto& run : *candidates) {
      std::optional<std::string_view> ownership;
      if (run.process_ownership_json) ownership = *run.process_ownership_json;
      auto const pid = point::recorded_process_id(ownership);
      if (pid && gone(*pid)) {
        checked.cleaned.push_back(std::move(run.run_id));
      } else {
        checked.unconfirmed.push_back(std::move(run));
      }
    }
    // A failed marking is ignored: the registry is rebuilt all the same.
    (void)point::mark_cleanups_cleaned(*store, checked.cleaned, store->env.now_millis());
    return checked;
  };
  auto checked = co_await services_.pool->run(std::move(check));
  if (!checked) co_return;
  {
    auto guard = co_await state.gate_state.mutex.lock();
    UnconfirmedCleanups rebuilt;
    // Entries of runs that were live when the read began were left out of
    // it; such a run may have ended unconfirmed meanwhile.
    for (auto& [key, entry] : state.gate_state.unconfirmed_cleanups) {
      if (live.contains(entry.run_id)) record_unconfirmed_cleanup(rebuilt, entry);
    }
    for (auto& run : checked->unconfirmed) {
      record_unconfirmed_cleanup(rebuilt, UnconfirmedCleanup{std::move(run.workspace_id), std::move(run.session_id),
                                                             std::move(run.run_id)});
    }
    state.gate_state.unconfirmed_cleanups = std::move(rebuilt);
  }
  if (!checked->cleaned.empty()) state.raise_queue_notification();
}

asio::awaitable<void> QueueDispatcher::watch_store_files() {
  auto& state = *services_.state;
  auto store = state.store;
  if (!store || files_gone_reported_) co_return;
  std::function<Result<void>()> look = [store] { return point::check_store_files(*store); };
  auto present = co_await services_.pool->run(std::move(look));
  if (present) co_return;
  // Whatever is written from here would go to a file nobody can open again,
  // and the lock no longer keeps a second daemon out: every write is refused
  // until a restart. The folder is not made again.
  files_gone_reported_ = true;
  if (state.notice) state.notice(std::string(point::codes::kStoreFilesGone) + ": " + present.error().details);
  co_await mark_storage_failed(state.gate_state);
}

asio::awaitable<void> QueueDispatcher::probe_storage() {
  auto& state = *services_.state;
  std::vector<RetiredRun> retired;
  {
    auto guard = co_await state.gate_state.mutex.lock();
    if (!storage_error_set(state.gate_state)) co_return;
    retired = state.gate_state.retired_runs;
  }
  auto store = state.store;
  if (!store) co_return;
  // Once the store takes writes again, the runs retired meanwhile are closed
  // as the start-up would close them, so that their projects are free
  // without a restart. Items whose outcome could not be written are queued
  // again: the item's id is the run's request id, so a run that did start is
  // found again, not started twice.
  std::function<Result<bool>()> probe = [store, retired, dispatching = dispatching_->ids]() -> Result<bool> {
    auto answered = point::probe_store(*store);
    if (!answered) return platform::fail(std::move(answered.error()));
    if (!*answered) return false;
    for (auto const& run : retired) {
      if (auto closed = point::recover_retired_run(*store, run.run_id, run.cleanup_confirmed); !closed) {
        return platform::fail(std::move(closed.error()));
      }
    }
    auto requeued = point::requeue_stale_dispatching(*store, dispatching);
    if (!requeued) return platform::fail(std::move(requeued.error()));
    return true;
  };
  auto probed = co_await services_.pool->run(std::move(probe));
  if (!probed && !probe_failure_reported_ && state.notice) {
    state.notice("agent_store_probe_failed: " + probed.error().code);
    probe_failure_reported_ = true;
  }
  if (!probed || !*probed) co_return;
  probe_failure_reported_ = false;
  {
    auto guard = co_await state.gate_state.mutex.lock();
    auto& left = state.gate_state.retired_runs;
    for (auto const& run : retired) {
      std::erase_if(left, [&run](RetiredRun const& entry) { return entry.run_id == run.run_id; });
      // Its processes not confirmed gone: they keep its key busy until the
      // clean-up re-check finds them gone.
      if (!run.cleanup_confirmed) {
        record_unconfirmed_cleanup(state.gate_state.unconfirmed_cleanups,
                                   UnconfirmedCleanup{run.workspace_id, run.session_id, run.run_id});
      }
    }
    // A run retired while this probe ran waits for the next one.
    if (left.empty()) {
      state.gate_state.storage_failed = false;
      state.gate_state.dispatch_failed = false;
    }
  }
  state.raise_queue_notification();
}

asio::awaitable<void> QueueDispatcher::check_workspaces() {
  auto& state = *services_.state;
  auto store = state.store;
  if (!store) co_return;
  std::vector<std::pair<std::string, std::string>> runs;
  {
    auto guard = co_await state.gate_state.mutex.lock();
    for (auto const& entry : state.gate_state.live_runs) {
      if (entry.workspace_id && state.gate_state.unfinished_runs.contains(entry.run_id)) {
        runs.emplace_back(entry.run_id, entry.session_id);
      }
    }
  }
  if (runs.empty()) co_return;
  std::function<Result<std::vector<std::pair<std::string, std::string>>>()> check =
      [store, runs]() -> Result<std::vector<std::pair<std::string, std::string>>> {
    std::vector<std::pair<std::string, std::string>> gone;
    for (auto const& [run_id, session_id] : runs) {
      auto run = point::load_run(*store, run_id);
      if (!run) continue;
      std::error_code ec;
      if (!std::filesystem::is_directory(run->cwd, ec)) gone.emplace_back(run_id, session_id);
    }
    return gone;
  };
  auto gone = co_await services_.pool->run(std::move(check));
  if (!gone) co_return;
  for (auto const& [run_id, session_id] : *gone) {
    std::function<Result<bool>()> pause = [store, session_id]() -> Result<bool> {
      (void)point::pause_queue_after_failure(*store, "workspace_path_unavailable", std::string_view(session_id));
      return true;
    };
    (void)co_await services_.pool->run(std::move(pause));
    co_await hooks_.cancel_run(services_, run_id);
  }
}

asio::awaitable<void> QueueDispatcher::scan() {
  auto& state = *services_.state;
  auto store = state.store;
  if (!store) co_return;
  std::function<Result<std::vector<point::QueueHead>>()> read = [store] { return point::list_queue_heads(*store); };
  auto heads = co_await services_.pool->run(std::move(read));
  if (!heads) co_return;
  auto executor = co_await asio::this_coro::executor;
  for (auto const& head : *heads) {
    std::optional<std::string_view> workspace_id;
    if (head.workspace_id) workspace_id = *head.workspace_id;
    {
      auto guard = co_await state.gate_state.mutex.lock();
      auto const& gates = state.gate_state;
      if (live_run_conflicts(gates, workspace_id, head.session_id, state.managed_workspaces) ||
          unconfirmed_cleanup_conflicts(gates, workspace_id, head.session_id) ||
          gate_covers_workspace(gates, workspace_id)) {
        continue;
      }
    }
    if (!dispatching_->ids.insert(head.id).second) continue;
    if (hooks_.before_dispatching) co_await hooks_.before_dispatching(head.id);
    Result<bool> marked = false;
    {
      auto gate = co_await acquire_session_queue_gate(state.queue_gate_lock, state.queue_gates, head.session_id);
      std::function<Result<bool>()> mark = [store, id = head.id, revision = head.revision] {
        return point::mark_queue_item_dispatching(*store, id, revision);
      };
      marked = co_await services_.pool->run(std::move(mark));
    }
    if (!marked || !*marked) {
      dispatching_->ids.erase(head.id);
      continue;
    }
    asio::co_spawn(executor,
                   dispatch_queued_input(services_, hooks_.start_run, dispatching_, head.session_id, head.id,
                                         head_submission(head)),
                   asio::detached);
  }
}

asio::awaitable<void> dispatch_queued_input(RunServices services, DispatcherHooks::StartRun start,
                                            std::shared_ptr<DispatchingSet> dispatching, std::string session_id,
                                            std::string item_id, Submission submission) {
  DispatchingRelease release{dispatching, item_id};
  auto& state = *services.state;
  auto store = state.store;
  auto accepted = co_await start(services, session_id, std::move(submission));
  auto gate = co_await acquire_session_queue_gate(state.queue_gate_lock, state.queue_gates, session_id);
  std::function<Result<void>()> record = [store, accepted, session_id, item_id]() -> Result<void> {
    if (!store) return platform::fail(std::string(kPointStorageError), 500, {});
    if (accepted) return point::set_queue_item_outcome(*store, item_id, "sent", std::nullopt, accepted->run_id);
    auto const& code = accepted.error().code;
    if (code == admission_codes::kWorkspaceStopping || code == admission_codes::kProjectBusy) {
      return point::set_queue_item_outcome(*store, item_id, "queued", std::nullopt, std::nullopt);
    }
    return point::pause_queue_after_failure(*store, code, std::string_view(session_id));
  };
  auto recorded = co_await services.pool->run(std::move(record));
  if (!recorded) {
    auto guard = co_await state.gate_state.mutex.lock();
    state.gate_state.dispatch_failed = true;
  }
  state.raise_queue_notification();
}

asio::awaitable<void> dispatch_queue_loop(RunServices services, platform::StopReceiver stop) {
  QueueDispatcher dispatcher(std::move(services), {});
  co_await dispatcher.run(std::move(stop));
}

}  // namespace agent::host
