#include "remote_debug_core/secure_link_setup.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "phone.hpp"
#include "remote_debug_core/secure_session.hpp"
#include "vectors.hpp"

namespace remote_debug_core {
namespace {

using namespace test_vectors;
using test_phone::open_daemon_frame;
using test_phone::Phone;

constexpr char kReadyLan[] = R"({"vizudavore_v":2,"session_generation":5,"client_id":1,"transport":"websocket"})";
constexpr char kInfoAndroid[] = R"({"vizudavore_v":2,"session_generation":5,"client_id":1,"platform":"Android"})";
constexpr char kPing0[] = R"({"vizudavore_v":2,"session_generation":5,"client_id":1,"ping_seq":0})";
constexpr char kPing1[] = R"({"vizudavore_v":2,"session_generation":5,"client_id":1,"ping_seq":1})";

SecureLinkSetup make_setup(SendCounter& counter, std::string kind = "lan") {
  SecureLinkSetup setup;
  std::string secret = key_bytes();
  setup.cipher.emplace(std::move(*SecureFrameCipher::from_secret(secret, kSessionId)));
  setup.send_counter = &counter;
  setup.transport_kind = std::move(kind);
  setup.link_accepted = true;
  setup.pairing_expires_at = 1000000000;
  return setup;
}

std::vector<SetupOutcomeTag> tags(std::vector<SetupOutcome> const& outcomes) {
  std::vector<SetupOutcomeTag> out;
  for (auto const& outcome : outcomes) out.push_back(outcome.tag);
  return out;
}

std::string failure_of(std::vector<SetupOutcome> const& outcomes) {
  if (outcomes.size() != 1 || outcomes[0].tag != SetupOutcomeTag::setup_failed) return "<no single failure>";
  return outcomes[0].text;
}

// Takes a set-up through TransportReady and the probe answer.
void reach_device_info(SecureLinkSetup& setup, Phone& phone, std::uint64_t now = 1000) {
  ASSERT_EQ(handle_setup_frame(setup, phone.notify("IDE.TransportReady", kReadyLan), now).size(), 1u);
  ASSERT_TRUE(handle_setup_frame(setup, phone.respond("lan-probe-" + std::to_string(now), kInfoAndroid), now).empty());
}

TEST(SecureLinkSetup, ReferenceReadyGivesTheProbeAndReplayFails) {
  SendCounter counter;
  SecureLinkSetup setup = make_setup(counter);
  auto outcomes = handle_setup_frame(setup, kV7, 1000);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].tag, SetupOutcomeTag::send_frame);
  EXPECT_EQ(outcomes[0].text,
            R"({"jsonrpc":"2.0","method":"Client.GetDeviceInfo","id":"lan-probe-1000","params":{"capabilities":{"instanceClosed":true,"secureLegacyRpcV1":true}}})");
  EXPECT_EQ(setup.ready_deadline, 16000u);
  EXPECT_EQ(counter.last_used(), 0u) << "the probe goes out unsealed";

  EXPECT_EQ(failure_of(handle_setup_frame(setup, kV6, 1001)), "REMOTE_DEBUG_REPLAY");
  EXPECT_TRUE(setup.closed);
  EXPECT_FALSE(setup.cipher.has_value());
}

