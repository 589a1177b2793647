#include "platform/log.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/log_testing.hpp"
#include "platform/thread_start.hpp"

namespace {

using namespace std::chrono_literals;

//! A line output that the test opens and closes by hand: `write_now` takes
//! `take_now` bytes at most (0: it would wait), `write_all` waits for the
//! gate, or for a pass that lets one write through.
struct GatedOutput {
  std::mutex lock;
  std::condition_variable changed;
  bool open = false;
  //! Writes let through while the gate is closed.
  int passes = 0;
  //! A line waits in `write_all`.
  bool entered = false;
  //! Calls of `write_all` so far.
  int entries = 0;
  std::size_t take_now = 0;
  bool fail_now = false;
  std::string written;
  //! The bytes of each `write_all`, in order.
  std::vector<std::string> calls;
  std::vector<std::uint64_t> reports;

  platform::LineWriter::Sink sink(bool with_reports = true) {
    platform::LineWriter::Sink sink;
    sink.write_now = [this](std::string_view bytes) -> std::optional<std::size_t> {
      std::lock_guard held(lock);
      if (fail_now) return std::nullopt;
      std::size_t const n = std::min(take_now, bytes.size());
      written.append(bytes.substr(0, n));
      return n;
    };
    sink.write_all = [this](std::string_view bytes) {
      std::unique_lock held(lock);
      entered = true;
      ++entries;
      changed.notify_all();
      changed.wait(held, [this] { return open || passes > 0; });
      if (!open) --passes;
      written.append(bytes);
      calls.emplace_back(bytes);
      return true;
    };
    if (with_reports) {
      sink.report_dropped = [this](std::uint64_t count) {
        std::lock_guard held(lock);
        reports.push_back(count);
        written += "<" + std::to_string(count) + " dropped>";
      };
    }
    return sink;
  }

  void open_gate() {
    std::lock_guard held(lock);
    open = true;
    changed.notify_all();
  }

  //! Closes the gate for the next write, and forgets that one entered.
  void close_gate() {
    std::lock_guard held(lock);
    open = false;
    entered = false;
  }

  bool wait_entered() {
    std::unique_lock held(lock);
    return changed.wait_for(held, 20s, [this] { return entered; });
  }

  //! Lets the write that waits (or the next one) through; the gate stays closed.
  void let_one_through() {
    std::lock_guard held(lock);
    ++passes;
    changed.notify_all();
  }

  //! Waits until `count` writes have begun.
  bool wait_entries(int count) {
    std::unique_lock held(lock);
    return changed.wait_for(held, 20s, [this, count] { return entries >= count; });
  }

  std::string text() {
    std::lock_guard held(lock);
    return written;
  }
};

//! Opens the gate when the test ends, however it ends, waits for the
//! `callers` that write apart (those started), and lets the writer write
//! out, so that no write waits on an output that is gone.
struct GateOpener {
  GatedOutput& output;
  platform::LineWriter& writer;
  std::vector<std::future<bool>*> callers = {};
  ~GateOpener() {
    output.open_gate();
    for (auto* caller : callers) {
      if (caller->valid()) caller->wait();
    }
    (void)writer.flush(20s);
  }
};

//! Counts the lines that started to wait for room (platform/log_testing.hpp)
//! for the test's length.
class RoomWaits {
 public:
  RoomWaits() {
    platform::testing::set_room_wait_hook([this] {
      std::lock_guard held(lock_);
      ++count_;
      changed_.notify_all();
    });
  }
  ~RoomWaits() { platform::testing::set_room_wait_hook({}); }
  RoomWaits(RoomWaits const&) = delete;
  RoomWaits& operator=(RoomWaits const&) = delete;

