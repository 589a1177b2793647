// The iPhone pairing check of a USB start against a multiplexer that takes
// the connection and never answers: its 5-second deadline runs on the unit
// clock, and the start's cancellation ends it first.
#include "workspace/host/remote_debug/transports/ios_pairing.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>

#include "platform/clock.hpp"
#include "platform/crypto.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace rd = workspace::host::remote_debug;
using namespace std::chrono_literals;
using PairingAnswer = std::optional<std::expected<void, std::string>>;

asio::awaitable<void> pairing_check_into(std::string socket_path, std::stop_token cancel,
                                         std::shared_ptr<platform::ManualClock> clock,
                                         std::shared_ptr<PairingAnswer> answer) {
  // Named first: nothing temporary inside the co_await expression.
  auto checking = rd::check_ios_pairing(std::move(socket_path), "abc", std::move(cancel), std::move(clock));
  *answer = co_await std::move(checking);
}

//! Steps `io` until `done` holds, for at most about 10 s of steps.
template <class Done>
void step_until(asio::io_context& io, Done done) {
  io.restart();
  for (int i = 0; i < 2000 && !done(); ++i) io.run_one_for(5ms);
}

TEST(IosPairingCheck, ASilentMultiplexerTimesOutOnTheClockAndACancelEndsItFirst) {
  struct Row {
    bool cancel;
    char const* expected;
  };
  Row const rows[] = {{false, "USBMUX_TIMEOUT"}, {true, "USB_WAIT_CANCELLED"}};
  for (auto const& row : rows) {
    SCOPED_TRACE(row.expected);
    auto const dir = fs::temp_directory_path() / ("ios-pairing-" + platform::crypto::uuid_v4());
    fs::create_directories(dir);
    auto const socket_path = (dir / "mux").string();
    {
      asio::io_context io;
      // Listens and never accepts: a connect succeeds, nothing is ever read.
      asio::local::stream_protocol::acceptor silent(io, asio::local::stream_protocol::endpoint(socket_path));
      auto clock = std::make_shared<platform::ManualClock>();
      std::stop_source cancel;
      auto answer = std::make_shared<PairingAnswer>();
      asio::co_spawn(io, pairing_check_into(socket_path, cancel.get_token(), clock, answer), asio::detached);
      step_until(io, [&] { return clock->waiting() > 0; });
      ASSERT_GT(clock->waiting(), 0u) << "the check waits on the clock";
      clock->advance(4900ms);
      io.restart();
      io.poll();
      EXPECT_FALSE(answer->has_value()) << "nothing before 5 s";
      if (row.cancel) {
        cancel.request_stop();
      } else {
        clock->advance(100ms);
      }
      step_until(io, [&] { return answer->has_value(); });
      ASSERT_TRUE(answer->has_value());
      ASSERT_FALSE(answer->value().has_value());
      EXPECT_EQ(answer->value().error(), row.expected);
      EXPECT_EQ(clock->waiting(), 0u) << "the deadline left the clock";
    }
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
}

}  // namespace
