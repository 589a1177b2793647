// Plugin commands through their one entry: "start" admitted as an operation
// of the real registry (or run inside the caller's operation), other kinds
// straight to the plugin runtime; the node road is a test double.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/crypto.hpp"
#include "support/plugin_road.hpp"
#include "support/run_task.hpp"
#include "workspace/core/registry.hpp"
#include "workspace/host/daemon/host.hpp"
#include "workspace/host/plugins/plugin_calls.hpp"

namespace workspace::host {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using core::ResourceClaim;
using protocol::ResourceKind;

//! Holds the project's virtual device until `release` is set.
asio::awaitable<core::OperationOutcome> hold_device(std::shared_ptr<platform::Latch> release, core::OperationContext) {
  co_await release->wait();
  co_return json::value(json::object{});
}

//! Starts the plugin from inside the operation it runs in.
asio::awaitable<core::OperationOutcome> start_inside(std::shared_ptr<HostState> host,
                                                     std::shared_ptr<std::optional<ApiResult<json::value>>> seen,
                                                     core::OperationContext context) {
  std::string project = "p1";
  std::string plugin = "ide-virtual-device";
  PluginCommand command{"r2", "start", json::object{}};
  *seen = co_await call_plugin(host, std::move(project), std::move(plugin), std::move(command), context);
  co_return json::value(json::object{});
}

class PluginCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("plugin-calls-" + platform::crypto::uuid_v4());
    fs::create_directories(root);
    road = std::make_shared<test_support::FakePluginRoad>();
    host = test_support::make_plugin_road_host(road, HostDescription{.plugin_assets_present = plugin_assets()});
    host->workspaces =
        core::WorkspaceRegistry::create(*core::Engine::create("i", {core::Project{"p1", "P1", root.string()}}));
    host->operations = std::make_shared<core::Operations>(io.get_executor(), host->workspaces);
    open_ready();
  }
  virtual bool plugin_assets() const { return true; }
  asio::awaitable<bool> open_project() {
    auto access = co_await host->workspaces->workspace_for_project("p1");
    auto opened = core::ensure_project_workspace(access, [] { return std::string("c1"); });
    co_return opened.has_value();
  }
  asio::awaitable<bool> set_node_available() {
    auto scope = co_await host->workspaces->exclusive_scope();
    scope.engine().node_available = true;
    co_return true;
  }
  //! p1 opened and the Node runtime up.
  void open_ready() {
    ASSERT_TRUE(test_support::run_stepped(io, open_project()));
    ASSERT_TRUE(test_support::run_stepped(io, set_node_available()));
  }
  //! The starts the node road was given, with their plugin.
  std::vector<std::string> started() const {
    std::vector<std::string> out;
    for (auto const& sent : road->sent) {
      if (sent.command.kind == "plugin.start") out.push_back(json::serialize(sent.command.payload));
    }
    return out;
  }
  void TearDown() override { fs::remove_all(root); }

  ApiResult<json::value> start(std::string plugin, std::optional<core::CancellationToken> cancel = std::nullopt) {
    return test_support::run_stepped(io, call_plugin(host, "p1", std::move(plugin), PluginCommand{"r1", "start", json::object{}}, std::nullopt,
                               std::move(cancel)));
  }

  asio::io_context io;
  fs::path root;
  std::shared_ptr<HostState> host;
  std::shared_ptr<test_support::FakePluginRoad> road;
};

TEST_F(PluginCalls, CallsGoToThePluginRuntimeAndAnswerItsReplyUnchanged) {
  auto const call = [this](char const* payload) {
    return test_support::run_stepped(
        io, call_plugin(host, "p1", "ide-virtual-device", PluginCommand{"r", "call", json::parse(payload)}));
  };
  // No plugin runtime yet.
  auto none = call(R"({"leaseId":"L1","method":"capabilities"})");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, "plugin_not_running");
  EXPECT_EQ(none.error().status, 404u);
  ASSERT_TRUE(start("ide-virtual-device"));
  road->answers["plugin.call"] = R"({"result":{"registeredMethods":["a"]}})";
  auto got = call(R"({"leaseId":"L1","method":"capabilities"})");
  ASSERT_TRUE(got) << got.error().code;
  EXPECT_EQ(json::serialize(*got), R"({"result":{"registeredMethods":["a"]}})");
  ASSERT_EQ(road->sent.size(), 2u);
  EXPECT_EQ(road->sent[1].command.kind, "plugin.call");
  // The caller's request id is never the command's.
  EXPECT_NE(road->sent[1].command.request_id, "r");
  // A failure inside the plugin is its answer, not an error of the call.
  road->answers["plugin.call"] = R"({"error":"E_PLUGIN"})";
  auto plugin_error = call(R"({"leaseId":"L1","method":"capabilities"})");
  ASSERT_TRUE(plugin_error);
  EXPECT_EQ(json::serialize(*plugin_error), R"({"error":"E_PLUGIN"})");
}

