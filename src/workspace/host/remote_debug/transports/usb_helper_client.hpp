// siteward's side of the USB helper `cablekeep`: the supervisor that starts
// the helper the first time USB is needed, replaces a dead one on the next
// request (at most 3 start attempts in any 60 s), and retires it at shutdown
// (`UsbHelperClient`); and the client of one running helper process
// (`HelperConnection`): request frames out, responses matched by id, each
// accessory handle's "data" frames into a bounded queue, credits back, and one
// failure code for everything at once when the helper exits, hangs or breaks
// the protocol.
//
// Threading: everything here lives on the daemon's one state thread, so the
// connection's maps are plain members touched only between suspension points;
// the writer lock and the supervisor lock are `platform::AsyncMutex`es because
// their holders suspend. The helper is the leader of its own process group,
// and every kill is SIGKILL to the whole group, so a child the helper started
// cannot outlive it.
//
// Limits of the reader (outside bytes): one frame at a time, header at most
// 1048576 bytes, body at most 65536 bytes, body only on "data".
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/async_lock.hpp"
#include "platform/clock.hpp"
#include "platform/error.hpp"
#include "usb_core/frame.hpp"

namespace platform::process {
class Child;
}

namespace workspace::host::remote_debug {

namespace asio = boost::asio;

inline constexpr std::string_view kHostStopping = "REMOTE_DEBUG_HOST_STOPPING";
inline constexpr std::string_view kRestartLimit = "USB_HELPER_RESTART_LIMIT";
inline constexpr std::string_view kBuildMissing = "USB_HELPER_BUILD_MISSING";
inline constexpr std::string_view kUnavailable = "USB_HELPER_UNAVAILABLE";
inline constexpr std::string_view kHelperTimeout = "USB_HELPER_TIMEOUT";
inline constexpr std::string_view kProtocolFailed = "USB_HELPER_PROTOCOL_FAILED";
inline constexpr std::string_view kHelperExited = "USB_HELPER_EXITED";
inline constexpr std::string_view kHelperBusy = "USB_HELPER_BUSY";
inline constexpr std::string_view kRequestLimit = "USB_HELPER_REQUEST_LIMIT";
inline constexpr std::string_view kInvalidFrame = "USB_HELPER_INVALID_FRAME";
inline constexpr std::string_view kInvalidResponse = "USB_HELPER_INVALID_RESPONSE";
inline constexpr std::string_view kAccessoryIoFailed = "USB_ACCESSORY_IO_FAILED";
inline constexpr std::string_view kDeviceBusy = "USB_DEVICE_BUSY";
inline constexpr std::string_view kAccessoryStopped = "USB_ACCESSORY_STOPPED";
inline constexpr std::string_view kAccessoryCleanupUnconfirmed = "USB_ACCESSORY_CLEANUP_UNCONFIRMED";

//! The only variables the helper inherits, in this order.
inline constexpr std::string_view kHelperEnvironment[] = {
    "PATH", "HOME", "TMPDIR", "TMP", "TEMP", "SystemRoot", "WINDIR", "USERPROFILE", "APPDATA", "LOCALAPPDATA", "LANG",
    "LC_ALL",
};

inline constexpr std::size_t kGeneralInFlight = 128;
inline constexpr std::size_t kCloseInFlight = 32;
inline constexpr std::size_t kMaxOpenHandles = 32;
inline constexpr std::size_t kHandleQueueCapacity = 4;
inline constexpr std::size_t kMaxHelperCodeLength = 96;
inline constexpr std::size_t kMaxStartsPerWindow = 3;

//! Durations; the daemon keeps the defaults, unit tests shorten them or
//! drive a `platform::ManualClock`.
struct HelperTimings {
  std::chrono::steady_clock::duration ready = std::chrono::seconds(5);
  std::chrono::steady_clock::duration restart_window = std::chrono::seconds(60);
  std::chrono::steady_clock::duration open_reply = std::chrono::seconds(70);
  std::chrono::steady_clock::duration close_reply = std::chrono::seconds(5);
  std::chrono::steady_clock::duration other_reply = std::chrono::seconds(15);
  //! After "shutdown", and again after the kill, for the leader's exit.
  std::chrono::steady_clock::duration exit_grace = std::chrono::seconds(2);
  //! A frame (the wait for the writer lock included) not written by then
  //! fails the connection: a helper that stops reading must not pin callers.
  std::chrono::steady_clock::duration write_limit = std::chrono::seconds(15);
};

//! The header of a "response" frame as the daemon read it.
using HelperResponse = usb_core::HelperMessage;

//! A helper error code as callers may see it: at most 96 of `0-9A-Z_` (the
//! empty text too) pass unchanged, anything else is "USB_ACCESSORY_IO_FAILED".
std::string checked_helper_code(std::string_view code);

//! One item of a handle's event queue.
struct HelperStreamEvent {
  enum class Kind { data, error };
  Kind kind = Kind::data;
  //! The data bytes (1..65536), or the error code; an error is the last event.
  std::string bytes;
};

//! The shared part of one handle's event queue (capacity 4).
struct HandleQueueCore {
  std::deque<HelperStreamEvent> events;
  bool sender_gone = false;
  bool receiver_gone = false;
  platform::WakeAllNotifier changed;
};

//! The sending side, kept by the connection in its handle-streams map.
class HandleQueueSender {
 public:
  enum class Push { queued, full, receiver_gone };
  explicit HandleQueueSender(std::shared_ptr<HandleQueueCore> core) : core_(std::move(core)) {}
  HandleQueueSender(HandleQueueSender&&) noexcept = default;
  HandleQueueSender& operator=(HandleQueueSender&&) noexcept;
  HandleQueueSender(HandleQueueSender const&) = delete;
  HandleQueueSender& operator=(HandleQueueSender const&) = delete;
  //! Ends the queue after the events it holds.
  ~HandleQueueSender();
  //! Without waiting.
  Push try_push(HelperStreamEvent event);

