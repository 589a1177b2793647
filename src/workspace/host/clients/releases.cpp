#include "workspace/host/clients/releases.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value_from.hpp>

#include <set>
#include <utility>

#include "platform/json.hpp"
#include "platform/race.hpp"
#include "workspace/core/registry.hpp"
#include "workspace/host/devtools/devtools_leases.hpp"
#include "workspace/host/daemon/host.hpp"
#include "workspace/host/clients/views.hpp"

namespace workspace::host {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

std::string preview_key(protocol::RuntimeIdentity const& identity) {
  return "preview:" + protocol::execution_scope_key(identity);
}

//! Takes the jobs that `pick` selects out of every project's record.
template <class Pick>
std::vector<std::shared_ptr<core::ToolbarJob>> take_jobs(HostState& host, Pick pick) {
  std::vector<std::shared_ptr<core::ToolbarJob>> taken;
  for (auto const& record : toolbars::list_all(host)) {
    for (auto it = record->jobs.begin(); it != record->jobs.end();) {
      if (pick(*it->second)) {
        taken.push_back(std::move(it->second));
        it = record->jobs.erase(it);
      } else {
        ++it;
      }
    }
  }
  return taken;
}

//! Cancels each job, cancels its build once, and drops its preview.
asio::awaitable<void> release_jobs(std::shared_ptr<HostState> host,
                                   std::vector<std::shared_ptr<core::ToolbarJob>> jobs) {
  for (auto const& job : jobs) {
    job->cancel.cancel();
    {
      auto held = co_await job->build_id_lock.lock();
      if (job->build_id) (void)co_await toolbars::cancel_toolbar_build(host, job, *job->build_id);
    }
    if (auto state = host->workspaces->registered_state(job->identity.project_id)) {
      state->toolbars->previews.erase(preview_key(job->identity));
    }
  }
}

void notify_view(DesktopClients& clients, ViewRecord const& view, std::string_view first_event) {
  // A built object: members in byte order, the identity's too (rendered
  // into the object as a JSON value).
  json::object data;
  data["identity"] = platform::json::sorted(json::value_from(view.identity));
  data["viewId"] = view.view_id;
  json::value value(std::move(data));
  // A client that is gone is no failure here.
  (void)clients.push_client_event(view.client_token, "view", view.view_id, first_event, value);
  (void)clients.push_client_event(view.client_token, "toolbar", view.view_id, "WorkspaceViewsClosed",
                                  std::move(value));
}

//! The channels of a released client or view; until channels exist the
//! registry finds none.
void remove_channels(HostState& host, std::vector<std::string> const& ids) {
  for (auto const& id : ids) host.channels.remove_channel(id);
}

}  // namespace

std::vector<std::shared_ptr<core::Toolbars>> toolbars::list_all(HostState& host) {
  std::vector<std::shared_ptr<core::Toolbars>> out;
  if (!host.workspaces) return out;
  for (auto const& [id, state] : host.workspaces->registered_states()) out.push_back(state->toolbars);
  return out;
}

std::shared_ptr<core::Toolbars> toolbars::for_project(HostState& host, std::string const& project_id) {
  return host.workspaces->get_or_create(project_id)->toolbars;
}

asio::awaitable<void> toolbars::release_view(std::shared_ptr<HostState> host, std::string client_token,
                                             std::string view_id) {
  // 1.
  co_await release_view_auth(host, client_token, view_id);
  // 2. Waiting toolbar calls keep no table: nothing to abandon.
  // 3.
  auto view = host->desktop_clients.view_by_id(view_id);
  if (view && view->client_token == client_token) {
    if (auto state = host->workspaces->registered_state(view->identity.project_id)) {
      state->toolbars->previews.erase(preview_key(view->identity));
    }
  }
  // 4.
  auto jobs = take_jobs(*host, [&](core::ToolbarJob const& job) {
    return job.client_token == client_token && job.view_id == view_id;
  });
  co_await release_jobs(host, std::move(jobs));
}

asio::awaitable<void> toolbars::release_client(std::shared_ptr<HostState> host, std::string client_token) {
  // 1. The token's account sessions and bindings are forgotten here, not
  // ended at Main: the login there is the user's, and a window that reloads
  // (a replacement) or closes must not end it.
  for (auto const& record : list_all(*host)) {
    std::erase_if(record->auth_sessions, [&](auto const& entry) { return entry.second.client_token == client_token; });
    std::erase_if(record->auth_bindings, [&](auto const& entry) { return entry.first.first == client_token; });
    std::erase_if(record->previews, [&](auto const& entry) { return entry.second.client_token == client_token; });
  }
  // 2.
  auto jobs = take_jobs(*host, [&](core::ToolbarJob const& job) { return job.client_token == client_token; });
  co_await release_jobs(host, std::move(jobs));
}

std::shared_ptr<core::Toolbars> toolbars::find_auth_session(HostState& host, std::string_view session_id) {
  std::string const key(session_id);
  for (auto& record : list_all(host)) {
    if (record && record->auth_sessions.contains(key)) return record;
  }
  return nullptr;
}

