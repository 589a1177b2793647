// The run's rows outside its event log: create_run's rows, the attachment
// loader's checks of a stored file, the queue pause after a failed run, the
// delivery state and the outstanding process record.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "agent/point/records/runs.hpp"
#include "agent/point/records/sessions.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "unit/agent_point/run_store_support.hpp"
#include "unit/agent_point/support.hpp"

namespace agent_point_test {
namespace {

namespace bj = boost::json;
using agent::point::NewRun;

constexpr char const* kAttachment = "44444444-4444-4444-8444-444444444444";

class RunsTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto opened = agent::point::open_agent_store(request_for(dir_.path(), recorder_));
    ASSERT_TRUE(opened.has_value()) << opened.error().code << " " << opened.error().details;
    store_ = *opened;
    auto d = db();
    auto done = d.run(
        "INSERT INTO sessions(id,project_id,provider,title,cwd,ordinal,created_at,updated_at) "
        "VALUES(?,'p1','claude_code',?,'/w',1,1,1)",
        kSession, agent::point::kDefaultSessionTitle);
    ASSERT_TRUE(done.has_value()) << done.error().details;
  }
  void TearDown() override { store_.reset(); }

  platform::sqlite::Database db() { return open_db(store_->paths.database); }

  std::string text(std::string const& sql) {
    auto d = db();
    auto value = d.query_value<std::string>(sql);
    EXPECT_TRUE(value.has_value()) << sql;
    return value ? *value : std::string();
  }
  std::int64_t number(std::string const& sql) {
    auto d = db();
    auto value = d.query_value<std::int64_t>(sql);
    EXPECT_TRUE(value.has_value()) << sql;
    return value ? *value : -1;
  }

  //! An attachment row and its file holding `bytes`.
  void attach(std::string const& id, std::string const& bytes, std::string const& mime = "image/png") {
    std::filesystem::create_directories(store_->paths.attachments);
    std::ofstream(store_->paths.attachments / id, std::ios::binary) << bytes;
    auto d = db();
    auto done = d.run("INSERT INTO attachments VALUES(?,?,'a.png',?,?,?,1)", id, kSession, mime,
                      static_cast<std::int64_t>(bytes.size()), platform::crypto::sha256_hex(bytes));
    ASSERT_TRUE(done.has_value()) << done.error().details;
  }

  NewRun run(std::string prompt) {
    NewRun r;
    r.run_id = kRun;
    r.session_id = kSession;
    r.request_id = "55555555-5555-4555-8555-555555555555";
    r.prompt = std::move(prompt);
    return r;
  }

  TempDir dir_;
  Recorder recorder_;
  std::shared_ptr<agent::point::PointStore> store_;
};

