#include "agent/adapter/stream_json/native_channel.hpp"

namespace agent::adapter {

std::optional<std::chrono::steady_clock::time_point> deadline_after(std::chrono::steady_clock::time_point now,
                                                                    std::chrono::nanoseconds span) {
  using Clock = std::chrono::steady_clock;
  if (span.count() < 0) return now;
  auto const room = Clock::time_point::max() - now;
  if (span >= room) return std::nullopt;
  return now + std::chrono::duration_cast<Clock::duration>(span);
}

}  // namespace agent::adapter
