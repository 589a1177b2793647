// The DevTools relay and the fan-out of app events, driven through the
// session's entry points: front ends 1 and 2 attached to a session whose logic
// target (1) and page target (3, page p1) are ready.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "remote_debug_core/secure_session.hpp"
#include "secure_fixture.hpp"
#include "support/text.hpp"

namespace remote_debug_core {
namespace {

using namespace secure_fixture;

// One "Client.CDP" request among the actions.
struct Sent {
  std::uint64_t session_id = 0;
  std::string request_id;
  CdpJson message;
  std::uint64_t wire_id = 0;
};

std::vector<Sent> sent(std::vector<SecureAction> const& actions) {
  std::vector<Sent> out;
  for (auto const& action : actions) {
    if (action.tag != SecureActionTag::to_app || CdpJson::as_string(action.message.get("method")) != "Client.CDP") {
      continue;
    }
    CdpJson const* params = action.message.get("params");
    Sent item;
    item.session_id = CdpJson::opt_as_u64(params->get("session_id")).value_or(0);
    item.request_id = CdpJson::as_string(params->get("request_id")).value_or("");
    item.message = json(CdpJson::as_string(params->get("message")).value_or("null"));
    item.wire_id = CdpJson::opt_as_u64(item.message.get("id")).value_or(0);
    out.push_back(std::move(item));
  }
  return out;
}

// The messages to front ends only.
std::string relay_frontends(std::vector<SecureAction> const& actions) {
  std::vector<SecureAction> only;
  for (auto const& action : actions) {
    if (action.tag == SecureActionTag::to_frontend) only.push_back(action);
  }
  return describe(only);
}

SecureSession relay_session() {
  SecureSession session = session_with_ready_targets();
  attach_frontend(session, 1);
  attach_frontend(session, 2);
  return session;
}

std::vector<SecureAction> request(SecureSession& session, std::uint64_t frontend, std::string const& text,
                                  std::uint64_t now = 3000) {
  return relay_frontend_request(session, frontend, json(text), now);
}

// The app answers a "Client.CDP" request with `body` members beside the id.
std::vector<SecureAction> answer(SecureSession& session, Sent const& to, std::string const& body,
                                 std::uint64_t now = 3000) {
  return app(session,
             app_cdp(to.session_id, R"({"id":)" + std::to_string(to.wire_id) + (body.empty() ? "" : ",") + body + "}",
                     to.request_id),
             now);
}

std::string event(std::string const& method, std::string const& params) {
  return app_cdp(3, R"({"method":")" + method + R"(","params":)" + params + "}");
}

TEST(Relay, EachFrontEndGetsItsOwnAnswerUnderItsOwnId) {
  SecureSession session = relay_session();
  std::uint64_t const first = session.relay.wire_id_counter + 1;
  auto const one = sent(request(session, 1, R"({"id":1,"method":"Runtime.evaluate","params":{"expression":"1"}})"));
  auto const two = sent(request(session, 2, R"({"id":1,"method":"Runtime.evaluate","params":{"expression":"1"}})"));
  ASSERT_EQ(one.size(), 1U);
  ASSERT_EQ(two.size(), 1U);
  EXPECT_EQ(one[0].session_id, 1U);
  EXPECT_EQ(one[0].request_id, "5-" + std::to_string(session.request_counter - 1));
  EXPECT_EQ(two[0].request_id, "5-" + std::to_string(session.request_counter));
  EXPECT_EQ(one[0].wire_id, first);
  EXPECT_EQ(two[0].wire_id, first + 1);
  EXPECT_EQ(one[0].message.to_string(),
            R"({"id":)" + std::to_string(first) + R"(,"method":"Runtime.evaluate","params":{"expression":"1"}})");

  EXPECT_EQ(relay_frontends(answer(session, two[0], R"("result":{"v":2})")), R"(frontend 2 {"id":1,"result":{"v":2}})");
  EXPECT_EQ(relay_frontends(answer(session, one[0], R"("result":{"v":1})")), R"(frontend 1 {"id":1,"result":{"v":1}})");
  EXPECT_TRUE(session.relay.pending.empty());
  EXPECT_EQ(relay_frontends(relay_app_message(session, json(R"({"id":)" + std::to_string(first) + R"(,"result":{}})"), 3000)),
            "")
      << "an answer is delivered once";
}

TEST(Relay, RefusalsAnswerUnderTheFrontEndsOwnId) {
  SecureSession session = relay_session();
  EXPECT_EQ(describe(request(session, 1, R"({"id":3,"method":"Profiler.start"})")),
            R"(frontend 1 {"id":3,"error":{"code":-32601,"message":"Method not supported by synthetic backend: Profiler.start"}})");
  EXPECT_EQ(describe(request(session, 1, R"({"id":9007199254740992,"method":"Runtime.evaluate"})")),
            R"(frontend 1 {"id":9007199254740992,"error":{"code":-32000,"message":"Remote command limit reached"}})");
  EXPECT_EQ(describe(request(session, 1, R"({"id":-1,"method":"Runtime.evaluate"})")),
            R"(frontend 1 {"id":-1,"error":{"code":-32000,"message":"Remote command limit reached"}})");
  EXPECT_EQ(describe(request(session, 1, R"({"method":"Runtime.evaluate"})")), "") << "a notification is never sent";
  EXPECT_EQ(describe(request(session, 9, R"({"id":1,"method":"Runtime.evaluate"})")), "") << "not attached";
  EXPECT_TRUE(session.relay.pending.empty());

  session.relay.wire_id_counter = 9007199254740990ULL;
  EXPECT_EQ(describe(request(session, 1, R"({"id":4,"method":"Runtime.evaluate"})")),
            R"(frontend 1 {"id":4,"error":{"code":-32000,"message":"Remote command limit reached"}})")
      << "wire ids are exhausted";

  SecureSession full = relay_session();
  for (std::uint64_t wire = 1; full.relay.pending.size() < kMaxRelayPending; ++wire) {
    full.relay.pending[1000000 + wire] = PendingFrontendRequest{};
  }
  EXPECT_EQ(describe(request(full, 2, R"({"id":5,"method":"Runtime.evaluate"})")),
            R"(frontend 2 {"id":5,"error":{"code":-32000,"message":"Remote command limit reached"}})");
}

TEST(Relay, PanelRequestsAreRewritten) {
  SecureSession session = relay_session();
  struct Case {
    std::string request;
    std::string sent_params;
  };
  for (auto const& c : std::vector<Case>{
           {R"({"id":1,"method":"DOM.getDocument","params":{"depth":2}})", R"({"depth":-1,"pierce":true})"},
           {R"({"id":2,"method":"DOM.getDocument"})", R"({"depth":-1,"pierce":true})"},
           {R"({"id":3,"method":"DOM.requestChildNodes","params":{"nodeId":4}})", R"({"nodeId":4,"depth":10})"},
           {R"({"id":4,"method":"Overlay.highlightNode","params":{"highlightConfig":{"showInfo":false},"nodeId":4}})",
            R"({"highlightConfig":{"showInfo":true},"nodeId":4})"},
           {R"({"id":5,"method":"Overlay.setInspectMode","params":{"mode":"none"}})",
            R"({"mode":"none","highlightConfig":{"showInfo":true}})"},
           {R"({"id":6,"method":"DOM.resolveNode","params":{"nodeId":4}})", R"({"nodeId":4})"},
       }) {
    auto const out = sent(request(session, 1, c.request));
    ASSERT_EQ(out.size(), 1U) << c.request;
    EXPECT_EQ(out[0].session_id, 3U) << c.request;
    EXPECT_EQ(out[0].message.get("params")->to_string(), c.sent_params) << c.request;
  }
}

TEST(Relay, WarmUpRequestsAreTimed) {
  SecureSession session = relay_session();
  session.timing = TimingRecorder::new_enabled();
  auto const out = sent(request(session, 1, R"({"id":4,"method":"DOM.enable"})", 5000));
  ASSERT_EQ(out.size(), 1U);
  answer(session, out[0], R"("error":{"code":-32601,"message":"no"})", 5100);
  std::string const ids =
      R"("frontendId":1,"originalId":4,"wireId":)" + std::to_string(out[0].wire_id) + R"(,"method":"DOM.enable")";
  EXPECT_EQ(samples(session),
            "cdp.panel.before {" + ids + "} | cdp.relay.dispatch {\"queuedAtMs\":5000," + ids +
                R"(} | cdp.adapter.dispatch {"requestId":"5-1","frontendId":1,"wireId":)" +
                std::to_string(out[0].wire_id) +
                R"(,"method":"DOM.enable","target":"page"} | cdp.app.response {"attempt":1,"errorCode":-32601,)" + ids +
                R"(} | cdp.relay.response {"success":false,"attempt":1,"errorCode":-32601,)" + ids + "}");
  // Requests that are not warm-up methods take no samples.
  sent(request(session, 1, R"({"id":5,"method":"Runtime.evaluate"})", 5200));
  EXPECT_EQ(samples(session), "");
}

TEST(Relay, EveryAnswerOfTheAppToARelayedRequestIsSampled) {
  struct Case {
    std::string request;
    std::string answer;
    //! The "cdp.app.response" fields before the request's ids.
    std::string fields;
  };
  SecureSession session = relay_session();
  session.timing = TimingRecorder::new_enabled();
  std::uint64_t id = 10;
  for (auto const& c : std::vector<Case>{
           {R"("method":"Runtime.evaluate","params":{"expression":"1"})", R"("result":{})", R"("attempt":1)"},
           {R"("method":"Runtime.evaluate")", R"("error":{"code":-32000,"message":"no"})",
            R"("attempt":1,"errorCode":-32000)"},
           {R"("method":"Runtime.evaluate")", R"("error":{"code":"x","message":"no"})", R"("attempt":1)"},
           {R"("method":"DOM.getDocument","params":{})", R"("result":{"root":{"nodeId":1,"nodeName":"#document"}})",
            R"("attempt":1,"hasRoot":true)"},
       }) {
    ++id;
    auto const out = sent(request(session, 1, R"({"id":)" + std::to_string(id) + "," + c.request + "}", 5000));
    ASSERT_EQ(out.size(), 1U) << c.request;
    (void)samples(session);
    answer(session, out[0], c.answer, 5100);
    std::string const method = *CdpJson::as_string(json("{" + c.request + "}").get("method"));
    std::string const expected = "cdp.app.response {" + c.fields + R"(,"frontendId":1,"originalId":)" +
                                 std::to_string(id) + R"(,"wireId":)" + std::to_string(out[0].wire_id) +
                                 R"(,"method":")" + method + R"("})";
    std::string const taken = samples(session);
    EXPECT_NE(taken.find(expected), std::string::npos) << c.answer << ": " << taken;
  }
  // A stale answer (no relay request under its request id) takes none.
  auto const out = sent(request(session, 1, R"({"id":30,"method":"Runtime.evaluate"})", 5000));
  ASSERT_EQ(out.size(), 1U);
  (void)samples(session);
  Sent stale = out[0];
  stale.request_id = "5-999";
  answer(session, stale, R"("result":{})", 5100);
  EXPECT_EQ(samples(session).find("cdp.app.response"), std::string::npos);
}

TEST(Relay, AnEmptyDocumentIsRetriedThreeTimes) {
  SecureSession session = relay_session();
  auto first = sent(request(session, 1, R"({"id":7,"method":"DOM.getDocument","params":{"depth":-1,"pierce":true}})",
                            10000));
  ASSERT_EQ(first.size(), 1U);
  Sent current = first[0];
  std::uint64_t now = 10000;
  for (std::uint64_t delay : {300, 600, 1200}) {
    EXPECT_EQ(relay_frontends(answer(session, current, R"("result":{})", now)), "") << delay;
    EXPECT_TRUE(sent(relay_tick(session, now + delay - 1)).empty()) << delay;
    auto const again = sent(relay_tick(session, now + delay));
    ASSERT_EQ(again.size(), 1U) << delay;
    EXPECT_EQ(again[0].wire_id, current.wire_id) << "the same wire id";
    EXPECT_NE(again[0].request_id, current.request_id) << "a new request id";
    EXPECT_EQ(again[0].message.get("params")->to_string(), R"({"depth":-1,"pierce":true})");
    current = again[0];
    now += delay;
  }
  EXPECT_EQ(relay_frontends(answer(session, current, R"("result":{"root":{"nodeId":1}})", now)),
            R"(frontend 1 {"id":7,"error":{"code":-32000,"message":"DOM.getDocument failed: target page root node not found after 3 retries"}})");
  EXPECT_TRUE(session.relay.pending.empty());
}

TEST(Relay, TimeOutsPageChangesResetAndDetach) {
  SecureSession session = relay_session();
  request(session, 1, R"({"id":1,"method":"Runtime.evaluate"})", 1000);
  EXPECT_EQ(relay_frontends(relay_tick(session, 15999)), "");
  EXPECT_EQ(relay_frontends(relay_tick(session, 16000)),
            R"(frontend 1 {"id":1,"error":{"code":-32000,"message":"Remote command timed out"}})");

  // An unanswered document is sent three more times, 7500 ms apart.
  request(session, 2, R"({"id":2,"method":"DOM.getDocument"})", 20000);
  std::size_t resent = 0;
  std::string failed;
  for (std::uint64_t now = 27500; now <= 50000; now += 7500) {
    auto const out = relay_tick(session, now);
    resent += sent(out).size();
    failed += relay_frontends(out);
  }
  EXPECT_EQ(resent, 3U);
  EXPECT_EQ(failed,
            R"(frontend 2 {"id":2,"error":{"code":-32000,"message":"DOM.getDocument timed out: no response from device after 3 retries"}})");

  request(session, 1, R"({"id":3,"method":"Runtime.evaluate"})", 60000);
  request(session, 2, R"({"id":4,"method":"DOM.getDocument"})", 60000);
  EXPECT_EQ(relay_frontends(relay_page_changed(session, true)),
            R"(frontend 2 {"id":4,"error":{"code":-32000,"message":"REMOTE_DEBUG_PAGE_CHANGED"}})");
  EXPECT_EQ(relay_frontends(relay_page_changed(session, false)),
            R"(frontend 1 {"id":3,"error":{"code":-32000,"message":"REMOTE_DEBUG_PAGE_CHANGED"}})");
  EXPECT_EQ(session.relay.page_generation, 2U);

  // The reset answers what is pending and clears the contexts a front end had.
  request(session, 1, R"({"id":5,"method":"Runtime.enable"})", 60000);
  relay_app_message(session, json(R"({"method":"Runtime.executionContextCreated","params":{"context":{"id":1}}})"),
                    60000);
  request(session, 2, R"({"id":6,"method":"Runtime.evaluate"})", 60000);
  EXPECT_EQ(relay_frontends(relay_reset(session)),
            R"(frontend 1 {"id":5,"error":{"code":-32000,"message":"Remote debugging session reset"}} | frontend 2 {"id":6,"error":{"code":-32000,"message":"Remote debugging session reset"}} | frontend 1 {"method":"Runtime.executionContextsCleared","params":{}})");
  EXPECT_TRUE(session.relay.execution_contexts.empty());

  // A detached front end's requests vanish without an answer.
  auto const a = sent(request(session, 2, R"({"id":7,"method":"Runtime.evaluate"})", 60000));
  auto const b = sent(request(session, 2, R"({"id":8,"method":"Runtime.evaluate"})", 60000));
  detach_frontend(session, 2);
  EXPECT_TRUE(session.relay.pending.empty());
  EXPECT_EQ(relay_frontends(answer(session, a.at(0), R"("result":{})", 60000)), "");
  EXPECT_EQ(relay_frontends(answer(session, b.at(0), R"("result":{})", 60000)), "");
}

TEST(Relay, AnEmptyDocumentNudgesAndAsksForTheChildren) {
  SecureSession session = relay_session();
  std::string const empty_document =
      R"("result":{"root":{"nodeId":1,"nodeType":9,"nodeName":"#document","children":[{"nodeId":5,"nodeType":1,"nodeName":"HTML","childNodeCount":0}]}})";
  std::size_t children_asked = 0;
  Sent child;
  for (int round = 0; round < 4; ++round) {
    auto const out = sent(request(session, 1, R"({"id":1,"method":"DOM.getDocument"})", 10000));
    auto const after = answer(session, out.at(0), empty_document, 10000);
    EXPECT_NE(relay_frontends(after).find(R"(frontend 1 {"id":1,"result":{"root")"), std::string::npos) << round;
    for (auto const& item : sent(after)) {
      EXPECT_EQ(item.message.to_string(), R"({"id":)" + std::to_string(item.wire_id) +
                                              R"(,"method":"DOM.getDocument","params":{"depth":100,"pierce":true}})");
      child = item;
      ++children_asked;
    }
  }
  EXPECT_EQ(children_asked, 3U);
  EXPECT_EQ(relay_frontends(answer(session, child,
                                R"("result":{"root":{"nodeId":1,"nodeName":"#document","children":[{"nodeId":6,"nodeType":1}]}})",
                                10000)),
            R"(frontend 1 {"method":"DOM.setChildNodes","params":{"parentId":5,"nodes":[{"nodeId":6,"nodeType":1}]}} | frontend 2 {"method":"DOM.setChildNodes","params":{"parentId":5,"nodes":[{"nodeId":6,"nodeType":1}]}})");

  std::string const nudge =
      R"(frontend 1 {"method":"DOM.documentUpdated","params":{}} | frontend 2 {"method":"DOM.documentUpdated","params":{}})";
  EXPECT_EQ(relay_frontends(relay_tick(session, 11999)), "");
  EXPECT_EQ(relay_frontends(relay_tick(session, 12000)), nudge);
  EXPECT_EQ(relay_frontends(relay_tick(session, 16999)), "");
  EXPECT_EQ(relay_frontends(relay_tick(session, 17000)), nudge);
  EXPECT_EQ(relay_frontends(relay_tick(session, 27000)), nudge);
  EXPECT_EQ(relay_frontends(relay_tick(session, 90000)), "") << "three nudges at most";

  // A full document ends the retry.
  auto const full = sent(request(session, 1, R"({"id":2,"method":"DOM.getDocument"})", 90000));
  auto const done = answer(session, full.at(0),
                           R"("result":{"root":{"nodeId":1,"nodeName":"#document","children":[{"nodeId":5,"nodeType":1,"childNodeCount":2}]}})",
                           90000);
  EXPECT_TRUE(sent(done).empty());
  EXPECT_FALSE(session.relay.document_retry.waiting);
}

TEST(Relay, MatchedStylesAreRewrittenOrRefused) {
  SecureSession session = relay_session();
  auto const good = sent(request(session, 1, R"({"id":1,"method":"CSS.getMatchedStylesForNode","params":{"nodeId":4}})"));
  EXPECT_EQ(relay_frontends(answer(session, good.at(0),
                                R"("result":{"matchedCSSRules":[{"rule":{"selectorList":{"text":"zo-view, zo-text","selectors":[{"text":"zo-view"},{"text":"zo-text"}]}}}]})")),
            R"(frontend 1 {"id":1,"result":{"matchedCSSRules":[{"rule":{"selectorList":{"text":"view, text","selectors":[{"text":"view"},{"text":"text"}]}}}]}})");
  auto const bad = sent(request(session, 2, R"({"id":2,"method":"CSS.getMatchedStylesForNode","params":{"nodeId":4}})"));
  EXPECT_EQ(relay_frontends(answer(session, bad.at(0), R"("result":{"matchedCSSRules":[],"inherited":{}})")),
            R"(frontend 2 {"id":2,"error":{"code":-32000,"message":"Invalid CSS inherited styles"}})");
  auto const other = sent(request(session, 2, R"({"id":3,"method":"CSS.getComputedStyleForNode","params":{"nodeId":4}})"));
  EXPECT_EQ(relay_frontends(answer(session, other.at(0), R"("result":{"inherited":{}})")),
            R"(frontend 2 {"id":3,"result":{"inherited":{}}})")
      << "other results pass unchanged";
}

// ---- fan-out and replay --------------------------------------------------------

std::string context(std::uint64_t id) {
  return R"({"method":"Runtime.executionContextCreated","params":{"context":{"id":)" + std::to_string(id) + "}}}";
}

std::string console(std::uint64_t context_id, std::string const& text) {
  return R"({"method":"Runtime.consoleAPICalled","params":{"executionContextId":)" + std::to_string(context_id) +
         R"(,"args":[")" + text + R"("]}})";
}

std::vector<SecureAction> from_app(SecureSession& session, std::string const& message) {
  return relay_app_message(session, json(message), 3000);
}

std::size_t count_for(std::vector<SecureAction> const& actions, std::uint64_t frontend) {
  std::size_t n = 0;
  for (auto const& action : actions) n += action.tag == SecureActionTag::to_frontend && action.frontend_id == frontend;
  return n;
}

TEST(Fanout, ContextsAndConsoleReachOnlyEnabledFrontEndsInOrder) {
  SecureSession session = relay_session();
  EXPECT_EQ(describe(from_app(session, context(3))), "");
  EXPECT_EQ(describe(from_app(session, context(1))), "");
  EXPECT_EQ(describe(from_app(session, console(1, "a"))), "") << "nobody enabled the runtime";
  auto const enabled = request(session, 2, R"({"id":1,"method":"Runtime.enable"})");
  EXPECT_EQ(relay_frontends(enabled),
            "frontend 2 " + json(context(1)).to_string() + " | frontend 2 " + json(context(3)).to_string() +
                " | frontend 2 " + json(console(1, "a")).to_string());
  EXPECT_EQ(relay_frontends(from_app(session, console(3, "b"))), "frontend 2 " + json(console(3, "b")).to_string());
  EXPECT_EQ(relay_frontends(from_app(session, context(1))), "") << "a known context is not sent again";

  // A console entry of a context the front end has not seen waits for it.
  auto const early = from_app(session, console(9, "c"));
  EXPECT_EQ(count_for(early, 2), 0U);
  EXPECT_EQ(relay_frontends(from_app(session, context(9))),
            "frontend 2 " + json(context(9)).to_string() + " | frontend 2 " + json(console(9, "c")).to_string());

  // Destroyed contexts leave the cache with their console entries.
  from_app(session, R"({"method":"Runtime.executionContextDestroyed","params":{"executionContextId":9}})");
  EXPECT_FALSE(session.relay.execution_contexts.contains(9));
  for (auto const& entry : session.relay.console_entries) EXPECT_NE(entry.context_id, std::optional<std::uint64_t>(9));
}

TEST(Fanout, CacheLimits) {
  SecureSession session = relay_session();
  for (std::uint64_t id = 1; id <= 129; ++id) from_app(session, context(id));
  EXPECT_EQ(session.relay.execution_contexts.size(), 128U);
  EXPECT_FALSE(session.relay.execution_contexts.contains(129));
  auto const enabled = request(session, 1, R"({"id":1,"method":"Runtime.enable"})");
  EXPECT_EQ(count_for(enabled, 1), 128U) << "the 129th is neither cached nor delivered";

  std::uint64_t const seq = session.relay.console_seq;
  auto const huge = from_app(session, console(1, std::string(3 * 1024 * 1024, 'x')));
  EXPECT_EQ(count_for(huge, 1), 0U);
  EXPECT_EQ(session.relay.console_seq, seq + 1);
  EXPECT_TRUE(session.relay.console_entries.empty());

  for (int i = 0; i < 1001; ++i) from_app(session, console(1, test_support::cat("m", std::to_string(i))));
  EXPECT_EQ(session.relay.console_entries.size(), 1000U);
  EXPECT_EQ(session.relay.console_entries.front().message.to_string(), json(console(1, "m1")).to_string())
      << "the oldest is evicted";
  for (int i = 0; i < 3; ++i) from_app(session, console(1, std::string(900 * 1024, 'y')));
  EXPECT_LE(session.relay.console_bytes, kMaxConsoleBytes);
  std::uint64_t sum = 0;
  for (auto const& entry : session.relay.console_entries) sum += entry.size;
  EXPECT_EQ(sum, session.relay.console_bytes);
}

TEST(Fanout, ABacklogIsReplayedInBatches) {
  SecureSession session = relay_session();
  from_app(session, context(1));
  for (int i = 0; i < 100; ++i) from_app(session, console(1, test_support::cat("m", std::to_string(i))));
  auto const enabled = request(session, 1, R"({"id":1,"method":"Runtime.enable"})");
  EXPECT_EQ(count_for(enabled, 1), 1U + 64U);
  EXPECT_TRUE(session.relay.frontends.at(1).replay_truncated);
  auto const next = relay_tick(session, 3000);
  EXPECT_EQ(count_for(next, 1), 36U);
  EXPECT_EQ(count_for(next, 2), 0U);
  EXPECT_EQ(count_for(relay_tick(session, 3000), 1), 0U);
}

TEST(Fanout, AResourceTreeHoldsReplayUntilAnswered) {
  SecureSession session = relay_session();
  request(session, 1, R"({"id":1,"method":"DOM.enable"})");
  auto const tree = sent(request(session, 1, R"({"id":2,"method":"Page.getResourceTree"})"));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(count_for(from_app(session, R"({"method":"DOM.documentUpdated"})"), 1), 0U) << "held";
  }
  EXPECT_EQ(relay_frontends(answer(session, tree.at(0), R"("result":{"frameTree":{}})")),
            R"(frontend 1 {"id":2,"result":{"frameTree":{}}} | frontend 1 {"method":"DOM.documentUpdated"})");

