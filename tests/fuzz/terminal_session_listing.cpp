// Fuzz target: the process lister's output that a terminal's stop reads to
// find the members of its session (`session_member_pids`). The first byte
// picks the session (0 to 6); the rest is the listing. A pid's session is
// taken as the pid modulo 7, so that members and strangers both occur.
//
// Invariants: the result equals a plain reading of the listing: pieces split
// at ASCII white space, each kept when it is one optional sign and decimal
// digits whose value fits a signed 32-bit number and lies in the session, in
// listing order.
// Limits: inputs above 64 KiB are skipped (a listing of every process of a
// busy machine is smaller).
// fuzz-link: workspace_core workspace_protocol platform
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "workspace/core/terminal_record.hpp"

namespace {

int session_by_remainder(int pid) { return pid % 7; }

bool is_listing_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

//! The value of one piece, when it is a signed 32-bit decimal.
bool piece_value(std::string_view piece, int& out) {
  bool negative = false;
  if (!piece.empty() && (piece.front() == '+' || piece.front() == '-')) {
    negative = piece.front() == '-';
    piece.remove_prefix(1);
  }
  if (piece.empty()) return false;
  std::int64_t value = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
    if (value > std::int64_t{1} << 31) return false;
  }
  if (negative) value = -value;
  if (value > INT32_MAX || value < INT32_MIN) return false;
  out = static_cast<int>(value);
  return true;
}

std::vector<int> plain_reading(std::string_view listing, int session) {
  std::vector<int> pids;
  std::size_t i = 0;
  while (i < listing.size()) {
    if (is_listing_space(listing[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < listing.size() && !is_listing_space(listing[end])) ++end;
    int pid = 0;
    if (piece_value(listing.substr(i, end - i), pid) && session_by_remainder(pid) == session) pids.push_back(pid);
    i = end;
  }
  return pids;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 64 * 1024) return 0;
  int const session = data[0] % 7;
  std::string_view const listing(reinterpret_cast<char const*>(data) + 1, size - 1);
  auto const members = workspace::core::session_member_pids(listing, session, session_by_remainder);
  if (members != plain_reading(listing, session)) std::abort();
  return 0;
}
