// The entries of runtime methods: claimed methods as operations of their
// own (or run at once inside an operation that holds their claims), the
// caller's cancellation, the spawned task that outlives its waiter (and
// closes a channel it opened for nobody), and the head-based entry of the
// resource command route. The Node child is the operation seam's fake road.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/async_lock.hpp"
#include "platform/clock.hpp"
#include "platform/crypto.hpp"
#include "support/host_project.hpp"
#include "support/run_task.hpp"
#include "workspace/core/operations.hpp"
#include "workspace/core/registry.hpp"
#include "workspace/host/daemon/host.hpp"
#include "workspace/host/node/runtime_method_entries.hpp"
#include "workspace/host/remote_debug/session/control.hpp"
#include "workspace/protocol/errors.hpp"

namespace workspace::host {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using core::ResourceClaim;
using protocol::ResourceKind;
using protocol::ResourcePhase;
using protocol::RuntimeIdentity;

//! What the fake road saw of one command.
struct SentCommand {
  std::string request_id;
  std::string kind;
  std::string payload;
  long limit_seconds = 0;
};

std::string entry_answer(ApiValue const& answer) {
  if (!answer) return "error " + std::to_string(answer.error().status) + " " + answer.error().code;
  return json::serialize(*answer);
}

class MethodEntries : public ::testing::Test {
 protected:
  void SetUp() override {
    auto scratch = test_support::make_scratch_project("entries-");
    root = scratch.root;
    canonical = scratch.canonical;
    HostStandIns stand_ins;
    stand_ins.operations.node_command = [this](core::NodeStopRequest command,
                                               std::chrono::seconds limit) -> asio::awaitable<ApiValue> {
      sent.push_back({command.request_id, command.kind, json::serialize(command.payload),
                      static_cast<long>(limit.count())});
      if (hold && command.kind != "channel.close") co_await hold->wait();
      release_request(command.request_id);
      if (fail_road) throw std::runtime_error("the road broke");
      co_return json::parse(answer);
    };
    // With the daemon's runtime method road behind the host's hook.
    stand_ins.daemon_runtime_services = true;
    host = test_support::make_project_host(clock, canonical, {}, std::move(stand_ins));
    host->operations = std::make_shared<core::Operations>(io.get_executor(), host->workspaces, clock);
    test_support::run_void(io, test_support::open_project_workspace(host));
    record(1, ResourcePhase::ready);
  }
  void TearDown() override {
    host->channels.close_all();
    settle();
    fs::remove_all(root);
  }
  void settle() {
    io.restart();
    io.poll();
  }

  void release_request(std::string const& request_id) {
    host->workspaces->registered_state("p1")->engine.release_node_execution(request_id);
  }
  RuntimeIdentity who(std::uint64_t epoch = 1) {
    return RuntimeIdentity{"p1", "c1", ResourceKind::compiler, epoch, canonical};
  }
  std::string key(std::uint64_t epoch = 1) { return protocol::execution_scope_key(who(epoch)); }
  void record(std::uint64_t epoch, ResourcePhase phase) {
    core::RuntimeRecord runtime;
    runtime.project_id = "p1";
    runtime.identity = who(epoch);
    runtime.phase = phase;
    host->workspaces->registered_state("p1")->engine.runtimes[key(epoch)] = runtime;
  }

  //! Every operation of p1's queue, active and finished.
  std::vector<core::OperationRecord> operations() {
    std::vector<core::OperationRecord> out;
    auto set = host->operations->lock_scope({"p1"});
    for (auto const& [name, queue] : set.queues()) {
      for (auto const& entry : queue->active) out.push_back(entry.record);
      for (auto const& record : queue->finished) out.push_back(record);
    }
    return out;
  }
  //! An operation of p1 holding `claims`, whose body waits until `release`.
  std::string hold_claims(std::vector<ResourceClaim> claims, std::shared_ptr<platform::Latch> release) {
    core::OperationBody body = [release](core::OperationContext) -> asio::awaitable<core::OperationOutcome> {
      return wait_then_succeed(release);
    };
    auto admission = host->operations->begin({"p1"}, std::move(claims), "compile.start", std::nullopt, body);
    EXPECT_TRUE(admission && admission->accepted);
    settle();
    return admission->operation->request_id;
  }
  static asio::awaitable<core::OperationOutcome> wait_then_succeed(std::shared_ptr<platform::Latch> release) {
    co_await release->wait();
    co_return json::value(nullptr);
  }

