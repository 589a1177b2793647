// The opencode server of a command-line session: its launch ("serve" on
// 127.0.0.1 with a password made for the launch), readiness, the start-up
// requests that bind the native session and open the event stream, the
// prompt's delivery, the pull of the turn's events through the translation,
// steering, form answers, and the close (interrupt and inbox clean-up while
// the server may still work, then the group stop). A server record dropped
// without its close still stops its group.
//
// Everything runs on the daemon's one state thread: the shared record is
// touched by one thread only and every wait is a wake-up with a version
// counter, as in the other drivers.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/adapter/cli/cli_session.hpp"
#include "agent/adapter/cli/opencode_client.hpp"
#include "agent/adapter/cli/opencode_events.hpp"
#include "agent/adapter/common/process.hpp"
#include "agent/protocol/adapter_error.hpp"
#include "agent/protocol/event.hpp"
#include "platform/async_lock.hpp"
#include "platform/task.hpp"

namespace agent::adapter {

inline constexpr std::chrono::seconds kOpencodeStartupLimit{30};
inline constexpr std::chrono::seconds kOpencodeCloseLimit{5};
inline constexpr std::chrono::milliseconds kOpencodeQuietPeriod{50};
inline constexpr std::size_t kOpencodeFrameChannel = 128;

//! The inline configuration for a server that must reach the IDE's MCP
//! server: the daemon's own `OPENCODE_CONFIG_CONTENT` (`own`, none when
//! unset) with the entry added under "mcp"."servers", compact, members in
//! byte order; "invalid_opencode_inline_config"/"prepare" when `own` is not
//! UTF-8, not a JSON object, or its "mcp" or "mcp"."servers" is not one.
protocol::AdapterResult<std::string> opencode_inline_config(std::optional<std::string_view> own,
                                                            McpServerRef const& server);

//! What the server's tasks, the event pull, steering and the close share.
struct OpencodeShared {
  std::uint64_t version = 0;
  platform::WakeAllNotifier changed;
  void bump() {
    ++version;
    changed.notify_all();
  }

  //! The server's stop signal.
  bool stop = false;
  // The frame channel: events, or the error after which none follows.
  std::deque<protocol::AdapterResult<boost::json::value>> frames;
  bool receiver_gone = false;
  //! The event stream answered: none yet, or its error.
  bool stream_open = false;
  std::optional<protocol::AdapterError> stream_failure;
  // The control state.
  bool closing = false;
  //! A turn may be running in the server: the close interrupts it.
  bool active = false;
  //! Message ids posted here that no delivery event has named yet.
  std::vector<std::string> pending_inbox;
  //! One steer at a time.
  bool steer_busy = false;
  //! The turn's events have ended.
  bool ended = false;
};

struct OpencodeServer {
  OpencodeServer() = default;
  OpencodeServer(OpencodeServer const&) = delete;
  OpencodeServer& operator=(OpencodeServer const&) = delete;
  //! A server that was not stopped is stopped here: on the executor when it
  //! still runs, else its group is killed at once.
  ~OpencodeServer();

  void raise_stop();

  boost::asio::any_io_executor executor;
  std::optional<ProviderProcess> child;
  bool child_stopped = false;
  std::int64_t pid = 0;
  OpencodeEndpoint endpoint;
  std::shared_ptr<OpencodeShared> shared;
  std::optional<OpencodeTurn> turn;
  std::string run_id;
  std::uint64_t sequence = 0;
  bool binding_sent = false;
  //! Requests the events called for, sent in order; one leaves the queue
  //! once sent, so a pull that loses a race sends it again later.
  std::deque<OpencodeAction> actions;
  //! The turn's deadline on `clock`; none disables it.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::shared_ptr<platform::Clock> clock = platform::steady_clock();
  platform::process::TerminateOptions terminate;
  platform::TaskHandle<void> pump;
  platform::TaskHandle<void> drain;
  std::optional<StderrCollector> collector;
};

//! The start-up: help, launch, readiness, the session bound or created and
//! the event stream opened. Errors from the launch stop on are also kept in
//! `last_error`. A failure stops what it started.
boost::asio::awaitable<protocol::AdapterResult<std::unique_ptr<OpencodeServer>>> start_opencode_server(
    boost::asio::any_io_executor executor, std::string program, CliLaunchSpec const& spec, CancelReceiver stop,
    std::optional<protocol::AdapterError>& last_error);

//! The launch's images read and checked, each a file part (a data URL and
//! its file name, or "image"); the first failure otherwise.
boost::asio::awaitable<protocol::AdapterResult<std::vector<OpencodeFilePart>>> load_opencode_files(
    CliLaunchSpec const& spec);

//! The model, then the prompt with `files`; "cancelled"/"submit" when the
//! stop comes first.
boost::asio::awaitable<protocol::AdapterResult<void>> deliver_opencode_prompt(OpencodeServer& server,
                                                                             CliLaunchSpec const& spec,
                                                                             std::string text,
                                                                             std::vector<OpencodeFilePart> files,
                                                                             CancelReceiver stop);

//! The session's binding first, then the turn's events; none once it ended.
boost::asio::awaitable<std::optional<protocol::AdapterEvent>> next_opencode_event(OpencodeServer& server);
boost::asio::awaitable<void> wait_opencode_event_ready(OpencodeServer& server);
bool opencode_event_ready(OpencodeServer const& server);

//! The steer exchange, one at a time: "run_not_active" once the turn is
//! over, "invalid_input", then the answer's codes; "steer_outcome_unknown"
//! when the turn ends while the request is out. Holds nothing of the server
//! record, so it may run as a task of its own.
boost::asio::awaitable<protocol::AdapterResult<void>> steer_opencode(OpencodeEndpoint endpoint,
                                                                    std::shared_ptr<OpencodeShared> shared,
                                                                    std::string session_id, std::string text);

//! The checks of a form answer: "run_not_active", "stale_question",
//! "invalid_question_answer" (phase "steer"); gives the form's path.
protocol::AdapterResult<std::string> check_opencode_form_answer(OpencodeServer const& server,
                                                                std::string const& form_id,
                                                                boost::json::object const& answers, bool cancelled);
//! The form's dismissal for a cancelled answer, else its reply:
//! "question_rejected" or "question_outcome_unknown" (phase "steer").
boost::asio::awaitable<protocol::AdapterResult<void>> send_opencode_form_answer(OpencodeEndpoint endpoint,
                                                                               std::string form_path,
                                                                               boost::json::object answers,
                                                                               bool cancelled);

//! The close: the report with the turn's outcome, or "cleanup_unconfirmed"/
//! "close" when the server's end is not confirmed.
boost::asio::awaitable<StreamSessionReport> close_opencode_server(OpencodeServer& server);

std::int64_t opencode_server_pid(OpencodeServer const& server);

}  // namespace agent::adapter
