// The opencode server's event path against the event stream cut and parsed
// alone, in one run on one machine. The fake server's "flood" switch sends N
// "session.text.ended" events of about 300 bytes (distinct ids and
// ordinals) on GET "/api/event" once a prompt arrives, then the execution's
// end; three figures, in events per second from the prompt's answer:
//   fake:  the fake alone, its stream read from a plain socket that drops
//          every byte;
//   parse: the same stream through the HTTP client, cut into events and each
//          parsed as JSON only (its data read in place), the least any
//          reader does;
//   path:  the whole command-line session: the streamed client, the event
//          cut, the frame channel, the translation and the run-line parser,
//          drained by a consumer that drops every event.
// The ratio path/parse is printed last.
// Usage: opencode_events_bench [N] [folder]   (N defaults to 100000)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <string>

#include "agent/adapter/cli/cli_session.hpp"
#include "agent/adapter/cli/opencode_client.hpp"
#include "agent/adapter/cli/opencode_events.hpp"
#include "platform/net/http_client.hpp"
#include "platform/net/sse_cut.hpp"
#include "turn_bench.hpp"

namespace {

namespace asio = boost::asio;
namespace adapter = agent::adapter;
namespace protocol = agent::protocol;
namespace net = platform::net;
using bench::check;

std::string const kWrapper = std::string(BACKEND_SOURCE_DIR) + "/tests/fakes/agent_cli/opencode";
std::string const kPassword = "bench";
std::string const kEnd = "session.execution.succeeded";

//! A fake server started by hand: its pid and base URL.
struct Server {
  pid_t pid = -1;
  std::string base_url;
  std::uint16_t port = 0;
};

Server start_server() {
  int output[2];
  check(::pipe(output) == 0, "pipe");
  pid_t const pid = ::fork();
  if (pid == 0) {
    ::setenv("OPENCODE_SERVER_PASSWORD", kPassword.c_str(), 1);
    ::dup2(output[1], 1);
    ::close(output[0]);
    ::execl(kWrapper.c_str(), kWrapper.c_str(), "serve", "--hostname", "127.0.0.1", "--port", "0",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(output[1]);
  std::string line;
  char c = 0;
  while (::read(output[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(output[0]);
  auto ready = adapter::opencode_readiness_of_line(line);
  check(ready && *ready, "readiness line");
  Server server{pid, **ready, 0};
  server.port = static_cast<std::uint16_t>(std::stoi(server.base_url.substr(server.base_url.rfind(':') + 1)));
  return server;
}

void stop_server(Server const& server) {
  ::kill(server.pid, SIGKILL);
  int status = 0;
  ::waitpid(server.pid, &status, 0);
}

int connect_to(std::uint16_t port) {
  int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  check(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0, "connect");
  return fd;
}

void send_all(int fd, std::string const& text) {
  check(::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()), "send");
}

std::string raw_request(std::string const& method, std::string const& path, std::string const& body) {
  std::string text = method + " " + path + " HTTP/1.1\r\nhost: 127.0.0.1\r\nauthorization: " +
                     adapter::opencode_authorization(kPassword) + "\r\ncontent-length: " + std::to_string(body.size()) +
                     "\r\n";
  if (!body.empty()) text += "content-type: application/json\r\n";
  return text + "\r\n" + body;
}

std::string prompt_body() {
  auto const id = adapter::opencode_message_id();
  return "{\"id\":\"" + id + "\",\"text\":\"go\",\"files\":[],\"delivery\":\"steer\"}";
}

//! The fake's stream read from a plain socket, every byte dropped.
double fake_alone(std::size_t n) {
  auto const server = start_server();
  int const stream = connect_to(server.port);
  send_all(stream, raw_request("GET", "/api/event", ""));
  int const prompt = connect_to(server.port);
  auto const started = bench::Clock::now();
  send_all(prompt, raw_request("POST", "/api/session/ses_abc123/prompt", prompt_body()));
  std::string tail;
  char buffer[65536];
  for (;;) {
    auto const got = ::read(stream, buffer, sizeof(buffer));
    check(got > 0, "stream read");
    tail.append(buffer, static_cast<std::size_t>(got));
    if (tail.find(kEnd) != std::string::npos) break;
    if (tail.size() > kEnd.size()) tail.erase(0, tail.size() - kEnd.size());
  }
  double const rate = static_cast<double>(n) / bench::seconds_since(started);
  ::close(stream);
  ::close(prompt);
  stop_server(server);
  return rate;
}

//! Posts the prompt once the stream is open (the fake floods only the
//! streams it has when the prompt arrives), noting when it went out.
asio::awaitable<void> post_prompt_later(std::shared_ptr<net::HttpClient const> client, std::string base_url,
                                        std::shared_ptr<bench::Clock::time_point> started) {
  asio::steady_timer settle(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
  co_await settle.async_wait(asio::use_awaitable);
  net::ClientRequest request;
  request.method = "POST";
  request.url = base_url + "/api/session/ses_abc123/prompt";
  request.headers.add("authorization", adapter::opencode_authorization(kPassword));
  request.body = prompt_body();
  request.content_type = "application/json";
  *started = bench::Clock::now();
  auto answer = co_await client->request(std::move(request));
  check(answer && answer->status == 200, "prompt");
}

//! The stream through the client, cut and parsed only, until the end event.
asio::awaitable<double> parse_only(std::size_t n) {
  auto const server = start_server();
  auto created = net::HttpClient::create();
  check(created.has_value(), "client");
  auto client = std::make_shared<net::HttpClient const>(std::move(*created));
  struct Reading {
    net::SseBlockCutter cutter{adapter::kOpencodeEventBytes};
    std::string scratch;
    std::size_t events = 0;
    bool ended = false;
  };
  auto reading = std::make_shared<Reading>();
  net::ClientRequest request;
  request.url = server.base_url + "/api/event";
  request.headers.add("authorization", adapter::opencode_authorization(kPassword));
  request.timeout = net::kNoDeadline;
  net::StreamSink sink;
  sink.on_head = [](net::StreamHead const&) -> platform::Result<bool> { return true; };
  sink.on_body = [reading](std::string_view piece) -> platform::Result<void> {
    reading->cutter.append(piece);
    for (;;) {
      auto const cut = reading->cutter.next();
      check(!cut.too_large, "block bound");
      if (!cut.block) break;
      auto const data = net::sse_block_data(*cut.block, reading->scratch);
      if (!data) continue;
      auto parsed = platform::json::parse(*data);
      check(parsed.has_value(), "parse");
      ++reading->events;
      auto const* type = parsed->is_object() ? parsed->get_object().if_contains("type") : nullptr;
      if (type != nullptr && type->is_string() && type->get_string() == kEnd) {
        reading->ended = true;
        return platform::fail("ended");
      }
    }
    return {};
  };
  auto started = std::make_shared<bench::Clock::time_point>();
  auto posting = post_prompt_later(client, server.base_url, started);
  asio::co_spawn(co_await asio::this_coro::executor, std::move(posting), asio::detached);
  auto streamed = co_await client->request_streamed(std::move(request), std::move(sink));
  (void)streamed;
  check(reading->ended, "the end event read");
  double const rate = static_cast<double>(n) / bench::seconds_since(*started);
  check(reading->events >= n, "all events read");
  stop_server(server);
  co_return rate;
}

asio::awaitable<bench::PathResult> driver_path(std::filesystem::path folder) {
  bench::PathResult result;
  adapter::CliLaunchSpec spec;
  spec.run_id = "bench";
  spec.cwd = folder.string();
  adapter::CliSession session(protocol::Provider::opencode, kWrapper, spec);
  std::string prompt = "go";
  auto submitted = co_await session.submit(std::move(prompt));
  check(submitted.has_value(), "submit");
  auto const started = bench::Clock::now();
  for (;;) {
    auto event = co_await session.next_event();
    if (!event) break;
    if (event->data.get_if<protocol::MessageSnapshot>()) ++result.events;
  }
  result.rate = static_cast<double>(result.events) / bench::seconds_since(started);
  session.signal_stop();
  auto report = co_await session.close();
  result.outcome = report ? std::string(protocol::run_status_text(report->outcome)) : "close failed";
  co_return result;
}

}  // namespace

int main(int argc, char** argv) {
  bench::TurnBench turn;
  turn.name = "opencode_events";
  turn.items = "\"session.text.ended\" events of about 300 bytes";
  turn.default_n = 100000;
  turn.scenario = [](std::size_t n) { return "{\"opencode\":{\"serve\":{\"flood\":" + std::to_string(n) + "}}}"; };
  turn.fake_alone = fake_alone;
  turn.parse_only = parse_only;
  turn.driver_path = driver_path;
  turn.fake_label = "fake alone into a socket that drops its bytes";
  turn.parse_label = "client, event cut and JSON parse only";
  turn.path_label = "opencode driver path (client, cut, channel, translation, run-line parser)";
  return bench::run_turn_bench(argc, argv, turn);
}
