// Steering an opencode run: two steers asked for at once reach the server
// one after the other, never side by side, each with its own receipt; a
// steer asked for after the turn ended sends nothing.
#include "agent/adapter/cli/opencode_server.hpp"
#include "support/run_task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/async_lock.hpp"

namespace {

namespace asio = boost::asio;
namespace adapter = agent::adapter;
using asio::ip::tcp;

//! A loopback stand-in for the server's prompt route: it notes how many
//! steers are out at once and holds every answer until the test lets it go.
struct SteerPeer {
  explicit SteerPeer(asio::io_context& io) : acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {}

  tcp::acceptor acceptor;
  int in_flight = 0;
  int most_in_flight = 0;
  std::vector<std::string> texts;
  std::size_t answered = 0;
  bool hold = true;
  platform::WakeAllNotifier released;

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()); }
};

//! One request on one connection: the prompt body read, the receipt the
//! client expects once the peer lets answers go.
asio::awaitable<void> answer_steer(std::shared_ptr<SteerPeer> peer, tcp::socket socket) {
  std::string buffer;
  auto const head_end = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n",
                                                        asio::use_awaitable);
  std::string head = buffer.substr(0, head_end);
  std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
  auto const length_at = head.find("content-length:");
  std::size_t const length = length_at == std::string::npos ? 0 : std::stoul(head.substr(length_at + 15));
  if (buffer.size() < head_end + length) {
    co_await asio::async_read(socket, asio::dynamic_buffer(buffer), asio::transfer_exactly(head_end + length - buffer.size()),
                              asio::use_awaitable);
  }
  auto const body = boost::json::parse(buffer.substr(head_end, length)).as_object();
  ++peer->in_flight;
  peer->most_in_flight = std::max(peer->most_in_flight, peer->in_flight);
  peer->texts.emplace_back(body.at("text").as_string());
  while (peer->hold) co_await peer->released.wait();
  boost::json::object receipt{{"id", body.at("id")},
                              {"sessionID", "ses_steer"},
                              {"type", "user"},
                              {"delivery", "steer"},
                              {"payload", boost::json::object{{"text", body.at("text")}}}};
  auto const text = boost::json::serialize(boost::json::object{{"data", receipt}});
  std::string const answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text;
  --peer->in_flight;
  ++peer->answered;
  co_await asio::async_write(socket, asio::buffer(answer), asio::use_awaitable);
}

asio::awaitable<void> accept_steers(std::shared_ptr<SteerPeer> peer) {
  for (;;) {
    auto socket = co_await peer->acceptor.async_accept(asio::use_awaitable);
    asio::co_spawn(peer->acceptor.get_executor(), answer_steer(peer, std::move(socket)), asio::detached);
  }
}

adapter::OpencodeEndpoint steer_endpoint(SteerPeer const& peer) {
  adapter::OpencodeEndpoint endpoint;
  endpoint.base_url = peer.base_url();
  endpoint.password = "pw";
  auto client = platform::net::HttpClient::create();
  EXPECT_TRUE(client.has_value());
  endpoint.client = std::move(*client);
  return endpoint;
}

using SteerResult = std::optional<agent::protocol::AdapterResult<void>>;

//! The peer accepting on its context, and one turn's shared state.
struct SteerRig {
  asio::io_context io;
  std::shared_ptr<SteerPeer> peer = std::make_shared<SteerPeer>(io);
  std::shared_ptr<adapter::OpencodeShared> shared = std::make_shared<adapter::OpencodeShared>();
  adapter::OpencodeEndpoint endpoint;

  SteerRig() {
    asio::co_spawn(io, accept_steers(peer), asio::detached);
    endpoint = steer_endpoint(*peer);
  }
  //! Starts a steer of the session "ses_steer"; its result lands in `out`.
  void steer(std::string text, SteerResult& out) {
    asio::co_spawn(io, adapter::steer_opencode(endpoint, shared, "ses_steer", std::move(text)),
                   [&out](std::exception_ptr, agent::protocol::AdapterResult<void> result) { out = std::move(result); });
  }
};

TEST(OpencodeSteer, TwoSteersNeverOverlap) {
  SteerRig rig;
  auto& io = rig.io;
  auto& peer = rig.peer;
  auto& shared = rig.shared;
  auto const& endpoint = rig.endpoint;

  SteerResult first;
  SteerResult second;
  rig.steer("one", first);
  test_support::run_until(io, [&] { return peer->texts.size() == 1; });
  ASSERT_EQ(peer->texts.size(), 1u);

  // The second is asked for while the first is out: it waits its turn.
  rig.steer("two", second);
  // Once the second has parked (the first's end watch and the second's
  // wait), room for its request to arrive if the two overlapped; a correct
  // gate sends nothing, so this bound never decides a pass.
  test_support::run_until(io, [&] { return shared->changed.waiting() >= 2 || peer->texts.size() > 1; });
  auto const window = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  test_support::run_until(io, [&] { return peer->texts.size() > 1 || std::chrono::steady_clock::now() >= window; });
  EXPECT_EQ(peer->texts.size(), 1u) << "the second steer went out while the first was unanswered";
  EXPECT_FALSE(second.has_value());

  peer->hold = false;
  peer->released.notify_all();
  test_support::run_until(io, [&] { return first.has_value() && second.has_value(); });
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_TRUE(first->has_value()) << first->error().code;
  EXPECT_TRUE(second->has_value()) << second->error().code;
  EXPECT_EQ(peer->most_in_flight, 1);
  EXPECT_EQ(peer->texts, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(peer->answered, 2u);
  EXPECT_FALSE(shared->steer_busy) << "the gate is open again";

  // After the turn's end a steer is refused without a request.
  shared->ended = true;
  auto late = test_support::run_stepped(io, adapter::steer_opencode(endpoint, shared, "ses_steer", "three"));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().code + "/" + late.error().phase, "run_not_active/steer");
  EXPECT_EQ(peer->texts.size(), 2u);
}

TEST(OpencodeSteer, AWaitingSteerEndsWithTheTurn) {
  SteerRig rig;
  auto& io = rig.io;
  auto& peer = rig.peer;
  auto& shared = rig.shared;

  SteerResult first;
  SteerResult second;
  rig.steer("one", first);
  test_support::run_until(io, [&] { return peer->texts.size() == 1; });
  rig.steer("two", second);
  // The turn ends with the first still unanswered: the one out has an
  // unknown outcome, the one waiting never goes out.
  shared->ended = true;
  shared->bump();
  test_support::run_until(io, [&] { return first.has_value() && second.has_value(); });
  ASSERT_TRUE(first.has_value() && second.has_value());
  ASSERT_FALSE(first->has_value());
  EXPECT_EQ(first->error().code, "steer_outcome_unknown");
  ASSERT_FALSE(second->has_value());
  EXPECT_EQ(second->error().code, "run_not_active");
  EXPECT_EQ(peer->texts, std::vector<std::string>{"one"});
  EXPECT_FALSE(shared->steer_busy);
}

}  // namespace
