#include "platform/net/http_client.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using platform::Result;
using platform::net::ClientRequest;
using platform::net::ClientResponse;
using platform::net::Headers;
using platform::net::HttpClient;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// ---- A request as the test server saw it -----------------------------------

struct SeenRequest {
  std::string request_line;
  Headers headers;
  std::string body;
};

SeenRequest split_request(std::string const& raw) {
  SeenRequest out;
  auto head_end = raw.find("\r\n\r\n");
  std::string head = raw.substr(0, head_end);
  out.body = raw.substr(head_end + 4);
  std::size_t at = head.find("\r\n");
  out.request_line = head.substr(0, at);
  while (at != std::string::npos) {
    std::size_t next = head.find("\r\n", at + 2);
    std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
    auto colon = line.find(':');
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    out.headers.add(line.substr(0, colon), value);
    at = next;
  }
  return out;
}

std::size_t count_named(Headers const& headers, std::string const& name) {
  std::size_t n = 0;
  for (auto const& h : headers) n += lower(h.name) == name;
  return n;
}

// ---- A one-script server on 127.0.0.1 --------------------------------------

//! What the server does on each connection once it has read a request.
struct Script {
  //! Bytes written back verbatim.
  std::string reply;
  //! Keep the connection open afterwards (a server that stalls) instead of closing.
  bool hold = false;
};

class TestServer {
 public:
  TestServer(asio::io_context& ioc, Script script, ssl::context* tls = nullptr)
      : acceptor_(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        port_(acceptor_.local_endpoint().port()),
        script_(std::move(script)),
        tls_(tls) {
    asio::co_spawn(ioc, accept_loop(this), asio::detached);
  }

  std::uint16_t port() const { return port_; }

  //! Closes the listener and every held connection, so that the io_context runs out of work.
  void stop() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    for (auto& close : closers_) close();
    closers_.clear();
  }

  //! Raw requests (head and body) in arrival order.
  std::vector<std::string> requests;
  //! TLS server names the clients sent ("" when none).
  std::vector<std::string> server_names;
  int connections = 0;
  //! Runs after each request is read, before the reply.
  std::function<void()> on_request;

 private:
  static asio::awaitable<void> accept_loop(TestServer* self) {
    for (;;) {
      auto [ec, socket] = co_await self->acceptor_.async_accept(kTuple);
      if (ec) co_return;
      ++self->connections;
      asio::co_spawn(self->acceptor_.get_executor(), serve(self, std::move(socket)), asio::detached);
    }
  }

  static asio::awaitable<void> serve(TestServer* self, tcp::socket socket) {
    if (self->tls_ == nullptr) {
      auto held = std::make_shared<tcp::socket>(std::move(socket));
      if (co_await converse(self, *held)) {
        self->closers_.push_back([held] {
          boost::system::error_code ec;
          held->close(ec);
        });
      }
      co_return;
    }
    auto stream = std::make_shared<ssl::stream<tcp::socket>>(std::move(socket), *self->tls_);
    auto [ec] = co_await stream->async_handshake(ssl::stream_base::server, kTuple);
    if (ec) co_return;  // the client refused us; nothing to answer
    char const* name = SSL_get_servername(stream->native_handle(), TLSEXT_NAMETYPE_host_name);
    self->server_names.push_back(name ? name : "");
    if (co_await converse(self, *stream)) {
      self->closers_.push_back([stream] {
        boost::system::error_code ec;
        stream->lowest_layer().close(ec);
      });
    }
  }

