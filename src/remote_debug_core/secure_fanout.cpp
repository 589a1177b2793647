// The app's events for the attached front ends. The app sends each event once
// while front ends attach at different times, so execution contexts, console
// messages and document updates are cached and reach a front end only through
// replay, once it has enabled the domain and no hold is running; every other
// event is copied to every front end at once.
//
// Bounds: 128 contexts; 1000 console messages and 2 MiB of their text (a
// larger single message is dropped); one replay sends at most 64 console
// messages or 128 KiB (the first always), the rest follows on later events
// and ticks.
#include <algorithm>

#include "remote_debug_core/cdp_build.hpp"
#include "remote_debug_core/relay_port.hpp"
#include "remote_debug_core/secure_session.hpp"
#include "remote_debug_core/secure_support.hpp"

namespace remote_debug_core {
namespace {

using secure_support::to_frontend_action;
using secure_support::frontend_ids;
using secure_support::saturating_sum;

void sample_first_event(RelayPort const& port, bool& sampled, std::string_view method) {
  if (!port.timing.enabled() || sampled) return;
  sampled = true;
  port.timing.record("cdp.app.event", TimingIds{}, cdp_object({{"method", cdp_text(method)}}));
}

void replay_everyone(RelayPort& port, std::vector<SecureAction>& out) {
  std::vector<std::uint64_t> ids;
  for (auto const& [id, record] : port.relay.frontends) ids.push_back(id);
  for (std::uint64_t const id : ids) secure_support::append_actions(out, replay_for_frontend(port, id));
}

bool contains(std::vector<std::uint64_t> const& list, std::uint64_t value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

std::vector<SecureAction> handle_app_event(RelayPort& port, CdpJson message, std::string_view method) {
  RelayState& relay = port.relay;
  std::vector<SecureAction> out;
  CdpJson const* params = message.get("params");
  if (method == "Runtime.executionContextCreated") {
    sample_first_event(port, relay.context_event_sampled, method);
    CdpJson const* context = params != nullptr ? params->get("context") : nullptr;
    auto const id = CdpJson::opt_as_u64(context != nullptr ? context->get("id") : nullptr);
    if (!id) return out;
    if (relay.execution_contexts.size() >= kMaxCachedContexts && !relay.execution_contexts.contains(*id)) return out;
    relay.execution_contexts.insert_or_assign(*id, std::move(message));
    replay_everyone(port, out);
    DocumentRetry& retry = relay.document_retry;
    if (retry.waiting && retry.nudges < 3) {
      ++retry.nudges;
      for (auto const& [frontend, record] : relay.frontends) {
        out.push_back(to_frontend_action(frontend, cdp_object({{"method", cdp_text("DOM.documentUpdated")}})));
      }
    }
    return out;
  }
  if (method == "Runtime.consoleAPICalled") {
    sample_first_event(port, relay.console_event_sampled, method);
    relay.console_seq = saturating_sum(relay.console_seq, 1);
    std::uint64_t const size = message.compact_size();
    if (size > kMaxConsoleBytes) return out;
    while (!relay.console_entries.empty() && (relay.console_entries.size() >= kMaxConsoleEntries ||
                                              relay.console_bytes + size > kMaxConsoleBytes)) {
      relay.console_bytes -= relay.console_entries.front().size;
      relay.console_entries.pop_front();
    }
    ConsoleEntry entry;
    entry.context_id = CdpJson::opt_as_u64(params != nullptr ? params->get("executionContextId") : nullptr);
    entry.seq = relay.console_seq;
    entry.size = size;
    entry.message = std::move(message);
    relay.console_entries.push_back(std::move(entry));
    relay.console_bytes += size;
    replay_everyone(port, out);
    return out;
  }
  if (method == "DOM.documentUpdated") {
    relay.document_updates = saturating_sum(relay.document_updates, 1);
    replay_everyone(port, out);
    return out;
  }
  if (method == "Runtime.executionContextsCleared") {
    relay.context_event_sampled = false;
    relay.console_event_sampled = false;
    relay.execution_contexts.clear();
    relay.console_entries.clear();
    relay.console_bytes = 0;
    for (auto& [id, record] : relay.frontends) {
      record.replayed_contexts.clear();
      record.console_cursor = relay.console_seq;
      record.context_replay_sampled = false;
      record.console_replay_sampled = false;
      record.console_replayed = 0;
    }
  } else if (method == "Runtime.executionContextDestroyed") {
    if (auto const id = CdpJson::opt_as_u64(params != nullptr ? params->get("executionContextId") : nullptr)) {
      relay.execution_contexts.erase(*id);
      std::erase_if(relay.console_entries, [&](ConsoleEntry const& entry) { return entry.context_id == id; });
      relay.console_bytes = 0;
      for (auto const& entry : relay.console_entries) relay.console_bytes += entry.size;
      for (auto& [frontend, record] : relay.frontends) std::erase(record.replayed_contexts, *id);
    }
  }
  if (CdpJson* members = message.get_mut("params")) {
    if (rewrite_dom_event(relay.panel, method, *members) == DomEventVerdict::drop) return out;
  }
  params = message.get("params");
  for (auto const& [id, record] : relay.frontends) out.push_back(to_frontend_action(id, message));
  if (method == "DOM.setChildNodes" && params != nullptr) {
    auto const parent = CdpJson::opt_as_u64(params->get("parentId"));
    CdpArray const* nodes = CdpJson::as_array(params->get("nodes"));
    if (parent && *parent != 0 && nodes != nullptr) {
      CdpJson const update =
          cdp_object({{"method", cdp_text("DOM.childNodeCountUpdated")},
                      {"params", cdp_object({{"nodeId", cdp_number(*parent)}, {"childNodeCount", cdp_number(nodes->size())}})}});
      for (auto const& [id, record] : relay.frontends) out.push_back(to_frontend_action(id, update));
    }
  }
  return out;
}

std::vector<SecureAction> replay_for_frontend(RelayPort& port, std::uint64_t frontend_id) {
  RelayState& relay = port.relay;
  std::vector<SecureAction> out;
  auto const at = relay.frontends.find(frontend_id);
  if (at == relay.frontends.end()) return out;
  RelayFrontend& record = at->second;
  if (record.replay_hold || !record.deferred.empty()) return out;
  if (record.runtime_enabled) {
    std::uint64_t contexts = 0;
    for (auto const& [id, message] : relay.execution_contexts) {
      if (contains(record.replayed_contexts, id)) continue;
      out.push_back(to_frontend_action(frontend_id, message));
      record.replayed_contexts.push_back(id);
      ++contexts;
    }
    record.replay_truncated = false;
    std::uint64_t sent = 0;
    std::uint64_t bytes = 0;
    for (auto const& entry : relay.console_entries) {
      if (entry.seq <= record.console_cursor) continue;
      if (entry.context_id && !contains(record.replayed_contexts, *entry.context_id)) break;
      if (sent >= kReplayBatchMessages || (sent > 0 && bytes + entry.size > kReplayBatchBytes)) {
        record.replay_truncated = true;
        break;
      }
      out.push_back(to_frontend_action(frontend_id, entry.message));
      record.console_cursor = entry.seq;
      ++sent;
      bytes += entry.size;
    }
    if (port.timing.enabled() && contexts > 0 && !record.context_replay_sampled) {
      record.context_replay_sampled = true;
      port.timing.record("cdp.replay.first-context", frontend_ids(frontend_id),
                            cdp_object({{"contexts", cdp_number(contexts)}}));
    }
    if (port.timing.enabled() && sent > 0) {
      record.console_replayed = saturating_sum(record.console_replayed, sent);
      if (!record.console_replay_sampled) {
        record.console_replay_sampled = true;
        port.timing.record("cdp.replay.first-console", frontend_ids(frontend_id),
                              cdp_object({{"consoleCount", cdp_number(sent)}}));
      }
    }
  }
  if (record.dom_enabled && record.document_updates_seen < relay.document_updates) {
    record.document_updates_seen = relay.document_updates;
    out.push_back(to_frontend_action(frontend_id, cdp_object({{"method", cdp_text("DOM.documentUpdated")}})));
  }
  return out;
}

std::vector<SecureAction> release_replay_hold(RelayPort& port, std::uint64_t frontend_id,
                                              std::uint64_t wire_id) {
  auto const at = port.relay.frontends.find(frontend_id);
  if (at == port.relay.frontends.end() || at->second.replay_hold != wire_id) return {};
  at->second.replay_hold.reset();
  bool const unpaused = at->second.deferred.empty();
  auto out = replay_for_frontend(port, frontend_id);
  if (unpaused) record_replay_release(port, frontend_id, "released");
  return out;
}

void record_replay_release(RelayPort& port, std::uint64_t frontend_id, std::string_view reason) {
  auto const at = port.relay.frontends.find(frontend_id);
  if (at == port.relay.frontends.end() || !at->second.hold_started) return;
  RelayFrontend& record = at->second;
  auto const started = *record.hold_started;
  record.hold_started.reset();
  CdpJson fields = cdp_object({{"reason", cdp_text(reason)},
                               {"contexts", cdp_number(record.replayed_contexts.size())},
                               {"consoleCount", cdp_number(record.console_replayed)}});
  record.console_replayed = 0;
  port.timing.record_with_duration("cdp.replay.release", frontend_ids(frontend_id), std::move(fields), started);
}

}  // namespace remote_debug_core
