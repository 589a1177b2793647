// The session runtime driven without sockets: an actor on a hand-driven
// clock, an app link and front ends as plain send queues, and commands put
// straight into its inbox.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/async_lock.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/clock.hpp"
#include "remote_debug_core/cipher.hpp"
#include "remote_debug_core/fragments.hpp"
#include "remote_debug_core/utf16.hpp"
#include "workspace/host/remote_debug/runtime/event_ring.hpp"
#include "workspace/host/remote_debug/packages/project.hpp"
#include "workspace/host/remote_debug/session/raw_log.hpp"
#include "workspace/host/remote_debug/runtime/runtime.hpp"
#include "workspace/host/remote_debug/runtime/runtime_state.hpp"
#include "workspace/host/remote_debug/session/session_inbox.hpp"
#include "unit/remote_debug_core/secure_fixture.hpp"

namespace workspace::host::remote_debug {
namespace session_runtime_test {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;

//! Runs `work` and keeps its value (a coroutine of its own: a capturing
//! lambda's captures would not outlive the spawn).
template <class T>
asio::awaitable<void> keep(asio::awaitable<T> work, std::optional<T>* out) {
  *out = co_await std::move(work);
}
//! The same into a slot the coroutine shares: its caller may be gone when
//! the answer comes.
template <class T>
asio::awaitable<void> keep(asio::awaitable<T> work, std::shared_ptr<std::optional<T>> out) {
  *out = co_await std::move(work);
}

constexpr std::string_view kToken = "cn_0123456789abcdef0123456789abcdef";

//! The fragment envelopes a 2.0 app sends for one message.
std::vector<std::string> envelopes(std::string const& message, std::string const& id = "m1") {
  auto units = remote_debug_core::utf8_to_utf16(message);
  auto fragment_id = remote_debug_core::utf8_to_utf16(id);
  auto pieces = remote_debug_core::split_into_fragments(remote_debug_core::FragmentId(*fragment_id), *units);
  return pieces ? *pieces : std::vector<std::string>{};
}

struct AppLink {
  std::uint64_t id = 0;
  TransportQueueReceiver rx;
  std::shared_ptr<AttachAckState> ack;
};

struct Frontend {
  std::uint64_t id = 0;
  TransportQueueReceiver rx;
  std::shared_ptr<AttachAckState> ack;
  //! The socket's own signal, as the socket side hands it in.
  std::stop_source stop;
};

class Harness {
 public:
  explicit Harness(std::string transport = "lan", std::uint64_t expires_at = 0, HostRequestBody host_requests = {},
                   platform::BlockingPool* pool = nullptr) {
    SessionRuntimeOptions options;
    options.transport = std::move(transport);
    options.project_id = "p1";
    options.miniapp_id = "mini_1";
    options.lan_token = std::string(kToken);
    options.secret = std::string(32, 'k');
    options.pairing_expires_at = expires_at;
    options.clock = clock;
    options.start_unix_ms = 1'000'000;
    options.seed = 7;
    options.lease = lease;
    options.host_requests = std::move(host_requests);
    options.raw_log_path = std::nullopt;
    options.blocking_pool = pool;
    options.notify_views = [this](std::string_view name, json::array args) {
      views.emplace_back(std::string(name), std::move(args));
    };
    session = spawn_session_runtime(io.get_executor(), std::move(options));
    settle();
  }
  ~Harness() {
    session->hard_stop.request_stop();
    settle();
  }

  void settle() {
    for (int i = 0; i < 50; ++i) {
      io.restart();
      if (io.poll() == 0) break;
    }
  }
  void advance(std::chrono::milliseconds by) {
    // Step by the tick, so every tick on the way runs.
    for (auto left = by; left > 0ms; left -= std::min<std::chrono::milliseconds>(left, 100ms)) {
      clock->advance(std::min<std::chrono::milliseconds>(left, 100ms));
      settle();
    }
  }
  void send(SessionCommand command) {
    ASSERT_TRUE(session->inbox->try_push(std::move(command)));
    settle();
  }
  AppLink attach_app(std::uint64_t id) {
    auto [tx, rx] = TransportQueue::make();
    AppLink link{id, std::move(rx), std::make_shared<AttachAckState>()};
    send(AppLinkAttach{id, AttachAckSender(link.ack), std::move(tx)});
    return link;
  }
  void app_text(AppLink const& link, std::string text) { send(AppFrame{link.id, std::move(text), {}, {}}); }
  void app_message(AppLink const& link, std::string const& message, std::string const& id = "m1") {
    for (auto& piece : envelopes(message, id)) app_text(link, piece);
  }
  Frontend attach_frontend(std::uint64_t id, std::size_t packets = kTransportQueuePackets) {
    auto [tx, rx] = TransportQueue::make(packets);
    Frontend frontend{id, std::move(rx), std::make_shared<AttachAckState>(), std::stop_source()};
    send(AttachFrontend{id, std::move(tx), frontend.stop, AttachAckSender(frontend.ack), std::nullopt});
    return frontend;
  }
  void frontend_text(Frontend const& frontend, std::string text) {
    send(FrontendMessage{frontend.id, std::move(text), {}, {}});
  }

  PublishedStatus const& status() const { return session->status->value; }
  //! The log records named `event`, their fields.
  std::vector<json::object> logged(std::string_view event) const {
    std::vector<json::object> out;
    for (auto const& record : session->log->ring()) {
      auto const& object = record.as_object();
      if (object.at("message").as_string() == event) out.push_back(object.at("fields").as_object());
    }
    return out;
  }
  bool stopped() const { return session->actor.finished(); }

  asio::io_context io;
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  std::shared_ptr<ResourceLease> lease = std::make_shared<ResourceLease>();
  std::vector<std::pair<std::string, json::array>> views;
  std::shared_ptr<DebugSession> session;
};

std::vector<std::string> drain(TransportQueueReceiver& rx) {
  std::vector<std::string> out;
  while (auto packet = rx.try_receive()) out.push_back(std::move(packet->bytes));
  return out;
}

std::vector<json::value> drain_json(TransportQueueReceiver& rx) {
  std::vector<json::value> out;
  for (auto& text : drain(rx)) out.push_back(json::parse(text));
  return out;
}

bool accepted(std::shared_ptr<AttachAckState> const& ack) {
  return ack->settled.is_set() && !ack->dropped && ack->answer && !*ack->answer;
}

std::optional<std::string> refusal(std::shared_ptr<AttachAckState> const& ack) {
  if (!ack->settled.is_set() || !ack->answer || !*ack->answer) return std::nullopt;
  return **ack->answer;
}

std::string first_message(std::string const& token = std::string(kToken)) {
  return R"({"jsonrpc":"2.0","method":"IDE.GetBasicParams","id":1,"params":{},"token":")" + token + "\"}";
}

//! A control call run to its answer on the harness.
ControlAnswer call(Harness& h, std::string method, json::value params = json::object(),
                   std::optional<std::string> generation = std::nullopt) {
  auto out = std::make_shared<std::optional<ControlAnswer>>();
  asio::co_spawn(h.io, keep(control_call(h.session, method, params, generation, std::nullopt), out), asio::detached);
  h.settle();
  if (!*out) h.advance(200ms);
  EXPECT_TRUE(out->has_value()) << method;
  return *out ? **out : ControlAnswer(std::unexpected(std::string("no answer")));
}

// ---- A. inbox, send queue, control call ---------------------------------------------------

TEST(SessionInbox, SendsWaitsReservationsAndOrder) {
  asio::io_context io;
  auto core = std::make_shared<SessionInboxCore>();
  core->capacity = 2;
  SessionInboxSender sender(core);
  EXPECT_EQ(sender.try_send(CloseRequested{"a"}), InboxSend::sent);
  EXPECT_EQ(sender.try_send(CloseRequested{"b"}), InboxSend::sent);
  EXPECT_EQ(sender.try_send(CloseRequested{"c"}), InboxSend::full);

  // A waiting send waits for room, then goes in behind the others.
  std::optional<bool> sent;
  asio::co_spawn(io, keep(sender.send(CloseRequested{"d"}), &sent), asio::detached);
  io.poll();
  EXPECT_FALSE(sent.has_value());
  EXPECT_EQ(std::get<CloseRequested>(*core->pop()).reason, "a");
  io.restart();
  io.poll();
  EXPECT_EQ(sent, std::optional<bool>(true));
  EXPECT_EQ(std::get<CloseRequested>(*core->pop()).reason, "b");
  EXPECT_EQ(std::get<CloseRequested>(*core->pop()).reason, "d");

  // A reservation holds a place; given back after a failed check it sends
  // nothing and frees the place.
  std::optional<std::optional<InboxReservation>> reserved;
  asio::co_spawn(io, keep(sender.reserve(), &reserved), asio::detached);
  io.restart();
  io.poll();
  ASSERT_TRUE(reserved && *reserved && **reserved);
  auto& held = *reserved;
  EXPECT_EQ(sender.try_send(CloseRequested{"e"}), InboxSend::sent);
  EXPECT_EQ(sender.try_send(CloseRequested{"f"}), InboxSend::full) << "the reserved place counts";
  held->give_back();
  EXPECT_EQ(core->items.size(), 1u);
  EXPECT_EQ(sender.try_send(CloseRequested{"g"}), InboxSend::sent);

  // A closed inbox refuses every sender, waiting ones too.
  std::optional<bool> waited;
  asio::co_spawn(io, keep(sender.send(CloseRequested{"h"}), &waited), asio::detached);
  io.restart();
  io.poll();
  core->close();
  io.restart();
  io.poll();
  EXPECT_EQ(waited, std::optional<bool>(false));
  EXPECT_EQ(sender.try_send(CloseRequested{"i"}), InboxSend::closed);
}

TEST(TransportSendQueue, LimitsTracesAndEnds) {
  {
    auto [tx, rx] = TransportQueue::make();
    EXPECT_EQ(tx.send_text(std::string(kTransportQueueBytes, 'x')), std::nullopt) << "exactly 64 MiB fits";
    auto [tx2, rx2] = TransportQueue::make();
    EXPECT_EQ(tx2.send_text(std::string(kTransportQueueBytes + 1, 'x')), std::string(kFrameTooLarge));
  }
  {
    auto [tx, rx] = TransportQueue::make();
    for (std::size_t i = 0; i < kTransportQueuePackets; ++i) ASSERT_EQ(tx.send_text("p"), std::nullopt);
    EXPECT_EQ(tx.send_text("p"), std::string(kBackpressure)) << "the 65th packet, bytes left";
  }
  {
    auto [tx, rx] = TransportQueue::make();
    std::uint64_t const mib = 1024 * 1024;
    for (int i = 0; i < 60; ++i) ASSERT_EQ(tx.send_text(std::string(mib, 'a')), std::nullopt);
    EXPECT_EQ(tx.send_text(std::string(5 * mib, 'b')), std::string(kBackpressure));
    ASSERT_TRUE(rx.try_receive());
    EXPECT_EQ(tx.send_text(std::string(5 * mib, 'b')), std::nullopt);
  }
  {
    // A traced packet offered twice records its enter once, its dequeue once.
    auto recorder = remote_debug_core::TimingRecorder::new_enabled();
    auto [tx, rx] = TransportQueue::make(1);
    auto trace = std::make_shared<TransportTrace>();
    trace->packet_id = 1;
    trace->recorder = recorder;
    EXPECT_EQ(tx.send_text("one", trace), std::nullopt);
    EXPECT_EQ(tx.send_text("one", trace), std::string(kBackpressure));
    auto packet = rx.try_receive();
    ASSERT_TRUE(packet);
    EXPECT_EQ(tx.send_text("one", trace), std::nullopt);
    record_transport_queue_dequeue(*packet->trace);
    record_transport_queue_dequeue(*packet->trace);
    std::size_t enters = 0;
    std::size_t dequeues = 0;
    for (auto const& sample : recorder.drain().samples) {
      enters += sample.stage == "transport.queue.enter";
      dequeues += sample.stage == "transport.queue.dequeue";
    }
    EXPECT_EQ(enters, 1u);
    EXPECT_EQ(dequeues, 1u);
  }
  {
    // The receiver gone: queued acknowledgements see the end, sends refused.
    auto [tx, rx] = TransportQueue::make();
    auto ack = std::make_shared<TransportSendAck>();
    EXPECT_EQ(tx.send_text("a", nullptr, ack), std::nullopt);
    { auto gone = std::move(rx); }
    EXPECT_EQ(ack->result, SendAckResult::closed());
    EXPECT_EQ(tx.send_text("b"), std::string(kBackpressure));
  }
  {
    // The last sender gone: the consumer still reads what is queued, in order.
    auto [tx, rx] = TransportQueue::make();
    EXPECT_EQ(tx.send_text("1"), std::nullopt);
    EXPECT_EQ(tx.send_text("2"), std::nullopt);
    { auto gone = std::move(tx); }
    EXPECT_EQ(drain(rx), (std::vector<std::string>{"1", "2"}));
    EXPECT_TRUE(rx.ready());
  }
}

// A writer takes what is queued in one go: oldest first, within both of
// its bounds (the first packet whatever its size), and the room it frees
// takes a send that did not fit before.
TEST(TransportSendQueue, TakesWhatIsQueuedWithinItsBounds) {
  struct Case {
    std::vector<std::size_t> queued;  // packet sizes
    std::size_t max_packets;
    std::size_t max_bytes;
    std::size_t taken;
  } const cases[] = {
      {{}, 8, 100, 0},
      {{10, 10, 10}, 8, 100, 3},
      {{10, 10, 10}, 2, 100, 2},
      {{40, 40, 40}, 8, 80, 2},     // exactly at the byte bound
      {{40, 41, 1}, 8, 80, 1},      // the next would pass it: it waits, so does the one behind
      {{500, 1}, 8, 80, 1},         // the first goes whatever its size
      {{1, 1, 1}, 0, 100, 0},
  };
  for (auto const& c : cases) {
    std::uint64_t const budget = 600;
    auto [tx, rx] = TransportQueue::make(3, budget);
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < c.queued.size(); ++i) {
      expected.push_back(std::string(c.queued[i], static_cast<char>('a' + i)));
      ASSERT_EQ(tx.send_text(expected.back()), std::nullopt);
    }
    auto taken = rx.try_receive_some(c.max_packets, c.max_bytes);
    ASSERT_EQ(taken.size(), c.taken) << c.max_packets << " " << c.max_bytes;
    for (std::size_t i = 0; i < taken.size(); ++i) EXPECT_EQ(taken[i].bytes, expected[i]);
    // Written: released, they give their bytes back.
    taken.clear();
    expected.erase(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(c.taken));
    // The freed places and bytes take new sends: exactly what is left.
    std::size_t left_bytes = 0;
    for (auto const& text : expected) left_bytes += text.size();
    if (expected.size() < 3) {
      expected.push_back(std::string(budget - left_bytes, 'z'));
      EXPECT_EQ(tx.send_text(expected.back()), std::nullopt);
    }
    EXPECT_EQ(tx.send_text("n"), std::string(kBackpressure));
    auto const rest = rx.try_receive_some(8, 1000);
    ASSERT_EQ(rest.size(), expected.size());
    for (std::size_t i = 0; i < rest.size(); ++i) EXPECT_EQ(rest[i].bytes, expected[i]);
  }
}

