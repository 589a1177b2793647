#include "workspace/host/node/runtime_method_entries.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value_from.hpp>

#include <exception>
#include <utility>

#include "platform/async_lock.hpp"
#include "platform/crypto.hpp"
#include "platform/race.hpp"
#include "workspace/core/engine.hpp"
#include "workspace/core/registry.hpp"
#include "workspace/host/automation/automation_tools.hpp"
#include "workspace/host/debug_road/debug_commands.hpp"
#include "workspace/host/daemon/host.hpp"
#include "workspace/host/clients/operation_caller.hpp"
#include "workspace/host/node/production_build.hpp"
#include "workspace/host/node/runtime_methods.hpp"
#include "workspace/host/settings/settings_config.hpp"
#include "workspace/host/common/workspace_routes.hpp"
#include "workspace/protocol/errors.hpp"

namespace workspace::host {

namespace asio = boost::asio;
namespace json = boost::json;
using core::operation_holds_claims;
using core::ResourceClaim;
using protocol::ResourceKind;
using protocol::ResourcePhase;

namespace {

//! A one-shot answer: set once by its sender, or left empty when the sender
//! goes away without one.
struct AnswerSlot {
  std::optional<ApiValue> answer;
  platform::Latch done;
};

class AnswerSender {
 public:
  explicit AnswerSender(std::shared_ptr<AnswerSlot> slot) : slot_(std::move(slot)) {}
  AnswerSender(AnswerSender const&) = delete;
  AnswerSender& operator=(AnswerSender const&) = delete;
  ~AnswerSender() {
    if (slot_) slot_->done.set();
  }
  void send(ApiValue answer) {
    if (!slot_) return;
    slot_->answer = std::move(answer);
    slot_->done.set();
    slot_.reset();
  }

