#include "workspace/host/remote_debug/transports/ios_http_forward.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <utility>

#include "platform/crypto.hpp"
#include "platform/race.hpp"
#include "usb_core/usbmux_deadline.hpp"
#include "workspace/host/remote_debug/transports/forward_capture.hpp"
#include "workspace/host/remote_debug/transports/ios_http_checks.hpp"
#include "workspace/host/remote_debug/transports/ios_pairing.hpp"
#include "workspace/host/remote_debug/packages/packages.hpp"
#include "workspace/host/remote_debug/session/session_inbox.hpp"

namespace workspace::host::remote_debug {

namespace asio = boost::asio;
namespace rdc = remote_debug_core;
using usb_core::UsbmuxSocket;

namespace {

constexpr std::string_view kHelloTag = "VMQHTTP1";
constexpr std::string_view kReady = "VMQREADY";
constexpr std::size_t kHeadRead = 4096;
constexpr std::size_t kBodyChunk = 65536;
//! Body chunks moved without waiting before the relay lets other tasks run.
constexpr std::size_t kChunksBeforeYield = 16;
constexpr std::string_view kUsbHttpTimeout = "USB_HTTP_TIMEOUT";
constexpr std::string_view kUsbHttpDisconnected = "USB_HTTP_DISCONNECTED";
constexpr std::string_view kUsbHttpHostUnavailable = "USB_HTTP_HOST_UNAVAILABLE";

std::unexpected<std::string> fail(std::string_view code) { return std::unexpected(std::string(code)); }

//! The forward's key, wiped when the last worker lets go of it.
struct ForwardKey {
  std::string bytes;
  ~ForwardKey() {
    volatile char* p = bytes.data();
    for (std::size_t i = 0; i < bytes.size(); ++i) p[i] = 0;
  }
};

enum class Waited { done, timeout, cancelled };

//! Runs `op` against a time limit on the record's clock and `cancel`.
template <class T>
asio::awaitable<std::pair<Waited, std::optional<T>>> bounded(IosLinkRecord& record, asio::awaitable<T> op,
                                                             std::chrono::milliseconds limit, std::stop_token cancel) {
  std::optional<T> out;
  auto clock = record.clock;
  auto running = platform::result_into(std::move(op), out);
  auto timer = clock->wait_for(limit);
  auto stopped = wait_stopped(std::move(cancel));
  auto const won = co_await platform::race(std::move(running), std::move(timer), std::move(stopped));
  if (won == 0) co_return std::pair{Waited::done, std::move(out)};
  co_return std::pair{won == 1 ? Waited::timeout : Waited::cancelled, std::optional<T>()};
}

//! The failure code of a bounded wait that did not finish.
std::string_view unfinished(Waited waited) { return waited == Waited::timeout ? kUsbHttpTimeout : kUsbWaitCancelled; }

struct IoResult {
  boost::system::error_code error;
  std::size_t bytes = 0;
};

template <class Stream>
asio::awaitable<IoResult> read_some(Stream& stream, char* data, std::size_t size) {
  IoResult out;
  out.bytes = co_await stream.async_read_some(asio::buffer(data, size), asio::redirect_error(asio::use_awaitable, out.error));
  co_return out;
}

template <class Stream>
asio::awaitable<IoResult> write_all(Stream& stream, std::string_view bytes) {
  IoResult out;
  out.bytes = co_await asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()),
                                         asio::redirect_error(asio::use_awaitable, out.error));
  co_return out;
}

template <class Stream>
asio::awaitable<IoResult> read_exactly(Stream& stream, char* data, std::size_t size) {
  IoResult out;
  out.bytes = co_await asio::async_read(stream, asio::buffer(data, size), asio::redirect_error(asio::use_awaitable, out.error));
  co_return out;
}

