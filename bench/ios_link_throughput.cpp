// Bulk text through siteward's iPhone link and package bytes through its
// HTTP forward: the daemon's own `spawn_iphone_link_task` (link and
// transport tasks, forward) against an in-bench multiplexer whose "Connect"
// streams are themselves the app's ends (threads of this program on
// blocking sockets; the link runs on its own state thread).
//
// Link: outbound, packets go into the session's send queue (16 in flight,
// each next one once the oldest was reported written) and the frames are
// read off the app's RPC stream; inbound, frames are written into it and
// a consumer takes each app message from the session's inbox at once. Texts
// of 1 KiB, 64 KiB and 1 MiB, 32 MiB a case. Baseline: a raw copy of the
// same framed bytes between two threads over a Unix socket pair.
//
// Forward: a 16 MiB body from a local HTTP listener of the bench, fetched
// by the bench as the app on a handshaken data connection. Baseline: the
// same body fetched from the same listener over a direct loopback TCP
// connection.
//
// Each case runs 5 times; one JSON line per case gives the medians and the
// ratio to the baseline (1.0: as fast as the baseline).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <plist/plist.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/json/parse.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "bench_support.hpp"
#include "usb_stream_bytes.hpp"
#include "platform/crypto.hpp"
#include "remote_debug_core/usb_frame.hpp"
#include "usb_core/usbmux.hpp"
#include "workspace/host/remote_debug/session/control.hpp"
#include "workspace/host/remote_debug/transports/ios_forward_state.hpp"
#include "workspace/host/remote_debug/transports/ios_transport.hpp"
#include "workspace/host/remote_debug/session/session_inbox.hpp"
#include "workspace/host/remote_debug/session/transport_queue.hpp"

