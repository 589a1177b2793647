// What a run's preparation keeps in the store: the provider binding of the
// started session, the delivery record of what was handed over, the
// recovery attempt of a rebuild, the recorded transcript it reads, the
// rebuild decision and the developer simulation of a lost native session.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/point/records/run_context.hpp"
#include "agent/point/records/runs.hpp"
#include "agent/point/records/sessions.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "unit/agent_point/run_store_support.hpp"
#include "unit/agent_point/support.hpp"
#include "support/text.hpp"

namespace agent_point_test {
namespace {

namespace point = agent::point;

constexpr char const* kSecondRun = "66666666-6666-4666-8666-666666666666";

class RunContextTest : public ::testing::Test {
 public:
  void SetUp() override {
    dir_ = std::make_unique<TempDir>();
    auto opened = point::open_agent_store(request_for(dir_->path(), recorder_));
    ASSERT_TRUE(opened.has_value()) << opened.error().code << " " << opened.error().details;
    store_ = *opened;
    sql("INSERT INTO sessions(id,project_id,provider,title,cwd,ordinal,created_at,updated_at) "
        "VALUES('" + std::string(kSession) + "','p1','claude_code','t','/w',1,1,1)");
  }
  void TearDown() override {
    store_.reset();
    dir_.reset();
  }
  //! A fresh store in a fresh folder, for the next row of a table.
  void fresh() {
    TearDown();
    SetUp();
  }

  platform::sqlite::Database db() { return open_db(store_->paths.database); }

  void sql(std::string const& statement) {
    auto d = db();
    auto done = d.run(statement);
    ASSERT_TRUE(done.has_value()) << statement << ": " << done.error().details;
  }
  std::string text(std::string const& query) {
    auto d = db();
    auto value = d.query_value<std::string>(query);
    EXPECT_TRUE(value.has_value()) << query;
    return value ? *value : std::string("<none>");
  }
  std::int64_t number(std::string const& query) {
    auto d = db();
    auto value = d.query_value<std::int64_t>(query);
    EXPECT_TRUE(value.has_value()) << query;
    return value ? *value : -1;
  }

  //! A run of the session with its user message; an earlier run of the
  //! session is completed first (one live run per session).
  void start(std::string const& run_id, std::string const& prompt, std::vector<std::string> attachments = {},
             std::optional<boost::json::value> command = std::nullopt) {
    sql("UPDATE runs SET status='completed' WHERE status='starting'");
    point::NewRun r;
    r.run_id = run_id;
    r.session_id = kSession;
    r.request_id = platform::crypto::uuid_v4();
    r.prompt = prompt;
    r.attachment_ids = std::move(attachments);
    r.command = std::move(command);
    auto created = point::create_run(*store_, r);
    ASSERT_TRUE(created.has_value()) << created.error().code << " " << created.error().details;
  }

  //! A message of `run_id` on its turn (so on the run's branch).
  void message(std::string const& run_id, std::string const& id, std::string const& role,
               std::string const& content) {
    auto d = db();
    auto done = d.run(
        "INSERT INTO messages(id,session_id,run_id,ordinal,role,content_json,status,created_at,turn_id) "
        "VALUES(?,?,?,(SELECT MAX(ordinal)+1 FROM messages),?,?,'completed',1,(SELECT turn_id FROM runs WHERE id=?))",
        id, kSession, run_id, role, content, run_id);
    ASSERT_TRUE(done.has_value()) << done.error().details;
  }

  void attach(std::string const& id, std::string const& bytes, std::string const& mime) {
    std::filesystem::create_directories(store_->paths.attachments);
    std::ofstream(store_->paths.attachments / id, std::ios::binary) << bytes;
    auto d = db();
    auto done = d.run("INSERT INTO attachments VALUES(?,?,'a',?,?,?,1)", id, kSession, mime,
                      static_cast<std::int64_t>(bytes.size()), platform::crypto::sha256_hex(bytes));
    ASSERT_TRUE(done.has_value()) << done.error().details;
  }

