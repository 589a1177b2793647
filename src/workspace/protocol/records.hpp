// The records of one workspace as they travel: resources with their kind and
// phase, the workspace `Snapshot`, the execution-scope key that indexes
// everything bound to one runtime incarnation, and the event kind names.
//
// A snapshot's `resources` is also the per-project owner list: a resource's
// id is the execution scope key of the runtime holding it, and its
// generation is that runtime's epoch.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/json.hpp"

namespace workspace::protocol {

enum class ResourcePhase { starting, ready, stopping, stopped, failed, unknown };
enum class ResourceKind {
  compiler,
  simulator,
  virtualDevice,
  language,
  remoteDebug,
  terminal,
  devToolsLocal,
  devToolsRemote
};

std::string_view to_string(ResourcePhase phase);
std::string_view to_string(ResourceKind kind);

//! A kind by its name; nullopt for any other text.
std::optional<ResourceKind> resource_kind_from_name(std::string_view name);

//! The two IDE plugins a workspace runs, and the module of the Node child
//! that serves each (its events travel under that module name).
inline constexpr std::string_view kVirtualDevicePlugin = "ide-virtual-device";
inline constexpr std::string_view kMultilingualPlugin = "ide-miniapp-multilingual-manager";
inline constexpr std::string_view kVirtualDeviceModule = "plugin.ide-virtual-device";
inline constexpr std::string_view kMultilingualModule = "plugin.ide-miniapp-multilingual-manager";

struct Resource {
  std::string resource_id;
  //! Stored as given; in practice one of the `ResourceKind` names.
  std::string kind;
  std::uint64_t generation = 0;
  ResourcePhase phase = ResourcePhase::unknown;
  std::string owner;
  friend bool operator==(Resource const&, Resource const&) = default;
};

enum class CompilerLogStatus { resetting, active, incomplete, truncated, unavailable };

struct CompilerLogState {
  std::uint64_t generation = 0;
  CompilerLogStatus status = CompilerLogStatus::unavailable;
  std::uint64_t size = 0;
  std::uint64_t limit_bytes = 0;
  friend bool operator==(CompilerLogState const&, CompilerLogState const&) = default;
};

struct Snapshot {
  std::string instance_id;
  std::string project_id;
  std::string checkout_id;
  std::string canonical_root;
  std::uint64_t seq = 0;
  std::vector<Resource> resources;
  //! Omitted from JSON when absent.
  std::optional<CompilerLogState> compiler_log;
  friend bool operator==(Snapshot const&, Snapshot const&) = default;
};

// JSON forms, members in declared order.
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, ResourcePhase phase);
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, ResourceKind kind);
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, Resource const& resource);
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, CompilerLogState const& state);
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, Snapshot const& snapshot);

//! A name, or an object whose single member is a name with the value null.
platform::Result<ResourceKind> tag_invoke(platform::json::decode_tag<ResourceKind>, boost::json::value const& value);
platform::Result<ResourcePhase> tag_invoke(platform::json::decode_tag<ResourcePhase>, boost::json::value const& value);

//! The identity of a runtime incarnation as the Node runtime reports it.
struct RuntimeIdentity {
  std::string project_id;
  std::string checkout_id;
  ResourceKind resource_id = ResourceKind::compiler;
  std::uint64_t epoch = 0;
  std::string canonical_root;
  friend bool operator==(RuntimeIdentity const&, RuntimeIdentity const&) = default;
};

//! {"projectId","checkoutId","resourceId","epoch","canonicalRoot"}, in that order.
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, RuntimeIdentity const& identity);

//! Compact JSON of [projectId, checkoutId, kind, epoch]; the canonical root
//! takes no part, so moving a root does not change the key.
std::string execution_scope_key(RuntimeIdentity const& identity);

//! An event kind from the Node runtime or in a workspace event log: one of
//! the known names, or any other text carried unchanged so that a newer
//! peer's kinds pass through.
template <class Known>
struct EventKind {
  std::variant<Known, std::string> value;
};

enum class RuntimeEvent { started, message, ready, exited, failed, result, channel_data };
enum class WorkspaceEvent {
  snapshot,
  snapshot_required,
  runtime_changed,
  runtime_invalidated,
  runtime_message,
  runtime_result,
  runtime_channel,
  plugin_changed,
  plugin_event,
  stop_started
};

using RuntimeEventKind = EventKind<RuntimeEvent>;
using WorkspaceEventKind = EventKind<WorkspaceEvent>;

RuntimeEventKind runtime_event_kind(std::string_view text);
WorkspaceEventKind workspace_event_kind(std::string_view text);
std::string_view as_str(RuntimeEventKind const& kind);
std::string_view as_str(WorkspaceEventKind const& kind);
inline bool operator==(RuntimeEventKind const& kind, std::string_view name) { return as_str(kind) == name; }
inline bool operator==(WorkspaceEventKind const& kind, std::string_view name) { return as_str(kind) == name; }

}  // namespace workspace::protocol