asio::awaitable<ApiResult<json::value>> toolbars::release_auth_session(std::shared_ptr<HostState> host,
                                                                      std::string client_token,
                                                                      std::string session_id) {
  // 1.
  auto record = find_auth_session(*host, session_id);
  if (!record) co_return api_refusal("auth_session_not_found");
  auto found = record->auth_sessions.find(session_id);
  if (found == record->auth_sessions.end() || found->second.client_token != client_token) {
    co_return api_refusal("auth_session_not_found");
  }
  // 2.
  core::PendingRelease const pending{client_token, core::kAuthReleaseOp, session_id};
  record->queue_release(pending);
  // 3.
  record->auth_sessions.erase(found);
  // 4.
  std::erase_if(record->auth_bindings, [&](auto const& entry) {
    return entry.second->auth_bound && entry.second->session_id == session_id;
  });
  // 5.
  co_await flush_releases(host, record);
  // 6. Still pending: a later flush of the project sends it again.
  if (record->is_release_pending(pending)) co_return api_refusal(kMainViewRequestFailed);
  co_return json::value(json::object{{"released", true}});
}

asio::awaitable<void> toolbars::release_view_auth(std::shared_ptr<HostState> host, std::string client_token,
                                                  std::string view_id) {
  for (auto const& record : list_all(*host)) {
    auto found = record->auth_bindings.find({client_token, view_id});
    if (found == record->auth_bindings.end()) continue;
    auto binding = std::move(found->second);
    record->auth_bindings.erase(found);
    if (!binding->auth_bound || !binding->session_id) continue;
    (void)co_await release_auth_session(host, client_token, *binding->session_id);
  }
}

namespace {

asio::awaitable<void> run_build_cancel(std::shared_ptr<HostState> host, std::shared_ptr<core::ToolbarJob> job,
                                       std::string build_id) {
  auto cell = job->cancel_outcome;
  std::optional<std::string> outcome;
  if (!host->runtime_method) {
    // Until runtime method calls exist, no runtime can be asked.
    outcome = "node_unavailable";
  } else {
    json::array params;
    params.emplace_back(json::object{{"buildId", build_id}});
    auto answer = co_await host->runtime_method(protocol::execution_scope_key(job->identity), "production.cancel",
                                                std::move(params), std::chrono::seconds(120));
    if (!answer) {
      outcome = answer.error().code;
    } else if (auto const* object = answer->if_object()) {
      if (auto const* error = object->if_contains("error"); error != nullptr && error->is_string()) {
        outcome = std::string(error->get_string());
      }
    }
  }
  cell->outcome = std::move(outcome);
  cell->done.set();
}

}  // namespace

asio::awaitable<std::optional<std::string>> toolbars::cancel_toolbar_build(std::shared_ptr<HostState> host,
                                                                           std::shared_ptr<core::ToolbarJob> job,
                                                                           std::string build_id) {
  auto cell = job->cancel_outcome;
  if (!cell->started) {
    cell->started = true;
    // Carried to its end even when this caller goes away.
    asio::co_spawn(co_await asio::this_coro::executor, run_build_cancel(host, job, std::move(build_id)),
                   asio::detached);
  }
  co_await cell->done.wait();
  co_return cell->outcome.value_or(std::nullopt);
}

namespace {

struct FlushJoin {
  std::size_t left = 0;
  platform::Latch done;
};

asio::awaitable<void> send_pending_release(std::shared_ptr<HostState> host, std::shared_ptr<core::Toolbars> record,
                                           core::PendingRelease key) {
  json::array args{json::value(key.id)};
  auto const limit = host->view_timings.release_timeout;
  auto clock = host->clock;
  std::optional<ApiResult<json::value>> answered;
  auto requesting =
      platform::result_into(request_main_view(*host, std::move(args), key.client_token, key.op), answered);
  auto expired = clock->wait_for(limit);
  auto const won = co_await platform::race(std::move(requesting), std::move(expired));
  if (won != 0) co_return;
  auto const& answer = *answered;
  if (!answer) co_return;
  auto const* object = answer->if_object();
  if (object == nullptr) co_return;
  auto const* released = object->if_contains("released");
  if (released != nullptr && released->is_bool() && released->get_bool()) record->pending_releases.erase(key);
}

}  // namespace

asio::awaitable<void> toolbars::flush_releases(std::shared_ptr<HostState> host, std::shared_ptr<core::Toolbars> record) {
  auto flushing = co_await record->release_flush_lock.lock();
  std::vector<core::PendingRelease> copied(record->pending_releases.begin(), record->pending_releases.end());
  if (copied.empty()) co_return;
  auto join = std::make_shared<FlushJoin>();
  join->left = copied.size();
  auto executor = co_await asio::this_coro::executor;
  for (auto& key : copied) {
    asio::co_spawn(executor, send_pending_release(host, record, std::move(key)), [join](std::exception_ptr) {
      if (--join->left == 0) join->done.set();
    });
  }
  co_await join->done.wait();
}

