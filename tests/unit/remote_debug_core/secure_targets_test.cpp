// The secure session's dwem session list, pages, DevTools targets and the
// app's DevTools traffic, driven through the session's own entry points on a
// session that has reached "Loaded" with instance i1/o1.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "remote_debug_core/secure_session.hpp"
#include "secure_fixture.hpp"
#include "support/text.hpp"

namespace remote_debug_core {
namespace {

using namespace secure_fixture;

// ---- session list and session events ---------------------------------------------

TEST(SecureSessionList, EventsBeforeTheFirstSnapshotWaitAndApplyInOrder) {
  SecureSession session = loaded_session();
  for (std::uint64_t seq : {5, 6, 7}) {
    std::string const type = seq == 5 ? "logic" : "view";
    EXPECT_EQ(describe(app(session, session_event(seq, "added", entry(seq - 4, type)))),
              "app {\"id\":\"e" + std::to_string(seq) + "\",\"result\":{}}")
        << "the event waits and is acknowledged";
  }
  EXPECT_EQ(session.session_events.size(), 3U);
  EXPECT_TRUE(session.list_wanted) << "a list is wanted while one is in flight";

  auto const out = snapshot(session, R"("change_seq":4,"sessions":[])");
  EXPECT_EQ(describe(out),
            R"(notice SessionsChanged | notice SessionsChanged | notice SessionsChanged | app {"method":"Client.CDP","params":{"vizudavore_v":2,"session_generation":5,"client_id":1,"miniapp_id":"m1","instance_id":"i1","session_id":1,"request_id":"init-2-1","message":"{\"id\":1,\"method\":\"Runtime.enable\",\"params\":{}}"}} | app {"id":3,"method":"Client.GetSessionList","params":{}})");
  EXPECT_EQ(session.last_change_seq, 7);
  EXPECT_EQ(session.sessions.size(), 3U);
  EXPECT_TRUE(session.session_events.empty());
  EXPECT_EQ(session.relay.wire_id_counter, 1U);
}

TEST(SecureSessionList, BadSnapshotsEndTheSession) {
  std::string many;
  for (int i = 1; i <= 4097; ++i) {
    if (i > 1) many += ',';
    many += entry(static_cast<std::uint64_t>(i), "view");
  }
  struct Case {
    std::string body;
    std::string code;
  };
  for (auto const& c : std::vector<Case>{
           {R"("change_seq":1,"sessions":[)" + entry(1, "logic") + "," + entry(1, "view") + "]",
            "REMOTE_DWEM_INVALID_SNAPSHOT"},
           {R"("change_seq":1,"sessions":[)" + many + "]", "REMOTE_DWEM_INVALID_SNAPSHOT"},
           {R"("change_seq":"1","sessions":[])", "REMOTE_DWEM_INVALID_SNAPSHOT"},
           {R"("change_seq":1,"sessions":[],"session_generation":6)", "STALE_REMOTE_DWEM_IDENTITY"},
       }) {
    SecureSession session = loaded_session();
    EXPECT_EQ(describe(snapshot(session, c.body)), "notice Closed | notice " + c.code + " | ended") << c.body;
    EXPECT_FALSE(session.list_in_flight);
  }
}

TEST(SecureSessionList, EntryChecks) {
  struct Case {
    std::string entry;
    bool ios;
    bool valid;
  };
  std::string const base = R"("session_id":3,"instance_id":"i1","miniapp_id":"m1")";
  for (auto const& c : std::vector<Case>{
           {"{" + base + R"(,"type":"view"})", true, true},
           {"{" + base + R"(,"type":"view"})", false, false},
           {"{" + base + R"(,"type":"view","cdp_backend":"lynx"})", false, true},
           {"{" + base + R"(,"type":"native","cdp_backend":"synthetic"})", false, false},
           {"{" + base + R"(,"type":"native"})", false, true},
           {"{" + base + R"(,"type":"logic","cdp_backend":"lynx"})", false, false},
           {"{" + base + R"(,"type":"worker"})", false, true},
           {"{" + base + R"(,"type":"Logic","cdp_backend":"synthetic"})", false, false},
           {"{" + base + R"(,"type":"web","cdp_backend":"synthetic","capabilities":["aoaResourceV1","DOM.getDocument"]})",
            false, true},
           {"{" + base + R"(,"type":"web","cdp_backend":"synthetic","capabilities":["1abc"]})", false, false},
           {"{" + base + R"(,"type":"web","cdp_backend":"synthetic","capabilities":["a.1b"]})", false, false},
           {"{" + base + R"(,"type":"web","cdp_backend":"synthetic","capabilities":"DOM"})", false, false},
           {R"({"session_id":0,"instance_id":"i1","miniapp_id":"m1","type":"native"})", false, false},
           {R"({"session_id":9007199254740992,"instance_id":"i1","miniapp_id":"m1","type":"native"})", false, false},
           {R"({"session_id":3,"instance_id":"","miniapp_id":"m1","type":"native"})", false, false},
           {R"({"session_id":3,"instance_id":"i1","miniapp_id":"m2","type":"native"})", false, false},
       }) {
    EXPECT_EQ(check_session_entry(json(c.entry), "m1", c.ios), c.valid) << c.entry << (c.ios ? " on iOS" : "");
  }
  std::string caps = "[";
  for (int i = 0; i < 257; ++i) caps += std::string(i ? "," : "") + "\"DOM\"";
  EXPECT_FALSE(check_session_entry(json("{" + base + R"(,"type":"native","capabilities":)" + caps + "]}"), "m1", false));
  EXPECT_TRUE(check_session_entry(json("{" + base + R"(,"type":"native","capabilities":)" + caps.substr(0, caps.size() - 6) + "]}"), "m1", false));
  EXPECT_FALSE(check_session_entry(json("{" + base + R"(,"type":"native","capabilities":[")" + std::string(129, 'a') + "\"]}"), "m1", false));

  // Through the event handler: refused with an error reply; "worker" is
  // acknowledged but not stored.
  SecureSession session = loaded_session();
  snapshot(session, R"("change_seq":0,"sessions":[])");
  EXPECT_EQ(describe(app(session, session_event(1, "added", entry(4, "view", ""))))
                .find("REMOTE_DWEM_INVALID_SESSION_EVENT") != std::string::npos,
            true);
  EXPECT_EQ(describe(app(session, session_event(1, "added", entry(4, "worker", "")))),
            R"(app {"id":"e1","result":{}})");
  EXPECT_TRUE(session.sessions.empty());
  EXPECT_EQ(session.last_change_seq, 1);
}

