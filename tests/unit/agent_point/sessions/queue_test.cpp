// The input queue's store: the idempotent insert and its conflicts, the list
// and its JSON view, the revision-guarded hold, edit, remove and resume, the
// dispatcher's writes (dispatching, outcome, requeue of stale items), and the
// clean-up candidates that leave live runs out.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "agent/point/sessions/async_questions.hpp"
#include "agent/point/cleanups.hpp"
#include "agent/point/sessions/queue.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "unit/agent_point/support.hpp"

namespace agent_point_test {
namespace {

namespace bj = boost::json;
namespace point = agent::point;

constexpr char const* kQueueSession = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr char const* kQueueOther = "aaaaaaaa-0000-4000-8000-000000000002";

class QueueStoreTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    insert_session(db(), kQueueSession, "w1", 1);
    insert_session(db(), kQueueOther, "w2", 2);
  }
  bool enqueue(std::string const& id, std::string const& session, std::string const& prompt,
               std::optional<bj::value> response = std::nullopt) {
    auto done = point::enqueue_input(*store_, id, session, 3, prompt, {}, response);
    if (!done) last_error_ = done.error().code;
    return done.has_value();
  }
  bj::array list(std::optional<std::string_view> session = std::nullopt) {
    auto listed = point::list_queued_inputs(*store_, session);
    EXPECT_TRUE(listed.has_value());
    return listed ? *listed : bj::array{};
  }
  std::string column(std::string const& id, std::string const& name) {
    return value<std::string>(db(), "SELECT COALESCE(" + name + ",'<null>') FROM queued_inputs WHERE id='" + id + "'");
  }
  std::string last_error_;
};

// The answer's queue id is stored, so a restart must derive the same one: the
// first 32 hex digits of SHA-256 over ["async_question",session,run,item],
// grouped 8-4-4-4-12.
TEST(QuestionInputId, IsTheFirstHalfOfTheAddressDigestInUuidForm) {
  EXPECT_EQ(point::question_input_id("s1", "r1", "item-1"), "7ec385a1-f1d6-4312-91e8-d43001f01ae3");
  EXPECT_NE(point::question_input_id("s1", "r1", "item-2"), point::question_input_id("s1", "r1", "item-1"));
}

TEST_F(QueueStoreTest, EnqueueIsIdempotentPerIdAndRefusesAnyOtherUse) {
  ASSERT_TRUE(enqueue("i1", kQueueSession, "abc"));
  EXPECT_EQ(column("i1", "input_digest"), platform::crypto::sha256_hex(R"(["abc",[]])"));
  EXPECT_EQ(count("SELECT ordinal FROM queued_inputs WHERE id='i1'"), 1);
  // The same input again writes nothing; another prompt or session conflicts.
  EXPECT_TRUE(enqueue("i1", kQueueSession, "abc"));
  EXPECT_FALSE(enqueue("i1", kQueueSession, "abd"));
  EXPECT_EQ(last_error_, "request_id_conflict");
  EXPECT_FALSE(enqueue("i1", kQueueOther, "abc"));
  EXPECT_EQ(count("SELECT count(*) FROM queued_inputs"), 1);
  // The next ordinal is over the whole table, not per session.
  ASSERT_TRUE(enqueue("i2", kQueueOther, "x"));
  EXPECT_EQ(count("SELECT ordinal FROM queued_inputs WHERE id='i2'"), 2);
  // A question response: one side without is the same input; two unequal ones are not.
  auto response = bj::value(bj::object{{"answers", bj::array{}}, {"source_run", "r"}});
  ASSERT_TRUE(enqueue("q1", kQueueSession, "answer", response));
  EXPECT_TRUE(enqueue("q1", kQueueSession, "answer"));
  EXPECT_TRUE(enqueue("q1", kQueueSession, "answer", response));
  EXPECT_FALSE(enqueue("q1", kQueueSession, "answer", bj::value(bj::object{{"source_run", "other"}})));
  EXPECT_EQ(column("q1", "question_response"), R"({"answers":[],"source_run":"r"})");
  // A session that is not there.
  EXPECT_FALSE(enqueue("i3", "nope", "x"));
  EXPECT_EQ(last_error_, "session_not_found");
}

