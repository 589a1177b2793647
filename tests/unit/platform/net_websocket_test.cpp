#include "platform/net/websocket.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

namespace {

using platform::net::Request;

Request upgrade_request(std::vector<std::pair<std::string, std::string>> headers, std::string method = "GET") {
  Request request(std::move(method), "/ws");
  for (auto& [name, value] : headers) request.headers().add(name, value);
  return request;
}

std::vector<std::pair<std::string, std::string>> valid_headers() {
  return {{"Connection", "keep-alive, Upgrade"},
          {"Upgrade", "WebSocket"},
          {"Sec-WebSocket-Version", "13"},
          {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
}

struct UpgradeCase {
  std::string name;
  std::string method;
  std::string drop;  // header left out
  std::pair<std::string, std::string> replace;  // header given another value
  unsigned status;   // 0: accepted
  std::string text;
};

class WebSocketUpgradeCheck : public testing::TestWithParam<UpgradeCase> {};

TEST_P(WebSocketUpgradeCheck, RefusesWhatIsNoValidUpgrade) {
  auto const& c = GetParam();
  auto headers = valid_headers();
  std::erase_if(headers, [&](auto const& h) { return h.first == c.drop; });
  for (auto& h : headers) {
    if (h.first == c.replace.first) h.second = c.replace.second;
  }
  auto refusal = platform::net::check_websocket_upgrade(upgrade_request(headers, c.method));
  if (c.status == 0) {
    EXPECT_FALSE(refusal.has_value());
    return;
  }
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(refusal->status, c.status);
  EXPECT_EQ(*refusal->text_body(), c.text);
  EXPECT_EQ(refusal->headers.find("content-type"), "text/plain; charset=utf-8");
}

INSTANTIATE_TEST_SUITE_P(
    Table, WebSocketUpgradeCheck,
    testing::Values(
        UpgradeCase{"Valid", "GET", "", {}, 0, ""},
        UpgradeCase{"UpperCaseTokens", "GET", "", {"Connection", "UPGRADE"}, 0, ""},
        UpgradeCase{"NotGet", "POST", "", {}, 405, "Request method must be `GET`"},
        UpgradeCase{"NoConnection", "GET", "Connection", {}, 400, "Connection header did not include 'upgrade'"},
        UpgradeCase{"ConnectionWithoutUpgrade", "GET", "", {"Connection", "keep-alive, upgraded"}, 400,
                    "Connection header did not include 'upgrade'"},
        UpgradeCase{"NoUpgrade", "GET", "Upgrade", {}, 400, "`Upgrade` header did not include 'websocket'"},
        UpgradeCase{"UpgradeToOther", "GET", "", {"Upgrade", "h2c"}, 400,
                    "`Upgrade` header did not include 'websocket'"},
        UpgradeCase{"NoVersion", "GET", "Sec-WebSocket-Version", {}, 400,
                    "`Sec-WebSocket-Version` header did not include '13'"},
        UpgradeCase{"OldVersion", "GET", "", {"Sec-WebSocket-Version", "8"}, 400,
                    "`Sec-WebSocket-Version` header did not include '13'"},
        UpgradeCase{"NoKey", "GET", "Sec-WebSocket-Key", {}, 400, "`Sec-WebSocket-Key` header missing"}),
    [](testing::TestParamInfo<UpgradeCase> const& info) { return info.param.name; });

TEST(WebSocketSubprotocol, TheFirstOfferedThatIsSupportedWins) {
  auto request = upgrade_request({{"Sec-WebSocket-Protocol", "chat, superchat"}, {"sec-websocket-protocol", " v2 "}});
  EXPECT_EQ(platform::net::offered_subprotocols(request), (std::vector<std::string>{"chat", "superchat", "v2"}));
  std::array<std::string_view, 2> supported{"v2", "superchat"};
  EXPECT_EQ(platform::net::select_subprotocol(request, supported), "superchat");
  std::array<std::string_view, 1> none{"other"};
  EXPECT_EQ(platform::net::select_subprotocol(request, none), std::nullopt);
}

TEST(WebSocketResponse, CarriesTheSettingsAndTheSession) {
  platform::net::WebSocketSettings settings;
  settings.subprotocol = "proto";
  settings.max_message_bytes = 77;
  auto response = platform::net::websocket_response(settings, [](platform::net::WebSocket&) -> boost::asio::awaitable<void> {
    co_return;
  });
  EXPECT_EQ(response.status, 101u);
  ASSERT_TRUE(response.is_websocket());
  auto const& accept = std::get<platform::net::WebSocketAccept>(response.body);
  EXPECT_EQ(accept.settings.subprotocol, "proto");
  EXPECT_EQ(accept.settings.max_message_bytes, 77u);
  EXPECT_TRUE(static_cast<bool>(accept.session));
}

}  // namespace
