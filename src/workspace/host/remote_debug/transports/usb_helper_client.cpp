#include "workspace/host/remote_debug/transports/usb_helper_client.hpp"

#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "platform/process.hpp"
#include "platform/race.hpp"

namespace workspace::host::remote_debug {

namespace {

using platform::Result;
using usb_core::HelperOperation;

platform::Error error_of(std::string_view code, std::string details = {}) {
  return platform::Error{std::string(code), 502, std::move(details)};
}

std::unexpected<platform::Error> failure(std::string_view code, std::string details = {}) {
  return std::unexpected(error_of(code, std::move(details)));
}

}  // namespace

std::string checked_helper_code(std::string_view code) {
  if (code.size() > kMaxHelperCodeLength) return std::string(kAccessoryIoFailed);
  for (char c : code) {
    bool const ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!ok) return std::string(kAccessoryIoFailed);
  }
  return std::string(code);
}

// ---- handle queues ---------------------------------------------------------------------

HandleQueueSender& HandleQueueSender::operator=(HandleQueueSender&& other) noexcept {
  if (this != &other) {
    HandleQueueSender gone(std::move(*this));
    core_ = std::move(other.core_);
  }
  return *this;
}

HandleQueueSender::~HandleQueueSender() {
  if (!core_) return;
  core_->sender_gone = true;
  core_->changed.notify_all();
}

HandleQueueSender::Push HandleQueueSender::try_push(HelperStreamEvent event) {
  if (core_->receiver_gone) return Push::receiver_gone;
  if (core_->events.size() >= kHandleQueueCapacity) return Push::full;
  core_->events.push_back(std::move(event));
  core_->changed.notify_all();
  return Push::queued;
}

HandleQueueReceiver& HandleQueueReceiver::operator=(HandleQueueReceiver&& other) noexcept {
  if (this != &other) {
    HandleQueueReceiver gone(std::move(*this));
    core_ = std::move(other.core_);
  }
  return *this;
}

HandleQueueReceiver::~HandleQueueReceiver() {
  if (core_) core_->receiver_gone = true;
}

asio::awaitable<std::optional<HelperStreamEvent>> HandleQueueReceiver::next() {
  auto core = core_;
  for (;;) {
    if (!core->events.empty()) {
      auto event = std::move(core->events.front());
      core->events.pop_front();
      co_return event;
    }
    if (core->sender_gone) co_return std::nullopt;
    co_await core->changed.wait();
  }
}

asio::awaitable<void> HandleQueueReceiver::ready() const {
  auto core = core_;
  while (core->events.empty() && !core->sender_gone) co_await core->changed.wait();
}

bool HandleQueueReceiver::has_next() const { return !core_->events.empty() || core_->sender_gone; }

std::optional<HelperStreamEvent> HandleQueueReceiver::try_next() {
  if (core_->events.empty()) return std::nullopt;
  auto event = std::move(core_->events.front());
  core_->events.pop_front();
  return event;
}

// ---- connection ------------------------------------------------------------------------

struct HelperConnection::Streams {
  std::optional<asio::posix::stream_descriptor> writer;
  std::shared_ptr<asio::posix::stream_descriptor> reader;
};

HelperConnection::HelperConnection(asio::any_io_executor executor, std::shared_ptr<platform::Clock> clock,
                                   HelperTimings timings)
    : executor_(std::move(executor)),
      clock_(std::move(clock)),
      timings_(timings),
      streams_(std::make_unique<Streams>()) {}

HelperConnection::~HelperConnection() = default;

int HelperConnection::pid() const { return child_ ? static_cast<int>(child_->pid()) : 0; }

namespace {

//! SIGKILL to the helper's whole group; a group that is gone is no error.
void kill_group(HelperConnection& connection) {
  if (connection.child_) (void)connection.child_->signal_group(SIGKILL);
}

}  // namespace

