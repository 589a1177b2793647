// Main's workspace gates behind the daemon's router: the acquire rules in
// order (validation, same id, the limit, overlap), the release by the exact
// text, the bodies the reader refuses, and what a held gate keeps out.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/host/common/gate_state.hpp"
#include "agent/host/common/routes.hpp"
#include "agent/host/daemon/workspace_gate_routes.hpp"

namespace agent::host {
namespace {

namespace net = platform::net;
namespace asio = boost::asio;

constexpr char const* kGateA = "6f1c2f0e-2b39-4c55-9a1e-0b8f3f1d2a10";
constexpr char const* kGateB = "9d3b0f7a-5c1e-4e2b-8f7d-1a2b3c4d5e6f";

struct GateAnswer {
  unsigned status = 0;
  std::string body;
  std::string content_type;
};

class WorkspaceGateRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    state_->config.token = std::string(40, 't');
    state_->listen_address = "127.0.0.1:5123";
    state_->endpoint = "http://127.0.0.1:5123";
    handlers_.emplace("handle_acquire_workspace_gate", acquire_workspace_gate_handler(state_));
    handlers_.emplace("handle_release_workspace_gate", release_workspace_gate_handler(state_));
  }

  GateAnswer post(std::string const& target, std::string const& body) {
    auto router = build_agent_router(state_, handlers_);
    net::Request request("POST", target);
    request.headers().add("Host", "127.0.0.1:5123");
    request.headers().add("Authorization", "Bearer " + std::string(40, 't'));
    request.headers().add("Content-Type", "application/json");
    request.set_body(body);
    asio::io_context io;
    std::optional<net::Response> out;
    asio::co_spawn(io, router.dispatch(request), [&](std::exception_ptr error, net::Response response) {
      if (!error) out = std::move(response);
    });
    io.run();
    EXPECT_TRUE(out.has_value());
    if (!out) return {};
    auto const* text = out->text_body();
    return GateAnswer{out->status, text ? *text : std::string(), std::string(out->headers.find("content-type").value_or(""))};
  }
  GateAnswer acquire(std::string const& gate, std::string const& ids) {
    return post("/api/workspace-gates/acquire", R"({"gate_id":")" + gate + R"(","workspace_ids":)" + ids + "}");
  }
  GateAnswer release(std::string const& gate) {
    return post("/api/workspace-gates/release", R"({"gate_id":")" + gate + R"("})");
  }

  std::shared_ptr<AgentHostState> state_ = std::make_shared<AgentHostState>();
  HandlerTable handlers_;
};

std::string id_list(std::size_t count, std::string const& prefix, bool same = false) {
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) out += ",";
    out += "\"" + prefix + (same ? std::string() : std::to_string(i)) + "\"";
  }
  return out + "]";
}

