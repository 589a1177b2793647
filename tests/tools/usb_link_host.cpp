// Drives siteward's accessory link task for the black-box tests: the same
// helper client as the daemon (production durations but for the ready wait
// when given: the fixture helper of a sanitizer build can take longer than
// the daemon's 5 s to start on a busy machine), an enabled timing
// recorder, the opening of an Android accessory and the link task, and a
// small stand-in for the session's side (events out, credits released once
// a message is handled). One JSON command per line on standard input;
// commands run concurrently and each answers {"tag":T,"ok":V} or
// {"tag":T,"err":"CODE"}; events are lines without a tag.
//
//   usb_link_host --helper-path P [--ready-ms N]
//
// Commands: start {deviceId, hold, closedSession}, send {text},
// handle {count}, cancel, state, samples, serve {origin, projectId, leaseId,
// identity, files}, identity {identity}, revoke {name}. Once served, each
// message goes to the accessory resource server first (made at the first
// resource method); its codes are answered as the session answers them and
// its messages go to the app unsealed. Events: connected, message,
// disconnected, ended. One link at a time ("HOST_BUSY"); each start gets a
// fresh queue and inbox and the next generation; held messages stay held
// across starts. At the end of input the link is cancelled, the client
// dropped (the helper's group dies with it) and the program exits 0.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <vector>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "command_lines.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/clock.hpp"
#include "platform/json.hpp"
#include "platform/race.hpp"
#include "remote_debug_core/timing_recorder.hpp"
#include "platform/crypto.hpp"
#include "workspace/host/remote_debug/transports/accessory_resource_server.hpp"
#include "workspace/host/remote_debug/packages/packages.hpp"
#include "workspace/host/remote_debug/session/device_selection.hpp"
#include "workspace/host/remote_debug/transports/session_helpers.hpp"
#include "workspace/host/remote_debug/session/session_inbox.hpp"
#include "workspace/host/remote_debug/session/transport_queue.hpp"
#include "workspace/host/remote_debug/transports/usb_accessory_transport.hpp"
#include "workspace/host/remote_debug/transports/usb_helper_client.hpp"

namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace rd = workspace::host::remote_debug;
namespace rdc = remote_debug_core;

//! One running link: its queue's sending side, token and end.
struct LinkRun {
  rd::TransportQueueSender outbound;
  std::stop_source cancel;
  std::shared_ptr<rd::SessionInboxCore> inbox = std::make_shared<rd::SessionInboxCore>();
  bool hold = false;
  bool ended = false;
  std::shared_ptr<rd::AccessoryResourceServer> server;
  std::vector<platform::TaskHandle<void>> tasks;
  std::optional<platform::Result<void>> result;
  platform::Latch done;
};

struct LinkHost {
  std::optional<std::string> helper_path;
  std::stop_source host_cancel;
  std::shared_ptr<rd::UsbHelperClient> client;
  rdc::TimingRecorder recorder = rdc::TimingRecorder::new_enabled();
  std::uint64_t generation = 0;
  std::shared_ptr<LinkRun> current;
  std::deque<rd::AppFrame> held;
  //! Data chunks seen, for the message events' chunk numbers.
  std::uint64_t chunks = 0;
  rd::AccessoryCreditHolder const* last_chunk = nullptr;
  // What "serve" set: the session as the resource server sees it.
  bool serving = false;
  std::string origin;
  std::string project_id;
  std::string lease_id;
  std::optional<bj::object> identity;
  std::map<std::string, std::shared_ptr<rd::PackageResource const>> files;
  std::stop_source session_token;
  //! Where the server checks and reads files, as in the daemon.
  platform::BlockingPool* pool = nullptr;
};

using test_tools::write_answer;
using test_tools::write_line;

//! Sends a text to the app on the running link, unsealed.
void link_to_app(std::shared_ptr<LinkRun> const& run, std::string text) {
  if (run && run->outbound.valid()) (void)run->outbound.send_text(std::move(text));
}

asio::awaitable<std::optional<bj::object>> link_ready_identity(std::optional<bj::object> identity) { co_return identity; }

asio::awaitable<std::shared_ptr<rd::PackageResource const>> link_ready_file(
    std::shared_ptr<rd::PackageResource const> file) {
  co_return file;
}

