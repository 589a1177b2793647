#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "mcp/host/scope_registry.hpp"
#include "mcp/host/scope_sessions.hpp"
#include "support/text.hpp"
#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;
using mcp::host::GrantAttempt;
using mcp::host::GrantRequest;
using mcp::host::ProjectBinding;
using mcp::host::ScopeKey;
using mcp::host::ScopeRegistry;
using mcp::host::testing::ManualClock;
using Kind = GrantAttempt::Kind;

std::string lease_id(int n) {
  char text[37];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return text;
}

GrantRequest request(std::string ns, std::string session, std::optional<std::string> project, std::string run,
                     std::string lease) {
  return GrantRequest{ScopeKey{std::move(ns), std::move(session), std::move(project)}, std::move(run),
                      std::move(lease)};
}

class ScopeRegistryTest : public ::testing::Test {
 protected:
  ManualClock time;
  ScopeRegistry registry{time.clock()};

  std::string grant(GrantRequest const& r) {
    auto attempt = registry.attempt_grant(r);
    EXPECT_EQ(attempt.kind, Kind::granted);
    return attempt.token;
  }
};

TEST_F(ScopeRegistryTest, RunsOfOneConversationShareAScopeUntilItsLastLeaseGoes) {
  auto const first = grant(request("n", "s", std::nullopt, "r1", lease_id(1)));
  auto const second = grant(request("n", "s", std::nullopt, "r2", lease_id(2)));
  EXPECT_EQ(first, second);
  EXPECT_EQ(first.size(), 36u);
  EXPECT_NE(grant(request("n", "s", "p", "r3", lease_id(3))), first) << "another key, another scope";

  EXPECT_TRUE(registry.release("n", lease_id(1)).empty());
  EXPECT_TRUE(registry.is_open(first));
  EXPECT_EQ(registry.release("n", lease_id(2)), std::vector<std::string>{first});
  EXPECT_FALSE(registry.is_open(first));
  EXPECT_EQ(registry.scope_count(), 1u) << "an unheld closed scope leaves the table";

  auto const again = grant(request("n", "s", std::nullopt, "r4", lease_id(4)));
  EXPECT_NE(again, first) << "a closed scope is never reopened";
}

TEST_F(ScopeRegistryTest, RepeatedCreateKeepsTheDeadline) {
  auto const token = grant(request("n", "s", std::nullopt, "r", lease_id(1)));
  time.advance(100s);
  EXPECT_EQ(grant(request("n", "s", std::nullopt, "r", lease_id(1))), token);
  time.advance(20s);
  EXPECT_FALSE(registry.renew("n", lease_id(1))) << "the repeat must not have moved the deadline";
}

TEST_F(ScopeRegistryTest, ReusedLeaseIdsConflict) {
  grant(request("n", "s", std::nullopt, "r", lease_id(1)));
  struct Case {
    char const* what;
    GrantRequest request;
  };
  Case const cases[] = {
      {"other run", request("n", "s", std::nullopt, "r2", lease_id(1))},
      {"other session", request("n", "s2", std::nullopt, "r", lease_id(1))},
      {"other project", request("n", "s", "p", "r", lease_id(1))},
      {"other namespace", request("m", "s", std::nullopt, "r", lease_id(1))},
  };
  for (auto const& c : cases) EXPECT_EQ(registry.attempt_grant(c.request).kind, Kind::conflict) << c.what;

  time.advance(120s);
  EXPECT_EQ(registry.attempt_grant(request("n", "s", std::nullopt, "r", lease_id(1))).kind, Kind::conflict)
      << "an expired lease is not granted again";
}

TEST_F(ScopeRegistryTest, LeaseLivesOneHundredTwentySecondsFromItsLastRenewal) {
  auto const token = grant(request("n", "s", std::nullopt, "r", lease_id(1)));
  time.advance(119s);
  EXPECT_TRUE(registry.renew("n", lease_id(1)));
  time.advance(119s);
  EXPECT_TRUE(registry.acquire(token).has_value());
  time.advance(1s);
  EXPECT_FALSE(registry.acquire(token).has_value()) << "live only before the deadline";
  EXPECT_FALSE(registry.renew("n", lease_id(1))) << "no renewal after the deadline, purge or not";
  EXPECT_EQ(registry.lease_count(), 1u) << "still in the table until purged";
  EXPECT_EQ(registry.purge_expired(), std::vector<std::string>{token});
  EXPECT_EQ(registry.lease_count(), 0u);
  EXPECT_FALSE(registry.is_open(token));
}

