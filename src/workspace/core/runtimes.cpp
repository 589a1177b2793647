#include "workspace/core/runtimes.hpp"

#include <boost/json/value_from.hpp>

#include <algorithm>
#include <array>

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
  for (auto const& [request_id, execution] : engine.node_executions) engine.live_requests->ids.erase(request_id);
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

std::optional<RuntimeRecord> current_compiler_runtime(Engine const& engine, std::string_view project_id,
                                                      CurrentRuntimeRule const& rule) {
  // The table is ordered by key text, where epoch 10 sorts before 9: the
  // epochs are compared as numbers, so that during a restart the newer
  // runtime is the current one whatever the keys look like.
  RuntimeRecord const* newest = nullptr;
  for (auto const& [key, record] : engine.runtimes) {
    if (record.identity.project_id != project_id) continue;
    if (rule.live_only && record.phase == ResourcePhase::stopped) continue;
    if (rule.checkout_id && record.identity.checkout_id != *rule.checkout_id) continue;
    if (newest == nullptr || record.identity.epoch > newest->identity.epoch) newest = &record;
  }
  if (newest == nullptr) return std::nullopt;
  return *newest;
}

std::optional<RuntimeRecord> live_compiler_runtime(Engine const& engine, std::string_view project_id) {
  CurrentRuntimeRule live;
  live.live_only = true;
  return current_compiler_runtime(engine, project_id, live);
}

// ---- scope request index ------------------------------------------------------------

void Engine::register_scope_request(protocol::RuntimeIdentity const& identity, std::string request_id) {
  auto& entry = scope_requests[protocol::execution_scope_key(identity)];
  entry.project_id = identity.project_id;
  entry.request_ids.insert(std::move(request_id));
}

bool Engine::owns_request(protocol::RuntimeIdentity const& identity, std::string const& request_id) const {
  auto const key = protocol::execution_scope_key(identity);
  if (auto found = scope_requests.find(key); found != scope_requests.end()) {
    if (found->second.request_ids.contains(request_id)) return true;
  }
  auto open = node_executions.find(request_id);
  return open != node_executions.end() && open->second.identity == identity;
}

// ---- admission and lost streams ------------------------------------------------------

json::object& metadata_object(RuntimeRecord& record) {
  if (!record.metadata.is_object()) record.metadata = json::object{};
  return record.metadata.get_object();
}

namespace {

RuntimeRecord const* record_of(std::map<std::string, RuntimeRecord> const& table, std::string const& key) {
  auto found = table.find(key);
  return found == table.end() ? nullptr : &found->second;
}

bool already_marked(RuntimeRecord const& record) {
  auto const* metadata = record.metadata.if_object();
  return record.phase == ResourcePhase::unknown && record.error == kEventStreamLost && metadata != nullptr &&
         metadata->contains("eventStreamFailure");
}

json::value optional_text(std::optional<std::string> const& text) {
  return text ? json::value(*text) : json::value(nullptr);
}

//! Marks the record unless it is marked already; true when newly marked.
bool mark_lost(RuntimeRecord& record, StreamFailure const& failure) {
  bool const fresh = !already_marked(record);
  if (fresh) {
    metadata_object(record)["eventStreamFailure"] = json::object{{"module", failure.module},
                                                                 {"reason", failure.reason},
                                                                 {"eventType", optional_text(failure.event_type)},
                                                                 {"code", optional_text(failure.code)}};
  }
  record.phase = ResourcePhase::unknown;
  record.error = std::string(kEventStreamLost);
  return fresh;
}

}  // namespace

std::optional<std::string_view> admit_node_event(Engine const& engine, protocol::NodeEvent const& event) {
  auto const key = protocol::execution_scope_key(event.identity);
  auto const* record = record_of(engine.runtimes, key);
  if (record == nullptr) record = record_of(engine.plugin_runtimes, key);
  if (record == nullptr || !(record->identity == event.identity)) return kOwnerConflictCode;
  if (record->phase == ResourcePhase::stopped) return kStaleEpochCode;
  bool const unknown = record->phase == ResourcePhase::unknown;
  if (unknown && event.type != "exited" && event.type != "message") return kStaleEpochCode;
  if (engine.owns_request(event.identity, event.request_id)) return std::nullopt;
  return unknown ? kStaleEpochCode : kRequestConflictCode;
}