TEST_F(QueueStoreTest, ListShowsUnsentItemsOfActiveSessionsInOrdinalOrder) {
  ASSERT_TRUE(enqueue("a", kQueueSession, "first"));
  ASSERT_TRUE(enqueue("b", kQueueOther, "second"));
  ASSERT_TRUE(enqueue("c", kQueueSession, "third"));
  ASSERT_TRUE(enqueue("d", kQueueSession, "sent"));
  exec(db(), "UPDATE queued_inputs SET status='sent' WHERE id='d'");
  exec(db(), "UPDATE queued_inputs SET status='paused',error='editing' WHERE id='c'");
  auto all = list();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(platform::json::write_sorted(all[0]),
            R"({"attachments":[],"error":null,"id":"a","prompt":"first","provider_revision":3,"revision":0,)"
            R"("session_id":")" + std::string(kQueueSession) + R"(","status":"queued"})");
  EXPECT_EQ(all[1].as_object().at("id").as_string(), "b");
  EXPECT_EQ(all[2].as_object().at("error").as_string(), "editing");
  EXPECT_EQ(list(kQueueSession).size(), 2u);
  // An archived session's items are not listed.
  exec(db(), std::string("UPDATE sessions SET lifecycle='archived' WHERE id='") + kQueueOther + "'");
  EXPECT_EQ(list().size(), 2u);
  // A stored attachments text that is not JSON fails the whole list.
  exec(db(), "UPDATE queued_inputs SET attachments='[' WHERE id='a'");
  EXPECT_FALSE(point::list_queued_inputs(*store_).has_value());
}

TEST_F(QueueStoreTest, GuardedChangesNeedTheRevisionTheClientSaw) {
  ASSERT_TRUE(enqueue("a", kQueueSession, "p"));
  struct Step {
    char const* what;
    std::function<platform::Result<void>()> run;
    bool ok;
    char const* status;
    char const* error;
    std::int64_t revision;
  };
  auto hold = [&](std::int64_t revision) { return point::hold_queued_input(*store_, kQueueSession, "a", revision); };
  auto edit = [&](std::int64_t revision, std::string prompt) {
    return point::edit_or_remove_queued_input(*store_, kQueueSession, "a", revision, std::string_view(prompt));
  };
  std::vector<Step> steps = {
      {"stale hold", [&] { return hold(1); }, false, "queued", "<null>", 0},
      {"hold", [&] { return hold(0); }, true, "paused", "editing", 1},
      {"hold of another session's item", [&] { return point::hold_queued_input(*store_, kQueueOther, "a", 1); }, false,
       "paused", "editing", 1},
      {"stale edit", [&] { return edit(0, "x"); }, false, "paused", "editing", 1},
      {"edit ends the editing hold", [&] { return edit(1, "a2"); }, true, "queued", "<null>", 2},
      {"resume of a queued item", [&] { return point::resume_session_queue(*store_, kQueueSession); }, true, "queued",
       "<null>", 2},
  };
  for (auto const& step : steps) {
    auto done = step.run();
    EXPECT_EQ(done.has_value(), step.ok) << step.what;
    if (!done) {
      EXPECT_EQ(done.error().code, "queue_item_changed") << step.what;
    }
    EXPECT_EQ(column("a", "status"), step.status) << step.what;
    EXPECT_EQ(column("a", "error"), step.error) << step.what;
    EXPECT_EQ(count("SELECT revision FROM queued_inputs WHERE id='a'"), step.revision) << step.what;
  }
  EXPECT_EQ(column("a", "prompt"), "a2");
  EXPECT_EQ(column("a", "input_digest"), platform::crypto::sha256_hex(R"(["a2",[]])"));

  // Another pause reason survives hold and edit; resume ends it.
  exec(db(), "UPDATE queued_inputs SET status='paused',error='previous_run_not_completed',revision=7 WHERE id='a'");
  ASSERT_TRUE(hold(7).has_value());
  ASSERT_TRUE(edit(8, "a3").has_value());
  EXPECT_EQ(column("a", "error"), "previous_run_not_completed");
  EXPECT_EQ(column("a", "status"), "paused");
  ASSERT_TRUE(point::resume_session_queue(*store_, kQueueSession).has_value());
  EXPECT_EQ(column("a", "status"), "queued");
  EXPECT_EQ(count("SELECT revision FROM queued_inputs WHERE id='a'"), 10);

  // An unknown outcome: resume keeps it, hold and edit refuse it, remove takes it.
  exec(db(), "UPDATE queued_inputs SET status='paused',error='steer_outcome_unknown',revision=20 WHERE id='a'");
  ASSERT_TRUE(point::resume_session_queue(*store_, kQueueSession).has_value());
  EXPECT_EQ(column("a", "status"), "paused");
  EXPECT_FALSE(hold(20).has_value());
  EXPECT_FALSE(edit(20, "x").has_value());
  EXPECT_FALSE(point::edit_or_remove_queued_input(*store_, kQueueSession, "a", 19, std::nullopt).has_value());
  EXPECT_TRUE(point::edit_or_remove_queued_input(*store_, kQueueSession, "a", 20, std::nullopt).has_value());
  EXPECT_EQ(count("SELECT count(*) FROM queued_inputs"), 0);
}