  std::string binding_rows() {
    return text(
        "SELECT COALESCE(group_concat(native_session_id||':'||status||':'||metadata_json,' '),'') FROM (SELECT * "
        "FROM provider_bindings ORDER BY created_at,rowid)");
  }

  std::unique_ptr<TempDir> dir_;
  Recorder recorder_;
  std::shared_ptr<point::PointStore> store_;
};

// ---- provider bindings -----------------------------------------------------------------

TEST_F(RunContextTest, ABindingIsCurrentOnlyWhileTheConversationHasNotMovedOn) {
  struct Case {
    char const* label;
    char const* provider;
    //! Applied to the session after the run was created.
    char const* change;
    char const* bindings;
  };
  Case const cases[] = {
      {"unchanged", "claude_code", "", "n1:active:{}"},
      {"provider switched", "claude_code",
       "UPDATE sessions SET provider='codex',provider_revision=provider_revision+1,context_reason='provider_switch'",
       "n1:superseded:{}"},
      {"codex bound to a project", "codex",
       "UPDATE sessions SET scope='workspace',provider_revision=provider_revision+1,context_reason='workspace_bound'",
       "n1:active:{}"},
      {"claude bound to a project", "claude_code",
       "UPDATE sessions SET scope='workspace',provider_revision=provider_revision+1,context_reason='workspace_bound'",
       "n1:superseded:{}"},
      {"codex bound with another model", "codex",
       "UPDATE sessions SET scope='workspace',model='other',provider_revision=provider_revision+1,"
       "context_reason='workspace_bound'",
       "n1:superseded:{}"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.label);
    fresh();
    sql(std::string("UPDATE sessions SET scope='unbound',provider='") + c.provider + "'");
    start(kRun, "hi");
    ASSERT_EQ(text(std::string("SELECT scope||provider FROM runs WHERE id='") + kRun + "'"),
              std::string("unbound") + c.provider);
    if (*c.change != '\0') sql(c.change);
    ASSERT_TRUE(point::record_provider_binding(*store_, kRun, "n1", 77).has_value());
    EXPECT_EQ(binding_rows(), c.bindings);
    // The run names its own binding whatever became of it.
    EXPECT_EQ(text(std::string("SELECT b.native_session_id FROM runs r JOIN provider_bindings b ON b.id=r.binding_id "
                               "WHERE r.id='") +
                   kRun + "'"),
              "n1");
    EXPECT_EQ(text("SELECT process_ownership_json FROM runs"),
              R"({"guardian":false,"identity_verified":false,"pid":77,"schema_version":1})");
  }
}

TEST_F(RunContextTest, ARebuiltRunsFreshBindingIsACandidateAndNoTwoBindingsAreActive) {
  start(kRun, "hi");
  ASSERT_TRUE(point::record_provider_binding(*store_, kRun, "old", 1).has_value());
  start(kSecondRun, "again");
  ASSERT_TRUE(point::create_recovery_attempt(*store_, kSecondRun, "native_session_missing").has_value());
  ASSERT_TRUE(point::record_provider_binding(*store_, kSecondRun, "fresh", 2).has_value());
  EXPECT_EQ(binding_rows(), "old:invalid:{} fresh:candidate:{}");
  EXPECT_EQ(text(std::string("SELECT b.native_session_id FROM recovery_attempts a JOIN provider_bindings b ON "
                             "b.id=a.new_binding_id WHERE a.run_id='") +
                 kSecondRun + "'"),
            "fresh");
  // Once accepted (active), the same id reported again adds no row; another
  // id supersedes it before its own row goes in, so the index never sees
  // two active bindings.
  sql("UPDATE provider_bindings SET status='active' WHERE native_session_id='fresh'");
  sql(std::string("DELETE FROM recovery_attempts WHERE run_id='") + kSecondRun + "'");
  ASSERT_TRUE(point::record_provider_binding(*store_, kSecondRun, "fresh", 2).has_value());
  EXPECT_EQ(number("SELECT count(*) FROM provider_bindings"), 2);
  ASSERT_TRUE(point::record_provider_binding(*store_, kSecondRun, "third", 2).has_value());
  EXPECT_EQ(binding_rows(), "old:invalid:{} fresh:superseded:{} third:active:{}");

  // A terminal run is refused and changes nothing.
  sql("UPDATE runs SET status='failed'");
  auto refused = point::record_provider_binding(*store_, kSecondRun, "late", 3);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "run_already_terminal");
  EXPECT_EQ(number("SELECT count(*) FROM provider_bindings WHERE native_session_id='late'"), 0);
}

// ---- delivery records ------------------------------------------------------------------

TEST_F(RunContextTest, TheDeliveryRecordsWhatWasHandedOverByProvider) {
  struct Case {
    char const* provider;
    std::optional<char const*> command;
    char const* expected;
  };
  Case const cases[] = {
      {"claude_code", std::nullopt,
       R"({"attachment_refs":[],"command":null,"method":"user","prompt":"sent text","schema_version":1,"transport":"claude_stream_json"})"},
      {"codex", std::nullopt,
       R"({"attachment_refs":[],"command":null,"method":"turn/start","prompt":"sent text","schema_version":1,"transport":"codex_app_server"})"},
      {"codex", R"({"kind":"compact","name":"compact"})",
       R"({"attachment_refs":[],"command":{"kind":"compact","name":"compact"},"method":"thread/compact/start","prompt":"sent text","schema_version":1,"transport":"codex_app_server"})"},
      {"trae", std::nullopt,
       R"({"attachment_refs":[],"command":null,"method":"prompt","prompt":"sent text","schema_version":1,"transport":"trae_print_stream_json"})"},
      {"workbuddy", std::nullopt,
       R"({"attachment_refs":[],"command":null,"method":"user","prompt":"sent text","schema_version":1,"transport":"codebuddy_stream_json"})"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(std::string(c.provider) + (c.command ? " with a command" : ""));
    fresh();
    sql(std::string("UPDATE sessions SET provider='") + c.provider + "'");
    std::optional<boost::json::value> command;
    if (c.command) command = json(*c.command);
    start(kRun, "as prepared", {}, command);
    ASSERT_TRUE(point::record_input_delivery(*store_, kRun, "unknown", "sent text").has_value());
    EXPECT_EQ(text("SELECT delivery_state FROM run_inputs"), "unknown");
    ASSERT_TRUE(point::record_input_delivery(*store_, kRun, "sent", "sent text").has_value());
    EXPECT_EQ(text("SELECT delivery_state FROM run_inputs"), "sent");
    EXPECT_EQ(text("SELECT submitted_input_json FROM run_inputs"), c.expected);
  }
}

TEST_F(RunContextTest, ARebuiltRunsDeliveryIsTheAttemptsWithTheWholeBranchsAttachments) {
  constexpr char const* kFirstImage = "77777777-7777-4777-8777-777777777777";
  constexpr char const* kSecondImage = "88888888-8888-4888-8888-888888888888";
  attach(kFirstImage, "one", "image/png");
  attach(kSecondImage, "two", "image/png");
  start(kRun, "first", {kFirstImage});
  start(kSecondRun, "second", {kSecondImage});
  sql("UPDATE sessions SET context_reason='provider_switch'");
  ASSERT_TRUE(point::create_recovery_attempt(*store_, kSecondRun, "provider_switch").has_value());
  ASSERT_TRUE(point::record_input_delivery(*store_, kSecondRun, "sent", "rebuilt").has_value());
  EXPECT_EQ(text(std::string("SELECT delivery_state FROM run_inputs WHERE run_id='") + kSecondRun + "'"), "prepared");
  EXPECT_EQ(text(std::string("SELECT submitted_input_json IS NULL FROM run_inputs WHERE run_id='") + kSecondRun + "'"),
            "1");
  EXPECT_EQ(text("SELECT delivery_state FROM recovery_attempts"), "sent");
  EXPECT_EQ(text("SELECT submitted_input_json FROM recovery_attempts"),
            std::string(R"({"attachment_refs":[")") + kFirstImage + R"(",")" + kSecondImage +
                R"("],"command":null,"method":"user","prompt":"rebuilt","schema_version":1,"transport":"claude_stream_json"})");
}

