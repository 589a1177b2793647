// RPC fragments: a JSON-RPC message text too large for one packet of a link
// is cut into pieces of 61440 UTF-16 units, each carried as
// {"id":<id>,"data":"<piece>","idx":k,"total":n}. `FragmentReassembler`
// collects pieces per message under size, count and time limits, ignores exact
// repeats, refuses inconsistent ones and hands each complete message out once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "platform/error.hpp"

namespace remote_debug_core {

//! Units of message text per fragment (0xF000).
inline constexpr std::size_t kFragmentPieceUnits = 0xF000;
//! Most pieces a message may have.
inline constexpr std::size_t kFragmentMaxPieces = 256;
//! Longest string id, in units.
inline constexpr std::size_t kFragmentMaxIdUnits = 128;
//! Largest piece, as UTF-8 bytes (each unpaired surrogate 3, each pair 4).
inline constexpr std::size_t kFragmentMaxDataBytes = 12582912;
//! Bound on the accounted bytes of all pending messages (64 MiB).
inline constexpr std::size_t kFragmentByteBudget = 67108864;
//! A message must be complete this long after its first piece.
inline constexpr double kFragmentExpiryMs = 30000;
//! Finished message keys remembered, oldest dropped first.
inline constexpr std::size_t kFragmentFinishedKeys = 1024;

//! The session runtime's reassembler: 0x1800000 bytes per message, 8 pending.
inline constexpr std::size_t kSessionFragmentMessageBytes = 0x1800000;
inline constexpr std::size_t kSessionFragmentPending = 8;
//! The cloud link's reassembler: 0x2000000 bytes per message, 32 pending.
inline constexpr std::size_t kCloudFragmentMessageBytes = 0x2000000;
inline constexpr std::size_t kCloudFragmentPending = 32;

//! A message id: a string (UTF-16 units) or a number.
using FragmentId = std::variant<std::u16string, double>;

//! Fragment texts of `text` (UTF-16 units), in order; none for an empty text.
//! A number id is written with ".0" when integral (7 -> 7.0). Fails with
//! "RPC_FRAGMENT_INVALID_ENVELOPE" for a number id that is NaN or infinite.
platform::Result<std::vector<std::string>> split_into_fragments(FragmentId const& id, std::u16string_view text);

//! The reassembler's key of a message id: "s:" + units or "n:" + plain decimal.
std::u16string fragment_message_key(FragmentId const& id);

//! Collects fragments into messages. Belongs to one task; no locks. The clock
//! is whatever the owner feeds it (milliseconds), so tests drive it by hand.
class FragmentReassembler {
 public:
  //! `message_limit_bytes` counts 2 bytes per unit of message text.
  FragmentReassembler(std::size_t message_limit_bytes, std::size_t pending_limit);

  //! Takes one fragment text at time `now_ms`. Gives the complete message,
  //! nothing (stored, or ignored as a repeat or a finished message), or one of
  //! the "RPC_FRAGMENT_*" codes.
  platform::Result<std::optional<std::u16string>> accept(std::string_view fragment, double now_ms);

  //! Moves the clock forward to `now_ms`; false (nothing changes) for a time
  //! that is not finite or lies outside 0..2^53-1.
  bool advance_clock(double now_ms);

  //! Drops every pending message whose deadline is not after the clock;
  //! gives how many.
  std::size_t expire();

  //! Forgets pending messages and finished keys; the clock stays.
  void clear();

  std::size_t pending_count() const { return pending_.size(); }
  std::size_t accounted_bytes() const { return accounted_; }
  double clock() const { return clock_; }

 private:
  struct Entry {
    std::vector<std::optional<std::u16string>> slots;
    std::size_t total = 0;
    std::size_t filled = 0;
    std::size_t message_bytes = 0;
    std::size_t accounted = 0;
    double deadline = 0;
  };

  void finish_key(std::u16string const& key);
  //! Drops the pending entry (if any) and remembers the key as finished.
  platform::Error refuse(std::u16string const& key, std::string code);

  std::size_t message_limit_bytes_;
  std::size_t pending_limit_;
  std::unordered_map<std::u16string, Entry> pending_;
  std::size_t accounted_ = 0;
  double clock_ = 0;
  std::unordered_set<std::u16string> finished_;
  std::deque<std::u16string> finished_order_;
};

}  // namespace remote_debug_core