Result<LostStream> mark_event_stream_lost(Engine& engine, protocol::RuntimeIdentity const& identity,
                                          StreamFailure const& failure) {
  auto const key = protocol::execution_scope_key(identity);
  auto const& project = identity.project_id;
  LostStream out;
  auto runtime = engine.runtimes.find(key);
  bool const in_plugins = engine.plugin_runtimes.contains(key);
  out.runtime_owned = !in_plugins && runtime != engine.runtimes.end() && runtime->second.identity == identity;
  if (runtime != engine.runtimes.end() && runtime->second.identity == identity) {
    auto& record = runtime->second;
    if (record.phase == ResourcePhase::stopped) return out;
    bool const fresh = mark_lost(record, failure);
    record.compile_status = "unknown";
    if (auto owner = engine.node_owner_for_compiler(project, key); !owner) return std::unexpected(owner.error());
    auto changed = engine.publish_runtime_event(project, "runtime.changed",
                                                platform::json::write(json::object{{"runtime", runtime_json(record)}}));
    if (!changed) return std::unexpected(std::move(changed.error()));
    out.marked = LostStream::Marked::compiler;
    if (fresh) {
      std::string text = "[WorkspaceHost] Node event stream lost: module=" + failure.module + " reason=" + failure.reason;
      if (failure.code) text += " code=" + *failure.code;
      text += "\n";
      protocol::NodeEvent diagnostic{kStreamDiagnosticRequestId, record.identity, "message",
                                     json::object{{"eventName", "runtime.output"},
                                                  {"data", json::object{{"stream", "stderr"}, {"text", text}}}}};
      auto said = engine.publish_runtime_event(project, "runtime.message", runtime_event_body(record, diagnostic));
      if (!said) return std::unexpected(std::move(said.error()));
    }
    engine.rebuild_stop_key_set();
    return out;
  }
  auto plugin = engine.plugin_runtimes.find(key);
  if (plugin == engine.plugin_runtimes.end() || !(plugin->second.identity == identity)) return out;
  auto& record = plugin->second;
  if (record.phase == ResourcePhase::stopped) return out;
  (void)mark_lost(record, failure);
  if (auto owner = engine.node_owner_for_plugin(project, record.plugin_id, key); !owner) {
    return std::unexpected(owner.error());
  }
  auto changed = engine.publish_runtime_event(project, "plugin.changed",
                                              platform::json::write(json::object{{"plugin", plugin_json(record)}}));
  if (!changed) return std::unexpected(std::move(changed.error()));
  out.marked = LostStream::Marked::plugin;
  engine.rebuild_stop_key_set();
  return out;
}

// ---- compiler runtime events ---------------------------------------------------------

namespace {

constexpr std::size_t kMaxFailureChars = 2048;
constexpr std::size_t kMaxCodeChars = 128;
constexpr std::size_t kMaxSourceBytes = 128;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

//! Bytes of the UTF-8 sequence that starts with `lead` (1 for a stray byte).
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF7) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

bool is_code(std::string_view text) {
  if (text.empty() || text.size() > kMaxCodeChars) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == ':' || c == '-';
  });
}

//! The text a JSON value gives a failure message, uncleaned.
std::optional<std::string> raw_text(json::value const* value) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (auto const* text = value->if_string()) return std::string(*text);
  if (auto const* object = value->if_object()) {
    for (std::string_view name : {"message", "error", "reason", "msg", "detail"}) {
      if (auto const* member = object->if_contains(name); member != nullptr && member->is_string()) {
        return std::string(member->get_string());
      }
    }
  }
  return platform::json::write_sorted(*value);
}

std::optional<std::string> found_text(json::value const* value) {
  auto raw = raw_text(value);
  if (!raw) return std::nullopt;
  return clean_failure_text(*raw);
}

json::value const* member_of(json::value const& value, std::string_view name) {
  auto const* object = value.if_object();
  return object == nullptr ? nullptr : object->if_contains(name);
}

}  // namespace

std::optional<std::string> clean_failure_text(std::string_view text) {
  text = trim(text);
  if (text.empty()) return std::nullopt;
  std::string kept;
  kept.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto const lead = static_cast<unsigned char>(text[i]);
    auto const length = std::min(sequence_length(lead), text.size() - i);
    if (length == 1) {
      bool const control = (lead < 0x20 && lead != '\t' && lead != '\n') || lead == 0x7F;
      if (!control) kept.push_back(static_cast<char>(lead));
    } else {
      // U+0080..U+009F are C2 80..C2 9F.
      auto const second = static_cast<unsigned char>(text[i + 1]);
      bool const c1 = lead == 0xC2 && second >= 0x80 && second <= 0x9F;
      if (!c1) kept.append(text.substr(i, length));
    }
    i += length;
  }
  auto const cleaned = trim(kept);
  // At most 2,048 characters, cut between sequences.
  std::size_t end = 0;
  for (std::size_t chars = 0; end < cleaned.size() && chars < kMaxFailureChars; ++chars) {
    end += std::min(sequence_length(static_cast<unsigned char>(cleaned[end])), cleaned.size() - end);
  }
  auto const cut = cleaned.substr(0, end);
  if (trim(cut).empty()) return std::nullopt;
  return std::string(cut);
}