TEST_F(RunsTest, CreateRunWritesTheRunItsMessageInputTurnAndTitle) {
  // 60 characters of three bytes each: the title keeps 48 characters.
  std::string prompt;
  for (int i = 0; i < 60; ++i) prompt += "汉";
  auto made = agent::point::create_run(*store_, run(prompt));
  ASSERT_TRUE(made.has_value()) << made.error().code << " " << made.error().details;

  EXPECT_EQ(text(std::string("SELECT status||'/'||cleanup_status FROM runs WHERE id='") + kRun + "'"),
            "starting/cleaned");
  EXPECT_EQ(text(std::string("SELECT request_digest FROM runs WHERE id='") + kRun + "'"),
            platform::crypto::sha256_hex(prompt));
  auto const message = text(std::string("SELECT id FROM messages WHERE run_id='") + kRun + "' AND role='user'");
  EXPECT_EQ(text("SELECT content_json FROM messages WHERE id='" + message + "'"),
            R"({"schema_version":1,"text":")" + prompt + R"("})");
  EXPECT_EQ(number("SELECT ordinal FROM messages WHERE id='" + message + "'"), 1);
  EXPECT_EQ(text(std::string("SELECT delivery_state||'/'||policy_version FROM run_inputs WHERE run_id='") + kRun + "'"),
            "prepared/passthrough-v1");
  EXPECT_EQ(text(std::string("SELECT turn_id FROM runs WHERE id='") + kRun + "'"), message);
  EXPECT_EQ(number("SELECT count(*) FROM branch_turns WHERE turn_id='" + message + "'"), 1);
  std::string title;
  for (int i = 0; i < 48; ++i) title += "汉";
  EXPECT_EQ(text(std::string("SELECT title FROM sessions WHERE id='") + kSession + "'"), title);

  auto view = agent::point::run_input_view(*store_, kRun);
  ASSERT_TRUE(view.has_value()) << view.error().code;
  EXPECT_EQ(platform::json::write_sorted(*view),
            R"({"delivery_state":"prepared","input_digest":")" + platform::crypto::sha256_hex(prompt) +
                R"(","policy_version":"passthrough-v1","prepared_input":{"attachment_refs":[],"command":null,"prompt":")" +
                prompt + R"(","schema_version":1},"submitted_input":null})");
  ASSERT_TRUE(agent::point::record_input_delivery(*store_, kRun, "sent", prompt).has_value());
  view = agent::point::run_input_view(*store_, kRun);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(platform::json::write_sorted(view->at("submitted_input")),
            R"({"attachment_refs":[],"command":null,"method":"user","prompt":")" + prompt +
                R"(","schema_version":1,"transport":"claude_stream_json"})");
  EXPECT_EQ(view->at("delivery_state"), "sent");
}

// A continuation goes on with the turn of the session's latest run on its
// active branch, and only when that run was cancelled.
TEST_F(RunsTest, AContinuationTakesTheCancelledLatestRunsTurn) {
  auto d = db();
  exec(d, std::string("INSERT INTO branches(id,session_id,created_at) VALUES('b1','") + kSession +
              "',1); UPDATE sessions SET active_branch_id='b1'");
  NewRun next = run(std::string("继续上一次未完成的任务。"));
  next.run_id = kOtherRun;
  next.request_id = "77777777-7777-4777-8777-777777777777";
  next.command = bj::value(bj::object{{"name", "continue"}, {"kind", "continue"}, {"source", "host"}});
  struct Step {
    char const* label;
    std::string change;
    std::string code;
  };
  for (auto const& step : std::vector<Step>{
           {"no run on the branch", "", "continuation_source_missing"},
           {"the latest run completed", "CREATE", "continuation_source_not_cancelled"},
           {"cancelled without a turn", "UPDATE runs SET status='cancelled',turn_id=NULL", "continuation_turn_missing"},
       }) {
    SCOPED_TRACE(step.label);
    if (step.change == "CREATE") {
      ASSERT_TRUE(agent::point::create_run(*store_, run("hi")).has_value());
      exec(d, "UPDATE runs SET status='completed'");
    } else if (!step.change.empty()) {
      exec(d, step.change);
    }
    auto made = agent::point::create_run(*store_, next);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().code, step.code);
    EXPECT_EQ(number(std::string("SELECT count(*) FROM runs WHERE id='") + kOtherRun + "'"), 0);
  }
  auto const turn = text("SELECT id FROM turns");
  exec(d, "UPDATE runs SET turn_id='" + turn + "'");
  auto const turns = number("SELECT count(*) FROM turns");
  auto made = agent::point::create_run(*store_, next);
  ASSERT_TRUE(made.has_value()) << made.error().code << " " << made.error().details;
  EXPECT_EQ(text(std::string("SELECT turn_id FROM runs WHERE id='") + kOtherRun + "'"), turn);
  EXPECT_EQ(text(std::string("SELECT branch_id FROM runs WHERE id='") + kOtherRun + "'"), "b1");
  EXPECT_EQ(number("SELECT count(*) FROM turns"), turns);
  EXPECT_EQ(text(std::string("SELECT role||'/'||turn_id FROM messages WHERE run_id='") + kOtherRun + "'"),
            "command/" + turn);
}