//! Writes within the io limit: nothing, or "USB_HTTP_TIMEOUT",
//! "USB_WAIT_CANCELLED" or `error_code`.
template <class Stream>
asio::awaitable<std::optional<std::string>> write_within(IosLinkRecord& record, Stream& stream, std::string_view bytes,
                                                         std::stop_token cancel, std::string_view error_code) {
  auto writing = write_all(stream, bytes);
  auto waited_bounded = bounded(record, std::move(writing), record.forward_times.io, std::move(cancel));
  auto [waited, result] = co_await std::move(waited_bounded);
  if (waited != Waited::done) co_return std::string(unfinished(waited));
  if (result->error) co_return std::string(error_code);
  co_return std::nullopt;
}

//! Reads a head into `buffer` (which may hold its first bytes): its length.
template <class Stream>
asio::awaitable<std::expected<std::size_t, std::string>> read_head(IosLinkRecord& record, Stream& stream,
                                                                   std::string& buffer, std::stop_token cancel,
                                                                   std::string_view error_code) {
  for (;;) {
    auto const scan = scan_head(buffer);
    if (scan.state == HeadScan::State::complete) co_return scan.length;
    if (scan.state == HeadScan::State::too_large) co_return fail(kUsbHttpHeaderTooLarge);
    auto const at = buffer.size();
    buffer.resize(at + kHeadRead);
    auto reading = read_some(stream, buffer.data() + at, kHeadRead);
    auto waited_bounded = bounded(record, std::move(reading), record.forward_times.io, cancel);
    auto [waited, result] = co_await std::move(waited_bounded);
    if (waited != Waited::done) co_return fail(unfinished(waited));
    if (result->error) co_return fail(error_code);
    buffer.resize(at + result->bytes);
  }
}

asio::awaitable<std::expected<ForwardExchange, std::string>> refuse(IosLinkRecord& record, UsbmuxSocket& app,
                                                                   std::stop_token cancel) {
  // Within the io limit like every write: an app that stops reading must
  // not pin a worker.
  auto writing = write_within(record, app, kForwardRefusal, std::move(cancel), kUsbHttpDisconnected);
  auto failed = co_await std::move(writing);
  if (failed) co_return std::unexpected(std::move(*failed));
  co_return fail("USB_HTTP_ROUTE_DENIED");
}

}  // namespace

