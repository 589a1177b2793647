// Bulk throughput through an accessory session of the USB helper, against a
// raw pipe and memcpy moving the same bytes in the same pieces in the same
// run. Starts the fixture build of the helper (argument 1, default
// build/tests/tools/cablekeep_fixture) with a simulated accessory that sinks
// bulk-out and sources bulk-in without delay and without a call log, and
// talks to it over real pipes as the daemon does: one write at a time per
// session, and a read stream of 4 credits with one credit returned per
// "data" frame. Prints the median of 5 runs per case.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "usb_core/frame.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRuns = 5;

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) throw std::runtime_error("write failed");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void read_exact(int fd, char* out, std::size_t n) {
  while (n > 0) {
    ssize_t got = ::read(fd, out, n);
    if (got <= 0) throw std::runtime_error("read failed");
    out += got;
    n -= static_cast<std::size_t>(got);
  }
}

class Helper {
 public:
  Helper(std::string const& program, std::string const& bus) {
    int in[2];
    int out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string env_bus = "CABLEKEEP_FIXTURE_BUS=" + bus;
    std::vector<char*> env = {env_bus.data(), nullptr};
    std::vector<char*> args = {const_cast<char*>(program.c_str()), nullptr};
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, args.data(), env.data()) != 0) {
      throw std::runtime_error("cannot start " + program);
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    if (next().message.type != "ready") throw std::runtime_error("no ready frame");
  }
  ~Helper() {
    ::close(to_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(from_);
  }

  void send(usb_core::Request const& request, std::string_view body = {}) {
    auto frame = usb_core::encode_request_frame(request, body);
    if (!frame) throw std::runtime_error("bad request");
    write_all(to_, *frame);
  }

  usb_core::Incoming next() {
    std::array<std::uint8_t, 16> prefix{};
    read_exact(from_, reinterpret_cast<char*>(prefix.data()), prefix.size());
    auto p = usb_core::decode_prefix(prefix, usb_core::Direction::message);
    if (!p) throw std::runtime_error("bad frame");
    std::string header(p->header_length, '\0');
    read_exact(from_, header.data(), header.size());
    std::string body(p->body_length, '\0');
    read_exact(from_, body.data(), body.size());
    auto in = usb_core::decode_incoming(header, std::move(body));
    if (!in) throw std::runtime_error("bad message");
    return std::move(*in);
  }

  usb_core::Incoming response(std::uint64_t id) {
    for (;;) {
      auto m = next();
      if (m.message.type == "response" && m.message.id == id) return m;
    }
  }

 private:
  pid_t pid_ = 0;
  int to_ = -1;
  int from_ = -1;
};

std::string accessory_bus(std::size_t inbound_chunk, std::uint64_t chunks) {
  return R"({"devices":[{"bus":20,"ports":[1,3],"address":6,"vid":6353,"pid":11521,)"
         R"("configs":[[{"number":0,"class":255,"subclass":255,"protocol":0,"endpoints":[[129,2],[1,2]]}]],)"
         R"("phone":{"inbound":[{"length":)" +
         std::to_string(inbound_chunk) + R"(,"byte":7,"count":)" + std::to_string(chunks) + "}]}}]}";
}