// A packet its writer has taken keeps its bytes until it is released
// (written or given up): one queue never holds more than its budget,
// counting what is being written, and a sender waiting for room is let in
// by the release, not by the take.
TEST(TransportSendQueue, APacketBeingWrittenKeepsItsBytes) {
  asio::io_context io;
  auto [tx, rx] = TransportQueue::make(4, 100);
  ASSERT_EQ(tx.send_text(std::string(70, 'a')), std::nullopt);
  auto writing = rx.try_receive();
  ASSERT_TRUE(writing);
  EXPECT_EQ(tx.send_text(std::string(31, 'b')), std::string(kBackpressure)) << "70 bytes are being written";
  ASSERT_EQ(tx.send_text(std::string(30, 'b')), std::nullopt);
  auto batch = rx.try_receive_some(4, 1000);
  ASSERT_EQ(batch.size(), 1u);
  std::optional<bool> queued;
  asio::co_spawn(io, keep(tx.send(TransportPacket(std::string(60, 'c'))), &queued), asio::detached);
  io.poll();
  EXPECT_FALSE(queued.has_value()) << "all 100 bytes are taken by packets being written";
  writing.reset();
  io.poll();
  EXPECT_EQ(queued, std::optional<bool>(true)) << "the written packet gave its 70 bytes back";
  batch.clear();
  EXPECT_EQ(tx.send_text(std::string(41, 'd')), std::string(kBackpressure)) << "60 bytes queued";
  EXPECT_EQ(tx.send_text(std::string(40, 'd')), std::nullopt);
}

// What became of a packet reaches whoever waits on its reply: the writer's
// success, its failure with a code, or closed when the packet was released
// without one (given up by its writer, left in a queue whose writer is
// gone, refused at the push). Its bytes are back in every case.
TEST(TransportSendQueue, TheReplyTellsSuccessFailureOrClosed) {
  struct Case {
    char const* name;
    std::function<void(TransportQueueReceiver&)> writer;
    SendAckResult expected;
  } const cases[] = {
      {"written", [](TransportQueueReceiver& rx) { rx.try_receive()->ack.send(std::nullopt); },
       SendAckResult::success()},
      {"failed with a code", [](TransportQueueReceiver& rx) { rx.try_receive()->ack.send("SOME_WRITE_FAILED"); },
       SendAckResult::failure("SOME_WRITE_FAILED")},
      {"given up unanswered", [](TransportQueueReceiver& rx) { (void)rx.try_receive(); }, SendAckResult::closed()},
      {"its writer gone", [](TransportQueueReceiver& rx) { auto gone = std::move(rx); }, SendAckResult::closed()},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = TransportQueue::make(4, 100);
    auto ack = std::make_shared<TransportSendAck>();
    ASSERT_EQ(tx.send_text(std::string(100, 'x'), nullptr, ack), std::nullopt);
    EXPECT_FALSE(ack->result.has_value());
    c.writer(rx);
    EXPECT_TRUE(ack->settled.is_set());
    EXPECT_EQ(ack->result, c.expected);
    if (!tx.closed()) {
      EXPECT_EQ(tx.send_text(std::string(100, 'y')), std::nullopt) << "the bytes are back";
    }
  }
  for (auto const size : {std::size_t{101}, std::size_t{kTransportQueueBytes + 1}}) {
    auto [tx, rx] = TransportQueue::make(4, 100);
    auto ack = std::make_shared<TransportSendAck>();
    EXPECT_TRUE(tx.send_text(std::string(size, 'x'), nullptr, ack).has_value()) << size;
    EXPECT_EQ(ack->result, SendAckResult::closed()) << "a refused text's reply closes";
  }
}

TEST(ControlCall, ClosingFullInboxAndTheActorsEnd) {
  Harness h;
  // A full inbox: the call waits, then sends.
  h.session->inbox->capacity = 1;
  SessionInboxSender sender(h.session->inbox);
  ASSERT_EQ(sender.try_send(TransportReconnecting{99}), InboxSend::sent);
  std::optional<ControlAnswer> answer;
  asio::co_spawn(h.io, keep(control_call(h.session, "secure", json::object(), std::nullopt, std::nullopt), &answer), asio::detached);
  h.settle();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, ControlAnswer(json::value(false)));
  h.session->inbox->capacity = kSessionInboxLimit;

  // The closing flag answers at once.
  h.session->closing = true;
  EXPECT_EQ(call(h, "status"), ControlAnswer(std::unexpected(std::string(kDebugClosed))));
  h.session->closing = false;

  // The actor ends before answering.
  h.session->inbox->capacity = 0;
  std::optional<ControlAnswer> late;
  asio::co_spawn(h.io, keep(control_call(h.session, "status", json::object(), std::nullopt, std::nullopt), &late), asio::detached);
  h.settle();
  h.session->token.request_stop();
  h.settle();
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(*late, ControlAnswer(std::unexpected(std::string(kDebugClosed))));
  EXPECT_TRUE(h.stopped());
  EXPECT_EQ(h.status().phase, "Closed");
}

// The close revokes the session's files at once, through the lease's own
// token (the one its file routes watch), whether the close command finds
// room in the inbox or not.
TEST(ControlCall, TheCloseRevokesTheLeaseItself) {
  for (bool const full : {false, true}) {
    SCOPED_TRACE(full ? "full inbox" : "room in the inbox");
    Harness h;
    if (full) h.session->inbox->capacity = 0;
    auto const files = h.lease->token.get_token();
    ASSERT_FALSE(files.stop_requested());
    close_debug_session_with_reason(*h.session, "ide_close_request");
    EXPECT_TRUE(files.stop_requested());
    EXPECT_EQ(h.session->token.stop_requested(), full);
  }
}

// ---- B. actor, tick, heartbeat, close and stop ---------------------------------------------

TEST(SessionActor, CloseRequestStopsWithinTheGraceAndAnswersWhatWaits) {
  Harness h;
  auto link = h.attach_app(1);
  h.app_message(link, first_message());
  drain(link.rx);
  h.send(CloseRequested{"ide_close_request"});
  auto const requested = h.logged("session.close.requested");
  ASSERT_EQ(requested.size(), 1u);
  EXPECT_EQ(requested[0].at("reason"), "ide_close_request");
  // The legacy engine's close goes to the app; its end cancels the session.
  auto const sent = drain(link.rx);
  ASSERT_FALSE(sent.empty());
  EXPECT_NE(sent.back().find("Client.CloseConnect"), std::string::npos);
  h.advance(100ms);
  EXPECT_TRUE(h.stopped());
  EXPECT_EQ(h.status().phase, "Closed");
  ASSERT_FALSE(h.views.empty());
  EXPECT_EQ(h.views.back().first, "onStatusChanged");
  EXPECT_EQ(h.views.back().second, (json::array{"Closed"}));
}

TEST(SessionActor, CommandsQueuedBehindACloseAreAnsweredClosed) {
  Harness h;
  auto [call_reply, call_answer] = make_reply<ControlAnswer>();
  auto [request_reply, request_answer] = make_reply<RpcAnswer>();
  ASSERT_TRUE(h.session->inbox->try_push(CloseRequested{"ide_close_request"}));
  ASSERT_TRUE(h.session->inbox->try_push(
      ControlCall{std::move(call_reply), std::nullopt, json::object(), std::nullopt, "status"}));
  ASSERT_TRUE(h.session->inbox->try_push(ControlRequest{std::move(request_reply), std::nullopt, json::object(),
                                                        "Runtime.evaluate", "page", std::nullopt}));
  h.settle();
  h.advance(2000ms);
  EXPECT_TRUE(h.stopped());
  ASSERT_TRUE(call_answer.settled());
  EXPECT_EQ(call_answer.value(), std::optional<ControlAnswer>(std::unexpected(std::string(kDebugClosed))));
  // Dropped, or answered closed at the stop: never relayed.
  ASSERT_TRUE(request_answer.settled());
  if (request_answer.value()) {
    EXPECT_EQ(request_answer.value()->error(), json::parse(R"({"code":-32000,"message":"REMOTE_DEBUG_CLOSED"})"));
  }
}

