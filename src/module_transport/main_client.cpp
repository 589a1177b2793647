#include "module_transport/main_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <array>

#include "module_transport/open_stream_command.hpp"
#include "module_transport/yamux.hpp"

namespace module_transport {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

//! Releases the command when the requester stops waiting, however it stops.
struct AbandonOnExit {
  std::shared_ptr<OpenStreamCommand> command;
  bool keep = false;
  ~AbandonOnExit() {
    if (!keep && command) command->abandoned = true;
  }
};

class MemoryBody final : public ResponseBody {
 public:
  explicit MemoryBody(std::string bytes) : bytes_(std::move(bytes)) {}
  asio::awaitable<platform::Result<std::optional<std::string>>> next() override {
    if (done_) co_return std::optional<std::string>{};
    done_ = true;
    if (bytes_.empty()) co_return std::optional<std::string>{};
    co_return std::optional<std::string>(std::move(bytes_));
  }

 private:
  std::string bytes_;
  bool done_ = false;
};

//! The body of a response still on its stream, read piece by piece.
class StreamBody final : public ResponseBody {
 public:
  StreamBody(yamux::Stream stream, std::unique_ptr<beast::flat_buffer> buffer,
             std::unique_ptr<http::response_parser<http::buffer_body>> parser)
      : stream_(std::move(stream)), buffer_(std::move(buffer)), parser_(std::move(parser)) {
    // Beast reads only into the buffer's spare room, a few hundred bytes
    // after a head: give it room for reads as large as the chunks handed out.
    if (!parser_->is_done()) buffer_->reserve(chunk_.size());
  }

  asio::awaitable<platform::Result<std::optional<std::string>>> next() override {
    while (!parser_->is_done()) {
      auto& body = parser_->get().body();
      body.data = chunk_.data();
      body.size = chunk_.size();
      // One read at a time: a body kept open (an event stream) hands out what
      // has come, rather than waiting for a full chunk that may never come.
      auto [ec, n] = co_await http::async_read_some(stream_, *buffer_, *parser_, kUseTuple);
      if (ec && ec != http::error::need_buffer) co_return platform::fail(transport_error(ec.message()));
      auto const got = chunk_.size() - parser_->get().body().size;
      if (got > 0) co_return std::optional<std::string>(std::string(chunk_.data(), got));
    }
    // The exchange is complete: close our side; the stream goes once the
    // peer closes its side too.
    stream_.shutdown_send();
    co_return std::optional<std::string>{};
  }

 private:
  yamux::Stream stream_;
  std::unique_ptr<beast::flat_buffer> buffer_;
  std::unique_ptr<http::response_parser<http::buffer_body>> parser_;
  std::array<char, 65'536> chunk_{};
};

}  // namespace

platform::Error transport_error(std::string text) {
  return platform::Error{std::string(kTransportErrorCode), 503, std::move(text)};
}

bool is_transport_error(platform::Error const& error) { return error.code == kTransportErrorCode; }

std::shared_ptr<ResponseBody> memory_body(std::string bytes) { return std::make_shared<MemoryBody>(std::move(bytes)); }

// ---------------------------------------------------------------------------
// Queue

detail::SenderToken::~SenderToken() {
  queue->senders_gone = true;
  if (queue->on_command) queue->on_command();
}

OpenQueueReceiver::~OpenQueueReceiver() {
  if (!queue_) return;
  queue_->receiver_gone = true;
  queue_->on_command = nullptr;
  auto items = std::move(queue_->items);
  queue_->items.clear();
  for (auto& command : items) {
    command->dropped = true;
    command->answered.notify();
  }
  auto waiting = std::move(queue_->waiting_for_room);
  queue_->waiting_for_room.clear();
  for (auto& weak : waiting) {
    if (auto command = weak.lock()) command->answered.notify();
  }
}

