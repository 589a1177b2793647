// The IDE tool endpoint in process: the served list, reading a call, the
// in-flight table (one call per key, the bound, cancel), the project a call
// is bound to, the workspace summary, the argument rules of the tools, and
// the road of the automation tools through "automation.invoke" with a test
// group that records what reaches it.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/async_lock.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/clock.hpp"
#include "platform/crypto.hpp"
#include "support/run_task.hpp"
#include "workspace/core/registry.hpp"
#include "workspace/core/stop_plans.hpp"
#include "workspace/host/daemon/host.hpp"
#include "workspace/host/ide_tools/ide_tool_groups.hpp"
#include "workspace/host/ide_tools/ide_tools.hpp"
#include "workspace/host/operations/operation_records.hpp"

namespace workspace::host {
namespace ide_tool_endpoint {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using core::ResourceClaim;
using protocol::ResourceKind;
using protocol::ResourcePhase;
using protocol::RuntimeIdentity;

// ---- the served list ----------------------------------------------------------------

std::vector<std::string> const kServed = {
    "ide.preview.getQrCode",
    "ide.device.list", "ide.device.getCurrent", "ide.device.select", "ide.i18n.getLocalI18n",
    "ide.i18n.getI18nNoUseStrings", "ide.i18n.getPluginVersions", "ide.i18n.mergeLocalI18n",
    "ide.reloadSimulator",
    "ide.runtime.select", "ide.runtime.run",
    "ide.usb.devices", "ide.usb.status", "ide.usb.diagnostics", "ide.usb.start", "ide.usb.close",
    "ide.usb.updatePackage", "ide.usb.clearPackage", "ide.usb.miniapps", "ide.usb.homeDevices",
    "ide.usb.openMiniapp", "ide.usb.closeMiniapp", "ide.usb.waitRuntimeReady",
    "ide.remoteDebug.start", "ide.remoteDebug.getStatus", "ide.remoteDebug.close",
    "ide.listWorkspaces", "ide.openWorkspace", "ide.ensureWorkspace", "ide.attachWorkspace",
    "ide.getWorkspaceRuntime", "ide.startWatch", "ide.waitWorkspaceReady", "ide.waitRuntimeReady",
    "ide.getCompilationDiagnostics", "ide.getCompilationLog", "ide.release.getContext", "ide.release.getVersions",
    "ide.release.prepareUpload", "ide.release.confirmUpload", "ide.release.getUploadStatus",
    "ide.settings.getEnvironment", "ide.settings.listEnvironmentLibraries",
    "ide.settings.updateReleaseBaseLibVersion", "ide.settings.updateDebugBaseLibVersion",
    "ide.settings.updateKitVersion",
};

TEST(IdeToolList, TheServedNamesInTheirOrder) {
  AutomationTools const registry{automation_tool_groups()};
  EXPECT_EQ(served_tool_names(registry), kServed);
}

// ---- the fixture ---------------------------------------------------------------------

//! What the test group answers and saw.
struct Probe {
  ToolRequirements requirements;
  std::vector<AutomationToolResult> answers;
  std::vector<AutomationToolCall> runs;
  //! Set: every run waits for it.
  std::shared_ptr<platform::Latch> release;
  //! Per run: whether its token had fired when it ended.
  std::vector<bool> token_fired;
};

asio::awaitable<AutomationToolResult> probe_run(std::shared_ptr<Probe> probe, AutomationToolCall call) {
  probe->runs.push_back(call);
  if (probe->release) {
    auto release = probe->release;
    co_await release->wait();
  }
  auto const& token = call.context.cancellation;
  probe->token_fired.push_back(token && token->is_cancelled());
  if (probe->answers.empty()) co_return json::value(json::object{{"ran", true}});
  auto answer = probe->answers.front();
  if (probe->answers.size() > 1) probe->answers.erase(probe->answers.begin());
  co_return answer;
}

struct Answer {
  unsigned status = 0;
  json::value body;
  std::string code() const {
    auto const* object = body.if_object();
    auto const* error = object ? object->if_contains("error") : nullptr;
    return error && error->is_string() ? std::string(error->get_string()) : std::string();
  }
};

class IdeTools : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("ide-tools-" + platform::crypto::uuid_v4());
    fs::create_directories(root / "p1");
    fs::create_directories(root / "p2");
    canonical = fs::canonical(root / "p1").string();
    make_host({});
  }
  //! The host over p1 and p2 (opened) with its tool routes, made with a
  //! case's stand-ins.
  void make_host(HostStandIns stand_ins) {
    host = std::make_shared<HostState>(HostDescription{.instance_id = "instance"}, std::move(stand_ins));
    host->workspaces = core::WorkspaceRegistry::create(*core::Engine::create(
        "instance", {core::Project{"p1", "P1", canonical}, core::Project{"p2", "P2", fs::canonical(root / "p2")}}));
    host->operations = std::make_shared<core::Operations>(io.get_executor(), host->workspaces);
    // The test group comes first, so it runs the names it lists.
    host->automation_tools.groups.insert(
        host->automation_tools.groups.begin(),
        AutomationToolGroup{"test",
                            {"ide.reloadSimulator", "ide.runtime.run", "ide.runtime.select", "ide.i18n.getLocalI18n"},
                            [probe = probe](std::string_view, json::object const&) { return probe->requirements; },
                            [probe = probe](AutomationToolCall call) { return probe_run(probe, std::move(call)); }});
    handlers.clear();
    for (auto& handler : ide_tool_route_handlers(host, pool)) handlers.push_back(std::move(handler));
    ASSERT_TRUE(test_support::run_stepped(io, open_projects()));
  }
  void TearDown() override {
    io.restart();
    io.poll();
    probe->runs.clear();
    fs::remove_all(root);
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

  RuntimeIdentity who() const { return RuntimeIdentity{"p1", "c1", ResourceKind::compiler, 1, canonical}; }
  std::string key() const { return protocol::execution_scope_key(who()); }
  core::Engine& engine() { return host->workspaces->registered_state("p1")->engine; }
  void record(ResourcePhase phase, std::string compile_status = "succeeded", json::value metadata = nullptr) {
    core::RuntimeRecord runtime;
    runtime.project_id = "p1";
    runtime.identity = who();
    runtime.phase = phase;
    runtime.compile_status = std::move(compile_status);
    runtime.metadata = std::move(metadata);
    engine().runtimes[key()] = runtime;
  }

  platform::net::Handler const& handler(std::string_view method, std::string_view pattern) {
    for (auto const& h : handlers) {
      if (h.method == method && h.pattern == pattern) return h.handler;
    }
    throw std::runtime_error("no handler");
  }

  asio::awaitable<Answer> send(std::string method, std::string pattern, std::string body) {
    platform::net::Request request(method, pattern);
    request.headers().add("content-type", "application/json");
    request.set_body(std::move(body));
    auto const& h = handler(method, pattern);
    auto response = co_await h(request);
    Answer answer;
    answer.status = response.status;
    auto const* text = response.text_body();
    if (text && !text->empty()) {
      boost::system::error_code ec;
      answer.body = json::parse(*text, ec);
      if (ec) answer.body = json::value(std::string(*text));
    }
    co_return answer;
  }

  static std::string body_of(std::string name, std::string arguments, std::string extra = R"("projectId":"p1")",
                             std::string request_id = "r1") {
    return R"({"sessionId":"s1","requestId":")" + request_id + R"(","name":")" + name + R"(","arguments":)" +
           arguments + (extra.empty() ? "" : "," + extra) + "}";
  }
  Answer call(std::string name, std::string arguments, std::string extra = R"("projectId":"p1")") {
    return test_support::run_stepped(io, send("POST", "/api/v1/mcp/call", body_of(name, arguments, extra)));
  }
  //! `call` on the hand-driven clock: whenever nothing has run for a moment,
  //! the clock moves to the earliest deadline waited for.
  Answer call_on_clock(platform::ManualClock& clock, std::string name, std::string arguments) {
    std::optional<Answer> answer;
    asio::co_spawn(io, send("POST", "/api/v1/mcp/call", body_of(std::move(name), std::move(arguments))),
                   [&](std::exception_ptr, Answer got) { answer = std::move(got); });
    io.restart();
    for (int i = 0; i < 4000 && !answer; ++i) {
      if (io.run_one_for(std::chrono::milliseconds(5)) == 0) clock.advance_to_next_deadline();
    }
    if (!answer) throw std::runtime_error("call did not finish");
    return std::move(*answer);
  }
  Answer raw_call(std::string body) { return test_support::run_stepped(io, send("POST", "/api/v1/mcp/call", body)); }
  Answer cancel(std::string request_id) {
    return test_support::run_stepped(
        io, send("POST", "/api/v1/mcp/cancel", R"({"sessionId":"s1","requestId":")" + request_id + R"("})"));
  }

  //! Every operation of p1's queue, running or ended.
  std::vector<core::OperationRecord> operations() {
    auto const& queue = host->workspaces->registered_state("p1")->operations;
    std::vector<core::OperationRecord> out;
    for (auto const& entry : queue.active) out.push_back(entry.record);
    for (auto const& record : queue.finished) out.push_back(record);
    return out;
  }

  asio::io_context io;
  platform::BlockingPool pool{1, "siteward-ws"};
  fs::path root;
  std::string canonical;
  std::shared_ptr<HostState> host;
  std::vector<RouteHandler> handlers;
  std::shared_ptr<Probe> probe = std::make_shared<Probe>();
};

TEST_F(IdeTools, TheListRouteAnswersTheCatalogue) {
  host->automation_tools = AutomationTools{automation_tool_groups()};
  auto const got = test_support::run_stepped(io, send("GET", "/api/v1/mcp/tools", ""));
  ASSERT_EQ(got.status, 200u);
  json::array names;
  for (auto const& name : kServed) names.emplace_back(name);
  EXPECT_EQ(got.body, json::value(json::object{{"names", names}, {"prefixes", json::array()}}));
}

// ---- reading a call ---------------------------------------------------------------------

TEST_F(IdeTools, ReadingACall) {
  struct Case {
    char const* name;
    std::string body;
    unsigned status;
    std::string code;
  };
  std::string const owner = R"("confirmationOwner":{"id":"agent:)" + std::string(64, 'a') +
                            R"(","namespace":"n","sessionId":"s","projectId":"p1"},"projectId":"p1")";
  Case const cases[] = {
      {"with a confirmation owner", body_of("ide.listWorkspaces", "{}", owner), 200, ""},
      {"a null project", body_of("ide.listWorkspaces", "{}", R"("projectId":null)"), 200, ""},
      {"null arguments", body_of("ide.getWorkspaceRuntime", "null"), 200, ""},
      {"an extra member", body_of("ide.listWorkspaces", "{}", R"("projectId":"p1","x":1)"), 422, ""},
      {"no name", R"({"sessionId":"s1","requestId":"r1","arguments":{},"projectId":"p1"})", 422, ""},
      {"no project member", body_of("ide.listWorkspaces", "{}", ""), 422, ""},
      {"an empty request id", body_of("ide.listWorkspaces", "{}", R"("projectId":"p1")", ""), 400, "invalid_request"},
      {"a request id of 257 bytes", body_of("ide.listWorkspaces", "{}", R"("projectId":"p1")", std::string(257, 'r')),
       400, "invalid_request"},
      {"a request id of 256 bytes", body_of("ide.listWorkspaces", "{}", R"("projectId":"p1")", std::string(256, 'r')),
       200, ""},
      {"arguments a number", body_of("ide.listWorkspaces", "5"), 400, "invalid_request"},
      {"arguments an array", body_of("ide.listWorkspaces", "[]"), 400, "invalid_request"},
      {"a name not served", body_of("ide.nope", "{}"), 400, "unsupported_tool"},
      {"a name toolgate has but siteward does not serve", body_of("ide.miniapp.create", "{}"), 400,
       "unsupported_tool"},
  };
  for (auto const& c : cases) {
    auto const got = raw_call(c.body);
    EXPECT_EQ(got.status, c.status) << c.name << ": " << json::serialize(got.body);
    if (!c.code.empty()) {
      EXPECT_EQ(got.code(), c.code) << c.name;
    }
  }
  // The list names every project and carries no summary.
  auto const listed = call("ide.listWorkspaces", "{}", R"("projectId":null)");
  ASSERT_EQ(listed.status, 200u);
  EXPECT_EQ(listed.body.as_object().size(), 1u);
  EXPECT_EQ(listed.body.at("workspaces").as_array().size(), 2u);
}

