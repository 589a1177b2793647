// The codex driver's event path against bare framing and parsing, in one run
// on one machine. The fake agent program's app-server "flood" switch writes
// N agent-message deltas of about 200 bytes during one turn; three figures,
// in lines per second:
//   fake:  the fake alone, its output into /dev/null (the fake is not the
//          bottleneck when this is well above the others);
//   parse: the same lines cut by `read_native_line` and parsed as JSON only,
//          the least any driver does;
//   path:  the whole codex session: framing, `read_codex_message`, the
//          notification pipeline and `emit_codex_event`, drained by a
//          consumer that drops every event.
// The ratio path/parse is printed last.
// Usage: codex_turn_bench [N] [folder]   (N defaults to 200000)
#include <string>

#include "agent/adapter/codex/codex_session.hpp"
#include "agent/adapter/common/process.hpp"
#include "turn_bench.hpp"

namespace {

namespace asio = boost::asio;
namespace adapter = agent::adapter;
namespace protocol = agent::protocol;
using bench::check;

std::string const kWrapper = std::string(BACKEND_SOURCE_DIR) + "/tests/fakes/agent_cli/codex";

//! The three requests that make the fake flood, written at once; its input
//! then ends.
bench::LineFake const kFake{kWrapper,
                            {"app-server", "--listen", "stdio://"},
                            "{\"id\":\"initialize\",\"method\":\"initialize\",\"params\":{}}\n"
                            "{\"id\":\"thread\",\"method\":\"thread/start\",\"params\":{}}\n"
                            "{\"id\":\"turn\",\"method\":\"turn/start\",\"params\":{\"threadId\":\"th1\"}}\n",
                            false};

asio::awaitable<bench::PathResult> driver_path(std::filesystem::path folder) {
  auto executor = co_await asio::this_coro::executor;
  auto const started = bench::Clock::now();
  auto child = adapter::spawn_plain_child(executor, kWrapper, folder.string(), {"app-server", "--listen", "stdio://"});
  check(child.has_value(), "spawn");
  adapter::CodexLaunch launch;
  launch.run_id = "bench";
  launch.thread.cwd = folder.string();
  auto session = co_await adapter::CodexSession::start(executor, std::move(*child), std::move(launch));
  check(session.has_value(), "start");
  co_return co_await bench::drive_line_turn(*session, started);
}

}  // namespace

int main(int argc, char** argv) {
  bench::TurnBench turn;
  turn.name = "codex_turn";
  turn.items = "delta lines of about 200 bytes";
  turn.scenario = [](std::size_t n) { return "{\"codex\":{\"flood\":" + std::to_string(n) + "}}"; };
  turn.fake_alone = [](std::size_t n) { return bench::line_fake_alone(kFake, n); };
  turn.parse_only = [](std::size_t n) { return bench::line_parse_only(kFake, n); };
  turn.driver_path = driver_path;
  turn.path_label = "codex driver path (frame, decode, pipeline, emit)";
  return bench::run_turn_bench(argc, argv, turn);
}