void fail_connection(HelperConnection& connection, std::string_view code) {
  // 1. Once; the first code wins.
  if (connection.closed_) return;
  connection.closed_ = true;
  connection.close_code_ = std::string(code);
  // 2. The reader and the exit watch end.
  connection.cancelled_.set();
  boost::system::error_code ignored;
  if (connection.streams_->reader) connection.streams_->reader->cancel(ignored);
  if (connection.streams_->writer) connection.streams_->writer->cancel(ignored);
  // 3. Every waiting request; the permits return with the entries.
  auto pending = std::exchange(connection.pending_, {});
  for (auto& [id, entry] : pending) {
    if (!entry.slot->reply) entry.slot->reply = Result<HelperResponse>(failure(code));
    entry.slot->filled.set();
  }
  // 4-5. Every handle ends with the code.
  auto streams = std::exchange(connection.handle_streams_, {});
  for (auto& [handle, sender] : streams) {
    connection.handle_errors_[handle] = std::string(code);
    (void)sender.try_push(HelperStreamEvent{HelperStreamEvent::Kind::error, std::string(code)});
  }
  streams.clear();
  // 6. The process and whatever it started.
  kill_group(connection);
}

namespace {

//! Whether a frame may be written now (the writer lock held): never after a
//! failure, which may have left a frame half written; a credit only while its
//! handle still has its queue and no error.
Result<void> may_write(HelperConnection const& connection, std::optional<std::uint64_t> credit_handle) {
  if (connection.closed_ || !connection.streams_->writer) return failure(kHelperExited);
  if (credit_handle) {
    bool const live =
        connection.handle_streams_.contains(*credit_handle) && !connection.handle_errors_.contains(*credit_handle);
    if (!live) return failure(kAccessoryStopped, "the handle has ended");
  }
  return {};
}

//! The outcome of one write, filled by the task that writes it.
struct WriteSlot {
  std::optional<Result<void>> result;
  platform::Latch done;
};

//! Runs one write to its end whatever happens to the caller: a caller that
//! gives up must not cut a frame in half. `held`: the writer lock, taken
//! already by a write that wrote `frame`'s beginning without waiting.
asio::awaitable<void> run_write(std::shared_ptr<HelperConnection> connection, std::string frame,
                                std::optional<std::uint64_t> credit_handle, std::shared_ptr<WriteSlot> slot,
                                std::optional<platform::AsyncMutex::Guard> held) {
  platform::AsyncMutex::Guard guard;
  if (held) {
    guard = std::move(*held);
  } else {
    auto locked = co_await connection->writer_lock_.lock();
    guard = std::move(locked);
    auto allowed = may_write(*connection, credit_handle);
    if (!allowed) {
      slot->result = std::move(allowed);
      slot->done.set();
      co_return;
    }
  }
  boost::system::error_code ec;
  co_await asio::async_write(*connection->streams_->writer, asio::buffer(frame),
                             asio::redirect_error(asio::use_awaitable, ec));
  slot->result = ec ? Result<void>(failure(kHelperExited, ec.message())) : Result<void>{};
  slot->done.set();
}

//! Writes one whole frame under the writer lock, within the write limit; past
//! it the connection fails with "USB_HELPER_TIMEOUT", which kills the helper
//! and aborts the write. A frame that fits into the pipe at once is written
//! here without a task or a timer (the round trip's hot path).
asio::awaitable<Result<void>> write_frame(std::shared_ptr<HelperConnection> connection, std::string frame,
                                          std::optional<std::uint64_t> credit_handle) {
  std::optional<platform::AsyncMutex::Guard> held;
  if (auto guard = connection->writer_lock_.try_lock()) {
    auto allowed = may_write(*connection, credit_handle);
    if (!allowed) co_return allowed;
    auto& writer = *connection->streams_->writer;
    boost::system::error_code ec;
    writer.non_blocking(true, ec);
    std::size_t written = 0;
    while (!ec && written < frame.size()) {
      written += writer.write_some(asio::buffer(frame.data() + written, frame.size() - written), ec);
    }
    if (written == frame.size()) co_return Result<void>{};
    if (ec != asio::error::would_block && ec != asio::error::try_again) {
      co_return failure(kHelperExited, ec.message());
    }
    frame.erase(0, written);
    held = std::move(guard);
  }
  auto slot = std::make_shared<WriteSlot>();
  asio::co_spawn(connection->executor_, run_write(connection, std::move(frame), credit_handle, slot, std::move(held)),
                 asio::detached);
  if (!slot->result) {
    // The limit ends quietly when the write wins (no exception per frame
    // on the link's hot path); cancelled from outside, the wait still ends
    // as a cancelled wait does.
    auto clock = connection->clock_;
    std::optional<bool> passed;
    auto done = slot->done.wait();
    auto limit = platform::result_into(clock->wait_until_quietly(clock->deadline_after(connection->timings_.write_limit)),
                                       passed);
    (void)co_await platform::race(std::move(done), std::move(limit));
    if (!slot->result && passed && !*passed) throw boost::system::system_error(asio::error::operation_aborted);
  }
  if (!slot->result) {
    fail_connection(*connection, kHelperTimeout);
    co_return failure(kHelperTimeout, "the helper does not read its input");
  }
  co_return std::move(*slot->result);
}

std::chrono::steady_clock::duration reply_deadline(HelperConnection const& connection, HelperOperation operation) {
  switch (operation) {
    case HelperOperation::open:
      return connection.timings_.open_reply;
    case HelperOperation::close:
      return connection.timings_.close_reply;
    default:
      return connection.timings_.other_reply;
  }
}

//! Removes a request's pending entry when the call ends without an answer
//! (abandoned by its caller, or its write failed): the permit returns and a
//! late answer is ignored.
struct PendingCleanup {
  std::weak_ptr<HelperConnection> connection;
  std::uint64_t id = 0;
  bool armed = true;
  ~PendingCleanup() {
    if (!armed) return;
    if (auto c = connection.lock()) c->pending_.erase(id);
  }
};

}  // namespace

