// A `RuntimeHandle` without a phone: target statuses, DevTools answers, a
// native reload and an event ring that a test sets, with every call it was
// sent recorded. Calls made inside a write keep the fence's books as the
// session runtime does: a ticket from the write's context, dispatched with
// its second link before the call counts as sent, and confirmed with its
// first link on any answer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/async_lock.hpp"
#include "platform/clock.hpp"
#include "workspace/host/remote_debug/runtime/runtime_handle.hpp"

namespace test_support {

struct StubCdpCall {
  std::string target;
  std::optional<std::string> session_id;
  std::string method;
  boost::json::object params;
  std::chrono::nanoseconds timeout{};
  bool in_write = false;
  std::chrono::steady_clock::time_point at{};
};

class StubRuntimeHandle final : public workspace::host::remote_debug::RuntimeHandle {
 public:
  using RpcAnswer = workspace::host::remote_debug::RpcAnswer;
  using StatusAnswer = workspace::host::remote_debug::StatusAnswer;
  using NativeReloadAnswer = workspace::host::remote_debug::NativeReloadAnswer;

  std::string kind = "lan";
  std::string connection = "c1";
  bool closed = false;
  //! Answered for every target unless `status_of` is set.
  boost::json::object status{{"generation", "g1"}, {"sessionId", "17"}};
  std::function<StatusAnswer(std::string const& target)> status_of;
  //! The DevTools answer of a call; {} when empty.
  std::function<RpcAnswer(StubCdpCall const&)> answer;
  //! When set, every call waits for it before answering.
  std::shared_ptr<platform::Latch> hold;
  NativeReloadAnswer native = std::optional<boost::json::value>();
  //! Entries {"cursor", "event"}, cursors increasing.
  std::vector<boost::json::object> ring;
  std::optional<std::string> events_error;
  std::shared_ptr<platform::Clock> clock = platform::steady_clock();

  std::vector<StubCdpCall> calls;
  std::size_t status_requests = 0;
  std::size_t event_reads = 0;

  std::string transport_kind() const override { return kind; }
  std::string connection_generation() const override { return connection; }
  bool is_closed() const override { return closed; }

  boost::asio::awaitable<StatusAnswer> target_status(std::string target, std::optional<std::string>) override {
    ++status_requests;
    if (status_of) co_return status_of(target);
    co_return boost::json::value(status);
  }

  boost::asio::awaitable<RpcAnswer> call(std::string target, std::optional<std::string> session_id,
                                         std::string method, boost::json::object params,
                                         std::chrono::nanoseconds timeout,
                                         std::optional<workspace::host::remote_debug::WriteContext> context) override {
    namespace rd = workspace::host::remote_debug;
    auto ticket = rd::FenceTicket::issue(context);
    if (ticket && !ticket->dispatch()) co_return RpcAnswer(std::unexpected(boost::json::value(rd::remote_debug_closed_object())));
    StubCdpCall sent{std::move(target), std::move(session_id), std::move(method), std::move(params),
                     timeout,           context.has_value(),   clock->now()};
    calls.push_back(sent);
    if (hold) {
      auto waiter = hold;
      co_await waiter->wait();
    }
    RpcAnswer out = answer ? answer(sent) : RpcAnswer(boost::json::value(boost::json::object()));
    if (ticket) ticket->confirm_with_linked();
    co_return out;
  }

  boost::asio::awaitable<NativeReloadAnswer> native_reload(std::string, std::optional<std::string>) override {
    co_return native;
  }

  std::expected<boost::json::object, std::string> read_events(std::uint64_t cursor, std::size_t limit) override {
    ++event_reads;
    if (events_error) return std::unexpected(*events_error);
    boost::json::array events;
    for (auto const& entry : ring) {
      if (events.size() >= limit) break;
      auto const at = entry.at("cursor").to_number<std::uint64_t>();
      if (at > cursor) events.push_back(entry);
    }
    return boost::json::object{{"events", std::move(events)}};
  }

  std::uint64_t event_cursor() const override {
    return ring.empty() ? 0 : ring.back().at("cursor").to_number<std::uint64_t>();
  }

  //! The methods sent, in order.
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (auto const& sent : calls) out.push_back(sent.method);
    return out;
  }
};

}  // namespace test_support
