#include "agent/adapter/stream_json/stream_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <utility>
#include <variant>

#include "agent/adapter/common/context_delivery.hpp"
#include "agent/adapter/common/line_reader.hpp"
#include "agent/adapter/common/native_error.hpp"
#include "agent/adapter/common/native_helpers.hpp"
#include "agent/adapter/stream_json/stream_answers.hpp"
#include "agent/protocol/text.hpp"
#include "platform/crypto.hpp"
#include "platform/race.hpp"

namespace agent::adapter {

namespace asio = boost::asio;
namespace bj = boost::json;
using protocol::AdapterError;
using protocol::AdapterResult;
using Clock = std::chrono::steady_clock;

protocol::RunOutcome run_outcome_of(StreamSessionReport const& report) {
  protocol::RunOutcome outcome;
  outcome.run_id = report.run_id;
  outcome.status = report.outcome;
  outcome.error = report.error;
  outcome.pid = static_cast<std::uint32_t>(report.pid);
  if (report.exited_normally) outcome.exit_code = report.exit_code;
  outcome.direct_child_reaped = report.direct_child_reaped;
  outcome.process_group_signalled = report.process_group_signalled;
  outcome.stderr_bytes = report.stderr_bytes;
  outcome.stderr_truncated = report.stderr_truncated;
  outcome.native_interrupt_confirmed = report.native_interrupt_confirmed;
  return outcome;
}

//! Looks every 500 ms whether the direct child has exited; gives the error
//! once it has been seen exited for 1 s.
asio::awaitable<AdapterError> watch_child_exit(pid_t pid) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::optional<Clock::time_point> first_seen;
  for (;;) {
    timer.expires_after(kExitWatchInterval);
    co_await timer.async_wait(asio::use_awaitable);
    if (platform::process::direct_child_exited(pid) == platform::process::DirectChildState::exited) {
      auto const now = Clock::now();
      if (!first_seen) first_seen = now;
      if (now - *first_seen >= kExitSeenBound) co_return protocol::adapter_failure("process_exited_without_result", "process").error();
    } else {
      first_seen.reset();
    }
  }
}

