// The desktop client registry: every window of the desktop front end
// registers here as a client (owner or guest), names itself with its token
// on later requests, and reads the events queued for it on one event stream.
// The registry also holds the view table (views attached by owners) and the
// channel bindings of guests.
//
// Everything runs on the daemon's one state thread; the entry points assert
// it in debug builds. `registration` is an asynchronous lock held for a whole
// registration or revocation decision. The `clients`, `senders`, `views` and
// `channels` maps and a client's queue are plain members: nothing suspends
// while they are read or changed.
//
// Lock order (it matters again if a map ever becomes an asynchronous lock):
// `registration` first; then at most one of `clients`, `senders`, `views` at
// a time, except that `view_channels` holds `clients` while it takes
// `channels`, and `detach_view` holds `registration` while it takes `views`.
// Within one client, its queue is taken before its byte count. No lock is
// held while events are delivered or resources are released.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/async_lock.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"
#include "platform/net/sse.hpp"
#include "platform/state_thread.hpp"
#include "platform/string_hash.hpp"
#include "workspace/protocol/records.hpp"

namespace workspace::host {

enum class ClientRole { owner, guest };
platform::Result<ClientRole> tag_invoke(platform::json::decode_tag<ClientRole>, boost::json::value const& value);

//! The body of a registration, as decoded (range faults are the decoder's;
//! zero values and token rules are the registry's).
struct ClientRegistration {
  std::string client_token;
  std::string host_instance_id;
  std::uint32_t sender_id = 0;
  std::uint32_t owner_id = 0;
  ClientRole role = ClientRole::owner;
  std::uint64_t generation = 0;
  std::optional<std::string> owner_client_token;
  std::optional<std::string> view_id;
  friend bool operator==(ClientRegistration const&, ClientRegistration const&) = default;
};
platform::Result<ClientRegistration> tag_invoke(platform::json::decode_tag<ClientRegistration>,
                                                boost::json::value const& value);

struct ClientRevocation {
  std::string client_token;
  std::string host_instance_id;
  std::uint64_t generation = 0;
};
platform::Result<ClientRevocation> tag_invoke(platform::json::decode_tag<ClientRevocation>,
                                              boost::json::value const& value);

// ---------------------------------------------------------------------------
// Views

enum class ViewKind { toolbar, simulator, devtools };
std::string_view to_string(ViewKind kind);
//! toolbar -> compiler, simulator -> simulator, devtools -> devToolsLocal.
protocol::ResourceKind resource_kind_of(ViewKind kind);

//! One attached view.
struct ViewRecord {
  std::string client_token;
  //! Random version-4 UUID chosen at attach.
  std::string view_id;
  ViewKind kind = ViewKind::simulator;
  protocol::RuntimeIdentity identity;
  //! DevTools views: the debug target's name.
  std::optional<std::string> debug_target;
  //! {} until the attach commits.
  boost::json::value bootstrap = boost::json::object{};
  //! Cancelled when the record leaves the table.
  std::shared_ptr<platform::Latch> cancel = std::make_shared<platform::Latch>();
  //! Every committed or replaced bootstrap adds 1, stopping at the largest value.
  std::uint64_t revision = 0;
  //! The view's event pump runs; set when one starts, cleared when it ends,
  //! so that a re-attach can tell a view whose pump ended.
  bool pump_running = false;
};

//! Same client, identity, kind and debug target.
bool same_view(ViewRecord const& a, ViewRecord const& b);

//! The daemon's one table of attached views: project id -> resource kind of
//! the view kind -> view id -> record. Removals drop inner maps that become
//! empty and cancel the removed records' tokens.
class ViewTable {
 public:
  //! View attach inserts. A record with the same view id is replaced.
  void insert(ViewRecord record);
  std::optional<ViewRecord> find_same(ViewRecord const& view) const;
  ViewRecord* find(std::string_view view_id);
  //! The record with `view`'s id under `view`'s own project and kind: the
  //! lookup of event delivery, which runs for every event and view.
  ViewRecord const* find_placed(ViewRecord const& view) const;
  std::optional<ViewRecord> by_id(std::string_view view_id) const;
  //! The client's simulator view of `identity`.
  std::optional<ViewRecord> simulator_view(std::string_view client_token,
                                           protocol::RuntimeIdentity const& identity) const;
  std::vector<ViewRecord> bound_to(std::vector<std::string> const& tokens) const;
  //! Copies of every view of the project (the table is unchanged).
  std::vector<ViewRecord> of_project(std::string_view project_id) const;
  //! Copies of the project's views of `kinds` that `keep` accepts, in table
  //! order: the lookup of event routing, which copies only the matches.
  std::vector<ViewRecord> of_project_matching(std::string_view project_id, std::initializer_list<ViewKind> kinds,
                                              std::function<bool(ViewRecord const&)> const& keep) const;
  //! Copies of every view attached to exactly `identity` (all five members
  //! equal: a view of an older epoch is not one of them), in table order.
  std::vector<ViewRecord> views_of_runtime(protocol::RuntimeIdentity const& identity) const;
  //! The client tokens of the "simulator" views attached to `identity`.
  std::vector<std::string> simulator_clients_of_runtime(protocol::RuntimeIdentity const& identity) const;
  std::vector<ViewRecord> remove_bound(std::string_view client_token);
  std::optional<ViewRecord> remove(std::string_view view_id);
  //! Takes out every view of the project whose identity is not `keep`.
  std::vector<ViewRecord> remove_other_identities(std::string_view project_id, protocol::RuntimeIdentity const& keep);
  std::size_t size() const;

