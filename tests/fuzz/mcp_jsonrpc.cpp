// Fuzz target: toolgate's JSON-RPC message handling and its JSON-Schema
// validator. Each input line (at most 16) is POSTed to "/mcp" as one message
// (or one batch: the session agrees on the version that takes batches)
// of a freshly initialised session, whose fake Main answers every forwarded
// request at once; tool calls reach the validator with the tools' own
// schemas. The first line is also read as a schema and the rest of the
// input as an instance for the validator directly (with PCRE2 patterns).
// Invariants: no message is answered 500; a batch answer holds at most one
// reply per message and no more messages than a batch may hold; a session
// ends cleanly; a JSON value is equal to itself in the schema sense.
// Limits: no scope (agent tools are only listed for scoped sessions), no
// event streams, no timers run.
// fuzz-link: mcp_host module_transport platform_net
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/host/host_state.hpp"
#include "mcp/host/json_schema.hpp"
#include "mcp/host/mcp_service.hpp"
#include "platform/json.hpp"

namespace asio = boost::asio;
namespace net = platform::net;
namespace mt = module_transport;

namespace {

mcp::host::MainLink fake_main() {
  mcp::host::MainLink link;
  link.is_open = [](mcp::host::MainSlot slot) { return slot == mcp::host::MainSlot::http; };
  link.request = [](mcp::host::MainSlot, mt::MainRequest) -> asio::awaitable<platform::Result<mt::MainReply>> {
    co_return mt::MainReply{200, boost::json::object{{"content", boost::json::array{}}}};
  };
  return link;
}

std::shared_ptr<mcp::host::McpService> service() {
  static auto const instance = [] {
    auto state = std::make_shared<mcp::host::McpHostState>();
    state->instance_id = "11111111-2222-4333-8444-555555555555";
    state->authority = "127.0.0.1:5555";
    state->token = "fuzz-token";
    return mcp::host::McpService::create(state, fake_main());
  }();
  return instance;
}

net::Request make(std::string method, std::string const& session, std::string body) {
  net::Request request(std::move(method), "/mcp");
  if (!session.empty()) request.headers().add("mcp-session-id", session);
  request.headers().add("accept", "application/json, text/event-stream");
  request.headers().add("content-type", "application/json");
  request.set_body(std::move(body));
  return request;
}

asio::awaitable<void> exchange(std::vector<std::string> messages, std::shared_ptr<bool> done) {
  auto const mcp = service();
  auto opening = make("POST", "", R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":)"
                                  R"({"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"f","version":"1"}}})");
  auto opened = co_await mcp->handle(opening);
  std::string const session(opened.headers.find("mcp-session-id").value_or(""));
  if (!session.empty()) {
    for (auto& message : messages) {
      auto const sent = platform::json::parse(message);
      auto request = make("POST", session, std::move(message));
      auto response = co_await mcp->handle(request);
      if (response.status >= 500) {
        std::fprintf(stderr, "message answered %u\n", response.status);
        std::abort();
      }
      // A batch's answer: one reply at most per message, within the batch limit.
      if (sent && sent->is_array() && response.status == 200) {
        auto const answer = platform::json::parse(*response.text_body());
        if (!answer || !answer->is_array() || answer->get_array().size() > sent->get_array().size() ||
            answer->get_array().size() > mcp::host::kMaxBatchMessages) {
          std::fprintf(stderr, "a batch answer out of shape\n");
          std::abort();
        }
      }
    }
    auto closing = make("DELETE", session, "");
    (void)co_await mcp->handle(closing);
    co_await mcp->close_session(session);
  }
  *done = true;
}

void check_schema(std::string_view input) {
  auto const cut = input.find('\n');
  if (cut == std::string_view::npos) return;
  auto schema = platform::json::parse(input.substr(0, cut));
  auto instance = platform::json::parse(input.substr(cut + 1));
  if (!schema || !instance) return;
  (void)mcp::host::validate_json_schema(*schema, *instance);
  if (!mcp::host::json_schema_equal(*instance, *instance)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  std::string_view const input(reinterpret_cast<char const*>(data), size);
  check_schema(input);

  std::vector<std::string> messages;
  for (std::size_t from = 0; from <= input.size() && messages.size() < 16;) {
    auto const end = input.find('\n', from);
    messages.emplace_back(input.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from));
    if (end == std::string_view::npos) break;
    from = end + 1;
  }
  asio::io_context io;
  auto done = std::make_shared<bool>(false);
  asio::co_spawn(io, exchange(std::move(messages), done), asio::detached);
  while (!*done && io.poll() > 0) {
  }
  if (!*done) {
    std::fprintf(stderr, "the exchange stalled with nothing left to run\n");
    std::abort();
  }
  if (service()->session_count() != 0) std::abort();
  return 0;
}
