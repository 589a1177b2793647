// The line protocol of the tools that drive a phone link for the black-box
// tests: one JSON command per line on standard input, answered with
// {"tag":T,"ok":V} or {"tag":T,"err":"CODE"}; events are lines without a tag.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/json.hpp"

namespace test_tools {

//! One line on standard output, flushed at once.
inline void write_line(boost::json::object const& line) {
  std::string text = boost::json::serialize(line);
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

//! The answer to the command of `tag`: `ok` when given, else `err`.
inline void write_answer(boost::json::value const& tag, std::optional<boost::json::value> ok,
                         std::string_view err = {}) {
  boost::json::object line;
  line["tag"] = tag;
  if (ok) {
    line["ok"] = std::move(*ok);
  } else {
    line["err"] = err;
  }
  write_line(line);
}

//! Reads standard input until it ends: each line that is a JSON object goes
//! to `on_command`, any other is answered "BAD_COMMAND" with a null tag.
inline boost::asio::awaitable<void> read_command_lines(std::function<void(boost::json::object)> on_command) {
  boost::asio::posix::stream_descriptor input(co_await boost::asio::this_coro::executor, ::dup(STDIN_FILENO));
  std::string buffer;
  for (;;) {
    boost::system::error_code ec;
    std::size_t const n = co_await boost::asio::async_read_until(
        input, boost::asio::dynamic_buffer(buffer), '\n', boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) break;
    std::string line = buffer.substr(0, n - 1);
    buffer.erase(0, n);
    auto parsed = platform::json::parse(line);
    if (!parsed || !parsed->is_object()) {
      write_answer(boost::json::value(nullptr), std::nullopt, "BAD_COMMAND");
      continue;
    }
    on_command(std::move(parsed->as_object()));
  }
}

}  // namespace test_tools
