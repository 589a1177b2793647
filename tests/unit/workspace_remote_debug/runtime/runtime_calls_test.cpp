// DevTools calls of automation: the time-out bounds, what a live session's
// inbox receives for a call and a target status, the closed answers of a
// stopped session, a dropped reply or an ended write (nothing sent), and the
// closing signal winning over an outstanding call, on a stub handle and on
// a live session's handle, whose call watches the session's stop itself.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <string>
#include <variant>

#include "platform/json.hpp"
#include "support/run_task.hpp"
#include "support/stub_runtime_handle.hpp"
#include "workspace/host/remote_debug/session/control.hpp"
#include "workspace/host/remote_debug/runtime/runtime_handle.hpp"
#include "workspace/host/remote_debug/runtime/runtime_methods.hpp"

namespace workspace::host::remote_debug {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;

constexpr char const* kClosedText = R"(CDP_ERROR:{"code":-32000,"message":"REMOTE_DEBUG_CLOSED"})";

template <class T>
std::string error_of(std::expected<T, std::string> const& answer) {
  return answer ? std::string("(no error)") : answer.error();
}

std::string rpc_text(RpcAnswer const& answer) {
  return answer ? platform::json::write_sorted(*answer) : "error " + platform::json::write_sorted(answer.error());
}

//! Starts `task` and runs what is ready; the value lands in `out`.
template <class T>
void start_call(asio::io_context& io, asio::awaitable<T> task, std::optional<T>& out) {
  asio::co_spawn(io, std::move(task), [&out](std::exception_ptr failure, T value) {
    if (failure) std::rethrow_exception(failure);
    out = std::move(value);
  });
  io.restart();
  io.poll();
}

TEST(CdpCalls, TimeOutBounds) {
  struct Case {
    std::chrono::nanoseconds given;
    std::chrono::nanoseconds kept;
  };
  Case const cases[] = {{0ns, 1ms}, {120000ms, 60000ms}, {60000ms, 60000ms}, {60s + 1ns, 60s}, {999us, 1ms},
                        {2500ms, 2500ms}};
  for (auto const& c : cases) EXPECT_EQ(clamp_cdp_timeout(c.given), c.kept) << c.given.count();
}

TEST(CdpCalls, ALiveSessionReceivesTheCallAndItsAnswerComesBack) {
  asio::io_context io;
  auto session = std::make_shared<DebugSession>();
  std::optional<RpcAnswer> answer;
  start_call(io, remote_cdp_call(session, "page", std::string("17"), "Runtime.evaluate", json::object{{"expression", "1"}},
                                 120s, std::nullopt),
             answer);
  ASSERT_FALSE(answer.has_value());
  auto command = session->inbox->pop();
  ASSERT_TRUE(command.has_value());
  auto* request = std::get_if<ControlRequest>(&*command);
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->method, "Runtime.evaluate");
  EXPECT_EQ(request->target, "page");
  EXPECT_EQ(request->session_id, "17");
  EXPECT_EQ(platform::json::write(request->params), R"({"expression":"1"})");
  EXPECT_EQ(request->timeout_ms, 60000u);
  EXPECT_FALSE(request->ticket.has_value());
  request->reply.send(json::value(json::object{{"result", 2}}));
  io.restart();
  io.poll();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(rpc_text(*answer), R"({"result":2})");
}

TEST(CdpCalls, ClosedAnswersAndWhatIsNotSent) {
  struct Case {
    char const* name;
    //! Prepares the session (and maybe the write) before the call.
    std::function<void(DebugSession&, std::optional<WriteFenceGuard>&)> before;
    bool in_write;
  };
  Case const cases[] = {
      {"a session stopped before the call", [](DebugSession& s, auto&) { s.token.request_stop(); }, false},
      {"a session closing before the call", [](DebugSession& s, auto&) { s.closing = true; }, false},
      {"an inbox closed", [](DebugSession& s, auto&) { s.inbox->close(); }, false},
      {"a write that ended before the call was sent", [](DebugSession&, auto& guard) { guard->release(); }, true},
  };
  for (auto const& c : cases) {
    asio::io_context io;
    auto session = std::make_shared<DebugSession>();
    auto fence = std::make_shared<WriteFence>();
    std::optional<WriteFenceGuard> guard;
    std::optional<WriteContext> context;
    if (c.in_write) {
      guard.emplace(acquire_write_fence(fence, "tap", json::value()).value());
      context = guard->context();
    }
    c.before(*session, guard);
    auto answer = test_support::run_on(io, remote_cdp_call(session, "page", std::nullopt, "Input.dispatchMouseEvent",
                                                           json::object(), 1s, context));
    EXPECT_EQ(rpc_text(answer), R"(error {"code":-32000,"message":"REMOTE_DEBUG_CLOSED"})") << c.name;
    EXPECT_TRUE(session->inbox->items.empty()) << c.name;
    EXPECT_EQ(fence->view().at("state"), "idle") << c.name;
  }
}

