#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>

#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "agent/point/records/session_settings.hpp"
#include "platform/crypto.hpp"
#include "support/text.hpp"
#include "unit/agent_point/support.hpp"

namespace agent::point {
namespace {

using namespace agent_point_test;
using platform::Result;

class SessionWrites : public ::testing::Test {
 public:
  void SetUp() override { open(true, std::nullopt); }
  void TearDown() override {
    db_.reset();
    store_.reset();
  }

  void open(bool all_projects, std::optional<std::string> project_id) {
    db_.reset();
    store_.reset();
    auto request = request_for(dir_.path(), recorder_);
    request.all_projects = all_projects;
    request.project_id = std::move(project_id);
    auto opened = open_agent_store(std::move(request));
    ASSERT_TRUE(opened.has_value()) << opened.error().details;
    store_ = *opened;
    db_.emplace(open_db(store_->paths.database));
  }

  //! A session row as an outside writer would leave it.
  void seed_session(std::string const& id, std::string const& provider = "codex",
                    std::optional<std::string> workspace = std::nullopt, std::string const& scope = "workspace",
                    std::string const& project = "p", std::string const& lifecycle = "active") {
    auto done = db_->run(
        "INSERT INTO sessions(id,project_id,provider,title,cwd,ordinal,created_at,updated_at,workspace_id,scope,"
        "lifecycle,permission_mode) VALUES(?,?,?,'t','/w',(SELECT COALESCE(MAX(ordinal),0)+1 FROM sessions),1,7,?,?,"
        "?,'workspace-write')",
        id, project, provider, workspace, scope, lifecycle);
    ASSERT_TRUE(done.has_value()) << done.error().details;
  }

  void seed_run(std::string const& id, std::string const& session, std::string const& status,
                std::string const& cleanup, std::optional<std::string> workspace = std::nullopt,
                std::string project = {}) {
    // Runs that hold their project are unique per project.
    if (project.empty()) project = "p-" + id;
    auto done = db_->run(
        "INSERT INTO runs(id,session_id,project_id,client_request_id,request_digest,cwd,status,cleanup_status,"
        "cleanup_updated_at,started_at,workspace_id) VALUES(?,?,?,?,'d','/w',?,?,1,1,?)",
        id, session, project, "req-" + id, status, cleanup, workspace);
    ASSERT_TRUE(done.has_value()) << done.error().details;
  }

  void seed_binding(std::string const& id, std::string const& session, std::string const& provider,
                    std::string const& status) {
    auto done = db_->run(
        "INSERT INTO provider_bindings(id,session_id,provider,native_session_id,metadata_json,status,created_at,"
        "updated_at) VALUES(?,?,?,?,'{}',?,1,1)",
        id, session, provider, "native-" + id, status);
    ASSERT_TRUE(done.has_value()) << done.error().details;
  }

  void seed_recovery(std::string const& run, std::string const& status, std::string const& delivery) {
    auto done = db_->run(
        "INSERT INTO recovery_attempts(run_id,reason,status,source_event_id,before_ordinal,delivery_state,created_at,"
        "updated_at) VALUES(?,'lost',?,1,1,?,1,1)",
        run, status, delivery);
    ASSERT_TRUE(done.has_value()) << done.error().details;
  }

  std::int64_t count(std::string const& sql) { return value(*db_, sql); }
  std::string text(std::string const& sql) { return value<std::string>(*db_, sql); }

  NewSessionRow unbound_row(std::string id) {
    NewSessionRow row;
    row.cwd = (store_->paths.agent_dir / "scratch" / id).string();
    row.id = std::move(id);
    row.provider = "codex";
    row.scope = "unbound";
    return row;
  }

  //! Seeds `n` active sessions in one statement.
  void seed_many(int n, std::string const& lifecycle = "active", std::string const& scope = "workspace") {
    auto done = db_->run(
        "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM k WHERE i<?) INSERT INTO sessions(id,project_id,"
        "provider,title,cwd,ordinal,created_at,updated_at,scope,lifecycle) SELECT ?||i,'p','codex','t','/w',"
        "(SELECT COALESCE(MAX(ordinal),0) FROM sessions)+i,1,1,?,? FROM k",
        n, lifecycle + scope, scope, lifecycle);
    ASSERT_TRUE(done.has_value()) << done.error().details;
  }

