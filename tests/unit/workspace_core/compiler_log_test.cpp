#include "workspace/core/compiler_log.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>

#include "workspace/core/registry.hpp"
#include "support/captured_stderr.hpp"

namespace {

namespace wc = workspace::core;
namespace fs = std::filesystem;
namespace json = boost::json;
using workspace::protocol::CompilerLogStatus;

// A canonical data root under the temp folder, removed afterwards.
class DataRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = fs::temp_directory_path() / ("wt_clog_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "data");
    fs::create_directories(dir / "elsewhere");
    base_ = fs::canonical(dir);
    root_ = base_ / "data";
  }
  void TearDown() override { fs::remove_all(base_); }

  static void write(fs::path const& path, std::string const& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  static unsigned mode_of(fs::path const& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  fs::path base_;
  fs::path root_;
};

TEST_F(DataRoot, PathRefusesBadIdsLinksAndAMissingRoot) {
  // A link inside the data root is refused wherever it points.
  fs::create_directories(root_ / "inner");
  fs::create_directory_symlink(root_ / "inner", root_ / "linked-in");
  fs::create_directory_symlink(base_ / "elsewhere", root_ / "linked-out");
  write(base_ / "elsewhere" / "target.txt", "x");
  fs::create_directories(root_ / "filelink" / "compiler");
  fs::create_symlink(base_ / "elsewhere" / "target.txt", root_ / "filelink" / "compiler" / "compile.txt");
  write(root_ / "plainfile", "");
  fs::create_directories(root_ / "dirlog" / "compiler" / "compile.txt");

  struct Case {
    fs::path root;
    std::string id;
    std::string code;
  };
  Case const cases[] = {
      {root_, "", "invalid_project_id"},
      {root_, std::string(129, 'a'), "invalid_project_id"},
      {root_, "a.b", "invalid_project_id"},
      {root_, "a/b", "invalid_project_id"},
      {root_, "..", "invalid_project_id"},
      {base_ / "missing", "p1", "workspace_data_root_unavailable"},
      {root_, "linked-in", "compiler_log_outside_root"},
      {root_, "linked-out", "compiler_log_outside_root"},
      {root_, "filelink", "compiler_log_outside_root"},
      {root_, "plainfile", "compiler_log_outside_root"},
      {root_, "dirlog", "compiler_log_outside_root"},
  };
  for (auto const& c : cases) {
    for (bool create : {false, true}) {
      auto path = wc::compiler_log_path(c.root, c.id, create);
      ASSERT_FALSE(path.has_value()) << c.id << " create=" << create;
      EXPECT_EQ(path.error().code, c.code) << c.id;
    }
  }
  EXPECT_FALSE(fs::exists(base_ / "elsewhere" / "compiler")) << "nothing is created through a link";
}

TEST_F(DataRoot, PathCreatesPrivateFoldersOnlyWhenAsked) {
  std::string const longest(128, 'Z');
  for (auto const& id : {std::string("p_1-A"), longest}) {
    auto looked = wc::compiler_log_path(root_, id, false);
    ASSERT_TRUE(looked) << looked.error().code;
    EXPECT_EQ(*looked, root_ / id / "compiler" / "compile.txt");
    EXPECT_FALSE(fs::exists(root_ / id)) << "a look creates nothing";

    // Neither a permissive nor a strict umask changes the folders' mode.
    auto const old_mask = ::umask(id == longest ? 0 : 0777);
    auto created = wc::compiler_log_path(root_, id, true);
    ::umask(old_mask);
    ASSERT_TRUE(created) << created.error().code;
    EXPECT_EQ(*created, *looked);
    EXPECT_EQ(mode_of(root_ / id), 0700u);
    EXPECT_EQ(mode_of(root_ / id / "compiler"), 0700u);
    EXPECT_FALSE(fs::exists(*created)) << "the runtime makes the file";
  }
  // A data root given through a link is resolved first.
  fs::create_directory_symlink(root_, base_ / "root-link");
  auto through = wc::compiler_log_path(base_ / "root-link", "p_1-A", false);
  ASSERT_TRUE(through);
  EXPECT_EQ(*through, root_ / "p_1-A" / "compiler" / "compile.txt");
}

class Runs : public DataRoot {
 protected:
  void SetUp() override {
    DataRoot::SetUp();
    registry_ = wc::WorkspaceRegistry::create(*wc::Engine::create("inst", {{"p1", "P1", base_.string()}}));
    settings_ = wc::CompilerLogSettings{root_, 4096};
    identity_.project_id = "p1";
    identity_.checkout_id = "c1";
    identity_.epoch = 3;
    identity_.canonical_root = base_.string();
  }
  static boost::asio::awaitable<void> wait_for(std::shared_ptr<platform::WakeAllNotifier> notifier, bool* woken) {
    co_await notifier->wait();
    *woken = true;
  }
  boost::asio::io_context io_;
  std::shared_ptr<wc::WorkspaceRegistry> registry_;
  std::optional<wc::CompilerLogSettings> settings_;
  workspace::protocol::RuntimeIdentity identity_;
};

TEST_F(Runs, PreparingRunsNumbersThemAndFillsThePayload) {
  // Generations start at the log's head when the state is built.
  registry_->raise_event_seq_floor(40);
  EXPECT_FALSE(wc::compiler_log_state(settings_, *registry_, "p1")) << "never compiled";
  json::value payload = json::parse(R"({"logPath":"old","keep":1})");
  auto first = wc::prepare_compiler_run(settings_, *registry_, identity_, payload);
  ASSERT_TRUE(first);
  auto const file = root_ / "p1" / "compiler" / "compile.txt";
  EXPECT_EQ(first->generation, 41u);
  EXPECT_EQ(first->log_path, file.string());
  EXPECT_EQ(first->limit_bytes, 4096u);
  EXPECT_EQ(json::serialize(payload), R"({"logPath":")" + file.string() +
                                          R"(","keep":1,"logLimitBytes":4096,"resetLog":true})");
  auto const& log = *registry_->registered_state("p1")->compiler_log;
  EXPECT_FALSE(log.stale) << "no earlier file";
  EXPECT_EQ(log.scope_key, workspace::protocol::execution_scope_key(identity_));