TEST_F(ScopeRegistryTest, AnotherNamespaceChangesNothing) {
  auto const token = grant(request("n", "s", std::nullopt, "r", lease_id(1)));
  time.advance(100s);
  EXPECT_FALSE(registry.renew("m", lease_id(1)));
  EXPECT_TRUE(registry.release("m", lease_id(1)).empty());
  EXPECT_TRUE(registry.revoke("m", std::nullopt, std::nullopt).empty());
  EXPECT_TRUE(registry.is_open(token));
  time.advance(20s);
  EXPECT_FALSE(registry.acquire(token).has_value()) << "the failed renewal did not extend the lease";
}

TEST_F(ScopeRegistryTest, ReleaseOfAnExpiredLeaseClosesItsScope) {
  auto const token = grant(request("n", "s", std::nullopt, "r", lease_id(1)));
  time.advance(500s);
  EXPECT_EQ(registry.release("n", lease_id(1)), std::vector<std::string>{token});
  EXPECT_TRUE(registry.release("n", lease_id(1)).empty()) << "unknown now";
}

TEST_F(ScopeRegistryTest, RevokeSelectsByNamespaceSessionOrProject) {
  auto const a = grant(request("n", "s1", std::nullopt, "r", lease_id(1)));
  auto const b = grant(request("n", "s2", "p", "r", lease_id(2)));
  auto const c = grant(request("n", "s3", std::nullopt, "r", lease_id(3)));
  auto const other = grant(request("m", "s1", std::nullopt, "r", lease_id(4)));
  ProjectBinding const binding{.project_id = "p", .bound_by_tool = "ide.importProject", .tool_note = std::nullopt};
  ASSERT_TRUE(registry.bind_project(c, binding));

  auto by_project = registry.revoke("n", std::nullopt, std::string_view("p"));
  std::ranges::sort(by_project);
  std::vector<std::string> expected{b, c};
  std::ranges::sort(expected);
  EXPECT_EQ(by_project, expected) << "a project bound later counts";
  EXPECT_EQ(registry.lease_count(), 2u) << "their leases went with them";

  EXPECT_TRUE(registry.revoke("n", std::string_view("s9"), std::nullopt).empty());
  EXPECT_EQ(registry.revoke("n", std::nullopt, std::nullopt), std::vector<std::string>{a});
  EXPECT_TRUE(registry.is_open(other));
  EXPECT_FALSE(registry.renew("n", lease_id(1)));
}

TEST_F(ScopeRegistryTest, HeldScopeOutlivesItsCloseUntilTheLastGuardGoes) {
  auto const token = grant(request("n", "s", std::nullopt, "r", lease_id(1)));
  auto guard = registry.acquire(token);
  ASSERT_TRUE(guard.has_value());
  std::optional<mcp::host::ScopeGuard> clone = *guard;
  EXPECT_TRUE(clone->is_live());

  EXPECT_EQ(registry.revoke("n", std::nullopt, std::nullopt), std::vector<std::string>{token});
  EXPECT_EQ(registry.scope_count(), 1u);
  EXPECT_EQ(registry.closed_tokens(), std::vector<std::string>{token});
  EXPECT_FALSE(guard->is_live());
  EXPECT_FALSE(registry.acquire(token).has_value());

  guard.reset();
  EXPECT_EQ(registry.scope_count(), 1u) << "the clone still holds it";
  clone.reset();
  EXPECT_EQ(registry.scope_count(), 0u);
  EXPECT_TRUE(registry.closed_tokens().empty());
}