//! What the session does with a resource message: the server first, its
//! code answered when the message has an id.
asio::awaitable<void> link_resource(std::shared_ptr<LinkHost> host, std::shared_ptr<LinkRun> run, std::string const& text) {
  if (!host->serving || !run) co_return;
  auto parsed = platform::json::parse(text);
  if (!parsed || !parsed->is_object()) co_return;
  auto const& message = parsed->as_object();
  auto const* method = message.if_contains("method");
  std::string_view const name = method && method->is_string() ? std::string_view(method->get_string()) : std::string_view();
  bool const resource = name.starts_with("IDE.Resource.") || name.starts_with("IDE.AccessoryResource");
  if (!run->server && !resource) co_return;
  std::string failure;
  if (!run->server) {
    rd::AccessorySessionView view;
    view.transport = "usb";
    view.session_token = host->session_token.get_token();
    view.project_id = host->project_id;
    view.lease_id = host->lease_id;
    view.identity = [host] { return link_ready_identity(host->identity); };
    view.file = [host](std::string file) {
      auto found = host->files.find(file);
      return link_ready_file(found == host->files.end() ? nullptr : found->second);
    };
    view.pool = host->pool;
    auto started = rd::AccessoryResourceServer::start(co_await asio::this_coro::executor, std::move(view), host->origin,
                                                      run->cancel.get_token(), rd::SessionInboxSender(run->inbox),
                                                      run->tasks);
    if (started) {
      run->server = *started;
    } else {
      failure = started.error();
    }
  }
  if (run->server) {
    auto handling = run->server->handle_request(message, host->identity);
    auto outcome = co_await std::move(handling);
    if (!outcome) failure = outcome.error();
  }
  auto const* id = message.if_contains("id");
  if (failure.empty() || id == nullptr || id->is_null()) co_return;
  link_to_app(run, bj::serialize(bj::object{{"jsonrpc", "2.0"}, {"id", *id}, {"error", bj::object{{"code", -32603}, {"message", failure}}}}));
}

//! A message the server sent: to the app as a text, a chunk with its bytes
//! as "data".
void link_relayed(std::shared_ptr<LinkRun> const& run, rd::AppRequest const& request) {
  if (request.token.stop_requested()) return;
  if (auto const* json = std::get_if<rdc::CdpJson>(&request.payload)) return link_to_app(run, json->to_string());
  auto const& chunk = std::get<rd::ResourceChunk>(request.payload);
  link_to_app(run, bj::serialize(rd::jsonrpc_notification(
                       "Client.AccessoryResourceChunk",
                       bj::object{{"stream_id", chunk.stream_id}, {"seq", chunk.seq},
                                  {"data", platform::crypto::base64_encode(chunk.data)}})));
}

//! Handles a message (the resource server first), then lets go of it: its
//! permits and its hold.
asio::awaitable<void> link_release(std::shared_ptr<LinkHost> host, std::shared_ptr<LinkRun> run, rd::AppFrame frame) {
  co_await link_resource(host, run, frame.text);
  auto peer = std::move(frame.peer);
  frame.permits.release();
  if (peer) co_await rd::release_accessory_credit(std::move(peer));
}

//! The session's side of one link: every command out as an event line.
asio::awaitable<void> link_session(std::shared_ptr<LinkHost> host, std::shared_ptr<LinkRun> run) {
  auto inbox = run->inbox;
  for (;;) {
    while (auto command = inbox->pop()) {
      if (auto const* connected = std::get_if<rd::TransportConnected>(&*command)) {
        write_line({{"event", "connected"}, {"generation", connected->attempt}});
      } else if (auto const* ended = std::get_if<rd::TransportDisconnected>(&*command)) {
        write_line({{"event", "disconnected"}, {"generation", ended->generation}, {"reason", ended->reason}});
      } else if (auto* frame = std::get_if<rd::AppFrame>(&*command)) {
        if (frame->peer.get() != host->last_chunk) {
          host->last_chunk = frame->peer.get();
          ++host->chunks;
        }
        write_line({{"event", "message"},
                   {"generation", frame->link_id},
                   {"text", frame->text},
                   {"chunk", host->chunks}});
        if (run->hold) {
          host->held.push_back(std::move(*frame));
        } else {
          co_await link_release(host, run, std::move(*frame));
        }
      } else if (auto const* request = std::get_if<rd::AppRequest>(&*command)) {
        link_relayed(run, *request);
      }
    }
    if (run->done.is_set()) break;
    auto arrived = inbox->arrived.wait();
    auto finished = run->done.wait();
    (void)co_await platform::race(std::move(arrived), std::move(finished));
  }
  if (run->server) co_await run->server->close();
  inbox->close();
  bj::value result = nullptr;
  if (run->result && !*run->result) result = bj::string(run->result->error().code);
  write_line({{"event", "ended"}, {"result", result}});
  run->ended = true;
  if (host->current == run) host->current.reset();
}

