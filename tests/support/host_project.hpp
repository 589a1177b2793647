// The set-up host unit tests share when they run commands over a real host:
// a scratch folder holding project "p1", a host with that one project on the
// manual clock, its workspace opened with the Node runtime available, a
// ready runtime record, and desktop clients registered as the client route
// registers them; `ProjectHostTest` holds that set-up as a fixture.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "platform/clock.hpp"
#include "platform/crypto.hpp"
#include "support/run_task.hpp"
#include "workspace/core/registry.hpp"
#include "workspace/host/daemon/host.hpp"
#include "workspace/protocol/records.hpp"

namespace test_support {

//! A fresh folder under the temp directory with an empty "p1" inside;
//! `canonical` is the canonical path of "p1".
struct ScratchProject {
  std::filesystem::path root;
  std::string canonical;
};

inline ScratchProject make_scratch_project(std::string const& prefix) {
  namespace fs = std::filesystem;
  auto root = fs::temp_directory_path() / (prefix + platform::crypto::uuid_v4());
  fs::create_directories(root / "p1");
  auto canonical = fs::canonical(root / "p1").string();
  return ScratchProject{std::move(root), std::move(canonical)};
}

//! Instance "instance", `clock` for the host and its channels, the one
//! project "p1" at `canonical`, and the test's stand-ins.
inline std::shared_ptr<workspace::host::HostState> make_project_host(
    std::shared_ptr<platform::ManualClock> const& clock, std::string const& canonical,
    workspace::host::ChannelLimits limits = {}, workspace::host::HostStandIns stand_ins = {}) {
  namespace core = workspace::core;
  auto host = std::make_shared<workspace::host::HostState>(workspace::host::HostDescription{.instance_id = "instance"},
                                                           std::move(stand_ins));
  host->clock = clock;
  host->channels.configure(limits, clock);
  host->workspaces =
      core::WorkspaceRegistry::create(*core::Engine::create("instance", {core::Project{"p1", "P1", canonical}}));
  return host;
}

//! Marks the Node runtime available and opens "p1" with checkout "c1".
inline boost::asio::awaitable<void> open_project_workspace(std::shared_ptr<workspace::host::HostState> host) {
  {
    auto scope = co_await host->workspaces->exclusive_scope();
    scope.engine().node_available = true;
  }
  auto access = co_await host->workspaces->workspace_for_project("p1");
  EXPECT_TRUE(workspace::core::ensure_project_workspace(access, [] { return std::string("c1"); }).has_value());
}

//! A ready runtime record for `who`, straight into its project's engine.
inline void plant_ready_runtime(workspace::host::HostState& host, workspace::protocol::RuntimeIdentity const& who) {
  workspace::core::RuntimeRecord runtime;
  runtime.project_id = who.project_id;
  runtime.identity = who;
  runtime.phase = workspace::protocol::ResourcePhase::ready;
  host.workspaces->registered_state(who.project_id)->engine.runtimes[workspace::protocol::execution_scope_key(who)] =
      runtime;
}

//! Registers a desktop client; the test fails when the registry refuses it.
inline void register_desktop_client(boost::asio::io_context& io, workspace::host::HostState& host,
                                    workspace::host::ClientRegistration registration) {
  auto registered = run_stepped(io, host.desktop_clients.register_client(std::move(registration)));
  ASSERT_TRUE(registered.has_value());
}

//! A host over the scratch "p1": `start_host` builds it, `open_with_runtime`
//! opens the workspace and plants a ready compiler runtime `who`; the scratch
//! folder goes and the channels close at tear-down.
class ProjectHostTest : public ::testing::Test {
 protected:
  void start_host(std::string const& prefix, workspace::host::ChannelLimits limits = {},
                  workspace::host::HostStandIns stand_ins = {}) {
    auto scratch = make_scratch_project(prefix);
    root = std::move(scratch.root);
    canonical = std::move(scratch.canonical);
    host = make_project_host(clock, canonical, limits, std::move(stand_ins));
  }
  void open_with_runtime() {
    run_void(io, open_project_workspace(host));
    who = workspace::protocol::RuntimeIdentity{"p1", "c1", workspace::protocol::ResourceKind::compiler, 1, canonical};
    plant_ready_runtime(*host, who);
  }
  void TearDown() override {
    if (host) host->channels.close_all();
    settle();
    if (!root.empty()) std::filesystem::remove_all(root);
  }
  //! Runs whatever is ready on the test's io_context.
  void settle() {
    io.restart();
    io.poll();
  }
  void register_client(workspace::host::ClientRegistration registration) {
    register_desktop_client(io, *host, std::move(registration));
  }

  boost::asio::io_context io;
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  std::filesystem::path root;
  std::string canonical;
  workspace::protocol::RuntimeIdentity who;
  std::shared_ptr<workspace::host::HostState> host;
};

}  // namespace test_support