TEST_F(WorkspaceGateRoutes, AcquireRulesInOrderLeaveTheTableAloneOnEveryRefusal) {
  std::string const ok_a = std::string(R"({"gate_id":")") + kGateA + R"(","acquired":true})";
  std::string const ok_b = std::string(R"({"gate_id":")") + kGateB + R"(","acquired":true})";
  struct Step {
    char const* label;
    std::string gate;
    std::string ids;
    unsigned status;
    std::string body;
  };
  std::vector<Step> const steps{
      {"new gate", kGateA, R"(["a","b"])", 200, ok_a},
      {"same id, same set with a duplicate", kGateA, R"(["b","a","a"])", 200, ok_a},
      {"same id, another set", kGateA, R"(["a"])", 409, R"({"error":"gate_id_conflict"})"},
      {"overlap with a held gate", kGateB, R"(["b","c"])", 409, R"({"error":"project_gate_busy"})"},
      {"disjoint set", kGateB, R"(["c"])", 200, ok_b},
      {"not a UUID", "x", R"(["z"])", 409, R"({"error":"invalid_gate"})"},
      {"no workspace", "5b0d8e0c-1111-4c55-9a1e-0b8f3f1d2a10", "[]", 409, R"({"error":"invalid_gate"})"},
      {"101 entries", "5b0d8e0c-2222-4c55-9a1e-0b8f3f1d2a10", id_list(101, "m"), 409, R"({"error":"invalid_gate"})"},
      {"101 copies of one id", "5b0d8e0c-3333-4c55-9a1e-0b8f3f1d2a10", id_list(101, "m", true), 409,
       R"({"error":"invalid_gate"})"},
      {"257 bytes", "5b0d8e0c-4444-4c55-9a1e-0b8f3f1d2a10", "[\"" + std::string(257, 'l') + "\"]", 409,
       R"({"error":"invalid_gate"})"},
      {"empty id", "5b0d8e0c-5555-4c55-9a1e-0b8f3f1d2a10", R"([""])", 409, R"({"error":"invalid_gate"})"},
  };
  for (auto const& step : steps) {
    SCOPED_TRACE(step.label);
    auto const before = state_->gate_state.workspace_gates;
    auto const answer = acquire(step.gate, step.ids);
    EXPECT_EQ(answer.status, step.status);
    EXPECT_EQ(answer.body, step.body);
    EXPECT_EQ(answer.content_type, "application/json");
    if (step.status != 200) {
      EXPECT_EQ(state_->gate_state.workspace_gates, before);
    }
  }
  EXPECT_EQ(state_->gate_state.workspace_gates.size(), 2u);
  EXPECT_EQ(state_->gate_state.workspace_gates.at(kGateA), (std::set<std::string>{"a", "b"}));

  // The bounds themselves pass: 100 entries, 256 bytes, the braced and URN
  // forms of a UUID (kept as sent).
  EXPECT_EQ(acquire("5b0d8e0c-6666-4c55-9a1e-0b8f3f1d2a10", id_list(100, "m")).status, 200u);
  EXPECT_EQ(acquire("{5B0D8E0C-7777-4C55-9A1E-0B8F3F1D2A10}", "[\"" + std::string(256, 'l') + "\"]").status, 200u);
  EXPECT_EQ(acquire("urn:uuid:5b0d8e0c-8888-4c55-9a1e-0b8f3f1d2a10", R"(["u"])").status, 200u);
  EXPECT_EQ(acquire("5b0d8e0c99994c559a1e0b8f3f1d2a10", R"(["v"])").status, 200u);
  EXPECT_TRUE(state_->gate_state.workspace_gates.contains("{5B0D8E0C-7777-4C55-9A1E-0B8F3F1D2A10}"));
}

TEST_F(WorkspaceGateRoutes, BodiesTheReaderRefusesTakeNoGate) {
  struct Body {
    char const* label;
    char const* target;
    std::string body;
    unsigned status;
  };
  std::string const gate(kGateA);
  for (auto const& c : std::vector<Body>{
           {"a further member", "/api/workspace-gates/acquire",
            R"({"gate_id":")" + gate + R"(","workspace_ids":["a"],"owner":"m"})", 422},
           {"no workspace list", "/api/workspace-gates/acquire", R"({"gate_id":")" + gate + R"("})", 422},
           {"a number for an id", "/api/workspace-gates/acquire", R"({"gate_id":")" + gate + R"(","workspace_ids":[1]})",
            422},
           {"the id twice", "/api/workspace-gates/acquire",
            R"({"gate_id":")" + gate + R"(","gate_id":")" + gate + R"(","workspace_ids":["a"]})", 422},
           {"not JSON", "/api/workspace-gates/acquire", "{", 400},
           {"release with a further member", "/api/workspace-gates/release",
            R"({"gate_id":")" + gate + R"(","x":1})", 422},
       }) {
    SCOPED_TRACE(c.label);
    auto const answer = post(c.target, c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.content_type.rfind("text/plain", 0), 0u) << answer.content_type;
    EXPECT_TRUE(state_->gate_state.workspace_gates.empty());
  }
}

TEST_F(WorkspaceGateRoutes, ReleaseByTheExactTextAndAlwaysSucceeds) {
  ASSERT_EQ(acquire(kGateA, R"(["a"])").status, 200u);
  std::string const braced = "{" + std::string(kGateA) + "}";
  struct Step {
    std::string gate;
    unsigned status;
    std::string body;
    std::size_t held_after;
  };
  for (auto const& step : std::vector<Step>{{braced, 200, R"({"released":true})", 1},
                                            {"x", 409, R"({"error":"invalid_gate"})", 1},
                                            {kGateB, 200, R"({"released":true})", 1},
                                            {kGateA, 200, R"({"released":true})", 0},
                                            {kGateA, 200, R"({"released":true})", 0}}) {
    SCOPED_TRACE(step.gate);
    auto const answer = release(step.gate);
    EXPECT_EQ(answer.status, step.status);
    EXPECT_EQ(answer.body, step.body);
    EXPECT_EQ(state_->gate_state.workspace_gates.size(), step.held_after);
  }
  // Released, the workspace is free for another gate.
  EXPECT_EQ(acquire(kGateB, R"(["a"])").status, 200u);
}

TEST_F(WorkspaceGateRoutes, TheLimitRefusesOnlyNewGates) {
  std::vector<std::string> ids;
  for (int i = 0; i < 128; ++i) {
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", i);
    ids.emplace_back(text);
    ASSERT_EQ(acquire(ids.back(), "[\"w" + std::to_string(i) + "\"]").status, 200u) << i;
  }
  auto const refused = acquire(kGateA, R"(["free"])");
  EXPECT_EQ(refused.status, 409u);
  EXPECT_EQ(refused.body, R"({"error":"gate_limit"})");
  // A held gate again with its own set, at the limit.
  EXPECT_EQ(acquire(ids[5], R"(["w5"])").status, 200u);
  // With its own set differing, the conflict is named first.
  EXPECT_EQ(acquire(ids[5], R"(["w6"])").body, R"({"error":"gate_id_conflict"})");
  EXPECT_EQ(state_->gate_state.workspace_gates.size(), 128u);
}

TEST(WorkspaceGateCover, AHeldGateKeepsItsWorkspacesAndUnboundWorkOut) {
  GateState gates;
  ASSERT_FALSE(acquire_workspace_gate(gates, kGateA, {"a", "b"}).has_value());
  struct Case {
    std::optional<std::string_view> workspace;
    bool covered;
  };
  for (auto const& c : std::vector<Case>{{"a", true}, {"b", true}, {"c", false}, {std::nullopt, true}}) {
    EXPECT_EQ(gate_covers_workspace(gates, c.workspace), c.covered) << c.workspace.value_or("<none>");
    EXPECT_EQ(admission_refusal(gates, c.workspace, "s", true),
              c.covered ? std::optional<std::string_view>(admission_codes::kWorkspaceStopping) : std::nullopt);
  }
  gates.workspace_gates.clear();
  EXPECT_FALSE(gate_covers_workspace(gates, std::nullopt));
}

}  // namespace
}  // namespace agent::host
