// The records of the secure session's DevTools tables: the pages of the
// running instance, the page targets and their preparation, the requests
// sent to the app for front ends and for direct callers, the front-end
// commands waiting for a ready target, and the app's event budget.
//
// Bounds (every count the phone controls is capped where it is read): 256
// relay requests, 512 queued commands of at most 262144 bytes each, 512
// waiting session events, 4096 sessions and pages per snapshot, 2000 events
// or 2097152 bytes of events per selected target; in the relay 4096 pending
// front-end requests, 128 cached contexts, 1000 console messages or 2 MiB.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "remote_debug_core/cdp_json.hpp"
#include "remote_debug_core/panel_dom.hpp"
#include "remote_debug_core/timing_recorder.hpp"

namespace remote_debug_core {

inline constexpr std::size_t kMaxWaitingSessionEvents = 512;
inline constexpr std::size_t kMaxSnapshotEntries = 4096;
inline constexpr std::size_t kMaxRelayRequests = 256;
inline constexpr std::size_t kMaxQueuedCommands = 512;
inline constexpr std::size_t kMaxQueuedCommandBytes = 262144;
inline constexpr std::uint64_t kMaxAppEvents = 2000;
inline constexpr std::uint64_t kMaxAppEventBytes = 2097152;
//! A preparation step must be answered within this time.
inline constexpr std::uint64_t kInitStepTimeoutMs = 30000;
//! How long a queued "DOM.getDocument" and any other queued command wait.
inline constexpr std::uint64_t kQueuedDocumentWaitMs = 7000;
inline constexpr std::uint64_t kQueuedCommandWaitMs = 90000;

//! One page of the running instance, as read from a page entry.
struct PageRecord {
  std::string instance_id;
  std::string page_id;
  std::optional<std::uint64_t> session_id;
  std::uint64_t page_seq = 0;
  bool visible = false;
  std::optional<std::string> type;

  friend bool operator==(PageRecord const&, PageRecord const&) = default;
};

//! Pages are keyed by (instance_id, page_id).
using PageKey = std::pair<std::string, std::string>;

//! The current page in the form a queued command remembers it.
struct PageRef {
  std::string instance_id;
  std::string page_id;
  std::optional<std::uint64_t> session_id;
  std::uint64_t page_seq = 0;
};

//! The session that serves the current page (or, before any page is known,
//! the only page-capable session).
struct SelectedTarget {
  std::string instance_id;
  std::uint64_t session_id = 0;
  bool has_page = false;
  std::uint64_t page_seq = 0;

  friend bool operator==(SelectedTarget const&, SelectedTarget const&) = default;
};

//! The DevTools back end of one session, prepared step by step.
struct PageTarget {
  std::vector<std::string> init_steps;
  std::optional<CdpJson> init_error;
  std::size_t next_step = 0;