namespace {

namespace asio = boost::asio;
namespace rd = workspace::host::remote_debug;
using bench::Clock;

constexpr int kRuns = 5;
constexpr std::size_t kCaseBytes = 32u << 20;
constexpr std::size_t kBody = 16u << 20;
//! Outbound packets in flight at once, half the link's queue.
constexpr std::size_t kWindow = 16;
constexpr std::uint16_t kRpcPort = 9000;
constexpr std::uint16_t kDataPort = 9100;
constexpr char kProject[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr char kLease[] = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

using bench::drain;
using bench::framed_stream;
using bench::try_write_all;
using bench::write_all;

//! Reads an HTTP head through its blank line; what came after it is left in `rest`.
std::string read_head(int fd, std::string& rest) {
  std::string buffer;
  std::array<char, 4096> piece{};
  for (;;) {
    auto const end = buffer.find("\r\n\r\n");
    if (end != std::string::npos) {
      rest = buffer.substr(end + 4);
      return buffer.substr(0, end + 4);
    }
    ssize_t const got = ::recv(fd, piece.data(), piece.size(), 0);
    bench::check(got > 0, "head recv");
    buffer.append(piece.data(), static_cast<std::size_t>(got));
  }
}

// ---- the multiplexer and the app's ends ----------------------------------------------------

//! One device (id 7, serial "abc"). A "Connect" to the RPC port hands the
//! stream over as the app's RPC end; one to the data port reads the hello,
//! answers "VMQREADY" and hands the stream over as a ready data connection.
struct BenchMux {
  int listener = -1;
  std::string key;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<int> rpc;
  std::deque<int> data;
  std::atomic<bool> stopping{false};
  std::thread accepting;

  void start(std::string const& path) {
    listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    bench::check(path.size() < sizeof(address.sun_path), "socket path");
    std::memcpy(address.sun_path, path.data(), path.size());
    bench::check(::bind(listener, reinterpret_cast<sockaddr const*>(&address), sizeof(address)) == 0, "bind");
    bench::check(::listen(listener, 16) == 0, "listen");
    accepting = std::thread([this] {
      for (;;) {
        int const fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0 || stopping) {
          if (fd >= 0) ::close(fd);
          return;
        }
        std::thread([this, fd] { answer(fd); }).detach();
      }
    });
  }

  void stop() {
    stopping = true;
    ::shutdown(listener, SHUT_RDWR);
    ::close(listener);
    accepting.join();
  }

  //! The multiplexer's side ends quietly when the daemon went away first
  //! (its workers stop at the end of the bench).
  bool reply(int fd, plist_t message) {
    auto const bytes = usb_core::encode_usbmux_request(message);
    plist_free(message);
    return try_write_all(fd, bytes.data(), bytes.size());
  }

  void answer(int fd) {
    std::array<std::uint8_t, 16> header{};
    if (::recv(fd, header.data(), header.size(), MSG_WAITALL) != 16) return (void)::close(fd);
    auto const length = static_cast<std::size_t>(header[0] | header[1] << 8 | header[2] << 16 | header[3] << 24);
    std::string body(length - 16, '\0');
    if (::recv(fd, body.data(), body.size(), MSG_WAITALL) != static_cast<ssize_t>(body.size())) return (void)::close(fd);
    auto request = usb_core::parse_usbmux_body(body);
    bench::check(request.has_value(), "mux request");
    char* type = nullptr;
    plist_get_string_val(plist_dict_get_item(request->get(), "MessageType"), &type);
    std::string const kind = type ? type : "";
    std::free(type);
    plist_t message = plist_new_dict();
    if (kind == "ListDevices") {
      plist_t list = plist_new_array();
      plist_t entry = plist_new_dict();
      plist_dict_set_item(entry, "DeviceID", plist_new_uint(7));
      plist_t properties = plist_new_dict();
      plist_dict_set_item(properties, "ConnectionType", plist_new_string("USB"));
      plist_dict_set_item(properties, "SerialNumber", plist_new_string("abc"));
      plist_dict_set_item(properties, "DeviceID", plist_new_uint(7));
      plist_dict_set_item(entry, "Properties", properties);
      plist_array_append_item(list, entry);
      plist_dict_set_item(message, "DeviceList", list);
      (void)reply(fd, message);
      ::close(fd);
      return;
    }
    std::uint64_t port = 0;
    plist_get_uint_val(plist_dict_get_item(request->get(), "PortNumber"), &port);
    port = ((port & 0xff) << 8) | (port >> 8);
    plist_dict_set_item(message, "MessageType", plist_new_string("Result"));
    plist_dict_set_item(message, "Number", plist_new_uint(0));
    if (!reply(fd, message)) return (void)::close(fd);
    if (port == kDataPort) {
      std::string hello(56, '\0');
      if (::recv(fd, hello.data(), hello.size(), MSG_WAITALL) != 56) return (void)::close(fd);
      bench::check(hello.compare(0, 8, "VMQHTTP1") == 0 && hello.compare(8, 32, key) == 0, "hello");
      if (!try_write_all(fd, "VMQREADY", 8)) return (void)::close(fd);
    }
    std::lock_guard lock(mutex);
    (port == kDataPort ? data : rpc).push_back(fd);
    changed.notify_all();
  }

  int take(std::deque<int>& from) {
    std::unique_lock lock(mutex);
    bench::check(changed.wait_for(lock, std::chrono::seconds(30), [&] { return !from.empty(); }), "app stream");
    int const fd = from.front();
    from.pop_front();
    return fd;
  }
};

// ---- the local listener -------------------------------------------------------------------

//! Answers every request with the same 16 MiB body.
struct BodyListener {
  int fd = -1;
  std::uint16_t port = 0;
  std::string answer;
  std::thread accepting;

  void start() {
    answer = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(kBody) +
             "\r\nCache-Control: no-store\r\n\r\n" + std::string(kBody, 'p');
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bench::check(::bind(fd, reinterpret_cast<sockaddr const*>(&address), sizeof(address)) == 0, "tcp bind");
    bench::check(::listen(fd, 16) == 0, "tcp listen");
    socklen_t size = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    port = ntohs(address.sin_port);
    accepting = std::thread([this] {
      for (;;) {
        int const client = ::accept(fd, nullptr, nullptr);
        if (client < 0) return;
        std::thread([this, client] {
          std::string rest;
          (void)read_head(client, rest);
          (void)try_write_all(client, answer.data(), answer.size());
          ::shutdown(client, SHUT_WR);
          char byte = 0;
          while (::recv(client, &byte, 1, 0) > 0) {
          }
          ::close(client);
        }).detach();
      }
    });
  }

