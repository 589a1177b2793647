// The projection of run events into messages and run status, through the
// append: each table row seeds the run's messages, appends events and reads
// the messages (role:native_id:status:text, in ordinal order) and the run.
#include <gtest/gtest.h>

#include <functional>

#include "agent/point/content/content_store.hpp"
#include "agent/point/history/history_views.hpp"
#include "agent/point/records/projection.hpp"
#include "agent/point/records/run_events.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "unit/agent_point/run_store_support.hpp"

namespace {

using namespace agent_point_test;
namespace bj = boost::json;

class ProjectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = agent::point::open_agent_store(request_for(dir_.path(), recorder_));
    ASSERT_TRUE(opened.has_value()) << opened.error().code;
    store_ = *opened;
  }

  platform::sqlite::Database db() { return open_db(store_->paths.database); }

  // A fresh running run in its own session; gives its id.
  std::string fresh_run(std::string const& status = "running") {
    std::string const run = platform::crypto::uuid_v4();
    auto d = db();
    seed_run(d, run, status, 0, "cleaned", "s-" + run);
    seq_[run] = 0;
    return run;
  }

  void message(std::string const& run, std::string const& role, std::optional<std::string> native,
               std::string const& content, std::string const& status) {
    auto d = db();
    auto done = d.run("INSERT INTO messages(id,session_id,run_id,ordinal,role,native_id,content_json,status,created_at) "
                      "VALUES(?,?,?,(SELECT COALESCE(MAX(ordinal),0)+1 FROM messages WHERE session_id=?),?,?,?,?,1)",
                      platform::crypto::uuid_v4(), "s-" + run, run, "s-" + run, role, native, content, status);
    ASSERT_TRUE(done.has_value()) << done.error().details;
  }

  void events(std::string const& run, std::vector<std::string> const& items) {
    std::vector<std::pair<std::int64_t, std::string>> batch;
    for (auto const& item : items) batch.emplace_back(++seq_[run], item);
    auto answer = agent::point::append_run_event(*store_, run, batch_of(batch));
    ASSERT_TRUE(answer.has_value()) << answer.error().code << " " << answer.error().details;
  }

  // "role:native:status:text" per message of the run, by ordinal.
  std::vector<std::string> messages(std::string const& run) {
    auto d = db();
    auto rows = d.query_all(
        "SELECT role,COALESCE(native_id,'-'),status,COALESCE(json_extract(content_json,'$.text'),json_extract(content_json,'$.preview'),'') FROM messages "
        "WHERE run_id=? ORDER BY ordinal",
        run);
    EXPECT_TRUE(rows.has_value());
    std::vector<std::string> out;
    for (auto const& row : *rows) {
      std::string line;
      for (std::size_t i = 0; i < row.size(); ++i) {
        if (i) line += ':';
        if (auto const* t = std::get_if<std::string>(&row[i])) line += *t;
      }
      out.push_back(line);
    }
    return out;
  }

  bj::value content(std::string const& run, std::string const& role, std::size_t index = 0) {
    auto d = db();
    auto rows = d.query_all("SELECT content_json FROM messages WHERE run_id=? AND role=? ORDER BY ordinal", run, role);
    EXPECT_TRUE(rows.has_value() && rows->size() > index);
    if (!rows || rows->size() <= index) return nullptr;
    // A finished run's bulky contents sit in the content store.
    auto resolved = agent::point::resolve_content_ref(store_->paths.agent_dir, json(std::get<std::string>((*rows)[index][0])));
    EXPECT_TRUE(resolved.has_value());
    return resolved ? *resolved : bj::value(nullptr);
  }

  std::string run_status(std::string const& run) {
    auto d = db();
    return value<std::string>(d, "SELECT status FROM runs WHERE id='" + run + "'");
  }

  TempDir dir_;
  Recorder recorder_;
  std::shared_ptr<agent::point::PointStore> store_;
  std::map<std::string, std::int64_t> seq_;
};

std::string delta(std::string const& text, std::optional<std::string> native = std::nullopt) {
  std::string data = R"({"type":"text_delta","text":")" + text + "\"";
  if (native) data += R"(,"native_message_id":")" + *native + "\"";
  return adapter(data + "}");
}
//! A delta to one part of a message, optionally with content blocks.
std::string part_delta(std::string const& text, std::string const& native, std::string const& part,
                       std::string const& blocks = "") {
  return adapter(R"({"type":"text_delta","native_message_id":")" + native + R"(","native_part_id":")" + part +
                 R"(","text":")" + text + "\"" + (blocks.empty() ? "" : R"(,"content":)" + blocks) + "}");
}
std::string part_snapshot(std::string const& text, std::string const& native, std::string const& part) {
  return adapter(R"({"type":"message_snapshot","native_message_id":")" + native + R"(","native_part_id":")" + part +
                 R"(","text":")" + text + "\"}");
}
std::string snapshot(std::string const& text, std::string const& native) {
  return adapter(R"({"type":"message_snapshot","native_message_id":")" + native + R"(","text":")" + text + "\"}");
}
std::string reasoning(std::string const& item, std::string const& part, std::string const& phase, std::string const& text) {
  return adapter(R"({"type":"reasoning","native_item_id":")" + item + R"(","part":")" + part + R"(","phase":")" +
                 phase + R"(","text":")" + text + "\"}");
}

struct Row {
  char const* name;
  std::vector<std::string> events;
  std::vector<std::string> expected;
};