TEST(SessionActor, HeartbeatOnA20Link) {
  Harness h;
  auto link = h.attach_app(1);
  h.app_message(link, first_message());
  ASSERT_TRUE(h.status().relay20);
  drain(link.rx);
  // An app answering every ping: one every 2 s.
  std::vector<std::uint64_t> pings;
  for (int i = 0; i < 60; ++i) {
    h.advance(100ms);
    for (auto const& text : drain(link.rx)) {
      if (text == "ping") {
        pings.push_back(static_cast<std::uint64_t>(i));
        h.app_text(link, "pong");
      }
    }
  }
  ASSERT_GE(pings.size(), 2u);
  for (std::size_t i = 1; i < pings.size(); ++i) EXPECT_EQ(pings[i] - pings[i - 1], 20u);
  // A silent app: one every 4 s, and the silence never ends the session.
  std::vector<std::uint64_t> silent;
  for (int i = 0; i < 130; ++i) {
    h.advance(100ms);
    for (auto const& text : drain(link.rx)) {
      if (text == "ping") silent.push_back(static_cast<std::uint64_t>(i));
    }
  }
  ASSERT_GE(silent.size(), 3u);
  for (std::size_t i = 2; i < silent.size(); ++i) EXPECT_EQ(silent[i] - silent[i - 1], 40u);
  EXPECT_FALSE(h.stopped());
  // The app's ping is answered; neither text reaches the engine.
  h.app_text(link, "ping");
  EXPECT_EQ(drain(link.rx), (std::vector<std::string>{"pong"}));
}

TEST(SessionActor, NoHeartbeatWithoutA20Link) {
  Harness h;
  auto link = h.attach_app(1);
  h.advance(5000ms);
  for (auto const& text : drain(link.rx)) EXPECT_NE(text, "ping");
}

TEST(SessionActor, FairnessAndTheHardStop) {
  Harness h;
  auto link = h.attach_app(1);
  h.app_message(link, first_message());
  auto frontend = h.attach_frontend(5);
  drain(link.rx);
  // Fill the inbox far beyond one tick's worth and let the clock pass the
  // heartbeat: the tick still runs among the commands.
  h.session->inbox->capacity = 20000;
  h.clock->advance(2100ms);
  for (int i = 0; i < 10000; ++i) {
    ASSERT_TRUE(h.session->inbox->try_push(FrontendMessage{5, R"({"method":"Noop.event"})", {}, {}}));
  }
  int turns = 0;
  bool pinged = false;
  h.io.restart();
  while (!pinged && turns < 20000) {
    h.io.run_one();
    ++turns;
    for (auto const& text : drain(link.rx)) pinged = pinged || text == "ping";
  }
  EXPECT_TRUE(pinged);
  EXPECT_FALSE(h.session->inbox->items.empty()) << "the tick ran before the commands were all served";
  h.session->hard_stop.request_stop();
  h.settle();
  EXPECT_TRUE(h.stopped());
  EXPECT_EQ(h.status().phase, "Closed");
}

TEST(SessionActor, ALanAppThatSaysNothingEndsWithTheAuthTimeout) {
  Harness h;
  auto link = h.attach_app(1);
  h.advance(9900ms);
  EXPECT_FALSE(h.stopped());
  h.advance(100ms);
  EXPECT_TRUE(h.stopped());
  auto const errors = h.logged("protocol.error");
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back().at("errorCode"), "REMOTE_DEBUG_AUTH_TIMEOUT");
  EXPECT_EQ(h.status().phase, "Closed");
  // The fatal code was published before "Closed".
  bool seen = false;
  for (auto const& [name, args] : h.views) seen = seen || (name == "onStatusChanged" && args.at(0) == "Closed");
  EXPECT_TRUE(seen);
}

TEST(SessionActor, MqttSessionsHaveNoAuthTimeout) {
  Harness h("mqtt");
  h.send(TransportConnected{1});
  h.advance(12000ms);
  EXPECT_FALSE(h.stopped());
}

// ---- C. link lifecycle and status ------------------------------------------------------

TEST(SessionLink, GenerationRules) {
  Harness h("mqtt");
  h.send(TransportConnected{3});
  auto const third = h.status().connection_generation;
  h.send(TransportConnected{2});
  EXPECT_EQ(h.status().connection_generation, third) << "a lower attempt changes nothing";
  h.send(TransportDisconnected{2, "gone"});
  EXPECT_EQ(h.status().connection_generation, third);
  EXPECT_TRUE(h.logged("session.disconnected").empty());
  h.send(TransportReconnecting{7});
  EXPECT_NE(h.status().phase, "Reconnecting");
  h.send(TransportDisconnected{3, "broker_gone"});
  EXPECT_EQ(h.status().phase, "Disconnected");
  EXPECT_NE(h.status().connection_generation, third);
  // A control call naming the previous generation is stale.
  EXPECT_EQ(call(h, "status", json::object(), third),
            ControlAnswer(std::unexpected(std::string(kStaleGeneration))));
  EXPECT_TRUE(call(h, "status", json::object(), h.status().connection_generation).has_value());
}

TEST(SessionLink, ALinkThatGivesUpReconnectingShowsDisconnected) {
  Harness h("usb");
  h.send(TransportConnected{4});
  h.send(TransportDisconnected{4, "peer_closed"});
  h.send(TransportReconnecting{4});
  ASSERT_EQ(h.status().phase, "Reconnecting");
  // A disconnect of any other generation is still stale.
  h.send(TransportDisconnected{5, "connect_failed"});
  EXPECT_EQ(h.status().phase, "Reconnecting");
  h.send(TransportDisconnected{4, "connect_failed"});
  EXPECT_EQ(h.status().phase, "Disconnected");
  auto const records = h.logged("session.disconnected");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records.back().at("reason").as_string(), "connect_failed");
  // Once shown, the same disconnect again changes nothing.
  auto const generation = h.status().connection_generation;
  h.send(TransportDisconnected{4, "connect_failed"});
  EXPECT_EQ(h.status().connection_generation, generation);
  // A link that connects again clears the remembered generation.
  h.send(TransportReconnecting{4});
  h.send(TransportConnected{4});
  h.send(TransportDisconnected{9, "connect_failed"});
  EXPECT_NE(h.status().phase, "Disconnected");
}

TEST(SessionLink, ASecondAppLinkIsRefusedAndTheFirstKeepsWorking) {
  Harness h;
  auto first = h.attach_app(1);
  EXPECT_TRUE(accepted(first.ack));
  auto const generation = h.status().connection_generation;
  auto second = h.attach_app(2);
  EXPECT_EQ(refusal(second.ack), std::string(kPeerBusy));
  EXPECT_EQ(h.status().connection_generation, generation);
  h.send(AppLinkClosed{2});
  EXPECT_TRUE(h.logged("session.disconnected").empty());
  h.app_message(first, first_message());
  EXPECT_TRUE(h.status().relay20);
  EXPECT_FALSE(drain(first.rx).empty());
}

TEST(SessionLink, DetachWhileClosingIsQuiet) {
  Harness h;
  auto link = h.attach_app(1);
  h.session->inbox->capacity = kSessionInboxLimit;
  ASSERT_TRUE(h.session->inbox->try_push(CloseRequested{"ide_close_request"}));
  ASSERT_TRUE(h.session->inbox->try_push(AppLinkClosed{1}));
  h.settle();
  EXPECT_TRUE(h.logged("session.disconnected").empty());
  for (auto const& [name, args] : h.views) {
    if (name == "onStatusChanged") {
      EXPECT_NE(args.at(0), "Disconnected");
    }
  }
}

TEST(SessionLink, WhatIsSentToALanLinkGoneBeforeItsCloseIsHandledIsDropped) {
  // The phone's socket is gone and its link task has let go of the queue,
  // while the close command still waits in the inbox: a send meanwhile is
  // dropped, and the phone attaches again on a new socket.
  struct Row {
    char const* name;
    std::function<void(Harness&, AppLink&, Frontend&)> send;
  };
  std::vector<Row> const rows = {
      {"the heartbeat", [](Harness& h, AppLink&, Frontend&) { h.advance(2000ms); }},
      {"the answer to the app's ping", [](Harness& h, AppLink& link, Frontend&) { h.app_text(link, "ping"); }},
      {"a DevTools command",
       [](Harness& h, AppLink&, Frontend& frontend) {
         h.frontend_text(frontend, R"({"id":1,"method":"Runtime.evaluate","params":{"expression":"1"}})");
       }},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.name);
    Harness h;
    auto frontend = h.attach_frontend(5);
    auto link = h.attach_app(1);
    h.app_message(link, first_message());
    ASSERT_TRUE(h.status().relay20);
    drain(link.rx);
    link.rx = TransportQueueReceiver();
    row.send(h, link, frontend);
    EXPECT_EQ(h.logged("app.send.dropped").size(), 1u) << "the send met the gone link";
    EXPECT_FALSE(h.session->token.stop_requested());
    h.send(AppLinkClosed{1});
    EXPECT_EQ(h.status().phase, "Disconnected");
    auto again = h.attach_app(2);
    EXPECT_TRUE(accepted(again.ack));
    h.app_text(again, "ping");
    EXPECT_EQ(drain(again.rx), std::vector<std::string>{"pong"});
    EXPECT_FALSE(h.stopped());
  }
}

TEST(SessionLink, TheLanTokenTurnsTheLinkTo20AndItStaysThere) {
  Harness h;
  auto frontend = h.attach_frontend(5);
  auto link = h.attach_app(1);
  EXPECT_FALSE(h.status().relay20);
  h.app_message(link, R"({"jsonrpc":"2.0","method":"IDE.2.PostEvent","id":4,"params":{},"token":")" +
                          std::string(kToken) + "\"}");
  EXPECT_TRUE(h.status().relay20);
  EXPECT_EQ(h.session->log->label(), "[RemoteDebug][LAN][2.0]");
  auto sent = drain_json(link.rx);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front(), json::parse(R"({"id":4,"jsonrpc":"2.0"})")) << "the early acknowledgement";
  // A later message without the token still goes to the 2.0 engine.
  h.app_message(link, R"({"jsonrpc":"2.0","method":"IDE.GetBasicParams","id":2,"params":{}})", "m2");
  EXPECT_TRUE(h.status().relay20);
  EXPECT_EQ(h.status().phase, "Connected");
  EXPECT_FALSE(h.stopped());
  // The token never reaches the log.
  for (auto const& record : h.session->log->ring()) {
    EXPECT_EQ(json::serialize(record).find(std::string(kToken)), std::string::npos);
  }
}

