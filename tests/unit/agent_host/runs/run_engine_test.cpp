// Runs in process: the bounded event log, recording batches with and without
// a store (a failed append changes nothing), the diagnostics budget, the live
// switch targets, the live-run list's pruning, the scope lease's renewal on a
// hand-moved clock, a whole run of the fake agent program stopped by its run
// limit, a start held by another session's unconfirmed clean-up, and the
// acceptance records of a recovery run.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "agent/host/runs/run_engine.hpp"
#include "agent/host/common/scope_lease.hpp"
#include "agent/host/runs/startup_repairs.hpp"
#include "agent/point/records/event_reads.hpp"
#include "agent/point/records/run_events.hpp"
#include "agent/point/records/runs.hpp"
#include "platform/clock.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "unit/agent_adapter/fake_agents.hpp"
#include "unit/agent_host/run_bounded.hpp"
#include "unit/agent_point/run_store_support.hpp"
#include "unit/agent_point/support.hpp"
#include "support/run_task.hpp"

namespace agent::host {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace agent_point_test;
using namespace std::chrono_literals;
using platform::Result;

using agent_host_test::run_bounded;

TEST(RunEventLog, KeepsTheNewestWithinEntryAndByteBounds) {
  struct Case {
    char const* label;
    std::vector<std::size_t> sizes;
    std::uint64_t first_kept;
    std::size_t kept;
  };
  std::vector<std::size_t> many(1025, 10);
  std::vector<std::size_t> heavy(5, 1048576);
  std::vector<std::size_t> huge_then_small{5 * 1048576, 10};
  for (auto const& c : {Case{"1025 envelopes", many, 2, 1024}, Case{"five of 1 MiB", heavy, 2, 4},
                        Case{"one of 5 MiB alone", {5 * 1048576}, 1, 1},
                        Case{"5 MiB pushed out by the next", huge_then_small, 2, 1}}) {
    SCOPED_TRACE(c.label);
    RunEventLog log;
    std::uint64_t sequence = 0;
    for (auto size : c.sizes) log.push(++sequence, std::string(size, 'e'));
    ASSERT_EQ(log.entries.size(), c.kept);
    EXPECT_EQ(log.entries.front().first, c.first_kept);
    EXPECT_EQ(log.entries.back().first, sequence);
    std::uint64_t bytes = 0;
    for (auto const& [seq, text] : log.entries) bytes += text.size();
    EXPECT_EQ(log.total_bytes, bytes);
  }
}

class RunEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = point::open_agent_store(request_for(dir_.path(), recorder_));
    ASSERT_TRUE(opened.has_value()) << opened.error().details;
    store_ = *opened;
    state_ = std::make_shared<AgentHostState>();
    state_->store = store_;
    state_->instance_id = "instance-1";
    state_->notice = [lines = lines_](std::string_view line) { lines->emplace_back(line); };
  }
  void TearDown() override {
    state_.reset();
    store_.reset();
  }

  platform::sqlite::Database db() { return open_db(store_->paths.database); }

  std::shared_ptr<LiveRunState> live(std::string run_id, std::shared_ptr<point::PointStore> store) {
    auto made = new_live_run(kSession, std::nullopt, "req", "hi", std::move(store), std::nullopt, {}, "dontAsk");
    made->run_id = std::move(run_id);
    return made;
  }

  Result<void> record(LiveRunState& run, std::vector<std::string> const& texts) {
    std::vector<RunEventInput> batch;
    for (auto const& text : texts) batch.push_back(json(text));
    return run_bounded(io_, record_run_event(run, "instance-1", std::move(batch), pool_));
  }

  TempDir dir_;
  Recorder recorder_;
  std::shared_ptr<point::PointStore> store_;
  std::shared_ptr<AgentHostState> state_;
  std::shared_ptr<std::vector<std::string>> lines_ = std::make_shared<std::vector<std::string>>();
  asio::io_context io_;
  platform::BlockingPool pool_{2, ""};
};

TEST_F(RunEngine, RecordingNumbersBatchesFromTheLastSequenceAndStopsAtTheEnd) {
  auto run = live(kRun, nullptr);
  ASSERT_TRUE(record(*run, {R"({"type":"starting","prompt":"hi"})"}).has_value());
  ASSERT_TRUE(record(*run, {agent_point_test::adapter(R"({"type":"text_delta","text":"a"})"),
                            agent_point_test::adapter(R"({"type":"question_requested","request_id":"q1"})")})
                  .has_value());
  EXPECT_EQ(run->log.last_sequence, 3u);
  EXPECT_EQ(run->sequence_version, 2u);
  EXPECT_EQ(run->log.pending_questions.count("q1"), 1u);
  // A run without a store keeps only the four members.
  EXPECT_EQ(run->log.entries.front().second,
            std::string(R"({"data":{"prompt":"hi","type":"starting"},"instance_id":"instance-1","run_id":")") + kRun +
                R"(","sequence":1})");

  ASSERT_TRUE(record(*run, {R"({"type":"finished","status":"completed"})"}).has_value());
  EXPECT_TRUE(run->log.closed);
  EXPECT_TRUE(run->log.pending_questions.empty());
  // After the end nothing more is recorded, and that is no failure.
  ASSERT_TRUE(record(*run, {R"({"type":"stopping"})"}).has_value());
  EXPECT_EQ(run->log.last_sequence, 4u);
  EXPECT_EQ(run->log.entries.size(), 4u);
  EXPECT_EQ(run->sequence_version, 3u);
}

TEST_F(RunEngine, AFailedAppendLeavesTheLogAndWatchAsTheyWere) {
  auto run = live(kRun, store_);
  // The run has no row yet: the append fails.
  auto failed = record(*run, {R"({"type":"starting","prompt":"hi"})"});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(run->log.last_sequence, 0u);
  EXPECT_TRUE(run->log.entries.empty());
  EXPECT_EQ(run->sequence_version, 0u);

  {
    auto d = db();
    seed_run(d, kRun, "starting", 0);
  }
  // The same values again get the same numbers, and the rows match the log.
  ASSERT_TRUE(record(*run, {R"({"type":"starting","prompt":"hi"})", agent_point_test::adapter(R"({"type":"text_delta","text":"a"})")})
                  .has_value());
  EXPECT_EQ(run->log.last_sequence, 2u);
  auto d = db();
  EXPECT_EQ(*d.query_value<std::string>("SELECT group_concat(seq) FROM (SELECT seq FROM events ORDER BY seq)"), "1,2");
  auto const& envelope = run->log.entries.back().second;
  auto parsed = platform::json::parse(envelope);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->at("point_type"), "text_delta");
  EXPECT_EQ(parsed->at("sequence"), 2);
  EXPECT_EQ(parsed->at("schema_version"), 1);
  EXPECT_TRUE(parsed->as_object().contains("event_id"));
}

TEST_F(RunEngine, RunEventsAreRecordedInTheirStoredFormWithAndWithoutAStore) {
  protocol::AdapterEvent event;
  event.provider = protocol::Provider::codex;
  event.run_id = kRun;
  event.sequence = 1;
  event.data = protocol::EventData{protocol::ToolOutputDelta{"cmd1", "out \"1\"\n"}};
  event.native_payload = bj::value{{"method", "item/commandExecution/outputDelta"}};
  protocol::run_event::Finished finished;
  finished.status = protocol::RunStatus::completed;
  std::vector<bj::value> const expected{protocol::run_event_to_json(protocol::run_event::Adapter{event}),
                                        protocol::run_event_to_json(finished)};
  for (bool const stored : {false, true}) {
    SCOPED_TRACE(stored ? "with a store" : "without a store");
    std::string const run_id = stored ? std::string(kRun) : std::string(kRun) + "-alone";
    auto run = live(run_id, stored ? store_ : nullptr);
    if (stored) {
      auto d = db();
      seed_run(d, run_id, "starting", 0);
    }
    std::vector<RunEventInput> batch;
    batch.push_back(protocol::RunEvent{protocol::run_event::Adapter{event}});
    batch.push_back(protocol::RunEvent{finished});
    ASSERT_TRUE(run_bounded(io_, record_run_event(*run, "instance-1", std::move(batch), pool_)).has_value());
    // A run event that is the run's end closes the log as its value would.
    EXPECT_TRUE(run->log.closed);
    ASSERT_EQ(run->log.entries.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      auto envelope = platform::json::parse(run->log.entries[i].second);
      ASSERT_TRUE(envelope.has_value());
      EXPECT_EQ(envelope->at("data"), expected[i]) << run->log.entries[i].second;
    }
  }
}