TEST_F(RunsTest, CreateRunKeepsAChosenTitleAndLinksAttachmentsInOrder) {
  {
    auto d = db();
    ASSERT_TRUE(d.run("UPDATE sessions SET title='Mine'").has_value());
  }
  std::string const second = "66666666-6666-4666-8666-666666666666";
  attach(kAttachment, "first");
  attach(second, "second");
  auto r = run("look");
  r.attachment_ids = {kAttachment, second};
  ASSERT_TRUE(agent::point::create_run(*store_, r).has_value());
  EXPECT_EQ(text("SELECT title FROM sessions"), "Mine");
  EXPECT_EQ(text("SELECT content_json FROM messages WHERE role='user'"),
            std::string(R"({"attachments":[")") + kAttachment + R"(",")" + second + R"("],"text":"look"})");
  EXPECT_EQ(text("SELECT group_concat(attachment_id||':'||position) FROM (SELECT * FROM message_attachments ORDER BY "
                 "position)"),
            std::string(kAttachment) + ":0," + second + ":1");
  EXPECT_EQ(text(std::string("SELECT json_extract(prepared_input_json,'$.attachment_refs') FROM run_inputs")),
            std::string(R"([")") + kAttachment + R"(",")" + second + R"("])");
  // The digest of a run with attachments covers [prompt,[ids]].
  EXPECT_EQ(text("SELECT request_digest FROM runs"),
            platform::crypto::sha256_hex(std::string(R"(["look",[")") + kAttachment + R"(",")" + second + R"("]])"));
}

// Whatever holds the store's one-run indexes is refused by its own code
// before any row is written, so a caller can tell it from a failing store.
TEST(CreateRunHolders, ARunHoldingTheSessionOrItsProjectIsRefusedByItsKindAndLeavesNothing) {
  constexpr char const* kOtherSession = "99999999-9999-4999-8999-999999999999";
  struct Case {
    char const* label;
    char const* holder_session;
    char const* holder_project;
    char const* status;
    char const* cleanup;
    std::string code;
  };
  for (auto const& c : {
           Case{"a live run of the session", kSession, "p1", "running", "pending", "project_busy"},
           Case{"a live run of another session of the project", kOtherSession, "p1", "starting", "cleaned",
                "project_busy"},
           Case{"an ended run of the session, clean-up unknown", kSession, "p1", "interrupted", "unknown",
                "cleanup_unconfirmed"},
           Case{"an ended run of another session of the project, clean-up unknown", kOtherSession, "p1",
                "interrupted", "unknown", "cleanup_unconfirmed"},
           Case{"an ended run of another project, clean-up unknown", kOtherSession, "p2", "interrupted", "unknown",
                ""},
           Case{"an ended run of the project, cleaned", kOtherSession, "p1", "failed", "cleaned", ""},
       }) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    Recorder recorder;
    auto store = agent::point::open_agent_store(request_for(dir.path(), recorder));
    ASSERT_TRUE(store.has_value()) << store.error().details;
    {
      auto d = open_db((*store)->paths.database);
      for (auto const& [id, project] : {std::pair{kSession, "p1"}, std::pair{kOtherSession, c.holder_project}}) {
        auto done = d.run(
            "INSERT OR IGNORE INTO sessions(id,project_id,provider,title,cwd,ordinal,created_at,updated_at) "
            "VALUES(?,?,'claude_code','t','/w',(SELECT COALESCE(MAX(ordinal),0)+1 FROM sessions),1,1)",
            id, project);
        ASSERT_TRUE(done.has_value()) << done.error().details;
      }
      auto seeded = d.run(
          "INSERT INTO runs(id,session_id,project_id,client_request_id,request_digest,cwd,status,cleanup_status,"
          "cleanup_updated_at,started_at) VALUES(?,?,?,'r0','d','/w',?,?,1,1)",
          kOtherRun, c.holder_session, c.holder_project, c.status, c.cleanup);
      ASSERT_TRUE(seeded.has_value()) << seeded.error().details;
    }
    NewRun run;
    run.run_id = kRun;
    run.session_id = kSession;
    run.request_id = "55555555-5555-4555-8555-555555555555";
    run.prompt = "two";
    auto made = agent::point::create_run(**store, run);
    if (c.code.empty()) {
      EXPECT_TRUE(made.has_value()) << made.error().code << " " << made.error().details;
      continue;
    }
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().code, c.code);
    EXPECT_EQ(made.error().status, 409u);
    auto d = open_db((*store)->paths.database);
    EXPECT_EQ(*d.query_value<std::int64_t>("SELECT count(*) FROM runs WHERE id=?", kRun), 0);
    EXPECT_EQ(*d.query_value<std::int64_t>("SELECT count(*) FROM messages WHERE run_id=?", kRun), 0);
  }
}

TEST_F(RunsTest, AttachmentLoaderRefusesWhatDoesNotMatchItsRow) {
  struct Case {
    char const* label;
    std::string id;
    std::function<void(RunsTest&)> prepare;
    std::string code;
  };
  std::string const outside = (dir_.path() / "outside").string();
  std::ofstream(outside) << "secret";
  std::vector<Case> cases{
      {"not a UUID", "../x", [](RunsTest&) {}, "attachment_not_found"},
      {"no row", kAttachment, [](RunsTest&) {}, "sqlite_no_row"},
      {"changed bytes", kAttachment,
       [](RunsTest& t) {
         t.attach(kAttachment, "abc");
         std::ofstream(t.store_->paths.attachments / kAttachment, std::ios::binary) << "abd";
       },
       "attachment_integrity_failed"},
      {"grown past its row", kAttachment,
       [](RunsTest& t) {
         t.attach(kAttachment, "abc");
         std::ofstream(t.store_->paths.attachments / kAttachment, std::ios::binary | std::ios::app) << "d";
       },
       "attachment_integrity_failed"},
      {"over the size limit", kAttachment,
       [](RunsTest& t) {
         t.attach(kAttachment, "abc");
         std::filesystem::resize_file(t.store_->paths.attachments / kAttachment,
                                      agent::point::kAttachmentByteLimit + 1);
       },
       "attachment_integrity_failed"},
      {"a link out of the folder", kAttachment,
       [outside](RunsTest& t) {
         t.attach(kAttachment, "secret");
         std::filesystem::remove(t.store_->paths.attachments / kAttachment);
         std::filesystem::create_symlink(outside, t.store_->paths.attachments / kAttachment);
       },
       "attachment_path_escape"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    {
      auto d = db();
      ASSERT_TRUE(d.run("DELETE FROM attachments").has_value());
    }
    std::error_code ec;
    std::filesystem::remove(store_->paths.attachments / kAttachment, ec);
    c.prepare(*this);
    auto loaded = agent::point::load_attachment(*store_, kSession, c.id);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().code, c.code);
  }
  // The same file intact loads, at exactly the size limit too.
  {
    auto d = db();
    ASSERT_TRUE(d.run("DELETE FROM attachments").has_value());
  }
  std::filesystem::remove(store_->paths.attachments / kAttachment);
  attach(kAttachment, std::string(agent::point::kAttachmentByteLimit, 'z'));
  auto loaded = agent::point::load_attachment(*store_, kSession, kAttachment);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().code;
  EXPECT_EQ(platform::json::write_sorted(loaded->description),
            std::string(R"({"filename":"a.png","id":")") + kAttachment + R"(","mime":"image/png"})");
}

// The folder itself is checked, not only the file in it: a folder replaced
// by a link out of the data directory is not read through, though the
// file in it is intact and the open beneath it would succeed.
TEST_F(RunsTest, AnAttachmentsFolderLinkedOutOfTheDataDirectoryIsRefused) {
  attach(kAttachment, "secret");
  ASSERT_TRUE(agent::point::load_attachment(*store_, kSession, kAttachment).has_value());
  auto const moved = dir_.path() / "moved-attachments";
  std::filesystem::rename(store_->paths.attachments, moved);
  std::filesystem::create_directory_symlink(moved, store_->paths.attachments);
  auto loaded = agent::point::load_attachment(*store_, kSession, kAttachment);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().code, "content_path_escape");
  // Storing checks the same folder.
  auto stored = agent::point::store_attachment(*store_, kSession, "bytes", "b.png", "image/png");
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error().code, "content_path_escape");
}