  TempDir dir_;
  Recorder recorder_;
  std::shared_ptr<PointStore> store_;
  std::optional<platform::sqlite::Database> db_;
};

// ---------------------------------------------------------------------------
// Creation.

TEST_F(SessionWrites, UnboundCreationWritesRowFolderAndAnswer) {
  auto row = unbound_row("u-1");
  row.model = "m1";
  auto created = create_session_row(*store_, row);
  ASSERT_TRUE(created.has_value()) << created.error().code << " " << created.error().details;
  EXPECT_EQ(created->ordinal, 1);
  EXPECT_EQ(created->active_branch_id, "u-1");
  EXPECT_EQ(created->permission_mode, "workspace-write");
  EXPECT_EQ(created->provider_revision, 0);
  EXPECT_EQ(created->title, "新会话");
  EXPECT_EQ(created->updated_at, recorder_.now_ms());
  EXPECT_FALSE(created->workspace_imported_at.has_value());
  EXPECT_EQ(mode_of(row.cwd), 0700u);
  EXPECT_EQ(text("SELECT project_id FROM sessions WHERE id='u-1'"), "unbound:u-1");

  // The answer equals what a later read of the row gives.
  auto loaded = load_session_record(*store_, "u-1");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(boost::json::serialize(boost::json::value_from(*created)),
            boost::json::serialize(boost::json::value_from(*loaded)));

  auto second = create_session_row(*store_, unbound_row("u-2"));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->ordinal, 2);
}

TEST_F(SessionWrites, FailedCreationLeavesNeitherRowNorFolder) {
  struct Case {
    char const* name;
    std::function<void(SessionWrites&)> arrange;
    std::string id;
  };
  std::vector<Case> const cases{
      // The insert fails on the primary key after the folder was made.
      {"insert refused", [](SessionWrites& t) { t.seed_session("taken"); }, "taken"},
      // The folder cannot be made under a file.
      {"scratch is a file",
       [](SessionWrites& t) { std::ofstream(t.store_->paths.agent_dir / "scratch") << "x"; }, "fresh"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(store_->paths.agent_dir / "scratch");
    c.arrange(*this);
    auto const before = count("SELECT count(*) FROM sessions");
    auto const row = unbound_row(c.id);
    auto created = create_session_row(*store_, row);
    EXPECT_FALSE(created.has_value());
    EXPECT_EQ(count("SELECT count(*) FROM sessions"), before);
    EXPECT_FALSE(std::filesystem::exists(row.cwd));
    std::filesystem::remove_all(store_->paths.agent_dir / "scratch");
  }
}

TEST_F(SessionWrites, CapacityCountsActiveSessionsOnly) {
  seed_many(998);
  seed_many(1, "active", "unbound");
  seed_many(5, "archived");
  // 999 active: one more fits.
  auto last = create_session_row(*store_, unbound_row("fits"));
  ASSERT_TRUE(last.has_value()) << last.error().code;
  auto over = create_session_row(*store_, unbound_row("over"));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().code, "session_capacity_reached");
  EXPECT_EQ(count("SELECT count(*) FROM sessions WHERE id='over'"), 0);
  EXPECT_FALSE(std::filesystem::exists(store_->paths.agent_dir / "scratch" / "over"));
}

TEST_F(SessionWrites, ConcurrentCreationsNeverShareAnOrdinal) {
  constexpr int kEach = 20;
  std::vector<std::int64_t> a, b;
  auto worker = [this](char const* prefix, std::vector<std::int64_t>& out) {
    for (int i = 0; i < kEach; ++i) {
      NewSessionRow row;
      row.id = std::string(prefix) + std::to_string(i);
      row.cwd = "/w";
      row.provider = "codex";
      row.scope = "workspace";
      auto created = create_session_row(*store_, row);
      if (created) out.push_back(created->ordinal);
    }
  };
  std::thread first(worker, "a", std::ref(a));
  std::thread second(worker, "b", std::ref(b));
  first.join();
  second.join();
  ASSERT_EQ(a.size() + b.size(), 2u * kEach);
  std::vector<std::int64_t> all(a);
  all.insert(all.end(), b.begin(), b.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_EQ(count("SELECT count(DISTINCT ordinal) FROM sessions"), 2 * kEach);
}

TEST_F(SessionWrites, WorkspaceSessionsShareProjectIdAndFirstImport) {
  auto folder = dir_.path() / "ws";
  std::filesystem::create_directories(folder);
  auto const first_use = recorder_.now_ms();
  auto first = create_workspace_session(*store_, "w1", folder.string(), "codex", "");
  ASSERT_TRUE(first.has_value()) << first.error().code;
  *recorder_.now += std::chrono::seconds(5);
  auto second = create_workspace_session(*store_, "w1", folder.string(), "claude_code", "m");
  ASSERT_TRUE(second.has_value()) << second.error().code;
  EXPECT_EQ(first->workspace_imported_at, first_use);
  EXPECT_EQ(second->workspace_imported_at, first_use);
  EXPECT_EQ(second->permission_mode, "manual");
  EXPECT_EQ(second->cwd, std::filesystem::canonical(folder).string());
  auto const expected = platform::crypto::sha256_hex("workspace:w1");
  EXPECT_EQ(count("SELECT count(*) FROM sessions WHERE project_id='" + expected + "'"), 2);

  std::ofstream(dir_.path() / "plain") << "x";
  struct Refusal {
    std::string workspace;
    std::string folder;
    std::string provider;
    std::string model;
    std::string code;
  };
  for (auto const& r : std::vector<Refusal>{
           {"   ", folder.string(), "codex", "", "invalid_workspace_id"},
           {"w2", (dir_.path() / "plain").string(), "codex", "", "workspace_path_unavailable"},
           {"w2", folder.string(), "Codex", "", "unsupported_provider"},
           {"w2", folder.string(), "codex", "-x", "unsupported_model"},
       }) {
    SCOPED_TRACE(r.code);
    auto refused = create_workspace_session(*store_, r.workspace, r.folder, r.provider, r.model);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, r.code);
  }
  EXPECT_EQ(count("SELECT count(*) FROM sessions"), 2);
}

TEST_F(SessionWrites, RequestedSettingsAreWrittenWithTheRowOrNothingIs) {
  auto row = unbound_row("both");
  row.permission_mode = "read-only";
  row.reasoning_effort = "high";
  auto created = create_session_row(*store_, row);
  ASSERT_TRUE(created.has_value()) << created.error().code;
  EXPECT_EQ(created->provider_revision, 2);
  EXPECT_EQ(created->permission_mode, "read-only");
  EXPECT_EQ(created->reasoning_effort, "high");
  EXPECT_EQ(count("SELECT provider_revision FROM sessions WHERE id='both'"), 2);

  // A busy workspace refuses the settings before any row exists.
  seed_session("old", "codex", "w1");
  seed_run("r1", "old", "completed", "unknown", "w1");
  NewSessionRow busy;
  busy.id = "busy";
  busy.cwd = "/w";
  busy.workspace_id = "w1";
  busy.provider = "codex";
  busy.scope = "workspace";
  busy.permission_mode = "read-only";
  auto refused = create_session_row(*store_, busy);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "host_not_idle");
  EXPECT_EQ(count("SELECT count(*) FROM sessions WHERE id='busy'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM workspace_imports WHERE workspace_id='w1'"), 0);
  // Without settings the same busy workspace still takes a new session.
  busy.permission_mode.reset();
  EXPECT_TRUE(create_session_row(*store_, busy).has_value());
}

