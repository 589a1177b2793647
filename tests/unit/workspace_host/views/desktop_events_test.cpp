// Main's desktop events over the real client registry, view table, channel
// registry, DevTools lease table and toolbar record: the common checks, each
// target's effect, the forwarded event, and the account authorisation change
// with its fan-out to the window's bound toolbar views.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "support/host_project.hpp"
#include "support/run_task.hpp"
#include "workspace/core/registry.hpp"
#include "workspace/host/views/desktop_events.hpp"
#include "workspace/host/daemon/host.hpp"
#include "workspace/host/clients/releases.hpp"

namespace workspace::host {
namespace {

namespace json = boost::json;

std::string event_tok(char c) { return std::string(16, c); }

class DesktopEvents : public test_support::ProjectHostTest {
 protected:
  void SetUp() override {
    start_host("desktop-events-");
    open_with_runtime();
    register_client(ClientRegistration{event_tok('O'), "instance", 1, 1, ClientRole::owner, 1, {}, {}});
    register_client(ClientRegistration{event_tok('P'), "instance", 2, 2, ClientRole::owner, 1, {}, {}});
    add_view(event_tok('O'), "v1", ViewKind::simulator, R"({"kind":"simulator","availableTargets":["aggregate"]})");
    add_view(event_tok('O'), "d1", ViewKind::devtools, R"({"kind":"devtools"})");
    add_view(event_tok('P'), "w1", ViewKind::simulator, "{}");
    register_client(ClientRegistration{event_tok('G'), "instance", 3, 1, ClientRole::guest, 1, event_tok('O'), "v1"});
  }
  void add_view(std::string token, std::string id, ViewKind kind, std::string_view bootstrap) {
    ViewRecord view;
    view.client_token = std::move(token);
    view.view_id = std::move(id);
    view.kind = kind;
    view.identity = who;
    view.bootstrap = json::parse(bootstrap);
    host->desktop_clients.views().insert(view);
  }
  //! A guest channel as the channel commands leave it: recorded and bound.
  std::string bound_channel(std::string const& token, std::string const& view_id) {
    auto id = host->channels.create(who, io.get_executor());
    EXPECT_TRUE(id.has_value());
    host->desktop_clients.channels()[*id] = ChannelBinding{token, view_id, who, *id};
    return *id;
  }
  std::shared_ptr<core::DevToolsLease> add_lease(std::string const& lease_id, std::string const& view_id) {
    auto lease = std::make_shared<core::DevToolsLease>();
    lease->identity = who;
    lease->view_id = view_id;
    lease->route = "/devtools";
    host->workspaces->registered_state("p1")->devtools_leases->leases[{protocol::execution_scope_key(who), lease_id}] =
        lease;
    return lease;
  }

