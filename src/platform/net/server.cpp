#include "platform/net/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <list>
#include <optional>
#include <stop_token>
#include <string>
#include <tuple>
#include <unordered_map>

#include "platform/log.hpp"
#include "platform/net/router.hpp"
#include "platform/race.hpp"

namespace platform::net {

namespace {

using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

//! The answer of a connection past the limit, written raw: the server is
//! busy, so nothing is parsed and no router runs.
constexpr std::string_view kBusyBody = R"({"error":"too_many_connections"})";
std::string const kBusyAnswer = "HTTP/1.1 503 Service Unavailable\r\ncontent-type: application/json\r\ncontent-length: " +
                                std::to_string(kBusyBody.size()) + "\r\nconnection: close\r\n\r\n" +
                                std::string(kBusyBody);
//! Refused connections being answered at once, so a flood costs a bounded
//! amount of work. A new refusal past it takes the place of the oldest one
//! whose answer is out (only that one's lingering close is cut short); only
//! when every place still writes its answer is a new connection closed
//! without a word.
constexpr std::size_t kBusyAnswersAtOnce = 256;
//! A refused connection's lingering close, as established servers bound
//! theirs: the client's next bytes are awaited this long, and the whole
//! answer, from the refusal to the close, takes at most the second. A client
//! whose request comes after the server closed would get a reset, which can
//! throw away the answer it had not read yet.
constexpr auto kBusyLingerIdle = std::chrono::seconds(5);
constexpr auto kBusyAnswerTime = std::chrono::seconds(30);
//! After a failed accept (no descriptor left, no memory for a socket), the
//! wait before the next one, cut short when a connection ends: the client
//! stays queued, and accepting again at once would only fail again.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

//! The connection cap that leaves the reserve and the refusals' room (and
//! the one socket being accepted) free below `descriptors`, at most `wanted`.
std::size_t connection_cap(std::size_t wanted, rlim_t descriptors) {
  constexpr rlim_t kKeptFree = kDescriptorReserve + kBusyAnswersAtOnce + 1;
  if (descriptors == RLIM_INFINITY) return wanted;
  if (descriptors <= kKeptFree) return 1;
  return static_cast<std::size_t>(std::min<rlim_t>(wanted, descriptors - kKeptFree));
}

//! `wanted`, lowered (and said so) when the process may not hold that many
//! connections beside everything else.
std::size_t cap_for_descriptors(std::size_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return wanted;
  auto const cap = connection_cap(wanted, limit.rlim_cur);
  if (cap < wanted) {
    log_line("HttpServer", "connection cap lowered from " + std::to_string(wanted) + " to " + std::to_string(cap) +
                               ": the process may hold " + std::to_string(limit.rlim_cur) + " descriptors");
  }
  return cap;
}

asio::awaitable<void> serve_plain(std::shared_ptr<Router const> router, tcp::socket socket,
                                  ConnectionContext context) {
  co_await serve_http_connection(socket, std::move(router), std::move(context));
}

}  // namespace

// Shared by the server object, the accept loop and every connection's
// completion, so that none of them outlives what it uses.
struct HttpServer::State {
  State(asio::any_io_executor ex, ConnectionHandler h, ServerOptions o)
      : executor(ex), acceptor(ex), idle(ex), accept_pause(ex), handler(std::move(h)), options(std::move(o)) {}

