// Restart-class settings commands on a real host state and blocking pool,
// with the operations subsystem's admission and the compiler restart
// standing in as recording seams: the runtime check before the write, the
// restart after it, and what the answer says when either refuses.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/blocking_pool.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "workspace/host/daemon/host.hpp"
#include "workspace/host/settings/settings_config.hpp"
#include "workspace/host/settings/settings_methods.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;
namespace core = workspace::core;
namespace protocol = workspace::protocol;
namespace wh = workspace::host;

template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) out.emplace(std::move(value));
  });
  io.restart();
  while (!out && !failure) io.run_one();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

std::string slurp(fs::path const& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class SettingsRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("settings-restart-" + platform::crypto::uuid_v4());
    fs::create_directories(root);
    root = fs::canonical(root);
    std::ofstream(root / "project.zolt.json") << kOriginal;
    wh::HostStandIns stand_ins;
    stand_ins.settings_operation = [this](std::string project_id, core::OperationCaller, std::shared_ptr<wh::CancelToken>,
                                          std::function<asio::awaitable<platform::Result<json::value>>()> body)
        -> asio::awaitable<platform::Result<json::value>> {
      admitted.push_back(project_id);
      if (refuse) co_return json::value(*refuse);
      co_return co_await body();
    };
    stand_ins.restart_compiler = [this](protocol::RuntimeIdentity identity) -> asio::awaitable<platform::Result<void>> {
      restarted.push_back(identity);
      if (restart_failure) co_return platform::fail(std::string(*restart_failure));
      co_return platform::Result<void>{};
    };
    host = std::make_shared<wh::HostState>(wh::HostDescription{.instance_id = "inst"}, std::move(stand_ins));
    host->workspaces = core::WorkspaceRegistry::create(*core::Engine::create("inst", {core::Project{"p1", "P1", root.string()}}));
    run(io, open_project());
    compiler.project_id = "p1";
    compiler.checkout_id = "c1";
    compiler.resource_id = protocol::ResourceKind::compiler;
    compiler.epoch = 3;
    compiler.canonical_root = root.string();
  }
  void TearDown() override {
    pool.join();
    fs::remove_all(root);
  }

  asio::awaitable<bool> open_project() {
    auto access = co_await host->workspaces->workspace_for_project("p1");
    auto opened = core::ensure_project_workspace(access, [] { return std::string("c1"); });
    co_return opened.has_value();
  }

  //! Replaces the project's compiler runtimes in its engine: none, or one in `phase`.
  asio::awaitable<bool> set_compiler(std::optional<protocol::ResourcePhase> phase) {
    auto access = co_await host->workspaces->workspace_for_project("p1");
    access.engine().runtimes.clear();
    if (phase) {
      core::RuntimeRecord record;
      record.project_id = "p1";
      record.identity = compiler;
      record.phase = *phase;
      access.engine().runtimes[protocol::execution_scope_key(compiler)] = record;
    }
    co_return true;
  }

  platform::Result<json::value> watch_mode(std::string mode, std::shared_ptr<wh::CancelToken> cancel = nullptr) {
    wh::CommandContext context;
    context.project_id = "p1";
    context.request = wh::SettingsRequest{"updateWatchMode", json::array{json::value(mode)}};
    context.cancel = cancel ? cancel : std::make_shared<wh::CancelToken>();
    context.section = "configuration";
    return run(io, wh::run_settings_command(wh::SettingsEnv{host, &pool}, std::move(context)));
  }

  static constexpr char const* kOriginal = R"({"compilerOptions":{"watchMode":"development"}})";
  static constexpr char const* kProduction = "{\n  \"compilerOptions\": {\n    \"watchMode\": \"production\"\n  }\n}";

  asio::io_context io;
  platform::BlockingPool pool{1, ""};
  fs::path root;
  std::shared_ptr<wh::HostState> host;
  protocol::RuntimeIdentity compiler;
  std::vector<std::string> admitted;
  std::vector<protocol::RuntimeIdentity> restarted;
  std::optional<json::object> refuse;
  std::optional<std::string> restart_failure;
};

