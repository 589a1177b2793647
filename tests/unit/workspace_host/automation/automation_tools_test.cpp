// Automation tool calls: the argument checks, the registry of tool groups,
// running a tool within the calling operation or as an operation of its own
// (admitted against the project's other operations, cancelled with its
// caller), and the road from the runtime methods. Tools are a test group
// whose requirement flags and run the tests set; the Node child is the
// operation seam's fake road.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/crypto.hpp"
#include "support/run_task.hpp"
#include "workspace/core/registry.hpp"
#include "workspace/host/automation/automation_tools.hpp"
#include "workspace/host/daemon/host.hpp"
#include "workspace/host/ide_tools/ide_tool_groups.hpp"
#include "workspace/host/node/runtime_method_entries.hpp"
#include "workspace/protocol/errors.hpp"

namespace workspace::host {
namespace automation_calls {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using core::ResourceClaim;
using protocol::ResourceKind;
using protocol::ResourcePhase;
using protocol::RuntimeIdentity;

// ---- the registry ------------------------------------------------------------------

TEST(AutomationToolRegistry, EachOfTheTwentySixNamesBelongsToExactlyOneGroup) {
  std::map<std::string, std::vector<std::string>> const expected{
      {"preview", {"ide.preview.getQrCode"}},
      {"device and translation",
       {"ide.device.list", "ide.device.getCurrent", "ide.device.select", "ide.i18n.getLocalI18n",
        "ide.i18n.getI18nNoUseStrings", "ide.i18n.getPluginVersions", "ide.i18n.mergeLocalI18n"}},
      {"simulator", {"ide.reloadSimulator"}},
      {"runtime", {"ide.runtime.select", "ide.runtime.run"}},
      {"usb",
       {"ide.usb.devices", "ide.usb.status", "ide.usb.diagnostics", "ide.usb.start", "ide.usb.close",
        "ide.usb.updatePackage", "ide.usb.clearPackage", "ide.usb.miniapps", "ide.usb.homeDevices",
        "ide.usb.openMiniapp", "ide.usb.closeMiniapp", "ide.usb.waitRuntimeReady"}},
      {"remote debug", {"ide.remoteDebug.start", "ide.remoteDebug.getStatus", "ide.remoteDebug.close"}},
  };
  AutomationTools const registry{automation_tool_groups()};
  ASSERT_EQ(registry.groups.size(), 6u);
  std::size_t names = 0;
  for (auto const& [group_name, tools] : expected) {
    for (auto const& tool : tools) {
      ++names;
      int handled_by = 0;
      for (auto const& group : registry.groups) handled_by += group.handles(tool) ? 1 : 0;
      EXPECT_EQ(handled_by, 1) << tool;
      auto const* found = find_automation_tool(registry, tool);
      ASSERT_NE(found, nullptr) << tool;
      EXPECT_EQ(found->name, group_name) << tool;
    }
  }
  EXPECT_EQ(names, 26u);
  // Nothing beyond the list.
  std::size_t listed = 0;
  for (auto const& group : registry.groups) listed += group.tools.size();
  EXPECT_EQ(listed, 26u);
  for (auto const* unknown : {"ide.nothing", "ide.preview", "ide.usb.devices2", "", "IDE.preview.getQrCode"}) {
    EXPECT_EQ(find_automation_tool(registry, unknown), nullptr) << unknown;
  }
}

TEST(AutomationToolRegistry, ClaimsOfAToolCallByNameAndArguments) {
  auto const feature = [](ResourceKind kind) { return ResourceClaim::feature(kind); };
  struct Case {
    char const* tool;
    char const* arguments;
    std::vector<ResourceClaim> claims;
  };
  Case const cases[] = {
      {"ide.device.select", "{}", {feature(ResourceKind::virtualDevice)}},
      {"ide.i18n.mergeLocalI18n", "{}", {feature(ResourceKind::language)}},
      {"ide.reloadSimulator", "{}", {feature(ResourceKind::compiler), feature(ResourceKind::simulator)}},
      {"ide.runtime.run", R"({"runtime":{"kind":"ide"}})", {feature(ResourceKind::compiler), feature(ResourceKind::simulator)}},
      {"ide.runtime.run", R"({"runtime":{"kind":"lan"}})", {feature(ResourceKind::remoteDebug)}},
      {"ide.runtime.run", R"({"runtime":"ide"})", {feature(ResourceKind::remoteDebug)}},
      {"ide.runtime.run", "[]", {feature(ResourceKind::remoteDebug)}},
      {"ide.device.list", "{}", {feature(ResourceKind::remoteDebug)}},
      {"ide.usb.start", "{}", {feature(ResourceKind::remoteDebug)}},
      {"ide.anything.else", "{}", {feature(ResourceKind::remoteDebug)}},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(automation_tool_claims(c.tool, json::parse(c.arguments)), c.claims) << c.tool << " " << c.arguments;
  }
}

TEST(AutomationToolRegistry, TheUsbAndRemoteDebugGroupsAskNothingOfTheGateAndNeedALiveSession) {
  AutomationTools const registry{automation_tool_groups()};
  auto host = std::make_shared<HostState>();
  asio::io_context io;
  int groups = 0;
  for (auto const& group : registry.groups) {
    if (group.name != "usb" && group.name != "remote debug") continue;
    ++groups;
    for (auto const& tool : group.tools) {
      // The debug command a tool becomes takes its own permit and claim.
      ASSERT_TRUE(group.requirements) << tool;
      EXPECT_EQ(group.requirements(tool, json::object{{"a", 1}}), ToolRequirements{}) << tool;
    }
  }
  EXPECT_EQ(groups, 2);
  // The tools that run a method of the project's session find none here.
  for (std::string tool : {"ide.usb.diagnostics", "ide.usb.homeDevices", "ide.usb.waitRuntimeReady"}) {
    auto const* group = find_automation_tool(registry, tool);
    ASSERT_NE(group, nullptr) << tool;
    AutomationToolCall call;
    call.host = host;
    call.tool = tool;
    auto const result = test_support::run_on(io, group->run(std::move(call)));
    ASSERT_FALSE(result) << tool;
    EXPECT_EQ(result.error(), "REMOTE_DEBUG_CLOSED") << tool;
  }
}

TEST(AutomationToolRegistry, UsbAndRemoteDebugToolsBecomeTheToolbarsDebugCommands) {
  struct Row {
    char const* tool;
    char const* arguments;
    //! "kind args" as compact JSON, or "session method".
    char const* command;
  };
  Row const rows[] = {
      {"ide.remoteDebug.start", R"({"transport":"lan"})", R"(debug.start ["lan"])"},
      {"ide.remoteDebug.start", R"({"transport":"mqtt","pairingId":"p-1"})", R"(debug.start ["mqtt",{"pairingId":"p-1"}])"},
      {"ide.remoteDebug.getStatus", R"({"x":1})", "debug.getStatus []"},
      {"ide.remoteDebug.close", "{}", "debug.close []"},
      {"ide.usb.close", "{}", "debug.close []"},
      {"ide.usb.devices", "{}", "debug.listUsbDevices []"},
      {"ide.usb.status", "{}", "debug.getUsbStatus []"},
      {"ide.usb.start", R"({"platform":"android","deviceId":"d-1","extra":true})",
       R"(debug.start ["usb",{"deviceId":"d-1","platform":"android"}])"},
      {"ide.usb.openMiniapp", R"({"runtimeTarget":"service"})", R"(debug.openUsbMiniapp [{"runtimeTarget":"service"}])"},
      {"ide.usb.openMiniapp", "{}", "debug.openUsbMiniapp [{}]"},
      {"ide.usb.updatePackage", "{}", "debug.updateUsbPackage []"},
      {"ide.usb.updatePackage", R"({"timeoutMs":500})", R"(debug.updateUsbPackage [{"timeoutMs":500}])"},
      {"ide.usb.clearPackage", "{}", "debug.clearUsbPackage []"},
      {"ide.usb.clearPackage", R"({"expectedMiniappId":"m"})", R"(debug.clearUsbPackage [{"expectedMiniappId":"m"}])"},
      {"ide.usb.miniapps", "{}", "debug.listUsbMiniapps []"},
      {"ide.usb.closeMiniapp", R"({"a":1})", "debug.closeUsbMiniapp []"},
      {"ide.usb.waitRuntimeReady", "{}", "session method"},
      {"ide.usb.diagnostics", "{}", "session method"},
      {"ide.usb.homeDevices", "{}", "session method"},
  };
  for (auto const& row : rows) {
    auto const command = debug_command_of_tool(row.tool, json::parse(row.arguments).as_object());
    std::string const got =
        command ? command->first + " " + json::serialize(command->second) : std::string("session method");
    EXPECT_EQ(got, row.command) << row.tool << " " << row.arguments;
  }
}

// ---- the calls ---------------------------------------------------------------------

//! What the test group does and saw.
struct ToolProbe {
  ToolRequirements requirements;
  //! Set: every run waits for it.
  std::shared_ptr<platform::Latch> release;
  AutomationToolResult answer = json::value(json::object{{"ran", true}});
  std::vector<AutomationToolCall> runs;
  //! Per run: whether the run's token had fired when it ended.
  std::vector<bool> token_fired;
};

asio::awaitable<AutomationToolResult> probe_run(std::shared_ptr<ToolProbe> probe, AutomationToolCall call) {
  probe->runs.push_back(call);
  if (probe->release) {
    auto release = probe->release;
    co_await release->wait();
  }
  auto const& token = call.context.cancellation;
  probe->token_fired.push_back(token && token->is_cancelled());
  co_return probe->answer;
}

//! Holds a project's resources until `release` is set.
asio::awaitable<core::OperationOutcome> hold_resources(std::shared_ptr<platform::Latch> release,
                                                       core::OperationContext) {
  co_await release->wait();
  co_return json::value(json::object{});
}

class AutomationCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("automation-" + platform::crypto::uuid_v4());
    fs::create_directories(root / "p1");
    fs::create_directories(root / "p2");
    canonical = fs::canonical(root / "p1").string();
    HostStandIns stand_ins;
    stand_ins.operations.node_command = [this](core::NodeStopRequest command,
                                               std::chrono::seconds) -> asio::awaitable<ApiValue> {
      sent.push_back(command);
      host->workspaces->registered_state("p1")->engine.release_node_execution(command.request_id);
      co_return json::parse(R"({"result":{"fromRuntime":true}})");
    };
    host = std::make_shared<HostState>(HostDescription{.instance_id = "instance"}, std::move(stand_ins));
    host->workspaces = core::WorkspaceRegistry::create(*core::Engine::create(
        "instance", {core::Project{"p1", "P1", canonical}, core::Project{"p2", "P2", fs::canonical(root / "p2")}}));
    host->operations = std::make_shared<core::Operations>(io.get_executor(), host->workspaces);
    // The test group comes first, so it runs the names it lists.
    host->automation_tools.groups.insert(
        host->automation_tools.groups.begin(),
        AutomationToolGroup{"test",
                            {"ide.test.run", "ide.preview.getQrCode", "ide.reloadSimulator"},
                            [probe = probe](std::string_view, json::object const&) { return probe->requirements; },
                            [probe = probe](AutomationToolCall call) { return probe_run(probe, std::move(call)); }});
    ASSERT_TRUE(test_support::run_stepped(io, open_projects()));
    record(ResourcePhase::ready);
  }
  void TearDown() override {
    settle();
    // The recorded calls hold the host, whose tool groups hold the probe.
    probe->runs.clear();
    fs::remove_all(root);
  }
  void settle() {
    io.restart();
    io.poll();
  }