// ---------------------------------------------------------------------------
// Busy test and delivery uncertainty.

TEST_F(SessionWrites, BusyTestPicksItsStatementByScope) {
  struct Case {
    char const* name;
    bool all_projects;
    std::optional<std::string> workspace;
    //! The one run seeded: its session, workspace, project, status, cleanup.
    std::string run_session;
    std::optional<std::string> run_workspace;
    std::string run_project;
    std::string status;
    std::string cleanup;
    bool busy;
  };
  std::vector<Case> const cases{
      {"workspace run running", true, "w1", "other", "w1", "p", "running", "cleaned", true},
      {"workspace run of another workspace", true, "w1", "other", "w2", "p", "running", "cleaned", false},
      {"workspace run completed, cleanup unknown", true, "w1", "other", "w1", "p", "completed", "unknown", true},
      {"session run stopping", true, std::nullopt, "mine", std::nullopt, "p", "stopping", "cleaned", true},
      {"other session's run", true, std::nullopt, "other", std::nullopt, "p", "running", "cleaned", false},
      {"session run finished and cleaned", true, std::nullopt, "mine", std::nullopt, "p", "failed", "cleaned", false},
      {"project run of the store", false, std::nullopt, "other", std::nullopt, "proj", "awaiting_approval", "cleaned",
       true},
      {"run of another project", false, std::nullopt, "other", std::nullopt, "elsewhere", "running", "cleaned", false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // A store of its own per case.
    TempDir fresh;
    db_.reset();
    store_.reset();
    auto request = request_for(fresh.path(), recorder_);
    request.all_projects = c.all_projects;
    if (!c.all_projects) request.project_id = "proj";
    auto opened = open_agent_store(std::move(request));
    ASSERT_TRUE(opened.has_value()) << opened.error().details;
    store_ = *opened;
    db_.emplace(open_db(store_->paths.database));
    seed_session("mine", "codex", c.workspace);
    seed_session("other");
    seed_run("r", c.run_session, c.status, c.cleanup, c.run_workspace, c.run_project);
    auto mine = load_session_record(*store_, "mine");
    if (!c.all_projects) {
      // Out of the store's scope for reading; the busy test only needs the ids.
      mine = Session{};
      mine->id = "mine";
    }
    ASSERT_TRUE(mine.has_value());
    auto busy = session_has_busy_runs(*store_, *mine);
    ASSERT_TRUE(busy.has_value()) << busy.error().details;
    EXPECT_EQ(*busy, c.busy);
    db_.reset();
    store_.reset();
  }
}

TEST_F(SessionWrites, RecoveryDeliveryUncertainty) {
  struct Case {
    char const* name;
    std::string attempt;
    std::string delivery;
    bool active_binding;
    bool uncertain;
  };
  std::vector<Case> const cases{
      {"accepted", "accepted", "sent", false, false},
      {"failed while prepared", "failed", "prepared", false, false},
      {"failed with delivery unknown", "failed", "unknown", false, true},
      {"sent, an active binding", "failed", "sent", true, false},
  };
  int n = 0;
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    std::string const session = test_support::cat("s", std::to_string(++n));
    seed_session(session);
    seed_run("r" + session, session, "failed", "cleaned");
    seed_recovery("r" + session, c.attempt, c.delivery);
    if (c.active_binding) seed_binding("b" + session, session, "codex", "active");
    auto uncertain = recovery_delivery_uncertain(*store_, session);
    ASSERT_TRUE(uncertain.has_value());
    EXPECT_EQ(*uncertain, c.uncertain);
  }
  auto missing = recovery_delivery_uncertain(*store_, "nobody");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, "session_not_found");
}

