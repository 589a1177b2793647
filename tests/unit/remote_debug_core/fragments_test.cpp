#include "remote_debug_core/fragments.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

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
        RefusalCase{"PieceAboveMessageLimit",
                    {fragment("1", std::string(33, 'a'), 1, 1), fragment("1", "a", 1, 1)},
                    {"RPC_FRAGMENT_MESSAGE_LIMIT", "-"}},
        RefusalCase{"PieceExactlyAtLimit", {fragment("1", std::string(32, 'a'), 1, 1)}, {std::string(32, 'a')}},
        RefusalCase{"MessageAboveLimit",
                    {fragment("1", std::string(20, 'a'), 1, 2), fragment("1", std::string(13, 'b'), 2, 2)},
                    {"-", "RPC_FRAGMENT_MESSAGE_LIMIT"}},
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
                    EnvelopeCase{"IdTooLong", fragment("\"" + std::string(129, 'i') + "\"", "a", 1, 1)},
                    EnvelopeCase{"ArrayOfThree", R"([1,"a",1])"}, EnvelopeCase{"NotJson", "{"},
                    EnvelopeCase{"TooDeep", R"({"id":1,"data":"a","idx":1,"total":1,"x":)" +
                                                std::string(128, '[') + std::string(128, ']') + "}"}),
    [](auto const& info) { return info.param.name; });

TEST(FragmentReassembler, ReaderAcceptsAnyOrderArraysAndUnknownMembers) {
  FragmentReassembler reassembler(kSessionFragmentMessageBytes, kSessionFragmentPending);
  EXPECT_EQ(outcome(reassembler.accept(R"({"total":2,"x":[{"y":1}],"idx":2,"data":"b","id":"q"})", 0)), "-");
  EXPECT_EQ(outcome(reassembler.accept(R"(["q","a",1.0,2])", 0)), "ab");
  EXPECT_EQ(outcome(reassembler.accept(
                fragment("\"" + std::string(128, 'i') + "\"", "ok", 1, 1) + std::string(127, ' '), 0)),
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
  std::string const piece(kFragmentMaxDataBytes, 'x');  // 12582912 units: 25165824 bytes each
  EXPECT_EQ(outcome(reassembler.accept(fragment("\"a\"", piece, 1, 2), 0)), "-");
  EXPECT_EQ(outcome(reassembler.accept(fragment("\"b\"", piece, 1, 2), 0)), "-");
  EXPECT_EQ(outcome(reassembler.accept(fragment("\"c\"", piece, 1, 2), 0)), "RPC_FRAGMENT_BYTE_LIMIT");
  EXPECT_EQ(reassembler.pending_count(), 2u);
  EXPECT_EQ(reassembler.accounted_bytes(), 2u * (48 + 6 + 128 + 25165824 + 2));
  // Data one byte above 12 MiB as UTF-8 is not a readable fragment at all.
  EXPECT_EQ(outcome(reassembler.accept(fragment("\"d\"", piece + "x", 1, 2), 0)), "RPC_FRAGMENT_INVALID_ENVELOPE");
}

}  // namespace
}  // namespace remote_debug_core
