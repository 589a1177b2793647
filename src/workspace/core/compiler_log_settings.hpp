// The daemon's compiler log configuration, apart from the log itself so that
// the host's fixed description can hold it without the registry's headers.
#pragma once

#include <cstdint>
#include <filesystem>

namespace workspace::core {

inline constexpr std::uint64_t kDefaultCompilerLogLimit = 67'108'864;

//! The daemon's compiler log configuration; present only with a data root.
struct CompilerLogSettings {
  std::filesystem::path root;
  std::uint64_t limit_bytes = kDefaultCompilerLogLimit;
};

}  // namespace workspace::core