  //! The event as Main posts it, answered "<status> <code>" or the JSON.
  std::string post(std::string token, std::string target, std::string id, std::string event,
                   std::optional<json::value> data = std::nullopt) {
    MainEvent body{std::move(token), std::move(target), std::move(id), std::move(event),
                   data.value_or(json::value(nullptr))};
    auto answer = test_support::run_stepped(io, handle_desktop_event(host, std::move(body)));
    settle();
    if (!answer) return std::to_string(answer.error().status) + " " + answer.error().code;
    return json::serialize(*answer);
  }
  std::vector<std::string> take_events(char who_char) {
    auto client = host->desktop_clients.resolve_client(event_tok(who_char));
    if (!client) return {};
    std::vector<std::string> out(client->queue.begin(), client->queue.end());
    client->queue.clear();
    client->queued_bytes = 0;
    return out;
  }
};

// The checks every event passes first, and the targets each role may use.
TEST_F(DesktopEvents, CommonChecksAndTargetsByRole) {
  auto const channel = bound_channel(event_tok('G'), "v1");
  std::string const accepted = R"({"accepted":true})";
  struct Case {
    std::string name;
    std::string token;
    std::string target;
    std::string id;
    std::string event;
    std::string expected;
  };
  std::vector<Case> const cases = {
      {"target of 65 bytes", event_tok('Q'), std::string(65, 't'), "v1", "e", "400 invalid_view_event"},
      {"id of 257 bytes", event_tok('O'), "view", std::string(257, 'i'), "e", "400 invalid_view_event"},
      {"event of 129 bytes", event_tok('O'), "view", "v1", std::string(129, 'e'), "400 invalid_view_event"},
      {"limits exactly: past the first check", event_tok('O'), std::string(64, 't'), std::string(256, 'i'),
       std::string(128, 'e'), "403 view_event_target_forbidden"},
      {"unknown token, unknown target", event_tok('Q'), "other", "v1", "e", "404 workspace_client_not_registered"},
      {"owner, unknown target", event_tok('O'), "other", "v1", "e", "403 view_event_target_forbidden"},
      {"guest, view", event_tok('G'), "view", "v1", "WorkspaceDebugReconnecting", "403 view_event_target_forbidden"},
      {"guest, desktop", event_tok('G'), "desktop", "v1", "view.closed", "403 view_event_target_forbidden"},
      {"guest, projectAuth", event_tok('G'), "projectAuth", "s1", "cauth.onAuthStateChanged",
       "403 view_event_target_forbidden"},
      {"owner, unlisted view event", event_tok('O'), "view", "v1", "WorkspaceOther", "403 view_event_target_forbidden"},
      {"owner, unlisted desktop event", event_tok('O'), "desktop", "v1", "view.opened",
       "403 view_event_target_forbidden"},
      {"view of another owner", event_tok('O'), "view", "w1", "WorkspaceDebugDisconnected", "404 view_not_owned"},
      {"unknown view", event_tok('O'), "desktop", "nope", "lease.closed", "404 view_not_owned"},
      {"owner naming a guest's channel", event_tok('O'), "channel", channel, "data", "403 channel_not_owned"},
      {"checks-only view event", event_tok('O'), "view", "v1", "WorkspaceDebugReconnectRequired", accepted},
  };
  for (auto const& c : cases) EXPECT_EQ(post(c.token, c.target, c.id, c.event), c.expected) << c.name;
  // Only the accepted event was forwarded, unchanged, with null data.
  EXPECT_EQ(take_events('O'), std::vector<std::string>{
                                  R"({"target":"view","id":"v1","event":"WorkspaceDebugReconnectRequired","data":null})"});
}

TEST_F(DesktopEvents, DebugTargetsChangeTheBootstrap) {
  auto const before = host->desktop_clients.view_by_id("d1")->revision;
  EXPECT_EQ(post(event_tok('O'), "view", "d1", "WorkspaceDebugTargetsChanged", json::array{"page", "service"}),
            R"({"accepted":true})");
  auto view = host->desktop_clients.view_by_id("d1");
  EXPECT_EQ(json::serialize(view->bootstrap), R"({"kind":"devtools","availableTargets":["page","service"]})");
  EXPECT_EQ(view->revision, before + 1);
  EXPECT_EQ(take_events('O'),
            std::vector<std::string>{
                R"({"target":"view","id":"d1","event":"WorkspaceDebugTargetsChanged","data":["page","service"]})"});
  // An object with only the current page changes only that member.
  EXPECT_EQ(post(event_tok('O'), "view", "d1", "WorkspaceDebugTargetsChanged",
                 json::object{{"currentPageWebviewId", "7"}}),
            R"({"accepted":true})");
  view = host->desktop_clients.view_by_id("d1");
  EXPECT_EQ(json::serialize(view->bootstrap),
            R"({"kind":"devtools","availableTargets":["page","service"],"currentPageWebviewId":"7"})");
  EXPECT_EQ(view->revision, before + 2);
  // A runtime that no longer matches refuses with the check's status.
  host->workspaces->registered_state("p1")->engine.runtimes.clear();
  EXPECT_EQ(post(event_tok('O'), "view", "d1", "WorkspaceDebugTargetsChanged", json::array{}),
            "400 view_binding_invalid");
  EXPECT_EQ(host->desktop_clients.view_by_id("d1")->revision, before + 2);
}

TEST_F(DesktopEvents, LeaseClosedEndsOnlyTheViewsOwnLease) {
  auto const own = add_lease("L1", "d1");
  auto const other = add_lease("L2", "v1");
  EXPECT_EQ(post(event_tok('O'), "desktop", "d1", "lease.closed", json::object{{"leaseId", 5}}),
            "400 invalid_devtools_lease");
  EXPECT_EQ(post(event_tok('O'), "desktop", "d1", "lease.closed"), "400 invalid_devtools_lease");
  EXPECT_EQ(post(event_tok('O'), "desktop", "d1", "lease.closed", json::object{{"leaseId", "L2"}}),
            "400 devtools_lease_not_owned");
  EXPECT_FALSE(other->is_cancelled());
  EXPECT_TRUE(take_events('O').empty());
  EXPECT_EQ(post(event_tok('O'), "desktop", "d1", "lease.closed", json::object{{"leaseId", "L1"}}),
            R"({"accepted":true})");
  EXPECT_TRUE(own->is_cancelled());
  EXPECT_EQ(post(event_tok('O'), "desktop", "d1", "lease.closed", json::object{{"leaseId", "L1"}}),
            "404 devtools_lease_not_found");
  auto const& leases = host->workspaces->registered_state("p1")->devtools_leases->leases;
  EXPECT_EQ(leases.size(), 1u);
  EXPECT_EQ(take_events('O').size(), 1u);
}

// Closing a view releases its guests and every channel of the view, those
// held by the guests included (the revocation takes the guests' bindings
// with it, so their channels come from what it hands back).
TEST_F(DesktopEvents, ViewClosedReleasesGuestsAndTheirChannels) {
  auto const guest_channel = bound_channel(event_tok('G'), "v1");
  auto const lease = add_lease("L1", "v1");
  auto guest = host->desktop_clients.resolve_client(event_tok('G'));
  ASSERT_TRUE(guest);
  // Another owner cannot close it.
  EXPECT_EQ(post(event_tok('P'), "desktop", "v1", "view.closed"), "404 view_not_owned");
  EXPECT_TRUE(host->desktop_clients.view_by_id("v1").has_value());
  EXPECT_NE(host->channels.find(guest_channel), nullptr);

  EXPECT_EQ(post(event_tok('O'), "desktop", "v1", "view.closed"), R"({"accepted":true})");
  // The identity inside a built object: members in byte order.
  auto const identity = platform::json::write_sorted(json::value_from(who));
  EXPECT_EQ(take_events('O'),
            (std::vector<std::string>{
                R"({"target":"view","id":"v1","event":"WorkspaceViewsClosed","data":{"identity":)" + identity +
                    R"(,"viewId":"v1"}})",
                R"({"target":"toolbar","id":"v1","event":"WorkspaceViewsClosed","data":{"identity":)" + identity +
                    R"(,"viewId":"v1"}})",
                R"({"target":"desktop","id":"v1","event":"view.closed","data":null})"}));
  EXPECT_FALSE(host->desktop_clients.view_by_id("v1").has_value());
  EXPECT_TRUE(guest->closed);
  EXPECT_EQ(host->desktop_clients.resolve_client(event_tok('G')), nullptr);
  EXPECT_EQ(host->channels.find(guest_channel), nullptr);
  EXPECT_TRUE(host->desktop_clients.channels().empty());
  EXPECT_TRUE(lease->is_cancelled());
  // The owner's other views stay.
  EXPECT_TRUE(host->desktop_clients.view_by_id("d1").has_value());
}

TEST_F(DesktopEvents, GuestChannelDataAndClose) {
  auto const id = bound_channel(event_tok('G'), "v1");
  std::string const largest(kChannelEventDataMax, 'd');
  std::string const too_big(kChannelEventDataMax + 1, 'd');
  struct Case {
    std::string name;
    std::string event;
    json::value data;
    std::string expected;
  };
  std::vector<Case> const cases = {
      {"largest data", "data", json::value(largest), R"({"accepted":true})"},
      {"data one byte over", "data", json::value(too_big), "400 invalid_channel_event"},
      {"data not a string", "data", json::object{{"x", 1}}, "400 invalid_channel_event"},
      {"closed false", "closed", json::object{{"closed", false}}, "400 invalid_channel_event"},
      {"closed without data", "closed", nullptr, "400 invalid_channel_event"},
      {"other event", "opened", json::object{{"closed", true}}, "400 invalid_channel_event"},
  };
  for (auto const& c : cases) EXPECT_EQ(post(event_tok('G'), "channel", id, c.event, c.data), c.expected) << c.name;
  auto events = take_events('G');
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], R"({"target":"channel","id":")" + id + R"(","event":"data","data":")" + largest + R"("})");
  EXPECT_NE(host->channels.find(id), nullptr);

