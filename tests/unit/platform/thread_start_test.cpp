#include "platform/thread_start.hpp"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

//! The signals blocked on the thread that runs it.
sigset_t blocked_here() {
  sigset_t mask;
  sigemptyset(&mask);
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return mask;
}

// A fault that a helper thread's own code raises reaches that thread only:
// blocked there, it would end the process by its default action, and the
// crash flush's handler would never run. Every other signal stays blocked,
// so a signal sent to the process goes to the threads that handle it.
TEST(HelperThreads, KeepOnlyTheSignalsOfAFaultUnblocked) {
  sigset_t joined_mask;
  platform::start_signal_free_thread("test-mask", [&joined_mask] { joined_mask = blocked_here(); }).join();
  // The detached thread owns its promise: it may still be setting it when the test ends.
  auto from_detached = std::make_shared<std::promise<sigset_t>>();
  auto detached_mask = from_detached->get_future();
  ASSERT_TRUE(platform::start_detached_thread("test-mask", [from_detached] { from_detached->set_value(blocked_here()); }));
  ASSERT_EQ(detached_mask.wait_for(20s), std::future_status::ready);
  sigset_t const masks[] = {joined_mask, detached_mask.get()};
  for (auto const& mask : masks) {
    for (int const fault : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) {
      EXPECT_EQ(sigismember(&mask, fault), 0) << "blocked: " << sigabbrev_np(fault);
    }
    for (int const sent : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGALRM, SIGCHLD, SIGPIPE, SIGUSR1, SIGABRT}) {
      EXPECT_EQ(sigismember(&mask, sent), 1) << "not blocked: " << sigabbrev_np(sent);
    }
  }
}

}  // namespace