TEST(SecureSessionList, EventOrderOverflowAndRemoval) {
  SecureSession session = loaded_session();
  snapshot(session, R"("change_seq":7,"sessions":[)" + entry(1, "logic") + "]");
  session.pending_requests.clear();
  session.list_in_flight = false;

  // A gap waits and asks for the list once.
  auto const gap = describe(app(session, session_event(9, "added", entry(2, "view"))));
  EXPECT_NE(gap.find(R"("method":"Client.GetSessionList")"), std::string::npos) << gap;
  EXPECT_EQ(describe(app(session, session_event(10, "added", entry(3, "view")))), R"(app {"id":"e10","result":{}})")
      << "no second list while one is outstanding";
  EXPECT_EQ(session.session_events.size(), 2U);

  // An old event is acknowledged and changes nothing.
  EXPECT_EQ(describe(app(session, session_event(6, "removed", entry(1, "logic")))), R"(app {"id":"e6","result":{}})");
  EXPECT_TRUE(session.sessions.contains(1));

  // A removal naming another instance leaves the entry.
  EXPECT_EQ(describe(app(session, session_event(8, "removed", entry(1, "logic", "synthetic", "", "i9"), "i9"))),
            "notice SessionsChanged | notice SessionsChanged | notice SessionsChanged | app {\"id\":\"e8\",\"result\":{}}");
  EXPECT_TRUE(session.sessions.contains(1));
  EXPECT_EQ(session.last_change_seq, 10);

  // 512 waiting events fill the queue; the 513th is refused.
  for (std::uint64_t seq = 20; seq < 20 + 512; ++seq) {
    auto const out = describe(app(session, session_event(seq, "added", entry(5, "view"))));
    ASSERT_EQ(out.find("error"), std::string::npos) << seq << " " << out;
  }
  EXPECT_EQ(describe(app(session, session_event(600, "added", entry(5, "view")))),
            R"(app {"id":"e600","error":{"code":-32000,"message":"REMOTE_DWEM_SESSION_EVENT_OVERFLOW"}})");
}

// ---- pages and the selected target ------------------------------------------------------

TEST(SecurePages, CurrentPageAndItsJson) {
  struct Case {
    std::string name;
    std::string sessions;
    std::string pages;
    std::string expected;  // current_page_json, or "none"
  };
  std::string const lynx_view = entry(3, "view", "lynx", R"(,"page_id":"p1")");
  for (auto const& c : std::vector<Case>{
           {"greatest visible page_seq", entry(3, "view", "synthetic", R"(,"page_id":"p7")"),
            page("p5", 5) + "," + page("p7", 7) + "," + page("p9", 9, "null", false),
            R"({"instance_id":"i1","page_id":"p7","session_id":3,"page_seq":7,"visible":true,"type":"web"})"},
           {"equal page_seq: last page_id", "", page("a", 5) + "," + page("b", 5),
            R"({"instance_id":"i1","page_id":"b","session_id":null,"page_seq":5,"visible":true,"type":""})"},
           {"view served by lynx", lynx_view, page("p1", 4, "null", true, R"(,"type":"view")"),
            R"({"instance_id":"i1","page_id":"p1","session_id":3,"page_seq":4,"visible":true,"type":"native"})"},
           {"served twice", lynx_view + "," + entry(4, "view", "lynx", R"(,"page_id":"p1")"),
            page("p1", 4, "null", true, R"(,"type":"view")"),
            R"({"instance_id":"i1","page_id":"p1","session_id":null,"page_seq":4,"visible":true,"type":"view"})"},
           {"numeric page_id", entry(3, "web", "synthetic", R"(,"page_id":12)"), page("12", 4),
            R"({"instance_id":"i1","page_id":"12","session_id":3,"page_seq":4,"visible":true,"type":"web"})"},
           {"page names another session", entry(5, "web", "synthetic", R"(,"page_id":"p1")"), page("p1", 4, "4"),
            R"({"instance_id":"i1","page_id":"p1","session_id":null,"page_seq":4,"visible":true,"type":""})"},
           {"only invisible pages", "", page("p1", 4, "null", false), "none"},
       }) {
    SecureSession session = loaded_session();
    snapshot(session, R"("change_seq":0,"sessions":[)" + c.sessions + R"(],"page_seq":20,"pages":[)" + c.pages + "]");
    auto const current = current_page_json(session);
    EXPECT_EQ(current ? current->to_string() : "none", c.expected) << c.name;
  }
}

TEST(SecurePages, SnapshotPagePart) {
  SecureSession session = loaded_session();
  snapshot(session, R"("change_seq":0,"sessions":[],"page_seq":5,"pages":[)" + page("p1", 5) + "]");
  ASSERT_EQ(session.pages.size(), 1U);
  session.pages[{"i1", "late"}] = PageRecord{"i1", "late", std::nullopt, 11, true, std::nullopt};

  // page_seq 10: the page with 12 is left out, the stored one with 11 stays.
  snapshot(session, R"("change_seq":1,"sessions":[],"page_seq":10,"pages":[)" + page("p2", 9) + "," + page("p3", 12) +
                        "," + page("logic", 3, "null", true, R"(,"type":"logic")") + "," +
                        R"({"page_id":"nosession","instance_id":"i1","miniapp_id":"m1","page_seq":3,"visible":true})" +
                        "," + page("other", 3, "null", true, "", "i2") + "]");
  std::vector<std::string> ids;
  for (auto const& [key, record] : session.pages) ids.push_back(key.second);
  EXPECT_EQ(ids, (std::vector<std::string>{"late", "p2"}));
  EXPECT_EQ(session.last_page_seq, 10);

  // Below lastPageSeq: pages untouched, the session part applies.
  snapshot(session, R"("change_seq":2,"sessions":[)" + entry(1, "logic") + R"(],"page_seq":9,"pages":[])");
  EXPECT_EQ(session.pages.size(), 2U);
  EXPECT_EQ(session.sessions.size(), 1U);
  // No "pages": untouched as well.
  snapshot(session, R"("change_seq":3,"sessions":[)" + entry(1, "logic") + "]");
  EXPECT_EQ(session.pages.size(), 2U);

  EXPECT_FALSE(check_page_entry(json(page("x", 1, "null", true, R"(,"type":"logic")")), "m1"));
  EXPECT_TRUE(check_page_entry(json(page("x", 1, "null")), "m1"));
  EXPECT_FALSE(check_page_entry(json(page("x", 1, "0")), "m1"));
  EXPECT_FALSE(check_page_entry(json(page("x", 0, "null")), "m1"));
  EXPECT_FALSE(check_page_entry(json(page("x", 1, "null")), std::nullopt));
  EXPECT_TRUE(check_page_entry(json(R"({"page_id":"x","instance_id":"i1","page_seq":1,"session_id":null,"visible":true})"),
                               std::nullopt));
}

std::string page_event(bool show, std::string const& page_entry, std::string const& id = "9") {
  return std::string(R"({"method":")") + (show ? "IDE.PageShow" : "IDE.PageHide") + R"(","id":")" + id +
         R"(","params":{)" + kHello + "," + page_entry.substr(1) + "}";
}

