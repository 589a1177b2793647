// Continuing an interrupted run, in process on a real store: every refusal in
// its order creates nothing, a failing create or first event sets the
// storage-error flag and registers nothing, and an accepted continuation
// stores a "continue" command turn on the interrupted run's turn with the
// short start record, runs, and leaves its id for the summary worker once.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/host/runs/continue_route.hpp"
#include "agent/point/records/event_reads.hpp"
#include "agent/point/records/run_events.hpp"
#include "agent/point/records/runs.hpp"
#include "platform/json.hpp"
#include "unit/agent_host/run_bounded.hpp"
#include "unit/agent_point/run_store_support.hpp"

namespace agent::host {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using agent_host_test::run_bounded;

constexpr char const* kConfirmedEnd =
    R"({"type":"finished","status":"cancelled","cleanup_confirmed":true,"outcome":{"native_interrupt_confirmed":true}})";

class ContinueRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = point::open_agent_store(agent_point_test::request_for(dir_.path(), recorder_));
    ASSERT_TRUE(opened.has_value()) << opened.error().details;
    store_ = *opened;
    state_->store = store_;
    state_->instance_id = "instance-1";
    state_->notice = [lines = lines_](std::string_view line) { lines->emplace_back(line); };
    adapter::CliDetection detected;
    detected.provider = protocol::Provider::codex;
    detected.resume = "supported";
    state_->provider_detection.entries.push_back(detected);
  }
  void TearDown() override {
    state_.reset();
    store_.reset();
  }

  platform::sqlite::Database db() { return agent_point_test::open_db(store_->paths.database); }

  //! A session whose last run was cancelled, cleaned and confirmed
  //! interrupted by its program; `on_branch` also puts the run on the
  //! session's active branch (where the store looks for it).
  void interrupted(std::string const& session, std::string const& run, bool on_branch = true,
                   std::string const& end = kConfirmedEnd) {
    auto d = db();
    agent_point_test::seed_run(d, run, "running", 0, "pending", session);
    std::string statements =
        "INSERT INTO branches(id,session_id,created_at) VALUES('branch-{run}','{session}',1);"
        "INSERT INTO branch_turns(branch_id,turn_id,position) VALUES('branch-{run}','turn-{run}',1);"
        "UPDATE sessions SET active_branch_id='branch-{run}' WHERE id='{session}';"
        "INSERT INTO provider_bindings(id,session_id,provider,native_session_id,metadata_json,status,created_at,"
        "updated_at) VALUES('binding-{run}','{session}','codex','native-{run}','{}','active',1,1);"
        "UPDATE runs SET binding_id='binding-{run}' WHERE id='{run}';";
    if (on_branch) statements += "UPDATE runs SET branch_id='branch-{run}' WHERE id='{run}';";
    for (auto const& [from, to] : {std::pair<std::string, std::string>{"{run}", run}, {"{session}", session}}) {
      for (auto at = statements.find(from); at != std::string::npos; at = statements.find(from, at + to.size())) {
        statements.replace(at, from.size(), to);
      }
    }
    agent_point_test::exec(d, statements);
    auto appended = point::append_run_event(*store_, run, agent_point_test::batch_of({{1, end}}));
    ASSERT_TRUE(appended.has_value()) << appended.error().code;
  }
  //! The run-state record as a fresh daemon has it.
  void reset_gates() {
    auto& gates = state_->gate_state;
    gates.stopping = false;
    gates.storage_failed = false;
    gates.dispatch_failed = false;
    gates.unconfirmed_cleanups.clear();
    gates.workspace_gates.clear();
    gates.live_runs.clear();
    gates.unfinished_runs.clear();
    gates.run_gates.clear();
    gates.hold_count = 0;
  }
  std::int64_t runs_of(std::string const& session) {
    auto d = db();
    return d.query_value<std::int64_t>("SELECT count(*) FROM runs WHERE session_id=?", session).value_or(-1);
  }
  std::expected<ContinuationAccepted, HostApiError> go(std::string const& session, ContinueBody body = {}) {
    return run_bounded(io_, continue_session(RunServices{state_, &pool_}, session, body));
  }

  agent_point_test::TempDir dir_;
  agent_point_test::Recorder recorder_;
  std::shared_ptr<point::PointStore> store_;
  std::shared_ptr<AgentHostState> state_ = std::make_shared<AgentHostState>();
  std::shared_ptr<std::vector<std::string>> lines_ = std::make_shared<std::vector<std::string>>();
  asio::io_context io_;
  platform::BlockingPool pool_{2, ""};
};