 private:
  std::shared_ptr<HandleQueueCore> core_;
};

//! The receiving side, held by the handle's consumer.
class HandleQueueReceiver {
 public:
  explicit HandleQueueReceiver(std::shared_ptr<HandleQueueCore> core) : core_(std::move(core)) {}
  HandleQueueReceiver(HandleQueueReceiver&&) noexcept = default;
  HandleQueueReceiver& operator=(HandleQueueReceiver&&) noexcept;
  HandleQueueReceiver(HandleQueueReceiver const&) = delete;
  HandleQueueReceiver& operator=(HandleQueueReceiver const&) = delete;
  ~HandleQueueReceiver();
  //! The next event, or nothing once the queue has ended.
  asio::awaitable<std::optional<HelperStreamEvent>> next();
  //! Ends once an event waits or the queue has ended; takes nothing, so a
  //! wait that loses a race leaves every event in the queue.
  asio::awaitable<void> ready() const;
  //! Whether an event waits or the queue has ended.
  bool has_next() const;
  //! The oldest event without waiting; none when none waits.
  std::optional<HelperStreamEvent> try_next();
  //! What an event's arrival or the queue's end rings, for a wait on
  //! several things at once (check `has_next` first).
  platform::WakeAllNotifier& changed() const { return core_->changed; }

 private:
  std::shared_ptr<HandleQueueCore> core_;
};

//! The answer slot of one request: filled once by the reader, a deadline or
//! `fail_connection`.
struct ReplySlot {
  std::optional<platform::Result<HelperResponse>> reply;
  platform::Latch filled;
};

struct PendingRequest {
  //! Back to its pool when the entry is dropped.
  platform::AsyncSemaphore::Permit permit;
  std::shared_ptr<ReplySlot> slot;
};

//! One running helper process and its protocol state.
class HelperConnection : public std::enable_shared_from_this<HelperConnection> {
 public:
  HelperConnection(asio::any_io_executor executor, std::shared_ptr<platform::Clock> clock, HelperTimings timings);
  ~HelperConnection();
  HelperConnection(HelperConnection const&) = delete;
  HelperConnection& operator=(HelperConnection const&) = delete;

  asio::any_io_executor executor() const { return executor_; }
  bool closed() const { return closed_; }
  //! The code of the failure that closed the connection.
  std::string const& close_code() const { return close_code_; }
  //! The helper's pid (its group id), 0 without a process.
  int pid() const;

  //! Tests only: where the next request id or handle starts.
  void set_next_request_id(std::uint64_t next) { next_request_id_ = next; }
  void set_next_handle(std::uint64_t next) { next_handle_ = next; }
  std::size_t pending_requests() const { return pending_.size(); }
  std::size_t general_permits_taken() const { return general_pool_.taken(); }

