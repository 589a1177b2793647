#include "remote_debug_core/fragments.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "remote_debug_core/utf16.hpp"
#include "support/text.hpp"

namespace remote_debug_core {
namespace {

std::u16string ascii(std::string_view text) { return std::u16string(text.begin(), text.end()); }

std::string fragment(std::string_view id_json, std::string_view data, int idx, int total) {
  return "{\"id\":" + std::string(id_json) + ",\"data\":\"" + std::string(data) + "\",\"idx\":" +
         std::to_string(idx) + ",\"total\":" + std::to_string(total) + "}";
}

// Outcome of one accept as text: the message, "-" for nothing, or the code.
std::string outcome(platform::Result<std::optional<std::u16string>> const& result) {
  if (!result) return result.error().code;
  if (!*result) return "-";
  return std::string((*result)->begin(), (*result)->end());
}

// ---- splitting ---------------------------------------------------------------

TEST(SplitIntoFragments, NumberIdKeepsFractionAndSingleFragmentCompletes) {
  auto fragments = split_into_fragments(7.0, ascii(R"({"id":7,"method":"Runtime.enable"})"));
  ASSERT_TRUE(fragments.has_value());
  ASSERT_EQ(fragments->size(), 1u);
  EXPECT_EQ((*fragments)[0], R"({"id":7.0,"data":"{\"id\":7,\"method\":\"Runtime.enable\"}","idx":1,"total":1})");
  EXPECT_EQ(fragment_message_key(7.0), u"n:7");

  FragmentReassembler reassembler(kSessionFragmentMessageBytes, kSessionFragmentPending);
  EXPECT_EQ(outcome(reassembler.accept((*fragments)[0], 0)), R"({"id":7,"method":"Runtime.enable"})");
}

TEST(SplitIntoFragments, StringIdAndKeysOfBothKinds) {
  auto fragments = split_into_fragments(u"host-1", u"ping");
  ASSERT_TRUE(fragments.has_value());
  EXPECT_EQ(*fragments, std::vector<std::string>{R"({"id":"host-1","data":"ping","idx":1,"total":1})"});
  EXPECT_EQ(fragment_message_key(u"host-1"), u"s:host-1");
  // A string id and a number id with the same characters are different messages.
  EXPECT_NE(fragment_message_key(u"7"), fragment_message_key(7.0));
  EXPECT_EQ(fragment_message_key(1e21), u"n:1000000000000000000000");
  EXPECT_EQ(fragment_message_key(-2.5), u"n:-2.5");
}

struct PieceCountCase {
  std::size_t units;
  std::size_t pieces;
  std::size_t last_piece_units;
};

class SplitPieceCounts : public testing::TestWithParam<PieceCountCase> {};

TEST_P(SplitPieceCounts, CutsEvery61440Units) {
  auto const& c = GetParam();
  auto fragments = split_into_fragments(u"m", std::u16string(c.units, u'a'));
  ASSERT_TRUE(fragments.has_value());
  ASSERT_EQ(fragments->size(), c.pieces);
  if (c.pieces == 0) return;
  std::string const tail = ",\"idx\":" + std::to_string(c.pieces) + ",\"total\":" + std::to_string(c.pieces) + "}";
  EXPECT_EQ(fragments->back(), "{\"id\":\"m\",\"data\":\"" + std::string(c.last_piece_units, 'a') + "\"" + tail);
}

INSTANTIATE_TEST_SUITE_P(Table, SplitPieceCounts,
                         testing::Values(PieceCountCase{0, 0, 0}, PieceCountCase{1, 1, 1},
                                         PieceCountCase{61440, 1, 61440}, PieceCountCase{61441, 2, 1},
                                         PieceCountCase{3 * 61440, 3, 61440}));

TEST(SplitIntoFragments, SurrogatePairCutAtBoundaryTravelsAsEscapesAndReassembles) {
  std::u16string text(61439, u'a');
  text += u"\xD83D\xDE00";
  auto fragments = split_into_fragments(u"m1", text);
  ASSERT_TRUE(fragments.has_value());
  ASSERT_EQ(fragments->size(), 2u);
  EXPECT_EQ((*fragments)[0].size(), 61484u);
  EXPECT_TRUE((*fragments)[0].ends_with(R"(aaaa\ud83d","idx":1,"total":2})"));
  EXPECT_EQ((*fragments)[1], R"({"id":"m1","data":"\ude00","idx":2,"total":2})");

  FragmentReassembler reassembler(kSessionFragmentMessageBytes, kSessionFragmentPending);
  auto first = reassembler.accept((*fragments)[0], 0);
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->has_value());
  auto whole = reassembler.accept((*fragments)[1], 0);
  ASSERT_TRUE(whole.has_value() && whole->has_value());
  EXPECT_EQ(**whole, text);
}

TEST(SplitIntoFragments, NonFiniteNumberIdIsRefused) {
  for (double id : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    auto fragments = split_into_fragments(id, u"x");
    ASSERT_FALSE(fragments.has_value());
    EXPECT_EQ(fragments.error().code, "RPC_FRAGMENT_INVALID_ENVELOPE");
  }
}

// ---- splitting UTF-8 text into one buffer -------------------------------------

struct TextSplitCase {
  std::string name;
  std::string text;
};

class SplitTextLikeUnits : public testing::TestWithParam<TextSplitCase> {};

// The one-buffer split of UTF-8 writes exactly the texts the split of its
// UTF-16 units writes, and they reassemble to the text.
TEST_P(SplitTextLikeUnits, SameFragmentsAndBackAgain) {
  std::string const& text = GetParam().text;
  auto units = utf8_to_utf16(text);
  ASSERT_TRUE(units.has_value());
  for (FragmentId const& id : {FragmentId(7.0), FragmentId(std::u16string(u"m\"\u00e9"))}) {
    auto expected = split_into_fragments(id, *units);
    auto texts = split_text_into_fragments(id, text);
    ASSERT_TRUE(expected.has_value() && texts.has_value());
    ASSERT_EQ(texts->size(), expected->size());
    std::string joined;
    for (std::size_t k = 0; k < texts->size(); ++k) {
      EXPECT_EQ((*texts)[k], (*expected)[k]) << "fragment " << k;
      joined += (*texts)[k];
    }
    EXPECT_EQ(texts->buffer(), joined);

    FragmentReassembler reassembler(kSessionFragmentMessageBytes, kSessionFragmentPending);
    std::optional<std::string> whole;
    for (std::size_t k = texts->size(); k-- > 0;) {  // last piece first
      auto accepted = reassembler.accept_text((*texts)[k], 0);
      ASSERT_TRUE(accepted.has_value()) << accepted.error().code;
      if (*accepted) whole = **accepted;
    }
    if (text.empty()) continue;
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(*whole, text);
  }
}

std::string ascii_with_escapes() {
  std::string text = "a\"b\\c/\x7f";
  for (char c = 0; c < 0x20; ++c) text.push_back(c);
  return text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, SplitTextLikeUnits,
    testing::Values(TextSplitCase{"Empty", ""}, TextSplitCase{"Escapes", ascii_with_escapes()},
                    TextSplitCase{"OnePieceExactly", std::string(61440, 'q')},
                    TextSplitCase{"QuotesAcrossPieces", std::string(61439, 'q') + "\"\"" + std::string(61440, 'r')},
                    TextSplitCase{"ThreePiecesAndSome", std::string(3 * 61440 + 5, 'e')},
                    TextSplitCase{"TwoAndThreeByteCharacters", std::string(61439, 'a') + "\xc3\xa9\xe2\x82\xac" + "z"},
                    TextSplitCase{"PairCutAtTheBoundary", std::string(61439, 'a') + "\xf0\x9f\x98\x80" + "tail"}),
    [](auto const& info) { return info.param.name; });

TEST(SplitTextIntoFragments, RefusesTextThatIsNotUtf8AndNonFiniteIds) {
  auto broken = split_text_into_fragments(u"m", "ab\xff");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().code, "RPC_FRAGMENT_INVALID_ENVELOPE");
  auto infinite = split_text_into_fragments(std::numeric_limits<double>::infinity(), "x");
  ASSERT_FALSE(infinite.has_value());
  EXPECT_EQ(infinite.error().code, "RPC_FRAGMENT_INVALID_ENVELOPE");
}