TEST(SecureLinkSetup, ProbeAnswerThenFirstPingCompletesTheLink) {
  SendCounter counter;
  SecureLinkSetup setup = make_setup(counter);
  Phone phone;
  reach_device_info(setup, phone);
  EXPECT_TRUE(setup.metadata_complete);

  auto outcomes = handle_setup_frame(setup, phone.request("IDE.Ping", "1", kPing0), 1200);
  ASSERT_EQ(tags(outcomes), (std::vector{SetupOutcomeTag::send_frame, SetupOutcomeTag::device_ready,
                                         SetupOutcomeTag::pong_sent}));
  auto pong = open_daemon_frame(outcomes[0].text);
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(pong->id, "1");
  EXPECT_EQ(pong->field, "result");
  EXPECT_EQ(pong->nonce, "I00000000001");
  EXPECT_EQ(pong->plaintext, R"({"vizudavore_v":2,"session_generation":5,"client_id":1,"ping_seq":0,"pong":true})");
  EXPECT_EQ(outcomes[1].value.to_string(), kInfoAndroid);

  // Later pings are answered without a second DeviceReady; app messages pass up.
  EXPECT_EQ(tags(handle_setup_frame(setup, phone.request("IDE.Ping", "2", kPing1), 1300)),
            (std::vector{SetupOutcomeTag::send_frame, SetupOutcomeTag::pong_sent}));
  auto message = handle_setup_frame(setup, phone.request("IDE.StartResult", "6", "{}"), 1400);
  ASSERT_EQ(tags(message), std::vector{SetupOutcomeTag::app_message});
  EXPECT_EQ(message[0].value.to_string(), R"({"method":"IDE.StartResult","id":"6","params":{}})");
  EXPECT_EQ(setup.last_inbound_at, 1400u);
}

struct SetupRefusal {
  std::string name;
  std::function<void(SecureLinkSetup&)> adjust;
  std::function<std::vector<std::string>(Phone&)> frames;
  //! Empty: the last frame gives no outcome at all.
  std::string code;
  std::uint64_t now = 1000;
};

class SetupRefusals : public testing::TestWithParam<SetupRefusal> {};

TEST_P(SetupRefusals, LastFrameGives) {
  auto const& c = GetParam();
  SendCounter counter;
  SecureLinkSetup setup = make_setup(counter);
  if (c.adjust) c.adjust(setup);
  Phone phone;
  auto const frames = c.frames(phone);
  std::vector<SetupOutcome> last;
  for (auto const& frame : frames) last = handle_setup_frame(setup, frame, c.now);
  if (c.code.empty()) {
    EXPECT_TRUE(last.empty()) << last.size() << " outcomes, first tag " << static_cast<int>(last[0].tag);
  } else {
    EXPECT_EQ(failure_of(last), c.code);
    EXPECT_TRUE(setup.closed);
  }
  EXPECT_EQ(counter.last_used(), 0u) << "no pong may be sent on any of these paths";
}

std::string ready_with(std::string const& extra) {
  return std::string(R"({"vizudavore_v":2,"session_generation":5,"client_id":1)") + extra + "}";
}

