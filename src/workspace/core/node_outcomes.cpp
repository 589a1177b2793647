// The engine's bookkeeping of a node command's outcome.
#include <boost/json/object.hpp>

#include "workspace/core/engine.hpp"
#include "workspace/core/runtimes.hpp"

namespace workspace::core {

namespace json = boost::json;
using protocol::ResourcePhase;

namespace {

std::optional<std::string> error_text(json::object const& outcome) {
  auto const* error = outcome.if_contains("error");
  if (error == nullptr || !error->is_string()) return std::nullopt;
  return std::string(error->get_string());
}

}  // namespace

bool leaves_unknown(std::string_view code) {
  return code == "outcome_unknown" || code == "node_unavailable" || code == kEventStreamLost;
}

std::optional<std::string> Engine::complete_node_command(NodeStopRequest const& command, json::object const& outcome) {
  // 1.
  auto open = node_executions.find(command.request_id);
  if (open == node_executions.end()) return std::string(kStaleEpochCode);
  if (!(open->second.identity == command.identity) || open->second.kind != command.kind) {
    return std::string(kOwnerConflictCode);
  }
  auto const key = protocol::execution_scope_key(command.identity);
  auto const error = error_text(outcome);
  // 2.
  bool const start_failed = (command.kind == "compile.start" || command.kind == "plugin.start") && error.has_value();
  std::optional<std::string> result;
  // 3. Plugin outcomes are applied below.
  if (!command.kind.starts_with("plugin.")) {
    // 4.
    auto found = runtimes.find(key);
    if (found == runtimes.end() || !(found->second.identity == command.identity)) {
      result = std::string(kOwnerConflictCode);
    } else if (found->second.phase != ResourcePhase::stopped && command.kind.starts_with("compile.")) {
      auto& record = found->second;
      if (error) {
        record.error = *error;
        record.compile_status = "failed";
        record.phase = command.kind == "compile.stop" || leaves_unknown(*error) ? ResourcePhase::unknown
                                                                                : ResourcePhase::failed;
      } else if (command.kind == "compile.stop") {
        record.phase = ResourcePhase::stopped;
      }
      if (record.phase == ResourcePhase::stopped) scope_requests.erase(key);
      if (auto owner = node_owner_for_compiler(record.identity.project_id, key); !owner) {
        result = owner.error().code;
      } else if (auto published = publish_runtime_state(*this, record, false); !published) {
        result = published.error().code;
      }
    }
  }
  // A plugin's outcome reaches its runtime as a "result" event while the
  // request is still in flight, so the event finds its command kind.
  if (command.kind.starts_with("plugin.")) {
    protocol::NodeEvent const event{command.request_id, command.identity, "result", json::value(outcome)};
    if (auto applied = apply_plugin_event(event); !applied && !result) result = applied.error().code;
  }
  // 5.
  release_node_execution(command.request_id);
  if (start_failed) {
    // The scope's requests belong to whoever holds the key now: a failed
    // start of an identity that no longer holds it takes out only its own.
    auto const held_by_other = [&](auto const& table) {
      auto found = table.find(key);
      return found != table.end() && !(found->second.identity == command.identity);
    };
    if (held_by_other(runtimes) || held_by_other(plugin_runtimes)) {
      if (auto entry = scope_requests.find(key); entry != scope_requests.end()) {
        entry->second.request_ids.erase(command.request_id);
        if (entry->second.request_ids.empty()) scope_requests.erase(entry);
      }
    } else {
      scope_requests.erase(key);
    }
  }
  if (command.kind == "plugin.stop") {
    auto plugin = plugin_runtimes.find(key);
    if (plugin != plugin_runtimes.end() && plugin->second.phase == ResourcePhase::stopped) scope_requests.erase(key);
  }
  changed->notify_all();
  rebuild_stop_key_set();
  prune_stopped_runtimes();
  return result;
}

}  // namespace workspace::core
