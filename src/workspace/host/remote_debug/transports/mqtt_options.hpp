// The cloud link's login: the debug token and broker endpoint answers that
// Main relays from the cloud, their checks, and the MQTT connection options
// and topics derived from them. Pure: no input or output here.
//
// The debug token names the session's topics and forms the client id; it,
// the client id, the topics and the password never go into a log line or an
// error text.
#pragma once

#include <boost/json/value.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace workspace::host::remote_debug {

inline constexpr std::string_view kMqttTokenResponseInvalid = "MQTT_TOKEN_RESPONSE_INVALID";
inline constexpr std::string_view kMqttTokenRejected = "MQTT_TOKEN_REJECTED";
inline constexpr std::string_view kMqttEndpointInvalid = "MQTT_ENDPOINT_INVALID";
inline constexpr std::string_view kMqttConfigInvalid = "MQTT_CONFIG_INVALID";
inline constexpr std::string_view kMqttBrokerAddressInvalid = "MQTT_BROKER_ADDRESS_INVALID";

inline constexpr std::string_view kCloudTokenApi = "zolt.open.miniprogram.devtools.debug.token.generate";
inline constexpr std::string_view kMqttClientIdPrefix = "miniapp_ide_";
inline constexpr std::string_view kMqttAppTopicPrefix = "miniapp/debug/app/";
inline constexpr std::string_view kMqttIdeTopicPrefix = "miniapp/debug/ide/";
inline constexpr std::uint16_t kMqttDefaultPort = 8883;
inline constexpr int kMqttKeepAliveSeconds = 600;
//! 64 MiB plus 4,096 bytes, both ways.
inline constexpr std::size_t kMqttMaxPacketBytes = 67'112'960;
inline constexpr std::size_t kMqttRequestQueue = 128;
inline constexpr int kMqttInflightLimit = 100;

// The client's own time bounds; none is sent to the broker. Past one, the
// connection ends as a failed one and the link tries again after its pause.
//! Each set-up step: the TCP connection (to each address in turn), the TLS
//! handshake, CONNECT answered by CONNACK; then SUBSCRIBE by its SUBACK.
inline constexpr std::chrono::milliseconds kMqttTcpConnectLimit{5000};
inline constexpr std::chrono::milliseconds kMqttTlsHandshakeLimit{5000};
inline constexpr std::chrono::milliseconds kMqttConnackLimit{5000};
inline constexpr std::chrono::milliseconds kMqttSubackLimit{5000};
//! After a PINGREQ, the longest time with nothing read from the broker.
inline constexpr std::chrono::milliseconds kMqttPingrespLimit{10000};
//! Nothing read from the broker for this long: the client pings, however
//! much it writes itself (the keep-alive interval counts only its writes).
inline constexpr std::chrono::milliseconds kMqttReadIdleLimit{30000};
//! Settings that shorten the bounds, in milliseconds (tests reach them so):
//! the first every answer bound above, the second the read-idle one.
inline constexpr std::string_view kMqttStepLimitVariable = "ZOLT_WORKSPACE_MQTT_STEP_LIMIT_MS";
inline constexpr std::string_view kMqttReadIdleVariable = "ZOLT_WORKSPACE_MQTT_READ_IDLE_MS";

struct MqttClientBounds {
  std::chrono::milliseconds tcp_connect = kMqttTcpConnectLimit;
  std::chrono::milliseconds tls_handshake = kMqttTlsHandshakeLimit;
  std::chrono::milliseconds connack = kMqttConnackLimit;
  std::chrono::milliseconds suback = kMqttSubackLimit;
  std::chrono::milliseconds pingresp = kMqttPingrespLimit;
  std::chrono::milliseconds read_idle = kMqttReadIdleLimit;
};

//! The accepted token answer. `debug_token` is a secret of the session.
struct CloudDebugToken {
  std::string uid;
  std::string debug_token;
};

struct CloudDebugConfig {
  std::string url;
  std::string debug_token;
  std::string project_id;
  std::string uid;
};

struct MqttTopics {
  //! "miniapp/debug/app/" + token: what the IDE publishes.
  std::string app;
  //! "miniapp/debug/ide/" + token: what the IDE subscribes to.
  std::string ide;
};

//! MQTT 3.1.1 over TLS with the system's roots, clean session, no will.
struct MqttConnectionOptions {
  std::string host;
  std::uint16_t port = kMqttDefaultPort;
  std::string client_id;
  std::string username;
  std::string password;
  int keep_alive_seconds = kMqttKeepAliveSeconds;
  //! Whole packets, fixed header included. A larger incoming one ends the
  //! connection from its first bytes; a larger publish is refused.
  std::size_t max_incoming_packet = kMqttMaxPacketBytes;
  std::size_t max_outgoing_packet = kMqttMaxPacketBytes;
  //! Packets waiting to be written, acknowledgements included.
  std::size_t request_queue = kMqttRequestQueue;
  int inflight_limit = kMqttInflightLimit;
  MqttClientBounds bounds;
};

struct MqttConnection {
  MqttConnectionOptions options;
  MqttTopics topics;
};

//! The params of "debug.cloudRequest" for the token:
//! {"api","params":{"miniProgramId"},"version":"1.0"}.
boost::json::object cloud_token_request(std::string_view project_id);

//! The checks of Main's {"status","body"} answer, in order; the first that
//! fails decides ("MQTT_TOKEN_RESPONSE_INVALID" or "MQTT_TOKEN_REJECTED").
std::expected<CloudDebugToken, std::string> read_cloud_token_answer(boost::json::value const& answer);

//! The endpoint answer's string "url", unchanged; else "MQTT_ENDPOINT_INVALID".
std::expected<std::string, std::string> read_mqtt_endpoint_answer(boost::json::value const& answer);

//! Options and topics for `config`, or "MQTT_CONFIG_INVALID" /
//! "MQTT_BROKER_ADDRESS_INVALID".
std::expected<MqttConnection, std::string> build_mqtt_connection(CloudDebugConfig const& config);

//! `bounds` with the values of the two settings that are shorter: a
//! positive whole number of milliseconds below a bound replaces it, any
//! other value is ignored (`step_ms` for every answer bound, `idle_ms` for
//! the read-idle one).
MqttClientBounds shortened_bounds(MqttClientBounds bounds, std::optional<std::string_view> step_ms,
                                  std::optional<std::string_view> idle_ms);

//! "zoltWorks--ideRemote2?mqtt=" + endpoint + "&token=" + token.
std::string cloud_pairing_link(std::string_view endpoint, std::string_view debug_token);

}  // namespace workspace::host::remote_debug