TEST(SecurePages, PageEvents) {
  SecureSession session = loaded_session();
  snapshot(session, R"("change_seq":0,"sessions":[)" + entry(3, "web", "synthetic", R"(,"page_id":"p1")") +
                        R"(],"page_seq":2,"pages":[])");
  session.pending_requests.clear();
  std::string const ack = R"(app {"id":"9","result":{}})";

  // "visible": false in a PageShow is overridden.
  auto shown = describe(app(session, page_event(true, page("p1", 3, "3", false))));
  EXPECT_EQ(shown.substr(0, 17), "notice PageShown ") << shown;
  EXPECT_EQ(shown.substr(shown.size() - ack.size()), ack);
  ASSERT_TRUE(session.pages.contains({"i1", "p1"}));
  EXPECT_TRUE(session.pages.at({"i1", "p1"}).visible);
  EXPECT_TRUE(session.page_seen);
  EXPECT_EQ(session.page_seen_instance, "i1");

  // A hide with the stored page_seq is acknowledged and changes nothing.
  EXPECT_EQ(describe(app(session, page_event(false, page("p1", 3, "3")))), ack);
  EXPECT_TRUE(session.pages.at({"i1", "p1"}).visible);
  EXPECT_EQ(describe(app(session, page_event(false, page("p1", 4, "3")))), "notice PageHidden | " + ack);
  EXPECT_FALSE(session.pages.at({"i1", "p1"}).visible);

  struct Case {
    std::string event;
    std::string code;
  };
  for (auto const& c : std::vector<Case>{
           {page_event(true, page("p2", 5, "null", true, "", "i2")), "STALE_REMOTE_DWEM_PAGE"},
           {page_event(true, page("p2", 5, "3")), "REMOTE_DWEM_PAGE_TARGET_MISMATCH"},
           {page_event(true, page("p2", 5, "null", true, R"(,"type":"logic")")), "REMOTE_DWEM_INVALID_PAGE_EVENT"},
           {page_event(true, R"({"page_id":"p2","instance_id":"i1","miniapp_id":"m1","page_seq":5,"visible":true})"),
            "REMOTE_DWEM_INVALID_PAGE_EVENT"},
           {std::string(R"({"method":"IDE.PageShow","id":"9","params":{"vizudavore_v":2,"session_generation":5,"miniapp_id":"m1"}})"),
            "STALE_REMOTE_DWEM_IDENTITY"},
       }) {
    EXPECT_EQ(describe(app(session, c.event)),
              R"(app {"id":"9","error":{"code":-32000,"message":")" + c.code + R"("}})")
        << c.event;
  }

  // The confirmed ids of a launch that is not yet answered are accepted.
  SecureSession starting = loaded_session();
  starting.launch = LaunchRecord{"Client.Relaunch", InstanceIds{"i1", "o1"}, InstanceIds{"i2", "o2"}, {}, {}, true};
  EXPECT_EQ(describe(app(starting, page_event(true, page("p1", 3, "null", true, "", "i2")))).substr(0, 16),
            "notice PageShown");
  EXPECT_TRUE(starting.pages.contains({"i2", "p1"}));
}

