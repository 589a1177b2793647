// The legacy session: the switch of a link to it, the app's messages and
// pages, front-end commands that wait for a page, the legacy requests that
// carry DevTools traffic, re-sends, recorded events, attachment and close.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "phone.hpp"
#include "remote_debug_core/legacy_session.hpp"
#include "remote_debug_core/panel_dom.hpp"
#include "secure_fixture.hpp"
#include "vectors.hpp"

namespace remote_debug_core {
namespace {

using secure_fixture::describe;
using secure_fixture::json;

constexpr char kToken[] = "pairing-token-0123";

// A legacy request sent to the app, read back as the app reads it.
struct LegacySent {
  std::uint64_t rpc_id = 0;
  std::string method;
  CdpJson request;  // the DevTools request inside the params text
};

std::vector<LegacySent> legacy_sent(std::vector<SecureAction> const& actions) {
  std::vector<LegacySent> out;
  for (auto const& action : actions) {
    if (action.tag != SecureActionTag::to_app) continue;
    auto const method = CdpJson::as_string(action.message.get("method"));
    if (method != "Client.2.MainEvent" && method != "Client.2.DomChange") continue;
    auto const text = CdpJson::as_string(action.message.get("params"));
    EXPECT_TRUE(text.has_value()) << "the DevTools request travels as a JSON text";
    out.push_back(LegacySent{CdpJson::opt_as_u64(action.message.get("id")).value_or(0), *method,
                             json(text.value_or("null"))});
  }
  return out;
}

// "Client.2.MainEvent Runtime.enable" items, with the page id text when set.
std::string summary(std::vector<SecureAction> const& actions) {
  std::string out;
  for (auto const& sent : legacy_sent(actions)) {
    if (!out.empty()) out += " | ";
    out += sent.method.substr(9) + " " + CdpJson::as_string(sent.request.get("method")).value_or("?");
    if (CdpJson const* page = sent.request.get("thingPageId")) out += " page=" + page->to_string();
  }
  return out;
}

std::string to_frontends(std::vector<SecureAction> const& actions) {
  std::vector<SecureAction> only;
  for (auto const& action : actions) {
    if (action.tag == SecureActionTag::to_frontend) only.push_back(action);
  }
  return describe(only);
}

std::vector<SecureAction> post(LegacySession& session, std::string const& inner, std::uint64_t now = 1000) {
  return handle_legacy_app_message(
      session, json(R"({"jsonrpc":"2.0","method":"IDE.2.PostEvent","params":)" + CdpJson::from_str(inner).to_string() + "}"),
      now);
}

std::vector<SecureAction> show(LegacySession& session, std::string const& params, std::uint64_t now = 1000) {
  return post(session, R"({"method":"Remote.lifecycleEvent.onShow","params":)" + params + "}", now);
}

// Connected, front ends 1 and 2 on the relay, no page yet.
LegacySession connected(bool widgets = false) {
  LegacySession session = create_legacy_session(widgets);
  handle_legacy_app_message(session, json(R"({"jsonrpc":"2.0","method":"IDE.GetBasicParams","id":1,"params":{}})"), 500);
  RelayPort port = legacy_relay_port(session);
  attach_frontend(port, 1);
  attach_frontend(port, 2);
  return session;
}

std::vector<SecureAction> command(LegacySession& session, std::uint64_t frontend, std::string const& text,
                                  std::uint64_t now = 1000) {
  return legacy_frontend_command(session, frontend, json(text), now);
}

TEST(LegacyDispatch, MethodAndPageIdByTargetAndForm) {
  struct Row {
    bool widgets;
    std::string show_params;  // empty: no page
    std::string method;
    std::string expected;
  };
  std::vector<Row> const rows = {
      {false, "", "Runtime.evaluate", "MainEvent Runtime.evaluate"},
      {false, R"({"pageId":"17"})", "DOM.getDocument", R"(DomChange DOM.getDocument page="17")"},
      {false, R"({"pageId":17})", "DOM.getDocument", "DomChange DOM.getDocument page=17"},
      {false, R"({"pageId":17})", "Runtime.evaluate", "MainEvent Runtime.evaluate"},
      {true, R"({"pageId":"4"})", "Runtime.evaluate", R"(DomChange Runtime.evaluate page="4")"},
  };
  for (auto const& row : rows) {
    LegacySession session = connected(row.widgets);
    if (!row.show_params.empty()) show(session, row.show_params);
    auto const out = command(session, 1, R"({"id":3,"method":")" + row.method + R"("})", 2000);
    EXPECT_EQ(summary(out), row.expected) << row.method << " " << row.show_params;
  }
}

TEST(LegacyDispatch, IdsRunAcrossMethodsAndTheTableIsBounded) {
  LegacySession session = connected();
  std::vector<std::uint64_t> ids;
  for (std::string method : {"Runtime.evaluate", "Runtime.getProperties", "Runtime.callFunctionOn"}) {
    for (auto const& sent : legacy_sent(command(session, 1, R"({"id":1,"method":")" + method + R"("})"))) {
      ids.push_back(sent.rpc_id);
    }
  }
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2, 3}));

  // Fill the table of requests the app has not answered.
  while (session.pending_app_requests.size() < kMaxLegacyPendingRequests) {
    ASSERT_TRUE(send_legacy_rpc(session, "Client.2.MainEvent", CdpJson::from_str("{}"), 1000).has_value());
  }
  auto const refused = command(session, 2, R"({"id":9,"method":"Runtime.evaluate"})", 1000);
  EXPECT_TRUE(legacy_sent(refused).empty()) << "the 4097th request is not sent";
  EXPECT_EQ(to_frontends(refused), "");
  RelayPort port = legacy_relay_port(session);
  std::string const timed_out = to_frontends(relay_tick(port, 16000));
  EXPECT_NE(timed_out.find(R"(frontend 2 {"id":9,"error":{"code":-32000,"message":"Remote command timed out"}})"),
            std::string::npos)
      << timed_out;
  // Requests the app never answered give way at the timer.
  legacy_timer_check(session, 16000);
  EXPECT_TRUE(session.pending_app_requests.empty());
  EXPECT_EQ(legacy_sent(command(session, 2, R"({"id":10,"method":"Runtime.evaluate"})", 16001)).size(), 1U);
}

