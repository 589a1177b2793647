// The iPhone link against a fake multiplexer on a socket in the test's
// folder: the fake lists one device and answers "Connect" as scripted; a
// stream it accepted is the app's end, which the test reads and writes. The
// session is a bare inbox whose commands the test takes.
#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/json/parse.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <plist/plist.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "remote_debug_core/usb_frame.hpp"
#include "usb_core/usbmux.hpp"
#include "platform/crypto.hpp"
#include "workspace/host/remote_debug/transports/ios_http_forward.hpp"
#include "workspace/host/remote_debug/transports/ios_transport.hpp"
#include "workspace/host/remote_debug/session/session_inbox.hpp"

namespace workspace::host::remote_debug {
namespace ios_transport_test {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;
using namespace std::chrono_literals;

std::string frame(std::string_view text) { return *remote_debug_core::encode_usb_frame(text); }

//! One device (id 7, serial "abc") while `listed`; "Connect" answers the
//! scripted numbers in turn, then 0.
struct FakeMux {
  FakeMux(asio::io_context& io, std::filesystem::path path) : acceptor(io, asio::local::stream_protocol::endpoint(path.string())) {
    asio::co_spawn(io, serve(), asio::detached);
  }
  asio::awaitable<void> serve() {
    for (;;) {
      boost::system::error_code error;
      auto socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, error));
      if (error) co_return;
      asio::co_spawn(acceptor.get_executor(), answer(std::make_shared<Socket>(std::move(socket))), asio::detached);
    }
  }
  asio::awaitable<void> answer(std::shared_ptr<Socket> socket) {
    boost::system::error_code error;
    std::array<std::uint8_t, 16> header{};
    co_await asio::async_read(*socket, asio::buffer(header), asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return;
    auto const length = static_cast<std::size_t>(header[0] | header[1] << 8 | header[2] << 16 | header[3] << 24);
    std::string body(length - 16, '\0');
    co_await asio::async_read(*socket, asio::buffer(body), asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return;
    auto request = usb_core::parse_usbmux_body(body);
    if (!request) co_return;
    char* type = nullptr;
    plist_get_string_val(plist_dict_get_item(request->get(), "MessageType"), &type);
    std::string const kind = type ? type : "";
    std::free(type);
    usb_core::Plist reply(plist_new_dict());
    if (kind == "ListDevices") {
      plist_t list = plist_new_array();
      if (listed) {
        plist_t entry = plist_new_dict();
        plist_dict_set_item(entry, "DeviceID", plist_new_uint(7));
        plist_t properties = plist_new_dict();
        plist_dict_set_item(properties, "ConnectionType", plist_new_string("USB"));
        plist_dict_set_item(properties, "SerialNumber", plist_new_string("abc"));
        plist_dict_set_item(properties, "DeviceID", plist_new_uint(7));
        plist_dict_set_item(entry, "Properties", properties);
        plist_array_append_item(list, entry);
      }
      plist_dict_set_item(reply.get(), "DeviceList", list);
    } else if (kind == "Connect") {
      std::uint64_t device = 0;
      std::uint64_t port = 0;
      plist_get_uint_val(plist_dict_get_item(request->get(), "DeviceID"), &device);
      plist_get_uint_val(plist_dict_get_item(request->get(), "PortNumber"), &port);
      connects.emplace_back(device, port);
      std::uint64_t number = 0;
      if (!script.empty()) {
        number = script.front();
        script.pop_front();
      }
      plist_dict_set_item(reply.get(), "MessageType", plist_new_string("Result"));
      plist_dict_set_item(reply.get(), "Number", plist_new_uint(number));
      auto const bytes = usb_core::encode_usbmux_request(reply.get());
      co_await asio::async_write(*socket, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, error));
      if (number == 0 && !error) (port == 10275 ? apps : data).push_back(socket);
      if (number == 0 && !error && port != 10275) {
        if (clock) data_times.push_back(clock->now());
        if (!data_answers.empty() || data_answer) {
          std::string answer = data_answer.value_or("");
          if (!data_answers.empty()) {
            answer = data_answers.front();
            data_answers.pop_front();
          }
          co_await app_handshake(socket, std::move(answer));
        }
      }
      co_return;
    }
    auto const bytes = usb_core::encode_usbmux_request(reply.get());
    co_await asio::async_write(*socket, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, error));
  }

  //! The app's side of a data connection when the test scripts it: reads
  //! the hello, writes `answer` and leaves the stream open; "silent" reads
  //! the hello and never answers.
  asio::awaitable<void> app_handshake(std::shared_ptr<Socket> socket, std::string answer) {
    std::string hello(56, '\0');
    boost::system::error_code error;
    co_await asio::async_read(*socket, asio::buffer(hello), asio::redirect_error(asio::use_awaitable, error));
    if (error || answer == "silent") co_return;
    co_await asio::async_write(*socket, asio::buffer(answer), asio::redirect_error(asio::use_awaitable, error));
  }