TEST_F(ContinueRoute, EveryRefusalInItsOrderCreatesNothing) {
  std::string const plain_end = R"({"type":"finished","status":"cancelled","cleanup_confirmed":true,"outcome":null})";
  struct Row {
    char const* label;
    std::string end = kConfirmedEnd;
    //! Run on the seeded store ("{run}", "{session}" replaced), or on the
    //! state, before the request.
    std::vector<std::string> changes;
    std::function<void(AgentHostState&, std::string const& session)> setup;
    std::optional<std::int64_t> expected_revision;
    unsigned status;
    std::string code;
  };
  std::vector<Row> const rows{
      {"stopping", kConfirmedEnd, {}, [](AgentHostState& s, auto const&) { s.gate_state.stopping = true; }, {}, 409,
       "host_not_idle"},
      {"storage error", kConfirmedEnd, {}, [](AgentHostState& s, auto const&) { s.gate_state.storage_failed = true; },
       {}, 409, "host_not_idle"},
      {"unknown session", kConfirmedEnd, {"UPDATE sessions SET lifecycle='archived' WHERE id='{session}'"}, nullptr, {},
       404, "session_not_found"},
      {"an unconfirmed clean-up of the session", kConfirmedEnd, {},
       [](AgentHostState& s, std::string const& session) {
         record_unconfirmed_cleanup(s.gate_state.unconfirmed_cleanups, {std::nullopt, session, "old"});
       },
       {}, 409, "host_not_idle"},
      {"any live run without managed workspaces", kConfirmedEnd, {},
       [](AgentHostState& s, auto const&) {
         s.gate_state.unfinished_runs.insert("elsewhere");
         LiveRunEntry entry;
         entry.run_id = "elsewhere";
         entry.session_id = "another";
         s.gate_state.live_runs.push_back(entry);
       },
       {}, 409, "host_not_idle"},
      {"a held gate (no workspace: any)", kConfirmedEnd, {},
       [](AgentHostState& s, auto const&) { s.gate_state.workspace_gates["g"] = {"w"}; }, {}, 409,
       "workspace_stopping"},
      {"a stale revision", kConfirmedEnd, {}, nullptr, -1, 409, "session_changed"},
      {"the last run completed", kConfirmedEnd, {"UPDATE runs SET status='completed' WHERE id='{run}'"}, nullptr, {},
       409, "not_confirmed_interruption"},
      {"cancelled, clean-up not confirmed", kConfirmedEnd, {"UPDATE runs SET cleanup_status='unknown' WHERE id='{run}'"},
       nullptr, {}, 409, "not_confirmed_interruption"},
      {"nothing confirms the interruption", plain_end, {}, nullptr, {}, 409, "native_interruption_unconfirmed"},
  };
  int n = 0;
  for (auto const& row : rows) {
    SCOPED_TRACE(row.label);
    std::string const session = "continue-" + std::to_string(++n);
    std::string const run = "run-" + std::to_string(n);
    interrupted(session, run, true, row.end);
    {
      auto d = db();
      for (auto change : row.changes) {
        for (auto const& [from, to] : {std::pair<std::string, std::string>{"{run}", run}, {"{session}", session}}) {
          for (auto at = change.find(from); at != std::string::npos; at = change.find(from, at + to.size())) {
            change.replace(at, from.size(), to);
          }
        }
        agent_point_test::exec(d, change);
      }
    }
    reset_gates();
    if (row.setup) row.setup(*state_, session);
    auto const live_before = state_->gate_state.live_runs.size();
    ContinueBody body;
    if (row.expected_revision) body.expected_revision = *row.expected_revision;
    auto answer = go(session, body);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().status, row.status);
    EXPECT_EQ(answer.error().code, row.code);
    EXPECT_EQ(runs_of(session), 1);
    EXPECT_EQ(state_->gate_state.live_runs.size(), live_before);
  }
  // A session that never ran.
  reset_gates();
  {
    auto d = db();
    agent_point_test::exec(d, "INSERT INTO sessions(id,project_id,provider,title,cwd,ordinal,created_at,updated_at) "
                              "VALUES('never','p','codex','t','/w',99,1,1)");
  }
  auto never = go("never");
  ASSERT_FALSE(never.has_value());
  EXPECT_EQ(never.error(), (HostApiError{409, "no_interrupted_run", std::nullopt}));
}

TEST_F(ContinueRoute, AFailedCreateSetsTheStorageFlagAndRegistersNothing) {
  // The run is the session's last but not on its active branch: the store
  // finds no run to continue.
  interrupted(agent_point_test::kSession, agent_point_test::kRun, false);
  auto answer = go(agent_point_test::kSession);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), (HostApiError{500, "point_storage_error", std::nullopt}));
  EXPECT_TRUE(state_->gate_state.storage_failed);
  EXPECT_TRUE(state_->gate_state.live_runs.empty());
  EXPECT_EQ(runs_of(agent_point_test::kSession), 1);
  ASSERT_FALSE(lines_->empty());
  EXPECT_NE(lines_->back().find("continuation_source_missing"), std::string::npos) << lines_->back();
}