TEST(LegacyPages, ShowAdoptsTheTextPagePreparesItAndFlushesWaitersInOrder) {
  LegacySession session = connected();
  EXPECT_EQ(to_frontends(command(session, 1, R"({"id":5,"method":"DOM.enable"})")), "");
  EXPECT_EQ(to_frontends(command(session, 2, R"({"id":6,"method":"CSS.enable"})")), "");
  ASSERT_EQ(session.waiting_commands.size(), 2U);

  auto const out = show(session, R"({"pageId":"17"})", 1500);
  EXPECT_EQ(session.page_id, 17U);
  EXPECT_EQ(session.page_id_form, PageIdForm::text);
  EXPECT_EQ(session.status_text, "Loaded");
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(describe({out.front()}), "notice Loaded");
  EXPECT_EQ(summary(out),
            R"(MainEvent Runtime.enable | DomChange Overlay.enable page="17" | DomChange Runtime.enable page="17" | )"
            R"(DomChange DOM.enable page="17" | DomChange CSS.enable page="17")");
  EXPECT_TRUE(session.waiting_commands.empty());

  // The same page as a number: no page change, only the form.
  RelayPort port = legacy_relay_port(session);
  relay_frontend_request(port, 1, json(R"({"id":7,"method":"DOM.getDocument"})"), 1600);
  auto const again = show(session, R"({"pageId":17})", 1700);
  EXPECT_EQ(session.page_id_form, PageIdForm::number);
  EXPECT_EQ(to_frontends(again), R"(frontend 1 {"method":"DOM.documentUpdated"})")
      << "pending requests survive the same page";

  // Another page fails the pending page-bound requests.
  EXPECT_EQ(to_frontends(show(session, R"({"pageId":18})", 1800)),
            R"(frontend 1 {"id":5,"error":{"code":-32000,"message":"REMOTE_DEBUG_PAGE_CHANGED"}} | )"
            R"(frontend 2 {"id":6,"error":{"code":-32000,"message":"REMOTE_DEBUG_PAGE_CHANGED"}} | )"
            R"(frontend 1 {"id":7,"error":{"code":-32000,"message":"REMOTE_DEBUG_PAGE_CHANGED"}} | )"
            R"(frontend 1 {"method":"DOM.documentUpdated"})");
}

TEST(LegacyPages, ShowWithoutAPageIdUsesPageOneAndOtherEventsAdoptTheirPage) {
  LegacySession first = connected();
  show(first, "{}");
  EXPECT_EQ(first.page_id, 1U);
  EXPECT_TRUE(first.page_known);

  LegacySession second = connected();
  post(second, R"({"method":"Remote.lifecycleEvent.onLoad","params":{"pageId":"9"}})");
  EXPECT_EQ(second.page_id_form, PageIdForm::text) << "a life-cycle event naming a page adopts it";
  EXPECT_EQ(second.page_id, 9U);

  LegacySession third = connected();
  command(third, 1, R"({"id":2,"method":"DOM.enable"})");
  auto const out = post(third, R"({"method":"DOM.attributeModified","params":{"pageId":"12","nodeId":1}})");
  EXPECT_EQ(third.page_id, 12U);
  EXPECT_EQ(summary(out), R"(DomChange DOM.enable page="12")") << "waiters flushed before the event";
}

TEST(LegacyWaiting, WhatWaitsWhatPassesAndWhatIsRefused) {
  struct Row {
    bool widgets;
    std::string method;
    std::string verdict;  // "sent", "waits", "refused"
  };
  std::vector<Row> const rows = {
      {false, "Runtime.evaluate", "sent"},   {false, "Runtime.enable", "sent"},
      {false, "DOM.enable", "waits"},        {false, "DOM.getDocument", "waits"},
      {false, "Page.getResourceTree", "waits"}, {false, "CSS.getMatchedStylesForNode", "refused"},
      {true, "Runtime.enable", "waits"},     {true, "Runtime.evaluate", "refused"},
  };
  for (auto const& row : rows) {
    LegacySession session = connected(row.widgets);
    auto const out = command(session, 1, R"({"id":4,"method":")" + row.method + R"("})");
    std::string verdict = "waits";
    if (!legacy_sent(out).empty()) verdict = "sent";
    if (to_frontends(out) == R"(frontend 1 {"id":4,"error":{"code":-32000,"message":"REMOTE_DEBUG_PAGE_NOT_READY"}})") {
      verdict = "refused";
    }
    EXPECT_EQ(verdict, row.verdict) << row.method << (row.widgets ? " (widgets)" : "");
    EXPECT_EQ(session.waiting_commands.size(), row.verdict == "waits" ? 1U : 0U) << row.method;
  }
}

