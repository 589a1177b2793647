// The handle through which daemon code reaches one main connection: a
// bounded queue of stream-open requests (`MainClient` sends, the connection's
// session receives and answers each with a new outbound stream or an error
// text), and the one HTTP/1.1 exchange that `MainClient::send` runs on such a
// stream. Everything runs on the daemon's state thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.hpp"
#include "platform/net/headers.hpp"

namespace module_transport {

namespace asio = boost::asio;

// Only named here: the multiplexer and its stream are in
// module_transport/yamux.hpp, which the callers of `open_stream` and
// `exchange_on_stream` include.
namespace yamux {
class Stream;
}

//! Room of a connection's stream-open queue.
inline constexpr std::size_t kOpenQueueCapacity = 8192;
//! Text of a request that could not reach the session.
inline constexpr std::string_view kTransportClosedText = "transport is closed";

//! Code of every failure of `MainClient` and of `request_json`; the text
//! (the part a log line shows) is in `Error::details`.
inline constexpr std::string_view kTransportErrorCode = "transport_error";
platform::Error transport_error(std::string text);
bool is_transport_error(platform::Error const& error);

//! One request from daemon code, answered once by the session
//! (module_transport/open_stream_command.hpp).
struct OpenStreamCommand;

namespace detail {

//! The queue both ends share.
struct OpenQueue {
  explicit OpenQueue(std::size_t room) : capacity(room) {}
  std::size_t capacity;
  std::deque<std::shared_ptr<OpenStreamCommand>> items;
  //! Senders waiting for room, oldest first.
  std::deque<std::weak_ptr<OpenStreamCommand>> waiting_for_room;
  //! The receiving end is gone: the client is closed.
  bool receiver_gone = false;
  //! Every `MainClient` copy is gone.
  bool senders_gone = false;
  //! Tells the session that a command arrived or the senders left.
  std::function<void()> on_command;
};

//! Marks the queue's senders gone when the last client copy goes.
struct SenderToken {
  explicit SenderToken(std::shared_ptr<OpenQueue> q) : queue(std::move(q)) {}
  ~SenderToken();
  SenderToken(SenderToken const&) = delete;
  SenderToken& operator=(SenderToken const&) = delete;
  std::shared_ptr<OpenQueue> queue;
};

}  // namespace detail

//! The session's end of the queue. Dropping it closes the client, and every
//! command still queued is dropped unanswered.
class OpenQueueReceiver {
 public:
  explicit OpenQueueReceiver(std::shared_ptr<detail::OpenQueue> queue) : queue_(std::move(queue)) {}
  OpenQueueReceiver(OpenQueueReceiver&&) noexcept = default;
  OpenQueueReceiver& operator=(OpenQueueReceiver&&) noexcept = default;
  ~OpenQueueReceiver();

  //! The oldest command, or nullptr when none waits.
  std::shared_ptr<OpenStreamCommand> try_take();
  //! Closed and empty: no command will ever come.
  bool finished() const;
  //! Called (on the state thread) when a command arrives or the senders leave.
  void set_on_command(std::function<void()> callback);

 private:
  std::shared_ptr<detail::OpenQueue> queue_;
};

//! A response head from Main with its body still on the stream.
class ResponseBody {
 public:
  virtual ~ResponseBody() = default;
  //! The next piece of the body, nullopt at its end; an error when the
  //! stream broke or the framing is bad.
  virtual asio::awaitable<platform::Result<std::optional<std::string>>> next() = 0;
};

struct MainResponse {
  unsigned status = 0;
  platform::net::Headers headers;
  std::shared_ptr<ResponseBody> body;
};

//! A body already in memory (the bridge's own answers, tests).
std::shared_ptr<ResponseBody> memory_body(std::string bytes);

//! One complete HTTP request for Main.
struct MainHttpRequest {
  std::string method = "GET";
  //! Origin-form target: path and optional "?query".
  std::string target = "/";
  //! Sent in this order, names as given.
  platform::net::Headers headers;
  //! Empty sends no body (and no content-length).
  std::string body;
};

class MainClient {
 public:
  //! A new queue with room for `capacity` commands: the client and the
  //! session's receiving end.
  static std::pair<MainClient, OpenQueueReceiver> create(asio::any_io_executor executor,
                                                         std::size_t capacity = kOpenQueueCapacity);

  //! True once the session's receiving end is gone.
  bool is_closed() const { return queue_->receiver_gone; }

  //! Asks the session for a new outbound stream, waiting for room in the
  //! queue and for the answer. Fails with "transport is closed" or the
  //! multiplexer's text.
  asio::awaitable<platform::Result<yamux::Stream>> open_stream() const;

  //! Opens a stream, writes `request` on it as HTTP/1.1 and waits for the
  //! response head. One stream carries exactly this one exchange.
  asio::awaitable<platform::Result<MainResponse>> send(MainHttpRequest request) const;

  //! Commands waiting in the queue (for tests and the bridge's checks).
  std::size_t queued() const { return queue_->items.size(); }

 private:
  MainClient(asio::any_io_executor executor, std::shared_ptr<detail::OpenQueue> queue)
      : executor_(std::move(executor)), queue_(queue), token_(std::make_shared<detail::SenderToken>(queue)) {}

  asio::any_io_executor executor_;
  std::shared_ptr<detail::OpenQueue> queue_;
  std::shared_ptr<detail::SenderToken> token_;
};

//! Runs one HTTP/1.1 exchange on `stream`: writes `request` and reads the
//! response head; the body is read later through the returned response.
asio::awaitable<platform::Result<MainResponse>> exchange_on_stream(yamux::Stream stream, MainHttpRequest request);

}  // namespace module_transport
