// Blocking byte moves for the benches of the phone links, which play the
// app's end on plain sockets from threads of their own: whole writes and
// reads, the framed bulk text they send, and the baseline they share (every
// framed byte from one thread to another over a Unix socket pair).
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "remote_debug_core/usb_frame.hpp"

namespace bench {

//! Writes all `n` bytes; false when the peer went away first.
inline bool try_write_all(int fd, char const* data, std::size_t n) {
  while (n > 0) {
    ssize_t const sent = ::send(fd, data, n, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    n -= static_cast<std::size_t>(sent);
  }
  return true;
}

inline void write_all(int fd, char const* data, std::size_t n) { check(try_write_all(fd, data, n), "send"); }

inline void read_exact(int fd, char* out, std::size_t n) {
  while (n > 0) {
    ssize_t const got = ::recv(fd, out, n, 0);
    check(got > 0, "recv");
    out += got;
    n -= static_cast<std::size_t>(got);
  }
}

//! Reads and throws away `n` bytes.
inline void drain(int fd, std::size_t n) {
  std::vector<char> sink(65536);
  while (n > 0) {
    ssize_t const got = ::recv(fd, sink.data(), std::min(sink.size(), n), 0);
    check(got > 0, "recv");
    n -= static_cast<std::size_t>(got);
  }
}

//! `count` USB stream frames, each of a `text`-byte text.
inline std::string framed_stream(std::size_t text, std::size_t count) {
  auto frame = remote_debug_core::encode_usb_frame(std::string(text, 'x'));
  check(frame.has_value(), "frame");
  std::string all;
  all.reserve(frame->size() * count);
  for (std::size_t i = 0; i < count; ++i) all += *frame;
  return all;
}

//! The baseline: seconds to move every byte from one thread to the other.
inline double raw_copy(std::string const& bytes) {
  int pair[2];
  check(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0, "socketpair");
  auto const start = Clock::now();
  std::thread writer([&] { write_all(pair[0], bytes.data(), bytes.size()); });
  drain(pair[1], bytes.size());
  writer.join();
  double const s = seconds_since(start);
  ::close(pair[0]);
  ::close(pair[1]);
  return s;
}

}  // namespace bench