  EXPECT_EQ(post(event_tok('G'), "channel", id, "closed", json::object{{"closed", true}}), R"({"accepted":true})");
  EXPECT_EQ(host->channels.find(id), nullptr);
  EXPECT_TRUE(host->desktop_clients.channels().empty());
  EXPECT_EQ(take_events('G'), std::vector<std::string>{R"({"target":"channel","id":")" + id +
                                                       R"(","event":"closed","data":{"closed":true}})"});
  EXPECT_EQ(post(event_tok('G'), "channel", id, "data", json::value("x")), "403 channel_not_owned");
}

// ---- account authorisation --------------------------------------------------

std::shared_ptr<core::ToolbarAuthBinding> auth_binding(std::string session_id, bool bound) {
  auto binding = std::make_shared<core::ToolbarAuthBinding>();
  binding->session_id = std::move(session_id);
  binding->auth_bound = bound;
  return binding;
}

class AuthEvents : public DesktopEvents {
 protected:
  void SetUp() override {
    DesktopEvents::SetUp();
    add_view(event_tok('O'), "t1", ViewKind::toolbar, "{}");
    add_view(event_tok('O'), "t2", ViewKind::toolbar, "{}");
    record = toolbars::for_project(*host, "p1");
    record->auth_sessions["s1"] = core::AuthSession{"p1", event_tok('O'), canonical, 0};
    record->auth_sessions["pending"] = core::AuthSession{"p1", event_tok('O'), std::nullopt, 0};
    record->auth_sessions["theirs"] = core::AuthSession{"p1", event_tok('P'), canonical, 0};
    record->auth_bindings[{event_tok('O'), "t1"}] = auth_binding("s1", true);
    record->auth_bindings[{event_tok('O'), "t2"}] = auth_binding("s1", true);
    // Not taking part: an unset flag, another session.
    record->auth_bindings[{event_tok('O'), "v1"}] = auth_binding("s1", false);
    record->auth_bindings[{event_tok('O'), "d1"}] = auth_binding("pending", true);
  }
  std::shared_ptr<core::Toolbars> record;
};

