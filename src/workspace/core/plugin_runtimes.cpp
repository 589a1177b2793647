#include "workspace/core/plugin_runtimes.hpp"

#include <boost/json/object.hpp>

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "platform/json.hpp"
#include "workspace/core/engine.hpp"
#include "workspace/core/event_log.hpp"
#include "workspace/core/runtimes.hpp"
#include "workspace/protocol/records.hpp"

namespace workspace::core {

namespace json = boost::json;
using protocol::ResourceKind;
using protocol::ResourcePhase;

namespace {

constexpr std::array<KnownPlugin, 2> kKnownPlugins = {
    KnownPlugin{protocol::kVirtualDevicePlugin, ResourceKind::virtualDevice, protocol::kVirtualDeviceModule},
    KnownPlugin{protocol::kMultilingualPlugin, ResourceKind::language, protocol::kMultilingualModule},
};

constexpr std::array<std::string_view, 13> kExitSignals = {"SIGABRT", "SIGBUS",  "SIGEMT",  "SIGFPE", "SIGHUP",
                                                           "SIGILL",  "SIGINT",  "SIGKILL", "SIGPIPE", "SIGQUIT",
                                                           "SIGSEGV", "SIGTERM", "SIGTRAP"};
constexpr std::array<std::string_view, 5> kDiagnosticTypes = {"TypeError", "SyntaxError", "ReferenceError",
                                                              "RangeError", "Error"};
constexpr std::array<std::string_view, 5> kDiagnosticCodes = {"MODULE_NOT_FOUND", "ENOENT", "EACCES",
                                                              "ERR_MODULE_NOT_FOUND", "ERR_DLOPEN_FAILED"};

template <std::size_t N>
bool listed(std::array<std::string_view, N> const& names, json::value const* value) {
  if (value == nullptr || !value->is_string()) return false;
  std::string_view const text = value->get_string();
  return std::find(names.begin(), names.end(), text) != names.end();
}

json::value const* object_member(json::value const& value, std::string_view name) {
  auto const* object = value.if_object();
  return object == nullptr ? nullptr : object->if_contains(name);
}

std::optional<std::string> text_member(json::value const& value, std::string_view name) {
  auto const* found = object_member(value, name);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return std::string(found->get_string());
}

//! A metadata member as it stands, or none.
std::optional<json::value> metadata_member(RuntimeRecord const& record, std::string_view name) {
  auto const* found = object_member(record.metadata, name);
  if (found == nullptr) return std::nullopt;
  return *found;
}

//! Publishes a "plugin.event" body: into the event log at once, or, while
//! events are held back, as text through the engine's publication.
Result<void> publish_plugin_event(Engine& engine, std::string const& project_id, json::object body) {
  if (engine.defer_events || !engine.event_hub) {
    return engine.publish_runtime_event(project_id, "plugin.event", platform::json::write(json::value(std::move(body))));
  }
  auto seq = engine.next_event_seq(project_id);
  if (!seq) return std::unexpected(std::move(seq.error()));
  engine.event_hub->append(project_id, "plugin.event", *seq, json::value(std::move(body)));
  engine.event_hub->wake(project_id);
  engine.changed->notify_all();
  return {};
}

bool fits_i64(json::value const& value) {
  if (value.is_int64()) return true;
  return value.is_uint64() && value.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

//! {"leaseId","method","params","plugin"} of a call or stop.
json::object call_payload(json::value const& payload, std::string const& plugin_id) {
  json::object out;
  auto const lease = text_member(payload, "leaseId");
  out["leaseId"] = lease ? json::value(*lease) : json::value(nullptr);
  auto const* method = object_member(payload, "method");
  out["method"] = method != nullptr ? *method : json::value(nullptr);
  auto const* params = object_member(payload, "params");
  out["params"] = params != nullptr ? *params : json::value(nullptr);
  out["plugin"] = plugin_id;
  return out;
}

}  // namespace

std::optional<KnownPlugin> known_plugin(std::string_view plugin_id) {
  for (auto const& plugin : kKnownPlugins) {
    if (plugin.id == plugin_id) return plugin;
  }
  return std::nullopt;
}

bool plugin_generation_live(Engine const& engine, protocol::RuntimeIdentity const& identity) {
  auto found = engine.plugin_runtimes.find(protocol::execution_scope_key(identity));
  if (found == engine.plugin_runtimes.end() || !(found->second.identity == identity)) return false;
  auto const phase = found->second.phase;
  return phase == ResourcePhase::starting || phase == ResourcePhase::ready || phase == ResourcePhase::stopping;
}

std::optional<json::object> sanitize_exit_record(json::value const* exit) {
  if (exit == nullptr || !exit->is_object()) return std::nullopt;
  auto const& given = exit->get_object();
  json::object out;
  if (auto const* code = given.if_contains("code"); code != nullptr && (code->is_null() || fits_i64(*code))) {
    out["code"] = code->is_null() ? json::value(nullptr) : json::value(code->to_number<std::int64_t>());
  }
  if (auto const* diagnostic = given.if_contains("diagnostic"); diagnostic != nullptr && diagnostic->is_object()) {
    json::object kept;
    auto const& inner = diagnostic->get_object();
    if (listed(kDiagnosticTypes, inner.if_contains("type"))) kept["type"] = inner.at("type");
    if (listed(kDiagnosticCodes, inner.if_contains("code"))) kept["code"] = inner.at("code");
    if (!kept.empty()) out["diagnostic"] = platform::json::sorted(json::value(std::move(kept)));
  }
  if (auto const* requested = given.if_contains("requested"); requested != nullptr && requested->is_bool()) {
    out["requested"] = *requested;
  }
  if (auto const* signal = given.if_contains("signal");
      signal != nullptr && (signal->is_null() || listed(kExitSignals, signal))) {
    out["signal"] = *signal;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::string plugin_exit_message(json::object const& record) {
  std::string const prefix = "plugin_process_exited: ";
  auto const* diagnostic = record.if_contains("diagnostic");
  auto const type = diagnostic != nullptr ? text_member(*diagnostic, "type") : std::nullopt;
  auto const code = diagnostic != nullptr ? text_member(*diagnostic, "code") : std::nullopt;
  if (type && code) return prefix + *type + " (" + *code + ")";
  if (type) return prefix + *type;
  if (code) return prefix + *code;
  if (auto const* exit_code = record.if_contains("code"); exit_code != nullptr && exit_code->is_int64()) {
    return prefix + "exit code " + std::to_string(exit_code->get_int64());
  }
  if (auto const* signal = record.if_contains("signal"); signal != nullptr && signal->is_string()) {
    return prefix + "signal " + std::string(signal->get_string());
  }
  return prefix + "exit status unavailable";
}

bool Engine::event_request_is_live(protocol::NodeEvent const& event) const {
  return owns_request(event.identity, event.request_id);
}

Result<void> Engine::apply_plugin_message(RuntimeRecord& stored, std::string const& key,
                                          protocol::NodeEvent const& event) {
  // The hot case: a message of a live plugin changes nothing but is
  // published, so the record is read in place and copied only when it changes.
  auto const& payload = event.payload;
  auto const* plugin = object_member(payload, "plugin");
  if (plugin == nullptr || !plugin->is_string()) return core_failure(kInvalidEventCode);
  if (plugin->get_string() != stored.plugin_id) return core_failure(kOwnerConflictCode);
  auto const* lease = object_member(payload, "leaseId");
  if (lease != nullptr && !lease->is_string()) lease = nullptr;
  auto const* current_lease = object_member(stored.metadata, "leaseId");
  bool const adopts = lease != nullptr && current_lease == nullptr;
  if (lease != nullptr && current_lease != nullptr && *current_lease != *lease) return core_failure(kStalePluginLeaseCode);
  auto const* state_value = object_member(payload, "state");
  std::string_view const state = state_value != nullptr && state_value->is_string()
                                     ? std::string_view(state_value->get_string())
                                     : std::string_view();
  auto const exit = sanitize_exit_record(object_member(payload, "exit"));
  auto phase = stored.phase;
  auto error = stored.error;
  bool new_exit = false;
  if (state == "stopped") {
    phase = ResourcePhase::stopped;
    error.reset();
    auto const* last = object_member(stored.metadata, "lastExit");
    new_exit = exit && (last == nullptr || *last != json::value(*exit));
  } else if (state == "failed" && phase != ResourcePhase::stopped) {
    phase = ResourcePhase::failed;
    error = "plugin_process_failed";
  }
  // "plugin.event"; the log puts its members in the shape's order. Published
  // now, the value goes to the event log as it is built, without a round trip
  // through its text; held back for a commit, it waits as text like any event.
  json::object body;
  if (auto const* given = object_member(payload, "event")) body.emplace("event", *given);
  if (exit) body.emplace("exit", *exit);
  if (lease != nullptr) {
    body.emplace("leaseId", *lease);
  } else if (current_lease != nullptr) {
    body.emplace("leaseId", *current_lease);
  }
  if (auto const* given = object_member(payload, "payload")) body.emplace("payload", *given);
  body.emplace("plugin", stored.plugin_id);
  body.emplace("resourceId", key);
  if (state_value != nullptr && state_value->is_string()) body.emplace("state", *state_value);
  auto published = publish_plugin_event(*this, event.identity.project_id, std::move(body));
  if (!published) return published;
  bool const changed = phase != stored.phase || error != stored.error || adopts || new_exit;
  if (changed) {
    if (adopts) metadata_object(stored)["leaseId"] = *lease;
    if (state == "stopped" && exit) metadata_object(stored)["lastExit"] = *exit;
    stored.phase = phase;
    stored.error = std::move(error);
    if (auto owner = node_owner_for_plugin(stored.identity.project_id, stored.plugin_id, key); !owner) {
      return std::unexpected(std::move(owner.error()));
    }
    if (auto again = publish_runtime_state(*this, stored, true); !again) return again;
  }
  rebuild_stop_key_set();
  return {};
}

Result<void> Engine::apply_plugin_event(protocol::NodeEvent const& event) {
  auto const key = protocol::execution_scope_key(event.identity);
  // 1.
  auto found = plugin_runtimes.find(key);
  if (found == plugin_runtimes.end() || !(found->second.identity == event.identity)) return core_failure(kOwnerConflictCode);
  // 2, 3.
  bool live = false;
  if (auto scoped = scope_requests.find(key); scoped != scope_requests.end()) {
    live = scoped->second.request_ids.contains(event.request_id);
  }
  if (!live) {
    auto open = node_executions.find(event.request_id);
    live = open != node_executions.end() && open->second.identity == event.identity;
  }
  if (live && event.type == "message") return apply_plugin_message(found->second, key, event);
  RuntimeRecord record = found->second;
  auto const phase_before = record.phase;
  auto const error_before = record.error;
  auto const lease_before = metadata_member(record, "leaseId");
  auto const exit_before = metadata_member(record, "lastExit");
  // 2.
  if (!live) {
    bool const stale = record.phase == ResourcePhase::stopped || record.phase == ResourcePhase::unknown;
    return core_failure(stale ? kStaleEpochCode : kRequestConflictCode);
  }
  // 3.
  auto const& type = event.type;
  if (record.phase == ResourcePhase::unknown && type != "result" && type != "exited" && type != "message") {
    return core_failure(kStaleEpochCode);
  }
  auto const& payload = event.payload;
  // 4.
  if (type == "result") {
    auto open = node_executions.find(event.request_id);
    if (open == node_executions.end() || !open->second.kind.starts_with("plugin.")) return core_failure(kRequestConflictCode);
    std::string_view const command = std::string_view(open->second.kind).substr(std::string_view("plugin.").size());
    if (record.phase != ResourcePhase::stopped) {
      auto const error = text_member(payload, "error");
      if (!error) {
        if (command == "start" && record.phase == ResourcePhase::starting) {
          auto const* result = object_member(payload, "result");
          record.metadata = result != nullptr ? *result : json::value(nullptr);
          record.phase = ResourcePhase::ready;
        } else if (command == "stop") {
          record.phase = ResourcePhase::stopped;
        }
      } else if (command == "start" || command == "stop") {
        record.error = *error;
        record.phase =
            command == "stop" || leaves_unknown(*error) ? ResourcePhase::unknown : ResourcePhase::failed;
      }
    }
  } else if (type == "failed") {
    if (record.phase != ResourcePhase::stopped) {
      record.phase = ResourcePhase::failed;
      record.error = text_member(payload, "error").value_or("plugin_operation_failed");
    }
  } else if (type == "exited") {
    auto const plugin = text_member(payload, "plugin");
    if (!plugin) return core_failure(kInvalidEventCode);
    if (*plugin != record.plugin_id) return core_failure(kOwnerConflictCode);
    if (auto const lease = text_member(payload, "leaseId")) {
      if (object_member(record.metadata, "leaseId") != nullptr && text_member(record.metadata, "leaseId") != lease) {
        return core_failure(kStalePluginLeaseCode);
      }
    }
    record.phase = ResourcePhase::stopped;
    if (auto const exit = sanitize_exit_record(object_member(payload, "exit"))) {
      metadata_object(record)["lastExit"] = *exit;
      auto const* requested = exit->if_contains("requested");
      if (requested != nullptr && *requested == json::value(true)) {
        record.error.reset();
      } else {
        record.error = plugin_exit_message(*exit);
      }
    }
    scope_requests.erase(key);
  } else {
    return core_failure(kInvalidEventCode);
  }
  // 5.
  bool const changed = type != "message" || record.phase != phase_before || record.error != error_before ||
                       metadata_member(record, "leaseId") != lease_before ||
                       metadata_member(record, "lastExit") != exit_before;
  // 6.
  found->second = record;
  // 7.
  if (changed) {
    if (auto owner = node_owner_for_plugin(record.identity.project_id, record.plugin_id, key); !owner) {
      return std::unexpected(std::move(owner.error()));
    }
    if (auto published = publish_runtime_state(*this, record, true); !published) return published;
  }
  // 8.
  rebuild_stop_key_set();
  return {};
}

RuntimeRecord const* Engine::current_plugin(std::string_view project_id, std::string_view plugin_id) const {
  for (auto const& [key, record] : plugin_runtimes) {
    if (record.identity.project_id == project_id && record.plugin_id == plugin_id &&
        record.phase != ResourcePhase::stopped) {
      return &record;
    }
  }
  return nullptr;
}

Result<PluginCommandPlan> Engine::plan_plugin_command(std::string const& project_id, std::string const& plugin_id,
                                                      std::string_view action, json::value const& payload,
                                                      std::string const& request_id) {
  // 5.
  auto const plugin = known_plugin(plugin_id);
  if (!plugin || (action != "start" && action != "call" && action != "stop")) return core_failure("invalid_request");
  // 6.
  if (auto conflict = find_request_conflict(request_id)) return core_failure(*conflict);
  // 7.
  if (action == "stop") {
    if (auto resolved = resolve_project(project_id); !resolved) return std::unexpected(std::move(resolved.error()));
  }
  // 8.
  if (stopping || stopping_projects.contains(project_id)) return core_failure(kWorkspaceStoppingCode);
  // 9.
  if (!node_available) return core_failure("node_unavailable");
  // 10.
  auto const* current = current_plugin(project_id, plugin_id);
  PluginCommandPlan plan;
  if (action == "start") {
    // 11.
    if (current != nullptr) {
      plan.identity = current->identity;
      if (current->phase == ResourcePhase::ready) {
        plan.step = PluginCommandPlan::Step::answered;
        plan.result = json::object{{"result", current->metadata}};
        return plan;
      }
      if (current->phase == ResourcePhase::starting) {
        plan.step = PluginCommandPlan::Step::wait_start;
        return plan;
      }
      return core_failure(kPluginBusyCode);
    }
    // 12.1
    if (count_outstanding_requests(false) >= kMaxPluginRequestsInFlight) return core_failure(kResourceLimitCode);
    // 12.2
    auto resolved = resolve_project(project_id);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    // 12.3
    std::uint64_t last = 0;
    if (auto epochs_of = plugin_epochs.find(project_id); epochs_of != plugin_epochs.end()) {
      if (auto entry = epochs_of->second.find(plugin->kind); entry != epochs_of->second.end()) last = entry->second;
    }
    if (last >= kMaxPluginEpoch) return core_failure(kResourceLimitCode);
    // 12.4
    RuntimeRecord record;
    record.project_id = project_id;
    record.identity = protocol::RuntimeIdentity{project_id, resolved->checkout_id, plugin->kind, last + 1,
                                                resolved->canonical_root};
    record.phase = ResourcePhase::starting;
    record.metadata = json::object{};
    record.plugin_id = plugin_id;
    auto const key = protocol::execution_scope_key(record.identity);
    plan.step = PluginCommandPlan::Step::send;
    plan.identity = record.identity;
    plan.starts = true;
    plan.command = NodeStopRequest{request_id, "plugin.start", record.identity, json::object{{"plugin", plugin_id}},
                                   key};
    // 12.5-12.7 on a copy, put in place only when all pass: a refused start
    // leaves no registration (which no outcome would ever take back) and no
    // "starting" record (which would hold every later start).
    auto copy = copy_projects({project_id});
    auto registered = copy.register_node_execution(
        request_id, NodeExecution{project_id, key, plan.command.kind, record.identity});
    if (!registered) return std::unexpected(std::move(registered.error()));
    LiveIdRollback rollback(live_requests);
    rollback.add(request_id);
    copy.register_scope_request(record.identity, request_id);
    copy.plugin_runtimes[key] = record;
    copy.plugin_epochs[project_id][plugin->kind] = last + 1;
    auto refuse = [&](platform::Error error) -> Result<PluginCommandPlan> {
      // Epochs only grow: the number stays used.
      auto& kept = plugin_epochs[project_id][plugin->kind];
      kept = std::max(kept, last + 1);
      return std::unexpected(std::move(error));
    };
    if (auto owner = copy.node_owner_for_plugin(project_id, plugin_id, key); !owner) {
      return refuse(std::move(owner.error()));
    }
    if (auto published = publish_runtime_state(copy, record, true); !published) {
      return refuse(std::move(published.error()));
    }
    commit(std::move(copy));
    rollback.dismiss();
    return plan;
  }
  // 13.1
  if (current == nullptr) return core_failure(kPluginNotRunningCode);
  // 13.2
  if ((action == "call" && current->phase != ResourcePhase::ready) ||
      (action == "stop" && current->phase == ResourcePhase::stopping)) {
    return core_failure(kPluginBusyCode);
  }
  // 13.3
  auto const lease = text_member(current->metadata, "leaseId");
  auto const given = text_member(payload, "leaseId");
  if (lease) {
    if (!given || *given != *lease) return core_failure(kStalePluginLeaseCode);
  } else {
    bool const leaseless_stop = action == "stop" && !given &&
                                (current->phase == ResourcePhase::failed || current->phase == ResourcePhase::unknown);
    if (!leaseless_stop) return core_failure(kStalePluginLeaseCode);
  }
  // 13.4
  if (action == "call") {
    auto const* method = object_member(payload, "method");
    if (method == nullptr || !method->is_string() || method->get_string().empty()) return core_failure("invalid_request");
  }
  // 13.5
  RuntimeRecord record = *current;
  auto const key = protocol::execution_scope_key(record.identity);
  plan.step = PluginCommandPlan::Step::send;
  plan.identity = record.identity;
  plan.command = NodeStopRequest{request_id, action == "call" ? "plugin.call" : "plugin.stop", record.identity,
                                 call_payload(payload, plugin_id), key};
  if (action == "call") {
    auto registered =
        register_node_execution(request_id, NodeExecution{project_id, key, plan.command.kind, record.identity});
    if (!registered) return std::unexpected(std::move(registered.error()));
    register_scope_request(record.identity, request_id);
    return plan;
  }
  // 13.6 on a copy: a stop refused here never reaches the child, so its
  // registration and the "stopping" phase are not kept.
  auto copy = copy_projects({project_id});
  auto registered =
      copy.register_node_execution(request_id, NodeExecution{project_id, key, plan.command.kind, record.identity});
  if (!registered) return std::unexpected(std::move(registered.error()));
  LiveIdRollback rollback(live_requests);
  rollback.add(request_id);
  copy.register_scope_request(record.identity, request_id);
  record.phase = ResourcePhase::stopping;
  copy.plugin_runtimes[key] = record;
  if (auto owner = copy.node_owner_for_plugin(project_id, plugin_id, key); !owner) {
    return std::unexpected(std::move(owner.error()));
  }
  if (auto published = publish_runtime_state(copy, record, true); !published) {
    return std::unexpected(std::move(published.error()));
  }
  commit(std::move(copy));
  rollback.dismiss();
  return plan;
}

}  // namespace workspace::core
