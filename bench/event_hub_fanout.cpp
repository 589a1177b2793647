// The event hub's run stream over loopback against the platform SSE layer's
// raw rate, in the same run. One run holds 20000 stored events of about 300
// bytes (text deltas); N = 1, 64 and 512 subscribers read its stream through
// the real route handler and HTTP server:
//   (a) replay from cursor 0 (fewer events per subscriber for large N, the
//       same count for the raw case),
//   (b) live: subscribers caught up, then events appended one per batch
//       through `append_run_event` (file syncs off) while the run feed
//       broadcasts; each live case on a fresh run, its deltas going through
//       the run's assistant-text cache as a live run's appends do. Beside it,
//       the same appends to another fresh run with no stream reading: the
//       rate the appender reaches alone, which no stream can pass.
//   (c) live as (b), with tool progress notes of about the same size: their
//       appends leave the conversation alone (a delta rewrites its growing
//       message's row every batch), so the appender is quick and the stream's
//       own costs show.
// The raw case: N connections from `event_stream_response`, each fed the same
// pre-formatted frame bytes by a producer that waits for room in the same
// 2-frame queue; no store, no cursor, no JSON. Readers are raw Asio sockets in
// this program that count frames. Also prints resident memory per idle
// subscriber (a session without events) against per idle raw connection
// (both ends of the loopback connection counted).
//
// Then each target of the live stream, met or missed: one subscriber at 0.1
// of raw SSE and 0.8 of the appender alone ((b) and (c)), 64 subscribers at
// 0.5 of raw SSE ((b) and (c)), at most 10,000 bytes per idle subscriber.
//
// Usage: event_hub_fanout [work folder] [subscriber counts, e.g. 1,64,512]
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/host/hub/event_hub.hpp"
#include "agent/point/records/projection.hpp"
#include "agent/point/records/run_events.hpp"
#include "bench_support.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/clock.hpp"
#include "platform/json.hpp"
#include "platform/memory.hpp"
#include "platform/net/router.hpp"
#include "platform/net/server.hpp"
#include "platform/net/sse.hpp"
#include "platform/sqlite/transaction.hpp"

namespace asio = boost::asio;
namespace net = platform::net;
namespace fs = std::filesystem;
using asio::ip::tcp;

namespace {

constexpr char const* kSession = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
constexpr char const* kIdleSession = "dddddddd-dddd-4ddd-8ddd-dddddddddddd";
constexpr char const* kRun = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";
constexpr std::int64_t kStored = 20000;

struct Reader {
  std::size_t frames = 0;
  bool saw_newline = false;
};

asio::awaitable<void> read_stream(tcp::endpoint at, std::string target, std::shared_ptr<Reader> reader) {
  tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect(at, asio::use_awaitable);
  std::string head = "GET " + target + " HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n";
  co_await asio::async_write(socket, asio::buffer(head), asio::use_awaitable);
  std::array<char, 16384> buffer{};
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    for (std::size_t i = 0; i < n; ++i) {
      bool const newline = buffer[i] == '\n';
      if (newline && reader->saw_newline) ++reader->frames;
      reader->saw_newline = newline;
    }
  }
}

std::size_t total(std::vector<std::shared_ptr<Reader>> const& readers) {
  std::size_t sum = 0;
  for (auto const& r : readers) sum += r->frames;
  return sum;
}

long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

//! About 300 bytes once stored.
boost::json::value delta(std::int64_t seq, std::string_view run = kRun) {
  boost::json::object data{{"type", "text_delta"}, {"text", std::string(180, 'x')}};
  boost::json::object event{{"provider", "codex"}, {"run_id", run}, {"sequence", seq}, {"data", std::move(data)}};
  return boost::json::object{{"type", "adapter"}, {"event", std::move(event)}};
}

//! About 300 bytes once stored, as `delta`; changes no message.
boost::json::value progress(std::int64_t seq, std::string_view run) {
  boost::json::object data{{"type", "tool_progress"}, {"native_item_id", "tool-1"}, {"message", std::string(160, 'x')}};
  boost::json::object event{{"provider", "codex"}, {"run_id", run}, {"sequence", seq}, {"data", std::move(data)}};
  return boost::json::object{{"type", "adapter"}, {"event", std::move(event)}};
}

