// The USB stream frame: a 32-bit big-endian length L (1 to 23069696) and then
// L bytes of UTF-8 text. USB links have no message boundaries of their own;
// the writer makes one frame per text and `UsbFrameDecoder` turns a stream
// arriving in arbitrary chunks back into texts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace remote_debug_core {

//! Largest text a frame carries (0x1600400 bytes).
inline constexpr std::uint32_t kUsbFrameMaxLength = 0x1600400;

//! Length header and text bytes in one buffer; "USB_INVALID_FRAME" when the
//! text is empty or longer than `kUsbFrameMaxLength`.
platform::Result<std::string> encode_usb_frame(std::string_view text);

//! What one chunk produced: the texts it completed, in stream order, and the
//! error that stopped it, if any (texts completed before the error are kept).
struct UsbFrameBatch {
  std::vector<std::string> texts;
  std::optional<platform::Error> error;
};

//! Reassembles frames from a byte stream. Belongs to the task that reads the
//! link; not shared.
class UsbFrameDecoder {
 public:
  //! Feeds a chunk of any length. On "USB_INVALID_FRAME" (length 0 or too
  //! large) or "USB_INVALID_UTF8" the decoder starts over and the rest of the
  //! chunk is dropped; the next chunk begins a new header. One leading UTF-8
  //! byte-order mark is removed from each text.
  UsbFrameBatch push(std::string_view chunk);

  //! True while part of a header or body is held.
  bool mid_frame() const { return header_count_ > 0; }

 private:
  void reset();

  std::array<unsigned char, 4> header_{};
  std::size_t header_count_ = 0;
  std::uint32_t length_ = 0;
  std::string body_;
};

}  // namespace remote_debug_core
