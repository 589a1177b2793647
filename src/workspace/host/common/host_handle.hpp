// The whole host state as an opaque handle. The operation runners and the
// spawned tasks of several features take the state whole, so a feature
// passes it on without knowing its shape and reads the parts it uses
// through `part_of`, defined once at the composition root
// (daemon/host.cpp) for every part the state holds, instead of
// including host.hpp.
#pragma once

#include <memory>

namespace workspace::host {

struct HostState;

//! The part `Part` (`HostCore`, `ClientsHost`, ...) of a whole state.
template <class Part>
Part& part_of(HostState& host);
template <class Part>
Part const& part_of(HostState const& host);

//! The same, sharing the state's ownership (for tasks that keep the part).
template <class Part>
std::shared_ptr<Part> part_of(std::shared_ptr<HostState> const& host);

}  // namespace workspace::host
