#include "workspace/host/remote_debug/transports/forward_capture.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <chrono>

#include "workspace/host/remote_debug/transports/ios_http_checks.hpp"
#include "workspace/host/remote_debug/session/raw_log.hpp"

namespace workspace::host::remote_debug {

namespace json = boost::json;

std::string forward_capture_line(std::string_view phase, std::string_view method, std::string_view target,
                                 std::optional<std::uint16_t> status, std::optional<std::uint64_t> bytes,
                                 std::uint64_t timestamp_ms) {
  json::object record;
  record["bytes"] = bytes ? json::value(*bytes) : json::value(nullptr);
  record["event"] = "startup.resource";
  record["method"] = method;
  record["phase"] = phase;
  record["protocol"] = "USB3";
  auto const resource = target_resource(target);
  record["resource"] = resource ? json::value(*resource) : json::value(nullptr);
  record["schema"] = 1;
  record["source"] = "Raw";
  record["status"] = status ? json::value(*status) : json::value(nullptr);
  record["timestampMs"] = timestamp_ms;
  return json::serialize(record);
}

void record_forward_capture(std::string_view phase, std::string_view method, std::string_view target,
                            std::optional<std::uint16_t> status, std::optional<std::uint64_t> bytes) {
  auto const path = RawCaptureWriter::path_from_environment();
  if (!path) return;
  auto const since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  auto const now = ms < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(ms);
  (void)append_raw_line(*path, forward_capture_line(phase, method, target, status, bytes, now) + "\n");
}

}  // namespace workspace::host::remote_debug