  asio::local::stream_protocol::acceptor acceptor;
  bool listed = true;
  //! When set, the time of each data connection is taken from it.
  platform::ManualClock* clock = nullptr;
  std::vector<platform::Clock::time_point> data_times;
  //! Scripted answers to the hellos of the next data connections, then
  //! `data_answer` for every later one (none: the test answers).
  std::deque<std::string> data_answers;
  std::optional<std::string> data_answer;
  std::deque<std::uint64_t> script;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> connects;
  std::vector<std::shared_ptr<Socket>> apps;
  //! Streams to any other port (the forward's data port).
  std::vector<std::shared_ptr<Socket>> data;
};

//! A local listener standing in for the resource route: records each head
//! it reads and answers `answer`.
struct LocalListener {
  explicit LocalListener(asio::io_context& io) : acceptor(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    asio::co_spawn(io, serve(), asio::detached);
  }
  asio::awaitable<void> serve() {
    for (;;) {
      boost::system::error_code error;
      auto socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, error));
      if (error) co_return;
      ++accepted;
      std::string head;
      std::string piece(4096, '\0');
      while (head.find("\r\n\r\n") == std::string::npos) {
        auto const n = co_await socket.async_read_some(asio::buffer(piece), asio::redirect_error(asio::use_awaitable, error));
        if (error) break;
        head.append(piece, 0, n);
      }
      heads.push_back(head);
      co_await asio::async_write(socket, asio::buffer(answer), asio::redirect_error(asio::use_awaitable, error));
      // A listener that stalls keeps the connection open after its answer.
      if (hold) held.push_back(std::make_shared<asio::ip::tcp::socket>(std::move(socket)));
    }
  }
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
  asio::ip::tcp::acceptor acceptor;
  std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
  std::vector<std::string> heads;
  int accepted = 0;
  bool hold = false;
  std::vector<std::shared_ptr<asio::ip::tcp::socket>> held;
};

struct Fixture {
  explicit Fixture(bool with_listener = false, std::string project_id = "0f8fad5b-d9cb-469f-a165-70867728950e",
                   IosForwardTimes forward_times = {}) {
    if (with_listener) listener.emplace(io);
    std::uint16_t const resource_port = listener ? listener->port() : 4100;
    folder = std::filesystem::temp_directory_path() /
             ("ios-link-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    mux.emplace(io, folder / "mux");
    mux->clock = clock.get();
    auto [sender, receiver] = TransportQueue::make();
    session_sender = std::move(sender);
    IphoneLinkStart start;
    start.device_id = "abc";
    start.rpc_port = 9000;
    start.resource_port = resource_port;
    start.link = UsbLinkSlot{std::move(receiver), SessionInboxSender(inbox)};
    start.forward_requests = IosLinkSlot{requests};
    start.cancel = {cancel.get_token()};
    start.forward = forward_state;
    start.project_id = std::move(project_id);
    start.lease_id = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    start.generation = 5;
    start.usbmux_socket = (folder / "mux").string();
    start.clock = clock;
    start.forward_times = forward_times;
    task = spawn_iphone_link_task(io.get_executor(), std::move(start));
  }
  ~Fixture() {
    cancel.request_stop();
    run_until([&] { return task.finished(); });
    listener.reset();
    mux.reset();
    std::filesystem::remove_all(folder);
  }

  //! Runs the loop until `done`, moving the manual clock to its next
  //! deadline whenever nothing else is left to do; false after a generous
  //! bound of real time.
  bool run_until(std::function<bool()> const& done, bool advance = true) {
    auto const give_up = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      io.restart();
      if (io.run_for(5ms) == 0 && advance && clock->waiting() > 0) clock->advance_to_next_deadline();
    }
    return true;
  }
  //! The session commands so far, taken out of the inbox.
  std::vector<SessionCommand>& commands() {
    while (auto command = inbox->pop()) taken.push_back(std::move(*command));
    return taken;
  }
  //! The kinds of the commands so far, as words.
  std::vector<std::string> kinds() {
    std::vector<std::string> out;
    for (auto const& command : commands()) {
      if (auto const* c = std::get_if<TransportConnected>(&command)) {
        out.push_back("connected" + std::to_string(c->attempt));
      } else if (std::holds_alternative<TransportReconnecting>(command)) {
        out.push_back("reconnecting");
      } else if (auto const* d = std::get_if<TransportDisconnected>(&command)) {
        out.push_back("disconnected:" + d->reason);
      } else if (auto const* f = std::get_if<AppFrame>(&command)) {
        out.push_back("message:" + f->text);
      } else {
        out.push_back("other");
      }
    }
    return out;
  }
  bool saw(std::string const& kind) {
    for (auto const& k : kinds()) {
      if (k == kind) return true;
    }
    return false;
  }
  void app_write(std::size_t app, std::string bytes) {
    auto socket = mux->apps.at(app);
    auto data = std::make_shared<std::string>(std::move(bytes));
    asio::async_write(*socket, asio::buffer(*data), [data](boost::system::error_code, std::size_t) {});
  }
  //! Reads what the app end received within the bound, at least `bytes`.
  std::string app_read(std::size_t app, std::size_t bytes) {
    auto socket = mux->apps.at(app);
    auto got = std::make_shared<std::string>();
    auto done = std::make_shared<bool>(false);
    auto buffer = std::make_shared<std::string>(bytes, '\0');
    asio::async_read(*socket, asio::buffer(*buffer), [buffer, got, done](boost::system::error_code error, std::size_t n) {
      if (!error) *got = buffer->substr(0, n);
      *done = true;
    });
    run_until([&] { return *done; });
    return *got;
  }
  std::shared_ptr<TransportSendAck> send(std::string text) {
    auto ack = std::make_shared<TransportSendAck>();
    EXPECT_FALSE(session_sender.send_text(std::move(text), nullptr, ack).has_value());
    return ack;
  }