TEST(MergeDelta, DeltasOfOneItemMergeWithinTheBound) {
  auto tool = [](std::string item, std::string text) {
    protocol::AdapterEvent event;
    event.data = protocol::EventData{protocol::ToolOutputDelta{std::move(item), std::move(text)}};
    return event;
  };
  auto message = [](std::string id, std::optional<std::string> part, std::string text) {
    protocol::TextDelta delta;
    delta.native_message_id = std::move(id);
    delta.native_part_id = std::move(part);
    delta.text = std::move(text);
    protocol::AdapterEvent event;
    event.data = protocol::EventData{std::move(delta)};
    return event;
  };
  auto text_of = [](protocol::AdapterEvent const& event) {
    if (auto const* delta = event.data.get_if<protocol::ToolOutputDelta>()) return delta->text;
    return event.data.get_if<protocol::TextDelta>()->text;
  };
  std::string const half(kMergedDeltaBytes / 2, 'x');
  struct Case {
    char const* name;
    protocol::AdapterEvent last;
    protocol::AdapterEvent next;
    bool merged;
  };
  std::vector<Case> cases;
  cases.push_back({"one tool's output", tool("c1", "a"), tool("c1", "b"), true});
  cases.push_back({"another tool's output", tool("c1", "a"), tool("c2", "b"), false});
  cases.push_back({"one message part", message("m1", "p1", "a"), message("m1", "p1", "b"), true});
  cases.push_back({"another part", message("m1", "p1", "a"), message("m1", "p2", "b"), false});
  cases.push_back({"another message", message("m1", std::nullopt, "a"), message("m2", std::nullopt, "b"), false});
  cases.push_back({"text after output", tool("c1", "a"), message("m1", std::nullopt, "b"), false});
  cases.push_back({"output up to the bound", tool("c1", half), tool("c1", half), true});
  cases.push_back({"output past the bound", tool("c1", half), tool("c1", half + "y"), false});
  cases.push_back({"text past the bound", message("m1", "p1", half + "y"), message("m1", "p1", half), false});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string const before = text_of(c.last);
    EXPECT_EQ(merge_delta(c.last, c.next), c.merged);
    EXPECT_EQ(text_of(c.last), c.merged ? before + text_of(c.next) : before);
  }
}

asio::awaitable<platform::net::Response> call_run_view(platform::net::Handler handler,
                                                       std::shared_ptr<platform::net::Request> request) {
  co_return co_await handler(*request);
}

TEST_F(RunEngine, TheRunViewReadsThePublishedStateWhileARecordingHoldsTheLog) {
  {
    auto d = db();
    seed_run(d, kRun, "running", 0);
  }
  auto run = live(kRun, store_);
  {
    auto guard = run_bounded(io_, state_->gate_state.mutex.lock());
    register_live_run(state_->gate_state, run);
  }
  ASSERT_TRUE(record(*run, {agent_point_test::adapter(R"({"type":"question_requested","request_id":"q1"})")})
                  .has_value());
  // A recording in progress holds the log (as across its store append).
  auto held = run->log_mutex.try_lock();
  ASSERT_TRUE(held.has_value());
  auto request = std::make_shared<platform::net::Request>("GET", std::string("/api/runs/") + kRun);
  request->set_path_params({{"id", kRun}});
  auto view = run_bounded(io_, call_run_view(get_run_handler(RunServices{state_, &pool_}), request), 10s);
  ASSERT_EQ(view.status, 200u);
  auto body = platform::json::parse(std::get<std::string>(view.body));
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(body->at("control"), "live");
  EXPECT_TRUE(body->at("pending_questions").as_object().contains("q1"));
  held.reset();
}

// One row per rule of the continuation check, first rule that applies
// deciding. Every row starts from a cancelled, cleaned run whose session
// still points at it and its native session, whose provider resumes, and
// whose log ends with the program's confirmed interruption; the row's
// statements then take one of those away. (The uncertain-delivery rule
// needs a session without an active binding, which the session rule
// already refuses for a missing native session, so no row reaches it.)
TEST_F(RunEngine, ContinuationRulesInOrder) {
  std::string const interrupted_turn =
      agent_point_test::adapter(R"({"type":"native_turn_finished","subtype":"interrupted"})");
  std::string const confirmed_end =
      R"({"type":"finished","status":"cancelled","cleanup_confirmed":true,"outcome":{"native_interrupt_confirmed":true}})";
  std::string const plain_end = R"({"type":"finished","status":"cancelled","cleanup_confirmed":true,"outcome":null})";
  std::string const completed_turn =
      agent_point_test::adapter(R"({"type":"native_turn_finished","subtype":"completed"})");
  struct Row {
    char const* name;
    std::vector<std::string> events;
    //! Statements run after the events; "{run}" and "{session}" are replaced.
    std::vector<std::string> changes;
    bool resumable;
    bool available;
    char const* reason;
  };
  std::vector<Row> const rows{
      {"the run's end confirms the interruption", {confirmed_end}, {}, true, true, "native_interrupted"},
      {"the program's turn ended interrupted", {interrupted_turn, plain_end}, {}, true, true, "native_interrupted"},
      {"not cancelled", {confirmed_end}, {"UPDATE runs SET status='completed' WHERE id='{run}'"}, true, false,
       "not_confirmed_interruption"},
      {"clean-up not confirmed", {confirmed_end}, {"UPDATE runs SET cleanup_status='unknown' WHERE id='{run}'"}, true,
       false, "not_confirmed_interruption"},
      {"the session is archived", {confirmed_end}, {"UPDATE sessions SET lifecycle='archived' WHERE id='{session}'"},
       true, false, "session_unavailable"},
      {"the session's provider moved on", {confirmed_end},
       {"UPDATE sessions SET provider_revision=provider_revision+1 WHERE id='{session}'"}, true, false,
       "session_changed"},
      {"the session needs its context rebuilt", {confirmed_end},
       {"UPDATE sessions SET context_reason='compacted' WHERE id='{session}'"}, true, false, "session_changed"},
      {"the session has no native session", {confirmed_end},
       {"UPDATE provider_bindings SET status='replaced' WHERE session_id='{session}'"}, true, false,
       "session_changed"},
      {"a later run on the branch", {confirmed_end},
       {"INSERT INTO runs(id,session_id,project_id,client_request_id,request_digest,cwd,status,cleanup_status,"
        "cleanup_updated_at,started_at,last_seq,turn_id) SELECT 'later-{run}',session_id,project_id,'later',"
        "request_digest,cwd,'completed',cleanup_status,1,2,0,turn_id FROM runs WHERE id='{run}'"},
       true, false, "session_changed"},
      {"no detected provider resumes", {confirmed_end}, {}, false, false, "provider_unavailable"},
      {"nothing in the log confirms the interruption", {completed_turn, plain_end}, {}, true, false,
       "native_interruption_unconfirmed"},
  };
  int n = 0;
  for (auto const& row : rows) {
    SCOPED_TRACE(row.name);
    std::string const run_id = platform::crypto::uuid_v4();
    std::string const session = "continue-" + std::to_string(++n);
    auto const fill = [&](std::string text) {
      for (auto const& [from, to] : {std::pair<std::string, std::string>{"{run}", run_id}, {"{session}", session}}) {
        for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
          text.replace(at, from.size(), to);
        }
      }
      return text;
    };
    {
      auto d = db();
      seed_run(d, run_id, "running", 0, "pending", session);
      exec(d, fill("INSERT INTO branches(id,session_id,created_at) VALUES('branch-{run}','{session}',1);"
                   "INSERT INTO branch_turns(branch_id,turn_id,position) VALUES('branch-{run}','turn-{run}',1);"
                   "UPDATE sessions SET active_branch_id='branch-{run}' WHERE id='{session}';"
                   "INSERT INTO provider_bindings(id,session_id,provider,native_session_id,metadata_json,status,"
                   "created_at,updated_at) VALUES('binding-{run}','{session}','codex','native-{run}','{}','active',1,1);"
                   "UPDATE runs SET binding_id='binding-{run}' WHERE id='{run}'"));
    }
    std::vector<std::pair<std::int64_t, std::string>> numbered;
    for (auto const& event : row.events) numbered.emplace_back(static_cast<std::int64_t>(numbered.size()) + 1, event);
    auto appended = point::append_run_event(*store_, run_id, batch_of(numbered));
    ASSERT_TRUE(appended.has_value()) << appended.error().code << " " << appended.error().details;
    {
      auto d = db();
      for (auto const& change : row.changes) exec(d, fill(change));
    }
    state_->provider_detection.entries.clear();
    adapter::CliDetection detected;
    detected.provider = protocol::Provider::codex;
    detected.resume = row.resumable ? "supported" : "unsupported";
    state_->provider_detection.entries.push_back(detected);

    auto record = point::read_run_record(*store_, run_id);
    ASSERT_TRUE(record.has_value()) << record.error().code;
    auto answer = run_bounded(io_, evaluate_continuation(RunServices{state_, &pool_}, *record));
    ASSERT_TRUE(answer.has_value()) << answer.error().code;
    EXPECT_EQ(answer->available, row.available);
    EXPECT_EQ(answer->reason, row.reason);
  }
}