  // Reads one request, answers with the script; returns whether to hold the connection.
  template <class Stream>
  static asio::awaitable<bool> converse(TestServer* self, Stream& stream) {
    std::string raw;
    auto [ec, head_size] = co_await asio::async_read_until(stream, asio::dynamic_buffer(raw), "\r\n\r\n", kTuple);
    if (ec) co_return false;
    std::size_t body_size = 0;
    for (auto const& h : split_request(raw.substr(0, head_size)).headers) {
      if (lower(h.name) == "content-length") body_size = std::stoul(h.value);
    }
    if (raw.size() < head_size + body_size) {
      auto [body_ec, n] = co_await asio::async_read(
          stream, asio::dynamic_buffer(raw), asio::transfer_exactly(head_size + body_size - raw.size()), kTuple);
      (void)n;
      if (body_ec) co_return false;
    }
    self->requests.push_back(raw);
    if (self->on_request) self->on_request();
    if (!self->script_.reply.empty()) {
      auto [write_ec, n] = co_await asio::async_write(stream, asio::buffer(self->script_.reply), kTuple);
      (void)n;
      if (write_ec) co_return false;
    }
    co_return self->script_.hold;
  }

  tcp::acceptor acceptor_;
  std::uint16_t port_;
  Script script_;
  ssl::context* tls_;
  std::vector<std::function<void()>> closers_;
};

//! Runs one call to completion, then stops the server.
Result<ClientResponse> perform(asio::io_context& ioc, HttpClient const& client, ClientRequest request,
                               TestServer* server = nullptr) {
  std::optional<Result<ClientResponse>> out;
  asio::co_spawn(ioc, client.request(std::move(request)),
                 [&out, server](std::exception_ptr error, Result<ClientResponse> result) {
                   out = error ? platform::fail("test_saw_exception") : std::move(result);
                   if (server) server->stop();
                 });
  ioc.run();
  EXPECT_TRUE(out.has_value());
  return out ? std::move(*out) : platform::fail("no_result");
}

std::string url_for(TestServer const& server, std::string const& path, char const* scheme = "http",
                    char const* host = "127.0.0.1") {
  return std::string(scheme) + "://" + host + ":" + std::to_string(server.port()) + path;
}

class HttpClientTest : public ::testing::Test {
 protected:
  asio::io_context ioc;
  HttpClient client = HttpClient::create().value();
};

// ---- Requests as they reach the server --------------------------------------