TEST_F(ProjectionTest, AssistantText) {
  std::vector<Row> const rows{
      {"an anonymous delta extends the streaming anonymous message, a snapshot adopts and completes it",
       {delta("Hel"), delta("lo"), snapshot("Hello", "m1")},
       {"assistant:m1:completed:Hello"}},
      {"a delta with an unknown native id starts its own message",
       {delta("a"), delta("b", "m2")},
       {"assistant:-:streaming:a", "assistant:m2:streaming:b"}},
      {"a delta with a known native id extends that message",
       {delta("b", "m2"), delta("c", "m2")},
       {"assistant:m2:streaming:bc"}},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.name);
    std::string const run = fresh_run();
    events(run, row.events);
    EXPECT_EQ(messages(run), row.expected);
  }
}

TEST_F(ProjectionTest, ReplaysUpdateTheSameMessageExceptAlwaysNewKinds) {
  std::vector<Row> const rows{
      {"file_changes", {adapter(R"({"type":"file_changes","native_item_id":"f","status":"applied","text":"x"})"),
                        adapter(R"({"type":"file_changes","native_item_id":"f","text":"y"})")},
       {"file_changes:f:unknown:y"}},
      {"reasoning snapshot", {reasoning("i", "0", "snapshot", "a"), reasoning("i", "0", "snapshot", "b")},
       {"reasoning:i:0:completed:b"}},
      {"usage", {adapter(R"({"type":"usage","scope":"turn","native_id":"u","input_tokens":1})"),
                 adapter(R"({"type":"usage","scope":"turn","native_id":"u","input_tokens":2})")},
       {"usage:turn:u:completed:"}},
      {"plan", {adapter(R"({"type":"plan_updated","text":"1"})"), adapter(R"({"type":"plan_updated","text":"2"})")},
       {"plan_updated:plan:completed:2"}},
      {"tool_started", {adapter(R"({"type":"tool_started","native_item_id":"t","command":"ls"})"),
                        adapter(R"({"type":"tool_started","native_item_id":"t"})")},
       {"tool:t:running:ls", "tool:t:running:tool"}},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.name);
    std::string const run = fresh_run();
    events(run, row.events);
    EXPECT_EQ(messages(run), row.expected);
  }
  std::string const run = fresh_run();
  events(run, {adapter(R"({"type":"diagnostic","level":"warn","message":"m"})"),
               adapter(R"({"type":"diagnostic","level":"warn","message":"m"})")});
  auto listed = messages(run);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_NE(listed[0], listed[1]) << "each diagnostic gets a key of its own";
}

TEST_F(ProjectionTest, Reasoning) {
  std::vector<Row> const rows{
      {"deltas append", {reasoning("i", "0", "delta", "ab"), reasoning("i", "0", "delta", "cd")},
       {"reasoning:i:0:streaming:abcd"}},
      {"a snapshot completes", {reasoning("i", "0", "delta", "ab"), reasoning("i", "0", "snapshot", "full")},
       {"reasoning:i:0:completed:full"}},
      {"part * completed closes every part of the item",
       {reasoning("i", "0", "delta", "a"), reasoning("i", "1", "delta", "b"), reasoning("j", "0", "delta", "c"),
        reasoning("i", "*", "completed", "")},
       {"reasoning:i:0:completed:a", "reasoning:i:1:completed:b", "reasoning:j:0:streaming:c"}},
      {"part * with another phase changes nothing",
       {reasoning("i", "0", "delta", "a"), reasoning("i", "*", "delta", "zzz")},
       {"reasoning:i:0:streaming:a"}},
      {"one part completed", {reasoning("i", "0", "delta", "a"), reasoning("i", "1", "delta", "b"),
                              reasoning("i", "1", "completed", "")},
       {"reasoning:i:0:streaming:a", "reasoning:i:1:completed:b"}},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.name);
    std::string const run = fresh_run();
    events(run, row.events);
    EXPECT_EQ(messages(run), row.expected);
  }
}

TEST_F(ProjectionTest, Tools) {
  std::string const started = adapter(R"({"type":"tool_started","native_item_id":"t","command":"ls"})");
  std::vector<Row> const rows{
      {"output deltas append", {started, adapter(R"({"type":"tool_output_delta","native_item_id":"t","text":"a"})"),
                                adapter(R"({"type":"tool_output_delta","native_item_id":"t","text":"b"})")},
       {"tool:t:running:ls"}},
      {"completion with a command", {started, adapter(R"({"type":"tool_completed","native_item_id":"t","command":"  ls -la ","status":"completed","output":"o","exit_code":2,"content":[{"type":"text","text":"x"}]})")},
       {"tool:t:completed:  ls -la "}},
      {"completion with a blank command keeps the text", {started, adapter(R"({"type":"tool_completed","native_item_id":"t","command":"  "})")},
       {"tool:t:running:ls"}},
      {"output of an unknown tool is dropped", {adapter(R"({"type":"tool_output_delta","native_item_id":"nobody","text":"a"})")},
       {}},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.name);
    std::string const run = fresh_run();
    events(run, row.events);
    EXPECT_EQ(messages(run), row.expected);
    if (std::string(row.name) == "output deltas append") {
      EXPECT_EQ(content(run, "tool").at("output"), "ab");
    } else if (std::string(row.name) == "completion with a command") {
      auto c = content(run, "tool");
      EXPECT_EQ(c.at("output"), "o");
      EXPECT_EQ(c.at("exit_code"), 2);
      EXPECT_EQ(platform::json::write(c.at("blocks")), R"([{"text":"x","type":"text"}])");
    } else if (std::string(row.name) == "completion with a blank command keeps the text") {
      auto c = content(run, "tool");
      EXPECT_TRUE(c.at("exit_code").is_null());
      EXPECT_FALSE(c.as_object().contains("output"));
    }
  }
}