TEST_F(RunEngine, DiagnosticsKeepTheRunsRemainingBudgetOnCharacterBoundaries) {
  struct Case {
    char const* label;
    std::uint64_t used;
    std::string text;
    std::size_t kept;
    bool truncated;
  };
  std::string const ascii(1000, 'x');
  // "é" is two bytes: a cut 536 bytes from the end falls inside one.
  std::string accented;
  for (int i = 0; i < 500; ++i) accented += "é";
  // The text is the standard-error text and a line feed (no error here).
  for (auto const& c : {Case{"budget left", 0, ascii, 1001, false}, Case{"after 65000 bytes", 65000, ascii, 536, true},
                        Case{"inside a character", 65000, "x" + accented, 535, true},
                        Case{"budget spent", 65536, ascii, 0, true}}) {
    SCOPED_TRACE(c.label);
    auto run = live(kRun, nullptr);
    run->diagnostics_bytes = c.used;
    CloseReport report;
    report.stderr_text = c.text;
    auto diagnostics = run_bounded(io_, compose_failure_diagnostics(*run, protocol::RunStatus::failed, report, std::nullopt,
                                                               protocol::Provider::claude_code, std::nullopt));
    EXPECT_EQ(diagnostics.text.size(), c.kept);
    EXPECT_EQ(diagnostics.truncated, c.truncated);
    EXPECT_EQ(diagnostics.phase, "close");
    EXPECT_EQ(diagnostics.attempt, 1u);
    EXPECT_EQ(run->diagnostics_bytes, c.used + c.kept);
  }
}

TEST(LiveSwitchTargets, BypassNeedsTheLaunchFlag) {
  auto const claude = live_switch_targets(protocol::Provider::claude_code, std::nullopt, false);
  std::vector<std::string> ids;
  for (auto const& t : claude) ids.push_back(t.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"manual", "acceptEdits", "auto", "dontAsk", "plan", "bypassPermissions"}));
  EXPECT_EQ(claude.front().protocol_mode, "default");
  EXPECT_FALSE(claude.back().supported);
  EXPECT_EQ(claude.back().reason, "bypass_requires_launch_flag");
  auto const launched = live_switch_targets(protocol::Provider::claude_code, std::nullopt, true);
  EXPECT_NE(launched.back().reason, "bypass_requires_launch_flag");
  EXPECT_TRUE(live_switch_targets(protocol::Provider::codex, std::nullopt, true).empty());
}

TEST(LiveRunList, KeepsRunsInProgressAndTheNewest64Finished) {
  GateState gates;
  std::vector<std::string> ids;
  for (int i = 0; i < 70; ++i) {
    auto run = new_live_run("s", std::nullopt, "r", "p", nullptr, std::nullopt, {}, "m");
    ids.push_back(run->run_id);
    register_live_run(gates, run);
    // The third run stays in progress; the others finish at once.
    if (i != 2) gates.unfinished_runs.erase(run->run_id);
  }
  prune_finished_live_runs(gates, "");
  ASSERT_EQ(gates.live_runs.size(), 65u);
  EXPECT_EQ(gates.live_runs.front().run_id, ids[2]);
  EXPECT_EQ(gates.live_runs[1].run_id, ids[70 - 64]);
  EXPECT_EQ(gates.live_runs.back().run_id, ids.back());
}

TEST(LiveRunList, FinishedRunsKeep32MiBOfEnvelopesInAllTheNewestFirst) {
  GateState gates;
  std::vector<std::shared_ptr<LiveRunState>> runs;
  std::string const envelope(3 * 1024 * 1024, 'e');
  for (int i = 0; i < 14; ++i) {
    auto run = new_live_run("s", std::nullopt, "r", "p", nullptr, std::nullopt, {}, "m");
    run->log.push(1, envelope);
    runs.push_back(run);
    register_live_run(gates, run);
    // The second run stays in progress.
    if (i != 1) gates.unfinished_runs.erase(run->run_id);
  }
  // A recording holds the fourth run's log.
  auto held = runs[3]->log_mutex.try_lock();
  ASSERT_TRUE(held.has_value());
  prune_finished_live_runs(gates, "");
  // Ten finished runs of 3 MiB fit in 32 MiB: the newest ten, 4 to 13; of
  // the older ones, the held one stays until the next prune.
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (!runs[i]->log.entries.empty()) kept.push_back(i);
  }
  EXPECT_EQ(kept, (std::vector<std::size_t>{1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}));
  EXPECT_EQ(runs[0]->log.total_bytes, 0u);
  held.reset();
  prune_finished_live_runs(gates, "");
  EXPECT_TRUE(runs[3]->log.entries.empty());
  EXPECT_FALSE(runs[4]->log.entries.empty());
  EXPECT_FALSE(runs[1]->log.entries.empty());
  EXPECT_EQ(gates.live_runs.size(), 14u);
}

//! Whether a process of group `pgid` still runs. A zombie does not count: a
//! wrapper's helper left as a zombie when its group was stopped is reaped by
//! whoever adopted it, not by the daemon.
bool group_has_a_live_member(pid_t pgid) {
  for (auto const& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!stat || !std::getline(stat, line)) continue;
    auto const close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 2));
    std::string state;
    long ppid = 0;
    long group = 0;
    fields >> state >> ppid >> group;
    if (group == pgid && state != "Z") return true;
  }
  return false;
}

