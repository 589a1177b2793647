#include "agent/host/sessions/session_routes.hpp"

#include <boost/json/value_from.hpp>

#include <functional>
#include <string>
#include <utility>

#include "agent/host/common/api_error.hpp"
#include "agent/host/common/routes.hpp"
#include "agent/point/records/sessions.hpp"

namespace agent::host {

namespace net = platform::net;
namespace asio = boost::asio;
using platform::Result;

namespace {

//! The store's own text never reaches the client.
net::Response storage_error_response() { return api_error(500, kPointStorageError); }

asio::awaitable<net::Response> list_sessions(std::shared_ptr<AgentHostState const> state,
                                             platform::BlockingPool* pool, net::Request& request) {
  auto query = net::query<SessionListQuery>(request);
  if (!query) co_return net::rejection(query.error());
  auto store = state->store;
  if (!store) co_return storage_error_response();
  std::function<Result<point::SessionPage>()> job = [store, after = query->after, through = query->through]() {
    return point::list_session_page(*store, after, through);
  };
  auto page = co_await pool->run(std::move(job));
  if (!page) {
    if (page.error().code == point::session_codes::kInvalidSessionCursor) {
      co_return api_error(400, point::session_codes::kInvalidSessionCursor);
    }
    co_return storage_error_response();
  }
  co_return net::json_response(200, boost::json::value_from(*page));
}

asio::awaitable<net::Response> get_session(std::shared_ptr<AgentHostState const> state, platform::BlockingPool* pool,
                                           net::Request& request) {
  std::string id(request.path_param("id").value_or(""));
  auto store = state->store;
  if (!store) co_return storage_error_response();
  std::function<Result<point::Session>()> job = [store, id = std::move(id)]() {
    return point::load_session_record(*store, id);
  };
  auto session = co_await pool->run(std::move(job));
  if (!session) {
    if (session.error().code == point::session_codes::kSessionNotFound) {
      co_return api_error(404, point::session_codes::kSessionNotFound);
    }
    co_return storage_error_response();
  }
  co_return net::json_response(200, boost::json::value_from(*session));
}

}  // namespace

Result<SessionListQuery> tag_invoke(net::query_tag<SessionListQuery>, net::QueryReader& reader) {
  SessionListQuery query;
  reader.optional("after", query.after).optional("through", query.through);
  return reader.finish(std::move(query));
}

net::Handler list_sessions_handler(std::shared_ptr<AgentHostState const> state, platform::BlockingPool& pool) {
  return [state = std::move(state), pool = &pool](net::Request& request) {
    return list_sessions(state, pool, request);
  };
}

net::Handler get_session_handler(std::shared_ptr<AgentHostState const> state, platform::BlockingPool& pool) {
  return [state = std::move(state), pool = &pool](net::Request& request) { return get_session(state, pool, request); };
}

}  // namespace agent::host