// ---------------------------------------------------------------------------
// Switches.

struct SwitchCase {
  char const* name;
  std::function<Result<Session>(PointStore&, std::string_view, std::int64_t)> apply;
  std::string column;
  std::string stored;
};

std::vector<SwitchCase> switch_cases() {
  return {
      {"permission mode",
       [](PointStore& s, std::string_view id, std::int64_t rev) {
         return set_session_permission_mode(s, id, "read-only", rev);
       },
       "permission_mode", "read-only"},
      {"reasoning effort",
       [](PointStore& s, std::string_view id, std::int64_t rev) {
         return set_session_reasoning_effort(s, id, "high", rev);
       },
       "reasoning_effort", "high"},
      {"model",
       [](PointStore& s, std::string_view id, std::int64_t rev) { return set_session_model(s, id, "m2", rev); },
       "model", "m2"},
  };
}

TEST_F(SessionWrites, SwitchesCheckRevisionBusyAndDeliveryBeforeWriting) {
  struct Arrange {
    char const* name;
    std::function<void(SessionWrites&, std::string const&)> seed;
    std::int64_t expected_revision;
    std::string code;
  };
  std::vector<Arrange> const arrangements{
      {"idle", [](SessionWrites&, std::string const&) {}, 0, ""},
      {"stale revision", [](SessionWrites&, std::string const&) {}, 1, "session_changed"},
      {"run completed, cleanup unknown",
       [](SessionWrites& t, std::string const& s) { t.seed_run("r" + s, s, "completed", "unknown"); }, 0,
       "host_not_idle"},
      {"delivery uncertain",
       [](SessionWrites& t, std::string const& s) {
         t.seed_run("r" + s, s, "failed", "cleaned");
         t.seed_recovery("r" + s, "failed", "sent");
       },
       0, "recovery_delivery_uncertain"},
      {"delivery sent, active binding",
       [](SessionWrites& t, std::string const& s) {
         t.seed_run("r" + s, s, "failed", "cleaned");
         t.seed_recovery("r" + s, "failed", "sent");
         t.seed_binding("b" + s, s, "codex", "active");
       },
       0, ""},
  };
  int n = 0;
  for (auto const& sw : switch_cases()) {
    for (auto const& a : arrangements) {
      SCOPED_TRACE(std::string(sw.name) + ": " + a.name);
      std::string const session = test_support::cat("s", std::to_string(++n));
      seed_session(session);
      a.seed(*this, session);
      *recorder_.now += std::chrono::seconds(1);
      auto result = sw.apply(*store_, session, a.expected_revision);
      auto const where = " FROM sessions WHERE id='" + session + "'";
      if (a.code.empty()) {
        ASSERT_TRUE(result.has_value()) << result.error().code;
        EXPECT_EQ(result->provider_revision, 1);
        EXPECT_EQ(result->updated_at, recorder_.now_ms());
        EXPECT_EQ(text("SELECT " + sw.column + where), sw.stored);
      } else {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().code, a.code);
        EXPECT_EQ(count("SELECT provider_revision" + where), 0);
        EXPECT_EQ(count("SELECT updated_at" + where), 7);
      }
    }
  }
}

