#include "workspace/host/streams/compiler_sse.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <sys/stat.h>
#include <unistd.h>

namespace workspace::host {

namespace json = boost::json;

namespace {

json::object const* object_member(json::object const& object, std::string_view name) {
  auto const* value = object.if_contains(name);
  return value == nullptr ? nullptr : value->if_object();
}

}  // namespace

std::optional<std::string> compiler_sse_line(core::LoggedEvent const& event, std::int64_t time_ms) {
  auto const* body = event.payload.if_object();
  if (body == nullptr || !body->contains("runtime")) return std::nullopt;
  auto const* node_event = object_member(*body, "event");
  if (node_event == nullptr) return std::nullopt;
  auto const* message = object_member(*node_event, "payload");
  if (message == nullptr) return std::nullopt;
  auto const* name = message->if_contains("eventName");
  if (name == nullptr || !name->is_string()) return std::nullopt;
  if (name->get_string() != "runtime.output" && name->get_string() != "runtime.production.output") {
    return std::nullopt;
  }
  // The event's runtime identity; the runtime record's when the event has none.
  json::object const* identity = object_member(*node_event, "identity");
  if (identity == nullptr) {
    if (auto const* runtime = object_member(*body, "runtime")) identity = object_member(*runtime, "identity");
  }
  json::value resource_id = nullptr;
  json::value epoch = nullptr;
  if (identity != nullptr) {
    if (auto const* kind = identity->if_contains("resourceId")) resource_id = *kind;
    if (auto const* value = identity->if_contains("epoch")) epoch = *value;
  }
  std::uint64_t text_bytes = 0;
  if (auto const* data = object_member(*message, "data")) {
    auto const* text = data->if_contains("text");
    if (text != nullptr && text->is_string()) text_bytes = text->get_string().size();
  }
  // A free value: members in byte order of their names.
  json::object line;
  line["epoch"] = std::move(epoch);
  line["eventName"] = *name;
  line["instanceId"] = event.instance_id;
  line["projectId"] = event.project_id;
  line["resourceId"] = std::move(resource_id);
  line["seq"] = event.seq;
  line["stage"] = "host.sse.yield";
  line["textBytes"] = text_bytes;
  line["timeMs"] = time_ms;
  return "[CompilerSse] " + json::serialize(line) + "\n";
}

void write_compiler_sse_line(CompilerSseLog* log, std::string_view line) {
  // A closed standard error is ignored.
  (void)platform::fs::write_all(STDERR_FILENO, line);
  if (log == nullptr || log->fd.get() < 0) return;
  struct stat st {};
  if (::fstat(log->fd.get(), &st) != 0) return;
  if (static_cast<std::uint64_t>(st.st_size) + line.size() > kCompilerSseLogCap) {
    if (::ftruncate(log->fd.get(), 0) != 0) return;
  }
  (void)platform::fs::write_all(log->fd.get(), line);
}

}  // namespace workspace::host
