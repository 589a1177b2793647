// What the daemon reads back from the Node child: one long-lived event
// stream per project (GET "/internal/workspaces/{p}/events" over the child's
// http connection), cut into envelopes and handed, as parsed events, to the
// execution entry of the envelope's runtime identity and module; each entry's
// own task routes them in order.
//
// Everything here runs on the daemon's one state thread, so the execution
// table and the stream slot of a project are plain members: nothing suspends
// while they are read or changed, which is what their locks would guarantee
// on a threaded runtime.
//
// Each event is parsed once, by the project stream, and reaches its
// execution as a record; the execution's task routes it
// (node_event_routing.hpp) and reports every stream failure through
// `handle_lost_event_stream`.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/async_lock.hpp"
#include "workspace/protocol/node_stream.hpp"
#include "workspace/protocol/records.hpp"

namespace workspace::host {

struct HostState;

inline constexpr std::size_t kExecutionQueueCapacity = 16;
inline constexpr std::size_t kExecutionQueueByteBudget = 134'217'728;
inline constexpr std::chrono::seconds kEventStreamHeadLimit{5};
inline constexpr std::chrono::seconds kExecutionDrainLimit{5};
inline constexpr std::string_view kBackpressureReason = "module_event_backpressure";
inline constexpr std::string_view kProjectStreamLostReason = "project_event_stream_lost";

//! One thing the project stream hands to an execution, read once there.
struct ExecutionItem {
  enum class Kind {
    //! An event, parsed.
    event,
    //! The execution's "end" envelope.
    end,
    //! An event whose JSON text is longer than `kEventDataLimit`: the
    //! execution ends with "frame_too_large" when it gets here.
    too_large,
  };
  Kind kind = Kind::event;
  protocol::NodeEvent event;
  //! The payload as the child sent it (plugin modules only; see `Envelope`).
  std::string payload_text;
};

//! What one body read of the project stream carried for one execution, and
//! the bytes of frame text it came from.
struct ExecutionChunk {
  std::vector<ExecutionItem> items;
  std::size_t bytes = 0;
};

//! The bounded queue of chunks from the project stream to one execution:
//! at most 16 chunks and 128 MiB of their frame bytes, except that an empty
//! queue always takes the next chunk (so the largest frame always passes).
//! The writer never waits: a chunk over either bound is refused.
struct ChunkQueue {
  std::deque<ExecutionChunk> chunks;
  //! The frame bytes of the queued chunks.
  std::size_t bytes = 0;
  bool closed = false;
  platform::WakeAllNotifier changed;
  //! False when the queue is full (chunks or bytes) or closed.
  bool try_push(ExecutionChunk chunk);
  //! The oldest chunk, which leaves the byte count; none when empty.
  std::optional<ExecutionChunk> pop();
  void close();
};

enum class ExecutionOpen { opening, open, failed };

//! One execution stream: one runtime generation and module.
struct ExecutionEntry {
  std::string scope_key;
  std::string module;
  protocol::RuntimeIdentity identity;
  //! Published once by the entry's task.
  ExecutionOpen open = ExecutionOpen::opening;
  std::string open_error;
  platform::WakeAllNotifier open_changed;
  //! Set once, when the entry's task has ended for whatever reason.
  bool finished = false;
  platform::Latch finished_watch;
  //! Set once, when the stream failed.
  bool broken = false;
  std::shared_ptr<ChunkQueue> queue = std::make_shared<ChunkQueue>();
  //! Set when the entry's task is told to end (`abort_execution`): it ends
  //! at its next look, reporting nothing. Cooperative rather than a
  //! cancellation, so that a task already on its way out is never touched.
  bool aborted = false;
  std::shared_ptr<platform::Latch> stop = std::make_shared<platform::Latch>();
  //! The events gathered from one body read of the project stream, handed
  //! over as one chunk at the end of the read.
  ExecutionChunk gathered;
};

//! The project stream's status, shared by its task and every waiter.
struct ProjectStreamStatus {
  bool settled = false;
  std::optional<std::string> error;
  //! Grows by two on every change.
  std::uint64_t version = 0;
  //! The task ended (settled or not).
  bool task_gone = false;
  platform::WakeAllNotifier changed;
};

using ExecutionKey = std::pair<std::string, std::string>;

//! The node event state of one project.
struct ProjectNodeEvents {
  std::string project_id;
  //! (execution scope key, module) -> entry.
  std::map<ExecutionKey, std::shared_ptr<ExecutionEntry>> executions;
  //! The running stream task's status; none when no stream runs.
  std::shared_ptr<ProjectStreamStatus> stream;
  //! Fired when the project's node events are closed (retirement, shutdown).
  std::shared_ptr<platform::Latch> closing = std::make_shared<platform::Latch>();
};

//! The node event state of every project, by project id.
struct NodeEvents {
  std::map<std::string, std::shared_ptr<ProjectNodeEvents>> projects;
  //! The project's state, made on first use.
  std::shared_ptr<ProjectNodeEvents> project(std::string const& project_id);
  //! Ends every project stream and execution (shutdown).
  void stop_all();
};

//! Ends the project's event stream and every execution of it, and forgets
//! them; the next command of the project starts afresh. For retirement.
void close_project_node_events(HostState& host, std::string const& project_id);

//! Writes the stream status and wakes every waiter.
void set_project_stream_status(ProjectStreamStatus& status, std::optional<std::string> error);

//! Starts the project's stream unless one runs, then waits until it is
//! connected (none) or failed (its code); "event_stream_lost" when its task
//! ended without settling.
boost::asio::awaitable<std::optional<std::string>> ensure_project_event_stream(std::shared_ptr<HostState> host,
                                                                              std::string project_id);

//! Tells the entry's task to end: its queue is closed and it stops at its
//! next look.
void abort_execution(ExecutionEntry& entry);

//! The entries of `identity`, any module.
std::vector<std::shared_ptr<ExecutionEntry>> find_executions_by_identity(ProjectNodeEvents const& project,
                                                                         protocol::RuntimeIdentity const& identity);

//! Removes the entry under (identity's scope key, module) when it has
//! exactly `identity`, and aborts its task.
void remove_execution_entry(HostState& host, protocol::RuntimeIdentity const& identity, std::string const& module);

//! Removes every entry of `identity`, any module, and aborts their tasks.
void remove_identity_executions(HostState& host, protocol::RuntimeIdentity const& identity);

//! Waits, under one deadline, until every execution of `identity` that
//! exists now has finished: none, or "event_stream_timeout".
//! `except_module`: an execution of that module is not waited for (the
//! caller's own).
boost::asio::awaitable<std::optional<std::string>> wait_identity_executions_terminal(
    std::shared_ptr<HostState> host, protocol::RuntimeIdentity identity, std::chrono::steady_clock::duration limit,
    std::string except_module = {});

//! Makes the entry for (identity, module) in state Opening with its task
//! started, and files it.
std::shared_ptr<ExecutionEntry> open_execution_entry(std::shared_ptr<HostState> const& host,
                                                     ProjectNodeEvents& project, protocol::RuntimeIdentity identity,
                                                     std::string module, boost::asio::any_io_executor executor);

//! An execution that the project stream had to break.
struct ExecutionLoss {
  std::string module;
  protocol::RuntimeIdentity identity;
};

//! The reading side of one project stream, free of I/O: body chunks in,
//! parsed events into the executions' queues out.
class ProjectStreamReader {
 public:
  explicit ProjectStreamReader(std::string project_id) : project_id_(std::move(project_id)) {}

  //! Takes one body read: cuts its frames, reads their envelopes and gathers
  //! each one's chunk for its execution, then hands every gathered chunk
  //! over (an execution whose queue is full is broken and closed and lands
  //! in `losses`). The code that ends the stream, if any; the chunks of the
  //! frames before it are still handed over.
  std::optional<std::string> take(std::string_view body, ProjectNodeEvents& project,
                                  std::vector<ExecutionLoss>& losses);

 private:
  std::optional<std::string> take_frames(ProjectNodeEvents& project,
                                         std::vector<std::shared_ptr<ExecutionEntry>>& touched);

  std::string project_id_;
  protocol::ProjectFrameCutter cutter_;
};

}  // namespace workspace::host
