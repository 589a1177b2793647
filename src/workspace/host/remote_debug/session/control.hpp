// The remote-debug registry of the daemon: one `RemoteDebugControl` keeps,
// per project, one `RuntimeRecord` for every runtime identity that debug
// commands, tools or operations touched. The record is at once the debug
// entry of the command router (stage, starts, the live session, the request
// table) and the session slot of control calls (phase, start generation,
// test lease): two tables for one runtime would disagree about which session
// is live. Each record owns its runtime's write fence.
//
// Runtime key (also the slot key): projectId NUL checkoutId NUL scope key
// NUL epoch NUL canonicalRoot.
//
// Everything runs on the daemon's one state thread. The registry's
// reader-writer lock and the records' asynchronous mutexes guard sections
// that never suspend here, so those sections need no lock object; only the
// locks held across waits stay real (the session lock, the debug permit,
// the USB start lock).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/async_lock.hpp"
#include "platform/clock.hpp"
#include "workspace/host/remote_debug/session/session_inbox.hpp"
#include "workspace/host/remote_debug/session/request_table.hpp"
#include "workspace/host/remote_debug/session/write_fence.hpp"
#include "workspace/host/common/tasks.hpp"
#include "workspace/protocol/records.hpp"

namespace workspace::host::remote_debug {

class UsbHelperClient;
struct ResourceLease;
struct PublishedStatusCell;
class SessionEventRing;
class SessionTrace;
struct IosHttpForwardState;

inline constexpr std::string_view kDebugHostStopping = "REMOTE_DEBUG_HOST_STOPPING";
inline constexpr std::string_view kStaleRuntime = "REMOTE_DEBUG_STALE_RUNTIME";
inline constexpr std::string_view kDebugClosed = "REMOTE_DEBUG_CLOSED";
inline constexpr std::string_view kRuntimeClosed = "RUNTIME_CLOSED";
inline constexpr std::string_view kCleanupUnconfirmed = "REMOTE_DEBUG_CLEANUP_UNCONFIRMED";
inline constexpr std::string_view kStageUnknown = "Unknown";
inline constexpr std::string_view kStageClosed = "Closed";

//! Runtime records one project keeps after its sweep.
inline constexpr std::size_t kRecordsPerProject = 64;
//! Life of a test lease.
inline constexpr std::chrono::seconds kTestLeaseLife{60};

using protocol::RuntimeIdentity;

//! projectId NUL checkoutId NUL scope key NUL epoch NUL canonicalRoot.
std::string runtime_key(RuntimeIdentity const& identity);
//! The identity with its members in ascending key order.
boost::json::object identity_json(RuntimeIdentity const& identity);

//! What a stopped USB session leaves behind for its status.
struct UsbSessionDescription {
  std::optional<std::string> generation;
  std::optional<boost::json::value> device;
  std::optional<boost::json::value> selection;
};
//! The status of a runtime whose USB session is stopped (or never ran).
boost::json::object stopped_usb_status(std::optional<UsbSessionDescription> const& description = std::nullopt);

//! The normalised device key: for "usb" the accessory selection's topology
//! key (none when the id is no canonical selection), else the id unchanged.
std::optional<std::string> usb_device_key(std::string_view platform, std::string_view device_id);
//! Whether a device record names the platform and the device key.
bool usb_session_matches_device(boost::json::value const& record, std::string_view platform,
                                std::optional<std::string> const& key);

//! The descriptor of a live session's project, as the control reads it.
struct RemoteDebugProject {
  std::string stage;
  std::string transport;
  std::optional<std::string> page_path;
  bool page_path_supported = false;
  //! The session's pairing object; null when none.
  boost::json::value pairing;
  //! {"platform","deviceId"} once a device is known.
  std::optional<boost::json::value> device;
};

//! The session runtime's method executor: method name (without "debug."),
//! positional arguments, and the write the call runs in (none outside one).
using RuntimeMethod = std::function<boost::asio::awaitable<DebugOutcome>(
    std::string method, boost::json::array params, std::optional<WriteContext> context)>;

//! The app's device information as a link task reads it: the record, the
//! connection generation it came in and the engine session.
struct DeviceInformation {
  boost::json::value info;
  std::string connection_generation;
  std::uint64_t engine_session = 0;
};

//! Four places, filled by the session actor without waiting and read by the
//! link task that needs the app's device information (the USB and iOS
//! links); the actor closes it when it stops.
struct DeviceInfoChannel {
  static constexpr std::size_t kCapacity = 4;
  std::deque<DeviceInformation> items;
  bool closed = false;
  platform::WakeAllNotifier arrived;

