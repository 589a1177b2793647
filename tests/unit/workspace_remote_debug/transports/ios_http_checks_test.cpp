// The iPhone forward's checks over bytes: the app's metadata and key, the
// route base, the head search, the request and response verdicts, and the
// capture records a served exchange leaves.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/crypto.hpp"
#include "remote_debug_core/cdp_json.hpp"
#include "workspace/host/remote_debug/transports/forward_capture.hpp"
#include "workspace/host/remote_debug/transports/ios_http_checks.hpp"

namespace workspace::host::remote_debug {
namespace ios_http_checks_test {

namespace rdc = remote_debug_core;

constexpr std::string_view kProject = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view kLease = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

std::string route_base() { return "/" + std::string(kProject) + "/remote-debug/resources/" + std::string(kLease); }

//! A token of 32 bytes that encodes back to itself.
std::string good_token() { return platform::crypto::base64_encode(std::string(32, '\x5a'), platform::crypto::kBase64UrlNoPad); }

rdc::CdpJson parsed(std::string const& text) {
  auto value = rdc::CdpJson::parse(text, {rdc::kCdpJsonMaxDepth, rdc::CdpDuplicateKeys::keep_all});
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : rdc::CdpJson();
}

TEST(IosForwardMetadata, ReaderAndChecks) {
  auto const token = good_token();
  auto object = [&](std::string const& members) { return "{" + members + "}"; };
  std::string const full = R"("state":"ready","httpPort":4100,"dataPort":9100,"token":")" + token + "\"";
  struct Row {
    std::string text;
    std::string code;  // empty: passes both checks
  };
  std::vector<Row> const rows = {
      {object(full), ""},
      {object(full + R"(,"extra":[1])"), ""},
      {object(R"("state":"ready","httpPort":4100,"dataPort":9100)"), "IOS_HTTP_METADATA_INVALID"},
      {object(full + R"(,"dataPort":9100)"), "IOS_HTTP_METADATA_INVALID"},
      {object(R"("state":"ready","httpPort":"4100","dataPort":9100,"token":")" + token + "\""),
       "IOS_HTTP_METADATA_INVALID"},
      {object(R"("state":"ready","httpPort":65536,"dataPort":9100,"token":")" + token + "\""),
       "IOS_HTTP_METADATA_INVALID"},
      {object(R"("state":"ready","httpPort":4100,"dataPort":1.5,"token":")" + token + "\""),
       "IOS_HTTP_METADATA_INVALID"},
      {object(R"("state":1,"httpPort":4100,"dataPort":9100,"token":")" + token + "\""), "IOS_HTTP_METADATA_INVALID"},
      {"[1]", "IOS_HTTP_METADATA_INVALID"},
      {object(R"("state":"preparing","httpPort":4100,"dataPort":9100,"token":")" + token + "\""),
       "IOS_HTTP_METADATA_MISMATCH"},
      {object(R"("state":"ready","httpPort":4101,"dataPort":9100,"token":")" + token + "\""),
       "IOS_HTTP_METADATA_MISMATCH"},
      {object(R"("state":"ready","httpPort":4100,"dataPort":0,"token":")" + token + "\""),
       "IOS_HTTP_METADATA_MISMATCH"},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.text);
    auto const value = parsed(row.text);
    auto info = read_forward_info(&value);
    std::string got;
    if (!info) {
      got = info.error();
    } else if (auto checked = check_forward_info(*info, 4100); !checked) {
      got = checked.error();
    }
    EXPECT_EQ(got, row.code);
  }
  EXPECT_EQ(read_forward_info(nullptr).error(), "IOS_HTTP_METADATA_INVALID");
}

TEST(IosForwardMetadata, TokenMustBeTheCanonicalTextOf32Bytes) {
  auto const token = good_token();
  auto const key = decode_forward_token(token);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(*key, std::string(32, '\x5a'));
  // The last character carries two unused bits, which must be zero.
  std::string unused_bits = token;
  unused_bits.back() = static_cast<char>(unused_bits.back() + 1);
  for (std::string const& bad : {token + "=", token + "A", token.substr(0, 42), unused_bits,
                                std::string(42, 'A') + "+", std::string()}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(decode_forward_token(bad), std::unexpected(std::string("USB_HTTP_INVALID_TOKEN")));
  }
}