TEST_F(RunsTest, MoreThanSixteenImagesAcrossTheBranchAreRefused) {
  std::vector<std::string> image_ids;
  auto const add_run = [&](int n, int images) {
    auto r = run("images " + std::to_string(n));
    r.run_id = platform::crypto::uuid_v4();
    r.request_id = platform::crypto::uuid_v4();
    for (int i = 0; i < images; ++i) {
      auto id = platform::crypto::uuid_v4();
      attach(id, "png" + id);
      r.attachment_ids.push_back(id);
      image_ids.push_back(id);
    }
    auto made = agent::point::create_run(*store_, r);
    EXPECT_TRUE(made.has_value()) << made.error().code << " " << made.error().details;
    // The next run of the session needs this one finished.
    auto d = db();
    EXPECT_TRUE(d.run("UPDATE runs SET status='completed' WHERE id=?", r.run_id).has_value());
    return r.run_id;
  };
  std::string last;
  for (int n = 0; n < 4; ++n) last = add_run(n, 4);
  auto sixteen = agent::point::run_image_attachment_paths(*store_, last, true);
  ASSERT_TRUE(sixteen.has_value()) << sixteen.error().code;
  EXPECT_EQ(sixteen->size(), 16u);
  EXPECT_EQ(agent::point::run_image_attachment_paths(*store_, last, false)->size(), 4u);
  last = add_run(4, 1);
  auto seventeen = agent::point::run_image_attachment_paths(*store_, last, true);
  ASSERT_FALSE(seventeen.has_value());
  EXPECT_EQ(seventeen.error().code, agent::point::run_codes::kImageContextLimitExceeded);
  // The limit is counted from the rows before any file is read: a damaged
  // image of a branch over the limit answers the limit, and one within it
  // answers the damage.
  std::ofstream(store_->paths.attachments / image_ids.front(), std::ios::binary) << "damaged";
  auto damaged = agent::point::run_image_attachment_paths(*store_, last, true);
  ASSERT_FALSE(damaged.has_value());
  EXPECT_EQ(damaged.error().code, agent::point::run_codes::kImageContextLimitExceeded);
  auto own = agent::point::run_image_attachment_paths(*store_, last, false);
  ASSERT_TRUE(own.has_value()) << own.error().code;
  std::ofstream(store_->paths.attachments / image_ids.back(), std::ios::binary) << "damaged";
  auto within = agent::point::run_image_attachment_paths(*store_, last, false);
  ASSERT_FALSE(within.has_value());
  EXPECT_EQ(within.error().code, agent::point::run_codes::kAttachmentIntegrityFailed);
}