// ---- reassembling ------------------------------------------------------------

TEST(FragmentReassembler, OutOfOrderRepeatsAndFinishedKeys) {
  FragmentReassembler reassembler(kSessionFragmentMessageBytes, kSessionFragmentPending);
  EXPECT_EQ(outcome(reassembler.accept(fragment("1", "C", 3, 3), 0)), "-");
  EXPECT_EQ(outcome(reassembler.accept(fragment("1", "A", 1, 3), 0)), "-");
  EXPECT_EQ(outcome(reassembler.accept(fragment("1", "A", 1, 3), 0)), "-");  // exact repeat ignored
  EXPECT_EQ(reassembler.pending_count(), 1u);
  EXPECT_EQ(outcome(reassembler.accept(fragment("1", "B", 2, 3), 0)), "ABC");
  EXPECT_EQ(reassembler.pending_count(), 0u);
  EXPECT_EQ(reassembler.accounted_bytes(), 0u);
  // Finished: any later piece of that id is ignored.
  EXPECT_EQ(outcome(reassembler.accept(fragment("1", "B", 2, 3), 0)), "-");
  EXPECT_EQ(outcome(reassembler.accept(fragment("1", "whole", 1, 1), 0)), "-");
  // The string id "1" is another message.
  EXPECT_EQ(outcome(reassembler.accept(fragment("\"1\"", "s", 1, 1), 0)), "s");
}