TEST_F(SessionWrites, SwitchValueRefusals) {
  seed_session("s");
  seed_session("c", "claude_code");
  struct Case {
    char const* name;
    std::function<Result<Session>(PointStore&)> apply;
    std::string code;
  };
  std::vector<Case> const cases{
      {"codex mode of claude", [](PointStore& s) { return set_session_permission_mode(s, "c", "read-only", 0); },
       "unsupported_permission"},
      {"claude mode of codex", [](PointStore& s) { return set_session_permission_mode(s, "s", "manual", 0); },
       "unsupported_permission"},
      {"effort of 65 bytes",
       [](PointStore& s) { return set_session_reasoning_effort(s, "s", std::string(65, 'a'), 0); },
       "unsupported_reasoning_effort"},
      {"effort as an option", [](PointStore& s) { return set_session_reasoning_effort(s, "s", "-x", 0); },
       "unsupported_reasoning_effort"},
      {"model with a space", [](PointStore& s) { return set_session_model(s, "s", "a b", 0); }, "unsupported_model"},
      {"model as an option", [](PointStore& s) { return set_session_model(s, "s", "--yolo", 0); },
       "unsupported_model"},
      {"unknown session", [](PointStore& s) { return set_session_model(s, "nobody", "m", 0); }, "session_not_found"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = c.apply(*store_);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, c.code);
  }
  EXPECT_EQ(count("SELECT sum(provider_revision) FROM sessions"), 0);
  // The empty effort and the empty model are names too.
  auto cleared = set_session_reasoning_effort(*store_, "s", "", 0);
  ASSERT_TRUE(cleared.has_value());
  EXPECT_EQ(cleared->provider_revision, 1);
}

