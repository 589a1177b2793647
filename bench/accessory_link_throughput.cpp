// Bulk text through siteward's accessory link, both directions: the daemon's
// `UsbHelperClient`, `open_accessory` and `spawn_accessory_link_task` against
// the fixture build of the helper (argument 1, default
// build/tests/tools/cablekeep_fixture) whose simulated accessory hands its
// bulk bytes to a Unix socket this program holds (the phone app's end),
// without a call log. Outbound, packets go into the session's send queue and
// the frames are read off the socket; inbound, frames are written into the
// socket and a consumer takes each app message and releases its credit at
// once. Texts of 1 KiB, 64 KiB and 1 MiB.
//
// Baselines in the same run, same framed bytes, two threads over a Unix
// socket pair: (a) a raw copy (the ceiling); (b) the copy shaped like the
// protocol: outbound one 65536-byte piece at a time, each answered by a
// 16-byte acknowledgement; inbound four pieces in flight, a 16-byte credit
// back per piece taken. Each case runs 5 times; one JSON line per case gives
// the medians of MB/s and frames/s, the ratios to (a) and (b), and the time
// per 65536-byte piece above (b).
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "usb_stream_bytes.hpp"
#include "remote_debug_core/usb_frame.hpp"
#include "workspace/host/remote_debug/transports/session_helpers.hpp"
#include "workspace/host/remote_debug/session/session_inbox.hpp"
#include "workspace/host/remote_debug/session/transport_queue.hpp"
#include "workspace/host/remote_debug/transports/usb_accessory_transport.hpp"
#include "workspace/host/remote_debug/transports/usb_helper_client.hpp"

namespace {

namespace asio = boost::asio;
namespace rd = workspace::host::remote_debug;
using bench::Clock;

constexpr int kRuns = 5;
constexpr std::size_t kPiece = 65536;
constexpr std::size_t kCaseBytes = 32u << 20;

using bench::framed_stream;
using bench::read_exact;
using bench::write_all;

// ---- baselines -------------------------------------------------------------------------

//! (a): every byte from one thread to the other.
using bench::raw_copy;

//! (b) outbound: one piece, then its acknowledgement, then the next.
double shaped_out(std::string const& bytes) {
  int pair[2];
  bench::check(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0, "socketpair");
  auto const start = Clock::now();
  std::thread reader([&] {
    std::vector<char> piece(kPiece);
    std::array<char, 16> ack{};
    for (std::size_t left = bytes.size(); left > 0;) {
      std::size_t const n = std::min(kPiece, left);
      read_exact(pair[1], piece.data(), n);
      write_all(pair[1], ack.data(), ack.size());
      left -= n;
    }
  });
  std::array<char, 16> ack{};
  for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
    std::size_t const n = std::min(kPiece, bytes.size() - at);
    write_all(pair[0], bytes.data() + at, n);
    read_exact(pair[0], ack.data(), ack.size());
  }
  reader.join();
  double const s = bench::seconds_since(start);
  ::close(pair[0]);
  ::close(pair[1]);
  return s;
}

//! (b) inbound: up to four pieces in flight, a credit back per piece taken.
double shaped_in(std::string const& bytes) {
  int pair[2];
  bench::check(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0, "socketpair");
  std::size_t const pieces = (bytes.size() + kPiece - 1) / kPiece;
  auto const start = Clock::now();
  std::thread writer([&] {
    std::array<char, 16> credit{};
    std::size_t in_flight = 0;
    for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
      if (in_flight == 4) {
        read_exact(pair[0], credit.data(), credit.size());
        --in_flight;
      }
      write_all(pair[0], bytes.data() + at, std::min(kPiece, bytes.size() - at));
      ++in_flight;
    }
    while (in_flight-- > 0) read_exact(pair[0], credit.data(), credit.size());
  });
  std::vector<char> piece(kPiece);
  std::array<char, 16> credit{};
  for (std::size_t i = 0, left = bytes.size(); i < pieces; ++i) {
    std::size_t const n = std::min(kPiece, left);
    read_exact(pair[1], piece.data(), n);
    write_all(pair[1], credit.data(), credit.size());
    left -= n;
  }
  writer.join();
  double const s = bench::seconds_since(start);
  ::close(pair[0]);
  ::close(pair[1]);
  return s;
}

// ---- the link ---------------------------------------------------------------------------

struct Link {
  asio::io_context io;
  std::shared_ptr<rd::UsbHelperClient> client;
  std::shared_ptr<rd::SessionInboxCore> inbox = std::make_shared<rd::SessionInboxCore>();
  std::optional<rd::TransportQueueSender> outbound;
  std::stop_source cancel;
  int peer = -1;
};

//! Starts the helper, opens the accessory (its phone connects to `listener`)
//! and spawns the link task; runs until the task is up.
void open_link(Link& link, std::string const& helper, int listener) {
  link.client = std::make_shared<rd::UsbHelperClient>(link.io.get_executor());
  std::thread accepting([&] { link.peer = ::accept(listener, nullptr, nullptr); });
  bool opened = false;
  asio::co_spawn(
      link.io,
      [](Link* l, std::string path, bool* done) -> asio::awaitable<void> {
        auto starting = l->client->ensure_started(path, {});
        auto active = co_await std::move(starting);
        bench::check(active.has_value(), "helper start");
        auto opening = rd::open_accessory(*active, "20975666");
        auto accessory = co_await std::move(opening);
        bench::check(accessory.has_value(), "accessory open");
        auto [sender, receiver] = rd::TransportQueue::make();
        l->outbound = std::move(sender);
        rd::AccessoryLinkInputs inputs;
        inputs.outbound = std::move(receiver);
        inputs.inbox = rd::SessionInboxSender(l->inbox);
        inputs.cancel = l->cancel.get_token();
        inputs.generation = 1;
        (void)rd::spawn_accessory_link_task(co_await asio::this_coro::executor, std::move(*accessory), std::move(inputs));
        *done = true;
      }(&link, helper, &opened),
      asio::detached);
  while (!opened) link.io.run_one();
  accepting.join();
  bench::check(link.peer >= 0, "phone connected");
}