TEST(FragmentReassembler, AccountsBytesPerEntry) {
  FragmentReassembler reassembler(kSessionFragmentMessageBytes, kSessionFragmentPending);
  EXPECT_EQ(outcome(reassembler.accept(fragment("\"ab\"", "xyz", 1, 3), 0)), "-");
  // 24 x 3 pieces + 2 x 4 key units ("s:ab") + 128 + (2 x 3 + 2)
  EXPECT_EQ(reassembler.accounted_bytes(), 72u + 8u + 128u + 8u);
}

struct TextPiecesCase {
  std::string name;
  std::vector<std::string> fragments;
  //! The message as UTF-8, or the code of accept_text.
  std::string text;
};

class AcceptTextPieces : public testing::TestWithParam<TextPiecesCase> {};

// Pieces with escapes, in any order and with repeats: accept_text gives the
// UTF-8 of the units accept gives, or refuses what has no UTF-8 form.
TEST_P(AcceptTextPieces, SameMessageAsUnits) {
  auto const& c = GetParam();
  FragmentReassembler as_units(kSessionFragmentMessageBytes, kSessionFragmentPending);
  FragmentReassembler as_text(kSessionFragmentMessageBytes, kSessionFragmentPending);
  std::optional<std::u16string> units;
  platform::Result<std::optional<std::string>> last = std::optional<std::string>{};
  for (auto const& text : c.fragments) {
    auto whole = as_units.accept(text, 0);
    ASSERT_TRUE(whole.has_value());
    if (*whole) units = **whole;
    last = as_text.accept_text(text, 0);
    if (!last) break;
  }
  ASSERT_TRUE(units.has_value());
  if (!last) {
    EXPECT_EQ(last.error().code, c.text);
    EXPECT_FALSE(utf16_to_utf8(*units).has_value());
    return;
  }
  ASSERT_TRUE(last->has_value());
  EXPECT_EQ(**last, c.text);
  EXPECT_EQ(utf16_to_utf8(*units), c.text);
  EXPECT_EQ(as_text.pending_count(), 0u);
  EXPECT_EQ(as_text.accounted_bytes(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AcceptTextPieces,
    testing::Values(
        TextPiecesCase{"EscapesOfEveryKind",
                       {fragment("1", R"(\"\\\/\b\f\n\r\t\u00e9\u20ac)", 1, 2), fragment("1", R"(\ud83d\ude00!)", 2, 2)},
                       "\"\\/\b\f\n\r\t\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80!"},
        TextPiecesCase{"PairEscapedAcrossPiecesOutOfOrder",
                       {fragment("1", R"(\ude00z)", 2, 2), fragment("1", R"(a\ud83d)", 1, 2)},
                       "a\xf0\x9f\x98\x80z"},
        TextPiecesCase{"RepeatsOfEarlyAndJoinedPieces",
                       {fragment("1", "c", 3, 3), fragment("1", "c", 3, 3), fragment("1", "a\xc3\xa9", 1, 3),
                        fragment("1", "a\xc3\xa9", 1, 3), fragment("1", R"(\u0062)", 2, 3)},
                       "a\xc3\xa9" "bc"},
        TextPiecesCase{"ArrayForm", {R"([1,"x\u00e9",2,2])", R"([1,"y",1,2])"}, "yx\xc3\xa9"},
        TextPiecesCase{"LoneHighSurrogate", {fragment("1", R"(a\ud83d)", 1, 2), fragment("1", "b", 2, 2)},
                       "RPC_FRAGMENT_INVALID_ENVELOPE"},
        TextPiecesCase{"LoneLowSurrogateAlone", {fragment("1", R"(\udc00)", 1, 1)}, "RPC_FRAGMENT_INVALID_ENVELOPE"}),
    [](auto const& info) { return info.param.name; });

// Hostile senders on the cloud link's reassembler: 32 messages, each
// announcing 256 pieces of 61440 units (its first piece asks for a buffer of
// that size) and sending pieces round the messages until the budget is
// reached. The pending messages never hold more than the byte budget, and a
// piece is refused exactly when the counted bytes (two a unit, as ever) would
// pass it: never because of how pieces are held.
struct HostileCase {
  std::string name;
  //! The data text of every piece (61440 units).
  std::string data;
  bool backwards = false;
};

class ReassemblerMemoryBound : public testing::TestWithParam<HostileCase> {};

TEST_P(ReassemblerMemoryBound, HeldBytesStayWithinTheBudget) {
  auto const& c = GetParam();
  FragmentReassembler reassembler(kCloudFragmentMessageBytes, kCloudFragmentPending);
  std::size_t const piece_bytes = 2 * kFragmentPieceUnits + 2;
  std::vector<std::size_t> counted(kCloudFragmentPending + 1, 0);
  std::vector<bool> refused(kCloudFragmentPending + 1, false);
  std::size_t total = 0;
  std::size_t refusals = 0;
  for (int round = 1; round <= 24; ++round) {
    int const idx = c.backwards ? 257 - round : round;
    for (std::size_t id = 1; id <= kCloudFragmentPending; ++id) {
      std::string const name = std::to_string(id);
      auto const result = reassembler.accept(fragment(name, c.data, idx, 256), 0);
      if (refused[id]) {
        EXPECT_EQ(outcome(result), "-");  // a refused message is finished
        continue;
      }
      std::size_t const adds = (counted[id] == 0 ? 24 * 256 + 2 * (2 + name.size()) + 128 : 0) + piece_bytes;
      if (total + adds > kFragmentByteBudget) {
        EXPECT_EQ(outcome(result), "RPC_FRAGMENT_BYTE_LIMIT") << "message " << id << " round " << round;
        total -= counted[id];
        refused[id] = true;
        ++refusals;
      } else {
        EXPECT_EQ(outcome(result), "-") << "message " << id << " round " << round;
        counted[id] += adds;
        total += adds;
      }
      ASSERT_EQ(reassembler.accounted_bytes(), total);
      ASSERT_LE(reassembler.held_bytes(), kFragmentByteBudget) << "message " << id << " round " << round;
    }
  }
  EXPECT_GT(refusals, 0u);
}

std::string repeated(std::string_view unit, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += unit;
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReassemblerMemoryBound,
    testing::Values(HostileCase{"AsciiInOrder", std::string(kFragmentPieceUnits, 'a')},
                    HostileCase{"AsciiBackwards", std::string(kFragmentPieceUnits, 'a'), true},
                    HostileCase{"ThreeByteCharacters", repeated("\xe4\xb8\x80", kFragmentPieceUnits)},
                    HostileCase{"EscapedLoneSurrogates", repeated(R"(\ud800)", kFragmentPieceUnits), true}),
    [](auto const& info) { return info.param.name; });

struct RefusalCase {
  std::string name;
  std::vector<std::string> fragments;
  std::vector<std::string> outcomes;
};

class FragmentRefusals : public testing::TestWithParam<RefusalCase> {};

TEST_P(FragmentRefusals, RefuseThenIgnore) {
  auto const& c = GetParam();
  FragmentReassembler reassembler(64, 2);  // 32 units per message, 2 pending
  ASSERT_EQ(c.fragments.size(), c.outcomes.size());
  for (std::size_t i = 0; i < c.fragments.size(); ++i) {
    EXPECT_EQ(outcome(reassembler.accept(c.fragments[i], 0)), c.outcomes[i]) << "fragment " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, FragmentRefusals,
    testing::Values(
        RefusalCase{"TotalChanged",
                    {fragment("1", "a", 1, 3), fragment("1", "b", 2, 2), fragment("1", "c", 3, 3)},
                    {"-", "RPC_FRAGMENT_TOTAL_CHANGED", "-"}},
        RefusalCase{"ConflictingDuplicate",
                    {fragment("1", "a", 1, 2), fragment("1", "z", 1, 2), fragment("1", "b", 2, 2)},
                    {"-", "RPC_FRAGMENT_CONFLICTING_DUPLICATE", "-"}},
        RefusalCase{"ConflictingEarlyDuplicate",
                    {fragment("1", "b", 2, 2), fragment("1", "z", 2, 2), fragment("1", "a", 1, 2)},
                    {"-", "RPC_FRAGMENT_CONFLICTING_DUPLICATE", "-"}},
        RefusalCase{"PieceAboveMessageLimit",
                    {fragment("1", std::string(33, 'a'), 1, 1), fragment("1", "a", 1, 1)},
                    {"RPC_FRAGMENT_MESSAGE_LIMIT", "-"}},
        RefusalCase{"PieceExactlyAtLimit", {fragment("1", std::string(32, 'a'), 1, 1)}, {std::string(32, 'a')}},
        RefusalCase{"MessageAboveLimit",
                    {fragment("1", std::string(20, 'a'), 1, 2), fragment("1", std::string(13, 'b'), 2, 2)},
                    {"-", "RPC_FRAGMENT_MESSAGE_LIMIT"}},
        // A piece before the last announces the message: three more of its
        // length at least (total 4) is 34 units here, and 31 fits.
        RefusalCase{"AnnouncedAboveLimit",
                    {fragment("1", std::string(11, 'a'), 1, 4), fragment("1", std::string(11, 'a'), 2, 4)},
                    {"RPC_FRAGMENT_MESSAGE_LIMIT", "-"}},
        RefusalCase{"AnnouncedWithinLimit",
                    {fragment("1", std::string(10, 'a'), 1, 4), fragment("1", std::string(10, 'a'), 2, 4),
                     fragment("1", std::string(10, 'a'), 3, 4), fragment("1", "b", 4, 4)},
                    {"-", "-", "-", std::string(30, 'a') + "b"}},
        RefusalCase{"PendingLimit",
                    {fragment("1", "a", 1, 2), fragment("2", "a", 1, 2), fragment("3", "a", 1, 2),
                     fragment("3", "b", 2, 2), fragment("1", "b", 2, 2)},
                    {"-", "-", "RPC_FRAGMENT_PENDING_LIMIT", "-", "ab"}},
        RefusalCase{"NumericKeyTooLong",
                    {fragment("1e200", "a", 1, 1), fragment("1e157", "a", 1, 1)},
                    {"RPC_FRAGMENT_INVALID_ID", "a"}}),
    [](auto const& info) { return info.param.name; });

TEST(FragmentReassembler, NinthPendingMessageOfTheSessionReassembler) {
  FragmentReassembler reassembler(kSessionFragmentMessageBytes, kSessionFragmentPending);
  for (int id = 1; id <= 8; ++id) {
    EXPECT_EQ(outcome(reassembler.accept(fragment(std::to_string(id), "a", 1, 2), 0)), "-");
  }
  EXPECT_EQ(outcome(reassembler.accept(fragment("9", "a", 1, 2), 0)), "RPC_FRAGMENT_PENDING_LIMIT");
  EXPECT_EQ(reassembler.pending_count(), 8u);
}

struct EnvelopeCase {
  std::string name;
  std::string text;
};

class FragmentEnvelopes : public testing::TestWithParam<EnvelopeCase> {};

TEST_P(FragmentEnvelopes, UnreadableFragmentsChangeNothing) {
  FragmentReassembler reassembler(kSessionFragmentMessageBytes, kSessionFragmentPending);
  ASSERT_EQ(outcome(reassembler.accept(fragment("1", "a", 1, 2), 5)), "-");
  std::size_t const accounted = reassembler.accounted_bytes();
  EXPECT_EQ(outcome(reassembler.accept(GetParam().text, 100000)), "RPC_FRAGMENT_INVALID_ENVELOPE");
  EXPECT_EQ(reassembler.clock(), 5);  // not advanced, nothing expired
  EXPECT_EQ(reassembler.pending_count(), 1u);
  EXPECT_EQ(reassembler.accounted_bytes(), accounted);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FragmentEnvelopes,
    testing::Values(EnvelopeCase{"IdxZero", fragment("1", "a", 0, 2)},
                    EnvelopeCase{"IdxFraction", R"({"id":1,"data":"a","idx":1.5,"total":2})"},
                    EnvelopeCase{"TotalTooLarge", fragment("1", "a", 1, 257)},
                    EnvelopeCase{"IdxAboveTotal", fragment("1", "a", 3, 2)},
                    EnvelopeCase{"MissingTotal", R"({"id":1,"data":"a","idx":1})"},
                    EnvelopeCase{"RepeatedMember", R"({"id":1,"data":"a","idx":1,"idx":1,"total":1})"},
                    EnvelopeCase{"DataNotString", R"({"id":1,"data":5,"idx":1,"total":1})"},
                    EnvelopeCase{"IdObject", R"({"id":{},"data":"a","idx":1,"total":1})"},
                    EnvelopeCase{"IdInfinite", fragment("1e400", "a", 1, 1)},
                    EnvelopeCase{"IdTooLong", fragment(test_support::cat("\"", std::string(129, 'i'), "\""), "a", 1, 1)},
                    EnvelopeCase{"ArrayOfThree", R"([1,"a",1])"}, EnvelopeCase{"NotJson", "{"},
                    EnvelopeCase{"TooDeep", R"({"id":1,"data":"a","idx":1,"total":1,"x":)" +
                                                std::string(128, '[') + std::string(128, ']') + "}"}),
    [](auto const& info) { return info.param.name; });

TEST(FragmentReassembler, ReaderAcceptsAnyOrderArraysAndUnknownMembers) {
  FragmentReassembler reassembler(kSessionFragmentMessageBytes, kSessionFragmentPending);
  EXPECT_EQ(outcome(reassembler.accept(R"({"total":2,"x":[{"y":1}],"idx":2,"data":"b","id":"q"})", 0)), "-");
  EXPECT_EQ(outcome(reassembler.accept(R"(["q","a",1.0,2])", 0)), "ab");
  EXPECT_EQ(outcome(reassembler.accept(
                fragment(test_support::cat("\"", std::string(128, 'i'), "\""), "ok", 1, 1) + std::string(127, ' '), 0)),
            "ok");
}

TEST(FragmentReassembler, TimeIsCheckedAndExpiryDropsLateMessages) {
  FragmentReassembler reassembler(kSessionFragmentMessageBytes, kSessionFragmentPending);
  for (double bad : {-1.0, std::numeric_limits<double>::quiet_NaN(), 9007199254740992.0,
                     std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(outcome(reassembler.accept(fragment("1", "a", 1, 1), bad)), "RPC_FRAGMENT_INVALID_TIME");
    EXPECT_FALSE(reassembler.advance_clock(bad));
  }
  EXPECT_EQ(reassembler.clock(), 0);

  EXPECT_EQ(outcome(reassembler.accept(fragment("1", "a", 1, 2), 1000)), "-");
  EXPECT_EQ(outcome(reassembler.accept(fragment("2", "a", 1, 2), 20000)), "-");
  EXPECT_TRUE(reassembler.advance_clock(30999));
  EXPECT_EQ(reassembler.expire(), 0u);
  EXPECT_TRUE(reassembler.advance_clock(500));  // never goes back
  EXPECT_EQ(reassembler.clock(), 30999);
  // At 31000 the first message's deadline has come; accepting expires it
  // first, so its second piece finds a finished key.
  EXPECT_EQ(outcome(reassembler.accept(fragment("1", "b", 2, 2), 31000)), "-");
  EXPECT_EQ(reassembler.pending_count(), 1u);
  EXPECT_EQ(outcome(reassembler.accept(fragment("2", "b", 2, 2), 31000)), "ab");
}

TEST(FragmentReassembler, FinishedKeysAreForgottenOldestFirst) {
  FragmentReassembler reassembler(kSessionFragmentMessageBytes, kSessionFragmentPending);
  for (int id = 0; id < 1024; ++id) {
    ASSERT_EQ(outcome(reassembler.accept(fragment(std::to_string(id), "m", 1, 1), 0)), "m");
  }
  EXPECT_EQ(outcome(reassembler.accept(fragment("0", "m", 1, 1), 0)), "-");  // still remembered
  EXPECT_EQ(outcome(reassembler.accept(fragment("1024", "m", 1, 1), 0)), "m");  // pushes out id 0
  EXPECT_EQ(outcome(reassembler.accept(fragment("1", "m", 1, 1), 0)), "-");
  EXPECT_EQ(outcome(reassembler.accept(fragment("0", "again", 1, 1), 0)), "again");
}

TEST(FragmentReassembler, ClearForgetsEverythingButTheClock) {
  FragmentReassembler reassembler(kSessionFragmentMessageBytes, kSessionFragmentPending);
  EXPECT_EQ(outcome(reassembler.accept(fragment("1", "a", 1, 1), 700)), "a");
  EXPECT_EQ(outcome(reassembler.accept(fragment("2", "a", 1, 2), 700)), "-");
  reassembler.clear();
  EXPECT_EQ(reassembler.pending_count(), 0u);
  EXPECT_EQ(reassembler.accounted_bytes(), 0u);
  EXPECT_EQ(reassembler.clock(), 700);
  EXPECT_EQ(outcome(reassembler.accept(fragment("1", "a", 1, 1), 700)), "a");
  EXPECT_EQ(outcome(reassembler.accept(fragment("2", "b", 2, 2), 700)), "-");  // a fresh entry
}

TEST(FragmentReassembler, AllPendingMessagesShareSixtyFourMebibytes) {
  FragmentReassembler reassembler(kSessionFragmentMessageBytes, kSessionFragmentPending);
  // 12582911 units, 25165822 bytes each: with a last piece of one unit, the
  // most a two-piece message of this reassembler can announce.
  std::string const piece(kFragmentMaxDataBytes - 1, 'x');
  EXPECT_EQ(outcome(reassembler.accept(fragment("\"a\"", piece, 1, 2), 0)), "-");
  EXPECT_EQ(outcome(reassembler.accept(fragment("\"b\"", piece, 1, 2), 0)), "-");
  EXPECT_EQ(outcome(reassembler.accept(fragment("\"c\"", piece, 1, 2), 0)), "RPC_FRAGMENT_BYTE_LIMIT");
  EXPECT_EQ(reassembler.pending_count(), 2u);
  EXPECT_EQ(reassembler.accounted_bytes(), 2u * (48 + 6 + 128 + 25165822 + 2));
  // Data one byte above 12 MiB as UTF-8 is not a readable fragment at all.
  EXPECT_EQ(outcome(reassembler.accept(fragment("\"d\"", piece + "xx", 1, 2), 0)), "RPC_FRAGMENT_INVALID_ENVELOPE");
}

// The session's limit is 12582912 units: a message of 206 pieces cut to the
// usual length (61440 units) announces more at its first piece and is
// refused there, holding nothing; one of 205 pieces is taken.
TEST(FragmentReassembler, AMessageAnnouncedOverTheLimitIsRefusedAtItsFirstPiece) {
  FragmentReassembler reassembler(kSessionFragmentMessageBytes, kSessionFragmentPending);
  std::string const piece(kFragmentPieceUnits, 'x');
  EXPECT_EQ(outcome(reassembler.accept(fragment("\"big\"", piece, 1, 206), 0)), "RPC_FRAGMENT_MESSAGE_LIMIT");
  EXPECT_EQ(reassembler.pending_count(), 0u);
  EXPECT_EQ(reassembler.held_bytes(), 0u);
  EXPECT_EQ(outcome(reassembler.accept(fragment("\"big\"", piece, 2, 206), 0)), "-") << "the rest is ignored";
  EXPECT_EQ(reassembler.pending_count(), 0u);
  EXPECT_EQ(outcome(reassembler.accept(fragment("\"fits\"", piece, 1, 205), 0)), "-");
  EXPECT_EQ(reassembler.pending_count(), 1u);
}

// ---- a message refused at its first piece ----------------------------------------

TEST(FragmentHeads, ReadFromTheEndsOfTheSplittersForm) {
  // The splitters' own pieces: the head agrees with what they wrote, however
  // the data ends (a quote, a backslash, a surrogate escape).
  std::string const text = std::string(kFragmentPieceUnits - 1, 'a') + "\\" + std::string(kFragmentPieceUnits - 1, 'b') +
                           "\"" + "c";
  for (FragmentId const& id : {FragmentId(u"f1"), FragmentId(7.0), FragmentId(u"q\"\\")}) {
    auto const pieces = split_text_into_fragments(id, text);
    ASSERT_TRUE(pieces.has_value());
    ASSERT_EQ(pieces->size(), 3u);
    for (std::size_t k = 0; k < pieces->size(); ++k) {
      auto const head = read_fragment_head((*pieces)[k]);
      ASSERT_TRUE(head.has_value()) << k;
      EXPECT_EQ(head->key, fragment_message_key(id)) << k;
      EXPECT_EQ(head->idx, k + 1);
      EXPECT_EQ(head->total, 3u);
    }
  }
  auto const lone = split_into_fragments(u"s", std::u16string(1, u'\xd800'));
  ASSERT_TRUE(lone.has_value());
  auto const lone_head = read_fragment_head(lone->front());
  ASSERT_TRUE(lone_head.has_value());
  EXPECT_EQ(lone_head->key, u"s:s");

  struct Case {
    std::string text;
    std::optional<std::size_t> total;
  };
  for (auto const& c : std::vector<Case>{
           {fragment("1", "a", 1, 300), 300},
           {fragment("\"x\"", "", 2, 2), 2},
           {fragment("1", R"(a\\)", 1, 2), 2},
           // Not the splitters' form: read by the reader alone.
           {R"({"id":1,"data":"a\","idx":1,"total":2})", std::nullopt},
           {R"({"data":"a","id":1,"idx":1,"total":2})", std::nullopt},
           {fragment("1", "a", 1, 2) + " ", std::nullopt},
           {R"(["q","a",1,2])", std::nullopt},
           {R"({"id":1,"data":"a","idx":01,"total":2})", std::nullopt},
           {R"({"id":1,"data":"a","idx":1,"total":-2})", std::nullopt},
           {fragment("1", "a", 3, 2), std::nullopt},
           {fragment("tru", "a", 1, 2), std::nullopt},
           {fragment("1e200", "a", 1, 2), std::nullopt},
           {fragment(test_support::cat("\"", std::string(129, 'i'), "\""), "a", 1, 2), std::nullopt},
       }) {
    auto const head = read_fragment_head(c.text);
    EXPECT_EQ(head ? std::optional<std::size_t>(head->total) : std::nullopt, c.total) << c.text;
  }
}

// However the message is refused, its later pieces are ignored without
// being read: pieces whose data no reader accepts give nothing, where the
// same piece of a message still open is refused as unreadable.
TEST(FragmentReassembler, LaterPiecesOfARefusedMessageAreNotRead) {
  std::string const broken_data = "\\q\x01 not a JSON string";
  struct Case {
    std::string name;
    std::string first;
    std::string code;
    int total;
  };
  std::string const piece(kFragmentPieceUnits, 'x');
  for (auto const& c : std::vector<Case>{
           {"announced over the limit", fragment("\"big\"", piece, 1, 206), "RPC_FRAGMENT_MESSAGE_LIMIT", 206},
           {"more pieces than a message may have", fragment("\"big\"", "a", 1, 300), "RPC_FRAGMENT_INVALID_ENVELOPE",
            300},
           {"a number id", fragment("8", "a", 1, 900), "RPC_FRAGMENT_INVALID_ENVELOPE", 900},
       }) {
    FragmentReassembler reassembler(kSessionFragmentMessageBytes, kSessionFragmentPending);
    EXPECT_EQ(outcome(reassembler.accept(c.first, 5)), c.code) << c.name;
    EXPECT_EQ(reassembler.pending_count(), 0u) << c.name;
    std::string const id = c.first.substr(6, c.first.find(',') - 6);
    for (int idx : {2, c.total}) {
      EXPECT_EQ(outcome(reassembler.accept(fragment(id, broken_data, idx, c.total), 10)), "-") << c.name << " " << idx;
    }
    EXPECT_EQ(outcome(reassembler.accept(fragment("\"open\"", "a", 1, 2), 10)), "-") << c.name;
    EXPECT_EQ(outcome(reassembler.accept(fragment("\"open\"", broken_data, 2, 2), 10)), "RPC_FRAGMENT_INVALID_ENVELOPE")
        << c.name;
  }
}

// A piece announcing more than 256 pieces for a message already open is
// unreadable and changes nothing, as any unreadable piece: the message goes on.
TEST(FragmentReassembler, TooManyPiecesForAnOpenMessageChangeNothing) {
  FragmentReassembler reassembler(kSessionFragmentMessageBytes, kSessionFragmentPending);
  ASSERT_EQ(outcome(reassembler.accept(fragment("1", "a", 1, 2), 5)), "-");
  EXPECT_EQ(outcome(reassembler.accept(fragment("1", "a", 2, 400), 6)), "RPC_FRAGMENT_INVALID_ENVELOPE");
  EXPECT_EQ(reassembler.clock(), 5);
  EXPECT_EQ(outcome(reassembler.accept(fragment("1", "b", 2, 2), 7)), "ab");
}

TEST(FragmentReassembler, TheOpeningOfAMessageRefusedForItsSize) {
  struct Case {
    std::string name;
    std::string fragment;
    std::string code;
    std::optional<std::string> opening;
  };
  std::string const data = R"({\"id\":5,\"result\":{\"x\":\"\u00e9\ud83d)";
  for (auto const& c : std::vector<Case>{
           {"announced over the limit", fragment("\"m\"", data, 1, 206), "RPC_FRAGMENT_MESSAGE_LIMIT",
            "{\"id\":5,\"result\":{\"x\":\"\xc3\xa9"},
           {"too many pieces", fragment("\"m\"", data, 1, 300), "RPC_FRAGMENT_INVALID_ENVELOPE",
            "{\"id\":5,\"result\":{\"x\":\"\xc3\xa9"},
           {"not the first piece", fragment("\"m\"", data, 2, 300), "RPC_FRAGMENT_INVALID_ENVELOPE", std::nullopt},
           {"another unreadable envelope", fragment("\"m\"", data, 1, 3), "RPC_FRAGMENT_INVALID_ENVELOPE", std::nullopt},
           {"another refusal", fragment("\"m\"", data, 1, 206), "RPC_FRAGMENT_PENDING_LIMIT", std::nullopt},
           {"no head", R"(["m","a",1,300])", "RPC_FRAGMENT_INVALID_ENVELOPE", std::nullopt},
       }) {
    platform::Error const error{c.code, 400, ""};
    EXPECT_EQ(refused_message_opening(c.fragment, error), c.opening) << c.name;
  }
}

}  // namespace
}  // namespace remote_debug_core
