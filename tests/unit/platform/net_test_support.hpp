// Helpers shared by the net layer's unit tests: run a coroutine to its end
// on a private io_context, and a body source held in memory.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "platform/net/request.hpp"

namespace net_test {

namespace asio = boost::asio;

//! Runs `task` until it and everything it started have finished.
template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> result;
  std::exception_ptr error;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) result = std::move(value);
  });
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

//! A body in memory that counts how often it is read and honours the limit
//! like the connection's parser does.
class MemoryBody final : public platform::net::BodySource {
 public:
  explicit MemoryBody(std::string body, int* reads) : body_(std::move(body)), reads_(reads) {}

  asio::awaitable<platform::Result<std::string>> read(std::size_t limit) override {
    ++*reads_;
    if (body_.size() > limit) co_return platform::fail(platform::net::body_too_large_error(limit));
    co_return body_;
  }

 private:
  std::string body_;
  int* reads_;
};

}  // namespace net_test