//! Session packets in, frames read off the phone's socket.
double link_out(Link& link, std::size_t text, std::size_t count) {
  std::size_t const total = (text + 4) * count;
  std::atomic<bool> done{false};
  auto const start = Clock::now();
  std::thread reader([&] {
    std::vector<char> sink(kPiece);
    for (std::size_t left = total; left > 0;) {
      ssize_t const got = ::recv(link.peer, sink.data(), std::min(sink.size(), left), 0);
      bench::check(got > 0, "phone recv");
      left -= static_cast<std::size_t>(got);
    }
    done = true;
  });
  asio::co_spawn(
      link.io,
      [](Link* l, std::size_t size, std::size_t n) -> asio::awaitable<void> {
        for (std::size_t i = 0; i < n; ++i) {
          rd::TransportPacket packet{std::string(size, 'x'), nullptr, nullptr};
          bool const queued = co_await l->outbound->send(std::move(packet));
          bench::check(queued, "queue");
        }
      }(&link, text, count),
      asio::detached);
  while (!done) link.io.run_one_for(std::chrono::milliseconds(5));
  reader.join();
  return bench::seconds_since(start);
}

//! Frames into the phone's socket, app messages out of the inbox, each
//! credit released at once.
double link_in(Link& link, std::string const& bytes, std::size_t count) {
  auto const start = Clock::now();
  std::thread writer([&] { write_all(link.peer, bytes.data(), bytes.size()); });
  std::size_t seen = 0;
  while (seen < count) {
    link.io.run_one_for(std::chrono::milliseconds(5));
    while (auto command = link.inbox->pop()) {
      if (auto* frame = std::get_if<rd::AppFrame>(&*command)) {
        frame->permits.release();
        rd::release_accessory_credit_detached(frame->peer);
        ++seen;
      }
    }
  }
  writer.join();
  return bench::seconds_since(start);
}

void print_case(char const* direction, std::size_t text, std::size_t count, std::size_t bytes, double link_s,
                double raw_s, double shaped_s) {
  double const mb = static_cast<double>(bytes) / 1e6;
  double const pieces = static_cast<double>((bytes + kPiece - 1) / kPiece);
  std::printf(
      "{\"direction\":\"%s\",\"textBytes\":%zu,\"texts\":%zu,\"linkMBps\":%.1f,\"linkFramesPerS\":%.0f,"
      "\"rawMBps\":%.1f,\"shapedMBps\":%.1f,\"ratioToRaw\":%.3f,\"ratioToShaped\":%.3f,"
      "\"usPerPieceAboveShaped\":%.1f}\n",
      direction, text, count, mb / link_s, static_cast<double>(count) / link_s, mb / raw_s, mb / shaped_s,
      raw_s / link_s, shaped_s / link_s, (link_s - shaped_s) / pieces * 1e6);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string const fixture = argc > 1 ? argv[1] : "build/tests/tools/cablekeep_fixture";
  std::filesystem::path const work = bench::work_folder(0, argv, "accessory_link");
  std::string const socket_path = (work / "phone.sock").string();
  int const listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  bench::check(socket_path.size() < sizeof(address.sun_path), "socket path");
  std::memcpy(address.sun_path, socket_path.data(), socket_path.size());
  bench::check(::bind(listener, reinterpret_cast<sockaddr const*>(&address), sizeof(address)) == 0, "bind");
  bench::check(::listen(listener, 1) == 0, "listen");
  // The helper gets a fixed environment: a wrapper script sets its bus.
  std::string const bus =
      R"({"devices":[{"bus":20,"ports":[1,3],"address":6,"vid":6353,"pid":11521,"configs":[[{"number":0,"alternate":0,"class":255,"subclass":255,"protocol":0,"endpoints":[[129,2],[1,2]]}]],"phone":{"peer":")" +
      socket_path + R"("}}]})";
  std::string const wrapper = (work / "helper.sh").string();
  {
    std::ofstream script(wrapper);
    script << "#!/bin/sh\nexport CABLEKEEP_FIXTURE_BUS='" << bus << "'\nexec '"
           << std::filesystem::absolute(fixture).string() << "'\n";
  }
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);

  Link link;
  open_link(link, wrapper, listener);
  for (std::size_t text : {std::size_t{1024}, std::size_t{65536}, std::size_t{1} << 20}) {
    std::size_t const count = kCaseBytes / text;
    std::string const stream = framed_stream(text, count);
    std::vector<double> out_s, in_s, raw_s, shaped_out_s, shaped_in_s;
    for (int run = 0; run < kRuns; ++run) {
      raw_s.push_back(raw_copy(stream));
      shaped_out_s.push_back(shaped_out(stream));
      shaped_in_s.push_back(shaped_in(stream));
      out_s.push_back(link_out(link, text, count));
      in_s.push_back(link_in(link, stream, count));
    }
    double const raw = bench::median(raw_s);
    print_case("out", text, count, stream.size(), bench::median(out_s), raw, bench::median(shaped_out_s));
    print_case("in", text, count, stream.size(), bench::median(in_s), raw, bench::median(shaped_in_s));
  }
  link.cancel.request_stop();
  link.outbound.reset();
  for (int i = 0; i < 200; ++i) link.io.run_one_for(std::chrono::milliseconds(5));
  link.client.reset();
  ::close(listener);
  std::filesystem::remove_all(work);
  return 0;
}
