// The compiler runtime's capability requests (POST
// "/api/v1/node/main/capabilities"): every request but "debug.logs" is tied
// to a live runtime of its project first; "compiler.kits" rewrites the
// project's dependencies in project.zolt.json (under the project root lock,
// by an fsynced temporary renamed over the file only when the file is still
// what was read and the runtime still lives) and starts the kit typings
// staging; "compiler.prepareFunctional" runs the functional preparation
// against its 295-second limit; everything else is relayed to Main's
// capability source with its method's time limit.
//
// Answers: a relayed method answers Main's status and body unchanged;
// "compiler.kits" and "compiler.prepareFunctional" answer 200 with Main's
// answer; failures answer {"error": code} with the statuses listed at each code.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "workspace/compiler/env.hpp"
#include "workspace/protocol/records.hpp"

namespace workspace::core {
class Engine;
}

namespace workspace::compiler {

struct CapabilityAnswer {
  unsigned status = 200;
  boost::json::value body;
};

//! A dependency map: an object of at most 1024 members, names of 1 to 256
//! bytes, values strings of at most 256 bytes.
bool is_dependency_map(boost::json::value const& value);

//! Whether a body is a plugin's file-save call: "plugin.call" with
//! params.module "utils" and params.method "saveFile".
bool is_save_file_request(boost::json::value const& body);

//! The time a relayed method gets from Main (310 s, 840 s or 25 s).
std::chrono::steady_clock::duration forward_timeout(CompilerTimings const& timings, boost::json::value const& body);

//! The lease check of a plugin's file-save call; the failing code or nothing.
std::optional<std::string> check_plugin_call_lease(core::Engine const& engine, protocol::RuntimeIdentity const& identity,
                                                   std::string_view plugin, std::optional<std::string> const& lease_id);

//! The route's handler.
boost::asio::awaitable<CapabilityAnswer> handle_node_capability(std::shared_ptr<CompilerEnv> env,
                                                                boost::json::value body);

}  // namespace workspace::compiler