TEST_F(ContinueRoute, AFailedFirstEventSetsTheStorageFlagAndRegistersNothing) {
  interrupted(agent_point_test::kSession, agent_point_test::kRun);
  {
    auto d = db();
    agent_point_test::exec(d, "CREATE TRIGGER refuse_events BEFORE INSERT ON events BEGIN SELECT RAISE(ABORT,'refused'); END");
  }
  auto answer = go(agent_point_test::kSession);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), (HostApiError{500, "point_storage_error", std::nullopt}));
  EXPECT_TRUE(state_->gate_state.storage_failed);
  EXPECT_TRUE(state_->gate_state.live_runs.empty());
  EXPECT_TRUE(state_->gate_state.unfinished_runs.empty());
  // The rows the create wrote stay, as a run no task drives.
  EXPECT_EQ(runs_of(agent_point_test::kSession), 2);
}

TEST_F(ContinueRoute, AnAcceptedContinuationGoesOnWithTheInterruptedTurn) {
  interrupted(agent_point_test::kSession, agent_point_test::kRun);
  auto turns_before = db().query_value<std::int64_t>("SELECT count(*) FROM turns").value_or(-1);
  ContinueBody body;
  body.expected_revision = 0;
  auto answer = go(agent_point_test::kSession, body);
  ASSERT_TRUE(answer.has_value()) << answer.error().code;
  EXPECT_EQ(answer->session_id, agent_point_test::kSession);
  ASSERT_EQ(state_->gate_state.live_runs.size(), 1u);
  auto live = state_->gate_state.live_runs.front().live;
  ASSERT_TRUE(live);
  EXPECT_EQ(live->run_id, answer->run_id);
  EXPECT_TRUE(live->continuation);
  EXPECT_FALSE(live->command.has_value());
  EXPECT_EQ(live->prompt, kContinuationPrompt);
  EXPECT_EQ(kContinuationPrompt.size(), 36u);

  auto run = point::read_run_record(*store_, answer->run_id);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->turn_id, std::optional<std::string>(std::string("turn-") + agent_point_test::kRun));
  {
    auto d = db();
    EXPECT_EQ(d.query_value<std::int64_t>("SELECT count(*) FROM turns").value_or(-1), turns_before);
    EXPECT_EQ(d.query_value<std::string>("SELECT role FROM messages WHERE run_id=?", answer->run_id).value_or(""),
              "command");
    EXPECT_EQ(d.query_value<std::string>("SELECT turn_id FROM messages WHERE run_id=?", answer->run_id).value_or(""),
              std::string("turn-") + agent_point_test::kRun);
  }
  auto events = point::read_run_events_after(*store_, answer->run_id, 0);
  ASSERT_TRUE(events.has_value());
  ASSERT_FALSE(events->empty());
  EXPECT_EQ(platform::json::write(events->front().event.data),
            R"({"continuation":true,"prompt":"继续上一次未完成的任务。","type":"starting"})");

  // The run goes its way (no program is configured here, so it fails) and
  // leaves its id for the summary worker once.
  auto done = live->task_done;
  run_bounded(io_, [](std::shared_ptr<platform::Latch> latch) -> asio::awaitable<bool> {
    co_await latch->wait();
    co_return true;
  }(done));
  EXPECT_EQ(std::count(state_->summary_worker.queue.begin(), state_->summary_worker.queue.end(), answer->run_id), 1);
  // Its continuation is now the session's last run, which did not end
  // cancelled: nothing to continue.
  auto again = go(agent_point_test::kSession);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code, "not_confirmed_interruption");
}

TEST(ContinueBodyReader, FormsItTakesAndRefuses) {
  struct Case {
    char const* text;
    bool ok;
    std::optional<std::int64_t> revision;
  };
  for (auto const& c : std::vector<Case>{{"{}", true, std::nullopt},
                                         {R"({"expected_revision":null})", true, std::nullopt},
                                         {R"({"expected_revision":3})", true, 3},
                                         {"[4]", true, 4},
                                         {R"({"force":true})", false, std::nullopt},
                                         {R"({"expected_revision":"3"})", false, std::nullopt}}) {
    auto decoded = platform::json::decode_text<ContinueBody>(c.text);
    EXPECT_EQ(decoded.has_value(), c.ok) << c.text;
    if (decoded) {
      EXPECT_EQ(decoded->expected_revision, c.revision) << c.text;
    }
  }
}

}  // namespace
}  // namespace agent::host