INSTANTIATE_TEST_SUITE_P(
    Table, SetupRefusals,
    testing::Values(
        SetupRefusal{"ReadyWithId", {},
                    [](Phone& p) { return std::vector{p.request("IDE.TransportReady", "1", kReadyLan)}; },
                    "REMOTE_DEBUG_INVALID_READY"},
        SetupRefusal{"AoaOnLan", {},
                    [](Phone& p) {
                      return std::vector{p.notify("IDE.TransportReady", ready_with(R"(,"transport":"aoa")"))};
                    },
                    "REMOTE_DEBUG_INVALID_READY"},
        SetupRefusal{"UnknownReadyMember", {},
                    [](Phone& p) {
                      return std::vector{p.notify("IDE.TransportReady", ready_with(R"(,"transport":"websocket","x":1)"))};
                    },
                    "REMOTE_DEBUG_INVALID_READY"},
        SetupRefusal{"SecondReadyOtherGeneration", {},
                    [](Phone& p) {
                      return std::vector{p.notify("IDE.TransportReady", kReadyLan),
                                         p.notify("IDE.TransportReady",
                                                  R"({"vizudavore_v":2,"session_generation":6,"client_id":1,"transport":"websocket"})")};
                    },
                    "REMOTE_DEBUG_INVALID_READY"},
        SetupRefusal{"SecondReadyIdentical", {},
                    [](Phone& p) {
                      return std::vector{p.notify("IDE.TransportReady", kReadyLan),
                                         p.notify("IDE.TransportReady", kReadyLan)};
                    },
                    ""},
        SetupRefusal{"RequestBeforeThePong", {},
                    [](Phone& p) {
                      return std::vector{p.notify("IDE.TransportReady", kReadyLan), p.respond("lan-probe-1000", kInfoAndroid),
                                         p.request("IDE.StartResult", "2", "{}")};
                    },
                    "REMOTE_DEBUG_INVALID_DEVICE_INFO"},
        SetupRefusal{"AnswerToAnotherId", {},
                    [](Phone& p) {
                      return std::vector{p.notify("IDE.TransportReady", kReadyLan), p.respond("lan-probe-999", kInfoAndroid)};
                    },
                    "REMOTE_DEBUG_INVALID_DEVICE_INFO"},
        SetupRefusal{"InfoOfAnotherGeneration", {},
                    [](Phone& p) {
                      return std::vector{p.notify("IDE.TransportReady", kReadyLan),
                                         p.respond("lan-probe-1000",
                                                   R"({"vizudavore_v":2,"session_generation":4,"client_id":1,"platform":"Android"})")};
                    },
                    "REMOTE_DEBUG_INVALID_DEVICE_INFO"},
        SetupRefusal{"PingSeqNotAboveTheLast",
                    [](SecureLinkSetup& s) { s.last_ping_seq = 0; },
                    [](Phone& p) {
                      return std::vector{p.notify("IDE.TransportReady", kReadyLan), p.respond("lan-probe-1000", kInfoAndroid),
                                         p.request("IDE.Ping", "1", kPing0)};
                    },
                    "REMOTE_DEBUG_INVALID_PING"},
        SetupRefusal{"PingWithoutId", {},
                    [](Phone& p) {
                      return std::vector{p.notify("IDE.TransportReady", kReadyLan), p.respond("lan-probe-1000", kInfoAndroid),
                                         p.notify("IDE.Ping", kPing0)};
                    },
                    "REMOTE_DEBUG_INVALID_PING"},
        SetupRefusal{"DaemonNoncePrefix", {},
                    [](Phone& p) {
                      p.nonce_prefix = "I";
                      p.counter = 2;
                      return std::vector{p.notify("IDE.TransportReady", kReadyLan)};
                    },
                    "REMOTE_DEBUG_INVALID_FRAME"},
        SetupRefusal{"FrameAfterAFailure", {},
                    [](Phone& p) {
                      return std::vector{p.request("IDE.TransportReady", "1", kReadyLan),
                                         p.notify("IDE.TransportReady", kReadyLan)};
                    },
                    ""},
        SetupRefusal{"PairingExpired", [](SecureLinkSetup& s) { s.pairing_expires_at = 1000; },
                    [](Phone& p) { return std::vector{p.notify("IDE.TransportReady", kReadyLan)}; },
                    "REMOTE_DEBUG_PAIRING_EXPIRED"},
        SetupRefusal{"LinkNotAccepted", [](SecureLinkSetup& s) { s.link_accepted = false; },
                    [](Phone& p) { return std::vector{p.notify("IDE.TransportReady", kReadyLan)}; },
                    "REMOTE_DEBUG_INVALID_READY"},
        SetupRefusal{"ReadyDeadlinePassed", [](SecureLinkSetup& s) { s.ready_deadline = 1000; },
                    [](Phone& p) { return std::vector{p.notify("IDE.TransportReady", kReadyLan)}; },
                    "REMOTE_DEBUG_READY_TIMEOUT"},
        SetupRefusal{"PairingGone", [](SecureLinkSetup& s) { s.cipher_unusable = true; },
                    [](Phone& p) { return std::vector{p.notify("IDE.TransportReady", kReadyLan)}; },
                    "REMOTE_DEBUG_PAIRING_CLOSED"},
        SetupRefusal{"NoCipherYet", [](SecureLinkSetup& s) { s.cipher.reset(); },
                    [](Phone& p) { return std::vector{p.notify("IDE.TransportReady", kReadyLan)}; }, ""},
        SetupRefusal{"AccessoryReadyOnAccessoryLink",
                    [](SecureLinkSetup& s) {
                      s.transport_kind = "usb";
                      s.accessory_link = true;
                    },
                    [](Phone&) { return std::vector<std::string>{R"({"event":"Ready"})"}; }, ""},
        SetupRefusal{"AccessoryReadyOnLan", {}, [](Phone&) { return std::vector<std::string>{R"({"event":"Ready"})"}; },
                    "REMOTE_DEBUG_INVALID_FRAME"}),
    [](auto const& info) { return info.param.name; });

