// The run event append on a real store: batch checks, where payloads go,
// the columns written, credential stripping, the session touch, the
// rollback of a failed batch, the notifier, and a writer killed mid-append.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <set>
#include <thread>

#include "agent/point/content/content_store.hpp"
#include "agent/point/records/projection.hpp"
#include "agent/point/repairs.hpp"
#include "platform/crypto.hpp"
#include "unit/agent_point/run_store_support.hpp"

namespace {

using namespace agent_point_test;
using agent::point::append_run_event;
using agent::point::BatchEvent;
namespace bj = boost::json;

class RunEventsTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }
  void TearDown() override { store_.reset(); }

  void open() {
    auto opened = agent::point::open_agent_store(request_for(dir_.path(), recorder_));
    ASSERT_TRUE(opened.has_value()) << opened.error().code << " " << opened.error().details;
    store_ = *opened;
  }

  // A plain connection from outside the store, for seeding and reading.
  platform::sqlite::Database db() { return open_db(store_->paths.database); }

  void seed(std::string const& run, std::string const& status, std::int64_t last_seq,
            std::string const& session = kSession) {
    auto d = db();
    seed_run(d, run, status, last_seq, "cleaned", session);
  }

  platform::Result<std::vector<agent::point::RecordedEvent>> append(
      std::string const& run, std::vector<std::pair<std::int64_t, std::string>> const& items) {
    return append_run_event(*store_, run, batch_of(items));
  }

  std::int64_t count(std::string const& sql) {
    auto d = db();
    return value(d, sql);
  }
  std::string text(std::string const& sql) {
    auto d = db();
    return value<std::string>(d, sql);
  }

  TempDir dir_;
  Recorder recorder_;
  std::shared_ptr<agent::point::PointStore> store_;
};

TEST_F(RunEventsTest, BatchChecks) {
  struct Case {
    char const* name;
    std::vector<std::pair<std::int64_t, std::string>> batch;
    char const* code;  // "" when accepted
    std::int64_t last_seq_after;
    char const* status_after;
  };
  std::string const note = R"({"type":"note"})";
  std::string const finished = R"({"type":"finished","status":"completed","cleanup_confirmed":true})";
  std::vector<Case> const cases{
      {"contiguous", {{6, note}, {7, note}}, "", 7, "running"},
      {"gap at the start", {{7, note}, {8, note}}, "non_contiguous_event_sequence", 5, "running"},
      {"gap inside", {{6, note}, {8, note}}, "non_contiguous_event_sequence", 5, "running"},
      {"repeat", {{5, note}}, "non_contiguous_event_sequence", 5, "running"},
      {"finished not last", {{6, finished}, {7, note}}, "event_after_terminal", 5, "running"},
      {"finished last", {{6, note}, {7, finished}}, "", 7, "completed"},
  };
  int n = 0;
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    std::string const run = platform::crypto::uuid_v4();
    seed(run, "running", 5, "s-" + std::to_string(++n));
    auto const journal = store_->paths.agent_dir / "journals" / platform::crypto::sha256_hex(run);
    auto answer = append(run, c.batch);
    if (*c.code == '\0') {
      ASSERT_TRUE(answer.has_value()) << answer.error().code;
      ASSERT_EQ(answer->size(), c.batch.size());
      EXPECT_EQ(answer->back().sequence, c.last_seq_after);
    } else {
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error().code, c.code);
      EXPECT_EQ(count("SELECT count(*) FROM events WHERE run_id='" + run + "'"), 0);
      EXPECT_FALSE(fs::exists(journal)) << "a refused batch writes no journal line";
    }
    EXPECT_EQ(count("SELECT last_seq FROM runs WHERE id='" + run + "'"), c.last_seq_after);
    EXPECT_EQ(text("SELECT status FROM runs WHERE id='" + run + "'"), c.status_after);
  }
}