std::shared_ptr<OpenStreamCommand> OpenQueueReceiver::try_take() {
  if (queue_->items.empty()) return nullptr;
  auto command = std::move(queue_->items.front());
  queue_->items.pop_front();
  // One place freed: wake the oldest sender still waiting for room.
  while (!queue_->waiting_for_room.empty()) {
    auto next = queue_->waiting_for_room.front().lock();
    queue_->waiting_for_room.pop_front();
    if (next && !next->abandoned) {
      next->answered.notify();
      break;
    }
  }
  return command;
}

bool OpenQueueReceiver::finished() const { return queue_->senders_gone && queue_->items.empty(); }

void OpenQueueReceiver::set_on_command(std::function<void()> callback) { queue_->on_command = std::move(callback); }

// ---------------------------------------------------------------------------
// Client

std::pair<MainClient, OpenQueueReceiver> MainClient::create(asio::any_io_executor executor, std::size_t capacity) {
  auto queue = std::make_shared<detail::OpenQueue>(capacity);
  return {MainClient(std::move(executor), queue), OpenQueueReceiver(queue)};
}

asio::awaitable<platform::Result<yamux::Stream>> MainClient::open_stream() const {
  auto const closed = [] { return platform::fail(transport_error(std::string(kTransportClosedText))); };
  auto queue = queue_;
  if (queue->receiver_gone) co_return closed();
  auto command = std::make_shared<OpenStreamCommand>(executor_);
  AbandonOnExit guard{command};

  // 1. Wait for room; nothing is dropped for lack of it.
  while (queue->items.size() >= queue->capacity) {
    queue->waiting_for_room.push_back(command);
    if (bool const answered = co_await command->answered.wait(); !answered)
      co_return platform::fail(transport_error("request cancelled"));
    if (queue->receiver_gone) co_return closed();
  }
  if (queue->receiver_gone) co_return closed();
  queue->items.push_back(command);
  if (queue->on_command) queue->on_command();

  // 2. Wait for the session's answer.
  for (;;) {
    if (command->reply) {
      guard.keep = true;
      auto reply = std::move(*command->reply);
      command->reply.reset();
      if (!reply) co_return platform::fail(transport_error(std::move(reply.error())));
      co_return std::move(*reply);
    }
    if (command->dropped) co_return closed();
    if (bool const answered = co_await command->answered.wait(); !answered)
      co_return platform::fail(transport_error("request cancelled"));
  }
}

asio::awaitable<platform::Result<MainResponse>> MainClient::send(MainHttpRequest request) const {
  auto stream = co_await open_stream();
  if (!stream) co_return platform::fail(std::move(stream.error()));
  co_return co_await exchange_on_stream(std::move(*stream), std::move(request));
}

asio::awaitable<platform::Result<MainResponse>> exchange_on_stream(yamux::Stream stream, MainHttpRequest request) {
  // 1. The request, header names exactly as given and in order.
  http::request<http::string_body> message;
  message.version(11);
  message.method_string(request.method);
  message.target(request.target);
  for (auto const& header : request.headers) message.insert(header.name, header.value);
  if (!request.body.empty()) {
    message.insert("content-length", std::to_string(request.body.size()));
    message.body() = std::move(request.body);
  }
  if (auto [ec, n] = co_await http::async_write(stream, message, kUseTuple); ec) {
    co_return platform::fail(transport_error(ec.message()));
  }

  // 2. The response head; the body stays on the stream until asked for.
  auto buffer = std::make_unique<beast::flat_buffer>();
  auto parser = std::make_unique<http::response_parser<http::buffer_body>>();
  parser->body_limit(boost::none);  // the caller limits what it collects
  if (auto [ec, n] = co_await http::async_read_header(stream, *buffer, *parser, kUseTuple); ec) {
    co_return platform::fail(transport_error(ec.message()));
  }
  MainResponse response;
  auto const& head = parser->get();
  response.status = head.result_int();
  for (auto const& field : head) response.headers.add(std::string(field.name_string()), std::string(field.value()));
  response.body = std::make_shared<StreamBody>(std::move(stream), std::move(buffer), std::move(parser));
  co_return response;
}

}  // namespace module_transport
