// The opencode server record's guard: a record dropped while its server
// still runs stops the server's group on the executor (SIGTERM first), or
// kills it at once when the executor no longer runs.
#include "agent/adapter/opencode_server.hpp"
#include "platform/process.hpp"
#include "support/run_task.hpp"

#include <signal.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace adapter = agent::adapter;

bool process_alive(pid_t pid) { return platform::process::process_is_alive(static_cast<std::uint32_t>(pid)); }

//! A shell that notes SIGTERM in `marker` and keeps a child in its group.
//! Once the trap is set the shell creates `ready`.
std::unique_ptr<adapter::OpencodeServer> live_server(asio::io_context& io, std::filesystem::path const& marker,
                                                     std::filesystem::path const& ready) {
  adapter::SpawnRequest request;
  request.program = "/bin/sh";
  request.cwd = std::filesystem::temp_directory_path().string();
  request.args = {"-c", "trap 'echo TERM > \"" + marker.string() + "\"; exit 0' TERM; : > \"" + ready.string() +
                            "\"; sleep 300 & wait; sleep 300 & wait"};
  auto child = adapter::spawn_provider_child(io.get_executor(), request);
  EXPECT_TRUE(child.has_value());
  auto server = std::make_unique<adapter::OpencodeServer>();
  server->executor = io.get_executor();
  server->pid = child->pid();
  server->child.emplace(std::move(*child));
  return server;
}

TEST(OpencodeServerGuard, ADroppedRecordStopsItsServer) {
  auto const marker = std::filesystem::temp_directory_path() / ("opencode_guard_" + std::to_string(::getpid()));
  auto const ready = std::filesystem::temp_directory_path() / ("opencode_guard_ready_" + std::to_string(::getpid()));
  auto trap_set = [&] {
    for (int i = 0; i < 2000 && !std::filesystem::exists(ready); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return std::filesystem::exists(ready);
  };
  std::filesystem::remove(marker);
  std::filesystem::remove(ready);
  {
    asio::io_context io;
    auto server = live_server(io, marker, ready);
    auto const pid = static_cast<pid_t>(server->pid);
    ASSERT_TRUE(trap_set());
    server.reset();
    test_support::run_until(io, [&] { return !process_alive(pid) && std::filesystem::exists(marker); });
    EXPECT_FALSE(process_alive(pid));
    EXPECT_TRUE(std::filesystem::exists(marker)) << "the stop sequence began with SIGTERM";
  }
  std::filesystem::remove(marker);
  std::filesystem::remove(ready);
  {
    asio::io_context io;
    auto server = live_server(io, marker, ready);
    auto const pid = static_cast<pid_t>(server->pid);
    ASSERT_TRUE(trap_set());
    io.stop();
    server.reset();
    // SIGKILL at once: the group dies without a chance to note a SIGTERM.
    for (int i = 0; i < 2000 && ::kill(-pid, 0) == 0 && process_alive(pid); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(process_alive(pid));
    EXPECT_FALSE(std::filesystem::exists(marker));
  }
  std::filesystem::remove(marker);
  std::filesystem::remove(ready);
}

}  // namespace