// ---- the in-flight table --------------------------------------------------------------

TEST_F(IdeTools, OneCallPerKeyAndACancelReachesIt) {
  record(ResourcePhase::ready);
  probe->release = std::make_shared<platform::Latch>();
  std::optional<Answer> first;
  asio::co_spawn(io, send("POST", "/api/v1/mcp/call", body_of("ide.reloadSimulator", "{}")),
                 [&](std::exception_ptr, Answer answer) { first = std::move(answer); });
  test_support::run_until(io, [&] { return !probe->runs.empty(); });
  ASSERT_EQ(probe->runs.size(), 1u);
  // The same key while the first runs.
  auto const second = call("ide.reloadSimulator", "{}");
  EXPECT_EQ(second.status, 409u);
  EXPECT_EQ(second.code(), "request_conflict");
  EXPECT_EQ(probe->runs.size(), 1u);
  // Another session's call with the same request id is its own.
  EXPECT_EQ(cancel("other").body, json::parse(R"({"cancelled":false})"));
  EXPECT_EQ(cancel("r1").body, json::parse(R"({"cancelled":true})"));
  probe->release->set();
  test_support::run_until(io, [&] { return first.has_value(); });
  ASSERT_TRUE(first);
  ASSERT_EQ(probe->token_fired.size(), 1u);
  EXPECT_TRUE(probe->token_fired[0]);
  // Gone once it answered.
  EXPECT_EQ(cancel("r1").body, json::parse(R"({"cancelled":false})"));
  EXPECT_TRUE(host->tool_calls.empty());
  // Ids beyond the limits are refused like a call's.
  auto const long_id = test_support::run_stepped(
      io, send("POST", "/api/v1/mcp/cancel", R"({"sessionId":"s1","requestId":")" + std::string(257, 'r') + R"("})"));
  EXPECT_EQ(long_id.code(), "invalid_request");
}