asio::awaitable<void> sleep_until(std::shared_ptr<platform::Clock> clock, std::optional<Clock::time_point> deadline) {
  if (deadline) {
    co_await clock->wait_until(*deadline);
    co_return;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(Clock::time_point::max());
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

namespace {

asio::awaitable<bool> write_whole(asio::posix::stream_descriptor& pipe, std::string const& line) {
  auto [ec, n] =
      co_await asio::async_write(pipe, asio::buffer(line.data(), line.size()), asio::as_tuple(asio::use_awaitable));
  co_return !ec && n == line.size();
}

asio::awaitable<void> wait_stop(std::shared_ptr<StreamSessionShared> shared) {
  while (!shared->stop) {
    auto const seen = shared->version;
    co_await wait_for_change(shared, seen);
  }
}

enum class WriteEnd { written, failed, stopped, deadline };

struct Ended {
  RunStatus outcome = RunStatus::failed;
  std::optional<AdapterError> error;
};

Ended ended(RunStatus outcome, std::optional<AdapterError> error = std::nullopt) {
  return Ended{outcome, std::move(error)};
}

//! The driver's state for one run.
struct Driver {
  std::shared_ptr<StreamSessionShared> shared;
  StreamLaunch launch;
  StreamTranslator translator;
  NativeLineReader reader;
  std::optional<asio::posix::stream_descriptor> stdin_pipe;
  bool submitted = false;
  //! The line the reader took and the driver has not yet handled: a frame,
  //! the end of the output, or the read error. The reader takes the next
  //! only once this is empty, so at most one frame is held.
  std::optional<AdapterResult<std::optional<std::string>>> pending_line;
  //! The answering half of the control channel (Claude dialect).
  StreamControlState control;
  //! A successful turn end held back while steering lines wait for their
  //! acknowledgement: its events and the line they came from.
  struct HeldResult {
    std::vector<protocol::EventData> events;
    std::optional<bj::value> payload;
  };
  std::optional<HeldResult> held_result;

  Driver(std::shared_ptr<StreamSessionShared> shared_state, StreamLaunch launch_options,
         asio::posix::stream_descriptor output, std::optional<asio::posix::stream_descriptor> input)
      : shared(std::move(shared_state)),
        launch(std::move(launch_options)),
        translator(StreamTranslatorOptions{launch.provider, launch.run_id, launch.tools_enabled,
                                           launch.ide_mcp_server, launch.cwd, launch.settings,
                                           launch.new_request_id}),
        reader(std::move(output)),
        stdin_pipe(std::move(input)),
        control(launch.bypass_permitted) {}

  Clock::time_point now() const { return launch.clock->now(); }
  bool claude() const { return translator.dialect() == StreamDialect::claude; }
  std::string fresh_id() { return launch.new_request_id ? launch.new_request_id() : platform::crypto::uuid_v4(); }
  bool deadline_passed() const { return launch.deadline && now() >= *launch.deadline; }
};

//! Writes one whole line within 5 s, raced against the stop signal and,
//! when asked, the run deadline.
asio::awaitable<WriteEnd> write_line(std::shared_ptr<Driver> driver, std::string line, bool race_deadline) {
  if (!driver->stdin_pipe) co_return WriteEnd::failed;
  auto const bound = driver->now() + kNativeWriteBound;
  std::optional<Clock::time_point> deadline;
  if (race_deadline) deadline = driver->launch.deadline;
  bool const deadline_first = deadline && *deadline < bound;
  auto write = write_whole(*driver->stdin_pipe, line);
  std::optional<decltype(write)::value_type> written;
  auto writing = platform::result_into(std::move(write), written);
  auto stopping = wait_stop(driver->shared);
  auto timing = sleep_until(driver->launch.clock, deadline_first ? *deadline : bound);
  auto const result = co_await platform::race(std::move(writing), std::move(stopping), std::move(timing));
  switch (result) {
    case 0:
      co_return *written ? WriteEnd::written : WriteEnd::failed;
    case 1:
      co_return WriteEnd::stopped;
    default:
      co_return deadline_first ? WriteEnd::deadline : WriteEnd::failed;
  }
}

asio::awaitable<std::pair<bool, std::optional<Ended>>> serve_command(std::shared_ptr<Driver> driver);

bool command_waiting(Driver const& driver) {
  auto const& shared = *driver.shared;
  return driver.submitted && driver.claude() && driver.stdin_pipe &&
         (!shared.steers.empty() || !shared.approval_answers.empty() || !shared.question_answers.empty() ||
          !shared.permission_switches.empty());
}

//! Delivers one event into the channel. An end of the run when it cannot.
//! While it waits for room, the run's commands are still served: the run's
//! reader may itself be waiting for a command's answer before it reads on.
asio::awaitable<std::optional<Ended>> deliver(std::shared_ptr<Driver> driver, protocol::EventData data,
                                              std::optional<bj::value> payload) {
  auto& shared = *driver->shared;
  auto const until = driver->now() + driver->launch.delivery_timeout;
  while (shared.events.size() >= kSessionChannelCapacity || shared.events_reader_gone) {
    if (!shared.stop && !shared.events_reader_gone && command_waiting(*driver)) {
      auto [served, end] = co_await serve_command(driver);
      if (end) co_return end;
      if (served) continue;
    }
    if (shared.stop) co_return ended(RunStatus::cancelled);
    if (shared.events_reader_gone) co_return ended(RunStatus::failed, protocol::make_adapter_error("consumer_stalled", "events"));
    if (driver->deadline_passed()) co_return ended(RunStatus::timed_out, protocol::make_adapter_error("run_timeout", "events"));
    if (driver->now() >= until) co_return ended(RunStatus::failed, protocol::make_adapter_error("consumer_stalled", "events"));
    auto limit = until;
    if (driver->launch.deadline) limit = std::min(limit, *driver->launch.deadline);
    auto const seen = shared.version;
    auto changing = wait_for_change(driver->shared, seen);
    auto timing = sleep_until(driver->launch.clock, limit);
    (void)co_await platform::race(std::move(changing), std::move(timing));
  }
  protocol::AdapterEvent event;
  event.provider = driver->launch.provider;
  event.run_id = driver->launch.run_id;
  event.sequence = ++shared.sequence;
  event.data = std::move(data);
  event.native_payload = std::move(payload);
  shared.events.push_back(std::move(event));
  shared.bump();
  co_return std::nullopt;
}

//! Emits one line's queue in order; an end of the run when one ends it.
asio::awaitable<std::optional<Ended>> emit_queue(std::shared_ptr<Driver> driver, std::vector<protocol::EventData> queue,
                                                 std::optional<bj::value> payload) {
  for (std::size_t index = 0; index < queue.size(); ++index) {
    auto& data = queue[index];
    // A successful turn end waits for the steering lines still unacknowledged.
    if (auto const* turn_end = data.get_if<protocol::NativeTurnFinished>();
        turn_end && driver->claude() && !turn_end->is_error && turn_end->subtype == "success" &&
        driver->control.steering_unacknowledged()) {
      Driver::HeldResult held;
      held.events.assign(std::make_move_iterator(queue.begin() + static_cast<std::ptrdiff_t>(index)),
                         std::make_move_iterator(queue.end()));
      held.payload = std::move(payload);
      driver->held_result = std::move(held);
      co_return std::nullopt;
    }
    if (auto const* binding = data.get_if<protocol::BindingUpdated>();
        binding && driver->launch.resume_session_id && binding->native_session_id != *driver->launch.resume_session_id) {
      co_return ended(RunStatus::failed, protocol::make_adapter_error("resume_binding_mismatch", "stream"));
    }
    bool const output = data.get_if<protocol::TextDelta>() || data.get_if<protocol::MessageSnapshot>() ||
                        data.get_if<protocol::NativeTurnFinished>();
    if (output && !driver->submitted) {
      co_return ended(RunStatus::failed, protocol::make_adapter_error("output_before_submit", "run"));
    }
    std::optional<protocol::NativeTurnFinished> finished;
    if (auto const* turn_end = data.get_if<protocol::NativeTurnFinished>()) finished = *turn_end;
    // Each event carries the whole line; the last takes it over instead of
    // a copy (a line may be tens of megabytes), unless a failed turn end
    // still reads its details below.
    bool const last = index + 1 == queue.size() && !finished;
    std::optional<bj::value> carried = last ? std::move(payload) : payload;
    auto delivered = co_await deliver(driver, std::move(data), std::move(carried));
    if (delivered) co_return delivered;
    if (finished) {
      if (!finished->is_error && finished->subtype == "success") co_return ended(RunStatus::completed);
      auto error = fill_native_error_details(protocol::make_adapter_error("native_turn_failed", "stream"),
                                             payload ? *payload : bj::value(nullptr), "result");
      co_return ended(RunStatus::provider_failed, std::move(error));
    }
  }
  co_return std::nullopt;
}

//! Writes the user line of the first input and answers its reply slot.
asio::awaitable<std::optional<Ended>> submit_turn(std::shared_ptr<Driver> driver, StreamTurnRequest request) {
  driver->submitted = true;
  auto const end = co_await write_line(driver, request.line, true);
  std::optional<Ended> failure;
  switch (end) {
    case WriteEnd::written:
      break;
    case WriteEnd::stopped:
      failure = ended(RunStatus::cancelled, protocol::make_adapter_error("cancelled", "submit"));
      break;
    case WriteEnd::deadline:
      failure = ended(RunStatus::timed_out, protocol::make_adapter_error("run_timeout", "submit"));
      break;
    case WriteEnd::failed:
      failure = ended(RunStatus::failed, protocol::make_adapter_error("write_failed", "submit"));
      break;
  }
  if (failure) {
    request.reply->answer(std::unexpected(*failure->error));
    co_return failure;
  }
  request.reply->answer({});
  driver->shared->input_written = true;
  driver->shared->bump();
  // Every program but Claude reads its prompt to the end of input.
  if (driver->translator.dialect() != StreamDialect::claude) driver->stdin_pipe.reset();
  co_return std::nullopt;
}

//! `driver->translator.translate(line)`, on the launch's pool when `pooled`
//! (the line came from a frame long enough to be parsed there: its strings
//! take as long to copy). The driver waits for the job to its end, so the
//! translator is never touched from two threads and `line` outlives it.
asio::awaitable<AdapterResult<LineTranslation>> translate_line(std::shared_ptr<Driver> driver, bj::value const& line,
                                                               bool pooled) {
  if (!pooled) co_return driver->translator.translate(line);
  std::function<AdapterResult<LineTranslation>()> job = [driver, &line] { return driver->translator.translate(line); };
  std::optional<AdapterResult<LineTranslation>> translated;
  auto translating = platform::result_into(driver->launch.pool->run(std::move(job)), translated);
  co_await platform::run_to_end(std::move(translating));
  co_return std::move(*translated);
}

//! Handles one output line.
asio::awaitable<std::optional<Ended>> handle_line(std::shared_ptr<Driver> driver, std::string frame) {
  if (!frame.empty() && frame.back() == '\n') frame.pop_back();
  if (is_blank_native_line(frame)) co_return std::nullopt;
  bool const pooled = frame.size() > kPooledFrameBytes && driver->launch.pool != nullptr;
  auto parsed = co_await parse_native_frame(driver->launch.pool, std::move(frame), parse_native_json_line,
                                            driver->launch.before_long_parse);
  if (!parsed) co_return ended(RunStatus::failed, std::move(parsed.error()));
  if (driver->claude() && parsed->is_object()) {
    bool const release = driver->control.observe(parsed->get_object(), driver->translator.capabilities());
    if (release && driver->held_result) {
      // The held turn end takes this acknowledgement's place.
      auto held = std::move(*driver->held_result);
      driver->held_result.reset();
      co_return co_await emit_queue(driver, std::move(held.events), std::move(held.payload));
    }
  }
  auto translated = co_await translate_line(driver, *parsed, pooled);
  if (!translated) co_return ended(RunStatus::failed, std::move(translated.error()));
  for (auto& line : translated->writes) {
    if (!driver->stdin_pipe) co_return ended(RunStatus::failed, protocol::make_adapter_error("control_unavailable", "control"));
    auto const end = co_await write_line(driver, std::move(line), false);
    if (end == WriteEnd::stopped) co_return ended(RunStatus::cancelled);
    if (end != WriteEnd::written) co_return ended(RunStatus::failed, protocol::make_adapter_error("control_delivery_unknown", "control"));
  }
  driver->translator.apply_turn_start(translated->events, driver->submitted);
  co_return co_await emit_queue(driver, std::move(translated->events), std::move(*parsed));
}

//! Writes an answer line; the caller's reply and the event that follows a
//! written line, or the run's end when the line's fate is unknown.
asio::awaitable<std::optional<Ended>> write_answer(std::shared_ptr<Driver> driver,
                                                   std::expected<AnswerWrite, AdapterError> planned,
                                                   std::shared_ptr<CommandReply> reply, std::string_view unknown,
                                                   std::string_view delivery_unknown) {
  if (!planned) {
    if (reply) reply->answer(std::unexpected(std::move(planned.error())));
    co_return std::nullopt;
  }
  auto const end = co_await write_line(driver, std::move(planned->line), false);
  if (end == WriteEnd::stopped) co_return ended(RunStatus::cancelled);
  if (end != WriteEnd::written) {
    if (reply) reply->answer(protocol::adapter_failure(std::string(unknown), "control"));
    co_return ended(RunStatus::cancelled, protocol::make_adapter_error(std::string(delivery_unknown), "control"));
  }
  if (reply) reply->answer({});
  co_return co_await deliver(driver, std::move(planned->resolved), std::nullopt);
}

//! Serves one waiting command of the run, steering first, then approval
//! answers, question answers and permission switches. Whether one was
//! served, and the run's end when serving it ended the run.
asio::awaitable<std::pair<bool, std::optional<Ended>>> serve_command(std::shared_ptr<Driver> driver) {
  auto& shared = *driver->shared;
  if (!shared.steers.empty()) {
    auto command = std::move(shared.steers.front());
    shared.steers.pop_front();
    shared.bump();
    auto line = driver->control.begin_steer(std::move(command), driver->fresh_id());
    if (!line) co_return std::pair{true, std::nullopt};
    auto const end = co_await write_line(driver, std::move(*line), false);
    if (end == WriteEnd::stopped) co_return std::pair{true, ended(RunStatus::cancelled)};
    if (end != WriteEnd::written) driver->control.steer_write_failed();
    co_return std::pair{true, std::nullopt};
  }
  if (!shared.approval_answers.empty()) {
    auto command = std::move(shared.approval_answers.front());
    shared.approval_answers.pop_front();
    shared.bump();
    auto planned = plan_approval_answer(driver->translator, command);
    auto end = co_await write_answer(driver, std::move(planned), command.reply, "approval_outcome_unknown",
                                     "approval_delivery_unknown");
    co_return std::pair{true, std::move(end)};
  }
  if (!shared.question_answers.empty()) {
    auto command = std::move(shared.question_answers.front());
    shared.question_answers.pop_front();
    shared.bump();
    auto planned = plan_question_answer(driver->translator, command);
    auto end = co_await write_answer(driver, std::move(planned), command.reply, "question_outcome_unknown",
                                     "question_delivery_unknown");
    co_return std::pair{true, std::move(end)};
  }
  if (!shared.permission_switches.empty()) {
    auto command = std::move(shared.permission_switches.front());
    shared.permission_switches.pop_front();
    shared.bump();
    auto line = driver->control.begin_switch(std::move(command), "perm-" + driver->fresh_id());
    if (!line) co_return std::pair{true, std::nullopt};
    auto const end = co_await write_line(driver, std::move(*line), false);
    if (end == WriteEnd::stopped) co_return std::pair{true, ended(RunStatus::cancelled)};
    if (end != WriteEnd::written) {
      driver->control.switch_write_failed();
      co_return std::pair{true, ended(RunStatus::cancelled,
                                      protocol::make_adapter_error("permission_switch_delivery_unknown", "control"))};
    }
    co_return std::pair{true, std::nullopt};
  }
  co_return std::pair{false, std::nullopt};
}

//! Reads the output one line at a time into the driver's pending slot. A
//! task of its own, so that a line is never lost to a race: a read that
//! lost an awaitable race could finish with a line nobody takes.
asio::awaitable<void> pump_lines(std::shared_ptr<Driver> driver) {
  for (;;) {
    auto line = co_await driver->reader.read_line();
    bool const last = !line || !*line;
    driver->pending_line = std::move(line);
    driver->shared->bump();
    if (last) co_return;
    while (driver->pending_line) {
      auto const seen = driver->shared->version;
      co_await wait_for_change(driver->shared, seen);
    }
  }
}

//! Stops the line reader when the driver ends, however it ends.
struct PumpGuard {
  platform::TaskHandle<void> pump;
  ~PumpGuard() { pump.abort(); }
};

//! The driver task's body: the main loop over its sources in fixed order.
asio::awaitable<Ended> run_driver(std::shared_ptr<Driver> driver) {
  auto& shared = *driver->shared;
  auto executor = co_await asio::this_coro::executor;
  PumpGuard guard;
  guard.pump = platform::TaskHandle<void>::spawn(executor, pump_lines(driver));
  for (;;) {
    if (shared.stop) co_return ended(RunStatus::cancelled);
    if (shared.events_reader_gone) co_return ended(RunStatus::cancelled, protocol::make_adapter_error("consumer_closed", "events"));
    if (driver->deadline_passed()) co_return ended(RunStatus::timed_out, protocol::make_adapter_error("run_timeout", "run"));
    if (!driver->submitted && shared.turn) {
      auto request = std::move(*shared.turn);
      shared.turn.reset();
      auto failed = co_await submit_turn(driver, std::move(request));
      if (failed) co_return std::move(*failed);
      continue;
    }
    // The run's commands, once the prompt is written (Claude only).
    if (driver->submitted && driver->claude() && driver->stdin_pipe) {
      auto [served, end] = co_await serve_command(driver);
      if (end) co_return std::move(*end);
      if (served) continue;
    }
    if (!driver->pending_line) {
      auto const seen = shared.version;
      auto changing = wait_for_change(driver->shared, seen);
      auto timing = sleep_until(driver->launch.clock, driver->launch.deadline);
      (void)co_await platform::race(std::move(changing), std::move(timing));
      continue;
    }
    auto line = std::move(*driver->pending_line);
    driver->pending_line.reset();
    shared.bump();
    if (!line) co_return ended(RunStatus::failed, std::move(line.error()));
    if (!*line) {
      // opencode's run mode has no result line: its end signals stand in.
      auto const& opencode = driver->translator.opencode_state();
      if (driver->translator.dialect() == StreamDialect::opencode && driver->submitted &&
          (opencode.stopped || opencode.text_complete)) {
        co_return ended(RunStatus::completed);
      }
      co_return ended(RunStatus::failed, protocol::make_adapter_error("missing_result", "run"));
    }
    auto handled = co_await handle_line(driver, std::move(**line));
    if (handled) co_return std::move(*handled);
  }
}

asio::awaitable<Ended> drive_and_watch(std::shared_ptr<Driver> driver, pid_t pid) {
  auto drive = run_driver(driver);
  std::optional<decltype(drive)::value_type> driven;
  auto driving = platform::result_into(std::move(drive), driven);
  auto watch = watch_child_exit(pid);
  std::optional<decltype(watch)::value_type> exited;
  auto watching = platform::result_into(std::move(watch), exited);
  auto const first = co_await platform::race(std::move(driving), std::move(watching));
  if (first == 0) co_return std::move(*driven);
  co_return ended(RunStatus::failed, std::move(*exited));
}

struct TaskInput {
  std::shared_ptr<StreamSessionShared> shared;
  std::shared_ptr<Driver> driver;
  std::optional<ProviderProcess> process;
  std::optional<StderrCollector> collector;
  platform::process::TerminateOptions terminate;
};

template <class Queue>
void answer_all(Queue& queue, std::string_view phase) {
  while (!queue.empty()) {
    auto item = std::move(queue.front());
    queue.pop_front();
    if (!item.reply) continue;
    item.reply->answer(std::unexpected(protocol::make_adapter_error("run_not_active", std::string(phase))));
  }
}

asio::awaitable<StreamSessionReport> run_stream_session_task(std::shared_ptr<TaskInput> input) {
  auto& shared = *input->shared;
  auto const pid = input->process->pid();
  Ended end = co_await drive_and_watch(input->driver, pid);

  // No caller is left waiting: the first input, then the commands.
  shared.turn_receiver_gone = true;
  if (shared.turn) {
    shared.turn->reply->drop();
    shared.turn.reset();
  }
  shared.commands_closed = true;
  input->driver->control.end();
  answer_all(shared.steers, "steer");
  answer_all(shared.approval_answers, "control");
  answer_all(shared.question_answers, "control");
  while (!shared.permission_switches.empty()) {
    auto item = std::move(shared.permission_switches.front());
    shared.permission_switches.pop_front();
    if (item.reply) item.reply->answer(PermissionSwitchOutcome::rejected("run_not_active"));
  }

  // Open approvals and questions expire. At most 32, so they are queued
  // without waiting for room; a reader that is gone drops them.
  for (auto& data : input->driver->translator.expire_open_requests()) {
    ++shared.sequence;
    if (shared.events_reader_gone) continue;
    protocol::AdapterEvent event;
    event.provider = input->driver->launch.provider;
    event.run_id = input->driver->launch.run_id;
    event.sequence = shared.sequence;
    event.data = std::move(data);
    shared.events.push_back(std::move(event));
  }
  shared.bump();

  // The child's pipes close before the stop, so that a program blocked on
  // its input sees the end.
  input->driver->stdin_pipe.reset();
  auto const record = co_await terminate_process_group(*input->process, input->terminate);

  StreamSessionReport report;
  report.run_id = input->driver->launch.run_id;
  report.pid = pid;
  report.direct_child_reaped = record.direct_child_reaped;
  report.process_group_signalled = record.process_group_signalled;
  if (record.status && record.status->kind == platform::process::ExitStatus::Kind::exited) {
    report.exited_normally = true;
    report.exit_code = record.status->value;
  }
  if (record.direct_child_reaped && record.process_group_signalled) {
    if (end.outcome == RunStatus::completed && report.exited_normally && report.exit_code != 0 &&
        report.exit_code != 137 && report.exit_code != 143) {
      end = ended(RunStatus::failed, protocol::make_adapter_error("nonzero_exit", "close"));
    }
  } else {
    end = ended(RunStatus::failed, protocol::make_adapter_error("cleanup_unconfirmed", "close"));
  }
  report.outcome = end.outcome;
  report.error = std::move(end.error);

  StderrCapture capture;
  if (input->collector) capture = co_await input->collector->join();
  auto summary = finish_stderr_capture(capture, report.outcome == RunStatus::completed);
  report.stderr_text = std::move(summary.text);
  report.stderr_bytes = summary.total_bytes;
  report.stderr_truncated = summary.truncated;

  shared.events_finished = true;
  shared.bump();
  co_return report;
}

}  // namespace

AdapterResult<std::string> build_stream_user_line(
    protocol::Provider provider, std::string_view prompt, std::span<std::string const> images,
    std::optional<std::string> const& ide_context, bool slash_commands_first,
    std::function<AdapterResult<ImageInput>(std::string const&)> const& load_image) {
  if (prompt.size() > kPromptByteLimit || protocol::text::trim(prompt).empty()) {
    return protocol::adapter_failure("invalid_prompt", "prepare");
  }
  if (provider == protocol::Provider::agy && !images.empty()) {
    return protocol::adapter_failure("image_input_not_supported", "prepare");
  }
  std::optional<std::string_view> context;
  if (ide_context && !(slash_commands_first && prompt.starts_with('/'))) context = *ide_context;
  std::string const text = prompt_with_context(provider, context, prompt);

  bj::object line;
  if (provider == protocol::Provider::agy) {
    line["event"] = "user";
    line["message"] = bj::object{{"content", text}, {"role", "user"}};
  } else if (provider == protocol::Provider::trae || provider == protocol::Provider::opencode) {
    return std::string("\n");
  } else {
    bj::value content;
    if (images.empty()) {
      content = bj::string(text);
    } else {
      bj::array blocks;
      blocks.push_back(bj::object{{"text", text}, {"type", "text"}});
      for (auto const& path : images) {
        auto image = load_image(path);
        if (!image) return std::unexpected(std::move(image.error()));
        bj::object source{{"data", image->data}, {"media_type", image->mime_type}, {"type", "base64"}};
        blocks.push_back(bj::object{{"source", std::move(source)}, {"type", "image"}});
      }
      content = std::move(blocks);
    }
    line["message"] = bj::object{{"content", std::move(content)}, {"role", "user"}};
    line["type"] = "user";
  }
  std::string encoded = json_compact_text(line);
  encoded.push_back('\n');
  std::size_t const limit = images.empty() ? kUserLineLimit : kUserLineWithImagesLimit;
  if (encoded.size() > limit) return protocol::adapter_failure("input_too_large", "prepare");
  return encoded;
}

StreamJsonSession StreamJsonSession::launch(asio::any_io_executor executor, ProviderProcess child,
                                            StreamLaunch launch) {
  StreamJsonSession session;
  session.shared_ = std::make_shared<StreamSessionShared>();
  session.provider_ = launch.provider;
  session.images_ = launch.images;
  session.ide_context_ = launch.ide_context;
  session.slash_commands_first_ = launch.slash_commands_first;
  session.bypass_permitted_ = launch.bypass_permitted;
  session.pid_ = child.pid();

  auto input = std::make_shared<TaskInput>();
  input->shared = session.shared_;
  input->terminate = launch.terminate;
  if (child.stderr_pipe) {
    input->collector.emplace(executor, std::move(*child.stderr_pipe));
    child.stderr_pipe.reset();
  }
  auto output = std::move(*child.stdout_pipe);
  child.stdout_pipe.reset();
  auto stdin_pipe = std::move(child.stdin_pipe);
  child.stdin_pipe.reset();
  input->driver = std::make_shared<Driver>(session.shared_, std::move(launch), std::move(output), std::move(stdin_pipe));
  input->process.emplace(std::move(child));
  session.task_ = platform::TaskHandle<StreamSessionReport>::spawn(executor, run_stream_session_task(std::move(input)));
  return session;
}

StreamJsonSession StreamJsonSession::attach(std::shared_ptr<StreamSessionShared> shared,
                                            platform::TaskHandle<StreamSessionReport> task,
                                            protocol::Provider provider) {
  StreamJsonSession session;
  session.shared_ = std::move(shared);
  session.task_ = std::move(task);
  session.provider_ = provider;
  return session;
}

bool StreamJsonSession::has_control_channel() const {
  return stream_dialect_of(provider_) == StreamDialect::claude;
}

asio::awaitable<AdapterResult<void>> StreamJsonSession::submit(std::string prompt) {
  auto shared = shared_;
  if (shared->stop) co_return protocol::adapter_failure("cancelled", "submit");
  auto line = build_stream_user_line(provider_, prompt, images_, ide_context_, slash_commands_first_,
                                     [](std::string const& path) { return load_image_input(path); });
  if (!line) co_return std::unexpected(std::move(line.error()));
  if (shared->turn_taken) co_return protocol::adapter_failure("already_submitted", "submit");
  shared->turn_taken = true;
  if (shared->turn_receiver_gone) co_return protocol::adapter_failure("closed", "submit");
  auto reply = std::make_shared<CommandReply>();
  shared->turn = StreamTurnRequest{std::move(*line), reply};
  shared->bump();
  co_return co_await wait_reply(reply, "closed", "submit");
}

asio::awaitable<AdapterResult<StreamSessionReport>> StreamJsonSession::close() { return join_report("wait"); }

namespace {
template <class Queue, class Command>
bool push_command(StreamSessionShared* shared, Queue& queue, Command command) {
  if (shared == nullptr || shared->commands_closed || queue.size() >= kSessionChannelCapacity) return false;
  queue.push_back(std::move(command));
  shared->bump();
  return true;
}
}  // namespace

bool StreamJsonSession::send_steer(SteerCommand command) {
  if (!shared_) return false;
  return push_command(shared_.get(), shared_->steers, std::move(command));
}
bool StreamJsonSession::send_approval_answer(ApprovalAnswerCommand command) {
  if (!shared_) return false;
  return push_command(shared_.get(), shared_->approval_answers, std::move(command));
}
bool StreamJsonSession::send_question_answer(QuestionAnswerCommand command) {
  if (!shared_) return false;
  return push_command(shared_.get(), shared_->question_answers, std::move(command));
}
bool StreamJsonSession::send_permission_switch(PermissionSwitchCommand command) {
  if (!shared_) return false;
  return push_command(shared_.get(), shared_->permission_switches, std::move(command));
}

}  // namespace agent::adapter
