// The MCP service at "/mcp": the Model Context Protocol over streamable HTTP
// (JSON-RPC messages POSTed and answered as JSON, an event stream per
// session on GET, DELETE to end a session), with sessions named by the
// `Mcp-Session-Id` header issued at `initialize`.
//
// A session opened on an agent scope lists and calls the IDE's tools that
// Main serves; its calls are checked against the tool's input schema, then
// forwarded to Main with the scope's identity as `confirmationOwner`. A
// session without a scope sees only the local read-only tools (the skill
// tools and "ide.getCli"): "/mcp" takes no token, so nothing of such a
// session reaches Main.
//
// A session idle for the store's idle time (or never initialised within its
// initialisation time) is closed; a closed session's event stream ends, its
// local calls are abandoned, and its forwarded calls get a short grace before
// their requests are answered as failed and Main is told to cancel them.
// Open sessions are capped by the session limiter, and those without a scope
// and those of each scope by a share of their own, whose least recently used
// idle session is closed to make room; event streams are capped per share and
// for all scopes together, below the connection limit. One session's requests
// in progress are capped by its own slots, and a JSON-RPC id names one of
// them at a time. A batch is capped by its message count and the size of its
// answer, and yields to the daemon's other work between messages.
// "ide.getCli" calls share one discovery at a time and reuse its answer
// briefly.
//
// Everything runs on the daemon's state thread; the session table has no lock.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/host/host_state.hpp"
#include "module_transport/main_bridge.hpp"
#include "platform/net/request.hpp"
#include "platform/net/response.hpp"

namespace mcp::host {

namespace asio = boost::asio;

//! The protocol versions this service speaks, newest first.
inline constexpr std::string_view kMcpProtocolVersions[] = {"2025-06-18", "2025-03-26", "2024-11-05"};
//! The code and text reported when a cancellation cannot reach Main.
inline constexpr std::string_view kCancelUnavailableCode = "cancel_control_unavailable";
inline constexpr std::string_view kCancelUnavailableText = "Cancel control pipe unavailable";
//! How long a forwarded tool call may take before it fails.
inline constexpr std::chrono::minutes kToolCallTimeout{15};
//! Most messages one JSON-RPC batch may hold; a larger batch is refused
//! whole (400, "Batch too large") before any of its messages runs. "/mcp"
//! takes no token, so without it one body could cost hundreds of megabytes.
inline constexpr std::size_t kMaxBatchMessages = 100;
//! Most bytes the replies of one batch may take together; the reply that
//! would pass it, and every later message, is answered "Batch answer too
//! large" (-32603) instead, and those later messages are not run.
inline constexpr std::size_t kMaxBatchAnswerBytes = 8 * 1024 * 1024;

//! Which of Main's two connections a request travels over.
enum class MainSlot { http, control };

//! The service's way to Main: whether a slot holds an open connection, and
//! one JSON request over a slot.
struct MainLink {
  std::function<bool(MainSlot)> is_open;
  std::function<asio::awaitable<platform::Result<module_transport::MainReply>>(MainSlot, module_transport::MainRequest)>
      request;
};

//! The link over the daemon's two bridges (the http and the control
//! connection), each shared with its transport route.
MainLink bridge_main_link(std::shared_ptr<module_transport::MainBridge const> http,
                          std::shared_ptr<module_transport::MainBridge const> control);

//! The slot for the tool list request (`tool_name` empty) or a call of
//! `tool_name`: the control slot for the list and "ide.getCallStatus" when
//! it is open, the http slot otherwise.
MainSlot select_main_bridge(MainLink const& link, std::string_view tool_name);

//! The answer to `initialize`'s protocolVersion: the client's when we speak
//! it, else our newest.
std::string_view negotiate_protocol_version(std::string_view requested);

//! Turns Main's reply to a tool call into an MCP tool result: a 2xx object
//! becomes `structuredContent` plus one text content with its compact JSON;
//! anything else a failed result whose text is the error code.
boost::json::object main_reply_tool_result(platform::Result<module_transport::MainReply> const& reply);

//! A failed tool result with one text content.
boost::json::object tool_error_result(std::string_view text);

class McpService : public std::enable_shared_from_this<McpService> {
 public:
  //! Makes the service, registers its closer with the session bindings and
  //! ends every session when the daemon's shutdown is requested.
  static std::shared_ptr<McpService> create(std::shared_ptr<McpHostState> state, MainLink link);
  ~McpService();

  //! Serves one request to "/mcp" (after the guard and the entry layer).
  asio::awaitable<platform::net::Response> handle(platform::net::Request& request);

  //! Ends session `id`: forgets it, ends its event stream and abandons its
  //! local calls. An unknown id is ignored.
  asio::awaitable<void> close_session(std::string id);

  std::size_t session_count() const;

  //! Closes the sessions that have been idle too long (see
  //! `McpSessionSettings`); yields how many. The daemon runs it periodically.
  asio::awaitable<std::size_t> expire_idle_sessions();

  struct Impl;

 private:
  McpService() = default;
  std::shared_ptr<Impl> impl_;
};

}  // namespace mcp::host
