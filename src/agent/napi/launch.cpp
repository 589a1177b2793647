#include "agent/napi/launch.hpp"

#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>

#include "platform/json.hpp"

namespace crewlink {

namespace bj = boost::json;

platform::Error host_error(std::string_view code) { return platform::Error{std::string(code), 500, {}}; }

namespace {

// Boost reads a number beyond a double's range as infinity; the daemon's
// reader refuses such a text, so this one does too.
bool all_finite(bj::value const& value) {
  switch (value.kind()) {
    case bj::kind::double_:
      return std::isfinite(value.get_double());
    case bj::kind::array:
      for (auto const& element : value.get_array()) {
        if (!all_finite(element)) return false;
      }
      return true;
    case bj::kind::object:
      for (auto const& member : value.get_object()) {
        if (!all_finite(member.value())) return false;
      }
      return true;
    default:
      return true;
  }
}

}  // namespace

std::optional<bj::value> parse_lenient(std::string_view text) {
  // Boost's own reader already keeps the last of repeated members at every
  // depth; the strict reader of the platform would refuse them.
  bj::parse_options options;
  options.max_depth = platform::json::kMaxDepth;
  options.allow_comments = false;
  options.allow_trailing_commas = false;
  options.allow_invalid_utf8 = false;
  bj::error_code ec;
  bj::value value;
  try {
    value = bj::parse(text, ec, {}, options);
  } catch (std::exception const&) {
    return std::nullopt;  // allocation failure: treated as unreadable
  }
  if (ec || !all_finite(value)) return std::nullopt;
  return value;
}

platform::Result<PreparedStart> prepare_start(std::string_view executable, std::string_view bootstrap) {
  if (executable.empty() || executable.front() != '/') return std::unexpected(host_error(kInvalidHostBootstrap));
  if (bootstrap.size() > kBootstrapLimit) return std::unexpected(host_error(kInvalidHostBootstrap));
  auto value = parse_lenient(bootstrap);
  if (!value) return std::unexpected(host_error(kInvalidHostBootstrap));

  PreparedStart prepared;
  // Only the top-level member is ours; one of the same name deeper down
  // belongs to the daemon's record.
  if (auto* object = value->if_object()) {
    if (auto found = object->find("stderr_path"); found != object->end()) {
      if (auto const* text = found->value().if_string()) prepared.log_path = std::string(*text);
      object->erase(found);
    }
  }
  prepared.line = platform::json::write_sorted(*value);
  prepared.line += '\n';
  return prepared;
}

bool usable_log_path(std::string_view path) {
  return !path.empty() && path.size() <= kLogPathLimit && path.front() == '/' &&
         path.find('\0') == std::string_view::npos;
}

platform::fs::UniqueFd open_stderr_log(std::string const& path) {
  if (!usable_log_path(path)) return {};
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && static_cast<std::uintmax_t>(info.st_size) > kLogRotateAbove) {
    // A failed rename leaves the big log in place; the daemon still gets one.
    (void)std::rename(path.c_str(), (path + ".1").c_str());
  }
  // 0600: the log may hold what coding agents printed. Opened without
  // waiting: this runs on the runtime thread every object shares.
  auto opened = platform::fs::open_regular_append(path, 0600);
  if (!opened) return {};
  return std::move(*opened);
}

platform::Result<std::string> status_from_ready_line(std::string_view line, pid_t pid) {
  auto value = parse_lenient(line);
  if (!value) return std::unexpected(host_error(kExitedBeforeReady));
  auto const* object = value->if_object();
  if (object == nullptr) return std::unexpected(host_error(kStartFailed));
  auto const* type = object->if_contains("type");
  if (type == nullptr || !type->is_string() || type->get_string() != "ready") {
    return std::unexpected(host_error(kStartFailed));
  }
  // Written by hand because the member order is fixed and the two copied
  // values keep whatever shape the daemon gave them.
  auto copied = [&](std::string_view name) {
    auto const* member = object->if_contains(name);
    return member == nullptr ? std::string("null") : platform::json::write(*member);
  };
  std::string status = "{\"endpoint\":";
  status += copied("endpoint");
  status += ",\"instance_id\":";
  status += copied("instance_id");
  status += ",\"pid\":";
  status += std::to_string(pid);
  status += '}';
  return status;
}

}  // namespace crewlink