TEST_F(ProjectionTest, RunStatus) {
  struct Case {
    char const* name;
    char const* start;
    std::vector<std::string> events;
    char const* status;
  };
  std::vector<Case> const cases{
      {"turn_started", "starting", {adapter(R"({"type":"turn_started"})")}, "running"},
      {"approval_requested", "running", {adapter(R"({"type":"approval_requested","request_id":"a"})")}, "awaiting_approval"},
      {"approval_resolved from awaiting", "awaiting_approval", {adapter(R"({"type":"approval_resolved","request_id":"a"})")}, "running"},
      {"approval_expired from awaiting", "awaiting_approval", {adapter(R"({"type":"approval_expired","request_id":"a"})")}, "running"},
      {"approval_resolved on a stopping run", "stopping", {adapter(R"({"type":"approval_resolved","request_id":"a"})")}, "stopping"},
      {"stopping", "running", {R"({"type":"stopping"})"}, "stopping"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    std::string const run = fresh_run(c.start);
    events(run, c.events);
    EXPECT_EQ(run_status(run), c.status);
  }
}

TEST_F(ProjectionTest, TurnStartedRecoveryBookkeeping) {
  // With a recovery attempt: accepted, its binding activated when the
  // revisions match, the run input left alone.
  std::string const run = fresh_run("starting");
  std::string const plain = fresh_run("starting");
  {
    auto d = db();
    exec(d, "INSERT INTO provider_bindings(id,session_id,provider,native_session_id,metadata_json,status,created_at,"
            "updated_at) VALUES('b-new','s-" + run + "','codex','n','{}','pending',1,1);"
            "INSERT INTO recovery_attempts(run_id,new_binding_id,reason,status,source_event_id,before_ordinal,"
            "delivery_state,created_at,updated_at) VALUES('" + run + "','b-new','r','prepared',1,1,'sent',1,1);"
            "UPDATE sessions SET context_reason='x' WHERE id='s-" + run + "';");
    for (auto const& r : {run, plain}) {
      message(r, "user", std::nullopt, R"({"text":"hi"})", "completed");
      exec(d, "INSERT INTO run_inputs(run_id,user_message_id,policy_version,prepared_input_json,input_digest,"
              "delivery_state) SELECT '" + r + "',id,'v','{}','d','sent' FROM messages WHERE run_id='" + r + "'");
    }
  }
  events(run, {adapter(R"({"type":"turn_started"})")});
  events(plain, {adapter(R"({"type":"turn_started"})")});
  auto d = db();
  EXPECT_EQ(value<std::string>(d, "SELECT status||'/'||delivery_state FROM recovery_attempts"), "accepted/acknowledged");
  EXPECT_EQ(value<std::string>(d, "SELECT status FROM provider_bindings WHERE id='b-new'"), "active");
  EXPECT_EQ(value(d, "SELECT context_reason IS NULL FROM sessions WHERE id='s-" + run + "'"), 1);
  EXPECT_EQ(value<std::string>(d, "SELECT delivery_state FROM run_inputs WHERE run_id='" + run + "'"), "sent");
  EXPECT_EQ(value<std::string>(d, "SELECT delivery_state FROM run_inputs WHERE run_id='" + plain + "'"), "acknowledged");
}

TEST_F(ProjectionTest, TurnStartedLeavesTheBindingWhenTheSessionMovedOn) {
  std::string const run = fresh_run("starting");
  auto d = db();
  exec(d, "INSERT INTO provider_bindings(id,session_id,provider,native_session_id,metadata_json,status,created_at,"
          "updated_at) VALUES('b-new','s-" + run + "','codex','n','{}','pending',1,1);"
          "INSERT INTO recovery_attempts(run_id,new_binding_id,reason,status,source_event_id,before_ordinal,"
          "created_at,updated_at) VALUES('" + run + "','b-new','r','prepared',1,1,1,1);"
          "UPDATE sessions SET provider_revision=1,context_reason='x' WHERE id='s-" + run + "';");
  events(run, {adapter(R"({"type":"turn_started"})")});
  EXPECT_EQ(value<std::string>(d, "SELECT status FROM provider_bindings WHERE id='b-new'"), "pending");
  EXPECT_EQ(value<std::string>(d, "SELECT context_reason FROM sessions WHERE id='s-" + run + "'"), "x");
}

TEST_F(ProjectionTest, Finishing) {
  struct Case {
    char const* name;
    std::string event;
    char const* status;
    char const* messages_after;
    char const* error_json;
    char const* cleanup;
  };
  std::vector<Case> const cases{
      {"no status", R"({"type":"finished"})", "failed", "interrupted", "null", "unknown"},
      {"completed", R"({"type":"finished","status":"completed","cleanup_confirmed":true})", "completed", "completed",
       "null", "cleaned"},
      {"error from the outcome's run", R"({"type":"finished","status":"failed","error":null,"outcome":{"run":{"error":{"code":"a"}},"error":{"code":"b"}}})",
       "failed", "interrupted", R"({"code":"a"})", "unknown"},
      {"error from the outcome", R"({"type":"finished","status":"provider_failed","outcome":{"error":{"code":"b","phase":"p"}}})",
       "provider_failed", "interrupted", R"({"code":"b","phase":"p"})", "unknown"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    std::string const run = fresh_run();
    message(run, "assistant", std::nullopt, R"({"text":"a"})", "streaming");
    message(run, "tool", "t", R"({"text":"ls"})", "running");
    message(run, "assistant", "done", R"({"text":"b"})", "completed");
    {
      auto d = db();
      exec(d, "INSERT INTO recovery_attempts(run_id,reason,status,source_event_id,before_ordinal,created_at,updated_at) "
              "VALUES('" + run + "','r','prepared',1,1,1,1)");
    }
    events(run, {c.event});
    auto d = db();
    EXPECT_EQ(value<std::string>(d, "SELECT status||'/'||error_json||'/'||cleanup_status FROM runs WHERE id='" + run + "'"),
              std::string(c.status) + "/" + c.error_json + "/" + c.cleanup);
    EXPECT_EQ(value<std::string>(d, "SELECT group_concat(status) FROM (SELECT status FROM messages WHERE run_id='" + run +
                                        "' ORDER BY ordinal)"),
              std::string(c.messages_after) + "," + c.messages_after + ",completed");
    EXPECT_EQ(value<std::string>(d, "SELECT status||'/'||error_json FROM recovery_attempts WHERE run_id='" + run + "'"),
              std::string("failed/") + c.error_json);
    EXPECT_EQ(value(d, "SELECT finished_at IS NOT NULL AND cleanup_updated_at=finished_at FROM runs WHERE id='" + run + "'"),
              1);
  }
}

TEST_F(ProjectionTest, FailureDiagnosticAndSteering) {
  std::string const run = fresh_run();
  events(run, {R"({"type":"steering","status":"accepted","request_id":"q1","prompt":"go left"})",
               R"({"type":"steering","status":"queued","request_id":"q2","prompt":"ignored"})",
               R"({"type":"finished","status":"failed","diagnostics":{"text":"boom","provider":"codex","phase":"spawn","stderr_bytes":4,"truncated":false}})"});
  EXPECT_EQ(messages(run), (std::vector<std::string>{"user:q1:completed:go left", "diagnostic:failure:failed:boom"}));
  EXPECT_EQ(platform::json::write(content(run, "user")), R"({"schema_version":1,"text":"go left","guidance":true})");
  EXPECT_EQ(platform::json::write(content(run, "diagnostic")),
            R"({"error_code":null,"exit_status":null,"phase":"spawn","provider":"codex","schema_version":1,"stderr_bytes":4,"text":"boom","truncated":false})");

  std::string const quiet = fresh_run();
  events(quiet, {R"({"type":"finished","diagnostics":{"text":""}})"});
  EXPECT_TRUE(messages(quiet).empty());
}

TEST_F(ProjectionTest, OrdinalsAndTheAsyncQuestionStamp) {
  // Two runs of one session, one after the other, share its ordinals.
  std::string const first = platform::crypto::uuid_v4();
  std::string const second = platform::crypto::uuid_v4();
  {
    auto d = db();
    seed_run(d, first, "running", 0, "cleaned", "shared");
  }
  seq_[first] = 0;
  seq_[second] = 0;
  events(first, {delta("a", "m1"), R"({"type":"finished","status":"completed","cleanup_confirmed":true})"});
  {
    auto d = db();
    seed_run(d, second, "running", 0, "cleaned", "shared", "p2");
    exec(d, "UPDATE sessions SET provider_revision=4 WHERE id='shared'; UPDATE runs SET provider_revision=4");
  }
  events(second, {delta("b", "m2"), delta("c", "m3")});
  auto d = db();
  EXPECT_EQ(value<std::string>(d, "SELECT group_concat(native_id||'='||ordinal) FROM (SELECT * FROM messages ORDER BY ordinal)"),
            "m1=1,m2=2,m3=3");

  std::string const question =
      adapter(R"({"type":"message_snapshot","native_message_id":"m2","text":"q","content":[{"type":"async_question","questions":[]}]})");
  events(second, {question});
  EXPECT_EQ(content(second, "assistant").at("_async_question_revision"), 4);
  EXPECT_FALSE(content(second, "assistant", 1).as_object().contains("_async_question_revision"));
  exec(d, "UPDATE sessions SET provider_revision=9");
  events(second, {question});
  EXPECT_EQ(content(second, "assistant").at("_async_question_revision"), 4) << "a later update keeps the stamp";
}

// The run's assistant-text cache keeps the message between appends; every
// table row appends the same batches to a run without it and to one with it
// and compares the messages as a reader finds them (role, native id, status,
// content), the rows that lag brought up to date first as readers do.
TEST_F(ProjectionTest, AssistantTextThroughTheRunsCacheIsStoredAsWithout) {
  std::string const question_delta = adapter(
      R"({"type":"text_delta","native_message_id":"m1","text":"?","content":[{"type":"async_question","questions":[]}]})");
  std::string const tool_started = adapter(R"({"type":"tool_started","native_item_id":"t1","command":"ls"})");
  std::string const broken_output = adapter(R"({"type":"tool_output_delta","native_item_id":"broken","text":"o"})");
  std::string const media =
      adapter(R"({"type":"media","native_item_id":"m1","content":[{"type":"text","text":"pic"}]})");
  std::string const finished = R"({"type":"finished","status":"completed","cleanup_confirmed":true})";
  struct Case {
    char const* name;
    //! Seeds a tool whose stored content does not parse, so that its output
    //! fails a batch (the run's end reads every message: no end with it).
    bool broken_tool;
    //! Batches in order; a batch whose first entry is "!fail" must fail.
    std::vector<std::vector<std::string>> batches;
    //! When set, the content of a streaming assistant message "m9" seeded
    //! before the batches.
    char const* seeded_assistant = nullptr;
  };
  // A text the cache lets go while it writes the row, and takes back after:
  // deltas that fill one batch past that size, each small enough for the
  // journal.
  auto const large = [](std::string const& native) {
    std::size_t const piece = agent::point::kJournalPayloadMax / 2;
    std::vector<std::string> batch;
    for (std::size_t size = 0; size <= agent::point::AssistantTextCache::kSetAsideTextBytes; size += piece) {
      batch.push_back(part_delta(std::string(piece, 'x'), native, "0"));
    }
    return batch;
  };
  std::vector<Case> const cases{
      {"an anonymous stream over several batches, adopted and completed by a snapshot", false,
       {{delta("He")}, {delta("l"), delta("l")}, {delta("o"), snapshot("Hello", "m1")}, {delta("!", "m1")},
        {delta("next")}}},
      {"a native id that matches nothing starts a message beside the anonymous one", false,
       {{delta("a")}, {delta("b", "m2")}, {delta("c")}, {delta("d", "m2"), delta("e", "m3")}, {delta("f", "m2")}}},
      {"other kinds between deltas, media rewriting the streamed row, the question stamp", false,
       {{delta("a", "m1"), tool_started, delta("b", "m1"), reasoning("r", "0", "delta", "think")},
        {question_delta, delta("c", "m1")},
        {media, delta("d", "m1")},
        {delta("e", "m1"), finished}}},
      {"a batch that rolls back after its deltas were applied", true,
       {{delta("a")}, {"!fail", delta("b"), broken_output}, {delta("c")}, {delta("d")}}},
      {"a streamed message taken up again after snapshots of others", false,
       {{delta("a", "m1"), snapshot("s0", "s0"), delta("b", "m1")},
        {snapshot("s1", "s1")},
        {delta("c", "m1"), snapshot("s2", "s2"), snapshot("s2!", "s2"), delta("d", "m1")},
        {delta("x"), delta("e", "m1"), delta("y")},
        {delta("f", "m1"), finished}}},
      {"deltas to the last part, then to a part that sorts before it and to one that does not sort", false,
       {{part_delta("a", "m1", "0"), part_delta("b", "m1", "0")},
        {part_delta("c", "m1", "2"), part_delta("d", "m1", "2"), part_delta("e", "m1", "1")},
        {part_delta("f", "m1", "2"), part_delta("g", "m1", "x"), part_delta("h", "m1", "x")},
        {part_delta("i", "m1", "2")}}},
      {"part deltas among plain deltas, blocks, a part snapshot and a set-aside message", false,
       {{part_delta("a", "m1", "0"), delta("p", "m1"), part_delta("b", "m1", "0")},
        {part_delta("c", "m1", "0", R"([{"type":"async_question","questions":[]}])"), part_delta("d", "m1", "0")},
        {part_delta("e", "m2", "0"), snapshot("s0", "s0"), part_delta("f", "m2", "0")},
        {part_snapshot("whole", "m2", "0"), part_delta("g", "m2", "0"), part_delta("h", "m2", "1")},
        {part_delta("i", "m2", "1"), finished}}},
      {"a large one-part message over batches, then a byte that the writer escapes", false,
       {large("m1"),
        {part_delta("a", "m1", "0"), part_delta("b", "m1", "0")},
        large("m1"),
        {part_delta("q\\\"", "m1", "0")},
        {part_delta("c", "m1", "0"), finished}}},
      {"a large message with a member that is written after its text", false,
       {large("m9"), {part_delta("a", "m9", "0")}, {part_delta("b", "m9", "0")}},
       R"({"schema_version":1,"text":"","zz":1})"},
      {"a rollback of part deltas", true,
       {{part_delta("a", "m1", "0")}, {"!fail", part_delta("b", "m1", "0"), broken_output}, {part_delta("c", "m1", "0")},
        {part_delta("d", "m1", "1")}}},
      {"a streamed message taken up again after several snapshots of others in a row", false,
       {{delta("a", "m1"), snapshot("s0", "s0"), snapshot("s1", "s1"), snapshot("s2", "s2")},
        {delta("b", "m1"), snapshot("s3", "s3")},
        {snapshot("s4", "s4"), snapshot("s3!", "s3"), delta("c", "m1")},
        {delta("d", "m1"), finished}}},
      {"a rollback after text its row lacks: the row gets it back", true,
       {{delta(std::string(64, 'a'))}, {delta("b")}, {"!fail", delta("c"), broken_output}, {delta("d")},
        {delta("e")}}},
      {"a rollback after part text its row lacks, the message set aside in the failed batch", true,
       {{part_delta(std::string(64, 'a'), "m1", "0")}, {part_delta("b", "m1", "0")},
        {"!fail", part_delta("c", "m1", "0"), snapshot("s0", "s0"), broken_output}, {part_delta("d", "m1", "0")}}},
      {"tool output kept between batches, a rollback after output its row lacks, the tool completed", true,
       {{tool_started, adapter(R"({"type":"tool_output_delta","native_item_id":"t1","text":")" + std::string(64, 'o') +
                               "\"}")},
        {adapter(R"({"type":"tool_output_delta","native_item_id":"t1","text":"p"})")},
        {"!fail", adapter(R"({"type":"tool_output_delta","native_item_id":"t1","text":"q"})"), broken_output},
        {adapter(R"({"type":"tool_output_delta","native_item_id":"t1","text":"r","status":"streaming"})")},
        {adapter(R"({"type":"tool_output_delta","native_item_id":"t1","text":"s"})"),
         adapter(R"({"type":"tool_completed","native_item_id":"t1","exit_code":0,"status":"completed"})")}}},
      {"a replayed tool start takes the output from the tool held before", false,
       {{tool_started, adapter(R"({"type":"tool_output_delta","native_item_id":"t1","text":")" + std::string(64, 'o') +
                               "\"}")},
        {adapter(R"({"type":"tool_output_delta","native_item_id":"t1","text":"p"})"), tool_started,
         adapter(R"({"type":"tool_output_delta","native_item_id":"t1","text":"q"})")},
        {adapter(R"({"type":"tool_output_delta","native_item_id":"t1","text":"r"})"), finished}}},
      {"a rollback after the streamed message was set aside", true,
       {{delta("a", "m1"), snapshot("s0", "s0")}, {"!fail", delta("b", "m1"), broken_output}, {delta("c", "m1")},
        {snapshot("s1", "s1"), delta("d", "m1")}}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    std::string const plain = fresh_run();
    std::string const cached = fresh_run();
    agent::point::AssistantTextCache cache;
    if (c.broken_tool) {
      for (auto const& run : {plain, cached}) message(run, "tool", "broken", "not json", "running");
    }
    if (c.seeded_assistant != nullptr) {
      for (auto const& run : {plain, cached}) message(run, "assistant", "m9", c.seeded_assistant, "streaming");
    }
    for (auto const& batch : c.batches) {
      bool const must_fail = !batch.empty() && batch.front() == "!fail";
      std::vector<std::string> const items(batch.begin() + (must_fail ? 1 : 0), batch.end());
      for (auto const& run : {plain, cached}) {
        std::vector<std::pair<std::int64_t, std::string>> numbered;
        for (auto const& item : items) numbered.emplace_back(seq_[run] + 1 + static_cast<std::int64_t>(numbered.size()), item);
        auto answer = agent::point::append_run_event(*store_, run, batch_of(numbered),
                                                     run == cached ? &cache : nullptr);
        ASSERT_EQ(answer.has_value(), !must_fail) << (answer ? "" : answer.error().code);
        if (answer) seq_[run] += static_cast<std::int64_t>(items.size());
      }
      ASSERT_TRUE(agent::point::write_lagging_rows(*store_, cache).has_value());
      auto stored = [&](std::string const& run) {
        auto d = db();
        return value<std::string>(d,
                                  "SELECT group_concat(role||'|'||COALESCE(native_id,'-')||'|'||status||'|'||"
                                  "content_json,char(10)) FROM (SELECT * FROM messages WHERE run_id='" +
                                      run + "' ORDER BY ordinal)");
      };
      EXPECT_EQ(stored(cached), stored(plain));
    }
  }
}

// Text a rolled-back batch left out of a row is added back once, also when
// the next batch lets every held row go (media, the run's end) and no reader
// brought the row up to date in between.
TEST_F(ProjectionTest, ARowLeftShortByARollbackGetsItsTextBackOnce) {
  std::string const broken_output = adapter(R"({"type":"tool_output_delta","native_item_id":"broken","text":"o"})");
  std::string const media =
      adapter(R"({"type":"media","native_item_id":"p1","content":[{"type":"text","text":"pic"}]})");
  struct Case {
    char const* name;
    std::vector<std::string> last;
  };
  for (auto const& c : {Case{"media next", {media}}, Case{"media with a delta next", {delta("d", "m1"), media}}}) {
    SCOPED_TRACE(c.name);
    std::string const plain = fresh_run();
    std::string const cached = fresh_run();
    agent::point::AssistantTextCache cache;
    for (auto const& run : {plain, cached}) message(run, "tool", "broken", "not json", "running");
    std::vector<std::vector<std::string>> const batches{
        {delta(std::string(64, 'a'), "m1")}, {delta("b", "m1")}, {"!fail", delta("c", "m1"), broken_output}, c.last};
    for (auto const& batch : batches) {
      bool const must_fail = batch.front() == "!fail";
      std::vector<std::string> const items(batch.begin() + (must_fail ? 1 : 0), batch.end());
      for (auto const& run : {plain, cached}) {
        std::vector<std::pair<std::int64_t, std::string>> numbered;
        for (auto const& item : items) numbered.emplace_back(seq_[run] + 1 + static_cast<std::int64_t>(numbered.size()), item);
        auto answer =
            agent::point::append_run_event(*store_, run, batch_of(numbered), run == cached ? &cache : nullptr);
        ASSERT_EQ(answer.has_value(), !must_fail) << (answer ? "" : answer.error().code);
        if (answer) seq_[run] += static_cast<std::int64_t>(items.size());
      }
    }
    ASSERT_TRUE(agent::point::write_lagging_rows(*store_, cache).has_value());
    auto assistant = [&](std::string const& run) {
      auto d = db();
      return value<std::string>(d,
                                "SELECT group_concat(COALESCE(native_id,'-')||'|'||status||'|'||content_json,char(10)) "
                                "FROM (SELECT * FROM messages WHERE run_id='" +
                                    run + "' AND role='assistant' ORDER BY ordinal)");
    };
    EXPECT_EQ(assistant(cached), assistant(plain));
  }
}

// A streamed message with bursts of snapshots of other messages among its
// deltas (a program that talks a lot) stays with the run: the cache takes it
// up again after each burst instead of reading its row, which for a message
// of many megabytes held it three times at once.
TEST_F(ProjectionTest, AStreamedMessageOutlastsBurstsOfSnapshotsInTheRunsCache) {
  std::string const run = fresh_run();
  agent::point::AssistantTextCache cache;
  std::vector<std::vector<std::string>> const batches{
      {delta("a", "m1"), snapshot("s0", "s0"), snapshot("s1", "s1"), snapshot("s2", "s2")},
      {snapshot("s3", "s3")},
      {delta("b", "m1"), snapshot("s4", "s4"), snapshot("s4!", "s4"), snapshot("s5", "s5")},
  };
  for (auto const& batch : batches) {
    std::vector<std::pair<std::int64_t, std::string>> numbered;
    for (auto const& item : batch) numbered.emplace_back(++seq_[run], item);
    auto answer = agent::point::append_run_event(*store_, run, batch_of(numbered), &cache);
    ASSERT_TRUE(answer.has_value()) << answer.error().code;
    ASSERT_TRUE(cache.parked.has_value());
    EXPECT_EQ(cache.parked->native_id, std::optional<std::string>("m1"));
    EXPECT_EQ(cache.parked->status, "streaming");
  }
  ASSERT_TRUE(agent::point::write_lagging_rows(*store_, cache).has_value());
  events(run, {delta("c", "m1")});
  EXPECT_EQ(messages(run), (std::vector<std::string>{"assistant:m1:streaming:abc", "assistant:s0:completed:s0",
                                                     "assistant:s1:completed:s1", "assistant:s2:completed:s2",
                                                     "assistant:s3:completed:s3", "assistant:s4:completed:s4!",
                                                     "assistant:s5:completed:s5"}));
}

// A message of 4 MiB streamed as 1,024 deltas of 4 KiB, one per batch,
// through the run's cache: the bytes written for its row stay within 4 times
// its final size (measured by triggers that add up the length of
// content_json at every insert and update of the row; checked after every
// batch, so a write per batch fails within the first dozen, a write for
// every fixed amount of text up to 512 KiB before the end, and so does a
// row rewritten once a quarter or less of its text lags), what is stored at
// the end is the content every batch would have written (built here
// independently), and a read of the message in the middle of the stream sees
// every delta appended before it, also while the row lags. The size is past
// kSetAsideTextBytes, so that several writes take the way of a large text.
TEST_F(ProjectionTest, AStreamedMessageCostsWritesInProportionToItsSize) {
  {
    auto d = db();
    ASSERT_TRUE(d.exec("CREATE TABLE row_writes(id TEXT, bytes INTEGER);"
                       "CREATE TRIGGER row_inserted AFTER INSERT ON messages BEGIN INSERT INTO row_writes "
                       "VALUES(new.id,length(CAST(new.content_json AS BLOB))); END;"
                       "CREATE TRIGGER row_updated AFTER UPDATE OF content_json ON messages BEGIN INSERT INTO "
                       "row_writes VALUES(new.id,length(CAST(new.content_json AS BLOB))); END;")
                    .has_value());
  }
  // A thousand journal syncs say nothing here.
  store_->env.sync_files = false;
  constexpr int kDeltas = 1024;
  constexpr std::size_t kDeltaBytes = 4096;
  static_assert(kDeltas * kDeltaBytes >= 4 * agent::point::AssistantTextCache::kSetAsideTextBytes);
  // The stream that is read while it grows goes in deltas of 1 KiB.
  constexpr std::size_t kReadDeltaBytes = 1024;
  auto chunk = [](int i, std::size_t size) {
    std::string text(size, 'a');
    for (std::size_t k = 0; k < text.size(); ++k) text[k] = static_cast<char>('a' + (i + k) % 26);
    return text;
  };
  auto output = [](std::string const& text) {
    return adapter(R"({"type":"tool_output_delta","native_item_id":"t1","text":")" + text + "\"}");
  };
  struct Case {
    char const* name;
    char const* role;
    char const* member;  // what grows
    std::vector<std::string> start;
    std::function<std::string(std::string const&)> delta;
    std::vector<std::string> end;
    std::function<std::string(std::string const&)> expected;
  };
  std::vector<Case> const cases{
      {"an answer in part deltas", "assistant", "text", {},
       [](std::string const& t) { return part_delta(t, "m1", "0"); },
       {R"({"type":"finished","status":"completed","cleanup_confirmed":true})"},
       [](std::string const& all) { return R"({"parts":[{"id":"0","text":")" + all + R"("}],"text":")" + all + "\"}"; }},
      {"an answer in plain deltas", "assistant", "text", {},
       [](std::string const& t) { return delta(t, "m1"); },
       {R"({"type":"finished","status":"completed","cleanup_confirmed":true})"},
       [](std::string const& all) { return R"({"text":")" + all + "\"}"; }},
      {"a command's output", "tool", "output",
       {adapter(R"({"type":"tool_started","native_item_id":"t1","command":"make"})")}, output,
       {adapter(R"({"type":"tool_completed","native_item_id":"t1","exit_code":0,"status":"completed"})"),
        R"({"type":"finished","status":"completed","cleanup_confirmed":true})"},
       [](std::string const& all) {
         return R"({"exit_code":0,"output":")" + all + R"(","schema_version":1,"text":"make"})";
       }},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // One stream with no reader: what its writes cost and what it stores.
    {
      std::string const run = fresh_run();
      agent::point::AssistantTextCache cache;
      auto append = [&](std::vector<std::string> const& items) {
        std::vector<std::pair<std::int64_t, std::string>> numbered;
        for (auto const& item : items) numbered.emplace_back(++seq_[run], item);
        auto answer = agent::point::append_run_event(*store_, run, batch_of(numbered), &cache);
        ASSERT_TRUE(answer.has_value()) << answer.error().code << " " << answer.error().details;
      };
      if (!c.start.empty()) append(c.start);
      // The row's size for a text of n bytes: fixed + per_byte * n (a
      // message in parts holds its text twice).
      auto const fixed = static_cast<std::int64_t>(c.expected("").size());
      auto const per_byte = static_cast<std::int64_t>(c.expected("x").size()) - fixed;
      std::string all;
      std::string id;
      auto d = db();
      for (int i = 0; i < kDeltas; ++i) {
        std::string const text = chunk(i, kDeltaBytes);
        all += text;
        append({c.delta(text)});
        if (id.empty()) {
          id = value<std::string>(d, "SELECT id FROM messages WHERE run_id='" + run + "' AND role='" + c.role + "'");
        }
        auto const written = value(d, "SELECT COALESCE(SUM(bytes),0) FROM row_writes WHERE id='" + id + "'");
        auto const size = fixed + per_byte * static_cast<std::int64_t>(all.size());
        ASSERT_LE(written, 4 * size) << "after " << i + 1 << " deltas";
      }
      append(c.end);
      std::string const stored = platform::json::write_sorted(content(run, c.role));
      EXPECT_TRUE(stored == c.expected(all)) << "stored " << stored.size() << " bytes";
      auto const written = value(d, "SELECT SUM(bytes) FROM row_writes WHERE id='" + id + "'");
      EXPECT_LE(written, 4 * static_cast<std::int64_t>(stored.size()))
          << value<std::string>(d, "SELECT group_concat(bytes) FROM row_writes WHERE id='" + id + "'");
    }
    // Another, read while it streams: every read sees all appended before it.
    {
      std::string const run = fresh_run();
      agent::point::AssistantTextCache cache;
      auto append = [&](std::vector<std::string> const& items) {
        std::vector<std::pair<std::int64_t, std::string>> numbered;
        for (auto const& item : items) numbered.emplace_back(++seq_[run], item);
        auto answer = agent::point::append_run_event(*store_, run, batch_of(numbered), &cache);
        ASSERT_TRUE(answer.has_value()) << answer.error().code << " " << answer.error().details;
      };
      if (!c.start.empty()) append(c.start);
      std::string all;
      int lagging_reads = 0;
      for (int i = 0; i < 400; ++i) {
        std::string const text = chunk(i, kReadDeltaBytes);
        all += text;
        append({c.delta(text)});
        if (i % 7 != 3) continue;
        auto d = db();
        auto const id =
            value<std::string>(d, "SELECT id FROM messages WHERE run_id='" + run + "' AND role='" + c.role + "'");
        auto const held = value(d, "SELECT length(json_extract(content_json,'$." + std::string(c.member) +
                                       "')) FROM messages WHERE id='" + id + "'");
        if (held < static_cast<std::int64_t>(all.size())) ++lagging_reads;
        auto read = agent::point::read_message_content(*store_, "s-" + run, id);
        ASSERT_TRUE(read.has_value()) << read.error().code;
        auto const* seen = read->at("content").as_object().if_contains(c.member);
        ASSERT_NE(seen, nullptr);
        ASSERT_EQ(seen->as_string().size(), all.size()) << "read after " << i + 1 << " deltas";
        EXPECT_TRUE(seen->as_string() == all);
      }
      EXPECT_GT(lagging_reads, 0) << "no read found its row behind";
    }
  }
}