TEST(SecureLinkSetup, ProbeFormsByLink) {
  struct Case {
    std::string name;
    bool accessory;
    std::string platform;
    std::optional<std::uint16_t> port;
    std::string ready;
    std::string expected;  // probe text, or a failure code
  };
  std::vector<Case> const cases = {
      {"AndroidAccessory", true, "Android", std::nullopt, ready_with(R"(,"transport":"aoa")"),
       R"({"jsonrpc":"2.0","method":"Client.GetDeviceInfo","id":"usb-probe-7","params":{"capabilities":{"instanceClosed":true,"secureLegacyRpcV1":true,"aoaResourceV1":true}}})"},
      {"AndroidTcp", false, "Android", std::nullopt, ready_with(R"(,"transport":"tcp_usb")"),
       R"({"jsonrpc":"2.0","method":"Client.GetDeviceInfo","id":"usb-probe-7","params":{"capabilities":{"instanceClosed":true,"secureLegacyRpcV1":true}}})"},
      {"IosWithPort", false, "iOS", 8123, ready_with(R"(,"transport":"usbmux")"),
       R"({"jsonrpc":"2.0","method":"Client.GetDeviceInfo","id":"usb-probe-7","params":{"capabilities":{"instanceClosed":true,"secureLegacyRpcV1":true,"usbHttpForwardV1":true},"usbHttpForward":{"httpPort":8123}}})"},
      {"IosWithoutPort", false, "iOS", std::nullopt, ready_with(R"(,"transport":"usbmux")"), "USB_HTTP_NOT_READY"},
      {"HarmonyAccessory", true, "HarmonyOS", std::nullopt,
       ready_with(R"(,"transport":"accessory","accessory_connection_id":"0123456789abcdefABCDEF0123456789")"),
       R"({"jsonrpc":"2.0","method":"Client.GetDeviceInfo","id":"usb-probe-7","params":{"capabilities":{"instanceClosed":true,"secureLegacyRpcV1":true,"accessoryResourceV1":true}}})"},
      {"HarmonyShortConnectionId", true, "HarmonyOS", std::nullopt,
       ready_with(R"(,"transport":"accessory","accessory_connection_id":"0123")"), "ACCESSORY_INVALID_READY"},
  };
  for (auto const& c : cases) {
    SendCounter counter;
    SecureLinkSetup setup = make_setup(counter, "usb");
    setup.accessory_link = c.accessory;
    setup.usb_http_port = c.port;
    Phone phone;
    phone.platform = c.platform;
    auto outcomes = handle_setup_frame(setup, phone.notify("IDE.TransportReady", c.ready), 7);
    ASSERT_EQ(outcomes.size(), 1u) << c.name;
    EXPECT_EQ(outcomes[0].text, c.expected) << c.name;
  }
}

