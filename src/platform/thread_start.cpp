#include "platform/thread_start.hpp"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <exception>
#include <thread>
#include <utility>

namespace platform {

namespace {

std::atomic<int> refused_starts{0};

//! Takes one of the refusals a test asked for, if any is left.
bool refuse_this_start() {
  int left = refused_starts.load();
  while (left > 0) {
    if (refused_starts.compare_exchange_weak(left, left - 1)) return true;
  }
  return false;
}

}  // namespace

std::thread start_signal_free_thread(std::string const& name, std::function<void()> work) {
  sigset_t blocked;
  sigset_t old;
  sigfillset(&blocked);
  // A fault of the thread's own code reaches that thread only; blocked, it
  // would end the process by its default action, past the handler that
  // writes out the log's queue (install_log_crash_flush).
  for (int const fault : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) sigdelset(&blocked, fault);
  pthread_sigmask(SIG_SETMASK, &blocked, &old);
  std::thread thread;
  try {
    thread = std::thread(std::move(work));
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    throw;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  std::string const cut = name.substr(0, 15);
  (void)::pthread_setname_np(thread.native_handle(), cut.c_str());
  return thread;
}

bool start_detached_thread(std::string name, std::function<void()> work) {
  if (refuse_this_start()) return false;
  try {
    start_signal_free_thread(name, std::move(work)).detach();
    return true;
  } catch (std::exception const&) {
    // std::system_error when the system refuses a thread, or no memory.
    return false;
  }
}

}  // namespace platform

namespace platform::testing {

void refuse_thread_starts(int count) { refused_starts.store(count); }

}  // namespace platform::testing