TEST_F(IdeTools, AtMostSoManyCallsInFlight) {
  for (std::size_t i = 0; i + 1 < kMaxToolCallsInFlight; ++i) {
    host->tool_calls.emplace(std::pair{std::string("x"), std::to_string(i)}, std::make_shared<IdeToolCallEntry>());
  }
  // One place left: the call runs.
  EXPECT_EQ(call("ide.listWorkspaces", "{}").status, 200u);
  host->tool_calls.emplace(std::pair{std::string("x"), std::string("last")}, std::make_shared<IdeToolCallEntry>());
  auto const refused = call("ide.listWorkspaces", "{}");
  EXPECT_EQ(refused.status, 429u);
  EXPECT_EQ(refused.code(), "mcp_concurrency_limit");
  EXPECT_EQ(host->tool_calls.size(), kMaxToolCallsInFlight);
}

// ---- the project and the summary --------------------------------------------------------

TEST_F(IdeTools, TheProjectACallIsBoundTo) {
  record(ResourcePhase::ready);
  std::string const dotted = (root / "p2" / ".." / "p1").string();
  struct Case {
    char const* name;
    std::string extra;
    std::string arguments;
    unsigned status;
    std::string project;
  };
  Case const cases[] = {
      {"the call's project", R"("projectId":"p1")", "{}", 200, "p1"},
      {"the call's project over the arguments'", R"("projectId":"p1")", R"({"workspaceId":"p2"})", 200, "p1"},
      {"the arguments' workspace id", R"("projectId":null)", R"({"workspaceId":"p2"})", 200, "p2"},
      {"the arguments' project id", R"("projectId":null)", R"({"projectId":"p2"})", 200, "p2"},
      {"the canonical form of a path", R"("projectId":null)", R"({"workspacePath":")" + dotted + R"("})", 200, "p1"},
      {"a path of no project", R"("projectId":null)", R"({"workspacePath":")" + root.string() + R"("})", 404, ""},
      {"nothing names one", R"("projectId":null)", "{}", 400, ""},
      {"a number names none", R"("projectId":null)", R"({"workspaceId":5})", 400, ""},
      {"an unknown project", R"("projectId":"zz")", "{}", 404, ""},
  };
  for (auto const& c : cases) {
    auto const got = call("ide.getWorkspaceRuntime", c.arguments, c.extra);
    ASSERT_EQ(got.status, c.status) << c.name << ": " << json::serialize(got.body);
    if (c.status == 200) {
      EXPECT_EQ(got.body.at("projectId"), json::value(c.project)) << c.name;
    } else {
      EXPECT_EQ(got.code(), c.status == 404 ? "workspace_not_found" : "invalid_request") << c.name;
    }
  }
}

