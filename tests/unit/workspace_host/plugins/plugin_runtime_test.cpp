// Plugin runtime control over a real registry and engine, with the node road
// a fake (tests/support/plugin_road.hpp) and the host's clock a ManualClock:
// waits for a start under way, the time limits, cancellation, the request id
// and the "started" report.
#include "workspace/host/plugins/plugin_runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/serialize.hpp>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "support/plugin_road.hpp"
#include "workspace/host/daemon/host.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;
namespace core = workspace::core;
namespace protocol = workspace::protocol;
namespace wh = workspace::host;
using protocol::ResourcePhase;

class PluginControl : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("plugin-control-" + platform::crypto::uuid_v4());
    fs::create_directories(root / "p1");
    root = fs::canonical(root);
    road = std::make_shared<test_support::FakePluginRoad>();
    host = test_support::make_plugin_road_host(road, description());
    host->clock = clock;
    host->workspaces = core::WorkspaceRegistry::create(
        std::move(*core::Engine::create("inst", {core::Project{"p1", "P1", (root / "p1").string()}})));
    ASSERT_TRUE(finish(open_ready()));
  }
  virtual wh::HostDescription description() const {
    return wh::HostDescription{.instance_id = "inst", .plugin_assets_present = true};
  }
  void TearDown() override { fs::remove_all(root); }

  asio::awaitable<bool> open_ready() {
    {
      auto access = co_await host->workspaces->workspace_for_project("p1");
      if (!core::ensure_project_workspace(access, [] { return std::string("c1"); })) co_return false;
    }
    auto scope = co_await host->workspaces->exclusive_scope();
    scope.engine().node_available = true;
    co_return true;
  }

  template <class T>
  std::shared_ptr<std::optional<T>> spawn(asio::awaitable<T> task) {
    auto out = std::make_shared<std::optional<T>>();
    asio::co_spawn(io, std::move(task), [out](std::exception_ptr e, T value) {
      if (e) std::rethrow_exception(e);
      out->emplace(std::move(value));
    });
    settle();
    return out;
  }
  void settle() {
    io.restart();
    io.poll();
  }
  void advance(std::chrono::seconds length) {
    clock->advance(length);
    settle();
  }
  template <class T>
  T finish(asio::awaitable<T> task) {
    auto out = spawn(std::move(task));
    if (!out->has_value()) throw std::runtime_error("the task still waits");
    return std::move(**out);
  }

  std::shared_ptr<std::optional<wh::PluginRun>> command(std::string method, std::string payload = "null",
                                                        core::CancellationToken token = {}) {
    return spawn(wh::run_plugin_command(host, "p1", "ide-virtual-device",
                                        wh::PluginRequest{"mine", std::move(method), *platform::json::parse(payload)},
                                        std::move(token)));
  }
  static std::string answer_text(wh::PluginRun const& run) {
    return run.answer ? json::serialize(*run.answer) : "!" + run.answer.error();
  }
  //! Applies a plugin child's event to the runtime the first start created.
  asio::awaitable<bool> apply(std::string type, std::string payload) {
    auto access = co_await host->workspaces->workspace_for_project("p1");
    auto const& start = road->sent.front().command;
    auto applied = access.engine().apply_plugin_event(
        protocol::NodeEvent{start.request_id, start.identity, std::move(type), *platform::json::parse(payload)});
    co_return applied.has_value();
  }

  asio::io_context io;
  fs::path root;
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  std::shared_ptr<wh::HostState> host;
  std::shared_ptr<test_support::FakePluginRoad> road;
};

TEST_F(PluginControl, ASecondStartWaitsForTheFirstAndGetsTheSameAnswer) {
  auto held = std::make_shared<platform::Latch>();
  road->holds["plugin.start"] = held;
  auto first = command("start");
  auto second = command("start");
  ASSERT_EQ(road->sent.size(), 1u);
  EXPECT_FALSE(first->has_value());
  EXPECT_FALSE(second->has_value());
  // The caller's request id is never the command's.
  EXPECT_NE(road->sent[0].command.request_id, "mine");
  EXPECT_TRUE(platform::crypto::parse_uuid(road->sent[0].command.request_id));
  held->set();
  settle();
  ASSERT_TRUE(first->has_value());
  ASSERT_TRUE(second->has_value());
  EXPECT_EQ(answer_text(**first), R"({"result":{"leaseId":"L1"}})");
  EXPECT_EQ(answer_text(**second), R"({"result":{"leaseId":"L1"}})");
  // Only the call that sent "plugin.start" started the plugin.
  EXPECT_TRUE((*first)->started);
  EXPECT_FALSE((*second)->started);
  EXPECT_EQ((*second)->identity, (*first)->identity);
  EXPECT_EQ(road->sent.size(), 1u);
}