// The payload is written and synced before the write gate is taken, so the
// syncs of many runs overlap; what changed in the store meanwhile is checked
// again under the gate, and the refused batch leaves only unnamed bytes.
TEST_F(RunEventsTest, PayloadsAreWrittenBeforeTheGateAndTheChecksAreMadeAgainUnderIt) {
  struct Case {
    char const* name;
    char const* change;  // made by another writer while the append waits for the gate
    char const* code;
  };
  for (auto const& c : {Case{"the run ended", "UPDATE runs SET status='completed' WHERE id=?", "run_already_terminal"},
                        Case{"another batch came first", "UPDATE runs SET last_seq=1 WHERE id=?",
                             "non_contiguous_event_sequence"}}) {
    SCOPED_TRACE(c.name);
    std::string const run = platform::crypto::uuid_v4();
    seed(run, "running", 0, std::string("gate-") + c.name);
    auto const journal = store_->paths.agent_dir / "journals" / platform::crypto::sha256_hex(run);
    std::optional<platform::Result<std::vector<agent::point::RecordedEvent>>> answer;
    {
      std::unique_lock held(store_->write_gate);
      std::thread appender([&] { answer = append(run, {{1, R"({"type":"note"})"}}); });
      // The line reaches the journal while the gate is still held here.
      auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!(fs::exists(journal) && fs::file_size(journal) > 0) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      bool const written = fs::exists(journal) && fs::file_size(journal) > 0;
      if (written) {
        auto d = db();
        EXPECT_TRUE(d.run(c.change, run).has_value());
      }
      held.unlock();
      appender.join();
      ASSERT_TRUE(written) << "the journal was not written before the gate";
    }
    ASSERT_TRUE(answer.has_value());
    ASSERT_FALSE(answer->has_value());
    EXPECT_EQ(answer->error().code, c.code);
    EXPECT_EQ(count("SELECT count(*) FROM events WHERE run_id='" + run + "'"), 0);
  }
}

// A live run's appends go through its text cache, which remembers the run
// from their last commit and lets the next append skip its first check:
// what another writer changed meanwhile is still refused under the gate,
// the cache then forgets the run, and a batch it does not continue is
// checked first as any other.
TEST_F(RunEventsTest, ARunsOwnAppendsStillSeeWhatAnotherWriterChanged) {
  struct Case {
    char const* name;
    char const* change;  // by another writer after the first commit; "" for none
    std::int64_t next;   // the sequence of the next batch
    char const* code;
  };
  for (auto const& c : {Case{"the run ended", "UPDATE runs SET status='completed' WHERE id=?", 2, "run_already_terminal"},
                        Case{"another batch came first", "UPDATE runs SET last_seq=2 WHERE id=?", 2,
                             "non_contiguous_event_sequence"},
                        Case{"a gap after the cached sequence", "", 3, "non_contiguous_event_sequence"}}) {
    SCOPED_TRACE(c.name);
    std::string const run = platform::crypto::uuid_v4();
    seed(run, "running", 0, std::string("own-") + c.name);
    auto const journal = store_->paths.agent_dir / "journals" / platform::crypto::sha256_hex(run);
    agent::point::AssistantTextCache cache;
    auto note = [&](std::int64_t seq) {
      return append_run_event(*store_, run, batch_of({{seq, R"({"type":"note"})"}}), &cache);
    };
    ASSERT_TRUE(note(1).has_value());
    if (*c.change != '\0') {
      auto d = db();
      ASSERT_TRUE(d.run(c.change, run).has_value());
    }
    auto refused = note(c.next);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, c.code);
    EXPECT_EQ(count("SELECT count(*) FROM events WHERE run_id='" + run + "'"), 1);
    // Refused, the cache no longer vouches for the run: the same batch again
    // is refused before it writes anything.
    auto const size = fs::file_size(journal);
    auto again = note(c.next);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().code, c.code);
    EXPECT_EQ(fs::file_size(journal), size);
    EXPECT_EQ(count("SELECT count(*) FROM events WHERE run_id='" + run + "'"), 1);
  }
}

