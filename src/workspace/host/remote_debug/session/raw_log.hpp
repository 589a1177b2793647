// The raw frame capture of a session: when `IDE_REMOTE_DEBUG_RAW_LOG` names
// an absolute path, the frames of interest the session exchanges with the
// app are appended there as JSON lines, stripped of credentials and cut
// into chunks of at most 1024 bytes. The capture holds page data in clear:
// the file is created 0600 and never through a symbolic link, and each
// record is one write of one line, so sessions interleave only between
// lines. Appends run off the state thread, in order, through `post`.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace workspace::host::remote_debug {

inline constexpr std::string_view kRawLogVariable = "IDE_REMOTE_DEBUG_RAW_LOG";
inline constexpr std::size_t kRawChunkBytes = 1024;
inline constexpr std::size_t kRawRequestMapLimit = 4095;

//! Runs a blocking job off the state thread; none runs it in place.
using BlockingPost = std::function<void(std::function<void()>)>;

//! Appends one line to `path` (O_APPEND, 0600, never through a link);
//! false when it could not be written.
bool append_raw_line(std::string const& path, std::string const& line);

//! The method kind of a link protocol method (0..25); none for another.
std::optional<std::uint8_t> raw_method_kind(std::string_view method);

//! Credentials out of a startup payload, recursively: "token", "proof" and
//! "packageCapability" members dropped, addresses cut at their "?".
boost::json::value deep_sanitize(boost::json::value const& value);

//! Chunks of at most `limit` bytes that never split a UTF-8 character.
std::vector<std::string_view> utf8_chunks(std::string_view text, std::size_t limit = kRawChunkBytes);

class RawCaptureWriter {
 public:
  //! Capture on when `path` is absolute; off (every call a no-op) otherwise.
  RawCaptureWriter(std::optional<std::string> path, std::string project_id, std::string session_trace,
                   BlockingPost post);
  //! The path from the environment, when it is absolute.
  static std::optional<std::string> path_from_environment();

  bool enabled() const { return path_.has_value(); }
  void set_protocol_label(std::string label) { label_ = std::move(label); }
  //! The start record.
  void start(std::uint64_t now_ms);
  //! Captures one frame (a JSON-RPC message) in `direction`.
  void capture(std::string_view direction, boost::json::value const& frame, std::uint64_t now_ms);
  //! Forgets the remembered requests of both directions.
  void clear_requests();
  std::size_t remembered() const { return host_to_app_.size() + app_to_host_.size(); }

 private:
  void write(boost::json::object const& record);
  void write_frame(std::string_view direction, boost::json::value const& frame, std::uint8_t kind,
                   std::string_view event, std::string_view payload_type, std::string const& payload,
                   std::uint64_t now_ms);

  std::optional<std::string> path_;
  std::string project_id_;
  std::string session_trace_;
  BlockingPost post_;
  std::string label_ = "LAN2";
  std::uint64_t sequence_ = 0;
  std::map<std::string, std::uint8_t> host_to_app_;
  std::map<std::string, std::uint8_t> app_to_host_;
  //! Lines waiting for the one job that appends them in order.
  struct Pending {
    std::mutex lock;
    std::deque<std::string> lines;
    bool draining = false;
  };
  std::shared_ptr<Pending> pending_ = std::make_shared<Pending>();
};

}  // namespace workspace::host::remote_debug