// ---- the recovery attempt --------------------------------------------------------------

TEST_F(RunContextTest, AnAttemptStartsOnlyFromAnUndeliveredInputAndInvalidatesTheOldBinding) {
  struct Case {
    char const* label;
    char const* reason;
    //! Seeds before the attempt (after the run exists).
    std::vector<std::string> seed;
    char const* error;
    char const* attempt;
    char const* bindings;
  };
  std::string const active =
      "INSERT INTO provider_bindings VALUES('b1','" + std::string(kSession) + "','claude_code','n1','{}',1,'active',1,1)";
  Case const cases[] = {
      {"switched provider, no binding", "provider_switch", {}, nullptr, "-|provider_switch|building|null", ""},
      {"lost session with its binding", "native_session_missing", {active}, nullptr,
       R"(b1|native_session_missing|building|{"code":"native_session_missing","phase":"resume_unsubmitted","cleanup_confirmed":true})",
       "n1:invalid:{}"},
      {"lost session, no binding", "native_session_missing", {}, "missing_recovery_binding", nullptr, ""},
      {"input already handed over", "provider_switch", {"UPDATE run_inputs SET delivery_state='unknown'"},
       "delivery_uncertain", nullptr, ""},
      {"terminal run", "provider_switch", {"UPDATE runs SET status='cancelled'"}, "run_already_terminal", nullptr, ""},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.label);
    fresh();
    start(kRun, "hi");
    sql("UPDATE runs SET cleanup_status='pending'");
    for (auto const& statement : c.seed) sql(statement);
    auto created = point::create_recovery_attempt(*store_, kRun, c.reason);
    if (c.error != nullptr) {
      ASSERT_FALSE(created.has_value());
      EXPECT_EQ(created.error().code, c.error);
      EXPECT_EQ(number("SELECT count(*) FROM recovery_attempts"), 0);
      EXPECT_EQ(text("SELECT cleanup_status FROM runs"), "pending");
      continue;
    }
    ASSERT_TRUE(created.has_value()) << created.error().code;
    EXPECT_EQ(text("SELECT COALESCE(old_binding_id,'-')||'|'||reason||'|'||status||'|'||trigger_error_json FROM "
                   "recovery_attempts"),
              c.attempt);
    EXPECT_EQ(binding_rows(), c.bindings);
    EXPECT_EQ(number("SELECT before_ordinal FROM recovery_attempts"),
              number("SELECT m.ordinal FROM messages m JOIN run_inputs ri ON ri.user_message_id=m.id"));
    EXPECT_EQ(text("SELECT cleanup_status FROM runs"), "cleaned");
    // One attempt per run: a second fails on the key.
    EXPECT_FALSE(point::create_recovery_attempt(*store_, kRun, c.reason).has_value());
  }
}

