// The package files of a debug session served over its Android accessory
// link, where the phone app has no network path to the daemon: one server
// per session answers the app's resource requests. Pull streams
// ("IDE.Resource.Open", "IDE.Resource.Read", "IDE.Resource.Close") hand out
// a file piece by piece on request; push streams ("IDE.AccessoryResourceOpen",
// then "IDE.AccessoryResourceAck" per chunk, or "IDE.AccessoryResourceCancel")
// have a task of their own send the file in acknowledged 64 KiB chunks and
// end with its SHA-256. At most 4 streams at once. Every answer and push
// message leaves through a bounded outbound queue that a relay forwards to
// the session, which seals it for the app.
//
// Everything runs on the daemon's one state thread; file checks and reads go
// to the blocking pool when there is one, and the session's identity and
// file table are read under their locks, each wait raced against the
// server's and the session's tokens.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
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
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/async_lock.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/clock.hpp"
#include "platform/fs.hpp"
#include "platform/task.hpp"
#include "workspace/host/remote_debug/packages/packages.hpp"
#include "workspace/host/remote_debug/session/session_inbox.hpp"

namespace workspace::host::remote_debug {

inline constexpr std::string_view kAoaInvalidRequest = "USB_AOA_RESOURCE_INVALID_REQUEST";
inline constexpr std::string_view kAoaIdentity = "USB_AOA_RESOURCE_IDENTITY";
inline constexpr std::string_view kAoaRevoked = "USB_AOA_RESOURCE_REVOKED";
inline constexpr std::string_view kAoaUnavailable = "USB_AOA_RESOURCE_UNAVAILABLE";
inline constexpr std::string_view kAoaBusy = "USB_AOA_RESOURCE_BUSY";
inline constexpr std::string_view kAoaUnknownStream = "USB_AOA_RESOURCE_UNKNOWN_STREAM";
inline constexpr std::string_view kAoaInvalidOffset = "USB_AOA_RESOURCE_INVALID_OFFSET";
inline constexpr std::string_view kAoaClosed = "USB_AOA_RESOURCE_CLOSED";
inline constexpr std::string_view kPushFields = "ACCESSORY_RESOURCE_FIELDS";
inline constexpr std::string_view kPushId = "ACCESSORY_RESOURCE_ID";
inline constexpr std::string_view kPushOpen = "ACCESSORY_RESOURCE_OPEN";
inline constexpr std::string_view kPushCredential = "ACCESSORY_RESOURCE_CREDENTIAL";
inline constexpr std::string_view kPushReusedId = "ACCESSORY_RESOURCE_REUSED_ID";
inline constexpr std::string_view kPushUnknownStream = "ACCESSORY_RESOURCE_UNKNOWN_STREAM";
inline constexpr std::string_view kPushAck = "ACCESSORY_RESOURCE_ACK";

inline constexpr std::size_t kAccessoryStreamLimit = 4;
inline constexpr std::size_t kAccessoryChunk = 65536;
inline constexpr std::size_t kAccessoryOutboundLimit = 16;
inline constexpr std::size_t kAccessoryClosedKept = 128;
inline constexpr std::uint64_t kAccessoryLargestFile = 134'217'728;

//! The lifetimes the phone app relies on; tests drive a manual clock
//! instead of shortening them.
struct AccessoryServerTimings {
  std::chrono::steady_clock::duration pull_idle = std::chrono::seconds(30);
  std::chrono::steady_clock::duration pull_absolute = std::chrono::seconds(120);
  std::chrono::steady_clock::duration push_deadline = std::chrono::seconds(120);
  std::chrono::steady_clock::duration ack_wait = std::chrono::seconds(10);
  std::chrono::steady_clock::duration cancel_notice_wait = std::chrono::seconds(10);
  std::chrono::steady_clock::duration closed_memory = std::chrono::seconds(30);
  //! How long the close waits for each started task.
  std::chrono::steady_clock::duration task_join = std::chrono::milliseconds(2500);
};

//! What the session hands the server: read each time, never copied.
struct AccessorySessionView {
  std::string transport;
  std::stop_token session_token;
  //! The workspace's project id, as the LAN resource route names it.
  std::string project_id;
  //! The mini-program the session runs, as the app's identity names it.
  std::string miniapp_id;
  std::string lease_id;
  //! The session's current identity, read under its lock; none once cleared.
  std::function<boost::asio::awaitable<std::optional<boost::json::object>>()> identity;
  //! The record of a name in the session's current file table, read under
  //! the table's lock; none when absent.
  std::function<boost::asio::awaitable<std::shared_ptr<PackageResource const>>(std::string name)> file;
  std::shared_ptr<platform::Clock> clock = platform::steady_clock();
  //! Where file checks and reads run (the daemon's blocking pool, which
  //! outlives every session); in place without one.
  platform::BlockingPool* pool = nullptr;
};

//! A message for the app, as it waits in the outbound queue.
struct AccessoryOutbound {
  //! An answer or a notification.
  std::optional<boost::json::object> message;
  //! Or a chunk: its stream id, seq and raw bytes (base64 is made once, by
  //! whoever seals it).
  std::string stream_id;
  std::uint64_t seq = 0;
  std::string data;
};

//! A served file, opened without following a final link and checked to be
//! the regular file of the record's size; reads at an offset.
class AccessoryFile {
 public:
  explicit AccessoryFile(platform::fs::UniqueFd fd) : fd_(std::move(fd)) {}
  //! None when the file is not what the record says.
  static std::shared_ptr<AccessoryFile> open(std::string const& path, std::uint64_t size);
  //! Exactly `count` bytes at `offset`, or none.
  std::optional<std::string> read(std::uint64_t offset, std::size_t count) const;