  asio::io_context io;
  std::filesystem::path folder;
  std::optional<FakeMux> mux;
  std::optional<LocalListener> listener;
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  std::shared_ptr<SessionInboxCore> inbox = std::make_shared<SessionInboxCore>();
  std::shared_ptr<DeviceInfoChannel> requests = std::make_shared<DeviceInfoChannel>();
  std::shared_ptr<IosHttpForwardState> forward_state = std::make_shared<IosHttpForwardState>();
  TransportQueueSender session_sender;
  std::stop_source cancel;
  platform::TaskHandle<void> task;
  std::vector<SessionCommand> taken;
};

TEST(IosLink, ConnectsOnceTheAppListensAndCarriesFramesBothWays) {
  Fixture f;
  f.mux->script = {3, 3};
  ASSERT_TRUE(f.run_until([&] { return f.saw("connected5"); }));
  ASSERT_EQ(f.mux->connects.size(), 3u);
  // The port goes out byte-swapped: 9000 is 0x2328, 10275 is 0x2823.
  EXPECT_EQ(f.mux->connects.back(), (std::pair<std::uint64_t, std::uint64_t>{7, 10275}));
  // Three frames in one write, in order; a frame split over writes, once.
  f.app_write(0, frame("one") + frame("two") + frame("three"));
  ASSERT_TRUE(f.run_until([&] { return f.saw("message:three"); }));
  auto const split = frame("split");
  f.app_write(0, split.substr(0, 2));
  f.io.restart();
  f.io.run_for(50ms);
  EXPECT_FALSE(f.saw("message:split")) << "half a frame is no message";
  f.app_write(0, split.substr(2));
  ASSERT_TRUE(f.run_until([&] { return f.saw("message:split"); }));
  EXPECT_EQ(f.kinds(), (std::vector<std::string>{"connected5", "message:one", "message:two", "message:three",
                                                 "message:split"}));
  // Outbound: framed, and reported written.
  auto ack = f.send("{\"a\":1}");
  EXPECT_EQ(f.app_read(0, frame("{\"a\":1}").size()), frame("{\"a\":1}"));
  ASSERT_TRUE(f.run_until([&] { return ack->result.has_value(); }));
  EXPECT_EQ(ack->result, SendAckResult::success());
}

TEST(IosLink, APacketBeforeTheLinkIsUpIsDroppedAsUnwritten) {
  Fixture f;
  f.mux->listed = false;
  auto early = f.send("early");
  ASSERT_TRUE(f.run_until([&] { return early->result.has_value(); }));
  EXPECT_EQ(early->result, SendAckResult::closed());
  f.mux->listed = true;
  ASSERT_TRUE(f.run_until([&] { return f.saw("connected5"); }));
  auto later = f.send("later");
  EXPECT_EQ(f.app_read(0, frame("later").size()), frame("later")) << "the early text never reached the app";
  ASSERT_TRUE(f.run_until([&] { return later->result.has_value(); }));
  EXPECT_EQ(later->result, SendAckResult::success());
}

TEST(IosLink, ReconnectsAfterThePeerClosesAndReportsAWindowThatPassed) {
  Fixture f;
  ASSERT_TRUE(f.run_until([&] { return f.saw("connected5"); }));
  f.mux->apps.at(0)->close();
  ASSERT_TRUE(f.run_until([&] { return f.kinds().size() >= 4; }));
  EXPECT_EQ(f.kinds(), (std::vector<std::string>{"connected5", "disconnected:peer_closed", "reconnecting", "connected5"}));
  auto ack = f.send("again");
  EXPECT_EQ(f.app_read(1, frame("again").size()), frame("again")) << "the text reaches the new stream";
  // The phone goes away for good: after the window the link says so.
  f.mux->listed = false;
  f.mux->apps.at(1)->close();
  ASSERT_TRUE(f.run_until([&] { return f.saw("disconnected:connect_failed"); }));
  auto const kinds = f.kinds();
  EXPECT_EQ(std::vector<std::string>(kinds.end() - 3, kinds.end()),
            (std::vector<std::string>{"disconnected:peer_closed", "reconnecting", "disconnected:connect_failed"}));
}

