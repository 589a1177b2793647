// The bounded channel of one state thread: its bound, its two closes, the
// refused item left with its caller, and the wake-up a waiting side gets.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/bounded_channel.hpp"

namespace platform {
namespace bounded_channel_test {

TEST(BoundedChannel, KeepsOrderUpToItsBoundAndLeavesARefusedItemWithItsCaller) {
  BoundedChannel<std::unique_ptr<std::string>> channel(2);
  std::vector<std::unique_ptr<std::string>> items;
  for (char const* text : {"a", "b", "c"}) items.push_back(std::make_unique<std::string>(text));
  EXPECT_TRUE(channel.try_push(items[0]));
  EXPECT_TRUE(channel.try_push(items[1]));
  EXPECT_FALSE(channel.try_push(items[2])) << "full";
  ASSERT_NE(items[2], nullptr) << "the refused item is still the caller's";
  EXPECT_EQ(*items[2], "c");
  EXPECT_FALSE(channel.sendable());
  auto first = channel.try_pop();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(**first, "a");
  EXPECT_TRUE(channel.try_push(items[2])) << "room again after a pop";
  EXPECT_EQ(items[2], nullptr) << "an accepted item is moved in";
  EXPECT_EQ(**channel.try_pop(), "b");
  EXPECT_EQ(**channel.try_pop(), "c");
  EXPECT_FALSE(channel.try_pop().has_value());
}

TEST(BoundedChannel, EachEndClosesItsOwnWay) {
  struct Row {
    char const* name;
    void (*close)(BoundedChannel<int>&);
    bool push_after;
    std::vector<int> drained;
    //! Whether a receiver waiting for an item is woken for good (a receiver
    //! that closed its own end waits no more).
    bool receivable;
  };
  std::vector<Row> const rows = {
      {"sender closed: what waits is still taken", [](BoundedChannel<int>& c) { c.close_sender(); }, true, {1, 2}, true},
      {"receiver closed: what waits is dropped", [](BoundedChannel<int>& c) { c.close_receiver(); }, false, {}, false},
      {"both closed", [](BoundedChannel<int>& c) { c.close(); }, false, {}, true},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.name);
    BoundedChannel<int> channel(4);
    int one = 1;
    int two = 2;
    ASSERT_TRUE(channel.try_push(one));
    ASSERT_TRUE(channel.try_push(two));
    row.close(channel);
    std::vector<int> drained;
    while (auto item = channel.try_pop()) drained.push_back(*item);
    EXPECT_EQ(drained, row.drained);
    int three = 3;
    EXPECT_EQ(channel.try_push(three), row.push_after);
    EXPECT_TRUE(channel.sendable()) << "a waiting sender stops waiting";
    EXPECT_EQ(channel.receivable(), row.receivable);
  }
}

TEST(BoundedChannel, AWaitingReceiverWakesOnAPushAndOnTheSendersClose) {
  boost::asio::io_context io;
  BoundedChannel<int> channel(1);
  std::vector<std::optional<int>> received;
  bool ended = false;
  auto receive = [&]() -> boost::asio::awaitable<void> {
    for (;;) {
      while (!channel.receivable()) co_await channel.changed.wait();
      auto item = channel.try_pop();
      if (!item) break;
      received.push_back(item);
    }
    ended = true;
  };
  boost::asio::co_spawn(io, receive(), boost::asio::detached);
  io.poll();
  EXPECT_TRUE(received.empty());
  int seven = 7;
  ASSERT_TRUE(channel.try_push(seven));
  io.restart();
  io.poll();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], 7);
  EXPECT_FALSE(ended);
  channel.close_sender();
  io.restart();
  io.poll();
  EXPECT_TRUE(ended);
}

}  // namespace bounded_channel_test
}  // namespace platform