TEST_F(IdeTools, TheSummaryFollowsTheRuntimeRecordAndReplacesTheResultsMembers) {
  record(ResourcePhase::ready);
  auto const ready = call("ide.getWorkspaceRuntime", "{}");
  ASSERT_EQ(ready.status, 200u);
  EXPECT_EQ(ready.body.at("projectId"), "p1");
  EXPECT_EQ(ready.body.at("workspacePath"), json::value(canonical));
  EXPECT_EQ(ready.body.at("identity"), json::value_from(who()));
  EXPECT_EQ(ready.body.at("compileReady"), true);
  EXPECT_EQ(ready.body.at("phase"), "ready");
  EXPECT_EQ(ready.body.at("runtime").at("phase"), "ready");
  // Built but failed, or still starting: not ready.
  for (auto const& [phase, status] : {std::pair{ResourcePhase::ready, "failed"}, {ResourcePhase::starting, "succeeded"}}) {
    record(phase, status);
    EXPECT_EQ(call("ide.getWorkspaceRuntime", "{}").body.at("compileReady"), false) << status;
  }
  // Stopped: no live runtime.
  record(ResourcePhase::stopped);
  auto const stopped = call("ide.getWorkspaceRuntime", "{}");
  EXPECT_EQ(stopped.body.at("runtime"), nullptr);
  EXPECT_EQ(stopped.body.at("identity"), nullptr);
  EXPECT_EQ(stopped.body.at("compileReady"), false);
  EXPECT_EQ(stopped.body.at("phase"), nullptr);
  // A tool's own members of those names give way; the rest stay.
  record(ResourcePhase::ready);
  probe->answers = {json::parse(R"({"projectId":"p9","phase":"x","compileReady":"y","kept":1})")};
  auto const merged = call("ide.reloadSimulator", "{}");
  ASSERT_EQ(merged.status, 200u);
  EXPECT_EQ(merged.body.at("projectId"), "p1");
  EXPECT_EQ(merged.body.at("phase"), "ready");
  EXPECT_EQ(merged.body.at("compileReady"), true);
  EXPECT_EQ(merged.body.at("kept"), 1);
  // Values that are not objects and errors are answered as they are.
  probe->answers = {json::value(5)};
  EXPECT_EQ(call("ide.reloadSimulator", "{}").body, json::value(5));
  probe->answers = {AutomationToolResult(std::unexpected(std::string("RUNTIME_BUSY")))};
  auto const busy = call("ide.reloadSimulator", "{}");
  EXPECT_EQ(busy.status, 400u);
  EXPECT_EQ(busy.body, json::parse(R"({"error":"RUNTIME_BUSY"})"));
}

