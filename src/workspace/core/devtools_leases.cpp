#include "workspace/core/devtools_leases.hpp"

#include <array>

namespace workspace::core {

namespace {

using protocol::ResourceKind;

constexpr std::array<DevToolsRoute, 5> kRoutes{{
    {"/devtools", ResourceKind::devToolsLocal, "devtools", "page"},
    {"/devtools-page", ResourceKind::devToolsLocal, "devtools", "page"},
    {"/devtools-service", ResourceKind::devToolsLocal, "devtools", "service"},
    {"/devtools-widget", ResourceKind::devToolsLocal, "devtools", "widget"},
    {kRemoteDebugLeaseRoute, ResourceKind::devToolsRemote, "remote-debug", ""},
}};

template <class Match>
std::vector<DevToolsLeasePtr> take_if(std::map<DevToolsLeaseKey, DevToolsLeasePtr>& leases, Match match) {
  std::vector<DevToolsLeasePtr> taken;
  for (auto it = leases.begin(); it != leases.end();) {
    if (match(it->first, *it->second)) {
      taken.push_back(std::move(it->second));
      it = leases.erase(it);
    } else {
      ++it;
    }
  }
  return taken;
}

}  // namespace

std::optional<DevToolsRoute> devtools_route(std::string_view route) {
  for (auto const& row : kRoutes) {
    if (row.route == route) return row;
  }
  return std::nullopt;
}

// Both read the route table, so a route's kind and module word are stated
// once; a text outside the table counts as a local route.
ResourceKind devtools_lease_kind(std::string_view route) {
  auto const row = devtools_route(route);
  return row ? row->kind : ResourceKind::devToolsLocal;
}

std::string_view devtools_module_word(std::string_view route) {
  auto const row = devtools_route(route);
  return row ? row->module : kRoutes.front().module;
}

void DevToolsLease::cancel() {
  if (!cancelled_flag.exchange(true)) cancel_notify.notify_all();
}

boost::asio::awaitable<void> DevToolsLease::cancelled() {
  // Nothing runs between the read and the start of the wait (one thread,
  // no suspension in between), so a cancel cannot slip through; the loop
  // still rechecks after every wake-up.
  while (!cancelled_flag.load()) co_await cancel_notify.wait();
}

bool DevToolsLease::claim_peer() {
  bool expected = false;
  return peer_attached.compare_exchange_strong(expected, true);
}

std::size_t cancel_each(std::vector<DevToolsLeasePtr> const& taken) {
  for (auto const& lease : taken) lease->cancel();
  return taken.size();
}

DevToolsLeasePtr DevToolsLeaseRegistry::find(std::string_view lease_id) const {
  for (auto const& [key, lease] : leases) {
    if (key.second == lease_id) return lease;
  }
  return nullptr;
}

std::vector<DevToolsLeasePtr> DevToolsLeaseRegistry::take_replaced(std::string_view scope_key, std::uint32_t owner_id,
                                                                   std::string_view view_id, std::string_view route) {
  return take_if(leases, [&](DevToolsLeaseKey const&, DevToolsLease const& lease) {
    return lease.owner_id == owner_id && lease.view_id == view_id && lease.route == route &&
           protocol::execution_scope_key(lease.identity) == scope_key;
  });
}

DevToolsLeasePtr DevToolsLeaseRegistry::insert(DevToolsLeaseKey key, DevToolsLeasePtr lease) {
  auto& slot = leases[std::move(key)];
  return std::exchange(slot, std::move(lease));
}

DevToolsLeasePtr DevToolsLeaseRegistry::take_revocable(std::string_view lease_id, std::string_view project_id,
                                                       protocol::ResourceKind kind) {
  for (auto it = leases.begin(); it != leases.end(); ++it) {
    auto const& lease = *it->second;
    if (it->first.second == lease_id && lease.identity.project_id == project_id &&
        devtools_lease_kind(lease.route) == kind) {
      auto taken = std::move(it->second);
      leases.erase(it);
      return taken;
    }
  }
  return nullptr;
}

std::vector<DevToolsLeasePtr> DevToolsLeaseRegistry::take_all() {
  return take_if(leases, [](DevToolsLeaseKey const&, DevToolsLease const&) { return true; });
}

std::vector<DevToolsLeasePtr> DevToolsLeaseRegistry::take_bound_to_runtime(protocol::RuntimeIdentity const& identity) {
  std::vector<DevToolsLeasePtr> taken;
  for (auto const& key : keys_bound_to_runtime(leases, identity)) {
    auto found = leases.find(key);
    taken.push_back(std::move(found->second));
    leases.erase(found);
  }
  return taken;
}

std::vector<DevToolsLeasePtr> DevToolsLeaseRegistry::take_view(std::string_view scope_key, std::string_view view_id) {
  return take_if(leases, [&](DevToolsLeaseKey const& key, DevToolsLease const& lease) {
    return key.first == scope_key && lease.view_id == view_id;
  });
}

std::vector<DevToolsLeasePtr> DevToolsLeaseRegistry::take_view_of(protocol::RuntimeIdentity const& identity,
                                                                  std::string_view view_id) {
  return take_if(leases, [&](DevToolsLeaseKey const&, DevToolsLease const& lease) {
    return lease.identity == identity && lease.view_id == view_id;
  });
}

}  // namespace workspace::core
