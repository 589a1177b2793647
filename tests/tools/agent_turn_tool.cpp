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
//          [--answer approval=accept|decline] [--answer question=<JSON object>]
//          [--steer TEXT] [--probe] [--stop-after-ms N] [--stop-after-turn-ms N] [--mcp-server NAME=URL]
//          [--image PATH]... [--resume ID] [--permission-mode MODE] [--model MODEL]
// The run's commands go to the session while its events are read: every
// approval and question is answered as given, the steer and the probe are
// sent once the turn has started, and the stop is raised after N ms (of the
// session, or of the turn once it started with --stop-after-turn-ms). Each
// command's reply is printed on standard error as "<command>: ok", "<command>:
// <code>/<phase>" or, for the probe, "probe: <state>". The session options
// (MCP server split at the first "=", images in order, resume id, permission
// mode, model) are set as given; an unknown flag is refused (exit 2).
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agent/adapter/provider_session.hpp"
#include "agent/point/store/point_store.hpp"
#include "agent/point/records/run_events.hpp"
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

//! The run's commands asked for on the command line.
struct SessionFlags {
  std::optional<adapter::McpServerRef> mcp_server;
  std::vector<std::string> images;
  std::optional<std::string> resume;
  std::optional<std::string> permission_mode;
  std::optional<std::string> model;
};

struct Controls {
  std::optional<std::string> approval;
  std::optional<bj::object> question;
  std::optional<std::string> steer;
  bool probe = false;
  std::optional<std::chrono::milliseconds> stop_after;
  //! Counted from the turn's start instead of the session's.
  std::optional<std::chrono::milliseconds> stop_after_turn;
};

void print_reply(char const* command, protocol::AdapterResult<void> const& reply) {
  if (reply) {
    std::fprintf(stderr, "%s: ok\n", command);
  } else {
    std::fprintf(stderr, "%s: %s/%s\n", command, reply.error().code.c_str(), reply.error().phase.c_str());
  }
}

// Each command runs as a task of its own, so that the events keep flowing
// while it waits for its reply.
asio::awaitable<void> answer_approval(std::shared_ptr<adapter::ProviderSession> session, std::string id,
                                      std::string decision) {
  print_reply("approval", co_await session->answer_approval(std::move(id), std::move(decision)));
}
asio::awaitable<void> answer_question(std::shared_ptr<adapter::ProviderSession> session, std::string id,
                                      bj::object answers) {
  print_reply("question", co_await session->answer_question(std::move(id), std::move(answers), false));
}
asio::awaitable<void> send_steer(std::shared_ptr<adapter::ProviderSession> session, std::string text) {
  print_reply("steer", co_await session->steer(std::move(text)));
}
asio::awaitable<void> send_probe(std::shared_ptr<adapter::ProviderSession> session) {
  auto state = co_await session->probe();
  if (state) {
    std::fprintf(stderr, "probe: %s\n", state->c_str());
  } else {
    std::fprintf(stderr, "probe: %s/%s\n", state.error().code.c_str(), state.error().phase.c_str());
  }
}
asio::awaitable<void> stop_after(std::shared_ptr<adapter::ProviderSession> session, std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(delay);
  co_await timer.async_wait(asio::use_awaitable);
  session->signal_stop();
}

asio::awaitable<protocol::RunStatus> drive(protocol::Provider provider, adapter::ProviderSessionOptions options,
                                           std::string program, std::string prompt, Recorder& recorder,
                                           Controls controls) {
  auto started = co_await adapter::start_provider_session(provider, std::move(options), std::move(program));
  protocol::run_event::Finished finished;
  if (!started) {
    finished.status = protocol::RunStatus::failed;
    finished.error = started.error();
    recorder.append(stored(finished));
    co_return finished.status;
  }
  auto shared_session = std::make_shared<adapter::ProviderSession>(std::move(*started));
  auto& session = *shared_session;
  auto executor = co_await asio::this_coro::executor;
  if (controls.stop_after) asio::co_spawn(executor, stop_after(shared_session, *controls.stop_after), asio::detached);
  auto submitted = co_await session.submit(prompt);
  if (submitted) {
    while (auto event = co_await session.next_event()) {
      auto const& data = event->data;
      if (auto const* approval = data.get_if<protocol::ApprovalRequested>(); approval && controls.approval) {
        asio::co_spawn(executor, answer_approval(shared_session, approval->request_id, *controls.approval), asio::detached);
      }
      if (auto const* question = data.get_if<protocol::QuestionRequested>(); question && controls.question) {
        asio::co_spawn(executor, answer_question(shared_session, question->request_id, *controls.question), asio::detached);
      }
      if (data.get_if<protocol::TurnStarted>()) {
        if (controls.stop_after_turn) {
          asio::co_spawn(executor, stop_after(shared_session, *controls.stop_after_turn), asio::detached);
          controls.stop_after_turn.reset();
        }
        if (controls.steer) asio::co_spawn(executor, send_steer(shared_session, *controls.steer), asio::detached);
        if (controls.probe) asio::co_spawn(executor, send_probe(shared_session), asio::detached);
      }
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
  Controls controls;
  SessionFlags flags;
  for (int i = 1; i < argc; ++i) {
    std::string const name = argv[i];
    if (name == "--probe") {
      controls.probe = true;
      continue;
    }
    if (i + 1 >= argc) die(2, "missing value for " + name);
    std::string const value = argv[++i];
    if (name == "--answer" && value.starts_with("approval=")) {
      controls.approval = value.substr(9);
    } else if (name == "--answer" && value.starts_with("question=")) {
      auto parsed = platform::json::parse(value.substr(9));
      if (!parsed || !parsed->is_object()) die(2, "the question answer must be a JSON object");
      controls.question = parsed->get_object();
    } else if (name == "--answer") {
      die(2, "unknown answer " + value);
    } else if (name == "--steer") {
      controls.steer = value;
    } else if (name == "--stop-after-ms") {
      controls.stop_after = std::chrono::milliseconds(std::strtoll(value.c_str(), nullptr, 10));
    } else if (name == "--stop-after-turn-ms") {
      controls.stop_after_turn = std::chrono::milliseconds(std::strtoll(value.c_str(), nullptr, 10));
    } else if (name == "--mcp-server") {
      auto const split = value.find('=');
      if (split == std::string::npos) die(2, "--mcp-server takes NAME=URL");
      flags.mcp_server = adapter::McpServerRef{value.substr(0, split), value.substr(split + 1)};
    } else if (name == "--image") {
      flags.images.push_back(value);
    } else if (name == "--resume") {
      flags.resume = value;
    } else if (name == "--permission-mode") {
      flags.permission_mode = value;
    } else if (name == "--model") {
      flags.model = value;
    } else if (name == "--data-dir" || name == "--provider" || name == "--program" || name == "--cwd" ||
               name == "--prompt") {
      args[name] = value;
    } else {
      die(2, "unknown flag " + name);
    }
  }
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
  options.mcp_server = flags.mcp_server;
  options.image_inputs = flags.images;
  options.resume_session_id = flags.resume;
  options.permission_mode = flags.permission_mode;
  options.model = flags.model;

  asio::io_context io;
  protocol::RunStatus outcome = protocol::RunStatus::failed;
  asio::co_spawn(io, drive(*provider, std::move(options), args["--program"], args["--prompt"], recorder, controls),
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
