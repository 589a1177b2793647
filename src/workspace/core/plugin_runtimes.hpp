// The engine's side of the IDE plugins: the two known plugins, the exit
// record a plugin child's "exit" is kept as, and what a plugin command
// decided under the workspace hold (answer at once, wait for a start under
// way, or send a registered command). The engine members that use them are
// `Engine::apply_plugin_event` and `Engine::plan_plugin_command`
// (engine.hpp, plugin_runtimes.cpp).
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "workspace/core/stop_plans.hpp"
#include "workspace/protocol/records.hpp"

namespace workspace::core {

//! Plugin epochs stay exact in a JSON number: 2^53 - 1 at most.
inline constexpr std::uint64_t kMaxPluginEpoch = 9'007'199'254'740'991;
//! Non-stop Node commands in flight from which a new plugin start is refused.
inline constexpr std::size_t kMaxPluginRequestsInFlight = 256;

inline constexpr std::string_view kStalePluginLeaseCode = "stale_plugin_lease";
inline constexpr std::string_view kPluginNotRunningCode = "plugin_not_running";
inline constexpr std::string_view kPluginBusyCode = "plugin_busy";

//! The last epoch given to a plugin runtime of a project, per resource kind.
using PluginEpochs = std::map<protocol::ResourceKind, std::uint64_t>;

//! A known plugin's resource kind and node module.
struct KnownPlugin {
  std::string_view id;
  protocol::ResourceKind kind;
  std::string_view module;
};
std::optional<KnownPlugin> known_plugin(std::string_view plugin_id);

class Engine;
//! The plugin record of `identity` exists in a phase that is not over. An
//! event after which this turns false ended the plugin's generation.
bool plugin_generation_live(Engine const& engine, protocol::RuntimeIdentity const& identity);

//! The exit record kept of an event's "exit": only "code" (null or an
//! integer within i64), "signal" (null or one of thirteen names),
//! "requested" (a boolean) and "diagnostic" {"type","code"} (each from a
//! fixed list) survive; none when "exit" is no object or nothing survives.
//! Members sorted.
std::optional<boost::json::object> sanitize_exit_record(boost::json::value const* exit);

//! "plugin_process_exited: ..." for an exit record whose "requested" is not true.
std::string plugin_exit_message(boost::json::object const& record);

//! What a plugin command may do, as the engine decided it.
struct PluginCommandPlan {
  enum class Step {
    //! A start of a ready plugin: `result` is {"result": metadata}.
    answered,
    //! A start while one is under way: wait for the record of `identity`.
    wait_start,
    //! `command` is registered in flight; send it.
    send,
  };
  Step step = Step::answered;
  protocol::RuntimeIdentity identity;
  boost::json::value result;
  NodeStopRequest command;
  //! The command is the "plugin.start" of a record this call created.
  bool starts = false;
};

}  // namespace workspace::core
