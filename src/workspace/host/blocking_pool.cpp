#include "workspace/host/blocking_pool.hpp"

#include <pthread.h>

namespace workspace::host {

BlockingPool::BlockingPool(std::size_t threads, std::string name)
    : guard_(boost::asio::make_work_guard(context_)) {
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this, name] {
      // Linux keeps at most 15 characters of a thread name.
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      context_.run();
    });
  }
}

BlockingPool::~BlockingPool() {
  guard_.reset();
  for (auto& thread : threads_) thread.join();
}

}  // namespace workspace::host