  asio::awaitable<bool> open_projects() {
    {
      auto scope = co_await host->workspaces->exclusive_scope();
      scope.engine().node_available = true;
    }
    for (char const* project : {"p1", "p2"}) {
      auto access = co_await host->workspaces->workspace_for_project(project);
      if (!core::ensure_project_workspace(access, [] { return std::string("c1"); })) co_return false;
    }
    co_return true;
  }

  //! As the shutdown sets it: through the exclusive scope.
  asio::awaitable<bool> workspace_stopping(bool stopping) {
    auto scope = co_await host->workspaces->exclusive_scope();
    scope.engine().stopping = stopping;
    co_return true;
  }
  void set_stopping(bool stopping) { ASSERT_TRUE(test_support::run_stepped(io, workspace_stopping(stopping))); }

  RuntimeIdentity who() const { return RuntimeIdentity{"p1", "c1", ResourceKind::compiler, 1, canonical}; }
  std::string key() const { return protocol::execution_scope_key(who()); }
  core::Engine& engine() { return host->workspaces->registered_state("p1")->engine; }
  void record(ResourcePhase phase, std::optional<RuntimeIdentity> identity = std::nullopt) {
    core::RuntimeRecord runtime;
    runtime.project_id = "p1";
    runtime.identity = identity.value_or(who());
    runtime.phase = phase;
    engine().runtimes[key()] = runtime;
  }