TEST_F(IdeTools, DiagnosticsAndTheWaitForACompiledRuntime) {
  record(ResourcePhase::ready, "failed",
         json::parse(R"({"compileFailure":{"code":"E.bad:1","message":"x"},"other":1})"));
  auto const diagnostics = call("ide.getCompilationDiagnostics", "{}");
  ASSERT_EQ(diagnostics.status, 200u);
  EXPECT_EQ(diagnostics.body.at("compileStatus"), "failed");
  EXPECT_EQ(diagnostics.body.at("compileFailure"), json::parse(R"({"code":"E.bad:1","message":"x"})"));
  EXPECT_EQ(diagnostics.body.at("runtimeFailure"), nullptr);
  EXPECT_EQ(diagnostics.body.at("lastExit"), nullptr);
  EXPECT_FALSE(diagnostics.body.as_object().contains("other"));
  // Not ready before the deadline.
  auto const clock = std::make_shared<platform::ManualClock>();
  host->clock = clock;
  auto const late = call_on_clock(*clock, "ide.waitWorkspaceReady", R"({"timeoutMs":50})");
  EXPECT_EQ(late.status, 400u);
  EXPECT_EQ(late.code(), "workspace_not_ready");
  record(ResourcePhase::ready);
  auto const ready = call("ide.waitWorkspaceReady", R"({"timeoutMs":5000})");
  ASSERT_EQ(ready.status, 200u);
  EXPECT_EQ(ready.body.at("compileReady"), true);
}

