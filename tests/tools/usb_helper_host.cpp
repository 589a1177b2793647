// Drives siteward's USB helper client for the black-box tests: the same
// `UsbHelperClient` as the daemon (same constructor, production durations
// but for the ready wait and the exit grace when given, the host
// cancellation tied to every connection), fed by one JSON command
// per line on standard input. Commands run concurrently; each answers with
// one line {"tag":T,"ok":V} or {"tag":T,"err":"CODE"}, in completion order.
//
//   usb_helper_host [--helper-path P] [--ready-ms N] [--exit-grace-ms N]
//
// Commands: ensure, request, text, open, take, credit, dropReceiver, drop,
// state, shutdown (see the test file for their shapes). At the end of input
// the client is dropped without the orderly step (its helper's group dies
// with it) and the program exits 0.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "platform/clock.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "platform/race.hpp"
#include "workspace/host/remote_debug/transports/usb_helper_client.hpp"

namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace rd = workspace::host::remote_debug;
using usb_core::HelperOperation;

struct Host {
  std::optional<std::string> helper_path;
  std::stop_source host_cancel;
  std::shared_ptr<rd::UsbHelperClient> client;
  std::map<std::uint64_t, rd::HandleQueueReceiver> receivers;
  std::map<std::uint64_t, rd::UsbHandleGuard> guards;
  std::map<std::uint64_t, std::shared_ptr<rd::CreditToken>> tokens;
  std::uint64_t next_token = 1;
};