TEST_F(SessionWrites, ProviderSwitch) {
  seed_session("s");
  seed_binding("b-candidate", "s", "codex", "candidate");
  ASSERT_TRUE(db_->run("UPDATE sessions SET model='m',reasoning_effort='high' WHERE id='s'").has_value());

  // The same provider: the session as loaded, nothing written.
  auto same = switch_session_provider(*store_, "s", "codex", 0);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->provider_revision, 0);
  EXPECT_EQ(count("SELECT count(*) FROM provider_switches"), 0);

  // A binding no run uses is provider context.
  auto refused = switch_session_provider(*store_, "s", "claude_code", 0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "provider_switch_disabled");

  seed_session("fresh");
  auto switched = switch_session_provider(*store_, "fresh", "claude_code", 0);
  ASSERT_TRUE(switched.has_value()) << switched.error().code;
  EXPECT_EQ(switched->provider, "claude_code");
  EXPECT_EQ(switched->permission_mode, "manual");
  EXPECT_EQ(switched->model, "");
  EXPECT_EQ(switched->context_reason, "provider_switch");
  EXPECT_EQ(switched->provider_revision, 1);
  EXPECT_EQ(text("SELECT session_id||','||revision||','||from_provider||','||to_provider||','||created_at FROM "
                 "provider_switches"),
            "fresh,1,codex,claude_code," + std::to_string(recorder_.now_ms()));
  // A binding whose run never delivered its input is no context; the switch
  // supersedes it.
  seed_session("prepared");
  seed_binding("b-used", "prepared", "codex", "active");
  seed_run("r-prepared", "prepared", "failed", "cleaned");
  ASSERT_TRUE(db_->exec("UPDATE runs SET binding_id='b-used' WHERE id='r-prepared';"
                        "INSERT INTO messages(id,session_id,run_id,ordinal,role,content_json,status,created_at) "
                        "VALUES('m','prepared','r-prepared',1,'user','{}','complete',1);"
                        "INSERT INTO run_inputs VALUES('r-prepared','m','v1','{}',NULL,'d','prepared');")
                  .has_value());
  auto moved = switch_session_provider(*store_, "prepared", "claude_code", 0);
  ASSERT_TRUE(moved.has_value()) << moved.error().code;
  EXPECT_EQ(text("SELECT status FROM provider_bindings WHERE id='b-used'"), "superseded");

  auto stale = switch_session_provider(*store_, "fresh", "codex", 0);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().code, "session_changed");
}

// ---------------------------------------------------------------------------
// Binding.

TEST_F(SessionWrites, BindingMovesAnUnboundSessionOnce) {
  seed_session("cx", "codex", std::nullopt, "unbound", "unbound:cx");
  seed_session("cl", "claude_code", std::nullopt, "unbound", "unbound:cl");
  seed_binding("b-cx", "cx", "codex", "active");
  seed_binding("b-cl", "cl", "claude_code", "active");
  *recorder_.now += std::chrono::seconds(3);

  auto bound = bind_session_workspace(*store_, "cx", "w1", "/srv/w1");
  ASSERT_TRUE(bound.has_value()) << bound.error().code;
  EXPECT_EQ(bound->scope, "workspace");
  EXPECT_EQ(bound->projectId, "w1");
  EXPECT_EQ(bound->cwd, "/srv/w1");
  EXPECT_EQ(bound->context_reason, "workspace_bound");
  EXPECT_EQ(bound->provider_revision, 1);
  EXPECT_EQ(bound->workspace_imported_at, recorder_.now_ms());
  EXPECT_EQ(text("SELECT project_id FROM sessions WHERE id='cx'"), platform::crypto::sha256_hex("workspace:w1"));
  EXPECT_EQ(text("SELECT status||updated_at FROM provider_bindings WHERE id='b-cx'"),
            "active" + std::to_string(recorder_.now_ms()));

  auto again = bind_session_workspace(*store_, "cx", "w1", "/srv/w1");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->provider_revision, 1);

  ASSERT_TRUE(bind_session_workspace(*store_, "cl", "w1", "/srv/w1").has_value());
  EXPECT_EQ(text("SELECT status FROM provider_bindings WHERE id='b-cl'"), "superseded");

  seed_session("live", "codex", std::nullopt, "unbound", "unbound:live");
  seed_run("r-live", "live", "running", "pending");
  for (auto const& [session, workspace] : std::vector<std::pair<std::string, std::string>>{
           {"cx", "w2"}, {"nobody", "w1"}, {"live", "w1"}}) {
    SCOPED_TRACE(session + " to " + workspace);
    auto refused = bind_session_workspace(*store_, session, workspace, "/srv/" + workspace);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, "workspace_binding_conflict");
  }
  EXPECT_EQ(text("SELECT scope FROM sessions WHERE id='live'"), "unbound");
}