asio::awaitable<std::expected<ForwardExchange, std::string>> serve_forward_exchange(IosLinkRecord& record,
                                                                                    UsbmuxSocket& app,
                                                                                    std::string const& route_base,
                                                                                    std::stop_token cancel) {
  // The first bytes, within the idle limit: a connection the app leaves
  // quiet ends without a failure.
  std::string buffer(kHeadRead, '\0');
  {
    auto reading = read_some(app, buffer.data(), kHeadRead);
    auto waited_bounded = bounded(record, std::move(reading), record.forward_times.idle, cancel);
    auto [waited, first] = co_await std::move(waited_bounded);
    if (waited == Waited::timeout) co_return ForwardExchange::closed;
    if (waited == Waited::cancelled) co_return fail(kUsbWaitCancelled);
    if (first->error == asio::error::eof) co_return ForwardExchange::closed;
    if (first->error) co_return fail(kUsbHttpDisconnected);
    buffer.resize(first->bytes);
  }
  auto heading = read_head(record, app, buffer, cancel, kUsbHttpDisconnected);
  auto head_length = co_await std::move(heading);
  if (!head_length) co_return std::unexpected(std::move(head_length.error()));
  std::string_view const head(buffer.data(), *head_length);
  auto const request = check_forward_request(head, route_base);
  if (!request) {
    auto refusing = refuse(record, app, cancel);
    co_return co_await std::move(refusing);
  }
  // Bytes past the head would be a body, which no allowed request has.
  if (buffer.size() > *head_length) co_return fail("USB_HTTP_REQUEST_BODY_DENIED");
  record_forward_capture("request", request->method, request->target, std::nullopt, std::nullopt);
  // The head goes to the local listener unchanged.
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::socket local(executor);
  {
    asio::ip::tcp::endpoint const endpoint(asio::ip::address_v4::loopback(), record.resource_port);
    auto connecting = [](asio::ip::tcp::socket& socket, asio::ip::tcp::endpoint to) -> asio::awaitable<IoResult> {
      IoResult out;
      co_await socket.async_connect(to, asio::redirect_error(asio::use_awaitable, out.error));
      co_return out;
    }(local, endpoint);
    auto waited_bounded = bounded(record, std::move(connecting), record.forward_times.io, cancel);
    auto [waited, connected] = co_await std::move(waited_bounded);
    if (waited != Waited::done) co_return fail(unfinished(waited));
    if (connected->error) co_return fail(kUsbHttpHostUnavailable);
    boost::system::error_code ignored;
    local.set_option(asio::ip::tcp::no_delay(true), ignored);
  }
  {
    auto writing = write_within(record, local, head, cancel, kUsbHttpHostUnavailable);
    if (auto failed = co_await std::move(writing)) co_return std::unexpected(std::move(*failed));
  }
  std::string answer;
  auto answering = read_head(record, local, answer, cancel, kUsbHttpDisconnected);
  auto answer_length = co_await std::move(answering);
  if (!answer_length) co_return std::unexpected(std::move(answer_length.error()));
  std::string_view const answer_head(answer.data(), *answer_length);
  auto const response = check_forward_response(answer_head);
  if (!response) co_return fail("USB_HTTP_RESPONSE_DENIED");
  // The checked head, then exactly the announced body (none for HEAD).
  {
    auto writing = write_within(record, app, answer_head, cancel, kUsbHttpDisconnected);
    if (auto failed = co_await std::move(writing)) co_return std::unexpected(std::move(*failed));
  }
  std::uint64_t const length = request->head_only ? 0 : response->content_length;
  std::uint64_t sent = 0;
  {
    auto const early = std::min<std::uint64_t>(answer.size() - *answer_length, length);
    if (early > 0) {
      auto writing =
          write_within(record, app, std::string_view(answer).substr(*answer_length, early), cancel, kUsbHttpDisconnected);
      if (auto failed = co_await std::move(writing)) co_return std::unexpected(std::move(*failed));
      sent = early;
    }
  }
  // The body is the hot path. A read or write the socket completes at once
  // cannot pass its time limit, so only one that would block is raced
  // against the limit and the token: a timer and a race per chunk cost more
  // than moving the chunk.
  {
    boost::system::error_code ignored;
    local.non_blocking(true, ignored);
    app.non_blocking(true, ignored);
  }
  std::string chunk;
  std::size_t at_once = 0;
  while (sent < length) {
    if (cancel.stop_requested()) co_return fail(kUsbWaitCancelled);
    // The link's other tasks share this thread: a body that keeps arriving
    // at once yields to them now and then.
    if (++at_once % kChunksBeforeYield == 0) co_await asio::post(executor, asio::use_awaitable);
    auto const want = static_cast<std::size_t>(std::min<std::uint64_t>(length - sent, kBodyChunk));
    chunk.resize(want);
    IoResult got;
    got.bytes = local.read_some(asio::buffer(chunk.data(), want), got.error);
    if (got.error == asio::error::would_block || got.error == asio::error::try_again) {
      auto reading = read_some(local, chunk.data(), want);
      auto waited_bounded = bounded(record, std::move(reading), record.forward_times.io, cancel);
      auto [waited, waited_for] = co_await std::move(waited_bounded);
      if (waited != Waited::done) co_return fail(unfinished(waited));
      got = *waited_for;
    }
    if (got.error == asio::error::eof) co_return fail("USB_HTTP_EARLY_EOF");
    if (got.error) co_return fail(kUsbHttpHostUnavailable);
    boost::system::error_code error;
    std::size_t written = app.write_some(asio::buffer(chunk.data(), got.bytes), error);
    if (error == asio::error::would_block || error == asio::error::try_again) {
      written = 0;
    } else if (error) {
      co_return fail(kUsbHttpDisconnected);
    }
    if (written < got.bytes) {
      auto writing = write_within(record, app, std::string_view(chunk.data() + written, got.bytes - written), cancel,
                                  kUsbHttpDisconnected);
      if (auto failed = co_await std::move(writing)) co_return std::unexpected(std::move(*failed));
    }
    sent += got.bytes;
  }
  record_forward_capture("forwarded", request->method, request->target, response->status, length);
  co_return ForwardExchange::served;
}