TEST_F(RunsTest, QueuePauseAfterAFailedRun) {
  {
    auto d = db();
    auto seed = [&](char const* id, char const* status, char const* error) {
      auto done = d.run(
          "INSERT INTO queued_inputs(id,session_id,ordinal,provider_revision,prompt,input_digest,status,error) "
          "VALUES(?,?,(SELECT COALESCE(MAX(ordinal),0)+1 FROM queued_inputs),0,'p','d',?,?)",
          id, kSession, status, error == nullptr ? std::optional<std::string>() : std::optional<std::string>(error));
      ASSERT_TRUE(done.has_value()) << done.error().details;
    };
    seed("q", "queued", nullptr);
    seed("s", "steering", nullptr);
    seed("e", "paused", "editing");
    seed("h", "paused", "held");
    seed("t", "sent", nullptr);
  }
  ASSERT_TRUE(agent::point::pause_queue_after_failure(*store_, "previous_run_not_completed",
                                                      std::string_view(kSession))
                  .has_value());
  EXPECT_EQ(text("SELECT group_concat(id||':'||status||':'||COALESCE(error,'-')||':'||revision,' ') FROM (SELECT * "
                 "FROM queued_inputs ORDER BY ordinal)"),
            "q:paused:previous_run_not_completed:1 s:paused:steer_outcome_unknown:1 "
            "e:paused:previous_run_not_completed:1 h:paused:held:0 t:sent:-:0");
}