TEST_F(PluginControl, AWaitingStartEndsWithTheWaysTheFirstEnds) {
  struct Row {
    char const* name;
    char const* type;
    char const* payload;
    char const* answer;
  };
  for (auto const& row : {
           Row{"unrequested exit by a signal", "exited",
               R"({"plugin":"ide-virtual-device","exit":{"signal":"SIGKILL"}})",
               "!plugin_process_exited: signal SIGKILL"},
           Row{"requested exit", "exited", R"({"plugin":"ide-virtual-device","exit":{"code":0,"requested":true}})",
               "!plugin_start_failed"},
           Row{"failure", "failed", R"({"error":"E_BOOT"})", "!E_BOOT"},
       }) {
    SetUp();
    road->holds["plugin.start"] = std::make_shared<platform::Latch>();
    auto first = command("start");
    auto second = command("start");
    ASSERT_TRUE(finish(apply(row.type, row.payload))) << row.name;
    settle();
    ASSERT_TRUE(second->has_value()) << row.name;
    EXPECT_EQ(answer_text(**second), row.answer) << row.name;
    // The waiter's code answers with status 400.
    EXPECT_EQ(protocol::error_for_code((*second)->answer.error()).status, 400u) << row.name;
    TearDown();
  }
}

TEST_F(PluginControl, AWaitEndsAtTheLimitOrWhenItsTokenFires) {
  road->holds["plugin.start"] = std::make_shared<platform::Latch>();
  auto first = command("start");
  auto waiting = command("start");
  advance(std::chrono::seconds(39));
  EXPECT_FALSE(waiting->has_value());
  advance(std::chrono::seconds(1));
  ASSERT_TRUE(waiting->has_value());
  EXPECT_EQ(answer_text(**waiting), "!outcome_unknown");

  core::CancellationToken token;
  auto cancelled = command("start", "null", token);
  EXPECT_FALSE(cancelled->has_value());
  token.cancel();
  settle();
  ASSERT_TRUE(cancelled->has_value());
  EXPECT_EQ(answer_text(**cancelled), "!request_cancelled");
  // A token that has fired before refuses at once and sends nothing.
  auto at_once = command("call", R"({"leaseId":"L1","method":"x"})", token);
  ASSERT_TRUE(at_once->has_value());
  EXPECT_EQ(answer_text(**at_once), "!request_cancelled");
  EXPECT_EQ(road->sent.size(), 1u);
}

TEST_F(PluginControl, CallsGetFortySecondsAndTheSaveFileCallThreeHundredThirty) {
  ASSERT_TRUE(finish(wh::run_plugin_command(host, "p1", "ide-virtual-device", wh::PluginRequest{"", "start", nullptr},
                                            core::CancellationToken()))
                  .answer);
  struct Row {
    char const* payload;
    long limit;
  };
  for (auto const& row : {
           Row{R"({"leaseId":"L1","method":"quz.invoke","params":{"module":"utils","method":"saveFile"}})", 330},
           Row{R"({"leaseId":"L1","method":"quz.invoke","params":{"module":"utils","method":"readFile"}})", 40},
           Row{R"({"leaseId":"L1","method":"quz.invoke","params":{"module":"fs","method":"saveFile"}})", 40},
           Row{R"({"leaseId":"L1","method":"x"})", 40},
       }) {
    auto done = command("call", row.payload);
    ASSERT_TRUE(done->has_value()) << row.payload;
    EXPECT_EQ(road->sent.back().limit.count(), row.limit) << row.payload;
  }
  // An unanswered call is unknown once its limit has passed, not before.
  road->answers["plugin.call"] = "never";
  auto never = command("call", R"({"leaseId":"L1","method":"x"})");
  advance(std::chrono::seconds(39));
  EXPECT_FALSE(never->has_value());
  advance(std::chrono::seconds(1));
  ASSERT_TRUE(never->has_value());
  EXPECT_EQ(answer_text(**never), "!outcome_unknown");
}

//! A host whose runtime module has no plugin files beside it.
class PluginControlWithoutFiles : public PluginControl {
 protected:
  wh::HostDescription description() const override { return wh::HostDescription{.instance_id = "inst"}; }
};

TEST_F(PluginControlWithoutFiles, NothingRuns) {
  auto refused = command("start");
  ASSERT_TRUE(refused->has_value());
  EXPECT_EQ(answer_text(**refused), "!plugin_unavailable");
  EXPECT_TRUE(road->sent.empty());
}

TEST_F(PluginControl, AFailedStartIsBusyUntilALeaselessStopThenTheNextEpochStarts) {
  road->answers["plugin.start"] = R"({"error":"boom"})";
  auto failed = command("start");
  ASSERT_TRUE(failed->has_value());
  EXPECT_EQ(answer_text(**failed), R"({"error":"boom"})");
  EXPECT_TRUE((*failed)->started);
  auto busy = command("start");
  EXPECT_EQ(answer_text(**busy), "!plugin_busy");
  auto stopped = command("stop", "{}");
  ASSERT_TRUE(stopped->has_value());
  EXPECT_EQ(answer_text(**stopped), R"({"result":{}})");
  road->answers.clear();
  auto next = command("start");
  ASSERT_TRUE(next->has_value());
  EXPECT_EQ(answer_text(**next), R"({"result":{"leaseId":"L1"}})");
  EXPECT_EQ((*next)->identity->epoch, 2u);
  EXPECT_EQ(road->kinds(), (std::vector<std::string>{"plugin.start", "plugin.stop", "plugin.start"}));
}

}  // namespace