  void stop() {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    accepting.join();
  }
};

// ---- the link ---------------------------------------------------------------------------

struct Link {
  asio::io_context io;
  std::shared_ptr<rd::SessionInboxCore> inbox = std::make_shared<rd::SessionInboxCore>();
  std::shared_ptr<rd::DeviceInfoChannel> requests = std::make_shared<rd::DeviceInfoChannel>();
  std::optional<rd::TransportQueueSender> outbound;
  std::stop_source cancel;
  platform::TaskHandle<void> task;
  std::atomic<std::size_t> messages{0};
  std::atomic<bool> connected{false};
  std::atomic<int> forward{0};  // 1 ready, -1 failed
  std::thread runner;
};

//! The session's side: app messages counted and dropped at once.
asio::awaitable<void> consume(Link* link) {
  for (;;) {
    while (auto command = link->inbox->pop()) {
      if (std::holds_alternative<rd::AppFrame>(*command)) {
        link->messages.fetch_add(1, std::memory_order_release);
      } else if (std::holds_alternative<rd::TransportConnected>(*command)) {
        link->connected = true;
      } else if (auto const* ready = std::get_if<rd::UsbHttpForwardReady>(&*command)) {
        link->forward = ready->outcome ? 1 : -1;
      }
    }
    if (link->inbox->closed) co_return;
    co_await link->inbox->arrived.wait();
  }
}

void wait_for(std::atomic<bool> const& flag, char const* what) {
  auto const give_up = Clock::now() + std::chrono::seconds(30);
  while (!flag) {
    bench::check(Clock::now() < give_up, what);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void open_link(Link& link, std::string const& mux, std::uint16_t resource_port) {
  auto [sender, receiver] = rd::TransportQueue::make();
  link.outbound = std::move(sender);
  rd::IphoneLinkStart start;
  start.device_id = "abc";
  start.rpc_port = kRpcPort;
  start.resource_port = resource_port;
  start.link = rd::UsbLinkSlot{std::move(receiver), rd::SessionInboxSender(link.inbox)};
  start.forward_requests = rd::IosLinkSlot{link.requests};
  start.cancel = {link.cancel.get_token()};
  start.forward = std::make_shared<rd::IosHttpForwardState>();
  start.project_id = kProject;
  start.lease_id = kLease;
  start.generation = 1;
  start.usbmux_socket = mux;
  link.task = rd::spawn_iphone_link_task(link.io.get_executor(), std::move(start));
  asio::co_spawn(link.io, consume(&link), asio::detached);
  link.runner = std::thread([&link] {
    auto guard = asio::make_work_guard(link.io);
    link.io.run();
  });
  wait_for(link.connected, "link connected");
}

//! Session packets in, frames read off the app's RPC stream.
double link_out(Link& link, int app, std::size_t text, std::size_t count) {
  std::size_t const total = (text + 4) * count;
  auto const start = Clock::now();
  asio::co_spawn(
      link.io,
      [](Link* l, std::size_t size, std::size_t n) -> asio::awaitable<void> {
        // The link queues without waiting and gives up when its queue is
        // full, as a session must not outrun the phone: a window of packets
        // in flight, each next one sent once the oldest was written.
        std::deque<std::shared_ptr<rd::TransportSendAck>> in_flight;
        for (std::size_t i = 0; i < n; ++i) {
          if (in_flight.size() == kWindow) {
            auto oldest = std::move(in_flight.front());
            in_flight.pop_front();
            co_await oldest->settled.wait();
            bench::check(oldest->result == rd::SendAckResult::success(), "written");
          }
          auto ack = std::make_shared<rd::TransportSendAck>();
          in_flight.push_back(ack);
          rd::TransportPacket packet{std::string(size, 'x'), nullptr, std::move(ack)};
          bool const queued = co_await l->outbound->send(std::move(packet));
          bench::check(queued, "queue");
        }
      }(&link, text, count),
      asio::detached);
  drain(app, total);
  return bench::seconds_since(start);
}

//! Frames into the app's RPC stream, app messages out of the inbox.
double link_in(Link& link, int app, std::string const& bytes, std::size_t count) {
  std::size_t const before = link.messages.load();
  auto const start = Clock::now();
  std::thread writer([&] { write_all(app, bytes.data(), bytes.size()); });
  auto const give_up = Clock::now() + std::chrono::seconds(120);
  while (link.messages.load(std::memory_order_acquire) - before < count) {
    bench::check(Clock::now() < give_up, "inbound messages");
    std::this_thread::yield();
  }
  double const s = bench::seconds_since(start);
  writer.join();
  return s;
}

//! (baseline) every framed byte from one thread to the other.
using bench::raw_copy;

std::string const& request_head() {
  static std::string const head = std::string("GET /") + kProject + "/remote-debug/resources/" + kLease +
                                  "/code HTTP/1.1\r\nHost: 127.0.0.1\r\nx-remotedwem-capability: bench\r\n\r\n";
  return head;
}

//! One fetch on a stream already connected: the request written, the head
//! and the body read.
void fetch(int fd) {
  write_all(fd, request_head().data(), request_head().size());
  std::string rest;
  std::string const head = read_head(fd, rest);
  bench::check(head.find("Content-Length: " + std::to_string(kBody)) != std::string::npos, "answer head");
  bench::check(rest.size() <= kBody, "answer body");
  drain(fd, kBody - rest.size());
}

//! The body through the forward, the bench as the app on a ready data connection.
double forward_fetch(BenchMux& mux) {
  int const fd = mux.take(mux.data);
  auto const start = Clock::now();
  fetch(fd);
  double const s = bench::seconds_since(start);
  ::close(fd);
  return s;
}

//! (baseline) the body over a direct loopback connection.
double direct_fetch(std::uint16_t port) {
  auto const start = Clock::now();
  int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  bench::check(::connect(fd, reinterpret_cast<sockaddr const*>(&address), sizeof(address)) == 0, "connect");
  fetch(fd);
  double const s = bench::seconds_since(start);
  ::close(fd);
  return s;
}

void print_link(char const* direction, std::size_t text, std::size_t count, std::size_t bytes, double link_s,
                double raw_s) {
  double const mb = static_cast<double>(bytes) / 1e6;
  std::printf(
      "{\"case\":\"link\",\"direction\":\"%s\",\"textBytes\":%zu,\"texts\":%zu,\"linkMBps\":%.1f,"
      "\"linkFramesPerS\":%.0f,\"rawMBps\":%.1f,\"rawFramesPerS\":%.0f,\"ratioToRaw\":%.3f}\n",
      direction, text, count, mb / link_s, static_cast<double>(count) / link_s, mb / raw_s,
      static_cast<double>(count) / raw_s, raw_s / link_s);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path const work = bench::work_folder(argc, argv, "ios_link");
  std::string const mux_path = (work / "mux").string();
  std::string const key = platform::crypto::random_bytes(32);

  BenchMux mux;
  mux.key = key;
  mux.start(mux_path);
  BodyListener listener;
  listener.start();
  Link link;
  open_link(link, mux_path, listener.port);
  int const app = mux.take(mux.rpc);

  for (std::size_t text : {std::size_t{1024}, std::size_t{65536}, std::size_t{1} << 20}) {
    std::size_t const count = kCaseBytes / text;
    std::string const stream = framed_stream(text, count);
    std::vector<double> out_s, in_s, raw_s;
    for (int run = 0; run < kRuns; ++run) {
      raw_s.push_back(raw_copy(stream));
      out_s.push_back(link_out(link, app, text, count));
      in_s.push_back(link_in(link, app, stream, count));
    }
    double const raw = bench::median(raw_s);
    print_link("out", text, count, stream.size(), bench::median(out_s), raw);
    print_link("in", text, count, stream.size(), bench::median(in_s), raw);
  }

  // The forward: the app reports it, four workers connect and handshake.
  std::string const token = platform::crypto::base64_encode(key, platform::crypto::kBase64UrlNoPad);
  auto const device = boost::json::parse(R"({"platform":"iOS","usbHttpForward":{"state":"ready","httpPort":)" +
                                         std::to_string(listener.port) + R"(,"dataPort":)" + std::to_string(kDataPort) +
                                         R"(,"token":")" + token + R"("}})");
  asio::post(link.io, [&] { bench::check(link.requests->try_push(rd::DeviceInformation{device, "1", 1}), "forward request"); });
  auto const give_up = Clock::now() + std::chrono::seconds(30);
  while (link.forward == 0) {
    bench::check(Clock::now() < give_up, "forward ready");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  bench::check(link.forward == 1, "forward started");
  std::vector<double> forward_s, direct_s;
  for (int run = 0; run < kRuns; ++run) {
    direct_s.push_back(direct_fetch(listener.port));
    forward_s.push_back(forward_fetch(mux));
  }
  double const mb = static_cast<double>(kBody) / 1e6;
  double const forward = bench::median(forward_s);
  double const direct = bench::median(direct_s);
  std::printf("{\"case\":\"forward\",\"bodyBytes\":%zu,\"forwardMBps\":%.1f,\"directMBps\":%.1f,\"ratioToDirect\":%.3f}\n",
              kBody, mb / forward, mb / direct, direct / forward);
  std::fflush(stdout);

  // The end: the link cancelled and its tasks given a moment, then everything closed.
  std::atomic<bool> ended{false};
  asio::co_spawn(
      link.io,
      [](Link* l, std::atomic<bool>* done) -> asio::awaitable<void> {
        l->cancel.request_stop();
        auto joining = l->task.join();
        (void)co_await std::move(joining);
        *done = true;
      }(&link, &ended),
      asio::detached);
  auto const ending = Clock::now() + std::chrono::seconds(5);
  while (!ended && Clock::now() < ending) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  link.io.stop();
  link.runner.join();
  ::close(app);
  mux.stop();
  listener.stop();
  std::filesystem::remove_all(work);
  return 0;
}
