// The DevTools lease record and a project's lease registry: the one-winner
// cancel and its waiters, the peer claim, and which entries each way of
// ending leases takes out.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "workspace/core/devtools_leases.hpp"

namespace workspace::core {
namespace {

namespace asio = boost::asio;
using protocol::ResourceKind;
using protocol::RuntimeIdentity;

RuntimeIdentity lease_identity(std::uint64_t epoch = 1, std::string root = "/r/p1", std::string project = "p1") {
  return RuntimeIdentity{std::move(project), "c1", ResourceKind::compiler, epoch, std::move(root)};
}

DevToolsLeasePtr make_lease(RuntimeIdentity identity, std::string view = "v1", std::uint32_t owner = 1,
                            std::string route = "/devtools") {
  auto lease = std::make_shared<DevToolsLease>();
  lease->identity = std::move(identity);
  lease->view_id = std::move(view);
  lease->owner_id = owner;
  lease->route = std::move(route);
  return lease;
}

DevToolsLeaseKey key_of(DevToolsLease const& lease, std::string lease_id) {
  return {protocol::execution_scope_key(lease.identity), std::move(lease_id)};
}

asio::awaitable<void> wait_then_count(DevToolsLeasePtr lease, std::shared_ptr<int> woken) {
  co_await lease->cancelled();
  ++*woken;
}

TEST(DevToolsLeaseCancel, WaitersBeforeAndAfterTheCancelAllEnd) {
  asio::io_context io;
  auto lease = make_lease(lease_identity());
  auto woken = std::make_shared<int>(0);
  asio::co_spawn(io, wait_then_count(lease, woken), asio::detached);
  asio::co_spawn(io, wait_then_count(lease, woken), asio::detached);
  io.poll();
  EXPECT_EQ(*woken, 0);
  lease->cancel();
  lease->cancel();
  io.poll();
  EXPECT_EQ(*woken, 2);
  EXPECT_TRUE(lease->is_cancelled());
  // A wait that starts after the cancel ends at once.
  asio::co_spawn(io, wait_then_count(lease, woken), asio::detached);
  io.restart();
  io.poll();
  EXPECT_EQ(*woken, 3);
}

// The cancel lands at every position among the waiters' starts: none of
// them may be left waiting.
TEST(DevToolsLeaseCancel, NoWaiterMissesACancelWhereverItLands) {
  std::mt19937 random(7);
  for (int round = 0; round < 500; ++round) {
    asio::io_context io;
    auto lease = make_lease(lease_identity());
    auto woken = std::make_shared<int>(0);
    int const waiters = 1 + static_cast<int>(random() % 6);
    int const cancel_at = static_cast<int>(random() % (waiters + 1));
    for (int i = 0; i <= waiters; ++i) {
      if (i == cancel_at) asio::post(io, [lease] { lease->cancel(); });
      if (i < waiters) asio::co_spawn(io, wait_then_count(lease, woken), asio::detached);
    }
    io.run();
    ASSERT_EQ(*woken, waiters) << "round " << round << " cancel at " << cancel_at;
  }
}

TEST(DevToolsLeaseCancel, ThePeerClaimHasOneWinnerUntilReleased) {
  auto lease = make_lease(lease_identity());
  EXPECT_TRUE(lease->claim_peer());
  EXPECT_FALSE(lease->claim_peer());
  lease->release_peer();
  EXPECT_TRUE(lease->claim_peer());
}

TEST(DevToolsLeaseRoutes, EachRouteSelectsItsKindModuleAndOrigin) {
  struct Case {
    char const* route;
    bool known;
    ResourceKind kind;
    char const* module;
    char const* origin;
  };
  Case const cases[] = {
      {"/devtools", true, ResourceKind::devToolsLocal, "devtools", "page"},
      {"/devtools-page", true, ResourceKind::devToolsLocal, "devtools", "page"},
      {"/devtools-service", true, ResourceKind::devToolsLocal, "devtools", "service"},
      {"/devtools-widget", true, ResourceKind::devToolsLocal, "devtools", "widget"},
      {"/remote-debug", true, ResourceKind::devToolsRemote, "remote-debug", ""},
      {"/remote-debug/", false, ResourceKind::devToolsLocal, "devtools", ""},
      {"/Remote-debug", false, ResourceKind::devToolsLocal, "devtools", ""},
      {"/devtools-x", false, ResourceKind::devToolsLocal, "devtools", ""},
      {"", false, ResourceKind::devToolsLocal, "devtools", ""},
  };
  for (auto const& c : cases) {
    auto row = devtools_route(c.route);
    ASSERT_EQ(row.has_value(), c.known) << c.route;
    // Every text but "/remote-debug" counts as local for kind and module.
    EXPECT_EQ(devtools_lease_kind(c.route), c.kind) << c.route;
    EXPECT_EQ(devtools_module_word(c.route), c.module) << c.route;
    if (row) {
      EXPECT_EQ(row->origin, c.origin) << c.route;
    }
  }
}

TEST(DevToolsLeaseRegistryKeys, OnlyEntriesOfTheSameIdentityAreBound) {
  struct Case {
    char const* name;
    RuntimeIdentity identity;
    bool bound;
  };
  Case const cases[] = {
      {"same identity", lease_identity(), true},
      {"another epoch", lease_identity(2), false},
      {"another root", lease_identity(1, "/r/moved"), false},
      {"another project", lease_identity(1, "/r/p1", "p2"), false},
  };
  DevToolsLeaseRegistry registry;
  for (auto const& c : cases) {
    auto lease = make_lease(c.identity);
    registry.leases[key_of(*lease, c.name)] = lease;
  }
  auto const keys = keys_bound_to_runtime(registry.leases, lease_identity());
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys.front().second, "same identity");
  // Taking them out leaves the others, and cancels nothing by itself.
  auto taken = registry.take_bound_to_runtime(lease_identity());
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_FALSE(taken.front()->is_cancelled());
  EXPECT_EQ(registry.leases.size(), 3u);
  EXPECT_EQ(cancel_each(taken), 1u);
  EXPECT_TRUE(taken.front()->is_cancelled());
}

TEST(DevToolsLeaseRegistryReplacement, OnlyTheSameScopeOwnerViewAndRouteIsReplaced) {
  struct Case {
    char const* name;
    DevToolsLeasePtr lease;
    bool replaced;
  };
  Case const cases[] = {
      {"same four", make_lease(lease_identity()), true},
      {"same scope, another root", make_lease(lease_identity(1, "/r/moved")), true},
      {"another route", make_lease(lease_identity(), "v1", 1, "/devtools-page"), false},
      {"another owner", make_lease(lease_identity(), "v1", 2), false},
      {"another view", make_lease(lease_identity(), "v2"), false},
      {"another epoch", make_lease(lease_identity(2)), false},
  };
  DevToolsLeaseRegistry registry;
  for (auto const& c : cases) registry.leases[key_of(*c.lease, c.name)] = c.lease;
  auto taken = registry.take_replaced(protocol::execution_scope_key(lease_identity()), 1, "v1", "/devtools");
  for (auto const& c : cases) {
    bool const was_taken = std::find(taken.begin(), taken.end(), c.lease) != taken.end();
    EXPECT_EQ(was_taken, c.replaced) << c.name;
    EXPECT_EQ(registry.find(c.name) != nullptr, !c.replaced) << c.name;
  }
}

TEST(DevToolsLeaseRegistryRevocation, TheIdProjectAndRouteKindMustAllMatch) {
  DevToolsLeaseRegistry registry;
  auto local = make_lease(lease_identity());
  auto remote = make_lease(lease_identity(), "v1", 1, "/remote-debug");
  registry.leases[key_of(*local, "L")] = local;
  registry.leases[key_of(*remote, "R")] = remote;
  EXPECT_EQ(registry.take_revocable("L", "p2", ResourceKind::devToolsLocal), nullptr);
  EXPECT_EQ(registry.take_revocable("L", "p1", ResourceKind::devToolsRemote), nullptr);
  EXPECT_EQ(registry.take_revocable("R", "p1", ResourceKind::devToolsLocal), nullptr);
  EXPECT_EQ(registry.take_revocable("nope", "p1", ResourceKind::devToolsLocal), nullptr);
  EXPECT_EQ(registry.leases.size(), 2u);
  EXPECT_EQ(registry.take_revocable("L", "p1", ResourceKind::devToolsLocal), local);
  EXPECT_EQ(registry.take_revocable("R", "p1", ResourceKind::devToolsRemote), remote);
  EXPECT_TRUE(registry.leases.empty());
}

TEST(DevToolsLeaseRegistryViews, AViewReleasesOnlyItsOwnLeasesOfTheScope) {
  DevToolsLeaseRegistry registry;
  auto mine = make_lease(lease_identity(), "v1");
  auto other_view = make_lease(lease_identity(), "v2");
  auto other_scope = make_lease(lease_identity(2), "v1");
  registry.leases[key_of(*mine, "A")] = mine;
  registry.leases[key_of(*other_view, "B")] = other_view;
  registry.leases[key_of(*other_scope, "C")] = other_scope;
  auto taken = registry.take_view(protocol::execution_scope_key(lease_identity()), "v1");
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken.front(), mine);
  auto by_identity = registry.take_view_of(lease_identity(2), "v1");
  ASSERT_EQ(by_identity.size(), 1u);
  EXPECT_EQ(by_identity.front(), other_scope);
  EXPECT_EQ(registry.leases.size(), 1u);
}

}  // namespace
}  // namespace workspace::core
