#include "workspace/core/runtimes.hpp"

#include <boost/json/value_from.hpp>

#include "platform/json.hpp"

namespace workspace::core {

namespace json = boost::json;
using protocol::ResourcePhase;

namespace {

json::value error_value(std::optional<std::string> const& error) {
  return error ? json::value(*error) : json::value(nullptr);
}

}  // namespace

json::object runtime_json(RuntimeRecord const& record) {
  json::object out;
  out["identity"] = json::value_from(record.identity);
  out["phase"] = protocol::to_string(record.phase);
  out["compileStatus"] = record.compile_status;
  out["metadata"] = platform::json::sorted(record.metadata);
  out["error"] = error_value(record.error);
  return out;
}

json::object plugin_json(RuntimeRecord const& record) {
  json::object out;
  out["identity"] = json::value_from(record.identity);
  out["plugin"] = record.plugin_id;
  out["phase"] = protocol::to_string(record.phase);
  out["metadata"] = platform::json::sorted(record.metadata);
  out["error"] = error_value(record.error);
  return out;
}

protocol::Resource runtime_resource(RuntimeRecord const& record, bool plugin) {
  return protocol::Resource{protocol::execution_scope_key(record.identity),
                            std::string(protocol::to_string(record.identity.resource_id)), record.identity.epoch,
                            record.phase, std::string(plugin ? kOwnerNodePlugin : kOwnerNodeRuntime)};
}

Result<void> publish_runtime_state(Engine& engine, RuntimeRecord const& record, bool plugin) {
  auto const& project = record.identity.project_id;
  if (auto put = engine.upsert_resource(project, runtime_resource(record, plugin)); !put) return put;
  json::object payload;
  if (plugin) {
    payload["plugin"] = plugin_json(record);
  } else {
    payload["runtime"] = runtime_json(record);
  }
  return engine.publish_runtime_event(project, plugin ? "plugin.changed" : "runtime.changed",
                                      platform::json::write(payload));
}

void on_node_service_exited(Engine& engine) {
  engine.node_available = false;
  engine.node_executions.clear();
  auto mark_lost = [&engine](std::map<std::string, RuntimeRecord>& table, bool plugin) {
    for (auto& [key, record] : table) {
      if (record.phase == ResourcePhase::stopped) continue;
      record.phase = ResourcePhase::unknown;
      record.error = std::string(kNodeServiceExitedReason);
      // A project without an open workspace has no record or log to write
      // to; that does not stop the loss of the others.
      (void)publish_runtime_state(engine, record, plugin);
    }
  };
  mark_lost(engine.runtimes, false);
  mark_lost(engine.plugin_runtimes, true);
  engine.rebuild_stop_key_set();
  engine.changed->notify_all();
}

std::vector<protocol::RuntimeIdentity> unknown_runtimes(Engine const& engine, bool compiler_only) {
  std::vector<protocol::RuntimeIdentity> identities;
  for (auto const& [key, record] : engine.runtimes) {
    if (record.phase == ResourcePhase::unknown) identities.push_back(record.identity);
  }
  if (compiler_only) return identities;
  for (auto const& [key, record] : engine.plugin_runtimes) {
    if (record.phase == ResourcePhase::unknown) identities.push_back(record.identity);
  }
  return identities;
}

std::optional<RuntimeRecord> live_compiler_runtime(Engine const& engine, std::string_view project_id) {
  for (auto const& [key, record] : engine.runtimes) {
    if (record.identity.project_id == project_id && record.phase != ResourcePhase::stopped) return record;
  }
  return std::nullopt;
}

}  // namespace workspace::core
