// The daemon's holder of its one installed main connection, numbered by a
// generation, and the way daemon code sends a request to Main over it:
// `send` (never fails; an unreachable Main is answered by the bridge itself
// with 503 {"error":"Main connection unavailable"}) and `request_json` (one
// JSON request under one deadline and a reply size limit). The bridge is
// used on the daemon's state thread only, so its slot needs no lock: nothing
// awaits while the slot is read or changed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "module_transport/main_client.hpp"
#include "platform/error.hpp"

namespace platform {
class Clock;
}  // namespace platform

namespace module_transport {

//! Body of the bridge's own 503 answer (39 bytes).
inline constexpr std::string_view kUnavailableBody = R"({"error":"Main connection unavailable"})";
//! Code and text of a refused install.
inline constexpr std::string_view kAlreadyInstalledCode = "main_connection_already_installed";
inline constexpr std::string_view kAlreadyInstalledText = "main connection is already installed";

// Texts of `request_json`'s own failures.
inline constexpr std::string_view kBadPathText = "path must be an origin-form path without CR or LF";
inline constexpr std::string_view kTimedOutText = "Main request timed out";
inline constexpr std::string_view kTooLargeText = "response body exceeds configured limit";

//! One JSON request to Main.
struct MainRequest {
  std::string method = "GET";
  //! Origin-form path with optional "?query".
  std::string path;
  //! Sent as compact JSON; nullopt sends no body.
  std::optional<boost::json::value> body;
  //! Bound on everything from taking the connection to the parsed reply.
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(5);
  //! The clock `timeout` runs on; the real one when unset.
  std::shared_ptr<platform::Clock> clock;
  //! Largest reply body accepted; exactly this many bytes pass.
  std::size_t response_limit = 64 * 1024 * 1024;
};

//! Main's answer: its status (unjudged) and its body as one JSON value.
struct MainReply {
  unsigned status = 0;
  boost::json::value value;
};

//! True when `reply` is the bridge's own answer for an unreachable Main
//! rather than something Main said.
bool is_main_unavailable(MainReply const& reply);

class MainBridge {
 public:
  //! Installs `client` unless an open one is installed; the first install
  //! of a process gets generation 1. A refusal takes no number.
  platform::Result<std::uint64_t> install(MainClient client);
  //! Forgets the installed client if it has `generation`.
  void remove(std::uint64_t generation);
  //! Forgets whatever is installed, silently.
  void clear();
  //! An installed, open client exists.
  bool is_available() const;
  //! Generation of the installed client, open or not; 0 when none is.
  std::uint64_t installed_generation() const { return slot_ ? slot_->generation : 0; }

  //! Sends `request` over the installed connection; every failure becomes
  //! `unavailable_response()` with a log line saying why.
  asio::awaitable<MainResponse> send(MainHttpRequest request) const;
  //! 503, content-type application/json, body `kUnavailableBody`.
  static MainResponse unavailable_response();

  //! Builds the request (headers "host: desktop-main" and
  //! "content-type: application/json", always), sends it, reads the reply
  //! under the limit and parses one JSON value, all under one deadline.
  //! Failures are `transport_error`s; an unreachable Main is a reply.
  asio::awaitable<platform::Result<MainReply>> request_json(MainRequest request) const;

 private:
  struct Entry {
    std::uint64_t generation = 0;
    MainClient client;
  };
  std::optional<Entry> slot_;
  std::uint64_t counter_ = 0;
};

//! The origin-form rule of `request_json`: starts with "/", not "//", no CR or LF.
bool is_origin_form_path(std::string_view path);

}  // namespace module_transport