  // A deferred id holds too; refusing it as the last one ends the hold.
  EXPECT_TRUE(defer_frontend_request(session, 1, json("5")));
  EXPECT_FALSE(defer_frontend_request(session, 1, json("5")));
  EXPECT_FALSE(defer_frontend_request(session, 7, json("6"))) << "not attached";
  EXPECT_EQ(count_for(from_app(session, R"({"method":"DOM.documentUpdated"})"), 1), 0U);
  EXPECT_EQ(relay_frontends(release_deferred_request(session, 1, json(R"({"id":5,"method":"Page.getResourceTree"})"))),
            R"(frontend 1 {"method":"DOM.documentUpdated"})");
}

TEST(Fanout, OtherEventsGoToEveryFrontEnd) {
  SecureSession session = relay_session();
  EXPECT_EQ(relay_frontends(from_app(session, R"({"method":"DOM.setChildNodes","params":{"parentId":12,"nodes":[{"nodeId":13},{"nodeId":14}]}})")),
            R"(frontend 1 {"method":"DOM.setChildNodes","params":{"parentId":12,"nodes":[{"nodeId":13},{"nodeId":14}]}} | frontend 2 {"method":"DOM.setChildNodes","params":{"parentId":12,"nodes":[{"nodeId":13},{"nodeId":14}]}} | frontend 1 {"method":"DOM.childNodeCountUpdated","params":{"nodeId":12,"childNodeCount":2}} | frontend 2 {"method":"DOM.childNodeCountUpdated","params":{"nodeId":12,"childNodeCount":2}})");
  EXPECT_EQ(relay_frontends(from_app(session, R"({"method":"Overlay.inspectNodeRequested","params":{"backendNodeId":4}})")),
            R"(frontend 1 {"method":"Overlay.inspectNodeRequested","params":{"backendNodeId":4}} | frontend 2 {"method":"Overlay.inspectNodeRequested","params":{"backendNodeId":4}})");
  EXPECT_EQ(relay_frontends(from_app(session, R"({"result":{}})")), "") << "neither an answer nor an event";

  // Through "IDE.CDP" the event reaches the front ends as well.
  EXPECT_EQ(relay_frontends(app(session, event("Page.loadEventFired", "{}"))),
            R"(frontend 1 {"method":"Page.loadEventFired","params":{}} | frontend 2 {"method":"Page.loadEventFired","params":{}})");
}

}  // namespace
}  // namespace remote_debug_core
