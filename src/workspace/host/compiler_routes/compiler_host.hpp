// What the compiler routes own of the host state: the time limits of the
// compiler's capability requests and the daemon-wide preparation and
// staging permits.
#pragma once

#include <memory>

#include "workspace/compiler/env.hpp"
#include "workspace/host/common/host_core.hpp"

namespace workspace::host {

struct CompilerHost : virtual HostCore {
  //! Tests shorten them after building the state.
  compiler::CompilerTimings compiler_timings;
  //! The daemon-wide preparation and staging permits.
  std::shared_ptr<compiler::CompilerPermits> compiler_permits = std::make_shared<compiler::CompilerPermits>();
};

}  // namespace workspace::host
