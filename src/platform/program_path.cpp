#include "platform/program_path.hpp"

#include <sys/stat.h>

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <system_error>

namespace platform::program_path {

bool is_executable_file(std::string const& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  return S_ISREG(info.st_mode) && (info.st_mode & 0111) != 0;
}

std::optional<std::string> find_on_path(std::string_view name, std::string_view search_path, Found found) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  std::size_t pos = 0;
  for (;;) {
    std::size_t const colon = search_path.find(':', pos);
    std::string_view const segment =
        search_path.substr(pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos);
    if (!segment.empty() && segment.front() == '/') {
      std::filesystem::path const candidate = std::filesystem::path(segment) / name;
      if (is_executable_file(candidate.native())) {
        std::error_code ec;
        auto resolved = std::filesystem::canonical(candidate, ec);
        if (!ec) return found == Found::canonical ? resolved.native() : candidate.native();
      }
    }
    if (colon == std::string_view::npos) break;
    pos = colon + 1;
  }
  return std::nullopt;
}

namespace {

struct Resolved {
  std::mutex mutex;
  std::map<std::string, std::optional<std::string>, std::less<>> programs;
};

Resolved& resolved() {
  static Resolved instance;
  return instance;
}

}  // namespace

std::optional<std::string> own_program(std::string_view name) {
  auto& kept = resolved();
  std::optional<std::string> known;
  {
    std::lock_guard lock(kept.mutex);
    if (auto found = kept.programs.find(name); found != kept.programs.end()) known = found->second;
  }
  // Checked without the lock, so no caller waits on another's file checks.
  if (known && is_executable_file(*known)) return known;
  char const* path = std::getenv("PATH");
  auto program = path == nullptr ? std::nullopt : find_on_path(name, path, Found::as_entered);
  std::lock_guard lock(kept.mutex);
  kept.programs.insert_or_assign(std::string(name), program);
  return program;
}

}  // namespace platform::program_path