TEST_F(IdeTools, ArgumentRulesOfTheWorkspaceTools) {
  record(ResourcePhase::ready);
  struct Case {
    char const* tool;
    char const* arguments;
    char const* code;
  };
  Case const cases[] = {
      {"ide.waitWorkspaceReady", R"({"timeoutMs":0})", "invalid_request"},
      {"ide.waitWorkspaceReady", R"({"timeoutMs":300001})", "invalid_request"},
      {"ide.waitWorkspaceReady", R"({"timeoutMs":"5"})", "invalid_request"},
      {"ide.waitWorkspaceReady", R"({"timeoutMs":1.5})", "invalid_request"},
      {"ide.waitRuntimeReady", R"({"targets":[]})", "invalid_runtime_targets"},
      {"ide.waitRuntimeReady", R"({"targets":"page"})", "invalid_runtime_targets"},
      {"ide.waitRuntimeReady", R"({"targets":["page",1]})", "invalid_runtime_targets"},
      {"ide.waitRuntimeReady", R"({"targets":["page","map"]})", "unsupported_runtime_target"},
      {"ide.getCompilationLog", R"({"limitBytes":"4"})", "invalid_request"},
      {"ide.getCompilationLog", R"({"afterOffset":-1})", "invalid_request"},
      {"ide.getCompilationLog", R"({"cursor":5})", "invalid_request"},
      {"ide.release.prepareUpload", "{}", "invalid_request"},
      {"ide.release.prepareUpload", R"({"version":1})", "invalid_request"},
      {"ide.release.confirmUpload", R"({"version":"1.0.0"})", "invalid_request"},
      {"ide.release.getUploadStatus", "{}", "invalid_request"},
      {"ide.release.getUploadStatus", R"({"requestId":"nope"})", "operation_not_found"},
      // No toolbar window is attached to the runtime.
      {"ide.release.getVersions", "{}", "toolbar_view_required"},
      {"ide.release.prepareUpload", R"({"version":"1.0.0"})", "toolbar_view_required"},
  };
  for (auto const& c : cases) {
    auto const got = call(c.tool, c.arguments);
    EXPECT_EQ(got.status, 400u) << c.tool << " " << c.arguments;
    EXPECT_EQ(got.code(), c.code) << c.tool << " " << c.arguments;
  }
}

// ---- the automation road ----------------------------------------------------------------

TEST_F(IdeTools, TheRoadReachesTheGroupWithTheCallsArgumentsAndToken) {
  record(ResourcePhase::ready);
  probe->answers = {json::parse(R"({"reloaded":true})")};
  auto const got = call("ide.reloadSimulator", R"({"x":1})");
  ASSERT_EQ(got.status, 200u) << json::serialize(got.body);
  EXPECT_EQ(got.body.at("reloaded"), true);
  EXPECT_EQ(got.body.at("projectId"), "p1");
  ASSERT_EQ(probe->runs.size(), 1u);
  auto const& run = probe->runs[0];
  EXPECT_EQ(run.tool, "ide.reloadSimulator");
  EXPECT_EQ(run.arguments, json::parse(R"({"x":1})").as_object());
  EXPECT_EQ(run.identity, who());
  EXPECT_EQ(run.method, "automation.invoke");
  EXPECT_FALSE(run.context.caller.has_value());
  EXPECT_TRUE(run.context.cancellation.has_value());
  // No live runtime: nothing runs.
  record(ResourcePhase::stopped);
  auto const none = call("ide.reloadSimulator", "{}");
  EXPECT_EQ(none.status, 404u);
  EXPECT_EQ(none.code(), "runtime_not_found");
  EXPECT_EQ(probe->runs.size(), 1u);
}

TEST_F(IdeTools, AToolNeedingTheDebugPermitRunsAsItsOwnOperationWithTheClaimsOfItsCall) {
  record(ResourcePhase::ready);
  probe->requirements.flags[ToolRequirements::kDebugPermit] = true;
  struct Case {
    char const* arguments;
    std::vector<ResourceClaim> claims;
  };
  Case const cases[] = {
      {R"({"runtime":{"kind":"ide"},"operation":"reload"})",
       {ResourceClaim::feature(ResourceKind::compiler), ResourceClaim::feature(ResourceKind::simulator)}},
      {R"({"runtime":{"kind":"lan"},"operation":"reload"})", {ResourceClaim::feature(ResourceKind::remoteDebug)}},
  };
  for (auto const& c : cases) {
    std::set<std::string> seen;
    for (auto const& op : operations()) seen.insert(op.request_id);
    auto const got = call("ide.runtime.run", c.arguments);
    ASSERT_EQ(got.status, 200u) << c.arguments << ": " << json::serialize(got.body);
    std::vector<core::OperationRecord> added;
    for (auto const& op : operations()) {
      if (!seen.contains(op.request_id)) added.push_back(op);
    }
    ASSERT_EQ(added.size(), 1u) << c.arguments;
    auto const& op = added.front();
    EXPECT_EQ(op.kind, "tool.ide.runtime.run");
    EXPECT_EQ(op.resources, c.claims) << c.arguments;
    EXPECT_EQ(op.scope, core::OperationScope{"p1"});
  }
  // A conflicting operation holds the claims: the refusal is an answer.
  probe->release = std::make_shared<platform::Latch>();
  std::optional<Answer> holder;
  asio::co_spawn(io, send("POST", "/api/v1/mcp/call", body_of("ide.reloadSimulator", "{}", R"("projectId":"p1")", "r-hold")),
                 [&](std::exception_ptr, Answer answer) { holder = std::move(answer); });
  auto const runs = probe->runs.size();
  test_support::run_until(io, [&] { return probe->runs.size() > runs; });
  auto const refused = call("ide.runtime.run", R"({"runtime":{"kind":"ide"}})");
  ASSERT_EQ(refused.status, 200u) << json::serialize(refused.body);
  EXPECT_EQ(refused.body.at("accepted"), false);
  EXPECT_TRUE(refused.body.as_object().contains("workspaces"));
  probe->release->set();
  test_support::run_until(io, [&] { return holder.has_value(); });
  EXPECT_EQ(holder->status, 200u);
}