enum class Appended { deltas, progress };

std::shared_ptr<agent::point::PointStore> open_store(fs::path const& dir) {
  agent::point::OpenRequest request;
  request.data_dir = (dir / "u").string();
  request.project_dir = dir.string();
  request.env.sync_files = false;
  fs::create_directories(request.data_dir);
  auto store = agent::point::open_agent_store(std::move(request));
  bench::check(store.has_value(), "store open");
  auto connection = (*store)->pool->acquire();
  bench::check(connection.has_value(), "acquire");
  auto& db = **connection;
  for (auto const* session : {kSession, kIdleSession}) {
    bench::check(db.run("INSERT INTO sessions(id,project_id,provider,title,cwd,ordinal,created_at,updated_at) "
                        "VALUES(?,'p','codex','t','/w',(SELECT COALESCE(MAX(ordinal),0)+1 FROM sessions),1,1)",
                        session)
                     .has_value(),
                 "seed session");
  }
  bench::check(db.run("INSERT INTO turns(id,session_id,ordinal,kind,created_at) VALUES('t1',?,1,'user',1)", kSession)
                   .has_value(),
               "seed turn");
  bench::check(db.run("INSERT INTO runs(id,session_id,project_id,client_request_id,request_digest,cwd,status,"
                      "cleanup_status,cleanup_updated_at,started_at,last_seq,turn_id,model) "
                      "VALUES(?,?,'p','q','d','/w','running','cleaned',1,1,0,'t1','m')",
                      kRun, kSession)
                   .has_value(),
               "seed run");
  return *store;
}

//! The stored events, written as rows in one transaction (appending 20000
//! text deltas one by one would mostly measure the message projection).
void seed_events(agent::point::PointStore& store) {
  auto connection = store.pool->acquire();
  bench::check(connection.has_value(), "acquire");
  auto tx = platform::sqlite::Transaction::begin(**connection);
  bench::check(tx.has_value(), "begin");
  for (std::int64_t seq = 1; seq <= kStored; ++seq) {
    bench::check((*connection)
                     ->run("INSERT INTO events(session_id,run_id,seq,type,timestamp,payload_json) "
                           "VALUES(?,?,?,'provider_event',?,?)",
                           kSession, kRun, seq, 1000 + seq, platform::json::write_sorted(delta(seq)))
                     .has_value(),
                 "seed event");
  }
  bench::check((*connection)->run("UPDATE runs SET last_seq=? WHERE id=?", kStored, kRun).has_value(), "last_seq");
  bench::check(tx->commit().has_value(), "seed commit");
}

//! A fresh running run, in a session and project of its own (one live run
//! per session and per project), without events: each live case and its
//! appender-alone twin start from the same empty message.
std::string fresh_run(agent::point::PointStore& store) {
  static int made = 0;
  ++made;
  char id[40];
  std::snprintf(id, sizeof id, "cccccccc-cccc-4ccc-8ccc-%012d", made);
  char session[40];
  std::snprintf(session, sizeof session, "eeeeeeee-eeee-4eee-8eee-%012d", made);
  std::string const project = bench::numbered("p-", made);
  std::string const turn = bench::numbered("turn-", made);
  auto connection = store.pool->acquire();
  bench::check(connection.has_value(), "acquire");
  auto& db = **connection;
  bench::check(db.run("INSERT INTO sessions(id,project_id,provider,title,cwd,ordinal,created_at,updated_at) "
                      "VALUES(?,?,'codex','t','/w',(SELECT COALESCE(MAX(ordinal),0)+1 FROM sessions),1,1)",
                      std::string(session), project)
                   .has_value(),
               "fresh session");
  bench::check(db.run("INSERT INTO turns(id,session_id,ordinal,kind,created_at) VALUES(?,?,1,'user',1)", turn,
                      std::string(session))
                   .has_value(),
               "fresh turn");
  bench::check(db.run("INSERT INTO runs(id,session_id,project_id,client_request_id,request_digest,cwd,status,"
                      "cleanup_status,cleanup_updated_at,started_at,last_seq,turn_id,model) "
                      "VALUES(?,?,?,'q','d','/w','running','cleaned',1,1,0,?,'m')",
                      std::string(id), std::string(session), project, turn)
                   .has_value(),
               "fresh run");
  return id;
}

