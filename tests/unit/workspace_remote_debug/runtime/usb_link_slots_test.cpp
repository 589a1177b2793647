// The link slots a USB session hands its link start: each taken once, none
// of a closed session, the second slot and the USB HTTP part only for an
// iPhone, and the first slot's queue the one the session writes to.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <memory>
#include <optional>
#include <string>

#include "platform/clock.hpp"
#include "workspace/host/remote_debug/session/control.hpp"
#include "workspace/host/remote_debug/transports/ios_forward_state.hpp"
#include "workspace/host/remote_debug/packages/project.hpp"
#include "workspace/host/remote_debug/runtime/runtime.hpp"

namespace workspace::host::remote_debug {
namespace usb_link_slots_test {

namespace asio = boost::asio;

struct Session {
  explicit Session(bool usb, std::optional<std::string> label) {
    SessionRuntimeOptions options;
    options.transport = usb ? "usb" : "lan";
    options.project_id = "p1";
    options.miniapp_id = "p1";
    options.secret = std::string(32, 'k');
    options.clock = std::make_shared<platform::ManualClock>();
    options.start_unix_ms = 1'000'000;
    options.seed = 7;
    options.lease = std::make_shared<ResourceLease>();
    options.raw_log_path = std::nullopt;
    options.usb_link_slots = usb;
    options.platform_label = std::move(label);
    if (usb) options.usb_http_port = 4100;
    session = spawn_session_runtime(io.get_executor(), std::move(options));
    settle();
  }
  ~Session() {
    session->hard_stop.request_stop();
    session->token.request_stop();
    settle();
  }
  void settle() {
    for (int i = 0; i < 50; ++i) {
      io.restart();
      if (io.poll() == 0) break;
    }
  }
  asio::io_context io;
  std::shared_ptr<DebugSession> session;
};

TEST(UsbLinkSlots, EachSlotIsTakenOnce) {
  struct Row {
    char const* name;
    bool usb;
    std::optional<std::string> label;
    bool first;
    bool second;
  };
  Row const rows[] = {
      {"android", true, std::nullopt, true, false},
      {"iphone", true, "iOS", true, true},
      {"lan", false, std::nullopt, false, false},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.name);
    Session s(row.usb, row.label);
    EXPECT_EQ(s.session->usb_http != nullptr, row.second);
    auto first = s.session->take_usb_link();
    auto second = s.session->take_ios_link();
    EXPECT_EQ(first.has_value(), row.first);
    EXPECT_EQ(second.has_value(), row.second);
    if (second) {
      EXPECT_EQ(second->forward_requests, s.session->device_information);
    }
    EXPECT_FALSE(s.session->take_usb_link().has_value()) << "a taken slot is empty";
    EXPECT_FALSE(s.session->take_ios_link().has_value());
  }
}

TEST(UsbLinkSlots, AClosedSessionHandsOutNothing) {
  Session s(true, "iOS");
  s.session->token.request_stop();
  EXPECT_FALSE(s.session->take_usb_link().has_value());
  EXPECT_FALSE(s.session->take_ios_link().has_value());
}

TEST(UsbLinkSlots, TheFirstSlotCarriesWhatTheSessionSends) {
  Session s(true, std::nullopt);
  auto link = s.session->take_usb_link();
  ASSERT_TRUE(link.has_value());
  EXPECT_FALSE(link->outbound.ready()) << "nothing sent yet";
  // The inbox sender reaches the session's own inbox.
  EXPECT_EQ(link->inbox.core(), s.session->inbox);
  // A link event sent through the slot reaches the session.
  ASSERT_EQ(link->inbox.try_send(TransportConnected{1}), InboxSend::sent);
  s.settle();
  EXPECT_TRUE(s.session->linked);
}

TEST(UsbLinkSlots, TheForwardStateIsReadyOnlyWhileUncancelled) {
  auto state = std::make_shared<IosHttpForwardState>();
  EXPECT_FALSE(state->ready());
  state->reported_ready = true;
  EXPECT_TRUE(state->ready());
  state->token.request_stop();
  EXPECT_FALSE(state->ready());
}

}  // namespace usb_link_slots_test
}  // namespace workspace::host::remote_debug