TEST(CdpCalls, ADroppedReplyIsTheClosedObjectAndItsText) {
  asio::io_context io;
  auto session = std::make_shared<DebugSession>();
  std::optional<RpcAnswer> answer;
  start_call(io, remote_cdp_call(session, "page", std::nullopt, "Page.reload", json::object(), 0ns, std::nullopt),
             answer);
  auto command = session->inbox->pop();
  ASSERT_TRUE(command.has_value());
  EXPECT_EQ(std::get<ControlRequest>(*command).timeout_ms, 1u);
  command.reset();  // the session drops the reply slot
  io.restart();
  io.poll();
  ASSERT_TRUE(answer.has_value());
  ASSERT_FALSE(answer->has_value());
  EXPECT_EQ(cdp_error_text(answer->error()), kClosedText);
}

TEST(CdpCalls, ACallInsideAWriteCountsInTheFenceUntilItsAnswer) {
  asio::io_context io;
  auto session = std::make_shared<DebugSession>();
  auto fence = std::make_shared<WriteFence>();
  auto guard = acquire_write_fence(fence, "evaluate", json::value()).value();
  std::optional<RpcAnswer> answer;
  start_call(io, remote_cdp_call(session, "page", std::nullopt, "Runtime.evaluate", json::object(), 5s, guard.context()),
             answer);
  auto command = session->inbox->pop();
  ASSERT_TRUE(command.has_value());
  auto& request = std::get<ControlRequest>(*command);
  ASSERT_TRUE(request.ticket.has_value());
  EXPECT_EQ(request.timeout_ms, 5000u);
  EXPECT_EQ(fence->view().at("pending"), 1);
  guard.release();
  EXPECT_EQ(fence->view().at("state"), "unknown");
  request.ticket->confirm();
  request.reply.send(json::value(json::object()));
  EXPECT_EQ(fence->view().at("state"), "idle");
}

TEST(CdpCalls, TargetStatusIsTheRuntimeQueryOfTheTarget) {
  asio::io_context io;
  auto session = std::make_shared<DebugSession>();
  std::optional<StatusAnswer> answer;
  start_call(io, remote_target_status(session, "page", std::string("17")), answer);
  auto command = session->inbox->pop();
  ASSERT_TRUE(command.has_value());
  auto* query = std::get_if<RuntimeQuery>(&*command);
  ASSERT_NE(query, nullptr);
  EXPECT_EQ(query->method, "page");
  EXPECT_EQ(query->target, "17");
  query->reply.send(ControlAnswer(json::value(json::object{{"sessionId", "17"}})));
  io.restart();
  io.poll();
  ASSERT_TRUE(answer.has_value() && answer->has_value());
  EXPECT_EQ(platform::json::write(**answer), R"({"sessionId":"17"})");

  // A reply dropped, and an inbox that takes nothing more.
  std::optional<StatusAnswer> dropped;
  start_call(io, remote_target_status(session, "service", std::nullopt), dropped);
  session->inbox->pop().reset();
  io.restart();
  io.poll();
  ASSERT_TRUE(dropped.has_value());
  EXPECT_EQ(error_of(*dropped), "REMOTE_DEBUG_CLOSED");
  session->inbox->close();
  auto refused = test_support::run_on(io, remote_target_status(session, "page", std::nullopt));
  EXPECT_EQ(error_of(refused), "REMOTE_DEBUG_CLOSED");
}

