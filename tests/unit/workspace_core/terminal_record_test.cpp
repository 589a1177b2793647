#include "workspace/core/terminal_record.hpp"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace {

namespace protocol = workspace::protocol;

using workspace::core::decode_stream_input;
using workspace::core::StreamInput;
using workspace::core::TerminalInfo;
using workspace::core::TerminalOutput;

//! Bytes 0, 1, 2, … (mod 251) from absolute offset `from`, so every window
//! of the output can be checked against its offsets.
std::string pattern(std::uint64_t from, std::size_t count) {
  std::string out(count, '\0');
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<char>((from + i) % 251);
  return out;
}

TEST(TerminalFingerprint, IsCompactJsonOfProjectAndRequest) {
  EXPECT_EQ(workspace::core::terminal_request_fingerprint("p1", "r1", 24, 80),
            R"(["p1",{"requestId":"r1","rows":24,"cols":80}])");
  EXPECT_EQ(workspace::core::terminal_request_fingerprint("p\"1", "r\\1", 1, 500),
            R"(["p\"1",{"requestId":"r\\1","rows":1,"cols":500}])");
  auto const base = workspace::core::terminal_request_fingerprint("p1", "r1", 24, 80);
  EXPECT_NE(base, workspace::core::terminal_request_fingerprint("p1", "r1", 25, 80));
  EXPECT_NE(base, workspace::core::terminal_request_fingerprint("p1", "r1", 24, 81));
  EXPECT_NE(base, workspace::core::terminal_request_fingerprint("p2", "r1", 24, 80));
}

TEST(TerminalOutcome, UnsureCodesAndEveryForcedFailureAreResultUnknown) {
  struct Case {
    std::string code;
    bool force;
    std::string expected;
  };
  Case const cases[] = {
      {"pty_unavailable", false, "operation_failed"},
      {"terminal_spawn_failed", false, "operation_failed"},
      {"workspace_replaced", false, "operation_failed"},
      {"terminal_cleanup_unconfirmed", false, "result_unknown"},
      {"terminal_creation_lost", false, "result_unknown"},
      {"terminal_reconcile_failed", false, "result_unknown"},
      {"terminal_wait_failed", false, "result_unknown"},
      {"terminal_stop_failed", false, "result_unknown"},
      {"pty_unavailable", true, "result_unknown"},
      {"stale_generation", true, "result_unknown"},
  };
  for (auto const& c : cases) {
    auto outcome = workspace::core::terminal_operation_outcome(std::unexpected(platform::Error{c.code, 400, {}}),
                                                               c.force);
    ASSERT_FALSE(outcome.has_value()) << c.code;
    EXPECT_EQ(outcome.error().code, c.expected) << c.code << " force " << c.force;
    EXPECT_EQ(outcome.error().message, c.code);
  }
  TerminalInfo info{"t", "p1", "c", 1, 24, 80, protocol::ResourcePhase::ready};
  auto success = workspace::core::terminal_operation_outcome(info, true);
  ASSERT_TRUE(success.has_value());
  EXPECT_EQ(boost::json::serialize(*success),
            R"({"checkoutId":"c","cols":80,"generation":1,"phase":"ready","projectId":"p1","rows":24,"terminalId":"t"})");
}

TEST(TerminalView, RouteFormKeepsDeclaredOrderAndResourceIsRustPty) {
  TerminalInfo info{"t", "p1", "c", 1, 24, 80, protocol::ResourcePhase::stopped};
  EXPECT_EQ(boost::json::serialize(workspace::core::terminal_view_object(info)),
            R"({"terminalId":"t","projectId":"p1","checkoutId":"c","generation":1,"phase":"stopped","rows":24,"cols":80})");
  auto const resource = workspace::core::terminal_resource(info);
  EXPECT_EQ(resource.resource_id, "t");
  EXPECT_EQ(resource.kind, "terminal");
  EXPECT_EQ(resource.owner, "rust-pty");
  EXPECT_EQ(resource.generation, 1u);
  EXPECT_EQ(resource.phase, protocol::ResourcePhase::stopped);
}

