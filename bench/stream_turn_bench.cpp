// A provider turn's event path against the raw append, in one run on one
// machine. The fake agent program's "flood" turn prints N Claude text-delta
// lines of about 150 bytes; three figures, in lines (events) per second:
//   fake:  the fake alone, its output into /dev/null (the fake is not the
//          bottleneck when this is well above the others);
//   path:  framing -> translation -> the stored form -> `append_run_event`
//          into a fresh store with the real syncs, one batch per line;
//   raw:   the same number of equivalent pre-built adapter events appended
//          the same way (one event per batch, real syncs) into another
//          fresh store: the run event append's one-event-per-batch case,
//          measured before and after the path.
// The ratio path/raw is printed last.
// Usage: stream_turn_bench [N] [folder]   (N defaults to 200000)
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/adapter/common/process.hpp"
#include "agent/adapter/stream_json/stream_session.hpp"
#include "agent/point/store/point_store.hpp"
#include "agent/point/records/run_events.hpp"
#include "agent/protocol/normalize.hpp"
#include "agent/protocol/run_event.hpp"
#include "bench_support.hpp"
#include "platform/crypto.hpp"

namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;
namespace adapter = agent::adapter;
namespace point = agent::point;
namespace protocol = agent::protocol;
using bench::check;
using bench::Clock;
using bench::seconds_since;

std::string const kWrapper = std::string(BACKEND_SOURCE_DIR) + "/tests/fakes/agent_cli/claude";

std::shared_ptr<point::PointStore> fresh_store(fs::path const& folder, std::string const& run_id) {
  fs::create_directories(folder);
  point::OpenRequest request;
  request.data_dir = folder.string();
  request.project_dir = folder.string();
  auto store = point::open_agent_store(std::move(request));
  check(store.has_value(), "store open");
  auto connection = (*store)->pool->acquire();
  check(connection.has_value(), "acquire");
  std::string const session = platform::crypto::uuid_v4();
  check((*connection)
            ->run("INSERT INTO sessions(id,project_id,provider,title,cwd,ordinal,created_at,updated_at) "
                  "VALUES(?,'p','claude_code','t','/w',1,1,1)",
                  session)
            .has_value(),
        "seed session");
  check((*connection)
            ->run("INSERT INTO runs(id,session_id,project_id,client_request_id,request_digest,cwd,status,"
                  "cleanup_status,cleanup_updated_at,started_at,model) VALUES(?,?,'p','q','d','/w','running','cleaned',"
                  "1,1,'m')",
                  run_id, session)
            .has_value(),
        "seed run");
  return *store;
}

bj::value stored(protocol::AdapterEvent event) {
  return protocol::normalize_file_change_diffs(protocol::run_event_to_json(protocol::run_event::Adapter{std::move(event)}));
}