bool link_flag(bj::object const& command, std::string_view name) {
  auto const* v = command.if_contains(name);
  return v != nullptr && v->is_bool() && v->get_bool();
}

asio::awaitable<void> link_start(std::shared_ptr<LinkHost> host, bj::value tag, bj::object command) {
  if (host->current) co_return write_answer(tag, std::nullopt, "HOST_BUSY");
  auto const* device = command.if_contains("deviceId");
  std::string const selection = device && device->is_string() ? std::string(device->get_string()) : std::string();
  // Reserved at once: a second start while this one opens is busy too.
  auto run = std::make_shared<LinkRun>();
  host->current = run;
  auto give_up = [&](std::string_view code) {
    host->current.reset();
    write_answer(tag, std::nullopt, code);
  };
  auto starting = host->client->ensure_started(host->helper_path, host->host_cancel.get_token());
  auto helper = co_await std::move(starting);
  if (!helper) co_return give_up(helper.error().code);
  if (!(*helper)->connection || (*helper)->connection->closed()) co_return give_up(rd::kHelperExited);
  auto resolved = rd::resolve_device_selection("usb", selection);
  if (!selection.starts_with("aoa:") || !resolved) co_return give_up("INVALID_AOA_DEVICE_SELECTION");
  auto opening = rd::open_accessory(*helper, *resolved);
  auto opened = co_await std::move(opening);
  if (!opened) co_return give_up(opened.error().code);
  std::uint64_t generation = host->generation + 1;
  if (generation == 0) generation = std::numeric_limits<std::uint64_t>::max();
  host->generation = generation;
  run->hold = link_flag(command, "hold");
  if (link_flag(command, "closedSession")) run->inbox->close();
  auto [sender, receiver] = rd::TransportQueue::make();
  run->outbound = std::move(sender);
  rd::AccessoryLinkInputs inputs;
  inputs.recorder = host->recorder;
  inputs.outbound = std::move(receiver);
  inputs.inbox = rd::SessionInboxSender(run->inbox);
  inputs.cancel = run->cancel.get_token();
  inputs.generation = generation;
  bj::object ok{{"handle", opened->handle}, {"generation", generation}, {"diagnostic", nullptr}};
  if (opened->diagnostic) ok["diagnostic"] = *opened->diagnostic;
  auto const executor = co_await asio::this_coro::executor;
  auto link = std::make_shared<rd::UsbAccessoryLink>(std::move(*opened));
  asio::co_spawn(executor, rd::UsbAccessoryTransport::run(std::move(link), std::move(inputs)),
                 [run](std::exception_ptr, platform::Result<void> result) {
                   run->result = std::move(result);
                   // The session's side of the queue goes with the link.
                   run->outbound = rd::TransportQueueSender();
                   run->done.set();
                 });
  asio::co_spawn(executor, link_session(host, run), asio::detached);
  write_answer(tag, bj::value(std::move(ok)));
}

asio::awaitable<void> link_send(std::shared_ptr<LinkHost> host, bj::value tag, bj::object command) {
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
  // A packet the link never took is dropped with it.
  auto settled = ack->settled.wait();
  auto finished = run->done.wait();
  (void)co_await platform::race(std::move(settled), std::move(finished));
  write_answer(tag, bj::value(bj::object{{"written", ack->result == rd::SendAckResult::success()}}));
}