// A whole run of the fake program that never answers, stopped by the run
// limit. The limit counts on the host's clock, which the test moves by hand
// once the prompt is delivered (a limit passing before that would end the
// run with the failed submission instead).
class RunWithFake : public RunEngine {
 protected:
  void SetUp() override {
    RunEngine::SetUp();
    program_ = fakes_.program("claude");
    state_->config.enabled_providers = {protocol::Provider::claude_code};
    state_->config.provider_paths["claude_code"] = program_;
    state_->config.cwd = fakes_.work();
    adapter::CliDetection detected;
    detected.provider = protocol::Provider::claude_code;
    detected.version = "2.1.319";
    state_->provider_detection.entries.push_back(detected);
    state_->clock = clock_;
    auto d = db();
    auto done = d.run(
        "INSERT INTO sessions(id,project_id,provider,title,cwd,ordinal,created_at,updated_at,permission_mode) "
        "VALUES(?,'p1','claude_code','新会话',?,1,1,1,'dontAsk')",
        kSession, fakes_.work());
    ASSERT_TRUE(done.has_value()) << done.error().details;
  }

  //! Starts a run of `session` and runs the context until the run's task
  //! has ended; none (and a failure) when the start was refused or the task
  //! never ended.
  std::shared_ptr<LiveRunState> run_to_end(std::string const& session) {
    RunServices services{state_, &pool_};
    auto accepted = run_bounded(io_, start_run(services, session, hi()));
    EXPECT_TRUE(accepted.has_value()) << accepted.error().code;
    if (!accepted) return nullptr;
    auto run = live_entry(accepted->run_id);
    EXPECT_NE(run, nullptr);
    if (!run) return nullptr;
    test_support::run_until(io_, [&] { return run->task_done->is_set(); });
    EXPECT_TRUE(run->task_done->is_set());
    return run->task_done->is_set() ? run : nullptr;
  }

  //! A submission of the prompt "hi" under a fresh request id.
  static Submission hi() {
    Submission submission;
    submission.prompt = "hi";
    submission.request_id = platform::crypto::uuid_v4();
    return submission;
  }

  //! The live entry of run `id`; null when the list does not hold it.
  std::shared_ptr<LiveRunState> live_entry(std::string const& id) const {
    for (auto const& entry : state_->gate_state.live_runs) {
      if (entry.live->run_id == id) return entry.live;
    }
    return nullptr;
  }

  //! Enables `provider` with the fake `program` and adds its session `id`.
  void add_provider_session(protocol::Provider provider, std::string const& program, std::string const& id) {
    std::string const name(protocol::provider_id(provider));
    state_->config.enabled_providers.push_back(provider);
    state_->config.provider_paths[name] = fakes_.program(program);
    adapter::CliDetection detected;
    detected.provider = provider;
    detected.version = "1.0.0";
    state_->provider_detection.entries.push_back(detected);
    auto d = db();
    auto done = d.run(
        "INSERT INTO sessions(id,project_id,provider,title,cwd,ordinal,created_at,updated_at,permission_mode) "
        "VALUES(?,'p1',?,'新会话',?,(SELECT MAX(ordinal)+1 FROM sessions),1,1,'native')",
        id, name, fakes_.work());
    ASSERT_TRUE(done.has_value()) << done.error().details;
  }

  fake_agents::Folder fakes_;
  std::string program_;
  std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>();
};

TEST_F(RunWithFake, ASilentProgramEndsTimedOutAtTheRunLimit) {
  fakes_.scenario(R"({"turn":"hang"})");
  Submission submission;
  submission.prompt = "hi";
  submission.request_id = platform::crypto::uuid_v4();
  RunServices services{state_, &pool_};
  auto accepted = run_bounded(io_, start_run(services, kSession, submission));
  ASSERT_TRUE(accepted.has_value()) << accepted.error().code;
  EXPECT_EQ(accepted->status, 202u);

  std::shared_ptr<LiveRunState> run;
  for (auto const& entry : state_->gate_state.live_runs) run = entry.live;
  ASSERT_NE(run, nullptr);
  // The program has its prompt; nothing ends the run but the limit.
  auto delivered = [&] {
    auto d = db();
    auto state = d.query_value<std::string>("SELECT delivery_state FROM run_inputs WHERE run_id=?", accepted->run_id);
    return state.has_value() && *state == "sent";
  };
  test_support::run_until(io_, delivered);
  ASSERT_TRUE(delivered());
  EXPECT_FALSE(run->task_done->is_set());
  // The session waits for the limit counted from the run's start (the
  // clock has not moved since): just short of it, that wait is still the
  // next one due.
  auto const limit = std::chrono::duration_cast<platform::Clock::duration>(state_->run_turn_limit);
  clock_->advance(limit - 1ms);
  EXPECT_EQ(clock_->next_deadline(), std::optional(platform::Clock::time_point{} + limit));
  clock_->advance(1ms);
  test_support::run_until(io_, [&] { return run->task_done->is_set(); });
  ASSERT_TRUE(run->task_done->is_set());

  auto record = point::read_run_record(*store_, accepted->run_id);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->status, "timed_out");
  ASSERT_TRUE(record->error.has_value());
  EXPECT_EQ(record->error->at("code"), "run_timeout");
  EXPECT_EQ(record->error->at("phase"), "run");
  EXPECT_EQ(record->cleanup_status, "cleaned");

  auto d = db();
  auto events = point::read_run_events_after(*store_, accepted->run_id, 0);
  ASSERT_TRUE(events.has_value());
  ASSERT_FALSE(events->empty());
  auto const& finished = events->back().event.data;
  EXPECT_EQ(finished.at("type"), "finished");
  EXPECT_EQ(finished.at("status"), "timed_out");
  EXPECT_EQ(finished.at("diagnostics").at("phase"), "run");

  // The program's group is gone.
  auto ownership = d.query_value<std::string>("SELECT process_ownership_json FROM runs WHERE id=?", accepted->run_id);
  ASSERT_TRUE(ownership.has_value());
  auto parsed = platform::json::parse(*ownership);
  ASSERT_TRUE(parsed.has_value());
  auto const pid = static_cast<pid_t>(parsed->at("pid").as_int64());
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(group_has_a_live_member(pid));
  // The list keeps the finished run; it no longer counts as in progress.
  EXPECT_TRUE(state_->gate_state.unfinished_runs.empty());
  EXPECT_TRUE(state_->gate_state.run_gates.empty());
  EXPECT_TRUE(run->log.closed);
}

// Another session's run whose program was never confirmed gone holds the
// whole project in the store (one unsettled run per project), while the
// unconfirmed clean-ups are keyed by that session: the start is refused as
// the clean-up it waits for, and the daemon goes on admitting runs.
TEST_F(RunWithFake, AnotherSessionsUnconfirmedCleanupRefusesTheStartWithoutAStorageError) {
  constexpr char const* kHolderSession = "99999999-9999-4999-8999-999999999999";
  {
    auto d = db();
    auto done = d.run(
        "INSERT INTO sessions(id,project_id,provider,title,cwd,ordinal,created_at,updated_at,permission_mode) "
        "VALUES(?,'p1','claude_code','t',?,2,1,1,'dontAsk')",
        kHolderSession, fakes_.work());
    ASSERT_TRUE(done.has_value()) << done.error().details;
    done = d.run(
        "INSERT INTO runs(id,session_id,project_id,client_request_id,request_digest,cwd,status,cleanup_status,"
        "cleanup_updated_at,started_at) VALUES(?,?,'p1','r0','d',?,'interrupted','unknown',1,1)",
        kOtherRun, kHolderSession, fakes_.work());
    ASSERT_TRUE(done.has_value()) << done.error().details;
  }
  record_unconfirmed_cleanup(state_->gate_state.unconfirmed_cleanups,
                             UnconfirmedCleanup{std::nullopt, kHolderSession, kOtherRun});
  RunServices services{state_, &pool_};
  struct Case {
    char const* label;
    char const* session;
  };
  for (auto const& c : {Case{"the holder's own session", kHolderSession}, Case{"another session", kSession},
                        Case{"another session again", kSession}}) {
    SCOPED_TRACE(c.label);
    Submission submission;
    submission.prompt = "hi";
    submission.request_id = platform::crypto::uuid_v4();
    auto refused = run_bounded(io_, start_run(services, c.session, submission));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, "cleanup_unconfirmed");
    EXPECT_EQ(refused.error().status, 409u);
    EXPECT_FALSE(state_->gate_state.storage_failed);
    EXPECT_TRUE(state_->gate_state.live_runs.empty());
  }
  auto d = db();
  EXPECT_EQ(*d.query_value<std::int64_t>("SELECT count(*) FROM runs"), 1);
  EXPECT_EQ(fakes_.runs("claude"), 0);
}

