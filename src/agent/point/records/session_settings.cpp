#include "agent/point/records/session_settings.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include "agent/protocol/model_catalog.hpp"
#include "agent/protocol/provider.hpp"
#include "platform/crypto.hpp"
#include "platform/fs.hpp"
#include "platform/sqlite/transaction.hpp"

namespace agent::point {

namespace sql = platform::sqlite;
using platform::fail;
using platform::Result;

namespace {

std::unexpected<platform::Error> refuse(std::string_view code, unsigned status, std::string details = {}) {
  return fail(std::string(code), status, std::move(details));
}

constexpr std::string_view kBusyStates = "(status IN ('starting','running','awaiting_approval','stopping') OR "
                                         "cleanup_status!='cleaned')";

//! The store's own project id text; a store opened without one is scoped to
//! its project folder, whose digest stands in for it.
std::string const& store_project_id(PointStore const& store) {
  return store.project_id ? *store.project_id : store.project_digest;
}

std::string row_project_id(PointStore const& store, NewSessionRow const& row) {
  if (row.scope == "unbound") return "unbound:" + row.id;
  if (store.all_projects && row.workspace_id) return platform::crypto::sha256_hex("workspace:" + *row.workspace_id);
  return store_project_id(store);
}

//! Removes a scratch folder this creation made; best effort.
void remove_scratch(std::filesystem::path const& folder, bool made) {
  if (!made) return;
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}

Result<bool> uncertain_on(sql::Database& db, std::string_view session_id) {
  return db.query_value<bool>(
      "SELECT EXISTS(SELECT 1 FROM recovery_attempts a JOIN runs r ON r.id=a.run_id WHERE r.session_id=? AND "
      "a.status!='accepted' AND a.delivery_state!='prepared') AND NOT EXISTS(SELECT 1 FROM provider_bindings WHERE "
      "session_id=? AND status='active')",
      session_id, session_id);
}

//! The checks every switch makes under the write gate after its own value
//! checks: revision, busy runs, uncertain delivery.
Result<void> check_idle_and_unchanged(PointStore& store, sql::Database& db, Session const& session,
                                      std::int64_t expected_revision) {
  if (session.provider_revision != expected_revision) return refuse(session_codes::kSessionChanged, 409);
  auto busy = session_has_busy_runs(store, db, session.projectId, session.id);
  if (!busy) return fail(std::move(busy.error()));
  if (*busy) return refuse(session_codes::kHostNotIdle, 409);
  auto uncertain = uncertain_on(db, session.id);
  if (!uncertain) return fail(std::move(uncertain.error()));
  if (*uncertain) return refuse(session_codes::kRecoveryDeliveryUncertain, 409);
  return {};
}

enum class Setting { permission_mode, reasoning_effort, model };

Result<Session> switch_setting(PointStore& store, std::string_view session_id, Setting setting,
                               std::string_view value, std::int64_t expected_revision) {
  std::lock_guard gate(store.write_gate);
  auto session = load_session_record(store, session_id);
  if (!session) return fail(std::move(session.error()));
  auto const provider = protocol::parse_provider(session->provider);
  if (!provider) return refuse(session_codes::kUnsupportedProvider, 500);
  switch (setting) {
    case Setting::permission_mode:
      if (!protocol::supports_permission_mode(*provider, value)) return refuse(session_codes::kUnsupportedPermission, 400);
      break;
    case Setting::reasoning_effort:
      if (!protocol::is_valid_reasoning_effort(value)) return refuse(session_codes::kUnsupportedReasoningEffort, 400);
      break;
    case Setting::model:
      if (!protocol::is_valid_model_name(value)) return refuse(session_codes::kUnsupportedModel, 400);
      break;
  }
  auto connection = store.pool->acquire();
  if (!connection) return fail(std::move(connection.error()));
  auto& db = **connection;
  if (auto idle = check_idle_and_unchanged(store, db, *session, expected_revision); !idle) {
    return fail(std::move(idle.error()));
  }
  std::string_view statement;
  switch (setting) {
    case Setting::permission_mode:
      statement = "UPDATE sessions SET permission_mode=?,provider_revision=provider_revision+1,updated_at=? WHERE id=?";
      break;
    case Setting::reasoning_effort:
      statement = "UPDATE sessions SET reasoning_effort=?,provider_revision=provider_revision+1,updated_at=? WHERE id=?";
      break;
    case Setting::model:
      statement = "UPDATE sessions SET model=?,provider_revision=provider_revision+1,updated_at=? WHERE id=?";
      break;
  }
  if (auto updated = db.run(statement, value, store.env.now_millis(), session_id); !updated) {
    return fail(std::move(updated.error()));
  }
  return load_session_record(store, session_id);
}

}  // namespace

Result<bool> recovery_delivery_uncertain(PointStore& store, std::string_view session_id) {
  auto session = load_session_record(store, session_id);
  if (!session) return fail(std::move(session.error()));
  auto connection = store.pool->acquire();
  if (!connection) return fail(std::move(connection.error()));
  return uncertain_on(**connection, session_id);
}

Result<void> check_session_capacity(PointStore const& store, sql::Database& db) {
  auto count = db.query_value<std::int64_t>(
      "SELECT count(*) FROM sessions WHERE lifecycle='active' AND (project_id=? OR scope='unbound' OR ?)",
      store_project_id(store), store.all_projects);
  if (!count) return fail(std::move(count.error()));
  if (*count >= kSessionCapacity) return refuse(session_codes::kSessionCapacityReached, 409);
  return {};
}

Result<bool> session_has_busy_runs(PointStore const& store, sql::Database& db,
                                   std::optional<std::string> const& workspace_id, std::string_view session_id) {
  if (store.all_projects && workspace_id) {
    return db.query_value<bool>(
        "SELECT EXISTS(SELECT 1 FROM runs WHERE workspace_id=? AND " + std::string(kBusyStates) + ")", *workspace_id);
  }
  if (store.all_projects) {
    return db.query_value<bool>(
        "SELECT EXISTS(SELECT 1 FROM runs WHERE session_id=? AND " + std::string(kBusyStates) + ")", session_id);
  }
  return db.query_value<bool>(
      "SELECT EXISTS(SELECT 1 FROM runs WHERE (project_id=? OR ?) AND " + std::string(kBusyStates) + ")",
      store_project_id(store), false);
}

Result<bool> session_has_busy_runs(PointStore& store, Session const& session) {
  auto connection = store.pool->acquire();
  if (!connection) return fail(std::move(connection.error()));
  return session_has_busy_runs(store, **connection, session.projectId, session.id);
}

Result<Session> create_session_row(PointStore& store, NewSessionRow const& row) {
  auto const provider = protocol::parse_provider(row.provider);
  if (!provider || !protocol::is_available(*provider)) return refuse(session_codes::kUnsupportedProvider, 400);
  if (row.permission_mode && !protocol::supports_permission_mode(*provider, *row.permission_mode)) {
    return refuse(session_codes::kUnsupportedPermission, 400);
  }
  if (!protocol::is_valid_reasoning_effort(row.reasoning_effort)) {
    return refuse(session_codes::kUnsupportedReasoningEffort, 400);
  }
  std::int64_t const applied = (row.permission_mode ? 1 : 0) + (row.reasoning_effort.empty() ? 0 : 1);

  std::lock_guard gate(store.write_gate);
  auto connection = store.pool->acquire();
  if (!connection) return fail(std::move(connection.error()));
  auto& db = **connection;
  auto transaction = sql::Transaction::begin(db, sql::TransactionKind::immediate);
  if (!transaction) return fail(std::move(transaction.error()));

  if (auto capacity = check_session_capacity(store, db); !capacity) return fail(std::move(capacity.error()));
  if (applied > 0) {
    // The settings would have been switches on an existing session; a busy
    // scope refuses them before anything exists.
    auto busy = session_has_busy_runs(store, db, row.workspace_id, row.id);
    if (!busy) return fail(std::move(busy.error()));
    if (*busy) return refuse(session_codes::kHostNotIdle, 409);
  }

  bool const unbound = row.scope == "unbound";
  std::filesystem::path const folder(row.cwd);
  bool made = false;
  if (unbound) {
    struct stat st {};
    bool const existed = ::lstat(folder.c_str(), &st) == 0;
    auto created = platform::fs::ensure_private_dir(folder);
    made = !existed;
    if (!created) {
      (void)transaction->rollback();
      remove_scratch(folder, made);
      return fail(std::move(created.error()));
    }
  }

  std::int64_t const now = store.env.now_millis();
  std::string const mode =
      row.permission_mode ? *row.permission_mode : std::string(protocol::default_permission_mode(*provider));
  auto ordinal = db.query_value<std::int64_t>(
      "INSERT INTO sessions(id,project_id,provider,title,cwd,ordinal,created_at,updated_at,workspace_id,scope,model,"
      "permission_mode,reasoning_effort,provider_revision) VALUES(?,?,?,'新会话',?,(SELECT COALESCE(MAX(ordinal),0)+1 "
      "FROM sessions),?,?,?,?,?,?,?,?) RETURNING ordinal",
      row.id, row_project_id(store, row), row.provider, row.cwd, now, now, row.workspace_id, row.scope, row.model,
      mode, row.reasoning_effort, applied);
  if (!ordinal) {
    (void)transaction->rollback();
    remove_scratch(folder, made);
    return fail(std::move(ordinal.error()));
  }

  std::optional<std::int64_t> imported_at;
  if (row.workspace_id) {
    auto inserted = db.run(
        "INSERT INTO workspace_imports(workspace_id,imported_at) VALUES(?,?) ON CONFLICT(workspace_id) DO NOTHING",
        *row.workspace_id, now);
    auto read = inserted ? db.query_value<std::int64_t>("SELECT imported_at FROM workspace_imports WHERE workspace_id=?",
                                                        *row.workspace_id)
                         : Result<std::int64_t>(fail(std::move(inserted.error())));
    if (!read) {
      (void)transaction->rollback();
      remove_scratch(folder, made);
      return fail(std::move(read.error()));
    }
    imported_at = *read;
  }
  if (auto committed = transaction->commit(); !committed) {
    (void)transaction->rollback();
    remove_scratch(folder, made);
    return fail(std::move(committed.error()));
  }

  Session session;
  session.lifecycle = "active";
  session.provider_revision = applied;
  session.active_branch_id = row.id;
  session.provider = row.provider;
  session.model = row.model;
  session.reasoning_effort = row.reasoning_effort;
  session.permission_mode = mode;
  session.id = row.id;
  session.ordinal = *ordinal;
  session.updated_at = now;
  session.title = std::string(kNewSessionTitle);
  session.projectId = row.workspace_id;
  session.workspace_imported_at = imported_at;
  session.scope = row.scope;
  session.cwd = row.cwd;
  return session;
}

Result<Session> create_project_session(PointStore& store, std::string const& provider, std::string const& model,
                                       std::string const& cwd, std::optional<std::string> const& project_id,
                                       std::optional<std::string> const& permission_mode,
                                       std::string const& reasoning_effort) {
  auto const parsed = protocol::parse_provider(provider);
  if (!parsed || !protocol::is_available(*parsed)) return refuse(session_codes::kUnsupportedProvider, 400);
  if (!protocol::is_valid_model_name(model)) return refuse(session_codes::kUnsupportedModel, 400);
  return create_session_row(store, NewSessionRow{platform::crypto::uuid_v4(), cwd, project_id, provider, "workspace",
                                                 model, permission_mode, reasoning_effort});
}

Result<Session> create_workspace_session(PointStore& store, std::string const& workspace_id, std::string const& folder,
                                         std::string const& provider, std::string const& model,
                                         std::optional<std::string> const& permission_mode,
                                         std::string const& reasoning_effort) {
  if (!store.all_projects) return refuse(session_codes::kWorkspaceCatalogUnavailable, 409);
  auto const parsed = protocol::parse_provider(provider);
  if (!parsed) return refuse(session_codes::kUnsupportedProvider, 400);
  if (!protocol::is_available(*parsed) || !protocol::is_valid_model_name(model)) {
    return refuse(session_codes::kUnsupportedModel, 400);
  }
  if (workspace_id.find_first_not_of(" \t\r\n\f\v") == std::string::npos) {
    return refuse(session_codes::kInvalidWorkspaceId, 400);
  }
  auto canonical = platform::fs::canonical(folder);
  if (!canonical) return fail(std::move(canonical.error()));
  std::error_code ec;
  if (!std::filesystem::is_directory(*canonical, ec)) return refuse(session_codes::kWorkspacePathUnavailable, 400);
  return create_session_row(store, NewSessionRow{platform::crypto::uuid_v4(), canonical->string(), workspace_id,
                                                 provider, "workspace", model, permission_mode, reasoning_effort});
}

Result<Session> set_session_permission_mode(PointStore& store, std::string_view session_id, std::string_view mode,
                                            std::int64_t expected_revision) {
  return switch_setting(store, session_id, Setting::permission_mode, mode, expected_revision);
}

Result<Session> set_session_reasoning_effort(PointStore& store, std::string_view session_id, std::string_view effort,
                                             std::int64_t expected_revision) {
  return switch_setting(store, session_id, Setting::reasoning_effort, effort, expected_revision);
}

Result<Session> set_session_model(PointStore& store, std::string_view session_id, std::string_view model,
                                  std::int64_t expected_revision) {
  return switch_setting(store, session_id, Setting::model, model, expected_revision);
}

Result<Session> switch_session_provider(PointStore& store, std::string_view session_id, std::string_view provider,
                                        std::int64_t expected_revision) {
  auto const target = protocol::parse_provider(provider);
  if (!target || !protocol::is_available(*target)) return refuse(session_codes::kUnsupportedProvider, 500);
  std::lock_guard gate(store.write_gate);
  auto session = load_session_record(store, session_id);
  if (!session) return fail(std::move(session.error()));
  auto connection = store.pool->acquire();
  if (!connection) return fail(std::move(connection.error()));
  auto& db = **connection;
  if (auto idle = check_idle_and_unchanged(store, db, *session, expected_revision); !idle) {
    return fail(std::move(idle.error()));
  }
  if (session->provider == provider) return session;
  if (session->has_provider_context) return refuse(session_codes::kProviderSwitchDisabled, 409);

  auto transaction = sql::Transaction::begin(db, sql::TransactionKind::immediate);
  if (!transaction) return fail(std::move(transaction.error()));
  auto recorded = db.run("INSERT INTO provider_switches VALUES(?,?,?,?,?)", session_id,
                         session->provider_revision + 1, session->provider, provider, store.env.now_millis());
  if (!recorded) return fail(std::move(recorded.error()));
  auto superseded = db.run(
      "UPDATE provider_bindings SET status='superseded',updated_at=? WHERE session_id=? AND status IN "
      "('active','invalid','candidate')",
      store.env.now_millis(), session_id);
  if (!superseded) return fail(std::move(superseded.error()));
  auto updated = db.run(
      "UPDATE sessions SET provider=?,model=?,reasoning_effort='',permission_mode=?,provider_revision=provider_"
      "revision+1,context_reason='provider_switch',updated_at=? WHERE id=?",
      provider, std::string(), protocol::default_permission_mode(*target), store.env.now_millis(), session_id);
  if (!updated) return fail(std::move(updated.error()));
  if (auto committed = transaction->commit(); !committed) return fail(std::move(committed.error()));
  return load_session_record(store, session_id);
}

Result<Session> bind_session_workspace(PointStore& store, std::string_view session_id,
                                       std::string const& workspace_id, std::string const& folder) {
  auto conflict = [] { return refuse(session_codes::kWorkspaceBindingConflict, 409); };
  std::lock_guard gate(store.write_gate);
  auto session = load_session_record(store, session_id);
  if (!session) return conflict();
  if (session->projectId == workspace_id && session->cwd == folder) return session;
  if (session->scope != "unbound" || !store.all_projects) return conflict();

  auto connection = store.pool->acquire();
  if (!connection) return conflict();
  auto& db = **connection;
  // A run of the session still working (or not cleaned up) would keep its
  // scratch folder while the session moved away from it.
  auto busy = session_has_busy_runs(store, db, session->projectId, session->id);
  if (!busy || *busy) return conflict();

  auto transaction = sql::Transaction::begin(db, sql::TransactionKind::immediate);
  if (!transaction) return conflict();
  std::int64_t const now = store.env.now_millis();
  auto imported = db.run(
      "INSERT INTO workspace_imports(workspace_id,imported_at) VALUES(?,?) ON CONFLICT(workspace_id) DO NOTHING",
      workspace_id, now);
  if (!imported) return conflict();
  // Codex keeps its native session across folders; every other provider
  // starts afresh in the workspace.
  auto bindings = session->provider == protocol::provider_id(protocol::Provider::codex)
                      ? db.run("UPDATE provider_bindings SET updated_at=? WHERE session_id=? AND status='active'", now,
                               session_id)
                      : db.run(
                            "UPDATE provider_bindings SET status='superseded',updated_at=? WHERE session_id=? AND "
                            "status IN ('active','candidate','invalid')",
                            now, session_id);
  if (!bindings) return conflict();
  auto updated = db.run(
      "UPDATE sessions SET workspace_id=?,scope='workspace',cwd=?,project_id=?,provider_revision=provider_revision+1,"
      "context_reason='workspace_bound',updated_at=? WHERE id=?",
      workspace_id, folder, platform::crypto::sha256_hex("workspace:" + workspace_id), now, session_id);
  if (!updated) return conflict();
  if (auto committed = transaction->commit(); !committed) return conflict();
  auto reloaded = load_session_record(store, session_id);
  if (!reloaded) return conflict();
  return reloaded;
}

}  // namespace agent::point
