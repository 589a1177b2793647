// The panel's rewrite of the rendering layer's DOM into the component tree,
// the node registry's redirects, and the class-prefix pattern under its
// limits; last, the same through the relay.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "remote_debug_core/cdp_build.hpp"
#include "remote_debug_core/panel_dom.hpp"
#include "remote_debug_core/secure_session.hpp"
#include "secure_fixture.hpp"

namespace remote_debug_core {
namespace {

using namespace secure_fixture;

// html (head, body (div (zo-view, zo-cat-list), script)) under the document.
constexpr char kDocument[] =
    R"({"root":{"nodeId":1,"nodeType":9,"nodeName":"#document","children":[)"
    R"({"nodeId":2,"backendNodeId":102,"nodeType":1,"nodeName":"HTML","localName":"html","children":[)"
    R"({"nodeId":3,"nodeType":1,"nodeName":"HEAD","localName":"head"},)"
    R"({"nodeId":4,"backendNodeId":104,"parentId":2,"nodeType":1,"nodeName":"BODY","localName":"body","attributes":["class","x"],"children":[)"
    R"({"nodeId":5,"backendNodeId":105,"parentId":4,"nodeType":1,"nodeName":"DIV","localName":"div","children":[)"
    R"({"nodeId":6,"parentId":5,"nodeType":1,"nodeName":"ZO-VIEW","localName":"zo-view","attributes":["class","p-a p-b a","meta:class-prefix","p-"]},)"
    R"({"nodeId":7,"parentId":5,"nodeType":1,"nodeName":"ZO-CAT-LIST","localName":"zo-cat-list","attributes":[]}]},)"
    R"({"nodeId":8,"nodeType":1,"nodeName":"SCRIPT","localName":"script"}]}]}]}})";

std::string rewritten(PanelDomState& state, std::string const& text) {
  CdpJson result = json(text);
  auto done = rewrite_panel_document(state, result);
  return done ? result.to_string() : "error " + done.error().code;
}

TEST(PanelDom, TheDocumentBecomesTheComponentTree) {
  PanelDomState state;
  EXPECT_EQ(rewritten(state, kDocument),
            R"({"root":{"nodeId":1,"nodeType":9,"nodeName":"#document","children":[)"
            R"({"nodeId":4,"backendNodeId":104,"parentId":2,"nodeType":1,"nodeName":"Page","localName":"page","attributes":[],"children":[)"
            R"({"nodeId":6,"parentId":5,"nodeType":1,"nodeName":"VIEW","localName":"view","attributes":["class","a b"]},)"
            R"({"nodeId":7,"parentId":5,"nodeType":1,"nodeName":"CALIST","localName":"calist","attributes":[]}],"childNodeCount":2}],"childNodeCount":1}})");
  EXPECT_TRUE(state.nodes_by_id.at(5).hidden) << "the unwrapped div stays registered";
  EXPECT_EQ(state.nodes_by_id.at(2).parent_id, 4) << "the html copy hangs below the body";
  EXPECT_FALSE(state.nodes_by_id.contains(8)) << "scripts are not registered";

  // Unchanged: no root children, no body; a body right under the root.
  for (std::string const unchanged :
       {R"({"root":{"nodeId":1}})", R"({"root":{"nodeId":1,"children":[{"nodeId":2,"nodeName":"HTML","children":[]}]}})",
        R"({"other":1})"}) {
    EXPECT_EQ(rewritten(state, unchanged), json(unchanged).to_string());
  }
  PanelDomState direct;
  EXPECT_EQ(rewritten(direct, R"({"root":{"nodeId":1,"children":[{"nodeId":4,"nodeName":"BODY","nodeType":1}]}})"),
            R"({"root":{"nodeId":1,"children":[{"nodeId":4,"nodeName":"Page","nodeType":1,"attributes":[],"localName":"page"}],"childNodeCount":1}})");
  EXPECT_EQ(direct.nodes_by_id.size(), 1U) << "no html record";

  // An iframe's document becomes its only child.
  PanelDomState frame;
  EXPECT_EQ(rewritten(frame, R"({"root":{"nodeId":1,"children":[{"nodeId":4,"nodeName":"BODY","children":[)"
                             R"({"nodeId":9,"nodeType":1,"localName":"zo-web","nodeName":"ZO-WEB","contentDocument":{"nodeId":10,"nodeType":9,"nodeName":"#document"}}]}]}})"),
            R"({"root":{"nodeId":1,"children":[{"nodeId":4,"nodeName":"Page","children":[)"
            R"({"nodeId":9,"nodeType":1,"localName":"web","nodeName":"WEB","contentDocument":{"nodeId":10,"nodeType":9,"nodeName":"#document"},"childNodeCount":1,"children":[{"nodeId":10,"nodeType":9,"nodeName":"#Widget"}]}],)"
            R"("attributes":[],"localName":"page","childNodeCount":1}],"childNodeCount":1}})");
}

// The document with a chain of `levels` component nodes below the page.
CdpJson deep_document(std::size_t levels) {
  CdpJson node = cdp_object({{"nodeId", cdp_number(100000)}, {"nodeType", CdpJson(1)}, {"localName", cdp_text("zo-x")},
                             {"children", CdpJson(CdpArray{})}});
  for (std::size_t level = levels; level > 1; --level) {
    node = cdp_object({{"nodeId", cdp_number(level)}, {"nodeType", CdpJson(1)}, {"localName", cdp_text("zo-x")},
                       {"children", CdpJson(CdpArray{std::move(node)})}});
  }
  CdpJson body = cdp_object({{"nodeId", cdp_number(4)}, {"nodeName", cdp_text("BODY")},
                             {"children", CdpJson(CdpArray{std::move(node)})}});
  return cdp_object({{"root", cdp_object({{"nodeId", cdp_number(1)}, {"nodeName", cdp_text("#document")},
                                          {"children", CdpJson(CdpArray{std::move(body)})}})}});
}

TEST(PanelDom, DepthLimit) {
  PanelDomState state;
  CdpJson fits = deep_document(256);
  EXPECT_TRUE(rewrite_panel_document(state, fits).has_value());
  CdpJson deeper = deep_document(257);
  auto failed = rewrite_panel_document(state, deeper);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, "REMOTE_DEBUG_DOM_TOO_DEEP");
}

TEST(PanelDom, Attributes) {
  struct Case {
    std::string node;
    std::string expected;
  };
  for (auto const& c : std::vector<Case>{
           {R"({"attributes":["id","","class","a","meta:class","b","class","c"]})",
            R"({"attributes":["class","a","class","b"]})"},
           {R"({"attributes":["class","p-a p-b a","meta:class-prefix","p-"]})", R"({"attributes":["class","a b"]})"},
           {R"({"attributes":["class","  a  b a ","meta:class-prefix",""]})", R"({"attributes":["class","  a  b a "]})"},
           {R"({"attributes":["meta:uid","1","meta:patch-hash","2","style","","hover-class","","title",""]})",
            R"({"attributes":["title",""]})"},
           {R"({"localName":"zo-x","nodeName":"ZO-X","attributes":["meta:tag","button"]})",
            R"({"localName":"button","nodeName":"button","attributes":[]})"},
           {R"({"attributes":["class","x-1 x-2","meta:class-prefix","x-\\d"]})", R"({"attributes":["class",""]})"},
           {R"({"attributes":["class","aXb","meta:class-prefix","X*"]})", R"({"attributes":["class","ab"]})"},
           {R"({"attributes":["a","1","meta:tag","button","b","2","c","3","d","4"]})",
            R"({"attributes":["a","1","b","2","c","3","d","4"],"localName":"button","nodeName":"button"})"},
           {R"({"attributes":["class"]})", "error CDP_JSON_TYPE: invalid attribute value"},
           {R"({"attributes":["class",1]})", "error CDP_JSON_TYPE: invalid attribute value"},
           {R"({"attributes":[1,"a"]})", "error CDP_JSON_TYPE: invalid attribute name"},
           {R"({"nodeName":"#document #document"})", R"({"nodeName":"#Widget #document"})"},
       }) {
    PanelDomState state;
    CdpJson node = json(c.node);
    auto done = rewrite_panel_attributes(state, node);
    EXPECT_EQ(done ? node.to_string() : "error " + done.error().code, c.expected) << c.node;
  }
}

std::string class_result(PanelDomState& state, std::u16string const& pattern, std::u16string const& value) {
  CdpJson node = cdp_object({{"attributes", CdpJson(CdpArray{cdp_text("class"), CdpJson(value),
                                                             cdp_text("meta:class-prefix"), CdpJson(pattern)})}});
  auto done = rewrite_panel_attributes(state, node);
  return done ? node.to_string() : done.error().code;
}

TEST(PanelDom, HostilePatternsFailWithinTheirLimits) {
  PanelDomState state;
  EXPECT_EQ(class_result(state, u"p-", u"p-a a"), R"({"attributes":["class","a"]})");
  std::string const catastrophic = class_result(state, u"(a+)+$", std::u16string(40, u'a') + u"!");
  EXPECT_TRUE(catastrophic.starts_with("CDP_REGEX_INVALID: ")) << catastrophic;
  EXPECT_EQ(class_result(state, u"(", u"a"), "CDP_REGEX_INVALID: missing closing parenthesis");
  ASSERT_TRUE(state.class_prefix_regex_cache.has_value());
  EXPECT_EQ(state.class_prefix_regex_cache->source, u"(a+)+$") << "a pattern that does not compile is not cached";
  EXPECT_EQ(class_result(state, std::u16string(257, u'a'), u"a"), "CDP_REGEX_INVALID: pattern too long");
  EXPECT_EQ(class_result(state, u"p-", std::u16string(2049, u'a')), "CDP_REGEX_INVALID: class value too long");
  EXPECT_EQ(class_result(state, std::u16string(256, u'a'), std::u16string(2048, u'b')),
            R"({"attributes":["class",")" + std::string(2048, 'b') + R"("]})");
  EXPECT_EQ(class_result(state, u"q-", u"q-a b"), R"({"attributes":["class","a b"]})") << "valid after failures";
}

TEST(PanelDom, EventRules) {
  PanelDomState state;
  ASSERT_EQ(rewritten(state, kDocument).substr(0, 6), "{\"root");
  struct Case {
    std::string method;
    std::string params;
    std::string expected;
  };
  for (auto const& c : std::vector<Case>{
           {"DOM.attributeModified", R"({"nodeId":6,"name":"meta:tag","value":"v"})",
            R"({"nodeId":6,"name":"tag","value":"v"})"},
           {"Overlay.nodeHighlightRequested", R"({"nodeId":5})", R"({"nodeId":4})"},
           {"Overlay.nodeHighlightRequested", R"({"nodeId":6})", R"({"nodeId":6})"},
           {"Overlay.inspectNodeRequested", R"({"backendNodeId":105})", R"({"backendNodeId":104})"},
           {"DOM.setChildNodes", R"({"parentId":1})", "drop"},
           {"DOM.childNodeInserted", R"({"parentNodeId":1})", "drop"},
           {"DOM.childNodeInserted", R"({"node":{"nodeId":30,"nodeType":1,"localName":"script"}})",
            R"({"node":{"nodeId":30,"nodeType":1,"localName":"script"}})"},
           {"DOM.childNodeInserted", R"({"node":{"nodeId":31,"nodeType":1,"localName":"v-a"}})",
            R"({"node":{"nodeId":31,"nodeType":1,"localName":"a"}})"},
       }) {
    CdpJson params = json(c.params);
    auto const verdict = rewrite_dom_event(state, c.method, params);
    EXPECT_EQ(verdict == DomEventVerdict::drop ? "drop" : params.to_string(), c.expected) << c.method << c.params;
  }
  // A hidden node whose parent was never registered.
  CdpJson lone = json(R"({"nodeId":40,"backendNodeId":140,"parentId":99,"nodeType":1,"localName":"span"})");
  register_panel_node(state, lone, true);
  CdpJson params = json(R"({"backendNodeId":140})");
  rewrite_dom_event(state, "Overlay.inspectNodeRequested", params);
  EXPECT_EQ(params.to_string(), R"({"backendNodeId":-1})");
}

// ---- through the relay ----------------------------------------------------------------

TEST(PanelDom, TheRelayRewritesAnswersEventsAndRequests) {
  SecureSession session = session_with_ready_targets();
  attach_frontend(session, 1);
  attach_frontend(session, 2);
  auto const send = [&](std::string const& text) { return relay_frontend_request(session, 1, json(text), 3000); };
  auto const wire = [&] { return session.relay.wire_id_counter; };

  send(R"({"id":7,"method":"DOM.getDocument"})");
  CdpJson deep = cdp_object({{"id", cdp_number(wire())}, {"result", deep_document(257)}});
  EXPECT_EQ(describe(relay_app_message(session, deep, 3000)),
            R"(frontend 1 {"id":7,"error":{"code":-32000,"message":"REMOTE_DEBUG_DOM_TOO_DEEP"}})");

  send(R"({"id":8,"method":"DOM.getDocument"})");
  CdpJson document = json(kDocument);
  CdpJson answer = cdp_object({{"id", cdp_number(wire())}, {"result", document}});
  auto const delivered = relay_app_message(session, answer, 3000);
  ASSERT_FALSE(delivered.empty());
  EXPECT_NE(delivered[0].message.to_string().find(R"("localName":"calist")"), std::string::npos);

  // Two nodes that rewrite to three, and the count that follows them.
  auto const nodes = relay_app_message(
      session,
      json(R"({"method":"DOM.setChildNodes","params":{"parentId":12,"nodes":[{"nodeId":20,"nodeType":1,"localName":"div","children":[{"nodeId":21,"nodeType":1,"localName":"zo-a"},{"nodeId":22,"nodeType":1,"localName":"zo-b"}]},{"nodeId":23,"nodeType":1,"localName":"zo-c"}]}})"),
      3000);
  ASSERT_EQ(nodes.size(), 4U);
  EXPECT_EQ(nodes[0].message.get("params")->get("nodes")->if_array()->size(), 3U);
  EXPECT_EQ(describe({nodes[2], nodes[3]}),
            R"(frontend 1 {"method":"DOM.childNodeCountUpdated","params":{"nodeId":12,"childNodeCount":3}} | frontend 2 {"method":"DOM.childNodeCountUpdated","params":{"nodeId":12,"childNodeCount":3}})");
  EXPECT_EQ(describe(relay_app_message(session, json(R"({"method":"DOM.setChildNodes","params":{"parentId":12}})"), 3000)),
            "")
      << "dropped";

  // Inline styles of a pseudo element are asked of its host's parent.
  register_panel_node(session.relay.panel,
                      json(R"({"nodeId":50,"parentId":49,"pseudoElements":[{"nodeId":51,"backendNodeId":151}]})"), false);
  auto const inline_styles = send(R"({"id":9,"method":"CSS.getInlineStylesForNode","params":{"nodeId":51}})");
  EXPECT_NE(cdp_sends(inline_styles), "");
  EXPECT_NE(describe(inline_styles).find(R"(\"params\":{\"nodeId\":49})"), std::string::npos)
      << describe(inline_styles);
}

}  // namespace
}  // namespace remote_debug_core