TEST(SecureLinkSetup, IosOnUsbWaitsForTheHttpForward) {
  SendCounter counter;
  SecureLinkSetup setup = make_setup(counter, "usb");
  setup.usb_http_port = 8123;
  Phone phone;
  phone.platform = "iOS";
  ASSERT_EQ(handle_setup_frame(setup, phone.notify("IDE.TransportReady", ready_with(R"(,"transport":"usbmux")")), 100).size(), 1u);
  std::string const preparing =
      R"({"vizudavore_v":2,"session_generation":5,"client_id":1,"platform":"iOS","capabilities":{"usbHttpForwardV1":true},"usbHttpForward":{"state":"preparing"}})";
  ASSERT_TRUE(handle_setup_frame(setup, phone.respond("usb-probe-100", preparing), 200).empty());
  EXPECT_FALSE(setup.metadata_complete);

  auto pinged = handle_setup_frame(setup, phone.request("IDE.Ping", "1", kPing0), 300);
  EXPECT_EQ(tags(pinged), (std::vector{SetupOutcomeTag::send_frame, SetupOutcomeTag::pong_sent}))
      << "no DeviceReady from a frame for iOS on USB";
  EXPECT_EQ(setup.http_info_deadline, 8300u);
  EXPECT_EQ(setup.http_info_poll_at, 350u);

  // The runtime's poll asks for the metadata under a sealed request.
  SecureSession session = create_secure_session("m1", false);
  auto check = secure_deadline_check(session, setup, 350);
  ASSERT_EQ(tags(check.setup), std::vector{SetupOutcomeTag::send_frame});
  auto poll = open_daemon_frame(check.setup[0].text);
  ASSERT_TRUE(poll.has_value());
  EXPECT_EQ(poll->method, "Client.GetDeviceInfo");
  EXPECT_EQ(poll->id, "http-info-350");
  EXPECT_EQ(setup.http_info_id, "http-info-350");

  std::string const ready =
      R"({"vizudavore_v":2,"session_generation":5,"client_id":1,"platform":"iOS","capabilities":{"usbHttpForwardV1":true},"usbHttpForward":{"httpPort":8123}})";
  auto forwarded = handle_setup_frame(setup, phone.respond("http-info-350", ready), 400);
  ASSERT_EQ(tags(forwarded), std::vector{SetupOutcomeTag::usb_http_forward_ready});
  EXPECT_EQ(forwarded[0].value.to_string(), ready);
  EXPECT_FALSE(setup.http_info_deadline.has_value());

  EXPECT_TRUE(device_ready_once(setup).empty()) << "the runtime has not confirmed the forward yet";
  setup.metadata_complete = true;
  EXPECT_EQ(tags(device_ready_once(setup)), std::vector{SetupOutcomeTag::device_ready});
  EXPECT_TRUE(device_ready_once(setup).empty());
}

TEST(SecureLinkSetup, IosMetadataMismatchAndTimeout) {
  auto prepared = [](SendCounter& counter, Phone& phone) {
    SecureLinkSetup setup = make_setup(counter, "usb");
    setup.usb_http_port = 8123;
    phone.platform = "iOS";
    handle_setup_frame(setup, phone.notify("IDE.TransportReady", ready_with(R"(,"transport":"usbmux")")), 100);
    handle_setup_frame(setup, phone.respond("usb-probe-100",
                                            R"({"vizudavore_v":2,"session_generation":5,"client_id":1,"platform":"iOS","usbHttpForward":{"state":"preparing"}})"),
                       200);
    handle_setup_frame(setup, phone.request("IDE.Ping", "1", kPing0), 300);
    setup.http_info_id = "http-info-350";
    return setup;
  };
  {
    SendCounter counter;
    Phone phone;
    SecureLinkSetup setup = prepared(counter, phone);
    auto outcomes = handle_setup_frame(
        setup, phone.respond("http-info-350", R"({"vizudavore_v":2,"session_generation":5,"client_id":1,"platform":"iOS","capabilities":{"usbHttpForwardV1":true},"usbHttpForward":{"httpPort":9}})"),
        400);
    EXPECT_EQ(failure_of(outcomes), "IOS_HTTP_METADATA_MISMATCH");
  }
  {
    SendCounter counter;
    Phone phone;
    SecureLinkSetup setup = prepared(counter, phone);
    auto outcomes = handle_setup_frame(
        setup, phone.respond("http-info-350", R"({"vizudavore_v":2,"session_generation":5,"client_id":1,"platform":"iOS","usbHttpForward":{"state":"preparing"}})"),
        8300);
    EXPECT_EQ(failure_of(outcomes), "IOS_HTTP_METADATA_TIMEOUT");
  }
}