 private:
  platform::fs::UniqueFd fd_;
};

//! Runs blocking file work on `pool`, or in place without one.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_accessory_file_job(platform::BlockingPool* pool, F job) {
  if (!pool) co_return job();
  co_return co_await pool->run(std::move(job));
}

//! {"jsonrpc": "2.0", "method": method, "params": params}.
boost::json::object jsonrpc_notification(std::string_view method, boost::json::object params);

//! {"jsonrpc": "2.0", "id": id, "result": result}.
boost::json::object jsonrpc_result(boost::json::value id, boost::json::object result);

//! Whether an identity object keeps every member rule, in order.
bool accessory_identity_valid(boost::json::object const& identity);

class AccessoryResourceServer : public std::enable_shared_from_this<AccessoryResourceServer> {
 public:
  using Outcome = std::expected<bool, std::string>;

  //! Checks the origin ("http://" or "https://", "127.0.0.1:" and a port
  //! 1..65535 written as it prints: else "USB_AOA_RESOURCE_UNAVAILABLE"), the
  //! transport "usb" and both tokens live (else "USB_AOA_RESOURCE_REVOKED"),
  //! then starts the relay into `session` (its handle goes into `tasks`).
  static std::expected<std::shared_ptr<AccessoryResourceServer>, std::string> start(
      boost::asio::any_io_executor executor, AccessorySessionView view, std::string_view origin,
      std::stop_token parent, SessionInboxSender session, std::vector<platform::TaskHandle<void>>& tasks,
      AccessoryServerTimings timings = {});

  AccessoryResourceServer(boost::asio::any_io_executor executor, AccessorySessionView view,
                          AccessoryServerTimings timings);
  AccessoryResourceServer(AccessoryResourceServer const&) = delete;
  AccessoryResourceServer& operator=(AccessoryResourceServer const&) = delete;

  //! One app message: false when its method is not a resource method, true
  //! once handled, else the code the session answers with.
  boost::asio::awaitable<Outcome> handle_request(boost::json::object message,
                                                 std::optional<boost::json::object> identity);

  //! Cancels every stream and waits for the started tasks (a bounded wait
  //! each); later requests are refused.
  boost::asio::awaitable<void> close();

  // What the tests and the push streams look at.
  std::size_t pull_streams() const { return pulls_.size(); }
  std::size_t push_streams() const { return pushes_.size(); }
  std::size_t closed_streams() const { return closed_.size(); }
  std::size_t task_handles() const { return tasks_.size(); }
  bool closed() const { return closed_flag_; }

  struct PullStream {
    std::string credential;
    std::shared_ptr<PackageResource const> file;
    boost::json::object identity;
    platform::Clock::time_point idle_deadline;
    platform::Clock::time_point absolute_deadline;
    std::shared_ptr<std::stop_source> token;
    std::uint64_t position = 0;
  };
  struct AckSlot {
    std::uint64_t seq = 0;
    std::uint64_t bytes = 0;
    std::shared_ptr<platform::Latch> signal;
  };
  struct PushStream {
    std::optional<AckSlot> ack;
    std::uint64_t next_seq = 0;
    platform::Clock::time_point deadline;
    std::shared_ptr<std::stop_source> token;
  };

