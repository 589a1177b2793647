#include "workspace/host/debug_road/view_notices.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <deque>
#include <string>
#include <utility>

#include "workspace/core/registry.hpp"
#include "workspace/host/clients/desktop_clients.hpp"
#include "workspace/host/clients/clients_host.hpp"

namespace workspace::host {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

struct ViewNotice {
  std::string name;
  json::array args;
};

struct NoticeQueue {
  std::deque<ViewNotice> waiting;
  bool pumping = false;
};

//! The notice goes only while the workspace's runtime of the scope is the
//! session's and alive.
asio::awaitable<bool> runtime_is_live(std::shared_ptr<ClientsHost> host, protocol::RuntimeIdentity identity) {
  if (!host->workspaces || !host->workspaces->registered_state(identity.project_id)) co_return false;
  auto access = co_await host->workspaces->workspace_for_project(identity.project_id);
  auto const& runtimes = access.engine().runtimes;
  auto const found = runtimes.find(protocol::execution_scope_key(identity));
  if (found == runtimes.end() || found->second.identity != identity) co_return false;
  auto const phase = found->second.phase;
  co_return phase != protocol::ResourcePhase::stopping && phase != protocol::ResourcePhase::stopped;
}

void hand_over(ClientsHost& host, protocol::RuntimeIdentity const& identity, ViewNotice const& notice) {
  auto const event = "debug." + notice.name;
  for (auto const& view : host.desktop_clients.views_of_runtime(identity)) {
    if (!view_takes_notice(to_string(view.kind), view.identity, identity)) continue;
    if (view.cancel->is_set()) continue;
    // A client that is gone refuses the event; the next view is served.
    (void)host.desktop_clients.push_client_event(view.client_token, "view", view.view_id, event,
                                                 json::value(notice.args));
  }
}

asio::awaitable<void> pump_notices(std::weak_ptr<ClientsHost> weak, protocol::RuntimeIdentity identity,
                                   std::shared_ptr<NoticeQueue> queue) {
  while (!queue->waiting.empty()) {
    auto notice = std::move(queue->waiting.front());
    queue->waiting.pop_front();
    auto host = weak.lock();
    if (!host) break;
    bool const live = co_await runtime_is_live(host, identity);
    if (live) hand_over(*host, identity, notice);
  }
  queue->pumping = false;
}

}  // namespace

bool view_takes_notice(std::string_view kind, protocol::RuntimeIdentity const& identity,
                       protocol::RuntimeIdentity const& session_identity) {
  return (kind == "simulator" || kind == "toolbar") && identity == session_identity;
}

remote_debug::ViewNotifier make_view_notifier(std::weak_ptr<ClientsHost> host, protocol::RuntimeIdentity identity,
                                              asio::any_io_executor executor) {
  auto queue = std::make_shared<NoticeQueue>();
  return [host = std::move(host), identity = std::move(identity), queue, executor](std::string_view name,
                                                                                   json::array args) {
    auto const strong = host.lock();
    if (!strong || queue->waiting.size() >= kViewNoticeBacklog) return;
    queue->waiting.push_back(ViewNotice{std::string(name), std::move(args)});
    if (queue->pumping) return;
    queue->pumping = true;
    asio::co_spawn(executor, pump_notices(host, identity, queue), asio::detached);
  };
}

}  // namespace workspace::host