TEST(LegacyWaiting, TheQueueIsBoundedAndWaitsEnd) {
  LegacySession session = connected();
  session.timing = TimingRecorder::new_enabled();
  for (std::uint64_t id = 1; id <= kMaxWaitingCommands; ++id) {
    ASSERT_EQ(to_frontends(command(session, 1, R"({"id":)" + std::to_string(id) + R"(,"method":"DOM.enable"})")), "");
  }
  EXPECT_EQ(to_frontends(command(session, 1, R"({"id":999,"method":"DOM.enable"})")),
            R"(frontend 1 {"id":999,"error":{"code":-32000,"message":"REMOTE_DEBUG_PAGE_NOT_READY"}})");
  EXPECT_EQ(expire_waiting_commands(session, 15999).size(), 0U) << "queued at 1000: due at 16000";
  auto const expired = expire_waiting_commands(session, 16000);
  EXPECT_EQ(expired.size(), kMaxWaitingCommands);
  EXPECT_TRUE(session.waiting_commands.empty());
  std::size_t timeouts = 0;
  for (auto const& sample : session.timing.drain().samples) {
    if (sample.stage == "legacy.command.wait-page" &&
        CdpJson::as_string(sample.fields.get("reason")) == std::optional<std::string>{"timeout"}) {
      ++timeouts;
    }
  }
  EXPECT_EQ(timeouts, kMaxWaitingCommands);
}

TEST(LegacyWaiting, TheFlushRunsLiveWaitsAndAnswersOnlyAttachedFrontEnds) {
  struct Row {
    bool detached;
    std::uint64_t flush_at;
    std::string sent;
    std::string answered;
  };
  std::vector<Row> const rows = {
      {false, 1100, R"(DomChange DOM.enable page=3)", ""},
      {false, 16000, "", R"(frontend 2 {"id":1,"error":{"code":-32000,"message":"REMOTE_DEBUG_PAGE_NOT_READY"}})"},
      {true, 1100, "", ""},
      {true, 16000, "", ""},
  };
  for (auto const& row : rows) {
    LegacySession session = connected();
    command(session, 2, R"({"id":1,"method":"DOM.enable"})");
    if (row.detached) {
      RelayPort port = legacy_relay_port(session);
      detach_frontend(port, 2);
    }
    session.page_id = 3;
    session.page_id_form = PageIdForm::number;
    session.page_known = true;
    auto const out = flush_waiting_commands(session, row.flush_at);
    EXPECT_EQ(summary(out), row.sent) << row.detached << " " << row.flush_at;
    EXPECT_EQ(to_frontends(out), row.answered) << row.detached << " " << row.flush_at;
    EXPECT_TRUE(session.waiting_commands.empty());
  }
}

TEST(LegacyAnswers, DirectRequestOutcomes) {
  struct Row {
    std::string name;
    std::string answer;  // the inner message after the id
    std::function<void(LegacySession&)> change;
    std::string expected;
  };
  std::vector<Row> const rows = {
      {"result", R"("result":{"v":1})", nullptr, R"(ok {"v":1})"},
      {"error", R"("error":{"code":-1})", nullptr, R"(err {"code":-1})"},
      {"neither", R"("other":1)", nullptr, R"(err {"code":-32000,"message":"REMOTE_DEBUG_INVALID_CDP_RESPONSE"})"},
      {"stale", R"("result":{})", [](LegacySession& s) { ++s.link_generation; },
       R"(err {"code":-32000,"message":"REMOTE_DEBUG_STALE_GENERATION"})"},
      {"page", R"("result":{})", [](LegacySession& s) { s.page_id_form = PageIdForm::number; },
       R"(err {"code":-32000,"message":"REMOTE_DEBUG_PAGE_CHANGED"})"},
  };
  for (auto const& row : rows) {
    LegacySession session = connected();
    ASSERT_TRUE(send_legacy_direct_request(session, json(R"({"id":-5,"method":"Runtime.evaluate"})"), 1000));
    if (row.change) row.change(session);
    post(session, R"({"id":-5,)" + row.answer + "}", 2000);
    ASSERT_EQ(session.completed_requests.size(), 1U) << row.name;
    auto const& done = session.completed_requests.front();
    EXPECT_EQ(done.id, -5);
    EXPECT_EQ(std::string(done.ok ? "ok " : "err ") + done.value.to_string(), row.expected) << row.name;
  }
  LegacySession late = connected();
  ASSERT_TRUE(send_legacy_direct_request(late, json(R"({"id":-6,"method":"Runtime.evaluate"})"), 1000));
  post(late, R"({"id":-6,"result":{}})", 16000);
  EXPECT_EQ(late.completed_requests.at(0).value.to_string(), R"({"code":-32000,"message":"REMOTE_DEBUG_REQUEST_TIMEOUT"})");
}

// The app's answer under `wire_id` to "DOM.getDocument": html, head and
// body, then `levels` component elements below the page, one in the other.
std::string document_answer(std::uint64_t wire_id, std::size_t levels) {
  std::string chain;
  for (std::size_t level = 1; level <= levels; ++level) {
    chain += R"([{"nodeId":)" + std::to_string(100 + level) +
             R"(,"nodeType":1,"nodeName":"ZO-VIEW","localName":"zo-view","attributes":["class","l)" +
             std::to_string(level) + R"("],"children":)";
  }
  chain += "[]";
  for (std::size_t level = 1; level <= levels; ++level) chain += "}]";
  return R"({"id":)" + std::to_string(wire_id) +
         R"(,"result":{"root":{"nodeId":1,"nodeType":9,"nodeName":"#document","children":[{"nodeId":2,)"
         R"("nodeType":1,"nodeName":"HTML","localName":"html","children":[{"nodeId":3,"nodeType":1,)"
         R"("nodeName":"HEAD","localName":"head","children":[]},{"nodeId":4,"nodeType":1,"nodeName":"BODY",)"
         R"("localName":"body","children":)" +
         chain + "}]}]}}}";
}

