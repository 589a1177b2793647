// Fuzz target: yamux frame decoding and a whole session fed arbitrary bytes.
// The first input byte picks the role (bit 0), small stream windows and a
// stream limit of 4 (bit 1), whether we open a stream of our own (bit 2) and
// the size of the receive chunks (the second byte); the rest is what the peer
// sent. Accepted streams are read as data arrives and answered with an echo,
// half of them closed after it; our output is drained as the transport would.
// Invariants: every 12-byte header that decodes re-encodes to the same bytes;
// the streams counted never exceed the limit; an ended session hands out its
// last output and accepts nothing more.
// Limits: one session per input, no timers (the session has none).
// fuzz-link: module_transport
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "module_transport/yamux.hpp"

namespace yamux = module_transport::yamux;
namespace asio = boost::asio;

namespace {

struct Peer {
  yamux::Stream stream;
  std::string buffer = std::string(512, '\0');
  bool reading = false;
  bool done = false;
  bool close_after_echo = false;
};

void check_header_round_trip(std::string_view bytes) {
  if (bytes.size() < yamux::kHeaderSize) return;
  std::span<char const, yamux::kHeaderSize> const header(bytes.data(), yamux::kHeaderSize);
  auto decoded = yamux::decode_header(header);
  if (!decoded) return;
  auto const encoded = yamux::encode_header(*decoded);
  if (std::memcmp(encoded.data(), bytes.data(), yamux::kHeaderSize) != 0) std::abort();
}

void start_read(std::shared_ptr<Peer> const& peer) {
  if (peer->reading || peer->done) return;
  peer->reading = true;
  peer->stream.async_read_some(asio::buffer(peer->buffer), [peer](yamux::ErrorCode ec, std::size_t n) {
    peer->reading = false;
    if (ec) {
      peer->done = true;
      return;
    }
    // Echo what came, as a server answering on the stream would.
    auto echo = std::make_shared<std::string>(peer->buffer.substr(0, n));
    peer->stream.async_write_some(asio::buffer(*echo), [peer, echo](yamux::ErrorCode, std::size_t) {
      if (peer->close_after_echo) peer->stream.shutdown_send();
    });
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  if (size < 2) return 0;
  std::uint8_t const mode = data[0];
  std::size_t const chunk = 1 + data[1] % 64 * 4;
  std::string_view const bytes(reinterpret_cast<char const*>(data) + 2, size - 2);
  check_header_round_trip(bytes);

  asio::io_context context;
  yamux::SessionOptions options;
  if (mode & 2) {
    options.max_streams = 4;
    options.stream_window = 64;
    options.max_data_frame = 16;
    options.output_limit = 256;
  }
  auto session = yamux::Session::create(context.get_executor(), mode & 1 ? yamux::Role::client : yamux::Role::server,
                                        options);
  std::vector<std::shared_ptr<Peer>> peers;
  if (mode & 4) {
    if (auto own = session->open()) {
      auto peer = std::make_shared<Peer>();
      peer->stream = std::move(*own);
      peers.push_back(peer);
    }
  }
  bool ended = false;
  for (std::size_t at = 0; at < bytes.size(); at += chunk) {
    session->receive(bytes.substr(at, chunk));
    for (;;) {
      auto next = session->poll_accept();
      if (auto* stream = std::get_if<yamux::Stream>(&next)) {
        auto peer = std::make_shared<Peer>();
        peer->stream = std::move(*stream);
        peer->close_after_echo = peers.size() % 2 == 1;
        peers.push_back(peer);
        continue;
      }
      if (std::holds_alternative<yamux::SessionEnded>(next)) ended = true;
      break;
    }
    if (ended && !session->ended()) std::abort();
    if (session->stream_count() > options.max_streams) std::abort();
    for (auto const& peer : peers) start_read(peer);
    context.poll();
    (void)session->take_output();
  }
  // Dropping the handles resets what is still open; closing ends the rest.
  for (auto const& peer : peers) peer->stream.reset();
  context.poll();
  session->close();
  context.poll();
  (void)session->take_output();
  if (!std::holds_alternative<yamux::SessionEnded>(session->poll_accept())) std::abort();
  peers.clear();
  context.poll();
  return 0;
}