TEST(SessionLink, LanIntakeRefusals) {
  struct Row {
    char const* name;
    std::string frame;
    std::optional<std::string> fatal;
  };
  std::vector<Row> const rows = {
      {"not an object at generation 2", "[1,2]", "REMOTE_DEBUG_INVALID_FRAME"},
      {"not JSON at generation 2", "hello", "REMOTE_DEBUG_INVALID_FRAME"},
      {"a hello that does not open", R"({"nonce":"1","payload":"x"})", std::nullopt},
  };
  for (auto const& row : rows) {
    Harness h;
    auto link = h.attach_app(1);
    h.app_text(link, row.frame);
    if (row.fatal) {
      EXPECT_TRUE(h.stopped()) << row.name;
      auto const errors = h.logged("protocol.error");
      ASSERT_FALSE(errors.empty()) << row.name;
      EXPECT_EQ(errors.front().at("errorCode"), json::value(*row.fatal)) << row.name;
    } else {
      EXPECT_EQ(h.session->log->label(), "[RemoteDebug][LAN][3.0]") << row.name;
    }
  }
  // A 2.0 frame above 12 MiB.
  Harness big;
  auto link = big.attach_app(1);
  big.app_message(link, first_message());
  std::string frame = R"({"id":"m9","data":")" + std::string(kLanFrameLimit, 'a') + R"(","idx":1,"total":1})";
  big.app_text(link, frame);
  EXPECT_TRUE(big.stopped());
  EXPECT_EQ(big.logged("protocol.error").back().at("errorCode"), "REMOTE_DEBUG_FRAME_TOO_LARGE");
}

TEST(SessionLink, FragmentsWithoutTheTokenAreTheProtocol3Hello) {
  Harness h;
  auto frontend = h.attach_frontend(5);
  auto link = h.attach_app(1);
  // The completed message without the token is the 3.0 hello; unsealed, the
  // secure channel refuses it, which ends the session with its code.
  h.app_message(link, R"({"jsonrpc":"2.0","method":"IDE.TransportReady","params":{}})");
  EXPECT_EQ(h.session->log->label(), "[RemoteDebug][LAN][3.0]");
  EXPECT_FALSE(h.status().relay20);
  EXPECT_TRUE(h.stopped());
  auto const errors = h.logged("protocol.error");
  ASSERT_FALSE(errors.empty());
  EXPECT_TRUE(errors.front().at("errorCode").as_string().starts_with("REMOTE_DEBUG_"));
}

// ---- D. front ends ----------------------------------------------------------------------

TEST(SessionFrontends, AdmissionLimitAndRepeatedIds) {
  Harness h;
  std::vector<Frontend> kept;
  for (std::uint64_t id = 1; id <= kMaxFrontends; ++id) {
    kept.push_back(h.attach_frontend(id));
    ASSERT_TRUE(accepted(kept.back().ack));
  }
  auto over = h.attach_frontend(1000);
  EXPECT_EQ(refusal(over.ack), std::string(kFrontendLimit));
  h.send(DetachFrontend{1, "socket_closed"});
  auto again = h.attach_frontend(1000);
  EXPECT_TRUE(accepted(again.ack));
  auto repeated = h.attach_frontend(1000);
  EXPECT_EQ(refusal(repeated.ack), std::string(kFrontendLimit));
  EXPECT_EQ(h.logged("frontend.open").size(), kMaxFrontends + 1);
}

TEST(SessionFrontends, NotJsonDisappearsWithoutACloseRecord) {
  Harness h;
  auto frontend = h.attach_frontend(5);
  h.frontend_text(frontend, "{not json");
  EXPECT_TRUE(h.logged("frontend.close").empty());
  EXPECT_TRUE(frontend.rx.ready()) << "its queue closed";
  auto again = h.attach_frontend(5);
  EXPECT_TRUE(accepted(again.ack)) << "the id is free again";
}

TEST(SessionFrontends, EveryDroppedFrontEndHasItsSocketStopped) {
  // However the session drops a front end, the socket's signal is raised:
  // a closed queue alone leaves a window that looks connected.
  struct Row {
    std::string name;
    std::function<void(Harness&, Frontend&)> drop;
  };
  std::vector<Row> const rows = {
      {"a frame that is no JSON", [](Harness& h, Frontend& f) { h.frontend_text(f, "{not json"); }},
      {"a failed send",
       [](Harness& h, Frontend& f) {
         f.rx = TransportQueueReceiver();
         ASSERT_TRUE(call(h, "refresh").has_value());
       }},
      {"a 2.0 link that ends",
       [](Harness& h, Frontend&) {
         auto link = h.attach_app(1);
         h.app_message(link, first_message());
         ASSERT_TRUE(h.status().relay20);
         h.send(AppLinkClosed{1});
       }},
      {"a full 2.0 backlog",
       [](Harness& h, Frontend& f) {
         auto link = h.attach_app(1);
         h.app_message(link, first_message());
         ASSERT_TRUE(h.status().relay20);
         drain(f.rx);
         // Two events per refresh into a queue of one and a backlog of 2048.
         for (std::size_t i = 0; i <= kFrontendBacklog / 2 && !f.stop.stop_requested(); ++i) {
           ASSERT_TRUE(call(h, "refresh").has_value());
           drain(link.rx);  // the app's pings
         }
         EXPECT_FALSE(h.stopped());
       }},
  };
  for (auto const& row : rows) {
    Harness h;
    auto frontend = h.attach_frontend(5, 1);
    ASSERT_TRUE(accepted(frontend.ack)) << row.name;
    auto kept = h.attach_frontend(6);
    row.drop(h, frontend);
    EXPECT_TRUE(frontend.stop.stop_requested()) << row.name;
    if (row.name != "a 2.0 link that ends") {
      EXPECT_FALSE(kept.stop.stop_requested()) << row.name << ": only that one";
    }
  }
}

TEST(SessionFrontends, CommandsBeforeAPhoneAreAnsweredAndTheSessionLives) {
  Harness h;
  auto frontend = h.attach_frontend(5);
  h.frontend_text(frontend, R"({"id":1,"method":"Runtime.evaluate","params":{"expression":"1"}})");
  h.frontend_text(frontend, R"({"id":2,"method":"DOM.enable"})");
  auto const received = h.logged("relay.command.receive");
  ASSERT_EQ(received.size(), 2u);
  h.advance(16000ms);
  auto answers = drain_json(frontend.rx);
  std::map<std::int64_t, json::value> by_id;
  for (auto const& answer : answers) {
    if (answer.as_object().contains("id")) by_id[answer.at("id").to_number<std::int64_t>()] = answer;
  }
  ASSERT_TRUE(by_id.contains(1));
  ASSERT_TRUE(by_id[1].as_object().contains("error"));
  EXPECT_FALSE(h.stopped()) << "no link, no send, and no session lost for it";
  EXPECT_EQ(h.status().phase, "QRcode");
  EXPECT_EQ(h.logged("app.send.dropped").size(), 1u);
  auto const delivered = h.logged("relay.response.deliver");
  ASSERT_FALSE(delivered.empty());
}

TEST(SessionFrontends, AStalled20FrontEndBacklogsThenCatchesUp) {
  Harness h;
  auto link = h.attach_app(1);
  h.app_message(link, first_message());
  ASSERT_TRUE(h.status().relay20);
  auto frontend = h.attach_frontend(5, 4);
  drain(frontend.rx);
  // "refresh" sends two events to every front end; the queue holds 4.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(call(h, "refresh").has_value());
  EXPECT_EQ(h.logged("frontend.backlog.started").size(), 1u);
  std::size_t got = 0;
  for (int i = 0; i < 20 && got < 20; ++i) {
    got += drain(frontend.rx).size();
    h.advance(100ms);
  }
  got += drain(frontend.rx).size();
  EXPECT_EQ(got, 20u) << "nothing lost, in slices";
  EXPECT_EQ(h.logged("frontend.backlog.drained").size(), 1u);
}

// ---- E. app messages, host requests, control calls ------------------------------------------

TEST(SessionApp, HostRequestsWithoutAPackageSideAreRefused) {
  Harness h;
  auto link = h.attach_app(1);
  h.app_message(link, first_message());
  // Let the host-request task report back.
  h.settle();
  h.advance(100ms);
  auto const sent = drain_json(link.rx);
  bool answered = false;
  bool asked_device = false;
  for (auto const& message : sent) {
    auto const& object = message.as_object();
    if (object.contains("error") && object.at("id") == 1) {
      answered = true;
      EXPECT_EQ(object.at("error").at("message"), json::value(kMethodNotFound));
    }
    if (object.contains("method") && object.at("method") == "Client.GetDeviceInfo") asked_device = true;
  }
  EXPECT_TRUE(answered);
  EXPECT_TRUE(asked_device) << "device information once the link is connected";
  auto const completed = h.logged("host.request.complete");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].at("errorCode"), json::value(kMethodNotFound));
  EXPECT_EQ(completed[0].at("method"), "IDE.GetBasicParams");
}

//! A host-request body that never ends by itself.
asio::awaitable<std::expected<remote_debug_core::CdpJson, std::string>> hanging_body(HostRequestInput) {
  platform::Latch never;
  co_await never.wait();
  co_return remote_debug_core::CdpJson();
}

TEST(SessionApp, TheSeventeenthHostRequestIsAnsweredInPlace) {
  Harness h("lan", 0, hanging_body);
  auto link = h.attach_app(1);
  h.app_message(link, first_message());
  for (int id = 2; id <= 16; ++id) {
    h.app_message(link, R"({"jsonrpc":"2.0","method":"IDE.2.GetMiniAppPackage","id":)" + std::to_string(id) +
                            R"(,"params":{}})",
                  "p" + std::to_string(id));
  }
  drain(link.rx);
  EXPECT_TRUE(h.logged("host.request.complete").empty());
  // The inbox is full too: the answer must not depend on a place in it.
  h.session->inbox->capacity = h.session->inbox->items.size() + 3;
  h.app_message(link, R"({"jsonrpc":"2.0","method":"IDE.2.GetMiniAppPackage","id":17,"params":{}})", "p17");
  auto const completed = h.logged("host.request.complete");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].at("errorCode"), json::value(kSessionRequestLimit));
  bool answered = false;
  for (auto const& message : drain_json(link.rx)) {
    if (message.as_object().contains("error") && message.at("id") == 17) {
      answered = message.at("error").at("message") == json::value(kSessionRequestLimit);
    }
  }
  EXPECT_TRUE(answered);
  h.session->inbox->capacity = kSessionInboxLimit;
}

TEST(SessionApp, TheVersionProbeSetsTheIncrementalFlag) {
  struct Row {
    char const* answer;
    bool incremental;
  };
  Row const rows[] = {
      {R"("result":{"remoteDebugVersion":"0.2.1"})", true},
      {R"("result":{"remoteDebugVersion":"0.2.0"})", false},
      {R"("result":{})", false},
      {R"("error":{"code":-1,"message":"no"})", true},
  };
  for (auto const& row : rows) {
    Harness h;
    h.lease->incremental = true;
    auto link = h.attach_app(1);
    h.app_message(link, first_message());
    std::optional<std::int64_t> probe;
    for (auto const& message : drain_json(link.rx)) {
      auto const& object = message.as_object();
      if (object.contains("method") && object.at("method") == "Client.GetDeviceInfo") {
        probe = object.at("id").to_number<std::int64_t>();
      }
    }
    ASSERT_TRUE(probe) << row.answer;
    h.app_message(link, R"({"jsonrpc":"2.0","id":)" + std::to_string(*probe) + "," + row.answer + "}", "m2");
    EXPECT_EQ(h.lease->incremental, row.incremental) << row.answer;
  }
}

