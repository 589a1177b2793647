#include "agent/adapter/common/line_reader.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstring>

#include "platform/startup.hpp"

namespace agent::adapter {

namespace {

bool is_frame_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

//! The first byte that is not white space, or 0 when there is none.
char first_visible(std::string_view bytes) {
  for (char c : bytes) {
    if (!is_frame_white(c)) return c;
  }
  return 0;
}

}  // namespace

FrameCutter::Step FrameCutter::feed(std::string_view available, std::size_t& consumed) {
  consumed = 0;
  auto const* newline = static_cast<char const*>(std::memchr(available.data(), '\n', available.size()));
  std::size_t const take = newline == nullptr ? available.size() : static_cast<std::size_t>(newline - available.data()) + 1;
  // The limit is chosen by the frame's first visible byte, looked for in what
  // was gathered first and then in the new bytes.
  char first = first_visible(line_);
  if (first == 0) first = first_visible(available);
  std::size_t const limit = first == '{' ? kJsonFrameLimit : kFrameLimit;
  std::size_t const counted = newline != nullptr && !line_feed_counted_ ? take - 1 : take;
  if (line_.size() + counted > limit) return Step::too_large;
  // A frame past the short bound takes room up to its limit (and a line
  // feed) at once: the pages are only touched as bytes arrive, and growing
  // by doubling would copy tens of megabytes at a time on the reading thread.
  if (line_.size() + take > line_.capacity() && line_.size() + take > kFrameLimit) line_.reserve(limit + 1);
  line_.append(available.data(), take);
  consumed = take;
  return newline == nullptr ? Step::need_more : Step::frame_ready;
}

std::string FrameCutter::take_frame() {
  std::string frame = std::move(line_);
  line_ = std::string();
  return frame;
}

NativeLineReader::NativeLineReader(asio::posix::stream_descriptor pipe) : pipe_(std::move(pipe)) {}

asio::awaitable<protocol::AdapterResult<std::optional<std::string>>> NativeLineReader::read_line() {
  using Result = protocol::AdapterResult<std::optional<std::string>>;
  for (;;) {
    if (begin_ == end_ && !eof_) {
      begin_ = end_ = 0;
      auto [ec, n] = co_await pipe_.async_read_some(asio::buffer(buffer_), asio::as_tuple(asio::use_awaitable));
      if (n > 0) {
        end_ = n;
      } else if (ec == asio::error::eof) {
        eof_ = true;
      } else if (ec) {
        co_return Result(protocol::adapter_failure("read_failed", "stdout"));
      }
      continue;
    }
    if (begin_ == end_) {
      // End of the stream: the gathered bytes are the last frame.
      if (cutter_.empty()) co_return Result(std::optional<std::string>{});
      co_return Result(std::optional<std::string>(cutter_.take_frame()));
    }
    std::size_t consumed = 0;
    auto const step = cutter_.feed(std::string_view(buffer_.data() + begin_, end_ - begin_), consumed);
    if (step == FrameCutter::Step::too_large) co_return Result(protocol::adapter_failure("frame_too_large", "stdout"));
    begin_ += consumed;
    if (step == FrameCutter::Step::frame_ready) co_return Result(std::optional<std::string>(cutter_.take_frame()));
  }
}

asio::awaitable<void> drain_native_output(NativeLineReader& reader) {
  for (;;) {
    auto frame = co_await reader.read_line();
    if (!frame || !*frame) co_return;
  }
}

asio::awaitable<protocol::AdapterResult<std::string>> collect_command_text(NativeLineReader& reader,
                                                                          std::size_t limit) {
  using Result = protocol::AdapterResult<std::string>;
  auto collected = co_await collect_command_output(reader, limit);
  // One line past the frame bound is output past the same 1 MiB bound.
  if (!collected && collected.error().code == "frame_too_large") {
    co_return Result(protocol::adapter_failure("metadata_too_large", "detect"));
  }
  if (collected && !platform::startup::is_valid_utf8(*collected)) {
    co_return Result(protocol::adapter_failure("invalid_metadata", "detect"));
  }
  co_return collected;
}

asio::awaitable<protocol::AdapterResult<std::string>> collect_command_output(NativeLineReader& reader,
                                                                            std::size_t limit) {
  using Result = protocol::AdapterResult<std::string>;
  // The output is measured in lines, without the line feeds that end them.
  reader.count_line_feed(false);
  std::string collected;
  for (;;) {
    auto frame = co_await reader.read_line();
    if (!frame) co_return Result(std::unexpected(std::move(frame.error())));
    if (!*frame) co_return Result(std::move(collected));
    std::string_view line = **frame;
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (collected.size() + line.size() > limit) co_return Result(protocol::adapter_failure("metadata_too_large", "detect"));
    collected.append(line);
    collected.push_back('\n');
  }
}

}  // namespace agent::adapter