TEST_F(RunEventsTest, EmptyBatchTakesNoGateAndATerminalRunRefusesMore) {
  seed(kRun, "running", 0);
  {
    // With the gate held elsewhere, an empty batch still answers at once.
    std::lock_guard held(store_->write_gate);
    auto empty = append(kRun, {});
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
  }
  auto missing = append("no-such-run", {{1, R"({"type":"note"})"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, "sqlite_no_row");

  ASSERT_TRUE(append(kRun, {{1, R"({"type":"finished"})"}}).has_value());
  EXPECT_EQ(text(std::string("SELECT status FROM runs WHERE id='") + kRun + "'"), "failed");
  auto after = append(kRun, {{2, R"({"type":"note"})"}});
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().code, "run_already_terminal");
  EXPECT_EQ(count("SELECT count(*) FROM events"), 1);
}

// A payload of `bytes` compact bytes: {"pad":"...","type":"note"}.
std::string payload_of(std::size_t bytes) { return R"({"pad":")" + std::string(bytes - 24, 'a') + R"(","type":"note"})"; }

TEST_F(RunEventsTest, PayloadsUpToTheThresholdGoToTheJournalLargerOnesToArtifacts) {
  seed(kRun, "running", 0);
  std::string const small = payload_of(262144);
  std::string const large = payload_of(262145);
  ASSERT_EQ(small.size(), 262144u);
  auto answer = append(kRun, {{1, small}, {2, large}});
  ASSERT_TRUE(answer.has_value()) << answer.error().code << " " << answer.error().details;

  auto d = db();
  auto ref = json(value<std::string>(d, std::string("SELECT payload_json FROM events WHERE seq=1")));
  auto back = agent::point::read_journal_ref(store_->paths.agent_dir, ref);
  ASSERT_TRUE(back.has_value()) << back.error().code;
  EXPECT_EQ(platform::json::write_sorted(*back), small);
  EXPECT_TRUE(value<std::optional<std::string>>(d, "SELECT raw_artifact_id FROM events WHERE seq=1") == std::nullopt);

  EXPECT_EQ(value<std::string>(d, "SELECT payload_json FROM events WHERE seq=2"), "null");
  std::string const id = value<std::string>(d, "SELECT raw_artifact_id FROM events WHERE seq=2");
  auto row = d.query_one("SELECT id,session_id,run_id,kind,relative_path,mime,size_bytes,sha256,status FROM artifacts");
  ASSERT_TRUE(row.has_value());
  std::string const relative = std::string("artifacts/") + kSession + "/" + kRun + "/" + id + ".json";
  EXPECT_EQ(std::get<std::string>((*row)[0]), id);
  EXPECT_EQ(std::get<std::string>((*row)[1]), kSession);
  EXPECT_EQ(std::get<std::string>((*row)[2]), kRun);
  EXPECT_EQ(std::get<std::string>((*row)[3]), "event_payload");
  EXPECT_EQ(std::get<std::string>((*row)[4]), relative);
  EXPECT_EQ(std::get<std::string>((*row)[5]), "application/json");
  EXPECT_EQ(std::get<std::int64_t>((*row)[6]), 262145);
  EXPECT_EQ(std::get<std::string>((*row)[7]), platform::crypto::sha256_hex(large));
  EXPECT_EQ(std::get<std::string>((*row)[8]), "ready");
  auto bytes = platform::fs::read_file(store_->paths.agent_dir / relative, 1 << 20);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, large);
  EXPECT_FALSE(fs::exists(store_->paths.agent_dir / "artifacts" / kSession / kRun / (id + ".tmp")));
}

