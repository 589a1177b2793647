// The permission modes every provider offers (ids, label keys, descriptions,
// default, editability and who answers approval requests), how far Claude's
// modes are backed by the detected program's native contract, the
// `ProviderStatus` record of the status report that carries them, and the
// live switch targets a Claude run view offers.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/adapter/common/claude_command.hpp"
#include "agent/adapter/common/cli_probe.hpp"
#include "agent/protocol/provider.hpp"

namespace agent::adapter {

//! One provider of the status report, as a JSON object whose members come
//! in the record's order: provider, version, verified_version,
//! authentication, tools, resume, display_name, permissions (members in
//! byte order), models_endpoint, reason.
boost::json::object provider_status(CliDetection const& detection);

//! The permission object of one provider ("approval", "default", "editable",
//! "modes"); Claude's modes carry their contract fields from `rows` (the
//! undetected-version rows when absent).
boost::json::object permission_object(protocol::Provider provider,
                                      std::optional<std::span<ClaudeContractRow const>> rows);

//! One Claude mode object from the first row whose mode is `id`.
boost::json::object claude_mode_object(std::span<ClaudeContractRow const> rows, std::string_view id,
                                       std::string_view label, std::string_view description);

//! One status record per detection, in input order, as JSON objects with
//! the members in the record's order.
void permission_mode_catalog(std::span<CliDetection const> detections, boost::json::array& out);

struct LiveSwitchTarget {
  std::string id;
  std::string protocol_mode;
  bool supported = false;
  std::string reason;
  friend bool operator==(LiveSwitchTarget const&, LiveSwitchTarget const&) = default;
};

std::vector<LiveSwitchTarget> claude_live_switch_targets(bool can_switch,
                                                         std::optional<std::span<ClaudeContractRow const>> rows,
                                                         bool launched_with_skip_flag);

}  // namespace agent::adapter
