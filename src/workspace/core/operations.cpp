#include "workspace/core/operations.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>

#include "platform/crypto.hpp"
#include "platform/log.hpp"

namespace workspace::core {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

bool single_project(OperationScope const& scope) { return scope.size() == 1 && scope.front() != "*"; }

std::string queue_name(std::string const& id) { return id.empty() ? std::string("*") : id; }

void push_unknown(OperationQueue& queue, std::string const& name, OperationRecord record) {
  if (queue.unknown.size() >= kUnknownRecordCap) {
    platform::log_line("Operations", "unknown-record cap reached queue=" + name +
                                         " dropped request=" + queue.unknown.front().request_id);
    queue.unknown.pop_front();
  }
  queue.unknown.push_back(std::move(record));
}

void push_takeover(OperationQueue& queue, std::string const& name, Takeover takeover) {
  if (queue.takeovers.size() >= kTakeoverCap) {
    json::array scope;
    for (auto const& entry : queue.takeovers.front().scope) scope.emplace_back(entry);
    platform::log_line("Operations",
                       "takeover cap reached queue=" + name + " dropped scope=" + json::serialize(scope));
    queue.takeovers.pop_front();
  }
  queue.takeovers.push_back(std::move(takeover));
}

asio::awaitable<OperationOutcome> run_body(OperationBody body, OperationContext context) {
  auto pending = body(std::move(context));
  auto outcome = co_await std::move(pending);
  co_return outcome;
}

asio::awaitable<void> watch_operation(std::shared_ptr<Operations> registry, asio::any_io_executor executor,
                                      std::string request_id, OperationBody body, OperationContext context) {
  auto alive = context.alive;
  auto task = platform::TaskHandle<OperationOutcome>::spawn(executor, run_body(std::move(body), std::move(context)));
  auto outcome = co_await task.join();
  *alive = false;
  if (outcome) {
    registry->complete(request_id, std::move(*outcome));
  } else {
    registry->complete(request_id, std::unexpected(OperationError::result_unknown(outcome.error())));
  }
}

}  // namespace

std::vector<std::pair<std::string, OperationQueue*>> Operations::QueueSet::queues() const {
  std::vector<std::pair<std::string, OperationQueue*>> out;
  out.reserve(projects.size() + 1);
  for (auto const& [id, state] : projects) out.emplace_back(id, &state->operations);
  if (cross != nullptr) out.emplace_back(std::string(), cross);
  return out;
}

Operations::Operations(asio::any_io_executor executor, std::shared_ptr<WorkspaceRegistry> registry,
                       std::shared_ptr<platform::Clock> clock)
    : executor_(std::move(executor)), registry_(std::move(registry)), clock_(std::move(clock)) {}

Operations::QueueSet Operations::lock_scope(OperationScope const& scope) {
  QueueSet set;
  bool fast = single_project(scope);
  if (fast) {
    auto const now = clock_->now();
    for (auto const& entry : cross_.active) fast = fast && !scopes_overlap(entry.record.scope, scope);
    for (auto const& record : cross_.unknown) fast = fast && !scopes_overlap(record.scope, scope);
    for (auto const& takeover : cross_.takeovers) {
      fast = fast && !(takeover.live(now) && scopes_overlap(takeover.scope, scope));
    }
  }
  if (fast) {
    if (auto state = registry_->registered_state(scope.front())) set.projects.emplace(scope.front(), std::move(state));
  } else {
    set.cross = &cross_;
    for (auto& [id, state] : registry_->registered_states()) {
      if (scope.empty() || scopes_overlap(scope, OperationScope{id})) set.projects.emplace(id, std::move(state));
    }
  }
  for (auto& [name, queue] : set.queues()) {
    for (auto& entry : queue->active) {
      if (entry.token.is_cancelled()) entry.record.cancellation_requested = true;
    }
  }
  return set;
}

OperationQueue& Operations::queue_for_scope(QueueSet& set, OperationScope const& scope) {
  if (single_project(scope)) {
    auto found = set.projects.find(scope.front());
    if (found != set.projects.end()) return found->second->operations;
  }
  return cross_;
}