  //! A calling operation's context on p1 with these claims.
  static core::OperationContext holding(std::vector<ResourceClaim> claims, core::OperationScope scope = {"p1"}) {
    return core::OperationContext{std::move(scope), std::move(claims), std::nullopt, std::make_shared<bool>(true),
                                  core::CancellationToken()};
  }

  AutomationCall call_of(std::string args, std::string method = "automation.invoke", std::string request_id = "r1",
                         core::CancellationToken cancel = {}) {
    return AutomationCall{std::move(request_id), std::move(method), json::parse(args), std::move(cancel), host};
  }
  AutomationOutcome invoke(AutomationCall call, std::optional<core::OperationContext> context = std::nullopt,
                           std::optional<RuntimeIdentity> identity = std::nullopt) {
    return test_support::run_stepped(io, run_automation_invoke(std::move(call), identity.value_or(who()),
                                                               std::move(context)));
  }
  static std::string shown(AutomationOutcome const& outcome) {
    if (!outcome) return "declined";
    if (!*outcome) return "error " + outcome->error();
    return json::serialize(**outcome);
  }

  //! Every operation of p1's queue, running or ended.
  std::vector<core::OperationRecord> operations() {
    auto const& queue = host->workspaces->registered_state("p1")->operations;
    std::vector<core::OperationRecord> out;
    for (auto const& entry : queue.active) out.push_back(entry.record);
    for (auto const& record : queue.finished) out.push_back(record);
    return out;
  }