TEST(IosForwardMetadata, RouteBaseNamesTwoUuids) {
  std::string const plain = "0f8fad5bd9cb469fa16570867728950e";
  std::string const lease(kLease);
  for (std::string const& project : {std::string(kProject), plain, "{" + std::string(kProject) + "}",
                                    "urn:uuid:" + std::string(kProject), std::string("0F8FAD5B-D9CB-469F-A165-70867728950E")}) {
    SCOPED_TRACE(project);
    EXPECT_TRUE(check_route_base("/" + project + "/remote-debug/resources/" + lease).has_value());
  }
  for (std::string const& bad : {"/p1/remote-debug/resources/" + lease, "/" + std::string(kProject) + "/remote-debug/resources/x",
                                "/" + std::string(kProject) + "/remote-debug/resources/" + lease + "/",
                                std::string(kProject) + "/remote-debug/resources/" + lease,
                                "/" + std::string(kProject) + "/remote-debug/files/" + lease}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(check_route_base(bad), std::unexpected(std::string("USB_HTTP_INVALID_ROUTE")));
  }
}

TEST(IosForwardHeads, ScanStopsAt8192) {
  auto head_of = [](std::size_t size) {
    std::string head = "GET / HTTP/1.1\r\nx-pad: ";
    head += std::string(size - head.size() - 4, 'a');
    head += "\r\n\r\n";
    return head;
  };
  auto const exact = scan_head(head_of(8192));
  EXPECT_EQ(exact.state, HeadScan::State::complete);
  EXPECT_EQ(exact.length, 8192u);
  EXPECT_EQ(scan_head(head_of(8193)).state, HeadScan::State::too_large);
  EXPECT_EQ(scan_head("GET / HTTP/1.1\r\n").state, HeadScan::State::more);
  EXPECT_EQ(scan_head(std::string(8192, 'a')).state, HeadScan::State::too_large);
  // The head's length, whatever follows it in the buffer.
  auto const followed = scan_head("GET / HTTP/1.1\r\n\r\nX");
  EXPECT_EQ(followed.state, HeadScan::State::complete);
  EXPECT_EQ(followed.length, 18u);
}

TEST(IosForwardHeads, RequestVerdicts) {
  auto const base = route_base();
  std::string const cap = "x-remotedwem-capability: cap-1\r\n";
  struct Row {
    std::string head;
    bool forwarded;
  };
  auto req = [&](std::string const& line, std::string const& headers = "") {
    return line + "\r\n" + headers + "\r\n";
  };
  std::vector<Row> const rows = {
      {req("GET " + base + "/code HTTP/1.1", cap), true},
      {req("HEAD " + base + "/code HTTP/1.0", cap), true},
      {req("GET " + base + "/code?x=1 HTTP/1.1", cap), false},
      {req("GET " + base + "/code?grant=ab HTTP/1.1", cap), false},
      {req("GET " + base + "/code HTTP/1.1"), false},
      {req("GET " + base + "/functional HTTP/1.1", cap), true},
      {req("GET " + base + "/functional?grant=ab_-9 HTTP/1.1"), true},
      {req("GET " + base + "/functional HTTP/1.1"), false},
      {req("GET " + base + "/lang.json HTTP/1.1", cap), false},
      {req("GET " + base + "/lang.json?grant=ab_-9 HTTP/1.1"), true},
      {req("GET " + base + "/lang.json?grant=" + std::string(128, 'g') + " HTTP/1.1"), true},
      {req("GET " + base + "/lang.json?grant=" + std::string(129, 'g') + " HTTP/1.1"), false},
      {req("GET " + base + "/lang.json?grant=a.b HTTP/1.1"), false},
      {req("GET " + base + "/lang.json?grant=ab&x=1 HTTP/1.1"), false},
      {req("GET " + base + "/lang.json?grant= HTTP/1.1"), false},
      {req("GET " + base + "/lang.json? HTTP/1.1"), false},
      {req("GET " + base + "/other HTTP/1.1", cap), false},
      {req("GET " + base + "/code/ HTTP/1.1", cap), false},
      {req("GET " + base + "code HTTP/1.1", cap), false},
      {req("GET /" + std::string(kProject) + "/remote-debug/resources/" + std::string(kProject) + "/code HTTP/1.1", cap),
       false},
      {req("POST " + base + "/code HTTP/1.1", cap), false},
      {req("GET " + base + "/code HTTP/2.0", cap), false},
      {req("GET  " + base + "/code HTTP/1.1", cap), false},
      {req("GET " + base + "/code HTTP/1.1 ", cap), false},
      {req("GET " + base + "/code#x HTTP/1.1", cap), false},
      {req("GET /" + base + "/code HTTP/1.1", cap), false},
      {req("GET " + base + "/code HTTP/1.1", cap + cap), false},
      {req("GET " + base + "/code HTTP/1.1", "x-remotedwem-capability:\r\n"), false},
      {req("GET " + base + "/code HTTP/1.1", "x-remotedwem-capability: " + std::string(4097, 'c') + "\r\n"), false},
      {req("GET " + base + "/code HTTP/1.1", "X-RemoteDwem-Capability: c\r\n"), true},
      {req("GET " + base + "/code HTTP/1.1", cap + "Connection: keep-alive, UPGRADE\r\n"), false},
      {req("GET " + base + "/code HTTP/1.1", cap + "Connection: keep-alive\r\n"), true},
      {req("GET " + base + "/code HTTP/1.1", cap + "Transfer-Encoding: chunked\r\n"), false},
      {req("GET " + base + "/code HTTP/1.1", cap + "Expect: 100-continue\r\n"), false},
      {req("GET " + base + "/code HTTP/1.1", cap + "Upgrade: websocket\r\n"), false},
      {req("GET " + base + "/code HTTP/1.1", cap + "content-length: 0\r\n"), true},
      {req("GET " + base + "/code HTTP/1.1", cap + "content-length: 5\r\n"), false},
      {req("GET " + base + "/code HTTP/1.1", cap + "content-length: 0\r\ncontent-length: 0\r\n"), false},
      {req("GET " + base + "/code HTTP/1.1", cap + "no colon here\r\n"), false},
      {req("GET " + base + "/code HTTP/1.1", cap + "x-a: b\x01\r\n"), false},
      {req("GET " + base + "/code HTTP/1.1", cap + "x-a: b\tc\r\n"), true},
      {req("GET " + base + "/code HTTP/1.1", cap + "x a: b\r\n"), false},
      {req("GET " + base + "/code HTTP/1.1", cap + "x-a: \xff\r\n"), false},
      {"GET " + base + "/code HTTP/1.1\r\n" + cap + "\r\nX", false},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.head);
    auto const verdict = check_forward_request(row.head, base);
    EXPECT_EQ(verdict.has_value(), row.forwarded);
  }
  auto const head = check_forward_request(req("HEAD " + base + "/functional?grant=x HTTP/1.1"), base);
  ASSERT_TRUE(head.has_value());
  EXPECT_TRUE(head->head_only);
  EXPECT_EQ(head->resource, "functional");
}