  asio::any_io_executor executor;
  tcp::acceptor acceptor;
  tcp::endpoint endpoint;
  //! Cancelled when the last connection ends; `stop` waits on it.
  asio::steady_timer idle;
  //! The accept loop's wait after a failed accept; cancelled when a
  //! connection ends (a descriptor is free again) and at the stop.
  asio::steady_timer accept_pause;
  ConnectionHandler handler;
  ServerOptions options;
  //! Asked once by `stop`; every connection watches it.
  std::stop_source stop;
  //! One per running connection: the force step emits terminal cancellation.
  std::list<asio::cancellation_signal> signals;
  //! Connection coroutines running (the in-flight counter).
  std::size_t live = 0;
  //! Of those, the ones that count against `max_connections`.
  std::size_t counted = 0;
  //! Connections of peers under `options.peer_budget`: in all, and by address.
  std::size_t budgeted = 0;
  std::unordered_map<std::string, std::size_t> budgeted_by_address;
  //! A refused connection being answered 503. Its place in `busy_answers`
  //! (oldest first) lives as long as its answer's coroutine.
  struct BusyAnswer {
    explicit BusyAnswer(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    //! Its answer is out; it lingers for the client's last bytes.
    bool lingering = false;
    //! A later refusal took its place and closed the socket.
    bool gave_way = false;
  };
  std::list<BusyAnswer> busy_answers;
  //! The places of `busy_answers` that no later refusal took.
  std::size_t busy_places = 0;
  //! Never expires; cancelled at the stop, which ends every busy answer's
  //! lingering close so that none holds the loop up.
  asio::steady_timer busy_end{executor, asio::steady_timer::time_point::max()};
  bool stopping = false;
};

namespace {

//! Answers a connection past the limit with the busy answer and closes it.
//! What the client already sent is read first, and what it sends after the
//! answer until it leaves or goes quiet (`kBusyLingerIdle`): closing with
//! unread bytes, or before a request still on its way, resets the
//! connection, and the client could lose the answer. Bounded in time
//! (`kBusyAnswerTime`) and ended by the server's stop.
asio::awaitable<void> answer_busy(std::shared_ptr<HttpServer::State> state,
                                  std::list<HttpServer::State::BusyAnswer>::iterator place) {
  auto& socket = place->socket;
  std::array<char, 4096> scratch{};
  ErrorCode ec;
  socket.non_blocking(true, ec);
  while (!ec && socket.read_some(asio::buffer(scratch), ec) > 0) {
  }
  auto const give_up = std::chrono::steady_clock::now() + kBusyAnswerTime;
  asio::steady_timer limit(state->executor);
  limit.expires_at(give_up);
  std::optional<std::tuple<ErrorCode, std::size_t>> written;
  auto writing = platform::result_into(asio::async_write(socket, asio::buffer(kBusyAnswer), use_tuple), written);
  auto expired = platform::timer_done(limit);
  auto stopped = platform::timer_done(state->busy_end);
  std::size_t outcome = state->stopping ? 2 : co_await platform::race(std::move(writing), std::move(expired),
                                                                       std::move(stopped));
  if (outcome == 0 && !std::get<0>(*written)) {
    socket.shutdown(tcp::socket::shutdown_send, ec);
    place->lingering = true;
    // A later refusal that takes the place closes the socket, which ends the read.
    while (!state->stopping && !place->gave_way) {
      limit.expires_at(std::min(give_up, std::chrono::steady_clock::now() + kBusyLingerIdle));
      std::optional<std::tuple<ErrorCode, std::size_t>> read;
      auto reading = platform::result_into(socket.async_read_some(asio::buffer(scratch), use_tuple), read);
      auto waited = platform::timer_done(limit);
      auto ended = platform::timer_done(state->busy_end);
      outcome = co_await platform::race(std::move(reading), std::move(waited), std::move(ended));
      // The client left (or failed), went quiet, or the server stops.
      if (outcome != 0 || std::get<0>(*read)) break;
    }
  }
  socket.close(ec);
  if (!place->gave_way) --state->busy_places;
  state->busy_answers.erase(place);
  state->accept_pause.cancel();
}

//! Ends the lingering close of the oldest refusal whose answer is out, so
//! that a new refusal can take its place; false when every place still
//! writes its answer.
bool end_oldest_linger(HttpServer::State& state) {
  for (auto& answer : state.busy_answers) {
    if (!answer.lingering || answer.gave_way) continue;
    answer.gave_way = true;
    --state.busy_places;
    ErrorCode ignored;
    answer.socket.close(ignored);
    return true;
  }
  return false;
}

//! Closes `socket` without a word.
void close_quietly(tcp::socket& socket) {
  ErrorCode ignored;
  socket.close(ignored);
}

//! Refuses a connection past the limit: answered 503 (where the server
//! answers that peer at all) while a place is free or held by a refusal that
//! only lingers, closed without a word beyond.
void refuse_connection(std::shared_ptr<HttpServer::State> state, tcp::socket socket, tcp::endpoint const& remote) {
  auto const& quiet = state->options.quiet_when_full;
  if ((quiet && quiet(remote)) || (state->busy_places >= kBusyAnswersAtOnce && !end_oldest_linger(*state))) {
    close_quietly(socket);
    return;
  }
  ++state->busy_places;
  auto place = state->busy_answers.emplace(state->busy_answers.end(), std::move(socket));
  asio::co_spawn(state->executor, answer_busy(state, place), asio::detached);
}

//! Takes a place for `remote` from the peer budget; the key to give back
//! (empty when the budget does not apply), or nullopt when it is full.
std::optional<std::string> take_budget(HttpServer::State& state, tcp::endpoint const& remote) {
  auto const& budget = state.options.peer_budget;
  if (!budget || !budget->applies || !budget->applies(remote)) return std::string();
  auto key = remote.address().to_string();
  auto& of_address = state.budgeted_by_address[key];
  if (state.budgeted >= budget->total || of_address >= budget->per_address) {
    if (of_address == 0) state.budgeted_by_address.erase(key);
    return std::nullopt;
  }
  ++of_address;
  ++state.budgeted;
  return key;
}

void give_back_budget(HttpServer::State& state, std::string const& key) {
  if (key.empty()) return;
  --state.budgeted;
  auto it = state.budgeted_by_address.find(key);
  if (it != state.budgeted_by_address.end() && --it->second == 0) state.budgeted_by_address.erase(it);
}

void spawn_connection(std::shared_ptr<HttpServer::State> state, tcp::socket socket, tcp::endpoint const& remote,
                      std::string budget_key) {
  // `remote` was read when the connection was accepted: always known here.
  PeerInfo peer{.address = remote.address().to_string(), .port = remote.port()};
  auto const slot = state->signals.emplace(state->signals.end());
  ++state->live;
  ++state->counted;
  // A WebSocket no longer counts against the connection limit, nor its peer's budget.
  auto counting = std::make_shared<bool>(true);
  auto release = [state, counting, budget_key = std::move(budget_key)] {
    if (*counting) {
      *counting = false;
      --state->counted;
      give_back_budget(*state, budget_key);
    }
  };
  ConnectionContext context{std::move(peer), state->stop.get_token(), state->options.serve, release};
  asio::co_spawn(state->executor, state->handler(std::move(socket), std::move(context)),
                 asio::bind_cancellation_slot(slot->slot(), [state, slot, release](std::exception_ptr error) {
                   if (error) {
                     try {
                       std::rethrow_exception(error);
                     } catch (std::exception const& e) {
                       log_line("HttpServer", std::string("connection ended by an exception: ") + e.what());
                     }
                   }
                   release();
                   --state->live;
                   // The signal is still attached to this completion; drop it afterwards.
                   asio::post(state->executor, [state, slot] { state->signals.erase(slot); });
                   if (state->live == 0) state->idle.cancel();
                   state->accept_pause.cancel();
                 }));
}

//! Waits `kAcceptPause`, or less when a connection ends or the server stops.
asio::awaitable<void> pause_accepting(HttpServer::State& state) {
  state.accept_pause.expires_after(kAcceptPause);
  (void)co_await state.accept_pause.async_wait(use_tuple);
}

//! Accepts until the stop, and only the stop ends it: a failed accept (no
//! descriptor left, say) is passing, so the loop waits a little and accepts
//! again. Each run of failures is logged once when it starts and once when
//! accepting works again.
asio::awaitable<void> accept_loop(std::shared_ptr<HttpServer::State> state) {
  std::size_t failures = 0;
  while (!state->stopping) {
    ErrorCode ec;
    tcp::socket socket(state->executor);
    if (state->options.accept_fault) ec = state->options.accept_fault();
    if (!ec) std::tie(ec, socket) = co_await state->acceptor.async_accept(use_tuple);
    if (state->stopping || ec == asio::error::operation_aborted) break;
    if (ec == asio::error::connection_aborted) continue;  // the client gave up while queued
    if (ec) {
      if (failures++ == 0) log_line("HttpServer", "accept failed: " + ec.message() + "; accepting again shortly");
      co_await pause_accepting(*state);
      continue;
    }
    if (failures > 0) {
      log_line("HttpServer", "accepting again after " + std::to_string(failures) + " failed accept(s)");
      failures = 0;
    }
    // Closed at once, without a word: a client already gone, and a peer
    // under the budget that finds it full (its share is spent whatever room
    // the others have).
    ErrorCode remote_error;
    auto const remote = socket.remote_endpoint(remote_error);
    std::optional<std::string> budget_key;
    if (!remote_error) budget_key = take_budget(*state, remote);
    if (!budget_key) {
      close_quietly(socket);
      continue;
    }
    if (state->counted >= state->options.max_connections) {
      give_back_budget(*state, *budget_key);
      refuse_connection(state, std::move(socket), remote);
      continue;
    }
    spawn_connection(state, std::move(socket), remote, std::move(*budget_key));
  }
}

//! Waits until no connection runs, or `timeout` passes.
asio::awaitable<void> wait_idle(HttpServer::State& state, std::chrono::milliseconds timeout) {
  if (state.live == 0) co_return;
  asio::steady_timer limit(state.executor);
  limit.expires_after(timeout);
  state.idle.expires_at(asio::steady_timer::time_point::max());
  auto idle = platform::timer_done(state.idle);
  auto expired = platform::timer_done(limit);
  (void)co_await platform::race(std::move(idle), std::move(expired));
}

//! The step of `bind_acceptor` that reads the bound address back.
constexpr std::string_view kLocalEndpointStep = "local_endpoint";

Result<tcp::endpoint> bind_acceptor(tcp::acceptor& acceptor, ServerOptions const& options) {
  ErrorCode ec;
  auto const address = asio::ip::make_address(options.address, ec);
  if (ec) return fail(std::string(kListenFailedCode), 500, "invalid address " + options.address + ": " + ec.message());
  tcp::endpoint const wanted(address, options.port);
  auto const failed = [&](std::string_view step) {
    return fail(std::string(kListenFailedCode), 500,
                std::string(step) + " " + options.address + ":" + std::to_string(options.port) + ": " + ec.message());
  };
  if (acceptor.open(wanted.protocol(), ec); ec) return failed("open");
  if (acceptor.set_option(asio::socket_base::reuse_address(true), ec); ec) return failed("set_option");
  if (acceptor.bind(wanted, ec); ec) return failed("bind");
  if (acceptor.listen(options.backlog, ec); ec) return failed("listen");
  auto bound = acceptor.local_endpoint(ec);
  if (ec) return failed(kLocalEndpointStep);
  return bound;
}

}  // namespace

bool is_listen_failed(Error const& error) { return error.code == kListenFailedCode; }
bool is_local_endpoint_failure(Error const& error) {
  return is_listen_failed(error) && error.details.starts_with(kLocalEndpointStep);
}

Result<std::unique_ptr<HttpServer>> HttpServer::start(asio::any_io_executor executor,
                                                      std::shared_ptr<Router const> router, ServerOptions options) {
  ConnectionHandler handler = [router = std::move(router)](tcp::socket socket, ConnectionContext context) {
    return serve_plain(router, std::move(socket), std::move(context));
  };
  return start(std::move(executor), std::move(handler), std::move(options));
}

Result<std::unique_ptr<HttpServer>> HttpServer::start(asio::any_io_executor executor, ConnectionHandler handler,
                                                      ServerOptions options) {
  options.max_connections = cap_for_descriptors(options.max_connections);
  auto state = std::make_shared<State>(executor, std::move(handler), std::move(options));
  auto bound = bind_acceptor(state->acceptor, state->options);
  if (!bound) return fail(std::move(bound.error()));
  state->endpoint = *bound;
  asio::co_spawn(executor, accept_loop(state), asio::detached);
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(state)));
}

