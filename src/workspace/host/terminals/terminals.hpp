// Terminals of siteward: the user's shell on a pseudo-terminal per terminal,
// its kept output paged by cursor, input and resize, the stop that ends every
// process of the terminal's session, and the stop of all terminals at
// shutdown. The records and tables are `core::Terminal` and
// `core::WorkspaceTerminals` (terminal_record.hpp); this file holds the
// host's index and the services the routes and the shutdown call.
//
// Threads: the services run on the daemon's state thread. Each running
// terminal has a reader thread (pseudo-terminal output into its kept output)
// and an exit-wait thread (a look at the shell every 50 ms); the spawn and
// the kill sequence run on the blocking pool. Input is written on the state
// thread, without blocking: a terminal's queued inputs are drained by one
// writer task that waits for the pseudo-terminal to take bytes through the
// daemon's I/O (terminal_input.cpp), so a shell that reads nothing holds no
// thread of the pool and no lock. Those threads reach the state thread only
// by posting through the `TerminalWakeGate`, which the host closes when it
// goes, so no thread posts to a runtime that has ended.
//
// Locks of one terminal, in the order in which they may be nested:
//   starting -> child -> master -> writer -> info, and output -> info.
// Each is held only for a copy or a swap, never across a read or write of
// the pseudo-terminal; the one wait under a lock is the stop's kill sequence,
// which holds the child slot for its bounded length (the exit watcher and
// the release of the handles wait for it). The state thread's tables
// (`WorkspaceTerminals`, the index) are never held while waiting.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/blocking_pool.hpp"
#include "platform/error.hpp"
#include "platform/net/request.hpp"
#include "platform/process.hpp"
#include "workspace/core/terminal_record.hpp"
#include "workspace/protocol/errors.hpp"

namespace workspace::host {

struct TerminalsHost;

//! Ended terminals kept listed, daemon-wide: past it the earliest-ended
//! stopped ones are forgotten, so a daemon that runs many short terminals
//! does not grow without end.
inline constexpr std::size_t kEndedTerminalsKept = 256;

//! The way from a terminal's threads to the state thread; closed by the host.
struct TerminalWakeGate {
  std::mutex mutex;
  std::optional<boost::asio::any_io_executor> executor;

  //! Posts `job` to the state thread unless the gate is closed.
  template <class Job>
  void post(Job job) {
    std::lock_guard lock(mutex);
    if (executor) boost::asio::post(*executor, std::move(job));
  }
  void close() {
    std::lock_guard lock(mutex);
    executor.reset();
  }
};

//! Time bounds of the terminal threads and the stop; shortened by tests.
struct TerminalTimings {
  std::chrono::milliseconds exit_poll{50};
  std::chrono::milliseconds stop_grace{100};
  std::chrono::milliseconds stop_confirm{2000};
  std::chrono::milliseconds stop_poll{20};
  //! A guard against a lister that hangs, not a speed check: a stop whose
  //! lister missed it signals nothing and leaves the shell running, and on
  //! a busy machine ps, which reads every process's entry, has taken more
  //! than the two seconds this was.
  std::chrono::milliseconds lister_limit{10000};
};

//! Runs the process lister ("/bin/ps -axo pid="); tests replace it.
using TerminalProcessLister = std::function<platform::Result<platform::process::Captured>()>;
//! The stop's look at the shell (`Child::poll_exit` when empty); tests
//! replace it to stand for a shell that outlives the stop or cannot be waited on.
using TerminalExitProbe =
    std::function<platform::Result<std::optional<platform::process::ExitStatus>>(platform::process::Child&)>;

//! The host's terminal registry.
struct Terminals {
  Terminals();
  ~Terminals();
  Terminals(Terminals const&) = delete;
  Terminals& operator=(Terminals const&) = delete;