TEST(SessionApp, ControlCallTableOnA20Link) {
  // Outlives the harness: the session's stop answers the waiting hot reload.
  std::optional<ControlAnswer> first;
  Harness h;
  auto frontend = h.attach_frontend(5);
  auto link = h.attach_app(1);
  h.app_message(link, first_message());
  drain(link.rx);
  drain(frontend.rx);
  auto status = call(h, "status");
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->at("miniappId"), "mini_1") << "the project information's id, not the workspace's";
  EXPECT_EQ(status->at("handshake"), false);
  EXPECT_EQ(status->at("sessions"), json::array());
  EXPECT_EQ(call(h, "secure"), ControlAnswer(json::value(false)));
  EXPECT_EQ(call(h, "refresh"), ControlAnswer(json::value(json::object{{"reconnecting", true}})));
  auto const events = drain_json(frontend.rx);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].at("method"), "Runtime.executionContextsCleared");
  EXPECT_EQ(events[1].at("method"), "DOM.documentUpdated");
  EXPECT_EQ(drain(link.rx), (std::vector<std::string>{"ping"}));
  for (auto method : {"reload", "Client.Start", "stop", "nonsense"}) {
    EXPECT_EQ(call(h, method), ControlAnswer(std::unexpected(std::string(kMethodNotFound)))) << method;
  }
  // A hot reload holds the package slot: a second one is refused.
  asio::co_spawn(h.io, keep(control_call(h.session, "hotReload", json::object(), std::nullopt, std::nullopt), &first), asio::detached);
  h.settle();
  EXPECT_FALSE(first.has_value());
  EXPECT_EQ(call(h, "hotReload"), ControlAnswer(std::unexpected(std::string(kCommandInProgress))));
}

TEST(SessionApp, ALinkLossEndsAHotReloadAndTheNextOneReachesThePhone) {
  struct Row {
    std::string name;
    bool detach;
  };
  std::vector<Row> const rows = {
      {"the app link ends", true},
      {"the transport drops", false},
  };
  for (auto const& row : rows) {
    auto first = std::make_shared<std::optional<ControlAnswer>>();
    auto second = std::make_shared<std::optional<ControlAnswer>>();
    Harness h;
    auto link = h.attach_app(1);
    h.app_message(link, first_message());
    drain(link.rx);
    asio::co_spawn(h.io, keep(control_call(h.session, "hotReload", json::object(), std::nullopt, std::nullopt), first),
                   asio::detached);
    h.settle();
    ASSERT_FALSE(first->has_value()) << row.name;
    if (row.detach) {
      h.send(AppLinkClosed{1});
    } else {
      h.send(TransportDisconnected{1, "peer_gone"});
    }
    ASSERT_TRUE(first->has_value()) << row.name << ": the waiting caller is answered";
    EXPECT_EQ(**first, ControlAnswer(std::unexpected(std::string(kLinkReset)))) << row.name;
    if (row.detach) {
      link = h.attach_app(2);
    } else {
      h.send(TransportConnected{2});
    }
    h.app_message(link, first_message());
    drain(link.rx);
    asio::co_spawn(h.io, keep(control_call(h.session, "hotReload", json::object(), std::nullopt, std::nullopt), second),
                   asio::detached);
    h.settle();
    EXPECT_FALSE(second->has_value()) << row.name << ": accepted, waiting for its page";
    auto const sent = drain(link.rx);
    EXPECT_TRUE(std::any_of(sent.begin(), sent.end(),
                            [](std::string const& text) { return text.find("Client.2.HotReload") != std::string::npos; }))
        << row.name << ": the second reload reaches the phone";
  }
}

TEST(SessionApp, AHotReloadWhosePageNeverLoadsIsAnsweredAtTheWatchTime) {
  auto answer = std::make_shared<std::optional<ControlAnswer>>();
  Harness h;
  auto link = h.attach_app(1);
  h.app_message(link, first_message());
  asio::co_spawn(h.io, keep(control_call(h.session, "hotReload", json::object(), std::nullopt, std::nullopt), answer),
                 asio::detached);
  h.settle();
  h.advance(std::chrono::milliseconds(kHotReloadPageWatchMs - 200));
  EXPECT_FALSE(answer->has_value()) << "still within the watch";
  h.advance(300ms);
  ASSERT_TRUE(answer->has_value()) << "answered at the watch time, not at the session's end";
  EXPECT_EQ(**answer, ControlAnswer(std::unexpected(std::string(kRequestTimeout))));
  EXPECT_FALSE(h.stopped());
  auto const done = h.logged("mqtt.hot_reload_complete");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].at("reason"), "page_watch_timeout");
  // The slot is free again.
  auto again = std::make_shared<std::optional<ControlAnswer>>();
  asio::co_spawn(h.io, keep(control_call(h.session, "hotReload", json::object(), std::nullopt, std::nullopt), again),
                 asio::detached);
  h.settle();
  EXPECT_FALSE(again->has_value());
}

TEST(SessionApp, ControlRequestsOnThe20Engine) {
  Harness h;
  auto link = h.attach_app(1);
  h.app_message(link, first_message());
  drain(link.rx);
  auto [reply, answer] = make_reply<RpcAnswer>();
  h.send(ControlRequest{std::move(reply), std::nullopt, json::object{{"expression", "1+1"}}, "Runtime.evaluate",
                        "service", std::nullopt});
  std::optional<std::int64_t> wire;
  for (auto const& message : drain_json(link.rx)) {
    if (message.as_object().contains("id")) wire = message.at("id").to_number<std::int64_t>();
  }
  ASSERT_TRUE(wire);
  // The stop answers it with the unknown outcome.
  h.session->token.request_stop();
  h.settle();
  ASSERT_TRUE(answer.settled());
  ASSERT_TRUE(answer.value());
  ASSERT_FALSE(answer.value()->has_value());
  EXPECT_EQ(answer.value()->error(),
            json::parse(R"({"code":-32000,"message":"REMOTE_DEBUG_CLOSED","data":{"outcome":"unknown","retryAutomatically":false}})"));
}

// ---- the event ring ---------------------------------------------------------------------

TEST(SessionEvents, RingBoundsAndCursor) {
  SessionEventRing ring;
  for (int i = 0; i < 2001; ++i) ASSERT_TRUE(ring.append(json::object{{"n", i}}, 1));
  EXPECT_EQ(ring.size(), kEventRingEntries);
  EXPECT_EQ(ring.first_cursor(), 2u);
  EXPECT_EQ(ring.last_cursor(), 2001u);

  SessionEventRing big;
  // {"x":"…"} is 8 bytes around the text.
  EXPECT_FALSE(big.append(json::object{{"x", std::string(kEventRingBytes - 7, 'a')}}, 1));
  EXPECT_EQ(big.last_cursor(), 0u);
  EXPECT_TRUE(big.append(json::object{{"x", std::string(kEventRingBytes - 8, 'a')}}, 1));

  SessionEventRing bytes;
  std::uint64_t const mib = 1024 * 1024;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(bytes.append(json::object{{"x", std::string(mib / 4, 'a')}}, 1));
  ASSERT_TRUE(bytes.append(json::object{{"x", std::string(mib + mib / 2, 'b')}}, 1));
  EXPECT_LE(bytes.total_bytes(), kEventRingBytes);
  EXPECT_EQ(bytes.last_cursor(), 5u);
  bytes.clear();
  EXPECT_EQ(bytes.size(), 0u);
  ASSERT_TRUE(bytes.append(json::object{{"x", 1}}, 1));
  EXPECT_EQ(bytes.first_cursor(), 6u) << "the cursor goes on after emptying";
}

TEST(SessionEvents, AppEventsReachTheRingWithTheirLink) {
  Harness h;
  auto frontend = h.attach_frontend(5);
  auto link = h.attach_app(1);
  h.app_message(link, first_message());
  h.app_message(link,
                R"({"jsonrpc":"2.0","method":"IDE.2.PostEvent","params":{"method":"Runtime.consoleAPICalled","params":{"type":"log"}}})",
                "m2");
  auto const events = h.session->events->after(0, 10);
  ASSERT_EQ(events.size(), 1u);
  auto const& identity = events[0].record.at("identity").as_object();
  EXPECT_EQ(identity.at("target"), "service");
  EXPECT_EQ(identity.at("miniappId"), "mini_1");
  EXPECT_EQ(identity.at("kind"), "lan");
  EXPECT_EQ(identity.at("connectionGeneration"), json::value(h.status().connection_generation));
  EXPECT_EQ(events[0].record.at("event").at("method"), "Runtime.consoleAPICalled");
  // A link change empties it.
  h.send(AppLinkClosed{1});
  EXPECT_EQ(h.session->events->size(), 0u);
}

// ---- long app messages -------------------------------------------------------------------

//! The blocking pool with its one thread held until `let_go` (or the end of
//! the test, when the pool is also joined, so that nothing comes back to a
//! harness that is gone).
struct HeldPool {
  platform::BlockingPool pool{1, ""};
  std::promise<void> release;
  bool released = false;
  HeldPool() {
    pool.post([held = release.get_future()] { held.wait(); });
  }
  void let_go() {
    if (!std::exchange(released, true)) release.set_value();
  }
};

struct PoolGuard {
  HeldPool& held;
  ~PoolGuard() {
    held.let_go();
    held.pool.join();
  }
};

enum class LongWay { lan_pieces, lan_one_piece, mqtt };

//! A 2.0 app's "IDE.2.PostEvent" carrying the DevTools answer `inner`.
std::string post_event_text(std::string const& inner) {
  return json::serialize(json::object{{"jsonrpc", "2.0"}, {"method", "IDE.2.PostEvent"}, {"params", inner}});
}

//! The answer under `wire_id` whose "IDE.2.PostEvent" text is exactly
//! `bytes` long.
std::string answer_of_size(std::uint64_t wire_id, std::size_t bytes) {
  std::string const head = R"({"id":)" + std::to_string(wire_id) + R"(,"result":{"v":")";
  std::string const tail = R"("}})";
  std::size_t const empty = post_event_text(head + tail).size();
  return post_event_text(head + std::string(bytes - empty, 'p') + tail);
}

//! The app's answer to a "DOM.getDocument" under `wire_id`: a page whose
//! text element holds `text`.
std::string document_text(std::uint64_t wire_id, std::string const& text) {
  return post_event_text(
      R"({"id":)" + std::to_string(wire_id) +
      R"(,"result":{"root":{"nodeId":1,"nodeType":9,"nodeName":"#document","children":[{"nodeId":2,"nodeType":1,)"
      R"("nodeName":"HTML","localName":"html","children":[{"nodeId":3,"nodeType":1,"nodeName":"BODY",)"
      R"("localName":"body","children":[{"nodeId":4,"nodeType":1,"nodeName":"ZO-TEXT","localName":"zo-text",)"
      R"("attributes":[],"children":[{"nodeId":5,"nodeType":3,"nodeName":"#text","nodeValue":")" +
      text + R"("}]}]}]}]}}})");
}

//! The DevTools requests the app was sent on its link: wire id by method.
std::map<std::string, std::uint64_t> relayed_requests(std::vector<std::string> const& sent) {
  std::map<std::string, std::uint64_t> out;
  for (auto const& text : sent) {
    if (text == "ping") continue;
    auto const message = json::parse(text);
    auto const* params = message.as_object().if_contains("params");
    if (params == nullptr || !params->is_string()) continue;
    auto const inner = json::parse(params->as_string());
    if (auto const* id = inner.as_object().if_contains("id")) {
      out[std::string(inner.at("method").as_string())] = id->to_number<std::uint64_t>();
    }
  }
  return out;
}

