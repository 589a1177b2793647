#include "platform/net/sse_cut.hpp"

#include <utility>

namespace platform::net {

namespace {

//! Where the empty line that ends the first block starts (the "\n" that ends
//! the block's last line) and how many bytes the delimiter takes; searched
//! from `from`.
std::optional<std::pair<std::size_t, std::size_t>> find_block_end(std::string_view text, std::size_t from) {
  for (std::size_t at = text.find('\n', from); at != std::string_view::npos; at = text.find('\n', at + 1)) {
    if (at + 1 < text.size() && text[at + 1] == '\n') return std::pair{at, std::size_t{2}};
    if (at + 2 < text.size() && text[at + 1] == '\r' && text[at + 2] == '\n') return std::pair{at, std::size_t{3}};
  }
  return std::nullopt;
}

//! Unicode white space (the White_Space property) at the start of `text`.
std::size_t leading_space(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    auto const c = static_cast<unsigned char>(text[at]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
      ++at;
      continue;
    }
    auto const rest = text.substr(at);
    auto const starts = [&](std::string_view bytes) { return rest.starts_with(bytes); };
    if (starts("\xC2\x85") || starts("\xC2\xA0")) {
      at += 2;
      continue;
    }
    if (starts("\xE1\x9A\x80") || starts("\xE2\x80\xA8") || starts("\xE2\x80\xA9") || starts("\xE2\x80\xAF") ||
        starts("\xE2\x81\x9F") || starts("\xE3\x80\x80")) {
      at += 3;
      continue;
    }
    if (rest.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(rest[1]) == 0x80 &&
        static_cast<unsigned char>(rest[2]) >= 0x80 && static_cast<unsigned char>(rest[2]) <= 0x8A) {
      at += 3;
      continue;
    }
    break;
  }
  return at;
}

template <class Visit>
void each_data_value(std::string_view block, Visit visit) {
  while (!block.empty()) {
    auto const end = block.find('\n');
    auto line = block.substr(0, end);
    block = end == std::string_view::npos ? std::string_view() : block.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.starts_with("data:")) continue;
    auto value = line.substr(5);
    value.remove_prefix(leading_space(value));
    visit(value);
  }
}

}  // namespace

SseBlockCutter::Cut SseBlockCutter::next() {
  std::string_view const view = std::string_view(buffer_).substr(start_);
  // A delimiter may straddle the bytes searched before: look back two.
  std::size_t const from = searched_ >= 2 ? searched_ - 2 : 0;
  auto const found = find_block_end(view, from);
  if (!found) {
    searched_ = view.size();
    if (view.size() > limit_) return Cut{std::nullopt, true};
    // Compact once the handed-out bytes outweigh the waiting ones.
    if (start_ > 0 && start_ >= view.size()) {
      buffer_.erase(0, start_);
      start_ = 0;
    }
    return Cut{};
  }
  if (found->first > limit_) return Cut{std::nullopt, true};
  std::string_view block = view.substr(0, found->first);
  if (!block.empty() && block.back() == '\r') block.remove_suffix(1);
  start_ += found->first + found->second;
  searched_ = 0;
  return Cut{block, false};
}

std::string sse_block_data(std::string_view block) {
  std::string data;
  bool first = true;
  each_data_value(block, [&](std::string_view value) {
    if (!first) data += '\n';
    data += value;
    first = false;
  });
  return data;
}

std::optional<std::string_view> sse_block_data(std::string_view block, std::string& scratch) {
  std::optional<std::string_view> only;
  bool several = false;
  each_data_value(block, [&](std::string_view value) {
    if (only) several = true;
    only = value;
  });
  if (!several) return only;
  scratch = sse_block_data(block);
  return std::string_view(scratch);
}

bool sse_block_has_data(std::string_view block) {
  bool found = false;
  each_data_value(block, [&](std::string_view) { found = true; });
  return found;
}

}  // namespace platform::net
