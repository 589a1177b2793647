#include "platform/net/websocket.hpp"

#include <algorithm>

#include "platform/net/headers.hpp"

namespace platform::net {

namespace {

//! Calls `visit` with each comma-separated, trimmed, non-empty token of every
//! line of `name`.
template <class Visit>
void for_each_token(Request const& request, std::string_view name, Visit visit) {
  for (auto line : request.headers().find_all(name)) {
    for (;;) {
      auto const comma = line.find(',');
      auto token = trim_blanks(line.substr(0, comma));
      if (!token.empty()) visit(token);
      if (comma == std::string_view::npos) break;
      line.remove_prefix(comma + 1);
    }
  }
}

}  // namespace

asio::awaitable<Result<void>> WebSocket::close_now(std::optional<std::uint16_t> code, std::string_view reason) {
  if (!code) {
    auto closed = co_await close_without_status();
    co_return closed;
  }
  auto closed = co_await close(*code, reason);
  co_return closed;
}

asio::awaitable<Result<void>> WebSocket::write_many(std::span<std::string_view const> messages, MessageKind kind) {
  for (auto const message : messages) {
    auto written = co_await write(message, kind);
    if (!written) co_return written;
  }
  co_return Result<void>{};
}

bool is_websocket_closed(Error const& error) { return error.code == kWebSocketClosedCode; }
bool is_websocket_too_big(Error const& error) { return error.code == kWebSocketTooBigCode; }

std::optional<Response> check_websocket_upgrade(Request const& request) {
  if (request.method() != "GET") return Response::text(405, "Request method must be `GET`");
  bool upgrade_token = false;
  for_each_token(request, "connection", [&](std::string_view token) { upgrade_token |= iequals(token, "upgrade"); });
  if (!upgrade_token) return Response::text(400, "Connection header did not include 'upgrade'");
  auto upgrade = request.headers().find("upgrade");
  if (!upgrade || !iequals(trim_blanks(*upgrade), "websocket")) {
    return Response::text(400, "`Upgrade` header did not include 'websocket'");
  }
  auto version = request.headers().find("sec-websocket-version");
  if (!version || trim_blanks(*version) != "13") {
    return Response::text(400, "`Sec-WebSocket-Version` header did not include '13'");
  }
  if (!request.headers().contains("sec-websocket-key")) {
    return Response::text(400, "`Sec-WebSocket-Key` header missing");
  }
  return std::nullopt;
}

std::vector<std::string> offered_subprotocols(Request const& request) {
  std::vector<std::string> out;
  for_each_token(request, "sec-websocket-protocol", [&](std::string_view token) { out.emplace_back(token); });
  return out;
}

std::optional<std::string> select_subprotocol(Request const& request, std::span<std::string_view const> supported) {
  for (auto& offered : offered_subprotocols(request)) {
    if (std::find(supported.begin(), supported.end(), offered) != supported.end()) return std::move(offered);
  }
  return std::nullopt;
}

Response websocket_response(WebSocketSettings settings, WebSocketSession session) {
  Response response;
  response.status = 101;
  response.body = WebSocketAccept{std::move(settings), std::move(session)};
  return response;
}

}  // namespace platform::net