asio::awaitable<Result<HelperResponse>> request(std::shared_ptr<HelperConnection> connection,
                                                HelperOperation operation, std::optional<std::uint64_t> handle,
                                                std::optional<std::string> device_id,
                                                std::optional<std::uint8_t> credits, std::string body) {
  // 1.
  if (connection->closed_) co_return failure(kHelperExited);
  // 2. A full pool refuses at once; callers are never queued.
  bool const is_close = operation == HelperOperation::close;
  auto permit = is_close ? connection->close_pool_.try_acquire() : connection->general_pool_.try_acquire();
  if (!permit) co_return failure(kHelperBusy);
  // 3.
  std::uint64_t const id = connection->next_request_id_;
  if (id < 1 || id > usb_core::kMaxRequestId) co_return failure(kRequestLimit);
  connection->next_request_id_ = id + 1;
  // 4.
  usb_core::Request header{id, operation, handle, std::move(device_id), credits};
  auto frame = usb_core::encode_request_frame(header, body);
  if (!frame) co_return failure(kInvalidFrame, frame.error().details);
  // 5.
  auto slot = std::make_shared<ReplySlot>();
  connection->pending_.emplace(id, PendingRequest{std::move(*permit), slot});
  PendingCleanup cleanup{connection, id};
  // 6.
  auto written = co_await write_frame(connection, std::move(*frame), std::nullopt);
  if (!written) {
    // A failure of the whole connection answered this request already.
    if (slot->reply) co_return std::move(*slot->reply);
    auto code = written.error().code;
    if (code == kHelperExited && !is_close) fail_connection(*connection, kHelperExited);
    co_return failure(code == kHelperTimeout ? kHelperTimeout : kHelperExited, written.error().details);
  }
  // 7. The deadline counts from the end of the write.
  if (!slot->reply) {
    // As for the write: the deadline ends quietly when the answer wins.
    auto clock = connection->clock_;
    std::optional<bool> passed;
    auto answered = slot->filled.wait();
    auto deadline = platform::result_into(
        clock->wait_until_quietly(clock->deadline_after(reply_deadline(*connection, operation))), passed);
    auto const raced = co_await platform::race(std::move(answered), std::move(deadline));
    if (!slot->reply && passed && !*passed) throw boost::system::system_error(asio::error::operation_aborted);
    if (raced == 1 && !slot->reply) {
      // 9. A late "close" answer is ignored; any other silence means the helper is broken.
      if (is_close) {
        connection->pending_.erase(id);
      } else {
        fail_connection(*connection, kHelperTimeout);
      }
      co_return failure(kHelperTimeout);
    }
  }
  // 8. The reader (or `fail_connection`) removed the entry.
  cleanup.armed = false;
  co_return std::move(*slot->reply);
}