CoordinationSnapshot Operations::view_for(QueueSet const& set, OperationScope const& scope,
                                          std::vector<ResourceClaim> const& claims,
                                          OperationCaller const& caller) const {
  CoordinationSnapshot view;
  view.scope = scope;
  view.resources = claims;
  auto const now = clock_->now();
  for (auto const& [name, queue] : set.queues()) {
    for (auto const& entry : queue->active) {
      if (operations_conflict(entry.record.scope, entry.record.resources, scope, claims)) {
        view.active_operations.push_back(entry.record);
      }
    }
    for (auto const& record : queue->unknown) {
      if (operations_conflict(record.scope, record.resources, scope, claims)) view.unknown_operations.push_back(record);
    }
    for (auto const& takeover : queue->takeovers) {
      if (takeover.live(now) && operations_conflict(takeover.scope, takeover.resources, scope, claims)) {
        view.takeovers.push_back(takeover_snapshot(takeover, caller, now));
      }
    }
  }
  view.shutting_down = shutting_down_;
  for (auto const& [id, state] : set.projects) {
    if (state->operations.mutating || state->operations.desktop_hold == 1) view.project_mutating = true;
  }
  return view;
}

platform::Result<Operations::Admitted> Operations::admit(Request const& request, QueueSet& set) {
  // 1, 2.
  if (request.cancellation && request.cancellation->is_cancelled()) return std::unexpected(core_error("request_cancelled"));
  if (request.caller && request.caller->ended()) return std::unexpected(core_error("workspace_owner_required"));
  // 3.
  auto const now = clock_->now();
  for (auto& [name, queue] : set.queues()) {
    std::erase_if(queue->takeovers, [&](Takeover const& t) { return !t.live(now); });
  }
  // 4. A refused attempt still uses up its number.
  OperationRecord candidate;
  candidate.request_id = platform::crypto::uuid_v4();
  candidate.scope = request.scope;
  candidate.resources = request.resources;
  candidate.kind = request.kind;
  candidate.sequence = ++sequence_;
  candidate.priority = request.caller.has_value();
  // 5.
  for (auto const& entry : request.scope) {
    if (entry != "*" && !set.projects.contains(entry)) return std::unexpected(core_error(kProjectNotFoundCode));
  }
  bool const stop_like = is_stop_like(request.kind);
  auto const queues = set.queues();
  auto conflicts = [&](OperationScope const& scope, std::vector<ResourceClaim> const& claims) {
    return operations_conflict(scope, claims, candidate.scope, candidate.resources);
  };
  bool refused = false;
  // 6.
  for (auto const& [id, state] : set.projects) {
    auto const& queue = state->operations;
    if (queue.closed || (!stop_like && (queue.mutating || queue.desktop_hold == 1))) refused = true;
  }
  // 7.
  if (shutting_down_) refused = true;
  // 8.
  if (!refused && !stop_like) {
    for (auto const& [name, queue] : queues) {
      for (auto const& record : queue->unknown) refused = refused || conflicts(record.scope, record.resources);
    }
  }
  // 9.
  if (!refused) {
    for (auto const& [name, queue] : queues) {
      for (auto const& takeover : queue->takeovers) {
        bool const foreign = !request.caller || request.caller->client_token != takeover.owner;
        if (takeover.live(now) && conflicts(takeover.scope, takeover.resources) && foreign) refused = true;
      }
    }
  }
  Admitted out;
  if (!refused) {
    std::vector<ActiveOperation*> conflicting;
    for (auto const& [name, queue] : queues) {
      for (auto& entry : queue->active) {
        if (conflicts(entry.record.scope, entry.record.resources)) conflicting.push_back(&entry);
      }
    }
    if (conflicting.empty()) {
      // 10.
      if (request.caller) {
        for (auto const& [name, queue] : queues) {
          std::erase_if(queue->takeovers, [&](Takeover const& t) {
            return t.owner == request.caller->client_token && scope_covers(candidate.scope, t.scope) &&
                   claims_cover_all(candidate.resources, t.resources);
          });
        }
      }
      CancellationToken token = request.cancellation ? request.cancellation->child() : CancellationToken();
      queue_for_scope(set, candidate.scope).active.push_back(ActiveOperation{candidate, token});
      locations_.insert_or_assign(candidate.request_id, candidate.scope);
      out.admission.accepted = true;
      out.admission.operation = candidate;
      out.token = token;
    } else if (request.caller) {
      // 11.
      bool const priority_held =
          std::any_of(conflicting.begin(), conflicting.end(), [](ActiveOperation* a) { return a->record.priority; });
      if (!priority_held) {
        for (auto* entry : conflicting) entry->request_cancel();
        auto& home = queue_for_scope(set, candidate.scope);
        std::erase_if(home.takeovers, [&](Takeover const& t) {
          return t.owner == request.caller->client_token && t.scope == candidate.scope &&
                 t.resources == candidate.resources;
        });
        std::string const name = single_project(candidate.scope) ? candidate.scope.front() : std::string();
        push_takeover(home, queue_name(name),
                      Takeover{candidate.scope, candidate.resources, request.caller->client_token, now + kTakeoverLife,
                               request.caller->cancellation});
      }
    }
  }
  out.admission.coordination = view_for(set, candidate.scope, candidate.resources, request.caller);
  return out;
}

