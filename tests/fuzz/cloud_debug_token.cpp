// Fuzz target: the cloud debug token and broker endpoint answers that a cloud
// debug start reads from Main's "debug.cloudRequest" ({"status","body"} with
// the cloud's JSON text in "body"), and the broker address turned into MQTT
// options. The input's first line is the endpoint answer's "url", the rest
// the token answer's JSON text.
//
// Limits: inputs above 1 MiB + 4 KiB are skipped. Checks: no crash; an
// accepted token has a uid and a debug token that are not blank; accepted
// options name a host with no user information, path, query or fragment,
// and a client id and topics made of the token.
// fuzz-link: workspace_remote_debug workspace_protocol usb_core platform
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "platform/json.hpp"
#include "workspace/host/remote_debug/transports/mqtt_options.hpp"

namespace rd = workspace::host::remote_debug;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1024 * 1024 + 4096) return 0;
  std::string_view const text(reinterpret_cast<char const*>(data), size);
  auto const newline = text.find('\n');
  std::string const url(text.substr(0, newline));
  std::string_view const answer_text = newline == std::string_view::npos ? "" : text.substr(newline + 1);

  auto const endpoint = rd::read_mqtt_endpoint_answer(boost::json::value(boost::json::object{{"url", url}}));
  if (!endpoint || *endpoint != url) std::abort();

  std::string token_text = "t0k3n";
  std::string uid = "42";
  if (auto parsed = platform::json::parse(answer_text)) {
    if (auto token = rd::read_cloud_token_answer(*parsed)) {
      if (token->uid.find_first_not_of(" \t\r\n") == std::string::npos) std::abort();
      if (token->debug_token.find_first_not_of(" \t\r\n") == std::string::npos) std::abort();
      token_text = token->debug_token;
      uid = token->uid;
    }
  }

  auto connection = rd::build_mqtt_connection(rd::CloudDebugConfig{url, token_text, "p1", uid});
  if (!connection) return 0;
  auto const& options = connection->options;
  if (options.host.empty() || options.host.find_first_of("@/?#\\") != std::string::npos) std::abort();
  if (options.client_id != std::string(rd::kMqttClientIdPrefix) + token_text) std::abort();
  if (connection->topics.app != std::string(rd::kMqttAppTopicPrefix) + token_text) std::abort();
  if (connection->topics.ide != std::string(rd::kMqttIdeTopicPrefix) + token_text) std::abort();
  return 0;
}
