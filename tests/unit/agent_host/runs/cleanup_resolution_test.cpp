// The clean-up resolution on a real store: which recorded processes block an
// unforced resolution, what the scope keeps out (other workspaces, other
// projects, runs still in progress), the registry entries it drops, a store
// that fails, and the bodies both routes read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/host/runs/cleanup_resolution.hpp"
#include "agent/host/common/routes.hpp"
#include "support/run_task.hpp"
#include "unit/agent_point/support.hpp"

namespace agent::host {
namespace {

namespace asio = boost::asio;
namespace net = platform::net;
using agent_point_test::exec;
using agent_point_test::insert_run;
using agent_point_test::insert_session;
using agent_point_test::open_db;
using agent_point_test::Recorder;
using agent_point_test::request_for;
using agent_point_test::TempDir;

class CleanupResolution : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = point::open_agent_store(request_for(dir_.path(), recorder_));
    ASSERT_TRUE(opened.has_value()) << opened.error().details;
    state_->store = *opened;
    state_->notice = [lines = lines_](std::string_view line) { lines->emplace_back(line); };
    state_->config.token = std::string(40, 't');
    state_->listen_address = "127.0.0.1:5123";
    state_->endpoint = "http://127.0.0.1:5123";
    db_.emplace(open_db(state_->store->paths.database));
  }
  void TearDown() override {
    db_.reset();
    state_->store.reset();
  }

  //! A run of its own session (one unfinished clean-up a session) in
  //! `workspace`, with `ownership` as its recorded process.
  void candidate(std::string const& run, std::string const& workspace, std::optional<std::string> ownership,
                 std::string const& status = "failed", std::string const& cleanup = "pending") {
    insert_session(*db_, "s-" + run, workspace, ++sessions_);
    insert_run(*db_, run, "s-" + run, workspace, status, cleanup);
    // Without a record the column keeps its default, "{}".
    if (!ownership) return;
    auto done = db_->run("UPDATE runs SET process_ownership_json=? WHERE id=?", *ownership, run);
    ASSERT_TRUE(done.has_value()) << done.error().details;
  }
  std::string cleanup_of(std::string const& run) {
    auto status = db_->query_value<std::string>("SELECT cleanup_status FROM runs WHERE id=?", run);
    return status ? *status : "<" + status.error().code + ">";
  }
  std::expected<ResolvedCleanups, HostApiError> resolve(CleanupScope::Kind kind, std::string id, bool force) {
    return test_support::run_stepped(
        io_, resolve_unfinished_cleanups(RunServices{state_, &pool_}, CleanupScope{kind, std::move(id)}, force));
  }

  struct Answer {
    unsigned status = 0;
    std::string body;
  };
  Answer post(std::string const& target, std::optional<std::string> content_type, std::string const& body) {
    HandlerTable handlers;
    handlers.emplace("handle_resolve_workspace_cleanup", resolve_workspace_cleanup_handler(RunServices{state_, &pool_}));
    handlers.emplace("handle_resolve_session_cleanup", resolve_session_cleanup_handler(RunServices{state_, &pool_}));
    auto router = build_agent_router(state_, handlers);
    net::Request request("POST", target);
    request.headers().add("Host", "127.0.0.1:5123");
    request.headers().add("Authorization", "Bearer " + std::string(40, 't'));
    if (content_type) request.headers().add("Content-Type", *content_type);
    request.set_body(body);
    auto response = test_support::run_stepped(io_, router.dispatch(request));
    auto const* text = response.text_body();
    return Answer{response.status, text ? *text : std::string()};
  }

  TempDir dir_;
  Recorder recorder_;
  std::shared_ptr<AgentHostState> state_ = std::make_shared<AgentHostState>();
  std::shared_ptr<std::vector<std::string>> lines_ = std::make_shared<std::vector<std::string>>();
  std::optional<platform::sqlite::Database> db_;
  asio::io_context io_;
  platform::BlockingPool pool_{2, ""};
  int sessions_ = 0;
};

std::string alive_pid_json() { return R"({"pid":)" + std::to_string(::getpid()) + "}"; }

TEST_F(CleanupResolution, OnlyALiveRecordedProcessBlocksAnUnforcedResolution) {
  struct Row {
    char const* label;
    std::optional<std::string> ownership;
    bool blocks;
  };
  std::vector<Row> const rows{
      {"empty object", "{}", false},
      {"not JSON", "not json", false},
      {"pid 0", R"({"pid":0})", false},
      {"pid out of range", R"({"pid":4294967296})", false},
      {"a start that failed before any program (nothing recorded)", std::nullopt, false},
      {"this very process", alive_pid_json(), true},
  };
  int n = 0;
  for (auto const& row : rows) {
    SCOPED_TRACE(row.label);
    std::string const workspace = "w" + std::to_string(++n);
    std::string const run = "r" + std::to_string(n);
    candidate(run, workspace, row.ownership);
    auto first = resolve(CleanupScope::Kind::workspace, workspace, false);
    if (row.blocks) {
      ASSERT_FALSE(first.has_value());
      EXPECT_EQ(first.error(), (HostApiError{409, "cleanup_process_alive", std::nullopt}));
      EXPECT_EQ(cleanup_of(run), "pending");
      auto forced = resolve(CleanupScope::Kind::workspace, workspace, true);
      ASSERT_TRUE(forced.has_value());
      EXPECT_EQ(forced->resolved, 1);
      EXPECT_TRUE(forced->forced);
    } else {
      ASSERT_TRUE(first.has_value()) << first.error().code;
      EXPECT_EQ(first->resolved, 1);
      EXPECT_FALSE(first->forced);
    }
    EXPECT_EQ(cleanup_of(run), "cleaned");
    // Twice in a row: nothing left the second time.
    auto again = resolve(CleanupScope::Kind::workspace, workspace, false);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->resolved, 0);
  }
}

