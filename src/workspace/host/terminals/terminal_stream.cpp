// The WebSocket stream of one terminal: output frames cut from the kept
// output from the window's cursor on, keystrokes and size changes back.
//
// The session is two coroutines on the state thread: `read_messages` reads
// the window's messages one at a time and hands each over through an inbox
// of one place (the next is read only once this one was taken), and
// `stream_loop` sends output and waits for the first of new output, a one
// second tick and a message. Waiting for a message takes nothing from the
// inbox: the loop takes what waits there after the wait, whichever woke it,
// so a message that arrives together with output is never dropped. The
// reader always ends before the session returns, as it reads from the
// connection the session owns.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/bounded_channel.hpp"
#include "platform/net/extract.hpp"
#include "platform/net/websocket.hpp"
#include "platform/race.hpp"
#include "workspace/core/registry.hpp"
#include "workspace/host/terminals/terminals_host.hpp"
#include "workspace/host/terminals/terminal_routes.hpp"

namespace workspace::host {

namespace asio = boost::asio;
namespace json = boost::json;
namespace net = platform::net;
using platform::Result;
using protocol::ResourcePhase;

namespace {

//! The window's messages, one at a time; a failed read is the last.
using Inbox = platform::BoundedChannel<Result<net::WebSocketMessage>>;

struct StreamSession {
  std::shared_ptr<TerminalsHost> host;
  std::shared_ptr<core::Terminal> terminal;
  std::shared_ptr<core::WorkspaceState> state;
  std::string terminal_id;
  std::uint64_t generation = 1;
  //! The offset of the next byte to send.
  std::uint64_t cursor = 0;
};

enum class Ending {
  //! Close frame without status, then the end.
  close_frame,
  //! The connection simply ends.
  drop,
};

std::string frame_text(json::object const& frame) { return json::serialize(frame); }

asio::awaitable<void> read_messages(net::WebSocket* ws, std::shared_ptr<Inbox> inbox,
                                    std::shared_ptr<platform::Latch> done) {
  struct Done {
    std::shared_ptr<platform::Latch> latch;
    ~Done() { latch->set(); }
  } const finished{done};
  for (;;) {
    while (!inbox->sendable()) co_await inbox->changed.wait();
    if (inbox->receiver_closed) co_return;
    auto message = co_await ws->read();
    bool const ended = !message.has_value();
    if (!inbox->try_push(message)) co_return;
    if (ended) {
      inbox->close_sender();
      co_return;
    }
  }
}

//! Stores the size asked for: the pseudo-terminal's (errors ignored) and the
//! terminal's own; sizes outside 1..500 change nothing.
void apply_resize(core::Terminal& terminal, std::uint16_t rows, std::uint16_t cols) {
  if (!core::terminal_size_valid(rows, cols)) return;
  {
    std::lock_guard master_lock(terminal.master_mutex);
    if (terminal.master) (void)platform::process::resize_pty(terminal.master.get(), {rows, cols});
  }
  std::lock_guard info_lock(terminal.info_mutex);
  terminal.info.rows = rows;
  terminal.info.cols = cols;
}

// The racers of step 8 look again once they run (a race starts its racers
// a moment later): what came in between ends the wait at once.

//! Ends once the output notifier was raised after `seen` raises.
asio::awaitable<void> output_after(std::shared_ptr<core::Terminal> terminal, std::uint64_t seen) {
  while (terminal->wakes == seen) co_await terminal->output_notifier.wait();
}

//! Ends once a message waits in the inbox or none can come any more.
asio::awaitable<void> message_waiting(std::shared_ptr<Inbox> inbox) {
  while (!inbox->receivable()) co_await inbox->changed.wait();
}

asio::awaitable<Ending> stream_loop(net::WebSocket& ws, StreamSession& s, std::shared_ptr<Inbox> inbox) {
  auto& terminal = *s.terminal;
  // 1. The ready frame.
  json::object ready;
  ready["cursor"] = s.cursor;
  ready["generation"] = s.generation;
  ready["terminalId"] = s.terminal_id;
  ready["type"] = "ready";
  auto const ready_text = frame_text(ready);
  auto const sent1 = co_await ws.write(ready_text, net::MessageKind::text);
  if (!sent1) co_return Ending::drop;
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    // 2.
    if (s.host->shutting_down) co_return Ending::close_frame;
    // 3-4. Wake-ups counted from here on are not missed.
    std::uint64_t const wakes_seen = terminal.wakes;
    core::OutputSlice slice;
    bool ended = false;
    {
      std::lock_guard output_lock(terminal.output_mutex);
      slice = terminal.output.read_from(s.cursor, core::kTerminalPageBytes);
      ended = terminal.output_ended.load();
    }
    // 5.
    if (s.cursor < slice.start) {
      s.cursor = slice.start;
      json::object truncated;
      truncated["cursor"] = s.cursor;
      truncated["type"] = "truncated";
      auto const text = frame_text(truncated);
      auto const sent2 = co_await ws.write(text, net::MessageKind::text);
      if (!sent2) co_return Ending::drop;
    }
    // 6.
    if (!slice.bytes.empty()) {
      s.cursor += slice.bytes.size();
      auto const sent3 = co_await ws.write(slice.bytes, net::MessageKind::binary);
      if (!sent3) co_return Ending::drop;
      continue;
    }
    // 7. Ended output read under the same lock as `total`: nothing follows.
    if (terminal.phase() == ResourcePhase::stopped && ended && s.cursor >= slice.total) {
      json::object exit;
      exit["cursor"] = s.cursor;
      exit["phase"] = "stopped";
      exit["type"] = "exit";
      auto const text = frame_text(exit);
      auto const sent4 = co_await ws.write(text, net::MessageKind::text);
      if (!sent4) co_return Ending::drop;
      co_return Ending::close_frame;
    }
    if (terminal.wakes != wakes_seen) continue;
    // 8. The first of: new output, a one second tick, a message.
    if (!inbox->receivable()) {
      asio::steady_timer tick(executor);
      tick.expires_after(std::chrono::seconds(1));
      auto woke = output_after(s.terminal, wakes_seen);
      auto ticked = platform::timer_done(tick);
      auto arrived = message_waiting(inbox);
      (void)co_await platform::race(std::move(woke), std::move(ticked), std::move(arrived));
    }
    auto taken = inbox->try_pop();
    if (!taken) {
      if (inbox->sender_closed) co_return Ending::drop;
      continue;
    }
    auto message = std::move(*taken);
    // 9.
    if (s.state->is_mutating()) co_return Ending::close_frame;
    if (!message) co_return Ending::drop;
    std::string bytes;
    if (message->kind == net::MessageKind::text) {
      auto decoded = core::decode_stream_input(message->data);
      if (!decoded) co_return Ending::close_frame;
      if (decoded->kind == core::StreamInput::Kind::resize) {
        // 10.
        apply_resize(terminal, decoded->rows, decoded->cols);
        continue;
      }
      bytes = std::move(decoded->data);
    } else {
      bytes = std::move(message->data);
    }
    // 11. Written before the next message is read, so input keeps its order.
    if (terminal.phase() != ResourcePhase::ready) co_return Ending::drop;
    bool const written = co_await write_terminal_bytes(s.terminal, std::move(bytes));
    if (!written) co_return Ending::drop;
  }
}

asio::awaitable<void> run_terminal_stream(net::WebSocket& ws, StreamSession session) {
  auto executor = co_await asio::this_coro::executor;
  auto inbox = std::make_shared<Inbox>(1);
  auto reader_done = std::make_shared<platform::Latch>();
  asio::cancellation_signal stop_reader;
  asio::co_spawn(executor, read_messages(&ws, inbox, reader_done),
                 asio::bind_cancellation_slot(stop_reader.slot(), asio::detached));
  Ending ending = Ending::drop;
  try {
    ending = co_await stream_loop(ws, session, inbox);
  } catch (std::exception const&) {
    ending = Ending::drop;  // the connection was cancelled (the server stops)
  }
  inbox->close();
  if (ending == Ending::close_frame) {
    // The pending read takes the window's answering close frame and ends.
    try {
      (void)co_await ws.close_without_status();
    } catch (std::exception const&) {
      // Cancelled meanwhile (the server stops): the reader is stopped below.
    }
  }
  // The reader borrows the socket and `stop_reader` from this frame: it
  // ends first, also when the server's stop cancelled this session, whose
  // cancellation would otherwise make the wait throw at once.
  if (!reader_done->is_set()) {
    stop_reader.emit(asio::cancellation_type::terminal);
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await reader_done->wait();
  }
}

}  // namespace

