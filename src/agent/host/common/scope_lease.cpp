#include "agent/host/common/scope_lease.hpp"

#include <boost/json/object.hpp>

#include <utility>

#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "platform/net/http_client.hpp"
#include "platform/race.hpp"

namespace agent::host {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace net = platform::net;
using platform::Result;

namespace {

constexpr std::string_view kLeaseError = "mcp_identity_unavailable";

std::unexpected<platform::Error> lease_error() { return platform::fail(std::string(kLeaseError), 502, {}); }

std::string_view scheme_of(std::string_view url) {
  auto const colon = url.find("://");
  return colon == std::string_view::npos ? std::string_view() : url.substr(0, colon);
}

//! One POST to the scope endpoint: a new client, the bearer token, 5 s in
//! all, at most 4096 bytes back, a status in 200..299.
asio::awaitable<Result<std::string>> post_scope(McpIdentitySource const& source, std::string url, bj::object body) {
  auto client = net::HttpClient::create();
  if (!client) co_return lease_error();
  net::ClientRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.add("authorization", "Bearer " + source.token);
  request.content_type = "application/json";
  request.body = platform::json::write_sorted(bj::value(std::move(body)));
  request.timeout = kScopeRequestTimeout;
  request.response_limit = kScopeAnswerLimit;
  auto answer = co_await client->request(std::move(request));
  if (!answer || answer->status < 200 || answer->status > 299) co_return lease_error();
  co_return std::move(answer->body);
}

std::string endpoint(McpIdentitySource const& source, std::string_view suffix) {
  std::string base = source.url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + std::string(suffix);
}

}  // namespace

bool is_granted_scope_url(std::string_view returned, std::string_view server_url) {
  if (returned.find('#') != std::string_view::npos) return false;
  // The origin is read without the query, which is checked as received
  // below (the client's parser refuses characters such as braces there).
  auto granted = net::parse_client_url(returned.substr(0, returned.find('?')));
  auto server = net::parse_client_url(server_url);
  if (!granted || !server) return false;
  if (scheme_of(returned) != scheme_of(server_url) || granted->tls != server->tls) return false;
  if (granted->host != server->host || granted->port != server->port) return false;
  // The target as received (the parser may re-encode characters such as braces).
  auto const authority = returned.find("://");
  auto const slash = returned.find('/', authority + 3);
  if (slash == std::string_view::npos) return false;
  std::string_view const target = returned.substr(slash);
  constexpr std::string_view kPrefix = "/mcp?agent_scope=";
  if (!target.starts_with(kPrefix)) return false;
  return platform::crypto::parse_uuid_text(target.substr(kPrefix.size())).has_value();
}

asio::awaitable<Result<McpIdentityLease>> lease_mcp_identity(McpIdentitySource source, McpServerConfig server,
                                                             std::string name_space, std::string lease_id,
                                                             std::string run_id, std::string session_id,
                                                             std::optional<std::string> project_id) {
  bj::object body;
  body["leaseId"] = lease_id;
  body["namespace"] = name_space;
  body["projectId"] = project_id ? bj::value(*project_id) : bj::value(nullptr);
  body["runId"] = run_id;
  body["sessionId"] = session_id;
  auto answer = co_await post_scope(source, source.url, std::move(body));
  if (!answer) co_return platform::fail(std::move(answer.error()));
  auto parsed = platform::json::parse(*answer);
  if (!parsed || !parsed->is_object()) co_return lease_error();
  auto const* url = parsed->as_object().if_contains("url");
  auto const* returned_id = parsed->as_object().if_contains("leaseId");
  if (url == nullptr || !url->is_string() || returned_id == nullptr || !returned_id->is_string()) co_return lease_error();
  if (std::string_view(returned_id->get_string()) != lease_id) co_return lease_error();
  if (!is_granted_scope_url(url->get_string(), server.url)) co_return lease_error();
  co_return McpIdentityLease{std::move(lease_id), server.name, std::string(url->get_string())};
}

asio::awaitable<Result<void>> release_mcp_identity(McpIdentitySource source, std::string name_space,
                                                   std::string lease_id) {
  bj::object body;
  body["leaseId"] = std::move(lease_id);
  body["namespace"] = std::move(name_space);
  auto answer = co_await post_scope(source, endpoint(source, "/release"), std::move(body));
  if (!answer) co_return platform::fail(std::move(answer.error()));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> revoke_mcp_identities(McpIdentitySource source, std::string name_space,
                                                    std::optional<std::string> session_id,
                                                    std::optional<std::string> project_id) {
  bj::object body;
  body["namespace"] = std::move(name_space);
  body["projectId"] = project_id ? bj::value(std::move(*project_id)) : bj::value(nullptr);
  body["sessionId"] = session_id ? bj::value(std::move(*session_id)) : bj::value(nullptr);
  auto answer = co_await post_scope(source, endpoint(source, "/revoke"), std::move(body));
  if (!answer) co_return platform::fail(std::move(answer.error()));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> revoke_with_deadline(McpIdentitySource source, std::string name_space,
                                                   std::optional<std::string> session_id,
                                                   std::optional<std::string> project_id,
                                                   std::shared_ptr<platform::Clock> clock) {
  std::optional<Result<void>> revoked;
  auto revoking = platform::result_into(
      revoke_mcp_identities(std::move(source), std::move(name_space), std::move(session_id), std::move(project_id)),
      revoked);
  auto expired = clock->wait_for(kRevokeDeadline);
  auto const first = co_await platform::race(std::move(revoking), std::move(expired));
  if (first != 0 || !revoked) co_return platform::fail("mcp_revoke_timeout", 504, {});
  co_return std::move(*revoked);
}

asio::awaitable<void> renew_mcp_identity(McpIdentitySource source, std::string name_space, std::string lease_id,
                                         std::chrono::steady_clock::duration period,
                                         std::shared_ptr<platform::Clock> clock,
                                         std::shared_ptr<platform::Latch> stop,
                                         std::shared_ptr<platform::Latch> cancel) {
  for (;;) {
    // The next renewal a full period after the last one ended.
    auto waiting = clock->wait_for(period);
    auto stopping = stop->wait();
    auto const first = co_await platform::race(std::move(waiting), std::move(stopping));
    if (first == 1 || stop->is_set()) co_return;
    bj::object body;
    body["leaseId"] = lease_id;
    body["namespace"] = name_space;
    std::optional<Result<std::string>> renewed;
    auto renewing = platform::result_into(post_scope(source, endpoint(source, "/renew"), std::move(body)), renewed);
    auto stopped = stop->wait();
    auto const outcome = co_await platform::race(std::move(renewing), std::move(stopped));
    if (outcome == 1 || stop->is_set()) co_return;
    if (!*renewed) {
      // The scope would lapse: a run without its scope must not go on.
      cancel->set();
      co_return;
    }
  }
}

}  // namespace agent::host
