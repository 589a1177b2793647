#include "workspace/host/remote_debug/runtime/runtime_handle.hpp"

#include <algorithm>
#include <utility>

#include "platform/async_lock.hpp"
#include "platform/json.hpp"
#include "platform/race.hpp"
#include "workspace/host/remote_debug/session/control.hpp"
#include "workspace/host/remote_debug/runtime/runtime.hpp"

namespace workspace::host::remote_debug {

namespace asio = boost::asio;
namespace json = boost::json;

json::object remote_debug_closed_object() { return json::object{{"code", -32000}, {"message", kDebugClosed}}; }

std::string cdp_error_text(json::value const& error) {
  return std::string(kCdpErrorPrefix) + platform::json::write_sorted(error);
}

std::chrono::nanoseconds clamp_cdp_timeout(std::chrono::nanoseconds timeout) {
  return std::clamp(timeout, kCdpCallShortest, kCdpCallLongest);
}

namespace {

//! The handle's call, its answer kept for the race.
asio::awaitable<void> runtime_call_into(std::shared_ptr<RuntimeHandle> handle, std::string target,
                                        std::optional<std::string> session_id, std::string method, json::object params,
                                        std::chrono::nanoseconds timeout, std::optional<WriteContext> context,
                                        std::optional<RpcAnswer>& slot) {
  auto pending = handle->call(std::move(target), std::move(session_id), std::move(method), std::move(params), timeout,
                              std::move(context));
  auto answer = co_await std::move(pending);
  slot.emplace(std::move(answer));
}

//! Ends once `closing` is stopped. Cancelled (the call won the race), it
//! ends quietly instead of throwing: an exception per DevTools call cost
//! about as much as the call's whole trip through the session's inbox.
asio::awaitable<void> until_closing(std::stop_token closing) {
  auto waiting = platform::WakeAllNotifier::wait_any({}, std::move(closing));
  (void)co_await std::move(waiting);
}

RpcAnswer closed_answer() { return std::unexpected(json::value(remote_debug_closed_object())); }

}  // namespace

asio::awaitable<std::expected<json::value, std::string>> call_runtime_method(
    std::shared_ptr<RuntimeHandle> handle, std::stop_token closing, std::string target,
    std::optional<std::string> session_id, std::string method, json::object params, std::chrono::nanoseconds timeout,
    std::optional<WriteContext> context) {
  if (handle->call_ends_on(closing)) {
    // The call watches the closing signal itself: the same answers as the
    // race below, without its two tasks per call.
    if (closing.stop_requested()) co_return std::unexpected(std::string(kRuntimeClosed));
    auto pending = handle->call(std::move(target), std::move(session_id), std::move(method), std::move(params),
                                timeout, std::move(context));
    auto answer = co_await std::move(pending);
    if (!answer && closing.stop_requested()) co_return std::unexpected(std::string(kRuntimeClosed));
    if (!answer) co_return std::unexpected(cdp_error_text(answer.error()));
    co_return std::move(*answer);
  }
  std::optional<RpcAnswer> answer;
  auto call = runtime_call_into(std::move(handle), std::move(target), std::move(session_id), std::move(method),
                                std::move(params), timeout, std::move(context), answer);
  auto closed = until_closing(std::move(closing));
  auto racing = platform::race(std::move(call), std::move(closed));
  auto const winner = co_await std::move(racing);
  if (winner != 0 || !answer) co_return std::unexpected(std::string(kRuntimeClosed));
  if (!*answer) co_return std::unexpected(cdp_error_text(answer->error()));
  co_return std::move(**answer);
}

asio::awaitable<RpcAnswer> remote_cdp_call(std::shared_ptr<DebugSession> session, std::string target,
                                           std::optional<std::string> session_id, std::string method,
                                           json::object params, std::chrono::nanoseconds timeout,
                                           std::optional<WriteContext> context) {
  if (!session || session->closing || session->closed()) co_return closed_answer();
  auto const clamped = clamp_cdp_timeout(timeout);
  // Whole milliseconds, rounded up: 1 ns over a millisecond is not cut.
  auto const timeout_ms =
      static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::milliseconds>(clamped).count());
  auto ticket = FenceTicket::issue(context);
  auto sending = send_automation_control_request(std::move(session), std::move(method), json::value(std::move(params)),
                                                 std::move(target), std::move(session_id), std::move(ticket),
                                                 timeout_ms);
  co_return co_await std::move(sending);
}

asio::awaitable<StatusAnswer> remote_target_status(std::shared_ptr<DebugSession> session, std::string target,
                                                   std::optional<std::string> session_id) {
  auto closed = [] { return StatusAnswer(std::unexpected(std::string(kDebugClosed))); };
  if (!session) co_return closed();
  auto [reply, answer] = make_reply<ControlAnswer>();
  // The runtime query's form: the method names the target, the query's
  // target is the session id.
  RuntimeQuery query{std::move(reply), std::move(session_id), std::move(target)};
  SessionInboxSender sender(session->inbox);
  SessionCommand command(std::move(query));
  auto sending = sender.send(std::move(command));
  if (!co_await std::move(sending)) co_return closed();
  auto value = co_await answer.wait();
  if (!value) co_return closed();
  co_return std::move(*value);
}

}  // namespace workspace::host::remote_debug
