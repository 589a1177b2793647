#include "module_transport/catalog.hpp"

#include <boost/url/parse.hpp>

#include <memory>
#include <set>
#include <string_view>

#include "platform/net/http_client.hpp"

namespace module_transport {

namespace json = platform::json;

platform::Result<WorkspaceEntry> tag_invoke(json::decode_tag<WorkspaceEntry>, boost::json::value const& value) {
  WorkspaceEntry entry;
  json::ObjectReader reader(value, "WorkspaceEntry", json::ObjectReader::Shape::object_or_array);
  reader.allow_unknown()
      .required_any({"projectId", "workspace_id"}, entry.project_id)
      .required("name", entry.name)
      .required("cwd", entry.cwd)
      .optional("root_available", entry.root_available);
  return reader.finish(std::move(entry));
}

platform::Result<CatalogBody> tag_invoke(json::decode_tag<CatalogBody>, boost::json::value const& value) {
  CatalogBody body;
  json::ObjectReader reader(value, "CatalogBody", json::ObjectReader::Shape::object_or_array);
  reader.allow_unknown().required("workspaces", body.workspaces);
  return reader.finish(std::move(body));
}

void tag_invoke(boost::json::value_from_tag, boost::json::value& out, WorkspaceEntry const& entry) {
  boost::json::object object;
  object["projectId"] = entry.project_id;
  object["name"] = entry.name;
  object["cwd"] = entry.cwd;
  json::put_optional(object, "root_available", entry.root_available);
  out = std::move(object);
}

void tag_invoke(boost::json::value_from_tag, boost::json::value& out, CatalogBody const& body) {
  boost::json::object object;
  object["workspaces"] = boost::json::value_from(body.workspaces);
  out = std::move(object);
}

std::string_view catalog_error_code(CatalogFetchErrorKind kind) {
  switch (kind) {
    case CatalogFetchErrorKind::invalid_source: return "invalid_workspace_source";
    case CatalogFetchErrorKind::unavailable: return "ide_unavailable";
    case CatalogFetchErrorKind::list_failed: return "ide_workspace_list_failed";
    case CatalogFetchErrorKind::list_too_large: return "ide_workspace_list_too_large";
    case CatalogFetchErrorKind::invalid_catalog: return "invalid_workspace_catalog";
  }
  return "ide_unavailable";
}

unsigned catalog_error_status(CatalogFetchErrorKind kind) {
  switch (kind) {
    case CatalogFetchErrorKind::list_too_large:
    case CatalogFetchErrorKind::invalid_catalog: return 502;
    default: return 503;
  }
}

std::expected<std::vector<WorkspaceEntry>, CatalogFetchError> validate_catalog(std::vector<WorkspaceEntry> entries) {
  std::set<std::string, std::less<>> seen;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto const& entry = entries[i];
    auto const at = "workspaces[" + std::to_string(i) + "]: ";
    if (entry.project_id.empty()) {
      return std::unexpected(CatalogFetchError{CatalogFetchErrorKind::invalid_catalog, at + "empty projectId"});
    }
    if (entry.cwd.empty() || entry.cwd.front() != '/') {
      return std::unexpected(CatalogFetchError{CatalogFetchErrorKind::invalid_catalog, at + "cwd is not absolute"});
    }
    if (!seen.insert(entry.project_id).second) {
      return std::unexpected(CatalogFetchError{CatalogFetchErrorKind::invalid_catalog, at + "duplicate projectId"});
    }
  }
  return entries;
}

platform::Result<void> check_http_source_url(std::string_view url, std::string_view path) {
  auto const refuse = [](std::string why) { return platform::fail("invalid_source_url", 400, std::move(why)); };
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return refuse("url does not parse");
  if (parsed->scheme() != "http") return refuse("scheme must be http");
  if (!parsed->has_authority() || parsed->encoded_host() != "127.0.0.1") return refuse("host must be 127.0.0.1");
  if (!parsed->encoded_user().empty() || parsed->has_password()) return refuse("url must not carry credentials");
  if (parsed->encoded_path() != path) return refuse("path must be " + std::string(path));
  if (parsed->has_query() || parsed->has_fragment()) return refuse("url must have no query or fragment");
  if (parsed->has_port() && !parsed->port().empty()) {
    auto const port = parsed->port_number();
    if (port == 0 && parsed->port() != "0") return refuse("port out of range");
  }
  return {};
}