// ---------------------------------------------------------------------------
// The session loader on a seeded store.

TEST_F(SessionWrites, LoaderHidesArchivedAndOutOfScopeSessions) {
  seed_session("archived", "codex", std::nullopt, "workspace", "p", "archived");
  seed_session("theirs", "codex", "w9", "workspace", "other-project");
  seed_session("ours", "codex", "w1", "workspace", "proj");
  open(false, "proj");
  for (auto const* id : {"archived", "theirs"}) {
    SCOPED_TRACE(id);
    auto loaded = load_session_record(*store_, id);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().code, "session_not_found");
  }
  EXPECT_TRUE(load_session_record(*store_, "ours").has_value());
}

TEST_F(SessionWrites, LoaderComputedColumns) {
  auto exec_all = [this](std::string const& sql) {
    auto done = db_->exec(sql);
    ASSERT_TRUE(done.has_value()) << done.error().details;
  };
  // native: the active binding of the session's own provider.
  seed_session("n");
  seed_binding("b-old", "n", "codex", "superseded");
  seed_binding("b-cl", "n", "claude_code", "candidate");
  seed_binding("b-now", "n", "codex", "active");
  // last_run: the newest run on the active branch; a newer run on another
  // branch does not count.
  seed_session("l");
  exec_all(
      "INSERT INTO turns(id,session_id,ordinal,kind,created_at) VALUES('t1','l',1,'user',1),('t2','l',2,'user',1);"
      "INSERT INTO branches(id,session_id,created_at) VALUES('side','l',1);"
      "INSERT INTO branch_turns VALUES('l','t1',1),('side','t2',1);");
  seed_run("on-branch", "l", "completed", "cleaned");
  seed_run("off-branch", "l", "completed", "cleaned");
  exec_all("UPDATE runs SET turn_id='t1' WHERE id='on-branch'; UPDATE runs SET turn_id='t2' WHERE id='off-branch';");
  // has_provider_context: a run without an input row.
  seed_session("h");
  seed_run("no-input", "h", "failed", "cleaned");
  // workspace_imported_at: from workspace_imports.
  seed_session("w", "codex", "w5");
  exec_all("INSERT INTO workspace_imports VALUES('w5',4242);");

  auto n = load_session_record(*store_, "n");
  auto l = load_session_record(*store_, "l");
  auto h = load_session_record(*store_, "h");
  auto w = load_session_record(*store_, "w");
  ASSERT_TRUE(n && l && h && w);
  EXPECT_EQ(n->native_thread_id, "native-b-now");
  EXPECT_EQ(l->last_run_id, "on-branch");
  EXPECT_FALSE(l->native_thread_id.has_value());
  EXPECT_TRUE(h->has_provider_context);
  EXPECT_FALSE(w->has_provider_context);
  EXPECT_EQ(w->workspace_imported_at, 4242);
  EXPECT_FALSE(h->workspace_imported_at.has_value());
}

}  // namespace
}  // namespace agent::point
