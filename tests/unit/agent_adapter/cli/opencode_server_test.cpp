// The opencode server record's guard: a record dropped while its server
// still runs stops the server's group on the executor (SIGTERM first), or
// kills it at once when the executor no longer runs.
#include "agent/adapter/cli/opencode_server.hpp"
#include "platform/process.hpp"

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

//! Polls `done` until it holds or a bound that only a hung process reaches
//! (a busy machine can hold a shell off the CPU for seconds).
template <class Done>
bool guard_wait_for(Done done) {
  auto const give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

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
  // The trap must get the CPU between SIGTERM and SIGKILL to leave its mark;
  // a busy machine can hold a shell off for longer than the 150 ms default.
  // The grace ends as soon as the shell exits, so a long one costs nothing.
  server->terminate.grace = std::chrono::minutes(2);
  server->executor = io.get_executor();
  server->pid = child->pid();
  server->child.emplace(std::move(*child));
  return server;
}

TEST(OpencodeServerGuard, ADroppedRecordStopsItsServer) {
  auto const marker = std::filesystem::temp_directory_path() / ("opencode_guard_" + std::to_string(::getpid()));
  auto const ready = std::filesystem::temp_directory_path() / ("opencode_guard_ready_" + std::to_string(::getpid()));
  auto trap_set = [&] { return guard_wait_for([&] { return std::filesystem::exists(ready); }); };
  std::filesystem::remove(marker);
  std::filesystem::remove(ready);
  {
    asio::io_context io;
    auto server = live_server(io, marker, ready);
    auto const pid = static_cast<pid_t>(server->pid);
    ASSERT_TRUE(trap_set());
    server.reset();
    guard_wait_for([&] {
      io.restart();
      io.run_one_for(std::chrono::milliseconds(5));
      return !process_alive(pid) && std::filesystem::exists(marker);
    });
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
    guard_wait_for([&] { return ::kill(-pid, 0) != 0 || !process_alive(pid); });
    EXPECT_FALSE(process_alive(pid));
    EXPECT_FALSE(std::filesystem::exists(marker));
  }
  std::filesystem::remove(marker);
  std::filesystem::remove(ready);
}

}  // namespace