 private:
  using ByView = std::map<std::string, ViewRecord, std::less<>>;
  using ByKind = std::map<protocol::ResourceKind, ByView>;
  std::map<std::string, ByKind, std::less<>> projects_;
};

// ---------------------------------------------------------------------------
// Clients

//! One event for a window; written with its members in this order.
struct ClientEvent {
  std::string target;
  std::string id;
  std::string event;
  boost::json::value data;
};

inline constexpr std::size_t kMaxEventTarget = 64;
inline constexpr std::size_t kMaxEventId = 256;
inline constexpr std::size_t kMaxEventName = 128;
inline constexpr std::size_t kMaxEventBytes = 8'388'608;
inline constexpr std::size_t kMaxQueuedEvents = 256;
inline constexpr std::size_t kMaxQueuedBytes = 8'388'608;

//! Work started for a client registers here; all of it is cancelled when the
//! client closes.
struct ClientScope {
  platform::Latch root;
  std::map<std::uint64_t, std::shared_ptr<platform::Latch>> children;
  std::uint64_t next_child = 0;
};

//! One event stream of a client (one per subject): `stop` asks its
//! forwarder to end, `finished` is set once it has.
struct WorkspaceStreamEntry {
  platform::Latch stop;
  platform::Latch finished;
};

//! The subject of a client's event stream: a project's workspace events
//! (no module), or the events of one module of a project.
struct SubscriptionKey {
  std::string project_id;
  std::string module;
  friend auto operator<=>(SubscriptionKey const&, SubscriptionKey const&) = default;
};

struct DesktopClient {
  explicit DesktopClient(ClientRegistration r) : registration(std::move(r)) {}
  ClientRegistration registration;
  ClientScope scope;
  platform::Latch cancel;
  //! Serialised events waiting for the stream, and their total size.
  std::deque<std::string> queue;
  std::size_t queued_bytes = 0;
  //! Raised after each push and once when the client closes.
  platform::WakeAllNotifier wake;
  std::uint64_t stream_epoch = 0;
  bool stream_attached = false;
  //! Events were dropped since the stream last looked.
  bool lagged = false;
  //! Set once, never cleared.
  bool closed = false;
  //! The client's event streams (workspace and module events) by subject.
  std::map<SubscriptionKey, std::shared_ptr<WorkspaceStreamEntry>> workspace_streams;

  bool is_owner() const { return registration.role == ClientRole::owner; }
  //! Marks the client closed, cancels its tokens and wakes its stream.
  void shut();
};

//! A guest's channel: made by the channel commands, read here.
struct ChannelBinding {
  std::string client_token;
  std::string view_id;
  protocol::RuntimeIdentity identity;
  std::string channel_id;
};

//! The last registration seen from one sender id; outlives its client.
struct SenderRecord {
  std::string client_token;
  ClientRegistration registration;
  std::uint64_t generation = 0;
  bool revoked = false;
};

//! What a revoked or replaced client held, for the release procedures.
struct DetachedClientResources {
  //! The client's own token first, then its guests'.
  std::vector<std::string> tokens;
  std::vector<ViewRecord> views;
  std::vector<std::string> channel_ids;
  bool empty() const { return tokens.empty() && views.empty() && channel_ids.empty(); }
};

struct RegisterOutcome {
  //! False: an identical live registration; nothing happened.
  bool changed = true;
  //! What a replaced client of the same sender held.
  std::optional<DetachedClientResources> replaced;
};

// Codes of the registry's decisions (every one answered 409 by the routes).
inline constexpr std::string_view kInvalidClientRegistration = "invalid_client_registration";
inline constexpr std::string_view kGuestOwnerRequired = "guest_owner_required";
inline constexpr std::string_view kGuestViewRequired = "guest_view_required";
inline constexpr std::string_view kGuestOwnerNotFound = "guest_owner_not_found";
inline constexpr std::string_view kGuestViewNotOwned = "guest_view_not_owned";
inline constexpr std::string_view kStaleClientGeneration = "stale_client_generation";
inline constexpr std::string_view kClientRegistrationRevoked = "client_registration_revoked";
inline constexpr std::string_view kClientGenerationConflict = "client_generation_conflict";
inline constexpr std::string_view kClientNotFound = "client_not_found";
// Codes of the event queue and stream.
inline constexpr std::string_view kClientNotRegistered = "workspace_client_not_registered";
inline constexpr std::string_view kInvalidViewEvent = "invalid_view_event";
inline constexpr std::string_view kViewEventTooLarge = "view_event_too_large";
inline constexpr std::string_view kStreamExists = "view_event_stream_exists";

//! 16 to 256 bytes, each 0x21 to 0x7E.
bool is_valid_client_token(std::string_view token);

//! The frame of the lag notice.
inline constexpr std::string_view kLagNoticeFrame =
    "data: {\"message\":\"state_unknown\",\"reason\":\"event_lagged\",\"type\":\"connection.error\"}\n\n";

//! The compact JSON of an event, members in declared order.
std::string serialize_client_event(ClientEvent const& event);

class DesktopClients {
 public:
  DesktopClients() = default;
  DesktopClients(DesktopClients const&) = delete;
  DesktopClients& operator=(DesktopClients const&) = delete;