// The wire id under which the front end's command went to the app.
std::uint64_t wire_id_of(std::vector<SecureAction> const& sent, std::string const& method) {
  for (auto const& request : legacy_sent(sent)) {
    if (CdpJson::as_string(request.request.get("method")) == method) {
      return CdpJson::opt_as_u64(request.request.get("id")).value_or(0);
    }
  }
  ADD_FAILURE() << method << " was not sent";
  return 0;
}

// Element levels below the page of a converted document.
std::size_t page_levels(CdpJson const& answer) {
  CdpJson const* root = answer.get("result") != nullptr ? answer.get("result")->get("root") : nullptr;
  CdpArray const* pages = root != nullptr ? CdpJson::as_array(root->get("children")) : nullptr;
  if (pages == nullptr || pages->size() != 1) return 0;
  std::size_t levels = 0;
  for (CdpJson const* node = &pages->front();;) {
    CdpArray const* children = CdpJson::as_array(node->get("children"));
    if (children == nullptr || children->empty()) return levels;
    node = &children->front();
    ++levels;
  }
}

// A document as deep as the panel converts reaches the window converted; a
// deeper one is the window's -32000 "REMOTE_DEBUG_DOM_TOO_DEEP", whether the
// panel refuses it (a little deeper) or the reader does (far deeper).
TEST(LegacyAnswers, DocumentsAsDeepAsThePanelConvertsAndDeeperOnesAreRefusedToTheirWindow) {
  for (std::size_t const levels : {std::size_t{200}, std::size_t{253}, kPanelMaxDepth, std::size_t{257},
                                   std::size_t{300}, std::size_t{5000}}) {
    LegacySession session = connected();
    show(session, R"({"pageId":17})", 1000);
    auto const wire_id = wire_id_of(command(session, 1, R"({"id":7,"method":"DOM.getDocument"})", 1000),
                                    "DOM.getDocument");
    auto const out = post(session, document_answer(wire_id, levels), 1100);
    std::vector<CdpJson> answers;
    for (auto const& action : out) {
      if (action.tag == SecureActionTag::to_frontend && action.frontend_id == 1) answers.push_back(action.message);
    }
    ASSERT_EQ(answers.size(), 1U) << levels << " levels: " << describe(out);
    EXPECT_EQ(CdpJson::opt_as_u64(answers[0].get("id")), std::optional<std::uint64_t>(7)) << levels;
    if (levels <= kPanelMaxDepth) {
      EXPECT_EQ(page_levels(answers[0]), levels) << answers[0].to_string().substr(0, 200);
    } else {
      EXPECT_EQ(answers[0].get("error") ? answers[0].get("error")->to_string() : answers[0].to_string().substr(0, 200),
                R"({"code":-32000,"message":"REMOTE_DEBUG_DOM_TOO_DEEP"})")
          << levels << " levels";
    }
    EXPECT_TRUE(session.relay.pending.empty()) << levels << " levels: the request is answered";
  }
}

// Other answers the reader refuses fail their request at once; what answers
// nothing is dropped.
TEST(LegacyAnswers, AnUnreadableAnswerFailsTheRequestItAnswers) {
  struct Row {
    std::string name;
    //! The answer after its id; empty for a refused message without an id.
    std::string after_id;
    std::string frontend;
  };
  std::string const deep = R"({"type":"object","value":)" + std::string(600, '[') + std::string(600, ']') + "}";
  std::vector<Row> const rows = {
      {"too deep", R"("result":{"result":)" + deep + "}}",
       R"(frontend 1 {"id":8,"error":{"code":-32000,"message":"REMOTE_DEBUG_MESSAGE_TOO_DEEP"}})"},
      {"not JSON", R"("result":{"result":)",
       R"(frontend 1 {"id":8,"error":{"code":-32000,"message":"REMOTE_DEBUG_INVALID_CDP_RESPONSE"}})"},
      {"a request of the app", R"("method":"Runtime.evaluate","params":)" + deep + "}", ""},
  };
  for (auto const& row : rows) {
    LegacySession session = connected();
    auto const wire_id =
        wire_id_of(command(session, 1, R"({"id":8,"method":"Runtime.evaluate"})", 1000), "Runtime.evaluate");
    EXPECT_EQ(to_frontends(post(session, R"({"id":)" + std::to_string(wire_id) + "," + row.after_id, 1100)),
              row.frontend)
        << row.name;
  }
  // An event (no id) too deep reaches no one.
  LegacySession session = connected();
  EXPECT_EQ(to_frontends(post(session, R"({"method":"Runtime.consoleAPICalled","params":)" + deep + "}")), "");
  // A direct request's caller gets the error as its outcome.
  ASSERT_TRUE(send_legacy_direct_request(session, json(R"({"id":-5,"method":"Runtime.evaluate"})"), 1000));
  post(session, R"({"id":-5,"result":)" + deep + "}", 1100);
  ASSERT_EQ(session.completed_requests.size(), 1U);
  EXPECT_EQ(session.completed_requests[0].value.to_string(),
            R"({"code":-32000,"message":"REMOTE_DEBUG_MESSAGE_TOO_DEEP"})");

  // At the top level: an answer to a request of the session's fails it.
  auto const sent = send_legacy_rpc(session, "Client.GetDeviceInfo", CdpJson(CdpObject{}), 1000);
  ASSERT_TRUE(sent.has_value());
  std::string const text = R"({"jsonrpc":"2.0","id":)" + std::to_string(sent->id) + R"(,"result":)" + deep + "}";
  auto const refused = CdpJson::parse(text);
  ASSERT_FALSE(refused.has_value());
  refuse_legacy_app_message(session, R"({"method":"IDE.x","id":)" + std::to_string(sent->id) + "}", refused.error());
  EXPECT_TRUE(session.responses.empty()) << "a request of the app answers nothing";
  refuse_legacy_app_message(session, text, refused.error());
  ASSERT_EQ(session.responses.size(), 1U);
  EXPECT_EQ(session.responses[0].id, sent->id);
  EXPECT_FALSE(session.responses[0].ok);
  EXPECT_EQ(session.responses[0].value.to_string(), R"({"code":-32000,"message":"REMOTE_DEBUG_MESSAGE_TOO_DEEP"})");
  EXPECT_FALSE(session.pending_app_requests.contains(sent->id));
}

