#include "workspace/host/streams/event_stream_route.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "platform/error_json.hpp"
#include "platform/net/extract.hpp"
#include "platform/race.hpp"
#include "workspace/core/registry.hpp"
#include "workspace/host/streams/compiler_sse.hpp"
#include "workspace/host/clients/desktop_clients.hpp"
#include "workspace/host/streams/streams_host.hpp"
#include "workspace/host/clients/views.hpp"

namespace workspace::host {

namespace asio = boost::asio;
namespace net = platform::net;
namespace json = boost::json;

namespace {

constexpr std::chrono::seconds kKeepAlive{10};
constexpr std::string_view kKeepAliveFrame = ":\n\n";

struct EventsQuery {
  std::optional<std::uint64_t> after_seq;
};

platform::Result<EventsQuery> tag_invoke(net::query_tag<EventsQuery>, net::QueryReader& reader) {
  EventsQuery out;
  reader.optional("afterSeq", out.after_seq);
  return reader.finish(std::move(out));
}

net::Response table_response(std::string_view code) {
  auto const error = protocol::error_for_code(code);
  return net::json_response(error.status, protocol::error_body(error));
}

std::shared_ptr<std::string const> event_frame(std::string const& type, std::uint64_t seq,
                                               std::string const& instance_id, std::string const& project_id,
                                               json::value payload) {
  json::object data;
  data["instanceId"] = instance_id;
  data["projectId"] = project_id;
  data["seq"] = seq;
  data["type"] = type;
  data["payload"] = std::move(payload);
  return net::format_sse_event(
      net::SseEvent{.event = type, .id = std::to_string(seq), .data = json::serialize(data), .retry = {}});
}

json::value snapshot_payload(protocol::Snapshot const& record) { return sorted_members(json::value_from(record)); }

//! Ends the stream and frees the client's slot however the forwarder ends.
struct WorkspaceStreamRelease {
  std::shared_ptr<DesktopClient> client;
  std::string project_id;
  std::shared_ptr<WorkspaceStreamEntry> entry;
  net::EventSender* sender;
  ~WorkspaceStreamRelease() {
    sender->close();
    release_workspace_stream(*client, project_id, entry);
  }
};

//! The project's workspace record; with `head`, also the log's head, read
//! under the same lock.
asio::awaitable<std::optional<protocol::Snapshot>> current_record(std::shared_ptr<core::WorkspaceState> state,
                                                                  std::string project_id,
                                                                  std::uint64_t* head = nullptr) {
  auto guard = co_await state->engine_mutex.lock();
  auto record = state->engine.find_workspace(project_id);
  if (!record) co_return std::nullopt;
  if (head != nullptr) *head = state->event_log->highest_seq();
  co_return std::move(*record);
}

std::int64_t sse_time_ms() {
  auto const since = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

//! One frame of a round, with the logged event it came from (none for made events).
struct PendingFrame {
  std::uint64_t seq = 0;
  std::shared_ptr<std::string const> frame;
  core::LoggedEvent const* logged = nullptr;
};

//! `opening`: the route's snapshot when the first replay is the opening's
//! (a position given by the window), which a failed first replay sends.
asio::awaitable<void> forward_events(std::function<bool()> host_stopping, std::shared_ptr<core::WorkspaceState> state,
                                     std::shared_ptr<DesktopClient> client,
                                     std::shared_ptr<WorkspaceStreamEntry> entry, net::EventSender sender,
                                     std::string project_id, std::uint64_t position,
                                     std::shared_ptr<CompilerSseLog> sse_log,
                                     std::optional<protocol::Snapshot> opening = std::nullopt) {
  WorkspaceStreamRelease release{client, project_id, entry, &sender};
  auto const log = state->event_log;
  auto const ended = [&] {
    return entry->stop.is_set() || state->cancellation.is_set() || host_stopping() || !sender.is_open();
  };
  for (;;) {
    if (ended()) break;
    auto after = log->events_after(position);
    std::vector<PendingFrame> frames;
    // A runtime change whose record cannot be read fails the replay as a
    // window that fell behind does: the change is never dropped unseen.
    bool replayed = after.has_value();
    if (after) {
      for (auto const& event : after->events) {
        frames.push_back({event.seq,
                          event_frame(event.kind, event.seq, event.instance_id, event.project_id, event.payload),
                          &event});
      }
      if (after->runtime_changed) {
        auto record = co_await current_record(state, project_id);
        if (record) {
          json::object payload;
          payload["canonicalRoot"] = record->canonical_root;
          payload["checkoutId"] = record->checkout_id;
          payload["projectId"] = project_id;
          auto const seq = after->runtime_changed_seq;
          frames.push_back({seq, event_frame("runtime.invalidated", seq, record->instance_id, project_id,
                                             json::value(std::move(payload)))});
        } else {
          replayed = false;
          frames.clear();
        }
      }
      std::stable_sort(frames.begin(), frames.end(), [](auto const& a, auto const& b) { return a.seq < b.seq; });
    }
    if (!replayed) {
      if (opening) {
        // The opening's replay failed: the stream opens with the route's
        // snapshot at the head.
        auto const head = log->highest_seq();
        frames.push_back({head, event_frame("snapshot_required", head, opening->instance_id, project_id,
                                            snapshot_payload(*opening))});
      } else {
        // The window moved past this stream (or the head went back, or the
        // record went): a new record, or the end when there is none. The
        // head is read with the record, not before the wait for its lock:
        // events logged meanwhile are in the record, and the stream must
        // go on after them rather than replay them on top of it.
        std::uint64_t head = 0;
        auto record = co_await current_record(state, project_id, &head);
        if (!record) break;
        frames.push_back({head, event_frame("snapshot_required", head, record->instance_id, project_id,
                                            snapshot_payload(*record))});
      }
    }
    opening.reset();
    bool stop = false;
    for (auto& [seq, frame, logged] : frames) {
      if (ended() || !sender.send_frame(std::move(frame))) {
        stop = true;
        break;
      }
      if (logged != nullptr) {
        if (auto line = compiler_sse_line(*logged, sse_time_ms())) write_compiler_sse_line(sse_log.get(), *line);
      }
      // The log is read again only after this frame is out.
      bool const written = co_await sender.wait_written();
      if (!written) {
        stop = true;
        break;
      }
      position = std::max(position, seq);
    }
    if (stop) break;
    if (!frames.empty()) {
      if (!replayed) position = frames.front().seq;
      continue;
    }
    auto logged = log->notifier.wait();
    auto replaced = entry->stop.wait();
    auto mutating = state->cancellation.wait();
    auto ended = sender.wait_ended();
    (void)co_await platform::race(std::move(logged), std::move(replaced), std::move(mutating), std::move(ended));
  }
}

asio::awaitable<net::Response> handle_workspace_events(std::shared_ptr<StreamsHost> host, net::Request& request) {
  std::string project_id(request.path_param("id").value_or(""));
  auto query = net::query<EventsQuery>(request);
  if (!query) co_return net::rejection(query.error());
  auto access = co_await host->workspaces->workspace_for_project(project_id);
  auto record = access.engine().resolve_project(access.project_id());
  auto state = access.state();
  access.release();
  if (!record) co_return table_response(record.error().code);
  auto token = read_workspace_client_header(request);
  if (!token) co_return code_response(token.error().code, token.error().status);
  auto client = host->desktop_clients.resolve_client(*token);
  if (!client || !client->is_owner() || client->closed) co_return code_response(kClientNotRegistered, 403);
  auto entry = std::make_shared<WorkspaceStreamEntry>();
  bool const subscribed = co_await subscribe_workspace_stream(client, project_id, entry);
  if (!subscribed) co_return code_response(kClientNotRegistered, 403);
  auto const& log = state->event_log;
  std::uint64_t position = record->seq;
  auto const snapshot = build_workspace_snapshot(*host, *record);
  std::shared_ptr<std::string const> first;
  // The opening's replay runs in the forwarder; a failure there sends this
  // snapshot.
  std::optional<protocol::Snapshot> opening;
  if (query->after_seq) {
    position = *query->after_seq;
    if (!log->events_after(position)) {
      auto const head = log->highest_seq();
      if (position > head) {
        release_workspace_stream(*client, project_id, entry);
        co_return table_response("snapshot_required");
      }
      // The position fell out of the window: the stream opens with a new
      // snapshot at the head and goes on from there.
      first = event_frame("snapshot_required", head, snapshot.instance_id, project_id, snapshot_payload(snapshot));
      position = head;
    } else {
      opening = snapshot;
    }
  } else {
    first = event_frame("snapshot", record->seq, record->instance_id, project_id, snapshot_payload(snapshot));
  }
  net::EventStreamOptions options;
  options.keep_alive = kKeepAlive;
  options.keep_alive_frame = kKeepAliveFrame;
  options.clock = host->event_stream_clock;
  auto stream = net::event_stream_response(options);
  if (first) stream.sender.send_frame(std::move(first));
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor,
                 forward_events(host_stopping_probe(host), std::move(state), std::move(client), std::move(entry),
                                std::move(stream.sender), std::move(project_id), position,
                                host->fixed.compiler_sse_log, std::move(opening)),
                 asio::detached);
  co_return std::move(stream.response);
}

asio::awaitable<net::Response> stopping() {
  auto const error = protocol::error_for_code("host_stopping");
  co_return net::json_response(error.status, protocol::error_body(error));
}

}  // namespace

net::Response code_response(std::string_view code, unsigned status) {
  return net::json_response(status, platform::workspace_error_body(code));
}

std::function<bool()> host_stopping_probe(std::weak_ptr<StreamsHost> host) {
  return [host = std::move(host)] {
    auto locked = host.lock();
    return !locked || locked->shutting_down;
  };
}

json::value sorted_members(json::value const& value) {
  if (auto const* object = value.if_object()) {
    std::vector<std::pair<std::string_view, json::value const*>> members;
    for (auto const& member : *object) members.emplace_back(member.key(), &member.value());
    std::sort(members.begin(), members.end(), [](auto const& a, auto const& b) { return a.first < b.first; });
    json::object out;
    for (auto const& [key, member] : members) out[key] = sorted_members(*member);
    return out;
  }
  if (auto const* array = value.if_array()) {
    json::array out;
    for (auto const& item : *array) out.push_back(sorted_members(item));
    return out;
  }
  return value;
}

asio::awaitable<bool> subscribe_client_stream(std::shared_ptr<DesktopClient> client, SubscriptionKey key,
                                              std::shared_ptr<WorkspaceStreamEntry> entry) {
  for (;;) {
    if (client->closed) co_return false;
    auto found = client->workspace_streams.find(key);
    if (found == client->workspace_streams.end()) break;
    auto older = found->second;
    older->stop.set();
    co_await older->finished.wait();
  }
  client->workspace_streams.emplace(std::move(key), std::move(entry));
  co_return true;
}

void release_client_stream(DesktopClient& client, SubscriptionKey const& key,
                           std::shared_ptr<WorkspaceStreamEntry> const& entry) {
  auto found = client.workspace_streams.find(key);
  if (found != client.workspace_streams.end() && found->second == entry) client.workspace_streams.erase(found);
  entry->finished.set();
}

asio::awaitable<bool> subscribe_workspace_stream(std::shared_ptr<DesktopClient> client, std::string project_id,
                                                 std::shared_ptr<WorkspaceStreamEntry> entry) {
  return subscribe_client_stream(std::move(client), SubscriptionKey{std::move(project_id), {}}, std::move(entry));
}

void release_workspace_stream(DesktopClient& client, std::string const& project_id,
                              std::shared_ptr<WorkspaceStreamEntry> const& entry) {
  release_client_stream(client, SubscriptionKey{project_id, {}}, entry);
}

asio::awaitable<void> forward_workspace_events(std::function<bool()> host_stopping,
                                               std::shared_ptr<core::WorkspaceState> state,
                                               std::shared_ptr<DesktopClient> client,
                                               std::shared_ptr<WorkspaceStreamEntry> entry, net::EventSender sender,
                                               std::string project_id, std::uint64_t position,
                                               std::shared_ptr<CompilerSseLog> sse_log) {
  return forward_events(std::move(host_stopping), std::move(state), std::move(client), std::move(entry),
                        std::move(sender), std::move(project_id), position, std::move(sse_log));
}

std::vector<RouteHandler> event_stream_route_handlers(std::shared_ptr<StreamsHost> const& host) {
  std::weak_ptr<StreamsHost> weak = host;
  return {
      {"GET", "/api/v1/workspaces/{id}/events",
       [weak](net::Request& request) -> asio::awaitable<net::Response> {
         auto host = weak.lock();
         if (!host) return stopping();
         return handle_workspace_events(std::move(host), request);
       }},
  };
}

}  // namespace workspace::host
