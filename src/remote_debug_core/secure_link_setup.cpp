#include "remote_debug_core/secure_link_setup.hpp"

#include <array>

#include "remote_debug_core/cdp_build.hpp"
#include "remote_debug_core/inbound_frame.hpp"

namespace remote_debug_core {
namespace {

std::vector<SetupOutcome> one(SetupOutcomeTag tag, std::string text = {}, CdpJson value = {}) {
  std::vector<SetupOutcome> out;
  out.push_back(SetupOutcome{tag, std::move(text), std::move(value)});
  return out;
}

void append(std::vector<SetupOutcome>& out, std::vector<SetupOutcome> more) {
  for (auto& item : more) out.push_back(std::move(item));
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The accessory link's own ready signal: a small JSON object {"event":"Ready"}.
bool is_accessory_ready_signal(std::string_view frame) {
  if (frame.size() > kAccessoryReadyMaxBytes) return false;
  auto value = CdpJson::parse(frame);
  if (!value || value->if_object() == nullptr) return false;
  return CdpJson::as_string(value->get("event")) == "Ready";
}

// The "transport" a TransportReady must announce on this link; none when no
// value fits.
std::optional<std::string> expected_transport(SecureLinkSetup const& setup, std::string_view frame_platform) {
  if (setup.transport_kind == "lan") return "websocket";
  if (setup.transport_kind != "usb") return std::nullopt;
  std::string_view const platform = setup.expected_platform ? std::string_view(*setup.expected_platform) : frame_platform;
  if (platform == "Android") return setup.accessory_link ? "aoa" : "tcp_usb";
  if (platform == "iOS") return "usbmux";
  if (platform == "HarmonyOS" && setup.accessory_link) return "accessory";
  return std::nullopt;
}

bool ios_on_usb(SecureLinkSetup const& setup, std::string_view platform) {
  return setup.transport_kind == "usb" && platform == "iOS";
}

// "usbHttpForward"."httpPort" against the daemon's port; both absent is equal.
bool http_port_matches(CdpJson const& info, std::optional<std::uint16_t> port) {
  CdpJson const* forward = info.get("usbHttpForward");
  CdpJson const* given = forward != nullptr ? forward->get("httpPort") : nullptr;
  if (given == nullptr) return !port.has_value();
  return port.has_value() && cdp_is_integer(given, *port);
}

bool http_forward_preparing(CdpJson const& info) {
  return cdp_string(info.get("usbHttpForward"), "state") == "preparing";
}

bool http_forward_capable(CdpJson const& info) {
  CdpJson const* caps = info.get("capabilities");
  CdpJson const* flag = caps != nullptr ? caps->get("usbHttpForwardV1") : nullptr;
  return flag != nullptr && flag->if_bool() != nullptr && *flag->if_bool();
}

// Both absent, or both the same unsigned integer.
bool same_generation(CdpJson const* a, CdpJson const* b) {
  if (a == nullptr || b == nullptr) return a == nullptr && b == nullptr;
  auto x = CdpJson::opt_as_u64(a);
  auto y = CdpJson::opt_as_u64(b);
  return x && y && *x == *y;
}

std::vector<SetupOutcome> handle_transport_ready(SecureLinkSetup& setup, CdpJson const& message,
                                                 std::string const& frame_platform, std::uint64_t now) {
  CdpJson const* params = message.get("params");
  auto const expected = expected_transport(setup, frame_platform);
  auto const transport = cdp_string(params, "transport");

  bool valid = message.get("id") == nullptr && params != nullptr && params->if_object() != nullptr;
  if (valid) {
    static constexpr std::array<std::u16string_view, 5> kAllowed = {u"vizudavore_v", u"session_generation", u"client_id",
                                                                     u"transport", u"accessory_connection_id"};
    for (auto const& member : *params->if_object()) {
      bool known = false;
      for (auto name : kAllowed) known = known || member.key == name;
      valid = valid && known;
    }
  }
  auto const generation = cdp_u64(params, "session_generation");
  valid = valid && cdp_is_integer(params->get("vizudavore_v"), 2) && cdp_is_integer(params->get("client_id"), 1) &&
          generation && *generation >= 1 && *generation <= kMaxJsonSafeInteger;
  // No fitting value: the member must be absent.
  valid = valid && (expected ? transport == expected : params->get("transport") == nullptr);
  valid = valid && (!setup.expected_platform || frame_platform == *setup.expected_platform);
  std::optional<std::string> connection_id;
  if (valid) {
    CdpJson const* raw_id = params->get("accessory_connection_id");
    if (transport == "accessory") {
      connection_id = CdpJson::as_string(raw_id);
      valid = connection_id && connection_id->size() == 32;
      for (std::size_t i = 0; valid && i < connection_id->size(); ++i) valid = is_hex_digit((*connection_id)[i]);
    } else {
      valid = raw_id == nullptr;
    }
  }
  if (!valid) {
    bool const accessory = setup.transport_kind == "usb" && transport == "accessory";
    return fail_setup(setup, accessory ? "ACCESSORY_INVALID_READY" : "REMOTE_DEBUG_INVALID_READY");
  }

  TransportReadyRecord record{transport.value_or(""), frame_platform, connection_id, *generation};
  if (setup.transport_ready) {
    if (*setup.transport_ready == record) return {};
    return fail_setup(setup, "REMOTE_DEBUG_INVALID_READY");
  }
  std::string const platform = setup.expected_platform.value_or(frame_platform);
  bool const ios_usb = ios_on_usb(setup, platform);
  if (ios_usb && !setup.usb_http_port) return fail_setup(setup, "USB_HTTP_NOT_READY");

  setup.transport_ready = record;
  setup.ready_deadline = saturating_add(now, kReadyWindowMs);
  setup.probe_id = setup.transport_kind + "-probe-" + std::to_string(now);

  CdpObject caps;
  caps.push_back(CdpMember{u"instanceClosed", CdpJson(true)});
  caps.push_back(CdpMember{u"secureLegacyRpcV1", CdpJson(true)});
  if (ios_usb) caps.push_back(CdpMember{u"usbHttpForwardV1", CdpJson(true)});
  if (record.transport == "aoa") caps.push_back(CdpMember{u"aoaResourceV1", CdpJson(true)});
  if (record.transport == "accessory") caps.push_back(CdpMember{u"accessoryResourceV1", CdpJson(true)});
  CdpObject probe_params;
  probe_params.push_back(CdpMember{u"capabilities", CdpJson(std::move(caps))});
  if (ios_usb) {
    probe_params.push_back(CdpMember{u"usbHttpForward", cdp_object({{"httpPort", cdp_number(*setup.usb_http_port)}})});
  }
  CdpJson const probe = cdp_object({{"jsonrpc", cdp_text("2.0")},
                                    {"method", cdp_text("Client.GetDeviceInfo")},
                                    {"id", cdp_text(*setup.probe_id)},
                                    {"params", CdpJson(std::move(probe_params))}});
  // The one message that goes out unsealed: the app cannot yet know that
  // the daemon holds the key.
  return one(SetupOutcomeTag::send_frame, probe.to_string());
}

std::vector<SetupOutcome> handle_device_info(SecureLinkSetup& setup, CdpJson const& result,
                                             std::string const& frame_platform) {
  auto const platform = cdp_string(&result, "platform");
  bool const valid = setup.transport_ready &&
                     cdp_u64(&result, "session_generation") == setup.transport_ready->session_generation &&
                     cdp_is_integer(result.get("vizudavore_v"), 2) && cdp_is_integer(result.get("client_id"), 1) &&
                     platform == frame_platform && frame_platform == setup.transport_ready->platform &&
                     (!setup.expected_platform || platform == *setup.expected_platform);
  if (!valid) return fail_setup(setup, "REMOTE_DEBUG_INVALID_DEVICE_INFO");
  setup.device_info = result;
  if (ios_on_usb(setup, *platform)) {
    setup.metadata_complete = false;
    setup.pending_device_info = result;
  } else {
    setup.metadata_complete = true;
  }
  return {};
}

std::vector<SetupOutcome> handle_ping(SecureLinkSetup& setup, CdpJson const& message, std::uint64_t now) {
  CdpJson const empty_params = CdpJson(CdpObject{});
  CdpJson const* params = message.get("params");
  if (params == nullptr || params->is_null()) params = &empty_params;
  CdpJson const* id = message.get("id");
  auto const seq = CdpJson::opt_as_u64(params->get("ping_seq"));
  CdpJson const* stored_generation = setup.device_info->get("session_generation");
  bool const valid = id != nullptr && cdp_is_integer(params->get("vizudavore_v"), 2) &&
                     same_generation(params->get("session_generation"), stored_generation) &&
                     cdp_is_integer(params->get("client_id"), 1) && seq && *seq <= kMaxJsonSafeInteger &&
                     static_cast<std::int64_t>(*seq) > setup.last_ping_seq;
  if (!valid) return fail_setup(setup, "REMOTE_DEBUG_INVALID_PING");
  setup.last_ping_seq = static_cast<std::int64_t>(*seq);

  CdpObject result;
  result.push_back(CdpMember{u"vizudavore_v", cdp_number(2)});
  if (stored_generation != nullptr) result.push_back(CdpMember{u"session_generation", *stored_generation});
  result.push_back(CdpMember{u"client_id", cdp_number(1)});
  result.push_back(CdpMember{u"ping_seq", cdp_number(*seq)});
  result.push_back(CdpMember{u"pong", CdpJson(true)});
  auto out = seal_and_send(setup, cdp_object({{"id", *id}, {"result", CdpJson(std::move(result))}}));
  // A failed seal closed the set-up; nothing further may act on the link.
  if (setup.closed) return out;
  setup.pong_sent = true;

  if (setup.pending_device_info) {
    CdpJson pending = std::move(*setup.pending_device_info);
    setup.pending_device_info.reset();
    if (http_forward_preparing(pending)) {
      setup.http_info_deadline = saturating_add(now, kHttpInfoWindowMs);
      setup.http_info_poll_at = saturating_add(now, kHttpInfoPollMs);
      setup.pending_device_info = std::move(pending);
    } else if (http_forward_capable(pending) && http_port_matches(pending, setup.usb_http_port)) {
      out.push_back(SetupOutcome{SetupOutcomeTag::usb_http_forward_ready, {}, std::move(pending)});
    } else {
      append(out, fail_setup(setup, "IOS_HTTP_METADATA_MISMATCH"));
      return out;
    }
  }
  append(out, device_ready_once(setup));
  out.push_back(SetupOutcome{SetupOutcomeTag::pong_sent, {}, {}});
  return out;
}

std::vector<SetupOutcome> handle_metadata(SecureLinkSetup& setup, CdpJson const& result, std::uint64_t now) {
  setup.http_info_id.reset();
  if (!same_device_identity(result, *setup.device_info)) return fail_setup(setup, "IOS_HTTP_METADATA_MISMATCH");
  if (http_forward_preparing(result)) {
    if (setup.http_info_deadline && now >= *setup.http_info_deadline) {
      return fail_setup(setup, "IOS_HTTP_METADATA_TIMEOUT");
    }
    setup.pending_device_info = result;
    setup.http_info_poll_at = saturating_add(now, kHttpInfoPollMs);
    return {};
  }
  if (!http_forward_capable(result) || cdp_string(&result, "platform") != "iOS" ||
      !http_port_matches(result, setup.usb_http_port)) {
    return fail_setup(setup, "IOS_HTTP_METADATA_MISMATCH");
  }
  setup.http_info_deadline.reset();
  setup.device_info = result;
  return one(SetupOutcomeTag::usb_http_forward_ready, {}, result);
}

}  // namespace

std::vector<SetupOutcome> fail_setup(SecureLinkSetup& setup, std::string const& code) {
  if (setup.closed) return {};
  setup.closed = true;
  setup.cipher.reset();  // the key is zeroed as the cipher goes
  setup.device_info.reset();
  setup.probe_id.reset();
  setup.transport_ready.reset();
  return one(SetupOutcomeTag::setup_failed, code);
}

std::vector<SetupOutcome> handle_setup_frame(SecureLinkSetup& setup, std::string_view frame, std::uint64_t now) {
  if (setup.closed) return {};
  if (!setup.device_info && now >= setup.pairing_expires_at) return fail_setup(setup, "REMOTE_DEBUG_PAIRING_EXPIRED");
  if (!setup.link_accepted) return fail_setup(setup, "REMOTE_DEBUG_INVALID_READY");
  if (!setup.device_info && setup.ready_deadline && now >= *setup.ready_deadline) {
    return fail_setup(setup, "REMOTE_DEBUG_READY_TIMEOUT");
  }
  if (setup.transport_kind == "usb" && setup.accessory_link && is_accessory_ready_signal(frame)) return {};
  if (setup.cipher_unusable) return fail_setup(setup, "REMOTE_DEBUG_PAIRING_CLOSED");
  if (!setup.cipher) return {};

  auto const expected = setup.expected_platform ? std::optional<std::string_view>(*setup.expected_platform) : std::nullopt;
  auto opened = check_inbound_frame(*setup.cipher, frame, setup.last_inbound_counter, expected);
  if (!opened) return fail_setup(setup, opened.error().code);
  auto message = app_message_of(*opened);
  if (!message) return fail_setup(setup, "REMOTE_DEBUG_INVALID_FRAME");
  setup.last_inbound_counter = opened->counter;
  setup.last_inbound_at = now;

  bool const is_response = opened->field == PayloadField::result;
  if (opened->method == "IDE.TransportReady") return handle_transport_ready(setup, *message, opened->platform, now);
  if (!setup.device_info) {
    if (is_response && setup.probe_id && opened->id == setup.probe_id) {
      return handle_device_info(setup, *message->get("result"), opened->platform);
    }
    return fail_setup(setup, "REMOTE_DEBUG_INVALID_DEVICE_INFO");
  }
  if (setup.http_info_id && is_response && opened->id == setup.http_info_id) {
    return handle_metadata(setup, *message->get("result"), now);
  }
  if (opened->method == "IDE.Ping") return handle_ping(setup, *message, now);
  if (setup.pong_sent) return one(SetupOutcomeTag::app_message, {}, std::move(*message));
  return fail_setup(setup, "REMOTE_DEBUG_INVALID_DEVICE_INFO");
}

platform::Result<std::string> seal_message(SecureLinkSetup& setup, CdpJson const& message) {
  auto closed = [] { return platform::fail("REMOTE_DEBUG_PAIRING_CLOSED", 409, "the secure link is closed"); };
  if (setup.closed || setup.send_counter == nullptr) return closed();
  auto input = seal_input_of(message);
  if (!input) return platform::fail(std::move(input.error()));
  // The counter goes first: a nonce is spent even when sealing then fails.
  auto counter = setup.send_counter->next();
  if (!counter) return platform::fail(std::move(counter.error()));
  if (!setup.cipher || setup.cipher_unusable) return closed();
  return setup.cipher->seal(std::to_string(*counter), std::move(input->plaintext), input->method, input->id,
                            input->field);
}

std::vector<SetupOutcome> seal_and_send(SecureLinkSetup& setup, CdpJson const& message) {
  auto sealed = seal_message(setup, message);
  if (!sealed) return fail_setup(setup, sealed.error().code);
  return one(SetupOutcomeTag::send_frame, std::move(*sealed));
}

std::vector<SetupOutcome> device_ready_once(SecureLinkSetup& setup) {
  if (!setup.device_info || !setup.pong_sent || !setup.metadata_complete || setup.ready_reported) return {};
  setup.ready_reported = true;
  return one(SetupOutcomeTag::device_ready, {}, *setup.device_info);
}

bool same_device_identity(CdpJson const& new_info, CdpJson const& stored) {
  auto const platform = cdp_string(&new_info, "platform");
  return cdp_is_integer(new_info.get("vizudavore_v"), 2) && cdp_is_integer(new_info.get("client_id"), 1) &&
         same_generation(new_info.get("session_generation"), stored.get("session_generation")) && platform &&
         platform == cdp_string(&stored, "platform");
}

}  // namespace remote_debug_core
