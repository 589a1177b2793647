// The agy ACP driver's event path against bare framing and parsing, in one
// run on one machine. The fake agent program's ACP "flood" switch writes N
// "agent_message_chunk" notifications of about 200 bytes during the prompt
// turn, then the prompt's answer, and ends; three figures, in lines per
// second:
//   fake:  the fake alone, its output into /dev/null (the fake is not the
//          bottleneck when this is well above the others);
//   parse: the same lines cut by `read_native_line` and parsed as JSON only,
//          the least any driver does;
//   path:  the whole ACP session: the line pump, `read_acp_message`'s
//          decoding, the session-update translation and `emit_acp_event`,
//          drained by a consumer that drops every event.
// The ratio path/parse is printed last.
// Usage: acp_turn_bench [N] [folder]   (N defaults to 200000)
#include <string>

#include "agent/adapter/acp/acp_session.hpp"
#include "agent/adapter/common/process.hpp"
#include "turn_bench.hpp"

namespace {

namespace asio = boost::asio;
namespace adapter = agent::adapter;
namespace protocol = agent::protocol;
using bench::check;

std::string const kWrapper = std::string(BACKEND_SOURCE_DIR) + "/tests/fakes/agent_cli/agy";

//! The three requests that make the fake flood (its input stays open: the
//! fake ends by itself after the prompt's answer).
bench::LineFake const kFake{
    kWrapper,
    {"acp", "--stdio", "--sandbox"},
    "{\"id\":\"initialize\",\"jsonrpc\":\"2.0\",\"method\":\"initialize\",\"params\":{\"clientCapabilities\":{},"
    "\"protocolVersion\":1}}\n"
    "{\"id\":\"session\",\"jsonrpc\":\"2.0\",\"method\":\"session/new\",\"params\":{\"cwd\":\"/tmp\",\"mcpServers\":[]}}\n"
    "{\"id\":\"prompt\",\"jsonrpc\":\"2.0\",\"method\":\"session/prompt\",\"params\":{\"prompt\":[{\"text\":\"go\","
    "\"type\":\"text\"}],\"sessionId\":\"A1\"}}\n",
    true};

asio::awaitable<bench::PathResult> driver_path(std::filesystem::path folder) {
  auto executor = co_await asio::this_coro::executor;
  auto const started = bench::Clock::now();
  auto child = adapter::spawn_plain_child(executor, kWrapper, folder.string(), {"acp", "--stdio", "--sandbox"});
  check(child.has_value(), "spawn");
  adapter::AcpLaunch launch;
  launch.run_id = "bench";
  launch.handshake.cwd = folder.string();
  auto session = co_await adapter::AcpSession::start(executor, std::move(*child), std::move(launch));
  check(session.has_value(), "start");
  co_return co_await bench::drive_line_turn(*session, started);
}

}  // namespace

int main(int argc, char** argv) {
  bench::TurnBench turn;
  turn.name = "acp_turn";
  turn.items = "delta lines of about 200 bytes";
  turn.scenario = [](std::size_t n) {
    return "{\"agy\":{\"acp\":{\"flood\":" + std::to_string(n) + ",\"flood_exit\":true}}}";
  };
  turn.fake_alone = [](std::size_t n) { return bench::line_fake_alone(kFake, n); };
  turn.parse_only = [](std::size_t n) { return bench::line_parse_only(kFake, n); };
  turn.driver_path = driver_path;
  turn.path_label = "ACP driver path (pump, decode, translate, emit)";
  return bench::run_turn_bench(argc, argv, turn);
}