TEST_F(HttpClientTest, GetCarriesBearerAndDefaultsAndReturnsResponse) {
  TestServer server(ioc, {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Trace: abc\r\n\r\nhello"});
  ClientRequest request;
  request.url = url_for(server, "/workspaces?active=1&x=%20");
  request.headers.add("authorization", "Bearer tok-123 with space");
  request.timeout = std::chrono::seconds(10);

  auto response = perform(ioc, client, request, &server);
  ASSERT_TRUE(response.has_value()) << response.error().code << ": " << response.error().details;
  EXPECT_EQ(response->status, 200u);
  EXPECT_EQ(response->reason, "OK");
  EXPECT_EQ(response->body, "hello");
  EXPECT_EQ(response->headers.find("x-trace"), "abc");
  EXPECT_EQ(response->headers.find("X-TRACE"), "abc");
  EXPECT_EQ(response->headers.find("x-missing"), std::nullopt);

  ASSERT_EQ(server.requests.size(), 1u);
  auto seen = split_request(server.requests[0]);
  EXPECT_EQ(seen.request_line, "GET /workspaces?active=1&x=%20 HTTP/1.1");
  EXPECT_EQ(seen.headers.find("authorization"), "Bearer tok-123 with space");
  EXPECT_EQ(count_named(seen.headers, "authorization"), 1u);
  EXPECT_EQ(seen.headers.find("host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(seen.headers.find("accept"), "*/*");
  EXPECT_EQ(lower(std::string(seen.headers.find("connection").value_or(""))), "close");
  EXPECT_EQ(seen.headers.find("content-type"), std::nullopt);
  EXPECT_EQ(seen.body, "");
}

TEST_F(HttpClientTest, PostSendsJsonBodyWithTypeAndLength) {
  TestServer server(ioc, {"HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\n{}"});
  std::string const json = R"({"name":"demo","items":[1,2,3],"text":"\u00e9"})";
  ClientRequest request;
  request.method = "POST";
  request.url = url_for(server, "/api/things");
  request.body = json;
  request.content_type = "application/json";
  request.headers.add("Accept", "application/json");

  auto response = perform(ioc, client, request, &server);
  ASSERT_TRUE(response.has_value()) << response.error().code;
  EXPECT_EQ(response->status, 201u);
  EXPECT_EQ(response->body, "{}");

  ASSERT_EQ(server.requests.size(), 1u);
  auto seen = split_request(server.requests[0]);
  EXPECT_EQ(seen.request_line, "POST /api/things HTTP/1.1");
  EXPECT_EQ(seen.body, json);
  EXPECT_EQ(seen.headers.find("content-type"), "application/json");
  EXPECT_EQ(seen.headers.find("content-length"), std::to_string(json.size()));
  // A caller's accept replaces the default rather than joining it.
  EXPECT_EQ(count_named(seen.headers, "accept"), 1u);
  EXPECT_EQ(seen.headers.find("accept"), "application/json");
}

TEST_F(HttpClientTest, ProxyVariablesAreIgnored) {
  TestServer server(ioc, {"HTTP/1.1 204 No Content\r\n\r\n"});
  // A proxy that does not exist: any use of it would fail the call.
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
  ::setenv("all_proxy", "http://127.0.0.1:9", 1);
  ClientRequest request;
  request.url = url_for(server, "/direct");
  auto response = perform(ioc, client, request, &server);
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("all_proxy");
  ASSERT_TRUE(response.has_value()) << response.error().code;
  EXPECT_EQ(response->status, 204u);
  ASSERT_EQ(server.requests.size(), 1u);
  EXPECT_EQ(split_request(server.requests[0]).request_line, "GET /direct HTTP/1.1");
}

// ---- Responses: framing, limits, redirects, malformed answers ---------------

struct ResponseCase {
  char const* what;
  std::string reply;
  std::size_t limit;
  std::string method = "GET";
  // Expected outcome: an error code, or a status with a body.
  std::string error = {};
  unsigned status = 0;
  std::string body = {};
  std::string location = {};
};

TEST_F(HttpClientTest, ResponseTable) {
  std::vector<ResponseCase> const cases = {
      {"length at the limit", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789", 10, "GET", "", 200,
       "0123456789"},
      {"length over the limit", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n0123456789A", 10, "GET",
       "response_too_large"},
      {"chunked at the limit", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\n012345\r\n4\r\n6789\r\n0\r\n\r\n",
       10, "GET", "", 200, "0123456789"},
      {"chunked over the limit",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\n012345\r\n5\r\n6789A\r\n0\r\n\r\n", 10, "GET",
       "response_too_large"},
      {"close-delimited at the limit", "HTTP/1.1 200 OK\r\n\r\n0123456789", 10, "GET", "", 200, "0123456789"},
      {"close-delimited over the limit", "HTTP/1.1 200 OK\r\n\r\n0123456789A", 10, "GET", "response_too_large"},
      {"redirect returned as is", "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 3\r\n\r\nbye", 100,
       "GET", "", 302, "bye", "/elsewhere"},
      {"error status is a response", "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 2\r\n\r\n{}", 100, "GET", "",
       503, "{}"},
      {"interim answer skipped", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 100,
       "GET", "", 200, "ok"},
      {"HEAD has no body despite a length", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n", 100, "HEAD", "", 200, ""},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", 100, "GET", "protocol_error"},
      {"bad status line", "HTTP/1.1 2x0 OK\r\n\r\n", 100, "GET", "protocol_error"},
      {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123", 100, "GET", "protocol_error"},
      {"head cut short", "HTTP/1.1 200 OK\r\nContent-Le", 100, "GET", "protocol_error"},
      {"closed without answer", "", 100, "GET", "protocol_error"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    TestServer server(io, {c.reply});
    ClientRequest request;
    request.method = c.method;
    request.url = url_for(server, "/r");
    request.response_limit = c.limit;
    request.timeout = std::chrono::seconds(10);
    auto response = perform(io, client, request, &server);
    // Exactly one connection: nothing is retried and no redirect is followed.
    EXPECT_EQ(server.connections, 1);
    if (!c.error.empty()) {
      ASSERT_FALSE(response.has_value()) << "status " << response->status;
      EXPECT_EQ(response.error().code, c.error) << response.error().details;
      continue;
    }
    ASSERT_TRUE(response.has_value()) << response.error().code << ": " << response.error().details;
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->body, c.body);
    if (!c.location.empty()) {
      EXPECT_EQ(response->headers.find("location"), c.location);
    }
  }
}

// ---- Deadline, refusal, cancellation ----------------------------------------

TEST_F(HttpClientTest, StallingServersEndInTimeout) {
  struct Case {
    char const* what;
    Script script;
  };
  std::vector<Case> const cases = {
      {"never answers", {"", true}},
      {"stalls after the head", {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", true}},
      {"stalls inside the body", {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial", true}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    TestServer server(io, c.script);
    ClientRequest request;
    request.url = url_for(server, "/slow");
    request.timeout = std::chrono::milliseconds(200);
    auto response = perform(io, client, request, &server);
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().code, "timeout");
    EXPECT_EQ(server.requests.size(), 1u);  // the request itself went out
  }
}

TEST_F(HttpClientTest, RefusedPortIsConnectFailed) {
  std::uint16_t port = 0;
  {
    // Take a free port and give it back, so nothing listens there.
    tcp::acceptor probe(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = probe.local_endpoint().port();
  }
  ClientRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  request.timeout = std::chrono::seconds(10);
  auto response = perform(ioc, client, request);
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().code, "connect_failed");
}

TEST_F(HttpClientTest, CallerCancellationEndsTheCall) {
  TestServer server(ioc, {"", true});
  asio::cancellation_signal cancel;
  // Cancel once the request has reached the server, so the call is mid-read.
  server.on_request = [&cancel] { cancel.emit(asio::cancellation_type::terminal); };
  ClientRequest request;
  request.url = url_for(server, "/wait");
  request.timeout = std::chrono::seconds(30);

  std::optional<Result<ClientResponse>> out;
  asio::co_spawn(ioc, client.request(request),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, Result<ClientResponse> r) {
                   out = std::move(r);
                   server.stop();
                 }));
  ioc.run();
  ASSERT_TRUE(out.has_value());
  ASSERT_FALSE(out->has_value());
  EXPECT_EQ(out->error().code, "cancelled");
}

// ---- Refused before any connection ------------------------------------------

TEST_F(HttpClientTest, InvalidRequestsAreRefusedBeforeConnecting) {
  struct Case {
    char const* what;
    std::string method;
    std::vector<platform::net::Header> headers;
    std::string content_type;
  };
  std::vector<Case> const cases = {
      {"method with a space", "GE T", {}, ""},
      {"empty method", "", {}, ""},
      {"header name with a space", "GET", {{"x bad", "v"}}, ""},
      {"header name with a colon", "GET", {{"x:bad", "v"}}, ""},
      {"header value with CR LF", "GET", {{"authorization", "Bearer a\r\nx-injected: 1"}}, ""},
      {"header value with NUL", "GET", {{"x-a", std::string("a\0b", 3)}}, ""},
      {"content type with LF", "POST", {}, "application/json\nx: y"},
      {"framing header from the caller", "GET", {{"Content-Length", "5"}}, ""},
      {"transfer encoding from the caller", "GET", {{"transfer-encoding", "chunked"}}, ""},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    TestServer server(io, {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"});
    ClientRequest request;
    request.method = c.method;
    request.url = url_for(server, "/");
    for (auto const& h : c.headers) request.headers.add(h.name, h.value);
    request.content_type = c.content_type;
    auto response = perform(io, client, request, &server);
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().code, "invalid_request");
    // The secret-looking value must not be echoed in the details.
    EXPECT_EQ(response.error().details.find("Bearer"), std::string::npos);
    EXPECT_EQ(server.connections, 0);
  }
}

TEST(ClientUrl, AcceptedForms) {
  struct Case {
    std::string url;
    bool tls;
    std::string host;
    std::uint16_t port;
    std::string host_header;
    std::string target;
  };
  std::vector<Case> const cases = {
      {"http://127.0.0.1:8080/workspaces", false, "127.0.0.1", 8080, "127.0.0.1:8080", "/workspaces"},
      {"http://127.0.0.1/workspaces", false, "127.0.0.1", 80, "127.0.0.1", "/workspaces"},
      {"http://127.0.0.1:80/", false, "127.0.0.1", 80, "127.0.0.1", "/"},
      {"http://127.0.0.1:8080", false, "127.0.0.1", 8080, "127.0.0.1:8080", "/"},
      {"HTTPS://Example.COM/a/b?c=d&e", true, "Example.COM", 443, "Example.COM", "/a/b?c=d&e"},
      {"https://example.com:8443/p%20q?x=%2F#frag", true, "example.com", 8443, "example.com:8443", "/p%20q?x=%2F"},
      {"http://[::1]:9000/v6", false, "::1", 9000, "[::1]:9000", "/v6"},
      {"http://localhost:5/?", false, "localhost", 5, "localhost:5", "/?"},
  };
  for (auto const& c : cases) {
    auto parsed = platform::net::parse_client_url(c.url);
    ASSERT_TRUE(parsed.has_value()) << c.url << ": " << parsed.error().details;
    EXPECT_EQ(parsed->tls, c.tls) << c.url;
    EXPECT_EQ(parsed->host, c.host) << c.url;
    EXPECT_EQ(parsed->port, c.port) << c.url;
    EXPECT_EQ(parsed->host_header, c.host_header) << c.url;
    EXPECT_EQ(parsed->target, c.target) << c.url;
  }
}

TEST(ClientUrl, RefusedForms) {
  std::vector<std::string> const cases = {
      "",
      "/workspaces",                          // relative
      "127.0.0.1:8080/workspaces",            // no scheme
      "ftp://127.0.0.1/file",                 // other scheme
      "ws://127.0.0.1/socket",
      "file:///etc/passwd",
      "http:/workspaces",                     // no authority
      "http://user@127.0.0.1/",               // user info
      "http://user:secret@127.0.0.1/",
      "http://:secret@127.0.0.1/",
      "http:///path",                         // empty host
      "http://127.0.0.1:0/",                  // port zero
      "http://127.0.0.1:65536/",              // port out of range
      "http://127.0.0.1:99999999999999999999/",
      "http://exa%20mple.com/",               // host decodes to a space
      "http://[v1.abc]/",                     // future IP form
      "http://127.0.0.1/a b",                 // raw space
      "http://127.0.0.1/a\r\nx: y",           // raw CR LF
      "http://127.0.0.1x/",                   // an address run into more text
      "http://127.0.0.1:80x/",
  };
  for (auto const& url : cases) {
    auto parsed = platform::net::parse_client_url(url);
    ASSERT_FALSE(parsed.has_value()) << url;
    EXPECT_EQ(parsed.error().code, "invalid_url") << url;
  }
}

TEST_F(HttpClientTest, InvalidUrlFailsTheCall) {
  ClientRequest request;
  request.url = "http://user:pw@127.0.0.1:1/";
  auto response = perform(ioc, client, request);
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().code, "invalid_url");
  EXPECT_EQ(response.error().details.find("pw"), std::string::npos);
}

// ---- TLS ---------------------------------------------------------------------

struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Deleter {
  void operator()(X509* p) const { X509_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using Cert = std::unique_ptr<X509, X509Deleter>;

void add_extension(X509* cert, X509* issuer, int nid, char const* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  ASSERT_NE(ext, nullptr) << value;
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Cert make_cert(char const* common_name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, long serial,
               std::vector<std::pair<int, char const*>> const& extensions) {
  Cert cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<unsigned char const*>(common_name), -1, -1,
                             0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  for (auto const& [nid, value] : extensions) add_extension(cert.get(), signer, nid, value);
  EXPECT_GT(X509_sign(cert.get(), issuer_key, EVP_sha256()), 0);
  return cert;
}

std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return out;
}

std::string pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return out;
}

//! A fresh CA and a server certificate it signed for `alt_names`.
struct TestPki {
  std::string ca_pem;
  std::string cert_pem;
  std::string key_pem;
};

TestPki make_pki(char const* alt_names) {
  Pkey ca_key(EVP_EC_gen("P-256"));
  Pkey leaf_key(EVP_EC_gen("P-256"));
  Cert ca = make_cert("Test Root", ca_key.get(), nullptr, ca_key.get(), 1,
                      {{NID_basic_constraints, "critical,CA:TRUE"},
                       {NID_key_usage, "critical,keyCertSign,cRLSign"},
                       {NID_subject_key_identifier, "hash"}});
  Cert leaf = make_cert("localhost", leaf_key.get(), ca.get(), ca_key.get(), 2,
                        {{NID_basic_constraints, "critical,CA:FALSE"},
                         {NID_ext_key_usage, "serverAuth"},
                         {NID_authority_key_identifier, "keyid"},
                         {NID_subject_alt_name, alt_names}});
  return {pem_of(ca.get()), pem_of(leaf.get()), pem_of(leaf_key.get())};
}

TEST(HttpClientTls, TrustAndNameTable) {
  struct Case {
    char const* what;
    char const* alt_names;  // names the server certificate carries
    char const* url_host;
    bool trust_ca;
    std::string error;       // empty: success
    std::string server_name; // SNI the server sees on success
  };
  std::vector<Case> const cases = {
      {"untrusted certificate", "DNS:localhost,IP:127.0.0.1", "127.0.0.1", false, "tls_failed", ""},
      {"untrusted certificate by name", "DNS:localhost,IP:127.0.0.1", "localhost", false, "tls_failed", ""},
      {"trusted, reached by address", "DNS:localhost,IP:127.0.0.1", "127.0.0.1", true, "", ""},
      {"trusted, reached by name", "DNS:localhost,IP:127.0.0.1", "localhost", true, "", "localhost"},
      {"address not in the certificate", "DNS:localhost", "127.0.0.1", true, "tls_failed", ""},
      {"name not in the certificate", "IP:127.0.0.1", "localhost", true, "tls_failed", ""},
      {"other name only", "DNS:example.com", "localhost", true, "tls_failed", ""},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    auto pki = make_pki(c.alt_names);
    ssl::context server_tls(ssl::context::tls_server);
    server_tls.use_certificate_chain(asio::buffer(pki.cert_pem));
    server_tls.use_private_key(asio::buffer(pki.key_pem), ssl::context::pem);

    asio::io_context io;
    TestServer server(io, {"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecure"}, &server_tls);
    platform::net::ClientOptions options;
    if (c.trust_ca) options.extra_ca_pem = pki.ca_pem;
    ClientRequest request;
    request.url = url_for(server, "/tls", "https", c.url_host);
    request.headers.add("authorization", "Bearer t");
    request.timeout = std::chrono::seconds(10);
    // The client is dropped right away; the running call keeps what it needs.
    std::optional<Result<ClientResponse>> out;
    {
      auto client = HttpClient::create(options);
      ASSERT_TRUE(client.has_value());
      asio::co_spawn(io, client->request(request), [&](std::exception_ptr, Result<ClientResponse> r) {
        out = std::move(r);
        server.stop();
      });
    }
    io.run();
    ASSERT_TRUE(out.has_value());
    if (!c.error.empty()) {
      ASSERT_FALSE(out->has_value());
      EXPECT_EQ(out->error().code, c.error) << out->error().details;
      EXPECT_TRUE(server.requests.empty());  // nothing was sent to an unverified peer
      continue;
    }
    ASSERT_TRUE(out->has_value()) << out->error().code << ": " << out->error().details;
    EXPECT_EQ((*out)->status, 200u);
    EXPECT_EQ((*out)->body, "secure");
    ASSERT_EQ(server.requests.size(), 1u);
    EXPECT_EQ(split_request(server.requests[0]).headers.find("authorization"), "Bearer t");
    ASSERT_EQ(server.server_names.size(), 1u);
    EXPECT_EQ(server.server_names[0], c.server_name);
  }
}

TEST(HttpClientTls, UnusableExtraCaIsRefused) {
  for (std::string pem : {"not a certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"}) {
    platform::net::ClientOptions options;
    options.extra_ca_pem = pem;
    auto client = HttpClient::create(options);
    ASSERT_FALSE(client.has_value()) << pem;
    EXPECT_EQ(client.error().code, "invalid_ca");
  }
}

}  // namespace

// ---- The streamed form ---------------------------------------------------------

namespace platform::net {
namespace {

TEST_F(HttpClientTest, StreamedResponsesReachTheSinkInPieces) {
  std::string const big(200'000, 'x');
  struct Case {
    char const* name;
    std::string reply;
    bool read_body;
    std::optional<std::uint64_t> announced;
    std::string body;
  };
  std::vector<Case> const cases = {
      {"announced length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", true, 5, "hello"},
      {"chunked, no length", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       true, std::nullopt, "abcde"},
      {"close-delimited", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + big, true, std::nullopt, big},
      {"large announced body", "HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n" + big, true, 200'000, big},
      {"body declined by the head", "HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Length: 4\r\n\r\nmove", false, 4,
       ""},
  };
  for (auto const& c : cases) {
    asio::io_context io;
    TestServer server(io, {c.reply});
    std::string received;
    std::size_t pieces = 0;
    std::optional<StreamHead> seen_head;
    StreamSink sink;
    sink.on_head = [&](StreamHead const& head) -> Result<bool> {
      seen_head = head;
      return c.read_body;
    };
    sink.on_body = [&](std::string_view piece) -> Result<void> {
      EXPECT_LE(piece.size(), 65'536u) << c.name;
      received += piece;
      ++pieces;
      return {};
    };
    ClientRequest request;
    request.url = url_for(server, "/file");
    request.timeout = std::chrono::seconds(10);
    request.response_limit = 1;  // not applied to streamed calls
    std::optional<Result<StreamHead>> out;
    asio::co_spawn(io, client.request_streamed(request, sink), [&](std::exception_ptr e, Result<StreamHead> r) {
      out = e ? platform::fail("exception") : std::move(r);
      server.stop();
    });
    io.run();
    ASSERT_TRUE(out && out->has_value()) << c.name << ": " << (out ? (*out).error().code : "none");
    ASSERT_TRUE(seen_head) << c.name;
    EXPECT_EQ(seen_head->content_length, c.announced) << c.name;
    EXPECT_EQ((*out)->status, seen_head->status) << c.name;
    EXPECT_EQ(received, c.body) << c.name;
    if (c.body.size() > 65'536) {
      EXPECT_GT(pieces, 1u) << c.name;
    }
  }
}

TEST_F(HttpClientTest, StreamedSinkErrorsEndTheCallWithThatError) {
  struct Case {
    char const* name;
    bool fail_head;
  };
  for (auto const& c : {Case{"head refused", true}, Case{"piece refused", false}}) {
    asio::io_context io;
    TestServer server(io, {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"});
    StreamSink sink;
    sink.on_head = [&](StreamHead const&) -> Result<bool> {
      if (c.fail_head) return platform::fail("sink_head");
      return true;
    };
    sink.on_body = [](std::string_view) -> Result<void> { return platform::fail("sink_body"); };
    ClientRequest request;
    request.url = url_for(server, "/file");
    std::optional<Result<StreamHead>> out;
    asio::co_spawn(io, client.request_streamed(request, sink), [&](std::exception_ptr e, Result<StreamHead> r) {
      out = e ? platform::fail("exception") : std::move(r);
      server.stop();
    });
    io.run();
    ASSERT_TRUE(out && !out->has_value()) << c.name;
    EXPECT_EQ((*out).error().code, c.fail_head ? "sink_head" : "sink_body") << c.name;
  }
}

}  // namespace
}  // namespace platform::net