// The opening of a message refused for its size (its first piece) fails the
// request whose id it shows at once. One whose id comes after its result
// names no request, and fails none, not even the one request in flight.
TEST(LegacyAnswers, TheOpeningOfAnAnswerTooLongFailsItsRequest) {
  struct Row {
    std::string name;
    //! The DevTools message's opening, "<wire>" standing for the document
    //! request's wire id.
    std::string inner;
    bool second_in_flight;
    std::string frontend;
  };
  std::string const failed = R"(frontend 1 {"id":7,"error":{"code":-32000,"message":"REMOTE_DEBUG_FRAME_TOO_LARGE"}})";
  std::string const rows_of_nodes = R"("result":{"root":{"nodeId":1,"children":[{"nodeId":2,"nodeName":"HTML")";
  std::vector<Row> const rows = {
      {"its id first", R"({"id":<wire>,)" + rows_of_nodes, false, failed},
      {"its id first, two in flight", R"({"id":<wire>,)" + rows_of_nodes, true, failed},
      {"its id after the result, one in flight", "{" + rows_of_nodes, false, ""},
      {"an error answer, one in flight", R"({"error":{"code":-1,"message":")" + std::string(100, 'e'), false, ""},
      {"its id after the result, two in flight", "{" + rows_of_nodes, true, ""},
      {"an event", R"({"method":"DOM.setChildNodes","params":{"nodes":[)", false, ""},
      {"an event whose method comes late", R"({"params":{"nodes":[)", false, ""},
      {"its id cut short", R"({"id":)", false, ""},
  };
  for (auto const& row : rows) {
    LegacySession session = connected();
    show(session, R"({"pageId":17})", 1000);
    auto const wire_id = wire_id_of(command(session, 1, R"({"id":7,"method":"DOM.getDocument"})", 1000), "DOM.getDocument");
    if (row.second_in_flight) command(session, 2, R"({"id":9,"method":"Runtime.evaluate"})", 1000);
    std::string inner = row.inner;
    if (auto const at = inner.find("<wire>"); at != std::string::npos) inner.replace(at, 6, std::to_string(wire_id));
    std::string const whole = R"({"jsonrpc":"2.0","method":"IDE.2.PostEvent","params":)" +
                              CdpJson::from_str(inner + std::string(200, ' ') + "}").to_string() + "}";
    // Cut inside the params, as a first piece is.
    std::string const opening = whole.substr(0, whole.size() - 150);
    EXPECT_EQ(to_frontends(refuse_long_legacy_app_message(session, opening, 1100)), row.frontend) << row.name;
    EXPECT_EQ(session.relay.pending.contains(wire_id), row.frontend.empty()) << row.name;
  }

  // Another message of the app, or a closed session, fails nothing.
  for (std::string const& opening : {std::string(R"({"jsonrpc":"2.0","method":"IDE.2.Other","params":"{\"id\":)"),
                                    std::string(R"({"jsonrpc":"2.0","method":"IDE.2.PostEv)")}) {
    LegacySession session = connected();
    command(session, 1, R"({"id":7,"method":"Runtime.evaluate"})", 1000);
    EXPECT_EQ(to_frontends(refuse_long_legacy_app_message(session, opening, 1100)), "") << opening;
    EXPECT_EQ(session.relay.pending.size(), 1U) << opening;
  }

  // At the top level: the answer to a request of the session's fails it.
  LegacySession session = connected();
  auto const sent = send_legacy_rpc(session, "Client.GetDeviceInfo", CdpJson(CdpObject{}), 1000);
  ASSERT_TRUE(sent.has_value());
  EXPECT_TRUE(refuse_long_legacy_app_message(session, R"({"jsonrpc":"2.0","id":)" + std::to_string(sent->id + 1) +
                                                          R"(,"result":{"a":")",
                                             1100)
                  .empty());
  EXPECT_TRUE(session.responses.empty()) << "no request under that id";
  refuse_long_legacy_app_message(session, R"({"jsonrpc":"2.0","id":)" + std::to_string(sent->id) + R"(,"result":{"a":")",
                                 1100);
  ASSERT_EQ(session.responses.size(), 1U);
  EXPECT_EQ(session.responses[0].id, sent->id);
  EXPECT_FALSE(session.responses[0].ok);
  EXPECT_EQ(session.responses[0].value.to_string(), R"({"code":-32000,"message":"REMOTE_DEBUG_FRAME_TOO_LARGE"})");
  session.closed = true;
  EXPECT_TRUE(refuse_long_legacy_app_message(session, R"({"jsonrpc":"2.0","id":1,"result":{)", 1100).empty());
}

