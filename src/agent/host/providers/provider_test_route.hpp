// POST /api/providers/{provider}/test: starts a fresh native session of the
// provider, sends one short prompt, gathers the answer text, closes the
// session and reports whether it worked and how long it took. The probe
// lives outside every conversation: no run, nothing stored, no event
// published. A failure of the program is answered inside a 200; only a
// malformed request is refused. The session's start-up and its whole turn
// are bounded by the host's provider test limit.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/adapter/common/context_delivery.hpp"
#include "agent/adapter/stream_json/stream_session.hpp"
#include "agent/host/common/state.hpp"
#include "agent/point/records/sessions.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/net/request.hpp"
#include "platform/net/response.hpp"
#include "platform/net/router.hpp"

namespace agent::host {

inline constexpr std::string_view kDefaultTestPrompt = "请只回复 OK，不要调用工具。";
inline constexpr std::size_t kTestPromptLimit = 4096;
inline constexpr std::size_t kTestOutputChars = 4000;

//! Reads a session by id: the record, or nothing when it cannot be loaded.
using SessionRecordReader =
    std::function<boost::asio::awaitable<std::optional<point::Session>>(std::string session_id)>;

struct ProviderTestRoute {
  std::shared_ptr<AgentHostState> state;
  SessionRecordReader load_session;
  std::chrono::milliseconds event_delivery_timeout = adapter::kEventDeliveryTimeout;
};

//! The store's session record within its visibility rule, read on `pool`.
SessionRecordReader store_session_record(std::shared_ptr<AgentHostState> state, platform::BlockingPool& pool);

//! The steps after the body was read: a refusal or the 200 answer.
boost::asio::awaitable<platform::net::Response> run_provider_test(ProviderTestRoute const& route,
                                                                  std::string provider_text,
                                                                  adapter::ProviderTestBody body);

platform::net::Handler provider_test_handler(std::shared_ptr<ProviderTestRoute const> route);

}  // namespace agent::host