TEST_F(RunsTest, TheOutstandingProcessIsRecordedBesideThePendingCleanup) {
  ASSERT_TRUE(agent::point::create_run(*store_, run("hi")).has_value());
  ASSERT_TRUE(agent::point::set_run_cleanup_pending(*store_, kRun, 4242).has_value());
  EXPECT_EQ(text("SELECT cleanup_status FROM runs"), "pending");
  EXPECT_EQ(text("SELECT process_ownership_json FROM runs"),
            R"({"guardian":false,"identity_verified":false,"pid":4242,"schema_version":1})");
}

TEST_F(RunsTest, ABindingIsReusedForTheSameNativeIdAndReplacedForAnother) {
  ASSERT_TRUE(agent::point::create_run(*store_, run("hi")).has_value());
  ASSERT_TRUE(agent::point::record_provider_binding(*store_, kRun, "native-1", 10).has_value());
  ASSERT_TRUE(agent::point::record_provider_binding(*store_, kRun, "native-1", 10).has_value());
  EXPECT_EQ(number("SELECT count(*) FROM provider_bindings"), 1);
  ASSERT_TRUE(agent::point::record_provider_binding(*store_, kRun, "native-2", 10).has_value());
  EXPECT_EQ(text("SELECT group_concat(native_session_id||':'||status,' ') FROM (SELECT * FROM provider_bindings "
                 "ORDER BY created_at,native_session_id)"),
            "native-1:superseded native-2:active");
  auto record = agent::point::read_run_record(*store_, kRun);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->native_thread_id, "native-2");
}

// A run whose recovery failed before its input reached the provider: the
// one case a retry may repeat.
class RetryTest : public RunsTest {
 public:
  void SetUp() override {
    RunsTest::SetUp();
    ASSERT_TRUE(agent::point::create_run(*store_, run("hi")).has_value());
    auto d = db();
    auto done = d.run("UPDATE runs SET status='failed' WHERE id=?", kRun);
    ASSERT_TRUE(done.has_value());
    done = d.run(
        "INSERT INTO recovery_attempts(run_id,reason,status,source_event_id,before_ordinal,delivery_state,created_at,"
        "updated_at) VALUES(?,'native_session_missing','failed',0,0,'prepared',1,1)",
        kRun);
    ASSERT_TRUE(done.has_value()) << done.error().details;
    message_ = text(std::string("SELECT user_message_id FROM run_inputs WHERE run_id='") + kRun + "'");
  }
  std::string message_;
};

