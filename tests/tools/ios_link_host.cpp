// Drives siteward's iPhone link for the black-box tests: the daemon's own
// link record, link task, transport task and HTTP forward (production
// durations, an enabled timing recorder) through the multiplexer socket
// given, and a small stand-in for the session runtime that writes every
// command it receives as an event line. One JSON command per line on
// standard input; commands run concurrently and each answers
// {"tag":T,"ok":V} or {"tag":T,"err":"CODE"}; events are lines without a tag.
//
//   ios_link_host --usbmux SOCKET --resource-port N
//
// Commands: start {serial, rpcPort, projectId, leaseId}, send {text},
// forward {device}, cancel, samples. Events: connected, reconnecting,
// disconnected, message, forwardResult, ended. One link at a time
// ("HOST_BUSY"); each start gets a fresh queue, inbox, forward request
// channel and forward state, and the next generation. At the end of input
// the link is cancelled, its tasks get at most 2.5 s, and the program exits 0.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "command_lines.hpp"
#include "platform/async_lock.hpp"
#include "platform/json.hpp"
#include "platform/race.hpp"
#include "platform/task.hpp"
#include "remote_debug_core/timing_recorder.hpp"
#include "workspace/host/remote_debug/session/control.hpp"
#include "workspace/host/remote_debug/transports/ios_forward_state.hpp"
#include "workspace/host/remote_debug/transports/ios_transport.hpp"
#include "workspace/host/remote_debug/session/session_inbox.hpp"
#include "workspace/host/remote_debug/session/transport_queue.hpp"

namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace rd = workspace::host::remote_debug;
namespace rdc = remote_debug_core;

//! One running link: the session's ends of its channels, its token and end.
struct IosRun {
  rd::TransportQueueSender outbound;
  std::shared_ptr<rd::SessionInboxCore> inbox = std::make_shared<rd::SessionInboxCore>();
  std::shared_ptr<rd::DeviceInfoChannel> requests = std::make_shared<rd::DeviceInfoChannel>();
  std::stop_source cancel;
  std::uint64_t generation = 0;
  platform::TaskHandle<void> task;
  platform::Latch done;
};

struct IosHost {
  std::string usbmux;
  std::uint16_t resource_port = 0;
  rdc::TimingRecorder recorder = rdc::TimingRecorder::new_enabled();
  std::uint64_t generation = 0;
  std::shared_ptr<IosRun> current;
};

using test_tools::write_answer;
using test_tools::write_line;

