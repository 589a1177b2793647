// Test build of the agent daemon: the same program as crewhall, with a hold
// before the parse of each long line of a run's program. When
// CREWHALL_FIXTURE_PARSE_GATE names a file, a line longer than the bound of
// lines parsed on the blocking pool waits, where it is parsed, until that
// file exists, after writing "long_line_parse_held bytes=<size>" to
// standard error. A suite sees the parse in progress from that line, asks
// the daemon what it wants meanwhile, then makes the file.
// CREWHALL_FIXTURE_STOP_GRACE_MS (whole milliseconds) is the time a provider
// program gets after SIGTERM before SIGKILL, for a suite whose fake program
// ends by itself at that point and must not be killed first on a busy
// machine.
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "agent/host/daemon/daemon.hpp"
#include "agent/host/daemon/host.hpp"

int main(int argc, char** argv) {
  std::vector<char const*> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto environment = agent::host::StartEnvironment::process_default();
  if (char const* gate = std::getenv("CREWHALL_FIXTURE_PARSE_GATE")) {
    environment.before_long_parse = [gate = std::string(gate)](std::size_t frame_bytes) {
      std::fprintf(stderr, "long_line_parse_held bytes=%zu\n", frame_bytes);
      std::fflush(stderr);
      std::error_code ec;
      while (!std::filesystem::exists(gate, ec)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
  }
  if (char const* grace = std::getenv("CREWHALL_FIXTURE_STOP_GRACE_MS")) {
    environment.provider_stop_grace = std::chrono::milliseconds(std::strtoll(grace, nullptr, 10));
  }
  return agent::host::run_crewhall(arguments, std::move(environment));
}