// A 2.0 app's message past the bound is reassembled, read, handled and
// written for its window on the pool while the state thread serves on, and
// the actor waits for it: with the pool's one thread held, an answer of
// exactly the bound reaches its window in place, the long one waits for the
// pool and a short one behind it waits in the inbox; let go, both arrive,
// in order and whole. The same over a LAN link in the usual pieces, over a
// LAN link in one long piece, and over the cloud link.
TEST(SessionLongMessages, AreHandledOnThePoolInOrder) {
  for (auto const way : {LongWay::lan_pieces, LongWay::lan_one_piece, LongWay::mqtt}) {
    SCOPED_TRACE(static_cast<int>(way));
    HeldPool held;
    bool const mqtt = way == LongWay::mqtt;
    Harness h(mqtt ? "mqtt" : "lan", 0, {}, &held.pool);
    PoolGuard const guard{held};
    auto frontend = h.attach_frontend(5);
    // On the cloud link the messages come whole, on a LAN link in pieces;
    // the app's side of either is a plain queue here.
    auto link = h.attach_app(1);
    std::uint64_t pieces = 0;
    auto const app_sends = [&](std::string const& message, bool one_piece = false) {
      std::string const id = "m" + std::to_string(++pieces);
      if (mqtt) {
        h.app_text(link, message);
      } else if (one_piece) {
        auto units = remote_debug_core::utf8_to_utf16(message);
        h.app_text(link, R"({"id":")" + id + R"(","data":)" + remote_debug_core::CdpJson(*units).to_string() +
                             R"(,"idx":1,"total":1})");
      } else {
        h.app_message(link, message, id);
      }
    };
    app_sends(first_message());
    app_sends(post_event_text(R"({"method":"Remote.lifecycleEvent.onShow","params":{"pageId":"17"}})"));
    ASSERT_EQ(h.status().phase, "Loaded");
    drain(frontend.rx);
    h.frontend_text(frontend, R"({"id":1,"method":"DOM.getDocument"})");
    h.frontend_text(frontend, R"({"id":2,"method":"Runtime.evaluate"})");
    h.frontend_text(frontend, R"({"id":3,"method":"Runtime.getProperties"})");
    auto const wire = relayed_requests(drain(link.rx));
    for (auto const* method : {"DOM.getDocument", "Runtime.evaluate", "Runtime.getProperties"}) {
      ASSERT_TRUE(wire.contains(method)) << method << " reached the app";
    }

    std::string text(std::size_t{3} << 20, 'x');
    for (std::size_t i = 0; i < text.size(); i += 4099) text[i] = static_cast<char>('a' + (i / 4099) % 26);
    app_sends(answer_of_size(wire.at("Runtime.evaluate"), kPooledAppMessageBytes));
    // Events the relay passes on (a document update) are not counted.
    auto const answers_in = [&] {
      std::vector<json::value> out;
      for (auto& message : drain_json(frontend.rx)) {
        if (message.as_object().contains("id")) out.push_back(std::move(message));
      }
      return out;
    };
    auto const in_place = answers_in();
    ASSERT_EQ(in_place.size(), 1u) << "an answer of exactly the bound is handled in place";
    EXPECT_EQ(in_place[0].at("id"), json::value(2));
    auto const jobs = held.pool.handed_over();
    app_sends(document_text(wire.at("DOM.getDocument"), text), way == LongWay::lan_one_piece);
    app_sends(post_event_text(R"({"id":)" + std::to_string(wire.at("Runtime.getProperties")) + R"(,"result":{}})"));
    h.settle();
    EXPECT_EQ(held.pool.handed_over(), jobs + 1) << "the long message went to the pool";
    EXPECT_TRUE(answers_in().empty()) << "nothing overtakes the long message";
    EXPECT_FALSE(h.session->inbox->items.empty()) << "the short message waits behind it";

    held.let_go();
    std::vector<json::value> answers;
    for (int i = 0; i < 2000 && answers.size() < 2; ++i) {
      h.io.restart();
      h.io.run_one_for(std::chrono::milliseconds(10));
      h.settle();
      for (auto& answer : answers_in()) answers.push_back(std::move(answer));
    }
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].at("id"), json::value(1));
    EXPECT_EQ(answers[1].at("id"), json::value(3));
    // The page, its text element, its text: whole.
    auto const& page = answers[0].at("result").at("root").at("children").at(0);
    EXPECT_EQ(page.at("localName"), json::value("page"));
    auto const& element = page.at("children").at(0);
    EXPECT_EQ(element.at("localName"), json::value("text"));
    EXPECT_TRUE(element.at("children").at(0).at("nodeValue") == json::value(text)) << "the text value arrives whole";
    EXPECT_FALSE(h.stopped());
  }
}

}  // namespace session_runtime_test
}  // namespace workspace::host::remote_debug

namespace workspace::host::remote_debug {
namespace session_runtime_test {

// ---- raw capture --------------------------------------------------------------------------

class RawCapture : public ::testing::Test {
 public:
  RawCapture() {
    char pattern[] = "/tmp/raw-capture-XXXXXX";
    folder = ::mkdtemp(pattern);
    path = folder + "/raw.jsonl";
  }
  ~RawCapture() override {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  std::vector<json::object> records() const {
    std::vector<json::object> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line).as_object());
    return out;
  }
  RawCaptureWriter writer(std::string label) {
    RawCaptureWriter made(path, "p1", "trace-1", nullptr);
    made.set_protocol_label(std::move(label));
    return made;
  }
  std::string folder;
  std::string path;
};

TEST_F(RawCapture, WhatIsCapturedAndHow) {
  // A relative path turns capture off.
  RawCaptureWriter off(std::string("relative/raw.jsonl"), "p1", "t", nullptr);
  EXPECT_FALSE(off.enabled());

  auto lan = writer("LAN3");
  lan.start(5);
  lan.capture("host-to-app", json::parse(R"({"id":1,"method":"Client.Start","params":{}})"), 6);
  lan.capture("host-to-app",
              json::parse(R"({"id":2,"method":"Client.CDP","params":{"session_id":3,"message":"{\"id\":1,\"method\":\"DOM.enable\"}"}})"),
              7);
  lan.capture("app-to-host", json::parse(R"({"id":"x9","result":{"pages":[]}})"), 8);
  auto usb = writer("USB3");
  usb.capture("host-to-app",
              json::parse(R"({"id":4,"method":"Client.Start","params":{"token":"t","url":"https://h/p?secret=1","list":[{"proof":"p"}]}})"),
              9);
  auto const got = records();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].at("event"), "raw.capture.start");
  EXPECT_EQ(got[1].at("event"), "cdp.raw");
  EXPECT_EQ(got[1].at("payload"), R"({"id":1,"method":"DOM.enable"})") << "the message text itself";
  EXPECT_EQ(got[1].at("envelope"), json::parse(R"({"session_id":3})"));
  EXPECT_EQ(got[2].at("outerMethod"), "Client.GetSessionList");
  EXPECT_EQ(got[2].at("payloadType"), "rpc-response");
  EXPECT_EQ(got[3].at("event"), "startup.raw");
  EXPECT_EQ(got[3].at("payloadType"), "rpc");
  EXPECT_EQ(json::parse(got[3].at("payload").as_string()), json::parse(R"({"url":"https://h/p","list":[{}]})"));
  // Keys in ascending byte order.
  std::string last;
  for (auto const& member : got[1]) {
    EXPECT_LT(last, std::string(member.key()));
    last = member.key();
  }
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(RawCapture, ChunksKeepCharactersWhole) {
  auto lan = writer("LAN2");
  std::string text(2500, 'a');
  lan.capture("app-to-host", json::value(json::object{{"method", "IDE.2.PostEvent"}, {"params", text}}), 1);
  auto const got = records();
  ASSERT_EQ(got.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].at("chunkIndex"), i);
    EXPECT_EQ(got[i].at("chunkCount"), 3);
    EXPECT_EQ(got[i].at("frameBytes"), 2500);
    EXPECT_EQ(got[i].at("frameId"), got[0].at("frameId"));
  }
  // A 4-byte character across byte 1024 moves whole into the next chunk.
  std::string const straddle = std::string(1022, 'b') + "\xF0\x9F\x98\x80" + "c";
  auto const chunks = utf8_chunks(straddle);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].size(), 1022u);
  EXPECT_EQ(chunks[1], "\xF0\x9F\x98\x80" "c");
}

TEST_F(RawCapture, ALinkAtThePathLosesTheRecord) {
  auto const target = folder + "/elsewhere";
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  EXPECT_FALSE(append_raw_line(path, "x\n"));
  EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(RawCapture, RememberedRequestsAreBounded) {
  auto lan = writer("LAN2");
  for (std::uint64_t i = 0; i < 5000; ++i) {
    lan.capture("host-to-app", json::value(json::object{{"id", i}, {"method", "Client.2.MainEvent"}, {"params", "{}"}}), 1);
  }
  EXPECT_LE(lan.remembered(), kRawRequestMapLimit + 1);
}

}  // namespace session_runtime_test
}  // namespace workspace::host::remote_debug

namespace workspace::host::remote_debug {
namespace session_runtime_test {

TEST(SessionTiming, SamplesBecomeLogRecords) {
  auto make_log = [] {
    return std::make_shared<SessionTrace>("[RemoteDebug][LAN][2.0]", "t", std::chrono::steady_clock::now(),
                                          std::make_shared<TraceQueue>(16), std::make_shared<std::uint64_t>(0));
  };
  auto fields = [](std::string const& text) { return *remote_debug_core::CdpJson::parse(text); };
  {
    auto log = make_log();
    remote_debug_core::TimingDrain drained;
    drained.samples.push_back({fields(R"({"originalId":7,"wireId":12})"), "host.request.complete", 40});
    drained.samples.push_back({fields(R"({"originalId":7,"wireId":"12"})"), "cdp.codec.encode", 41});
    drained.dropped = 5;
    flush_timing_samples(*log, drained);
    auto const ring = log->ring();
    ASSERT_EQ(ring.size(), 2u);
    auto const& first = ring[0].at("fields").as_object();
    EXPECT_EQ(first.at("requestId"), 7);
    EXPECT_EQ(first.at("rpcId"), 12);
    EXPECT_EQ(first.at("droppedRecords"), 5);
    EXPECT_EQ(first.at("clockDomain"), "workspace-host");
    EXPECT_EQ(first.at("stageAtUs"), 40);
    auto const& second = ring[1].at("fields").as_object();
    EXPECT_FALSE(second.contains("rpcId")) << "a text wire id";
    EXPECT_FALSE(second.contains("requestId")) << "not a host request stage";
    EXPECT_EQ(second.at("droppedRecords"), 5);
  }
  {
    auto log = make_log();
    flush_timing_samples(*log, {});
    EXPECT_TRUE(log->ring().empty());
    remote_debug_core::TimingDrain dropped;
    dropped.dropped = 3;
    flush_timing_samples(*log, dropped);
    ASSERT_EQ(log->ring().size(), 1u);
    EXPECT_EQ(log->ring()[0].at("message"), "timing.samples.dropped");
  }
  // Labels: the transport labels pass, credentials' words and odd bytes do not.
  auto log = make_log();
  struct Row {
    std::string label;
    bool safe;
  };
  std::vector<Row> const rows = {{"[RemoteDebug][LAN][3.0]", true}, {"token-word", false}, {"Tokens", true},
                                 {std::string(161, 'a'), false},   {"a/b", false},         {"", false}};
  for (auto const& row : rows) {
    EXPECT_EQ(log->set_label(row.label), row.safe) << row.label;
  }
  EXPECT_EQ(log->label(), "Tokens");
}

}  // namespace session_runtime_test
}  // namespace workspace::host::remote_debug