// The time bound: a row that lags is written by the first batch a second or
// more after it began to lag, not before.
TEST_F(ProjectionTest, ARowLagsAtMostASecondOfBatches) {
  struct Case {
    char const* name;
    std::int64_t wait_ms;
    bool written;
  };
  for (auto const& c : {Case{"just under the bound", 999, false}, Case{"the bound", 1000, true}}) {
    SCOPED_TRACE(c.name);
    std::string const run = fresh_run();
    agent::point::AssistantTextCache cache;
    auto append = [&](std::string const& item) {
      auto answer = agent::point::append_run_event(*store_, run, batch_of({{++seq_[run], item}}), &cache);
      ASSERT_TRUE(answer.has_value()) << answer.error().code;
    };
    auto stored = [&] { return messages(run).at(0); };
    append(delta(std::string(100, 'a'), "m1"));
    append(delta("b", "m1"));
    EXPECT_EQ(stored(), "assistant:m1:streaming:" + std::string(100, 'a')) << "the row lags";
    *recorder_.now += std::chrono::milliseconds(c.wait_ms);
    append(delta("c", "m1"));
    EXPECT_EQ(stored(), "assistant:m1:streaming:" + std::string(100, 'a') + (c.written ? "bc" : ""));
    *recorder_.now -= std::chrono::milliseconds(c.wait_ms);
  }
}

}  // namespace