TEST(SecureLinkSetup, SendCounterCarriesAcrossLinksOfOnePairing) {
  SendCounter counter(41);
  {
    SecureLinkSetup setup = make_setup(counter);
    Phone phone;
    reach_device_info(setup, phone);
    auto outcomes = handle_setup_frame(setup, phone.request("IDE.Ping", "1", kPing0), 1100);
    EXPECT_EQ(open_daemon_frame(outcomes.at(0).text)->nonce, "I00000000042");
  }
  // A reconnect: a new link, the phone starting its own count again.
  SecureLinkSetup second = make_setup(counter);
  Phone phone;
  reach_device_info(second, phone, 5000);
  auto outcomes = handle_setup_frame(second, phone.request("IDE.Ping", "1", kPing0), 5100);
  EXPECT_EQ(open_daemon_frame(outcomes.at(0).text)->nonce, "I00000000043");
}

TEST(SecureLinkSetup, ExhaustedCounterFailsTheSetup) {
  SendCounter counter(kMaxNonceCounter);
  SecureLinkSetup setup = make_setup(counter);
  Phone phone;
  reach_device_info(setup, phone);
  auto outcomes = handle_setup_frame(setup, phone.request("IDE.Ping", "1", kPing0), 1100);
  EXPECT_EQ(failure_of(outcomes), "REMOTE_DEBUG_NONCE_EXHAUSTED");
  EXPECT_FALSE(setup.pong_sent);
  EXPECT_TRUE(setup.closed);
}

TEST(SecureLinkSetup, SealingSpendsTheCounterEvenWhenItFails) {
  SendCounter counter(3);
  SecureLinkSetup setup = make_setup(counter);
  setup.cipher.reset();
  auto sealed = seal_message(setup, CdpJson(CdpObject{}));
  EXPECT_EQ(sealed.error().code, "REMOTE_DEBUG_PAIRING_CLOSED");
  EXPECT_EQ(counter.last_used(), 4u);

  EXPECT_EQ(failure_of(seal_and_send(setup, CdpJson(CdpObject{}))), "REMOTE_DEBUG_PAIRING_CLOSED");
  EXPECT_TRUE(seal_and_send(setup, CdpJson(CdpObject{})).empty()) << "a closed set-up fails only once";
  EXPECT_EQ(seal_message(setup, CdpJson(CdpObject{})).error().code, "REMOTE_DEBUG_PAIRING_CLOSED");
  EXPECT_EQ(counter.last_used(), 5u) << "a closed set-up seals nothing";
}

TEST(SecureLinkSetup, SameDeviceIdentity) {
  auto info = [](std::string const& text) { return *CdpJson::parse(text); };
  CdpJson const stored = info(R"({"vizudavore_v":2,"session_generation":5,"client_id":1,"platform":"iOS"})");
  struct Case {
    std::string info;
    bool same;
  };
  for (auto const& c : std::vector<Case>{
           {R"({"vizudavore_v":2,"session_generation":5,"client_id":1,"platform":"iOS","x":1})", true},
           {R"({"vizudavore_v":2,"session_generation":6,"client_id":1,"platform":"iOS"})", false},
           {R"({"vizudavore_v":2,"client_id":1,"platform":"iOS"})", false},
           {R"({"vizudavore_v":1,"session_generation":5,"client_id":1,"platform":"iOS"})", false},
           {R"({"vizudavore_v":2,"session_generation":5,"client_id":2,"platform":"iOS"})", false},
           {R"({"vizudavore_v":2,"session_generation":5,"client_id":1,"platform":"Android"})", false},
       }) {
    EXPECT_EQ(same_device_identity(info(c.info), stored), c.same) << c.info;
  }
  EXPECT_TRUE(same_device_identity(info(R"({"vizudavore_v":2,"client_id":1,"platform":"iOS"})"),
                                   info(R"({"platform":"iOS"})")))
      << "both generations absent count as equal";
}

}  // namespace
}  // namespace remote_debug_core
