// What the engine keeps to start a project's compiler runtime: the start
// request as the engine records it per runtime (its configuration, and the
// record a restart starts again from), the limits of a start, and the table
// of live request ids that every engine of the daemon shares. The start
// itself is `Engine::start_compiler_runtime` (engine.hpp, runtime_start.cpp).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "workspace/core/stop_plans.hpp"

namespace workspace::core {

//! A request id is 1 to this many bytes.
inline constexpr std::size_t kMaxRequestIdBytes = 128;
//! More in-flight Node commands than this (stops not counted) refuse a start.
inline constexpr std::size_t kMaxInFlightStarts = 255;
//! More runtime records than this that are not "stopped" refuse a start.
inline constexpr std::size_t kMaxLiveRuntimes = 1023;
//! A project whose last epoch is above this gets no further runtime: epochs
//! stay exact in a JSON number (2^53 - 2).
inline constexpr std::uint64_t kMaxRuntimeEpoch = 9'007'199'254'740'990;

//! The compilers a start accepts, exact case.
inline constexpr std::array<std::string_view, 5> kAcceptedCompilers = {"auto", "minipack", "vekpack", "vek", "npm"};
bool is_accepted_compiler(std::string_view compiler);


//! A compiler start as the engine records it under the runtime's key.
struct RuntimeStart {
  std::string project_id{};
  std::string request_id{};
  std::string compiler{};
  std::optional<std::string> app_id{};
  std::optional<std::string> lang{};
  //! Same compiler, appId and lang (two absent texts are equal); the
  //! request id takes no part.
  bool same_configuration(RuntimeStart const& other) const {
    return compiler == other.compiler && app_id == other.app_id && lang == other.lang;
  }
  friend bool operator==(RuntimeStart const&, RuntimeStart const&) = default;
};

//! The request ids of every in-flight Node command of the daemon, shared by
//! all engines (like the change notifier), so that one id is never in
//! flight twice across projects. Read and changed on the state thread only.
struct LiveRequestIds {
  //! Request id -> whether its command is a stop kind.
  std::map<std::string, bool> ids;
};

//! The request ids a begin entered into the daemon-wide table while it
//! worked on a scoped copy: taken back out unless the copy was committed, so
//! a begin refused after a registration leaves no id taken for good.
class LiveIdRollback {
 public:
  explicit LiveIdRollback(std::shared_ptr<LiveRequestIds> live) : live_(std::move(live)) {}
  LiveIdRollback(LiveIdRollback const&) = delete;
  LiveIdRollback& operator=(LiveIdRollback const&) = delete;
  ~LiveIdRollback() {
    if (live_) {
      for (auto const& id : taken_) live_->ids.erase(id);
    }
  }
  void add(std::string id) { taken_.push_back(std::move(id)); }
  //! After the commit: the ids stay until their commands' outcomes.
  void dismiss() { live_.reset(); }

 private:
  std::shared_ptr<LiveRequestIds> live_;
  std::vector<std::string> taken_;
};

//! What a start registered: the new runtime record and the "compile.start"
//! command for the Node runtime ({"compiler","appId","lang"} as payload).
struct StartedRuntime {
  RuntimeStart start;
  RuntimeRecord record;
  NodeStopRequest command;
};

}  // namespace workspace::core