HttpServer::HttpServer(std::shared_ptr<State> state) : state_(std::move(state)) {}

HttpServer::~HttpServer() {
  if (state_->stopping) return;
  state_->stopping = true;
  ErrorCode ignored;
  state_->acceptor.close(ignored);
  state_->accept_pause.cancel();
  state_->busy_end.cancel();
  state_->stop.request_stop();
}

std::uint16_t HttpServer::port() const { return state_->endpoint.port(); }
asio::ip::tcp::endpoint HttpServer::local_endpoint() const { return state_->endpoint; }
std::size_t HttpServer::connections() const { return state_->live; }
std::size_t HttpServer::max_connections() const { return state_->options.max_connections; }

asio::awaitable<void> HttpServer::stop() {
  auto state = state_;
  state->stopping = true;

  // 1. Stop accepting.
  ErrorCode ignored;
  state->acceptor.close(ignored);
  state->accept_pause.cancel();
  state->busy_end.cancel();

  // 2. Ask every connection to finish: idle ones close, requests in flight
  //    are answered with "Connection: close", event streams end and
  //    WebSocket peers get close code 1001. Handlers are not cancelled here,
  //    so an answer under way is not cut off.
  state->stop.request_stop();

  // 3. Give the work in flight a bounded time.
  co_await wait_idle(*state, state->options.drain_timeout);

  // 4. Force the rest (terminal cancellation) and wait a little longer.
  if (state->live > 0) {
    for (auto& signal : state->signals) signal.emit(asio::cancellation_type::terminal);
    co_await wait_idle(*state, state->options.force_timeout);
  }
  if (state->live > 0) {
    log_line("HttpServer", std::to_string(state->live) + " connection(s) still running after the forced stop");
  }
}

}  // namespace platform::net
