// Test helpers: a temporary folder holding copies of the fake agent programs
// (tests/fakes/agent_cli/<name>), their scenario file and their run log.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "agent/protocol/adapter_error.hpp"
#include "platform/process.hpp"

namespace fake_agents {

inline std::filesystem::path fakes_dir() { return std::filesystem::path(BACKEND_SOURCE_DIR) / "tests" / "fakes"; }

inline int& folder_counter() {
  static int counter = 0;
  return counter;
}

//! Live processes (zombies left out) with an argument equal to `marker`. A
//! whole argument, not a part of the command line: a marker that names the
//! test's pid ("...-1234") is a prefix of the marker of a run of the same
//! test in another build ("...-12345"), whose processes are not ours.
inline int live_processes_with(std::string const& marker) {
  int found = 0;
  std::error_code ec;
  for (auto const& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::string const pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream cmdline(entry.path() / "cmdline");
    bool marked = false;
    for (std::string argument; std::getline(cmdline, argument, '\0');) {
      if (argument == marker) {
        marked = true;
        break;
      }
    }
    if (marked && platform::process::process_is_alive(static_cast<std::uint32_t>(std::stoul(pid)))) ++found;
  }
  return found;
}

//! A fresh folder; removed again at the end of the test.
class Folder {
 public:
  Folder() {
    dir_ = std::filesystem::temp_directory_path() /
           ("adapter_fake_" + std::to_string(::getpid()) + "_" + std::to_string(++folder_counter()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "bin");
    std::filesystem::create_directories(dir_ / "log");
    std::filesystem::create_directories(dir_ / "work");
    ::setenv("FAKE_AGENT_CLI", (fakes_dir() / "fake_agent_cli.mjs").c_str(), 1);
    ::setenv("FAKE_AGENT_LOG", (dir_ / "log").c_str(), 1);
    ::setenv("FAKE_AGENT_SCENARIO", (dir_ / "scenario.json").c_str(), 1);
    scenario("{}");
  }
  ~Folder() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  Folder(Folder const&) = delete;
  Folder& operator=(Folder const&) = delete;

  std::filesystem::path const& dir() const { return dir_; }
  std::string work() const { return (dir_ / "work").string(); }

  //! Copies the wrapper `name` into bin/ (or into `sub` under the folder)
  //! and gives its path.
  std::string program(std::string_view name, std::string_view sub = "bin") const {
    auto const target_dir = dir_ / sub;
    std::filesystem::create_directories(target_dir);
    auto const target = target_dir / name;
    std::filesystem::copy_file(fakes_dir() / "agent_cli" / name, target,
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(target, std::filesystem::perms::owner_all);
    return target.string();
  }

  void scenario(std::string_view json) const { std::ofstream(dir_ / "scenario.json", std::ios::trunc) << json; }

  //! How many runs of `name` the fake has logged.
  int runs(std::string_view name) const {
    int count = 0;
    for (auto const& entry : std::filesystem::directory_iterator(dir_ / "log")) {
      if (entry.path().filename().string().starts_with(std::string(name) + ".")) ++count;
    }
    return count;
  }

 private:
  std::filesystem::path dir_;
};

//! An adapter error with the given members (the rest absent).
inline agent::protocol::AdapterError err(std::string code, std::string phase,
                                         std::optional<std::string> native_code = std::nullopt,
                                         std::optional<std::string> native_message = std::nullopt,
                                         std::optional<std::string> native_method = std::nullopt,
                                         std::optional<std::string> startup_stderr = std::nullopt) {
  agent::protocol::AdapterError error;
  error.code = std::move(code);
  error.phase = std::move(phase);
  error.native_code = std::move(native_code);
  error.native_message = std::move(native_message);
  error.native_method = std::move(native_method);
  error.startup_stderr = std::move(startup_stderr);
  return error;
}

}  // namespace fake_agents
