// Reading a server-sent event stream: the body is cut into blocks at an empty
// line (a line feed, or a carriage return and a line feed, end each line),
// and a block's "data:" lines give its data. The byte bound of a block and
// what a failure means are the caller's. The one cutter of every event
// stream the daemons read (siteward's Node child, the opencode server).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform::net {

//! Cuts a response body into event blocks.
class SseBlockCutter {
 public:
  //! A block (or the bytes waiting for its end) may hold at most `limit` bytes.
  explicit SseBlockCutter(std::size_t limit) : limit_(limit) {}

  //! Appends a piece of the body.
  void append(std::string_view piece) { buffer_.append(piece); }

  struct Cut {
    //! The next whole block without its empty line; none when no block ends
    //! in the buffer yet. Valid until the next call.
    std::optional<std::string_view> block;
    //! The bound was passed before a block ended.
    bool too_large = false;
  };
  Cut next();

  //! Bytes not yet handed out.
  std::size_t buffered() const { return buffer_.size() - start_; }

 private:
  std::string buffer_;
  //! Where the unread bytes begin; compacted lazily.
  std::size_t start_ = 0;
  //! Bytes after `start_` already searched for an empty line.
  std::size_t searched_ = 0;
  std::size_t limit_;
};

//! The block's "data:" values (the prefix and the white space after it
//! removed), joined with "\n"; empty when the block has none. Lines end at
//! "\n", with one "\r" before it dropped.
std::string sse_block_data(std::string_view block);
//! Whether the block holds a "data:" line at all.
bool sse_block_has_data(std::string_view block);
//! The same data without a copy when the block has one "data:" line (a view
//! into `block`); several are joined into `scratch`, which the view then
//! points into. None when the block has no "data:" line.
std::optional<std::string_view> sse_block_data(std::string_view block, std::string& scratch);

}  // namespace platform::net
