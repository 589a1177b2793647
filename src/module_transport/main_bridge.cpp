#include "module_transport/main_bridge.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <limits>

#include "platform/clock.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/race.hpp"

namespace module_transport {

namespace {


void log_bridge(std::string const& text) { platform::log_line("MainBridge", text); }

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

// RFC 9110 token characters, for the method.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

//! Sends and reads the whole reply under `limit`; the caller bounds it in time.
asio::awaitable<platform::Result<MainReply>> exchange_json(MainBridge const& bridge, MainHttpRequest request,
                                                           std::size_t limit) {
  auto response = co_await bridge.send(std::move(request));
  std::string collected;
  for (;;) {
    auto piece = co_await response.body->next();
    if (!piece) co_return platform::fail(std::move(piece.error()));
    if (!*piece) break;
    // The sum cannot wrap: both terms are sizes of data held in memory.
    if (collected.size() + (*piece)->size() > limit) {
      co_return platform::fail(transport_error(std::string(kTooLargeText)));
    }
    collected += **piece;
  }
  auto value = platform::json::parse(collected);
  if (!value) co_return platform::fail(transport_error(value.error().message));
  co_return MainReply{response.status, std::move(*value)};
}

}  // namespace

bool is_origin_form_path(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.starts_with("//")) return false;
  return path.find_first_of("\r\n") == std::string_view::npos;
}

bool is_main_unavailable(MainReply const& reply) {
  if (reply.status != 503) return false;
  auto const* object = reply.value.if_object();
  if (object == nullptr || object->size() != 1) return false;
  auto const* error = object->if_contains("error");
  return error != nullptr && error->is_string() && error->get_string() == "Main connection unavailable";
}

platform::Result<std::uint64_t> MainBridge::install(MainClient client) {
  if (slot_ && !slot_->client.is_closed()) {
    log_bridge("install rejected reason=already-installed");
    return platform::fail(std::string(kAlreadyInstalledCode), 409, std::string(kAlreadyInstalledText));
  }
  auto const generation = ++counter_;
  slot_.emplace(Entry{generation, std::move(client)});
  log_bridge("installed generation=" + std::to_string(generation));
  return generation;
}

void MainBridge::remove(std::uint64_t generation) {
  if (!slot_ || slot_->generation != generation) return;
  slot_.reset();
  log_bridge("removed generation=" + std::to_string(generation));
}

void MainBridge::clear() { slot_.reset(); }

bool MainBridge::is_available() const { return slot_ && !slot_->client.is_closed(); }

MainResponse MainBridge::unavailable_response() {
  MainResponse response;
  response.status = 503;
  response.headers.add("content-type", "application/json");
  response.body = memory_body(std::string(kUnavailableBody));
  return response;
}

asio::awaitable<MainResponse> MainBridge::send(MainHttpRequest request) const {
  auto const method = request.method;
  auto const path = std::string(path_of(request.target));
  // Copy the entry out; the request keeps to this connection from now on.
  if (!slot_) {
    log_bridge("unavailable method=" + method + " path=" + path + " reason=no-client");
    co_return unavailable_response();
  }
  auto const generation = slot_->generation;
  auto const client = slot_->client;
  if (client.is_closed()) {
    log_bridge("unavailable method=" + method + " path=" + path + " generation=" + std::to_string(generation) +
               " reason=client-closed");
    co_return unavailable_response();
  }
  auto response = co_await client.send(std::move(request));
  if (!response) {
    // A caller that gave up (request_json's deadline) drops the exchange
    // silently; only real failures are logged.
    auto const state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return unavailable_response();
    log_bridge("unavailable method=" + method + " path=" + path + " generation=" + std::to_string(generation) +
               " reason=request-failed error=" + response.error().details);
    co_return unavailable_response();
  }
  co_return std::move(*response);
}

asio::awaitable<platform::Result<MainReply>> MainBridge::request_json(MainRequest request) const {
  // 1. The path rule, then the method and target, before the clock starts.
  if (!is_origin_form_path(request.path)) co_return platform::fail(transport_error(std::string(kBadPathText)));
  if (!is_token(request.method)) co_return platform::fail(transport_error("invalid HTTP method"));
  if (auto target = boost::urls::parse_origin_form(request.path); !target) {
    co_return platform::fail(transport_error("invalid request target: " + target.error().message()));
  }
  MainHttpRequest http_request;
  http_request.method = std::move(request.method);
  http_request.target = std::move(request.path);
  http_request.headers.add("host", "desktop-main");
  http_request.headers.add("content-type", "application/json");
  if (request.body) http_request.body = platform::json::write(*request.body);

  // 2. Everything else under one deadline; when it passes, the exchange is
  //    cancelled and its stream dropped.
  auto const clock = request.clock ? request.clock : platform::steady_clock();
  auto exchange = exchange_json(*this, std::move(http_request), request.response_limit);
  std::optional<decltype(exchange)::value_type> exchanged;
  auto exchanging = platform::result_into(std::move(exchange), exchanged);
  auto expired = clock->wait_for(request.timeout);
  auto const result = co_await platform::race(std::move(exchanging), std::move(expired));
  if (result == 1) co_return platform::fail(transport_error(std::string(kTimedOutText)));
  co_return std::move(*exchanged);
}

}  // namespace module_transport
