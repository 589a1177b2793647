#include "module_transport/yamux.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace module_transport::yamux {

namespace {

void put_u16(char* out, std::uint16_t v) {
  out[0] = static_cast<char>(v >> 8);
  out[1] = static_cast<char>(v & 0xff);
}

void put_u32(char* out, std::uint32_t v) {
  out[0] = static_cast<char>(v >> 24);
  out[1] = static_cast<char>((v >> 16) & 0xff);
  out[2] = static_cast<char>((v >> 8) & 0xff);
  out[3] = static_cast<char>(v & 0xff);
}

std::uint32_t get_u32(char const* in) {
  auto b = [in](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])); };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

}  // namespace

std::array<char, kHeaderSize> encode_header(FrameHeader const& header) {
  std::array<char, kHeaderSize> out{};
  out[0] = 0;
  out[1] = static_cast<char>(header.type);
  put_u16(out.data() + 2, header.flags);
  put_u32(out.data() + 4, header.stream_id);
  put_u32(out.data() + 8, header.length);
  return out;
}

std::expected<FrameHeader, std::string> decode_header(std::span<char const, kHeaderSize> bytes) {
  auto const version = static_cast<unsigned char>(bytes[0]);
  if (version != 0) return std::unexpected("unsupported version " + std::to_string(version));
  auto const type = static_cast<unsigned char>(bytes[1]);
  if (type > 3) return std::unexpected("unknown frame type " + std::to_string(type));
  FrameHeader header;
  header.type = static_cast<FrameType>(type);
  header.flags = static_cast<std::uint16_t>((static_cast<unsigned char>(bytes[2]) << 8) |
                                            static_cast<unsigned char>(bytes[3]));
  header.stream_id = get_u32(bytes.data() + 4);
  header.length = get_u32(bytes.data() + 8);
  return header;
}

// ---------------------------------------------------------------------------
// Output queue