//! The fake alone: prompt in, output into /dev/null, until it exits.
double fake_alone(std::size_t n) {
  int input[2];
  check(::pipe(input) == 0, "pipe");
  auto const started = Clock::now();
  pid_t const pid = ::fork();
  if (pid == 0) {
    ::dup2(input[0], 0);
    int const null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::close(input[1]);
    ::execl(kWrapper.c_str(), kWrapper.c_str(), "--input-format", "stream-json", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(input[0]);
  std::string const prompt = "{\"message\":{\"content\":\"go\",\"role\":\"user\"},\"type\":\"user\"}\n";
  check(::write(input[1], prompt.data(), prompt.size()) == static_cast<ssize_t>(prompt.size()), "prompt");
  ::close(input[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return static_cast<double>(n) / seconds_since(started);
}

struct PathResult {
  std::size_t events = 0;
  double rate = 0;
  std::string outcome;
};

asio::awaitable<PathResult> event_path(fs::path folder) {
  std::string const run_id = platform::crypto::uuid_v4();
  auto store = fresh_store(folder, run_id);
  auto executor = co_await asio::this_coro::executor;
  auto child = adapter::spawn_plain_child(executor, kWrapper, folder.string(), {"--input-format", "stream-json"});
  check(child.has_value(), "spawn");
  adapter::StreamLaunch launch;
  launch.run_id = run_id;
  launch.cwd = folder.string();
  auto session = adapter::StreamJsonSession::launch(executor, std::move(*child), launch);
  PathResult result;
  auto const started = Clock::now();
  auto submitted = co_await session.submit("go");
  check(submitted.has_value(), "submit");
  std::int64_t seq = 0;
  while (auto event = co_await session.next_event()) {
    std::vector<point::BatchEvent> batch;
    batch.push_back({++seq, stored(std::move(*event))});
    check(point::append_run_event(*store, run_id, std::move(batch)).has_value(), "append");
    ++result.events;
  }
  result.rate = static_cast<double>(result.events) / seconds_since(started);
  session.signal_stop();
  auto report = co_await session.close();
  result.outcome = report ? std::string(protocol::run_status_text(report->outcome)) : "actor_failed";
  co_return result;
}

double raw_append(fs::path const& folder, std::size_t n) {
  std::string const run_id = platform::crypto::uuid_v4();
  auto store = fresh_store(folder, run_id);
  std::vector<bj::value> events;
  for (std::size_t i = 0; i < n; ++i) {
    protocol::AdapterEvent event;
    event.provider = protocol::Provider::claude_code;
    event.run_id = run_id;
    event.sequence = i + 1;
    event.data = protocol::EventData{protocol::TextDelta{std::string("m1"), std::string("0"), std::string(60, 'x')}};
    event.native_payload = bj::object{
        {"type", "stream_event"},
        {"event", bj::object{{"type", "content_block_delta"}, {"index", 0},
                             {"delta", bj::object{{"type", "text_delta"}, {"text", std::string(60, 'x')}}}}}};
    events.push_back(stored(std::move(event)));
  }
  auto const started = Clock::now();
  std::int64_t seq = 0;
  for (auto& payload : events) {
    std::vector<point::BatchEvent> batch;
    batch.push_back({++seq, std::move(payload)});
    check(point::append_run_event(*store, run_id, std::move(batch)).has_value(), "raw append");
  }
  return static_cast<double>(n) / seconds_since(started);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::size_t const n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200000;
  fs::path const root = bench::work_folder(argc - 1, argv + 1, "stream_turn_bench");
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("folder: %s, N = %zu lines of about 150 bytes\n", root.c_str(), n);

  std::ofstream(root / "scenario.json") << "{\"turn\":\"flood\",\"n\":" << n << "}";
  ::setenv("FAKE_AGENT_SCENARIO", (root / "scenario.json").c_str(), 1);
  ::setenv("FAKE_AGENT_CLI", (std::string(BACKEND_SOURCE_DIR) + "/tests/fakes/fake_agent_cli.mjs").c_str(), 1);
  ::unsetenv("FAKE_AGENT_LOG");

  double const fake = fake_alone(n);
  std::printf("fake alone into /dev/null: %.0f lines/s\n", fake);

  double const raw_before = raw_append(root / "raw_before", n + 4);

  asio::io_context io;
  PathResult path;
  asio::co_spawn(io, event_path(root / "path"), [&](std::exception_ptr failure, PathResult result) {
    check(!failure, "event path");
    path = std::move(result);
  });
  io.run();
  std::printf("event path (frame, translate, store): %.0f events/s over %zu events, outcome %s\n", path.rate,
              path.events, path.outcome.c_str());

  // The raw figure is taken on both sides of the path's (this machine's load
  // varies) and the ratio uses their mean.
  double const raw_after = raw_append(root / "raw_after", path.events);
  double const raw = (raw_before + raw_after) / 2;
  std::printf("raw append of %zu pre-built events: %.0f events/s before, %.0f after\n", path.events, raw_before,
              raw_after);
  std::printf("path/raw %.2f\n", path.rate / raw);

  std::error_code ec;
  if (argc <= 2) fs::remove_all(root, ec);
  return 0;
}
