// What the benchmarks share: a fatal check, a stopwatch, a median, the folder
// they work in (the first argument, or a fresh one under the temp folder), and
// the process's resident memory.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

//! The middle of `values` (the upper middle of an even count); not empty.
inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

inline void check(bool ok, char const* what) {
  if (!ok) {
    std::fprintf(stderr, "failed: %s\n", what);
    std::exit(1);
  }
}

inline std::filesystem::path work_folder(int argc, char** argv, char const* prefix) {
  std::filesystem::path root;
  if (argc > 1) {
    root = argv[1];
    std::filesystem::create_directories(root);
  } else {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "_XXXXXX")).string();
    check(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
    root = pattern;
  }
  return root;
}

//! `prefix` followed by the decimal `n` ("c" and 7 give "c7"). Built by
//! appending: g++ 12 at -O3 reports a false -Wrestrict overlap for a literal
//! plus a temporary string ("c" + std::to_string(7)).
inline std::string numbered(std::string_view prefix, long long n) {
  std::string out(prefix);
  out += std::to_string(n);
  return out;
}

//! Resident memory of this process in KiB, from /proc (0 where unreadable).
inline long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

}  // namespace bench
