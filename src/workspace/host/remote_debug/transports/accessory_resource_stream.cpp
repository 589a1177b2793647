// One push stream of the accessory resource server: the open answered, the
// file sent in chunks of 65536 bytes, one unacknowledged at a time, and the
// end with the SHA-256 of the bytes sent; after a failure the app is told
// with a cancel notification (unless it cancelled itself or the session is
// going away). Every wait races the stream's, the server's and the
// session's tokens.
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/crypto.hpp"
#include "platform/race.hpp"
#include "remote_debug_core/cdp_json.hpp"
#include "workspace/host/remote_debug/transports/accessory_resource_server.hpp"

namespace workspace::host::remote_debug {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

constexpr std::string_view kStreamCancelled = "ACCESSORY_RESOURCE_CANCELLED";
constexpr std::string_view kStreamTimeout = "ACCESSORY_RESOURCE_TIMEOUT";
constexpr std::string_view kStreamAckTimeout = "ACCESSORY_RESOURCE_ACK_TIMEOUT";
constexpr std::string_view kStreamSendTimeout = "ACCESSORY_RESOURCE_SEND_TIMEOUT";
constexpr std::string_view kStreamClosed = "ACCESSORY_RESOURCE_CLOSED";
constexpr std::string_view kStreamUnavailable = "ACCESSORY_RESOURCE_UNAVAILABLE";
constexpr std::string_view kStreamLength = "ACCESSORY_RESOURCE_LENGTH";
constexpr std::string_view kStreamHash = "ACCESSORY_RESOURCE_HASH";
constexpr std::string_view kStreamAck = "ACCESSORY_RESOURCE_ACK";

struct ChunkRead {
  std::shared_ptr<AccessoryFile> file;
  std::uint64_t offset = 0;
  std::size_t count = 0;
  std::optional<std::string> operator()() const { return file->read(offset, count); }
};

struct OpenFile {
  std::string path;
  std::uint64_t size = 0;
  std::shared_ptr<AccessoryFile> operator()() const { return AccessoryFile::open(path, size); }
};

//! Ends when any of the stream's, the server's or the session's tokens fires.
asio::awaitable<void> any_fired(std::shared_ptr<AccessoryResourceServer> server,
                                std::shared_ptr<std::stop_source> stream) {
  auto a = wait_stopped(stream->get_token());
  auto b = wait_stopped(server->token_.get_token());
  auto c = wait_stopped(server->view_.session_token);
  (void)co_await platform::race(std::move(a), std::move(b), std::move(c));
}

asio::awaitable<void> latch_set(std::shared_ptr<platform::Latch> latch) { co_await latch->wait(); }

//! Turns a queued message into what the relay forwards.
std::optional<AppRequest> as_request(AccessoryResourceServer const& server, AccessoryOutbound message) {
  if (message.message) {
    auto parsed = remote_debug_core::CdpJson::parse(bj::serialize(*message.message));
    if (!parsed) return std::nullopt;
    return AppRequest{server.token_.get_token(), std::move(*parsed)};
  }
  return AppRequest{server.token_.get_token(),
                    ResourceChunk{std::move(message.stream_id), message.seq, std::move(message.data)}};
}

//! Queues without a deadline, raced only against the tokens (the
//! file-unusable answer).
asio::awaitable<std::optional<std::string>> queue_untimed(std::shared_ptr<AccessoryResourceServer> server,
                                                          AccessoryOutbound message,
                                                          std::shared_ptr<std::stop_source> stream) {
  std::optional<std::optional<InboxReservation>> place;
  SessionInboxSender const queue(server->outbound_);
  auto reserving = platform::result_into(queue.reserve(), place);
  auto fired = any_fired(server, stream);
  auto const winner = co_await platform::race(std::move(reserving), std::move(fired));
  if (winner != 0) co_return std::string(kStreamCancelled);
  auto request = as_request(*server, std::move(message));
  if (!place || !*place || !request || !(*place)->send(std::move(*request))) co_return std::string(kStreamClosed);
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<std::optional<std::string>> send_stream_message(std::shared_ptr<AccessoryResourceServer> server,
                                                                AccessoryOutbound message,
                                                                platform::Clock::time_point deadline,
                                                                std::shared_ptr<std::stop_source> stream_token) {
  if (stream_token->stop_requested() || server->token_.stop_requested()) co_return std::string(kStreamCancelled);
  if (server->view_.clock->now() >= deadline) co_return std::string(kStreamSendTimeout);
  std::optional<std::optional<InboxReservation>> place;
  SessionInboxSender const queue(server->outbound_);
  auto reserving = platform::result_into(queue.reserve(), place);
  auto stream_stopped = wait_stopped(stream_token->get_token());
  auto server_stopped = wait_stopped(server->token_.get_token());
  auto due = server->view_.clock->wait_until(deadline);
  auto const winner =
      co_await platform::race(std::move(reserving), std::move(stream_stopped), std::move(server_stopped), std::move(due));
  if (winner == 1 || winner == 2) co_return std::string(kStreamCancelled);
  if (winner == 3) co_return std::string(kStreamSendTimeout);
  auto request = as_request(*server, std::move(message));
  if (!place || !*place || !request || !(*place)->send(std::move(*request))) co_return std::string(kStreamClosed);
  co_return std::nullopt;
}

namespace {

bool any_token_fired(AccessoryResourceServer const& server, PackageResource const& file, std::stop_source const& stream) {
  return server.view_.session_token.stop_requested() || file.token.stop_requested() || stream.stop_requested() ||
         server.token_.stop_requested();
}

//! The stream's steps up to its end; gives its failure code, or none.
asio::awaitable<std::optional<std::string>> push_steps(std::shared_ptr<AccessoryResourceServer> server,
                                                       std::string const& id, bj::value const& request_id,
                                                       std::shared_ptr<PackageResource const> const& file,
                                                       std::shared_ptr<std::stop_source> const& token) {
  auto const& clock = server->view_.clock;
  // Start 1.
  platform::Clock::time_point deadline;
  {
    auto held = co_await server->tables_.lock();
    auto found = server->pushes_.find(id);
    if (found == server->pushes_.end()) co_return std::string(kStreamCancelled);
    deadline = found->second.deadline;
  }
  // 2.
  if (any_token_fired(*server, *file, *token)) co_return std::string(kStreamCancelled);
  // 3. A file that is no longer what was served: answered, no failure.
  auto unusable_check = server->check_served_file(file);
  if (co_await std::move(unusable_check)) {
    AccessoryOutbound unusable;
    unusable.message = jsonrpc_result(request_id, bj::object{{"stream_id", id}, {"error", "RESOURCE_UNAVAILABLE"}});
    auto queued = co_await queue_untimed(server, std::move(unusable), token);
    if (queued && *queued == kStreamClosed) co_return queued;
    co_return std::nullopt;
  }
  std::uint64_t const size = file->file.size;
  // 4.
  AccessoryOutbound opened;
  opened.message = jsonrpc_result(request_id, bj::object{{"stream_id", id},
                                                          {"status", 200},
                                                          {"length", size},
                                                          {"sha256", file->file.sha256},
                                                          {"content_type", file->content_type}});
  if (auto failed = co_await send_stream_message(server, std::move(opened), deadline, token)) co_return failed;
  // 5.
  OpenFile const opening{file->path, size};
  auto handle = co_await run_accessory_file_job(server->view_.pool, opening);
  if (!handle) co_return std::string(kStreamUnavailable);
  // 6.
  std::uint64_t seq = 0;
  std::uint64_t sent = 0;
  platform::crypto::Sha256 digest;
  for (;;) {
    // 1-2.
    {
      auto held = co_await server->tables_.lock();
      auto found = server->pushes_.find(id);
      if (found == server->pushes_.end()) co_return std::string(kStreamCancelled);
      found->second.next_seq = seq;
    }
    auto const now = clock->now();
    if (now >= deadline) co_return std::string(kStreamTimeout);
    if (any_token_fired(*server, *file, *token)) co_return std::string(kStreamCancelled);
    // 3.
    if (sent == size) break;
    if (sent > size) co_return std::string(kStreamHash);
    // 4.
    std::size_t const length = static_cast<std::size_t>(std::min<std::uint64_t>(size - sent, kAccessoryChunk));
    auto const step_limit = std::min<platform::Clock::duration>(deadline - now, server->timings_.ack_wait);
    // 5.
    std::optional<std::optional<std::string>> read;
    ChunkRead const job{handle, sent, length};
    auto reading = platform::result_into(run_accessory_file_job(server->view_.pool, job), read);
    auto fired = any_fired(server, token);
    if (co_await platform::race(std::move(reading), std::move(fired)) != 0) co_return std::string(kStreamCancelled);
    if (!read || !*read) co_return std::string(kStreamLength);
    // 6.
    sent += length;
    digest.update(**read);
    // 7.
    auto signal = std::make_shared<platform::Latch>();
    {
      auto held = co_await server->tables_.lock();
      auto found = server->pushes_.find(id);
      if (found == server->pushes_.end()) co_return std::string(kStreamCancelled);
      if (found->second.next_seq != seq || found->second.ack) co_return std::string(kStreamAck);
      found->second.ack = AccessoryResourceServer::AckSlot{seq, length, signal};
    }
    // 8.
    AccessoryOutbound chunk;
    chunk.stream_id = id;
    chunk.seq = seq;
    chunk.data = std::move(**read);
    if (auto failed = co_await send_stream_message(server, std::move(chunk), deadline, token)) co_return failed;
    // 9.
    auto acknowledged = latch_set(signal);
    auto stopped = any_fired(server, token);
    auto limit = clock->wait_for(step_limit);
    auto const winner = co_await platform::race(std::move(acknowledged), std::move(stopped), std::move(limit));
    if (winner == 1) co_return std::string(kStreamCancelled);
    if (winner == 2) co_return std::string(kStreamAckTimeout);
    ++seq;
  }
  // Ending.
  auto const hex = digest.finish_hex();
  if (hex != file->file.sha256) co_return std::string(kStreamHash);
  AccessoryOutbound end;
  end.message = jsonrpc_notification("Client.AccessoryResourceEnd",
                                     bj::object{{"stream_id", id}, {"bytes", sent}, {"sha256", hex}});
  co_return co_await send_stream_message(server, std::move(end), deadline, token);
}

}  // namespace

asio::awaitable<void> AccessoryResourceStream::run(std::shared_ptr<AccessoryResourceServer> server,
                                                   std::string stream_id, bj::value request_id,
                                                   std::shared_ptr<PackageResource const> file,
                                                   std::shared_ptr<std::stop_source> stream_token) {
  auto stepping = push_steps(server, stream_id, request_id, file, stream_token);
  auto failure = co_await std::move(stepping);
  // Finishing 1: the app hears of a failure, unless it cancelled itself or
  // the session is going away.
  if (failure && !stream_token->stop_requested() && !server->view_.session_token.stop_requested() &&
      !server->token_.stop_requested()) {
    AccessoryOutbound cancel;
    cancel.message = jsonrpc_notification("Client.AccessoryResourceCancel", bj::object{{"stream_id", stream_id}});
    std::optional<std::optional<InboxReservation>> place;
    SessionInboxSender const queue(server->outbound_);
    auto reserving = platform::result_into(queue.reserve(), place);
    auto fired = any_fired(server, stream_token);
    auto limit = server->view_.clock->wait_for(server->timings_.cancel_notice_wait);
    auto const winner = co_await platform::race(std::move(reserving), std::move(fired), std::move(limit));
    if (winner == 0 && place && *place) {
      if (auto request = as_request(*server, std::move(cancel))) (void)(*place)->send(std::move(*request));
    }
  }
  // 2.
  auto held = co_await server->tables_.lock();
  if (auto found = server->pushes_.find(stream_id); found != server->pushes_.end()) {
    if (found->second.ack) found->second.ack->signal->set();
    server->pushes_.erase(found);
  }
  server->remember_closed_stream(stream_id);
}

}  // namespace workspace::host::remote_debug