TEST_F(RunContextTest, APreparedInputIsRecordedOnceAndOnlyOnAnAttemptStillBuilding) {
  start(kRun, "hi");
  ASSERT_TRUE(point::create_recovery_attempt(*store_, kRun, "provider_switch").has_value());
  ASSERT_TRUE(point::mark_recovery_batched(*store_, kRun).has_value());
  ASSERT_TRUE(point::record_prepared_recovery_input(*store_, kRun, "the prompt", 3).has_value());
  EXPECT_EQ(text("SELECT policy_version||'|'||status||'|'||message_count||'|'||input_digest||'|'||prepared_input_json "
                 "FROM recovery_attempts"),
            "transcript-batched-v2|prepared|3|" + platform::crypto::sha256_hex("the prompt") +
                R"(|{"attachment_refs":[],"prompt":"the prompt","schema_version":1})");
  for (auto const& step : {"batches", "prepared input"}) {
    SCOPED_TRACE(step);
    auto again = std::string_view(step) == "batches" ? point::mark_recovery_batched(*store_, kRun)
                                                     : point::record_prepared_recovery_input(*store_, kRun, "x", 1);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().code, "recovery_already_prepared");
  }
  EXPECT_EQ(text("SELECT json_extract(prepared_input_json,'$.prompt') FROM recovery_attempts"), "the prompt");
}