TEST_F(SettingsRestart, RuntimeCheckWriteAndRestart) {
  using protocol::ResourcePhase;
  struct Case {
    char const* name;
    std::optional<ResourcePhase> phase;
    std::optional<std::string> restart_failure;
    char const* code;  // nullptr: success
    unsigned status;
    bool written;
    bool restarts;
  };
  Case const cases[] = {
      {"no compiler", std::nullopt, std::nullopt, nullptr, 200, true, false},
      {"stopped compiler stays stopped", ResourcePhase::stopped, std::nullopt, nullptr, 200, true, false},
      {"ready compiler restarts", ResourcePhase::ready, std::nullopt, nullptr, 200, true, true},
      {"failed compiler restarts", ResourcePhase::failed, std::nullopt, nullptr, 200, true, true},
      {"starting is busy", ResourcePhase::starting, std::nullopt, "runtime_busy", 409, false, false},
      {"stopping is busy", ResourcePhase::stopping, std::nullopt, "runtime_busy", 409, false, false},
      {"unknown is busy", ResourcePhase::unknown, std::nullopt, "runtime_busy", 409, false, false},
      {"a restart that fails keeps the write", ResourcePhase::ready, std::string("stop_timeout"),
       "settings_saved_restart_failed: stop_timeout", 409, true, true},
  };
  for (auto const& c : cases) {
    std::ofstream(root / "project.zolt.json") << kOriginal;
    run(io, set_compiler(c.phase));
    restarted.clear();
    restart_failure = c.restart_failure;
    auto answer = watch_mode("production");
    if (c.code == nullptr) {
      ASSERT_TRUE(answer.has_value()) << c.name << ": " << answer.error().code;
      EXPECT_EQ(platform::json::write_sorted(*answer), R"({"configuration":{"uploadSourceMap":false,"watchMode":"production"}})")
          << c.name;
    } else {
      ASSERT_FALSE(answer.has_value()) << c.name;
      EXPECT_EQ(answer.error().code, c.code) << c.name;
      EXPECT_EQ(answer.error().status, c.status) << c.name;
    }
    EXPECT_EQ(slurp(root / "project.zolt.json"), c.written ? kProduction : kOriginal) << c.name;
    EXPECT_EQ(restarted.size(), c.restarts ? 1u : 0u) << c.name;
    if (c.restarts && !restarted.empty()) {
      EXPECT_EQ(restarted.front(), compiler) << c.name;
    }
  }
  EXPECT_EQ(admitted.size(), std::size(cases));
}

TEST_F(SettingsRestart, NothingRunsWithoutAdmission) {
  run(io, set_compiler(protocol::ResourcePhase::ready));
  auto refused = platform::json::parse(R"({"accepted":false,"coordination":{},"operation":null,"workspaces":[]})");
  ASSERT_TRUE(refused.has_value());
  refuse = refused->as_object();
  auto answer = watch_mode("production");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, *refused);
  EXPECT_EQ(slurp(root / "project.zolt.json"), kOriginal);
  EXPECT_TRUE(restarted.empty());

  refuse.reset();
  auto cancel = std::make_shared<wh::CancelToken>();
  cancel->cancel();
  auto cancelled = watch_mode("production", cancel);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().code, "request_cancelled");
  EXPECT_EQ(slurp(root / "project.zolt.json"), kOriginal);

  // The same value again: nothing to write, nothing to restart.
  auto unchanged = watch_mode("development");
  ASSERT_TRUE(unchanged.has_value());
  EXPECT_EQ(slurp(root / "project.zolt.json"), kOriginal);
  EXPECT_TRUE(restarted.empty());
}

//! Gives the project's workspace record a new checkout, as a re-registration does.
asio::awaitable<bool> replace_checkout(std::shared_ptr<wh::HostState> host) {
  auto access = co_await host->workspaces->workspace_for_project("p1");
  auto record = access.engine().find_workspace("p1");
  if (!record) co_return false;
  record->checkout_id = "c2";
  access.engine().put_workspace(*record);
  co_return true;
}

asio::awaitable<core::ProjectRootGuard> take_root_lock(std::shared_ptr<wh::HostState> host, std::string root) {
  co_return co_await core::project_root_lock(host->project_root_locks, std::move(root));
}

TEST_F(SettingsRestart, AWorkspaceReplacedWhileWaitingForTheLock) {
  auto held = run(io, take_root_lock(host, root.string()));
  std::optional<platform::Result<wh::SettingsContext>> loaded;
  asio::co_spawn(io, wh::load_settings_context(wh::SettingsEnv{host, &pool}, "p1"),
                 [&](std::exception_ptr, platform::Result<wh::SettingsContext> result) { loaded.emplace(std::move(result)); });
  // Until the context waits for the lock.
  io.restart();
  while (host->project_root_locks.mutex_for(root.string())->waiting() == 0) io.run_one();
  ASSERT_TRUE(run(io, replace_checkout(host)));
  held = core::ProjectRootGuard{};
  io.restart();
  while (!loaded) io.run_one();
  ASSERT_FALSE(loaded->has_value());
  EXPECT_EQ(loaded->error().code, "workspace_replaced");
  EXPECT_EQ(loaded->error().status, 400u);
  // The context let the lock go.
  EXPECT_FALSE(host->project_root_locks.mutex_for(root.string())->locked());
}

}  // namespace