namespace detail {

void OutputQueue::append(char const* data, std::size_t n) {
  while (n > 0) {
    if (blocks_.empty() || blocks_.back().end == kBlockBytes) {
      Block block;
      block.bytes = spare_ ? std::move(spare_) : std::make_unique_for_overwrite<char[]>(kBlockBytes);
      blocks_.push_back(std::move(block));
    }
    auto& back = blocks_.back();
    auto const take = std::min(n, kBlockBytes - back.end);
    std::memcpy(back.bytes.get() + back.end, data, take);
    back.end += take;
    size_ += take;
    data += take;
    n -= take;
  }
}

std::size_t OutputQueue::peek(std::span<std::string_view> pieces, std::size_t piece_max, std::size_t byte_max) const {
  std::size_t count = 0;
  for (auto const& block : blocks_) {
    auto at = block.begin;
    while (at < block.end && count < pieces.size() && byte_max > 0) {
      auto const n = std::min({block.end - at, piece_max, byte_max});
      pieces[count++] = std::string_view(block.bytes.get() + at, n);
      at += n;
      byte_max -= n;
    }
    if (count == pieces.size() || byte_max == 0) break;
  }
  return count;
}

void OutputQueue::consume(std::size_t n) {
  n = std::min(n, size_);
  size_ -= n;
  while (n > 0) {
    auto& front = blocks_.front();
    auto const take = std::min(n, front.end - front.begin);
    front.begin += take;
    n -= take;
    // A block is done once read to its end and full (the back block may
    // still be filled).
    if (front.begin == front.end && (front.end == kBlockBytes || blocks_.size() > 1 || size_ == 0)) {
      spare_ = std::move(front.bytes);
      blocks_.pop_front();
    }
  }
  if (size_ == 0 && !blocks_.empty()) {
    spare_ = std::move(blocks_.front().bytes);
    blocks_.clear();
  }
}

std::size_t OutputQueue::copy_out(std::span<char> into) {
  std::size_t copied = 0;
  for (auto const& block : blocks_) {
    if (copied == into.size()) break;
    auto const n = std::min(block.end - block.begin, into.size() - copied);
    std::memcpy(into.data() + copied, block.bytes.get() + block.begin, n);
    copied += n;
  }
  consume(copied);
  return copied;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Stream

Stream::Outcome Stream::try_read(detail::StreamState& state, std::span<char> into) {
  if (state.reset) return std::pair{ErrorCode(asio::error::connection_reset), std::size_t{0}};
  if (state.readable() > 0) {
    auto const n = std::min(into.size(), state.readable());
    std::memcpy(into.data(), state.rx.data() + state.rx_pos, n);
    state.rx_pos += n;
    if (state.rx_pos == state.rx.size()) {
      state.rx.clear();
      state.rx_pos = 0;
    } else if (state.rx_pos > 65'536 && state.rx_pos * 2 > state.rx.size()) {
      state.rx.erase(0, state.rx_pos);
      state.rx_pos = 0;
    }
    state.unacked += static_cast<std::uint32_t>(n);
    if (auto session = state.session.lock(); session && !state.dead && !state.reset) session->grant_credit(state);
    return std::pair{ErrorCode{}, n};
  }
  if (state.remote_fin) return std::pair{ErrorCode(asio::error::eof), std::size_t{0}};
  if (state.dead) return std::pair{ErrorCode(asio::error::connection_aborted), std::size_t{0}};
  return std::nullopt;
}

Stream::Outcome Stream::write_room(std::shared_ptr<detail::StreamState> const& shared, std::size_t wanted) {
  auto& state = *shared;
  if (state.reset) return std::pair{ErrorCode(asio::error::connection_reset), std::size_t{0}};
  if (state.dead) return std::pair{ErrorCode(asio::error::connection_aborted), std::size_t{0}};
  if (state.local_fin) return std::pair{ErrorCode(asio::error::broken_pipe), std::size_t{0}};
  auto session = state.session.lock();
  if (!session) return std::pair{ErrorCode(asio::error::connection_aborted), std::size_t{0}};
  if (state.send_window == 0) return std::nullopt;  // a WindowUpdate wakes us
  auto const room = session->output_room();
  if (room == 0) {
    session->wait_for_output_room(shared);
    return std::nullopt;
  }
  auto const n = std::min<std::uint64_t>({wanted, state.send_window, room});
  return std::pair{ErrorCode{}, static_cast<std::size_t>(n)};
}

void Stream::write_now(detail::StreamState& state, std::span<asio::const_buffer const> pieces) {
  auto session = state.session.lock();
  if (!session) return;
  std::size_t total = 0;
  for (auto const& piece : pieces) total += piece.size();
  session->queue_data(state.id, pieces, total);
  state.send_window -= std::min<std::uint64_t>(state.send_window, total);
}

void Stream::shutdown_send() {
  if (!state_ || state_->local_fin || state_->reset || state_->dead) return;
  state_->local_fin = true;
  if (auto session = state_->session.lock()) {
    session->queue_frame(FrameHeader{FrameType::data, flag::kFin, state_->id, 0});
  }
  state_->write_signal.notify();
}

void Stream::reset() {
  if (!state_ || state_->reset || state_->dead) return;
  state_->reset = true;
  if (auto session = state_->session.lock()) {
    session->queue_frame(FrameHeader{FrameType::window_update, flag::kRst, state_->id, 0});
  }
  state_->read_signal.notify();
  state_->write_signal.notify();
}

void Stream::release() {
  if (!state_) return;
  auto state = std::move(state_);
  state->held = false;
  auto session = state->session.lock();
  if (!session || state->dead) return;
  bool const closed_both = state->local_fin && state->remote_fin;
  // After our own FIN the stream waits for the peer's; anything else is an
  // abort, and the peer learns it by a reset.
  if (!closed_both && !state->local_fin && !state->reset) {
    state->reset = true;
    session->queue_frame(FrameHeader{FrameType::window_update, flag::kRst, state->id, 0});
  }
  session->stream_released(*state);
}

// ---------------------------------------------------------------------------
// Session

std::shared_ptr<Session> Session::create(asio::any_io_executor executor, Role role, SessionOptions options) {
  return std::shared_ptr<Session>(new Session(std::move(executor), role, options));
}

Session::Session(asio::any_io_executor executor, Role role, SessionOptions options)
    : executor_(executor), role_(role), options_(options),
      next_id_(options.first_stream_id.value_or(role == Role::client ? 1u : 2u)), output_signal_(executor),
      accept_signal_(executor) {}

Session::~Session() {
  for (auto& [id, state] : streams_) {
    state->dead = true;
    state->read_signal.notify();
    state->write_signal.notify();
  }
}

bool Session::is_peer_id(std::uint32_t id) const {
  bool const odd = (id % 2) == 1;
  return role_ == Role::server ? odd : !odd;
}

void Session::notify_event() {
  accept_signal_.notify();
  if (on_event_) on_event_();
}

void Session::queue_frame(FrameHeader const& header, std::string_view payload) {
  if (ended_) return;
  bool const was_empty = output_size() == 0;
  auto const head = encode_header(header);
  out_.append(head.data(), head.size());
  out_.append(payload.data(), payload.size());
  if (was_empty) output_signal_.notify();
}

void Session::queue_data(std::uint32_t id, std::span<asio::const_buffer const> pieces, std::size_t total) {
  if (ended_ || total == 0) return;
  bool const was_empty = output_size() == 0;
  std::size_t piece = 0;
  std::size_t offset = 0;  // within pieces[piece]
  while (total > 0) {
    auto const frame = std::min(total, options_.max_data_frame);
    auto const head = encode_header(FrameHeader{FrameType::data, 0, id, static_cast<std::uint32_t>(frame)});
    out_.append(head.data(), head.size());
    for (auto left = frame; left > 0;) {
      auto const& b = pieces[piece];
      auto const n = std::min(left, b.size() - offset);
      out_.append(static_cast<char const*>(b.data()) + offset, n);
      offset += n;
      left -= n;
      if (offset == b.size()) {
        ++piece;
        offset = 0;
      }
    }
    total -= frame;
  }
  if (was_empty) output_signal_.notify();
}

std::size_t Session::output_room() const {
  auto const queued = output_size();
  return queued >= options_.output_limit ? 0 : options_.output_limit - queued;
}

void Session::wait_for_output_room(std::shared_ptr<detail::StreamState> const& state) {
  room_waiters_.push_back(state);
}

void Session::output_taken() {
  if (!room_waiters_.empty() && output_room() > 0) {
    auto waiters = std::move(room_waiters_);
    room_waiters_.clear();
    for (auto& weak : waiters) {
      if (auto state = weak.lock()) state->write_signal.notify();
    }
  }
}

std::string Session::take_output(std::size_t max) {
  std::string out(std::min(max, output_size()), '\0');
  out_.copy_out(out);
  output_taken();
  return out;
}

asio::awaitable<std::size_t> Session::read_output(std::span<char> into) {
  // Keep the session alive while the transport waits on it.
  auto self = shared_from_this();
  for (;;) {
    if (output_size() > 0) {
      auto const n = out_.copy_out(into);
      output_taken();
      co_return n;
    }
    if (ended_) co_return 0;
    if (bool const woken = co_await output_signal_.wait(); !woken) co_return 0;
  }
}

asio::awaitable<bool> Session::wait_output() {
  auto self = shared_from_this();
  for (;;) {
    if (output_size() > 0) co_return true;
    if (ended_) co_return false;
    if (bool const woken = co_await output_signal_.wait(); !woken) co_return false;
  }
}

std::size_t Session::peek_output(std::span<std::string_view> pieces, std::size_t piece_max,
                                 std::size_t byte_max) const {
  return out_.peek(pieces, piece_max, byte_max);
}

void Session::consume_output(std::size_t n) {
  out_.consume(n);
  output_taken();
}

std::expected<Stream, std::string> Session::open() {
  if (ended_) return std::unexpected(ended_->empty() ? std::string(text::kClosed) : *ended_);
  if (streams_.size() >= options_.max_streams) return std::unexpected(std::string(text::kTooManyStreams));
  if (next_id_ > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(std::string(text::kIdsExhausted));
  auto const id = static_cast<std::uint32_t>(next_id_);
  next_id_ += 2;
  auto state = std::make_shared<detail::StreamState>(executor_, weak_from_this(), id, options_.stream_window);
  streams_.emplace(id, state);
  // A standalone WindowUpdate{SYN}: some peers drop the payload of a Data
  // frame that carries SYN.
  queue_frame(FrameHeader{FrameType::window_update, flag::kSyn, id, 0});
  return Stream(executor_, std::move(state));
}

AcceptResult Session::poll_accept() {
  if (ended_) {
    accept_queue_.clear();
    return SessionEnded{*ended_};
  }
  if (accept_queue_.empty()) return NoStreamYet{};
  auto state = std::move(accept_queue_.front());
  accept_queue_.pop_front();
  return Stream(executor_, std::move(state));
}

asio::awaitable<std::expected<Stream, std::string>> Session::accept() {
  auto self = shared_from_this();
  for (;;) {
    auto result = poll_accept();
    if (auto* stream = std::get_if<Stream>(&result)) co_return std::move(*stream);
    if (auto* ended = std::get_if<SessionEnded>(&result)) {
      co_return std::unexpected(ended->error.empty() ? std::string(text::kClosed) : ended->error);
    }
    if (bool const woken = co_await accept_signal_.wait(); !woken) co_return std::unexpected(std::string(text::kClosed));
  }
}

void Session::close() { end(""); }

void Session::go_away(std::uint32_t code) {
  if (ended_) return;
  queue_frame(FrameHeader{FrameType::go_away, 0, 0, code});
  end("");
}

void Session::fail(std::string error, std::optional<std::uint32_t> go_away_code) {
  if (ended_) return;
  if (go_away_code) queue_frame(FrameHeader{FrameType::go_away, 0, 0, *go_away_code});
  end(std::move(error));
}

void Session::end(std::string error) {
  if (ended_) return;
  ended_ = std::move(error);
  for (auto& [id, state] : streams_) {
    state->dead = true;
    state->read_signal.notify();
    state->write_signal.notify();
  }
  accept_queue_.clear();
  room_waiters_.clear();
  output_signal_.notify();
  notify_event();
}

void Session::forget_if_done(detail::StreamState& state) {
  if (state.held) return;
  if (state.reset || (state.local_fin && state.remote_fin)) streams_.erase(state.id);
}

void Session::stream_released(detail::StreamState& state) { forget_if_done(state); }

void Session::grant_credit(detail::StreamState& state) {
  if (state.remote_fin || state.unacked < options_.stream_window / 2) return;
  queue_frame(FrameHeader{FrameType::window_update, 0, state.id, state.unacked});
  state.recv_window += state.unacked;
  state.unacked = 0;
}

void Session::receive(std::string_view bytes) {
  if (ended_) return;
  // A frame head cut by the last call: complete it from the new bytes, so
  // that the rest is decoded where it lies (a Data payload is handed on as
  // it comes, never kept here).
  while (!in_.empty()) {
    auto const need = kHeaderSize;
    if (in_.size() < need) {
      if (bytes.empty()) return;
      auto const take = std::min(need - in_.size(), bytes.size());
      in_.append(bytes.data(), take);
      bytes.remove_prefix(take);
      continue;
    }
    auto const used = decode(in_);
    if (ended_) {
      in_.clear();
      return;
    }
    in_.erase(0, used);
    // A whole head is always used; never spin if it were not.
    if (used == 0) break;
  }
  if (!in_.empty()) {
    in_.append(bytes);
    return;
  }
  auto const used = decode(bytes);
  if (!ended_) in_.assign(bytes.substr(used));
}

std::size_t Session::decode(std::string_view bytes) {
  std::size_t at = 0;
  for (;;) {
    if (ended_) break;
    auto const avail = bytes.size() - at;
    if (data_left_ > 0) {
      // The rest of a Data frame whose head came earlier.
      auto const n = static_cast<std::size_t>(std::min<std::uint64_t>(data_left_, avail));
      if (n > 0 && data_stream_is_current()) stream_payload(*data_stream_, bytes.substr(at, n));
      at += n;
      data_left_ -= n;
      if (data_left_ > 0) break;
      if (data_stream_is_current()) stream_flags(*data_stream_, data_header_);
      data_stream_.reset();
      continue;
    }
    if (skip_ > 0) {
      auto const n = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, avail));
      at += n;
      skip_ -= n;
      if (skip_ > 0) break;
      continue;
    }
    if (avail < kHeaderSize) break;
    auto header = decode_header(std::span<char const, kHeaderSize>(bytes.data() + at, kHeaderSize));
    if (!header) {
      fail(std::string(text::kDecodePrefix) + header.error(), kGoAwayProtocolError);
      break;
    }
    std::size_t payload = 0;
    if (header->type == FrameType::data) {
      auto const it = streams_.find(header->stream_id);
      bool const known = it != streams_.end();
      bool const syn = (header->flags & flag::kSyn) != 0;
      if (!known && !syn) {
        // A stream we no longer know (we reset it): drop its bytes.
        at += kHeaderSize;
        skip_ = header->length;
        continue;
      }
      auto const window = known ? it->second->recv_window : options_.stream_window;
      if (header->length > window) {
        fail(std::string(text::kDecodePrefix) + "data frame exceeds the receive window", kGoAwayProtocolError);
        break;
      }
      payload = header->length;
      if (avail < kHeaderSize + payload) {
        // Not all here yet: its bytes go to the stream as they come, and
        // its flags count once the last of them has.
        at += kHeaderSize;
        auto state = stream_for(*header);
        if (!state) break;  // the session failed
        data_header_ = *header;
        data_stream_ = std::move(state);
        data_left_ = payload;
        continue;
      }
    }
    std::string_view const body(bytes.data() + at + kHeaderSize, payload);
    at += kHeaderSize + payload;
    handle_frame(*header, body);
  }
  return at;
}

void Session::handle_frame(FrameHeader const& header, std::string_view payload) {
  switch (header.type) {
    case FrameType::ping:
      if ((header.flags & flag::kSyn) != 0) queue_frame(FrameHeader{FrameType::ping, flag::kAck, 0, header.length});
      return;
    case FrameType::go_away:
      // The peer ends the session: no more inbound streams.
      end("");
      return;
    case FrameType::data:
    case FrameType::window_update:
      handle_stream_frame(header, payload);
      return;
  }
}

std::shared_ptr<detail::StreamState> Session::stream_for(FrameHeader const& header) {
  auto const id = header.stream_id;
  if ((header.flags & flag::kSyn) != 0) {
    if (id == 0 || !is_peer_id(id) || streams_.contains(id)) {
      fail(std::string(text::kDecodePrefix) + "invalid stream id " + std::to_string(id) + " in SYN",
           kGoAwayProtocolError);
      return nullptr;
    }
    if (streams_.size() >= options_.max_streams) {
      fail(std::string(text::kTooManyStreams), kGoAwayInternalError);
      return nullptr;
    }
    auto state = std::make_shared<detail::StreamState>(executor_, weak_from_this(), id, options_.stream_window);
    streams_.emplace(id, state);
    // ACK at once: peers with an open time-out drop streams never ACKed.
    queue_frame(FrameHeader{FrameType::window_update, flag::kAck, id, 0});
    accept_queue_.push_back(state);
    notify_event();
    return state;
  }
  auto const it = streams_.find(id);
  if (it == streams_.end()) return nullptr;  // unknown or closed: ignore
  return it->second;
}

bool Session::data_stream_is_current() const {
  if (!data_stream_) return false;
  auto const it = streams_.find(data_header_.stream_id);
  return it != streams_.end() && it->second == data_stream_;
}

void Session::stream_payload(detail::StreamState& state, std::string_view payload) {
  state.recv_window -= static_cast<std::uint32_t>(payload.size());
  if (!state.held || state.reset) {
    // Nobody will read it: give the credit straight back.
    state.unacked += static_cast<std::uint32_t>(payload.size());
    grant_credit(state);
  } else if (!state.remote_fin) {
    state.rx.append(payload);
    state.read_signal.notify();
  }
}

void Session::stream_flags(detail::StreamState& state, FrameHeader const& header) {
  if ((header.flags & flag::kFin) != 0 && !state.remote_fin) {
    state.remote_fin = true;
    state.read_signal.notify();
  }
  if ((header.flags & flag::kRst) != 0 && !state.reset) {
    state.reset = true;
    state.read_signal.notify();
    state.write_signal.notify();
  }
  forget_if_done(state);
}

void Session::handle_stream_frame(FrameHeader const& header, std::string_view payload) {
  auto state = stream_for(header);
  if (!state) return;
  if (header.type == FrameType::window_update) {
    if (state->send_window + header.length > std::numeric_limits<std::uint32_t>::max()) {
      fail(std::string(text::kBadWindowUpdate), kGoAwayProtocolError);
      return;
    }
    state->send_window += header.length;
    if (header.length > 0) state->write_signal.notify();
  } else if (!payload.empty()) {
    stream_payload(*state, payload);
  }
  stream_flags(*state, header);
}

}  // namespace module_transport::yamux