// ---- the recovery transcript -----------------------------------------------------------

TEST_F(RunContextTest, TheTranscriptIsTheBranchsConversationBelowTheBoundaryInOrdinalOrder) {
  start(kRun, "first");
  message(kRun, "a1", "assistant", R"({"text":"answer"})");
  message(kRun, "r1", "reasoning", R"({"text":"thinking"})");
  message(kRun, "t1", "tool", R"({"kind":"Read","status":"completed"})");
  // More than a page of history: the load reads on after a full page.
  for (int i = 0; i < 120; ++i) {
    message(kRun, test_support::cat("m", std::to_string(i)), "assistant", R"({"text":"x"})");
  }
  start(kSecondRun, "second");
  // A message of another branch of the session is not this run's history.
  sql("INSERT INTO branches VALUES('other','" + std::string(kSession) + "',NULL,NULL,1)");
  sql("INSERT INTO turns VALUES('other-turn','" + std::string(kSession) + "',999,'user',1)");
  sql("INSERT INTO branch_turns VALUES('other','other-turn',1)");
  sql("INSERT INTO messages(id,session_id,run_id,ordinal,role,content_json,status,created_at,turn_id) VALUES('o1','" +
      std::string(kSession) + "','" + kRun + "',0,'user','{}','completed',1,'other-turn')");
  ASSERT_TRUE(point::create_recovery_attempt(*store_, kSecondRun, "provider_switch").has_value());
  // A message after the boundary is not history either.
  message(kSecondRun, "after", "assistant", R"({"text":"later"})");

  auto loaded = point::load_recovery_transcript(*store_, kSecondRun);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().code;
  ASSERT_EQ(loaded->size(), 123u);
  EXPECT_EQ((*loaded)[0].role, "user");
  EXPECT_EQ((*loaded)[1].message_id, "a1");
  EXPECT_EQ((*loaded)[2].message_id, "t1");
  EXPECT_EQ(loaded->back().message_id, "m119");
  for (std::size_t i = 1; i < loaded->size(); ++i) EXPECT_LT((*loaded)[i - 1].ordinal, (*loaded)[i].ordinal);
  EXPECT_EQ(platform::json::write_sorted(point::transcript_record_json((*loaded)[1])),
            R"({"content":{"text":"answer"},"message_id":"a1","ordinal":)" + std::to_string((*loaded)[1].ordinal) +
                R"(,"role":"assistant","status":"completed"})");
}

TEST_F(RunContextTest, ATranscriptThatCannotBeReadWhollyIsNotReadAtAll) {
  struct Case {
    char const* label;
    std::vector<std::string> seed;
  };
  std::string const artifact_row =
      "INSERT INTO artifacts VALUES('art','" + std::string(kSession) + "','" + kRun +
      "','json','artifacts/a.json','application/json',2,'" + platform::crypto::sha256_hex("{}") + "',";
  Case const cases[] = {
      {"content that is not JSON", {"UPDATE messages SET content_json='{' WHERE role='assistant'"}},
      {"a content reference to nothing",
       {R"(UPDATE messages SET content_json='{"_content_ref":"0000000000000000000000000000000000000000000000000000000000000000","size_bytes":3,"preview":""}' WHERE role='assistant')"}},
      {"an artifact not ready", {artifact_row + "'pending',1)"}},
      {"an artifact whose file is missing", {artifact_row + "'ready',1)"}},
      {"no attempt", {"DELETE FROM recovery_attempts"}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.label);
    fresh();
    start(kRun, "first");
    // Written by a reasoning message only: its run's artifacts still count.
    message(kRun, "r1", "reasoning", R"({"text":"x"})");
    message(kRun, "a1", "assistant", R"({"text":"y"})");
    start(kSecondRun, "second");
    ASSERT_TRUE(point::create_recovery_attempt(*store_, kSecondRun, "provider_switch").has_value());
    ASSERT_TRUE(point::load_recovery_transcript(*store_, kSecondRun).has_value());
    for (auto const& statement : c.seed) sql(statement);
    EXPECT_FALSE(point::load_recovery_transcript(*store_, kSecondRun).has_value());
  }
}