TEST(SecurePages, TargetChangeFailsDirectRequestsAndDropsTheTarget) {
  SecureSession session = loaded_session();
  snapshot(session, R"("change_seq":0,"sessions":[)" + entry(3, "web", "synthetic", R"(,"page_id":"a","path":"//pages/a/b?x=1#f")") +
                        "," + entry(4, "web", "synthetic", R"(,"page_id":"b","path":"https://x/y")") +
                        R"(],"page_seq":5,"pages":[)" + page("a", 5, "3") + "]");
  ASSERT_TRUE(selected_target(session).has_value());
  EXPECT_EQ(selected_target(session)->session_id, 3U);
  EXPECT_EQ(current_page_path(session), "pages/a/b");
  ASSERT_TRUE(session.page_targets.contains(3));
  session.direct_requests["raw-1"] = DirectRequest{7, session.connection_epoch, "i1", "o1", 3, 99999};
  session.app_events = AppEventBudget{5, 500};

  // Visibility of another page with the same page_seq: nothing happens.
  app(session, page_event(false, page("zz", 6, "null", false)));
  EXPECT_EQ(completed(session), "");
  EXPECT_TRUE(session.page_targets.contains(3));

  // The current page moves to a page served by session 4.
  app(session, page_event(true, page("b", 7, "4")));
  EXPECT_EQ(completed(session), R"(7 err {"code":-32000,"message":"REMOTE_DWEM_PAGE_CHANGED"} synthesized)");
  EXPECT_FALSE(session.page_targets.contains(3));
  EXPECT_TRUE(session.page_targets.contains(4)) << "the new target is prepared";
  EXPECT_EQ(session.app_events.count, 0U);
  EXPECT_EQ(selected_target(session)->session_id, 4U);
  EXPECT_EQ(current_page_path(session), std::nullopt) << "a full address";
}

// ---- targets and back-end preparation -------------------------------------------------------

TEST(SecureTargets, AttachTable) {
  struct Case {
    std::string sessions;
    std::string kind;
    std::string requested;  // JSON, or empty for none
    std::string expected;   // error code, or "session N"
  };
  std::string const two_logic = entry(1, "logic") + "," + entry(2, "logic");
  std::string const view = entry(3, "view", "lynx", R"(,"page_id":"p1")");
  for (auto const& c : std::vector<Case>{
           {two_logic, "service", "", "REMOTE_DWEM_TARGET_SELECTION_REQUIRED"},
           {two_logic, "service", "2", "session 2"},
           {entry(1, "logic"), "service", "", "session 1"},
           {two_logic, "service", "0", "REMOTE_DWEM_INVALID_SESSION"},
           {two_logic, "service", "\"1\"", "REMOTE_DWEM_INVALID_SESSION"},
           {two_logic + "," + view, "service", "3", "STALE_REMOTE_DWEM_TARGET"},
           {two_logic, "console", "", "REMOTE_DWEM_UNSUPPORTED_TARGET"},
           {two_logic + "," + view, "page", "", "REMOTE_DWEM_TARGET_NOT_READY"},
           {two_logic + "," + view, "widget", "", "REMOTE_DWEM_TARGET_SELECTION_REQUIRED"},
           {two_logic, "widget", "", "REMOTE_DWEM_TARGET_NOT_READY"},
           {two_logic + "," + view, "widget", "3", "session 3"},
       }) {
    SecureSession session = loaded_session();
    snapshot(session, R"("change_seq":0,"sessions":[)" + c.sessions + R"(],"page_seq":1,"pages":[])");
    CdpJson const requested = c.requested.empty() ? CdpJson() : json(c.requested);
    auto attached = attach_target(session, c.kind, c.requested.empty() ? nullptr : &requested);
    std::string const got =
        attached ? "session " + std::to_string(cdp_u64_of(*attached)) : attached.error().code;
    EXPECT_EQ(got, c.expected) << c.kind << " " << c.requested << " of " << c.sessions;
  }
  SecureSession unready = create_secure_session("m1", false);
  EXPECT_EQ(attach_target(unready, "service", nullptr).error().code, "REMOTE_DWEM_NOT_CONNECTED");
  SecureSession no_instance = loaded_session();
  no_instance.current_instance.reset();
  EXPECT_EQ(attach_target(no_instance, "service", nullptr).error().code, "REMOTE_DWEM_NOT_READY");
}

TEST(SecureTargets, DescriptorMembersAndCapabilities) {
  for (std::string const platform : {"Android", "iOS"}) {
    SecureSession session = loaded_session(platform);
    snapshot(session, R"("change_seq":0,"sessions":[)" + entry(1, "logic") + "," +
                          entry(3, "view", "lynx", R"(,"capabilities":["DOM"])") + "]");
    auto service = attach_target(session, "service", nullptr);
    ASSERT_TRUE(service.has_value());
    std::string const caps = platform == "Android"
                                 ? R"(["Runtime.enable","Runtime.evaluate","Runtime.getProperties","Runtime.releaseObject"])"
                                 : "[]";
    EXPECT_EQ(service->to_string(),
              R"({"vizudavore_v":2,"session_generation":5,"client_id":1,"miniapp_id":"m1","instance_id":"i1","operation_id":"o1","target":"service","session_id":1,"type":"service","cdp_backend":"synthetic","capabilities":)" +
                  caps + "}")
        << platform;
    CdpJson const three = json("3");
    session.widget_targets = true;
    auto widget = attach_target(session, "widget", &three);
    ASSERT_TRUE(widget.has_value());
    EXPECT_EQ(widget->to_string(),
              R"({"vizudavore_v":2,"session_generation":5,"client_id":1,"miniapp_id":"m1","instance_id":"i1","operation_id":"o1","target":"widget","session_id":3,"type":"widget","rendererType":"native","cdp_backend":"lynx","capabilities":["DOM"]})");
  }
  SecureSession ios = loaded_session("iOS");
  snapshot(ios, R"("change_seq":0,"sessions":[)" + entry(2, "web", "") + "]");
  CdpJson const two = json("2");
  EXPECT_EQ(attach_target(ios, "page", &two)->to_string().find(R"("type":"web","rendererType":"web","cdp_backend":null,"capabilities":[])") !=
                std::string::npos,
            true);
}

TEST(SecureTargets, TargetStatus) {
  EXPECT_EQ(target_status({1, 2, 3}, false, 0, true).to_string(),
            R"({"present":true,"ready":false,"visible":true,"selectionRequired":true,"sessionIds":[1,2,3]})");
  EXPECT_EQ(target_status({4}, true, 4, false).to_string(),
            R"({"present":true,"ready":true,"visible":false,"selectionRequired":false,"selectedSessionId":4,"sessionIds":[4]})");
  EXPECT_EQ(target_status({}, false, 0, false).to_string(),
            R"({"present":false,"ready":false,"visible":false,"selectionRequired":false,"sessionIds":[]})");
}

TEST(SecureTargets, PreparationSteps) {
  struct Case {
    std::string entry;
    std::string steps;
  };
  for (auto const& c : std::vector<Case>{
           {entry(3, "view", "lynx"), "DOM.enable,CSS.enable,Overlay.enable"},
           // A native panel without the lynx back end supports nothing: no steps.
           {entry(3, "native", ""), ""},
           {entry(3, "web"), "Overlay.enable,Runtime.enable"},
           {entry(3, "logic"), "Runtime.enable"},
           // Steps the target does not support are left out.
           {entry(3, "view", "lynx", R"(,"capabilities":["CSS","Overlay.enable"])"), "CSS.enable,Overlay.enable"},
           {entry(3, "view", "synthetic", R"(,"capabilities":["Runtime"])"), "Runtime.enable"},
       }) {
    SecureSession session = loaded_session();
    snapshot(session, R"("change_seq":0,"sessions":[)" + c.entry + "]");
    session.page_targets.clear();
    session.relay_requests.clear();
    prepare_backend(session, 3, 5000);
    ASSERT_TRUE(session.page_targets.contains(3));
    std::string steps;
    for (auto const& step : session.page_targets.at(3).init_steps) steps += (steps.empty() ? "" : ",") + step;
    EXPECT_EQ(steps, c.steps) << c.entry;
  }

  SecureSession session = loaded_session();
  snapshot(session, R"("change_seq":0,"sessions":[)" + entry(3, "view", "lynx") + "]");
  session.page_targets.clear();
  session.relay_requests.clear();
  session.connection_epoch = 3;
  session.relay.wire_id_counter = 41;
  session.timing = TimingRecorder::new_enabled();
  auto const sent = prepare_backend(session, 3, 5000);
  EXPECT_EQ(cdp_sends(sent), "3:init-3-42:DOM.enable");
  EXPECT_EQ(samples(session), R"(secure.initialize.send {"requestId":"init-3-42","method":"DOM.enable","target":"page"})");
  ASSERT_TRUE(session.relay_requests.contains("init-3-42"));
  EXPECT_EQ(session.relay_requests.at("init-3-42").deadline, 35000U);
  EXPECT_TRUE(session.wire_ids_in_flight.contains(42));

  // 256 open relay requests: the target fails with the limit, nothing is sent.
  session.page_targets.clear();
  for (int i = 0; i < 256; ++i) session.relay_requests[test_support::cat("r", std::to_string(i))] = RelayRequest{};
  EXPECT_EQ(describe(prepare_backend(session, 3, 5000)), "");
  EXPECT_EQ(session.page_targets.at(3).init_error->to_string(), R"({"code":-32000,"message":"REMOTE_DWEM_CDP_LIMIT"})");
}

// A session with a logic session 1 and a web view 3 serving the current page
// p1, both prepared and answered, so that their targets are ready.
TEST(SecureTargets, RoutingAndWaiting) {
  SecureSession session = session_with_ready_targets();
  EXPECT_EQ(route_frontend_command(session, 7, "Runtime.evaluate").session_id, 1U);
  EXPECT_TRUE(route_frontend_command(session, 7, "Runtime.evaluate").ready);
  EXPECT_EQ(route_frontend_command(session, 7, "DOM.getDocument").session_id, 3U);
  session.frontend_targets[7] = *attach_target(session, "service", nullptr);
  EXPECT_EQ(route_frontend_command(session, 7, "DOM.getDocument").session_id, 1U) << "an attached front end";

  // With no page, queued commands wait until their deadline.
  SecureSession waiting = loaded_session();
  snapshot(waiting, R"("change_seq":0,"sessions":[)" + entry(1, "logic") + "," + entry(2, "logic") +
                        R"(],"page_seq":1,"pages":[])");
  EXPECT_FALSE(route_frontend_command(waiting, 7, "Runtime.evaluate").ready) << "two logic sessions";
  EXPECT_FALSE(route_frontend_command(waiting, 7, "DOM.getDocument").ready);
  EXPECT_EQ(describe(queue_frontend_command(waiting, 7, json(R"({"id":1,"method":"DOM.getDocument"})"), 10000)), "");
  EXPECT_EQ(describe(queue_frontend_command(waiting, 7, json(R"({"id":2,"method":"CSS.enable"})"), 10000)), "");
  EXPECT_EQ(waiting.queued_commands.at(0).deadline, 17000U);
  EXPECT_EQ(waiting.queued_commands.at(1).deadline, 100000U);
  EXPECT_EQ(describe(drain_queued_commands(waiting, 16999)), "");
  EXPECT_EQ(describe(drain_queued_commands(waiting, 17000)),
            R"(frontend 7 {"id":1,"error":{"code":-32000,"message":"RUNTIME_READY_TIMEOUT"}})");
  EXPECT_EQ(describe(drain_queued_commands(waiting, 100000)),
            R"(frontend 7 {"id":2,"error":{"code":-32000,"message":"RUNTIME_READY_TIMEOUT"}})");

  // Refusals: a text above 256 KiB, a 513th command, a resource tree that the
  // relay cannot hold.
  std::string const head = R"({"id":3,"method":"DOM.x","params":{"t":")";
  std::string const big = head + std::string(262145 - head.size() - 3, 'a') + "\"}}";
  ASSERT_EQ(big.size(), 262145U);
  std::string const refused = R"(frontend 7 {"id":3,"error":{"code":-32000,"message":"REMOTE_DWEM_PAGE_NOT_READY"}})";
  EXPECT_EQ(describe(queue_frontend_command(waiting, 7, json(big), 10000)), refused);
  EXPECT_EQ(describe(queue_frontend_command(waiting, 7, json(big.substr(0, 11) + big.substr(12)), 10000)), "")
      << "262144 bytes wait";
  EXPECT_EQ(describe(queue_frontend_command(waiting, 7, json(R"({"id":3,"method":"Page.getResourceTree"})"), 10000)),
            refused);
  while (waiting.queued_commands.size() < 512) {
    queue_frontend_command(waiting, 7, json(R"({"method":"DOM.enable"})"), 10000);
  }
  EXPECT_EQ(describe(queue_frontend_command(waiting, 7, json(R"({"id":3,"method":"DOM.enable"})"), 10000)), refused);
  EXPECT_EQ(describe(queue_frontend_command(waiting, 7, json(R"({"method":"DOM.enable"})"), 10000)), "")
      << "a refused notification gets no answer";
}

TEST(SecureTargets, QueuedCommandsGoOutWhenTheTargetIsReady) {
  SecureSession session = loaded_session();
  session.timing = TimingRecorder::new_enabled();
  snapshot(session, R"("change_seq":0,"sessions":[)" + entry(1, "logic") + "]");
  queue_frontend_command(session, 7, json(R"({"id":5,"method":"Runtime.enable"})"), 4000);
  ASSERT_TRUE(session.relay_requests.contains("init-2-1"));
  samples(session);
  // The answer makes the target ready: the command leaves the queue for the relay.
  EXPECT_EQ(describe(app(session, app_cdp(1, R"({"id":1,"result":{}})", "init-2-1"), 4500)), "");
  EXPECT_TRUE(session.queued_commands.empty());
  EXPECT_EQ(samples(session),
            R"(secure.initialize.ack {"durationMs":1500,"requestId":"init-2-1","method":"Runtime.enable","target":"service"} | secure.command.schedule {"reason":"success","frontendId":7,"originalId":5,"method":"Runtime.enable","target":"service"})");
  EXPECT_TRUE(session.relay_requests.empty());
  EXPECT_TRUE(session.wire_ids_in_flight.empty());
}

// ---- "IDE.CDP" ---------------------------------------------------------------------------------

TEST(SecureAppCdp, Refusals) {
  struct Case {
    std::string name;
    std::string message;
    std::string code;
  };
  SecureSession session = session_with_ready_targets();
  for (auto const& c : std::vector<Case>{
           {"another instance", app_cdp(1, R"({"method":"Runtime.consoleAPICalled"})", "", "i2"),
            "STALE_REMOTE_DWEM_CDP"},
           {"unknown session", app_cdp(9, R"({"method":"Runtime.consoleAPICalled"})"), "STALE_REMOTE_DWEM_CDP"},
           {"array message", app_cdp(1, "[]"), "REMOTE_DWEM_INVALID_CDP"},
           {"unparsable message", app_cdp(1, "{"), "REMOTE_DWEM_INVALID_CDP"},
           {"event without method", app_cdp(1, R"({"params":{}})"), "REMOTE_DWEM_INVALID_CDP"},
           {"unknown relay request", app_cdp(1, R"({"id":4,"result":{}})", "5-1"), "STALE_REMOTE_DWEM_CDP"},
           {"answer without request id", app_cdp(1, R"({"id":4,"result":{}})"), "STALE_REMOTE_DWEM_CDP"},
       }) {
    std::string with_id = c.message;
    with_id.insert(with_id.find("\"params\""), R"("id":"c1",)");
    EXPECT_EQ(describe(app(session, with_id)),
              R"(app {"id":"c1","error":{"code":-32000,"message":")" + c.code + R"("}})")
        << c.name;
  }
  // A direct request named by a stale message completes with the same error.
  session.direct_requests["raw-9"] = DirectRequest{9, session.connection_epoch, "i1", "o1", 1, 99999};
  app(session, app_cdp(1, R"({"id":9,"result":{}})", "raw-9", "i2"));
  EXPECT_EQ(completed(session), R"(9 err {"code":-32000,"message":"STALE_REMOTE_DWEM_CDP"} synthesized)");

  // An answer to a relay request after its deadline is stale.
  session.relay_requests["5-1"] = RelayRequest{1, "i1", "o1", 60, 3500, std::nullopt, std::nullopt, 2};
  session.wire_ids_in_flight.insert(60);
  EXPECT_EQ(describe(app(session, R"({"method":"IDE.CDP","id":"c2","params":)" +
                                       json(app_cdp(1, R"({"id":60,"result":{}})", "5-1")).get("params")->to_string() + "}",
                         3500)),
            R"(app {"id":"c2","error":{"code":-32000,"message":"STALE_REMOTE_DWEM_CDP"}})");
  EXPECT_TRUE(session.relay_requests.contains("5-1"));
  // In time and with the right wire id it is accepted and leaves the tables.
  EXPECT_EQ(describe(app(session, app_cdp(1, R"({"id":60,"result":{}})", "5-1"), 3499)), "");
  EXPECT_FALSE(session.relay_requests.contains("5-1"));
  EXPECT_FALSE(session.wire_ids_in_flight.contains(60));
}

TEST(SecureAppCdp, EventBudgetOfTheSelectedTarget) {
  SecureSession session = session_with_ready_targets();
  std::string const event = app_cdp(3, R"({"method":"DOM.attributeModified","params":{"nodeId":1}})");
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(describe(app(session, event)), "") << i;
  EXPECT_EQ(session.app_events.count, 2000U);
  std::string with_id = event;
  with_id.insert(with_id.find("\"params\""), R"("id":"c1",)");
  EXPECT_EQ(describe(app(session, with_id)),
            R"(app {"id":"c1","error":{"code":-32000,"message":"REMOTE_DWEM_EVENT_QUEUE_LIMIT"}})");
  // The current page moves to another target: the budget starts again.
  snapshot(session, R"("change_seq":1,"sessions":[)" + entry(1, "logic") + "," +
                        entry(3, "web", "synthetic", R"(,"page_id":"p1")") + "," +
                        entry(4, "web", "synthetic", R"(,"page_id":"p2")") + R"(],"page_seq":6,"pages":[)" +
                        page("p1", 5, "3") + "," + page("p2", 6, "4") + "]");
  EXPECT_EQ(session.app_events.count, 0U);
  EXPECT_EQ(describe(app(session, event)), "");

  // Bytes: one event that would pass 2 MiB with the descriptor is refused.
  session.app_events = AppEventBudget{1, 2097152 - 100};
  EXPECT_EQ(describe(app(session, with_id)),
            R"(app {"id":"c1","error":{"code":-32000,"message":"REMOTE_DWEM_EVENT_QUEUE_LIMIT"}})");
  session.app_events = AppEventBudget{1, 2097152 - 1000};
  EXPECT_EQ(describe(app(session, event)), "");
  EXPECT_EQ(session.app_events.count, 2U);
}

TEST(SecureAppCdp, PreparationAnswers) {
  SecureSession session = loaded_session();
  session.timing = TimingRecorder::new_enabled();
  snapshot(session, R"("change_seq":0,"sessions":[)" + entry(3, "web", "synthetic", R"(,"page_id":"p1")") +
                        R"(],"page_seq":5,"pages":[)" + page("p1", 5, "3") + "]");
  ASSERT_TRUE(session.relay_requests.contains("init-2-1"));
  samples(session);
  // A text id is ignored without a reply; a step of another index changes nothing.
  EXPECT_EQ(describe(app(session, R"({"method":"IDE.CDP","params":)" +
                                       json(app_cdp(3, R"({"id":"1","result":{}})", "init-2-1")).get("params")->to_string() +
                                       "}")),
            "");
  session.relay_requests.at("init-2-1").init_step = 1;
  EXPECT_EQ(describe(app(session, app_cdp(3, R"({"id":1,"result":{}})", "init-2-1"))), "");
  session.relay_requests.at("init-2-1").init_step = 0;
  EXPECT_EQ(session.page_targets.at(3).next_step, 0U);

  // The first answer sends the next step.
  EXPECT_EQ(cdp_sends(app(session, app_cdp(3, R"({"id":1,"result":{}})", "init-2-1"))), "3:init-2-2:Runtime.enable");
  EXPECT_EQ(session.page_targets.at(3).next_step, 1U);
  queue_frontend_command(session, 7, json(R"({"id":8,"method":"DOM.getDocument"})"), 3000);
  // An error answer fails the target and the commands waiting for it.
  EXPECT_EQ(describe(app(session, app_cdp(3, R"({"id":2,"error":{"code":-32601,"message":"no"}})", "init-2-2"), 3200)),
            R"(frontend 7 {"id":8,"error":{"code":-32601,"message":"no"}})");
  EXPECT_FALSE(session.page_targets.contains(3)) << "dropped once nothing waits for it";
  EXPECT_EQ(samples(session),
            R"(secure.initialize.ack {"durationMs":0,"requestId":"init-2-1","method":"Overlay.enable","target":"page"} | secure.initialize.send {"requestId":"init-2-2","method":"Runtime.enable","target":"page"} | secure.initialize.failed {"durationMs":200,"reason":"cdp-error","requestId":"init-2-2","method":"Runtime.enable","target":"page"} | secure.command.schedule {"reason":"error","frontendId":7,"originalId":8,"method":"DOM.getDocument","target":"page"})");
}

TEST(SecureAppCdp, LifecycleEventsNudgeWhileTheRetryIsArmed) {
  SecureSession session = session_with_ready_targets();
  attach_frontend(session, 4);
  attach_frontend(session, 6);
  std::string const show = app_cdp(3, R"({"method":"Remote.lifecycleEvent.onShow"})");
  EXPECT_EQ(describe(app(session, show)), "") << "not armed";
  session.relay.document_retry.armed = true;
  session.relay.document_retry.due = 9000;
  std::string const nudge =
      R"(frontend 4 {"method":"DOM.documentUpdated"} | frontend 6 {"method":"DOM.documentUpdated"})";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(describe(app(session, show)), nudge) << i;
  EXPECT_EQ(describe(app(session, show)), "") << "the fourth";
  EXPECT_FALSE(session.relay.document_retry.due.has_value());
  EXPECT_EQ(session.app_events.count, 0U) << "lifecycle events are not relayed";

  app(session, app_cdp(3, R"({"method":"Remote.lifecycleEvent.init"})"));
  EXPECT_FALSE(session.relay.document_retry.armed);
  EXPECT_EQ(session.relay.document_retry.nudges, 0U);
  EXPECT_EQ(describe(app(session, show)), "");
}

TEST(SecureAppCdp, ContextsClearedAndDocumentUpdated) {
  SecureSession session = session_with_ready_targets();
  session.relay_requests["5-1"] = RelayRequest{3, "i1", "o1", 60, 99999, std::nullopt, std::nullopt, 2};
  app(session, app_cdp(3, R"({"method":"DOM.documentUpdated"})"));
  EXPECT_FALSE(session.relay_requests.contains("5-1"));
  EXPECT_FALSE(session.page_targets.contains(3)) << "prepared again later";

  app(session, app_cdp(1, R"({"method":"Runtime.executionContextsCleared"})"));
  EXPECT_FALSE(session.page_targets.contains(1)) << "failed as stale, then dropped with nothing waiting";
}

TEST(SecureAppCdp, DirectRequests) {
  struct Case {
    std::string name;
    std::string message;
    std::uint64_t now;
    std::uint64_t epoch_offset;
    std::string expected;
  };
  for (auto const& c : std::vector<Case>{
           {"result", R"({"id":9,"result":{"v":1}})", 3000, 0, R"(9 ok {"v":1})"},
           {"error", R"({"id":9,"error":{"code":-32601,"message":"m"}})", 3000, 0, R"(9 err {"code":-32601,"message":"m"})"},
           {"wrong wire id", R"({"id":8,"result":{}})", 3000, 0,
            R"(9 err {"code":-32000,"message":"STALE_REMOTE_DWEM_CDP"} synthesized)"},
           {"old epoch", R"({"id":9,"result":{}})", 3000, 1,
            R"(9 err {"code":-32000,"message":"STALE_REMOTE_DWEM_CDP"} synthesized)"},
           {"past deadline", R"({"id":9,"result":{}})", 5000, 0,
            R"(9 err {"code":-32000,"message":"STALE_REMOTE_DWEM_CDP"} synthesized)"},
           {"neither", R"({"id":9})", 3000, 0,
            R"(9 err {"code":-32000,"message":"REMOTE_DWEM_INVALID_CDP_RESPONSE"} synthesized)"},
       }) {
    SecureSession session = session_with_ready_targets();
    session.direct_requests["raw-1"] =
        DirectRequest{9, session.connection_epoch - c.epoch_offset, "i1", "o1", 1, 5000};
    EXPECT_EQ(describe(app(session, app_cdp(1, c.message, "raw-1"), c.now)), "") << c.name;
    EXPECT_EQ(completed(session), c.expected) << c.name;
    EXPECT_TRUE(session.direct_requests.empty());
  }
}

// ---- close and timers -------------------------------------------------------------------------

TEST(SecureTargetsLifecycle, CloseEmptiesEveryTable) {
  SecureSession session = session_with_ready_targets();
  session.timing = TimingRecorder::new_enabled();
  session.frontend_targets[7] = *attach_target(session, "service", nullptr);
  session.page_targets.erase(3);
  queue_frontend_command(session, 8, json(R"({"id":1,"method":"DOM.getDocument"})"), 3000);
  EXPECT_EQ(cdp_sends(drain_queued_commands(session, 3000)), "3:init-2-4:Overlay.enable");
  ASSERT_FALSE(session.relay_requests.empty());
  session.direct_requests["raw-1"] = DirectRequest{9, session.connection_epoch, "i1", "o1", 1, 99999};
  session.app_events = AppEventBudget{3, 30};
  samples(session);

  EXPECT_EQ(describe(close_session(session)), "notice Closed | ended") << "queued commands get no reply";
  EXPECT_EQ(samples(session),
            R"(secure.command.schedule {"reason":"stale","frontendId":8,"originalId":1,"method":"DOM.getDocument","target":"page"})");
  EXPECT_EQ(completed(session), R"(9 err {"code":-32000,"message":"REMOTE_DWEM_CLOSED"} synthesized)");
  EXPECT_TRUE(session.sessions.empty() && session.session_events.empty() && session.pages.empty());
  EXPECT_TRUE(session.page_targets.empty() && session.relay_requests.empty() && session.queued_commands.empty());
  EXPECT_TRUE(session.frontend_targets.empty() && session.wire_ids_in_flight.empty());
  EXPECT_EQ(session.app_events.count, 0U);
}

TEST(SecureTargetsLifecycle, TickExpiresRelayRequestsThenDrains) {
  SecureSession session = loaded_session();
  snapshot(session, R"("change_seq":0,"sessions":[)" + entry(1, "logic") + "]");
  session.pending_requests.clear();
  ASSERT_TRUE(session.relay_requests.contains("init-2-1"));
  queue_frontend_command(session, 7, json(R"({"id":5,"method":"Runtime.evaluate"})"), 3000);
  SecureLinkSetup setup;
  setup.closed = true;
  session.heartbeat_deadline.reset();
  auto const early = secure_deadline_check(session, setup, 32999);
  EXPECT_EQ(describe(early.actions), "");
  auto const due = secure_deadline_check(session, setup, 33000);
  EXPECT_EQ(describe(due.actions),
            R"(frontend 7 {"id":5,"error":{"code":-32000,"message":"REMOTE_DWEM_CDP_TIMEOUT"}})");
  EXPECT_TRUE(session.relay_requests.empty());
  EXPECT_TRUE(session.wire_ids_in_flight.empty());
  EXPECT_FALSE(session.page_targets.contains(1));
}

TEST(SecureTargetsLifecycle, InstanceCloseDropsTheOldInstance) {
  SecureSession session = session_with_ready_targets();
  session.direct_requests["raw-1"] = DirectRequest{9, session.connection_epoch, "i1", "o1", 1, 99999};
  app(session, std::string(R"({"method":"IDE.InstanceClosed","id":"c","params":{)") + kHello +
                                 R"(,"instance_id":"i1","operation_id":"o1","reason":"stop"}})");
  EXPECT_EQ(completed(session), R"(9 err {"code":-32000,"message":"REMOTE_DWEM_INSTANCE_CLOSED"} synthesized)");
  EXPECT_TRUE(session.sessions.empty() && session.pages.empty() && session.page_targets.empty());
  EXPECT_TRUE(session.relay_requests.empty());
}

}  // namespace
}  // namespace remote_debug_core

