#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "module_transport/catalog.hpp"
#include "platform/net/router.hpp"
#include "platform/net/server.hpp"
#include "test_support.hpp"

namespace {

using namespace transport_test;
namespace mt = module_transport;
using Kind = mt::CatalogFetchErrorKind;

TEST(CatalogRecords, ReadsBothFormsAndTheAlias) {
  struct Case {
    std::string text;
    std::optional<mt::WorkspaceEntry> entry;
  } const cases[] = {
      {R"({"projectId":"p","name":"n","cwd":"/r"})", mt::WorkspaceEntry{"p", "n", "/r", std::nullopt}},
      {R"({"workspace_id":"p","name":"n","cwd":"/r","root_available":true,"extra":[1]})",
       mt::WorkspaceEntry{"p", "n", "/r", true}},
      {R"({"projectId":"p","name":"","cwd":"/r","root_available":null})", mt::WorkspaceEntry{"p", "", "/r", std::nullopt}},
      {R"(["p","n","/r"])", mt::WorkspaceEntry{"p", "n", "/r", std::nullopt}},
      {R"(["p","n","/r",false])", mt::WorkspaceEntry{"p", "n", "/r", false}},
      {R"(["p","n"])", std::nullopt},
      {R"({"projectId":"p","workspace_id":"q","name":"n","cwd":"/r"})", std::nullopt},
      {R"({"projectId":"p","projectId":"q","name":"n","cwd":"/r"})", std::nullopt},
      {R"({"projectId":"p","name":"n"})", std::nullopt},
      {R"({"projectId":1,"name":"n","cwd":"/r"})", std::nullopt},
  };
  for (auto const& c : cases) {
    auto entry = platform::json::decode_text<mt::WorkspaceEntry>(c.text);
    if (c.entry) {
      ASSERT_TRUE(entry.has_value()) << c.text << ": " << entry.error().details;
      EXPECT_EQ(*entry, *c.entry) << c.text;
    } else {
      EXPECT_FALSE(entry.has_value()) << c.text;
    }
  }
}

TEST(CatalogRecords, ReadsTheBodyAndWritesTheMainKey) {
  struct Case {
    std::string text;
    std::optional<std::size_t> count;
  } const cases[] = {
      {R"({"workspaces":[],"more":1})", 0},
      {R"({"workspaces":[["a","A","/a"],{"workspace_id":"b","name":"B","cwd":"/b"}]})", 2},
      {R"([[["a","A","/a"]]])", 1},
      {R"([[],[]])", std::nullopt},
      {R"({"workspaces":[],"workspaces":[]})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (auto const& c : cases) {
    auto body = platform::json::decode_text<mt::CatalogBody>(c.text);
    if (c.count) {
      ASSERT_TRUE(body.has_value()) << c.text << ": " << body.error().details;
      EXPECT_EQ(body->workspaces.size(), *c.count) << c.text;
    } else {
      EXPECT_FALSE(body.has_value()) << c.text;
    }
  }
  mt::CatalogBody body{{{"b", "B", "/b", std::nullopt}, {"c", "C", "/c", true}}};
  EXPECT_EQ(platform::json::write(boost::json::value_from(body)),
            R"({"workspaces":[{"projectId":"b","name":"B","cwd":"/b"},{"projectId":"c","name":"C","cwd":"/c","root_available":true}]})");
}

TEST(CatalogRecords, ValidationStopsAtTheFirstFault) {
  struct Case {
    std::string name;
    std::vector<mt::WorkspaceEntry> entries;
    bool valid;
  } const cases[] = {
      {"empty list", {}, true},
      {"dot segments and empty names pass", {{"a", "", "/x/../y", {}}}, true},
      {"empty id", {{"", "n", "/a", {}}}, false},
      {"empty cwd", {{"a", "n", "", {}}}, false},
      {"relative cwd", {{"a", "n", "a/b", {}}}, false},
      {"duplicate id", {{"a", "n", "/a", {}}, {"a", "m", "/b", {}}}, false},
      {"ids differ by case", {{"a", "n", "/a", {}}, {"A", "m", "/b", {}}}, true},
  };
  for (auto const& c : cases) {
    auto result = mt::validate_catalog(c.entries);
    EXPECT_EQ(result.has_value(), c.valid) << c.name;
    if (!c.valid && !result) {
      EXPECT_EQ(result.error().kind, Kind::invalid_catalog) << c.name;
    }
    if (c.valid && result) {
      EXPECT_EQ(*result, c.entries) << c.name;
    }
  }
}

TEST(CatalogRecords, HttpSourceUrlRules) {
  struct Case {
    std::string url;
    bool ok;
  } const cases[] = {
      {"http://127.0.0.1:4100/workspaces", true},
      {"http://127.0.0.1/workspaces", true},
      {"http://localhost:4100/workspaces", false},
      {"https://127.0.0.1:4100/workspaces", false},
      {"http://127.0.0.1:4100/workspaces?x=1", false},
      {"http://127.0.0.1:4100/workspaces#f", false},
      {"http://user@127.0.0.1:4100/workspaces", false},
      {"http://:pw@127.0.0.1:4100/workspaces", false},
      {"http://127.0.0.1:4100/workspaces/", false},
      {"http://127.0.0.1:4100/other", false},
      {"not a url", false},
  };
  for (auto const& c : cases) EXPECT_EQ(mt::check_http_source_url(c.url, "/workspaces").has_value(), c.ok) << c.url;
}

TEST(CatalogRecords, ErrorKindsMapToCodesAndStatuses) {
  struct Case {
    Kind kind;
    std::string_view code;
    unsigned status;
  } const cases[] = {
      {Kind::invalid_source, "invalid_workspace_source", 503},
      {Kind::unavailable, "ide_unavailable", 503},
      {Kind::list_failed, "ide_workspace_list_failed", 503},
      {Kind::list_too_large, "ide_workspace_list_too_large", 502},
      {Kind::invalid_catalog, "invalid_workspace_catalog", 502},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(mt::catalog_error_code(c.kind), c.code);
    EXPECT_EQ(mt::catalog_error_status(c.kind), c.status);
  }
}

// ---------------------------------------------------------------------------
// The http fetch against a local server

std::string sized_catalog(std::size_t total) {
  std::string const head = R"({"workspaces":[],"pad":")";
  std::string const tail = "\"}";
  return head + std::string(total - head.size() - tail.size(), 'x') + tail;
}

TEST(CatalogFetch, HttpSourceOutcomes) {
  asio::io_context context;
  std::string last_authorization;
  std::map<std::string, std::pair<unsigned, std::string>> answers;
  auto router = std::make_shared<platform::net::Router>();
  router->get("/workspaces", [&](platform::net::Request& request) -> asio::awaitable<platform::net::Response> {
    last_authorization = std::string(request.headers().find("authorization").value_or(""));
    auto const& [status, body] = answers.at("current");
    platform::net::Response response;
    response.status = status;
    if (status == 302) response.headers.add("location", "/elsewhere");
    response.body = body;
    co_return response;
  });
  auto server = platform::net::HttpServer::start(context.get_executor(), router);
  ASSERT_TRUE(server.has_value());
  auto const url = "http://127.0.0.1:" + std::to_string((*server)->port()) + "/workspaces";

  struct Case {
    std::string name;
    std::pair<unsigned, std::string> answer;
    std::optional<Kind> kind;
  } const cases[] = {
      {"valid", {200, R"({"workspaces":[{"projectId":"a","name":"A","cwd":"/a"}]})"}, std::nullopt},
      {"exactly 1 MiB", {200, sized_catalog(1'048'576)}, std::nullopt},
      {"one byte more", {200, sized_catalog(1'048'577)}, Kind::list_too_large},
      {"not found", {404, "{}"}, Kind::list_failed},
      // The status decides before the body is read, whatever its size.
      {"a failure with a body over 1 MiB", {500, std::string(2 * 1'048'576, 'x')}, Kind::list_failed},
      {"redirect", {302, ""}, Kind::list_failed},
      {"not JSON", {200, "nope"}, Kind::invalid_catalog},
      {"invalid entries", {200, R"({"workspaces":[["a","A","rel"]]})"}, Kind::invalid_catalog},
  };
  for (auto const& c : cases) {
    answers["current"] = c.answer;
    auto result = run<std::expected<mt::CatalogBody, mt::CatalogFetchError>>(
        context, [&]() { return mt::fetch_catalog_via_http(url, "tok-1", std::chrono::seconds(5)); });
    if (c.kind) {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().kind, *c.kind) << c.name;
    } else {
      EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error().detail;
    }
    EXPECT_EQ(last_authorization, "Bearer tok-1") << c.name;
  }