namespace {

//! One data connection: found, connected and handshaken, then one exchange.
//! Nothing when served or closed; else the failure code.
asio::awaitable<std::optional<std::string>> one_connection(std::shared_ptr<IosLinkRecord> record,
                                                           std::shared_ptr<IosForward> forward,
                                                           std::shared_ptr<ForwardKey const> key,
                                                           std::uint16_t data_port, std::string const& route_base) {
  auto const token = forward->token.get_token();
  // The device's multiplexer id may change between connections.
  auto listing = usb_core::with_usbmux_timeout(usb_core::list_ios_devices(record->usbmux_socket));
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::string(kUsbmuxTimeout);
  if (!*listed) co_return std::move(listed->error());
  auto const* found = find_link_device(**listed, record->device_serial);
  if (!found) co_return std::string(kUsbDeviceGone);
  if (!found->mux_id) co_return std::string(kUsbmuxInvalidDevice);
  auto connecting = connect_device_port(record->usbmux_socket, *found->mux_id, data_port, token);
  auto connected = co_await std::move(connecting);
  if (!connected) co_return std::move(connected.error());
  auto& app = *connected;
  // The hello: the tag, the key and 16 random bytes; the app answers with
  // its ready tag.
  std::string hello(kHelloTag);
  hello += key->bytes;
  hello += platform::crypto::random_bytes(16);
  auto writing = write_all(app, hello);
  auto wrote_bounded = bounded(*record, std::move(writing), record->forward_times.handshake, token);
  auto [wrote, written] = co_await std::move(wrote_bounded);
  std::fill(hello.begin(), hello.end(), '\0');
  if (wrote != Waited::done) co_return std::string(unfinished(wrote));
  if (written->error) co_return std::string(kUsbHttpDisconnected);
  std::string reply(kReady.size(), '\0');
  auto reading = read_exactly(app, reply.data(), reply.size());
  auto read_bounded = bounded(*record, std::move(reading), record->forward_times.handshake, token);
  auto [read, got] = co_await std::move(read_bounded);
  if (read != Waited::done) co_return std::string(unfinished(read));
  if (got->error) co_return std::string(kUsbHttpDisconnected);
  if (reply != kReady) co_return std::string("USB_HTTP_AUTH_FAILED");
  // Handshaken: counts as ready until its exchange ends.
  forward->failures = 0;
  ++forward->ready;
  struct Counted {
    std::shared_ptr<IosForward> forward;
    ~Counted() { --forward->ready; }
  } const counted{forward};
  auto serving = serve_forward_exchange(*record, app, route_base, token);
  auto served = co_await std::move(serving);
  if (!served) co_return std::move(served.error());
  co_return std::nullopt;
}

asio::awaitable<void> run_worker(std::shared_ptr<IosLinkRecord> record, std::shared_ptr<IosForward> forward,
                                 std::shared_ptr<ForwardKey const> key, std::uint16_t data_port,
                                 std::string route_base) {
  auto const token = forward->token.get_token();
  auto const& times = record->forward_times;
  for (;;) {
    if (token.stop_requested()) co_return;
    auto attempt = one_connection(record, forward, key, data_port, route_base);
    auto failed = co_await std::move(attempt);
    std::chrono::milliseconds wait = times.pause;
    if (failed) {
      // Worker failures are counted, not reported; enough of them in a row
      // end the forward.
      auto const before = forward->failures++;
      if (before + 1 >= times.give_up_after) {
        forward->token.request_stop();
        co_return;
      }
      wait = times.backoff * (1u << std::min<std::uint32_t>(forward->failures, 4));
    }
    auto pausing = pause_link(*record, wait, token);
    if (!co_await std::move(pausing)) co_return;
  }
}

asio::awaitable<void> watch_cancellation(std::stop_token start, std::shared_ptr<IosHttpForwardState> state) {
  auto first = wait_stopped(start);
  auto second = wait_stopped(state->token.get_token());
  if (co_await platform::race(std::move(first), std::move(second)) == 0) state->token.request_stop();
}

}  // namespace