  //! Decides a registration (the instance id is checked by the route).
  boost::asio::awaitable<platform::Result<RegisterOutcome>> register_client(ClientRegistration r);
  //! Revokes a client; a repeated revocation with the same generation
  //! answers empty resources.
  boost::asio::awaitable<platform::Result<DetachedClientResources>> revoke(std::string token,
                                                                          std::optional<std::uint64_t> generation);
  //! The live client of a token; a guest only while its owner (same owner
  //! id) and its view still hold.
  std::shared_ptr<DesktopClient> resolve_client(std::string_view token) const;
  //! Nothing for an open owner; 400 "workspace_client_not_registered" when
  //! the token resolves to no client, 403 "workspace_owner_required" for a
  //! guest.
  platform::Result<void> require_workspace_owner(std::string_view token) const;
  //! The view table's `views_of_runtime`.
  std::vector<ViewRecord> views_of_runtime(protocol::RuntimeIdentity const& identity) const;
  DetachedClientResources collect_resources(std::string const& token) const;
  //! Closes the client, its guests first when it is an owner.
  void close(std::string const& token);
  void close_one(std::string const& token);
  //! Guests of an owner living in one view, as (token, generation).
  std::vector<std::pair<std::string, std::uint64_t>> guests_of_view(std::string_view owner_token,
                                                                    std::string_view view_id) const;
  std::vector<std::string> view_channels(std::string_view token, std::string_view view_id) const;
  //! Removes the view when it is bound to the token; the removed record.
  boost::asio::awaitable<std::optional<ViewRecord>> detach_view(std::string token, std::string view_id);
  std::optional<ViewRecord> view_by_id(std::string_view view_id) const;
  //! An owner's own view, or a guest's own view of its owner.
  std::optional<ViewRecord> view_for_client(std::string_view token, std::string_view view_id) const;

  //! Binds a guest's channel under the `registration` lock, after looking
  //! the guest's view up again there (a binding with the same channel id is
  //! replaced); false, with nothing bound, when the view is no longer the
  //! client's.
  boost::asio::awaitable<bool> bind_channel(ChannelBinding binding);
  //! The binding of the channel when it names `token`.
  std::optional<ChannelBinding> channel_binding_for_client(std::string_view channel_id, std::string_view token) const;
  //! Removes the binding of the channel when it names `token`.
  void unbind_channel(std::string_view channel_id, std::string_view token);

  //! Queues an event for the client's stream. Codes: kClientNotRegistered,
  //! kInvalidViewEvent, kViewEventTooLarge. Overflow empties the queue, flags
  //! the lag and drops events until the stream has read the flag; the push
  //! succeeds in that case too.
  platform::Result<void> push_client_event(std::string_view token, std::string_view target, std::string_view id,
                                           std::string_view event, boost::json::value data);

  //! Opens the client's event stream: 403 kClientNotRegistered, 409
  //! kStreamExists, or the response whose producer runs on `executor`.
  platform::Result<platform::net::Response> open_event_stream(boost::asio::any_io_executor executor,
                                                              std::string_view token,
                                                              platform::net::EventStreamOptions options);

  //! Closes every client (the daemon's shutdown): every stream ends.
  void close_all();

  ViewTable& views() { return *views_; }
  std::shared_ptr<ViewTable> const& view_table() const { return views_; }
  std::map<std::string, ChannelBinding>& channels() { return channels_; }
  std::size_t client_count() const { return clients_.size(); }
  SenderRecord const* sender(std::uint32_t sender_id) const;

 private:
  platform::StateThreadCheck on_state_thread_;
  platform::AsyncMutex registration_;
  platform::StringMap<std::shared_ptr<DesktopClient>> clients_;
  std::unordered_map<std::uint32_t, SenderRecord> senders_;
  std::shared_ptr<ViewTable> views_ = std::make_shared<ViewTable>();
  std::map<std::string, ChannelBinding> channels_;
};

//! Feeds one client's event stream until the client closes or the stream ends.
boost::asio::awaitable<void> run_client_event_stream(std::shared_ptr<DesktopClient> client, std::uint64_t epoch,
                                                     platform::net::EventSender sender);

}  // namespace workspace::host
