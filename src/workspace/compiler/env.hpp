// The compiler preparation of the workspace daemon: what the Node.js
// compiler runtime asks through POST "/api/v1/node/main/capabilities"
// (capabilities.hpp), the kit typings it stages into a project
// (kit_typings.hpp) and the functional packages it downloads and publishes
// into the project's data folder (functional.hpp). This header holds what
// all three are given by the daemon: the workspace registry, the project
// root locks, the blocking pool, the data root, the way to Main's
// capability source, the daemon-wide permits and the time limits.
//
// Everything here runs on the daemon's one state thread; file work goes to
// the blocking pool.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/async_lock.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/clock.hpp"

namespace workspace::core {
class WorkspaceRegistry;
class ProjectRootLocks;
}  // namespace workspace::core

namespace workspace::compiler {

//! Sets the shared cancellation flag when its scope ends in any way, so that
//! work handed to the blocking pool stops once nobody waits for it.
struct CancelOnExit {
  std::shared_ptr<std::atomic<bool>> flag;
  ~CancelOnExit() { flag->store(true); }
};

//! Main's answer as the capability source gave it: its status, unjudged,
//! and its body as JSON.
struct SourceReply {
  unsigned status = 0;
  boost::json::value body;
};

//! POST "/capabilities" with `body` to the daemon's capability source, bounded
//! by `timeout`, answers of at most 64 MiB. A failure is a text: one holding
//! "timed out" for the time-out, "exceeds configured limit" for a too large
//! answer, any other text for an unreachable source or an unreadable answer.
using CapabilitySender = std::function<boost::asio::awaitable<std::expected<SourceReply, std::string>>(
    boost::json::value body, std::chrono::steady_clock::duration timeout)>;

//! The daemon-wide permits: preparations, and extractions together with kit
//! typings copies.
struct CompilerPermits {
  platform::AsyncSemaphore prepare{4};
  platform::AsyncSemaphore staging{4};
};

//! Time limits; the defaults are the daemon's, tests shorten them.
struct CompilerTimings {
  std::chrono::steady_clock::duration save_file_forward = std::chrono::seconds(310);
  std::chrono::steady_clock::duration long_forward = std::chrono::seconds(840);
  std::chrono::steady_clock::duration short_forward = std::chrono::seconds(25);
  std::chrono::steady_clock::duration functional_info = std::chrono::seconds(25);
  std::chrono::steady_clock::duration prepare_functional = std::chrono::seconds(295);
  std::chrono::steady_clock::duration download = std::chrono::seconds(120);
  std::chrono::milliseconds identity_watch{100};
};

struct CompilerEnv {
  //! Kept by every task of this module while it runs (the daemon's state).
  std::shared_ptr<void> owner;
  std::shared_ptr<core::WorkspaceRegistry> workspaces;
  //! Lives as long as `owner`.
  core::ProjectRootLocks* root_locks = nullptr;
  //! Lives as long as `owner`.
  platform::BlockingPool* pool = nullptr;
  std::optional<std::filesystem::path> data_root;
  CapabilitySender send;
  std::shared_ptr<CompilerPermits> permits = std::make_shared<CompilerPermits>();
  CompilerTimings timings;
  //! What the preparation limit and the identity watch wait on: the host's
  //! clock (tests hand in a `platform::ManualClock`).
  std::shared_ptr<platform::Clock> clock = platform::steady_clock();
  //! Writes one line to standard error as "[component] text" (`text` alone
  //! for an empty component); unset, the platform's log.
  std::function<void(std::string_view component, std::string_view text)> log;
};

//! The strict capability call to Main: POST "/capabilities" with `body`
//! through `env.send`. A transport failure is logged ("[Workspace] compiler
//! capability failed: <text>") and gives "compiler_capability_unavailable";
//! a status outside 2xx or an answer object with an "error" member gives the
//! code its "error" text maps to ("functional_auth_required",
//! "functional_code_url_missing", "functional_manifest_invalid") or
//! "compiler_capability_failed". Otherwise the answer is the result.
boost::asio::awaitable<std::expected<boost::json::value, std::string>> main_capability_call(
    CompilerEnv const& env, boost::json::value body, std::chrono::steady_clock::duration timeout);

//! The code of a failed strict call for Main's "error" member (null when absent).
std::string capability_failure_code(boost::json::value const* error);

//! Logs through `env.log`, or to standard error when unset; an empty
//! component writes `text` alone.
void log_line(CompilerEnv const& env, std::string_view component, std::string_view text);

//! ".tmp", ".kit-types-" or ".functional-" names: `prefix` and 6 letters and digits.
std::string random_name(std::string_view prefix);

}  // namespace workspace::compiler