void append_stored(agent::point::PointStore& store, std::string const& run, std::int64_t from, std::int64_t count,
                   std::int64_t per_batch, agent::point::AssistantTextCache* text = nullptr,
                   Appended kind = Appended::deltas) {
  for (std::int64_t done = 0; done < count;) {
    std::vector<agent::point::BatchEvent> batch;
    for (std::int64_t i = 0; i < per_batch && done < count; ++i, ++done) {
      std::int64_t const seq = from + done;
      batch.push_back({seq, kind == Appended::deltas ? delta(seq, run) : progress(seq, run)});
    }
    auto appended = agent::point::append_run_event(store, run, std::move(batch), text);
    if (!appended) std::fprintf(stderr, "%s %s\n", appended.error().code.c_str(), appended.error().details.c_str());
    bench::check(appended.has_value(), "append");
  }
}

struct Server {
  std::shared_ptr<net::HttpServer> server;
  std::vector<std::shared_ptr<net::EventStreamChannel>> channels;
  std::vector<net::EventSender> senders;
};

Server serve(asio::io_context& io, std::size_t n, std::shared_ptr<agent::host::EventHub> hub) {
  Server s;
  auto router = std::make_shared<net::Router>();
  if (hub) {
    router->get("/api/runs/{id}/events", hub->run_events_handler());
    router->get("/api/sessions/{id}/events", hub->session_events_handler());
  } else {
    router->get("/raw", [&s](net::Request&) -> asio::awaitable<net::Response> {
      net::EventStreamOptions options;
      options.keep_alive = std::chrono::seconds(10);
      options.keep_alive_frame = ":\n\n";
      options.max_queued_bytes = std::numeric_limits<std::size_t>::max();
      options.room_frames = 2;
      options.room_bytes = 1048576;
      auto stream = net::event_stream_response(options);
      s.channels.push_back(std::get<net::EventStreamBody>(stream.response.body).channel);
      s.senders.push_back(std::move(stream.sender));
      co_return std::move(stream.response);
    });
  }
  net::ServerOptions options;
  options.max_connections = n + 16;
  auto server = net::HttpServer::start(io.get_executor(), router, options);
  bench::check(server.has_value(), "server");
  s.server = std::move(*server);
  return s;
}

void stop(asio::io_context& io, Server& s) {
  s.senders.clear();
  asio::co_spawn(io, s.server->stop(), asio::detached);
  io.run_for(std::chrono::seconds(2));
  io.restart();
}

std::vector<std::shared_ptr<Reader>> connect(asio::io_context& io, Server const& s, std::size_t n,
                                             std::string const& target) {
  std::vector<std::shared_ptr<Reader>> readers;
  for (std::size_t i = 0; i < n; ++i) {
    readers.push_back(std::make_shared<Reader>());
    asio::co_spawn(io, read_stream(s.server->local_endpoint(), target, readers.back()), asio::detached);
  }
  return readers;
}

asio::awaitable<void> feed_raw(net::EventSender sender, std::shared_ptr<std::vector<std::shared_ptr<std::string const>>> frames) {
  for (auto const& frame : *frames) {
    bool const queued = co_await sender.send_when_room(frame);
    if (!queued) co_return;
  }
}

//! Raw: frames per second delivered over N connections, `events` each.
double raw_rate(std::size_t n, std::size_t events) {
  asio::io_context io;
  auto s = serve(io, n, nullptr);
  auto readers = connect(io, s, n, "/raw");
  while (s.senders.size() < n) io.run_one();
  auto frames = std::make_shared<std::vector<std::shared_ptr<std::string const>>>();
  for (std::size_t i = 1; i <= events; ++i) {
    std::string data = R"({"data":{"event":{"data":{"text":")" + std::string(180, 'x') + R"(","type":"text_delta"}}}})";
    net::SseEvent event{.event = "host", .id = std::to_string(i), .data = data, .retry = {}, .id_first = true};
    frames->push_back(net::format_sse_event(event));
  }
  auto const started = bench::Clock::now();
  for (auto& sender : s.senders) asio::co_spawn(io, feed_raw(sender, frames), asio::detached);
  while (total(readers) < n * events) io.run_one();
  double const rate = static_cast<double>(total(readers)) / bench::seconds_since(started);
  stop(io, s);
  return rate;
}

