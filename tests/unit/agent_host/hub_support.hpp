// An in-memory `HubStore` for the event hub's tests, and a driver that runs
// coroutines on an io_context with a hand-moved clock.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/host/hub/event_hub.hpp"
#include "platform/async_lock.hpp"
#include "platform/clock.hpp"

namespace agent_host_test {

namespace asio = boost::asio;
using agent::host::EventPage;
using agent::host::RunHead;
using agent::host::SharedEvent;
using platform::Result;

inline SharedEvent make_event(std::int64_t event_id, std::string session, std::string run, std::int64_t sequence,
                              std::size_t bytes = 10, std::optional<boost::json::value> data = {}) {
  agent::point::StoredEvent stored;
  stored.event.event_id = std::to_string(event_id);
  stored.event.session_id = std::move(session);
  stored.event.run_id = std::move(run);
  stored.event.sequence = sequence;
  stored.event.point_type = "provider_event";
  stored.event.timestamp = 1000 + event_id;
  stored.event.data = data ? std::move(*data) : boost::json::value(boost::json::object{{"n", event_id}});
  stored.payload_bytes = bytes;
  return std::make_shared<agent::point::StoredEvent const>(std::move(stored));
}

//! Sessions and runs in memory. Every event belongs to one session and one
//! run; `append` stores it and raises the appended version.
class FakeHubStore final : public agent::host::HubStore {
 public:
  std::set<std::string> sessions;
  std::map<std::string, RunHead> runs;
  std::vector<SharedEvent> events;
  std::optional<boost::json::object> question_response;
  //! Reads of these sessions or runs fail.
  std::set<std::string> failing;
  //! Page reads leave out events whose position is in here (a store that
  //! lost rows).
  std::set<std::int64_t> hidden;
  std::size_t page_rows = 64;
  int max_reads = 0;
  int page_reads = 0;
  int run_reads = 0;

  SharedEvent append(std::string const& session, std::string const& run, std::size_t bytes = 10,
                     std::optional<boost::json::value> data = {}) {
    std::int64_t const id = next_id_++;
    auto& head = runs[run];
    head.last_sequence += 1;
    auto event = make_event(id, session, run, static_cast<std::int64_t>(head.last_sequence), bytes, std::move(data));
    events.push_back(event);
    ++version_;
    appended_.notify_all();
    return event;
  }

  asio::awaitable<Result<void>> load_session(std::string id) override {
    if (!sessions.contains(id) || failing.contains(id)) co_return platform::fail("session_not_found", 404, {});
    co_return Result<void>{};
  }
  asio::awaitable<Result<std::int64_t>> session_max_event_id(std::string id) override {
    ++max_reads;
    if (!sessions.contains(id) || failing.contains(id)) co_return platform::fail("session_not_found", 404, {});
    std::int64_t newest = 0;
    for (auto const& e : events) {
      if (e->event.session_id == id) newest = std::max<std::int64_t>(newest, std::stoll(e->event.event_id));
    }
    co_return newest;
  }
  asio::awaitable<Result<EventPage>> session_events_after(std::string id, std::int64_t after) override {
    ++page_reads;
    if (!sessions.contains(id) || failing.contains(id)) co_return platform::fail("session_not_found", 404, {});
    EventPage page;
    for (auto const& e : events) {
      auto const at = std::stoll(e->event.event_id);
      if (e->event.session_id == id && at > after && !hidden.contains(at) && page.size() < page_rows) {
        page.push_back(e);
      }
    }
    co_return page;
  }
  asio::awaitable<Result<RunHead>> load_run(std::string id) override {
    ++run_reads;
    auto found = runs.find(id);
    if (found == runs.end() || failing.contains(id)) co_return platform::fail("sqlite_no_row", 404, {});
    co_return found->second;
  }
  asio::awaitable<Result<EventPage>> run_events_after(std::string id, std::int64_t after) override {
    ++page_reads;
    if (failing.contains(id)) co_return platform::fail("sqlite_io", 500, {});
    EventPage page;
    for (auto const& e : events) {
      if (e->event.run_id == id && e->event.sequence > after && !hidden.contains(e->event.sequence) &&
          page.size() < page_rows) {
        page.push_back(e);
      }
    }
    co_return page;
  }
  asio::awaitable<Result<std::optional<boost::json::object>>> run_question_response(std::string) override {
    co_return question_response;
  }
  std::uint64_t appended_version() override { return version_; }
  asio::awaitable<void> event_appended(std::uint64_t seen) override {
    while (version_ <= seen) co_await appended_.wait();
  }

 private:
  std::int64_t next_id_ = 1;
  std::uint64_t version_ = 0;
  platform::WakeAllNotifier appended_;
};

//! Runs handlers until nothing is ready; then, if asked, moves the clock to
//! the next deadline. Gives the value of `body` once it finished.
class Driver {
 public:
  asio::io_context io;
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();

  void settle() {
    io.restart();
    io.poll();
  }

  //! Runs `body` to its end, moving the clock along while nothing else
  //! runs; at most `max_advances` clock moves.
  template <class T>
  std::optional<T> run(asio::awaitable<T> body, int max_advances = 0) {
    auto out = std::make_shared<std::optional<T>>();
    asio::co_spawn(io, store_into(std::move(body), out), [](std::exception_ptr error) { EXPECT_FALSE(error); });
    settle();
    for (int i = 0; !*out && i < max_advances && clock->advance_to_next_deadline(); ++i) settle();
    return std::move(*out);
  }

  template <class T>
  static asio::awaitable<void> store_into(asio::awaitable<T> body, std::shared_ptr<std::optional<T>> out) {
    *out = co_await std::move(body);
  }

  bool run_void(asio::awaitable<void> body, int max_advances = 0) {
    auto done = std::make_shared<bool>(false);
    asio::co_spawn(io, std::move(body), [done](std::exception_ptr error) {
      EXPECT_FALSE(error);
      *done = true;
    });
    settle();
    for (int i = 0; !*done && i < max_advances && clock->advance_to_next_deadline(); ++i) settle();
    return *done;
  }
};

}  // namespace agent_host_test
