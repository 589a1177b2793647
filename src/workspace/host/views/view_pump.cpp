#include "workspace/host/views/view_pump.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "platform/race.hpp"
#include "workspace/core/registry.hpp"
#include "workspace/host/common/host_handle.hpp"
#include "workspace/host/views/views_host.hpp"
#include "workspace/host/clients/clients_host.hpp"
#include "workspace/host/common/host_core.hpp"
#include "workspace/host/clients/releases.hpp"
#include "workspace/host/views/view_delivery.hpp"

namespace workspace::host {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

//! One event of a pass: the logged ones and the made "runtime.invalidated".
struct PumpEvent {
  std::uint64_t seq = 0;
  std::string kind;
  json::value payload;
};

struct Pass {
  //! The log cannot serve the view any more (its workspace went, or the
  //! view fell out of the window).
  bool lost = false;
  std::vector<PumpEvent> events;
  std::shared_ptr<core::WorkspaceEventLog> log;
};

bool host_stopping(HostState const& host) {
  return part_of<HostCore>(host).shutting_down || part_of<HostCore>(host).shutdown.stop_requested();
}

//! The batch after `after_seq`, read under the workspace access.
asio::awaitable<Pass> read_batch(std::shared_ptr<HostState> host, std::string project_id, std::uint64_t after_seq) {
  Pass pass;
  auto access = co_await part_of<HostCore>(*host).workspaces->workspace_for_project(project_id);
  auto record = access.engine().find_workspace(project_id);
  // A missing workspace record is a log that can serve nobody: the view is
  // released like one that fell out of the window.
  if (!record) {
    pass.lost = true;
    co_return pass;
  }
  pass.log = access.state()->event_log;
  auto after = pass.log->events_after(after_seq);
  if (!after) {
    pass.lost = true;
    co_return pass;
  }
  pass.events.reserve(after->events.size() + 1);
  for (auto& event : after->events) pass.events.push_back({event.seq, std::move(event.kind), std::move(event.payload)});
  if (after->runtime_changed) {
    json::object payload;
    payload["projectId"] = project_id;
    payload["checkoutId"] = record->checkout_id;
    payload["canonicalRoot"] = record->canonical_root;
    pass.events.push_back({after->runtime_changed_seq, "runtime.invalidated", json::value(std::move(payload))});
  }
  std::stable_sort(pass.events.begin(), pass.events.end(), [](auto const& a, auto const& b) { return a.seq < b.seq; });
  co_return pass;
}

bool same_binding(ViewRecord const& a, ViewRecord const& b) {
  return a.client_token == b.client_token && a.identity == b.identity;
}

void clear_running(std::weak_ptr<HostState> const& weak, std::string const& view_id) {
  auto host = weak.lock();
  if (!host) return;
  if (auto* record = part_of<ClientsHost>(*host).desktop_clients.views().find(view_id)) record->pump_running = false;
}

}  // namespace

bool start_view_event_pump(std::shared_ptr<HostState> const& host, asio::any_io_executor executor,
                           std::string view_id, std::uint64_t after_seq) {
  auto* record = part_of<ClientsHost>(*host).desktop_clients.views().find(view_id);
  if (record == nullptr || record->pump_running) return false;
  record->pump_running = true;
  asio::co_spawn(std::move(executor), run_view_event_pump(host, std::move(view_id), after_seq), asio::detached);
  return true;
}

asio::awaitable<void> run_view_event_pump(std::weak_ptr<HostState> weak, std::string view_id, std::uint64_t after_seq) {
  for (;;) {
    std::shared_ptr<core::WorkspaceEventLog> log;
    std::shared_ptr<platform::Clock> clock;
    {
      auto host = weak.lock();
      if (!host || host_stopping(*host)) break;
      auto view = part_of<ClientsHost>(*host).desktop_clients.view_by_id(view_id);
      if (!view) break;
      auto project_id = view->identity.project_id;
      auto pass = co_await read_batch(host, std::move(project_id), after_seq);
      if (pass.lost) {
        notify_view_disconnected(part_of<ClientsHost>(*host).desktop_clients, *view);
        auto released = *view;
        (void)co_await release_view(host, std::move(released), false);
        break;
      }
      bool ended = false;
      for (auto const& event : pass.events) {
        after_seq = event.seq;
        auto current = part_of<ClientsHost>(*host).desktop_clients.view_by_id(view_id);
        if (!current || !same_binding(*current, *view) || host_stopping(*host)) {
          ended = true;
          break;
        }
        if (!co_await deliver_view_event(part_of<ViewsHost>(host), *current, event.kind, event.payload, true)) {
          ended = true;
          break;
        }
      }
      if (ended) break;
      if (!pass.events.empty()) continue;
      log = std::move(pass.log);
      clock = part_of<HostCore>(*host).clock;
    }
    // The host is not held while the pump sleeps; the shutdown wakes
    // every log's followers.
    auto woken = log->notifier.wait();
    auto polled = clock->wait_for(kViewPumpPoll);
    (void)co_await platform::race(std::move(woken), std::move(polled));
  }
  clear_running(weak, view_id);
}

}  // namespace workspace::host