  // The state below is the connection's own; the free functions of this
  // header are its operations.
  asio::any_io_executor executor_;
  std::shared_ptr<platform::Clock> clock_;
  HelperTimings timings_;
  platform::AsyncSemaphore general_pool_{kGeneralInFlight};
  platform::AsyncSemaphore close_pool_{kCloseInFlight};
  //! Fired once, by `fail_connection`: ends the reader and the exit watch.
  platform::Latch cancelled_;
  platform::AsyncMutex writer_lock_;
  struct Streams;
  std::unique_ptr<Streams> streams_;
  std::unique_ptr<platform::process::Child> child_;
  std::map<std::uint64_t, PendingRequest> pending_;
  std::map<std::uint64_t, HandleQueueSender> handle_streams_;
  std::map<std::uint64_t, std::string> handle_errors_;
  std::uint64_t next_request_id_ = 1;
  std::uint64_t next_handle_ = 1;
  bool closed_ = false;
  std::string close_code_;
  //! Ties the connection to the host's cancellation.
  std::unique_ptr<std::stop_callback<std::function<void()>>> host_link_;
};

//! One started helper: its connection and the two sets of the session
//! control. Replaced as a whole, so a new helper starts with empty sets.
struct ActiveHelper {
  std::shared_ptr<HelperConnection> connection;
  std::set<std::uint64_t> open_handles;
  std::set<std::string> claimed_devices;
};

//! One taken "data" event's credit: returning it gives the helper one more
//! frame for the handle, once however often it is returned.
struct CreditToken {
  std::weak_ptr<HelperConnection> connection;
  std::uint64_t handle = 0;
  bool spent = false;
  //! The result of the first return; later returns give it again.
  std::optional<platform::Result<void>> first_result;
};

//! Held by whoever uses an open handle; dropping it closes the handle in the
//! background and, once the helper confirmed, frees the handle and the device.
class UsbHandleGuard {
 public:
  UsbHandleGuard(std::shared_ptr<ActiveHelper> helper, std::uint64_t handle, std::string device_id);
  UsbHandleGuard(UsbHandleGuard&&) noexcept = default;
  UsbHandleGuard& operator=(UsbHandleGuard&&) = delete;
  UsbHandleGuard(UsbHandleGuard const&) = delete;
  UsbHandleGuard& operator=(UsbHandleGuard const&) = delete;
  ~UsbHandleGuard();
  std::uint64_t handle() const { return handle_; }
  //! The helper and device the guard holds the handle for (none once spent).
  std::shared_ptr<ActiveHelper> const& helper() const { return helper_; }
  std::string const& device_id() const { return device_id_; }
  //! Closes the handle now and waits for the helper's answer (the close's
  //! own deadline): true once confirmed, false when it was not (the handle
  //! keeps its error and the device stays claimed). The guard is spent.
  asio::awaitable<bool> close_now();