TEST_F(IdeTools, TheWaitForTheRuntimeRetriesWhileItIsGettingReady) {
  record(ResourcePhase::ready);
  auto const busy = AutomationToolResult(std::unexpected(std::string("RUNTIME_BUSY")));
  probe->answers = {busy, busy, json::parse(R"({"ok":true})")};
  auto const clock = std::make_shared<platform::ManualClock>();
  host->clock = clock;
  auto const got = call_on_clock(*clock, "ide.waitRuntimeReady", R"({"targets":["page"],"timeoutMs":20000})");
  ASSERT_EQ(got.status, 200u) << json::serialize(got.body);
  EXPECT_EQ(got.body.at("targets"), json::parse(R"([{"target":"page","result":{"ok":true}}])"));
  ASSERT_EQ(probe->runs.size(), 3u);
  for (auto const& run : probe->runs) {
    EXPECT_EQ(run.tool, "ide.runtime.select");
    EXPECT_EQ(run.arguments, json::parse(R"({"kind":"ide","target":"page"})").as_object());
  }
  // Another error ends the wait at once.
  probe->runs.clear();
  probe->answers = {AutomationToolResult(std::unexpected(std::string("boom")))};
  auto const boom = call_on_clock(*clock, "ide.waitRuntimeReady", R"({"timeoutMs":20000})");
  EXPECT_EQ(boom.status, 400u);
  EXPECT_EQ(boom.body, json::parse(R"({"error":"boom"})"));
  EXPECT_EQ(probe->runs.size(), 1u);
  // Never ready: the deadline.
  probe->answers = {busy};
  auto const late = call_on_clock(*clock, "ide.waitRuntimeReady", R"({"timeoutMs":300})");
  EXPECT_EQ(late.code(), "runtime_not_ready");
}

TEST_F(IdeTools, ASelectTheRuntimeNeverAnswersEndsTheWaitAtItsDeadlineOrItsCancel) {
  record(ResourcePhase::ready);
  auto const clock = std::make_shared<platform::ManualClock>();
  host->clock = clock;
  // The runtime takes the select and never answers it.
  probe->release = std::make_shared<platform::Latch>();
  struct Case {
    char const* request_id;
    bool cancel;
    char const* code;
  };
  Case const cases[] = {
      {"r-deadline", false, "runtime_not_ready"},
      {"r-cancel", true, "request_cancelled"},
  };
  for (auto const& c : cases) {
    std::optional<Answer> answer;
    asio::co_spawn(io,
                   send("POST", "/api/v1/mcp/call",
                        body_of("ide.waitRuntimeReady", R"({"targets":["page"],"timeoutMs":2000})",
                                R"("projectId":"p1")", c.request_id)),
                   [&](std::exception_ptr, Answer got) { answer = std::move(got); });
    auto const runs = probe->runs.size();
    test_support::run_until(io, [&] { return probe->runs.size() > runs; });
    ASSERT_EQ(probe->runs.size(), runs + 1) << c.request_id;
    // Short of the deadline the wait goes on.
    clock->advance(std::chrono::milliseconds(1999));
    io.restart();
    io.poll();
    EXPECT_FALSE(answer.has_value()) << c.request_id;
    if (c.cancel) {
      EXPECT_EQ(cancel(c.request_id).body, json::parse(R"({"cancelled":true})")) << c.request_id;
    } else {
      clock->advance(std::chrono::milliseconds(1));
    }
    test_support::run_until(io, [&] { return answer.has_value(); });
    ASSERT_TRUE(answer.has_value()) << c.request_id;
    EXPECT_EQ(answer->code(), c.code) << c.request_id;
    if (!c.cancel) {
      EXPECT_EQ(answer->status, 400u);
    }
    // No second select was sent after the call ended.
    EXPECT_EQ(probe->runs.size(), runs + 1) << c.request_id;
  }
  probe->release.reset();
}

