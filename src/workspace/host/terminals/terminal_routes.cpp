#include "workspace/host/terminals/terminal_routes.hpp"

#include <boost/json/array.hpp>

#include "platform/json.hpp"
#include "platform/net/extract.hpp"
#include "workspace/host/terminals/terminals_host.hpp"
#include "workspace/host/common/route_answers.hpp"

namespace workspace::host {

namespace asio = boost::asio;
namespace json = boost::json;
namespace net = platform::net;
using platform::Result;
using Shape = platform::json::ObjectReader::Shape;

// ---- bodies and query: an object with exactly its members, or the list of
// its values in this order ----------------------------------------------------------------

Result<TerminalCreate> tag_invoke(platform::json::decode_tag<TerminalCreate>, json::value const& value) {
  TerminalCreate out;
  platform::json::ObjectReader reader(value, "Create", Shape::object_or_array);
  reader.required("requestId", out.request_id).required("rows", out.rows).required("cols", out.cols);
  return reader.finish(std::move(out));
}

Result<TerminalInput> tag_invoke(platform::json::decode_tag<TerminalInput>, json::value const& value) {
  TerminalInput out;
  platform::json::ObjectReader reader(value, "Input", Shape::object_or_array);
  reader.required("generation", out.generation).required("data", out.data);
  return reader.finish(std::move(out));
}

Result<TerminalResize> tag_invoke(platform::json::decode_tag<TerminalResize>, json::value const& value) {
  TerminalResize out;
  platform::json::ObjectReader reader(value, "Resize", Shape::object_or_array);
  reader.required("generation", out.generation).required("rows", out.rows).required("cols", out.cols);
  return reader.finish(std::move(out));
}

Result<TerminalStop> tag_invoke(platform::json::decode_tag<TerminalStop>, json::value const& value) {
  TerminalStop out;
  platform::json::ObjectReader reader(value, "Stop", Shape::object_or_array);
  reader.required("generation", out.generation).required("requestId", out.request_id);
  return reader.finish(std::move(out));
}

Result<TerminalCursorQuery> tag_invoke(net::query_tag<TerminalCursorQuery>, net::QueryReader& reader) {
  TerminalCursorQuery out;
  reader.optional("generation", out.generation).optional("cursor", out.cursor);
  return reader.finish(std::move(out));
}

namespace {

std::string path_id(net::Request const& request) { return std::string(request.path_param("id").value_or("")); }

asio::awaitable<net::Response> handle_terminal_list(std::shared_ptr<TerminalsHost> host, net::Request& request) {
  auto listed = co_await list_terminals(host, path_id(request));
  if (!listed) co_return error_answer(listed.error());
  json::array views;
  for (auto const& info : *listed) views.push_back(core::terminal_view_object(info));
  co_return net::json_response(200, json::value(std::move(views)));
}

asio::awaitable<net::Response> handle_terminal_create(std::shared_ptr<TerminalsHost> host, net::Request& request) {
  auto body = co_await net::json_body<TerminalCreate>(request);
  if (!body) co_return net::rejection(body.error());
  auto created = co_await create_terminal(host, path_id(request), request, std::move(*body));
  if (!created) co_return error_answer(created.error());
  co_return net::json_response(200, json::value(std::move(*created)));
}

asio::awaitable<net::Response> handle_terminal_view(std::shared_ptr<TerminalsHost> host, net::Request& request) {
  auto info = terminal_view(*host, path_id(request));
  if (!info) co_return error_answer(info.error());
  co_return net::json_response(200, json::value(core::terminal_view_object(*info)));
}

asio::awaitable<net::Response> handle_input(std::shared_ptr<TerminalsHost> host, net::Request& request) {
  auto body = co_await net::json_body<TerminalInput>(request);
  if (!body) co_return net::rejection(body.error());
  auto written = co_await write_terminal_input(host, path_id(request), std::move(*body));
  if (!written) co_return error_answer(written.error());
  co_return net::json_response(200, json::value(std::move(*written)));
}

asio::awaitable<net::Response> handle_resize(std::shared_ptr<TerminalsHost> host, net::Request& request) {
  auto body = co_await net::json_body<TerminalResize>(request);
  if (!body) co_return net::rejection(body.error());
  auto resized = resize_terminal(*host, path_id(request), *body);
  if (!resized) co_return error_answer(resized.error());
  co_return net::json_response(200, json::value(core::terminal_view_object(*resized)));
}

asio::awaitable<net::Response> handle_stop(std::shared_ptr<TerminalsHost> host, net::Request& request) {
  auto body = co_await net::json_body<TerminalStop>(request);
  if (!body) co_return net::rejection(body.error());
  auto stopped = co_await stop_terminal_route(host, path_id(request), request, std::move(*body));
  if (!stopped) co_return error_answer(stopped.error());
  co_return net::json_response(200, json::value(std::move(*stopped)));
}

asio::awaitable<net::Response> handle_terminal_output(std::shared_ptr<TerminalsHost> host, net::Request& request) {
  // The query is read before anything is looked up.
  auto query = net::query<TerminalCursorQuery>(request);
  if (!query) co_return net::rejection(query.error());
  auto page = terminal_output_page(*host, path_id(request), *query);
  if (!page) co_return error_answer(page.error());
  co_return net::json_response(200, json::value(std::move(*page)));
}

asio::awaitable<net::Response> handle_terminal_stream(std::shared_ptr<TerminalsHost> host, net::Request& request) {
  auto query = net::query<TerminalCursorQuery>(request);
  if (!query) co_return net::rejection(query.error());
  co_return accept_terminal_stream(host, path_id(request), *query, request);
}

}  // namespace

std::vector<RouteHandler> terminal_route_handlers(std::shared_ptr<TerminalsHost> const& host,
                                                  platform::BlockingPool& pool) {
  host->terminals.pool = &pool;
  std::weak_ptr<TerminalsHost> const weak = host;
  auto with = [weak](auto handle) { return host::with_host(weak, std::move(handle)); };
  return {
      {"GET", "/api/v1/workspaces/{id}/terminals", with(handle_terminal_list)},
      {"POST", "/api/v1/workspaces/{id}/terminals", with(handle_terminal_create)},
      {"GET", "/api/v1/terminals/{id}", with(handle_terminal_view)},
      {"POST", "/api/v1/terminals/{id}/input", with(handle_input)},
      {"POST", "/api/v1/terminals/{id}/resize", with(handle_resize)},
      {"POST", "/api/v1/terminals/{id}/stop", with(handle_stop)},
      {"GET", "/api/v1/terminals/{id}/output", with(handle_terminal_output)},
      {"GET", "/api/v1/streams/terminals/{id}", with(handle_terminal_stream)},
  };
}

}  // namespace workspace::host