struct Hub {
  platform::BlockingPool pool{2, "bench-hub"};
  std::shared_ptr<agent::host::EventHub> hub;
  Hub(std::shared_ptr<agent::point::PointStore> const& store, std::size_t n) {
    hub = std::make_shared<agent::host::EventHub>(agent::host::pooled_hub_store(store, pool), platform::steady_clock(),
                                                  agent::host::HubHost{}, n + 16, n + 16);
  }
  ~Hub() { pool.join(); }
};

//! (a) Replay: frames per second, `events` from the end of the stored run.
double replay_rate(std::shared_ptr<agent::point::PointStore> const& store, std::size_t n, std::size_t events) {
  asio::io_context io;
  Hub hub(store, n);
  auto s = serve(io, n, hub.hub);
  auto const started = bench::Clock::now();
  auto readers = connect(io, s, n, std::string("/api/runs/") + kRun + "/events?after=" +
                                       std::to_string(kStored - static_cast<std::int64_t>(events)));
  while (total(readers) < n * events) io.run_one();
  double const rate = static_cast<double>(total(readers)) / bench::seconds_since(started);
  hub.hub->shutdown();
  stop(io, s);
  return rate;
}

//! (b) Live: caught-up subscribers of a fresh run, `events` appended one per
//! batch.
double live_rate(std::shared_ptr<agent::point::PointStore> const& store, std::size_t n, std::size_t events,
                 Appended kind) {
  asio::io_context io;
  Hub hub(store, n);
  auto s = serve(io, n, hub.hub);
  std::string const run = fresh_run(*store);
  auto readers = connect(io, s, n, "/api/runs/" + run + "/events?after=0");
  // Every stream registered and waiting.
  while (hub.hub->active_streams() < n) io.run_one();
  io.run_for(std::chrono::milliseconds(200));
  io.restart();
  auto const started = bench::Clock::now();
  std::thread appender([&store, &run, events, kind] {
    agent::point::AssistantTextCache text;
    append_stored(*store, run, 1, static_cast<std::int64_t>(events), 1, &text, kind);
  });
  while (total(readers) < n * events) io.run_one();
  double const rate = static_cast<double>(total(readers)) / bench::seconds_since(started);
  appender.join();
  hub.hub->shutdown();
  stop(io, s);
  return rate;
}

//! (b) The appender alone: events per second stored into a fresh run, one
//! per batch, as `live_rate` appends them, with no stream reading.
double appender_rate(std::shared_ptr<agent::point::PointStore> const& store, std::size_t events, Appended kind) {
  std::string const run = fresh_run(*store);
  agent::point::AssistantTextCache text;
  auto const started = bench::Clock::now();
  append_stored(*store, run, 1, static_cast<std::int64_t>(events), 1, &text, kind);
  return static_cast<double>(events) / bench::seconds_since(started);
}

//! Resident bytes per idle stream: hub session streams or raw connections.
double idle_bytes(std::shared_ptr<agent::point::PointStore> const& store, std::size_t n, bool ours) {
  asio::io_context io;
  std::optional<Hub> hub;
  if (ours) hub.emplace(store, n);
  auto s = serve(io, n, ours ? hub->hub : nullptr);
  long const before = rss_kib();
  auto readers = connect(io, s, n, ours ? std::string("/api/sessions/") + kIdleSession + "/events" : "/raw");
  if (ours) {
    while (hub->hub->active_streams() < n) io.run_one();
  } else {
    while (s.senders.size() < n) io.run_one();
  }
  io.run_for(std::chrono::milliseconds(300));
  io.restart();
  long const after = rss_kib();
  if (hub) hub->hub->shutdown();
  stop(io, s);
  return static_cast<double>(after - before) * 1024.0 / static_cast<double>(n);
}

