// The client side of a local opencode server ("opencode serve"): the address
// from its readiness line, HTTP Basic authorisation with the launch password
// on every request, JSON bodies written in the member order the server
// documents, the answers' checks and the `AdapterError` of each failure.
// Every request goes to 127.0.0.1 over plain HTTP with a 5 s connect limit.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/protocol/adapter_error.hpp"
#include "platform/error.hpp"
#include "platform/net/http_client.hpp"

namespace agent::adapter {

inline constexpr std::string_view kOpencodeReadyPrefix = "server listening on ";
inline constexpr std::chrono::seconds kOpencodeRequestLimit{15};
inline constexpr std::chrono::seconds kOpencodeConnectLimit{5};
//! The start of an error answer that is kept.
inline constexpr std::size_t kOpencodeErrorBodyLimit = 32'768;
//! The largest JSON answer read whole.
inline constexpr std::size_t kOpencodeAnswerLimit = 8 * 1024 * 1024;
inline constexpr std::string_view kOpencodePermissionMessage =
    "This non-interactive run cannot ask the user for permission.";

//! The server's base URL, the launch password and the one client.
struct OpencodeEndpoint {
  std::string base_url;
  std::string password;
  //! Built once the server is ready.
  std::optional<platform::net::HttpClient> client;
};

//! "Basic " and base64("opencode:" + password).
std::string opencode_authorization(std::string_view password);

//! What one standard-output line says before readiness: nothing (a log line,
//! or not UTF-8), the base URL (one trailing "/" dropped), or
//! "invalid_opencode_endpoint"/"steer" for an address that is not an http URL
//! on host 127.0.0.1 without user info, query or fragment.
protocol::AdapterResult<std::optional<std::string>> opencode_readiness_of_line(std::string_view line);

//! "ses_" and ASCII letters, digits and "_".
bool valid_opencode_session_id(std::string_view id);
//! "frm_" and ASCII letters, digits and "_".
bool valid_opencode_form_id(std::string_view id);
//! "msg_" and the 32 lower-case hex digits of a fresh v4 UUID.
std::string opencode_message_id();

//! The path of a session's endpoint: "/api/session/" and the encoded id,
//! then `rest` ("" or "/prompt" and the like).
std::string opencode_session_path(std::string_view session_id, std::string_view rest = {});

//! `error` with the answer's status, the start of its body (lossy UTF-8,
//! redacted) and the request's label.
protocol::AdapterError opencode_response_error(protocol::AdapterError error, unsigned status, std::string_view body,
                                               std::string_view method);

//! One answer: its status and body (an error answer's first 32768 bytes).
struct OpencodeAnswer {
  unsigned status = 0;
  std::string body;
  bool ok() const { return status >= 200 && status <= 299; }
};

//! A request to the server without a body: its URL, the authorisation
//! header, the connect limit and `limit` (none: no total time limit).
platform::net::ClientRequest opencode_client_request(OpencodeEndpoint const& endpoint, std::string method,
                                                     std::string_view path,
                                                     std::optional<std::chrono::steady_clock::duration> limit);

//! One request with the authorisation header and, when given, a JSON body
//! (already written, in its member order). `limit` of none sets no total
//! time limit. Transport failures are the client's errors.
boost::asio::awaitable<platform::Result<OpencodeAnswer>> opencode_request(
    OpencodeEndpoint const& endpoint, std::string method, std::string path, std::optional<std::string> json_body,
    std::optional<std::chrono::steady_clock::duration> limit);

//! POST `path` with a JSON body and 15 s; success on a 2xx answer, its body
//! unread. No answer: `failed`; any other status: `rejected` with the
//! answer's status and body under `label` (both in `phase`).
boost::asio::awaitable<protocol::AdapterResult<void>> post_opencode_checked(
    OpencodeEndpoint const& endpoint, std::string path, std::string json_body, std::string failed,
    std::string rejected, std::string phase, std::string label);

//! GET with 15 s: "opencode_transport_failed", "native_session_missing"/
//! "resume" (404 on a session's own path), "opencode_protocol_unavailable",
//! "invalid_opencode_receipt".
boost::asio::awaitable<protocol::AdapterResult<boost::json::value>> get_opencode_json(OpencodeEndpoint const& endpoint,
                                                                                     std::string path);

//! POST "/api/session" {"location":{"directory":cwd}}, no time limit:
//! "opencode_transport_failed", "opencode_session_failed",
//! "invalid_opencode_receipt".
boost::asio::awaitable<protocol::AdapterResult<boost::json::value>> create_opencode_session(
    OpencodeEndpoint const& endpoint, std::string_view cwd);

struct OpencodeModel {
  std::string provider_id;
  std::string id;
  std::optional<std::string> variant;
  friend bool operator==(OpencodeModel const&, OpencodeModel const&) = default;
};

//! provider "/" model [ "#" variant ]; "invalid_model"/"submit" otherwise.
protocol::AdapterResult<OpencodeModel> parse_opencode_model(std::string_view text);

//! {"model":{"providerID","id"[,"variant"]}}.
std::string opencode_model_body(OpencodeModel const& model);

//! POST ".../model" with 15 s: "opencode_model_failed",
//! "opencode_model_rejected" (phase "submit").
boost::asio::awaitable<protocol::AdapterResult<void>> set_opencode_model(OpencodeEndpoint const& endpoint,
                                                                        std::string const& session_id,
                                                                        OpencodeModel const& model);

struct OpencodeFilePart {
  std::string uri;
  std::string name;
};

//! {"id","text","files","delivery":"steer"} (no "files" for a steer).
std::string opencode_prompt_body(std::string_view message_id, std::string_view text,
                                 std::optional<std::vector<OpencodeFilePart>> const& files);

//! Whether a 2xx answer's body echoes the message: its id, the session, the
//! type "user", the delivery "steer" and the text.
bool opencode_receipt_matches(std::string_view body, std::string_view message_id, std::string_view session_id,
                              std::string_view text);

//! POST ".../prompt" with 15 s: "submit_rejected" (4xx) or
//! "submit_outcome_unknown" (phase "submit").
boost::asio::awaitable<protocol::AdapterResult<void>> send_opencode_prompt(
    OpencodeEndpoint const& endpoint, std::string const& session_id, std::string const& message_id,
    std::string const& text, std::vector<OpencodeFilePart> const& files);

//! The steer exchange: POST ".../prompt" {"id","text","delivery"} with 15 s;
//! "steer_rejected" (4xx) or "steer_outcome_unknown" (phase "steer").
boost::asio::awaitable<protocol::AdapterResult<void>> send_opencode_steer(OpencodeEndpoint const& endpoint,
                                                                         std::string const& session_id,
                                                                         std::string const& message_id,
                                                                         std::string const& text);

//! A request whose answer and failure are dropped (15 s).
boost::asio::awaitable<void> opencode_fire_and_forget(OpencodeEndpoint const& endpoint, std::string method,
                                                      std::string path, std::optional<std::string> json_body = {});

//! {"decision":"once"|"reject","message":...}.
std::string opencode_permission_body(bool allow);

}  // namespace agent::adapter
