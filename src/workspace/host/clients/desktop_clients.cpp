#include "workspace/host/clients/desktop_clients.hpp"
#include "platform/race.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <array>
#include <limits>
#include <set>

namespace workspace::host {

namespace asio = boost::asio;
namespace json = boost::json;
namespace net = platform::net;

namespace {

constexpr std::array<std::string_view, 2> kRoleNames = {"owner", "guest"};

unsigned const kConflict = 409;

}  // namespace

platform::Result<ClientRole> tag_invoke(platform::json::decode_tag<ClientRole>, json::value const& value) {
  auto index = platform::json::decode_name(value, kRoleNames);
  if (!index) return platform::fail(std::move(index.error()));
  return static_cast<ClientRole>(*index);
}

platform::Result<ClientRegistration> tag_invoke(platform::json::decode_tag<ClientRegistration>,
                                                json::value const& value) {
  ClientRegistration out;
  platform::json::ObjectReader reader(value, "ClientRegistration");
  reader.required("clientToken", out.client_token)
      .required("hostInstanceId", out.host_instance_id)
      .required("senderId", out.sender_id)
      .required("ownerId", out.owner_id)
      .required("role", out.role)
      .required("generation", out.generation)
      .optional("ownerClientToken", out.owner_client_token)
      .optional("viewId", out.view_id);
  return reader.finish(std::move(out));
}

platform::Result<ClientRevocation> tag_invoke(platform::json::decode_tag<ClientRevocation>, json::value const& value) {
  ClientRevocation out;
  platform::json::ObjectReader reader(value, "ClientRevocation");
  reader.required("clientToken", out.client_token)
      .required("hostInstanceId", out.host_instance_id)
      .required("generation", out.generation);
  return reader.finish(std::move(out));
}

// ---------------------------------------------------------------------------
// Views

std::string_view to_string(ViewKind kind) {
  switch (kind) {
    case ViewKind::toolbar:
      return "toolbar";
    case ViewKind::simulator:
      return "simulator";
    case ViewKind::devtools:
      return "devtools";
  }
  return "simulator";
}

protocol::ResourceKind resource_kind_of(ViewKind kind) {
  switch (kind) {
    case ViewKind::toolbar:
      return protocol::ResourceKind::compiler;
    case ViewKind::simulator:
      return protocol::ResourceKind::simulator;
    case ViewKind::devtools:
      return protocol::ResourceKind::devToolsLocal;
  }
  return protocol::ResourceKind::simulator;
}

bool same_view(ViewRecord const& a, ViewRecord const& b) {
  return a.client_token == b.client_token && a.identity == b.identity && a.kind == b.kind &&
         a.debug_target == b.debug_target;
}

void ViewTable::insert(ViewRecord record) {
  auto& by_view = projects_[record.identity.project_id][resource_kind_of(record.kind)];
  auto id = record.view_id;
  by_view.insert_or_assign(std::move(id), std::move(record));
}

std::optional<ViewRecord> ViewTable::find_same(ViewRecord const& view) const {
  auto project = projects_.find(view.identity.project_id);
  if (project == projects_.end()) return std::nullopt;
  auto kind = project->second.find(resource_kind_of(view.kind));
  if (kind == project->second.end()) return std::nullopt;
  for (auto const& [id, record] : kind->second) {
    if (same_view(record, view)) return record;
  }
  return std::nullopt;
}

ViewRecord* ViewTable::find(std::string_view view_id) {
  for (auto& [project, kinds] : projects_) {
    for (auto& [kind, views] : kinds) {
      auto found = views.find(view_id);
      if (found != views.end()) return &found->second;
    }
  }
  return nullptr;
}

ViewRecord const* ViewTable::find_placed(ViewRecord const& view) const {
  auto project = projects_.find(view.identity.project_id);
  if (project == projects_.end()) return nullptr;
  auto kind = project->second.find(resource_kind_of(view.kind));
  if (kind == project->second.end()) return nullptr;
  auto found = kind->second.find(view.view_id);
  return found == kind->second.end() ? nullptr : &found->second;
}

std::optional<ViewRecord> ViewTable::by_id(std::string_view view_id) const {
  auto* found = const_cast<ViewTable*>(this)->find(view_id);
  if (found == nullptr) return std::nullopt;
  return *found;
}

std::optional<ViewRecord> ViewTable::simulator_view(std::string_view client_token,
                                                    protocol::RuntimeIdentity const& identity) const {
  auto project = projects_.find(identity.project_id);
  if (project == projects_.end()) return std::nullopt;
  auto kind = project->second.find(protocol::ResourceKind::simulator);
  if (kind == project->second.end()) return std::nullopt;
  for (auto const& [id, record] : kind->second) {
    if (record.client_token == client_token && record.identity == identity) return record;
  }
  return std::nullopt;
}

std::vector<ViewRecord> ViewTable::bound_to(std::vector<std::string> const& tokens) const {
  std::vector<ViewRecord> out;
  for (auto const& [project, kinds] : projects_) {
    for (auto const& [kind, views] : kinds) {
      for (auto const& [id, record] : views) {
        if (std::find(tokens.begin(), tokens.end(), record.client_token) != tokens.end()) out.push_back(record);
      }
    }
  }
  return out;
}

std::vector<ViewRecord> ViewTable::of_project(std::string_view project_id) const {
  std::vector<ViewRecord> out;
  auto found = projects_.find(project_id);
  if (found == projects_.end()) return out;
  for (auto const& [kind, views] : found->second) {
    for (auto const& [id, record] : views) out.push_back(record);
  }
  return out;
}

std::vector<ViewRecord> ViewTable::views_of_runtime(protocol::RuntimeIdentity const& identity) const {
  std::vector<ViewRecord> out;
  auto found = projects_.find(identity.project_id);
  if (found == projects_.end()) return out;
  for (auto const& [kind, views] : found->second) {
    for (auto const& [id, record] : views) {
      if (record.identity == identity) out.push_back(record);
    }
  }
  return out;
}

std::vector<std::string> ViewTable::simulator_clients_of_runtime(protocol::RuntimeIdentity const& identity) const {
  std::vector<std::string> out;
  for (auto const& view : views_of_runtime(identity)) {
    if (view.kind == ViewKind::simulator) out.push_back(view.client_token);
  }
  return out;
}

std::vector<ViewRecord> ViewTable::of_project_matching(std::string_view project_id,
                                                       std::initializer_list<ViewKind> kinds,
                                                       std::function<bool(ViewRecord const&)> const& keep) const {
  std::vector<ViewRecord> out;
  auto found = projects_.find(project_id);
  if (found == projects_.end()) return out;
  for (auto const& [kind, views] : found->second) {
    for (auto const& [id, record] : views) {
      bool const wanted = std::find(kinds.begin(), kinds.end(), record.kind) != kinds.end();
      if (wanted && keep(record)) out.push_back(record);
    }
  }
  return out;
}

std::vector<ViewRecord> ViewTable::remove_bound(std::string_view client_token) {
  std::vector<ViewRecord> out;
  for (auto project = projects_.begin(); project != projects_.end();) {
    auto& kinds = project->second;
    for (auto kind = kinds.begin(); kind != kinds.end();) {
      auto& views = kind->second;
      for (auto view = views.begin(); view != views.end();) {
        if (view->second.client_token == client_token) {
          out.push_back(std::move(view->second));
          view = views.erase(view);
        } else {
          ++view;
        }
      }
      kind = views.empty() ? kinds.erase(kind) : std::next(kind);
    }
    project = kinds.empty() ? projects_.erase(project) : std::next(project);
  }
  for (auto const& record : out) record.cancel->set();
  return out;
}

std::vector<ViewRecord> ViewTable::remove_other_identities(std::string_view project_id,
                                                           protocol::RuntimeIdentity const& keep) {
  std::vector<ViewRecord> out;
  auto project = projects_.find(project_id);
  if (project == projects_.end()) return out;
  auto& kinds = project->second;
  for (auto kind = kinds.begin(); kind != kinds.end();) {
    auto& views = kind->second;
    for (auto view = views.begin(); view != views.end();) {
      if (!(view->second.identity == keep)) {
        out.push_back(std::move(view->second));
        view = views.erase(view);
      } else {
        ++view;
      }
    }
    kind = views.empty() ? kinds.erase(kind) : std::next(kind);
  }
  if (kinds.empty()) projects_.erase(project);
  for (auto const& record : out) record.cancel->set();
  return out;
}

std::optional<ViewRecord> ViewTable::remove(std::string_view view_id) {
  for (auto project = projects_.begin(); project != projects_.end(); ++project) {
    auto& kinds = project->second;
    for (auto kind = kinds.begin(); kind != kinds.end(); ++kind) {
      auto& views = kind->second;
      auto found = views.find(view_id);
      if (found == views.end()) continue;
      ViewRecord record = std::move(found->second);
      views.erase(found);
      if (views.empty()) kinds.erase(kind);
      if (kinds.empty()) projects_.erase(project);
      record.cancel->set();
      return record;
    }
  }
  return std::nullopt;
}

std::size_t ViewTable::size() const {
  std::size_t n = 0;
  for (auto const& [project, kinds] : projects_) {
    for (auto const& [kind, views] : kinds) n += views.size();
  }
  return n;
}

// ---------------------------------------------------------------------------
// Clients

void DesktopClient::shut() {
  closed = true;
  cancel.set();
  scope.root.set();
  for (auto const& [id, child] : scope.children) child->set();
  for (auto const& [project, entry] : workspace_streams) entry->stop.set();
  wake.notify_all();
}

bool is_valid_client_token(std::string_view token) {
  if (token.size() < 16 || token.size() > 256) return false;
  return std::all_of(token.begin(), token.end(), [](char c) {
    auto const byte = static_cast<unsigned char>(c);
    return byte >= 0x21 && byte <= 0x7E;
  });
}

std::string serialize_client_event(ClientEvent const& event) {
  json::object object;
  object["target"] = event.target;
  object["id"] = event.id;
  object["event"] = event.event;
  object["data"] = event.data;
  return platform::json::write(object);
}

namespace {

platform::Error conflict(std::string_view code) { return platform::Error{std::string(code), kConflict, {}}; }

}  // namespace

asio::awaitable<platform::Result<RegisterOutcome>> DesktopClients::register_client(ClientRegistration r) {
  on_state_thread_();
  // 1.
  auto held = co_await registration_.lock();
  // 2-3.
  if (!is_valid_client_token(r.client_token) || r.sender_id == 0 || r.owner_id == 0 || r.generation == 0) {
    co_return platform::fail(conflict(kInvalidClientRegistration));
  }
  if (r.role == ClientRole::owner) {
    if (r.owner_client_token) co_return platform::fail(conflict(kInvalidClientRegistration));
  } else {
    if (!r.owner_client_token) co_return platform::fail(conflict(kGuestOwnerRequired));
    if (!r.view_id) co_return platform::fail(conflict(kGuestViewRequired));
    auto owner = clients_.find(*r.owner_client_token);
    if (owner == clients_.end() || owner->second->closed || !owner->second->is_owner() ||
        owner->second->registration.owner_id != r.owner_id) {
      co_return platform::fail(conflict(kGuestOwnerNotFound));
    }
    auto view = views_->by_id(*r.view_id);
    if (!view || view->client_token != *r.owner_client_token) co_return platform::fail(conflict(kGuestViewNotOwned));
  }
  // 4.
  RegisterOutcome outcome;
  auto record = senders_.find(r.sender_id);
  if (record != senders_.end()) {
    auto const& seen = record->second;
    if (seen.generation > r.generation) co_return platform::fail(conflict(kStaleClientGeneration));
    if (seen.generation == r.generation) {
      bool const identical = r == seen.registration && r.client_token == seen.client_token;
      if (!identical) co_return platform::fail(conflict(kClientGenerationConflict));
      if (seen.revoked) co_return platform::fail(conflict(kClientRegistrationRevoked));
      if (clients_.contains(r.client_token)) {
        outcome.changed = false;
        co_return outcome;
      }
    }
    // 5.
    auto const old_token = seen.client_token;
    outcome.replaced = collect_resources(old_token);
    close(old_token);
  }
  // 6.
  senders_[r.sender_id] = SenderRecord{r.client_token, r, r.generation, false};
  // 7. A live client of another sender that held this token is displaced:
  // it must not keep a stream open that no event reaches any more.
  auto client = std::make_shared<DesktopClient>(r);
  auto existing = clients_.find(r.client_token);
  if (existing != clients_.end()) {
    existing->second->shut();
    existing->second = std::move(client);
  } else {
    clients_.emplace(r.client_token, std::move(client));
  }
  co_return outcome;
}

asio::awaitable<platform::Result<DetachedClientResources>> DesktopClients::revoke(
    std::string token, std::optional<std::uint64_t> generation) {
  on_state_thread_();
  auto held = co_await registration_.lock();
  auto found = clients_.find(token);
  if (found != clients_.end()) {
    auto client = found->second;
    if (generation && *generation != client->registration.generation) {
      co_return platform::fail(conflict(kStaleClientGeneration));
    }
    auto resources = collect_resources(token);
    auto sender = senders_.find(client->registration.sender_id);
    if (sender != senders_.end() && sender->second.client_token == token) sender->second.revoked = true;
    close(token);
    co_return resources;
  }
  for (auto const& [id, record] : senders_) {
    if (record.client_token != token) continue;
    if (generation && *generation == record.generation && record.revoked) co_return DetachedClientResources{};
    co_return platform::fail(conflict(kStaleClientGeneration));
  }
  co_return platform::fail(conflict(kClientNotFound));
}

std::shared_ptr<DesktopClient> DesktopClients::resolve_client(std::string_view token) const {
  on_state_thread_();
  auto found = clients_.find(token);
  if (found == clients_.end() || found->second->closed) return nullptr;
  auto const& client = found->second;
  if (client->is_owner()) return client;
  auto const& r = client->registration;
  if (!r.owner_client_token || !r.view_id) return nullptr;
  auto owner = clients_.find(*r.owner_client_token);
  if (owner == clients_.end() || owner->second->closed || !owner->second->is_owner() ||
      owner->second->registration.owner_id != r.owner_id) {
    return nullptr;
  }
  auto view = views_->by_id(*r.view_id);
  if (!view || view->client_token != *r.owner_client_token) return nullptr;
  return client;
}

platform::Result<void> DesktopClients::require_workspace_owner(std::string_view token) const {
  auto client = resolve_client(token);
  if (!client) return platform::fail(std::string(kClientNotRegistered), 400);
  if (!client->is_owner()) return platform::fail("workspace_owner_required", 403);
  return {};
}

std::vector<ViewRecord> DesktopClients::views_of_runtime(protocol::RuntimeIdentity const& identity) const {
  on_state_thread_();
  return views_->views_of_runtime(identity);
}

DetachedClientResources DesktopClients::collect_resources(std::string const& token) const {
  on_state_thread_();
  DetachedClientResources out;
  // 1.
  out.tokens.push_back(token);
  auto found = clients_.find(token);
  if (found != clients_.end() && found->second->is_owner()) {
    for (auto const& [other, client] : clients_) {
      if (!client->is_owner() && client->registration.owner_client_token == token) out.tokens.push_back(other);
    }
  }
  // 2.
  out.views = views_->bound_to(out.tokens);
  std::set<std::string> view_ids;
  for (auto const& view : out.views) view_ids.insert(view.view_id);
  // 3.
  for (auto const& [id, binding] : channels_) {
    bool const by_token = std::find(out.tokens.begin(), out.tokens.end(), binding.client_token) != out.tokens.end();
    if (by_token || view_ids.contains(binding.view_id)) out.channel_ids.push_back(id);
  }
  return out;
}

void DesktopClients::close(std::string const& token) {
  on_state_thread_();
  auto found = clients_.find(token);
  if (found == clients_.end()) return;
  if (found->second->is_owner()) {
    std::vector<std::string> guests;
    for (auto const& [other, client] : clients_) {
      if (!client->is_owner() && client->registration.owner_client_token == token) guests.push_back(other);
    }
    for (auto const& guest : guests) close_one(guest);
  }
  close_one(token);
}

void DesktopClients::close_one(std::string const& token) {
  on_state_thread_();
  // 1.
  auto found = clients_.find(token);
  if (found == clients_.end()) return;
  auto client = found->second;
  // 2.
  client->shut();
  // 3.
  auto sender = senders_.find(client->registration.sender_id);
  if (sender != senders_.end() && sender->second.client_token == token) sender->second.revoked = true;
  // 4.
  auto again = clients_.find(token);
  if (again != clients_.end() && again->second == client) clients_.erase(again);
  // 5.
  views_->remove_bound(token);
  // 6.
  std::erase_if(channels_, [&](auto const& entry) { return entry.second.client_token == token; });
}

std::vector<std::pair<std::string, std::uint64_t>> DesktopClients::guests_of_view(std::string_view owner_token,
                                                                                  std::string_view view_id) const {
  on_state_thread_();
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (auto const& [token, client] : clients_) {
    auto const& r = client->registration;
    if (r.role == ClientRole::guest && r.owner_client_token == owner_token && r.view_id == view_id) {
      out.emplace_back(token, r.generation);
    }
  }
  return out;
}

std::vector<std::string> DesktopClients::view_channels(std::string_view token, std::string_view view_id) const {
  on_state_thread_();
  std::vector<std::string> out;
  for (auto const& [id, binding] : channels_) {
    if (binding.view_id != view_id) continue;
    bool held = binding.client_token == token;
    if (!held) {
      auto client = clients_.find(binding.client_token);
      held = client != clients_.end() && client->second->registration.owner_client_token == token;
    }
    if (held) out.push_back(id);
  }
  return out;
}

asio::awaitable<std::optional<ViewRecord>> DesktopClients::detach_view(std::string token, std::string view_id) {
  on_state_thread_();
  auto held = co_await registration_.lock();
  auto view = views_->by_id(view_id);
  if (!view || view->client_token != token) co_return std::nullopt;
  co_return views_->remove(view_id);
}

std::optional<ViewRecord> DesktopClients::view_by_id(std::string_view view_id) const {
  on_state_thread_();
  return views_->by_id(view_id);
}

std::optional<ViewRecord> DesktopClients::view_for_client(std::string_view token, std::string_view view_id) const {
  auto client = resolve_client(token);
  if (!client) return std::nullopt;
  auto view = views_->by_id(view_id);
  if (!view) return std::nullopt;
  auto const& r = client->registration;
  if (client->is_owner()) {
    if (view->client_token == token) return view;
    return std::nullopt;
  }
  if (r.owner_client_token && view->client_token == *r.owner_client_token && r.view_id == view_id) return view;
  return std::nullopt;
}

asio::awaitable<bool> DesktopClients::bind_channel(ChannelBinding binding) {
  on_state_thread_();
  auto held = co_await registration_.lock();
  if (!view_for_client(binding.client_token, binding.view_id)) co_return false;
  auto id = binding.channel_id;
  channels_.insert_or_assign(std::move(id), std::move(binding));
  co_return true;
}

std::optional<ChannelBinding> DesktopClients::channel_binding_for_client(std::string_view channel_id,
                                                                         std::string_view token) const {
  on_state_thread_();
  auto found = channels_.find(std::string(channel_id));
  if (found == channels_.end() || found->second.client_token != token) return std::nullopt;
  return found->second;
}

void DesktopClients::unbind_channel(std::string_view channel_id, std::string_view token) {
  on_state_thread_();
  auto found = channels_.find(std::string(channel_id));
  if (found != channels_.end() && found->second.client_token == token) channels_.erase(found);
}

SenderRecord const* DesktopClients::sender(std::uint32_t sender_id) const {
  auto found = senders_.find(sender_id);
  return found == senders_.end() ? nullptr : &found->second;
}

platform::Result<void> DesktopClients::push_client_event(std::string_view token, std::string_view target,
                                                         std::string_view id, std::string_view event,
                                                         json::value data) {
  on_state_thread_();
  // 1.
  auto client = resolve_client(token);
  if (!client) return platform::fail(std::string(kClientNotRegistered), 403);
  // 2.
  if (target.size() > kMaxEventTarget || id.size() > kMaxEventId || event.size() > kMaxEventName) {
    return platform::fail(std::string(kInvalidViewEvent), 400);
  }
  // 3.
  auto text = serialize_client_event(ClientEvent{std::string(target), std::string(id), std::string(event),
                                                 std::move(data)});
  if (text.size() > kMaxEventBytes) return platform::fail(std::string(kViewEventTooLarge), 400);
  // 4. Overflow drops everything: a stalled window holds bounded memory and
  // learns of the loss from the lag notice.
  if (client->queue.size() >= kMaxQueuedEvents || client->queued_bytes + text.size() > kMaxQueuedBytes) {
    client->lagged = true;
    client->queue.clear();
    client->queued_bytes = 0;
  } else if (!client->lagged) {
    client->queued_bytes += text.size();
    client->queue.push_back(std::move(text));
  }
  // 5.
  client->wake.notify_all();
  return {};
}

platform::Result<net::Response> DesktopClients::open_event_stream(asio::any_io_executor executor,
                                                                  std::string_view token,
                                                                  net::EventStreamOptions options) {
  on_state_thread_();
  auto client = resolve_client(token);
  if (!client) return platform::fail(std::string(kClientNotRegistered), 403);
  if (client->stream_attached) return platform::fail(std::string(kStreamExists), 409);
  client->stream_attached = true;
  auto const epoch = ++client->stream_epoch;
  auto stream = net::event_stream_response(options);
  asio::co_spawn(executor, run_client_event_stream(client, epoch, std::move(stream.sender)), asio::detached);
  return std::move(stream.response);
}

void DesktopClients::close_all() {
  on_state_thread_();
  std::vector<std::string> tokens;
  for (auto const& [token, client] : clients_) tokens.push_back(token);
  for (auto const& token : tokens) close_one(token);
}

namespace {

//! Gives the stream back when the task ends, however it ends, unless a newer
//! stream has attached meanwhile.
struct StreamRelease {
  std::shared_ptr<DesktopClient> client;
  std::uint64_t epoch;
  net::EventSender* sender;
  ~StreamRelease() {
    if (client->stream_epoch == epoch) client->stream_attached = false;
    sender->close();
  }
};

std::shared_ptr<std::string const> const& lag_frame() {
  static auto const frame = std::make_shared<std::string const>(kLagNoticeFrame);
  return frame;
}

}  // namespace

asio::awaitable<void> run_client_event_stream(std::shared_ptr<DesktopClient> client, std::uint64_t epoch,
                                              net::EventSender sender) {
  StreamRelease release{client, epoch, &sender};
  for (;;) {
    std::shared_ptr<std::string const> frame;
    if (client->lagged) {
      client->lagged = false;
      frame = lag_frame();
    } else if (client->closed) {
      break;
    } else if (!client->queue.empty()) {
      auto text = std::move(client->queue.front());
      client->queue.pop_front();
      client->queued_bytes = text.size() > client->queued_bytes ? 0 : client->queued_bytes - text.size();
      frame = net::format_sse_event(net::SseEvent{.event = "view", .id = {}, .data = std::move(text), .retry = {}});
    }
    if (!sender.is_open()) break;
    if (frame) {
      if (!sender.send_frame(std::move(frame))) break;
      // The next event stays in the client's queue until this frame is out.
      bool const written = co_await sender.wait_written();
      if (!written) break;
      continue;
    }
    auto woken = client->wake.wait();
    auto ended = sender.wait_ended();
    (void)co_await platform::race(std::move(woken), std::move(ended));
  }
}

}  // namespace workspace::host