// A store that fails while the run is prepared (a disk that fills and may
// clear again) does not end the run: no program was started, so its scope
// may go back, and the run stays open for the next start-up to close as
// interrupted; the daemon notes the storage failure. The session's queue is
// not paused, as a run that ended failed would pause it.
TEST_F(RunWithFake, AStoreFailureWhilePreparingLeavesTheRunOpenAndRetired) {
  {
    auto d = db();
    auto done = d.run(
        "CREATE TRIGGER disk_full BEFORE UPDATE OF cleanup_status ON runs WHEN NEW.cleanup_status='pending' "
        "BEGIN SELECT RAISE(ABORT,'database or disk is full'); END");
    ASSERT_TRUE(done.has_value()) << done.error().details;
    done = d.run(
        "INSERT INTO queued_inputs(id,session_id,ordinal,provider_revision,prompt,input_digest,status) "
        "VALUES('q-waiting',?,1,0,'later','d','queued')",
        kSession);
    ASSERT_TRUE(done.has_value()) << done.error().details;
  }
  auto run = run_to_end(kSession);
  ASSERT_NE(run, nullptr);

  auto record = point::read_run_record(*store_, run->run_id);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->status, "starting");
  EXPECT_TRUE(state_->gate_state.storage_failed);
  ASSERT_EQ(state_->gate_state.retired_runs.size(), 1u);
  EXPECT_EQ(state_->gate_state.retired_runs[0].run_id, run->run_id);
  EXPECT_TRUE(state_->gate_state.retired_runs[0].cleanup_confirmed);
  EXPECT_EQ(run->cleanup_confirmed, std::optional(true));
  EXPECT_TRUE(state_->gate_state.unfinished_runs.empty());
  EXPECT_TRUE(state_->gate_state.unconfirmed_cleanups.empty());
  auto d = db();
  EXPECT_EQ(*d.query_value<std::string>("SELECT status FROM queued_inputs WHERE id='q-waiting'"), "queued");
  EXPECT_EQ(fakes_.runs("claude"), 0);
}

// A start that fails and cannot confirm its program gone still knows the
// process it spawned: the run records that pid as a started run does, so
// the next start-up settles the run once the process is gone instead of
// holding the session until someone resolves it by hand. Both ways a run's
// start can leave a process: the program's own start, and its help probe.
TEST_F(RunWithFake, AStartWhoseStopIsUnconfirmedRecordsTheProcessItLeft) {
  constexpr char const* kCodexSession = "44444444-4444-4444-8444-444444444444";
  {
    auto d = db();
    auto done = d.run(
        "INSERT INTO sessions(id,project_id,provider,title,cwd,ordinal,created_at,updated_at) "
        "VALUES(?,'p1','codex','t',?,2,1,1)",
        kCodexSession, fakes_.work());
    ASSERT_TRUE(done.has_value()) << done.error().details;
  }
  state_->config.enabled_providers.push_back(protocol::Provider::codex);
  adapter::CliDetection detected;
  detected.provider = protocol::Provider::codex;
  detected.version = "0.128.0";
  state_->provider_detection.entries.push_back(detected);
  // The leader is never reaped: the stop cannot confirm the group gone.
  platform::process::TerminateOptions stuck;
  stuck.simulate_stuck_leader = true;
  stuck.reap_bound = 100ms;
  struct Case {
    char const* label;
    //! A folder of its own, so that no cached help answers for the probe.
    char const* bin;
    bool stuck_start;
    bool stuck_probe;
    char const* phase;
  };
  for (auto const& c : {Case{"the program's start", "bin-start", true, false, "codex"},
                        Case{"the help probe", "bin-probe", false, true, "help"}}) {
    SCOPED_TRACE(c.label);
    fakes_.scenario(R"({"codex":{"malformed":{"at":"initialize","line":"not json"}}})");
    state_->config.provider_paths["codex"] = fakes_.program("codex", c.bin);
    state_->provider_terminate = c.stuck_start ? stuck : platform::process::TerminateOptions{};
    state_->probe_options.terminate = c.stuck_probe ? stuck : platform::process::TerminateOptions{};
    auto run = run_to_end(kCodexSession);
    ASSERT_NE(run, nullptr);

    auto record = point::read_run_record(*store_, run->run_id);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->status, "failed");
    ASSERT_TRUE(record->error.has_value());
    EXPECT_EQ(record->error->at("code"), "cleanup_failed");
    EXPECT_EQ(record->error->at("phase"), c.phase);
    EXPECT_EQ(record->cleanup_status, "unknown");
    EXPECT_EQ(state_->gate_state.unconfirmed_cleanups.count(kCodexSession), 1u);
    // The ownership names the process the error names.
    auto d = db();
    auto ownership = d.query_value<std::string>("SELECT process_ownership_json FROM runs WHERE id=?", run->run_id);
    ASSERT_TRUE(ownership.has_value());
    auto const recorded = recorded_pid(*ownership);
    ASSERT_TRUE(recorded.has_value()) << *ownership;
    ASSERT_TRUE(record->error->at("pid").is_int64());
    EXPECT_EQ(*recorded, record->error->at("pid").as_int64());
    EXPECT_EQ(record->error->at("direct_child_reaped"), false);
    // It is the fake program's own process, as the fake logged its start.
    {
      std::ifstream starts(fakes_.dir() / "log" / "starts.codex");
      std::string line;
      std::string logged;
      while (std::getline(starts, line)) logged = line;
      EXPECT_NE(logged.find("\"pid\":" + std::to_string(*recorded) + ","), std::string::npos) << logged;
    }

    // The next start-up asks about exactly that process: still there, the
    // run stays unconfirmed; gone, it is settled.
    std::vector<std::uint32_t> asked;
    auto unconfirmed = settle_stale_cleanups(*store_, 5, [&](std::uint32_t pid) {
      asked.push_back(pid);
      return false;
    });
    ASSERT_TRUE(unconfirmed.has_value());
    EXPECT_EQ(unconfirmed->count(kCodexSession), 1u);
    auto settled = settle_stale_cleanups(*store_, 6, [&](std::uint32_t pid) {
      asked.push_back(pid);
      return true;
    });
    ASSERT_TRUE(settled.has_value());
    EXPECT_TRUE(settled->empty());
    EXPECT_EQ(asked, (std::vector<std::uint32_t>{*recorded, *recorded}));
    auto after = point::read_run_record(*store_, run->run_id);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->cleanup_status, "cleaned");
    // The group was killed all the same: no live member is left.
    EXPECT_FALSE(group_has_a_live_member(static_cast<pid_t>(*recorded)));
    // As a restart would, the next row starts from a settled registry.
    state_->gate_state.unconfirmed_cleanups.clear();
  }
}