  //! False when full or closed; the record is then dropped.
  bool try_push(DeviceInformation record) {
    if (closed || items.size() >= kCapacity) return false;
    items.push_back(std::move(record));
    arrived.notify_all();
    return true;
  }
  std::optional<DeviceInformation> try_pop() {
    if (items.empty()) return std::nullopt;
    auto out = std::move(items.front());
    items.pop_front();
    return out;
  }
  void close() {
    closed = true;
    arrived.notify_all();
  }
};

//! What every USB link task takes from its session, once: the receiving end
//! of the session's send queue and a sender into its inbox.
struct UsbLinkSlot {
  TransportQueueReceiver outbound;
  SessionInboxSender inbox;
};

//! What an iPhone link takes in addition: the app's device-information
//! records, each of which may start the HTTP forward.
struct IosLinkSlot {
  std::shared_ptr<DeviceInfoChannel> forward_requests;
};

//! What the session's runtime control needs from the daemon around it
//! (the project's panel check, the package a reload hands the phone); set by
//! the session's creator.
struct RuntimeControlHooks {
  //! The project's panel device is still the selected, ready one; passes
  //! when empty.
  std::function<boost::asio::awaitable<std::expected<void, std::string>>()> check_panel_device;
  //! The package description a non-secure reload hot-reloads, built from
  //! the newest sources; the flag tells whether an incremental package
  //! may serve. Empty: "REMOTE_DEBUG_BUILD_UNAVAILABLE".
  std::function<boost::asio::awaitable<std::expected<boost::json::object, std::string>>(bool incremental)>
      reload_package;
};

//! The shared handle of one live session.
struct DebugSession {
  //! Set by the first close request; later ones do nothing.
  bool closing = false;
  std::optional<std::string> close_reason;
  //! Fired once the session begins to close; the session then counts closed.
  std::stop_source token;
  //! Cancelled when the actor does not stop within its grace.
  std::stop_source hard_stop;
  //! The resource lease's token: revokes the session's files.
  std::stop_source lease_token;
  //! The session actor's inbox (made with the session).
  std::shared_ptr<SessionInboxCore> inbox = std::make_shared<SessionInboxCore>();
  //! The status the actor publishes; none before a runtime runs.
  std::shared_ptr<PublishedStatusCell> status;
  //! The session's event ring; none before a runtime runs.
  std::shared_ptr<SessionEventRing> events;
  //! The session's log records (the trace ring); none before a runtime runs.
  std::shared_ptr<SessionTrace> log;
  //! The parent signal of the DevTools front ends of this session.
  std::stop_source frontends;
  //! Recorded by the first teardown: empty inner value when confirmed.
  std::optional<std::optional<std::string>> close_outcome;
  TaskHandle<void> actor;
  //! The runtime clean-up; gives its failure text, if any.
  TaskHandle<std::optional<std::string>> cleanup;
  //! The package watcher: its token and task.
  std::optional<std::pair<std::stop_source, TaskHandle<void>>> watcher_task;
  //! The task slot: the USB link task (a new handle replaces and lets go of
  //! the old one); the teardown joins it.
  TaskHandle<void> second_task;
  RemoteDebugProject project;
  //! The project compiles as a widget: its default runtime target.
  bool widget_targets = false;
  //! What the readiness wait times itself by (the runtime's clock).
  std::shared_ptr<platform::Clock> clock = platform::steady_clock();
  //! The session's resource lease; the registration owns it.
  std::weak_ptr<ResourceLease> lease;
  std::shared_ptr<RuntimeControlHooks const> hooks;
  //! The connection generation text and the start's device selection.
  std::string generation;
  std::optional<boost::json::value> selection;
  RuntimeMethod run_method;
  //! Whether a phone link is attached.
  bool linked = false;
  //! The receiving end of the device-information channel; none on sessions
  //! whose link reads no device information (LAN and cloud).
  std::shared_ptr<DeviceInfoChannel> device_information;
  //! The LAN pairing link's token (the cloud session id); compared in
  //! constant time, never logged. Empty for other transports.
  std::string lan_token;
  //! App connections accepted so far; a link's id is the count after its own.
  std::uint64_t app_connections = 0;
  //! The debug package's stage on the phone: {"stage"} or {"stage","error"};
  //! written only through `set_package_stage`.
  boost::json::object package_state{{"stage", "idle"}};
  //! The link slots of a USB session: filled when the runtime is made, each
  //! taken once by the link start; a taken slot, or any slot of a closed
  //! session, is empty.
  std::optional<UsbLinkSlot> usb_link;
  std::optional<IosLinkSlot> ios_link;
  //! The USB HTTP part of an iPhone session (its forward's token and
  //! readiness); none for every other session.
  std::shared_ptr<IosHttpForwardState> usb_http;
  //! The session's timing recorder (a copy sharing its store and packet
  //! counter); disabled before a runtime runs.
  remote_debug_core::TimingRecorder timing;

