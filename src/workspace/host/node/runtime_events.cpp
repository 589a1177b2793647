#include "workspace/host/node/runtime_events.hpp"

#include <utility>
#include <vector>

#include "workspace/core/compiler_log.hpp"
#include "workspace/core/registry.hpp"
#include "workspace/host/common/host_handle.hpp"
#include "workspace/host/clients/clients_host.hpp"
#include "workspace/host/common/host_core.hpp"
#include "workspace/host/common/json_members.hpp"
#include "workspace/host/clients/releases.hpp"
#include "workspace/host/node/runtime_cleanup.hpp"

namespace workspace::host {

namespace asio = boost::asio;
namespace json = boost::json;
using platform::Result;
using protocol::ResourcePhase;

namespace {

std::unexpected<platform::Error> fail(std::string_view code) { return std::unexpected(core::core_error(code)); }

//! The compiler runtime of `key` when it has exactly `identity`.
core::RuntimeRecord* compiler_of(core::Engine& engine, std::string const& key,
                                 protocol::RuntimeIdentity const& identity) {
  auto found = engine.runtimes.find(key);
  if (found == engine.runtimes.end() || !(found->second.identity == identity)) return nullptr;
  return &found->second;
}

//! Starts (or joins) the runtime's clean-up and waits for it; its result
//! goes nowhere, as the cleanup reports it itself.
asio::awaitable<void> clean_up(std::shared_ptr<HostState> host, protocol::RuntimeIdentity identity) {
  auto receiver = co_await run_runtime_cleanup(host, std::move(identity));
  (void)co_await wait_runtime_cleanup_result(std::move(receiver));
}

//! Step 1: "compiler.log.truncated" and "compiler.log.error" only move the
//! compiler log of the run; they are not published.
asio::awaitable<Result<void>> apply_log_message(std::shared_ptr<HostState> host, protocol::NodeEvent event,
                                                core::CompilerLogEvent kind) {
  auto const key = protocol::execution_scope_key(event.identity);
  auto access = co_await part_of<HostCore>(*host).workspaces->workspace_for_project(event.identity.project_id);
  auto const* record = compiler_of(access.engine(), key, event.identity);
  if (record == nullptr || record->phase == ResourcePhase::stopped) co_return fail(core::kOwnerConflictCode);
  auto const* data = member(event.payload, "data");
  if (core::apply_compiler_log_event(*access.state()->compiler_log, kind, key, data ? *data : json::value())) {
    part_of<HostCore>(*host).workspaces->change_notifier()->notify_all();
  }
  co_return Result<void>{};
}

//! Step 9 for a new "ready": the views of the project bound to another
//! identity leave the view table. Simulator, toolbar and DevTools views all
//! carry the identity of the compiler runtime they were attached to (the
//! simulator runtime is the compiler runtime record: only compiler runtimes
//! are started), so every view of an older or other run goes, and views of
//! other projects stay.
asio::awaitable<void> detach_other_views(std::shared_ptr<HostState> host, protocol::RuntimeIdentity identity) {
  auto taken =
      part_of<ClientsHost>(*host).desktop_clients.views().remove_other_identities(identity.project_id, identity);
  for (auto& view : taken) {
    bool lost = false;
    {
      auto access = co_await part_of<HostCore>(*host).workspaces->workspace_for_project(view.identity.project_id);
      auto const* record =
          compiler_of(access.engine(), protocol::execution_scope_key(view.identity), view.identity);
      lost = record != nullptr && record->phase == ResourcePhase::unknown;
    }
    if (lost) {
      notify_view_disconnected(part_of<ClientsHost>(*host).desktop_clients, view);
    } else {
      notify_view_closed(part_of<ClientsHost>(*host).desktop_clients, view);
    }
    (void)co_await release_view(host, std::move(view), false);
  }
}

}  // namespace

asio::awaitable<void> handle_lost_event_stream(std::shared_ptr<HostState> host, std::string project_id,
                                               protocol::RuntimeIdentity identity, core::StreamFailure failure) {
  auto access = co_await part_of<HostCore>(*host).workspaces->workspace_for_project(project_id);
  auto marked = core::mark_event_stream_lost(access.engine(), identity, failure);
  access.release();
  if (!marked || marked->marked == core::LostStream::Marked::nothing) co_return;
  if (marked->runtime_owned) {
    co_await clean_up(host, std::move(identity));
  } else {
    co_await toolbars::release_runtime_sessions(host, identity);
  }
}

asio::awaitable<Result<void>> apply_compiler_event(std::shared_ptr<HostState> host, protocol::NodeEvent event) {
  auto const& kind = event.type;
  auto const& identity = event.identity;
  auto const key = protocol::execution_scope_key(identity);
  // 1.
  if (kind == "message") {
    auto const* name = member(event.payload, "eventName");
    if (name != nullptr && *name == json::value("compiler.log.truncated")) {
      co_return co_await apply_log_message(host, std::move(event), core::CompilerLogEvent::truncated);
    }
    if (name != nullptr && *name == json::value("compiler.log.error")) {
      co_return co_await apply_log_message(host, std::move(event), core::CompilerLogEvent::error);
    }
  }
  auto access = co_await part_of<HostCore>(*host).workspaces->workspace_for_project(identity.project_id);
  auto& engine = access.engine();
  // 2. The run's report moves a resetting log on.
  if (kind == "started" || kind == "failed" || kind == "exited") {
    auto const* record = compiler_of(engine, key, identity);
    if (record != nullptr && record->phase != ResourcePhase::stopped &&
        core::apply_compiler_log_event(*access.state()->compiler_log, core::CompilerLogEvent::runtime_reported, key,
                                       json::value())) {
      part_of<HostCore>(*host).workspaces->change_notifier()->notify_all();
    }
  }
  // 3.
  if (engine.plugin_runtimes.contains(key)) {
    bool const was_live = core::plugin_generation_live(engine, identity);
    auto applied = engine.apply_plugin_event(event);
    bool const ended = was_live && !core::plugin_generation_live(engine, identity);
    access.release();
    // An exit or failure ends the plugin's generation: what was bound to it goes.
    if (ended) co_await clean_up(host, identity);
    co_return applied;
  }
  // 4.
  bool const runtime_owned = compiler_of(engine, key, identity) != nullptr;
  if (auto refused = core::admit_node_event(engine, event)) co_return fail(*refused);
  // 5. Admission found the record with this identity.
  auto& record = engine.runtimes.at(key);
  auto open = engine.node_executions.find(event.request_id);
  bool const answers_stop = open != engine.node_executions.end() && open->second.kind == "compile.stop";
  if (auto changed = core::change_compiler_record(record, event, answers_stop); !changed) co_return changed;
  if (kind == "exited") engine.scope_requests.erase(key);
  // 6.
  if (auto owner = engine.node_owner_for_compiler(identity.project_id, key); !owner) {
    co_return std::unexpected(std::move(owner.error()));
  }
  // 7.
  auto published = engine.publish_runtime_event(identity.project_id, std::string(core::compiler_event_name(kind)),
                                                 core::runtime_event_body(record, event));
  if (!published) co_return published;
  engine.rebuild_stop_key_set();
  // 8.
  auto const phase = record.phase;
  bool const ended = phase == ResourcePhase::stopped || phase == ResourcePhase::failed || phase == ResourcePhase::unknown;
  bool const cleanup = runtime_owned && (kind == "exited" || phase == ResourcePhase::failed ||
                                         phase == ResourcePhase::unknown);
  access.release();
  if (cleanup) co_await clean_up(host, identity);
  // 9.
  if (phase == ResourcePhase::ready && kind == "ready") {
    co_await detach_other_views(host, identity);
  } else if (ended && !cleanup) {
    co_await toolbars::release_runtime_sessions(host, identity);
  }
  co_return Result<void>{};
}

}  // namespace workspace::host