platform::Result<Admission> Operations::begin(OperationScope scope, std::vector<ResourceClaim> claims, std::string kind,
                                              OperationCaller caller, OperationBody body,
                                              std::optional<OperationContext> parent) {
  // 1.
  std::optional<CancellationToken> cancellation;
  if (parent && parent->is_alive()) cancellation = parent->cancellation;
  if (cancellation && cancellation->is_cancelled()) return std::unexpected(core_error("request_cancelled"));
  // 2. An empty scope would select every queue.
  if (scope.empty()) return platform::fail(std::string(kEmptyScopeEntryMessage), 400);
  for (auto const& entry : scope) {
    if (entry.empty()) return platform::fail(std::string(kEmptyScopeEntryMessage), 400);
  }
  // 3.
  normalize_resource_claims(claims);
  // 4.
  for (auto const& entry : scope) {
    if (entry == "*") continue;
    auto state = registry_->get_or_create(entry);
    if (registry_->catalog().entry(entry)) continue;
    // A project the catalog dropped keeps its registered state until it is
    // retired, and what still runs in it must be stoppable: stop-like kinds
    // go on to admission, whose queue admits nothing else.
    bool const retiring = state->operations.mutating && registry_->registered_state(entry) == state;
    if (!retiring || !is_stop_like(kind)) return std::unexpected(core_error(kProjectNotFoundCode));
  }
  // 5.
  auto set = lock_scope(scope);
  Request request{scope, claims, kind, cancellation, caller};
  auto admitted = admit(request, set);
  if (!admitted) return std::unexpected(std::move(admitted.error()));
  // 6, 7.
  if (admitted->admission.accepted) {
    OperationContext context{std::move(scope), std::move(claims), std::move(caller), std::make_shared<bool>(true),
                             admitted->token};
    asio::co_spawn(executor_,
                   watch_operation(shared_from_this(), executor_, admitted->admission.operation->request_id,
                                   std::move(body), std::move(context)),
                   asio::detached);
  }
  return std::move(admitted->admission);
}

Admission Operations::coordination(OperationScope const& scope, std::vector<ResourceClaim> claims,
                                   OperationCaller const& caller) {
  normalize_resource_claims(claims);
  auto set = lock_scope(scope);
  Admission out;
  out.coordination = view_for(set, scope, claims, caller);
  return out;
}

std::optional<OperationScope> Operations::location(std::string const& request_id) const {
  auto found = locations_.find(request_id);
  if (found == locations_.end()) return std::nullopt;
  return found->second;
}

OperationRecord* Operations::find_record(QueueSet const& set, std::string const& request_id, bool active_only) {
  for (auto const& [name, queue] : set.queues()) {
    for (auto& entry : queue->active) {
      if (entry.record.request_id == request_id) return &entry.record;
    }
    if (active_only) continue;
    // The newest first: recent operations are the ones asked about.
    for (auto it = queue->finished.rbegin(); it != queue->finished.rend(); ++it) {
      if (it->request_id == request_id) return &*it;
    }
  }
  return nullptr;
}

std::optional<OperationRecord> Operations::snapshot(std::string const& request_id) {
  auto scope = location(request_id);
  if (!scope) return std::nullopt;
  auto set = lock_scope(*scope);
  auto* record = find_record(set, request_id, false);
  if (record == nullptr) return std::nullopt;
  return *record;
}

