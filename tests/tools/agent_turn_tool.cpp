// Test-only: records one provider turn in a store, the way a run will.
// Opens the store under --data-dir with the daemon's own code, seeds one
// session and one running run (the minimal rows the store's own tests use),
// starts a provider session of --provider running --program in --cwd,
// submits --prompt, appends every event (renumbered after the run's last
// stored sequence, in the stored form) one batch per event, then the
// finished event with the session's report, and prints one JSON line
// {"outcome":…,"run_id":…,"session_id":…}. Exit 0 when the turn was
// recorded, whatever its outcome; 2 for bad arguments, 3 for a store fault.
//
// Usage: agent_turn_tool --data-dir D --provider P --program PATH --cwd DIR --prompt TEXT
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>

#include <cstdio>
#include <map>
#include <string>
#include <string_view>

#include "agent/adapter/provider_session.hpp"
#include "agent/point/point_store.hpp"
#include "agent/point/run_events.hpp"
#include "agent/protocol/normalize.hpp"
#include "agent/protocol/run_event.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"

namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace adapter = agent::adapter;
namespace point = agent::point;
namespace protocol = agent::protocol;

[[noreturn]] void die(int code, std::string const& what) {
  std::fprintf(stderr, "agent_turn_tool: %s\n", what.c_str());
  std::exit(code);
}

bj::value stored(protocol::RunEvent event) {
  return protocol::normalize_file_change_diffs(protocol::run_event_to_json(event));
}

struct Recorder {
  std::shared_ptr<point::PointStore> store;
  std::string run_id;
  std::int64_t seq = 0;

  void append(bj::value payload) {
    std::vector<point::BatchEvent> batch;
    batch.push_back({++seq, std::move(payload)});
    auto appended = point::append_run_event(*store, run_id, std::move(batch));
    if (!appended) die(3, "append: " + appended.error().code + " " + appended.error().details);
  }
};

asio::awaitable<protocol::RunStatus> drive(protocol::Provider provider, adapter::ProviderSessionOptions options,
                                           std::string program, std::string prompt, Recorder& recorder) {
  auto started = co_await adapter::start_provider_session(provider, std::move(options), std::move(program));
  protocol::run_event::Finished finished;
  if (!started) {
    finished.status = protocol::RunStatus::failed;
    finished.error = started.error();
    recorder.append(stored(finished));
    co_return finished.status;
  }
  auto session = std::move(*started);
  auto submitted = co_await session.submit(prompt);
  if (submitted) {
    while (auto event = co_await session.next_event()) {
      recorder.append(stored(protocol::run_event::Adapter{std::move(*event)}));
    }
  }
  session.signal_stop();
  auto report = co_await session.close();
  if (!report) {
    finished.status = protocol::RunStatus::failed;
    finished.error = report.error();
  } else {
    finished.status = report->outcome;
    finished.outcome = adapter::run_outcome_of(*report);
    finished.error = report->error;
    finished.cleanup_confirmed = report->direct_child_reaped && report->process_group_signalled;
  }
  if (!submitted && (!finished.error || finished.status == protocol::RunStatus::completed)) {
    finished.status = protocol::RunStatus::failed;
    finished.error = submitted.error();
  }
  recorder.append(stored(finished));
  co_return finished.status;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::map<std::string, std::string> args;
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  for (auto const* name : {"--data-dir", "--provider", "--program", "--cwd", "--prompt"}) {
    if (!args.contains(name)) die(2, std::string("missing ") + name);
  }
  auto const provider = protocol::parse_provider(args["--provider"]);
  if (!provider) die(2, "unknown provider");

  point::OpenRequest request;
  request.data_dir = args["--data-dir"];
  request.project_dir = args["--cwd"];
  auto store = point::open_agent_store(std::move(request));
  if (!store) die(3, "open: " + store.error().code + " " + store.error().details);

  std::string const session_id = platform::crypto::uuid_v4();
  std::string const run_id = platform::crypto::uuid_v4();
  {
    auto connection = (*store)->pool->acquire();
    if (!connection) die(3, "acquire");
    auto seeded = (*connection)->run(
        "INSERT INTO sessions(id,project_id,provider,title,cwd,ordinal,created_at,updated_at) "
        "VALUES(?,'p',?,'Recorded turn',?,(SELECT COALESCE(MAX(ordinal),0)+1 FROM sessions),1,1)",
        session_id, args["--provider"], args["--cwd"]);
    if (!seeded) die(3, "seed session: " + seeded.error().details);
    seeded = (*connection)->run(
        "INSERT INTO runs(id,session_id,project_id,client_request_id,request_digest,cwd,status,cleanup_status,"
        "cleanup_updated_at,started_at,model) VALUES(?,?,'p',?,'d',?,'running','cleaned',1,1,'')",
        run_id, session_id, "req-" + run_id, args["--cwd"]);
    if (!seeded) die(3, "seed run: " + seeded.error().details);
  }

  Recorder recorder{*store, run_id};
  auto options = adapter::ProviderSessionOptions::make(args["--cwd"]);
  options.run_id = run_id;
  options.run_session = true;
  options.run_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);

  asio::io_context io;
  protocol::RunStatus outcome = protocol::RunStatus::failed;
  asio::co_spawn(io, drive(*provider, std::move(options), args["--program"], args["--prompt"], recorder),
                 [&](std::exception_ptr failure, protocol::RunStatus status) {
                   if (failure) die(3, "the turn failed to run");
                   outcome = status;
                 });
  io.run();

  bj::object line;
  line["outcome"] = protocol::run_status_text(outcome);
  line["run_id"] = run_id;
  line["session_id"] = session_id;
  std::printf("%s\n", platform::json::write(line).c_str());
  return 0;
}
