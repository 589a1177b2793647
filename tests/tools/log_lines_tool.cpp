// Writes diagnostic lines through `platform::log_line` to whatever standard
// error is, as a daemon does (the crash flush installed first), for the
// black-box test of what reaches a file or a pipe:
//   log_lines_tool handlers              -> "signals" or "sanitizer" on standard output
//   log_lines_tool burst COUNT BYTES     -> COUNT lines of BYTES bytes each (line feed
//                                           included), "[burst] NNNNNN xxx…", then returns 0
//   log_lines_tool end ENDING            -> "[end] line K of 3" for K = 1..3, then ends by
//                                           ENDING: return, abort, raise-segv (raise(SIGSEGV)),
//                                           fault (a store through a null pointer), exception
//                                           (uncaught), fatal (platform::log_fatal),
//                                           helper-fault (a store through a null pointer on a
//                                           thread of start_detached_thread, while the log's
//                                           thread is held before it takes a line, so that
//                                           lines it has not written wait in its queue),
//                                           writer-throws (std::bad_alloc thrown on the log's
//                                           thread while it holds its queue's lock)
// No core file is left behind: the soft core limit is 0.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "platform/log.hpp"
#include "platform/log_testing.hpp"
#include "platform/thread_start.hpp"

namespace {

int usage() {
  std::fputs("usage: log_lines_tool handlers | burst COUNT BYTES | end ENDING\n", stdout);
  return 2;
}

int burst(long count, long bytes) {
  // "[burst] " and "NNNNNN " before the filler, the line feed after it.
  constexpr long kFramed = 8 + 7 + 1;
  if (count < 0 || count > 999'999 || bytes < kFramed) return usage();
  std::string const filler(static_cast<std::size_t>(bytes - kFramed), 'x');
  for (long i = 0; i < count; ++i) {
    std::string number = std::to_string(i);
    number.insert(0, 6 - number.size(), '0');
    platform::log_line("burst", number + " " + filler);
  }
  return 0;
}

//! A volatile store: a plain one through a null pointer is one the optimizer may drop.
void store_through_null() {
  int volatile* volatile nowhere = nullptr;
  *nowhere = 1;
}

[[noreturn]] void wait_for_the_end() {
  for (;;) ::pause();
}

int end(std::string_view ending) {
  if (ending == "helper-fault") {
    platform::testing::set_writer_start_hook([] {
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    });
  }
  if (ending == "writer-throws") platform::testing::set_writer_take_hook([] { throw std::bad_alloc(); });
  for (int k = 1; k <= 3; ++k) platform::log_line("end", "line " + std::to_string(k) + " of 3");
  if (ending == "return") return 0;
  if (ending == "abort") std::abort();
  if (ending == "raise-segv") std::raise(SIGSEGV);
  if (ending == "fault") store_through_null();
  if (ending == "exception") throw std::runtime_error("nobody catches this");
  if (ending == "fatal") platform::log_fatal("end", "fatal");
  if (ending == "helper-fault") {
    bool const started = platform::start_detached_thread("fault", store_through_null);
    if (started) wait_for_the_end();
    return 3;
  }
  if (ending == "writer-throws") wait_for_the_end();
  return usage();
}

}  // namespace

int main(int argc, char** argv) {
  rlimit core{};
  if (::getrlimit(RLIMIT_CORE, &core) == 0) {
    core.rlim_cur = 0;
    (void)::setrlimit(RLIMIT_CORE, &core);
  }
  bool const signals = platform::install_log_crash_flush();
  std::string_view const mode = argc > 1 ? argv[1] : "";
  if (mode == "handlers" && argc == 2) {
    std::fputs(signals ? "signals\n" : "sanitizer\n", stdout);
    return 0;
  }
  if (mode == "burst" && argc == 4) return burst(std::atol(argv[2]), std::atol(argv[3]));
  if (mode == "end" && argc == 3) return end(argv[2]);
  return usage();
}