//! Starts the fake program's session as the run's preparation would and
//! drives the run from there; false when the session did not start.
asio::awaitable<bool> drive_prepared_fake_run(RunServices services, std::shared_ptr<LiveRunState> live, std::string program,
                                              std::string cwd, bool recovery) {
  auto& state = *services.state;
  auto options = adapter::ProviderSessionOptions::make(std::move(cwd));
  options.run_session = true;
  options.run_id = live->run_id;
  options.clock = state.clock;
  options.run_deadline = state.clock->now() + std::chrono::hours(1);
  options.cancel_signal = state.stop_watch;
  options.probe = state.probe_options;
  auto started = co_await adapter::start_provider_session(protocol::Provider::claude_code, std::move(options),
                                                          std::move(program));
  if (!started) co_return false;
  // Built before the await: g++ 12 mishandles a temporary aggregate inside one.
  PreparedRunSession prepared{std::move(*started), recovery, "hi", std::nullopt};
  co_await drive_run_session(services, std::move(live), std::move(prepared));
  co_return true;
}

// A run that continues a lost native session records that the program took
// it up right after every turn the program starts; any other run records
// nothing of the kind.
TEST_F(RunWithFake, ARecoveryRunRecordsItsAcceptanceAfterEveryTurnStart) {
  fakes_.scenario(R"({"turn":"lines","lines":[)"
                  R"({"type":"system","subtype":"init","session_id":"S1","capabilities":["msg_lifecycle_v1"],"permissionMode":"dontAsk"},)"
                  R"({"type":"stream_event","event":{"type":"message_start","message":{"id":"m1"}}},)"
                  R"({"type":"assistant","message":{"id":"m1","content":[{"type":"text","text":"a"}]}},)"
                  R"({"type":"stream_event","event":{"type":"message_start","message":{"id":"m2"}}},)"
                  R"({"type":"assistant","message":{"id":"m2","content":[{"type":"text","text":"b"}]}},)"
                  R"({"type":"result","subtype":"success","is_error":false,"result":"b"}]})");
  RunServices services{state_, &pool_};
  struct Case {
    bool recovery;
    std::vector<std::string> around_turns;
  };
  for (auto const& c : {Case{true, {"turn_started", "recovery_accepted", "turn_started", "recovery_accepted"}},
                        Case{false, {"turn_started", "turn_started"}}}) {
    SCOPED_TRACE(c.recovery ? "recovery" : "plain");
    auto run = new_live_run(kSession, std::nullopt, platform::crypto::uuid_v4(), "hi", store_, std::nullopt, {},
                            "dontAsk");
    point::NewRun rows;
    rows.run_id = run->run_id;
    rows.session_id = kSession;
    rows.request_id = run->request_id;
    rows.prompt = "hi";
    auto created = point::create_run(*store_, rows);
    ASSERT_TRUE(created.has_value()) << created.error().code;
    ASSERT_TRUE(run_bounded(io_, drive_prepared_fake_run(services, run, program_, fakes_.work(), c.recovery)));
    ASSERT_TRUE(run->ended());

    auto events = point::read_run_events_after(*store_, run->run_id, 0);
    ASSERT_TRUE(events.has_value());
    std::vector<std::string> around_turns;
    for (std::size_t i = 0; i < events->size(); ++i) {
      auto const& stored = (*events)[i].event;
      EXPECT_EQ(stored.sequence, static_cast<std::int64_t>(i + 1));
      if (stored.point_type == "turn_started" || stored.point_type == "recovery_accepted") {
        around_turns.push_back(stored.point_type);
        // Right after its turn, nothing between.
        if (stored.point_type == "recovery_accepted") {
          EXPECT_EQ((*events)[i - 1].event.point_type, "turn_started");
        }
      }
    }
    EXPECT_EQ(around_turns, c.around_turns);
    auto record = point::read_run_record(*store_, run->run_id);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->status, "completed");
  }
}

}  // namespace
}  // namespace agent::host

