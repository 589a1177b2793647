// One project's workspace event log: the last 256 ordinary events, numbered
// by the engine's sequence numbers, plus a flag for "runtime.changed" and a
// single last runtime-output record. "plugin.event" is never kept. Followers
// read everything after their position (`events_after`); one that fell out
// of the window is told to take a new snapshot.
//
// The log lives on the daemon's one state thread: its state is plain members
// (nothing suspends while it is read or changed). A follower starts waiting
// on `notifier` and then reads, so an append in between still wakes it.
#pragma once

#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/async_lock.hpp"

namespace workspace::core {

//! One logged event. `payload` is the event body in the JSON form the stream
//! writes (protocol/workspace_event.hpp); a runtime event's body is
//! {"runtime": Runtime, "event": NodeEvent}.
struct LoggedEvent {
  std::string instance_id;
  std::string project_id;
  boost::json::value payload;
  std::string kind;
  std::uint64_t seq = 0;
};

//! Request id of the host's own stream diagnostics: ordinary events.
inline constexpr char const* kStreamDiagnosticRequestId = "host-event-stream-diagnostic";
inline constexpr std::size_t kEventWindow = 256;

struct EventsAfter {
  std::vector<LoggedEvent> events;
  bool runtime_changed = false;
  std::uint64_t runtime_changed_seq = 0;
};

class WorkspaceEventLog {
 public:
  WorkspaceEventLog() = default;
  explicit WorkspaceEventLog(std::string instance_id) : instance_id_(std::move(instance_id)) {}

  std::uint64_t highest_seq() const { return highest; }
  //! Appends an event the engine numbered `seq`, its body put in its kind's
  //! shape (protocol/workspace_event.hpp) when it is kept; never fails. The
  //! caller wakes the followers (`wake`).
  void append(std::string project_id, std::string kind, std::uint64_t seq, boost::json::value payload);
  //! Everything after `after_seq` in seq order (at most one runtime output
  //! record), or nothing when the position fell out of the window or lies
  //! beyond the head ("snapshot_required").
  std::optional<EventsAfter> events_after(std::uint64_t after_seq) const;
  //! Raises the head without an event (a record's seq moved on without one).
  void raise_head(std::uint64_t seq) {
    if (seq > highest) highest = seq;
  }
  void wake() { notifier.notify_all(); }

  std::deque<LoggedEvent> const& window() const { return window_; }
  std::optional<LoggedEvent> const& last_output() const { return last_output_; }

  //! The largest seq ever appended, and the seq last pushed out of the window.
  std::uint64_t highest = 0;
  std::uint64_t dropped = 0;
  platform::WakeAllNotifier notifier;

 private:
  std::string instance_id_;
  std::optional<std::uint64_t> runtime_changed_;
  std::deque<LoggedEvent> window_;
  std::optional<LoggedEvent> last_output_;
};

class WorkspaceRegistry;

//! The daemon's one way to the logs: it holds the logs of projects that have
//! no workspace state yet, and once the registry link is set it reaches the
//! log of the project's workspace state through the registry. Everything
//! runs on the daemon's state thread.
class EventHub {
 public:
  explicit EventHub(std::string instance_id) : instance_id_(std::move(instance_id)) {}
  //! The project's log: its workspace state's (created when there is none)
  //! once the registry is linked, a pending log before.
  std::shared_ptr<WorkspaceEventLog> log_for(std::string const& project_id);
  //! The pending log of the project, taken out of the hub, or a new one.
  std::shared_ptr<WorkspaceEventLog> take_or_create_log(std::string const& project_id);
  void append(std::string const& project_id, std::string kind, std::uint64_t seq, boost::json::value payload);
  //! The project's record moved on to `seq` without an event.
  void raise_head(std::string const& project_id, std::uint64_t seq);
  void wake(std::string const& project_id);
  //! Wakes the followers of every pending log (shutdown).
  void wake_pending();
  std::uint64_t current_event_seq(std::string const& project_id) { return log_for(project_id)->highest_seq(); }
  //! Set once at start-up.
  void link_registry(std::weak_ptr<WorkspaceRegistry> registry) { registry_ = std::move(registry); }
  std::string const& instance_id() const { return instance_id_; }

 private:
  std::string instance_id_;
  std::map<std::string, std::shared_ptr<WorkspaceEventLog>> pending_;
  std::weak_ptr<WorkspaceRegistry> registry_;
};

//! Whether a runtime event's body is runtime output: a "message" whose
//! payload names "runtime.output" or "runtime.production.output" and carries
//! a text `data.text`, not one of the host's stream diagnostics.
bool is_runtime_output(boost::json::value const& payload);

}  // namespace workspace::core