TEST_F(QueueStoreTest, DispatchWritesMoveOnlyWhatTheyMayMove) {
  ASSERT_TRUE(enqueue("a", kQueueSession, "p"));
  ASSERT_TRUE(enqueue("b", kQueueSession, "q"));
  // Only a queued item with the listed revision becomes dispatching.
  EXPECT_EQ(point::mark_queue_item_dispatching(*store_, "a", 1).value_or(true), false);
  EXPECT_EQ(point::mark_queue_item_dispatching(*store_, "a", 0).value_or(false), true);
  EXPECT_EQ(point::mark_queue_item_dispatching(*store_, "a", 1).value_or(true), false);
  EXPECT_EQ(column("a", "status"), "dispatching");
  // A sent item is blanked and leaves the list.
  ASSERT_TRUE(point::set_queue_item_outcome(*store_, "a", "sent", std::nullopt, std::string_view("run-1")).has_value());
  EXPECT_EQ(column("a", "prompt"), "");
  EXPECT_EQ(column("a", "attachments"), "[]");
  EXPECT_EQ(column("a", "run_id"), "run-1");
  EXPECT_EQ(list().size(), 1u);
  // Stale 'dispatching' items are queued again unless a dispatch holds them.
  ASSERT_TRUE(enqueue("c", kQueueSession, "r"));
  ASSERT_TRUE(point::mark_queue_item_dispatching(*store_, "b", 0).value_or(false));
  ASSERT_TRUE(point::mark_queue_item_dispatching(*store_, "c", 0).value_or(false));
  auto requeued = point::requeue_stale_dispatching(*store_, {"c"});
  ASSERT_TRUE(requeued.has_value());
  EXPECT_EQ(*requeued, 1);
  EXPECT_EQ(column("b", "status"), "queued");
  EXPECT_EQ(column("c", "status"), "dispatching");
  EXPECT_EQ(point::probe_store(*store_).value_or(false), true);
  // Sessions' workspaces for the scan: only active ones.
  exec(db(), std::string("UPDATE sessions SET lifecycle='archived' WHERE id='") + kQueueOther + "'");
  auto workspaces = point::active_session_workspaces(*store_, {kQueueSession, kQueueOther, "nope"});
  ASSERT_TRUE(workspaces.has_value());
  ASSERT_EQ(workspaces->size(), 1u);
  EXPECT_EQ(workspaces->at(kQueueSession), std::optional<std::string>("w1"));
}

TEST_F(QueueStoreTest, TheProbeFailsWhileWritesFailOrThePathsNoLongerNameTheStoresFiles) {
  EXPECT_EQ(point::probe_store(*store_).value_or(false), true);
  // A store that answers reads but not writes, or whose paths no longer name
  // the files it holds, fails the probe until that is undone.
  auto const& paths = store_->paths;
  auto const moved = [](fs::path const& p) { return fs::path(p.string() + ".moved"); };
  struct Fault {
    char const* name;
    std::function<void()> make;
    std::function<void()> undo;
    char const* code;
  };
  Fault const faults[] = {
      {"a write refused",
       [&] {
         exec(db(), "CREATE TRIGGER refuse BEFORE UPDATE ON history_state BEGIN SELECT RAISE(ABORT,'refused'); END");
       },
       [&] { exec(db(), "DROP TRIGGER refuse"); }, nullptr},
      {"the database moved", [&] { fs::rename(paths.database, moved(paths.database)); },
       [&] { fs::rename(moved(paths.database), paths.database); }, "agent_store_files_gone"},
      {"the lock replaced",
       [&] {
         fs::rename(paths.lock, moved(paths.lock));
         std::ofstream{paths.lock};
       },
       [&] { fs::rename(moved(paths.lock), paths.lock); }, "agent_store_files_gone"},
  };
  for (auto const& fault : faults) {
    fault.make();
    auto failed = point::probe_store(*store_);
    EXPECT_FALSE(failed.has_value()) << fault.name;
    if (!failed && fault.code != nullptr) {
      EXPECT_EQ(failed.error().code, fault.code) << fault.name;
    }
    fault.undo();
    EXPECT_EQ(point::probe_store(*store_).value_or(false), true) << fault.name;
  }
}