// A refused answer whose opening names no request (its id comes after its
// result) may answer a request that has already ended: it fails no other
// one, which gets its own answer when the app sends it.
TEST(LegacyAnswers, ARefusedAnswerWithoutItsIdFailsNoOtherRequest) {
  LegacySession session = connected();
  show(session, R"({"pageId":17})", 1000);
  auto const answered = wire_id_of(command(session, 1, R"({"id":7,"method":"Runtime.evaluate"})", 1000), "Runtime.evaluate");
  auto const waiting = wire_id_of(command(session, 2, R"({"id":9,"method":"Runtime.evaluate"})", 1000), "Runtime.evaluate");
  EXPECT_EQ(to_frontends(post(session, R"({"id":)" + std::to_string(answered) + R"(,"result":{"result":{"type":"number","value":1}}})", 1100)),
            R"(frontend 1 {"id":7,"result":{"result":{"type":"number","value":1}}})");
  ASSERT_EQ(session.relay.pending.size(), 1U);
  // The first piece of a long second answer to the first request, its id
  // at the end.
  std::string const inner = R"({"result":{"result":{"type":"string","value":")" + std::string(200, 'x') + R"("}},"id":)" +
                            std::to_string(answered) + "}";
  std::string const whole = R"({"jsonrpc":"2.0","method":"IDE.2.PostEvent","params":)" + CdpJson::from_str(inner).to_string() + "}";
  std::string const opening = whole.substr(0, whole.size() - 150);
  EXPECT_EQ(to_frontends(refuse_long_legacy_app_message(session, opening, 1200)), "");
  EXPECT_TRUE(session.relay.pending.contains(waiting)) << "the request in flight still waits";
  EXPECT_EQ(to_frontends(post(session, R"({"id":)" + std::to_string(waiting) + R"(,"result":{"result":{"type":"number","value":2}}})", 1300)),
            R"(frontend 2 {"id":9,"result":{"result":{"type":"number","value":2}}})");
}

TEST(LegacyAnswers, EnableRequestsAreSentAgainAtMostThreeTimes) {
  LegacySession session = connected();
  show(session, R"({"pageId":3})", 1000);
  auto const first = command(session, 1, R"({"id":11,"method":"DOM.enable"})", 1000);
  ASSERT_EQ(legacy_sent(first).size(), 1U);
  std::uint64_t const wire = CdpJson::opt_as_u64(legacy_sent(first)[0].request.get("id")).value();
  ASSERT_TRUE(session.retry_requests.contains(wire));
  EXPECT_EQ(session.retry_requests.at(wire).target_code, kLegacyDomChange);

  auto resent = [&](std::uint64_t now) {
    std::size_t count = 0;
    for (auto const& sent : legacy_sent(retry_legacy_requests(session, now))) {
      if (CdpJson::opt_as_u64(sent.request.get("id")) == wire) ++count;
    }
    return count;
  };
  EXPECT_EQ(resent(1299), 0U) << "299 ms after the send";
  EXPECT_EQ(resent(1300), 1U);
  EXPECT_EQ(resent(1600), 1U);
  EXPECT_EQ(resent(1900), 1U);
  EXPECT_EQ(resent(2200), 0U) << "three re-sends at most";

  // The answer stops the re-sends and reaches the front end under its id.
  auto const answered = post(session, R"({"id":)" + std::to_string(wire) + R"(,"result":{}})", 2300);
  EXPECT_FALSE(session.retry_requests.contains(wire));
  EXPECT_EQ(to_frontends(answered), R"(frontend 1 {"id":11,"result":{}})");
  EXPECT_TRUE(session.in_flight_ids.empty()) << "the answered command is no longer in flight";
}

TEST(LegacyAnswers, InFlightIdsAreBoundedPerPage) {
  LegacySession session = connected();
  show(session, R"({"pageId":3})", 1000);
  for (std::uint64_t id = 1; id <= kMaxInFlightIds; ++id) session.in_flight_ids[id + 100000] = 3;
  EXPECT_EQ(to_frontends(command(session, 1, R"({"id":7,"method":"Runtime.evaluate"})")),
            R"(frontend 1 {"id":7,"error":{"code":-32000,"message":"REMOTE_DEBUG_PAGE_COMMAND_LIMIT"}})");
  show(session, R"({"pageId":4})", 1100);
  EXPECT_EQ(to_frontends(command(session, 1, R"({"id":8,"method":"Runtime.evaluate"})", 1200)), "")
      << "a page change empties the ids in flight";
}

TEST(LegacyAnswers, SetChildNodesAsksForTheParentsStyles) {
  struct Row {
    std::string params;
    std::string node;
  };
  for (auto const& row : std::vector<Row>{{R"({"nodes":[]})", "5"}, {R"({"parentId":12,"nodes":[]})", "12"}}) {
    LegacySession session = connected();
    show(session, R"({"pageId":3})");
    auto const out = post(session, R"({"method":"DOM.setChildNodes","params":)" + row.params + "}", 1100);
    auto const sent = legacy_sent(out);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().method, "Client.2.DomChange");
    EXPECT_EQ(sent.back().request.to_string(),
              R"({"method":"CSS.getMatchedStylesForNode","params":{"nodeId":)" + row.node + R"(},"thingPageId":3})");
  }
}

