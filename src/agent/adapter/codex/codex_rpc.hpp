// The codex app-server connection layer: one JSON object per line in each
// direction, no "jsonrpc" member, objects we build written with their keys in
// ascending byte order. Every codex exchange (the session driver and the
// model catalog) writes, reads and calls through these four routines.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstddef>
#include <string_view>

#include "agent/adapter/common/line_reader.hpp"
#include "agent/protocol/adapter_error.hpp"

namespace agent::adapter {

//! Longest line written, its line feed included.
inline constexpr std::size_t kCodexLineLimit = 1'048'576;
//! Time a whole line has to be written.
inline constexpr std::chrono::seconds kCodexWriteBound{5};

//! The line `write_codex_message` writes: compact JSON, keys in byte order,
//! one "\n".
std::string codex_line(boost::json::object const& message);

//! Writes the object as one line within 5 s. Errors (phase "codex"):
//! "input_too_large" (over 1 MiB with its line feed; nothing written),
//! "write_timeout", "write_failed".
boost::asio::awaitable<protocol::AdapterResult<void>> write_codex_message(boost::asio::posix::stream_descriptor& writer,
                                                                         boost::json::object const& message);

//! The line as a message: "invalid_json" (not one JSON text, depth 128) or
//! "invalid_rpc_frame" (not an object), phase "codex"; a lone surrogate
//! escape reads as U+FFFD. The pure half of
//! `read_codex_message`.
protocol::AdapterResult<boost::json::object> decode_codex_message(std::string_view line);

//! The next line as an object. Errors: the line reader's own (phase
//! "stdout"), "unexpected_eof", "invalid_json", "invalid_rpc_frame".
boost::asio::awaitable<protocol::AdapterResult<boost::json::object>> read_codex_message(NativeLineReader& reader);

//! Answers a server request with {"error":{"code":-32601,"message":
//! "Unsupported by IDE adapter"},"id":<its id as sent>}.
boost::asio::awaitable<protocol::AdapterResult<void>> refuse_codex_server_request(
    boost::asio::posix::stream_descriptor& writer, boost::json::object const& request);

//! Writes {"id","method","params"} and reads until the response with that
//! id: notifications are dropped; a server request is refused and ends the
//! call with "unsupported_server_request"; a response with another id is
//! "unexpected_response_id"; an "error" member is "rpc_rejected" (or, for
//! "thread/resume", "native_session_missing" / "native_session_write_locked"
//! with phase "resume_unsubmitted") with native details; a response without
//! "result" is "missing_rpc_result". Gives the "result" value.
boost::asio::awaitable<protocol::AdapterResult<boost::json::value>> codex_rpc_call(
    boost::asio::posix::stream_descriptor& writer, NativeLineReader& reader, std::string_view id,
    std::string_view method, boost::json::object params);

}  // namespace agent::adapter