asio::awaitable<Result<std::string>> request_text(std::shared_ptr<HelperConnection> connection,
                                                  HelperOperation operation, std::optional<std::string> device_id) {
  auto response = co_await request(std::move(connection), operation, std::nullopt, std::move(device_id), std::nullopt,
                                   std::string());
  if (!response) co_return std::unexpected(std::move(response.error()));
  if (!response->result || !response->result->is_string()) co_return failure(kInvalidResponse);
  co_return std::string(response->result->get_string());
}

Result<std::uint64_t> allocate_handle(HelperConnection& connection) {
  std::uint64_t const handle = connection.next_handle_;
  if (handle < 1 || handle > usb_core::kMaxRequestId) return failure(kRequestLimit);
  connection.next_handle_ = handle + 1;
  return handle;
}

HandleQueueReceiver open_stream(HelperConnection& connection, std::uint64_t handle) {
  auto core = std::make_shared<HandleQueueCore>();
  connection.handle_streams_.insert_or_assign(handle, HandleQueueSender(core));
  return HandleQueueReceiver(core);
}

asio::awaitable<Result<void>> send_frame(std::shared_ptr<CreditToken> token) {
  // 1. One credit per token.
  if (token->spent) co_return token->first_result.value_or(Result<void>{});
  token->spent = true;
  // 2.
  auto connection = token->connection.lock();
  if (!connection) {
    token->first_result = Result<void>(failure(kHelperExited));
    co_return *token->first_result;
  }
  // 3.
  usb_core::Request header{0, HelperOperation::credit, token->handle, std::nullopt, std::uint8_t{1}};
  auto frame = usb_core::encode_request_frame(header);
  if (!frame) {
    token->first_result = Result<void>(failure(kInvalidFrame));
    co_return *token->first_result;
  }
  // 4. No answer comes for a credit.
  auto written = co_await write_frame(connection, std::move(*frame), token->handle);
  if (!written && written.error().code == kHelperExited) fail_connection(*connection, kHelperExited);
  token->first_result = std::move(written);
  co_return *token->first_result;
}

// ---- reader ------------------------------------------------------------------------------

namespace {

//! The first frame's wait of the supervisor.
struct ReadySignal {
  std::optional<Result<void>> outcome;
  platform::Latch done;
  void answer(Result<void> value) {
    if (outcome) return;
    outcome = std::move(value);
    done.set();
  }
};

}  // namespace