asio::awaitable<void> link_command(std::shared_ptr<LinkHost> host, bj::object command) {
  bj::value const tag = command.contains("tag") ? command.at("tag") : bj::value();
  auto const* name = command.if_contains("cmd");
  std::string const cmd = name && name->is_string() ? std::string(name->get_string()) : std::string();
  if (cmd == "start") co_return co_await link_start(host, tag, std::move(command));
  if (cmd == "send") co_return co_await link_send(host, tag, std::move(command));
  if (cmd == "handle") {
    auto const* count = command.if_contains("count");
    std::size_t n = count && count->is_int64() && count->get_int64() > 0 ? static_cast<std::size_t>(count->get_int64()) : 0;
    std::size_t handled = 0;
    while (handled < n && !host->held.empty()) {
      auto frame = std::move(host->held.front());
      host->held.pop_front();
      co_await link_release(host, host->current, std::move(frame));
      ++handled;
    }
    co_return write_answer(tag, bj::value(bj::object{{"handled", handled}}));
  }
  if (cmd == "cancel") {
    if (host->current) host->current->cancel.request_stop();
    co_return write_answer(tag, bj::value(nullptr));
  }
  if (cmd == "state") {
    auto const& helper = host->client->current();
    bool const live = helper && helper->connection && !helper->connection->closed();
    bj::array handles;
    bj::array devices;
    if (helper) {
      for (auto h : helper->open_handles) handles.push_back(h);
      for (auto const& d : helper->claimed_devices) devices.push_back(bj::string(d));
    }
    co_return write_answer(tag, bj::value(bj::object{{"helperPid", live ? bj::value(helper->connection->pid()) : bj::value(nullptr)},
                                                    {"openHandles", std::move(handles)},
                                                    {"claimedDevices", std::move(devices)}}));
  }
  if (cmd == "serve") {
    auto text_of = [](bj::object const& o, std::string_view key) {
      auto const* v = o.if_contains(key);
      return v && v->is_string() ? std::string(v->get_string()) : std::string();
    };
    host->origin = text_of(command, "origin");
    host->project_id = text_of(command, "projectId");
    host->lease_id = text_of(command, "leaseId");
    auto const* identity = command.if_contains("identity");
    host->identity = identity && identity->is_object() ? std::optional<bj::object>(identity->get_object()) : std::nullopt;
    host->files.clear();
    if (auto const* files = command.if_contains("files"); files && files->is_object()) {
      for (auto const& [name, value] : files->get_object()) {
        if (!value.is_object()) continue;
        auto const& f = value.get_object();
        auto record = std::make_shared<rd::PackageResource>();
        record->name = std::string(name);
        record->path = text_of(f, "path");
        record->file.sha256 = text_of(f, "sha256");
        auto const* size = f.if_contains("size");
        record->file.size = size && size->is_int64() ? static_cast<std::uint32_t>(size->get_int64()) : 0;
        record->content_type = text_of(f, "contentType");
        if (auto const* grant = f.if_contains("grant"); grant && grant->is_string()) record->grant = text_of(f, "grant");
        host->files[record->name] = record;
      }
    }
    host->serving = true;
    co_return write_answer(tag, bj::value(nullptr));
  }
  if (cmd == "identity") {
    auto const* identity = command.if_contains("identity");
    host->identity = identity && identity->is_object() ? std::optional<bj::object>(identity->get_object()) : std::nullopt;
    co_return write_answer(tag, bj::value(nullptr));
  }
  if (cmd == "revoke") {
    auto const* name = command.if_contains("name");
    if (name && name->is_string()) {
      if (auto found = host->files.find(std::string(name->get_string())); found != host->files.end()) {
        found->second->token.request_stop();
      }
    }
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

asio::awaitable<void> link_read_commands(std::shared_ptr<LinkHost> host, asio::io_context& io) {
  auto reading = test_tools::read_command_lines(
      [&](bj::object command) { asio::co_spawn(io, link_command(host, std::move(command)), asio::detached); });
  co_await std::move(reading);
  // The end of input: the link cancelled, the client dropped.
  if (host->current) host->current->cancel.request_stop();
  host->held.clear();
  host->client.reset();
  std::fflush(stdout);
  ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  auto host = std::make_shared<LinkHost>();
  rd::HelperTimings timings;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string_view(argv[i]) == "--helper-path") host->helper_path = argv[i + 1];
    if (std::string_view(argv[i]) == "--ready-ms") timings.ready = std::chrono::milliseconds(std::atoll(argv[i + 1]));
  }
  asio::io_context io;
  // Joined before the context goes: a finished read posts back there.
  platform::BlockingPool pool(1, "usb-link-host");
  host->pool = &pool;
  host->client = std::make_shared<rd::UsbHelperClient>(io.get_executor(), platform::steady_clock(), timings);
  asio::co_spawn(io, link_read_commands(host, io), asio::detached);
  io.run();
  return 0;
}