TEST_F(AuthEvents, RefusalsLeaveTheCounterAlone) {
  struct Case {
    std::string name;
    std::string session;
    std::string event;
    json::value data;
  };
  std::vector<Case> const cases = {
      {"capitalised state", "s1", "cauth.onAuthStateChanged", json::value("Authorized")},
      {"boolean state", "s1", "cauth.onAuthStateChanged", json::value(true)},
      {"other event", "s1", "cauth.other", json::value("authorized")},
      {"unknown session", "nope", "cauth.onAuthStateChanged", json::value("authorized")},
      {"another window's session", "theirs", "cauth.onAuthStateChanged", json::value("authorized")},
      {"pending session", "pending", "cauth.onAuthStateChanged", json::value("authorized")},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(post(event_tok('O'), "projectAuth", c.session, c.event, c.data), "400 project_auth_event_rejected")
        << c.name;
  }
  for (auto const& [id, session] : record->auth_sessions) EXPECT_EQ(session.notification_counter, 0u) << id;
  EXPECT_TRUE(take_events('O').empty());
  // Completed, the same session's event is accepted.
  record->auth_sessions["pending"].canonical_root = canonical;
  EXPECT_EQ(post(event_tok('O'), "projectAuth", "pending", "cauth.onAuthStateChanged", json::value("unauthorized")),
            R"({"accepted":true})");
  EXPECT_EQ(record->auth_sessions["pending"].notification_counter, 1u);
}

TEST_F(AuthEvents, AcceptedChangeTellsTheBoundToolbarViews) {
  auto change = accept_auth_event(*host, event_tok('O'), "s1", "cauth.onAuthStateChanged", json::value("authorized"));
  ASSERT_TRUE(change.has_value());
  EXPECT_EQ(change->counter, 1u);
  EXPECT_EQ(change->project_id, "p1");
  EXPECT_EQ(change->view_ids, (std::vector<std::string>{"t1", "t2"}));
  // A view closed before the task reaches it is skipped.
  host->desktop_clients.views().remove("t1");
  auto report = test_support::run_stepped(io, fan_out_auth_state(host, *change));
  EXPECT_EQ(report.told, std::vector<std::string>{"t2"});
  std::string const data = R"("data":{"args":["authorized"],"method":"cauth.onAuthStateChanged"}})";
  EXPECT_EQ(take_events('O'),
            (std::vector<std::string>{R"({"target":"view","id":"t2","event":"WorkspaceToolbarEvent",)" + data,
                                      R"({"target":"toolbar","id":"t2","event":"WorkspaceToolbarEvent",)" + data}));
  // Each accepted change raises the counter once more.
  auto again = accept_auth_event(*host, event_tok('O'), "s1", "cauth.onAuthStateChanged", json::value("authorized"));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->counter, 2u);
}

// Through the route: the forwarded event first, then the detached fan-out.
TEST_F(AuthEvents, RouteForwardsTheEventAndFansOutBehindIt) {
  EXPECT_EQ(post(event_tok('O'), "projectAuth", "s1", "cauth.onAuthStateChanged", json::value("authorized")),
            R"({"accepted":true})");
  settle();
  auto const events = take_events('O');
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0], R"({"target":"projectAuth","id":"s1","event":"cauth.onAuthStateChanged","data":"authorized"})");
  EXPECT_NE(events[1].find(R"("target":"view","id":"t1","event":"WorkspaceToolbarEvent")"), std::string::npos);
  EXPECT_NE(events[4].find(R"("target":"toolbar","id":"t2","event":"WorkspaceToolbarEvent")"), std::string::npos);
  EXPECT_EQ(record->auth_sessions["s1"].notification_counter, 1u);
}

}  // namespace
}  // namespace workspace::host