  //! "automation.invoke" as the runtime method entries run it.
  ApiValue through_runtime_methods(std::string args, std::optional<core::OperationContext> context = std::nullopt,
                                   core::CancellationToken token = {}) {
    RuntimeMethodRequest request{"r1", "automation.invoke", json::parse(args)};
    return test_support::run_stepped(io, run_runtime_method(key(), std::move(request), std::chrono::seconds(20),
                                                            std::move(token), host, std::move(context)));
  }

  asio::io_context io;
  fs::path root;
  std::string canonical;
  std::shared_ptr<HostState> host;
  std::shared_ptr<ToolProbe> probe = std::make_shared<ToolProbe>();
  std::vector<core::NodeStopRequest> sent;
};

TEST_F(AutomationCalls, CallsThatAreNotToolCallsOrAreMalformedNeverRunATool) {
  struct Case {
    char const* name;
    std::string method;
    std::string request_id;
    std::string args;
    std::string expected;
  };
  Case const cases[] = {
      {"another method", "reload", "r1", R"([{"name":"ide.preview.getQrCode"}])", "declined"},
      {"args an object", "automation.invoke", "r1", R"({"name":"ide.preview.getQrCode"})",
       "error INVALID_AUTOMATION_ARGUMENTS"},
      {"two elements", "automation.invoke", "r1", R"([{"name":"ide.preview.getQrCode"},{"name":"ide.test.run"}])",
       "error INVALID_AUTOMATION_ARGUMENTS"},
      {"no element", "automation.invoke", "r1", "[]", "error INVALID_AUTOMATION_ARGUMENTS"},
      {"name outside ide.", "automation.invoke", "r1", R"([{"name":"x.y"}])", "error INVALID_AUTOMATION"},
      {"element not an object", "automation.invoke", "r1", "[5]", "error INVALID_AUTOMATION"},
      {"name not a text", "automation.invoke", "r1", R"([{"name":5}])", "error INVALID_AUTOMATION"},
      {"no name", "automation.invoke", "r1", R"([{"arguments":{}}])", "error INVALID_AUTOMATION"},
      {"request id of 129 bytes", "automation.invoke", std::string(129, 'r'), R"([{"name":"ide.preview.getQrCode"}])",
       "error INVALID_AUTOMATION"},
      {"empty request id", "automation.invoke", "", R"([{"name":"ide.preview.getQrCode"}])",
       "error INVALID_AUTOMATION"},
      {"arguments not an object", "automation.invoke", "r1", R"([{"name":"ide.preview.getQrCode","arguments":1}])",
       "error INVALID_AUTOMATION_ARGUMENTS"},
      {"arguments an array", "automation.invoke", "r1", R"([{"name":"ide.preview.getQrCode","arguments":[]}])",
       "error INVALID_AUTOMATION_ARGUMENTS"},
      {"a tool no group runs", "automation.invoke", "r1", R"([{"name":"ide.nothing"}])", "declined"},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(shown(invoke(call_of(c.args, c.method, c.request_id))), c.expected) << c.name;
  }
  EXPECT_TRUE(probe->runs.empty());
  EXPECT_TRUE(operations().empty());
  // 128 bytes pass.
  EXPECT_EQ(shown(invoke(call_of(R"([{"name":"ide.preview.getQrCode"}])", "automation.invoke",
                                 std::string(128, 'r')))),
            R"({"ran":true})");
}

