#include "agent/point/sessions/run_permission.hpp"

#include <mutex>

#include "agent/point/records/sessions.hpp"
#include "agent/protocol/model_catalog.hpp"
#include "agent/protocol/provider.hpp"

namespace agent::point {

namespace {

platform::Result<void> update_run_permission(PointStore& store, std::string_view statement, std::string_view run_id,
                                             std::string_view mode, std::int64_t revision) {
  std::lock_guard gate(store.write_gate);
  auto connection = store.pool->acquire();
  if (!connection) return platform::fail(std::move(connection.error()));
  return (**connection).run(statement, mode, revision, run_id);
}

}  // namespace

platform::Result<void> record_run_permission_request(PointStore& store, std::string_view run_id,
                                                     std::string_view mode, std::int64_t revision) {
  return update_run_permission(store, "UPDATE runs SET permission_requested=?,permission_revision=? WHERE id=?",
                               run_id, mode, revision);
}

platform::Result<void> record_run_permission_effective(PointStore& store, std::string_view run_id,
                                                       std::string_view mode, std::int64_t revision) {
  return update_run_permission(store, "UPDATE runs SET permission_effective=?,permission_revision=? WHERE id=?",
                               run_id, mode, revision);
}

bool persist_session_permission_mode(PointStore& store, std::string_view session_id, std::string_view mode,
                                     std::int64_t expected_provider_revision) {
  std::lock_guard gate(store.write_gate);
  auto session = load_session_record(store, session_id);
  if (!session) return false;
  auto const provider = protocol::parse_provider(session->provider);
  if (!provider || !protocol::supports_permission_mode(*provider, mode)) return false;
  if (session->provider_revision != expected_provider_revision) return false;
  {
    auto connection = store.pool->acquire();
    if (!connection) return false;
    auto& db = **connection;
    auto updated = db.run(
        "UPDATE sessions SET permission_mode=?,provider_revision=provider_revision+1,updated_at=? WHERE id=? AND "
        "provider_revision=?",
        mode, store.env.now_millis(), session_id, expected_provider_revision);
    if (!updated || db.changes() == 0) return false;
  }
  return load_session_record(store, session_id).has_value();
}

}  // namespace agent::point