namespace remote_debug_core {
namespace {

// ---- DevTools requests to the app --------------------------------------------------------

TEST(SecureAdapter, ForwardsToTheRoutedSessionUnderItsOwnRequestIds) {
  SecureSession session = session_with_ready_targets();
  std::uint64_t const first = session.relay.wire_id_counter + 1;
  session.relay.wire_id_counter += 2;
  auto a = forward_frontend_cdp(session, json(R"({"id":)" + std::to_string(first) +
                                              R"(,"method":"Runtime.evaluate","params":{"expression":"1"}})"),
                                5000, 1);
  auto b = forward_frontend_cdp(session, json(R"({"id":)" + std::to_string(first + 1) +
                                              R"(,"method":"DOM.getDocument","params":{}})"),
                                5000, 2);
  EXPECT_EQ(cdp_sends(a) + " " + cdp_sends(b), "1:5-1:Runtime.evaluate 3:5-2:DOM.getDocument");
  ASSERT_EQ(a.size(), 1U);
  EXPECT_EQ(a[0].message.to_string(),
            R"({"method":"Client.CDP","params":{"vizudavore_v":2,"session_generation":5,"client_id":1,"miniapp_id":"m1","instance_id":"i1","session_id":1,"request_id":"5-1","message":"{\"id\":)" +
                std::to_string(first) + R"(,\"method\":\"Runtime.evaluate\",\"params\":{\"expression\":\"1\"}}"}})");
  RelayRequest const& page = session.relay_requests.at("5-2");
  EXPECT_EQ(page.wire_id, first + 1);
  EXPECT_EQ(page.deadline, 65000U) << "a minute after it was made";
  EXPECT_EQ(page.page_seq, 5U) << "page-bound";
  EXPECT_FALSE(session.relay_requests.at("5-1").page_seq.has_value());
  EXPECT_EQ(session.request_frontends.at(first + 1), 2U);