  auto state = wc::compiler_log_state(settings_, *registry_, "p1");
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, (workspace::protocol::CompilerLogState{41, CompilerLogStatus::resetting, 0, 4096}));

  write(file, "hello");
  json::value not_object = json::parse("[1]");
  auto second = wc::prepare_compiler_run(settings_, *registry_, identity_, not_object);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->generation, 42u);
  EXPECT_TRUE(log.stale) << "the first run's file is still there";
  EXPECT_EQ(json::serialize(not_object), "[1]");
  state = wc::compiler_log_state(settings_, *registry_, "p1");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->size, 5u);
  EXPECT_FALSE(wc::compiler_log_state(std::nullopt, *registry_, "p1")) << "no compiler logs without a data root";
  EXPECT_FALSE(wc::compiler_log_state(settings_, *registry_, "p2")) << "no state is created";
  EXPECT_FALSE(registry_->registered_state("p2"));
}

TEST_F(Runs, AFailedPreparationLeavesThePayloadAndSaysWhy) {
  write(root_ / "p1", "a file where the folder goes");
  json::value payload = json::parse(R"({"a":1})");
  ::testing::internal::CaptureStderr();
  auto run = wc::prepare_compiler_run(settings_, *registry_, identity_, payload);
  auto const err = test_support::captured_stderr();
  EXPECT_FALSE(run);
  EXPECT_EQ(json::serialize(payload), R"({"a":1})");
  EXPECT_NE(err.find("[WorkspaceHost] compiler log unavailable: compiler_log_outside_root\n"), std::string::npos)
      << err;
  EXPECT_FALSE(wc::compiler_log_state(settings_, *registry_, "p1")) << "no run was prepared";
  // Without a data root nothing is prepared and nothing is said.
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(wc::prepare_compiler_run(std::nullopt, *registry_, identity_, payload));
  EXPECT_EQ(test_support::captured_stderr(), "");
}

TEST_F(Runs, RuntimeEventsMoveTheStatus) {
  using Event = wc::CompilerLogEvent;
  auto const key = workspace::protocol::execution_scope_key(identity_);
  struct Case {
    char const* name;
    CompilerLogStatus before;
    Event event;
    std::string scope_key;
    char const* data;
    bool changed;
    CompilerLogStatus after;
  };
  Case const cases[] = {
      {"reported while resetting", CompilerLogStatus::resetting, Event::runtime_reported, "", "{}", true,
       CompilerLogStatus::active},
      {"reported keeps truncated", CompilerLogStatus::truncated, Event::runtime_reported, "", "{}", true,
       CompilerLogStatus::truncated},
      {"truncated", CompilerLogStatus::active, Event::truncated, key, "{}", true, CompilerLogStatus::truncated},
      {"truncated of another run", CompilerLogStatus::active, Event::truncated, "other", "{}", false,
       CompilerLogStatus::active},
      {"error at open", CompilerLogStatus::active, Event::error, key, R"({"stage":"open"})", true,
       CompilerLogStatus::unavailable},
      {"error while writing", CompilerLogStatus::resetting, Event::error, key, R"({"stage":"write"})", true,
       CompilerLogStatus::incomplete},
      {"error without data", CompilerLogStatus::active, Event::error, key, "null", true,
       CompilerLogStatus::incomplete},
  };
  json::value payload = json::object{};
  ASSERT_TRUE(wc::prepare_compiler_run(settings_, *registry_, identity_, payload));
  auto& log = *registry_->registered_state("p1")->compiler_log;
  // One flag per case: a waiter that was not woken stays pending into the next case.
  std::array<bool, std::size(cases)> flags{};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto const& c = cases[i];
    log.status = c.before;
    log.stale = true;
    bool& woken = flags[i];
    boost::asio::co_spawn(io_, wait_for(registry_->change_notifier(), &woken), boost::asio::detached);
    io_.poll();
    io_.restart();
    bool const changed = wc::note_compiler_log_event(*registry_, "p1", c.event, c.scope_key, json::parse(c.data));
    io_.poll();
    io_.restart();
    EXPECT_EQ(changed, c.changed) << c.name;
    EXPECT_EQ(woken, c.changed) << c.name << ": waiters wake after a change only";
    EXPECT_EQ(log.status, c.after) << c.name;
    EXPECT_EQ(log.stale, !c.changed) << c.name << ": a change clears the stale flag";
  }
  // A log that never had a generation ignores everything.
  wc::CompilerLog fresh;
  EXPECT_FALSE(wc::apply_compiler_log_event(fresh, Event::runtime_reported, "", json::object{}));
  EXPECT_EQ(fresh.status, CompilerLogStatus::unavailable);
  // Leaves no waiter behind for the io_context's end.
  registry_->change_notifier()->notify_all();
  io_.poll();
}

}  // namespace
