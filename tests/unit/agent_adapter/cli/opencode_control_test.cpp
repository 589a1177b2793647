#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <optional>
#include <string>

#include "agent/adapter/cli/opencode_control.hpp"

namespace {

namespace asio = boost::asio;
using agent::protocol::AdapterResult;
using namespace std::chrono_literals;

asio::awaitable<AdapterResult<std::string>> answer_now(std::string text) { co_return text; }

//! A request the server never answers; only cancellation ends it.
asio::awaitable<AdapterResult<std::string>> never_answered() {
  asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await forever.async_wait(asio::use_awaitable);
  co_return std::string("unreachable");
}

asio::awaitable<void> signal_now() { co_return; }

asio::awaitable<void> never_signalled() {
  asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await forever.async_wait(asio::use_awaitable);
}

//! Runs the call to completion; every case here ends without waiting on a
//! clock (limits are either zero or far away from any other completion).
template <class Call>
AdapterResult<std::string> run(Call call) {
  asio::io_context io;
  std::optional<AdapterResult<std::string>> result;
  asio::co_spawn(io, std::move(call), [&](std::exception_ptr error, AdapterResult<std::string> value) {
    if (error) std::rethrow_exception(error);
    result = std::move(value);
  });
  io.run();
  EXPECT_TRUE(result.has_value());
  return result.value_or(AdapterResult<std::string>{});
}

TEST(OpencodeControlCall, RequestFinishingFirstGivesItsOwnResult) {
  auto const plain = run([]() { return agent::adapter::opencode_control_call(answer_now("ok"), 1h); });
  EXPECT_EQ(plain.value_or("?"), "ok");
  auto const with_cancel = run(
      []() { return agent::adapter::opencode_control_call(answer_now("ok"), 1h, never_signalled()); });
  EXPECT_EQ(with_cancel.value_or("?"), "ok");
}

TEST(OpencodeControlCall, LimitElapsingFirstIsATimeout) {
  for (bool with_cancel : {false, true}) {
    auto const result = run([with_cancel]() {
      return with_cancel ? agent::adapter::opencode_control_call(never_answered(), 0s, never_signalled())
                         : agent::adapter::opencode_control_call(never_answered(), 0s);
    });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, "opencode_server_timeout");
    EXPECT_EQ(result.error().phase, "steer");
  }
}

TEST(OpencodeControlCall, CancellationEndsAPendingRequest) {
  auto const result = run([]() { return agent::adapter::opencode_control_call(never_answered(), 1h, signal_now()); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "cancelled");
  EXPECT_EQ(result.error().phase, "startup");
}

}  // namespace