TEST_F(AutomationCalls, AToolWithoutRequirementsRunsAtOnceWithinTheCaller) {
  auto context = holding({});
  probe->answer = json::value(json::object{{"qr", "data"}});
  auto const outcome = invoke(call_of(R"([{"name":"ide.preview.getQrCode","extra":1}])"), context);
  EXPECT_EQ(shown(outcome), R"({"qr":"data"})");
  ASSERT_EQ(probe->runs.size(), 1u);
  auto const& run = probe->runs[0];
  EXPECT_EQ(run.tool, "ide.preview.getQrCode");
  EXPECT_EQ(json::serialize(run.arguments), "{}");
  EXPECT_EQ(run.identity, who());
  EXPECT_EQ(run.request_id, "r1");
  EXPECT_EQ(run.method, "automation.invoke");
  EXPECT_EQ(json::serialize(run.args), R"([{"name":"ide.preview.getQrCode","extra":1}])");
  EXPECT_EQ(run.context.scope, core::OperationScope{"p1"});
  EXPECT_TRUE(operations().empty());
  // Given arguments reach the run as they are; a tool's error is the outcome.
  probe->answer = std::unexpected(std::string("E_TOOL"));
  EXPECT_EQ(shown(invoke(call_of(R"([{"name":"ide.preview.getQrCode","arguments":{"a":[1]}}])"))), "error E_TOOL");
  ASSERT_EQ(probe->runs.size(), 2u);
  EXPECT_EQ(json::serialize(probe->runs[1].arguments), R"({"a":[1]})");
  EXPECT_TRUE(operations().empty());
}

TEST_F(AutomationCalls, AToolNeedingClaimsRunsAtOnceOnlyWhenTheCallerHoldsThem) {
  auto const feature = [](ResourceKind kind) { return ResourceClaim::feature(kind); };
  struct Case {
    char const* name;
    std::array<bool, 4> flags;
    std::optional<core::OperationContext> caller;
    bool own_operation;
  };
  Case const cases[] = {
      {"second flag, caller holds compiler and simulator",
       {false, true, false, false},
       holding({feature(ResourceKind::compiler), feature(ResourceKind::simulator)}),
       false},
      {"third flag, caller holds everything of every project",
       {false, false, true, false},
       holding({ResourceClaim::all()}, {"*"}),
       false},
      {"first and fourth flags only", {true, false, false, true}, std::nullopt, false},
      {"caller holds nothing", {false, true, false, false}, std::nullopt, true},
      {"caller holds only the compiler",
       {false, false, true, false},
       holding({feature(ResourceKind::compiler)}),
       true},
      {"caller holds both, on another project",
       {false, true, false, false},
       holding({feature(ResourceKind::compiler), feature(ResourceKind::simulator)}, {"p2"}),
       true},
  };
  for (auto const& c : cases) {
    probe->requirements.flags = c.flags;
    auto const before = operations().size();
    auto const runs = probe->runs.size();
    auto const outcome = invoke(call_of(R"([{"name":"ide.reloadSimulator"}])"), c.caller);
    settle();
    EXPECT_EQ(shown(outcome), R"({"ran":true})") << c.name;
    ASSERT_EQ(probe->runs.size(), runs + 1) << c.name;
    EXPECT_EQ(probe->runs.back().requirements.flags, c.flags) << c.name;
    auto const after = operations();
    if (!c.own_operation) {
      EXPECT_EQ(after.size(), before) << c.name;
      continue;
    }
    ASSERT_EQ(after.size(), before + 1) << c.name;
    auto const& record = after.back();
    EXPECT_EQ(record.kind, "tool.ide.reloadSimulator") << c.name;
    EXPECT_EQ(record.scope, core::OperationScope{"p1"}) << c.name;
    EXPECT_EQ(record.resources,
              (std::vector<ResourceClaim>{feature(ResourceKind::compiler), feature(ResourceKind::simulator)}))
        << c.name;
    EXPECT_EQ(record.state, core::OperationState::succeeded) << c.name;
    ASSERT_TRUE(record.result.has_value()) << c.name;
    EXPECT_EQ(json::serialize(*record.result), R"({"ran":true})") << c.name;
    // The run happened under the new operation.
    EXPECT_EQ(probe->runs.back().context.resources, record.resources) << c.name;
  }
}