  // The app's answer under the request id is accepted; the page-bound one is
  // stale once the current page has another page_seq.
  EXPECT_EQ(describe(app(session, app_cdp(1, R"({"id":)" + std::to_string(first) + R"(,"result":{}})", "5-1"), 6000)), "");
  session.pages.at({"i1", "p1"}).page_seq = 6;
  std::string late = app_cdp(3, R"({"id":)" + std::to_string(first + 1) + R"(,"result":{}})", "5-2");
  late.insert(late.find("\"params\""), R"("id":"c",)");
  EXPECT_EQ(describe(app(session, late, 6000)), R"(app {"id":"c","error":{"code":-32000,"message":"STALE_REMOTE_DWEM_CDP"}})");

  // A resend of a known wire id without a named front end goes where that
  // front end is bound.
  CdpJson const three = json("3");
  session.frontend_targets[2] = *attach_target(session, "page", &three);
  auto again = forward_frontend_cdp(session, json(R"({"id":)" + std::to_string(first + 1) + R"(,"method":"Runtime.evaluate"})"),
                                    7000, std::nullopt);
  EXPECT_EQ(cdp_sends(again), "3:5-3:Runtime.evaluate") << "not the logic session";
}

TEST(SecureAdapter, RefusalsSendNothing) {
  struct Case {
    std::string name;
    std::string message;
    std::size_t open_records;
  };
  std::string const exact = R"({"id":9,"method":"Runtime.evaluate","params":{"expression":")";
  for (auto const& c : std::vector<Case>{
           {"unsupported on the synthetic Android logic target", R"({"id":9,"method":"Profiler.start"})", 0},
           {"above 256 KiB", exact + std::string(262145 - exact.size() - 3, 'x') + "\"}}", 0},
           {"256 records open", R"({"id":9,"method":"Runtime.evaluate"})", 256},
           {"a notification", R"({"method":"Runtime.evaluate"})", 0},
       }) {
    SecureSession session = session_with_ready_targets();
    for (std::size_t i = 0; i < c.open_records; ++i) session.relay_requests[test_support::cat("r", std::to_string(i))] = RelayRequest{};
    EXPECT_EQ(describe(forward_frontend_cdp(session, json(c.message), 5000, 1)), "") << c.name;
    EXPECT_EQ(session.relay_requests.size(), c.open_records) << c.name;
    EXPECT_EQ(session.request_counter, 0U) << c.name;
  }
  SecureSession session = session_with_ready_targets();
  std::string const fits = exact + std::string(262144 - exact.size() - 3, 'x') + "\"}}";
  EXPECT_EQ(cdp_sends(forward_frontend_cdp(session, json(fits), 5000, 1)), "1:5-1:Runtime.evaluate") << "262144 bytes";