namespace workspace::host::remote_debug {
namespace session_runtime_test {

TEST(SessionReaders, AccessoryOriginAndCodeAddress) {
  struct Row {
    char const* device;
    std::optional<std::string> origin;
  };
  Row const rows[] = {
      {R"({"platform":"Android","aoa_resource":{"version":1,"origin":"http://127.0.0.1:8080"}})", "http://127.0.0.1:8080"},
      {R"({"platform":"Android","aoa_resource":{"version":1,"origin":"http://127.0.0.1:1023"}})", std::nullopt},
      {R"({"platform":"Android","aoa_resource":{"version":1,"origin":"http://127.0.0.1:08080"}})", std::nullopt},
      {R"({"platform":"Android","aoa_resource":{"version":2,"origin":"http://127.0.0.1:8080"}})", std::nullopt},
      {R"({"platform":"Android","aoa_resource":{"version":1,"origin":"http://10.0.0.1:8080"}})", std::nullopt},
      {R"({"platform":"HarmonyOS","capabilities":{"accessoryResourceV1":true},"accessory_http_origin":"http://127.0.0.1:1"})",
       "http://127.0.0.1:1"},
      {R"({"platform":"HarmonyOS","capabilities":{"accessoryResourceV1":true},"accessory_http_origin":"https://127.0.0.1:9"})",
       std::nullopt},
      {R"({"platform":"HarmonyOS","capabilities":{},"accessory_http_origin":"http://127.0.0.1:9"})", std::nullopt},
      {R"({"platform":"iOS"})", std::nullopt},
  };
  for (auto const& row : rows) {
    using Origin = std::expected<std::string, std::string>;
    Origin const want = row.origin ? Origin(*row.origin) : Origin(std::unexpected("USB_AOA_RESOURCE_UNAVAILABLE"));
    EXPECT_EQ(accessory_http_origin(json::parse(row.device)), want) << row.device;
  }
  EXPECT_EQ(code_download_url(json::parse(R"({"info":{"incCodeDownloadUrl":"a","codeDownloadUrl":"b"}})")), "a");
  EXPECT_EQ(code_download_url(json::parse(R"({"info":{"incCodeDownloadUrl":"","codeDownloadUrl":"b"}})")), "b");
  EXPECT_EQ(code_download_url(json::parse(R"({"info":{}})")), std::nullopt);
  EXPECT_EQ(code_download_url(json::parse(R"({})")), std::nullopt);
}

}  // namespace session_runtime_test
}  // namespace workspace::host::remote_debug

namespace workspace::host::remote_debug {
namespace session_runtime_test {

//! The fields of the session log records named `event`, after the stop has
//! flushed the timing samples into the log.
std::vector<json::object> after_stop(Harness& h, std::string_view event) {
  h.send(CloseRequested{"test"});
  h.advance(2100ms);
  EXPECT_TRUE(h.stopped());
  return h.logged(event);
}

TEST(SessionTiming, TheActorsStagesReachTheLog) {
  Harness h;
  auto frontend = h.attach_frontend(5);
  auto link = h.attach_app(1);
  h.app_message(link, first_message());
  h.settle();
  h.advance(100ms);
  h.frontend_text(frontend, R"({"id":3,"method":"Runtime.evaluate","params":{"expression":"1"}})");
  auto const dequeued = after_stop(h, "runtime.input.dequeue");
  bool from_app = false;
  bool from_frontend = false;
  for (auto const& fields : dequeued) {
    EXPECT_EQ(fields.at("phase"), "actor");
    EXPECT_EQ(fields.at("clockDomain"), "workspace-host");
    EXPECT_TRUE(fields.contains("queueWaitUs"));
    from_app = from_app || fields.at("direction") == "app";
    from_frontend = from_frontend || (fields.at("direction") == "frontend" && fields.at("frontendId") == 5);
  }
  EXPECT_TRUE(from_app);
  EXPECT_TRUE(from_frontend);
  auto const received = h.logged("frontend.request.received");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].at("method"), "Runtime.evaluate");
  EXPECT_EQ(received[0].at("originalId"), 3);
  EXPECT_FALSE(h.logged("cdp.protocol.incoming").empty());
  // The app's request answered by the host: both ends, under its id.
  auto const started = h.logged("host.request.start");
  auto const completed = h.logged("host.request.complete");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].at("requestId"), 1);
  EXPECT_EQ(started[0].at("target"), "host");
  bool sample = false;
  for (auto const& fields : completed) sample = sample || (fields.contains("durationUs") && fields.at("requestId") == 1);
  EXPECT_TRUE(sample);
  // The relayed command is the session's first traced packet.
  auto const encoded = h.logged("cdp.codec.encode");
  ASSERT_FALSE(encoded.empty());
  EXPECT_EQ(encoded[0].at("packetId"), 1);
  EXPECT_EQ(encoded[0].at("parts"), 1);
  auto const entered = h.logged("transport.queue.enter");
  ASSERT_FALSE(entered.empty());
  EXPECT_EQ(entered[0].at("packetId"), 1);
}

//! A runtime built but not run, its link state set by hand.
struct BareRuntime {
  explicit BareRuntime(bool channel) {
    SessionRuntimeOptions options;
    options.transport = "usb";
    options.project_id = "p1";
    options.clock = std::make_shared<platform::ManualClock>();
    options.start_unix_ms = 1'000'000;
    options.seed = 3;
    options.raw_log_path = std::nullopt;
    options.device_information_channel = channel;
    options.notify_views = [this](std::string_view name, json::array args) {
      views.emplace_back(std::string(name), std::move(args));
    };
    session = std::make_shared<DebugSession>();
    runtime = std::make_unique<SessionRuntime>(session, std::move(options));
    // The actor is never run here; tasks an effect spawns (a host request
    // once the app is ready) get an executor and stay queued.
    runtime->executor_ = io.get_executor();
  }
  boost::asio::io_context io;
  std::shared_ptr<DebugSession> session;
  std::unique_ptr<SessionRuntime> runtime;
  std::vector<std::pair<std::string, json::array>> views;
};

TEST(SessionDeviceInformation, HandedOverWhileLinkedAndAFullChannelEndsTheSession) {
  auto const info = *remote_debug_core::CdpJson::parse(R"({"platform":"iOS","usbHttpForward":{"httpPort":1}})");
  {
    BareRuntime bare(true);
    auto& channel = *bare.session->device_information;
    // No link: nothing is handed over.
    bare.runtime->on_device_information(info);
    EXPECT_TRUE(channel.items.empty());
    bare.runtime->connected_ = true;
    bare.runtime->transport_connected_ = true;
    for (int i = 0; i < 4; ++i) bare.runtime->on_device_information(info);
    ASSERT_EQ(channel.items.size(), 4u);
    EXPECT_EQ(channel.items[0].info.at("platform"), "iOS");
    EXPECT_EQ(channel.items[0].connection_generation, bare.session->status->value.connection_generation);
    EXPECT_FALSE(bare.session->token.stop_requested());
    // The fifth finds no place: the reader is gone or stuck.
    bare.runtime->on_device_information(info);
    EXPECT_TRUE(bare.session->token.stop_requested());
  }
  {
    // A session whose link reads no device information has no channel,
    // however many times the app reports it.
    BareRuntime bare(false);
    EXPECT_EQ(bare.session->device_information, nullptr);
    bare.runtime->connected_ = true;
    bare.runtime->transport_connected_ = true;
    for (int i = 0; i < 8; ++i) bare.runtime->on_device_information(info);
    EXPECT_FALSE(bare.session->token.stop_requested());
  }
}

TEST(SessionHelpers, PendingRequestsAndLinkHolding) {
  std::map<std::uint64_t, std::string> table{{7, "a"}, {9, "b"}};
  EXPECT_EQ(take_pending_request(table, 7), std::optional<std::string>("a"));
  EXPECT_EQ(take_pending_request(table, 7), std::nullopt);
  EXPECT_EQ(table.size(), 1u);

  EXPECT_FALSE(session_holds_link(nullptr));
  Harness h;
  EXPECT_FALSE(session_holds_link(h.session.get())) << "no phone yet";
  auto link = h.attach_app(1);
  EXPECT_TRUE(session_holds_link(h.session.get()));
  h.send(CloseRequested{"test"});
  h.advance(2100ms);
  EXPECT_FALSE(session_holds_link(h.session.get()));
}

}  // namespace session_runtime_test
}  // namespace workspace::host::remote_debug

namespace workspace::host::remote_debug {
namespace session_runtime_test {

//! A bare USB runtime with a link up; `sealed` gives it the pairing's cipher.
struct LinkedRuntime : BareRuntime {
  explicit LinkedRuntime(bool sealed) : BareRuntime(false) {
    auto [tx, receiver] = TransportQueue::make();
    rx = std::move(receiver);
    runtime->app_link_.emplace(7, std::move(tx));
    runtime->connection_ = 7;
    runtime->connected_ = true;
    runtime->transport_connected_ = true;
    if (sealed) {
      std::string secret(32, 'k');
      runtime->setup_.cipher.emplace(remote_debug_core::SecureFrameCipher::from_secret(secret, "sid").value());
    }
  }
  std::string phase() const { return session->status->value.phase; }
  TransportQueueReceiver rx;
};

TEST(SessionSecureHeartbeat, ATimeOutShowsItsCodeAsThePhaseAndInTheLog) {
  namespace fx = remote_debug_core::secure_fixture;
  LinkedRuntime linked(true);
  auto& runtime = *linked.runtime;
  runtime.legacy_.reset();
  runtime.secure_.emplace(remote_debug_core::create_secure_session("p1", false));
  auto ready = remote_debug_core::accept_device_ready(
      *runtime.secure_, fx::json(R"({"vizudavore_v":2,"session_generation":5,"client_id":1,"platform":"Android"})"),
      runtime.now_ms());
  ASSERT_TRUE(ready.has_value());
  // The app never pings again.
  std::static_pointer_cast<platform::ManualClock>(runtime.clock_)->advance(
      std::chrono::milliseconds(remote_debug_core::kHeartbeatMs + 1));
  runtime.tick();
  EXPECT_EQ(linked.phase(), "REMOTE_DEBUG_HEARTBEAT_TIMEOUT") << "shown until the stop publishes \"Closed\"";
  std::vector<json::value> codes;
  for (auto const& record : linked.session->log->ring()) {
    if (record.at("message") == "protocol.error") codes.push_back(record.at("fields").at("errorCode"));
  }
  EXPECT_EQ(codes, std::vector<json::value>{json::value("REMOTE_DEBUG_HEARTBEAT_TIMEOUT")});
  EXPECT_TRUE(linked.session->token.stop_requested());
}

TEST(SessionResourceChunks, RefusalsEndTheSessionAndAChunkGoesOutSealed) {
  struct Row {
    std::string name;
    bool sealed;
    std::uint64_t counter;
    std::size_t bytes;
    std::string code;
  };
  std::vector<Row> const rows = {
      {"no secure channel", false, 0, 10, "REMOTE_DEBUG_PAIRING_CLOSED"},
      {"counter used up", true, remote_debug_core::kMaxNonceCounter, 10, "REMOTE_DEBUG_NONCE_EXHAUSTED"},
      {"65537 bytes", true, 0, 65537, "REMOTE_DEBUG_RESOURCE_CHUNK_LIMIT"},
      {"65536 bytes", true, 0, 65536, ""},
  };
  for (auto const& row : rows) {
    LinkedRuntime linked(row.sealed);
    linked.runtime->counter_ = remote_debug_core::SendCounter(row.counter);
    linked.runtime->handle(AppRequest{std::stop_token(), ResourceChunk{"3", 9, std::string(row.bytes, 'c')}});
    auto const sent = drain(linked.rx);
    if (row.code.empty()) {
      EXPECT_FALSE(linked.session->token.stop_requested()) << row.name;
      ASSERT_EQ(sent.size(), 1u) << row.name;
      auto const envelope = json::parse(sent[0]).as_object();
      EXPECT_EQ(envelope.at("method"), "Client.AccessoryResourceChunk") << row.name;
      EXPECT_TRUE(envelope.contains("nonce")) << "sealed";
      EXPECT_EQ(sent[0].find(std::string(64, 'c')), std::string::npos) << "the bytes never in clear";
      EXPECT_EQ(linked.runtime->counter_.last_used(), 1u);
    } else {
      EXPECT_TRUE(sent.empty()) << row.name;
      EXPECT_TRUE(linked.session->token.stop_requested()) << row.name;
      EXPECT_EQ(linked.phase(), row.code) << row.name;
    }
  }
  // A request whose token is cancelled sends nothing.
  LinkedRuntime linked(true);
  std::stop_source cancelled;
  cancelled.request_stop();
  linked.runtime->handle(AppRequest{cancelled.get_token(), ResourceChunk{"3", 9, "c"}});
  EXPECT_TRUE(drain(linked.rx).empty());
  EXPECT_FALSE(linked.session->token.stop_requested());
}

TEST(SessionUsbForward, ReportsOfTheIosForward) {
  auto const pending = *remote_debug_core::CdpJson::parse(
      R"({"vizudavore_v":2,"session_generation":5,"client_id":1,"platform":"iOS"})");
  auto const description = [](std::string const& platform) {
    return *remote_debug_core::CdpJson::parse(R"({"vizudavore_v":2,"session_generation":5,"client_id":1,"platform":")" +
                                               platform + R"(","usbHttpForward":{"httpPort":1,"dataPort":2}})");
  };
  struct Row {
    std::string name;
    bool other_link;
    std::optional<std::string> failure;
    bool forward_pending;
    std::string platform;
    std::string code;  // empty: taken
  };
  std::vector<Row> const rows = {
      {"another link", true, std::nullopt, true, "iOS", "ignored"},
      {"the forward failed", false, "IOS_HTTP_METADATA_TIMEOUT", true, "iOS", "IOS_HTTP_METADATA_TIMEOUT"},
      {"no forward pending", false, std::nullopt, false, "iOS", "USB_HTTP_NOT_READY"},
      {"another platform", false, std::nullopt, true, "Android", "IOS_HTTP_METADATA_MISMATCH"},
      {"taken", false, std::nullopt, true, "iOS", ""},
  };
  for (auto const& row : rows) {
    LinkedRuntime linked(true);
    auto& setup = linked.runtime->setup_;
    if (row.forward_pending) {
      setup.device_info = pending;
      setup.metadata_complete = false;
    }
    UsbHttpForwardReady ready;
    ready.generation = row.other_link ? 8 : 7;
    ready.engine_session = linked.runtime->engine_session();
    if (row.failure) {
      ready.outcome = std::unexpected(*row.failure);
    } else {
      ready.outcome = description(row.platform);
    }
    // The app has had its pong: a taken forward makes it ready.
    setup.pong_sent = true;
    linked.runtime->options_.usb_http_port = 1;
    auto channel = std::make_shared<DeviceInfoChannel>();
    linked.session->device_information = channel;
    linked.runtime->handle(std::move(ready));
    // The forward's description never goes back to the link as a new
    // forward request.
    EXPECT_TRUE(channel->items.empty()) << row.name;
    if (row.code == "ignored" || row.code.empty()) {
      EXPECT_FALSE(linked.session->token.stop_requested()) << row.name;
      EXPECT_EQ(setup.metadata_complete, row.code.empty()) << row.name;
    } else {
      EXPECT_TRUE(linked.session->token.stop_requested()) << row.name;
      EXPECT_EQ(linked.phase(), row.code) << row.name;
    }
  }
}

}  // namespace session_runtime_test
}  // namespace workspace::host::remote_debug