void answer(bj::value const& tag, std::optional<bj::value> ok, std::string_view err = {}) {
  bj::object line;
  line["tag"] = tag;
  if (ok) {
    line["ok"] = *ok;
  } else {
    line["err"] = err;
  }
  std::string text = bj::serialize(line);
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::optional<std::string> text_member(bj::object const& command, std::string_view name) {
  auto const* v = command.if_contains(name);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

std::optional<std::int64_t> number_member(bj::object const& command, std::string_view name) {
  auto const* v = command.if_contains(name);
  if (v == nullptr) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) return static_cast<std::int64_t>(v->get_uint64());
  return std::nullopt;
}

bj::value message_json(rd::HelperResponse const& message) {
  auto parsed = platform::json::parse(usb_core::encode_message_header(message));
  return parsed ? *parsed : bj::value();
}

asio::awaitable<void> run_command(std::shared_ptr<Host> host, bj::object command) {
  bj::value const tag = command.contains("tag") ? command.at("tag") : bj::value();
  auto cmd = text_member(command, "cmd").value_or("");
  auto fail = [&](std::string_view code) { answer(tag, std::nullopt, code); };

  if (cmd == "ensure") {
    auto helper = co_await host->client->ensure_started(host->helper_path, host->host_cancel.get_token());
    if (!helper) co_return fail(helper.error().code);
    co_return answer(tag, bj::value(bj::object{{"pid", (*helper)->connection->pid()}}));
  }
  if (cmd == "request" || cmd == "text") {
    auto operation = usb_core::operation_from_name(text_member(command, "operation").value_or(""));
    if (!operation) co_return fail("BAD_COMMAND");
    auto device = text_member(command, "deviceId");
    auto helper = co_await host->client->ensure_started(host->helper_path, host->host_cancel.get_token());
    if (!helper) co_return fail(helper.error().code);
    auto connection = (*helper)->connection;
    if (cmd == "text") {
      auto text = co_await rd::request_text(connection, *operation, device);
      if (!text) co_return fail(text.error().code);
      co_return answer(tag, bj::value(bj::string(*text)));
    }
    std::optional<std::uint64_t> handle;
    if (auto h = number_member(command, "handle")) handle = static_cast<std::uint64_t>(*h);
    std::optional<std::uint8_t> credits;
    if (auto const* c = command.if_contains("credits"); c != nullptr && !c->is_null()) {
      auto n = number_member(command, "credits");
      if (!n || *n < 0 || *n > 255) co_return fail(rd::kInvalidFrame);
      credits = static_cast<std::uint8_t>(*n);
    }
    std::string body;
    if (auto b = text_member(command, "body")) {
      auto decoded = platform::crypto::base64_decode(*b);
      if (!decoded) co_return fail("BAD_COMMAND");
      body = std::move(*decoded);
    }
    auto response = co_await rd::request(connection, *operation, handle, device, credits, std::move(body));
    if (!response) co_return fail(response.error().code);
    co_return answer(tag, message_json(*response));
  }
  if (cmd == "open") {
    auto helper = co_await host->client->ensure_started(host->helper_path, host->host_cancel.get_token());
    if (!helper) co_return fail(helper.error().code);
    auto opened = co_await rd::open_accessory(*helper, text_member(command, "deviceId").value_or(""));
    if (!opened) co_return fail(opened.error().code);
    std::uint64_t const handle = opened->handle;
    bj::object ok{{"handle", handle}, {"diagnostic", nullptr}};
    if (opened->diagnostic) ok["diagnostic"] = *opened->diagnostic;
    host->receivers.insert_or_assign(handle, std::move(opened->events));
    host->guards.erase(handle);
    host->guards.emplace(handle, std::move(opened->guard));
    co_return answer(tag, bj::value(std::move(ok)));
  }
  if (cmd == "take") {
    auto handle = static_cast<std::uint64_t>(number_member(command, "handle").value_or(0));
    auto found = host->receivers.find(handle);
    if (found == host->receivers.end()) co_return fail("NO_RECEIVER");
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::milliseconds(number_member(command, "timeoutMs").value_or(1000)));
    std::optional<std::optional<rd::HelperStreamEvent>> taken;
    auto next = platform::result_into(found->second.next(), taken);
    auto limit = timer.async_wait(asio::use_awaitable);
    auto const raced = co_await platform::race(std::move(next), std::move(limit));
    if (raced == 1) co_return fail("TAKE_TIMEOUT");
    auto event = std::move(*taken);
    if (!event) co_return answer(tag, bj::value(bj::object{{"ended", true}}));
    if (event->kind == rd::HelperStreamEvent::Kind::error) {
      co_return answer(tag, bj::value(bj::object{{"error", event->bytes}}));
    }
    auto token = std::make_shared<rd::CreditToken>();
    token->connection = host->client->current() ? host->client->current()->connection : nullptr;
    token->handle = handle;
    std::uint64_t const key = host->next_token++;
    host->tokens[key] = token;
    co_return answer(tag,
                     bj::value(bj::object{{"data", platform::crypto::base64_encode(event->bytes)}, {"token", key}}));
  }
  if (cmd == "credit") {
    auto key = static_cast<std::uint64_t>(number_member(command, "token").value_or(0));
    auto found = host->tokens.find(key);
    if (found == host->tokens.end()) co_return fail("NO_TOKEN");
    auto sent = co_await rd::send_frame(found->second);
    if (!sent) co_return fail(sent.error().code);
    co_return answer(tag, bj::value(nullptr));
  }
  if (cmd == "dropReceiver" || cmd == "drop") {
    auto handle = static_cast<std::uint64_t>(number_member(command, "handle").value_or(0));
    host->receivers.erase(handle);
    if (cmd == "dropReceiver") co_return answer(tag, bj::value(nullptr));
    auto guard = host->guards.find(handle);
    std::shared_ptr<rd::ActiveHelper> helper = host->client->current();
    if (guard != host->guards.end()) host->guards.erase(guard);
    bool closed = false;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(6);
    for (;;) {
      closed = !helper || !helper->open_handles.contains(handle);
      if (closed || std::chrono::steady_clock::now() >= until) break;
      timer.expires_after(std::chrono::milliseconds(20));
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return answer(tag, bj::value(bj::object{{"closed", closed}}));
  }
  if (cmd == "state") {
    auto const& helper = host->client->current();
    bool const live = helper && !helper->connection->closed();
    bj::object ok;
    ok["current"] = live;
    ok["pid"] = helper ? bj::value(helper->connection->pid()) : bj::value(nullptr);
    ok["closed"] = helper ? helper->connection->closed() : true;
    bj::array handles;
    bj::array devices;
    if (helper) {
      for (auto h : helper->open_handles) handles.push_back(h);
      for (auto const& d : helper->claimed_devices) devices.push_back(bj::string(d));
    }
    ok["openHandles"] = std::move(handles);
    ok["claimedDevices"] = std::move(devices);
    co_return answer(tag, bj::value(std::move(ok)));
  }
  if (cmd == "shutdown") {
    auto const started = std::chrono::steady_clock::now();
    co_await host->client->shutdown();
    auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    co_return answer(tag, bj::value(bj::object{{"ms", ms.count()}}));
  }
  fail("BAD_COMMAND");
}

asio::awaitable<void> read_commands(std::shared_ptr<Host> host, asio::io_context& io) {
  asio::posix::stream_descriptor input(co_await asio::this_coro::executor, ::dup(STDIN_FILENO));
  std::string buffer;
  for (;;) {
    boost::system::error_code ec;
    std::size_t const n =
        co_await asio::async_read_until(input, asio::dynamic_buffer(buffer), '\n', asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    std::string line = buffer.substr(0, n - 1);
    buffer.erase(0, n);
    auto parsed = platform::json::parse(line);
    if (!parsed || !parsed->is_object()) {
      answer(bj::value(nullptr), std::nullopt, "BAD_COMMAND");
      continue;
    }
    asio::co_spawn(io, run_command(host, std::move(parsed->as_object())), asio::detached);
  }
  // The end of input: dropped without the orderly step.
  host->guards.clear();
  host->receivers.clear();
  host->client.reset();
  std::fflush(stdout);
  ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  auto host = std::make_shared<Host>();
  rd::HelperTimings timings;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string_view(argv[i]) == "--helper-path") host->helper_path = argv[i + 1];
    if (std::string_view(argv[i]) == "--ready-ms") timings.ready = std::chrono::milliseconds(std::atoll(argv[i + 1]));
    if (std::string_view(argv[i]) == "--exit-grace-ms") {
      timings.exit_grace = std::chrono::milliseconds(std::atoll(argv[i + 1]));
    }
  }
  asio::io_context io;
  host->client = std::make_shared<rd::UsbHelperClient>(io.get_executor(), platform::steady_clock(), timings);
  asio::co_spawn(io, read_commands(host, io), asio::detached);
  io.run();
  return 0;
}
