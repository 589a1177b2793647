// Fuzz target: what a phone's runtime answers to test automation. The first
// byte picks the reader, the rest is JSON text:
//   'D'  a "DOM.getDocument" answer, through the native snapshot's bounds;
//   'S'  a target status, through the reference built from it and its
//        capability map (for each of the targets "page", "service", "widget");
//   'E'  an array of event entries {"cursor","event":{"identity","event"}}
//        as the session's event ring holds them, read by "events.read".
// Limits: inputs above 4 MiB are skipped. Checks: no crash; an accepted
// snapshot is {"root"} with the root unchanged and at most 2 MiB written; a
// built reference has a non-empty session id and is the same as itself; an
// event read answers cursors that grow, none above the last examined, at
// most 2,000 events and at most 2 MiB of them.
// fuzz-link: workspace_remote_debug remote_debug_core workspace_protocol usb_core platform
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/json.hpp"
#include "workspace/host/remote_debug/runtime/runtime_automation.hpp"
#include "workspace/host/remote_debug/runtime/runtime_reference.hpp"

namespace rd = workspace::host::remote_debug;
namespace json = boost::json;

namespace {

void require(bool holds) {
  if (!holds) std::abort();
}

//! Pages the fuzzed entries as a ring does: those after the cursor, in the
//! order given, at most `limit`.
class RingHandle final : public rd::RuntimeHandle {
 public:
  json::array entries;
  std::string transport_kind() const override { return "usb"; }
  std::string connection_generation() const override { return "c1"; }
  bool is_closed() const override { return false; }
  boost::asio::awaitable<rd::StatusAnswer> target_status(std::string, std::optional<std::string>) override {
    co_return std::unexpected(std::string("REMOTE_DEBUG_CLOSED"));
  }
  boost::asio::awaitable<rd::RpcAnswer> call(std::string, std::optional<std::string>, std::string, json::object,
                                             std::chrono::nanoseconds, std::optional<rd::WriteContext>) override {
    co_return std::unexpected(json::value(rd::remote_debug_closed_object()));
  }
  boost::asio::awaitable<rd::NativeReloadAnswer> native_reload(std::string, std::optional<std::string>) override {
    co_return std::optional<json::value>();
  }
  std::expected<json::object, std::string> read_events(std::uint64_t cursor, std::size_t limit) override {
    json::array page;
    for (auto const& entry : entries) {
      if (page.size() >= limit) break;
      auto const* object = entry.if_object();
      auto const* at = object != nullptr ? object->if_contains("cursor") : nullptr;
      // Entries without a numeric cursor are handed out too: the reader must
      // refuse them, not the ring.
      if (at != nullptr && at->is_uint64() && at->get_uint64() <= cursor) continue;
      if (at != nullptr && at->is_int64() && at->get_int64() >= 0 &&
          static_cast<std::uint64_t>(at->get_int64()) <= cursor) {
        continue;
      }
      page.push_back(entry);
    }
    return json::object{{"events", std::move(page)}};
  }
  std::uint64_t event_cursor() const override { return 0; }
};

void read_snapshot(json::value const& answer) {
  auto checked = rd::checked_dom_snapshot(answer);
  if (!checked) return;
  require(checked->is_object() && checked->as_object().size() == 1);
  require(checked->at("root") == answer.at("root"));
  require(platform::json::write(checked->at("root")).size() <= 2097152);
}

//! The check made before every gesture step must answer as building the
//! live reference and comparing it would.
void check_as_built(std::string_view target, json::value const& status, json::object const& reference) {
  auto const built = rd::build_runtime_reference("usb", "c1", target, status);
  std::expected<void, std::string> expected;
  if (!built) {
    expected = std::unexpected(built.error());
  } else if (!rd::same_runtime_reference(*built, reference)) {
    expected = std::unexpected(std::string(rd::kStaleRuntimeReference));
  }
  require(rd::RuntimeReferenceCheck(reference).check("usb", "c1", status) == expected);
}

void read_status(json::value const& status) {
  for (std::string_view target : {"page", "service", "widget"}) {
    json::object const usual{{"connectionGeneration", "c1"}, {"generation", "g1"}, {"kind", "usb"},
                             {"sessionId", "17"},            {"target", target}};
    check_as_built(target, status, usual);
    if (auto const* fields = status.if_object()) {
      // The status itself as a reference: members of every type.
      json::object named = *fields;
      named["target"] = target;
      check_as_built(target, status, named);
    }
    auto built = rd::build_runtime_reference("usb", "c1", target, status);
    if (built) check_as_built(target, status, *built);
    if (!built) continue;
    auto const* session = built->if_contains("sessionId");
    require(session != nullptr && session->is_string() && !session->get_string().empty());
    require(rd::same_runtime_reference(*built, *built));
    auto const map = rd::runtime_capability_map(*built);
    require(map.size() == 10);
  }
}

void read_events(json::value const& entries) {
  if (!entries.is_array()) return;
  auto handle = std::make_shared<RingHandle>();
  handle->entries = entries.get_array();
  rd::RuntimeOperationRequest request;
  request.operation = "events.read";
  request.reference = json::object{{"connectionGeneration", "c1"}, {"generation", "g1"}, {"kind", "usb"},
                                   {"sessionId", "17"},         {"target", "page"}};
  request.handle = handle;
  request.slot = std::make_shared<rd::RuntimeRecord>();
  boost::asio::io_context io;
  std::optional<std::expected<json::value, std::string>> out;
  boost::asio::co_spawn(io, rd::run_runtime_operation(std::move(request)),
                        [&out](std::exception_ptr failure, std::expected<json::value, std::string> value) {
                          if (failure) std::abort();
                          out = std::move(value);
                        });
  io.run();
  require(out.has_value());
  if (!*out) return;
  auto const& page = (*out)->as_object();
  auto const last = page.at("cursor").to_number<std::uint64_t>();
  auto const& events = page.at("events").as_array();
  require(events.size() <= 2000);
  std::uint64_t previous = 0;
  std::uint64_t bytes = 0;
  for (auto const& event : events) {
    auto const at = event.at("cursor").to_number<std::uint64_t>();
    require(at > previous && at <= last);
    previous = at;
    bytes += platform::json::write(event).size();
  }
  require(bytes <= 2097152);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 4 * 1024 * 1024) return 0;
  char const mode = static_cast<char>(data[0]);
  std::string const text(reinterpret_cast<char const*>(data) + 1, size - 1);
  auto parsed = platform::json::parse(text);
  if (!parsed) return 0;
  if (mode == 'D') read_snapshot(*parsed);
  if (mode == 'S') read_status(*parsed);
  if (mode == 'E') read_events(*parsed);
  return 0;
}