  // A refused URL sends nothing; a closed port is unavailable.
  last_authorization.clear();
  auto refused = run<std::expected<mt::CatalogBody, mt::CatalogFetchError>>(
      context, [&]() { return mt::fetch_catalog_via_http("http://localhost:1/workspaces", "t"); });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, Kind::invalid_source);
  EXPECT_TRUE(last_authorization.empty());

  run<bool>(context, [&]() -> asio::awaitable<bool> {
    co_await (*server)->stop();
    co_return true;
  });
  auto gone = run<std::expected<mt::CatalogBody, mt::CatalogFetchError>>(
      context, [&]() { return mt::fetch_catalog_via_http(url, "t"); });
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().kind, Kind::unavailable);
}

// ---------------------------------------------------------------------------
// The http fetch against a source that breaks off: a raw server that writes
// its script after the request and then closes, or holds the connection open
// until the client lets go.

struct RawAnswer {
  std::string bytes;
  bool hold = false;
};

asio::awaitable<void> serve_raw(asio::ip::tcp::acceptor& acceptor, std::shared_ptr<RawAnswer const> answer) {
  auto [accept_ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
  if (accept_ec) co_return;
  std::string request;
  auto [read_ec, read] =
      co_await asio::async_read_until(socket, asio::dynamic_buffer(request), "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
  if (read_ec) co_return;
  (void)read;
  if (!answer->bytes.empty()) {
    auto [write_ec, written] =
        co_await asio::async_write(socket, asio::buffer(answer->bytes), asio::as_tuple(asio::use_awaitable));
    (void)write_ec;
    (void)written;
  }
  if (answer->hold) {
    // Until the client closes its end.
    char byte = 0;
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) break;
    }
  }
  boost::system::error_code ignored;
  socket.close(ignored);
}

