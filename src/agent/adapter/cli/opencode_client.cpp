#include "agent/adapter/cli/opencode_client.hpp"

#include <boost/json/array.hpp>

#include <utility>

#include "agent/adapter/common/native_helpers.hpp"
#include "agent/adapter/common/redaction.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "platform/startup.hpp"
#include "platform/url.hpp"
#include "platform/utf8.hpp"

namespace agent::adapter {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace net = platform::net;
using protocol::AdapterError;
using protocol::AdapterResult;

namespace {

bool opencode_id_with_prefix(std::string_view id, std::string_view prefix) {
  if (!id.starts_with(prefix) || id.size() == prefix.size()) return false;
  for (char const c : id.substr(prefix.size())) {
    bool const ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string opencode_json_text(std::string_view text) { return platform::json::write(bj::value(text)); }

//! The transport failure as an error with its (redacted) text.
AdapterError opencode_transport_error(std::string code, std::string phase, platform::Error const& failure) {
  auto error = protocol::make_adapter_error(std::move(code), std::move(phase));
  error.native_message = redact_diagnostic_text(failure.details.empty() ? failure.code : failure.details);
  return error;
}

}  // namespace

std::string opencode_authorization(std::string_view password) {
  std::string credentials = "opencode:";
  credentials += password;
  return "Basic " + platform::crypto::base64_encode(credentials);
}

AdapterResult<std::optional<std::string>> opencode_readiness_of_line(std::string_view line) {
  if (!platform::startup::is_valid_utf8(line)) return std::optional<std::string>{};
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r' || line.back() == '\n' ||
                           line.back() == '\f' || line.back() == '\v')) {
    line.remove_suffix(1);
  }
  if (!line.starts_with(kOpencodeReadyPrefix)) return std::optional<std::string>{};
  std::string_view address = line.substr(kOpencodeReadyPrefix.size());
  auto const parsed = net::parse_client_url(address);
  if (!parsed || parsed->tls || parsed->host != "127.0.0.1" || address.find_first_of("?#") != std::string_view::npos ||
      !address.starts_with("http://")) {
    return protocol::adapter_failure("invalid_opencode_endpoint", "steer");
  }
  // Request paths begin with "/": a base ending in one would double it.
  while (address.ends_with('/')) address.remove_suffix(1);
  return std::optional<std::string>(std::string(address));
}

bool valid_opencode_session_id(std::string_view id) { return opencode_id_with_prefix(id, "ses_"); }
bool valid_opencode_form_id(std::string_view id) { return opencode_id_with_prefix(id, "frm_"); }

std::string opencode_message_id() {
  std::string id = "msg_";
  for (char const c : platform::crypto::uuid_v4()) {
    if (c != '-') id.push_back(c);
  }
  return id;
}

std::string opencode_session_path(std::string_view session_id, std::string_view rest) {
  std::string path = "/api/session/";
  path += platform::url::encode_path_segment(session_id);
  path += rest;
  return path;
}

AdapterError opencode_response_error(AdapterError error, unsigned status, std::string_view body,
                                     std::string_view method) {
  error.native_code = std::to_string(status);
  error.native_method = std::string(method);
  error.native_message = redact_diagnostic_text(platform::utf8_lossy(body.substr(0, kOpencodeErrorBodyLimit)));
  return error;
}

net::ClientRequest opencode_client_request(OpencodeEndpoint const& endpoint, std::string method, std::string_view path,
                                            std::optional<std::chrono::steady_clock::duration> limit) {
  net::ClientRequest request;
  request.method = std::move(method);
  request.url = endpoint.base_url;
  request.url += path;
  request.headers.add("authorization", opencode_authorization(endpoint.password));
  request.timeout = limit ? *limit : net::kNoDeadline;
  request.connect_timeout = std::chrono::seconds(kOpencodeConnectLimit);
  return request;
}

asio::awaitable<platform::Result<OpencodeAnswer>> opencode_request(
    OpencodeEndpoint const& endpoint, std::string method, std::string path, std::optional<std::string> json_body,
    std::optional<std::chrono::steady_clock::duration> limit) {
  auto request = opencode_client_request(endpoint, std::move(method), path, limit);
  if (json_body) {
    request.body = std::move(*json_body);
    request.content_type = "application/json";
  }
  // An error answer is read only as far as the part kept of it; a success
  // answer whole, up to its bound.
  auto answer = std::make_shared<OpencodeAnswer>();
  auto kept_enough = std::make_shared<bool>(false);
  net::StreamSink sink;
  sink.on_head = [answer](net::StreamHead const& head) -> platform::Result<bool> {
    answer->status = head.status;
    return true;
  };
  sink.on_body = [answer, kept_enough](std::string_view piece) -> platform::Result<void> {
    std::size_t const bound = answer->ok() ? kOpencodeAnswerLimit : kOpencodeErrorBodyLimit;
    std::size_t const room = bound - std::min(bound, answer->body.size());
    if (answer->ok() && piece.size() > room) {
      return platform::fail(std::string(net::client_error::kResponseTooLarge), 500, "the answer is too large");
    }
    answer->body.append(piece.substr(0, room));
    if (!answer->ok() && answer->body.size() >= bound) {
      *kept_enough = true;
      return platform::fail("kept");
    }
    return {};
  };
  if (!endpoint.client) co_return platform::fail(std::string(net::client_error::kIoFailed), 500, "no client");
  auto head = co_await endpoint.client->request_streamed(std::move(request), std::move(sink));
  if (!head && !*kept_enough) co_return std::unexpected(std::move(head.error()));
  co_return std::move(*answer);
}

asio::awaitable<AdapterResult<void>> post_opencode_checked(OpencodeEndpoint const& endpoint, std::string path,
                                                           std::string json_body, std::string failed,
                                                           std::string rejected, std::string phase,
                                                           std::string label) {
  std::string method = "POST";
  std::optional<std::string> body = std::move(json_body);
  auto answer = co_await opencode_request(endpoint, std::move(method), std::move(path), std::move(body),
                                          kOpencodeRequestLimit);
  if (!answer) co_return protocol::adapter_failure(std::move(failed), std::move(phase));
  if (!answer->ok()) {
    co_return std::unexpected(opencode_response_error(protocol::make_adapter_error(std::move(rejected), std::move(phase)),
                                                      answer->status, answer->body, label));
  }
  co_return AdapterResult<void>{};
}

asio::awaitable<AdapterResult<bj::value>> get_opencode_json(OpencodeEndpoint const& endpoint, std::string path) {
  std::string request_path = path;
  auto answer = co_await opencode_request(endpoint, "GET", std::move(request_path), std::nullopt, kOpencodeRequestLimit);
  if (!answer) co_return std::unexpected(opencode_transport_error("opencode_transport_failed", "steer", answer.error()));
  if (!answer->ok()) {
    std::string_view const session_path = std::string_view(path).substr(std::min<std::size_t>(path.size(), 13));
    bool const session_read = std::string_view(path).starts_with("/api/session/") && session_path.starts_with("ses_") &&
                              session_path.find('/') == std::string_view::npos;
    if (answer->status == 404 && session_read) {
      co_return std::unexpected(opencode_response_error(protocol::make_adapter_error("native_session_missing", "resume"),
                                                        answer->status, answer->body, "GET session"));
    }
    co_return std::unexpected(opencode_response_error(
        protocol::make_adapter_error("opencode_protocol_unavailable", "steer"), answer->status, answer->body, "GET"));
  }
  auto parsed = platform::json::parse(answer->body);
  if (!parsed) co_return protocol::adapter_failure("invalid_opencode_receipt", "steer");
  co_return std::move(*parsed);
}

asio::awaitable<AdapterResult<bj::value>> create_opencode_session(OpencodeEndpoint const& endpoint,
                                                                  std::string_view cwd) {
  std::string body = "{\"location\":{\"directory\":" + opencode_json_text(cwd) + "}}";
  std::string method = "POST";
  std::string path = "/api/session";
  auto answer = co_await opencode_request(endpoint, std::move(method), std::move(path), std::move(body), std::nullopt);
  if (!answer) co_return std::unexpected(opencode_transport_error("opencode_transport_failed", "steer", answer.error()));
  if (!answer->ok()) {
    co_return std::unexpected(opencode_response_error(protocol::make_adapter_error("opencode_session_failed", "steer"),
                                                      answer->status, answer->body, "POST session"));
  }
  auto parsed = platform::json::parse(answer->body);
  if (!parsed) co_return protocol::adapter_failure("invalid_opencode_receipt", "steer");
  co_return std::move(*parsed);
}

AdapterResult<OpencodeModel> parse_opencode_model(std::string_view text) {
  auto invalid = [] { return protocol::adapter_failure("invalid_model", "submit"); };
  auto const slash = text.find('/');
  if (slash == std::string_view::npos) return invalid();
  auto const provider = text.substr(0, slash);
  auto const rest = text.substr(slash + 1);
  if (provider.empty() || rest.empty() || provider.find('#') != std::string_view::npos) return invalid();
  OpencodeModel model;
  model.provider_id = std::string(provider);
  auto const hash = rest.find('#');
  if (hash == std::string_view::npos) {
    model.id = std::string(rest);
    return model;
  }
  auto const id = rest.substr(0, hash);
  auto const variant = rest.substr(hash + 1);
  if (id.empty() || variant.empty() || variant.find('#') != std::string_view::npos) return invalid();
  model.id = std::string(id);
  model.variant = std::string(variant);
  return model;
}

std::string opencode_model_body(OpencodeModel const& model) {
  std::string body = "{\"model\":{\"providerID\":" + opencode_json_text(model.provider_id) + ",\"id\":" + opencode_json_text(model.id);
  if (model.variant) body += ",\"variant\":" + opencode_json_text(*model.variant);
  body += "}}";
  return body;
}

asio::awaitable<AdapterResult<void>> set_opencode_model(OpencodeEndpoint const& endpoint,
                                                        std::string const& session_id, OpencodeModel const& model) {
  auto path = opencode_session_path(session_id, "/model");
  auto body = opencode_model_body(model);
  co_return co_await post_opencode_checked(endpoint, std::move(path), std::move(body), "opencode_model_failed",
                                           "opencode_model_rejected", "submit", "POST model");
}

std::string opencode_prompt_body(std::string_view message_id, std::string_view text,
                                 std::optional<std::vector<OpencodeFilePart>> const& files) {
  std::string body = "{\"id\":" + opencode_json_text(message_id) + ",\"text\":" + opencode_json_text(text);
  if (files) {
    body += ",\"files\":[";
    bool first = true;
    for (auto const& file : *files) {
      if (!first) body += ',';
      first = false;
      body += "{\"uri\":" + opencode_json_text(file.uri) + ",\"name\":" + opencode_json_text(file.name) + "}";
    }
    body += ']';
  }
  body += ",\"delivery\":\"steer\"}";
  return body;
}

bool opencode_receipt_matches(std::string_view body, std::string_view message_id, std::string_view session_id,
                              std::string_view text) {
  auto parsed = platform::json::parse(body);
  if (!parsed) return false;
  auto const* data = json_member(*parsed, "data");
  return json_text_of(json_member(data, "id")) == message_id &&
         json_text_of(json_member(data, "sessionID")) == session_id &&
         json_text_of(json_member(data, "type")) == "user" &&
         json_text_of(json_member(data, "delivery")) == "steer" &&
         json_text_of(json_member(json_member(data, "payload"), "text")) == text;
}

namespace {

//! The prompt and the steer share one exchange and differ in their codes.
asio::awaitable<AdapterResult<void>> opencode_post_message(OpencodeEndpoint const& endpoint, std::string const& session_id,
                                                  std::string const& message_id, std::string const& text,
                                                  std::optional<std::vector<OpencodeFilePart>> const& files,
                                                  std::string_view rejected, std::string_view unknown,
                                                  std::string_view phase) {
  std::string method = "POST";
  auto path = opencode_session_path(session_id, "/prompt");
  std::optional<std::string> body = opencode_prompt_body(message_id, text, files);
  auto answer = co_await opencode_request(endpoint, std::move(method), std::move(path), std::move(body),
                                          kOpencodeRequestLimit);
  if (!answer) co_return protocol::adapter_failure(std::string(unknown), std::string(phase));
  if (!answer->ok()) {
    bool const refused = answer->status >= 400 && answer->status <= 499;
    auto error = protocol::make_adapter_error(std::string(refused ? rejected : unknown), std::string(phase));
    co_return std::unexpected(opencode_response_error(std::move(error), answer->status, answer->body, "POST prompt"));
  }
  if (!opencode_receipt_matches(answer->body, message_id, session_id, text)) {
    co_return protocol::adapter_failure(std::string(unknown), std::string(phase));
  }
  co_return AdapterResult<void>{};
}

}  // namespace

asio::awaitable<AdapterResult<void>> send_opencode_prompt(OpencodeEndpoint const& endpoint,
                                                          std::string const& session_id, std::string const& message_id,
                                                          std::string const& text,
                                                          std::vector<OpencodeFilePart> const& files) {
  co_return co_await opencode_post_message(endpoint, session_id, message_id, text, files, "submit_rejected",
                                  "submit_outcome_unknown", "submit");
}

asio::awaitable<AdapterResult<void>> send_opencode_steer(OpencodeEndpoint const& endpoint,
                                                         std::string const& session_id, std::string const& message_id,
                                                         std::string const& text) {
  co_return co_await opencode_post_message(endpoint, session_id, message_id, text, std::nullopt, "steer_rejected",
                                  "steer_outcome_unknown", "steer");
}

asio::awaitable<void> opencode_fire_and_forget(OpencodeEndpoint const& endpoint, std::string method, std::string path,
                                               std::optional<std::string> json_body) {
  (void)co_await opencode_request(endpoint, std::move(method), std::move(path), std::move(json_body),
                                  kOpencodeRequestLimit);
}

std::string opencode_permission_body(bool allow) {
  return std::string("{\"decision\":\"") + (allow ? "once" : "reject") + "\",\"message\":" +
         opencode_json_text(kOpencodePermissionMessage) + "}";
}

}  // namespace agent::adapter