TEST_F(CleanupResolution, TheScopeKeepsOtherWorkspacesProjectsAndLiveRunsOut) {
  candidate("mine", "w1", "{}");
  candidate("other-workspace", "w2", alive_pid_json());
  candidate("in-progress", "w1", alive_pid_json(), "running", "pending");
  state_->gate_state.unfinished_runs.insert("in-progress");
  record_unconfirmed_cleanup(state_->gate_state.unconfirmed_cleanups, {"w1", "s-mine", "mine"});
  record_unconfirmed_cleanup(state_->gate_state.unconfirmed_cleanups, {"w2", "s-other-workspace", "other-workspace"});
  record_unconfirmed_cleanup(state_->gate_state.unconfirmed_cleanups, {std::nullopt, "s-loose", "loose"});

  auto resolved = resolve(CleanupScope::Kind::workspace, "w1", false);
  ASSERT_TRUE(resolved.has_value()) << resolved.error().code;
  EXPECT_EQ(resolved->resolved, 1);
  EXPECT_EQ(cleanup_of("mine"), "cleaned");
  EXPECT_EQ(cleanup_of("other-workspace"), "pending");
  EXPECT_EQ(cleanup_of("in-progress"), "pending");
  EXPECT_FALSE(state_->gate_state.unconfirmed_cleanups.contains("w1"));
  EXPECT_TRUE(state_->gate_state.unconfirmed_cleanups.contains("w2"));
  EXPECT_TRUE(state_->gate_state.unconfirmed_cleanups.contains("s-loose"));

  // Forced, by session: a live run of the session is still left alone.
  auto by_session = resolve(CleanupScope::Kind::session, "s-in-progress", true);
  ASSERT_TRUE(by_session.has_value());
  EXPECT_EQ(by_session->resolved, 0);
  EXPECT_EQ(cleanup_of("in-progress"), "pending");
  // The session route drops the session's entries, whatever their key.
  ASSERT_TRUE(resolve(CleanupScope::Kind::session, "s-loose", false).has_value());
  EXPECT_FALSE(state_->gate_state.unconfirmed_cleanups.contains("s-loose"));
  EXPECT_TRUE(state_->gate_state.unconfirmed_cleanups.contains("w2"));
  auto unknown = resolve(CleanupScope::Kind::session, "nope", false);
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(unknown->resolved, 0);

  // A store limited to one project: a run of another project in the same
  // workspace is neither checked nor changed.
  candidate("other-project", "w1", alive_pid_json());
  state_->store->all_projects = false;
  state_->store->project_id = "project-mine";
  auto scoped = resolve(CleanupScope::Kind::workspace, "w1", false);
  ASSERT_TRUE(scoped.has_value()) << scoped.error().code;
  EXPECT_EQ(scoped->resolved, 0);
  EXPECT_EQ(cleanup_of("other-project"), "pending");
}

TEST_F(CleanupResolution, AFailingStoreAnswers500AndLeavesTheRegistry) {
  candidate("mine", "w1", "{}");
  record_unconfirmed_cleanup(state_->gate_state.unconfirmed_cleanups, {"w1", "s-mine", "mine"});
  exec(*db_, "ALTER TABLE runs RENAME TO runs_away");
  auto failed = resolve(CleanupScope::Kind::workspace, "w1", true);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), (HostApiError{500, "point_storage_error", std::nullopt}));
  EXPECT_TRUE(state_->gate_state.unconfirmed_cleanups.contains("w1"));
  ASSERT_FALSE(lines_->empty());
  exec(*db_, "ALTER TABLE runs_away RENAME TO runs");
  EXPECT_EQ(cleanup_of("mine"), "pending");
}

TEST_F(CleanupResolution, BodiesOfBothRoutes) {
  struct Case {
    char const* label;
    std::optional<std::string> content_type;
    std::string body;
    unsigned status;
    std::string answer;
  };
  std::vector<Case> const cases{
      {"no content type, no body", std::nullopt, "", 200, R"({"resolved":0,"forced":false})"},
      {"no content type, a body", std::nullopt, "not even JSON", 200, R"({"resolved":0,"forced":false})"},
      {"empty object", "application/json", "{}", 200, R"({"resolved":0,"forced":false})"},
      {"force as an array", "application/json", "[true]", 200, R"({"resolved":0,"forced":true})"},
      {"force null", "application/json", R"({"force":null})", 422, ""},
      {"force as text", "application/json", R"({"force":"yes"})", 422, ""},
      {"a further member", "application/json", R"({"force":true,"x":1})", 422, ""},
      {"another content type", "text/plain", "{}", 415, ""},
  };
  for (auto const* target : {"/api/workspaces/w9/cleanup/resolve", "/api/sessions/s9/cleanup/resolve"}) {
    for (auto const& c : cases) {
      SCOPED_TRACE(std::string(target) + ": " + c.label);
      auto const answer = post(target, c.content_type, c.body);
      EXPECT_EQ(answer.status, c.status);
      if (!c.answer.empty()) {
        EXPECT_EQ(answer.body, c.answer);
      }
    }
  }
}

}  // namespace
}  // namespace agent::host
