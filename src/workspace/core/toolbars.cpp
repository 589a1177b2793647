#include "workspace/core/toolbars.hpp"

namespace workspace::core {

namespace {

//! Closes after the table is updated, so a woken socket sees it gone.
std::size_t close_each(std::vector<std::shared_ptr<DevToolsLease>> const& taken) {
  for (auto const& lease : taken) lease->close();
  return taken.size();
}

}  // namespace

std::size_t DevToolsLeaseTable::release_view_leases(std::string const& scope_key, std::string const& view_id) {
  std::vector<std::shared_ptr<DevToolsLease>> taken;
  for (auto it = leases.begin(); it != leases.end();) {
    if (it->first.first == scope_key && it->second->view_id == view_id) {
      taken.push_back(std::move(it->second));
      it = leases.erase(it);
    } else {
      ++it;
    }
  }
  return close_each(taken);
}

bool DevToolsLeaseTable::remove(std::string const& scope_key, std::string const& lease_id) {
  auto found = leases.find({scope_key, lease_id});
  if (found == leases.end()) return false;
  auto lease = std::move(found->second);
  leases.erase(found);
  lease->close();
  return true;
}

std::size_t DevToolsLeaseTable::release_identity_leases(protocol::RuntimeIdentity const& identity) {
  std::vector<std::shared_ptr<DevToolsLease>> taken;
  for (auto it = leases.begin(); it != leases.end();) {
    if (it->second->identity == identity) {
      taken.push_back(std::move(it->second));
      it = leases.erase(it);
    } else {
      ++it;
    }
  }
  return close_each(taken);
}

std::size_t DevToolsLeaseTable::close_all() {
  std::vector<std::shared_ptr<DevToolsLease>> taken;
  for (auto& [key, lease] : leases) taken.push_back(std::move(lease));
  leases.clear();
  return close_each(taken);
}

}  // namespace workspace::core