TEST_F(RetryTest, OnlyAFailedUndeliveredRecoveryThatIsTheLatestRunMayBeRetried) {
  auto eligible = agent::point::check_retry_eligibility(*store_, kRun);
  ASSERT_TRUE(eligible.has_value()) << eligible.error().code;
  EXPECT_EQ(eligible->session_id, kSession);
  EXPECT_EQ(eligible->user_message_id, message_);
  EXPECT_EQ(eligible->prompt, "hi");
  EXPECT_FALSE(eligible->command.has_value());

  struct Case {
    char const* label;
    std::string change;
    std::string code;
  };
  std::string const run_id = kRun;
  std::vector<Case> const cases{
      {"no recovery attempt", "DELETE FROM recovery_attempts", "not_a_recovery"},
      {"attempt not failed", "UPDATE recovery_attempts SET status='prepared'", "recovery_retry_not_safe"},
      {"attempt accepted", "UPDATE recovery_attempts SET status='accepted'", "recovery_retry_not_safe"},
      {"input may have reached the provider", "UPDATE recovery_attempts SET delivery_state='unknown'",
       "recovery_retry_not_safe"},
      {"run not ended", "UPDATE runs SET status='running'", "recovery_retry_not_safe"},
      {"cleanup not confirmed", "UPDATE runs SET cleanup_status='pending'", "recovery_retry_not_safe"},
      {"provider revision changed", "UPDATE sessions SET provider_revision=provider_revision+1",
       "recovery_retry_not_safe"},
      {"provider switched", "UPDATE sessions SET provider='codex'", "recovery_retry_not_safe"},
      {"session archived", "UPDATE sessions SET lifecycle='archived'", "session_not_found"},
      {"prepared input without a prompt", "UPDATE run_inputs SET prepared_input_json='{\"schema_version\":1}'",
       "missing_prompt"},
      {"prompt not text", "UPDATE run_inputs SET prepared_input_json='{\"prompt\":7}'", "missing_prompt"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.label);
    auto d = db();
    ASSERT_TRUE(d.run(c.change).has_value()) << c.change;
    auto checked = agent::point::check_retry_eligibility(*store_, kRun);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().code, c.code);
    // Back to the eligible state for the next row.
    for (auto const* reset :
         {"UPDATE recovery_attempts SET status='failed',delivery_state='prepared'",
          "UPDATE runs SET status='failed',cleanup_status='cleaned'",
          "UPDATE sessions SET provider_revision=0,provider='claude_code',lifecycle='active'"}) {
      ASSERT_TRUE(d.run(reset).has_value()) << reset;
    }
    if (std::string(c.label) == "no recovery attempt") {
      ASSERT_TRUE(d.run("INSERT INTO recovery_attempts(run_id,reason,status,source_event_id,before_ordinal,"
                        "delivery_state,created_at,updated_at) VALUES(?,'x','failed',0,0,'prepared',1,1)",
                        run_id)
                      .has_value());
    }
    ASSERT_TRUE(d.run("UPDATE run_inputs SET prepared_input_json='{\"attachment_refs\":[],\"command\":null,"
                      "\"prompt\":\"hi\",\"schema_version\":1}'")
                    .has_value());
    ASSERT_TRUE(agent::point::check_retry_eligibility(*store_, kRun).has_value()) << "reset after " << c.label;
  }
}

TEST_F(RetryTest, ARetryReusesTheMessageAndTurnAndEndsTheEligibility) {
  NewRun retry = run("hi");
  retry.run_id = kOtherRun;
  retry.request_id = "66666666-6666-4666-8666-666666666666";
  retry.retry_of = kRun;
  retry.retry_message_id = message_;
  auto made = agent::point::create_run(*store_, retry);
  ASSERT_TRUE(made.has_value()) << made.error().code << " " << made.error().details;

  EXPECT_EQ(text("SELECT group_concat(run_id||'>'||source_run_id) FROM recovery_retries"),
            std::string(kOtherRun) + ">" + kRun);
  EXPECT_EQ(number("SELECT count(*) FROM messages WHERE role='user'"), 1);
  EXPECT_EQ(text(std::string("SELECT user_message_id FROM run_inputs WHERE run_id='") + kOtherRun + "'"), message_);
  EXPECT_EQ(text(std::string("SELECT turn_id FROM runs WHERE id='") + kOtherRun + "'"), message_);
  // The retry is now the session's latest run: the failed one is no longer
  // eligible.
  auto again = agent::point::check_retry_eligibility(*store_, kRun);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code, "recovery_retry_not_safe");
}

// The retry repeats the earlier input's command as it was stored, whatever
// the prompt would resolve to now.
TEST_F(RetryTest, TheEarlierCommandComesWithTheInput) {
  std::string const command =
      R"({"description":"d","kind":"skill","name":"review","native_name":"review","path":null,"source":"catalog"})";
  {
    auto d = db();
    ASSERT_TRUE(d.run("UPDATE run_inputs SET prepared_input_json=json_set(prepared_input_json,'$.command',json(?))",
                      command)
                    .has_value());
  }
  auto eligible = agent::point::check_retry_eligibility(*store_, kRun);
  ASSERT_TRUE(eligible.has_value()) << eligible.error().code;
  ASSERT_TRUE(eligible->command.has_value());
  EXPECT_EQ(platform::json::write_sorted(*eligible->command), command);
}

}  // namespace
}  // namespace agent_point_test
