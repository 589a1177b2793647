#include "workspace/protocol/records.hpp"

#include <algorithm>
#include <array>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value_from.hpp>
#include <utility>

namespace workspace::protocol {

namespace json = boost::json;

namespace {

constexpr std::array<std::string_view, 6> kPhaseNames = {"starting", "ready",  "stopping",
                                                         "stopped",  "failed", "unknown"};
constexpr std::array<std::string_view, 8> kKindNames = {"compiler",    "simulator", "virtualDevice", "language",
                                                        "remoteDebug", "terminal",  "devToolsLocal", "devToolsRemote"};
constexpr std::array<std::string_view, 5> kLogStatusNames = {"resetting", "active", "incomplete", "truncated",
                                                             "unavailable"};
constexpr std::array<std::string_view, 7> kRuntimeEventNames = {"started", "message", "ready",       "exited",
                                                                "failed",  "result",  "channel.data"};
constexpr std::array<std::string_view, 10> kWorkspaceEventNames = {
    "snapshot",       "snapshot_required", "runtime.changed", "runtime.invalidated", "runtime.message",
    "runtime.result", "runtime.channel",   "plugin.changed",  "plugin.event",        "stop.started"};

template <class Known, std::size_t N>
EventKind<Known> read_kind(std::string_view text, std::array<std::string_view, N> const& names) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == text) return EventKind<Known>{static_cast<Known>(i)};
  }
  return EventKind<Known>{std::string(text)};
}

template <class Known, std::size_t N>
std::string_view kind_text(EventKind<Known> const& kind, std::array<std::string_view, N> const& names) {
  if (auto const* known = std::get_if<Known>(&kind.value)) return names[static_cast<std::size_t>(*known)];
  return std::get<std::string>(kind.value);
}

}  // namespace

std::string_view to_string(ResourcePhase phase) { return kPhaseNames[static_cast<std::size_t>(phase)]; }
std::string_view to_string(ResourceKind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }

std::optional<ResourceKind> resource_kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kKindNames.size(); ++i) {
    if (kKindNames[i] == name) return static_cast<ResourceKind>(i);
  }
  return std::nullopt;
}

void tag_invoke(json::value_from_tag, json::value& out, ResourcePhase phase) { out = to_string(phase); }
void tag_invoke(json::value_from_tag, json::value& out, ResourceKind kind) { out = to_string(kind); }

void tag_invoke(json::value_from_tag, json::value& out, Resource const& resource) {
  json::object object;
  object["resourceId"] = resource.resource_id;
  object["kind"] = resource.kind;
  object["generation"] = resource.generation;
  object["phase"] = to_string(resource.phase);
  object["owner"] = resource.owner;
  out = std::move(object);
}

void tag_invoke(json::value_from_tag, json::value& out, CompilerLogState const& state) {
  json::object object;
  object["generation"] = state.generation;
  object["status"] = kLogStatusNames[static_cast<std::size_t>(state.status)];
  object["size"] = state.size;
  object["limitBytes"] = state.limit_bytes;
  out = std::move(object);
}

void tag_invoke(json::value_from_tag, json::value& out, Snapshot const& snapshot) {
  json::object object;
  object["instanceId"] = snapshot.instance_id;
  object["projectId"] = snapshot.project_id;
  object["checkoutId"] = snapshot.checkout_id;
  object["canonicalRoot"] = snapshot.canonical_root;
  object["seq"] = snapshot.seq;
  json::array resources;
  for (auto const& resource : snapshot.resources) resources.push_back(json::value_from(resource));
  object["resources"] = std::move(resources);
  if (snapshot.compiler_log) object["compilerLog"] = json::value_from(*snapshot.compiler_log);
  out = std::move(object);
}

platform::Result<ResourceKind> tag_invoke(platform::json::decode_tag<ResourceKind>, json::value const& value) {
  if (value.is_string()) {
    auto index = platform::json::decode_name(value, kKindNames);
    if (!index) return platform::fail(std::move(index.error()));
    return static_cast<ResourceKind>(*index);
  }
  if (!value.is_object()) return platform::fail(platform::json::invalid_type(value, "string or map"));
  auto const& object = value.get_object();
  if (object.size() != 1) return platform::fail(platform::json::invalid_value(value, "map with a single key"));
  auto const& member = *object.begin();
  if (!member.value().is_null()) return platform::fail(platform::json::invalid_type(member.value(), "unit variant"));
  auto index = platform::json::decode_name(json::value(member.key()), kKindNames);
  if (!index) return platform::fail(std::move(index.error()));
  return static_cast<ResourceKind>(*index);
}

platform::Result<ResourcePhase> tag_invoke(platform::json::decode_tag<ResourcePhase>, json::value const& value) {
  auto index = platform::json::decode_name(value, kPhaseNames);
  if (!index) return platform::fail(std::move(index.error()));
  return static_cast<ResourcePhase>(*index);
}

void tag_invoke(json::value_from_tag, json::value& out, RuntimeIdentity const& identity) {
  json::object object;
  object["projectId"] = identity.project_id;
  object["checkoutId"] = identity.checkout_id;
  object["resourceId"] = to_string(identity.resource_id);
  object["epoch"] = identity.epoch;
  object["canonicalRoot"] = identity.canonical_root;
  out = std::move(object);
}

std::string execution_scope_key(RuntimeIdentity const& identity) {
  // Looked up for every event: texts that need no escaping (the usual ids)
  // are laid out directly, exactly as the writer below lays them out.
  auto const plain = [](std::string_view text) {
    return std::none_of(text.begin(), text.end(), [](char c) {
      return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
    });
  };
  auto const kind = to_string(identity.resource_id);
  if (plain(identity.project_id) && plain(identity.checkout_id) && plain(kind)) {
    std::string key;
    key.reserve(identity.project_id.size() + identity.checkout_id.size() + kind.size() + 32);
    key += "[\"";
    key += identity.project_id;
    key += "\",\"";
    key += identity.checkout_id;
    key += "\",\"";
    key += kind;
    key += "\",";
    key += std::to_string(identity.epoch);
    key += ']';
    return key;
  }
  json::array key;
  key.emplace_back(identity.project_id);
  key.emplace_back(identity.checkout_id);
  key.emplace_back(to_string(identity.resource_id));
  key.emplace_back(identity.epoch);
  return platform::json::write(key);
}

RuntimeEventKind runtime_event_kind(std::string_view text) { return read_kind<RuntimeEvent>(text, kRuntimeEventNames); }
WorkspaceEventKind workspace_event_kind(std::string_view text) {
  return read_kind<WorkspaceEvent>(text, kWorkspaceEventNames);
}
std::string_view as_str(RuntimeEventKind const& kind) { return kind_text(kind, kRuntimeEventNames); }
std::string_view as_str(WorkspaceEventKind const& kind) { return kind_text(kind, kWorkspaceEventNames); }

}  // namespace workspace::protocol
