// The event-stream cutter that both daemons read their streams with: where
// blocks end whichever line endings the peer writes and however the body
// arrives in pieces, the byte bound, and the data of a block.
#include "platform/net/sse_cut.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using platform::net::SseBlockCutter;

struct SseCutOutcome {
  std::vector<std::string> blocks;
  std::size_t waiting = 0;
  bool too_large = false;
};

SseCutOutcome cut_pieces(std::vector<std::string_view> const& pieces, std::size_t limit = 1024) {
  SseCutOutcome out;
  SseBlockCutter cutter(limit);
  for (auto piece : pieces) {
    cutter.append(piece);
    for (;;) {
      auto const cut = cutter.next();
      if (cut.too_large) {
        out.too_large = true;
        return out;
      }
      if (!cut.block) break;
      out.blocks.emplace_back(*cut.block);
    }
  }
  out.waiting = cutter.buffered();
  return out;
}

TEST(SseCut, BlocksEndAtAnEmptyLineInEitherLineEnding) {
  struct Row {
    std::string_view body;
    std::vector<std::string> blocks;
    std::size_t waiting;
  };
  std::vector<Row> const rows = {
      {"a\n\nb\r\n\r\n", {"a", "b"}, 0},
      {"a\r\n\r\nb\n\n", {"a", "b"}, 0},
      {"abc", {}, 3},
      {"a\r\n\n", {"a"}, 0},    // a line ended by CR LF, then an empty one ended by LF
      {"a\n\r\n", {"a"}, 0},    // and the other way round
      {"a\r\nb\n\nc", {"a\r\nb"}, 1},
      {"\n\ndata: x\n\n", {"", "data: x"}, 0},
  };
  for (auto const& row : rows) {
    auto const whole = cut_pieces({row.body});
    EXPECT_EQ(whole.blocks, row.blocks) << row.body;
    EXPECT_EQ(whole.waiting, row.waiting) << row.body;
    // The same blocks whatever the body's pieces: split at every offset,
    // and one byte at a time.
    for (std::size_t at = 0; at <= row.body.size(); ++at) {
      auto const split = cut_pieces({row.body.substr(0, at), row.body.substr(at)});
      EXPECT_EQ(split.blocks, row.blocks) << row.body << " split at " << at;
    }
    std::vector<std::string_view> bytes;
    for (std::size_t at = 0; at < row.body.size(); ++at) bytes.push_back(row.body.substr(at, 1));
    EXPECT_EQ(cut_pieces(bytes).blocks, row.blocks) << row.body << " byte by byte";
  }
}

TEST(SseCut, TheBoundCountsTheBlockOrTheBytesWaitingForIt) {
  std::string const fits(8, 'x');
  EXPECT_EQ(cut_pieces({fits + "\n\n"}, 8).blocks, std::vector<std::string>{fits});
  EXPECT_FALSE(cut_pieces({fits}, 8).too_large);
  EXPECT_TRUE(cut_pieces({fits + "x"}, 8).too_large) << "no end in sight";
  EXPECT_TRUE(cut_pieces({fits + "x\n\n"}, 8).too_large) << "an end past the bound";
  // Blocks handed out do not count against the next one.
  std::string body;
  for (int i = 0; i < 100; ++i) body += fits + "\n\n";
  auto const many = cut_pieces({body}, 8);
  EXPECT_FALSE(many.too_large);
  EXPECT_EQ(many.blocks.size(), 100u);
}

TEST(SseCut, DataLines) {
  struct Row {
    std::string_view block;
    std::optional<std::string> data;
  };
  std::vector<Row> const rows = {
      {": comment\nevent: x\nid: 4", std::nullopt},
      {"data:a\r\ndata: \t b\nretry: 1\ndata:\xC2\xA0" "c", "a\nb\nc"},
      {"event: x\ndata:  one", "one"},
      {"data:x\r\ndata:y\r", "x\ny"},
      {"data:a\n", "a"},
      {"data:", ""},
      {"Data: no\ndata", std::nullopt},
  };
  for (auto const& row : rows) {
    EXPECT_EQ(platform::net::sse_block_has_data(row.block), row.data.has_value()) << row.block;
    EXPECT_EQ(platform::net::sse_block_data(row.block), row.data.value_or("")) << row.block;
    std::string scratch;
    auto const view = platform::net::sse_block_data(row.block, scratch);
    EXPECT_EQ(view ? std::optional<std::string>(*view) : std::nullopt, row.data) << row.block;
  }
  // One data line is handed out in place, without a copy.
  std::string const block = "id: 1\ndata: {\"a\":1}";
  std::string scratch;
  auto const view = platform::net::sse_block_data(block, scratch);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->data(), block.data() + block.find('{'));
  EXPECT_TRUE(scratch.empty());
}

}  // namespace
