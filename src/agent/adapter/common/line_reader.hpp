// Native output framing: one routine cuts a child's standard output into
// newline-ended frames for every driver and probe. A frame keeps its line
// feed (the last frame of a stream may lack one; callers strip it). One
// frame may take at most 1 MiB, or 48 MiB when its first byte that is not
// ASCII white space is "{" (a JSON object), its line feed counted (a probe's
// collector counts its lines without it); the limit is checked before the
// bytes are appended, so a runaway child never makes us hold more.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "agent/protocol/adapter_error.hpp"
#include "agent/protocol/limits.hpp"

namespace agent::adapter {

namespace asio = boost::asio;

// A pipe holds 64 KiB: one read takes what it holds, so a long line costs
// few reads.
inline constexpr std::size_t kNativeReadBuffer = 65536;
inline constexpr std::size_t kFrameLimit = 1'048'576;
inline constexpr std::size_t kJsonFrameLimit = protocol::kMaxJsonFrameBytes;

//! The pure half of the reader: decides, for the bytes a read made
//! available, how many join the current frame and whether it is complete.
//! Separate from the pipe so that the rule can be tested and fuzzed alone.
class FrameCutter {
 public:
  enum class Step {
    need_more,       //!< all bytes taken, no line feed yet
    frame_ready,     //!< a line feed ended the frame; `take_frame` it
    too_large,       //!< nothing taken: the frame would pass its limit
  };

  //! Takes bytes from the front of `available` (updating `consumed`).
  Step feed(std::string_view available, std::size_t& consumed);
  //! Hands out the gathered frame and starts an empty one.
  std::string take_frame();
  bool empty() const { return line_.empty(); }
  std::size_t size() const { return line_.size(); }
  //! Whether the line feed that ends a frame counts toward the frame's
  //! limit (it does by default; a probe's output counts its lines without).
  void count_line_feed(bool counted) { line_feed_counted_ = counted; }

 private:
  std::string line_;
  bool line_feed_counted_ = true;
};

//! One per child output pipe, owned by the task that reads it.
class NativeLineReader {
 public:
  explicit NativeLineReader(asio::posix::stream_descriptor pipe);

  //! A frame; nothing at the end of the stream (again on later calls);
  //! "frame_too_large"/"stdout" or "read_failed"/"stdout" with no other
  //! field set. Resumable: a partial frame survives waits and calls.
  asio::awaitable<protocol::AdapterResult<std::optional<std::string>>> read_line();

  asio::posix::stream_descriptor& pipe() { return pipe_; }
  //! See `FrameCutter::count_line_feed`.
  void count_line_feed(bool counted) { cutter_.count_line_feed(counted); }

 private:
  asio::posix::stream_descriptor pipe_;
  std::array<char, kNativeReadBuffer> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
  FrameCutter cutter_;
};

inline NativeLineReader new_native_line_reader(asio::posix::stream_descriptor pipe) {
  return NativeLineReader(std::move(pipe));
}

inline asio::awaitable<protocol::AdapterResult<std::optional<std::string>>> read_native_line(
    NativeLineReader& reader) {
  return reader.read_line();
}

//! Reads and drops frames until the end of the stream or an error; silent.
asio::awaitable<void> drain_native_output(NativeLineReader& reader);

//! Every frame of the stream, its own line feed removed and exactly one
//! "\n" added, for a probe's output. When the collected bytes plus the next
//! frame (without its line feed) would pass `limit`, the result is
//! "metadata_too_large"/"detect"; a read error passes through. The reader's
//! frames are bounded without their line feeds from here on, so a line of
//! exactly the frame bound and its line feed is read.
asio::awaitable<protocol::AdapterResult<std::string>> collect_command_output(NativeLineReader& reader,
                                                                            std::size_t limit = kFrameLimit);

//! `collect_command_output` for a text: a single line past the frame bound
//! is also "metadata_too_large"/"detect", and output that is not UTF-8 is
//! "invalid_metadata"/"detect".
asio::awaitable<protocol::AdapterResult<std::string>> collect_command_text(NativeLineReader& reader,
                                                                          std::size_t limit = kFrameLimit);

}  // namespace agent::adapter