// ---- the rebuild decision and the simulation -------------------------------------------

TEST_F(RunContextTest, TheRebuildDecisionFollowsTheReasonAndTheBindings) {
  struct Case {
    char const* provider;
    char const* reason;
    char const* binding;
    bool rebuild;
  };
  Case const cases[] = {
      {"claude_code", nullptr, nullptr, false},
      {"claude_code", nullptr, "active", false},
      {"claude_code", nullptr, "invalid", true},
      {"claude_code", "workspace_relinked", nullptr, false},
      {"claude_code", "workspace_relinked", "invalid", true},
      {"codex", "workspace_bound", "active", false},
      {"claude_code", "workspace_bound", "active", true},
      {"codex", "workspace_bound", nullptr, true},
      {"claude_code", "provider_switch", nullptr, true},
      {"claude_code", "history_branch", "active", true},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(std::string(c.provider) + " " + (c.reason ? c.reason : "-") + " " + (c.binding ? c.binding : "-"));
    fresh();
    sql(std::string("UPDATE sessions SET provider='") + c.provider + "',context_reason=" +
        (c.reason ? "'" + std::string(c.reason) + "'" : std::string("NULL")));
    if (c.binding != nullptr) {
      sql("INSERT INTO provider_bindings VALUES('b','" + std::string(kSession) + "','" + c.provider + "','n','{}',1,'" +
          c.binding + "',1,1)");
    }
    auto needs = point::session_needs_rebuild(*store_, kSession);
    ASSERT_TRUE(needs.has_value());
    EXPECT_EQ(*needs, c.rebuild);
  }
}

TEST_F(RunContextTest, OnlyAnEligibleTestSessionGetsASimulatedLostNativeSession) {
  std::string const session(kSession);
  std::string const active =
      "INSERT INTO provider_bindings VALUES('b1','" + session + "','codex','thread-1','{}',1,'active',1,1)";
  struct Case {
    char const* label;
    std::vector<std::string> seed;
    bool eligible;
  };
  Case const cases[] = {
      {"eligible", {"UPDATE sessions SET provider='codex',recovery_test=1", active}, true},
      {"not a test session", {"UPDATE sessions SET provider='codex'", active}, false},
      {"claude", {"UPDATE sessions SET recovery_test=1", active}, false},
      {"no binding", {"UPDATE sessions SET provider='codex',recovery_test=1"}, false},
      {"a context reason",
       {"UPDATE sessions SET provider='codex',recovery_test=1,context_reason='provider_switch'", active},
       false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.label);
    fresh();
    for (auto const& statement : c.seed) sql(statement);
    std::string const before = binding_rows();
    auto simulated = point::simulate_missing_native_session(*store_, kSession);
    ASSERT_TRUE(simulated.has_value());
    EXPECT_EQ(*simulated, c.eligible);
    if (!c.eligible) {
      EXPECT_EQ(binding_rows(), before);
      continue;
    }
    // Twice: the first simulated binding is superseded in turn.
    ASSERT_TRUE(*point::simulate_missing_native_session(*store_, kSession));
    EXPECT_EQ(text("SELECT group_concat(status||':'||metadata_json,' ') FROM (SELECT * FROM provider_bindings ORDER "
                   "BY rowid)"),
              R"(superseded:{} superseded:{"simulation":true} active:{"simulation":true})");
    auto const fresh = text("SELECT native_session_id FROM provider_bindings WHERE status='active'");
    EXPECT_EQ(fresh.size(), 36u);
    EXPECT_EQ(fresh[14], '4');
    auto loaded = point::load_session_record(*store_, kSession);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->native_thread_id, fresh);
  }
  auto unknown = point::simulate_missing_native_session(*store_, "99999999-9999-4999-8999-999999999999");
  ASSERT_TRUE(unknown.has_value());
  EXPECT_FALSE(*unknown);
}

}  // namespace
}  // namespace agent_point_test
