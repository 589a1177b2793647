// DevTools leases: the record that lets one DevTools front end at a time
// reach one runtime, and each project's registry of them, keyed by
// (execution scope key of the lease's identity, lease id).
//
// A lease has no timer and is never stored. It ends by revocation, by
// replacement (same scope, owner, view and route), when its view or client
// goes, at runtime clean-up, at project retirement, when the Node service
// ends and at shutdown. Ending is always the same two steps: take the entry
// out of the registry, then `DevToolsLease::cancel`. The registry's `take_*`
// calls do the first step and hand back what they took; `cancel_each` does
// the second.
//
// Everything runs on the daemon's one state thread and no registry call
// suspends, so the map needs no lock object: a call is one uninterrupted
// hold. The flags stay atomics so that `cancel` and the peer claim keep the
// exchange semantics their callers rely on (exactly one winner).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/async_lock.hpp"
#include "workspace/protocol/records.hpp"

namespace workspace::core {

//! The one route of a remote-debug lease; every other route is local.
inline constexpr std::string_view kRemoteDebugLeaseRoute = "/remote-debug";

//! What a lease route selects.
struct DevToolsRoute {
  std::string_view route;
  protocol::ResourceKind kind;
  //! The module word of the socket URL.
  std::string_view module;
  //! The front end's origin for the channel of a local route; empty for
  //! the remote route.
  std::string_view origin;
};

//! The route's row; none for a text that is not one of the five routes.
std::optional<DevToolsRoute> devtools_route(std::string_view route);
//! devToolsRemote for exactly "/remote-debug", devToolsLocal otherwise.
protocol::ResourceKind devtools_lease_kind(std::string_view route);
//! "remote-debug" for exactly "/remote-debug", "devtools" otherwise.
std::string_view devtools_module_word(std::string_view route);

//! One lease, shared by its registry entry and whatever front end holds it.
//! The secret is the socket's only credential: it is never logged (logs
//! name a lease by `diagnostic_id`).
struct DevToolsLease {
  protocol::RuntimeIdentity identity;
  std::string view_id;
  std::string route;
  std::string secret;
  std::string diagnostic_id;
  //! Wakes every task waiting for the lease's end.
  platform::WakeAllNotifier cancel_notify;
  std::uint32_t owner_id = 0;
  //! Set once when the lease ends; never cleared.
  std::atomic<bool> cancelled_flag{false};
  //! True while a front end is connected through the lease.
  std::atomic<bool> peer_attached{false};

  //! Ends the lease: only the call that sets the flag wakes the waiters.
  void cancel();
  bool is_cancelled() const { return cancelled_flag.load(); }
  //! Ends once the lease is cancelled (at once when it is already).
  boost::asio::awaitable<void> cancelled();
  //! Claims the lease for one front end: false when another holds it.
  bool claim_peer();
  void release_peer() { peer_attached.store(false); }
};

using DevToolsLeasePtr = std::shared_ptr<DevToolsLease>;
//! (execution scope key of the identity, lease id).
using DevToolsLeaseKey = std::pair<std::string, std::string>;

//! Cancels each lease (after the caller took them out of their registry);
//! how many there were.
std::size_t cancel_each(std::vector<DevToolsLeasePtr> const& taken);

//! Copies of the keys whose record's identity equals `identity` in all five
//! members (an epoch or root that differs excludes the entry).
template <class Map>
std::vector<typename Map::key_type> keys_bound_to_runtime(Map const& map, protocol::RuntimeIdentity const& identity) {
  std::vector<typename Map::key_type> keys;
  for (auto const& [key, record] : map) {
    if (record && record->identity == identity) keys.push_back(key);
  }
  return keys;
}

//! A project's leases. Entries are found by scanning; lease ids are random,
//! so an id matches at most one entry.
struct DevToolsLeaseRegistry {
  std::map<DevToolsLeaseKey, DevToolsLeasePtr> leases;

  //! The first lease whose key's lease id is `lease_id`.
  DevToolsLeasePtr find(std::string_view lease_id) const;
  //! Takes out every lease of the same scope key (recomputed from its
  //! identity), owner, view and route.
  std::vector<DevToolsLeasePtr> take_replaced(std::string_view scope_key, std::uint32_t owner_id,
                                              std::string_view view_id, std::string_view route);
  //! Inserts under `key`; the lease that was under it, if any, comes back.
  DevToolsLeasePtr insert(DevToolsLeaseKey key, DevToolsLeasePtr lease);
  //! Takes out the lease with that id when it belongs to `project_id` and
  //! its route's kind is `kind`.
  DevToolsLeasePtr take_revocable(std::string_view lease_id, std::string_view project_id,
                                  protocol::ResourceKind kind);
  std::vector<DevToolsLeasePtr> take_all();
  //! Takes out the leases bound to exactly `identity`.
  std::vector<DevToolsLeasePtr> take_bound_to_runtime(protocol::RuntimeIdentity const& identity);
  //! Takes out the leases of `scope_key` owned by the view.
  std::vector<DevToolsLeasePtr> take_view(std::string_view scope_key, std::string_view view_id);
  //! Takes out the leases of exactly `identity` owned by the view.
  std::vector<DevToolsLeasePtr> take_view_of(protocol::RuntimeIdentity const& identity, std::string_view view_id);
};

}  // namespace workspace::core