TEST(IosLink, CancelledWhileConnectedEndsOnceWithoutReconnecting) {
  Fixture f;
  ASSERT_TRUE(f.run_until([&] { return f.saw("connected5"); }));
  f.cancel.request_stop();
  ASSERT_TRUE(f.run_until([&] { return f.task.finished(); }));
  EXPECT_EQ(f.kinds(), (std::vector<std::string>{"connected5", "disconnected:cancelled"}));
}

TEST(IosLink, TextsBeforeABadHeaderAreDeliveredThenTheLinkDrops) {
  Fixture f;
  ASSERT_TRUE(f.run_until([&] { return f.saw("connected5"); }));
  f.app_write(0, frame("good") + std::string("\0\0\0\0", 4));
  ASSERT_TRUE(f.run_until([&] { return f.saw("disconnected:frame_error"); }));
  auto const kinds = f.kinds();
  ASSERT_GE(kinds.size(), 3u);
  EXPECT_EQ(kinds[1], "message:good");
  EXPECT_EQ(kinds[2], "disconnected:frame_error");
}

TEST(IosLink, OutboundTextsThatCannotBeFramedEndTheTransport) {
  for (std::size_t size : {std::size_t{0}, kIosFrameLimit - 3}) {
    SCOPED_TRACE(size);
    Fixture f;
    ASSERT_TRUE(f.run_until([&] { return f.saw("connected5"); }));
    auto ack = std::make_shared<TransportSendAck>();
    TransportPacket packet{std::string(size, 'x'), nullptr, ack};
    ASSERT_EQ(f.session_sender.try_send(std::move(packet)), TransportSend::sent);
    ASSERT_TRUE(f.run_until([&] { return f.saw("disconnected:stream_closed"); }));
    EXPECT_EQ(ack->result, SendAckResult::closed());
  }
}

TEST(IosLink, TheLargestFrameIsSent) {
  Fixture f;
  ASSERT_TRUE(f.run_until([&] { return f.saw("connected5"); }));
  std::string const text(kIosFrameLimit - 4, 'x');
  auto ack = f.send(text);
  auto const got = f.app_read(0, kIosFrameLimit);
  EXPECT_EQ(got.size(), kIosFrameLimit);
  EXPECT_EQ(got.substr(0, 4), frame(text).substr(0, 4));
  ASSERT_TRUE(f.run_until([&] { return ack->result.has_value(); }));
  EXPECT_EQ(ack->result, SendAckResult::success());
}


// ---- the HTTP forward -----------------------------------------------------------------

std::string const kKey(32, '\x11');
std::string key_text() { return platform::crypto::base64_encode(kKey, platform::crypto::kBase64UrlNoPad); }

//! The forward outcome the session was told, once there is one.
std::optional<std::expected<remote_debug_core::CdpJson, std::string>> forward_outcome(Fixture& f) {
  for (auto const& command : f.commands()) {
    if (auto const* ready = std::get_if<UsbHttpForwardReady>(&command)) return ready->outcome;
  }
  return std::nullopt;
}

void request_forward(Fixture& f, std::string const& forward) {
  DeviceInformation info{boost::json::parse(R"({"platform":"iOS","usbHttpForward":)" + forward + "}"), "g", 1};
  ASSERT_TRUE(f.requests->try_push(std::move(info)));
}

//! The app's side of a data connection: reads the hello, answers it.
struct AppHandshake {
  std::string hello;
  bool answered = false;
};
asio::awaitable<void> answer_hello(std::shared_ptr<Socket> socket, std::shared_ptr<AppHandshake> out, std::string answer) {
  std::string hello(56, '\0');
  boost::system::error_code error;
  co_await asio::async_read(*socket, asio::buffer(hello), asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return;
  out->hello = hello;
  co_await asio::async_write(*socket, asio::buffer(answer), asio::redirect_error(asio::use_awaitable, error));
  out->answered = !error;
}

//! Reads until the stream ends.
asio::awaitable<void> read_to_end(std::shared_ptr<Socket> socket, std::shared_ptr<std::string> out,
                                  std::shared_ptr<bool> ended) {
  std::string piece(4096, '\0');
  for (;;) {
    boost::system::error_code error;
    auto const n = co_await socket->async_read_some(asio::buffer(piece), asio::redirect_error(asio::use_awaitable, error));
    if (error) break;
    out->append(piece, 0, n);
  }
  *ended = true;
}

std::string const kBase = "/0f8fad5b-d9cb-469f-a165-70867728950e/remote-debug/resources/7c9e6679-7425-40de-944b-e07fc1f90ae7";

//! Answers "VMQREADY" on every data stream not yet answered.
void answer_new_streams(Fixture& f, std::vector<std::shared_ptr<AppHandshake>>& hellos) {
  while (hellos.size() < f.mux->data.size()) {
    auto out = std::make_shared<AppHandshake>();
    asio::co_spawn(f.io, answer_hello(f.mux->data[hellos.size()], out, "VMQREADY"), asio::detached);
    hellos.push_back(out);
  }
}

//! Starts a forward whose four workers are answered "VMQREADY"; the
//! hellos they sent.
std::vector<std::shared_ptr<AppHandshake>> ready_forward(Fixture& f, std::uint16_t port) {
  std::vector<std::shared_ptr<AppHandshake>> hellos;
  EXPECT_TRUE(f.run_until([&] { return f.saw("connected5"); }));
  request_forward(f, R"({"state":"ready","httpPort":)" + std::to_string(port) + R"(,"dataPort":9100,"token":")" +
                         key_text() + "\"}");
  EXPECT_TRUE(f.run_until([&] {
    answer_new_streams(f, hellos);
    return forward_outcome(f).has_value() && hellos.size() >= 2 && hellos[1]->answered;
  }));
  return hellos;
}