TEST(LegacyEvents, RecordedWithTheirTargetWithinTheLimits) {
  LegacySession session = connected();
  post(session, R"({"method":"Runtime.consoleAPICalled","params":{}})");
  post(session, R"({"method":"DOM.documentUpdated","params":{}})");
  ASSERT_EQ(session.legacy_events.size(), 1U) << "a page event waits for a known page";
  EXPECT_EQ(session.legacy_events[0].record.to_string(), R"({"target":"service","generation":1,"sessionId":null})");
  show(session, R"({"pageId":"8"})");
  post(session, R"({"method":"Overlay.inspectNodeRequested","params":{}})");
  EXPECT_EQ(session.legacy_events.back().record.to_string(), R"({"target":"page","generation":1,"sessionId":"8"})");

  while (session.legacy_events.size() < kMaxLegacyEvents) post(session, R"({"method":"Log.entryAdded","params":{}})");
  auto const out = post(session, R"({"method":"Log.entryAdded","params":{"n":1}})");
  EXPECT_EQ(session.legacy_events.size(), kMaxLegacyEvents) << "not recorded";
  EXPECT_NE(to_frontends(out).find(R"("n":1)"), std::string::npos) << "but still forwarded";
}

TEST(LegacyHostRequests, NumberedUntilTheLimit) {
  LegacySession session = create_legacy_session(false);
  EXPECT_EQ(describe(handle_legacy_app_message(session, json(R"({"method":"IDE.GetBasicParams","params":{}})"), 1)),
            "notice Connected") << "no id: no host request";
  EXPECT_TRUE(session.connected);
  auto const out =
      handle_legacy_app_message(session, json(R"({"method":"IDE.2.GetMiniAppPackage","id":"a","params":{"x":1}})"), 2);
  ASSERT_EQ(out.size(), 1U);
  EXPECT_EQ(out[0].tag, SecureActionTag::host_request);
  EXPECT_EQ(out[0].method_code, 2);
  EXPECT_EQ(out[0].request_number, 1U);
  EXPECT_EQ(session.host_requests.at(1).to_string(), R"("a")");
  for (std::uint64_t n = 2; n <= kMaxLegacyHostRequests; ++n) session.host_requests[n] = CdpJson(1);
  EXPECT_EQ(describe(handle_legacy_app_message(session, json(R"({"method":"IDE.2.GetMiniAppPackage","id":7})"), 3)),
            R"(app {"jsonrpc":"2.0","id":7,"error":{"code":-32000,"message":"REMOTE_DEBUG_REQUEST_LIMIT"}})");
}

TEST(LegacyAttach, Table) {
  struct Row {
    std::string name;
    bool connected;
    std::string page;  // show params, empty for none
    bool widgets;
    std::string kind;
    std::string requested;  // empty: none
    std::string expected;
  };
  std::vector<Row> const rows = {
      {"not connected", false, "", false, "service", "", "REMOTE_DEBUG_NOT_READY"},
      {"service", true, "", false, "service", "", R"({"target":"service","generation":1,"sessionId":null})"},
      {"service with id", true, "", false, "service", "3", "STALE_REMOTE_DEBUG_TARGET"},
      {"service with bad id", true, "", false, "service", "-1", "INVALID_SESSION_ID"},
      {"page before a page", true, "", false, "page", "", "REMOTE_DEBUG_PAGE_NOT_READY"},
      {"page as text", true, R"({"pageId":"17"})", false, "page", "17",
       R"({"target":"page","generation":1,"sessionId":"17"})"},
      {"page as number", true, R"({"pageId":17})", false, "page", "", R"({"target":"page","generation":1,"sessionId":17})"},
      {"other page", true, R"({"pageId":17})", false, "page", "18", "STALE_REMOTE_DEBUG_TARGET"},
      {"page text id", true, R"({"pageId":17})", false, "page", R"("17")", "INVALID_SESSION_ID"},
      {"widget without widgets", true, R"({"pageId":17})", false, "widget", "", "REMOTE_DEBUG_TARGET_NOT_READY"},
      {"page with widgets", true, R"({"pageId":17})", true, "page", "", "REMOTE_DEBUG_TARGET_NOT_READY"},
      {"widget", true, R"({"pageId":17})", true, "widget", "", R"({"target":"widget","generation":1,"sessionId":17})"},
  };
  for (auto const& row : rows) {
    LegacySession session = row.connected ? connected(row.widgets) : create_legacy_session(row.widgets);
    if (!row.page.empty()) show(session, row.page);
    CdpJson const requested = row.requested.empty() ? CdpJson() : json(row.requested);
    auto const attached = attach_legacy_target(session, row.kind, row.requested.empty() ? nullptr : &requested);
    EXPECT_EQ(attached ? attached->to_string() : attached.error().code, row.expected) << row.name;
  }
  LegacySession adopted_then_closed = connected();
  adopted_then_closed.page_id_form = PageIdForm::number;  // a page id that was never adopted
  EXPECT_EQ(attach_legacy_target(adopted_then_closed, "page", nullptr).error().code, "REMOTE_DEBUG_PAGE_ID_NOT_READY");
}

// ---- the link: the switch, the early acknowledgement and the close ------------------

struct Link {
  SendCounter counter;
  SecureLinkSetup setup;
  AppLinkRoute route;