 private:
  std::shared_ptr<AnswerSlot> slot_;
};

bool runtime_gone_or_going(ResourcePhase phase) {
  return phase == ResourcePhase::stopping || phase == ResourcePhase::stopped;
}

//! The remote-debug operation handler for a "debug." method: its success as
//! {"result": value}, its failure as {"error": text}. A test's stand-in, when
//! set, answers in its place.
asio::awaitable<ApiValue> run_debug_method(std::shared_ptr<HostState> host, std::string target_key,
                                           RuntimeMethodRequest request, std::chrono::seconds limit,
                                           protocol::RuntimeIdentity identity,
                                           std::optional<core::OperationContext> context) {
  if (host->operation_stand_ins.debug_method) {
    auto answer = co_await host->operation_stand_ins.debug_method(std::move(target_key), std::move(request), limit);
    co_return answer;
  }
  DebugRequest debug{std::move(request.request_id), std::move(request.method), std::move(request.params),
                     std::move(identity), host, std::move(context)};
  auto outcome = co_await handle_debug_operation(std::move(debug));
  if (!outcome) co_return json::value(json::object{{"error", std::move(outcome.error())}});
  co_return json::value(json::object{{"result", std::move(*outcome)}});
}

//! The body of a claimed method's operation: the method under the
//! operation's token, its answer handed to the waiting caller, its outcome
//! to the registry's watcher.
asio::awaitable<core::OperationOutcome> method_operation_task(std::string target_key, RuntimeMethodRequest request,
                                                              std::chrono::seconds limit,
                                                              std::shared_ptr<HostState> host,
                                                              std::shared_ptr<AnswerSender> sender,
                                                              core::OperationContext context) {
  auto const token = context.cancellation.value_or(core::CancellationToken());
  auto answer = co_await execute_runtime_method(std::move(target_key), std::move(request), limit, token,
                                                std::move(host), context);
  auto outcome = core::outcome_from_answer(answer);
  sender->send(std::move(answer));
  co_return outcome;
}

//! The channel id of a successful "channel.open" answer, if it has one.
std::optional<std::string> opened_channel_id(ApiValue const& answer) {
  if (!answer) return std::nullopt;
  auto const* object = answer->if_object();
  auto const* result = object != nullptr ? object->if_contains("result") : nullptr;
  auto const* members = result != nullptr ? result->if_object() : nullptr;
  auto const* id = members != nullptr ? members->if_contains("channelId") : nullptr;
  if (id == nullptr || !id->is_string()) return std::nullopt;
  return std::string(id->get_string());
}

//! The spawned task of `spawn_operation_scoped_task`. `waiter` is gone when
//! the caller stopped waiting.
asio::awaitable<void> run_scoped_method(std::shared_ptr<HostState> host, std::optional<core::OperationContext> context,
                                        std::string target_key, RuntimeMethodRequest request,
                                        std::chrono::seconds limit, std::weak_ptr<AnswerSlot> waiter) {
  bool const opens = request.method == "channel.open";
  core::CancellationToken own;
  auto answer = co_await run_runtime_method(target_key, std::move(request), limit, own, host, context);
  if (auto slot = waiter.lock()) {
    slot->answer = std::move(answer);
    slot->done.set();
    co_return;
  }
  // Nobody takes the answer: a channel opened for the caller is closed again.
  auto id = opens ? opened_channel_id(answer) : std::nullopt;
  if (!id) co_return;
  RuntimeMethodRequest close{platform::crypto::uuid_v4(), "channel.close", json::object{{"channelId", *id}}};
  core::CancellationToken fresh;
  auto dropped = co_await run_runtime_method(std::move(target_key), std::move(close), kOrphanChannelCloseLimit, fresh,
                                             std::move(host), std::move(context));
  (void)dropped;
}

//! Clears a call's context flag when the call returns or is dropped.
struct ContextEnd {
  std::shared_ptr<bool> alive;
  ~ContextEnd() {
    if (alive) *alive = false;
  }
};

}  // namespace

std::vector<ResourceClaim> runtime_method_claims(std::string_view method) {
  if (method == "simulator.reload" || method == "reload") {
    return {ResourceClaim::feature(ResourceKind::compiler), ResourceClaim::feature(ResourceKind::simulator)};
  }
  if (method == "virtualDevice.select") return {ResourceClaim::feature(ResourceKind::virtualDevice)};
  if (method == "production.start") return {ResourceClaim::feature(ResourceKind::compiler)};
  return {};
}

asio::awaitable<ApiValue> execute_runtime_method(std::string target_key, RuntimeMethodRequest request,
                                                 std::chrono::seconds limit, core::CancellationToken token,
                                                 std::shared_ptr<HostState> host,
                                                 std::optional<core::OperationContext> context, bool caller_gated) {
  // 1.
  if (token.is_cancelled()) co_return api_refusal("request_cancelled");
  auto const project_id = scope_key_project_id(target_key);
  std::string const method = request.method;
  // 2. A close finds what is left of a runtime that is going.
  bool const early_checks = method != "channel.close" && method != "debug.disconnect" && method != "debug.close";
  if (early_checks) {
    auto access = co_await host->workspaces->workspace_for_project(project_id);
    auto const& engine = access.engine();
    if (!engine.runtimes.contains(target_key)) co_return api_refusal("runtime_not_found");
    if (auto resolved = engine.resolve_project(project_id); !resolved) co_return api_refusal(resolved.error().code);
  }
  // 3.
  request.request_id = platform::crypto::uuid_v4();
  // 4.
  bool const debug = method.starts_with("debug.") && !method.starts_with("debug.compiler.");
  if (debug || method == "automation.invoke") {
    protocol::RuntimeIdentity identity;
    {
      auto access = co_await host->workspaces->workspace_for_project(project_id);
      auto const& engine = access.engine();
      auto found = engine.runtimes.find(target_key);
      if (found == engine.runtimes.end()) co_return api_refusal("runtime_not_found");
      bool const stopping = engine.stopping || engine.stopping_projects.contains(project_id);
      if (stopping || runtime_gone_or_going(found->second.phase)) co_return api_refusal("runtime_busy");
      identity = found->second.identity;
    }
    if (debug) {
      if (token.is_cancelled()) co_return api_refusal("request_cancelled");
      auto answer = co_await run_debug_method(host, target_key, std::move(request), limit, std::move(identity),
                                              std::move(context));
      co_return answer;
    }
    // ---- "automation.invoke" ----
    // The automation runner answers the call unless it declines it; a
    // declined call goes on as any other method ("runtime.invoke").
    auto automation = co_await run_automation_call(std::move(identity), request, host, token, context);
    if (automation) co_return std::move(*automation);
    // ---- end "automation.invoke" ----
  }
  // Held until the answer is in, and given back on every path with this frame.
  std::optional<RuntimeMethodHold> held;
  if (!caller_gated && !runtime_method_claims(method).empty()) {
    protocol::RuntimeIdentity identity;
    {
      auto access = co_await host->workspaces->workspace_for_project(project_id);
      auto const& runtimes = access.engine().runtimes;
      auto found = runtimes.find(target_key);
      if (found == runtimes.end()) co_return api_refusal("runtime_not_found");
      identity = found->second.identity;
    }
    // The production build takes no permit: a debug session may run beside it.
    // Both acquisitions are taken without waiting, so the token is looked at
    // before them; whatever refuses them, the runtime is busy.
    if (token.is_cancelled()) co_return api_refusal("request_cancelled");
    auto hold = hold_runtime_for_method(*host, identity, method != "production.start");
    if (!hold) co_return api_refusal("runtime_busy");
    held.emplace(std::move(*hold));
  }
  if (token.is_cancelled()) co_return api_refusal("request_cancelled");
  // The command path's own cancellation flag stays clear: the request token
  // was checked just above, on this thread, with no suspension since.
  RuntimeInvocation invocation{std::move(target_key), std::move(request.request_id), std::move(request.method),
                               std::move(request.params), limit, std::make_shared<CancelToken>(), std::move(host)};
  auto answer = co_await run_workspace_runtime_method(std::move(invocation));
  co_return answer;
}

asio::awaitable<ApiValue> run_runtime_method(std::string target_key, RuntimeMethodRequest request,
                                             std::chrono::seconds limit, core::CancellationToken token,
                                             std::shared_ptr<HostState> host,
                                             std::optional<core::OperationContext> context) {
  // 1.
  auto claims = runtime_method_claims(request.method);
  if (claims.empty()) {
    auto answer = co_await execute_runtime_method(std::move(target_key), std::move(request), limit, std::move(token),
                                                  std::move(host), std::move(context));
    co_return answer;
  }
  // 2.
  auto access = co_await host->workspaces->workspace_for_project(scope_key_project_id(target_key));
  protocol::RuntimeIdentity identity;
  {
    auto const& runtimes = access.engine().runtimes;
    auto found = runtimes.find(target_key);
    if (found == runtimes.end()) co_return api_refusal("runtime_not_found");
    identity = found->second.identity;
  }
  // 3.
  if (operation_holds_claims(context, identity.project_id, claims)) {
    access.release();
    bool const caller_gated = true;
    auto answer = co_await execute_runtime_method(std::move(target_key), std::move(request), limit, std::move(token),
                                                  std::move(host), std::move(context), caller_gated);
    co_return answer;
  }
  // 4.
  std::vector<protocol::Snapshot> workspaces;
  for (auto& snapshot : access.engine().list_workspaces()) {
    if (snapshot.project_id == identity.project_id) {
      workspaces.push_back(build_workspace_snapshot(*host, std::move(snapshot)));
    }
  }
  if (!host->operations) co_return api_refusal("workspace_stopping");
  // 5. The workspace is held until admission has answered.
  auto slot = std::make_shared<AnswerSlot>();
  core::OperationBody body;
  {
    auto sender = std::make_shared<AnswerSender>(slot);
    body = [target_key, request, limit, host, sender](core::OperationContext operation) {
      return method_operation_task(target_key, request, limit, host, sender, std::move(operation));
    };
  }
  bool const inside = context && context->is_alive();
  core::OperationCaller caller = inside ? context->caller : core::OperationCaller();
  auto admission = host->operations->begin(core::OperationScope{identity.project_id}, std::move(claims),
                                           request.method, std::move(caller), std::move(body),
                                           inside ? context : std::nullopt);
  access.release();
  if (!admission) {
    auto const& code = admission.error().code;
    co_return api_refusal(core::is_stopping_refusal(code) ? std::string(core::kWorkspaceStoppingCode) : code);
  }
  // 6.
  if (!admission->accepted) {
    auto value = core::admission_json(*admission);
    value.as_object()["workspaces"] = json::value_from(workspaces);
    co_return json::value(json::object{{"result", core::sorted_json(value)}});
  }
  // 7. A cancelled caller cancels the method's operation and still gets
  // its answer. Both ready at once: the answer is taken.
  if (!slot->done.is_set() && !token.is_cancelled()) {
    auto answered = slot->done.wait();
    auto cancelled = token.cancelled();
    (void)co_await platform::race(std::move(answered), std::move(cancelled));
  }
  if (!slot->done.is_set()) {
    host->operations->cancel(admission->operation->request_id);
    co_await slot->done.wait();
  }
  if (!slot->answer) co_return api_refusal("outcome_unknown");
  co_return std::move(*slot->answer);
}

asio::awaitable<ApiValue> spawn_operation_scoped_task(std::shared_ptr<HostState> host,
                                                      std::optional<core::OperationContext> context,
                                                      std::string target_key, RuntimeMethodRequest request,
                                                      std::chrono::seconds limit) {
  auto slot = std::make_shared<AnswerSlot>();
  std::weak_ptr<AnswerSlot> weak = slot;
  auto executor = co_await asio::this_coro::executor;
  // Detached: the method runs to its end even when this waiter goes away.
  asio::co_spawn(executor,
                 run_scoped_method(std::move(host), std::move(context), std::move(target_key), std::move(request),
                                   limit, weak),
                 [weak](std::exception_ptr) {
                   if (auto held = weak.lock()) held->done.set();
                 });
  co_await slot->done.wait();
  if (!slot->answer) co_return api_refusal("outcome_unknown");
  co_return std::move(*slot->answer);
}

asio::awaitable<ApiValue> invoke_runtime_method(RuntimeMethodCall call, std::optional<core::OperationContext> calling) {
  auto host = std::move(call.host);
  // 1.
  auto caller = read_operation_caller(call.headers, host->desktop_clients);
  if (!caller) co_return api_refusal(caller.error().code);
  // 3-6. The production build: an operation of its own, answered at once.
  if (call.command.method == "production.start") {
    call.host = host;
    auto admission = co_await start_production_build(std::move(call), std::move(*caller), std::move(calling));
    co_return admission;
  }
  // 2.
  core::OperationContext context;
  context.caller = std::move(*caller);
  if (!context.caller && calling && calling->is_alive()) context.cancellation = calling->cancellation;
  ContextEnd const end{context.alive};
  auto answer = co_await spawn_operation_scoped_task(std::move(host), context, std::move(call.runtime_key),
                                                     std::move(call.command), kRuntimeMethodCallLimit);
  co_return answer;
}

namespace {

}  // namespace

asio::awaitable<ApiValue> call_runtime_method_of(std::weak_ptr<HostState> weak, std::string scope_key,
                                                 std::string method, json::array params, std::chrono::seconds limit) {
  auto host = weak.lock();
  if (!host) co_return api_refusal("workspace_stopping");
  RuntimeMethodRequest request{platform::crypto::uuid_v4(), std::move(method), json::value(std::move(params))};
  // Named: no temporary inside the co_await expression (g++ 12).
  std::optional<core::OperationContext> const no_context;
  auto answer = co_await spawn_operation_scoped_task(std::move(host), no_context, std::move(scope_key),
                                                     std::move(request), limit);
  co_return answer;
}

}  // namespace workspace::host