TEST_F(RunEventsTest, ALargePayloadOfARunWhoseIdsAreNoUuidsStoresNothing) {
  seed("plain-run", "running", 0);
  auto answer = append("plain-run", {{1, R"({"type":"note"})"}, {2, payload_of(262145)}});
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().code, "invalid_uuid");
  EXPECT_EQ(count("SELECT count(*) FROM events"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM artifacts"), 0);
  EXPECT_EQ(count("SELECT last_seq FROM runs"), 0);
}

TEST_F(RunEventsTest, ColumnsOfTheEventsRow) {
  seed(kRun, "running", 0);
  struct Case {
    std::string event;
    char const* type;
    std::optional<std::string> request_id;
  };
  std::vector<Case> const cases{
      {adapter(R"({"type":"approval_resolved","request_id":"inner"})"), "approval_resolved", "inner"},
      {R"({"type":"steering","request_id":"own","status":"queued","prompt":"p","event":{"data":{"request_id":7}}})",
       "provider_event", "own"},
      {R"({"type":"starting","prompt":"p","continuation":false})", "run_started", std::nullopt},
      {adapter(R"({"type":"tool_output_delta","native_item_id":"t","text":"o"})"), "tool_output", std::nullopt},
      {R"({"type":"finished","status":"cancelled"})", "run_canceled", std::nullopt},
  };
  std::vector<std::pair<std::int64_t, std::string>> items;
  for (std::size_t i = 0; i < cases.size(); ++i) items.emplace_back(static_cast<std::int64_t>(i) + 1, cases[i].event);
  auto answer = append(kRun, items);
  ASSERT_TRUE(answer.has_value()) << answer.error().code << " " << answer.error().details;
  auto d = db();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].event);
    auto row = d.query_one("SELECT type,request_id,schema_version,raw_payload_json,event_id,timestamp FROM events "
                           "WHERE seq=?",
                           static_cast<std::int64_t>(i) + 1);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(std::get<std::string>((*row)[0]), cases[i].type);
    if (cases[i].request_id) {
      EXPECT_EQ(std::get<std::string>((*row)[1]), *cases[i].request_id);
    } else {
      EXPECT_TRUE(std::holds_alternative<std::nullptr_t>((*row)[1]));
    }
    EXPECT_EQ(std::get<std::int64_t>((*row)[2]), 1);
    EXPECT_TRUE(std::holds_alternative<std::nullptr_t>((*row)[3]));
    auto const& recorded = (*answer)[i];
    EXPECT_EQ(recorded.event_id, std::to_string(std::get<std::int64_t>((*row)[4])));
    EXPECT_EQ(recorded.point_type, cases[i].type);
    EXPECT_EQ(recorded.timestamp, std::get<std::int64_t>((*row)[5]));
    EXPECT_EQ(recorded.session_id, kSession);
    EXPECT_EQ(recorded.run_id, kRun);
    EXPECT_EQ(recorded.schema_version, 1);
  }
}

TEST_F(RunEventsTest, CredentialMembersReachNoFileAndNoRecordedEvent) {
  seed(kRun, "running", 0);
  std::string const secretive =
      R"({"type":"note","token":"T1","nested":{"Authorization":"Bearer T2","list":[{"api_key":"T3","keep":1}]}})";
  std::string big = payload_of(262145);
  big.insert(1, R"("token":"T4",)");
  auto answer = append(kRun, {{1, secretive}, {2, big}});
  ASSERT_TRUE(answer.has_value()) << answer.error().code;
  auto journal = platform::fs::read_file(store_->paths.agent_dir / "journals" / platform::crypto::sha256_hex(kRun), 1 << 20);
  ASSERT_TRUE(journal.has_value());
  std::string const artifact_path = text("SELECT relative_path FROM artifacts");
  auto artifact = platform::fs::read_file(store_->paths.agent_dir / artifact_path, 1 << 20);
  ASSERT_TRUE(artifact.has_value());
  for (char const* secret : {"T1", "T2", "T3", "T4"}) {
    EXPECT_EQ(journal->find(secret), std::string::npos) << secret;
    EXPECT_EQ(artifact->find(secret), std::string::npos) << secret;
    for (auto const& recorded : *answer) {
      EXPECT_EQ(platform::json::write(recorded.data).find(secret), std::string::npos) << secret;
    }
  }
  EXPECT_EQ(platform::json::write((*answer)[0].data), R"({"type":"note","nested":{"list":[{"keep":1}]}})");
}