namespace {

std::expected<CatalogBody, CatalogFetchError> read_catalog(boost::json::value const& value) {
  json::detail::FreshPath fresh;
  auto body = json::decode<CatalogBody>(value);
  if (!body) return std::unexpected(CatalogFetchError{CatalogFetchErrorKind::invalid_catalog, body.error().details});
  auto valid = validate_catalog(std::move(body->workspaces));
  if (!valid) return std::unexpected(std::move(valid.error()));
  return CatalogBody{std::move(*valid)};
}

}  // namespace

boost::asio::awaitable<std::expected<CatalogBody, CatalogFetchError>> fetch_catalog_via_main(
    MainBridge const& bridge, std::chrono::steady_clock::duration timeout) {
  MainRequest request;
  request.method = "GET";
  request.path = "/workspaces";
  request.timeout = timeout;
  request.response_limit = 67'108'864;
  auto reply = co_await bridge.request_json(std::move(request));
  if (!reply) co_return std::unexpected(CatalogFetchError{CatalogFetchErrorKind::unavailable, reply.error().details});
  // Also the bridge's own 503 when Main is not connected.
  if (reply->status < 200 || reply->status > 299) {
    co_return std::unexpected(
        CatalogFetchError{CatalogFetchErrorKind::list_failed, "status " + std::to_string(reply->status)});
  }
  co_return read_catalog(reply->value);
}

boost::asio::awaitable<std::expected<CatalogBody, CatalogFetchError>> fetch_catalog_via_http(
    std::string url, std::string token, std::chrono::steady_clock::duration timeout, std::size_t limit) {
  if (auto checked = check_http_source_url(url, "/workspaces"); !checked) {
    co_return std::unexpected(CatalogFetchError{CatalogFetchErrorKind::invalid_source, checked.error().details});
  }
  platform::net::ClientRequest request;
  request.method = "GET";
  request.url = std::move(url);
  request.headers.add("authorization", "Bearer " + token);
  request.timeout = timeout;
  // The status is read before the body: a failed listing is refused as such
  // whatever its body holds, and a body that breaks or stalls after the head
  // is a failed listing, not an unreachable source.
  struct Received {
    bool head = false;
    bool too_large = false;
    std::string body;
  };
  auto received = std::make_shared<Received>();
  platform::net::StreamSink sink;
  sink.on_head = [received](platform::net::StreamHead const& head) -> platform::Result<bool> {
    received->head = true;
    return head.status >= 200 && head.status <= 299;
  };
  sink.on_body = [received, limit](std::string_view piece) -> platform::Result<void> {
    if (piece.size() > limit - received->body.size()) {
      received->too_large = true;
      std::string().swap(received->body);
      return platform::fail(std::string(platform::net::client_error::kResponseTooLarge));
    }
    received->body.append(piece);
    return {};
  };
  auto head = co_await platform::net::http_request_streamed(std::move(request), std::move(sink));
  if (!head) {
    if (received->too_large) {
      co_return std::unexpected(CatalogFetchError{CatalogFetchErrorKind::list_too_large, "body over the limit"});
    }
    auto const kind = received->head ? CatalogFetchErrorKind::list_failed : CatalogFetchErrorKind::unavailable;
    co_return std::unexpected(CatalogFetchError{kind, head.error().code});
  }
  if (head->status < 200 || head->status > 299) {
    co_return std::unexpected(
        CatalogFetchError{CatalogFetchErrorKind::list_failed, "status " + std::to_string(head->status)});
  }
  auto value = json::parse(received->body);
  if (!value) co_return std::unexpected(CatalogFetchError{CatalogFetchErrorKind::invalid_catalog, value.error().message});
  co_return read_catalog(*value);
}

}  // namespace module_transport