TEST_F(ScopeRegistryTest, AcquireTakesOnlyTheExactToken) {
  auto const token = grant(request("n", "s", std::nullopt, "r", lease_id(1)));
  std::string upper = token;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_NE(upper, token);
  EXPECT_FALSE(registry.acquire(upper).has_value());
  EXPECT_FALSE(registry.acquire("{" + token + "}").has_value());
  EXPECT_TRUE(registry.acquire(token).has_value());
}

TEST_F(ScopeRegistryTest, GuardSeesALaterProjectBindingAndSurvivesTheRegistry) {
  auto const token = grant(request("n", "s", std::nullopt, "r", lease_id(1)));
  std::optional<mcp::host::ScopeGuard> guard;
  {
    ScopeRegistry local = registry;
    guard = local.acquire(token);
  }
  ASSERT_TRUE(guard.has_value());
  auto const owner = guard->identity().confirmation_owner;
  EXPECT_FALSE(guard->project_binding().has_value());

  EXPECT_FALSE(registry.bind_project("00000000-0000-4000-8000-000000000000", {"p", "x", std::nullopt}));
  ASSERT_TRUE(registry.bind_project(token, {"p", "root", "extra"}));
  EXPECT_FALSE(registry.bind_project(token, {"q", "root", std::nullopt})) << "another project is refused";
  EXPECT_TRUE(registry.bind_project(token, {"p", "root2", std::nullopt})) << "the same project rebinds";
  EXPECT_EQ(guard->identity().project_id, std::optional<std::string>("p"));
  EXPECT_EQ(guard->identity().confirmation_owner, owner) << "the owner follows the creation key";
  ASSERT_TRUE(guard->project_binding().has_value());
  EXPECT_EQ(guard->project_binding()->bound_by_tool, "root2");
  EXPECT_EQ(grant(request("n", "s", std::nullopt, "r2", lease_id(2))), token)
      << "the creation key still joins the bound scope";

  registry = ScopeRegistry(time.clock());
  EXPECT_FALSE(guard->is_live()) << "the registry it pointed to is gone";
  EXPECT_EQ(guard->identity().confirmation_owner, owner);
  EXPECT_EQ(guard->identity().project_id, std::nullopt) << "the guard's own copy is from its acquire";
}

TEST_F(ScopeRegistryTest, LeaseCapacityAndPurgeBeforeGrant) {
  grant(request("n", "s", std::nullopt, "r", lease_id(0)));
  time.advance(10s);
  for (int i = 1; i < static_cast<int>(mcp::host::kMaxLeases); ++i) {
    ASSERT_EQ(registry.attempt_grant(request("n", "s", std::nullopt, "r", lease_id(i))).kind, Kind::granted);
  }
  auto const extra = request("n", "s", std::nullopt, "r", lease_id(5000));
  EXPECT_EQ(registry.attempt_grant(extra).kind, Kind::capacity);

  time.advance(110s);  // only lease 0 has expired
  EXPECT_EQ(registry.attempt_grant(extra).kind, Kind::retry);
  mcp::host::McpSessionBindings bindings;
  auto const granted = mcp::host::testing::run(mcp::host::grant_agent_scope(registry, bindings, extra));
  EXPECT_EQ(granted.kind, Kind::granted);
  EXPECT_EQ(registry.lease_count(), mcp::host::kMaxLeases);
}

TEST_F(ScopeRegistryTest, ScopeCapacityCountsClosedButHeldScopes) {
  std::vector<mcp::host::ScopeGuard> held;
  for (int i = 0; i < static_cast<int>(mcp::host::kMaxScopes); ++i) {
    auto token = grant(request("n", test_support::cat("s", std::to_string(i)), std::nullopt, "r", lease_id(i)));
    if (i == 0) held.push_back(*registry.acquire(token));
  }
  auto const next = request("n", "new", std::nullopt, "r", lease_id(9000));
  ASSERT_TRUE(registry.release("n", lease_id(1)).size() == 1);
  ASSERT_TRUE(registry.release("n", lease_id(0)).size() == 1);
  // Scope 1 left the table; scope 0 is closed but held.
  EXPECT_EQ(registry.scope_count(), mcp::host::kMaxScopes - 1);
  EXPECT_EQ(registry.attempt_grant(next).kind, Kind::granted);
  EXPECT_EQ(registry.attempt_grant(request("n", "new2", std::nullopt, "r", lease_id(9001))).kind, Kind::capacity);
  held.clear();
  EXPECT_EQ(registry.attempt_grant(request("n", "new2", std::nullopt, "r", lease_id(9001))).kind, Kind::granted);
}