asio::awaitable<void> toolbars::release_runtime_sessions(std::shared_ptr<HostState> host,
                                                         protocol::RuntimeIdentity identity, bool skip_desktop_release) {
  if (!host->workspaces) co_return;
  auto const key = protocol::execution_scope_key(identity);
  // 1. Only a registered state can hold anything of the runtime.
  auto state = host->workspaces->registered_state(identity.project_id);
  // 2.
  for (auto const& view : host->desktop_clients.views_of_runtime(identity)) {
    co_await release_view_auth(host, view.client_token, view.view_id);
  }
  if (state) {
    auto const& record = state->toolbars;
    // 3. The entry stays until its fingerprint task removes it.
    if (auto found = record->fingerprint_stops.find(key); found != record->fingerprint_stops.end()) {
      found->second.stop->store(true);
    }
    // 4.
    record->previews.erase(preview_key(identity));
  }
  // 5.
  auto jobs = take_jobs(*host, [&](core::ToolbarJob const& job) { return job.identity == identity; });
  co_await release_jobs(host, std::move(jobs));
  // 6.
  for (auto& view : host->desktop_clients.views_of_runtime(identity)) {
    co_await close_runtime_view(host, std::move(view), skip_desktop_release);
  }
}

asio::awaitable<void> close_runtime_view(std::shared_ptr<HostState> host, ViewRecord view, bool skip_desktop_release) {
  // 1-2. The access is given back before the event goes out.
  bool disconnected = false;
  {
    auto access = co_await host->workspaces->workspace_for_project(view.identity.project_id);
    auto const& runtimes = access.engine().runtimes;
    auto found = runtimes.find(protocol::execution_scope_key(view.identity));
    disconnected = found != runtimes.end() && found->second.identity == view.identity &&
                   found->second.phase == protocol::ResourcePhase::unknown;
  }
  if (disconnected) {
    notify_view_disconnected(host->desktop_clients, view);
  } else {
    notify_view_closed(host->desktop_clients, view);
  }
  // 3.
  (void)co_await release_view(host, std::move(view), skip_desktop_release);
}

std::size_t devtools::release_view_leases(HostState& host, std::string const& scope_key, std::string const& view_id) {
  return DevToolsLeases::release_view(host, scope_key, view_id);
}

asio::awaitable<void> release_detached_resources(std::shared_ptr<HostState> host, DetachedClientResources resources) {
  // 1.
  remove_channels(*host, resources.channel_ids);
  // 2.
  for (auto const& view : resources.views) {
    co_await toolbars::release_view(host, view.client_token, view.view_id);
    devtools::release_view_leases(*host, protocol::execution_scope_key(view.identity), view.view_id);
  }
  // 3.
  for (auto const& token : resources.tokens) co_await toolbars::release_client(host, token);
}

asio::awaitable<void> release_view_guests(std::shared_ptr<HostState> host, std::string token, std::string view_id) {
  // A failed revocation (the guest moved on meanwhile) is ignored. A
  // revocation takes the guest's channel bindings with it and hands the
  // channel ids back: they are removed with the view's own.
  std::vector<std::string> channel_ids;
  for (auto const& [guest, generation] : host->desktop_clients.guests_of_view(token, view_id)) {
    co_await toolbars::release_client(host, guest);
    auto revoked = co_await host->desktop_clients.revoke(guest, generation);
    if (revoked) channel_ids.insert(channel_ids.end(), revoked->channel_ids.begin(), revoked->channel_ids.end());
  }
  for (auto& id : host->desktop_clients.view_channels(token, view_id)) channel_ids.push_back(std::move(id));
  remove_channels(*host, channel_ids);
}

asio::awaitable<bool> release_view(std::shared_ptr<HostState> host, ViewRecord view, bool skip_desktop_release) {
  auto const& project_id = view.identity.project_id;
  core::PendingRelease const pending{view.client_token, core::kDesktopReleaseOp, view.view_id};
  // 1-2. The surface is released only while the project still is what the
  // view showed.
  std::shared_ptr<core::Toolbars> remembered;
  {
    auto access = co_await host->workspaces->workspace_for_project(project_id);
    if (!skip_desktop_release) {
      auto resolved = access.engine().resolve_project(project_id);
      if (resolved && resolved->checkout_id == view.identity.checkout_id &&
          resolved->canonical_root == view.identity.canonical_root) {
        remembered = access.state()->toolbars;
        remembered->queue_release(pending);
      }
    }
  }
  // 3.
  co_await toolbars::release_view(host, view.client_token, view.view_id);
  // 4.
  DevToolsLeases::release_view_of(*host, view.identity, view.view_id);
  // 5-6.
  co_await release_view_guests(host, view.client_token, view.view_id);
  // 7.
  (void)co_await host->desktop_clients.detach_view(view.client_token, view.view_id);
  // 8.
  if (!remembered) co_return skip_desktop_release;
  // 9.
  co_await toolbars::flush_releases(host, remembered);
  co_return !remembered->is_release_pending(pending);
}

void notify_view_closed(DesktopClients& clients, ViewRecord const& view) {
  notify_view(clients, view, "WorkspaceViewsClosed");
}

void notify_view_disconnected(DesktopClients& clients, ViewRecord const& view) {
  notify_view(clients, view, "WorkspaceViewsDisconnected");
}

}  // namespace workspace::host
