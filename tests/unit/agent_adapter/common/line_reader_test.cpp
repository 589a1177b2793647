#include "agent/adapter/common/line_reader.hpp"
#include "support/run_task.hpp"
#include "support/text.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace adapter = agent::adapter;
using test_support::run_on;

//! What one call of the reader gave, as text: the frame, "<eof>" or the
//! error as "<code/phase>".
std::string show(agent::protocol::AdapterResult<std::optional<std::string>> const& result) {
  if (!result) return "<" + result.error().code + "/" + result.error().phase + ">";
  if (!*result) return "<eof>";
  return **result;
}

//! Feeds `pieces` into a pipe from a thread (each its own write) and hands
//! a reader of the other end to `read`.
template <class Read>
void through_pipe(std::vector<std::string> pieces, Read read) {
  ::signal(SIGPIPE, SIG_IGN);
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  std::thread writer([fd = ends[1], pieces = std::move(pieces)] {
    for (auto const& piece : pieces) {
      std::size_t done = 0;
      while (done < piece.size()) {
        auto n = ::write(fd, piece.data() + done, piece.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
    }
    ::close(fd);
  });
  {
    asio::io_context io;
    adapter::NativeLineReader reader(asio::posix::stream_descriptor(io, ends[0]));
    read(io, reader);
  }
  // The reader's end is closed: a writer still blocked on a full pipe ends.
  writer.join();
}

//! What `calls` reads of the pieces give.
std::vector<std::string> read_frames(std::vector<std::string> pieces, int calls) {
  std::vector<std::string> out;
  through_pipe(std::move(pieces), [&](asio::io_context& io, adapter::NativeLineReader& reader) {
    for (int i = 0; i < calls; ++i) out.push_back(show(run_on(io, adapter::read_native_line(reader))));
  });
  return out;
}

TEST(NativeLines, FramingTable) {
  std::string const max_line = std::string(1'048'575, 'a') + "\n";
  std::string const json_2mib = " \t{" + std::string(2u << 20, 'j') + "}\n";
  std::string const array_2mib = test_support::cat("[", std::string(2u << 20, 'j'), "]\n");
  struct Row {
    char const* label;
    std::vector<std::string> pieces;
    std::vector<std::string> expected;
  };
  std::vector<Row> const rows = {
      {"line then end", {"abc\n"}, {"abc\n", "<eof>", "<eof>"}},
      {"no final line feed", {"abc"}, {"abc", "<eof>", "<eof>"}},
      {"empty stream", {}, {"<eof>"}},
      {"two lines in one write", {"a\nb\n"}, {"a\n", "b\n", "<eof>"}},
      {"carriage return stays", {"x\r\n"}, {"x\r\n", "<eof>"}},
      {"1 MiB with its line feed fits", {max_line}, {max_line, "<eof>"}},
      {"one byte more does not", {"b" + max_line}, {"<frame_too_large/stdout>"}},
      {"a JSON object may be larger", {json_2mib}, {json_2mib, "<eof>"}},
      {"an array may not", {array_2mib}, {"<frame_too_large/stdout>"}},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.label);
    auto const got = read_frames(row.pieces, static_cast<int>(row.expected.size()));
    ASSERT_EQ(got.size(), row.expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].size(), row.expected[i].size()) << i;
      EXPECT_TRUE(got[i] == row.expected[i]) << i;
    }
  }
}

TEST(NativeLines, OneBytePiecesComeOutAsOneFrame) {
  std::string const line = "{\"type\":\"assistant\",\"text\":\"hello\"}\n";
  std::vector<std::string> pieces;
  for (char c : line) pieces.emplace_back(1, c);
  EXPECT_EQ(read_frames(pieces, 2), (std::vector<std::string>{line, "<eof>"}));
}

TEST(NativeLines, LimitIsChosenByTheFirstVisibleByteAcrossPieces) {
  // White space first, the "{" only in a later read: still a JSON frame.
  adapter::FrameCutter cutter;
  std::size_t consumed = 0;
  EXPECT_EQ(cutter.feed("   ", consumed), adapter::FrameCutter::Step::need_more);
  std::string const big(2u << 20, 'z');
  EXPECT_EQ(cutter.feed("{" + big, consumed), adapter::FrameCutter::Step::need_more);
  EXPECT_EQ(cutter.feed("}\n", consumed), adapter::FrameCutter::Step::frame_ready);
  EXPECT_EQ(cutter.take_frame().size(), 3 + 1 + big.size() + 2);
  // A refused piece is not consumed, so the frame so far stays as it was.
  EXPECT_EQ(cutter.feed(std::string(1'048'576, 'q'), consumed), adapter::FrameCutter::Step::need_more);
  EXPECT_EQ(cutter.feed("q", consumed), adapter::FrameCutter::Step::too_large);
  EXPECT_EQ(consumed, 0u);
  EXPECT_EQ(cutter.size(), 1'048'576u);
}

TEST(NativeLines, CollectCommandOutputAddsOneLineFeedPerFrameAndIsBounded) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ASSERT_EQ(::write(ends[1], "a\nb\nc", 5), 5);
  ::close(ends[1]);
  asio::io_context io;
  adapter::NativeLineReader reader(asio::posix::stream_descriptor(io, ends[0]));
  auto collected = run_on(io, adapter::collect_command_output(reader));
  ASSERT_TRUE(collected.has_value());
  EXPECT_EQ(*collected, "a\nb\nc\n");

  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ASSERT_EQ(::write(ends[1], "12345\n678\n", 10), 10);
  ::close(ends[1]);
  adapter::NativeLineReader small(asio::posix::stream_descriptor(io, ends[0]));
  auto over = run_on(io, adapter::collect_command_output(small, 8));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().code, "metadata_too_large");
  EXPECT_EQ(over.error().phase, "detect");
}

// A probe's output is measured in lines without their line feeds, where a
// driver's frame counts its own (the table above).
TEST(NativeLines, AProbeLineOfTheWholeBoundIsReadWithItsLineFeed) {
  std::string const whole(1'048'576, 'v');
  struct Row {
    char const* label;
    std::string output;
    std::string expected;
  };
  std::vector<Row> const rows{
      {"the bound and a line feed", whole + "\n", whole + "\n"},
      {"the bound without one", whole, whole + "\n"},
      {"one byte more and a line feed", whole + "v\n", "<metadata_too_large/detect>"},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.label);
    std::string got;
    through_pipe({row.output}, [&](asio::io_context& io, adapter::NativeLineReader& reader) {
      auto text = run_on(io, adapter::collect_command_text(reader));
      got = text ? *text : "<" + text.error().code + "/" + text.error().phase + ">";
    });
    EXPECT_EQ(got.size(), row.expected.size());
    EXPECT_TRUE(got == row.expected);
  }
}

}  // namespace