TEST(CatalogFetch, HttpSourceThatBreaksOffAfterOrBeforeTheHead) {
  using namespace std::chrono_literals;
  std::string const catalog = R"({"workspaces":[]})";
  std::string const over_limit(1'048'577, 'x');
  struct Case {
    std::string name;
    RawAnswer answer;
    //! Time limit handed in: short where the case waits it out, long where
    //! an answer must not wait for it.
    std::chrono::steady_clock::duration limit;
    std::optional<Kind> kind;
  } const cases[] = {
      {"whole answer", {"HTTP/1.1 200 OK\r\nContent-Length: 17\r\n\r\n" + catalog, false}, 30s, std::nullopt},
      {"closed before a head", {"", false}, 30s, Kind::unavailable},
      {"half a head, then closed", {"HTTP/1.1 200 OK\r\nContent-Le", false}, 30s, Kind::unavailable},
      {"silent until the limit", {"", true}, 300ms, Kind::unavailable},
      {"body cut short", {"HTTP/1.1 200 OK\r\nContent-Length: 17\r\n\r\n{\"workspaces\"", false}, 30s, Kind::list_failed},
      {"broken chunk", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false}, 30s, Kind::list_failed},
      {"body stalls until the limit", {"HTTP/1.1 200 OK\r\nContent-Length: 17\r\n\r\n{\"work", true}, 300ms,
       Kind::list_failed},
      {"a failure status, then a stall", {"HTTP/1.1 503 Busy\r\nContent-Length: 100\r\n\r\n", true}, 30s,
       Kind::list_failed},
      {"body over the limit, never ended",
       {"HTTP/1.1 200 OK\r\nContent-Length: 2000000\r\n\r\n" + over_limit, true}, 30s, Kind::list_too_large},
  };
  for (auto const& c : cases) {
    asio::io_context context;
    asio::ip::tcp::acceptor acceptor(context, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto const url = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/workspaces";
    asio::co_spawn(context, serve_raw(acceptor, std::make_shared<RawAnswer const>(c.answer)), asio::detached);
    auto result = run<std::expected<mt::CatalogBody, mt::CatalogFetchError>>(
        context, [&]() { return mt::fetch_catalog_via_http(url, "t", c.limit); });
    if (c.kind) {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().kind, *c.kind) << c.name << ": " << result.error().detail;
    } else {
      EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error().detail;
    }
  }
}

}  // namespace