std::optional<std::string_view> handle_helper_message(HelperConnection& connection, usb_core::Incoming& in) {
  auto const& message = in.message;
  if (message.type == "response") {
    if (!message.id) return kProtocolFailed;
    auto entry = connection.pending_.find(*message.id);
    if (entry == connection.pending_.end()) return std::nullopt;  // unknown, abandoned or timed out
    auto pending = std::move(entry->second);
    connection.pending_.erase(entry);
    if (message.error) {
      pending.slot->reply = Result<HelperResponse>(failure(checked_helper_code(*message.error)));
    } else {
      pending.slot->reply = Result<HelperResponse>(message);
    }
    pending.slot->filled.set();
    return std::nullopt;
  }
  if (message.type == "data") {
    if (!message.handle) return kProtocolFailed;
    std::uint64_t const handle = *message.handle;
    if (handle < 1 || handle > usb_core::kMaxRequestId || handle >= connection.next_handle_) return kProtocolFailed;
    if (in.body.empty() || in.body.size() > usb_core::kMaxBody) return kProtocolFailed;
    if (connection.handle_errors_.contains(handle)) return std::nullopt;
    auto stream = connection.handle_streams_.find(handle);
    if (stream == connection.handle_streams_.end()) return std::nullopt;
    auto pushed = stream->second.try_push(HelperStreamEvent{HelperStreamEvent::Kind::data, std::move(in.body)});
    if (pushed == HandleQueueSender::Push::full) return kProtocolFailed;  // more data than credits
    if (pushed == HandleQueueSender::Push::receiver_gone) {
      // The consumer went away; the other sessions go on.
      connection.handle_errors_.emplace(handle, std::string(kAccessoryStopped));
    }
    return std::nullopt;
  }
  if (message.type == "readError") {
    if (!message.handle) return kProtocolFailed;
    auto stream = connection.handle_streams_.find(*message.handle);
    if (stream == connection.handle_streams_.end()) return std::nullopt;
    auto sender = std::move(stream->second);
    connection.handle_streams_.erase(stream);
    std::string code = message.error ? checked_helper_code(*message.error) : std::string(kAccessoryIoFailed);
    connection.handle_errors_.insert_or_assign(*message.handle, code);
    (void)sender.try_push(HelperStreamEvent{HelperStreamEvent::Kind::error, std::move(code)});
    return std::nullopt;
  }
  if (message.type == "idle" || message.type == "diagnostic" || message.type == "revision") return std::nullopt;
  return kProtocolFailed;  // a second "ready", or a type nobody knows
}

