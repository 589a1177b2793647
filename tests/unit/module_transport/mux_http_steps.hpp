// HTTP steps on a multiplexed stream for the tests of this folder, compiled
// once in mux_http_steps.cpp rather than in each test file.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>

#include <optional>

#include "module_transport/yamux.hpp"

namespace mux_http {

namespace http = boost::beast::http;

//! Writes a request; the error, none when all of it was written.
boost::asio::awaitable<boost::system::error_code> write_request(module_transport::yamux::Stream& stream,
                                                                http::request<http::empty_body> const& request);
//! Reads one answer into `answer`, keeping the bytes after it in `buffer`.
boost::asio::awaitable<boost::system::error_code> read_answer(module_transport::yamux::Stream& stream,
                                                              boost::beast::flat_buffer& buffer,
                                                              http::response<http::string_body>& answer);
//! Reads one request, of any body size; nullopt when none could be read.
boost::asio::awaitable<std::optional<http::request<http::string_body>>> read_request(
    module_transport::yamux::Stream& stream);
//! Writes an answer; the error, none when all of it was written.
boost::asio::awaitable<boost::system::error_code> write_answer(module_transport::yamux::Stream& stream,
                                                               http::response<http::string_body>& answer);

}  // namespace mux_http