  bool ready() const { return !init_error && next_step >= init_steps.size(); }
};

//! A DevTools message sent to the app as "Client.CDP" whose answer is awaited.
struct RelayRequest {
  std::uint64_t session_id = 0;
  std::string instance_id;
  std::string operation_id;
  std::uint64_t wire_id = 0;
  std::uint64_t deadline = 0;
  //! For page-bound commands: the page_seq of the page they were sent to.
  std::optional<std::uint64_t> page_seq;
  //! For preparation steps: the step's index and the epoch it was sent under.
  std::optional<std::size_t> init_step;
  std::uint64_t connection_epoch = 0;
};

//! A DevTools request whose outcome a caller outside the session awaits.
struct DirectRequest {
  std::uint64_t wire_id = 0;
  std::uint64_t connection_epoch = 0;
  std::string instance_id;
  std::string operation_id;
  std::uint64_t session_id = 0;
  std::uint64_t deadline = 0;
};

struct CompletedRequest {
  bool ok = false;
  CdpJson value;
  //! The request's wire id.
  std::uint64_t key = 0;
  //! The error was made by the daemon, not sent by the app.
  bool synthesized = false;
};

//! A front end's command waiting for its target to become ready.
struct QueuedCommand {
  std::uint64_t frontend_id = 0;
  CdpJson command;
  std::uint64_t deadline = 0;
  std::uint64_t connection_epoch = 0;
  std::optional<std::string> instance_id;
  std::optional<std::string> operation_id;
  //! The current page when a front end that is not attached queued it.
  std::optional<PageRef> page_ref;
  std::optional<TimingRecorder::Clock::time_point> timing_start;
};

//! The app events accepted for the current target; the events are not kept.
struct AppEventBudget {
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
};

//! The relay's retry of an empty document, as far as the app's lifecycle
//! events touch it.
struct DocumentRetry {
  bool armed = false;
  std::optional<std::uint64_t> due;
  std::uint32_t nudges = 0;
  bool waiting = false;
  std::uint32_t child_attempts = 0;
};

//! A front end's request that the relay sent to the app and waits on.
struct PendingFrontendRequest {
  std::uint64_t frontend_id = 0;
  //! The front end's own request id.
  std::uint64_t original_id = 0;
  std::string method;
  std::uint64_t wire_id = 0;
  //! The request as sent (wire id, rewritten params), for a re-send.
  CdpJson message;
  //! Warm-up methods only, and only while timing is on.
  std::optional<TimingRecorder::Clock::time_point> started;
  std::uint64_t deadline = 0;
  std::uint32_t attempts = 0;
  bool resend = false;
};

//! One front end attached to the relay.
struct RelayFrontend {
  //! Replay waits for the app's answer to this wire id.
  std::optional<std::uint64_t> replay_hold;
  //! Its deferred "Page.getResourceTree" ids; replay waits while any is left.
  std::set<std::uint64_t> deferred;
  std::optional<TimingRecorder::Clock::time_point> hold_started;
  bool runtime_enabled = false;
  bool dom_enabled = false;
  std::vector<std::uint64_t> replayed_contexts;
  std::uint64_t console_cursor = 0;
  std::uint64_t console_replayed = 0;
  std::uint64_t document_updates_seen = 0;
  bool context_replay_sampled = false;
  bool console_replay_sampled = false;
  bool replay_truncated = false;
};

struct ConsoleEntry {
  std::optional<std::uint64_t> context_id;
  CdpJson message;
  std::uint64_t seq = 0;
  std::uint64_t size = 0;
};

inline constexpr std::size_t kMaxRelayPending = 4096;
inline constexpr std::size_t kMaxCachedContexts = 128;
inline constexpr std::size_t kMaxConsoleEntries = 1000;
inline constexpr std::uint64_t kMaxConsoleBytes = 2097152;
inline constexpr std::size_t kReplayBatchMessages = 64;
inline constexpr std::uint64_t kReplayBatchBytes = 131072;

//! The DevTools relay between the attached front ends and the app: the
//! requests in flight, the front ends, and the caches replayed to them.
struct RelayState {
  //! The session's one counter of DevTools message ids sent to the app: the
  //! relay's requests and the secure session's preparation steps.
  std::uint64_t wire_id_counter = 0;
  //! Front ends attached to the relay, in id order.
  std::map<std::uint64_t, RelayFrontend> frontends;
  //! By wire id; at most 4096.
  std::map<std::uint64_t, PendingFrontendRequest> pending;
  //! Document requests the relay made itself: wire id to the node they fill.
  std::map<std::uint64_t, std::uint64_t> child_requests;
  DocumentRetry document_retry;
  PanelDomState panel;
  std::uint64_t page_generation = 0;
  std::uint64_t reset_count = 0;

  std::map<std::uint64_t, CdpJson> execution_contexts;
  std::deque<ConsoleEntry> console_entries;
  std::uint64_t console_seq = 0;
  std::uint64_t console_bytes = 0;
  std::uint64_t document_updates = 0;
  bool context_event_sampled = false;
  bool console_event_sampled = false;
};

}  // namespace remote_debug_core
