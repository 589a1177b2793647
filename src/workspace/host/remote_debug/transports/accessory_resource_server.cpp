#include "workspace/host/remote_debug/transports/accessory_resource_server.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <utility>

#include "platform/crypto.hpp"
#include "platform/fs.hpp"
#include "platform/race.hpp"
#include "remote_debug_core/cdp_json.hpp"

namespace workspace::host::remote_debug {

namespace asio = boost::asio;
namespace bj = boost::json;
using Outcome = AccessoryResourceServer::Outcome;

namespace {

constexpr std::string_view kIdentityMembers[] = {"vizudavore_v", "session_generation", "client_id",
                                                 "miniapp_id",   "instance_id",        "operation_id"};
constexpr std::uint64_t kLargestExact = 9'007'199'254'740'991;

Outcome code(std::string_view c) { return std::unexpected(std::string(c)); }

//! An integral JSON number of 0 or more.
std::optional<std::uint64_t> whole_number(bj::value const* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64()) {
    if (v->get_int64() < 0) return std::nullopt;
    return static_cast<std::uint64_t>(v->get_int64());
  }
  if (v->is_double()) {
    double const d = v->get_double();
    if (!(d >= 0) || d != std::floor(d) || d > 1.8e19) return std::nullopt;
    return static_cast<std::uint64_t>(d);
  }
  return std::nullopt;
}

std::optional<std::string_view> text(bj::object const& o, std::string_view key) {
  auto const* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_string());
}

bool identity_text(bj::object const& o, std::string_view key) {
  auto t = text(o, key);
  return t && !t->empty() && t->size() <= 256;
}

bool same_member(bj::value const* a, bj::value const* b) {
  if (a == nullptr || b == nullptr) return false;
  if (a->is_string() || b->is_string()) return a->is_string() && b->is_string() && a->get_string() == b->get_string();
  auto x = whole_number(a);
  auto y = whole_number(b);
  return x && y && *x == *y;
}

bool same_identity(bj::object const& a, bj::object const& b) {
  for (auto key : kIdentityMembers) {
    if (!same_member(a.if_contains(key), b.if_contains(key))) return false;
  }
  return true;
}

//! The six members, copied in their order.
bj::object identity_members(bj::object const& identity) {
  bj::object out;
  for (auto key : kIdentityMembers) out[key] = identity.at(key);
  return out;
}

//! Reads `count` bytes at `offset` of the file: none when it is not what the
//! record says or is shorter.
struct FileRead {
  std::string path;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  std::size_t count = 0;
  std::optional<std::string> operator()() const {
    auto file = AccessoryFile::open(path, size);
    if (!file) return std::nullopt;
    return file->read(offset, count);
  }
};

//! Whether the served file, its final link not followed, is the regular
//! file of the record's size.
struct FileLooksServed {
  std::string path;
  std::uint64_t size = 0;
  bool operator()() const {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == size;
  }
};

asio::awaitable<void> wait_token(std::shared_ptr<std::stop_source> token) { co_await wait_stopped(token->get_token()); }

asio::awaitable<void> join_quietly(platform::TaskHandle<void> task) { (void)co_await task.join(); }

bool valid_origin(std::string_view origin) {
  std::string_view rest;
  if (origin.starts_with("http://127.0.0.1:")) {
    rest = origin.substr(17);
  } else if (origin.starts_with("https://127.0.0.1:")) {
    rest = origin.substr(18);
  } else {
    return false;
  }
  if (rest.empty() || rest.size() > 5 || rest.front() == '0') return false;
  unsigned port = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), port);
  return ec == std::errc{} && end == rest.data() + rest.size() && port >= 1 && port <= 65535;
}

//! The relay: queued messages to the session, until the server token fires.
asio::awaitable<void> relay_outbound(std::shared_ptr<SessionInboxCore> outbound, std::stop_token server,
                                     SessionInboxSender session) {
  for (;;) {
    while (outbound->items.empty()) {
      if (server.stop_requested() || outbound->closed) co_return;
      auto arrived = outbound->arrived.wait();
      auto stopped = wait_stopped(server);
      (void)co_await platform::race(std::move(arrived), std::move(stopped));
    }
    if (server.stop_requested()) co_return;
    auto item = outbound->pop();
    if (!item) continue;
    // Never a wait for room in the session's inbox: the session drains it
    // only between the requests it hands the server, and a request's
    // answer waits for room in this queue. With the inbox full (the app's
    // own frames fill it) and this queue full, each would wait for the
    // other until the session stopped. What goes past the inbox's limit
    // stays small: one answer per request the session handed over, and at
    // most two messages per push stream before the app acknowledges.
    if (!session.send_past_limit(std::move(*item))) co_return;
  }
}

}  // namespace