json::object failure_record(json::value const& payload, std::string_view default_code) {
  auto const* error = member_of(payload, "error");
  std::string code(default_code);
  if (error != nullptr && error->is_string() && is_code(error->get_string())) code = std::string(error->get_string());
  std::optional<std::string> message;
  for (std::string_view name : {"message", "details", "data"}) {
    message = found_text(member_of(payload, name));
    if (message) break;
  }
  if (!message && error != nullptr && error->is_string() && !error->get_string().empty()) {
    message = found_text(error);
  }
  json::object out{{"code", code}, {"message", message.value_or(code)}};
  if (auto const* source = member_of(payload, "source");
      source != nullptr && source->is_string() && source->get_string().size() <= kMaxSourceBytes) {
    out["source"] = *source;
  }
  return out;
}

Result<void> change_compiler_record(RuntimeRecord& record, protocol::NodeEvent const& event,
                                    bool answers_compile_stop) {
  auto const& kind = event.type;
  auto const& payload = event.payload;
  if (kind == "started" || kind == "message" || kind == "channel.data") return {};
  if (kind == "ready") {
    if (record.phase != ResourcePhase::stopping) record.phase = ResourcePhase::ready;
    record.compile_status = "succeeded";
    record.error.reset();
    record.metadata = payload;
    return {};
  }
  if (kind == "build.failed" || kind == "failed") {
    bool const build = kind == "build.failed";
    auto failure = failure_record(payload, build ? "compiler_error" : "compiler_failed");
    record.error = std::string(failure.at("message").get_string());
    record.compile_status = "failed";
    if (!build) record.phase = answers_compile_stop ? ResourcePhase::unknown : ResourcePhase::failed;
    auto& metadata = metadata_object(record);
    metadata.erase(build ? "runtimeFailure" : "compileFailure");
    metadata[build ? "compileFailure" : "runtimeFailure"] = std::move(failure);
    return {};
  }
  if (kind == "build.succeeded") {
    if (record.phase != ResourcePhase::ready) return {};
    record.compile_status = "succeeded";
    record.error.reset();
    if (auto* metadata = record.metadata.if_object()) {
      metadata->erase("compileFailure");
      metadata->erase("runtimeFailure");
    }
    return {};
  }
  if (kind == "exited") {
    auto const* requested_value = member_of(payload, "requested");
    bool const requested = !(requested_value != nullptr && *requested_value == json::value(false));
    auto const* code_value = member_of(payload, "code");
    std::optional<std::int64_t> code;
    if (code_value != nullptr) {
      if (auto const* signed_code = code_value->if_int64()) {
        code = *signed_code;
      } else if (auto const* unsigned_code = code_value->if_uint64();
                 unsigned_code != nullptr && *unsigned_code <= static_cast<std::uint64_t>(INT64_MAX)) {
        code = static_cast<std::int64_t>(*unsigned_code);
      }
    }
    auto const* signal_value = member_of(payload, "signal");
    std::optional<std::string> signal;
    if (signal_value != nullptr && signal_value->is_string()) signal = std::string(signal_value->get_string());
    metadata_object(record)["lastExit"] = json::object{{"code", code ? json::value(*code) : json::value(nullptr)},
                                                       {"signal", optional_text(signal)},
                                                       {"requested", requested}};
    if (requested) {
      record.phase = ResourcePhase::stopped;
    } else {
      record.phase = ResourcePhase::failed;
      record.compile_status = "failed";
      record.error = code     ? "compiler_process_exited: exit code " + std::to_string(*code)
                     : signal ? "compiler_process_exited: signal " + *signal
                              : std::string("compiler_process_exited: exit status unavailable");
    }
    if (record.compile_status == "building") record.compile_status = "failed";
    return {};
  }
  return std::unexpected(core_error(kInvalidEventCode));
}

std::string_view compiler_event_name(std::string_view type) {
  if (type == "message") return "runtime.message";
  if (type == "channel.data") return "runtime.channel";
  return "runtime.changed";
}

std::string runtime_event_body(RuntimeRecord const& record, protocol::NodeEvent const& event) {
  return platform::json::write(json::object{{"runtime", runtime_json(record)}, {"event", json::value_from(event)}});
}

}  // namespace workspace::core