// The dispatcher's scan: each session's first unsent item, and only when that
// item is queued (a held or dispatching first item holds its session back).
TEST_F(QueueStoreTest, HeadsAreEachSessionsFirstItemWhenItIsQueued) {
  ASSERT_TRUE(enqueue("a", kQueueSession, "p"));
  ASSERT_TRUE(enqueue("b", kQueueSession, "q"));
  ASSERT_TRUE(enqueue("c", kQueueOther, "r"));
  auto heads = point::list_queue_heads(*store_);
  ASSERT_TRUE(heads.has_value());
  ASSERT_EQ(heads->size(), 2u);
  EXPECT_EQ(heads->at(0).id, "a");
  EXPECT_EQ(heads->at(0).prompt, "p");
  EXPECT_EQ(heads->at(0).workspace_id, std::optional<std::string>("w1"));
  EXPECT_EQ(heads->at(1).id, "c");
  EXPECT_EQ(heads->at(1).workspace_id, std::optional<std::string>("w2"));
  ASSERT_TRUE(point::hold_queued_input(*store_, kQueueOther, "c", 0).has_value());
  ASSERT_TRUE(point::mark_queue_item_dispatching(*store_, "a", 0).value_or(false));
  heads = point::list_queue_heads(*store_);
  ASSERT_TRUE(heads.has_value());
  EXPECT_TRUE(heads->empty()) << "b waits behind a, which is being dispatched";
}

TEST_F(QueueStoreTest, CleanupCandidatesLeaveLiveRunsOutAndMarkOnlyUnfinishedOnes) {
  insert_run(db(), "r-live", kQueueSession, "w1", "running", "pending");
  // One unfinished run a session: the store's index keeps it so.
  insert_session(db(), "third", "w3", 3);
  insert_run(db(), "r-stale", "third", "w3", "failed", "unknown");
  insert_run(db(), "r-done", kQueueOther, "w2", "completed", "cleaned");
  auto all = point::list_unfinished_cleanups(*store_);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 2u);
  auto candidates = point::list_cleanup_candidates(*store_, {"r-live"});
  ASSERT_TRUE(candidates.has_value());
  ASSERT_EQ(candidates->size(), 1u);
  EXPECT_EQ(candidates->at(0).run_id, "r-stale");
  EXPECT_EQ(candidates->at(0).workspace_id, std::optional<std::string>("w3"));
  auto marked = point::mark_cleanups_cleaned(*store_, {"r-stale", "r-done"}, 42);
  ASSERT_TRUE(marked.has_value());
  EXPECT_EQ(*marked, 1);
  EXPECT_EQ(count("SELECT cleanup_updated_at FROM runs WHERE id='r-stale'"), 42);
  EXPECT_EQ(count("SELECT cleanup_updated_at FROM runs WHERE id='r-done'"), 1);

  struct Pid {
    std::optional<std::string_view> json;
    std::optional<std::uint32_t> pid;
  };
  for (auto const& [json, pid] : std::vector<Pid>{{std::nullopt, std::nullopt},
                                                   {R"({"pid":17})", 17u},
                                                   {R"({"pid":4294967295})", 4294967295u},
                                                   {R"({"pid":4294967296})", std::nullopt},
                                                   {R"({"pid":-1})", std::nullopt},
                                                   {R"({"pid":"17"})", std::nullopt},
                                                   {"[17]", std::nullopt},
                                                   {"{", std::nullopt}}) {
    EXPECT_EQ(point::recorded_process_id(json), pid) << json.value_or("<null>");
  }
}

}  // namespace
}  // namespace agent_point_test