std::optional<OperationRecord> Operations::cancel(std::string const& request_id) {
  auto scope = location(request_id);
  if (!scope) return std::nullopt;
  auto set = lock_scope(*scope);
  for (auto const& [name, queue] : set.queues()) {
    for (auto& entry : queue->active) {
      if (entry.record.request_id == request_id) entry.request_cancel();
    }
  }
  auto* record = find_record(set, request_id, false);
  if (record == nullptr) return std::nullopt;
  return *record;
}

void Operations::complete(std::string const& request_id, OperationOutcome outcome) {
  // 1, 2.
  auto scope = location(request_id);
  if (!scope) return;
  auto set = lock_scope(*scope);
  auto* found = find_record(set, request_id, true);
  if (found == nullptr) return;
  auto& record = *found;
  // 3.
  if (outcome) {
    record.result = std::move(*outcome);
    record.state = record.cancellation_requested ? OperationState::terminated : OperationState::succeeded;
  } else {
    record.error = std::move(outcome.error());
    record.state = record.error->code == "result_unknown" ? OperationState::result_unknown : OperationState::failed;
  }
  auto const queues = set.queues();
  if (auto waiter = waiters_.find(request_id); waiter != waiters_.end()) {
    waiter->second->record = record;
    waiter->second->done.set();
    waiters_.erase(waiter);
  }
  // 4.
  if (record.state == OperationState::result_unknown) {
    bool known = false;
    for (auto const& [name, queue] : queues) {
      for (auto const& other : queue->unknown) {
        known = known || (other.scope == record.scope && other.resources == record.resources);
      }
    }
    if (!known) {
      std::string const name = single_project(record.scope) ? record.scope.front() : std::string();
      push_unknown(queue_for_scope(set, record.scope), queue_name(name), record);
    }
  }
  // 5.
  if (record.state == OperationState::succeeded && is_stop_like(record.kind)) {
    for (auto const& [name, queue] : queues) {
      std::erase_if(queue->unknown, [&](OperationRecord const& unknown) {
        // Every kind, previews and releases too: stopping the compiler is how
        // a user gets the project back after an outcome nobody can know.
        return scope_covers(record.scope, unknown.scope) && claims_cover_all(record.resources, unknown.resources);
      });
    }
  }
  // 6. `record` may move from here on.
  for (auto const& [name, queue] : queues) {
    for (auto it = queue->active.begin(); it != queue->active.end();) {
      if (it->record.state == OperationState::running) {
        ++it;
        continue;
      }
      queue->finished.push_back(std::move(it->record));
      it = queue->active.erase(it);
    }
    while (queue->finished.size() > kOperationRetention) {
      locations_.erase(queue->finished.front().request_id);
      queue->finished.pop_front();
    }
  }
  completed_.notify_all();
}

void Operations::begin_shutdown() {
  auto set = lock_scope({});
  shutting_down_ = true;
  for (auto const& [name, queue] : set.queues()) {
    for (auto& entry : queue->active) entry.request_cancel();
  }
}

bool Operations::has_running() {
  auto set = lock_scope({});
  for (auto const& [name, queue] : set.queues()) {
    for (auto const& entry : queue->active) {
      if (entry.record.state == OperationState::running) return true;
    }
  }
  return false;
}

asio::awaitable<std::optional<OperationRecord>> Operations::wait_finished(std::string request_id) {
  auto self = shared_from_this();
  auto record = self->snapshot(request_id);
  if (!record || record->state != OperationState::running) co_return record;
  auto& slot = self->waiters_[request_id];
  if (!slot) slot = std::make_shared<Waiter>();
  auto waiter = slot;
  co_await waiter->done.wait();
  co_return waiter->record;
}

bool operation_holds_claims(std::optional<OperationContext> const& context, std::string_view project_id,
                            std::vector<ResourceClaim> const& claims) {
  if (!context || !context->is_alive()) return false;
  return scope_covers(context->scope, OperationScope{std::string(project_id)}) &&
         claims_cover_all(context->resources, claims);
}

bool is_stopping_refusal(std::string_view code) {
  return code == "workspace is stopping" || code == "operation registry is shutting down";
}

}  // namespace workspace::core