TEST_F(RunEventsTest, SessionTouchAndTurnStamping) {
  struct Case {
    char const* name;
    std::string event;
    std::int64_t stored_age_ms;  // how much older the stored updated_at is
    bool moves;
    bool stamps;
  };
  std::string const delta = adapter(R"({"type":"text_delta","text":"a"})");
  std::string const snapshot = adapter(R"({"type":"message_snapshot","native_message_id":"m","text":"a"})");
  std::vector<Case> const cases{
      {"delta, 1001 ms older", delta, 1001, true, false},
      {"delta, exactly 1000 ms older", delta, 1000, false, false},
      {"delta, 10 ms older", delta, 10, false, false},
      {"non-delta, stored value newer", snapshot, -500, true, true},
  };
  int n = 0;
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    std::string const run = platform::crypto::uuid_v4();
    std::string const session = "s-" + std::to_string(++n);
    seed(run, "running", 0, session);
    std::int64_t const now = recorder_.now_ms();
    {
      auto d = db();
      ASSERT_TRUE(d.run("UPDATE sessions SET updated_at=? WHERE id=?", now - c.stored_age_ms, session).has_value());
      // A message without a turn, to see whether the batch stamps it.
      ASSERT_TRUE(d.run("INSERT INTO messages(id,session_id,run_id,ordinal,role,content_json,status,created_at) "
                        "VALUES(?,?,?,1,'user','{}','completed',1)",
                        "m-" + run, session, run)
                      .has_value());
    }
    ASSERT_TRUE(append(run, {{1, c.event}}).has_value());
    EXPECT_EQ(count("SELECT updated_at FROM sessions WHERE id='" + session + "'"),
              c.moves ? now : now - c.stored_age_ms);
    EXPECT_EQ(count("SELECT turn_id IS NOT NULL FROM messages WHERE id='m-" + run + "'"), c.stamps ? 1 : 0);
  }
}