  //! terminal id -> project id, every terminal of every project (state thread).
  std::map<std::string, std::string> index;
  //! The pool for the spawn and the kill sequence; set when the routes are
  //! built.
  platform::BlockingPool* pool = nullptr;
  std::shared_ptr<TerminalWakeGate> gate = std::make_shared<TerminalWakeGate>();
  TerminalTimings timings;
  TerminalProcessLister lister;
  //! Terminals whose output has ended and whose bytes are still kept,
  //! earliest-ended first, and the budget their kept bytes share.
  std::deque<std::weak_ptr<core::Terminal>> ended;
  std::uint64_t ended_budget = core::kEndedOutputBudget;
  //! Terminals whose output has ended and that are still listed,
  //! earliest-ended first, and how many of them stay listed.
  std::deque<std::weak_ptr<core::Terminal>> ended_records;
  std::size_t ended_kept = kEndedTerminalsKept;
};

//! Frees the kept bytes of the earliest-ended terminals until the kept bytes
//! of all ended terminals fit the budget; live terminals are never touched.
void note_output_ended(Terminals& terminals, std::shared_ptr<core::Terminal> const& terminal);
//! While more ended terminals are listed than `ended_kept`, forgets the
//! earliest-ended one that nothing runs for any more (stopped, output ended,
//! handles released): it leaves its project's tables, its request ids and
//! the index. A terminal still running is never forgotten (state thread).
void forget_ended_terminals(TerminalsHost& host);

template <class T>
using TerminalResult = std::expected<T, protocol::WorkspaceApiError>;

//! The user's shell: `$SHELL` when it is an absolute path, else the shell of
//! the user's password entry, else "/bin/sh".
std::string default_shell();

//! The terminal by id at `generation`: "terminal_not_found", "stale_generation".
TerminalResult<std::shared_ptr<core::Terminal>> find_terminal(TerminalsHost& host, std::string const& terminal_id,
                                                              std::uint64_t generation);
//! GET "/api/v1/terminals/{id}": the info at generation 1.
TerminalResult<core::TerminalInfo> terminal_view(TerminalsHost& host, std::string const& terminal_id);
//! The views of one project's terminals, or of every project's.
std::vector<core::TerminalInfo> collect_terminal_views(TerminalsHost& host,
                                                       std::optional<std::string> const& project_id);
//! GET "/api/v1/workspaces/{id}/terminals": "workspace_not_found" when the
//! engine holds no workspace for the project.
boost::asio::awaitable<TerminalResult<std::vector<core::TerminalInfo>>> list_terminals(
    std::shared_ptr<TerminalsHost> host, std::string project_id);

struct TerminalCreate {
  std::string request_id;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
};
struct TerminalInput {
  std::uint64_t generation = 1;
  std::string data;
};
struct TerminalResize {
  std::uint64_t generation = 1;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
};
struct TerminalStop {
  std::uint64_t generation = 1;
  std::string request_id;
};
struct TerminalCursorQuery {
  std::uint64_t generation = 1;
  std::uint64_t cursor = 0;
};

//! POST "/api/v1/workspaces/{id}/terminals": the creation answer (members in
//! byte order) or an error. `head` carries the caller headers.
boost::asio::awaitable<TerminalResult<boost::json::object>> create_terminal(std::shared_ptr<TerminalsHost> host,
                                                                            std::string project_id,
                                                                            platform::net::Request const& head,
                                                                            TerminalCreate create);
boost::asio::awaitable<TerminalResult<boost::json::object>> write_terminal_input(std::shared_ptr<TerminalsHost> host,
                                                                                 std::string terminal_id,
                                                                                 TerminalInput input);
TerminalResult<core::TerminalInfo> resize_terminal(TerminalsHost& host, std::string const& terminal_id,
                                                   TerminalResize const& resize);
//! The output page (members in byte order).
TerminalResult<boost::json::object> terminal_output_page(TerminalsHost& host, std::string const& terminal_id,
                                                         TerminalCursorQuery const& query);

//! Stops the terminal's whole session and records the result (resource and
//! "terminal.changed"); the info after the stop or an error code. The seam
//! the resource stop handling calls for every "rust-pty" resource it stops.
boost::asio::awaitable<platform::Result<core::TerminalInfo>> stop_terminal(std::shared_ptr<TerminalsHost> host,
                                                                           std::string terminal_id,
                                                                           std::uint64_t generation);
//! POST "/api/v1/terminals/{id}/stop": the "terminal.stop" operation's answer.
boost::asio::awaitable<TerminalResult<boost::json::object>> stop_terminal_route(std::shared_ptr<TerminalsHost> host,
                                                                                std::string terminal_id,
                                                                                platform::net::Request const& head,
                                                                                TerminalStop stop);
//! The shutdown's step: stops every terminal that is not stopped, one after
//! the other; "terminal_cleanup_unconfirmed" when one could not be found or
//! stopped.
boost::asio::awaitable<platform::Result<void>> stop_all_terminals(std::shared_ptr<TerminalsHost> host);

//! The blocking kill sequence (pool thread): lists the processes, signals
//! the shell's session, kills the shell and confirms its exit.
platform::Result<core::TerminalInfo> stop_terminal_process(core::Terminal& terminal, TerminalTimings const& timings,
                                                           TerminalProcessLister const& lister,
                                                           TerminalExitProbe const& probe = {});
//! Drops writer, master and child once the terminal is stopped and its
//! output has ended; otherwise changes nothing.
void release_terminal_handles(core::Terminal& terminal);
//! Queues `bytes` behind the terminal's earlier input and waits until they
//! are written whole (state thread). False at once when the terminal's input
//! is closed or the backlog would pass `core::kTerminalInputBacklog` (nothing
//! of `bytes` is written then), and later when the pseudo-terminal hangs up
//! or fails, its output ends, or the terminal exits or is stopped. A caller
//! that stops waiting leaves its bytes queued: they are written all the same.
boost::asio::awaitable<bool> write_terminal_bytes(std::shared_ptr<core::Terminal> terminal, std::string bytes);
//! Closes the terminal's input for good (state thread): every queued input
//! fails, and so does every later one.
void close_terminal_input(core::Terminal& terminal);
//! Terminals of every project that hold a pseudo-terminal: starting, or
//! started with their output not ended (state thread).
std::size_t live_terminal_count(TerminalsHost& host);
//! Waits until the terminal's start has settled: none when it started, its
//! code otherwise, "terminal_creation_lost" when the start is gone.
boost::asio::awaitable<std::optional<std::string>> wait_terminal_created(std::shared_ptr<core::Terminal> terminal);

}  // namespace workspace::host