TEST(IosForwardHeads, ResponseVerdicts) {
  struct Row {
    std::string head;
    std::optional<std::uint64_t> length;  // none: refused
  };
  auto resp = [](std::string const& line, std::string const& headers) { return line + "\r\n" + headers + "\r\n"; };
  std::vector<Row> const rows = {
      {resp("HTTP/1.1 200 OK", "Content-Length: 5\r\n"), 5},
      {resp("HTTP/1.1 200 OK", "content-length: +5\r\n"), 5},
      {resp("HTTP/1.1 404 Not Found", "Content-Type: application/json\r\nContent-Length: 21\r\n"), 21},
      {resp("HTTP/1.1 200 OK", "Content-Length: 67108864\r\n"), 67108864},
      {resp("HTTP/1.1 200 OK", "Content-Length: 67108865\r\n"), std::nullopt},
      {resp("HTTP/1.1 200 OK", ""), std::nullopt},
      {resp("HTTP/1.1 200 OK", "Content-Length: 5\r\nContent-Length: 5\r\n"), std::nullopt},
      {resp("HTTP/1.1 200 OK", "Content-Length: -5\r\n"), std::nullopt},
      {resp("HTTP/1.1 200 OK", "Content-Length: 5x\r\n"), std::nullopt},
      {resp("HTTP/1.1 101 Switching Protocols", "Content-Length: 0\r\n"), std::nullopt},
      {resp("HTTP/1.1 600 Odd", "Content-Length: 0\r\n"), std::nullopt},
      {resp("HTTP/1.1 199 Odd", "Content-Length: 0\r\n"), std::nullopt},
      {resp("HTTP/1.1 200 OK", "Content-Type: text/event-stream; charset=utf-8\r\nContent-Length: 5\r\n"),
       std::nullopt},
      {resp("HTTP/1.1 200 OK", "Content-Type: Text/Event-Stream\r\nContent-Length: 5\r\n"), std::nullopt},
      {resp("HTTP/1.1 200 OK", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n"), std::nullopt},
      {resp("HTTP/1.1 200 OK", "Upgrade: h2c\r\nContent-Length: 5\r\n"), std::nullopt},
      {resp("HTTP/1.1 200 OK", "Connection: Upgrade\r\nContent-Length: 5\r\n"), std::nullopt},
      {resp("HTTP/1.1 200 OK", "Content-Length: 5\r\nbad line\r\n"), std::nullopt},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.head);
    auto const verdict = check_forward_response(row.head);
    ASSERT_EQ(verdict.has_value(), row.length.has_value());
    if (verdict) {
      EXPECT_EQ(verdict->content_length, *row.length);
    }
  }
  auto const status = check_forward_response(resp("HTTP/1.1 404 Not Found", "Content-Length: 0\r\n"));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->status, 404);
}

