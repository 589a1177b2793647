#include "workspace/host/remote_debug/transports/mqtt_options.hpp"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/startup.hpp"
#include "workspace/host/remote_debug/session/step_failure.hpp"

namespace workspace::host::remote_debug {

namespace json = boost::json;

namespace mqtt_options_detail {

//! Unicode White_Space code points.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

//! The code points of UTF-8 `text`, decoded leniently (a stray byte stands
//! for itself): enough to find white space.
template <class Visit>
void each_code_point(std::string_view text, Visit visit) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto const b = static_cast<unsigned char>(text[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    if (i + len > text.size()) len = 1;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    visit(c);
    i += len;
  }
}

bool has_white_space(std::string_view text) {
  bool found = false;
  each_code_point(text, [&](char32_t c) { found = found || is_white_space(c); });
  return found;
}

bool is_blank(std::string_view text) {
  bool blank = true;
  each_code_point(text, [&](char32_t c) { blank = blank && is_white_space(c); });
  return blank;
}

bool token_text_ok(std::string_view token) {
  if (token.empty() || token.size() > 256) return false;
  return std::all_of(token.begin(), token.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

bool visible_text_ok(std::string_view text) {
  if (text.empty() || text.size() > 256) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x21 && c <= 0x7E; });
}

}  // namespace mqtt_options_detail

json::object cloud_token_request(std::string_view project_id) {
  json::object out;
  out["api"] = kCloudTokenApi;
  out["params"] = json::object{{"miniProgramId", project_id}};
  out["version"] = "1.0";
  return out;
}

std::expected<CloudDebugToken, std::string> read_cloud_token_answer(json::value const& answer) {
  using namespace mqtt_options_detail;
  auto const* object = answer.if_object();
  json::value const* status = object ? object->if_contains("status") : nullptr;
  // 1. A non-negative integer.
  std::uint64_t code = 0;
  if (status && status->is_uint64()) {
    code = status->get_uint64();
  } else if (status && status->is_int64() && status->get_int64() >= 0) {
    code = static_cast<std::uint64_t>(status->get_int64());
  } else {
    return fail_with(kMqttTokenResponseInvalid);
  }
  // 2-3. The body is examined before the status.
  json::value const* body_text = object->if_contains("body");
  if (!body_text || !body_text->is_string()) return fail_with(kMqttTokenResponseInvalid);
  std::error_code ec;
  auto body = json::parse(body_text->get_string(), ec);
  if (ec) return fail_with(kMqttTokenResponseInvalid);
  // 4-5.
  if (code < 200 || code > 299) return fail_with(kMqttTokenRejected);
  auto const* parsed = body.if_object();
  if (parsed) {
    if (auto const* success = parsed->if_contains("success"); success && success->is_bool() && !success->get_bool()) {
      return fail_with(kMqttTokenRejected);
    }
  }
  // 6-7. Untrimmed texts, blank refused.
  json::object const* result = nullptr;
  if (parsed) {
    if (auto const* found = parsed->if_contains("result")) result = found->if_object();
  }
  if (!result) return fail_with(kMqttTokenResponseInvalid);
  CloudDebugToken token;
  auto const* uid = result->if_contains("uid");
  if (uid && uid->is_string() && !is_blank(uid->get_string())) {
    token.uid = std::string(uid->get_string());
  } else if (uid && uid->is_int64()) {
    token.uid = std::to_string(uid->get_int64());
  } else if (uid && uid->is_uint64()) {
    token.uid = std::to_string(uid->get_uint64());
  } else {
    return fail_with(kMqttTokenResponseInvalid);
  }
  auto const* debug_token = result->if_contains("debugToken");
  if (!debug_token || !debug_token->is_string() || is_blank(debug_token->get_string())) {
    return fail_with(kMqttTokenResponseInvalid);
  }
  token.debug_token = std::string(debug_token->get_string());
  return token;
}

std::expected<std::string, std::string> read_mqtt_endpoint_answer(json::value const& answer) {
  auto const* object = answer.if_object();
  auto const* url = object ? object->if_contains("url") : nullptr;
  if (!url || !url->is_string()) return fail_with(kMqttEndpointInvalid);
  return std::string(url->get_string());
}

std::expected<MqttConnection, std::string> build_mqtt_connection(CloudDebugConfig const& config) {
  using namespace mqtt_options_detail;
  // 1.
  if (!token_text_ok(config.debug_token) || !visible_text_ok(config.project_id) || !visible_text_ok(config.uid)) {
    return fail_with(kMqttConfigInvalid);
  }
  // 2. Only "mqtts://" or no scheme; nothing that could carry user
  // information, a path, a query or a fragment.
  constexpr std::string_view kScheme = "mqtts://";
  std::string_view address = config.url;
  if (address.starts_with(kScheme)) {
    address.remove_prefix(kScheme.size());
  } else if (address.find("://") != std::string_view::npos) {
    return fail_with(kMqttBrokerAddressInvalid);
  }
  if (address.empty() || address.find_first_of("@/?#\\") != std::string_view::npos || has_white_space(address)) {
    return fail_with(kMqttBrokerAddressInvalid);
  }
  // 3-4.
  MqttConnection out;
  out.options.client_id = std::string(kMqttClientIdPrefix) + config.debug_token;
  std::string const whole = std::string(kScheme) + std::string(address) + "?client_id=" + out.options.client_id;
  auto parsed = boost::urls::parse_uri(whole);
  if (!parsed) return fail_with(kMqttBrokerAddressInvalid);
  auto const& url = *parsed;
  if (!url.has_authority() || url.has_userinfo() || !url.path().empty()) return fail_with(kMqttBrokerAddressInvalid);
  std::string host;
  if (url.host_type() == boost::urls::host_type::ipv6) {
    host = url.host_address();
  } else {
    host = url.host();
  }
  if (host.empty()) return fail_with(kMqttBrokerAddressInvalid);
  std::transform(host.begin(), host.end(), host.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  out.options.host = std::move(host);
  out.options.port = kMqttDefaultPort;
  if (url.has_port() && !url.port().empty()) {
    std::string_view const digits = url.port();
    unsigned value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size() || value > 65535) {
      return fail_with(kMqttBrokerAddressInvalid);
    }
    out.options.port = static_cast<std::uint16_t>(value);
  }
  // 5-6.
  out.options.username = config.project_id + "_" + config.uid;
  out.options.password = out.options.username;
  out.topics.app = std::string(kMqttAppTopicPrefix) + config.debug_token;
  out.topics.ide = std::string(kMqttIdeTopicPrefix) + config.debug_token;
  return out;
}

MqttClientBounds shortened_bounds(MqttClientBounds bounds, std::optional<std::string_view> step_ms,
                                  std::optional<std::string_view> idle_ms) {
  for (auto* bound : {&bounds.tcp_connect, &bounds.tls_handshake, &bounds.connack, &bounds.suback, &bounds.pingresp}) {
    *bound = platform::startup::shortened_limit_of(step_ms, *bound);
  }
  bounds.read_idle = platform::startup::shortened_limit_of(idle_ms, bounds.read_idle);
  return bounds;
}

std::string cloud_pairing_link(std::string_view endpoint, std::string_view debug_token) {
  std::string link = "zoltWorks--ideRemote2?mqtt=";
  link.append(endpoint);
  link += "&token=";
  link.append(debug_token);
  return link;
}

}  // namespace workspace::host::remote_debug
