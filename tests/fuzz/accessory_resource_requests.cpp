// Fuzz target: the accessory resource server's handling of the app's
// JSON-RPC texts, over a fake session with two small files and a manual
// clock moved on between messages.
// Invariants: every outcome is false, true or a code of the server's tables;
// never more than 4 streams; the closed-stream list never above 128; every
// message the server queues for the app is JSON-RPC (an answer with "id" and
// "result", or a notification with "method" and "params").
// Limits: each input is cut at '\n' into at most 32 messages; the clock moves
// by the low bits of each message's length in seconds.
// fuzz-link: workspace_remote_debug remote_debug_core workspace_protocol usb_core platform
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.hpp"
#include "platform/crypto.hpp"
#include "workspace/host/remote_debug/transports/accessory_resource_server.hpp"

namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace rd = workspace::host::remote_debug;

[[noreturn]] void broken(char const* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

std::set<std::string> const& known_codes() {
  static std::set<std::string> const codes = {
      "USB_AOA_RESOURCE_INVALID_REQUEST", "USB_AOA_RESOURCE_IDENTITY",     "USB_AOA_RESOURCE_REVOKED",
      "USB_AOA_RESOURCE_UNAVAILABLE",     "USB_AOA_RESOURCE_BUSY",         "USB_AOA_RESOURCE_UNKNOWN_STREAM",
      "USB_AOA_RESOURCE_INVALID_OFFSET",  "USB_AOA_RESOURCE_CLOSED",       "ACCESSORY_RESOURCE_FIELDS",
      "ACCESSORY_RESOURCE_ID",            "ACCESSORY_RESOURCE_OPEN",       "ACCESSORY_RESOURCE_CREDENTIAL",
      "ACCESSORY_RESOURCE_REUSED_ID",     "ACCESSORY_RESOURCE_UNKNOWN_STREAM", "ACCESSORY_RESOURCE_ACK"};
  return codes;
}

std::filesystem::path& scratch() {
  static std::filesystem::path dir;
  return dir;
}

void remove_scratch() {
  std::error_code ec;
  std::filesystem::remove_all(scratch(), ec);
}

//! Two small files, written once per process, removed at its exit.
std::map<std::string, std::shared_ptr<rd::PackageResource const>> const& files() {
  static auto const table = [] {
    std::map<std::string, std::shared_ptr<rd::PackageResource const>> out;
    std::string pattern = (std::filesystem::temp_directory_path() / "fuzz_accessory_XXXXXX").string();
    std::filesystem::path const dir = ::mkdtemp(pattern.data());
    scratch() = dir;
    std::atexit(remove_scratch);
    std::string const grant = platform::crypto::base64_encode(std::string(32, '\x07'), platform::crypto::kBase64UrlNoPad);
    for (auto const& [name, bytes] : {std::pair<std::string, std::string>{"code", "hello"},
                                      std::pair<std::string, std::string>{"lang.json", std::string(70000, 'l')}}) {
      std::ofstream(dir / name, std::ios::binary) << bytes;
      auto record = std::make_shared<rd::PackageResource>();
      record->name = name;
      record->path = (dir / name).string();
      record->file = {platform::crypto::sha256_hex(bytes), static_cast<std::uint32_t>(bytes.size())};
      record->grant = grant;
      record->content_type = "text/plain";
      out[name] = record;
    }
    return out;
  }();
  return table;
}

void check_queued(rd::SessionInboxCore& session) {
  while (auto command = session.pop()) {
    auto const* request = std::get_if<rd::AppRequest>(&*command);
    if (request == nullptr) broken("a queued message is not an app request");
    auto const* json = std::get_if<remote_debug_core::CdpJson>(&request->payload);
    if (json == nullptr) continue;  // a chunk
    boost::system::error_code ec;
    auto parsed = bj::parse(json->to_string(), ec);
    if (ec || !parsed.is_object()) broken("a queued message is not a JSON object");
    auto const& o = parsed.as_object();
    if (o.if_contains("jsonrpc") == nullptr || o.at("jsonrpc") != "2.0") broken("no jsonrpc 2.0");
    bool const answer = o.contains("id") && o.contains("result");
    bool const notification = o.contains("method") && o.contains("params");
    if (!answer && !notification) broken("neither an answer nor a notification");
  }
}

//! Hands the messages to the server one at a time, checking after each.
asio::awaitable<std::optional<bj::object>> fuzz_ready_identity(std::optional<bj::object> identity) { co_return identity; }

asio::awaitable<std::shared_ptr<rd::PackageResource const>> fuzz_ready_file(
    std::shared_ptr<rd::PackageResource const> file) {
  co_return file;
}

asio::awaitable<void> drive_requests(std::shared_ptr<rd::AccessoryResourceServer> s, std::vector<std::string> texts,
                                     std::shared_ptr<platform::ManualClock> c, bj::object const* id,
                                     std::shared_ptr<rd::SessionInboxCore> out, bool* finished) {
  for (auto const& text : texts) {
    boost::system::error_code ec;
    auto parsed = bj::parse(text, ec);
    if (!ec && parsed.is_object()) {
      auto handling = s->handle_request(parsed.as_object(), *id);
      auto outcome = co_await std::move(handling);
      if (!outcome && !known_codes().contains(outcome.error())) broken("an unknown code");
    }
    if (s->pull_streams() + s->push_streams() > 4) broken("more than 4 streams");
    if (s->closed_streams() > 128) broken("more than 128 closed ids");
    check_queued(*out);
    c->advance(std::chrono::seconds(text.size() % 16));
  }
  auto closing = s->close();
  co_await std::move(closing);
  check_queued(*out);
  *finished = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  std::string_view input(reinterpret_cast<char const*>(data), size);
  asio::io_context io;
  auto clock = std::make_shared<platform::ManualClock>();
  auto identity = bj::object{{"vizudavore_v", 2}, {"session_generation", 5}, {"client_id", 1},
                             {"miniapp_id", "p1"}, {"instance_id", "i1"},     {"operation_id", "o1"}};
  std::stop_source session_token;
  std::stop_source parent;
  auto session = std::make_shared<rd::SessionInboxCore>();
  session->capacity = 4096;
  std::vector<platform::TaskHandle<void>> tasks;
  rd::AccessorySessionView view;
  view.transport = "usb";
  view.session_token = session_token.get_token();
  view.project_id = "p1";
  view.lease_id = "L1";
  view.identity = [&identity] { return fuzz_ready_identity(identity); };
  view.file = [](std::string name) {
    auto found = files().find(name);
    return fuzz_ready_file(found == files().end() ? nullptr : found->second);
  };
  view.clock = clock;
  auto started = rd::AccessoryResourceServer::start(io.get_executor(), std::move(view), "http://127.0.0.1:9000",
                                                    parent.get_token(), rd::SessionInboxSender(session), tasks);
  if (!started) broken("the server did not start");
  auto server = *started;
  std::vector<std::string> messages;
  while (!input.empty() && messages.size() < 32) {
    auto const end = input.find('\n');
    messages.emplace_back(input.substr(0, end));
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
  }
  bool done = false;
  asio::co_spawn(io, drive_requests(server, std::move(messages), clock, &identity, session, &done), asio::detached);
  // The relay and the stream tasks end with the close; waits of the manual
  // clock never hold the loop.
  for (int i = 0; i < 100000 && !done; ++i) {
    if (io.poll() == 0 && !clock->advance_to_next_deadline()) break;
  }
  if (!done) broken("the requests did not finish");
  io.poll();
  return 0;
}
