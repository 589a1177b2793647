#include "workspace/core/event_log.hpp"

#include <boost/json/object.hpp>

#include <algorithm>

#include "workspace/protocol/workspace_event.hpp"

namespace workspace::core {

namespace json = boost::json;

namespace {

json::object const* member_object(json::object const& object, std::string_view name) {
  auto const* value = object.if_contains(name);
  return value == nullptr ? nullptr : value->if_object();
}

bool member_is(json::object const& object, std::string_view name, std::string_view text) {
  auto const* value = object.if_contains(name);
  return value != nullptr && value->is_string() && value->get_string() == text;
}

}  // namespace

bool is_runtime_output(json::value const& payload) {
  auto const* body = payload.if_object();
  if (body == nullptr || !body->contains("runtime")) return false;
  auto const* event = member_object(*body, "event");
  if (event == nullptr || !member_is(*event, "type", "message")) return false;
  if (member_is(*event, "requestId", kStreamDiagnosticRequestId)) return false;
  auto const* message = member_object(*event, "payload");
  if (message == nullptr) return false;
  if (!member_is(*message, "eventName", "runtime.output") &&
      !member_is(*message, "eventName", "runtime.production.output")) {
    return false;
  }
  auto const* data = member_object(*message, "data");
  if (data == nullptr) return false;
  auto const* text = data->if_contains("text");
  return text != nullptr && text->is_string();
}

void WorkspaceEventLog::append(std::string project_id, std::string kind, std::uint64_t seq, json::value payload) {
  highest = std::max(highest, seq);
  // Neither kind is kept, only where the last state change stands.
  if (kind == "plugin.event") return;
  if (kind == "runtime.changed") {
    runtime_changed_ = seq;
    return;
  }
  // Kept in the one form the stream writes, whatever order the publisher
  // built its members in.
  auto body = protocol::workspace_event_body(kind, std::move(payload));
  LoggedEvent event{instance_id_, std::move(project_id), std::move(body), std::move(kind), seq};
  if (event.kind == "runtime.message" && is_runtime_output(event.payload)) {
    // Only the newest output is kept, and without its text.
    auto& message = event.payload.as_object()["event"].as_object()["payload"].as_object();
    auto& data = message["data"].as_object();
    json::object reduced;
    if (auto const* stream = data.if_contains("stream")) reduced["stream"] = *stream;
    message["data"] = std::move(reduced);
    last_output_ = std::move(event);
    return;
  }
  window_.push_back(std::move(event));
  while (window_.size() > kEventWindow) {
    dropped = window_.front().seq;
    window_.pop_front();
  }
}

std::shared_ptr<WorkspaceEventLog> EventHub::take_or_create_log(std::string const& project_id) {
  auto node = pending_.extract(project_id);
  if (!node.empty()) return std::move(node.mapped());
  return std::make_shared<WorkspaceEventLog>(instance_id_);
}

void EventHub::append(std::string const& project_id, std::string kind, std::uint64_t seq, json::value payload) {
  log_for(project_id)->append(project_id, std::move(kind), seq, std::move(payload));
}

void EventHub::raise_head(std::string const& project_id, std::uint64_t seq) { log_for(project_id)->raise_head(seq); }

void EventHub::wake(std::string const& project_id) { log_for(project_id)->wake(); }

void EventHub::wake_pending() {
  std::vector<std::shared_ptr<WorkspaceEventLog>> logs;
  for (auto const& [id, log] : pending_) logs.push_back(log);
  for (auto const& log : logs) log->wake();
}

std::optional<EventsAfter> WorkspaceEventLog::events_after(std::uint64_t after_seq) const {
  if (highest < after_seq || after_seq < dropped) return std::nullopt;
  EventsAfter out;
  for (auto const& event : window_) {
    if (event.seq > after_seq) out.events.push_back(event);
  }
  if (last_output_ && last_output_->seq > after_seq) out.events.push_back(*last_output_);
  std::stable_sort(out.events.begin(), out.events.end(),
                   [](LoggedEvent const& a, LoggedEvent const& b) { return a.seq < b.seq; });
  if (runtime_changed_ && after_seq < *runtime_changed_) {
    out.runtime_changed = true;
    out.runtime_changed_seq = *runtime_changed_;
  }
  return out;
}

}  // namespace workspace::core
