#include "remote_debug_core/usb_frame.hpp"

#include <algorithm>

#include "remote_debug_core/utf16.hpp"

namespace remote_debug_core {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

platform::Error invalid_usb_frame(std::string details) { return platform::Error{"USB_INVALID_FRAME", 400, std::move(details)}; }

}  // namespace

platform::Result<std::string> encode_usb_frame(std::string_view text) {
  if (text.empty() || text.size() > kUsbFrameMaxLength) {
    return platform::fail(invalid_usb_frame("text length " + std::to_string(text.size()) + " outside 1.." +
                                        std::to_string(kUsbFrameMaxLength)));
  }
  auto const length = static_cast<std::uint32_t>(text.size());
  std::string frame;
  frame.reserve(4 + text.size());
  frame.push_back(static_cast<char>(length >> 24));
  frame.push_back(static_cast<char>(length >> 16));
  frame.push_back(static_cast<char>(length >> 8));
  frame.push_back(static_cast<char>(length));
  frame.append(text);
  return frame;
}

void UsbFrameDecoder::reset() {
  header_count_ = 0;
  length_ = 0;
  std::string().swap(body_);
}

UsbFrameBatch UsbFrameDecoder::push(std::string_view chunk) {
  UsbFrameBatch batch;
  while (!chunk.empty()) {
    if (header_count_ < 4) {
      std::size_t const take = std::min(4 - header_count_, chunk.size());
      // take is at most 4 - header_count_, so the copy stays inside header_; g++ 12 at -O3 loses
      // that bound through copy_n and warns of a write past the array.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#endif
      std::copy_n(chunk.begin(), take, header_.begin() + static_cast<std::ptrdiff_t>(header_count_));
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
      header_count_ += take;
      chunk.remove_prefix(take);
      if (header_count_ < 4) break;
      length_ = (std::uint32_t{header_[0]} << 24) | (std::uint32_t{header_[1]} << 16) |
                (std::uint32_t{header_[2]} << 8) | std::uint32_t{header_[3]};
      if (length_ == 0 || length_ > kUsbFrameMaxLength) {
        batch.error = invalid_usb_frame("frame length " + std::to_string(length_) + " outside 1.." +
                                    std::to_string(kUsbFrameMaxLength));
        reset();
        return batch;
      }
      // Reserved once at its final size so a large frame in small chunks is copied once.
      std::string fresh;
      fresh.reserve(length_);
      body_.swap(fresh);
    }
    std::size_t const take = std::min<std::size_t>(length_ - body_.size(), chunk.size());
    body_.append(chunk.substr(0, take));
    chunk.remove_prefix(take);
    if (body_.size() < length_) break;

    std::string text = std::move(body_);
    reset();
    if (!is_valid_utf8(text)) {
      batch.error = platform::Error{"USB_INVALID_UTF8", 400, "frame body is not UTF-8"};
      return batch;
    }
    if (text.starts_with(kByteOrderMark)) text.erase(0, kByteOrderMark.size());
    batch.texts.push_back(std::move(text));
  }
  return batch;
}

}  // namespace remote_debug_core
