// A provider session without a program, for the drive loop's tests: the
// stream-json handle every Claude run uses, over a driver the test scripts.
// The driver writes the first input at once; then it queues the events the
// test gives it, takes (and keeps, never answering) the approval and
// question answers it is told to take, leaves steers and switches in its
// channels unless the test answers them, and ends its events when the test
// says so or the run stops it. At its end it drops what it holds, or, told
// to, keeps holding it for ever (a driver that never answers at all).
// Given a control state, it takes the switches into it as the Claude
// driver does, keeps the lines it would write, and reads the lines the
// test has the program print.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/parse.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/adapter/provider_session.hpp"
#include "agent/adapter/stream_json/stream_answers.hpp"
#include "agent/adapter/stream_json/stream_session.hpp"
#include "agent/protocol/event.hpp"
#include "platform/task.hpp"

namespace scripted_session {

namespace adapter = agent::adapter;
namespace protocol = agent::protocol;

struct ScriptedDriver {
  std::shared_ptr<adapter::StreamSessionShared> shared = std::make_shared<adapter::StreamSessionShared>();
  std::string run_id;
  //! Take approval (question) answers off the channel and never write them.
  bool take_approvals = false;
  bool take_questions = false;
  //! At the end, keep every reply held or still queued instead of dropping it.
  bool hold_after_end = false;
  bool end_requested = false;
  bool ended = false;
  std::vector<std::shared_ptr<adapter::CommandReply>> taken;
  std::vector<std::shared_ptr<adapter::CommandReply>> held_after_end;
  std::vector<std::shared_ptr<adapter::SwitchReply>> switches_held_after_end;
  //! The switch half of the Claude driver, when the test gives one; the
  //! lines it wrote to the program, and the switches it took.
  std::optional<adapter::StreamControlState> control;
  std::vector<std::string> written;
  int switches_taken = 0;

  //! Queues one event of the run (no room check: tests queue a few).
  void emit(protocol::EventData data) {
    protocol::AdapterEvent event;
    event.provider = protocol::Provider::claude_code;
    event.run_id = run_id;
    event.sequence = ++shared->sequence;
    event.data = std::move(data);
    shared->events.push_back(std::move(event));
    shared->bump();
  }
  //! Answers the oldest steer waiting in the driver's channel as accepted.
  bool accept_steer() {
    if (shared->steers.empty()) return false;
    auto command = std::move(shared->steers.front());
    shared->steers.pop_front();
    if (command.reply) command.reply->answer({});
    shared->bump();
    return true;
  }
  void end() {
    end_requested = true;
    shared->bump();
  }
  //! The program prints `line`: the control state reads it.
  void program_says(std::string_view line) {
    control->observe(boost::json::parse(line).as_object(), {});
    shared->bump();
  }
};

inline boost::asio::awaitable<adapter::StreamSessionReport> scripted_driver_task(
    std::shared_ptr<ScriptedDriver> driver) {
  auto shared = driver->shared;
  while (!shared->turn && !shared->stop) co_await adapter::wait_for_change(shared, shared->version);
  if (shared->turn) {
    shared->turn->reply->answer({});
    shared->turn.reset();
    shared->input_written = true;
    shared->bump();
  }
  while (!shared->stop && !driver->end_requested) {
    auto const seen = shared->version;
    for (; driver->take_approvals && !shared->approval_answers.empty(); shared->approval_answers.pop_front()) {
      driver->taken.push_back(shared->approval_answers.front().reply);
    }
    for (; driver->take_questions && !shared->question_answers.empty(); shared->question_answers.pop_front()) {
      driver->taken.push_back(shared->question_answers.front().reply);
    }
    for (; driver->control && !shared->permission_switches.empty(); shared->permission_switches.pop_front()) {
      auto id = "perm-" + std::to_string(++driver->switches_taken);
      auto line = driver->control->begin_switch(std::move(shared->permission_switches.front()), std::move(id));
      if (line) driver->written.push_back(std::move(*line));
    }
    co_await adapter::wait_for_change(shared, seen);
  }
  shared->commands_closed = true;
  if (driver->control) driver->control->end();
  std::vector<std::shared_ptr<adapter::CommandReply>> held = std::move(driver->taken);
  for (auto& command : shared->steers) held.push_back(command.reply);
  for (auto& command : shared->approval_answers) held.push_back(command.reply);
  for (auto& command : shared->question_answers) held.push_back(command.reply);
  std::vector<std::shared_ptr<adapter::SwitchReply>> switches;
  for (auto& command : shared->permission_switches) switches.push_back(command.reply);
  shared->steers.clear();
  shared->approval_answers.clear();
  shared->question_answers.clear();
  shared->permission_switches.clear();
  if (driver->hold_after_end) {
    driver->held_after_end = std::move(held);
    driver->switches_held_after_end = std::move(switches);
  } else {
    for (auto& reply : held) reply->drop();
    for (auto& reply : switches) reply->drop();
  }
  adapter::StreamSessionReport report;
  report.run_id = driver->run_id;
  report.outcome = shared->stop ? protocol::RunStatus::cancelled : protocol::RunStatus::completed;
  report.exited_normally = true;
  report.direct_child_reaped = true;
  report.process_group_signalled = true;
  driver->ended = true;
  shared->events_finished = true;
  shared->bump();
  co_return report;
}

//! The session of `driver`, its task started on `executor`.
inline adapter::ProviderSession start_scripted_session(boost::asio::any_io_executor executor,
                                                       std::shared_ptr<ScriptedDriver> driver) {
  auto shared = driver->shared;
  auto task = platform::TaskHandle<adapter::StreamSessionReport>::spawn(executor, scripted_driver_task(driver));
  return adapter::ProviderSession(
      adapter::StreamJsonSession::attach(std::move(shared), std::move(task), protocol::Provider::claude_code));
}

}  // namespace scripted_session