  // Two logic targets: no single one for a runtime method.
  SecureSession two = loaded_session();
  snapshot(two, R"("change_seq":0,"sessions":[)" + entry(1, "logic") + "," + entry(2, "logic") + "]");
  EXPECT_EQ(describe(forward_frontend_cdp(two, json(R"({"id":9,"method":"Runtime.evaluate"})"), 5000, 1)), "");
  EXPECT_TRUE(two.request_frontends.empty());

  EXPECT_EQ(unsupported_method_text(json(R"({"type":"logic","cdp_backend":"synthetic"})"), "Profiler.start"),
            "Method not supported by synthetic backend: Profiler.start");
  EXPECT_EQ(unsupported_method_text(json(R"({"type":"native"})"), "DOM.enable"),
            "Method not supported by selected backend: DOM.enable");
  EXPECT_EQ(cdp_error_answer(json(R"({"id":4})"), -32601, "m")->to_string(),
            R"({"id":4,"error":{"code":-32601,"message":"m"}})");
  EXPECT_FALSE(cdp_error_answer(json(R"({"method":"x"})"), -32000, "m").has_value());
}

TEST(SecureAdapter, ExpandAndDescribe) {
  SecureSession session = session_with_ready_targets();
  SecureAction relayed;
  relayed.tag = SecureActionTag::to_app;
  relayed.frontend_cdp = true;
  relayed.message = json(R"({"id":77,"method":"Runtime.evaluate"})");
  EXPECT_EQ(cdp_sends(expand_app_action(session, relayed, 5000)), "1:5-1:Runtime.evaluate");
  SecureAction plain;
  plain.tag = SecureActionTag::notice;
  plain.text = "x";
  EXPECT_EQ(describe(expand_app_action(session, plain, 5000)), "notice x");

  session.widget_targets = true;
  std::string described;
  for (auto const& target : describe_targets(session)) described += target.to_string() + "\n";
  EXPECT_EQ(described,
            R"({"session_id":1,"instance_id":"i1","miniapp_id":"m1","type":"service","cdp_backend":"synthetic","sessionId":1,"rendererType":"service","capabilities":["Runtime.enable","Runtime.evaluate","Runtime.getProperties","Runtime.releaseObject"],"cdpBackend":"synthetic"})"
            "\n"
            R"({"session_id":3,"instance_id":"i1","miniapp_id":"m1","type":"widget","cdp_backend":"synthetic","page_id":"p1","sessionId":3,"rendererType":"web","cdpBackend":"synthetic"})"
            "\n");
}

}  // namespace
}  // namespace remote_debug_core