TEST(IosForward, ReadyForwardRelaysOneExchangeByteForByte) {
  Fixture f(true);
  auto& listener = f.listener;
  auto const hellos = ready_forward(f, listener->port());
  // The outcome carries the app's record without the key.
  auto const outcome = forward_outcome(f);
  ASSERT_TRUE(outcome && outcome->has_value());
  EXPECT_EQ((**outcome).to_string().find(key_text()), std::string::npos);
  EXPECT_NE((**outcome).get("usbHttpForward")->get("dataPort"), nullptr);
  // Hellos: the tag, the key, then random bytes that differ between two.
  ASSERT_GE(hellos.size(), 2u);
  for (auto const& hello : hellos) {
    if (hello->hello.empty()) continue;
    EXPECT_EQ(hello->hello.substr(0, 8), "VMQHTTP1");
    EXPECT_EQ(hello->hello.substr(8, 32), kKey);
  }
  EXPECT_NE(hellos[0]->hello.substr(40), hellos[1]->hello.substr(40));
  // One exchange on the first handshaken stream.
  std::string const request = "GET " + kBase + "/code HTTP/1.1\r\nx-remotedwem-capability: cap\r\n\r\n";
  auto stream = f.mux->data[0];
  auto got = std::make_shared<std::string>();
  auto ended = std::make_shared<bool>(false);
  asio::co_spawn(f.io, read_to_end(stream, got, ended), asio::detached);
  asio::async_write(*stream, asio::buffer(request), [](boost::system::error_code, std::size_t) {});
  ASSERT_TRUE(f.run_until([&] { return *ended; }, false));
  ASSERT_EQ(listener->heads.size(), 1u);
  EXPECT_EQ(listener->heads[0], request);
  EXPECT_EQ(*got, listener->answer);
}

TEST(IosForward, RefusedRequestsGetTheFixedAnswerAndNeverReachTheListener) {
  Fixture f(true);
  auto& listener = f.listener;
  auto hellos = ready_forward(f, listener->port());
  std::vector<std::string> const refused = {
      "GET " + kBase + "/code?x=1 HTTP/1.1\r\nx-remotedwem-capability: cap\r\n\r\n",
      "GET " + kBase + "/lang.json HTTP/1.1\r\nx-remotedwem-capability: cap\r\n\r\n",
      "POST " + kBase + "/code HTTP/1.1\r\nx-remotedwem-capability: cap\r\n\r\n",
  };
  for (std::size_t i = 0; i < refused.size(); ++i) {
    SCOPED_TRACE(refused[i]);
    // Each on a fresh handshaken stream.
    ASSERT_TRUE(f.run_until([&] {
      answer_new_streams(f, hellos);
      return hellos.size() > i && hellos[i]->answered;
    }));
    auto stream = f.mux->data[i];
    auto got = std::make_shared<std::string>();
    auto ended = std::make_shared<bool>(false);
    asio::co_spawn(f.io, read_to_end(stream, got, ended), asio::detached);
    asio::async_write(*stream, asio::buffer(refused[i]), [](boost::system::error_code, std::size_t) {});
    ASSERT_TRUE(f.run_until([&] { return *ended; }, false));
    EXPECT_EQ(*got, std::string(kForwardRefusal));
  }
  EXPECT_EQ(listener->accepted, 0);
}

