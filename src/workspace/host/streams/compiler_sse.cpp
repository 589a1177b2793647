#include "workspace/host/streams/compiler_sse.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <utility>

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

namespace {

//! One append of whole lines on the writer thread; true unless a write
//! failed. Before a line that would take the file past the cap, the lines
//! ahead of it are written and the file is cut to nothing. A failing size
//! query or cut skips the rest.
bool append_capped(int fd, std::string_view lines) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return true;
  // The file holds `size` bytes before `lines[start..]`.
  auto size = static_cast<std::uint64_t>(st.st_size);
  std::size_t start = 0;
  std::size_t at = 0;
  while (at < lines.size()) {
    std::size_t end = lines.find('\n', at);
    end = end == std::string_view::npos ? lines.size() : end + 1;
    if (size + (end - start) > kCompilerSseLogCap) {
      if (at > start && !platform::fs::write_all(fd, lines.substr(start, at - start))) return false;
      if (::ftruncate(fd, 0) != 0) return true;
      size = 0;
      start = at;
    }
    at = end;
  }
  return platform::fs::write_all(fd, lines.substr(start)).has_value();
}

platform::LineWriter::Sink log_file_sink(platform::fs::UniqueFd fd) {
  auto const file = std::make_shared<platform::fs::UniqueFd>(std::move(fd));
  platform::LineWriter::Sink sink;
  // No write on the caller's thread: even a regular file can stall.
  sink.write_all = [file](std::string_view line) { return file->get() < 0 || append_capped(file->get(), line); };
  sink.report_dropped = [](std::uint64_t count) {
    platform::log_line("siteward", std::to_string(count) + " line(s) dropped: compiler-sse.log did not take them in time");
  };
  return sink;
}

}  // namespace

CompilerSseLog::CompilerSseLog(platform::fs::UniqueFd fd) : writer_("compiler-sse", log_file_sink(std::move(fd))) {}

void CompilerSseLog::append(std::string line) { (void)writer_.write(std::move(line)); }

bool CompilerSseLog::flush(std::chrono::milliseconds wait) { return writer_.flush(wait); }

void write_compiler_sse_line(CompilerSseLog* log, std::string_view line) {
  // A closed standard error is ignored.
  platform::log_text(line);
  if (log != nullptr) log->append(std::string(line));
}

}  // namespace workspace::host