//! A host whose runtime module has no plugin files beside it.
class PluginCallsWithoutFiles : public PluginCalls {
 protected:
  bool plugin_assets() const override { return false; }
};

TEST_F(PluginCallsWithoutFiles, CallsAreRefusedUnsent) {
  auto unavailable = test_support::run_stepped(
      io, call_plugin(host, "p1", "ide-virtual-device",
                      PluginCommand{"r", "call", json::parse(R"({"leaseId":"L1","method":"capabilities"})")}));
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error().code, "plugin_unavailable");
  EXPECT_EQ(unavailable.error().status, 503u);
  EXPECT_TRUE(road->sent.empty());
}

TEST_F(PluginCalls, StartsAreAdmittedOnThePluginsResource) {
  auto got = start("ide-virtual-device");
  ASSERT_TRUE(got) << got.error().code;
  EXPECT_EQ(json::serialize(*got), R"({"result":{"result":{"leaseId":"L1"}}})");
  EXPECT_EQ(started(), (std::vector<std::string>{R"({"plugin":"ide-virtual-device"})"}));

  // Another operation holds the virtual device: the refused admission itself.
  auto release = std::make_shared<platform::Latch>();
  auto held = host->operations->begin({"p1"}, {ResourceClaim::feature(ResourceKind::virtualDevice)}, "resource.stop",
                                      std::nullopt, [release](core::OperationContext context) {
                                        return hold_device(release, std::move(context));
                                      });
  ASSERT_TRUE(held && held->accepted);
  auto refused = start("ide-virtual-device");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->at("accepted"), json::value(false));
  EXPECT_TRUE(refused->as_object().contains("coordination"));
  // The language plugin claims another resource and starts.
  ASSERT_TRUE(start("ide-miniapp-multilingual-manager"));
  release->set();

  struct Case {
    char const* name;
    char const* plugin;
    bool cancelled;
    char const* code;
    unsigned status;
  };
  for (auto const& c : {Case{"unknown plugin", "zz", false, "invalid_request", 400},
                        Case{"cancelled request", "ide-virtual-device", true, "request_cancelled", 0}}) {
    core::CancellationToken token;
    if (c.cancelled) token.cancel();
    auto failed = start(c.plugin, token);
    ASSERT_FALSE(failed) << c.name;
    EXPECT_EQ(failed.error().code, c.code) << c.name;
    if (c.status != 0) {
      EXPECT_EQ(failed.error().status, c.status) << c.name;
    }
  }
  host->operations->begin_shutdown();
  auto stopping = start("ide-virtual-device");
  ASSERT_FALSE(stopping);
  EXPECT_EQ(stopping.error().code, "workspace_stopping");
  EXPECT_EQ(started().size(), 2u);
}

TEST_F(PluginCalls, AStartInsideAnOperationHoldingTheResourceRunsDirectly) {
  auto seen = std::make_shared<std::optional<ApiResult<json::value>>>();
  auto outer = host->operations->begin({"p1"}, {ResourceClaim::feature(ResourceKind::virtualDevice)}, "plugin.restart",
                                       std::nullopt, [this, seen](core::OperationContext context) {
                                         return start_inside(host, seen, std::move(context));
                                       });
  ASSERT_TRUE(outer && outer->accepted);
  auto finished = test_support::run_stepped(io, host->operations->wait_finished(outer->operation->request_id));
  ASSERT_TRUE(finished);
  ASSERT_TRUE(seen->has_value());
  ASSERT_TRUE(**seen) << (**seen).error().code;
  EXPECT_EQ(json::serialize(***seen), R"({"result":{"result":{"leaseId":"L1"}}})");
  // A second admission would have been refused on the outer one's claim.
  EXPECT_EQ(started().size(), 1u);
  EXPECT_FALSE(host->operations->has_running());
}

}  // namespace
}  // namespace workspace::host
