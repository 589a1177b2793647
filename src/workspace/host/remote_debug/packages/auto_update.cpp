#include "workspace/host/remote_debug/packages/auto_update.hpp"

#include <boost/json/array.hpp>

#include <utility>

#include "platform/race.hpp"
#include "workspace/host/remote_debug/session/control.hpp"
#include "workspace/host/remote_debug/packages/project.hpp"
#include "workspace/host/remote_debug/session/session_inbox.hpp"
#include "workspace/host/remote_debug/packages/watch.hpp"

namespace workspace::host::remote_debug {

namespace asio = boost::asio;
namespace json = boost::json;

bool auto_update_allowed(std::string_view status, bool cancelled, std::expected<bool, std::string> const& automation) {
  return status == kLoadedStatus && !cancelled && automation.has_value() && !*automation;
}

namespace {

//! The record of `identity` without making one: a missing or retired record
//! has no slot to claim.
std::shared_ptr<RuntimeRecord> existing_record(RemoteDebugControl const& control, RuntimeIdentity const& identity) {
  auto project = control.projects.find(identity.project_id);
  if (project == control.projects.end() || !project->second) return nullptr;
  auto found = project->second->records.find(runtime_key(identity));
  if (found == project->second->records.end() || found->second->retired) return nullptr;
  return found->second;
}

//! What one message's handling needs throughout.
struct AutoUpdateRound {
  std::shared_ptr<DebugSession> session;
  std::shared_ptr<ResourceLease> lease;
  RuntimeIdentity identity;
  std::stop_token token;
  AutoUpdateEnv const* env = nullptr;

  bool cancelled() const { return token.stop_requested() || session->token.stop_requested(); }
  //! The status the phone's link reports now.
  std::string status() const { return session->project.stage; }
  bool still_registered() const {
    auto* control = env->control();
    return control && control->find_scope_runtime(identity) == session;
  }
};

//! The fenced write: the fence taken for "auto.reload", the session's
//! "reload" inside it, the write settled. None when the fence refused.
asio::awaitable<void> fenced_reload(std::shared_ptr<RuntimeRecord> record, std::shared_ptr<DebugSession> session,
                                    RuntimeIdentity identity, std::optional<DebugOutcome>& outcome) {
  auto guard = acquire_write_fence(record->fence, std::string(kAutoReloadWrite), identity_json(identity));
  if (!guard) co_return;
  if (!session->run_method) {
    outcome.emplace(std::unexpected(std::string(kDebugClosed)));
    co_return;
  }
  std::string method = "reload";
  json::array params;
  auto context = guard->context();
  auto reloading = session->run_method(std::move(method), std::move(params), std::move(context));
  auto answer = co_await std::move(reloading);
  guard->release();
  outcome.emplace(std::move(answer));
}

asio::awaitable<void> handle_change(AutoUpdateRound round) {
  auto const& env = *round.env;
  auto* control = env.control();
  if (!control) co_return;
  if (!auto_update_allowed(round.status(), round.cancelled(), false)) co_return;
  // The slot's gate, without waiting (a busy slot drops the change); held to
  // the end of this handling.
  auto record = existing_record(*control, round.identity);
  if (!record) co_return;
  auto permit = record->permit.try_acquire();
  if (!permit) co_return;
  // A held write, a live test lease or another control call wins.
  auto claim = control->acquire_runtime(round.identity);
  if (!claim) co_return;
  auto probing = env.automation_active(round.identity);
  auto automation = co_await std::move(probing);
  if (!auto_update_allowed(round.status(), round.cancelled(), automation)) co_return;
  auto project = std::shared_ptr<DebugProjectRecord const>(round.lease->project);
  auto first_taking = env.fingerprint(project, round.token);
  auto const first = co_await std::move(first_taking);
  // The phone's package already reflects these sources.
  if (first) {
    auto held = co_await round.lease->package_fingerprint_lock.lock();
    if (round.lease->package_fingerprint && round.lease->package_fingerprint->content == first->content) co_return;
  }
  // The fingerprint took time: the session and the automation are asked again.
  if (!round.still_registered()) co_return;
  auto again = env.automation_active(round.identity);
  automation = co_await std::move(again);
  if (!auto_update_allowed(round.status(), round.cancelled(), automation)) co_return;
  // The loop's token abandons the reload where it stands.
  std::optional<DebugOutcome> outcome;
  auto stopped = wait_stopped(round.token);
  auto reloading = fenced_reload(record, round.session, round.identity, outcome);
  auto const winner = co_await platform::race(std::move(stopped), std::move(reloading));
  if (winner == 0 || round.token.stop_requested()) co_return;
  // Refused by the fence, or failed.
  if (!outcome || !*outcome) co_return;
  // Kept only when the sources held still through the reload.
  auto second_taking = env.fingerprint(project, round.token);
  auto const second = co_await std::move(second_taking);
  if (first && second && *first == *second && !round.cancelled() && round.still_registered()) {
    auto held = co_await round.lease->package_fingerprint_lock.lock();
    round.lease->package_fingerprint = *second;
  }
  // The claim and the permit go with this frame.
}

}  // namespace

asio::awaitable<void> run_auto_update(std::shared_ptr<ChangeSignal> changes, std::stop_token token,
                                      std::weak_ptr<DebugSession> session, std::weak_ptr<ResourceLease> lease,
                                      AutoUpdateEnv env) {
  for (;;) {
    if (token.stop_requested()) co_return;
    if (!changes->take()) {
      if (changes->closed()) co_return;
      auto stopped = wait_stopped(token);
      auto arrived = changes->wait();
      (void)co_await platform::race(std::move(stopped), std::move(arrived));
      continue;
    }
    auto live = session.lock();
    auto live_lease = lease.lock();
    if (!live || !live_lease || !live_lease->project) co_return;
    // The round holds the session only while it handles this change.
    AutoUpdateRound round{live, live_lease, live_lease->project->identity, token, &env};
    live.reset();
    live_lease.reset();
    auto handling = handle_change(std::move(round));
    co_await std::move(handling);
  }
}

}  // namespace workspace::host::remote_debug
