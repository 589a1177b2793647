// The engine's registry of commands in flight to the Node runtime: each
// class (stops, everything else) has its own bound of 256 live requests, an
// id is refused while it is live anywhere and free again once its request
// ended, and a compiler stop takes over its scope's request set.
#include "workspace/core/engine.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace request_registry_test {

namespace wc = workspace::core;
namespace protocol = workspace::protocol;

wc::Engine registry_engine() {
  auto made = *wc::Engine::create("inst", {{"p1", "P1", "/p1"}});
  made.node_available = true;
  return made;
}

protocol::RuntimeIdentity registry_identity() { return {"p1", "c1", protocol::ResourceKind::compiler, 1, "/p1"}; }

wc::NodeExecution execution_of(std::string kind) {
  auto const who = registry_identity();
  return wc::NodeExecution{"p1", protocol::execution_scope_key(who), std::move(kind), who};
}

//! "ok", or the refusal's code.
std::string registered(wc::Engine& engine, std::string const& id, std::string kind) {
  auto done = engine.register_node_execution(id, execution_of(std::move(kind)));
  return done ? "ok" : done.error().code;
}

void fill(wc::Engine& engine, std::string const& prefix, std::string const& kind, int count) {
  for (int i = 0; i < count; ++i) ASSERT_EQ(registered(engine, prefix + std::to_string(i), kind), "ok") << i;
}

TEST(RequestRegistry, EachClassHasItsOwnBound) {
  struct Case {
    char const* name;
    char const* filled_kind;
    char const* next_kind;
    char const* expected;
  };
  Case const cases[] = {
      {"256 others, then a compiler stop", "runtime.invoke", "compile.stop", "ok"},
      {"256 others, then a 257th", "runtime.invoke", "plugin.authStateChanged", "resource_limit"},
      {"256 stops, then a plugin stop", "compile.stop", "plugin.stop", "resource_limit"},
      {"256 stops, then another kind", "plugin.stop", "runtime.invoke", "ok"},
  };
  for (auto const& c : cases) {
    auto engine = registry_engine();
    fill(engine, "live-", c.filled_kind, 256);
    EXPECT_EQ(registered(engine, "next", c.next_kind), c.expected) << c.name;
    // A refusal leaves nothing behind.
    if (std::string(c.expected) != "ok") {
      EXPECT_FALSE(engine.node_executions.contains("next")) << c.name;
      EXPECT_FALSE(engine.live_requests->ids.contains("next")) << c.name;
    }
  }
}

TEST(RequestRegistry, AnIdIsRefusedWhileLiveAndFreeOnceItsRequestEnded) {
  auto engine = registry_engine();
  ASSERT_EQ(registered(engine, "r1", "runtime.invoke"), "ok");
  EXPECT_EQ(registered(engine, "r1", "plugin.authStateChanged"), "request_conflict");
  // Live in another project's engine: the table is the daemon's.
  auto other = *wc::Engine::create("inst", {{"p2", "P2", "/p2"}});
  other.live_requests = engine.live_requests;
  EXPECT_EQ(registered(other, "r1", "runtime.invoke"), "request_conflict");
  engine.release_node_execution("r1");
  EXPECT_EQ(registered(engine, "r1", "runtime.invoke"), "ok");
  // The bound counts live requests only: ended ones free their place.
  fill(engine, "x", "runtime.invoke", 255);
  EXPECT_EQ(registered(engine, "y", "runtime.invoke"), "resource_limit");
  engine.release_node_execution("x0");
  EXPECT_EQ(registered(engine, "y", "runtime.invoke"), "ok");
}

TEST(RequestRegistry, ACompilerStopTakesOverItsScope) {
  auto const key = protocol::execution_scope_key(registry_identity());
  struct Case {
    char const* name;
    bool compiler_record;
    std::set<std::string> left;
  };
  Case const cases[] = {
      {"the owning compile stays", true, {"c1", "stop"}},
      {"no compiler record: only the stop", false, {"stop"}},
  };
  for (auto const& c : cases) {
    auto engine = registry_engine();
    if (c.compiler_record) engine.runtime_configurations[key] = wc::RuntimeStart{"p1", "c1", "auto", {}, {}};
    engine.register_scope_request(registry_identity(), "c1");
    engine.register_scope_request(registry_identity(), "x");
    ASSERT_EQ(registered(engine, "stop", "compile.stop"), "ok") << c.name;
    EXPECT_EQ(engine.scope_requests.at(key).request_ids, c.left) << c.name;
  }
  // Other kinds leave the scope's set as it is.
  auto engine = registry_engine();
  engine.register_scope_request(registry_identity(), "x");
  ASSERT_EQ(registered(engine, "p-stop", "plugin.stop"), "ok");
  EXPECT_EQ(engine.scope_requests.at(key).request_ids, std::set<std::string>{"x"});
}

}  // namespace request_registry_test