TEST_F(AutomationCalls, AToolsOwnOperationCarriesTheCallersOwnerAndFailsWithTheToolsError) {
  probe->requirements.flags = {false, true, false, false};
  auto context = holding({});
  context.caller = core::OperationOwner{"owner-token", std::make_shared<platform::Latch>()};
  probe->answer = std::unexpected(std::string("E_TOOL"));
  EXPECT_EQ(shown(invoke(call_of(R"([{"name":"ide.test.run"}])"), context)), "error E_TOOL");
  settle();
  auto const records = operations();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].kind, "tool.ide.test.run");
  // Any tool outside the table claims the remote-debug resource.
  EXPECT_EQ(records[0].resources, std::vector<ResourceClaim>{ResourceClaim::feature(ResourceKind::remoteDebug)});
  EXPECT_TRUE(records[0].priority);
  EXPECT_EQ(records[0].state, core::OperationState::failed);
  ASSERT_TRUE(records[0].error.has_value());
  EXPECT_EQ(records[0].error->message, "E_TOOL");
}

TEST_F(AutomationCalls, AConflictingOperationRefusesTheToolWithTheAdmissionAndTheProjectsSnapshots) {
  auto release = std::make_shared<platform::Latch>();
  core::OperationBody body = [release](core::OperationContext context) {
    return hold_resources(release, std::move(context));
  };
  auto held = host->operations->begin({"p1"}, {ResourceClaim::feature(ResourceKind::simulator)}, "plugin.start",
                                      std::nullopt, std::move(body));
  ASSERT_TRUE(held && held->accepted);
  probe->requirements.flags = {false, true, false, false};
  auto const outcome = invoke(call_of(R"([{"name":"ide.reloadSimulator"}])"));
  ASSERT_TRUE(outcome && *outcome) << shown(outcome);
  auto const& answer = (*outcome)->as_object();
  EXPECT_EQ(answer.at("accepted"), json::value(false));
  EXPECT_TRUE(answer.at("operation").is_null());
  ASSERT_EQ(answer.at("coordination").at("activeOperations").as_array().size(), 1u);
  EXPECT_EQ(answer.at("coordination").at("activeOperations").at(0).at("requestId"),
            json::value(held->operation->request_id));
  auto const& workspaces = answer.at("workspaces").as_array();
  ASSERT_EQ(workspaces.size(), 1u);
  EXPECT_EQ(workspaces[0].at("projectId"), json::value("p1"));
  EXPECT_TRUE(probe->runs.empty());
  release->set();
}

TEST_F(AutomationCalls, AToolsOwnOperationNeedsTheCallingRuntimeAsItWas) {
  probe->requirements.flags = {false, false, true, false};
  auto other_root = who();
  other_root.canonical_root = "/elsewhere";
  record(ResourcePhase::ready, other_root);
  EXPECT_EQ(shown(invoke(call_of(R"([{"name":"ide.reloadSimulator"}])"))), "error runtime_identity_mismatch");
  engine().runtimes.erase(key());
  EXPECT_EQ(shown(invoke(call_of(R"([{"name":"ide.reloadSimulator"}])"))), "error runtime_not_found");
  // Neither matters to a tool that runs within its caller.
  probe->requirements.flags = {};
  EXPECT_EQ(shown(invoke(call_of(R"([{"name":"ide.reloadSimulator"}])"))), R"({"ran":true})");
  EXPECT_EQ(probe->runs.size(), 1u);
  EXPECT_TRUE(operations().empty());
}