TEST_F(IdeTools, TheIdesOwnGroupsArgumentRulesAndPhoneRuntimesWithoutASession) {
  record(ResourcePhase::ready);
  host->automation_tools = AutomationTools{automation_tool_groups()};
  struct Case {
    char const* tool;
    char const* arguments;
    char const* code;
  };
  Case const cases[] = {
      {"ide.preview.getQrCode", R"({"force":"yes"})", "invalid_request"},
      {"ide.preview.getQrCode", "{}", "toolbar_view_required"},
      {"ide.device.select", R"({"deviceId":5})", "invalid_request"},
      {"ide.runtime.select", R"({"kind":"lan","target":"page"})", "REMOTE_DEBUG_CLOSED"},
      {"ide.runtime.select", R"({"kind":"cable","target":"page"})", "INVALID_RUNTIME_REFERENCE"},
      {"ide.runtime.select", R"({"target":"page"})", "INVALID_RUNTIME_REFERENCE"},
      {"ide.runtime.run", R"({"runtime":{"kind":"usb"},"operation":"status"})", "REMOTE_DEBUG_CLOSED"},
      {"ide.runtime.run", R"({"runtime":{"kind":5},"operation":"status"})", "INVALID_RUNTIME_REFERENCE"},
      {"ide.usb.diagnostics", "{}", "REMOTE_DEBUG_CLOSED"},
      {"ide.usb.homeDevices", "{}", "REMOTE_DEBUG_CLOSED"},
  };
  for (auto const& c : cases) {
    auto const got = call(c.tool, c.arguments);
    EXPECT_EQ(got.status, 400u) << c.tool << " " << c.arguments << ": " << json::serialize(got.body);
    EXPECT_EQ(got.code(), c.code) << c.tool << " " << c.arguments;
  }
  // Nothing was admitted for the preview's refused argument.
  for (auto const& op : operations()) EXPECT_NE(op.kind, "production.preview");
}

TEST_F(IdeTools, ACancelEndsTheWaitForAToolPassedOnToTheCallingRuntime) {
  // The runtime takes each call and answers only when released.
  auto const answering = std::make_shared<platform::Latch>();
  auto const sent = std::make_shared<std::vector<core::NodeStopRequest>>();
  HostStandIns stand_ins;
  stand_ins.operations.node_command = [sent, answering](core::NodeStopRequest command,
                                                        std::chrono::seconds) -> asio::awaitable<ApiValue> {
    sent->push_back(std::move(command));
    co_await answering->wait();
    co_return json::parse(R"({"result":{"late":true}})");
  };
  make_host(std::move(stand_ins));
  record(ResourcePhase::ready);
  host->automation_tools = AutomationTools{automation_tool_groups()};
  struct Case {
    char const* request_id;
    char const* tool;
    char const* arguments;
  };
  Case const cases[] = {
      {"r-i18n", "ide.i18n.getLocalI18n", "{}"},
      {"r-ide-runtime", "ide.runtime.run", R"({"runtime":{"kind":"ide"},"operation":"status"})"},
  };
  for (auto const& c : cases) {
    std::optional<Answer> answer;
    asio::co_spawn(io,
                   send("POST", "/api/v1/mcp/call", body_of(c.tool, c.arguments, R"("projectId":"p1")", c.request_id)),
                   [&](std::exception_ptr, Answer got) { answer = std::move(got); });
    auto const before = sent->size();
    test_support::run_until(io, [&] { return sent->size() > before; });
    ASSERT_EQ(sent->size(), before + 1) << c.tool;
    EXPECT_EQ(sent->back().kind, "runtime.invoke") << c.tool;
    EXPECT_EQ(sent->back().payload.at("method"), "automation.invoke") << c.tool;
    io.restart();
    io.poll();
    EXPECT_FALSE(answer.has_value()) << c.tool;
    EXPECT_EQ(cancel(c.request_id).body, json::parse(R"({"cancelled":true})")) << c.tool;
    // The runtime has still not answered: the cancel alone ends the call.
    test_support::run_until(io, [&] { return answer.has_value(); });
    ASSERT_TRUE(answer.has_value()) << c.tool;
    EXPECT_EQ(answer->code(), "request_cancelled") << c.tool;
  }
  answering->set();
  io.restart();
  io.poll();
}

}  // namespace
}  // namespace ide_tool_endpoint
}  // namespace workspace::host
