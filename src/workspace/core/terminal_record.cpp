#include "workspace/core/terminal_record.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <utility>

#include "platform/json.hpp"
#include "workspace/core/stop_plans.hpp"

namespace workspace::core {

namespace json = boost::json;

json::object terminal_view_object(TerminalInfo const& info) {
  json::object view;
  view["terminalId"] = info.terminal_id;
  view["projectId"] = info.project_id;
  view["checkoutId"] = info.checkout_id;
  view["generation"] = info.generation;
  view["phase"] = protocol::to_string(info.phase);
  view["rows"] = info.rows;
  view["cols"] = info.cols;
  return view;
}

json::object terminal_view_value(TerminalInfo const& info) {
  auto value = platform::json::sorted(terminal_view_object(info));
  return std::move(value.as_object());
}

protocol::Resource terminal_resource(TerminalInfo const& info) {
  protocol::Resource resource;
  resource.resource_id = info.terminal_id;
  resource.kind = "terminal";
  resource.generation = info.generation;
  resource.owner = std::string(kOwnerTerminal);
  resource.phase = info.phase;
  return resource;
}

void TerminalOutput::append(std::string_view bytes) {
  if (bytes.empty()) return;
  total_ += bytes.size();
  // The ring grows with what is written, doubling from a small first ring
  // up to the whole window, so that a terminal that printed little holds
  // little. Until it is whole the kept bytes fit, so it has not wrapped and
  // they sit at its start.
  constexpr std::size_t kFirstRing = 256;
  if (std::size_t const wanted = size_ + bytes.size(); wanted > ring_.size() && ring_.size() < kTerminalOutputKeep) {
    std::vector<char> bigger(std::min(kTerminalOutputKeep, std::max({wanted, 2 * ring_.size(), kFirstRing})));
    if (size_ > 0) std::memcpy(bigger.data(), ring_.data(), size_);
    ring_.swap(bigger);
  }
  std::size_t const cap = ring_.size();
  // Only the last `cap` bytes of one append can stay.
  if (bytes.size() >= cap) {
    bytes = bytes.substr(bytes.size() - cap);
    std::memcpy(ring_.data(), bytes.data(), cap);
    head_ = 0;
    size_ = cap;
    return;
  }
  std::size_t tail = (head_ + size_) % cap;
  std::size_t const first = std::min(bytes.size(), cap - tail);
  std::memcpy(ring_.data() + tail, bytes.data(), first);
  std::memcpy(ring_.data(), bytes.data() + first, bytes.size() - first);
  std::size_t const grown = size_ + bytes.size();
  if (grown > cap) {
    head_ = (head_ + (grown - cap)) % cap;
    size_ = cap;
  } else {
    size_ = grown;
  }
}

OutputSlice TerminalOutput::read_from(std::uint64_t cursor, std::size_t limit) const {
  OutputSlice slice;
  slice.start = start();
  slice.total = total_;
  std::uint64_t const from = std::max(cursor, slice.start);
  if (from >= total_) return slice;
  std::size_t const count = static_cast<std::size_t>(std::min<std::uint64_t>(limit, total_ - from));
  std::size_t const cap = ring_.size();
  std::size_t const at = (head_ + static_cast<std::size_t>(from - slice.start)) % cap;
  slice.bytes.resize(count);
  std::size_t const first = std::min(count, cap - at);
  std::memcpy(slice.bytes.data(), ring_.data() + at, first);
  std::memcpy(slice.bytes.data() + first, ring_.data(), count - first);
  return slice;
}

void TerminalOutput::drop_kept() {
  std::vector<char>().swap(ring_);
  head_ = 0;
  size_ = 0;
}

std::string terminal_request_fingerprint(std::string_view project_id, std::string_view request_id,
                                         std::uint16_t rows, std::uint16_t cols) {
  std::string out = "[";
  out += json::serialize(json::string(project_id));
  out += ",{\"requestId\":";
  out += json::serialize(json::string(request_id));
  out += ",\"rows\":" + std::to_string(rows) + ",\"cols\":" + std::to_string(cols) + "}]";
  return out;
}

bool terminal_size_valid(std::uint16_t rows, std::uint16_t cols) {
  return static_cast<std::uint16_t>(rows - 1) < 500 && static_cast<std::uint16_t>(cols - 1) < 500;
}

OperationOutcome terminal_operation_outcome(platform::Result<TerminalInfo> const& result, bool force_unknown) {
  if (result) return json::value(terminal_view_value(*result));
  std::string const& code = result.error().code;
  bool const unsure = force_unknown || code.find("unconfirmed") != std::string::npos ||
                      code.find("lost") != std::string::npos || code.find("reconcile") != std::string::npos ||
                      code == "terminal_wait_failed" || code == "terminal_stop_failed";
  if (unsure) return std::unexpected(OperationError::result_unknown(code));
  return std::unexpected(OperationError::operation_failed(code));
}

std::vector<int> session_member_pids(std::string_view listing, int session, int (*session_of)(int)) {
  std::vector<int> pids;
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::size_t i = 0;
  while (i < listing.size()) {
    while (i < listing.size() && is_space(listing[i])) ++i;
    std::size_t const begin = i;
    while (i < listing.size() && !is_space(listing[i])) ++i;
    std::string_view piece = listing.substr(begin, i - begin);
    if (piece.empty()) continue;
    bool const plus = piece.front() == '+';
    if (plus) piece.remove_prefix(1);
    // from_chars takes a leading "-" itself; "+-", "++" and a lone sign are no numbers.
    if (piece.empty() || piece.front() == '+' || (plus && piece.front() == '-')) continue;
    std::int32_t pid = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), pid);
    if (ec != std::errc() || end != piece.data() + piece.size()) continue;
    if (session_of(pid) == session) pids.push_back(pid);
  }
  return pids;
}

std::optional<StreamInput> decode_stream_input(std::string_view text) {
  auto parsed = platform::json::parse(text);
  if (!parsed) return std::nullopt;
  StreamInput out;
  std::string tag;
  if (auto const* list = parsed->if_array()) {
    if (list->empty() || !(*list)[0].is_string()) return std::nullopt;
    tag = std::string((*list)[0].get_string());
    if (tag == "input") {
      if (list->size() != 2) return std::nullopt;
      auto data = platform::json::decode<std::string>((*list)[1]);
      if (!data) return std::nullopt;
      out.data = std::move(*data);
      return out;
    }
    if (tag == "resize") {
      if (list->size() != 3) return std::nullopt;
      auto rows = platform::json::decode<std::uint16_t>((*list)[1]);
      auto cols = platform::json::decode<std::uint16_t>((*list)[2]);
      if (!rows || !cols) return std::nullopt;
      out.kind = StreamInput::Kind::resize;
      out.rows = *rows;
      out.cols = *cols;
      return out;
    }
    return std::nullopt;
  }
  auto const* object = parsed->if_object();
  if (object == nullptr) return std::nullopt;
  auto const* type = object->if_contains("type");
  if (type == nullptr || !type->is_string()) return std::nullopt;
  tag = std::string(type->get_string());
  platform::json::ObjectReader reader(*parsed, "StreamInput");
  reader.required("type", tag);
  if (tag == "input") {
    reader.required("data", out.data);
  } else if (tag == "resize") {
    out.kind = StreamInput::Kind::resize;
    reader.required("rows", out.rows).required("cols", out.cols);
  } else {
    return std::nullopt;
  }
  if (!reader.finish()) return std::nullopt;
  return out;
}

}  // namespace workspace::core
