// Fuzz target: the codex turn loop over what the app-server prints. The
// input is what codex writes on its standard output during one submitted
// turn (cut into lines by the loop's own reader); the loop runs until the
// turn ends or the output does. Invariants: events are numbered 1, 2, 3...
// without a gap; at most 16 approvals and 16 questions are ever pending;
// every line the loop writes back (refusals, declined elicitations) is one
// compact JSON object followed by exactly one line feed; the loop always
// ends. Limits: inputs over 256 KiB are skipped (the pipes are sized for
// them; framing bounds belong to the line reader's own target); no
// commands are sent, so answers and probes are not covered here.
// fuzz-link: agent_adapter agent_protocol platform
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/adapter/codex/codex_session.hpp"
#include "platform/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace adapter = agent::adapter;
  if (size > 256 * 1024) return 0;
  int in[2];
  int out[2];
  if (::pipe(in) != 0) std::abort();
  if (::pipe(out) != 0) std::abort();
  ::fcntl(in[1], F_SETPIPE_SZ, 1 << 20);
  ::fcntl(out[1], F_SETPIPE_SZ, 1 << 20);
  ::fcntl(out[0], F_SETFL, O_NONBLOCK);
  std::size_t written = 0;
  while (written < size) {
    auto const n = ::write(in[1], data + written, size - written);
    if (n <= 0) std::abort();
    written += static_cast<std::size_t>(n);
  }
  ::close(in[1]);

  boost::asio::io_context io;
  auto shared = std::make_shared<adapter::CodexShared>();
  shared->run_id = "run";
  shared->thread_id = "th1";
  shared->event_capacity = 1 << 20;
  int ids = 0;
  shared->new_id = [&ids] { return "id" + std::to_string(++ids); };
  shared->turn_taken = true;
  shared->submission = adapter::CodexSubmission{"hi", {}, false, std::make_shared<adapter::CommandReply>()};
  auto link = std::make_shared<adapter::NativeLink>(boost::asio::posix::stream_descriptor(io, out[1]),
                                                   boost::asio::posix::stream_descriptor(io, in[0]));
  bool done = false;
  boost::asio::co_spawn(io, adapter::run_codex_session(shared, link, {}),
                        [&](std::exception_ptr failure, agent::protocol::AdapterResult<adapter::CodexTurnOutcome>) {
                          if (failure) std::abort();
                          done = true;
                        });
  std::size_t max_approvals = 0;
  std::size_t max_questions = 0;
  while (!done && io.run_one() > 0) {
    max_approvals = std::max(max_approvals, shared->approvals.size());
    max_questions = std::max(max_questions, shared->questions.size());
  }
  if (!done) std::abort();
  link->pump.abort();
  io.poll();
  if (max_approvals > adapter::kCodexPendingLimit || max_questions > adapter::kCodexPendingLimit) std::abort();
  std::uint64_t expected = 0;
  for (auto const& event : shared->events) {
    if (event.sequence != ++expected) std::abort();
  }

  std::string lines;
  char buffer[65536];
  for (;;) {
    auto const n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    lines.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  std::string_view rest = lines;
  while (!rest.empty()) {
    auto const end = rest.find('\n');
    if (end == std::string_view::npos) std::abort();
    auto reread = platform::json::parse(rest.substr(0, end));
    if (!reread || !reread->is_object()) std::abort();
    rest.remove_prefix(end + 1);
  }
  return 0;
}