  // ---- shared with the push streams ----
  boost::asio::any_io_executor executor_;
  AccessorySessionView view_;
  AccessoryServerTimings timings_;
  std::stop_source token_;
  std::unique_ptr<std::stop_callback<std::function<void()>>> parent_link_;
  bool closed_flag_ = false;
  platform::AsyncMutex tables_;
  std::map<std::string, PullStream> pulls_;
  std::map<std::string, PushStream> pushes_;
  std::deque<std::pair<std::string, platform::Clock::time_point>> closed_;
  //! Holds `AppRequest`s for the relay; 16 places.
  std::shared_ptr<SessionInboxCore> outbound_;
  std::vector<platform::TaskHandle<void>> tasks_;

  //! Adds an id to the closed-stream list (tables' lock held by the caller).
  void remember_closed_stream(std::string const& id);
  void sweep_closed();
  void sweep_pulls();
  //! Whether the server, its token or the session's token stopped serving.
  bool revoked() const;
  //! The record of the file check (the file's metadata read on the pool):
  //! none, or its code.
  boost::asio::awaitable<std::optional<std::string_view>> check_served_file(
      std::shared_ptr<PackageResource const> file) const;
  //! Whether `file` is still served under `credential`: `current` is what
  //! the session's table holds under its name now (`current_file`).
  std::optional<std::string_view> check_still_granted(std::shared_ptr<PackageResource const> const& file,
                                                      std::string_view credential,
                                                      std::shared_ptr<PackageResource const> const& current) const;
  //! `check_still_granted` against the table as it is now: the file check
  //! waits on the pool, and a grant revoked meanwhile must not open.
  boost::asio::awaitable<std::optional<std::string_view>> check_still_granted_now(
      std::shared_ptr<PackageResource const> file, std::string credential) const;
  //! The session's identity now; none when cleared or once a token fired.
  boost::asio::awaitable<std::optional<boost::json::object>> current_identity() const;
  //! The session's record of `name` now; none when absent or once a token fired.
  boost::asio::awaitable<std::shared_ptr<PackageResource const>> current_file(std::string name) const;

 private:
  boost::asio::awaitable<Outcome> open_pull(boost::json::object const& message, boost::json::object const& params,
                                            std::optional<boost::json::object> const& passed);
  boost::asio::awaitable<Outcome> read_pull(boost::json::object const& message, boost::json::object const& params,
                                            std::optional<boost::json::object> const& passed);
  boost::asio::awaitable<Outcome> close_pull(boost::json::object const& message, boost::json::object const& params,
                                             std::optional<boost::json::object> const& passed);
  boost::asio::awaitable<Outcome> open_push(boost::json::object const& message, boost::json::object const& params);
  boost::asio::awaitable<Outcome> ack_push(boost::json::object const& params);
  boost::asio::awaitable<Outcome> cancel_push(boost::json::object const& params);
  //! `current` is the session's identity now (`current_identity`).
  std::expected<boost::json::object, std::string> check_identity(boost::json::object const& params,
                                                                 std::optional<boost::json::object> const& passed,
                                                                 std::optional<boost::json::object> const& current) const;
  boost::asio::awaitable<std::expected<std::shared_ptr<PackageResource const>, std::string>> check_credential(
      std::string name, std::string credential) const;
  //! A place in the outbound queue, raced against the server's and the
  //! session's tokens: "USB_AOA_RESOURCE_CLOSED" or "USB_AOA_RESOURCE_REVOKED"
  //! when one fired first; an empty place when the queue has closed.
  boost::asio::awaitable<std::expected<std::optional<InboxReservation>, std::string>> reserve_answer_place();
  //! Queues a pull answer once there is room, checking the identity again.
  boost::asio::awaitable<std::optional<std::string>> answer(boost::json::object const& message,
                                                            boost::json::object result,
                                                            boost::json::object const& identity);
  void compact_tasks();
  void start_watchdog(std::string const& id);
};

//! Waits for a place in the outbound queue and queues `message`, raced
//! against the tokens and the deadline: none, or "ACCESSORY_RESOURCE_CANCELLED",
//! "ACCESSORY_RESOURCE_SEND_TIMEOUT", "ACCESSORY_RESOURCE_CLOSED".
boost::asio::awaitable<std::optional<std::string>> send_stream_message(
    std::shared_ptr<AccessoryResourceServer> server, AccessoryOutbound message, platform::Clock::time_point deadline,
    std::shared_ptr<std::stop_source> stream_token);

namespace AccessoryResourceStream {
//! The push-stream task: answers the open, sends the chunks, ends the
//! stream; owns the stream from its admission to its end.
boost::asio::awaitable<void> run(std::shared_ptr<AccessoryResourceServer> server, std::string stream_id,
                                 boost::json::value request_id, std::shared_ptr<PackageResource const> file,
                                 std::shared_ptr<std::stop_source> stream_token);
}  // namespace AccessoryResourceStream

}  // namespace workspace::host::remote_debug