TEST(TerminalSize, OneToFiveHundredOnBothSides) {
  struct Case {
    std::uint16_t rows, cols;
    bool valid;
  };
  Case const cases[] = {{1, 1, true},    {500, 500, true},  {500, 1, true},     {0, 80, false},
                        {24, 0, false},  {501, 80, false},  {24, 501, false},   {65535, 80, false}};
  for (auto const& c : cases) {
    EXPECT_EQ(workspace::core::terminal_size_valid(c.rows, c.cols), c.valid) << c.rows << "x" << c.cols;
  }
}

TEST(TerminalOutputBuffer, KeepsTheLastWindowAndReadsAcrossTheWrap) {
  TerminalOutput output;
  // 300,000 bytes in reads of 4,096 (the reader's), as a shell prints them.
  std::uint64_t written = 0;
  while (written < 300'000) {
    std::size_t const n = std::min<std::uint64_t>(4096, 300'000 - written);
    output.append(pattern(written, n));
    written += n;
  }
  EXPECT_EQ(output.total(), 300'000u);
  EXPECT_EQ(output.kept(), workspace::core::kTerminalOutputKeep);
  EXPECT_EQ(output.start(), 37'856u);
  // A cursor before the window starts at the window.
  auto first = output.read_from(0, workspace::core::kTerminalPageBytes);
  EXPECT_EQ(first.start, 37'856u);
  EXPECT_EQ(first.total, 300'000u);
  EXPECT_EQ(first.bytes, pattern(37'856, 32'768));
  // Every page after it continues the bytes, the wrap point of the ring
  // included (the ring wrapped when the 262,145th byte arrived).
  std::string all;
  std::uint64_t cursor = 37'856;
  for (;;) {
    auto page = output.read_from(cursor, workspace::core::kTerminalPageBytes);
    if (page.bytes.empty()) break;
    cursor += page.bytes.size();
    all += page.bytes;
  }
  EXPECT_EQ(cursor, 300'000u);
  EXPECT_EQ(all, pattern(37'856, 262'144));
  // At and beyond the end: nothing.
  EXPECT_TRUE(output.read_from(300'000, 10).bytes.empty());
  EXPECT_TRUE(output.read_from(400'000, 10).bytes.empty());
  // A read that straddles the wrap point, by a limit smaller than the page.
  auto straddle = output.read_from(299'990, 5);
  EXPECT_EQ(straddle.bytes, pattern(299'990, 5));
}

TEST(TerminalOutputBuffer, OneAppendLargerThanTheWindowKeepsItsTail) {
  TerminalOutput output;
  output.append(pattern(0, 10));
  output.append(pattern(10, 300'000));
  EXPECT_EQ(output.total(), 300'010u);
  EXPECT_EQ(output.kept(), workspace::core::kTerminalOutputKeep);
  EXPECT_EQ(output.read_from(0, 100).bytes, pattern(300'010 - 262'144, 100));
  // Freed bytes keep the count: a page then starts at the end.
  output.drop_kept();
  EXPECT_EQ(output.total(), 300'010u);
  EXPECT_EQ(output.start(), 300'010u);
  EXPECT_TRUE(output.read_from(0, 100).bytes.empty());
  output.append("ab");
  EXPECT_EQ(output.read_from(0, 100).bytes, "ab");
}

TEST(TerminalOutputBuffer, GrowsWithWhatIsWrittenWithoutLosingAByteAcrossItsBoundaries) {
  constexpr std::size_t kKeep = workspace::core::kTerminalOutputKeep;
  TerminalOutput output;
  output.append("");
  EXPECT_EQ(output.total(), 0u);
  EXPECT_TRUE(output.read_from(0, 10).bytes.empty());
  // Appends of uneven sizes, so the ring grows across every kind of
  // boundary and then wraps; after each, the window must read back whole.
  std::size_t const sizes[] = {1, 255, 256, 3, 4096, 1000, 70'000, 4095, 131'072, 7, 65'536, 4096, 20'000};
  std::uint64_t written = 0;
  for (std::size_t size : sizes) {
    output.append(pattern(written, size));
    written += size;
    std::uint64_t const kept = std::min<std::uint64_t>(written, kKeep);
    ASSERT_EQ(output.total(), written);
    ASSERT_EQ(output.kept(), kept);
    ASSERT_EQ(output.start(), written - kept);
    std::string all;
    for (std::uint64_t cursor = written - kept; cursor < written;) {
      auto page = output.read_from(cursor, workspace::core::kTerminalPageBytes);
      ASSERT_FALSE(page.bytes.empty());
      cursor += page.bytes.size();
      all += page.bytes;
    }
    ASSERT_EQ(all, pattern(written - kept, kept)) << "after " << written << " bytes";
  }
}

int fake_session_of(int pid) { return pid == 42 ? 7 : (pid == 100 || pid == -9 ? 100 : 1); }

TEST(TerminalSessionMembers, ParsesSignedNumbersAndKeepsTheSession) {
  struct Case {
    std::string listing;
    int session;
    std::vector<int> expected;
  };
  Case const cases[] = {
      {"  100\n 42\n 7\n", 100, {100}},
      {"+100 -9 100", 100, {100, -9, 100}},
      {"abc 100x 2147483648 -2147483649 +-100 ++100 - + 100", 100, {100}},
      {"42", 7, {42}},
      {"", 100, {}},
      {"\t100\r\n", 100, {100}},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(workspace::core::session_member_pids(c.listing, c.session, fake_session_of), c.expected)
        << c.listing;
  }
}

TEST(TerminalStreamInput, DecodesTheTwoKindsInBothFormsAndNothingElse) {
  struct Case {
    std::string text;
    bool ok;
    StreamInput::Kind kind = StreamInput::Kind::input;
    std::string data{};
    std::uint16_t rows = 0, cols = 0;
  };
  Case const cases[] = {
      {R"({"type":"input","data":"ls\n"})", true, StreamInput::Kind::input, "ls\n"},
      {R"(["input","exit\n"])", true, StreamInput::Kind::input, "exit\n"},
      {R"({"type":"resize","rows":30,"cols":100})", true, StreamInput::Kind::resize, "", 30, 100},
      {R"({"type":"resize","rows":0,"cols":501})", true, StreamInput::Kind::resize, "", 0, 501},
      {R"(["resize",24,80])", true, StreamInput::Kind::resize, "", 24, 80},
      {R"({"type":"resize","rows":24,"cols":80,"x":1})", false},
      {R"({"type":"resize","rows":70000,"cols":80})", false},
      {R"({"type":"resize","rows":24})", false},
      {R"({"type":"input"})", false},
      {R"({"type":"input","data":1})", false},
      {R"({"type":"bell"})", false},
      {R"({"data":"x"})", false},
      {R"(["input"])", false},
      {R"(["input","a","b"])", false},
      {R"(["resize",24])", false},
      {R"(["bell"])", false},
      {"not json", false},
      {"", false},
      {"[]", false},
      {R"({"type":"input","data":"a","data":"b"})", false},
  };
  for (auto const& c : cases) {
    auto got = decode_stream_input(c.text);
    ASSERT_EQ(got.has_value(), c.ok) << c.text;
    if (!got) continue;
    EXPECT_EQ(got->kind, c.kind) << c.text;
    EXPECT_EQ(got->data, c.data) << c.text;
    EXPECT_EQ(got->rows, c.rows) << c.text;
    EXPECT_EQ(got->cols, c.cols) << c.text;
  }
}

}  // namespace