std::shared_ptr<AccessoryFile> AccessoryFile::open(std::string const& path, std::uint64_t size) {
  auto opened = platform::fs::open_regular(path, O_NOFOLLOW);
  if (!opened || static_cast<std::uint64_t>(opened->st.st_size) != size) return nullptr;
  return std::make_shared<AccessoryFile>(std::move(opened->fd));
}

std::optional<std::string> AccessoryFile::read(std::uint64_t offset, std::size_t count) const {
  std::string bytes(count, '\0');
  std::size_t got = 0;
  while (got < count) {
    ssize_t const n = ::pread(fd_.get(), bytes.data() + got, count - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  return bytes;
}

bj::object jsonrpc_notification(std::string_view method, bj::object params) {
  bj::object out;
  out["jsonrpc"] = "2.0";
  out["method"] = method;
  out["params"] = std::move(params);
  return out;
}

bj::object jsonrpc_result(bj::value id, bj::object result) {
  bj::object out;
  out["jsonrpc"] = "2.0";
  out["id"] = std::move(id);
  out["result"] = std::move(result);
  return out;
}

bool accessory_identity_valid(bj::object const& identity) {
  if (whole_number(identity.if_contains("vizudavore_v")) != std::optional<std::uint64_t>(2)) return false;
  auto generation = whole_number(identity.if_contains("session_generation"));
  if (!generation || *generation < 1 || *generation > kLargestExact) return false;
  if (whole_number(identity.if_contains("client_id")) != std::optional<std::uint64_t>(1)) return false;
  return identity_text(identity, "miniapp_id") && identity_text(identity, "instance_id") &&
         identity_text(identity, "operation_id");
}

// ---- the server ------------------------------------------------------------------------

AccessoryResourceServer::AccessoryResourceServer(asio::any_io_executor executor, AccessorySessionView view,
                                                 AccessoryServerTimings timings)
    : executor_(std::move(executor)),
      view_(std::move(view)),
      timings_(timings),
      outbound_(std::make_shared<SessionInboxCore>()) {
  outbound_->capacity = kAccessoryOutboundLimit;
}

std::expected<std::shared_ptr<AccessoryResourceServer>, std::string> AccessoryResourceServer::start(
    asio::any_io_executor executor, AccessorySessionView view, std::string_view origin, std::stop_token parent,
    SessionInboxSender session, std::vector<platform::TaskHandle<void>>& tasks, AccessoryServerTimings timings) {
  if (!valid_origin(origin)) return std::unexpected(std::string(kAoaUnavailable));
  if (view.transport != "usb" || view.session_token.stop_requested() || parent.stop_requested()) {
    return std::unexpected(std::string(kAoaRevoked));
  }
  auto server = std::make_shared<AccessoryResourceServer>(executor, std::move(view), timings);
  // The server token follows the session runtime's.
  server->parent_link_ = std::make_unique<std::stop_callback<std::function<void()>>>(
      parent, std::function<void()>([token = server->token_]() mutable { token.request_stop(); }));
  tasks.push_back(platform::TaskHandle<void>::spawn(
      executor, relay_outbound(server->outbound_, server->token_.get_token(), std::move(session))));
  return server;
}

bool AccessoryResourceServer::revoked() const {
  return closed_flag_ || token_.stop_requested() || view_.session_token.stop_requested();
}

void AccessoryResourceServer::sweep_closed() {
  auto const now = view_.clock->now();
  std::erase_if(closed_, [now](auto const& entry) { return entry.second <= now; });
}

void AccessoryResourceServer::remember_closed_stream(std::string const& id) {
  sweep_closed();
  std::erase_if(closed_, [&id](auto const& entry) { return entry.first == id; });
  closed_.emplace_back(id, view_.clock->now() + timings_.closed_memory);
  while (closed_.size() > kAccessoryClosedKept) closed_.pop_front();
}

void AccessoryResourceServer::sweep_pulls() {
  auto const now = view_.clock->now();
  for (auto at = pulls_.begin(); at != pulls_.end();) {
    if (at->second.idle_deadline <= now || at->second.absolute_deadline <= now) {
      at->second.token->request_stop();
      at = pulls_.erase(at);
    } else {
      ++at;
    }
  }
}

asio::awaitable<std::optional<std::string_view>> AccessoryResourceServer::check_served_file(
    std::shared_ptr<PackageResource const> file) const {
  if (file->token.stop_requested() || file->file.size > kAccessoryLargestFile) co_return kAoaRevoked;
  auto const& digest = file->file.sha256;
  bool const hex = digest.size() == 64 && std::all_of(digest.begin(), digest.end(), [](char c) {
                     return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                   });
  if (!hex) co_return kAoaRevoked;
  // The metadata read is file-system work too: on the pool, raced against
  // the tokens so that a stuck file system never holds the session.
  std::optional<bool> looks_served;
  FileLooksServed const probe{file->path, file->file.size};
  auto probing = platform::result_into(run_accessory_file_job(view_.pool, probe), looks_served);
  auto server_stopped = wait_stopped(token_.get_token());
  auto session_stopped = wait_stopped(view_.session_token);
  auto const winner = co_await platform::race(std::move(probing), std::move(server_stopped), std::move(session_stopped));
  if (winner != 0) co_return kAoaRevoked;
  if (!looks_served || !*looks_served) co_return kAoaUnavailable;
  co_return std::nullopt;
}

asio::awaitable<std::optional<bj::object>> AccessoryResourceServer::current_identity() const {
  if (!view_.identity || revoked()) co_return std::nullopt;
  std::optional<std::optional<bj::object>> read;
  auto reading = platform::result_into(view_.identity(), read);
  auto server_stopped = wait_stopped(token_.get_token());
  auto session_stopped = wait_stopped(view_.session_token);
  auto const winner = co_await platform::race(std::move(reading), std::move(server_stopped), std::move(session_stopped));
  if (winner != 0 || !read) co_return std::nullopt;
  co_return std::move(*read);
}

asio::awaitable<std::shared_ptr<PackageResource const>> AccessoryResourceServer::current_file(std::string name) const {
  if (!view_.file || revoked()) co_return nullptr;
  std::optional<std::shared_ptr<PackageResource const>> read;
  auto reading = platform::result_into(view_.file(std::move(name)), read);
  auto server_stopped = wait_stopped(token_.get_token());
  auto session_stopped = wait_stopped(view_.session_token);
  auto const winner = co_await platform::race(std::move(reading), std::move(server_stopped), std::move(session_stopped));
  if (winner != 0 || !read) co_return nullptr;
  co_return std::move(*read);
}

std::optional<std::string_view> AccessoryResourceServer::check_still_granted(
    std::shared_ptr<PackageResource const> const& file, std::string_view credential,
    std::shared_ptr<PackageResource const> const& current) const {
  if (revoked() || file->token.stop_requested()) return kAoaRevoked;
  // Compared in constant time here too: an early exit leaks a grant's prefix.
  if (!file->grant || !platform::crypto::constant_time_equal(*file->grant, credential)) return kAoaRevoked;
  // The same record, not an equal one: a replaced file table revokes.
  if (current.get() != file.get()) return kAoaRevoked;
  return std::nullopt;
}

asio::awaitable<std::optional<std::string_view>> AccessoryResourceServer::check_still_granted_now(
    std::shared_ptr<PackageResource const> file, std::string credential) const {
  auto listing = current_file(file->name);
  auto const current = co_await std::move(listing);
  co_return check_still_granted(file, credential, current);
}

std::expected<bj::object, std::string> AccessoryResourceServer::check_identity(
    bj::object const& params, std::optional<bj::object> const& passed, std::optional<bj::object> const& current) const {
  if (!passed || !accessory_identity_valid(*passed)) return std::unexpected(std::string(kAoaIdentity));
  for (auto key : kIdentityMembers) {
    if (!same_member(params.if_contains(key), passed->if_contains(key))) return std::unexpected(std::string(kAoaIdentity));
  }
  if (!current || !same_identity(*current, *passed)) return std::unexpected(std::string(kAoaRevoked));
  // A view made without the project information's id names the project by its workspace id.
  std::string_view const miniapp_id = view_.miniapp_id.empty() ? std::string_view(view_.project_id) : view_.miniapp_id;
  if (text(*passed, "miniapp_id") != std::optional<std::string_view>(miniapp_id)) {
    return std::unexpected(std::string(kAoaRevoked));
  }
  return identity_members(*passed);
}

asio::awaitable<std::expected<std::shared_ptr<PackageResource const>, std::string>>
AccessoryResourceServer::check_credential(std::string name, std::string credential) const {
  // 43 URL-safe characters of 32 bytes that encode back to themselves.
  namespace crypto = platform::crypto;
  if (credential.size() != 43) co_return std::unexpected(std::string(kAoaInvalidRequest));
  auto decoded = crypto::base64_decode(credential, crypto::kBase64UrlNoPad);
  if (!decoded || decoded->size() != 32 || crypto::base64_encode(*decoded, crypto::kBase64UrlNoPad) != credential) {
    co_return std::unexpected(std::string(kAoaInvalidRequest));
  }
  auto listing = current_file(std::move(name));
  auto file = co_await std::move(listing);
  if (!file) co_return std::unexpected(std::string(revoked() ? kAoaRevoked : kAoaUnavailable));
  if (auto refused = check_still_granted(file, credential, file)) co_return std::unexpected(std::string(*refused));
  co_return file;
}

void AccessoryResourceServer::compact_tasks() {
  if (tasks_.size() <= 32) return;
  std::erase_if(tasks_, [](auto const& task) { return task.finished(); });
}

asio::awaitable<std::optional<std::string>> AccessoryResourceServer::answer(bj::object const& message,
                                                                            bj::object result,
                                                                            bj::object const& identity) {
  auto const* id = message.if_contains("id");
  if (id == nullptr) co_return std::string(kAoaInvalidRequest);
  auto const out = jsonrpc_result(*id, std::move(result));
  // A place first, then the checks, so nothing is queued for a session
  // that went away while the answer waited.
  auto place = co_await reserve_answer_place();
  if (!place) co_return std::move(place.error());
  if (revoked()) co_return std::string(kAoaRevoked);
  if (!*place) co_return std::string(kAoaClosed);
  auto current = co_await current_identity();
  if (!current || !same_identity(*current, identity)) co_return std::string(kAoaRevoked);
  auto parsed = remote_debug_core::CdpJson::parse(bj::serialize(out));
  if (!parsed) co_return std::string(kAoaInvalidRequest);
  if (!(*place)->send(AppRequest{token_.get_token(), std::move(*parsed)})) co_return std::string(kAoaClosed);
  co_return std::nullopt;
}

asio::awaitable<std::expected<std::optional<InboxReservation>, std::string>>
AccessoryResourceServer::reserve_answer_place() {
  std::optional<std::optional<InboxReservation>> place;
  SessionInboxSender const queue(outbound_);
  auto reserving = platform::result_into(queue.reserve(), place);
  auto server_stopped = wait_stopped(token_.get_token());
  auto session_stopped = wait_stopped(view_.session_token);
  auto const winner =
      co_await platform::race(std::move(reserving), std::move(server_stopped), std::move(session_stopped));
  if (winner == 1) co_return std::unexpected(std::string(kAoaClosed));
  if (winner == 2) co_return std::unexpected(std::string(kAoaRevoked));
  if (!place) co_return std::optional<InboxReservation>{};
  co_return std::move(*place);
}

asio::awaitable<Outcome> AccessoryResourceServer::handle_request(bj::object message, std::optional<bj::object> identity) {
  // 1.
  std::string_view method;
  if (auto m = text(message, "method")) method = *m;
  bool const pull = method == "IDE.Resource.Open" || method == "IDE.Resource.Read" || method == "IDE.Resource.Close";
  bool const push = method == "IDE.AccessoryResourceOpen" || method == "IDE.AccessoryResourceAck" ||
                    method == "IDE.AccessoryResourceCancel";
  if (!pull && !push) co_return false;
  // 2.
  if (revoked()) co_return code(kAoaRevoked);
  // 3.
  auto const* params_value = message.if_contains("params");
  if (params_value == nullptr || !params_value->is_object()) co_return code(kAoaInvalidRequest);
  bj::object const params = params_value->get_object();
  // 4.
  if (pull) {
    auto id = text(message, "id");
    if (!id || id->empty() || id->size() > 128) co_return code(kAoaInvalidRequest);
  }
  if (method == "IDE.Resource.Open") co_return co_await open_pull(message, params, identity);
  if (method == "IDE.Resource.Read") co_return co_await read_pull(message, params, identity);
  if (method == "IDE.Resource.Close") co_return co_await close_pull(message, params, identity);
  if (method == "IDE.AccessoryResourceOpen") co_return co_await open_push(message, params);
  if (method == "IDE.AccessoryResourceAck") co_return co_await ack_push(params);
  co_return co_await cancel_push(params);
}

// ---- pull streams -----------------------------------------------------------------------

asio::awaitable<Outcome> AccessoryResourceServer::open_pull(bj::object const& message, bj::object const& params,
                                                            std::optional<bj::object> const& passed) {
  auto const now_identity = co_await current_identity();
  auto identity = check_identity(params, passed, now_identity);
  if (!identity) co_return code(identity.error());
  auto resource = text(params, "resource");
  if (!resource || (*resource != "code" && *resource != "functional" && *resource != "lang")) {
    co_return code(kAoaInvalidRequest);
  }
  std::string const name = *resource == "lang" ? std::string("lang.json") : std::string(*resource);
  auto capability = text(params, "capability");
  if (!capability) co_return code(kAoaInvalidRequest);
  std::string const credential(*capability);
  auto crediting = check_credential(name, credential);
  auto file = co_await std::move(crediting);
  if (!file) co_return code(file.error());
  auto checking = check_served_file(*file);
  if (auto refused = co_await std::move(checking)) co_return code(*refused);
  // The identity and the grant again: either may have gone while the file
  // check waited on the pool.
  auto const identity_after = co_await current_identity();
  auto again = check_identity(params, passed, identity_after);
  if (!again) co_return code(again.error());
  auto regranting = check_still_granted_now(*file, credential);
  if (auto refused = co_await std::move(regranting)) co_return code(*refused);
  {
    auto held = co_await tables_.lock();
    sweep_pulls();
    if (pulls_.size() + pushes_.size() >= kAccessoryStreamLimit) co_return code(kAoaBusy);
  }
  std::string const id = platform::crypto::uuid_v4();
  auto token = std::make_shared<std::stop_source>();
  compact_tasks();
  auto const now = view_.clock->now();
  {
    auto held = co_await tables_.lock();
    pulls_.emplace(id, PullStream{credential, *file, *identity, now + timings_.pull_idle, now + timings_.pull_absolute,
                                  token, 0});
  }
  start_watchdog(id);
  bj::object result = *identity;
  result["stream_id"] = id;
  result["size"] = (*file)->file.size;
  result["sha256"] = (*file)->file.sha256;
  result["content_type"] = (*file)->content_type;
  auto failed = co_await answer(message, std::move(result), *identity);
  if (failed) {
    auto held = co_await tables_.lock();
    if (auto found = pulls_.find(id); found != pulls_.end()) {
      found->second.token->request_stop();
      pulls_.erase(found);
    }
    co_return code(*failed);
  }
  co_return true;
}

asio::awaitable<Outcome> AccessoryResourceServer::read_pull(bj::object const& message, bj::object const& params,
                                                            std::optional<bj::object> const& passed) {
  auto const now_identity = co_await current_identity();
  auto identity = check_identity(params, passed, now_identity);
  if (!identity) co_return code(identity.error());
  auto stream_id = text(params, "stream_id");
  if (!stream_id) co_return code(kAoaUnknownStream);
  auto offset = whole_number(params.if_contains("offset"));
  if (!offset) co_return code(kAoaInvalidOffset);
  auto max_bytes = whole_number(params.if_contains("max_bytes"));
  if (!max_bytes || *max_bytes < 1 || *max_bytes > kAccessoryChunk) co_return code(kAoaInvalidOffset);
  bj::object result;
  {
    // Held until the result is built: reads of one session never overlap.
    auto held = co_await tables_.lock();
    auto found = pulls_.find(std::string(*stream_id));
    if (found == pulls_.end()) co_return code(kAoaUnknownStream);
    auto& entry = found->second;
    if (!same_identity(entry.identity, *identity) || *offset != entry.position) co_return code(kAoaInvalidOffset);
    auto const now = view_.clock->now();
    if (now >= entry.idle_deadline || now >= entry.absolute_deadline) {
      entry.token->request_stop();
      co_return code(kAoaRevoked);
    }
    // The entry stays in place while the tables' lock is held.
    auto const entry_token = entry.token;
    auto const file = entry.file;
    auto const credential = entry.credential;
    auto listing = current_file(file->name);
    auto const listed = co_await std::move(listing);
    if (auto refused = check_still_granted(file, credential, listed)) co_return code(*refused);
    std::uint64_t const size = file->file.size;
    std::size_t const count = static_cast<std::size_t>(std::min<std::uint64_t>(*max_bytes, size - std::min(size, *offset)));
    // Reads of at most 64 KiB still go to the pool: a slow disk or a stuck
    // file system must not hold the state thread.
    std::optional<std::optional<std::string>> read;
    FileRead const job{file->path, size, *offset, count};
    auto reading = platform::result_into(run_accessory_file_job(view_.pool, job), read);
    auto entry_stopped = wait_token(entry_token);
    auto server_stopped = wait_stopped(token_.get_token());
    auto const winner = co_await platform::race(std::move(reading), std::move(entry_stopped), std::move(server_stopped));
    if (winner != 0) co_return code(kAoaRevoked);
    // An empty read still proves the file is what was opened.
    if (!read || !*read) co_return code(kAoaUnavailable);
    std::string bytes = std::move(**read);
    auto listing_after = current_file(file->name);
    auto const listed_after = co_await std::move(listing_after);
    auto const identity_after = co_await current_identity();
    found = pulls_.find(std::string(*stream_id));
    if (found == pulls_.end()) co_return code(kAoaRevoked);
    auto& still = found->second;
    if (auto refused = check_still_granted(still.file, still.credential, listed_after)) co_return code(*refused);
    if (!same_identity(still.identity, *identity) || view_.session_token.stop_requested() ||
        still.token->stop_requested()) {
      co_return code(kAoaRevoked);
    }
    auto again = check_identity(params, passed, identity_after);
    if (!again) co_return code(again.error());
    still.position += count;
    still.idle_deadline = view_.clock->now() + timings_.pull_idle;
    result = *identity;
    result["stream_id"] = *stream_id;
    result["offset"] = *offset;
    result["data"] = platform::crypto::base64_encode(bytes);
    result["eof"] = still.position == size;
  }
  auto failed = co_await answer(message, std::move(result), *identity);
  if (failed) co_return code(*failed);
  co_return true;
}

asio::awaitable<Outcome> AccessoryResourceServer::close_pull(bj::object const& message, bj::object const& params,
                                                             std::optional<bj::object> const& passed) {
  auto const now_identity = co_await current_identity();
  auto identity = check_identity(params, passed, now_identity);
  if (!identity) co_return code(identity.error());
  auto stream_id = text(params, "stream_id");
  if (!stream_id) co_return code(kAoaUnknownStream);
  std::optional<PullStream> removed;
  {
    auto held = co_await tables_.lock();
    auto found = pulls_.find(std::string(*stream_id));
    if (found == pulls_.end()) co_return code(kAoaUnknownStream);
    removed = std::move(found->second);
    pulls_.erase(found);
  }
  if (!same_identity(removed->identity, *identity)) co_return code(kAoaUnknownStream);
  removed->token->request_stop();
  auto listing = current_file(removed->file->name);
  auto const listed = co_await std::move(listing);
  if (auto refused = check_still_granted(removed->file, removed->credential, listed)) co_return code(*refused);
  bj::object result = *identity;
  result["closed"] = true;
  auto failed = co_await answer(message, std::move(result), *identity);
  if (failed) co_return code(*failed);
  co_return true;
}

namespace {

asio::awaitable<void> pull_watchdog(std::shared_ptr<AccessoryResourceServer> server, std::string id) {
  for (;;) {
    platform::Clock::time_point deadline;
    std::shared_ptr<std::stop_source> token;
    {
      auto held = co_await server->tables_.lock();
      auto found = server->pulls_.find(id);
      if (found == server->pulls_.end()) co_return;
      deadline = std::min(found->second.idle_deadline, found->second.absolute_deadline);
      token = found->second.token;
    }
    auto server_stopped = wait_stopped(server->token_.get_token());
    auto stream_stopped = wait_token(token);
    auto due = server->view_.clock->wait_until(deadline);
    auto const winner = co_await platform::race(std::move(server_stopped), std::move(stream_stopped), std::move(due));
    if (winner != 2) co_return;
    auto held = co_await server->tables_.lock();
    auto found = server->pulls_.find(id);
    if (found == server->pulls_.end()) co_return;
    auto const now = server->view_.clock->now();
    if (found->second.idle_deadline > now && found->second.absolute_deadline > now) continue;
    found->second.token->request_stop();
    server->pulls_.erase(found);
    co_return;
  }
}

}  // namespace

void AccessoryResourceServer::start_watchdog(std::string const& id) {
  tasks_.push_back(platform::TaskHandle<void>::spawn(executor_, pull_watchdog(shared_from_this(), id)));
}

// ---- push streams: admission, acknowledgement, cancel ------------------------------------

asio::awaitable<Outcome> AccessoryResourceServer::open_push(bj::object const& message, bj::object const& params) {
  // 1.
  for (auto const& member : params) {
    auto const key = member.key();
    if (key != "stream_id" && key != "path" && key != "capability" && key != "grant") co_return code(kPushFields);
  }
  // 2.
  compact_tasks();
  // 3.
  auto stream_id = text(params, "stream_id");
  bool const hex_id = stream_id && stream_id->size() == 32 && std::all_of(stream_id->begin(), stream_id->end(), [](char c) {
                        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                      });
  if (!hex_id) co_return code(kPushId);
  std::string const id(*stream_id);
  // 4.
  auto path = text(params, "path");
  if (!path) co_return code(kPushOpen);
  std::string const lan_prefix = "/" + view_.project_id + "/remote-debug/resources/" + view_.lease_id + "/";
  std::string_view name;
  if (path->starts_with(lan_prefix)) {
    name = path->substr(lan_prefix.size());
  } else if (path->starts_with("/")) {
    name = path->substr(1);
  }
  if (name != "code" && name != "functional" && name != "lang.json") co_return code(kPushOpen);
  // 5.
  auto capability = text(params, "capability");
  auto grant = text(params, "grant");
  if ((!capability && !grant) || (capability && grant && *capability != *grant)) co_return code(kPushCredential);
  std::string const credential(capability ? *capability : *grant);
  // 6.
  auto request_id = text(message, "id");
  bool const id_ok = request_id && !request_id->empty() && request_id->size() <= 128 &&
                     std::all_of(request_id->begin(), request_id->end(), [](char c) {
                       return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                              c == '-';
                     });
  if (!id_ok) co_return code(kPushOpen);
  // 7.
  auto crediting = check_credential(std::string(name), credential);
  auto file = co_await std::move(crediting);
  if (!file) co_return code(file.error());
  auto checking = check_served_file(*file);
  if (auto refused = co_await std::move(checking)) co_return code(*refused);
  // The grant again: it may have gone while the file check waited on the pool.
  auto regranting = check_still_granted_now(*file, credential);
  if (auto refused = co_await std::move(regranting)) co_return code(*refused);
  // 8-11.
  std::shared_ptr<std::stop_source> token;
  {
    auto held = co_await tables_.lock();
    sweep_closed();
    sweep_pulls();
    bool const reused = pushes_.contains(id) ||
                        std::any_of(closed_.begin(), closed_.end(), [&id](auto const& entry) { return entry.first == id; });
    if (reused) co_return code(kPushReusedId);
    if (pulls_.size() + pushes_.size() < kAccessoryStreamLimit) {
      token = std::make_shared<std::stop_source>();
      pushes_.emplace(id, PushStream{std::nullopt, 0, view_.clock->now() + timings_.push_deadline, token});
    } else {
      remember_closed_stream(id);
    }
  }
  if (!token) {
    // Over capacity: answered, not an error; the id is not for reuse.
    auto const out =
        jsonrpc_result(*message.if_contains("id"), bj::object{{"stream_id", id}, {"error", "RESOURCE_LIMIT"}});
    auto place = co_await reserve_answer_place();
    if (!place) co_return code(place.error());
    auto parsed = remote_debug_core::CdpJson::parse(bj::serialize(out));
    if (!*place || !parsed || !(*place)->send(AppRequest{token_.get_token(), std::move(*parsed)})) {
      co_return code(kAoaClosed);
    }
    co_return true;
  }
  // Every stream token follows the server's.
  auto link = std::make_shared<std::stop_callback<std::function<void()>>>(
      token_.get_token(), std::function<void()>([token] { token->request_stop(); }));
  auto task = AccessoryResourceStream::run(shared_from_this(), id, *message.if_contains("id"), *file, token);
  tasks_.push_back(platform::TaskHandle<void>::spawn(
      executor_, [](asio::awaitable<void> body, std::shared_ptr<void> keep) -> asio::awaitable<void> {
        co_await std::move(body);
        keep.reset();
      }(std::move(task), std::move(link))));
  co_return true;
}

asio::awaitable<Outcome> AccessoryResourceServer::ack_push(bj::object const& params) {
  for (auto const& member : params) {
    auto const key = member.key();
    if (key != "stream_id" && key != "seq" && key != "bytes") co_return code(kPushFields);
  }
  auto stream_id = text(params, "stream_id");
  if (!stream_id) co_return code(kPushUnknownStream);
  auto seq = whole_number(params.if_contains("seq"));
  auto bytes = whole_number(params.if_contains("bytes"));
  if (!seq || !bytes || *bytes > kAccessoryChunk) co_return code(kPushAck);
  auto held = co_await tables_.lock();
  auto found = pushes_.find(std::string(*stream_id));
  if (found == pushes_.end()) co_return code(kPushUnknownStream);
  auto& slot = found->second.ack;
  if (!slot || slot->seq != *seq || slot->bytes != *bytes) co_return code(kPushAck);
  auto signal = std::move(slot->signal);
  slot.reset();
  signal->set();
  co_return true;
}

asio::awaitable<Outcome> AccessoryResourceServer::cancel_push(bj::object const& params) {
  for (auto const& member : params) {
    if (member.key() != "stream_id") co_return code(kPushFields);
  }
  auto stream_id = text(params, "stream_id");
  if (!stream_id) co_return code(kPushUnknownStream);
  std::string const id(*stream_id);
  auto held = co_await tables_.lock();
  if (auto found = pushes_.find(id); found != pushes_.end()) {
    found->second.token->request_stop();
    co_return true;
  }
  sweep_closed();
  if (std::any_of(closed_.begin(), closed_.end(), [&id](auto const& entry) { return entry.first == id; })) co_return true;
  co_return code(kPushUnknownStream);
}

// ---- close ------------------------------------------------------------------------------

asio::awaitable<void> AccessoryResourceServer::close() {
  auto self = shared_from_this();
  closed_flag_ = true;
  token_.request_stop();
  {
    auto held = co_await tables_.lock();
    for (auto& [id, push] : pushes_) push.token->request_stop();
    for (auto& [id, pull] : pulls_) pull.token->request_stop();
    pulls_.clear();
  }
  // Each started task gets a bounded wait: every wait of theirs races the
  // cancelled tokens, but one stuck in a file read must not hold the stop.
  auto tasks = std::move(tasks_);
  tasks_.clear();
  for (auto& task : tasks) {
    if (task.finished()) continue;
    auto joined = join_quietly(task);
    auto limit = view_.clock->wait_for(timings_.task_join);
    (void)co_await platform::race(std::move(joined), std::move(limit));
  }
  auto held = co_await tables_.lock();
  pushes_.clear();
  closed_.clear();
  pulls_.clear();
  outbound_->close();
}

}  // namespace workspace::host::remote_debug