TEST_F(AutomationCalls, ACallCancelledBeforeTheRunAnswersRequestCancelled) {
  for (auto const flags : {std::array<bool, 4>{}, std::array<bool, 4>{false, true, false, false}}) {
    probe->requirements.flags = flags;
    core::CancellationToken cancel;
    cancel.cancel();
    EXPECT_EQ(shown(invoke(call_of(R"([{"name":"ide.reloadSimulator"}])", "automation.invoke", "r1", cancel))),
              "error request_cancelled");
  }
  EXPECT_TRUE(probe->runs.empty());
  EXPECT_TRUE(operations().empty());
}

TEST_F(AutomationCalls, CancellingTheCallerCancelsTheToolsOperationAndTheCallStillAnswersTheRun) {
  probe->requirements.flags = {false, true, false, false};
  probe->release = std::make_shared<platform::Latch>();
  probe->answer = json::value(json::object{{"finished", true}});
  auto caller = holding({});
  // The call's own token is not the caller's (a task spawned for the call
  // gets one nothing else holds): the caller's reaches the tool all the same.
  auto call = call_of(R"([{"name":"ide.reloadSimulator"}])", "automation.invoke", "r1", core::CancellationToken());
  std::optional<AutomationOutcome> outcome;
  asio::co_spawn(io, run_automation_invoke(std::move(call), who(), caller),
                 [&](std::exception_ptr, AutomationOutcome value) { outcome = std::move(value); });
  settle();
  ASSERT_EQ(probe->runs.size(), 1u);
  auto const records = operations();
  ASSERT_EQ(records.size(), 1u);
  auto const request_id = records[0].request_id;
  EXPECT_FALSE(records[0].cancellation_requested);
  auto const& tool_token = probe->runs[0].context.cancellation;
  ASSERT_TRUE(tool_token.has_value());
  EXPECT_FALSE(tool_token->is_cancelled());

  caller.cancellation->cancel();
  settle();
  EXPECT_TRUE(tool_token->is_cancelled());
  auto const seen = host->operations->snapshot(request_id);
  ASSERT_TRUE(seen.has_value());
  EXPECT_TRUE(seen->cancellation_requested);
  EXPECT_EQ(seen->state, core::OperationState::running);
  // The call waits for the run.
  EXPECT_FALSE(outcome.has_value());

  probe->release->set();
  settle();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(shown(*outcome), R"({"finished":true})");
  ASSERT_EQ(probe->token_fired.size(), 1u);
  EXPECT_TRUE(probe->token_fired[0]);
  // A run that ends after its operation was cancelled ends it terminated.
  auto const finished = host->operations->snapshot(request_id);
  ASSERT_TRUE(finished.has_value());
  EXPECT_EQ(finished->state, core::OperationState::terminated);
}

// ---- through the runtime methods ---------------------------------------------------