 private:
  std::shared_ptr<ActiveHelper> helper_;
  std::uint64_t handle_ = 0;
  std::string device_id_;
};

//! Sends one request and waits for its answer (deadline from the end of the
//! write: "open" 70 s, "close" 5 s, others 15 s). Errors: see the codes above.
asio::awaitable<platform::Result<HelperResponse>> request(std::shared_ptr<HelperConnection> connection,
                                                          usb_core::HelperOperation operation,
                                                          std::optional<std::uint64_t> handle,
                                                          std::optional<std::string> device_id,
                                                          std::optional<std::uint8_t> credits, std::string body);

//! A listing: the response's "result" when it is a JSON string.
asio::awaitable<platform::Result<std::string>> request_text(std::shared_ptr<HelperConnection> connection,
                                                            usb_core::HelperOperation operation,
                                                            std::optional<std::string> device_id);

//! The next handle number, or "USB_HELPER_REQUEST_LIMIT".
platform::Result<std::uint64_t> allocate_handle(HelperConnection& connection);

//! Opens the handle's event queue (replacing an older one) and gives its receiver.
HandleQueueReceiver open_stream(HelperConnection& connection, std::uint64_t handle);

//! Returns one credit for the token's handle. "USB_ACCESSORY_STOPPED" when the
//! handle has ended (nothing is written then), "USB_HELPER_EXITED" when the
//! connection is gone.
asio::awaitable<platform::Result<void>> send_frame(std::shared_ptr<CreditToken> token);

//! Applies one decoded frame from the helper after its ready frame (a
//! response to its waiting request, data into its handle's queue, a read
//! error, frames that are ignored); gives the code to fail the connection
//! with when the frame breaks a message rule.
std::optional<std::string_view> handle_helper_message(HelperConnection& connection, usb_core::Incoming& in);

//! Closes the connection once with `code`: every waiting request and every
//! handle gets the code, the helper's group is killed. Later calls do nothing.
void fail_connection(HelperConnection& connection, std::string_view code);

//! Stops one helper: "shutdown" (unless already closed), up to the grace for
//! its exit, SIGKILL to the group, up to the grace again for the leader, then
//! the connection fails with "USB_HELPER_EXITED". Never waits longer.
asio::awaitable<void> retire_helper(std::shared_ptr<ActiveHelper> helper);

//! An accessory handle opened by `open_accessory`.
struct OpenedAccessory {
  std::uint64_t handle = 0;
  std::optional<std::string> diagnostic;
  HandleQueueReceiver events;
  UsbHandleGuard guard;
};

//! The USB opening steps of a transport start: fewer than 32 open handles
//! ("USB_HELPER_BUSY"), the device not claimed ("USB_DEVICE_BUSY"), a handle,
//! its queue, both sets, a guard, then "open". A refused "open" closes the
//! handle and waits for that close: confirmed, the helper's code is given;
//! unconfirmed, "USB_ACCESSORY_CLEANUP_UNCONFIRMED" (the accessory may still
//! be held, so the next start must not take it for closed).
asio::awaitable<platform::Result<OpenedAccessory>> open_accessory(std::shared_ptr<ActiveHelper> helper,
                                                                  std::string device_id);

//! Builds the connection over the helper's input (`writer_fd`) and output
//! (`reader_fd`), both taken over, starts its reader (and, with a `child`,
//! the exit watch) and waits for the ready frame within `timings.ready`.
//! Without a child the peer is no process of ours (tests, benchmarks).
asio::awaitable<platform::Result<std::shared_ptr<HelperConnection>>> connect_helper(
    asio::any_io_executor executor, std::shared_ptr<platform::Clock> clock, HelperTimings timings,
    std::unique_ptr<platform::process::Child> child, int writer_fd, int reader_fd, std::stop_token host_cancel);

//! Whether a path names a regular file (links followed); replaced in tests.
using FileProbe = std::function<bool(std::string const&)>;
bool is_regular_file_path(std::string const& path);

//! The daemon's one owner of the helper process.
class UsbHelperClient : public std::enable_shared_from_this<UsbHelperClient> {
 public:
  explicit UsbHelperClient(asio::any_io_executor executor,
                           std::shared_ptr<platform::Clock> clock = platform::steady_clock(), HelperTimings timings = {},
                           FileProbe probe = is_regular_file_path);
  //! Kills the current helper's group: nothing outlives the daemon's client.
  ~UsbHelperClient();
  UsbHelperClient(UsbHelperClient const&) = delete;
  UsbHelperClient& operator=(UsbHelperClient const&) = delete;

  //! The running helper, started when there is none (or only a dead one).
  //! `helper_path` is read on every start; `host_cancel` ends every
  //! connection started from here when it fires.
  asio::awaitable<platform::Result<std::shared_ptr<ActiveHelper>>> ensure_started(
      std::optional<std::string> helper_path, std::stop_token host_cancel);

  //! The first step of the daemon's shutdown; never cleared.
  void set_stopping() { stopping_ = true; }
  bool stopping() const { return stopping_; }

  //! The helper's part of the daemon's shutdown: sets the stopping flag,
  //! takes the current helper out under the supervisor lock and retires it.
  asio::awaitable<void> shutdown();

  //! The current helper, dead or alive, or none.
  std::shared_ptr<ActiveHelper> const& current() const { return current_; }

 private:
  asio::any_io_executor executor_;
  std::shared_ptr<platform::Clock> clock_;
  HelperTimings timings_;
  FileProbe probe_;
  bool stopping_ = false;
  platform::AsyncMutex supervisor_lock_;
  std::shared_ptr<ActiveHelper> current_;
  std::deque<platform::Clock::time_point> restart_history_;
};

}  // namespace workspace::host::remote_debug