//! One target of the live stream, printed as met or missed.
void target(char const* what, double value, double bound, bool at_most = false) {
  bool const met = at_most ? value <= bound : value >= bound;
  std::printf("target: %-52s %s %8.2f: %8.2f %s\n", what, at_most ? "<=" : ">=", bound, value, met ? "met" : "missed");
}

}  // namespace

std::vector<std::size_t> subscriber_counts(int argc, char** argv) {
  std::vector<std::size_t> counts;
  if (argc > 2) {
    for (char const* at = argv[2]; *at != '\0';) {
      char* end = nullptr;
      counts.push_back(std::strtoul(at, &end, 10));
      at = *end == ',' ? end + 1 : end;
      if (end == at && *end != '\0') break;
    }
  }
  if (counts.empty()) counts = {1, 64, 512};
  return counts;
}

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // The heap's thresholds crewhall fixes at start: without them every freed
  // message row of a growing reply hands its pages back and faults them in again.
  platform::bound_heap_retention();
  auto const counts = subscriber_counts(argc, argv);
  auto const dir = bench::work_folder(argc, argv, "event_hub_fanout");
  auto store = open_store(dir);
  seed_events(*store);
  std::printf("event hub run stream, %lld stored events of ~300 bytes, hardware threads %u\n",
              static_cast<long long>(kStored), std::thread::hardware_concurrency());
  // Measured first, before the rate runs leave freed pages resident.
  double const idle_raw = idle_bytes(store, 500, false);
  double const idle_ours = idle_bytes(store, 500, true);
  for (std::size_t n : counts) {
    if (n == 0) continue;
    std::size_t const replay = std::min<std::size_t>(kStored, 640'000 / n);
    double const raw = raw_rate(n, replay);
    double const ours = replay_rate(store, n, replay);
    std::printf("N=%-3zu (a) replay %-5zu: raw %10.0f frames/s   hub %10.0f frames/s   ratio %.2f\n", n, replay, raw,
                ours, ours / raw);
    std::size_t const appended = n == 1 ? 1000 : n == 64 ? 300 : 100;
    double const raw_live = raw_rate(n, appended);
    double const live = live_rate(store, n, appended, Appended::deltas);
    double const alone = appender_rate(store, appended, Appended::deltas);
    std::printf("N=%-3zu (b) live %-5zu:   raw %10.0f frames/s   hub %10.0f frames/s   ratio %.2f\n", n, appended,
                raw_live, live, live / raw_live);
    auto const against_appender = [n](char const* label, std::size_t count, double hub, double appender) {
      double const per_stream = hub / static_cast<double>(n);
      std::printf("N=%-3zu %s %-5zu: %10.0f events/s   hub %10.0f events/s per subscriber   ratio %.2f\n", n, label,
                  count, appender, per_stream, per_stream / appender);
    };
    against_appender("(b) appender alone", appended, live, alone);
    std::size_t const notes = 4 * appended;
    double const live_notes = live_rate(store, n, notes, Appended::progress);
    double const notes_alone = appender_rate(store, notes, Appended::progress);
    std::printf("N=%-3zu (c) live progress %-5zu: raw %10.0f frames/s   hub %10.0f frames/s   ratio %.2f\n", n, notes,
                raw_live, live_notes, live_notes / raw_live);
    against_appender("(c) appender alone", notes, live_notes, notes_alone);
    if (n == 1) {
      target("N=1 (b) live, of raw SSE", live / raw_live, 0.1);
      target("N=1 (b) live, of the appender alone", live / alone, 0.8);
      target("N=1 (c) live progress, of raw SSE", live_notes / raw_live, 0.1);
      target("N=1 (c) live progress, of the appender alone", live_notes / notes_alone, 0.8);
    } else if (n == 64) {
      target("N=64 (b) live, of raw SSE", live / raw_live, 0.5);
      target("N=64 (c) live progress, of raw SSE", live_notes / raw_live, 0.5);
    }
  }
  std::printf("idle: raw %.0f bytes per connection (500), hub %.0f bytes per subscriber (500), ratio %.2f\n", idle_raw,
              idle_ours, idle_ours / idle_raw);
  target("idle bytes per subscriber", idle_ours, 10000, true);
  store.reset();
  if (argc <= 1) fs::remove_all(dir);
  return 0;
}