TEST(ConfirmationOwner, HashesLabelNulAndCompactKeyArray) {
  // Expected values computed independently from the label, a NUL byte and
  // the array text.
  EXPECT_EQ(mcp::host::derive_confirmation_owner(ScopeKey{"a", "b", std::nullopt}),
            "agent:b7c1c8bd1218ff2c80e929ee1ceae4d372d68abb2d369d2da7c076959b453abd");
  // ["n\"q\\","t\tx\u001fé","p"]
  EXPECT_EQ(mcp::host::derive_confirmation_owner(ScopeKey{"n\"q\\", "t\tx\x1f\xc3\xa9", "p"}),
            "agent:db5122b58272a780ea62984365ddd9dd91bb84043292c512f9d85082b926ece5");
}

// ---- Sessions bound to scopes -----------------------------------------------

class ScopeSessionsTest : public ScopeRegistryTest {
 protected:
  mcp::host::McpSessionBindings bindings;
  std::vector<std::string> closed;

  void SetUp() override {
    bindings.set_closer([this](std::string id) -> boost::asio::awaitable<void> {
      closed.push_back(std::move(id));
      co_return;
    });
  }

  void open_session(std::string id, std::string const& token) {
    bindings.bind(std::move(id), {token, registry.acquire(token)});
  }
};

TEST_F(ScopeSessionsTest, SweepClosesTheSessionsOfExpiredScopesOnly) {
  auto const expiring = grant(request("n", "s1", std::nullopt, "r", lease_id(1)));
  time.advance(60s);
  auto const staying = grant(request("n", "s2", std::nullopt, "r", lease_id(2)));
  open_session("a", expiring);
  open_session("b", expiring);
  open_session("c", staying);
  bindings.bind("d", {std::nullopt, std::nullopt});

  auto tokens = mcp::host::testing::run(mcp::host::sweep_scopes_once(registry, bindings));
  EXPECT_TRUE(tokens.empty());
  EXPECT_TRUE(closed.empty()) << "a tick with nothing to purge closes nothing";

  time.advance(60s);
  mcp::host::testing::run(mcp::host::sweep_scopes_once(registry, bindings));
  EXPECT_EQ(closed, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(bindings.size(), 2u);
  EXPECT_EQ(registry.scope_count(), 1u) << "dropping the sessions' guards removed the closed scope";
  EXPECT_TRUE(registry.is_open(staying));
}

TEST_F(ScopeSessionsTest, GrantFirstClosesSessionsOfClosedScopesStillHeld) {
  auto const token = grant(request("n", "s", std::nullopt, "r", lease_id(1)));
  open_session("a", token);
  // Closed while the session held it, and nobody closed the session then.
  registry.revoke("n", std::nullopt, std::nullopt);
  auto const attempt = mcp::host::testing::run(
      mcp::host::grant_agent_scope(registry, bindings, request("n", "s", std::nullopt, "r", lease_id(2))));
  EXPECT_EQ(attempt.kind, Kind::granted);
  EXPECT_NE(attempt.token, token);
  EXPECT_EQ(closed, std::vector<std::string>{"a"});
  EXPECT_EQ(registry.scope_count(), 1u);
}

TEST_F(ScopeSessionsTest, RepeatedTokensCloseEachSessionOnce) {
  auto const token = grant(request("n", "s", std::nullopt, "r", lease_id(1)));
  open_session("a", token);
  mcp::host::testing::run(mcp::host::close_scope_sessions(bindings, {token, token}));
  EXPECT_EQ(closed, std::vector<std::string>{"a"});
  EXPECT_EQ(bindings.find("a"), nullptr);
}

}  // namespace