namespace workspace::host::remote_debug {
namespace session_runtime_test {

//! Automation's DevTools call on the secure engine: refused while it cannot
//! go, then sent sealed under a raw id and answered by the app's reply.
TEST(SessionSecureControlRequests, RefusalsAndTheAppsAnswer) {
  namespace fx = remote_debug_core::secure_fixture;
  auto request = [](LinkedRuntime& linked, std::string method, std::string target) {
    auto [reply, answer] = make_reply<RpcAnswer>();
    linked.runtime->handle(ControlRequest{std::move(reply), std::nullopt, json::object{{"expression", "1"}},
                                          std::move(method), std::move(target), std::nullopt});
    return answer;
  };
  auto code_of = [](ReplyReceiver<RpcAnswer> const& answer) -> std::string {
    if (!answer.settled()) return "waiting";
    auto const& value = answer.value();
    if (!value) return "dropped";
    if (*value) return "ok";
    return std::string(value->error().at("message").as_string());
  };
  {
    // A secure engine without a running mini-program.
    LinkedRuntime linked(true);
    linked.runtime->legacy_.reset();
    linked.runtime->secure_.emplace(remote_debug_core::create_secure_session("p1", false));
    auto not_ready = request(linked, "Runtime.evaluate", "service");
    EXPECT_EQ(code_of(not_ready), "REMOTE_DWEM_NOT_CONNECTED");
    auto invalid = request(linked, "Runtime evaluate", "service");
    EXPECT_EQ(code_of(invalid), "REMOTE_DWEM_INVALID_CDP_METHOD");
  }
  LinkedRuntime linked(true);
  linked.runtime->legacy_.reset();
  linked.runtime->secure_.emplace(fx::session_with_ready_targets());
  auto& engine = *linked.runtime->secure_;
  // 256 waiting already: refused at once.
  for (std::uint64_t i = 0; i < kControlRequestLimit; ++i) engine.direct_requests["raw-x-" + std::to_string(i)] = {};
  auto limited = request(linked, "Runtime.evaluate", "service");
  EXPECT_EQ(code_of(limited), "REMOTE_DWEM_CDP_LIMIT");
  engine.direct_requests.clear();

  auto answer = request(linked, "Runtime.evaluate", "service");
  EXPECT_EQ(code_of(answer), "waiting");
  ASSERT_EQ(engine.direct_requests.size(), 1u);
  auto const [request_id, sent] = *engine.direct_requests.begin();
  EXPECT_EQ(request_id, "raw-5-" + std::to_string(sent.wire_id));
  auto const frames = drain(linked.rx);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(json::parse(frames[0]).as_object().contains("nonce")) << "sealed on the 3.0 link";
  // The app's reply, through the engine; the actor hands it over at the end
  // of its turn.
  fx::app(engine, fx::app_cdp(1, R"({"id":)" + std::to_string(sent.wire_id) + R"(,"result":{"value":2}})", request_id));
  linked.runtime->end_of_turn();
  ASSERT_TRUE(answer.settled());
  auto const& value = answer.value();
  ASSERT_TRUE(value && *value);
  EXPECT_EQ(**value, json::parse(R"({"value":2})"));

  // Unanswered, it ends with the time-out after 60 s and leaves the engine.
  auto late = request(linked, "Runtime.evaluate", "service");
  drain(linked.rx);
  std::static_pointer_cast<platform::ManualClock>(linked.runtime->clock_)->advance(std::chrono::milliseconds(60000));
  linked.runtime->end_of_turn();
  EXPECT_EQ(code_of(late), "REMOTE_DEBUG_REQUEST_TIMEOUT");
  EXPECT_TRUE(engine.direct_requests.empty());
}


//! The package a launch asked for is ready, or refused: no app request
//! stands behind it, so the app gets the launch's command, or nothing.
TEST(SessionSecureLaunch, ThePreparedPackageSendsTheLaunchsCommand) {
  namespace fx = remote_debug_core::secure_fixture;
  struct Row {
    std::string name;
    std::expected<remote_debug_core::CdpJson, std::string> outcome;
    std::string command;  // empty: nothing goes to the app
  };
  std::vector<Row> const rows = {
      {"package ready", remote_debug_core::CdpJson(remote_debug_core::CdpObject{}), "Client.Start"},
      {"package refused", std::unexpected(std::string("REMOTE_DWEM_PACKAGE_PROVIDER_UNAVAILABLE")), ""},
  };
  for (auto const& row : rows) {
    LinkedRuntime linked(true);
    linked.runtime->legacy_.reset();
    linked.runtime->secure_.emplace(remote_debug_core::create_secure_session("p1", false));
    auto& engine = *linked.runtime->secure_;
    // The app is ready: the engine begins "Client.Start" with host request 1.
    auto ready = remote_debug_core::accept_device_ready(
        engine, fx::json(R"({"vizudavore_v":2,"session_generation":5,"client_id":1,"platform":"Android"})"), 1000);
    ASSERT_TRUE(ready && engine.host_requests.contains(1)) << row.name;
    HostRequestComplete complete;
    complete.generation = linked.runtime->engine_session();
    complete.sequence = 1;
    complete.outcome = row.outcome;
    complete.started_at = std::chrono::steady_clock::now();
    complete.method = "preparePackage";
    linked.runtime->handle(std::move(complete));
    auto const sent = drain(linked.rx);
    EXPECT_FALSE(engine.host_requests.contains(1)) << row.name;
    EXPECT_FALSE(linked.session->token.stop_requested()) << row.name;
    if (row.command.empty()) {
      EXPECT_TRUE(sent.empty()) << row.name;
      EXPECT_FALSE(engine.launch.has_value()) << row.name;
      std::vector<json::value> codes;
      for (auto const& record : linked.session->log->ring()) {
        if (record.at("message") == "protocol.error") codes.push_back(record.at("fields").at("errorCode"));
      }
      EXPECT_EQ(codes, std::vector<json::value>{json::value("REMOTE_DWEM_PACKAGE_PROVIDER_UNAVAILABLE")}) << row.name;
      // The windows learn why nothing runs on the phone.
      EXPECT_EQ(linked.phase(), "REMOTE_DWEM_PACKAGE_PROVIDER_UNAVAILABLE") << row.name;
      EXPECT_TRUE(std::any_of(linked.views.begin(), linked.views.end(), [](auto const& view) {
        return view.first == "onStatusChanged" &&
               view.second == json::array{json::value("REMOTE_DWEM_PACKAGE_PROVIDER_UNAVAILABLE")};
      })) << row.name;
      continue;
    }
    ASSERT_EQ(sent.size(), 1u) << row.name;
    auto const envelope = json::parse(sent[0]).as_object();
    EXPECT_TRUE(envelope.contains("nonce")) << "sealed";
    ASSERT_TRUE(envelope.contains("method")) << "a request of its own, not an answer to nobody: " << sent[0];
    EXPECT_EQ(envelope.at("method"), json::value(row.command)) << sent[0];
    ASSERT_TRUE(envelope.contains("id")) << sent[0];
    EXPECT_FALSE(envelope.at("id").is_null()) << "a request of its own, not an answer to nobody: " << sent[0];
    ASSERT_EQ(engine.pending_requests.size(), 1u);
    EXPECT_EQ(engine.pending_requests.begin()->second.kind, remote_debug_core::AppRequestKind::start);
  }
}

}  // namespace session_runtime_test
}  // namespace workspace::host::remote_debug