TEST_F(AutomationCalls, TheRuntimeMethodsAnswerToolCallsAndSendDeclinedOnesToTheRuntime) {
  struct Case {
    char const* name;
    std::string args;
    AutomationToolResult tool_answer;
    std::string answer;
    bool reaches_runtime;
  };
  Case const cases[] = {
      {"a tool's answer", R"([{"name":"ide.test.run"}])", json::value(json::object{{"v", 1}}), R"({"result":{"v":1}})",
       false},
      {"a tool's error", R"([{"name":"ide.test.run"}])", std::unexpected(std::string("E_TOOL")),
       R"({"error":"E_TOOL"})", false},
      {"malformed", R"([{"name":"x.y"}])", json::value(nullptr), R"({"error":"INVALID_AUTOMATION"})", false},
      {"a tool no group runs", R"([{"name":"ide.nothing"}])", json::value(nullptr),
       R"({"result":{"fromRuntime":true}})", true},
  };
  for (auto const& c : cases) {
    sent.clear();
    probe->answer = c.tool_answer;
    auto const answer = through_runtime_methods(c.args);
    ASSERT_TRUE(answer) << c.name << ": " << answer.error().code;
    EXPECT_EQ(json::serialize(*answer), c.answer) << c.name;
    if (!c.reaches_runtime) {
      EXPECT_TRUE(sent.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(sent.size(), 1u) << c.name;
    EXPECT_EQ(sent[0].kind, "runtime.invoke");
    EXPECT_EQ(json::serialize(sent[0].payload), R"({"method":"automation.invoke","args":[{"name":"ide.nothing"}]})");
  }
  // The daemon's own groups answer the call themselves: without a live
  // session, the session's closed code.
  host->automation_tools.groups.erase(host->automation_tools.groups.begin());
  auto const own = through_runtime_methods(R"([{"name":"ide.usb.homeDevices"}])");
  ASSERT_TRUE(own);
  EXPECT_EQ(json::serialize(*own), R"({"error":"REMOTE_DEBUG_CLOSED"})");
  // A status query of the remote-debug group is its debug command's answer:
  // the stage of a runtime that never had a session.
  auto const status = through_runtime_methods(R"([{"name":"ide.remoteDebug.getStatus"}])");
  ASSERT_TRUE(status);
  EXPECT_EQ(json::serialize(*status), R"({"result":"Closed"})");
}

TEST_F(AutomationCalls, TheRuntimeMethodsRefuseToolCallsOnARuntimeThatIsGoneOrGoing) {
  struct Case {
    char const* name;
    std::optional<ResourcePhase> phase;
    bool workspace_stopping;
    std::string code;
  };
  Case const cases[] = {
      {"no runtime", std::nullopt, false, "runtime_not_found"},
      {"workspace stopping", ResourcePhase::ready, true, "runtime_busy"},
      {"runtime starting", ResourcePhase::starting, false, "ok"},
      {"runtime failed", ResourcePhase::failed, false, "ok"},
  };
  for (auto const& c : cases) {
    engine().runtimes.erase(key());
    if (c.phase) record(*c.phase);
    set_stopping(c.workspace_stopping);
    auto const answer = through_runtime_methods(R"([{"name":"ide.test.run"}])");
    EXPECT_EQ(answer ? std::string("ok") : answer.error().code, c.code) << c.name;
  }
  set_stopping(false);
  EXPECT_EQ(probe->runs.size(), 2u);
  EXPECT_TRUE(sent.empty());
}

TEST_F(AutomationCalls, TheRuntimeMethodsPassTheCallersOperationAndCancellationOn) {
  probe->requirements.flags = {false, true, false, false};
  // Within an operation that holds the claims: run in it, no operation of its own.
  auto caller =
      holding({ResourceClaim::feature(ResourceKind::compiler), ResourceClaim::feature(ResourceKind::simulator)});
  auto const answer = through_runtime_methods(R"([{"name":"ide.reloadSimulator"}])", caller);
  ASSERT_TRUE(answer) << answer.error().code;
  EXPECT_EQ(json::serialize(*answer), R"({"result":{"ran":true}})");
  EXPECT_TRUE(operations().empty());
  ASSERT_EQ(probe->runs.size(), 1u);
  EXPECT_EQ(probe->runs[0].context.resources, caller.resources);
  // The runtime method entries give the call a request id of their own.
  EXPECT_NE(probe->runs[0].request_id, "r1");

  // Outside one: the request's token fired while the tool's operation runs
  // cancels that operation; the call answers the run's result.
  probe->release = std::make_shared<platform::Latch>();
  core::CancellationToken token;
  std::optional<ApiValue> outcome;
  RuntimeMethodRequest request{"r2", "automation.invoke", json::parse(R"([{"name":"ide.reloadSimulator"}])")};
  asio::co_spawn(io, run_runtime_method(key(), std::move(request), std::chrono::seconds(20), token, host, std::nullopt),
                 [&](std::exception_ptr, ApiValue value) { outcome = std::move(value); });
  settle();
  ASSERT_EQ(probe->runs.size(), 2u);
  auto const records = operations();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_FALSE(records[0].cancellation_requested);
  token.cancel();
  settle();
  auto const seen = host->operations->snapshot(records[0].request_id);
  ASSERT_TRUE(seen.has_value());
  EXPECT_TRUE(seen->cancellation_requested);
  EXPECT_FALSE(outcome.has_value());
  probe->release->set();
  settle();
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_EQ(json::serialize(**outcome), R"({"result":{"ran":true}})");
  EXPECT_TRUE(probe->token_fired.back());
}

}  // namespace
}  // namespace automation_calls
}  // namespace workspace::host
