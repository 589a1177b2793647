// What the workspace host benches share: a task run to its end on the
// bench's context, project "p1" opened with the Node runtime available, and
// the record of a compiled, ready runtime.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "bench_support.hpp"
#include "workspace/core/registry.hpp"
#include "workspace/host/daemon/host.hpp"

namespace bench {

//! Runs `task` to its end; a context that ran out of work is let go on again.
template <class T>
T run_to_end(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::optional<T> out;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    check(!e, "task");
    out = std::move(value);
  });
  while (!out) {
    if (io.run_one() == 0) io.restart();
  }
  return std::move(*out);
}

//! Marks the Node runtime available and opens "p1" with checkout "c1".
inline boost::asio::awaitable<bool> open_project(std::shared_ptr<workspace::host::HostState> host) {
  {
    auto scope = co_await host->workspaces->exclusive_scope();
    scope.engine().node_available = true;
  }
  auto access = co_await host->workspaces->workspace_for_project("p1");
  co_return workspace::core::ensure_project_workspace(access, [] { return std::string("c1"); }).has_value();
}

//! A ready runtime of "p1" whose compile succeeded.
inline workspace::core::RuntimeRecord compiled_runtime(workspace::protocol::RuntimeIdentity const& identity) {
  workspace::core::RuntimeRecord record;
  record.project_id = "p1";
  record.identity = identity;
  record.phase = workspace::protocol::ResourcePhase::ready;
  record.compile_status = "succeeded";
  return record;
}

}  // namespace bench