TEST(IosForward, MetadataRefusals) {
  struct Row {
    std::string forward;
    std::string project;
    std::string code;
  };
  auto const token = key_text();
  std::vector<Row> const rows = {
      {R"({"state":"ready","httpPort":4100,"dataPort":9100,"token":")" + token + "=\"}",
       "0f8fad5b-d9cb-469f-a165-70867728950e", "USB_HTTP_INVALID_TOKEN"},
      {R"({"state":"ready","httpPort":4101,"dataPort":9100,"token":")" + token + "\"}",
       "0f8fad5b-d9cb-469f-a165-70867728950e", "IOS_HTTP_METADATA_MISMATCH"},
      {R"({"state":"ready","httpPort":4100,"token":")" + token + "\"}", "0f8fad5b-d9cb-469f-a165-70867728950e",
       "IOS_HTTP_METADATA_INVALID"},
      {R"({"state":"ready","httpPort":4100,"dataPort":9100,"token":")" + token + "\"}", "p1", "USB_HTTP_INVALID_ROUTE"},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.code);
    Fixture f(false, row.project);
    ASSERT_TRUE(f.run_until([&] { return f.saw("connected5"); }));
    request_forward(f, row.forward);
    ASSERT_TRUE(f.run_until([&] { return forward_outcome(f).has_value(); }));
    auto const outcome = *forward_outcome(f);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), row.code);
    EXPECT_TRUE(f.mux->data.empty()) << "no worker started";
  }
}


//! Every forward outcome the session was told, in order.
std::vector<std::expected<remote_debug_core::CdpJson, std::string>> forward_outcomes(Fixture& f) {
  std::vector<std::expected<remote_debug_core::CdpJson, std::string>> out;
  for (auto const& command : f.commands()) {
    if (auto const* ready = std::get_if<UsbHttpForwardReady>(&command)) out.push_back(ready->outcome);
  }
  return out;
}

std::string forward_record(std::uint16_t port) {
  return R"({"state":"ready","httpPort":)" + std::to_string(port) + R"(,"dataPort":9100,"token":")" + key_text() + "\"}";
}

//! The gaps between the data connections, in milliseconds.
std::vector<std::int64_t> gaps(FakeMux const& mux) {
  std::vector<std::int64_t> out;
  for (std::size_t i = 1; i < mux.data_times.size(); ++i) {
    out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(mux.data_times[i] - mux.data_times[i - 1]).count());
  }
  return out;
}

//! Each gap at least the wait the workers owe, and short of the next one.
void expect_waits(std::vector<std::int64_t> const& got, std::vector<std::int64_t> const& owed) {
  ASSERT_GE(got.size(), owed.size());
  for (std::size_t i = 0; i < owed.size(); ++i) {
    EXPECT_GE(got[i], owed[i]) << "gap " << i;
    EXPECT_LT(got[i], owed[i] + 100) << "gap " << i;
  }
}

// One worker whose hellos are all refused: it waits 100·2^min(n,4) ms after
// its n-th failure in a row and gives up after the twelfth.
TEST(IosForward, WorkersBackOffAndStopAfterTwelveFailuresInARow) {
  IosForwardTimes times;
  times.workers = 1;
  // Longer than the twelve failures take, so that the give-up ends them.
  times.readiness = std::chrono::seconds(20);
  times.readiness_poll = std::chrono::milliseconds(500);
  Fixture f(false, "0f8fad5b-d9cb-469f-a165-70867728950e", times);
  f.mux->data_answer = "VMQNOPE!";
  ASSERT_TRUE(f.run_until([&] { return f.saw("connected5"); }));
  request_forward(f, forward_record(4100));
  ASSERT_TRUE(f.run_until([&] { return f.forward_state->current && f.forward_state->current->token.stop_requested(); }));
  EXPECT_EQ(f.mux->data_times.size(), 12u);
  std::vector<std::int64_t> owed;
  for (std::uint32_t n = 1; n < 12; ++n) owed.push_back(100 << std::min<std::uint32_t>(n, 4));
  expect_waits(gaps(*f.mux), owed);
  // Given up, the forward is never reported ready.
  ASSERT_TRUE(f.run_until([&] { return !forward_outcomes(f).empty(); }));
  EXPECT_EQ(forward_outcomes(f).front().error(), "USB_HTTP_NOT_READY");
  EXPECT_EQ(f.mux->data_times.size(), 12u);
}