namespace {

//! Reads exactly `bytes.size()` bytes; false at the end of output or on any error.
asio::awaitable<bool> read_exactly(std::shared_ptr<asio::posix::stream_descriptor> stream,
                                   asio::mutable_buffer bytes) {
  if (bytes.size() == 0) co_return true;
  boost::system::error_code ec;
  co_await asio::async_read(*stream, bytes, asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

//! The reader task: owns the helper's output and answers the ready wait.
asio::awaitable<void> read_frames(std::shared_ptr<HelperConnection> connection,
                                  std::shared_ptr<asio::posix::stream_descriptor> stream,
                                  std::shared_ptr<ReadySignal> ready) {
  std::array<std::uint8_t, usb_core::kFramePrefixSize> prefix{};
  std::string header;
  std::string body;
  bool first = true;
  auto end_with = [&](std::string_view code) {
    ready->answer(Result<void>(failure(code)));
    fail_connection(*connection, code);
  };
  for (;;) {
    if (connection->closed_) break;
    // The framing: prefix, header, body; any refusal ends the connection
    // with "USB_HELPER_EXITED", whatever the codec calls it.
    bool const got_prefix = co_await read_exactly(stream, asio::buffer(prefix));
    if (!got_prefix || connection->closed_) break;
    auto lengths = usb_core::decode_prefix(std::span<std::uint8_t const, usb_core::kFramePrefixSize>(prefix),
                                           usb_core::Direction::message);
    if (!lengths) break;
    header.resize(lengths->header_length);
    bool const got_header = co_await read_exactly(stream, asio::buffer(header));
    if (!got_header || connection->closed_) break;
    body.resize(lengths->body_length);
    bool const got_body = co_await read_exactly(stream, asio::buffer(body));
    if (!got_body || connection->closed_) break;
    bool const empty_body = body.empty();
    auto in = usb_core::decode_incoming(header, std::move(body));
    body = std::string();
    if (!in) {
      // An empty "data" body breaks a message rule, not the framing.
      auto probe = empty_body ? usb_core::decode_incoming(header, std::string(1, '\0'))
                              : Result<usb_core::Incoming>(failure(kHelperExited));
      bool const empty_data = probe && probe->message.type == "data";
      if (empty_data) {
        end_with(kProtocolFailed);
        co_return;
      }
      break;
    }
    if (first) {
      first = false;
      bool const valid_ready = in->message.type == "ready" && in->message.protocol == usb_core::kProtocolVersion &&
                               in->body.empty();
      if (!valid_ready) {
        end_with(kProtocolFailed);
        co_return;
      }
      ready->answer(Result<void>{});
      continue;
    }
    if (auto code = handle_helper_message(*connection, *in)) {
      end_with(*code);
      co_return;
    }
  }
  end_with(kHelperExited);
}

//! The exit watch: the pidfd turns readable when the leader ends, with no
//! lock held, so a kill is never held up by this wait.
asio::awaitable<void> watch_exit(std::shared_ptr<HelperConnection> connection) {
  std::optional<decltype(connection->child_->wait())::value_type> exited;
  auto waiting = platform::result_into(connection->child_->wait(), exited);
  auto cancelled = connection->cancelled_.wait();
  auto const raced = co_await platform::race(std::move(waiting), std::move(cancelled));
  // Either the helper ended, or the connection failed (which killed the group).
  if (raced == 0) fail_connection(*connection, kHelperExited);
}

//! Whether the leader ends within `limit`.
asio::awaitable<bool> exits_within(std::shared_ptr<HelperConnection> connection,
                                   std::chrono::steady_clock::duration limit) {
  auto seen = connection->child_->poll_exit();
  if (seen && *seen) co_return true;
  auto clock = connection->clock_;
  std::optional<decltype(connection->child_->wait())::value_type> exited;
  auto waiting = platform::result_into(connection->child_->wait(), exited);
  auto timer = clock->wait_for(limit);
  auto const raced = co_await platform::race(std::move(waiting), std::move(timer));
  co_return raced == 0 && exited->has_value();
}

}  // namespace

asio::awaitable<void> retire_helper(std::shared_ptr<ActiveHelper> helper) {
  auto connection = helper->connection;
  if (!connection->child_) {
    fail_connection(*connection, kHelperExited);
    co_return;
  }
  if (!connection->closed_) {
    // 2. Ask first; a failed write is followed by the same wait.
    usb_core::Request header{0, HelperOperation::shutdown, std::nullopt, std::nullopt, std::nullopt};
    if (auto frame = usb_core::encode_request_frame(header)) {
      (void)co_await write_frame(connection, std::move(*frame), std::nullopt);
    }
    (void)co_await exits_within(connection, connection->timings_.exit_grace);
  }
  // Then the whole group, and a bounded wait for the leader: a helper stuck in
  // the kernel is reaped later by the executor when the process is dropped.
  kill_group(*connection);
  (void)co_await exits_within(connection, connection->timings_.exit_grace);
  // 3.
  fail_connection(*connection, kHelperExited);
}

// ---- handles -----------------------------------------------------------------------------

namespace {

//! The background close of a dropped guard.
//! Whether the helper confirmed the close.
asio::awaitable<bool> close_handle(std::shared_ptr<ActiveHelper> helper, std::uint64_t handle,
                                   std::string device_id) {
  auto connection = helper->connection;
  auto closed = co_await request(connection, HelperOperation::close, handle, std::nullopt, std::nullopt, std::string());
  connection->handle_streams_.erase(handle);
  if (!closed) co_return false;  // the handle keeps its error and the device stays claimed
  connection->handle_errors_.erase(handle);
  helper->open_handles.erase(handle);
  helper->claimed_devices.erase(device_id);
  co_return true;
}

asio::awaitable<void> close_handle_detached(std::shared_ptr<ActiveHelper> helper, std::uint64_t handle,
                                            std::string device_id) {
  (void)co_await close_handle(std::move(helper), handle, std::move(device_id));
}

}  // namespace

UsbHandleGuard::UsbHandleGuard(std::shared_ptr<ActiveHelper> helper, std::uint64_t handle, std::string device_id)
    : helper_(std::move(helper)), handle_(handle), device_id_(std::move(device_id)) {}

UsbHandleGuard::~UsbHandleGuard() {
  if (!helper_ || !helper_->open_handles.contains(handle_)) return;
  auto& connection = *helper_->connection;
  // The handle's end is on record before its "close" can be written, so no
  // credit for it can follow the close on the wire.
  connection.handle_errors_.try_emplace(handle_, std::string(kAccessoryStopped));
  asio::co_spawn(connection.executor(), close_handle_detached(std::move(helper_), handle_, std::move(device_id_)),
                 asio::detached);
}

asio::awaitable<bool> UsbHandleGuard::close_now() {
  auto helper = std::move(helper_);
  if (!helper || !helper->open_handles.contains(handle_)) co_return true;
  helper->connection->handle_errors_.try_emplace(handle_, std::string(kAccessoryStopped));
  auto closing = close_handle(std::move(helper), handle_, std::move(device_id_));
  co_return co_await std::move(closing);
}

asio::awaitable<Result<OpenedAccessory>> open_accessory(std::shared_ptr<ActiveHelper> helper, std::string device_id) {
  auto connection = helper->connection;
  if (helper->open_handles.size() >= kMaxOpenHandles) co_return failure(kHelperBusy);
  if (helper->claimed_devices.contains(device_id)) co_return failure(kDeviceBusy);
  auto handle = allocate_handle(*connection);
  if (!handle) co_return std::unexpected(std::move(handle.error()));
  helper->claimed_devices.insert(device_id);
  auto events = open_stream(*connection, *handle);
  helper->open_handles.insert(*handle);
  UsbHandleGuard guard(helper, *handle, device_id);
  auto opened = co_await request(connection, HelperOperation::open, *handle, device_id, std::nullopt, std::string());
  if (!opened) {
    // The refused open's handle is closed before the refusal is told.
    bool const confirmed = co_await guard.close_now();
    if (!confirmed) co_return failure(kAccessoryCleanupUnconfirmed);
    co_return std::unexpected(std::move(opened.error()));
  }
  co_return OpenedAccessory{*handle, opened->diagnostic, std::move(events), std::move(guard)};
}

asio::awaitable<Result<std::shared_ptr<HelperConnection>>> connect_helper(
    asio::any_io_executor executor, std::shared_ptr<platform::Clock> clock, HelperTimings timings,
    std::unique_ptr<platform::process::Child> child, int writer_fd, int reader_fd, std::stop_token host_cancel) {
  // 8. The connection, tied to the host's cancellation.
  auto connection = std::make_shared<HelperConnection>(executor, clock, timings);
  connection->child_ = std::move(child);
  connection->streams_->writer.emplace(executor, writer_fd);
  auto reader = std::make_shared<asio::posix::stream_descriptor>(executor, reader_fd);
  connection->streams_->reader = reader;
  std::weak_ptr<HelperConnection> weak = connection;
  connection->host_link_ = std::make_unique<std::stop_callback<std::function<void()>>>(
      host_cancel, std::function<void()>([weak, executor] {
        asio::post(executor, [weak] {
          if (auto c = weak.lock()) fail_connection(*c, kHelperExited);
        });
      }));
  // 9. The reader and, for a child of ours, the exit watch.
  auto ready = std::make_shared<ReadySignal>();
  asio::co_spawn(executor, read_frames(connection, reader, ready), asio::detached);
  if (connection->child_) asio::co_spawn(executor, watch_exit(connection), asio::detached);
  // 10. The first frame, within its limit.
  if (!ready->outcome) {
    auto answered = ready->done.wait();
    auto limit = clock->wait_for(timings.ready);
    (void)co_await platform::race(std::move(answered), std::move(limit));
  }
  if (!ready->outcome) {
    fail_connection(*connection, kHelperTimeout);
    co_return failure(kHelperTimeout);
  }
  if (!*ready->outcome) {
    auto code = ready->outcome->error().code;
    fail_connection(*connection, code);
    co_return failure(code);
  }
  co_return connection;
}

// ---- supervisor ----------------------------------------------------------------------------

bool is_regular_file_path(std::string const& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

UsbHelperClient::UsbHelperClient(asio::any_io_executor executor, std::shared_ptr<platform::Clock> clock,
                                 HelperTimings timings, FileProbe probe)
    : executor_(std::move(executor)), clock_(std::move(clock)), timings_(timings), probe_(std::move(probe)) {}

UsbHelperClient::~UsbHelperClient() {
  if (current_) fail_connection(*current_->connection, kHelperExited);
}

namespace {

platform::process::Environment helper_environment() {
  std::vector<std::pair<std::string, std::string>> variables;
  for (auto name : kHelperEnvironment) {
    std::string const key(name);
    if (char const* value = std::getenv(key.c_str())) variables.emplace_back(key, value);
  }
  return platform::process::Environment::exactly(std::move(variables));
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<ActiveHelper>>> UsbHelperClient::ensure_started(
    std::optional<std::string> helper_path, std::stop_token host_cancel) {
  // 1. Before any lock.
  if (stopping_) co_return failure(kHostStopping);
  // 2. Starts are strictly serialised.
  auto guard = co_await supervisor_lock_.lock();
  if (stopping_) co_return failure(kHostStopping);
  // 3. An exit not yet reported by the watch is noticed here as well.
  if (current_ && !current_->connection->closed_) {
    auto& connection = *current_->connection;
    if (connection.child_) {
      auto seen = connection.child_->poll_exit();
      if (seen && *seen) fail_connection(connection, kHelperExited);
    }
  }
  if (current_ && !current_->connection->closed_) co_return current_;
  // 4.
  if (current_) {
    auto dead = std::exchange(current_, nullptr);
    co_await retire_helper(dead);
  }
  // 5. At most 3 attempts in any window, failed ones included.
  auto const now = clock_->now();
  auto const window_seconds = std::chrono::duration_cast<std::chrono::seconds>(timings_.restart_window).count();
  while (!restart_history_.empty()) {
    auto const age = std::chrono::duration_cast<std::chrono::seconds>(now - restart_history_.front()).count();
    if (age < window_seconds) break;
    restart_history_.pop_front();
  }
  if (restart_history_.size() >= kMaxStartsPerWindow) co_return failure(kRestartLimit);
  restart_history_.push_back(now);
  // 6. An absolute path to a regular file; never searched.
  if (!helper_path || helper_path->empty() || helper_path->front() != '/' || !probe_(*helper_path)) {
    co_return failure(kBuildMissing);
  }
  // 7.
  platform::process::SpawnOptions options;
  options.program = *helper_path;
  options.environment = helper_environment();
  options.stdin_mode = platform::process::Stdio::pipe;
  options.stdout_mode = platform::process::Stdio::pipe;
  options.stderr_mode = platform::process::Stdio::null;
  options.kill_on_drop = true;
  options.reap_on_executor = true;
  auto child = platform::process::spawn(executor_, options);
  if (!child) co_return failure(kUnavailable, child.error().details);
  auto in = child->take_stdin();
  auto out = child->take_stdout();
  if (!in || !out) co_return failure(kUnavailable, "a pipe is missing");
  // 8-10.
  auto child_owner = std::make_unique<platform::process::Child>(std::move(*child));
  auto connection = co_await connect_helper(executor_, clock_, timings_, std::move(child_owner), in->release(),
                                            out->release(), host_cancel);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  auto helper = std::make_shared<ActiveHelper>();
  helper->connection = std::move(*connection);
  current_ = helper;
  co_return helper;
}

asio::awaitable<void> UsbHelperClient::shutdown() {
  stopping_ = true;
  auto guard = co_await supervisor_lock_.lock();
  auto helper = std::exchange(current_, nullptr);
  if (helper) co_await retire_helper(std::move(helper));
}

}  // namespace workspace::host::remote_debug
