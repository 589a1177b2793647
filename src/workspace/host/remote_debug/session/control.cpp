#include "workspace/host/remote_debug/session/control.hpp"

#include <algorithm>
#include <utility>

#include "platform/crypto.hpp"
#include "workspace/host/remote_debug/session/device_selection.hpp"

namespace workspace::host::remote_debug {

namespace json = boost::json;

std::string runtime_key(RuntimeIdentity const& identity) {
  std::string key;
  key.reserve(identity.project_id.size() + identity.checkout_id.size() + identity.canonical_root.size() + 64);
  key += identity.project_id;
  key += '\0';
  key += identity.checkout_id;
  key += '\0';
  key += protocol::execution_scope_key(identity);
  key += '\0';
  key += std::to_string(identity.epoch);
  key += '\0';
  key += identity.canonical_root;
  return key;
}

json::object identity_json(RuntimeIdentity const& identity) {
  json::object out;
  out["canonicalRoot"] = identity.canonical_root;
  out["checkoutId"] = identity.checkout_id;
  out["epoch"] = identity.epoch;
  out["projectId"] = identity.project_id;
  out["resourceId"] = protocol::to_string(identity.resource_id);
  return out;
}

json::object stopped_usb_status(std::optional<UsbSessionDescription> const& description) {
  json::value device;
  std::string generation;
  if (description) {
    if (description->device && !description->device->is_null()) {
      device = *description->device;
    } else if (description->selection && description->selection->is_object()) {
      auto const& selection = description->selection->get_object();
      json::object picked;
      picked["deviceId"] = selection.contains("deviceId") ? selection.at("deviceId") : json::value();
      picked["platform"] = selection.contains("platform") ? selection.at("platform") : json::value();
      device = std::move(picked);
    }
    if (description->generation) generation = *description->generation;
  }
  if (!description || !description->generation) generation = platform::crypto::uuid_v4();
  json::object out;
  out["connectionGeneration"] = generation;
  out["device"] = std::move(device);
  out["generation"] = generation;
  out["handshake"] = false;
  out["kind"] = "usb";
  out["miniappSelected"] = false;
  out["package"] = json::object{{"stage", "idle"}};
  out["sessions"] = json::array();
  out["stopped"] = true;
  out["targets"] = json::object();
  out["transportConnected"] = false;
  out["transportReady"] = false;
  return out;
}

std::optional<std::string> usb_device_key(std::string_view platform, std::string_view device_id) {
  if (platform == "usb") return resolve_device_selection("usb", device_id);
  return std::string(device_id);
}

bool usb_session_matches_device(json::value const& record, std::string_view platform,
                                std::optional<std::string> const& key) {
  auto const* object = record.if_object();
  if (!object) return false;
  auto const* found_platform = object->if_contains("platform");
  if (!found_platform || !found_platform->is_string() || found_platform->get_string() != platform) return false;
  std::optional<std::string> record_key;
  if (auto const* id = object->if_contains("deviceId"); id && id->is_string()) {
    record_key = usb_device_key(platform, id->get_string());
  }
  return record_key == key;
}

void close_debug_session_with_reason(DebugSession& session, std::string_view reason) {
  if (session.closing) return;
  session.closing = true;
  session.close_reason = std::string(reason);
  session.lease_token.request_stop();
  if (!session.inbox || !session.inbox->try_push(CloseRequested{std::string(reason)})) {
    session.token.request_stop();
  }
}

void WatcherState::stop() {
  stopped = true;
  token.request_stop();
  device.reset();
  detail.reset();
  busy = false;
  ++changes;
}

void ControlLane::expire(platform::Clock::time_point now) {
  if (active && now >= active->deadline) {
    last_ended = std::make_pair(active->lease_id, std::string("expired"));
    active.reset();
  }
}

bool RuntimeRecord::idle() const {
  return !session && !runtime_handle && !watcher && !inflight_token && stage != kStageUnknown &&
         !fence->holds_write() && requests.running() == 0;
}

std::string debug_stage_text(RuntimeRecord const& record) {
  if (record.stage == kStageUnknown) return std::string(kStageUnknown);
  if (record.session) {
    if (record.session->closed()) return std::string(kStageClosed);
    if (!record.session->project.stage.empty()) return record.session->project.stage;
  }
  if (record.stage.empty()) return std::string(kStageClosed);
  return record.stage;
}

std::optional<RemoteDebugProject> session_project_snapshot(RuntimeRecord const& record) {
  if (!record.session || record.session->closed()) return std::nullopt;
  return record.session->project;
}

void remember_usb_status(RuntimeRecord& record) {
  if (!record.session || record.session->project.transport != "usb") return;
  record.status = stopped_usb_status(
      UsbSessionDescription{record.session->generation, record.session->project.device, record.session->selection});
}

void detach_session(RuntimeRecord& record, std::shared_ptr<DebugSession> const& session,
                    std::shared_ptr<RuntimeRegistration> const& handle) {
  if (session && record.session == session) {
    remember_usb_status(record);
    record.watcher.reset();
    record.session.reset();
  }
  if (handle && record.runtime_handle == handle) record.runtime_handle.reset();
}

std::uint64_t advance_counter(std::uint64_t value) {
  ++value;
  if (value == 0) ++value;
  return value;
}

void begin_debug_close(RuntimeRecord& record, std::uint64_t sequence) {
  // A close older than the record's newest request cancels no start: the
  // start it meant is gone, and a newer one must not pay for it.
  bool const current = sequence >= record.request_generation_floor;
  record.closing = true;
  record.request_generation_floor = std::max(record.request_generation_floor, sequence);
  record.start_counter = advance_counter(record.start_counter);
  if (current && record.inflight_token) record.inflight_token->request_stop();
  if (record.runtime_handle) record.runtime_handle->token.request_stop();
  if (record.session) close_debug_session_with_reason(*record.session, "ide_close_request");
}

// ---- the registry ----

std::shared_ptr<ProjectEntry> RemoteDebugControl::project_entry(std::string const& project_id) {
  auto& entry = projects[project_id];
  if (!entry) entry = std::make_shared<ProjectEntry>();
  return entry;
}

std::expected<std::shared_ptr<RuntimeRecord>, std::string> RemoteDebugControl::debug_entry(
    RuntimeIdentity const& identity) {
  if (stopping) return std::unexpected(std::string(kDebugHostStopping));
  auto entry = project_entry(identity.project_id);
  auto key = runtime_key(identity);
  if (auto it = entry->records.find(key); it != entry->records.end()) return it->second;
  // Sweep: older identities of the same project and resource kind that hold
  // nothing (no session, no start, no write of their fence, no request).
  for (auto it = entry->records.begin(); it != entry->records.end();) {
    auto const& record = *it->second;
    bool const older = record.identity.project_id == identity.project_id &&
                       record.identity.resource_id == identity.resource_id && record.identity != identity;
    if (older && record.idle()) {
      it->second->retired = true;
      it = entry->records.erase(it);
    } else {
      ++it;
    }
  }
  // Windows and tools choose identities: the table stays bounded.
  if (entry->records.size() >= kRecordsPerProject) return std::unexpected(std::string(kRuntimeBusy));
  auto record = std::make_shared<RuntimeRecord>();
  record->identity = identity;
  record->key = key;
  record->status = stopped_usb_status();
  entry->records.emplace(std::move(key), record);
  return record;
}

std::optional<std::map<std::string, std::shared_ptr<RuntimeRecord>>> RemoteDebugControl::lookup_session(
    std::string const& project_id) const {
  auto it = projects.find(project_id);
  if (it == projects.end()) return std::nullopt;
  return it->second->records;
}

std::optional<UsbLinkSlot> DebugSession::take_usb_link() {
  if (closed()) usb_link.reset();
  return std::exchange(usb_link, std::nullopt);
}

std::optional<IosLinkSlot> DebugSession::take_ios_link() {
  if (closed()) ios_link.reset();
  return std::exchange(ios_link, std::nullopt);
}

bool session_holds_link(DebugSession const* session) {
  return session != nullptr && session->status && !session->closing && !session->closed() && session->linked;
}

std::shared_ptr<DebugSession> RemoteDebugControl::find_scope_runtime(RuntimeIdentity const& identity) const {
  auto table = lookup_session(identity.project_id);
  if (!table) return nullptr;
  auto it = table->find(runtime_key(identity));
  if (it == table->end()) return nullptr;
  auto const& record = *it->second;
  if (record.identity != identity || record.revoked || !record.session || record.session->closed()) return nullptr;
  return record.session;
}

std::optional<SessionRuntimeEntry> RemoteDebugControl::find_scope_runtime(std::string_view project_id,
                                                                          std::string_view scope_key) const {
  auto it = projects.find(std::string(project_id));
  if (it == projects.end()) return std::nullopt;
  for (auto const& [key, record] : it->second->records) {
    if (record->revoked || protocol::execution_scope_key(record->identity) != scope_key) continue;
    auto const& session = record->session;
    // Only a session whose runtime runs and still receives takes front ends.
    if (!session || session->closed() || !session->status || session->inbox->closed) continue;
    SessionInboxSender commands(session->inbox);
    return SessionRuntimeEntry{commands, session->frontends, commands};
  }
  return std::nullopt;
}

std::vector<std::shared_ptr<RuntimeRecord>> RemoteDebugControl::entry_snapshot() const {
  std::vector<std::shared_ptr<RuntimeRecord>> out;
  for (auto const& [project, entry] : projects) {
    for (auto const& [key, record] : entry->records) out.push_back(record);
  }
  return out;
}

bool RemoteDebugControl::revoke_debug_entry(RuntimeIdentity const& identity) {
  auto table = lookup_session(identity.project_id);
  if (!table) return false;
  auto it = table->find(runtime_key(identity));
  if (it == table->end() || it->second->identity != identity) return false;
  auto& record = *it->second;
  record.revoked = true;
  if (record.inflight_token) record.inflight_token->request_stop();
  if (record.runtime_handle) record.runtime_handle->token.request_stop();
  if (record.session) close_debug_session_with_reason(*record.session, "workspace_runtime_revoked");
  return true;
}

RemoteDebugControl::RuntimeClaim::RuntimeClaim(std::shared_ptr<RuntimeRecord> record) : record_(std::move(record)) {
  if (record_) record_->lane.busy = true;
}

RemoteDebugControl::RuntimeClaim& RemoteDebugControl::RuntimeClaim::operator=(RuntimeClaim&& other) noexcept {
  if (this != &other) {
    release();
    record_ = std::move(other.record_);
  }
  return *this;
}

void RemoteDebugControl::RuntimeClaim::release() {
  if (auto record = std::exchange(record_, nullptr)) record->lane.busy = false;
}

std::expected<RemoteDebugControl::RuntimeClaim, std::string> RemoteDebugControl::acquire_runtime(
    RuntimeIdentity const& identity) {
  if (stopping) return std::unexpected(std::string(kDebugHostStopping));
  auto found = debug_entry(identity);
  if (!found) return std::unexpected(found.error());
  auto record = *found;
  if (auto unknown = record->fence->unknown_error()) return std::unexpected(*unknown);
  if (record->fence->holds_write()) return std::unexpected(std::string(kRuntimeBusy));
  if (record->retired) return std::unexpected(std::string(kStaleRuntime));
  if (!record->session || record->session->closed()) return std::unexpected(std::string(kDebugClosed));
  record->lane.expire(clock->now());
  if (record->lane.closed || record->revoked) return std::unexpected(std::string(kRuntimeClosed));
  if (record->lane.active || record->lane.busy) return std::unexpected(std::string(kRuntimeBusy));
  return RuntimeClaim(record);
}

bool RemoteDebugControl::test_lease_live(RuntimeRecord& record) const {
  record.lane.expire(clock->now());
  return record.lane.active.has_value();
}

json::array list_usb_device_holders(RemoteDebugControl const& control, RuntimeIdentity const& requester,
                                    std::string_view platform, std::string_view device_id) {
  auto const key = usb_device_key(platform, device_id);
  json::array holders;
  for (auto const& record : control.entry_snapshot()) {
    if (record->identity == requester) continue;
    // The start parameters: those of the start in flight, else those of the
    // last start while its result is kept.
    json::value const* params = nullptr;
    if (record->inflight_token && record->inflight_params) {
      params = &*record->inflight_params;
    } else if (record->last_result && record->last_params) {
      params = &*record->last_params;
    }
    bool holder = false;
    if (params && params->is_object()) {
      auto const& object = params->get_object();
      auto const* mode = object.if_contains("mode");
      auto const* selection = object.if_contains("selection");
      if (mode && mode->is_string() && mode->get_string() == "usb" && selection && selection->is_object()) {
        auto const& picked = selection->get_object();
        auto const* picked_platform = picked.if_contains("platform");
        auto const* picked_id = picked.if_contains("deviceId");
        if (picked_platform && picked_platform->is_string() && picked_platform->get_string() == platform &&
            picked_id && picked_id->is_string() && usb_device_key(platform, picked_id->get_string()) == key) {
          holder = true;
        }
      }
    }
    if (!holder && record->session) {
      json::value device = record->session->project.device.value_or(json::value());
      holder = usb_session_matches_device(device, platform, key);
    }
    bool const unknown_write = record->fence->outcome_unknown();
    if (!holder && unknown_write) {
      if (auto const* device = record->status.if_contains("device")) {
        holder = usb_session_matches_device(*device, platform, key);
      }
    }
    if (!holder) continue;
    json::object entry;
    auto const& session = record->session;
    json::value device;
    if (session && session->project.device && !session->project.device->is_null()) {
      device = *session->project.device;
    } else if (params && params->is_object() && params->get_object().contains("selection")) {
      device = params->get_object().at("selection");
    } else if (auto const* status_device = record->status.if_contains("device")) {
      device = *status_device;
    }
    entry["device"] = std::move(device);
    entry["identity"] = identity_json(record->identity);
    entry["mode"] = session ? session->project.transport : record->transport;
    entry["projectId"] = record->identity.project_id;
    entry["status"] = session ? session->project.stage : record->stage;
    entry["unknown"] = unknown_write || record->stage == kStageUnknown;
    holders.push_back(std::move(entry));
  }
  std::stable_sort(holders.begin(), holders.end(), [](json::value const& a, json::value const& b) {
    auto const* pa = a.get_object().if_contains("projectId");
    auto const* pb = b.get_object().if_contains("projectId");
    bool const sa = pa && pa->is_string();
    bool const sb = pb && pb->is_string();
    if (!sa || !sb) return !sa && sb;
    return std::string_view(pa->get_string()) < std::string_view(pb->get_string());
  });
  return holders;
}

}  // namespace workspace::host::remote_debug