  bool closed() const { return token.stop_requested(); }
  //! Takes the first link slot; none when taken or the session is closed.
  std::optional<UsbLinkSlot> take_usb_link();
  //! Takes the iPhone's second slot; none when taken or the session is closed.
  std::optional<IosLinkSlot> take_ios_link();
};

//! Whether a session still holds a live link: its runtime runs, it is not
//! closing, and a phone link is attached. False for none.
bool session_holds_link(DebugSession const* session);

//! Asks a session to close, once: the lease is revoked, a close command
//! with the reason is queued, or the session's token is cancelled when the
//! inbox cannot take it.
void close_debug_session_with_reason(DebugSession& session, std::string_view reason);

//! The package watcher's state as the control sees it.
struct WatcherState {
  bool stopped = false;
  bool busy = false;
  std::stop_source token;
  std::optional<std::string> device;
  std::optional<std::string> detail;
  std::uint64_t changes = 0;
  void stop();
};

//! The session's runtime registration.
struct RuntimeRegistration {
  std::stop_source token;
  //! The session's private folder and resource state, once prepared.
  std::shared_ptr<ResourceLease> lease;
};

//! A test lease of automation and the lane's flags.
struct ControlLane {
  struct Lease {
    std::string lease_id;
    platform::Clock::time_point deadline;
  };
  std::optional<Lease> active;
  //! {lease id, reason} of the lease that ended last.
  std::optional<std::pair<std::string, std::string>> last_ended;
  bool busy = false;
  bool closed = false;
  //! Ends a lease whose deadline has passed, with the reason "expired".
  void expire(platform::Clock::time_point now);
};

//! One runtime identity's record.
struct RuntimeRecord {
  RuntimeIdentity identity;
  std::string key;
  //! Set when the workspace revoked the runtime.
  bool revoked = false;
  //! Set when the record left its table; never used again.
  bool retired = false;
  //! Taken without waiting by runtime-changing commands.
  platform::AsyncSemaphore permit{1};
  //! A start takes it without waiting, a close waits for it.
  platform::AsyncMutex session_lock;
  std::shared_ptr<WriteFence> fence = std::make_shared<WriteFence>();

  std::string stage;
  std::string transport;
  boost::json::object status;
  std::optional<boost::json::value> inflight_params;
  std::optional<boost::json::value> last_params;
  std::optional<DebugOutcome> last_result;
  std::shared_ptr<DebugSession> session;
  std::shared_ptr<WatcherState> watcher;
  std::shared_ptr<RuntimeRegistration> runtime_handle;
  std::optional<std::stop_source> inflight_token;
  //! The in-flight start's outcome, for whoever waits on it.
  std::optional<WaiterPublisher> inflight_waiter;
  std::uint64_t start_counter = 0;
  //! Commands registered below it are stale.
  std::uint64_t request_generation_floor = 0;
  //! The slot's start generation (control calls).
  std::uint64_t start_generation = 0;
  bool closing = false;
  DebugRequestTable requests;
  ControlLane lane;

