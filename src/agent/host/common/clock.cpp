#include "agent/host/common/clock.hpp"

#include "platform/crypto.hpp"

namespace agent::host {

std::uint64_t unix_time_millis(std::chrono::system_clock::time_point now) {
  auto const since = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // Before the epoch there is no timestamp to give; no caller handles that
  // case, so it reads as the epoch itself.
  return since < 0 ? 0 : static_cast<std::uint64_t>(since);
}

std::uint64_t unix_time_millis() { return unix_time_millis(std::chrono::system_clock::now()); }

std::string sha256_hex(std::string_view bytes) { return platform::crypto::sha256_hex(bytes); }

}  // namespace agent::host