  int count() {
    std::lock_guard held(lock_);
    return count_;
  }
  //! Waits until `count` lines have started to wait.
  bool wait_for(int count) {
    std::unique_lock held(lock_);
    return changed_.wait_for(held, 20s, [&] { return count_ >= count; });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  int count_ = 0;
};

//! Eight bytes each, "line 07\n".
std::string numbered(int i) { return "line " + std::string(i < 10 ? "0" : "") + std::to_string(i) + "\n"; }

constexpr std::size_t kKiB = 1024;

//! A line of `bytes` bytes (its line feed included), all `mark` before it.
std::string filled(char mark, std::size_t bytes) { return std::string(bytes - 1, mark) + "\n"; }

//! What a failed comparison of long texts shows: each line's first
//! character and length.
std::string shape(std::string const& text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t const end = std::min(text.find('\n', at), text.size() - 1) + 1;
    out += text[at] + std::to_string(end - at) + " ";
    at = end;
  }
  return out;
}

//! The log's stall bounds counted in a time that moves only when the test
//! moves it (platform/log_testing.hpp), for the test's length.
class ManualLogClock {
 public:
  ManualLogClock() {
    platform::testing::set_log_clock([this] {
      std::lock_guard held(lock_);
      return now_;
    });
  }
  ~ManualLogClock() { platform::testing::set_log_clock({}); }
  ManualLogClock(ManualLogClock const&) = delete;
  ManualLogClock& operator=(ManualLogClock const&) = delete;

  void advance(std::chrono::minutes by) {
    {
      std::lock_guard held(lock_);
      now_ += by;
    }
    platform::testing::log_clock_moved();
  }