asio::awaitable<std::expected<rdc::CdpJson, std::string>> start_ios_http_forward(std::shared_ptr<IosLinkRecord> record,
                                                                                 rdc::CdpJson device_info,
                                                                                 std::string route_base,
                                                                                 std::stop_token cancel) {
  auto state = record->forward;
  auto info = read_forward_info(device_info.get("usbHttpForward"));
  if (!info) co_return std::unexpected(std::move(info.error()));
  if (!state || record->link_token.stop_requested() || state->token.stop_requested() || cancel.stop_requested()) {
    co_return fail(kUsbHttpNotReady);
  }
  if (auto checked = check_forward_info(*info, record->resource_port); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  auto decoded = decode_forward_token(info->token);
  std::fill(info->token.begin(), info->token.end(), '\0');
  if (!decoded) co_return std::unexpected(std::move(decoded.error()));
  auto key = std::make_shared<ForwardKey>();
  key->bytes = std::move(*decoded);
  if (auto route = check_route_base(route_base); !route) co_return std::unexpected(std::move(route.error()));
  // A forward of its own, with counts of its own.
  if (state->current) state->current->token.request_stop();
  auto forward = std::make_shared<IosForward>();
  auto [token, link] = child_token(state->token.get_token());
  forward->token = std::move(token);
  forward->parent_link = std::move(link);
  state->current = forward;
  // The workers, and a watch that ends forwarding on the link when the
  // start is cancelled.
  auto executor = co_await asio::this_coro::executor;
  std::vector<platform::TaskHandle<void>> handles;
  handles.push_back(platform::TaskHandle<void>::spawn(executor, watch_cancellation(cancel, state)));
  std::shared_ptr<ForwardKey const> shared_key = std::move(key);
  for (std::uint32_t i = 0; i < record->forward_times.workers; ++i) {
    handles.push_back(
        platform::TaskHandle<void>::spawn(executor, run_worker(record, forward, shared_key, info->data_port, route_base)));
  }
  shared_key.reset();
  // Ready once a worker is handshaken, within the readiness limit.
  auto const deadline = record->clock->now() + record->forward_times.readiness;
  auto ready = [&] { return forward->ready > 0 && !state->token.stop_requested(); };
  while (!ready() && !state->token.stop_requested() && record->clock->now() < deadline) {
    auto pausing = pause_link(*record, record->forward_times.readiness_poll, state->token.get_token());
    (void)co_await std::move(pausing);
  }
  // The link's shutdown joins them.
  for (auto& handle : handles) record->forward_tasks.push_back(std::move(handle));
  if (!ready()) {
    state->token.request_stop();
    co_return fail(kUsbHttpNotReady);
  }
  state->reported_ready = true;
  // The result carries the app's record without its key.
  if (auto* forward_info = device_info.get_mut("usbHttpForward"); forward_info && forward_info->if_object()) {
    auto& members = *forward_info->if_object();
    std::erase_if(members, [](rdc::CdpMember const& member) { return member.key == u"token"; });
  }
  co_return device_info;
}

}  // namespace workspace::host::remote_debug