  ApiValue run(std::string method, json::value params, std::optional<core::OperationContext> context = std::nullopt,
               core::CancellationToken token = {}) {
    RuntimeMethodRequest request{"caller-id", std::move(method), std::move(params)};
    return test_support::run_stepped(
        io, run_runtime_method(key(), std::move(request), std::chrono::seconds(20), token, host, std::move(context)));
  }

  asio::io_context io;
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  fs::path root;
  std::string canonical;
  std::shared_ptr<HostState> host;
  std::vector<SentCommand> sent;
  std::string answer = R"({"result":{}})";
  std::shared_ptr<platform::Latch> hold;
  bool fail_road = false;
};

// Claimed methods become operations named after them; others run at once.
TEST_F(MethodEntries, ClaimedMethodsRunAsOperationsOfTheirOwn) {
  struct Case {
    char const* method;
    //! The claims of the admitted operation; none: nothing admitted.
    std::optional<std::string> claims;
  };
  std::vector<Case> const cases = {
      {"simulator.reload", R"([{"kind":"feature","resourceId":"compiler"},{"kind":"feature","resourceId":"simulator"}])"},
      {"reload", R"([{"kind":"feature","resourceId":"compiler"},{"kind":"feature","resourceId":"simulator"}])"},
      {"virtualDevice.select", R"([{"kind":"feature","resourceId":"virtualDevice"}])"},
      {"production.start", R"([{"kind":"feature","resourceId":"compiler"}])"},
      {"getRuntimeStatus", std::nullopt},
      {"simulator.reloadX", std::nullopt},
  };
  for (auto const& c : cases) {
    auto const before = operations().size();
    sent.clear();
    auto const result = run(c.method, json::object{{"a", 1}});
    EXPECT_EQ(entry_answer(result), R"({"result":{}})") << c.method;
    ASSERT_EQ(sent.size(), 1u) << c.method;
    EXPECT_EQ(sent[0].kind, "runtime.invoke");
    EXPECT_EQ(sent[0].payload, std::string(R"({"method":")") + c.method + R"(","args":{"a":1}})");
    // A fresh version-4 id, not the caller's.
    EXPECT_TRUE(std::regex_match(sent[0].request_id,
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << sent[0].request_id;
    settle();
    auto const after = operations();
    if (!c.claims) {
      EXPECT_EQ(after.size(), before) << c.method;
      continue;
    }
    ASSERT_EQ(after.size(), before + 1) << c.method;
    auto const& operation = after.back();
    EXPECT_EQ(operation.kind, c.method);
    EXPECT_EQ(operation.state, core::OperationState::succeeded) << c.method;
    EXPECT_EQ(json::serialize(core::claims_json(operation.resources)), *c.claims) << c.method;
    EXPECT_EQ(operation.scope, core::OperationScope{"p1"});
  }
}

// Inside an operation that already holds the claims, nothing more is admitted.
TEST_F(MethodEntries, AnOperationHoldingTheClaimsRunsTheMethodItself) {
  struct Case {
    char const* name;
    core::OperationScope scope;
    std::vector<ResourceClaim> claims;
    bool admits;
  };
  auto const feature = [](ResourceKind kind) { return ResourceClaim::feature(kind); };
  std::vector<Case> const cases = {
      {"project and both features", {"p1"}, {feature(ResourceKind::compiler), feature(ResourceKind::simulator)}, false},
      {"every project", {"*"}, {feature(ResourceKind::compiler), feature(ResourceKind::simulator)}, false},
      {"all resources", {"p1"}, {ResourceClaim::all()}, false},
      {"one feature short", {"p1"}, {feature(ResourceKind::compiler)}, true},
      {"another project", {"p2"}, {ResourceClaim::all()}, true},
  };
  for (auto const& c : cases) {
    core::OperationContext context;
    context.scope = c.scope;
    context.resources = c.claims;
    auto const before = operations().size();
    EXPECT_EQ(entry_answer(run("simulator.reload", json::object(), context)), R"({"result":{}})") << c.name;
    settle();
    EXPECT_EQ(operations().size(), before + (c.admits ? 1 : 0)) << c.name;
  }
  // A context whose body has ended holds nothing.
  core::OperationContext ended;
  ended.scope = {"p1"};
  ended.resources = {ResourceClaim::all()};
  *ended.alive = false;
  auto const before = operations().size();
  (void)run("reload", json::object(), ended);
  settle();
  EXPECT_EQ(operations().size(), before + 1);
}

// The method's answer is its operation's outcome.
TEST_F(MethodEntries, TheAnswerDecidesTheOperationsOutcome) {
  struct Case {
    char const* answer;
    core::OperationState state;
    char const* error;
  };
  std::vector<Case> const cases = {
      {R"({"result":{"x":1}})", core::OperationState::succeeded, ""},
      {R"({"error":"E_RT"})", core::OperationState::failed, "E_RT"},
      {R"({"error":1})", core::OperationState::result_unknown, "outcome_unknown"},
  };
  for (auto const& c : cases) {
    answer = c.answer;
    // The caller gets the runtime's answer as it came.
    EXPECT_EQ(entry_answer(run("reload", json::object())), c.answer);
    settle();
    auto const operation = operations().back();
    EXPECT_EQ(operation.state, c.state) << c.answer;
    EXPECT_EQ(operation.error ? operation.error->message : std::string(), c.error) << c.answer;
  }
}

TEST_F(MethodEntries, ARefusedAdmissionIsAnsweredAsAResult) {
  auto release = std::make_shared<platform::Latch>();
  auto const holder = hold_claims({ResourceClaim::feature(ResourceKind::compiler)}, release);
  auto const result = run("reload", json::object());
  ASSERT_TRUE(result.has_value()) << entry_answer(result);
  auto const& admission = result->at("result").as_object();
  EXPECT_EQ(admission.at("accepted"), json::value(false));
  EXPECT_TRUE(admission.at("operation").is_null());
  EXPECT_EQ(admission.at("coordination").at("activeOperations").as_array().at(0).at("requestId"), json::value(holder));
  auto const& workspaces = admission.at("workspaces").as_array();
  ASSERT_EQ(workspaces.size(), 1u);
  EXPECT_EQ(workspaces[0].at("projectId"), json::value("p1"));
  EXPECT_TRUE(sent.empty());
  release->set();
  settle();
}

// The caller's token cancels the method's operation; the caller still gets
// the answer once the method has it.
TEST_F(MethodEntries, ACancelledCallerCancelsTheOperationAndGetsTheAnswer) {
  hold = std::make_shared<platform::Latch>();
  core::CancellationToken caller;
  std::optional<ApiValue> result;
  RuntimeMethodRequest request{"r", "reload", json::object()};
  asio::co_spawn(io, run_runtime_method(key(), request, std::chrono::seconds(20), caller, host, std::nullopt),
                 [&](std::exception_ptr, ApiValue value) { result = std::move(value); });
  test_support::run_until(io, [&] { return !sent.empty(); });
  ASSERT_EQ(sent.size(), 1u);
  caller.cancel();
  settle();
  EXPECT_FALSE(result.has_value());
  auto operation = operations().back();
  EXPECT_EQ(operation.state, core::OperationState::running);
  EXPECT_TRUE(operation.cancellation_requested);
  answer = R"({"result":{"late":true}})";
  hold->set();
  test_support::run_until(io, [&] { return result.has_value(); });
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(entry_answer(*result), R"({"result":{"late":true}})");
}

// The methods that change the runtime hold the runtime's debug permit (all
// but the production build) and its claim while they run, so that they
// cannot cut into a debug start, a session's command or an automation call.
TEST_F(MethodEntries, RuntimeChangingMethodsHoldTheDebugPermitAndTheRuntimeClaim) {
  char const* const methods[] = {"simulator.reload", "reload", "virtualDevice.select", "production.start"};
  // A runtime that never had a remote-debug record is not refused.
  for (auto const* method : methods) {
    sent.clear();
    EXPECT_EQ(entry_answer(run(method, json::object())), R"({"result":{}})") << method;
    EXPECT_EQ(sent.size(), 1u) << method;
  }
  EXPECT_FALSE(host->remote_debug.lookup_session("p1")) << "a reload made a remote-debug record";

  auto record = host->remote_debug.debug_entry(who());
  ASSERT_TRUE(record);
  auto const refused = [&](char const* method) {
    sent.clear();
    auto const answer = entry_answer(run(method, json::object()));
    settle();
    return answer.find("runtime_busy") != std::string::npos && sent.empty();
  };
  {
    // A debug start or command holds the permit: only the production build goes on.
    auto permit = (*record)->permit.try_acquire();
    ASSERT_TRUE(permit);
    for (auto const* method : methods) {
      EXPECT_EQ(refused(method), std::string_view(method) != "production.start") << method;
    }
  }
  {
    // A control call holds the runtime: every one of them is refused.
    remote_debug::RemoteDebugControl::RuntimeClaim claim(*record);
    for (auto const* method : methods) EXPECT_TRUE(refused(method)) << method;
  }
  // Both are held while the method runs and given back with its answer.
  hold = std::make_shared<platform::Latch>();
  std::optional<ApiValue> result;
  RuntimeMethodRequest request{"r", "simulator.reload", json::object()};
  sent.clear();
  asio::co_spawn(io, run_runtime_method(key(), request, std::chrono::seconds(20), {}, host, std::nullopt),
                 [&](std::exception_ptr, ApiValue value) { result = std::move(value); });
  test_support::run_until(io, [&] { return !sent.empty(); });
  EXPECT_FALSE((*record)->permit.try_acquire().has_value());
  EXPECT_TRUE((*record)->lane.busy);
  hold->set();
  test_support::run_until(io, [&] { return result.has_value(); });
  EXPECT_EQ(entry_answer(*result), R"({"result":{}})");
  hold.reset();
  EXPECT_TRUE((*record)->permit.try_acquire().has_value());
  EXPECT_FALSE((*record)->lane.busy);
  // A cancelled call takes nothing and leaves nothing held.
  core::CancellationToken cancelled;
  cancelled.cancel();
  sent.clear();
  auto const answer_of_cancelled = entry_answer(run("reload", json::object(), std::nullopt, cancelled));
  EXPECT_NE(answer_of_cancelled.find("request_cancelled"), std::string::npos) << answer_of_cancelled;
  settle();
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE((*record)->permit.try_acquire().has_value());
  EXPECT_FALSE((*record)->lane.busy);
  EXPECT_EQ(entry_answer(run("reload", json::object())), R"({"result":{}})");
}

TEST_F(MethodEntries, RuntimeChecksOfTheRemoteDebugAndAutomationPaths) {
  struct Case {
    char const* name;
    char const* method;
    std::optional<ResourcePhase> phase;
    std::string expected;
  };
  std::vector<Case> const cases = {
      // Skips the early project checks, not the runtime lookup.
      {"debug.close without a record", "debug.close", std::nullopt, "error 404 runtime_not_found"},
      {"debug method of a stopping runtime", "debug.getStatus", ResourcePhase::stopping, "error 409 runtime_busy"},
      {"automation.invoke while stopping", "automation.invoke", ResourcePhase::stopping, "error 409 runtime_busy"},
      {"automation.invoke of a stopped runtime", "automation.invoke", ResourcePhase::stopped, "error 409 runtime_busy"},
  };
  for (auto const& c : cases) {
    host->workspaces->registered_state("p1")->engine.runtimes.clear();
    if (c.phase) record(1, *c.phase);
    sent.clear();
    EXPECT_EQ(entry_answer(run(c.method, json::array())), c.expected) << c.name;
    EXPECT_TRUE(sent.empty()) << c.name;
  }
  // A cancelled request is refused before anything is looked at.
  core::CancellationToken cancelled;
  cancelled.cancel();
  EXPECT_EQ(entry_answer(run("getRuntimeStatus", json::object(), std::nullopt, cancelled)),
            "error 400 request_cancelled");
}

// The spawned task runs to its end without its waiter; a channel it opened
// for nobody is closed again.
TEST_F(MethodEntries, AChannelOpenedForAWaiterThatLeftIsClosedAgain) {
  hold = std::make_shared<platform::Latch>();
  asio::cancellation_signal leave;
  bool left = false;
  RuntimeMethodRequest open{"r", "channel.open", json::object{{"kind", "bridge"}, {"origin", "webshell"}}};
  asio::co_spawn(io, spawn_operation_scoped_task(host, std::nullopt, key(), open, std::chrono::seconds(20)),
                 asio::bind_cancellation_slot(leave.slot(), [&](std::exception_ptr, ApiValue) { left = true; }));
  test_support::run_until(io, [&] { return !sent.empty(); });
  ASSERT_EQ(sent.size(), 1u);
  leave.emit(asio::cancellation_type::terminal);
  test_support::run_until(io, [&] { return left; });
  ASSERT_TRUE(left);
  hold->set();
  test_support::run_until(io, [&] { return sent.size() == 2; });
  ASSERT_EQ(sent.size(), 2u);
  auto const id = json::parse(sent[0].payload).at("channelId");
  EXPECT_EQ(sent[1].kind, "channel.close");
  EXPECT_EQ(sent[1].payload, json::serialize(json::object{{"channelId", id}}));
  EXPECT_EQ(sent[1].limit_seconds, 5);
  settle();
  EXPECT_EQ(host->channels.find(std::string(id.as_string())), nullptr);
}

TEST_F(MethodEntries, AWaiterThatStaysGetsTheAnswerAndNothingIsClosed) {
  struct Case {
    char const* name;
    char const* answer;
    bool fail_road;
    std::string expected;
  };
  std::vector<Case> const cases = {
      {"opened", R"({"result":{}})", false, R"({"result":{"channelId":)"},
      {"refused by the runtime", R"({"error":"E_OPEN"})", false, R"({"error":"E_OPEN"})"},
      // A task that dies leaves its waiter without an answer.
      {"the road breaks", R"({"result":{}})", true, "error 400 outcome_unknown"},
  };
  for (auto const& c : cases) {
    sent.clear();
    answer = c.answer;
    fail_road = c.fail_road;
    RuntimeMethodRequest open{"r", "channel.open", json::object{{"kind", "bridge"}, {"origin", "webshell"}}};
    auto const result = test_support::run_stepped(
        io, spawn_operation_scoped_task(host, std::nullopt, key(), open, std::chrono::seconds(20)));
    EXPECT_EQ(entry_answer(result).substr(0, c.expected.size()), c.expected) << c.name;
    settle();
    EXPECT_EQ(sent.size(), 1u) << c.name << ": no close follows";
  }
}

// The resource command route's entry: the caller from the headers, 20 s.
TEST_F(MethodEntries, InvokeReadsTheCallerFromTheHeaders) {
  auto call = [&](std::vector<std::pair<std::string, std::string>> headers, std::string method,
                  std::optional<core::OperationContext> calling = std::nullopt) {
    RuntimeMethodCall invocation{{}, key(), RuntimeMethodRequest{"r", std::move(method), json::object()}, host};
    for (auto& [name, value] : headers) invocation.headers.add(name, value);
    return entry_answer(test_support::run_stepped(io, invoke_runtime_method(std::move(invocation), std::move(calling))));
  };
  EXPECT_EQ(call({{"x-workspace-client", "nobody"}}, "getRuntimeStatus"), "error 403 workspace_owner_required");
  EXPECT_EQ(call({{"x-workspace-automation", "maybe"}}, "getRuntimeStatus"), "error 400 invalid_request");
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(call({{"x-workspace-automation", "true"}}, "getRuntimeStatus"), R"({"result":{}})");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].limit_seconds, 20);
  // Without a caller in the headers, the calling operation's token is the
  // call's: a claimed method of a cancelled caller is refused.
  core::OperationContext calling;
  calling.cancellation = core::CancellationToken();
  calling.cancellation->cancel();
  EXPECT_EQ(call({}, "reload", calling), "error 400 request_cancelled");
  EXPECT_EQ(sent.size(), 1u);
  // "production.start": a production build admitted and answered at once.
  auto const admitted = json::parse(call({}, "production.start"));
  EXPECT_EQ(admitted.at("accepted"), json::value(true));
  EXPECT_EQ(admitted.at("operation").at("kind"), json::value("production.native"));
  EXPECT_EQ(json::serialize(admitted.at("operation").at("resources")), R"([{"kind":"feature","resourceId":"compiler"}])");
  ASSERT_EQ(admitted.at("workspaces").as_array().size(), 1u);
  EXPECT_EQ(admitted.at("workspaces").as_array()[0].at("projectId"), json::value("p1"));
  settle();
  // The runtime's start answer here names no build: a build may run that
  // cannot be followed.
  auto const build = operations().back();
  EXPECT_EQ(build.kind, "production.native");
  EXPECT_EQ(build.state, core::OperationState::result_unknown);
  ASSERT_TRUE(build.error.has_value());
  EXPECT_EQ(build.error->message, "invalid_production_build_start");
  // No runtime under the key: nothing is admitted.
  auto const count = operations().size();
  RuntimeMethodCall missing{{}, key(7), RuntimeMethodRequest{"r", "production.start", json::array()}, host};
  EXPECT_EQ(entry_answer(test_support::run_stepped(io, invoke_runtime_method(std::move(missing)))),
            "error 404 runtime_not_found");
  EXPECT_EQ(operations().size(), count);
}

// The host's own hook (toolbar build cancel, automation status) takes the
// runtime method road that the daemon's state is made with.
TEST_F(MethodEntries, TheHostsRuntimeMethodHookTakesTheRuntimeMethodRoad) {
  ASSERT_TRUE(host->runtime_method);
  struct Case {
    char const* name;
    std::string scope_key;
    char const* method;
    char const* params;
    long limit;
    char const* road_answer;
    //! What the hook answers; the command the road saw, if any.
    std::string expected;
    std::optional<std::string> payload;
  };
  std::vector<Case> const cases = {
      {"build cancel", key(), "production.cancel", R"([{"buildId":"b1"}])", 120, R"({"result":{}})",
       R"({"result":{}})", R"({"method":"production.cancel","args":[{"buildId":"b1"}]})"},
      {"a refusal is an answer", key(), "production.cancel", R"([{"buildId":"b1"}])", 120, R"({"error":"busy"})",
       R"({"error":"busy"})", R"({"method":"production.cancel","args":[{"buildId":"b1"}]})"},
      {"automation status", key(), "automation.status", "[{}]", 5, R"({"result":{"ide":true}})",
       R"({"result":{"ide":true}})", R"({"method":"automation.status","args":[{}]})"},
      {"no such runtime", key(2), "production.cancel", "[]", 120, R"({"result":{}})",
       "error 404 runtime_not_found", std::nullopt},
  };
  std::set<std::string> ids;
  for (auto const& c : cases) {
    sent.clear();
    answer = c.road_answer;
    auto const result = test_support::run_stepped(
        io, host->runtime_method(c.scope_key, c.method, json::parse(c.params).as_array(), std::chrono::seconds(c.limit)));
    EXPECT_EQ(entry_answer(result), c.expected) << c.name;
    if (!c.payload) {
      EXPECT_TRUE(sent.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(sent.size(), 1u) << c.name;
    EXPECT_EQ(sent[0].kind, "runtime.invoke") << c.name;
    EXPECT_EQ(sent[0].payload, *c.payload) << c.name;
    EXPECT_EQ(sent[0].limit_seconds, c.limit) << c.name;
    EXPECT_TRUE(ids.insert(sent[0].request_id).second) << c.name << ": a fresh request id each call";
  }
  // The hook holds the host weakly: once it is gone, nothing is sent.
  HostStandIns with_road;
  with_road.daemon_runtime_services = true;
  auto other = std::make_shared<HostState>(HostDescription{}, std::move(with_road));
  auto hook = other->runtime_method;
  other.reset();
  sent.clear();
  auto const gone = test_support::run_stepped(io, hook(key(), "production.cancel", json::array(), std::chrono::seconds(1)));
  EXPECT_EQ(entry_answer(gone), "error 409 workspace_stopping");
  EXPECT_TRUE(sent.empty());
}

}  // namespace
}  // namespace workspace::host