namespace remote_debug_core {
namespace {

using namespace secure_fixture;

// ---- the status view and automation's direct requests -----------------------------------

TEST(SecureStatusView, ATargetedSessionAndAFreshOne) {
  SecureSession session = session_with_ready_targets();
  CdpJson const view = protocol3_status_view(session);
  EXPECT_EQ(CdpJson::as_string(view.get("miniappId")), "m1");
  EXPECT_EQ(view.get("connected")->to_string(), "true");
  EXPECT_EQ(view.get("handshake")->to_string(), "true");
  EXPECT_EQ(view.get("miniappSelected")->to_string(), "true");
  EXPECT_EQ(view.get("sessionGeneration")->to_string(), "5");
  EXPECT_EQ(view.get("instance")->to_string(), R"({"instance_id":"i1","operation_id":"o1"})");
  EXPECT_EQ(view.get("targets")->to_string(),
            R"({"page":{"present":true,"ready":true,"visible":true,"selectionRequired":false,)"
            R"("selectedSessionId":3,"sessionIds":[3]},)"
            R"("service":{"present":true,"ready":true,"visible":false,"selectionRequired":false,)"
            R"("selectedSessionId":1,"sessionIds":[1]},)"
            R"("widget":{"present":false,"ready":false,"visible":false,"selectionRequired":false,"sessionIds":[]}})");
  auto const* sessions = view.get("sessions")->if_array();
  ASSERT_NE(sessions, nullptr);
  ASSERT_EQ(sessions->size(), 2u);
  // The synthetic service of an Android app gets the four runtime methods.
  auto const& service = (*sessions)[0];
  EXPECT_EQ(service.get("sessionId")->to_string(), "1");
  EXPECT_EQ(CdpJson::as_string(service.get("type")), "service");
  EXPECT_EQ(CdpJson::as_string(service.get("cdpBackend")), "synthetic");
  EXPECT_EQ(service.get("capabilities")->to_string(),
            R"(["Runtime.enable","Runtime.evaluate","Runtime.getProperties","Runtime.releaseObject"])");
  EXPECT_EQ(CdpJson::as_string((*sessions)[1].get("type")), "web");
  // Keys in byte order.
  std::vector<std::string> keys;
  for (auto const& member : *view.if_object()) keys.emplace_back(member.key.begin(), member.key.end());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));

  SecureSession const fresh = create_secure_session("m1", true);
  EXPECT_EQ(protocol3_status_view(fresh).to_string(),
            R"({"connected":false,"generation":1,"handshake":false,"instance":null,"miniappId":"m1",)"
            R"("miniappSelected":false,"sessionGeneration":null,"sessions":[],"targets":{)"
            R"("page":{"present":false,"ready":false,"visible":false,"selectionRequired":false,"sessionIds":[]},)"
            R"("service":{"present":false,"ready":false,"visible":false,"selectionRequired":false,"sessionIds":[]},)"
            R"("widget":{"present":false,"ready":false,"visible":false,"selectionRequired":false,"sessionIds":[]}}})");
}

TEST(SecureDirectRequest, SentUnderRawIdsAndAnsweredByTheApp) {
  SecureSession session = session_with_ready_targets();
  auto const before = session.request_counter;
  auto sent = send_direct_request(session, "service", nullptr, "Runtime.evaluate", json(R"({"expression":"1"})"),
                                  3000, 60000);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->wire_id, before + 1);
  EXPECT_EQ(sent->request_id, "raw-5-" + std::to_string(before + 1));
  EXPECT_EQ(cdp_sends(sent->actions), "1:" + sent->request_id + ":Runtime.evaluate");
  CdpJson const* params = sent->actions.at(0).message.get("params");
  EXPECT_EQ(CdpJson::as_string(params->get("operation_id")), "o1");
  EXPECT_EQ(session.direct_requests.at(sent->request_id).deadline, 63000u);
  auto const answer = R"({"id":)" + std::to_string(sent->wire_id) + R"(,"result":{"v":1}})";
  EXPECT_EQ(describe(app(session, app_cdp(1, answer, sent->request_id))), "");
  EXPECT_EQ(completed(session), std::to_string(sent->wire_id) + R"( ok {"v":1})");

  // A page request goes to the selected page's session.
  auto page = send_direct_request(session, "page", nullptr, "DOM.getDocument", json("{}"), 3000, 60000);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(cdp_sends(page->actions), "3:" + page->request_id + ":DOM.getDocument");
}

TEST(SecureDirectRequest, Refusals) {
  struct Case {
    std::string name;
    std::string kind;
    std::string requested;
    bool fresh = false;
    bool counter_full = false;
    std::string code;
    bool counter_used = false;
  };
  for (auto const& c : std::vector<Case>{
           {"not connected", "service", "", true, false, "REMOTE_DWEM_NOT_CONNECTED", false},
           {"invalid session", "page", R"("x")", false, false, "REMOTE_DWEM_INVALID_SESSION", false},
           {"unknown session", "page", "77", false, false, "STALE_REMOTE_DWEM_TARGET", false},
           {"counter at the limit", "service", "", false, true, "REMOTE_DWEM_CDP_LIMIT", false},
           {"a page that is not the selected one", "page", "4", false, false, "REMOTE_DWEM_PAGE_NOT_READY", true},
       }) {
    SecureSession session = c.fresh ? create_secure_session("m1", false) : loaded_session();
    if (!c.fresh) {
      snapshot(session, R"("change_seq":0,"sessions":[)" + entry(1, "logic") + "," +
                            entry(3, "web", "synthetic", R"(,"page_id":"p1")") + "," +
                            entry(4, "web", "synthetic", R"(,"page_id":"p2")") + R"(],"page_seq":5,"pages":[)" +
                            page("p1", 5, "3") + "]");
    }
    if (c.counter_full) session.request_counter = kMaxJsonSafeInteger;
    auto const before = session.request_counter;
    std::optional<CdpJson> requested;
    if (!c.requested.empty()) requested = json(c.requested);
    auto sent = send_direct_request(session, c.kind, requested ? &*requested : nullptr, "DOM.enable", json("{}"),
                                    3000, 60000);
    ASSERT_FALSE(sent.has_value()) << c.name;
    EXPECT_EQ(sent.error().code, c.code) << c.name;
    EXPECT_EQ(session.request_counter, before + (c.counter_used ? 1 : 0)) << c.name;
    EXPECT_TRUE(session.direct_requests.empty()) << c.name;
  }
}

}  // namespace
}  // namespace remote_debug_core