// A handshake in the middle of a run of failures starts the count afresh:
// the wait after the next failure is the first step again, and twelve more
// failures are needed to stop.
TEST(IosForward, AHandshakeResetsTheFailureCount) {
  IosForwardTimes times;
  times.workers = 1;
  times.readiness = std::chrono::minutes(10);
  times.readiness_poll = std::chrono::milliseconds(500);
  Fixture f(false, "0f8fad5b-d9cb-469f-a165-70867728950e", times);
  f.mux->data_answers = {"VMQNOPE!", "VMQNOPE!", "VMQNOPE!", "VMQREADY"};
  f.mux->data_answer = "VMQNOPE!";
  ASSERT_TRUE(f.run_until([&] { return f.saw("connected5"); }));
  request_forward(f, forward_record(4100));
  ASSERT_TRUE(f.run_until([&] { return f.forward_state->current && f.forward_state->current->token.stop_requested(); }));
  // Three failures, the handshake (an app that sends nothing: the idle limit,
  // then the plain pause), then the count from one.
  expect_waits(gaps(*f.mux), {200, 400, 800, 180'100, 200, 400, 800, 1600});
  EXPECT_EQ(f.mux->data_times.size(), 4u + 12u);
  auto const outcomes = forward_outcomes(f);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_TRUE(outcomes[0].has_value()) << "the handshake made the forward ready";
}

// Nothing ready within 12 s: the start fails, and forwarding ends on the
// link for good (a later start fails at once and opens no connection).
TEST(IosForward, NoWorkerReadyWithinTwelveSecondsEndsForwardingOnTheLink) {
  Fixture f;
  f.mux->data_answer = "silent";
  ASSERT_TRUE(f.run_until([&] { return f.saw("connected5"); }));
  auto const started = f.clock->now();
  request_forward(f, forward_record(4100));
  std::optional<platform::Clock::time_point> failed_at;
  ASSERT_TRUE(f.run_until([&] {
    if (!failed_at && !forward_outcomes(f).empty()) failed_at = f.clock->now();
    return failed_at.has_value();
  }));
  ASSERT_FALSE(forward_outcomes(f).front().has_value());
  EXPECT_EQ(forward_outcomes(f).front().error(), "USB_HTTP_NOT_READY");
  EXPECT_GE(*failed_at - started, std::chrono::seconds(12));
  EXPECT_LT(*failed_at - started, std::chrono::milliseconds(12'100));
  EXPECT_FALSE(f.forward_state->ready());
  auto const connections = f.mux->data_times.size();
  EXPECT_GT(connections, 0u);
  // Once the workers were stopped, a second start is refused at once.
  ASSERT_TRUE(f.run_until([&] { return f.forward_state->token.stop_requested(); }));
  auto const second_at = f.clock->now();
  request_forward(f, forward_record(4100));
  ASSERT_TRUE(f.run_until([&] { return forward_outcomes(f).size() == 2; }, false));
  EXPECT_EQ(forward_outcomes(f)[1].error(), "USB_HTTP_NOT_READY");
  EXPECT_EQ(f.clock->now(), second_at);
  EXPECT_EQ(f.mux->data_times.size(), connections);
}

// ---- one exchange, with the app's end on a real socket ---------------------------------

struct ExchangeRig {
  ExchangeRig() : app(io), daemon(io), listener(io) {
    asio::local::connect_pair(daemon, app);
    record.resource_port = listener.port();
    record.clock = clock;
    asio::co_spawn(io, serve(), asio::detached);
  }
  asio::awaitable<void> serve() {
    auto serving = serve_forward_exchange(record, daemon, kBase, cancel.get_token());
    outcome = co_await std::move(serving);
    ended_at = clock->now();
  }
  bool run_until(std::function<bool()> const& done) {
    auto const give_up = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      io.restart();
      if (io.run_for(5ms) == 0 && clock->waiting() > 0) clock->advance_to_next_deadline();
    }
    return true;
  }
  void write(std::string const& bytes) {
    bool done = false;
    asio::async_write(app, asio::buffer(bytes), [&](boost::system::error_code, std::size_t) { done = true; });
    while (!done) {
      io.restart();
      io.run_for(5ms);
    }
    // The daemon's side takes what arrived before the next piece comes (or
    // has ended the exchange, leaving the rest unread).
    auto const give_up = std::chrono::steady_clock::now() + 60s;
    boost::system::error_code error;
    while (daemon.available(error) > 0 && !error && !outcome && std::chrono::steady_clock::now() < give_up) {
      io.restart();
      io.run_for(5ms);
    }
  }

  asio::io_context io;
  Socket app;
  usb_core::UsbmuxSocket daemon;
  LocalListener listener;
  IosLinkRecord record;
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  std::stop_source cancel;
  std::optional<std::expected<ForwardExchange, std::string>> outcome;
  platform::Clock::time_point ended_at{};
};

//! A request head of exactly `size` bytes, padded with one header line.
std::string head_of(std::size_t size) {
  std::string const start = "GET " + kBase + "/code HTTP/1.1\r\nx-remotedwem-capability: cap\r\nx-pad: ";
  return start + std::string(size - start.size() - 4, 'a') + "\r\n\r\n";
}

TEST(IosForwardExchange, RequestHeadsReadFromTheAppsStream) {
  std::string const request = "GET " + kBase + "/code HTTP/1.1\r\nx-remotedwem-capability: cap\r\n\r\n";
  struct Row {
    std::string name;
    std::vector<std::string> pieces;
    bool close_after = false;
    std::string expected;  // "served", "closed" or the code
    bool relayed = false;
    std::chrono::seconds ends_at{0};
  };
  std::vector<Row> const rows = {
      {"in three pieces", {request.substr(0, 5), request.substr(5, 40), request.substr(45)}, false, "served", true},
      {"exactly 8192 bytes", {head_of(8192)}, false, "served", true},
      {"8193 bytes", {head_of(8193)}, false, "USB_HTTP_HEADER_TOO_LARGE", false},
      {"stops half-way", {request.substr(0, 20)}, false, "USB_HTTP_TIMEOUT", false, std::chrono::seconds(10)},
      {"closed half-way", {request.substr(0, 20)}, true, "USB_HTTP_DISCONNECTED", false},
      {"never a byte", {}, false, "closed", false, std::chrono::seconds(180)},
      {"closed at once", {}, true, "closed", false},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.name);
    ExchangeRig rig;
    std::string sent;
    for (auto const& piece : row.pieces) {
      rig.write(piece);
      sent += piece;
    }
    if (row.close_after) rig.app.shutdown(asio::socket_base::shutdown_send);
    ASSERT_TRUE(rig.run_until([&] { return rig.outcome.has_value(); }));
    std::string const got = !*rig.outcome                                         ? rig.outcome->error()
                            : **rig.outcome == ForwardExchange::served ? std::string("served")
                                                                                  : std::string("closed");
    EXPECT_EQ(got, row.expected);
    if (row.relayed) {
      ASSERT_TRUE(rig.run_until([&] { return !rig.listener.heads.empty(); }));
      EXPECT_EQ(rig.listener.heads[0], sent) << "the head reaches the listener byte for byte";
    } else {
      EXPECT_EQ(rig.listener.accepted, 0);
    }
    if (row.ends_at.count() > 0) {
      EXPECT_GE(rig.ended_at - platform::Clock::time_point{}, row.ends_at);
      EXPECT_LT(rig.ended_at - platform::Clock::time_point{}, row.ends_at + 1s);
    }
  }
}

TEST(IosForwardExchange, BodiesAreRelayedToTheirLengthUnderTheTimeLimits) {
  std::string const request = "GET " + kBase + "/code HTTP/1.1\r\nx-remotedwem-capability: cap\r\n\r\n";
  auto const answer_of = [](std::size_t length, std::string const& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" + body;
  };
  // Larger than both sockets hold, so that reads and writes also have to wait.
  std::string big(3u << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  struct Row {
    std::string name;
    std::string answer;
    bool hold = false;         // the listener keeps its end open
    bool app_reads = true;     // the app reads what it is sent
    std::string expected;      // "served" or the code
    std::string received;      // what the app gets, when it reads
    std::chrono::seconds ends_at{0};
  };
  std::vector<Row> const rows = {
      {"a large body", answer_of(big.size(), big), false, true, "served", answer_of(big.size(), big)},
      {"bytes past the length", answer_of(5, "helloEXTRA"), false, true, "served", answer_of(5, "hello")},
      {"the listener ends early", answer_of(10, "hello"), false, true, "USB_HTTP_EARLY_EOF", answer_of(10, "hello")},
      {"the listener stalls", answer_of(10, "hello"), true, true, "USB_HTTP_TIMEOUT", answer_of(10, "hello"),
       std::chrono::seconds(10)},
      {"the app stops reading", answer_of(big.size(), big), true, false, "USB_HTTP_TIMEOUT", "",
       std::chrono::seconds(10)},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.name);
    ExchangeRig rig;
    rig.listener.answer = row.answer;
    rig.listener.hold = row.hold;
    auto got = std::make_shared<std::string>();
    auto ended = std::make_shared<bool>(false);
    if (row.app_reads) {
      asio::co_spawn(
          rig.io,
          [](Socket& app, std::shared_ptr<std::string> out, std::shared_ptr<bool> done) -> asio::awaitable<void> {
            std::string piece(65536, '\0');
            for (;;) {
              boost::system::error_code error;
              auto const n =
                  co_await app.async_read_some(asio::buffer(piece), asio::redirect_error(asio::use_awaitable, error));
              if (error) break;
              out->append(piece, 0, n);
            }
            *done = true;
          }(rig.app, got, ended),
          asio::detached);
    }
    rig.write(request);
    ASSERT_TRUE(rig.run_until([&] { return rig.outcome.has_value(); }));
    std::string const outcome = *rig.outcome ? std::string("served") : rig.outcome->error();
    EXPECT_EQ(outcome, row.expected);
    if (row.app_reads) {
      // The daemon's end closes with the exchange.
      rig.daemon.close();
      ASSERT_TRUE(rig.run_until([&] { return *ended; }));
      EXPECT_EQ(got->size(), row.received.size());
      EXPECT_TRUE(*got == row.received) << "the head and exactly the announced body";
    }
    if (row.ends_at.count() > 0) {
      EXPECT_GE(rig.ended_at - platform::Clock::time_point{}, row.ends_at);
      EXPECT_LT(rig.ended_at - platform::Clock::time_point{}, row.ends_at + 1s);
    }
  }
}

}  // namespace ios_transport_test

}  // namespace workspace::host::remote_debug