namespace agent::host {
namespace {

TEST(ScopeLease, OnlyAScopeUrlOfTheConfiguredServerIsGranted) {
  std::string const server = "http://127.0.0.1:4100/mcp";
  struct Case {
    char const* url;
    bool granted;
  };
  for (auto const& c : {
           Case{"http://127.0.0.1:4100/mcp?agent_scope=8b1f0c2e-3a4d-4e5f-8a6b-7c8d9e0f1a2b", true},
           Case{"http://127.0.0.1:4100/mcp?agent_scope=8B1F0C2E-3A4D-4E5F-8A6B-7C8D9E0F1A2B", true},
           Case{"http://127.0.0.1:4100/mcp?agent_scope=8b1f0c2e3a4d4e5f8a6b7c8d9e0f1a2b", true},
           Case{"http://127.0.0.1:4100/mcp?agent_scope={8b1f0c2e-3a4d-4e5f-8a6b-7c8d9e0f1a2b}", true},
           Case{"http://127.0.0.1:4100/mcp?agent_scope=urn:uuid:8b1f0c2e-3a4d-4e5f-8a6b-7c8d9e0f1a2b", true},
           Case{"http://localhost:4100/mcp?agent_scope=8b1f0c2e-3a4d-4e5f-8a6b-7c8d9e0f1a2b", false},
           Case{"http://127.0.0.1:4101/mcp?agent_scope=8b1f0c2e-3a4d-4e5f-8a6b-7c8d9e0f1a2b", false},
           Case{"https://127.0.0.1:4100/mcp?agent_scope=8b1f0c2e-3a4d-4e5f-8a6b-7c8d9e0f1a2b", false},
           Case{"http://127.0.0.1:4100/mcp/?agent_scope=8b1f0c2e-3a4d-4e5f-8a6b-7c8d9e0f1a2b", false},
           Case{"http://127.0.0.1:4100/mcp?agent_scope=8b1f0c2e-3a4d-4e5f-8a6b-7c8d9e0f1a2b&x=1", false},
           Case{"http://127.0.0.1:4100/mcp?agent_scope=8b1f0c2e-3a4d-4e5f-8a6b-7c8d9e0f1a2b#f", false},
           Case{"http://u:p@127.0.0.1:4100/mcp?agent_scope=8b1f0c2e-3a4d-4e5f-8a6b-7c8d9e0f1a2b", false},
           Case{"http://127.0.0.1:4100/mcp?agent_scope=8b1f0c2e-3a4d-4e5f-8a6b-7c8d9e0f1a2", false},
           Case{"http://127.0.0.1:4100/mcp?scope=8b1f0c2e-3a4d-4e5f-8a6b-7c8d9e0f1a2b", false},
           Case{"http://127.0.0.1:4100/mcp", false},
       }) {
    EXPECT_EQ(is_granted_scope_url(c.url, server), c.granted) << c.url;
  }
}

//! A scope source on 127.0.0.1 that answers each request with the next
//! status of its list (the last one for any beyond) and keeps what it got.
class RenewalScopeServer {
 public:
  RenewalScopeServer(asio::io_context& io, std::vector<unsigned> statuses)
      : acceptor_(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), statuses_(std::move(statuses)) {
    asio::co_spawn(io, accept(this), asio::detached);
  }
  ~RenewalScopeServer() {
    boost::system::error_code ec;
    acceptor_.close(ec);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/scopes"; }

  struct Seen {
    std::string target;
    std::string authorization;
    std::string body;
  };
  std::vector<Seen> seen;

 private:
  static asio::awaitable<void> accept(RenewalScopeServer* self) {
    for (;;) {
      auto [ec, socket] = co_await self->acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      co_await answer(self, std::move(socket));
    }
  }
  static asio::awaitable<void> answer(RenewalScopeServer* self, asio::ip::tcp::socket socket) {
    std::string raw;
    auto [ec, head] = co_await asio::async_read_until(socket, asio::dynamic_buffer(raw), "\r\n\r\n",
                                                      asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    std::string const lower = [&] {
      std::string out = raw.substr(0, head);
      for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return out;
    }();
    auto header = [&](std::string const& name) -> std::string {
      auto at = lower.find("\r\n" + name + ":");
      if (at == std::string::npos) return {};
      at += name.size() + 3;
      auto end = raw.find("\r\n", at);
      std::string value = raw.substr(at, end - at);
      value.erase(0, value.find_first_not_of(' '));
      return value;
    };
    std::size_t const length = std::stoul(header("content-length").empty() ? "0" : header("content-length"));
    if (raw.size() < head + length) {
      auto [body_ec, n] = co_await asio::async_read(socket, asio::dynamic_buffer(raw),
                                                    asio::transfer_exactly(head + length - raw.size()),
                                                    asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (body_ec) co_return;
    }
    std::string const line = raw.substr(0, raw.find("\r\n"));
    auto const first_space = line.find(' ');
    self->seen.push_back(Seen{line.substr(first_space + 1, line.rfind(' ') - first_space - 1),
                              header("authorization"), raw.substr(head, length)});
    unsigned const status = self->statuses_[std::min(self->seen.size(), self->statuses_.size()) - 1];
    std::string const body = "{}";
    std::string reply = "HTTP/1.1 " + std::to_string(status) + " X\r\ncontent-type: application/json\r\ncontent-length: " +
                        std::to_string(body.size()) + "\r\nconnection: close\r\n\r\n" + body;
    auto [write_ec, n] = co_await asio::async_write(socket, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
    (void)write_ec;
    (void)n;
  }

  asio::ip::tcp::acceptor acceptor_;
  std::vector<unsigned> statuses_;
};

// The renewal runs every period on the host's clock, moved here by hand; the
// first refused renewal cancels the run and ends the renewals.
TEST(ScopeLeaseRenewal, RenewsEveryPeriodUntilTheFirstRefusalCancelsTheRun) {
  asio::io_context io;
  RenewalScopeServer scopes(io, {200, 401, 200});
  auto clock = std::make_shared<platform::ManualClock>();
  auto stop = std::make_shared<platform::Latch>();
  auto cancel = std::make_shared<platform::Latch>();
  McpIdentitySource source;
  source.url = scopes.url();
  source.token = "st";
  bool done = false;
  asio::co_spawn(io, renew_mcp_identity(source, "instance-1", "lease-1", kLeaseRenewPeriod, clock, stop, cancel),
                 [&](std::exception_ptr) { done = true; });
  auto waiting = [&] { return done || clock->waiting() > 0; };

  test_support::run_until(io, waiting);
  ASSERT_EQ(clock->waiting(), 1u);
  // Nothing is asked before a whole period has passed.
  clock->advance(kLeaseRenewPeriod - 1ms);
  io.restart();
  io.poll();
  EXPECT_TRUE(scopes.seen.empty());
  clock->advance(1ms);
  test_support::run_until(io, [&] { return done || (scopes.seen.size() == 1 && clock->waiting() > 0); });
  ASSERT_EQ(scopes.seen.size(), 1u);
  EXPECT_FALSE(cancel->is_set());
  EXPECT_FALSE(done);

  clock->advance(kLeaseRenewPeriod);
  test_support::run_until(io, [&] { return done; });
  ASSERT_TRUE(done);
  EXPECT_TRUE(cancel->is_set());
  ASSERT_EQ(scopes.seen.size(), 2u);
  for (auto const& request : scopes.seen) {
    EXPECT_EQ(request.target, "/scopes/renew");
    EXPECT_EQ(request.authorization, "Bearer st");
    EXPECT_EQ(request.body, R"({"leaseId":"lease-1","namespace":"instance-1"})");
  }
  // Ended: moving the clock asks for nothing more.
  EXPECT_EQ(clock->waiting(), 0u);
}

TEST(ScopeLeaseRenewal, TheRunsEndStopsTheRenewalsWithoutCancelling) {
  asio::io_context io;
  RenewalScopeServer scopes(io, {200});
  auto clock = std::make_shared<platform::ManualClock>();
  auto stop = std::make_shared<platform::Latch>();
  auto cancel = std::make_shared<platform::Latch>();
  McpIdentitySource source;
  source.url = scopes.url();
  source.token = "st";
  bool done = false;
  asio::co_spawn(io, renew_mcp_identity(source, "instance-1", "lease-1", kLeaseRenewPeriod, clock, stop, cancel),
                 [&](std::exception_ptr) { done = true; });
  test_support::run_until(io, [&] { return done || clock->waiting() > 0; });
  stop->set();
  test_support::run_until(io, [&] { return done; });
  EXPECT_TRUE(done);
  EXPECT_FALSE(cancel->is_set());
  EXPECT_TRUE(scopes.seen.empty());
}

}  // namespace
}  // namespace agent::host

namespace agent::host {
namespace {

TEST_F(RunEngine, MediaBlocksBecomeAttachmentsOrSayWhyNot) {
  {
    auto d = db();
    seed_run(d, kRun, "running", 0);
  }
  auto run = live(kRun, store_);
  // A 1 × 1 PNG as an encoder writes it; a PNG signature followed by zeros
  // (no header that reads); a GIF screen of `width` × `height`.
  std::string const png = *platform::crypto::base64_decode(
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABAQAAAAA3bvkkAAAACklEQVR4nGNgAAAAAgABSK+kcQAAAABJRU5ErkJggg==");
  std::string const broken_png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(32, '\0');
  auto gif = [](std::uint16_t width, std::uint16_t height) {
    std::string bytes = "GIF89a";
    for (auto side : {width, height}) {
      bytes += static_cast<char>(side & 0xFF);
      bytes += static_cast<char>(side >> 8);
    }
    return bytes + std::string("\0\0\0;", 4);
  };
  auto image = [](std::string mime, std::string const& bytes) {
    return protocol::ContentBlock{protocol::block::Image{std::move(mime), platform::crypto::base64_encode(bytes)}};
  };
  auto file = [](std::string mime, std::size_t size) {
    return protocol::ContentBlock{
        protocol::block::File{std::move(mime), platform::crypto::base64_encode(std::string(size, 'f')), "f.bin"}};
  };
  protocol::Media media;
  media.native_item_id = "i1";
  media.content = {
      image("image/png", png),
      image("image/png", "not an image"),
      file("text/plain", point::kAttachmentByteLimit),
      file("text/plain", point::kAttachmentByteLimit + 1),
      protocol::ContentBlock{protocol::block::File{"text/plain", "%%%", "bad.txt"}},
      file("application/vnd.ide.reference+json", 10),
      protocol::ContentBlock{protocol::block::Text{"kept"}},
      image("image/gif", gif(1, 1)),
      image("image/png", broken_png),
      // 5000 × 4001: over 20,000,000 pixels.
      image("image/gif", gif(5000, 4001)),
  };
  protocol::AdapterEvent event;
  event.data.kind = media;
  event.native_payload = bj::value("raw");
  RunServices services{state_, &pool_};
  run_bounded(io_, [](RunServices services, std::shared_ptr<LiveRunState> run, protocol::AdapterEvent* event) -> asio::awaitable<bool> {
    co_await replace_media(services, *run, *event);
    co_return true;
  }(services, run, &event));

  EXPECT_FALSE(event.native_payload.has_value());
  auto const& blocks = std::get<protocol::Media>(event.data.kind).content;
  ASSERT_EQ(blocks.size(), 10u);
  auto attachment = [&](std::size_t i) { return blocks[i].get_if<protocol::block::Attachment>(); };
  auto unknown = [&](std::size_t i) -> std::string {
    auto const* block = blocks[i].get_if<protocol::block::Unknown>();
    return block == nullptr ? std::string("not unknown") : platform::json::write_sorted(block->metadata);
  };
  ASSERT_NE(attachment(0), nullptr);
  EXPECT_EQ(attachment(0)->mime_type, "image/png");
  EXPECT_EQ(attachment(0)->name, "agent-image");
  EXPECT_EQ(unknown(1), R"({"error":"image_validation_or_storage_failed","type":"image"})");
  ASSERT_NE(attachment(2), nullptr);
  EXPECT_EQ(unknown(3), R"({"error":"invalid_or_oversized_file","type":"file"})");
  EXPECT_EQ(unknown(4), R"({"error":"invalid_or_oversized_file","type":"file"})");
  ASSERT_NE(attachment(5), nullptr);
  EXPECT_EQ(attachment(5)->mime_type, "application/octet-stream");
  EXPECT_NE(blocks[6].get_if<protocol::block::Text>(), nullptr);
  ASSERT_NE(attachment(7), nullptr);
  EXPECT_EQ(attachment(7)->mime_type, "image/gif");
  EXPECT_EQ(attachment(7)->name, "agent-image");
  EXPECT_EQ(unknown(8), R"({"error":"image_validation_or_storage_failed","type":"image"})");
  EXPECT_EQ(unknown(9), R"({"error":"image_validation_or_storage_failed","type":"image"})");

  // The stored file is the decoded bytes, checked like any attachment.
  auto loaded = point::load_attachment(*store_, kSession, attachment(2)->id);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().code;
  EXPECT_EQ(std::filesystem::file_size(loaded->path), point::kAttachmentByteLimit);
  auto d = db();
  EXPECT_EQ(*d.query_value<std::int64_t>("SELECT count(*) FROM attachments"), 4);
}

//! The pid of the last process of `name` the fake logged whose arguments
//! hold `argument`.
std::optional<std::int64_t> logged_start(fake_agents::Folder const& fakes, std::string const& name,
                                         std::string const& argument) {
  std::ifstream starts(fakes.dir() / "log" / ("starts." + name));
  std::string line;
  std::optional<std::int64_t> pid;
  while (std::getline(starts, line)) {
    auto parsed = platform::json::parse(line);
    if (!parsed || line.find("\"" + argument + "\"") == std::string::npos || line.find("--help") != std::string::npos) continue;
    pid = parsed->at("pid").as_int64();
  }
  return pid;
}

// trae and opencode start their program in the submit: each run records the
// program it started (the print process, the server) as its process, ends
// completed and cleaned; the next opencode run of the session resumes the
// server's session it bound.
TEST_F(RunWithFake, CommandLineRunsRecordTheProgramTheirSubmitStarted) {
  struct Case {
    protocol::Provider provider;
    std::string program;
    std::string argument;
    std::string session;
  };
  for (auto const& c : {Case{protocol::Provider::trae, "trae-cli", "--print", "55555555-5555-4555-8555-555555555555"},
                        Case{protocol::Provider::opencode, "opencode", "serve", "66666666-6666-4666-8666-666666666666"}}) {
    std::string const id(protocol::provider_id(c.provider));
    add_provider_session(c.provider, c.program, c.session);
    if (HasFatalFailure()) return;
    for (int turn = 0; turn < 2; ++turn) {
      RunServices services{state_, &pool_};
      auto accepted = run_bounded(io_, start_run(services, c.session, hi()));
      ASSERT_TRUE(accepted.has_value()) << id << " " << accepted.error().code;
      auto run = live_entry(accepted->run_id);
      ASSERT_NE(run, nullptr);
      // Once the prompt is recorded as sent, the program already counts as
      // the run's process.
      std::optional<std::string> at_delivery;
      auto delivered = [&] {
        auto d = db();
        auto state = d.query_value<std::string>("SELECT delivery_state FROM run_inputs WHERE run_id=?", accepted->run_id);
        if (!state || *state != "sent") return false;
        auto ownership = d.query_value<std::string>("SELECT process_ownership_json FROM runs WHERE id=?", accepted->run_id);
        if (ownership) at_delivery = *ownership;
        return true;
      };
      test_support::run_until(io_, [&] { return delivered() || run->task_done->is_set(); });
      ASSERT_TRUE(at_delivery.has_value()) << id;
      test_support::run_until(io_, [&] { return run->task_done->is_set(); });
      ASSERT_TRUE(run->task_done->is_set()) << id;
      // The program may log its own start only after the prompt was sent.
      EXPECT_EQ(recorded_pid(*at_delivery), logged_start(fakes_, c.program, c.argument)) << id << " " << *at_delivery;

      auto record = point::read_run_record(*store_, accepted->run_id);
      ASSERT_TRUE(record.has_value());
      EXPECT_EQ(record->status, "completed") << id << " " << (record->error ? platform::json::write(*record->error) : "");
      EXPECT_EQ(record->cleanup_status, "cleaned") << id;
      auto d = db();
      auto ownership = d.query_value<std::string>("SELECT process_ownership_json FROM runs WHERE id=?", accepted->run_id);
      ASSERT_TRUE(ownership.has_value());
      auto const recorded = recorded_pid(*ownership);
      ASSERT_TRUE(recorded.has_value()) << *ownership;
      EXPECT_EQ(recorded, logged_start(fakes_, c.program, c.argument)) << id;
      EXPECT_FALSE(group_has_a_live_member(static_cast<pid_t>(*recorded)));
      if (c.provider != protocol::Provider::opencode || turn == 0) continue;
      // The second run binds the server's session of the first.
      std::ifstream requests(fakes_.dir() / "log" / ("opencode.requests." + std::to_string(*recorded)));
      std::vector<std::string> said;
      std::string line;
      while (std::getline(requests, line)) {
        auto parsed = platform::json::parse(line);
        ASSERT_TRUE(parsed.has_value());
        said.push_back(std::string(parsed->at("method").as_string()) + " " + std::string(parsed->at("path").as_string()));
      }
      ASSERT_GE(said.size(), 4u);
      EXPECT_EQ(said[1], "GET /api/session/ses_abc123");
      EXPECT_EQ(said[3], "POST /api/session/ses_abc123/prompt");
    }
  }
}

// The opencode turn's time limit counts from the end of its server's
// start-up: a start-up during which the host's clock passed the whole limit
// leaves the turn all of it.
TEST_F(RunWithFake, TheOpencodeTurnLimitCountsFromTheEndOfTheServersStartUp) {
  constexpr char const* kOpencodeSession = "77777777-7777-4777-8777-777777777777";
  auto const gate = fakes_.dir() / "ready-gate";
  // The server says it is ready once the gate exists; its turn sends nothing.
  fakes_.scenario(R"({"opencode":{"serve":{"hold_ready":")" + gate.string() + R"(","events":[]}}})");
  add_provider_session(protocol::Provider::opencode, "opencode", kOpencodeSession);
  ASSERT_FALSE(HasFatalFailure());
  RunServices services{state_, &pool_};
  auto accepted = run_bounded(io_, start_run(services, kOpencodeSession, hi()));
  ASSERT_TRUE(accepted.has_value()) << accepted.error().code;
  auto run = live_entry(accepted->run_id);
  ASSERT_NE(run, nullptr);
  auto reached = [&] { return std::filesystem::exists(gate.string() + ".reached"); };
  test_support::run_until(io_, [&] { return reached() || run->task_done->is_set(); });
  ASSERT_TRUE(reached());

  // The whole limit passes while the server starts.
  auto const limit = std::chrono::duration_cast<platform::Clock::duration>(state_->run_turn_limit);
  clock_->advance(limit);
  std::ofstream(gate).put('\n');
  auto const event_deadline = platform::Clock::time_point{} + limit + limit;
  test_support::run_until(io_, [&] { return clock_->next_deadline() == event_deadline || run->task_done->is_set(); });
  ASSERT_FALSE(run->task_done->is_set()) << "the turn ended before its limit";
  EXPECT_EQ(clock_->next_deadline(), std::optional(event_deadline));

  clock_->advance(limit);
  test_support::run_until(io_, [&] { return run->task_done->is_set(); });
  ASSERT_TRUE(run->task_done->is_set());
  auto record = point::read_run_record(*store_, accepted->run_id);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->status, "timed_out");
  ASSERT_TRUE(record->error.has_value());
  EXPECT_EQ(record->error->at("code"), "opencode_event_deadline");
}

}  // namespace
}  // namespace agent::host