net::Response accept_terminal_stream(std::shared_ptr<TerminalsHost> host, std::string terminal_id,
                                     TerminalCursorQuery query, net::Request const& request) {
  if (auto refusal = net::check_websocket_upgrade(request)) return std::move(*refusal);
  // 1-3.
  auto terminal = find_terminal(*host, terminal_id, query.generation);
  if (!terminal) return net::json_response(terminal.error().status, protocol::error_body(terminal.error()));
  auto state = host->workspaces->get_or_create((*terminal)->info_copy().project_id);
  std::uint64_t total = 0;
  {
    std::lock_guard output_lock((*terminal)->output_mutex);
    total = (*terminal)->output.total();
  }
  if (query.cursor > total) {
    auto const error = protocol::error_for_code("invalid_cursor");
    return net::json_response(error.status, protocol::error_body(error));
  }
  // 4. Messages over 32,768 bytes fail the read; the session sends its own
  // close frames (without status) and none in the other endings.
  net::WebSocketSettings settings;
  settings.max_message_bytes = core::kTerminalInputMax;
  settings.close_frames = false;
  // One output frame goes out whole instead of in 4 KiB pieces.
  settings.write_buffer_bytes = 2 * core::kTerminalPageBytes;
  StreamSession session{host, *terminal, std::move(state), std::move(terminal_id), query.generation, query.cursor};
  return net::websocket_response(std::move(settings), [session = std::move(session)](net::WebSocket& ws) {
    return run_terminal_stream(ws, session);
  });
}

}  // namespace workspace::host