std::string ios_text(bj::object const& o, std::string_view key) {
  auto const* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

//! The forward's outcome as the session would show it: the app's forward
//! record (its key already taken out), or the code.
bj::object ios_forward_line(rd::UsbHttpForwardReady const& ready) {
  bj::object line{{"event", "forwardResult"}, {"generation", ready.generation}};
  if (!ready.outcome) {
    line["error"] = ready.outcome.error();
    return line;
  }
  auto parsed = platform::json::parse(ready.outcome->to_string());
  bj::value ok = nullptr;
  if (parsed && parsed->is_object()) {
    if (auto const* forward = parsed->as_object().if_contains("usbHttpForward")) ok = *forward;
  }
  line["ok"] = std::move(ok);
  return line;
}

//! The session's side of one link: every command out as an event line.
asio::awaitable<void> ios_session(std::shared_ptr<IosHost> host, std::shared_ptr<IosRun> run) {
  auto inbox = run->inbox;
  for (;;) {
    while (auto command = inbox->pop()) {
      if (auto const* connected = std::get_if<rd::TransportConnected>(&*command)) {
        write_line({{"event", "connected"}, {"generation", connected->attempt}});
      } else if (auto const* again = std::get_if<rd::TransportReconnecting>(&*command)) {
        write_line({{"event", "reconnecting"}, {"generation", again->generation}});
      } else if (auto const* ended = std::get_if<rd::TransportDisconnected>(&*command)) {
        write_line({{"event", "disconnected"}, {"generation", ended->generation}, {"reason", ended->reason}});
      } else if (auto const* frame = std::get_if<rd::AppFrame>(&*command)) {
        // Dropped after the line: its permits go back with it.
        write_line({{"event", "message"}, {"generation", frame->link_id}, {"text", frame->text}});
      } else if (auto const* ready = std::get_if<rd::UsbHttpForwardReady>(&*command)) {
        write_line(ios_forward_line(*ready));
      }
    }
    if (run->done.is_set()) break;
    auto arrived = inbox->arrived.wait();
    auto finished = run->done.wait();
    (void)co_await platform::race(std::move(arrived), std::move(finished));
  }
  inbox->close();
  write_line({{"event", "ended"}});
  if (host->current == run) host->current.reset();
}

//! Waits for both tasks of a link, then lets the session side end.
asio::awaitable<void> ios_watch(std::shared_ptr<IosRun> run) {
  auto joining = run->task.join();
  (void)co_await std::move(joining);
  run->outbound = rd::TransportQueueSender();
  run->done.set();
}

asio::awaitable<void> ios_start(std::shared_ptr<IosHost> host, bj::value tag, bj::object command) {
  if (host->current) co_return write_answer(tag, std::nullopt, "HOST_BUSY");
  auto run = std::make_shared<IosRun>();
  host->current = run;
  std::uint64_t generation = host->generation + 1;
  if (generation == 0) generation = std::numeric_limits<std::uint64_t>::max();
  host->generation = generation;
  run->generation = generation;
  auto [sender, receiver] = rd::TransportQueue::make();
  run->outbound = std::move(sender);
  auto const* port = command.if_contains("rpcPort");
  std::uint16_t const rpc_port =
      port && port->is_int64() && port->get_int64() > 0 && port->get_int64() <= 65535 ? static_cast<std::uint16_t>(port->get_int64()) : 0;
  rd::IphoneLinkStart start;
  start.device_id = ios_text(command, "serial");
  start.rpc_port = rpc_port;
  start.resource_port = host->resource_port;
  start.link = rd::UsbLinkSlot{std::move(receiver), rd::SessionInboxSender(run->inbox)};
  start.forward_requests = rd::IosLinkSlot{run->requests};
  start.cancel = {run->cancel.get_token()};
  start.forward = std::make_shared<rd::IosHttpForwardState>();
  start.timing = host->recorder;
  start.project_id = ios_text(command, "projectId");
  start.lease_id = ios_text(command, "leaseId");
  start.generation = generation;
  start.usbmux_socket = host->usbmux;
  auto const executor = co_await asio::this_coro::executor;
  run->task = rd::spawn_iphone_link_task(executor, std::move(start));
  asio::co_spawn(executor, ios_watch(run), asio::detached);
  asio::co_spawn(executor, ios_session(host, run), asio::detached);
  write_answer(tag, bj::value(bj::object{{"generation", generation}}));
}

asio::awaitable<void> ios_send(std::shared_ptr<IosHost> host, bj::value tag, bj::object command) {
  auto run = host->current;
  auto const* text = command.if_contains("text");
  if (!run || !run->outbound.valid() || text == nullptr || !text->is_string()) {
    co_return write_answer(tag, std::nullopt, rd::kBackpressure);
  }
  rd::TransportPacket packet;
  packet.bytes = std::string(text->get_string());
  packet.trace = std::make_shared<rd::TransportTrace>();
  packet.trace->packet_id = host->recorder.new_outbound_packet();
  packet.trace->parts = 1;
  packet.trace->bytes = packet.bytes.size();
  packet.trace->recorder = host->recorder;
  auto ack = std::make_shared<rd::TransportSendAck>();
  packet.ack = ack;
  if (run->outbound.try_send(std::move(packet)) != rd::TransportSend::sent) {
    co_return write_answer(tag, std::nullopt, rd::kBackpressure);
  }
  auto settled = ack->settled.wait();
  auto finished = run->done.wait();
  (void)co_await platform::race(std::move(settled), std::move(finished));
  write_answer(tag, bj::value(bj::object{{"written", ack->result == rd::SendAckResult::success()}}));
}

asio::awaitable<void> ios_command(std::shared_ptr<IosHost> host, bj::object command) {
  bj::value const tag = command.contains("tag") ? command.at("tag") : bj::value();
  std::string const cmd = ios_text(command, "cmd");
  if (cmd == "start") co_return co_await ios_start(host, tag, std::move(command));
  if (cmd == "send") co_return co_await ios_send(host, tag, std::move(command));
  if (cmd == "forward") {
    auto run = host->current;
    auto const* device = command.if_contains("device");
    if (run && device) {
      rd::DeviceInformation request{*device, std::to_string(run->generation), 1};
      (void)run->requests->try_push(std::move(request));
    }
    co_return write_answer(tag, bj::value(nullptr));
  }
  if (cmd == "cancel") {
    if (host->current) host->current->cancel.request_stop();
    co_return write_answer(tag, bj::value(nullptr));
  }
  if (cmd == "samples") {
    bj::array samples;
    for (auto const& sample : host->recorder.drain().samples) {
      auto fields = platform::json::parse(sample.fields.to_string());
      samples.push_back(bj::object{{"stage", sample.stage}, {"fields", fields ? *fields : bj::value()}});
    }
    co_return write_answer(tag, bj::value(std::move(samples)));
  }
  write_answer(tag, std::nullopt, "BAD_COMMAND");
}

//! The end of input: the link cancelled, its tasks given at most 2.5 s.
asio::awaitable<void> ios_finish(std::shared_ptr<IosHost> host) {
  if (auto run = host->current) {
    run->cancel.request_stop();
    if (!run->done.is_set()) {
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(2500));
      auto late = [](asio::steady_timer& t) -> asio::awaitable<void> {
        boost::system::error_code ignored;
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      }(timer);
      auto finished = run->done.wait();
      (void)co_await platform::race(std::move(finished), std::move(late));
    }
  }
  std::fflush(stdout);
  ::_exit(0);
}

asio::awaitable<void> ios_read_commands(std::shared_ptr<IosHost> host, asio::io_context& io) {
  auto reading = test_tools::read_command_lines(
      [&](bj::object command) { asio::co_spawn(io, ios_command(host, std::move(command)), asio::detached); });
  co_await std::move(reading);
  co_await ios_finish(host);
}

}  // namespace

int main(int argc, char** argv) {
  auto host = std::make_shared<IosHost>();
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view const name = argv[i];
    if (name == "--usbmux") host->usbmux = argv[i + 1];
    if (name == "--resource-port") host->resource_port = static_cast<std::uint16_t>(std::stoul(argv[i + 1]));
  }
  if (host->usbmux.empty()) {
    std::fputs("ios_link_host: --usbmux SOCKET is required\n", stderr);
    return 2;
  }
  asio::io_context io;
  asio::co_spawn(io, ios_read_commands(host, io), asio::detached);
  io.run();
  return 0;
}