  //! Whether nothing of a session or start is attached.
  bool idle() const;
};

//! The router's stage text: "Unknown", the live session's stage, the
//! record's own, or "Closed".
std::string debug_stage_text(RuntimeRecord const& record);
//! A copy of the live session's descriptor; none without a live session.
std::optional<RemoteDebugProject> session_project_snapshot(RuntimeRecord const& record);
//! Keeps the stopped status of a USB session that leaves the record.
void remember_usb_status(RuntimeRecord& record);
//! Removes the session and the registration when they are still the ones
//! taken.
void detach_session(RuntimeRecord& record, std::shared_ptr<DebugSession> const& session,
                    std::shared_ptr<RuntimeRegistration> const& handle);
//! Begins a close: closing flag, generation floor raised, start token
//! counter advanced, start and runtime tokens cancelled, session asked to
//! close with "ide_close_request".
void begin_debug_close(RuntimeRecord& record, std::uint64_t sequence);
//! The next start token value (skips 0).
std::uint64_t advance_counter(std::uint64_t value);

//! One project's records and its running command bodies.
struct ProjectEntry {
  std::map<std::string, std::shared_ptr<RuntimeRecord>> records;
  //! Command bodies by task key; an older body still running under a key
  //! stays beside the new one until it finishes.
  std::map<std::string, std::vector<TaskHandle<void>>> tasks;
};

class RemoteDebugControl {
 public:
  //! Set at the first step of the orderly shutdown; never cleared.
  bool stopping = false;
  std::map<std::string, std::shared_ptr<ProjectEntry>> projects;
  //! The USB helper's owner; made with the host (absent in tests that build
  //! the control by hand). Its stopping flag is set at the first step of the
  //! orderly shutdown and never cleared.
  std::shared_ptr<UsbHelperClient> usb_helper;
  //! One USB start at a time in the daemon.
  platform::AsyncMutex usb_start_lock;
  //! What test leases expire on; tests hand in a `platform::ManualClock`.
  std::shared_ptr<platform::Clock> clock = platform::steady_clock();

  //! The record of `identity`, made when absent (sweeping idle records of
  //! older identities of the same project and resource kind first):
  //! "REMOTE_DEBUG_HOST_STOPPING", or "RUNTIME_BUSY" when the project
  //! already keeps `kRecordsPerProject` records.
  std::expected<std::shared_ptr<RuntimeRecord>, std::string> debug_entry(RuntimeIdentity const& identity);
  //! The project's entry, made when absent.
  std::shared_ptr<ProjectEntry> project_entry(std::string const& project_id);
  //! A copy of the project's record table; none when the project has none.
  std::optional<std::map<std::string, std::shared_ptr<RuntimeRecord>>> lookup_session(
      std::string const& project_id) const;
  //! The live session serving `identity`; none for a revoked record or a
  //! closed session.
  std::shared_ptr<DebugSession> find_scope_runtime(RuntimeIdentity const& identity) const;
  //! The session runtime's entry for the scope (execution scope key) of a
  //! project, which DevTools front ends attach through; none when the
  //! project has no session or the session no runtime for the scope.
  std::optional<SessionRuntimeEntry> find_scope_runtime(std::string_view project_id, std::string_view scope_key) const;
  //! Every record of every project at this moment.
  std::vector<std::shared_ptr<RuntimeRecord>> entry_snapshot() const;
  //! Flags the record of `identity` revoked, cancels its start and runtime
  //! tokens and asks its session to close; whether a record was flagged.
  bool revoke_debug_entry(RuntimeIdentity const& identity);

  //! Held while one control call uses the runtime.
  class RuntimeClaim {
   public:
    RuntimeClaim() = default;
    explicit RuntimeClaim(std::shared_ptr<RuntimeRecord> record);
    RuntimeClaim(RuntimeClaim&& other) noexcept : record_(std::move(other.record_)) {}
    RuntimeClaim& operator=(RuntimeClaim&& other) noexcept;
    RuntimeClaim(RuntimeClaim const&) = delete;
    RuntimeClaim& operator=(RuntimeClaim const&) = delete;
    ~RuntimeClaim() { release(); }
    void release();

   private:
    std::shared_ptr<RuntimeRecord> record_;
  };
  //! Claims the live runtime of `identity` for one control call:
  //! "REMOTE_DEBUG_HOST_STOPPING", the unknown-outcome text, "RUNTIME_BUSY"
  //! (a write held, a live test lease, another call), "REMOTE_DEBUG_STALE_RUNTIME",
  //! "REMOTE_DEBUG_CLOSED" (no live session), "RUNTIME_CLOSED".
  std::expected<RuntimeClaim, std::string> acquire_runtime(RuntimeIdentity const& identity);
  //! Whether the record's lane holds a live test lease (expiring first).
  bool test_lease_live(RuntimeRecord& record) const;
};

//! Holder entries of the sessions of other runtimes that hold the device,
//! sorted by "projectId".
boost::json::array list_usb_device_holders(RemoteDebugControl const& control, RuntimeIdentity const& requester,
                                           std::string_view platform, std::string_view device_id);

}  // namespace workspace::host::remote_debug