// ---- capture records ------------------------------------------------------------------

class ForwardCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() /
              ("forward-capture-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override {
    ::unsetenv("IDE_REMOTE_DEBUG_RAW_LOG");
    std::filesystem::remove_all(folder_);
  }
  std::vector<std::string> lines(std::filesystem::path const& file) const {
    std::ifstream in(file);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::filesystem::path folder_;
};

TEST_F(ForwardCapture, ServedExchangeLeavesTwoRecords) {
  auto const file = folder_ / "raw.log";
  ::setenv("IDE_REMOTE_DEBUG_RAW_LOG", file.c_str(), 1);
  std::string const target = route_base() + "/code?grant=secret-grant";
  record_forward_capture("request", "GET", target, std::nullopt, std::nullopt);
  record_forward_capture("forwarded", "HEAD", target, 200, 0);
  auto const got = lines(file);
  ASSERT_EQ(got.size(), 2u);
  auto strip_time = [](std::string line) { return line.substr(0, line.find(",\"timestampMs\":")); };
  EXPECT_EQ(strip_time(got[0]),
            R"({"bytes":null,"event":"startup.resource","method":"GET","phase":"request","protocol":"USB3",)"
            R"("resource":"code","schema":1,"source":"Raw","status":null)");
  EXPECT_EQ(strip_time(got[1]),
            R"({"bytes":0,"event":"startup.resource","method":"HEAD","phase":"forwarded","protocol":"USB3",)"
            R"("resource":"code","schema":1,"source":"Raw","status":200)");
  EXPECT_EQ(got[0].find("secret-grant"), std::string::npos);
  struct stat info{};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(ForwardCapture, OnlyAnAbsolutePathIsWritten) {
  auto const cwd = std::filesystem::current_path();
  std::filesystem::current_path(folder_);
  for (char const* value : {"", "relative.log"}) {
    ::setenv("IDE_REMOTE_DEBUG_RAW_LOG", value, 1);
    record_forward_capture("request", "GET", "/a/code", std::nullopt, std::nullopt);
  }
  ::unsetenv("IDE_REMOTE_DEBUG_RAW_LOG");
  record_forward_capture("request", "GET", "/a/code", std::nullopt, std::nullopt);
  std::filesystem::current_path(cwd);
  EXPECT_TRUE(std::filesystem::is_empty(folder_));
}

TEST_F(ForwardCapture, WriterThreadsAppendWholeLines) {
  auto const file = folder_ / "raw.log";
  ::setenv("IDE_REMOTE_DEBUG_RAW_LOG", file.c_str(), 1);
  auto const expected = forward_capture_line("forwarded", "GET", "/a/functional", 200, 123456, 7);
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([] {
      for (int i = 0; i < 200; ++i) record_forward_capture("forwarded", "GET", "/a/functional", 200, 123456);
    });
  }
  for (auto& worker : workers) worker.join();
  auto const got = lines(file);
  ASSERT_EQ(got.size(), 800u);
  auto const prefix = expected.substr(0, expected.find(",\"timestampMs\":"));
  for (auto const& line : got) {
    ASSERT_TRUE(line.starts_with(prefix)) << line;
    ASSERT_TRUE(line.ends_with("}")) << line;
  }
}

TEST(ForwardCaptureLine, ResourceIsTheLastPathSegment) {
  EXPECT_NE(forward_capture_line("request", "GET", "/a/b/lang.json?grant=x", {}, {}, 1).find(R"("resource":"lang.json")"),
            std::string::npos);
  EXPECT_NE(forward_capture_line("request", "GET", "/a/", {}, {}, 1).find(R"("resource":null)"), std::string::npos);
}

}  // namespace ios_http_checks_test
}  // namespace workspace::host::remote_debug
