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

//! The fragment texts of one message, one after another in one buffer, so
//! that a large message costs one allocation and one copy to cut up.
class FragmentTexts {
 public:
  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  std::string_view operator[](std::size_t k) const {
    std::size_t const begin = k == 0 ? 0 : ends_[k - 1];
    return std::string_view(text_).substr(begin, ends_[k] - begin);
  }
  //! Every fragment text, back to back.
  std::string const& buffer() const { return text_; }

 private:
  friend class FragmentWriter;
  std::string text_;
  std::vector<std::size_t> ends_;
};

//! The same fragment texts `split_into_fragments` writes for the UTF-16
//! units of the UTF-8 `text`. An ASCII text (every sealed envelope is) is cut
//! by bytes, with no UTF-16 copy. Fails with "RPC_FRAGMENT_INVALID_ENVELOPE"
//! for a number id that is NaN or infinite or a text that is not UTF-8.
platform::Result<FragmentTexts> split_text_into_fragments(FragmentId const& id, std::string_view text);

//! The reassembler's key of a message id: "s:" + units or "n:" + plain decimal.
std::u16string fragment_message_key(FragmentId const& id);

//! What a fragment in the form the splitters write names at its two ends
//! ({"id":<id>,"data":"…","idx":k,"total":n}, no white space): its message
//! key, idx and total (any count, 256 or more included), read without
//! reading its data, so nothing between the ends is checked or decoded. On
//! a text the full reader accepts in that form it agrees with that reader;
//! any other form gives none.
struct FragmentHead {
  std::u16string key;
  std::size_t idx = 0;
  std::size_t total = 0;
};
std::optional<FragmentHead> read_fragment_head(std::string_view fragment);

//! The opening of a message that a reassembler refused for its size at
//! `fragment` with `error` ("RPC_FRAGMENT_MESSAGE_LIMIT", or more pieces
//! announced than a message may have), when that fragment is its first
//! piece: the piece's text as UTF-8, a high surrogate cut from its pair
//! dropped. None for any other refusal or piece. Reads the piece again:
//! only the first piece of such a message pays for it.
std::optional<std::string> refused_message_opening(std::string_view fragment, platform::Error const& error);

//! Collects fragments into messages. Belongs to one task; no locks. The clock
//! is whatever the owner feeds it (milliseconds), so tests drive it by hand.
//! A piece before the last announces its message's size (the total less one
//! pieces of its length, and one unit more): a message announced over the
//! limit is refused at that piece ("RPC_FRAGMENT_MESSAGE_LIMIT"), before its
//! other bytes arrive; one announcing more than 256 pieces is refused at its
//! first as an unreadable envelope, and its message with it. A piece of a
//! message refused or complete already is known by its head
//! (`read_fragment_head`) and ignored without its data being read, so a
//! message refused at its first piece costs nothing more.
class FragmentReassembler {
 public:
  //! `message_limit_bytes` counts 2 bytes per unit of message text.
  FragmentReassembler(std::size_t message_limit_bytes, std::size_t pending_limit);

  //! Takes one fragment text at time `now_ms`. Gives the complete message,
  //! nothing (stored, or ignored as a repeat or a finished message), or one of
  //! the "RPC_FRAGMENT_*" codes.
  platform::Result<std::optional<std::u16string>> accept(std::string_view fragment, double now_ms);

  //! `accept` with the complete message as UTF-8 text: the same checks, the
  //! same limits and outcomes, except that a message whose units hold an
  //! unpaired surrogate (it has no UTF-8 form) is "RPC_FRAGMENT_INVALID_ENVELOPE".
  platform::Result<std::optional<std::string>> accept_text(std::string_view fragment, double now_ms);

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
  //! Bytes the pending messages weigh: for each, the larger of its accounted
  //! bytes and what it holds (its buffers' capacity, a buffer reserved ahead
  //! included, and the same fixed part). Never above kFragmentByteBudget.
  std::size_t held_bytes() const { return held_; }
  double clock() const { return clock_; }

 private:
  //! One piece of a pending message. An ASCII piece is joined into the
  //! message's one buffer as soon as every piece before it is there; one that
  //! arrives early waits in `early`; any other piece is held as its units in
  //! `wide` (two bytes a unit, as the budget counts), and the pieces after it
  //! stay in their slots.
  struct Slot {
    enum class State : std::uint8_t { empty, joined, early, wide };
    State state = State::empty;
    std::size_t offset = 0;
    std::size_t size = 0;
    std::string early;
    std::u16string wide;
  };

  struct Entry {
    //! The joined pieces, one byte a unit.
    std::string text;
    std::vector<Slot> slots;
    //! Pieces joined into `text`, from the first.
    std::size_t joined = 0;
    std::size_t total = 0;
    std::size_t filled = 0;
    std::size_t message_bytes = 0;
    //! Counted as if every piece were held as its units, plus `overhead`.
    std::size_t accounted = 0;
    //! The fixed part of `accounted`: slots, key and entry.
    std::size_t overhead = 0;
    //! Capacity of `text` and of every slot's buffer, in bytes.
    std::size_t buffers = 0;
    double deadline = 0;

    std::size_t held_bytes() const;
    //! What the entry weighs against the byte budget: the larger of what is
    //! counted and what is held.
    std::size_t charge() const;
  };

  //! A complete message: ASCII bytes, or its units.
  struct Whole {
    bool wide = false;
    std::string ascii;
    std::u16string units;
  };

  platform::Result<std::optional<Whole>> accept_whole(std::string_view fragment, double now_ms);
  void drop(std::unordered_map<std::u16string, Entry>::iterator found);
  //! Gives back the unused room of every buffer reserved ahead.
  void release_reservations();
  void finish_key(std::u16string const& key);
  //! Drops the pending entry (if any) and remembers the key as finished.
  platform::Error refuse(std::u16string const& key, std::string code);

  std::size_t message_limit_bytes_;
  std::size_t pending_limit_;
  std::unordered_map<std::u16string, Entry> pending_;
  std::size_t accounted_ = 0;
  //! Sum of every pending entry's charge; never above the byte budget.
  std::size_t held_ = 0;
  double clock_ = 0;
  std::unordered_set<std::u16string> finished_;
  std::deque<std::u16string> finished_order_;
};

}  // namespace remote_debug_core