usb_core::Request request(std::uint64_t id, usb_core::HelperOperation op, std::optional<std::uint8_t> credits = {}) {
  usb_core::Request r;
  r.id = id;
  r.operation = op;
  r.handle = 1;
  r.credits = credits;
  if (op == usb_core::HelperOperation::open) r.device_id = "20975666";
  return r;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

//! Session writes of `piece`-byte bodies, `pieces` of them, one at a time.
double session_writes(std::string const& program, std::size_t piece, std::size_t pieces) {
  Helper h(program, accessory_bus(1, 1));
  std::uint64_t id = 1;
  h.send(request(id, usb_core::HelperOperation::open));
  if (h.response(id).message.error) throw std::runtime_error("open failed");
  std::string body(piece, 'w');
  auto start = Clock::now();
  for (std::size_t i = 0; i < pieces; ++i) {
    ++id;
    h.send(request(id, usb_core::HelperOperation::write), body);
    if (h.response(id).message.error) throw std::runtime_error("write failed");
  }
  return seconds_since(start);
}

//! A read stream of `pieces` chunks of `piece` bytes, one credit per frame.
double session_reads(std::string const& program, std::size_t piece, std::size_t pieces) {
  Helper h(program, accessory_bus(piece, pieces + 8));
  h.send(request(1, usb_core::HelperOperation::open));
  if (h.response(1).message.error) throw std::runtime_error("open failed");
  auto start = Clock::now();
  h.send(request(2, usb_core::HelperOperation::read, 4));
  std::size_t got = 0;
  auto credit = request(0, usb_core::HelperOperation::credit, 1);
  while (got < pieces) {
    auto m = h.next();
    if (m.message.type != "data") continue;
    if (m.body.size() != piece) throw std::runtime_error("short chunk");
    ++got;
    h.send(credit);
  }
  return seconds_since(start);
}

//! The same pieces through a pipe between two threads.
double raw_pipe(std::size_t piece, std::size_t pieces) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  std::string body(piece, 'p');
  auto start = Clock::now();
  std::thread reader([&] {
    std::string buf(piece, '\0');
    for (std::size_t i = 0; i < pieces; ++i) read_exact(fds[0], buf.data(), piece);
  });
  for (std::size_t i = 0; i < pieces; ++i) write_all(fds[1], body);
  reader.join();
  double const t = seconds_since(start);
  ::close(fds[0]);
  ::close(fds[1]);
  return t;
}

double plain_memcpy(std::size_t piece, std::size_t pieces) {
  std::string from(piece, 'm');
  std::string to(piece, '\0');
  auto start = Clock::now();
  for (std::size_t i = 0; i < pieces; ++i) {
    from[i % piece] = static_cast<char>(i);
    std::memcpy(to.data(), from.data(), piece);
  }
  volatile char sink = to[piece / 2];
  (void)sink;
  return seconds_since(start);
}

template <class F>
double median(F run) {
  std::vector<double> t;
  for (int i = 0; i < kRuns; ++i) t.push_back(run());
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

void report(char const* name, std::size_t piece, std::size_t pieces, double session, double pipe, double copy) {
  double const mb = static_cast<double>(piece * pieces) / 1e6;
  std::printf("%-28s %7zu B x %5zu | session %8.1f MB/s %9.0f fr/s | pipe %8.1f MB/s | memcpy %9.1f MB/s | "
              "session/pipe %5.1f%% | overhead %6.1f us/frame\n",
              name, piece, pieces, mb / session, static_cast<double>(pieces) / session, mb / pipe, mb / copy,
              100.0 * pipe / session, 1e6 * (session - pipe) / static_cast<double>(pieces));
}

}  // namespace

int main(int argc, char** argv) {
  std::string const program = argc > 1 ? argv[1] : "build/tests/tools/cablekeep_fixture";
  struct Case {
    char const* name;
    bool reads;
    std::size_t piece;
    std::size_t pieces;
  };
  Case const cases[] = {
      {"writes 16 KiB bodies", false, 16384, 512},
      {"writes 1 MiB as 16 x 64 KiB", false, 65536, 16 * 8},
      {"reads 16 KiB chunks", true, 16384, 512},
      {"reads 64 KiB chunks", true, 65536, 128},
  };
  std::printf("median of %d runs\n", kRuns);
  for (auto const& c : cases) {
    double const session = median([&] {
      return c.reads ? session_reads(program, c.piece, c.pieces) : session_writes(program, c.piece, c.pieces);
    });
    double const pipe = median([&] { return raw_pipe(c.piece, c.pieces); });
    double const copy = median([&] { return plain_memcpy(c.piece, c.pieces); });
    report(c.name, c.piece, c.pieces, session, pipe, copy);
  }
  return 0;
}