TEST_F(RunEventsTest, AFailedProjectionRollsBackTheWholeBatch) {
  seed(kRun, "running", 3);
  seed(kOtherRun, "running", 0, "other-session");
  ASSERT_TRUE(append(kOtherRun, {{1, R"({"type":"note"})"}}).has_value());
  auto const published = store_->change_channel.current();
  {
    auto d = db();
    ASSERT_TRUE(d.run("INSERT INTO messages(id,session_id,run_id,ordinal,role,native_id,content_json,status,created_at) "
                      "VALUES('broken',?,?,1,'tool','t1','not json','running',1)",
                      kSession, kRun)
                    .has_value());
  }
  auto answer = append(kRun, {{4, payload_of(262145)},
                              {5, adapter(R"({"type":"tool_started","native_item_id":"t2","command":"ls"})")},
                              {6, adapter(R"({"type":"tool_output_delta","native_item_id":"t1","text":"x"})")}});
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(count(std::string("SELECT count(*) FROM events WHERE run_id='") + kRun + "'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM artifacts"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM messages"), 1);
  EXPECT_EQ(count(std::string("SELECT last_seq FROM runs WHERE id='") + kRun + "'"), 3);
  EXPECT_EQ(store_->change_channel.current().version, published.version);
  EXPECT_EQ(store_->change_channel.current().event_id, published.event_id);
  // The gate was let go.
  ASSERT_TRUE(append(kOtherRun, {{2, R"({"type":"note"})"}}).has_value());
}

boost::asio::awaitable<void> wait_for_change(agent::point::ChangeChannel* channel, std::uint64_t version,
                                             std::optional<agent::point::ChangeChannel::Snapshot>* out) {
  auto seen = co_await channel->changed(version);
  *out = seen;
}

TEST_F(RunEventsTest, TheNotifierWakesAWaiterAfterTheCommit) {
  seed(kRun, "running", 0);
  boost::asio::io_context io;
  std::optional<agent::point::ChangeChannel::Snapshot> seen;
  auto const before = store_->change_channel.current();
  boost::asio::co_spawn(
      io,
      wait_for_change(&store_->change_channel, before.version, &seen),
      boost::asio::detached);
  io.poll();
  ASSERT_FALSE(seen.has_value());
  EXPECT_EQ(store_->change_channel.waiting(), 1u);
  // Appended from another thread, as the blocking pool does.
  platform::Result<std::vector<agent::point::RecordedEvent>> answer;
  std::thread writer([&] { answer = append(kRun, {{1, R"({"type":"note"})"}, {2, R"({"type":"note"})"}}); });
  writer.join();
  ASSERT_TRUE(answer.has_value());
  io.run();
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->event_id, std::stoll(answer->back().event_id));
  EXPECT_EQ(seen->version, before.version + 1);
}

// A writer killed at a random moment: every sequence whose append returned
// is stored, the log has no gap, every row's journal slice reads back, and
// the next open closes the run.
TEST_F(RunEventsTest, AnAppendingProcessKilledAtAnyMomentLosesNoReturnedEvent) {
  std::mt19937 random(std::random_device{}());
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string const run = platform::crypto::uuid_v4();
    seed(run, "running", 0, "crash-" + std::to_string(round));
    store_.reset();  // the child must own the folder

    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    pid_t const child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      append_child_main(dir_.path().string(), run, pipe_fds[1]);
    }
    ::close(pipe_fds[1]);
    std::set<std::int64_t> reported;
    std::int64_t seq = 0;
    while (reported.size() < 50 && ::read(pipe_fds[0], &seq, sizeof seq) == static_cast<ssize_t>(sizeof seq)) {
      reported.insert(seq);
    }
    // The kill lands anywhere inside an append.
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20000)(random)));
    ::kill(child, SIGKILL);
    while (::read(pipe_fds[0], &seq, sizeof seq) == static_cast<ssize_t>(sizeof seq)) reported.insert(seq);
    ::close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended on its own: " << status;
    ASSERT_GE(reported.size(), 50u);

    auto request = request_for(dir_.path(), recorder_);
    request.hooks = agent::point::startup_hooks();
    auto reopened = agent::point::open_agent_store(std::move(request));
    ASSERT_TRUE(reopened.has_value()) << reopened.error().code << " " << reopened.error().details;
    store_ = *reopened;

    auto d = db();
    auto rows = d.query_all("SELECT seq,type,payload_json FROM events WHERE run_id=? ORDER BY seq", run);
    ASSERT_TRUE(rows.has_value());
    std::set<std::int64_t> stored;
    std::int64_t expected = 1;
    for (auto const& row : *rows) {
      std::int64_t const s = std::get<std::int64_t>(row[0]);
      EXPECT_EQ(s, expected++) << "gap in the log";
      stored.insert(s);
      auto back = agent::point::read_journal_ref(store_->paths.agent_dir, json(std::get<std::string>(row[2])));
      EXPECT_TRUE(back.has_value()) << "seq " << s << ": " << (back ? "" : back.error().code);
    }
    for (auto s : reported) EXPECT_TRUE(stored.contains(s)) << "lost returned seq " << s;
    ASSERT_FALSE(rows->empty());
    std::int64_t const last = std::get<std::int64_t>(rows->back()[0]);
    EXPECT_EQ(std::get<std::string>(rows->back()[1]), "run_interrupted");
    EXPECT_EQ(value(d, "SELECT last_seq FROM runs WHERE id='" + run + "'"), last);
    EXPECT_EQ(value<std::string>(d, "SELECT status FROM runs WHERE id='" + run + "'"), "interrupted");
  }
}

}  // namespace