 private:
  std::mutex lock_;
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point{} + std::chrono::hours(1000);
};

// An output that takes nothing holds a caller back once per stall: the first
// line that finds the queue full waits out the bound, and the lines after it
// are dropped without waiting until the output moves again.
TEST(LineWriter, AStalledOutputHoldsACallerOncePerStallAndDropsWhatDoesNotFit) {
  GatedOutput output;
  RoomWaits waits;
  // Room for ten lines besides the one the thread holds.
  platform::LineWriter writer("test-writer", output.sink(), 80);
  GateOpener const opener{output, writer};
  ASSERT_TRUE(writer.write(numbered(0)));
  ASSERT_TRUE(output.wait_entered());
  // The writes run apart, so that a writer that waited for good fails the test instead of hanging it.
  auto write_lines = [&writer](int from, int to) {
    return std::async(std::launch::async, [&writer, from, to] {
      int kept = 0;
      for (int i = from; i < to; ++i) kept += writer.write(numbered(i)) ? 1 : 0;
      return kept;
    });
  };
  auto writing = write_lines(1, 25);
  ASSERT_EQ(writing.wait_for(20s), std::future_status::ready) << "a write waited for the stalled output";
  int const kept = writing.get() + 1;
  EXPECT_EQ(kept, 11);
  EXPECT_EQ(writer.dropped(), static_cast<std::uint64_t>(25 - kept));
  EXPECT_EQ(waits.count(), 1) << "only the first line that found the queue full waited";
  EXPECT_FALSE(writer.flush(10ms)) << "nothing could be written yet";

  output.open_gate();
  ASSERT_TRUE(writer.flush(20s));
  // The kept lines in order, then the report where the others went missing.
  std::string expected;
  for (int i = 0; i < kept; ++i) expected += numbered(i);
  expected += "<" + std::to_string(25 - kept) + " dropped>";
  EXPECT_EQ(output.text(), expected);
  ASSERT_TRUE(writer.write(numbered(99)));
  ASSERT_TRUE(writer.flush(20s));
  expected += numbered(99);
  EXPECT_EQ(output.text(), expected);

  // The output moved: the next stall holds a caller once more.
  output.close_gate();
  ASSERT_TRUE(writer.write(numbered(30)));
  ASSERT_TRUE(output.wait_entered());
  writing = write_lines(31, 50);
  ASSERT_EQ(writing.wait_for(20s), std::future_status::ready) << "a write waited for the stalled output";
  EXPECT_EQ(writing.get(), 10);
  EXPECT_EQ(waits.count(), 2);
  output.open_gate();
  ASSERT_TRUE(writer.flush(20s));
  for (int i = 30; i < 41; ++i) expected += numbered(i);
  expected += "<9 dropped>";
  EXPECT_EQ(output.text(), expected);
}

// While the output takes writes, however slowly, a line that finds the
// queue full waits for room instead of being dropped; the thread writes
// everything queued in one call.
TEST(LineWriter, AFullQueueWaitsWhileTheOutputMovesAndEveryLineArrives) {
  GatedOutput output;
  RoomWaits waits;
  // A bound no test run reaches: the output here moves only when the test
  // lets it, however long that takes.
  platform::LineWriter writer("test-writer", output.sink(), 80, std::chrono::hours(1));
  ASSERT_TRUE(writer.write(numbered(0)));
  ASSERT_TRUE(output.wait_entered());
  auto writing = std::async(std::launch::async, [&writer] {
    bool all = true;
    for (int i = 1; i < 40; ++i) all = writer.write(numbered(i)) && all;
    return all;
  });
  GateOpener const opener{output, writer};
  // Lines 1 to 10 fill the queue; line 11 waits.
  ASSERT_TRUE(waits.wait_for(1));
  output.open_gate();
  ASSERT_EQ(writing.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(writing.get()) << "a line was dropped while the output moved";
  ASSERT_TRUE(writer.flush(20s));
  EXPECT_EQ(writer.dropped(), 0u);
  std::string expected;
  for (int i = 0; i < 40; ++i) expected += numbered(i);
  EXPECT_EQ(output.text(), expected);
  std::lock_guard held(output.lock);
  ASSERT_GE(output.calls.size(), 2u);
  EXPECT_EQ(output.calls[0], numbered(0));
  std::string queued;
  for (int i = 1; i <= 10; ++i) queued += numbered(i);
  EXPECT_EQ(output.calls[1], queued) << "the ten queued lines in one write";
  EXPECT_LT(output.calls.size(), 40u);
}

// Room goes to the callers that wait for it in the order they came: a
// caller that logs now and then is not passed by a later one, even by one
// whose line would fit in the room there is.
TEST(LineWriter, CallersThatWaitForRoomGetItInTheOrderTheyCame) {
  GatedOutput output;
  RoomWaits waits;
  // Lines of 40 KiB go out one per write: two pass the batch bound.
  platform::LineWriter writer("test-writer", output.sink(), 80 * kKiB, std::chrono::hours(1));
  std::future<bool> first;
  std::future<bool> later;
  GateOpener const opener{output, writer, {&first, &later}};
  ASSERT_TRUE(writer.write(numbered(0)));
  ASSERT_TRUE(output.wait_entries(1));
  ASSERT_TRUE(writer.write(filled('a', 40 * kKiB)));
  ASSERT_TRUE(writer.write(filled('b', 40 * kKiB)));
  first = std::async(std::launch::async, [&writer] { return writer.write(filled('f', 60 * kKiB)); });
  ASSERT_TRUE(waits.wait_for(1));
  // Line 0 goes out and line a is taken: 40 KiB of room, too little for f.
  output.let_one_through();
  ASSERT_TRUE(output.wait_entries(2));
  later = std::async(std::launch::async, [&writer] { return writer.write(filled('z', 30 * kKiB)); });
  // The later line would fit in the 40 KiB, but that leaves too little for
  // f: it starts to wait behind f (or, were it let past, is queued at once).
  for (int i = 0; i < 2000 && waits.count() < 2 && later.wait_for(10ms) != std::future_status::ready; ++i) {
  }
  output.open_gate();
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(later.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(later.get());
  ASSERT_TRUE(writer.flush(20s));
  std::string const expected =
      numbered(0) + filled('a', 40 * kKiB) + filled('b', 40 * kKiB) + filled('f', 60 * kKiB) + filled('z', 30 * kKiB);
  EXPECT_TRUE(output.text() == expected) << shape(output.text());
}

// A caller waits for room at most its bound from when its call began, also
// while the output moves, too slowly for it (a write finished while it
// waited). The output then counts as too slow: a line that finds the queue
// full is dropped at once, also after the output moved again, until the
// queue has drained to half; then a full queue holds a caller once more.
TEST(LineWriter, ACallerWaitsAtMostItsBoundWhileASlowOutputMovesAndAFullQueueDropsUntilItDrains) {
  ManualLogClock clock;
  GatedOutput output;
  RoomWaits waits;
  // Lines of 40 KiB go out one per write; the queue holds five.
  platform::LineWriter writer("test-writer", output.sink(), 200 * kKiB, std::chrono::hours(1));
  std::future<bool> waiting;
  std::future<bool> refused;
  std::future<bool> again;
  GateOpener const opener{output, writer, {&waiting, &refused, &again}};
  ASSERT_TRUE(writer.write(numbered(0)));
  ASSERT_TRUE(output.wait_entries(1));
  for (char mark = '1'; mark <= '5'; ++mark) ASSERT_TRUE(writer.write(filled(mark, 40 * kKiB)));
  waiting = std::async(std::launch::async, [&writer] { return writer.write(filled('w', 60 * kKiB)); });
  ASSERT_TRUE(waits.wait_for(1));
  // 36 minutes into the caller's hour of bound the output moves: line 0 is
  // written and line 1 taken, which leaves 40 KiB of room, too little.
  clock.advance(36min);
  output.let_one_through();
  ASSERT_TRUE(output.wait_entries(2));
  clock.advance(30min);
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready) << "a caller waited past its bound while the output moved";
  EXPECT_FALSE(waiting.get());

  // The output moves again (line 1 written, line 2 taken), but 120 KiB of
  // the 200 still wait: a line that finds no room is dropped without waiting.
  clock.advance(6min);
  output.let_one_through();
  ASSERT_TRUE(output.wait_entries(3));
  refused = std::async(std::launch::async, [&writer] { return writer.write(filled('x', 90 * kKiB)); });
  ASSERT_EQ(refused.wait_for(20s), std::future_status::ready) << "a line waited for an output that was too slow";
  EXPECT_FALSE(refused.get());
  EXPECT_EQ(waits.count(), 1);

  // Line 3 taken: 80 KiB wait, half the queue or less, and a full queue
  // holds a caller again, who gets the room once it is there.
  output.let_one_through();
  ASSERT_TRUE(output.wait_entries(4));
  again = std::async(std::launch::async, [&writer] { return writer.write(filled('y', 130 * kKiB)); });
  ASSERT_TRUE(waits.wait_for(2));
  output.open_gate();
  ASSERT_EQ(again.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(again.get());
  ASSERT_TRUE(writer.flush(20s));
  EXPECT_EQ(writer.dropped(), 2u);
  std::string expected = numbered(0);
  for (char mark = '1'; mark <= '5'; ++mark) expected += filled(mark, 40 * kKiB);
  expected += "<2 dropped>" + filled('y', 130 * kKiB);
  EXPECT_TRUE(output.text() == expected) << shape(output.text());
}

// An output that moves a batch at a time, each just inside the bound, while
// other callers keep the queue full: a caller that logs now and then waits
// once per episode, up to the bound counted from when the queue was first
// found full, not once per line. Its later lines that find the queue full are
// dropped at once, while the lines that find room are kept, until the queue
// has drained to half; the next episode holds a caller once more.
TEST(LineWriter, AQueueKeptFullHoldsACallerOncePerEpisodeWhileTheOutputMovesInsideTheBound) {
  ManualLogClock clock;
  GatedOutput output;
  RoomWaits waits;
  // Lines of 40 KiB go out one per write; the queue holds five.
  platform::LineWriter writer("test-writer", output.sink(), 200 * kKiB, std::chrono::hours(1));
  std::future<bool> rare;
  GateOpener const opener{output, writer, {&rare}};
  auto rare_line = [&writer](char mark) {
    return std::async(std::launch::async, [&writer, mark] { return writer.write(filled(mark, 40 * kKiB)); });
  };
  // What the output should show: the kept lines in order, and in the place
  // of each run of dropped lines one note of their count.
  std::string expected;
  int dropped_here = 0;
  auto kept = [&](std::string const& line) {
    if (dropped_here > 0) expected += "<" + std::to_string(std::exchange(dropped_here, 0)) + " dropped>";
    expected += line;
  };
  kept(numbered(0));
  ASSERT_TRUE(writer.write(numbered(0)));
  int entered = 1;
  ASSERT_TRUE(output.wait_entries(entered));
  // Lines `from` to `to` that find room, as the flood's callers give them.
  auto fill = [&](char from, char to) {
    for (char mark = from; mark <= to; ++mark) {
      ASSERT_TRUE(writer.write(filled(mark, 40 * kKiB)));
      kept(filled(mark, 40 * kKiB));
    }
  };
  // The rare caller's line finds the queue full and waits (the `waited`th
  // line to); fifty minutes on, the output moves, and the line gets the room.
  auto held_then_let_in = [&](char mark, int waited) {
    rare = rare_line(mark);
    ASSERT_TRUE(waits.wait_for(waited));
    clock.advance(50min);
    output.let_one_through();
    ASSERT_TRUE(output.wait_entries(++entered));
    ASSERT_EQ(rare.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(rare.get());
    kept(filled(mark, 40 * kKiB));
  };
  ASSERT_NO_FATAL_FAILURE(fill('a', 'e'));
  // The episode begins with the rare caller's first line (line 0 written,
  // line a taken when the output moves).
  ASSERT_NO_FATAL_FAILURE(held_then_let_in('r', 1));

  // Its next line finds the queue full again. Ten minutes later the queue
  // has stayed full for the bound, though the output moved ten minutes ago.
  rare = rare_line('s');
  ASSERT_TRUE(waits.wait_for(2));
  clock.advance(10min);
  ASSERT_EQ(rare.wait_for(20s), std::future_status::ready) << "the bound was counted from the call, not the episode";
  EXPECT_FALSE(rare.get());
  ++dropped_here;

  // The flood goes on: each time the output moves, another caller takes the
  // room, and the rare caller's line that finds the queue full is dropped
  // without waiting.
  for (char mark = 'f'; mark <= 'h'; ++mark) {
    clock.advance(50min);
    output.let_one_through();
    ASSERT_TRUE(output.wait_entries(++entered));
    ASSERT_NO_FATAL_FAILURE(fill(mark, mark));
    rare = rare_line('t');
    ASSERT_EQ(rare.wait_for(20s), std::future_status::ready) << "a line waited again in the same episode";
    EXPECT_FALSE(rare.get());
    ++dropped_here;
  }
  EXPECT_EQ(waits.count(), 2);

  // The flood ends. Above half the queue a line that finds no room is still
  // dropped at once; once the output has taken it down to half, the episode
  // is over.
  output.let_one_through();
  ASSERT_TRUE(output.wait_entries(++entered));
  rare = std::async(std::launch::async, [&writer] { return writer.write(filled('x', 60 * kKiB)); });
  ASSERT_EQ(rare.wait_for(20s), std::future_status::ready) << "a line waited before the queue drained to half";
  EXPECT_FALSE(rare.get());
  ++dropped_here;
  for (int i = 0; i < 2; ++i) {
    output.let_one_through();
    ASSERT_TRUE(output.wait_entries(++entered));
  }
  // 80 KiB wait; three lines fill the queue, and a full queue holds the rare
  // caller again, its bound counted from this episode's start.
  ASSERT_NO_FATAL_FAILURE(fill('i', 'k'));
  ASSERT_NO_FATAL_FAILURE(held_then_let_in('u', 3));

  output.open_gate();
  ASSERT_TRUE(writer.flush(20s));
  EXPECT_EQ(writer.dropped(), 5u);
  EXPECT_TRUE(output.text() == expected) << shape(output.text());
}

TEST(LineWriter, LinesTheOutputTakesAtOnceAreWrittenByTheCallerAndKeepTheirOrder) {
  GatedOutput output;
  output.take_now = 1 << 20;
  output.open_gate();
  platform::LineWriter writer("test-writer", output.sink(), 1024);
  ASSERT_TRUE(writer.write(numbered(1)));
  EXPECT_EQ(output.text(), numbered(1)) << "written before the call returned";

  // Half a line now: the rest is queued and goes out before any later line,
  // even one the output would have taken at once.
  {
    std::lock_guard held(output.lock);
    output.take_now = 3;
  }
  ASSERT_TRUE(writer.write(numbered(2)));
  {
    std::lock_guard held(output.lock);
    output.take_now = 1 << 20;
  }
  ASSERT_TRUE(writer.write(numbered(3)));
  ASSERT_TRUE(writer.flush(20s));
  EXPECT_EQ(output.text(), numbered(1) + numbered(2) + numbered(3));
  EXPECT_EQ(writer.dropped(), 0u);

  // An output that fails loses the line, counted.
  {
    std::lock_guard held(output.lock);
    output.fail_now = true;
  }
  EXPECT_FALSE(writer.write(numbered(4)));
  EXPECT_EQ(writer.dropped(), 1u);
  EXPECT_EQ(output.text(), numbered(1) + numbered(2) + numbered(3));
}

TEST(LineWriter, QueuedLinesAreWrittenAfterTheWriterIsGone) {
  GatedOutput output;
  {
    platform::LineWriter writer("test-writer", output.sink(false), 1024);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(writer.write(numbered(i)));
  }  // no wait here: the output is still closed
  output.open_gate();
  std::string const expected = numbered(0) + numbered(1) + numbered(2);
  for (int i = 0; i < 2000 && output.text() != expected; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(output.text(), expected);
}

// The end of a process waits, within its bound, for the queues of every
// writer, also of one its owner has already let go (a daemon's own log file
// at an orderly stop).
TEST(LineWriter, TheEndOfTheProcessWaitsForEveryWritersQueue) {
  GatedOutput output;
  {
    platform::LineWriter writer("test-writer", output.sink(false), 1024);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(writer.write(numbered(i)));
  }
  ASSERT_TRUE(output.wait_entered());
  EXPECT_FALSE(platform::log_flush(10ms)) << "the lines of the writer let go are still waiting";
  output.open_gate();
  ASSERT_TRUE(platform::log_flush(20s));
  std::string expected;
  for (int i = 0; i < 5; ++i) expected += numbered(i);
  EXPECT_EQ(output.text(), expected);
}

TEST(LineWriter, AWriterThreadTheSystemRefusedIsTriedAgainForTheNextLine) {
  GatedOutput output;
  output.open_gate();
  platform::LineWriter writer("test-writer", output.sink(false), 1024);
  platform::testing::refuse_thread_starts(1);
  EXPECT_FALSE(writer.write(numbered(0)));
  EXPECT_EQ(writer.dropped(), 1u);
  EXPECT_TRUE(writer.write(numbered(1)));
  ASSERT_TRUE(writer.flush(20s));
  EXPECT_EQ(output.text(), numbered(1));
  EXPECT_EQ(writer.dropped(), 1u);
}

TEST(LogDetail, LongTextsAreCutBeforeACharacterWithTheirSize) {
  EXPECT_EQ(platform::log_detail("short", 10), "short");
  EXPECT_EQ(platform::log_detail("0123456789", 10), "0123456789");
  EXPECT_EQ(platform::log_detail("0123456789ab", 10), "0123456789\u2026 (12 bytes)");
  // "é" is two bytes: a limit inside it keeps the whole character out.
  EXPECT_EQ(platform::log_detail("abc\u00e9def", 4), "abc\u2026 (8 bytes)");
  EXPECT_EQ(platform::log_detail("abc\u00e9def", 5), "abc\u00e9\u2026 (8 bytes)");
  // Bytes that are no UTF-8 are cut where the limit falls.
  EXPECT_EQ(platform::log_detail(std::string(8, '\x80'), 5), std::string(5, '\x80') + "\u2026 (8 bytes)");
  std::string const path = "/" + std::string(1 << 20, 'p');
  EXPECT_LT(platform::log_detail(path).size(), platform::kLogDetailLimit + 32);
}

//! Points standard error at the write end of a pipe for the test's length.
class StandardErrorPipe : public ::testing::Test {
 protected:
  void SetUp() override {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    read_end_ = ends[0];
    saved_ = ::dup(STDERR_FILENO);
    ASSERT_GE(saved_, 0);
    ASSERT_EQ(::dup2(ends[1], STDERR_FILENO), STDERR_FILENO);
    ::close(ends[1]);
  }
  void TearDown() override {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(read_end_);
  }

  //! Reads the pipe until `last` has come, or its write ends are all closed.
  std::string read_until(std::string const& last) {
    std::string got;
    char buffer[65536];
    while (got.find(last) == std::string::npos) {
      ssize_t const n = ::read(read_end_, buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }

  int read_end_ = -1;
  int saved_ = -1;
};

TEST_F(StandardErrorPipe, APipeNobodyReadsNeverHoldsALineBackAndTheDropsAreReported) {
  std::uint64_t const dropped_before = platform::log_lines_dropped();
  std::string const text(200, 'x');
  // Far more than the pipe and the queue hold together.
  int const lines = static_cast<int>((platform::kLogQueueBytes + 65536) * 3 / text.size());
  auto writing = std::async(std::launch::async, [&] {
    for (int i = 0; i < lines; ++i) platform::log_line("LogTest", std::to_string(i) + " " + text);
  });
  ASSERT_EQ(writing.wait_for(20s), std::future_status::ready) << "a line waited for the pipe";
  writing.get();
  std::uint64_t const dropped = platform::log_lines_dropped() - dropped_before;
  EXPECT_GT(dropped, 0u);

  // The reader comes back: what was held goes out, then the report; a line
  // after that is written at once again.
  auto reading = std::async(std::launch::async, [this] { return read_until("[LogTest] last\n"); });
  ASSERT_TRUE(platform::log_flush(20s));
  platform::log_line("LogTest", "last");
  ASSERT_EQ(reading.wait_for(20s), std::future_status::ready);
  std::string const got = reading.get();

  // Whole lines, in the order they were given, the dropped ones left out; a
  // note stands where lines went missing (more than one when the writer made
  // room between drops), and together the notes count every dropped line.
  std::string const note_head = "[log] ";
  std::string const note_tail = " line(s) dropped: standard error did not take them in time";
  ASSERT_TRUE(got.ends_with("\n[LogTest] last\n")) << got.substr(got.size() > 300 ? got.size() - 300 : 0);
  std::size_t at = 0;
  int previous = -1;
  int count = 0;
  std::uint64_t noted = 0;
  bool last_was_note = false;
  std::size_t const end = got.size() - std::string("[LogTest] last\n").size();
  while (at < end) {
    auto const stop = got.find('\n', at);
    ASSERT_NE(stop, std::string::npos);
    std::string const line = got.substr(at, stop - at);
    at = stop + 1;
    if (line.starts_with(note_head) && line.ends_with(note_tail)) {
      noted += std::stoull(line.substr(note_head.size()));
      last_was_note = true;
      continue;
    }
    ASSERT_TRUE(line.starts_with("[LogTest] ")) << line;
    int const number = std::stoi(line.substr(10));
    EXPECT_GT(number, previous);
    EXPECT_EQ(line, "[LogTest] " + std::to_string(number) + " " + text);
    previous = number;
    ++count;
    last_was_note = false;
  }
  EXPECT_EQ(noted, dropped);
  // The last of the lines was dropped: its note comes before "last".
  EXPECT_TRUE(last_was_note);
  EXPECT_EQ(static_cast<std::uint64_t>(count) + dropped, static_cast<std::uint64_t>(lines));
}

TEST_F(StandardErrorPipe, ALineTheReadingPipeTakesIsOutWhenTheCallReturns) {
  platform::log_line("LogTest", "at once");
  // Nothing is read until the call has returned, and no flush is asked for.
  char buffer[64];
  ssize_t const n = ::read(read_end_, buffer, sizeof buffer);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)), "[LogTest] at once\n");
}

//! Points standard error at a regular file for the test's length.
class StandardErrorFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/log-stderr-XXXXXX";
    int const fd = ::mkstemp(pattern);
    ASSERT_GE(fd, 0);
    path_ = pattern;
    saved_ = ::dup(STDERR_FILENO);
    ASSERT_GE(saved_, 0);
    ASSERT_EQ(::dup2(fd, STDERR_FILENO), STDERR_FILENO);
    ::close(fd);
  }
  void TearDown() override {
    platform::testing::set_standard_error_hook({});
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::unlink(path_.c_str());
  }
  std::string text() const {
    std::ifstream in(path_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string path_;
  int saved_ = -1;
};

// A write to a regular file waits for as long as another writer of the file
// or a network file system holds it: the hook stands for such a write and
// holds every write made off the caller's thread until the gate opens.
TEST_F(StandardErrorFile, AFileThatStallsNeverHoldsTheCallerAndTheLinesKeepTheirOrder) {
  auto const caller = std::this_thread::get_id();
  std::mutex lock;
  std::condition_variable changed;
  bool open = false;
  bool entered = false;
  bool written_by_caller = false;
  platform::testing::set_standard_error_hook([&] {
    std::unique_lock held(lock);
    if (std::this_thread::get_id() == caller) {
      written_by_caller = true;
      return;
    }
    entered = true;
    changed.notify_all();
    changed.wait(held, [&] { return open; });
  });
  for (int i = 0; i < 20; ++i) platform::log_line("LogTest", "line " + std::to_string(i));
  {
    std::unique_lock held(lock);
    EXPECT_FALSE(written_by_caller) << "a line was written on the caller's thread";
    if (!written_by_caller) {
      EXPECT_TRUE(changed.wait_for(held, 20s, [&] { return entered; }));
    }
    open = true;
    changed.notify_all();
  }
  ASSERT_TRUE(platform::log_flush(20s));
  std::string expected;
  for (int i = 0; i < 20; ++i) expected += "[LogTest] line " + std::to_string(i) + "\n";
  EXPECT_EQ(text(), expected);
}

// The writer thread takes what is queued in one write, and a line that finds
// the queue full waits while the file takes writes: a burst larger than the
// queue arrives whole, whenever the thread gets the CPU.
TEST_F(StandardErrorFile, ABurstLargerThanTheQueueArrivesWholeAndInOrder) {
  std::uint64_t const dropped_before = platform::log_lines_dropped();
  std::string const filler(100, 'x');
  // Past the queue by half a write of the log's thread: one write within the
  // stall bound, which a loaded machine makes well within it, lets it all in
  // (a line is the filler and at most 16 bytes around it).
  int const lines =
      static_cast<int>((platform::kLogQueueBytes + platform::kLogBatchBytes / 2) / (filler.size() + 16));
  for (int i = 0; i < lines; ++i) platform::log_line("LogTest", std::to_string(i) + " " + filler);
  ASSERT_TRUE(platform::log_flush(20s));
  EXPECT_EQ(platform::log_lines_dropped(), dropped_before);
  std::string expected;
  for (int i = 0; i < lines; ++i) expected += "[LogTest] " + std::to_string(i) + " " + filler + "\n";
  std::string const got = text();
  auto const differs = std::mismatch(got.begin(), got.end(), expected.begin(), expected.end()).first;
  EXPECT_TRUE(got == expected) << "the file differs from line " << std::count(got.begin(), differs, '\n') << " on, of "
                               << lines;
}

// A file that takes nothing holds the caller (a daemon's state thread) once,
// for the stall bound, and not again: the lines that find the queue full
// after that are dropped at once, and a note says how many went.
TEST_F(StandardErrorFile, AFileThatStallsHoldsTheCallerOnceAndDropsTheRest) {
  // Every write the file gets waits for the gate (a regular file is written
  // by the log's thread only); it opens when the test ends, however it ends.
  struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    bool open = false;
    //! The log's thread is held in a write.
    bool entered = false;
    void release() {
      std::lock_guard held(lock);
      open = true;
      changed.notify_all();
    }
    bool wait_entered() {
      std::unique_lock held(lock);
      return changed.wait_for(held, 20s, [this] { return entered; });
    }
    ~Gate() {
      release();
      (void)platform::log_flush(20s);
    }
  } gate;
  platform::testing::set_standard_error_hook([&gate] {
    std::unique_lock held(gate.lock);
    gate.entered = true;
    gate.changed.notify_all();
    gate.changed.wait(held, [&gate] { return gate.open; });
  });
  RoomWaits waits;
  std::uint64_t const dropped_before = platform::log_lines_dropped();
  std::string const filler(100, 'x');
  int const lines = static_cast<int>(platform::kLogQueueBytes * 2 / filler.size());
  // The file stalls from its first line on: the log's thread is held in
  // that line's write before the others come. (Were it to take its first
  // lines only once the caller waits, that would make room once more
  // within the same stall.)
  platform::log_line("LogTest", "0 " + filler);
  ASSERT_TRUE(gate.wait_entered());
  auto writing = std::async(std::launch::async, [&] {
    for (int i = 1; i < lines; ++i) platform::log_line("LogTest", std::to_string(i) + " " + filler);
  });
  // Only a caller that waited on and on would miss this bound: the file
  // takes nothing until the gate opens below.
  ASSERT_EQ(writing.wait_for(20s), std::future_status::ready) << "the caller was held by the stalled file";
  writing.get();
  std::uint64_t const dropped = platform::log_lines_dropped() - dropped_before;
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(waits.count(), 1) << "the caller waited for room more than once in one stall";
  gate.release();
  ASSERT_TRUE(platform::log_flush(20s));
  // The lines that were kept, in order, then the note for all the others.
  int const kept = lines - static_cast<int>(dropped);
  std::string expected;
  for (int i = 0; i < kept; ++i) expected += "[LogTest] " + std::to_string(i) + " " + filler + "\n";
  expected += "[log] " + std::to_string(dropped) + " line(s) dropped: standard error did not take them in time\n";
  EXPECT_TRUE(text() == expected) << text().substr(text().size() > 300 ? text().size() - 300 : 0);
}

}  // namespace