  Link() {
    std::string secret = test_vectors::key_bytes();
    setup.cipher.emplace(std::move(*SecureFrameCipher::from_secret(secret, test_vectors::kSessionId)));
    setup.send_counter = &counter;
    setup.transport_kind = "lan";
    setup.link_accepted = true;
    setup.pairing_expires_at = 1000000000;
    route.pairing_token = kToken;
  }
};

std::string token_message(std::string const& token) {
  return R"({"jsonrpc":"2.0","method":"IDE.GetBasicParams","id":1,"params":{},"token":")" + token + "\"}";
}

TEST(LegacyLink, TheTokenTurnsAFreshLinkLegacy) {
  Link link;
  auto const routed = route_app_message(link.route, link.setup, token_message(kToken), 1000);
  EXPECT_TRUE(routed.turned_legacy);
  EXPECT_TRUE(link.setup.closed);
  EXPECT_FALSE(link.setup.cipher.has_value()) << "the key goes with the secure set-up";
  EXPECT_TRUE(routed.setup.empty());
  EXPECT_EQ(describe(routed.actions), "notice Connected | host 1");
  ASSERT_TRUE(link.route.legacy.has_value());
  // Later messages go to the legacy session without the token.
  auto const next = route_app_message(link.route, link.setup, R"({"method":"IDE.2.GetMiniAppPackage","id":2})", 1001);
  EXPECT_EQ(describe(next.actions), "host 2");
}

TEST(LegacyLink, AWrongTokenOrALateTokenLeavesTheLinkSecure) {
  test_phone::Phone phone;
  struct Row {
    std::string name;
    std::string token;
    bool sealed_first;
  };
  for (auto const& row : std::vector<Row>{{"wrong token", "pairing-token-0124", false},
                                          {"empty token", "", false},
                                          {"after a sealed frame", kToken, true}}) {
    Link link;
    if (row.sealed_first) {
      auto const ready = route_app_message(
          link.route, link.setup,
          phone.notify("IDE.TransportReady",
                       R"({"vizudavore_v":2,"session_generation":5,"client_id":1,"transport":"websocket"})"),
          1000);
      ASSERT_FALSE(ready.turned_legacy);
      ASSERT_TRUE(link.route.sealed_frame_accepted);
    }
    auto const routed = route_app_message(link.route, link.setup, token_message(row.token), 1001);
    EXPECT_FALSE(routed.turned_legacy) << row.name;
    EXPECT_FALSE(link.route.legacy.has_value()) << row.name;
    EXPECT_TRUE(routed.actions.empty()) << row.name;
    ASSERT_EQ(routed.setup.size(), 1U) << row.name;
    EXPECT_EQ(routed.setup[0].tag, SetupOutcomeTag::setup_failed) << row.name;
    EXPECT_EQ(routed.setup[0].text, "REMOTE_DEBUG_INVALID_FRAME") << row.name;
  }
}

TEST(LegacyLink, PostEventsAndTheCloseAreAcknowledgedFirst) {
  Link link;
  route_app_message(link.route, link.setup, token_message(kToken), 1000);
  RelayPort port = legacy_relay_port(*link.route.legacy);
  attach_frontend(port, 1);
  legacy_frontend_command(*link.route.legacy, 1, json(R"({"id":3,"method":"Runtime.evaluate"})"), 1000);

  auto const posted = route_app_message(
      link.route, link.setup, R"({"method":"IDE.2.PostEvent","id":9,"params":"{\"method\":\"Log.cleared\"}"})", 1001);
  EXPECT_EQ(describe(posted.actions), R"(app {"id":9} | frontend 1 {"method":"Log.cleared"})");

  auto const closed = route_app_message(link.route, link.setup, R"({"method":"IDE.CloseConnect","id":4})", 1002);
  EXPECT_EQ(describe(closed.actions),
            R"(app {"id":4} | frontend 1 {"id":3,"error":{"code":-32000,"message":"Remote debugging session reset"}} | )"
            R"(app {"method":"Client.CloseConnect"} | notice Closed | ended)");
  EXPECT_EQ(link.route.legacy->link_generation, 2U);
  EXPECT_TRUE(route_app_message(link.route, link.setup, R"({"method":"IDE.CloseConnect"})", 1003).actions.empty());
}

TEST(LegacyLink, PageIdsReadAsNumbersOrDecimalTexts) {
  struct Row {
    std::string value;
    PageIdForm form;
    std::uint64_t id;
  };
  std::vector<Row> const rows = {
      {"17", PageIdForm::number, 17},      {R"("17")", PageIdForm::text, 17},  {"0", PageIdForm::number, 0},
      {R"("18446744073709551615")", PageIdForm::text, UINT64_MAX},
      {R"("18446744073709551616")", PageIdForm::none, 0},
      {"-1", PageIdForm::none, 0},         {"1.5", PageIdForm::none, 0},      {R"("+1")", PageIdForm::none, 0},
      {R"("")", PageIdForm::none, 0},      {R"(" 1")", PageIdForm::none, 0},  {"null", PageIdForm::none, 0},
  };
  for (auto const& row : rows) {
    CdpJson const value = json(row.value);
    LegacyPageId const parsed = parse_page_id(&value);
    EXPECT_EQ(parsed.form, row.form) << row.value;
    if (row.form != PageIdForm::none) {
      EXPECT_EQ(parsed.id, row.id) << row.value;
    }
  }
}

}  // namespace
}  // namespace remote_debug_core