TEST(CdpCalls, ErrorObjectsBecomeTheirTextAndTheClosingSignalWins) {
  asio::io_context io;
  auto handle = std::make_shared<test_support::StubRuntimeHandle>();
  handle->answer = [](test_support::StubCdpCall const&) {
    return RpcAnswer(std::unexpected(json::value(json::object{{"message", "nope"}, {"code", -32601}})));
  };
  std::stop_source closing;
  auto failed = test_support::run_on(io, call_runtime_method(handle, closing.get_token(), "page", std::nullopt,
                                                             "DOM.getDocument", json::object(), 1s, std::nullopt));
  EXPECT_EQ(error_of(failed), R"(CDP_ERROR:{"code":-32601,"message":"nope"})");

  handle->answer = nullptr;
  handle->hold = std::make_shared<platform::Latch>();
  std::optional<std::expected<json::value, std::string>> outstanding;
  start_call(io, call_runtime_method(handle, closing.get_token(), "page", std::nullopt, "Page.reload", json::object(),
                                     1s, std::nullopt),
             outstanding);
  ASSERT_FALSE(outstanding.has_value());
  closing.request_stop();
  io.restart();
  io.poll();
  ASSERT_TRUE(outstanding.has_value());
  EXPECT_EQ(error_of(*outstanding), "RUNTIME_CLOSED");
}

//! A live session's handle with the session's token as the closing signal,
//! as the tool handler passes them: answered, the phone's error, the stop
//! while the call is outstanding (its reply then finds nobody waiting),
//! and a stop before the call (nothing sent).
TEST(CdpCalls, ALiveHandleEndsItsCallAtTheSessionsStop) {
  struct Case {
    char const* name;
    std::optional<RpcAnswer> reply;  // none: the session stops instead
    std::string expected;
  };
  Case const cases[] = {
      {"answered", RpcAnswer(json::value(json::object{{"value", 2}})), R"({"value":2})"},
      {"the phone's error", RpcAnswer(std::unexpected(json::value(json::object{{"code", -32000}, {"message", "x"}}))),
       R"(error CDP_ERROR:{"code":-32000,"message":"x"})"},
      {"stopped while outstanding", std::nullopt, "error RUNTIME_CLOSED"},
  };
  auto text_of = [](std::expected<json::value, std::string> const& answer) {
    return answer ? platform::json::write_sorted(*answer) : "error " + answer.error();
  };
  for (auto const& c : cases) {
    asio::io_context io;
    auto session = std::make_shared<DebugSession>();
    auto handle = live_runtime_handle(session);
    auto const closing = session->token.get_token();
    EXPECT_TRUE(handle->call_ends_on(closing)) << c.name;
    EXPECT_FALSE(handle->call_ends_on(std::stop_source().get_token())) << c.name;
    std::optional<std::expected<json::value, std::string>> answer;
    start_call(io, call_runtime_method(handle, closing, "page", std::nullopt, "Runtime.evaluate", json::object(), 1s,
                                       std::nullopt),
               answer);
    ASSERT_FALSE(answer.has_value()) << c.name;
    auto command = session->inbox->pop();
    ASSERT_TRUE(command.has_value()) << c.name;
    auto* request = std::get_if<ControlRequest>(&*command);
    ASSERT_NE(request, nullptr) << c.name;
    if (c.reply) {
      request->reply.send(*c.reply);
    } else {
      session->token.request_stop();
    }
    io.restart();
    io.poll();
    ASSERT_TRUE(answer.has_value()) << c.name;
    EXPECT_EQ(text_of(*answer), c.expected) << c.name;
    // Nobody waits for a reply any more.
    EXPECT_FALSE(request->reply.waiting()) << c.name;
  }
  // Stopped before the call: refused, nothing reaches the inbox.
  asio::io_context io;
  auto session = std::make_shared<DebugSession>();
  session->token.request_stop();
  auto refused = test_support::run_on(io, call_runtime_method(live_runtime_handle(session), session->token.get_token(),
                                                              "page", std::nullopt, "Runtime.evaluate", json::object(),
                                                              1s, std::nullopt));
  EXPECT_EQ(error_of(refused), "RUNTIME_CLOSED");
  EXPECT_FALSE(session->inbox->pop().has_value());
}

}  // namespace
}  // namespace workspace::host::remote_debug
