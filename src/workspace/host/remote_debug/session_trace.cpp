#include "workspace/host/remote_debug/session_trace.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>

#include <boost/json/object.hpp>

namespace workspace::host::remote_debug {

namespace bj = boost::json;

namespace {

constexpr std::array<std::string_view, 40> kAllowedMembers = {
    "protocol",    "sessionTrace", "frontendId",   "wireId",      "originalId",   "method",     "target",
    "sessionId",   "generation",   "connectionGeneration",        "reason",       "attempt",    "pending",
    "queued",      "elapsedMs",    "timeoutMs",    "sent",        "hasRoot",      "errorCode",  "phase",
    "transport",   "monotonicMs",  "backend",      "contexts",    "consoleCount", "droppedRecords",
    "diagnosticId", "requestId",   "stageAtUs",    "durationUs",  "queueWaitUs",  "packetId",   "parts",
    "bytes",       "direction",    "success",      "clockDomain", "inclusive",    "rpcId",      "frameCount",
};

constexpr std::array<std::string_view, 10> kRefusedWords = {
    "bearer", "token", "secret", "password", "authorization", "cookie", "payload", "params", "body", "expression",
};

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool allowed_member(std::string_view name) {
  return std::find(kAllowedMembers.begin(), kAllowedMembers.end(), name) != kAllowedMembers.end();
}

}  // namespace

bool is_safe_trace_text(std::string_view text) {
  if (text.empty() || text.size() > kMaxSafeTextLength) return false;
  for (char c : text) {
    bool const ok = is_alnum(c) || c == '.' || c == '_' || c == '-' || c == ':' || c == '[' || c == ']' || c == ' ';
    if (!ok) return false;
  }
  std::string piece;
  auto refused = [&] {
    return std::find(kRefusedWords.begin(), kRefusedWords.end(), piece) != kRefusedWords.end();
  };
  for (char c : text) {
    if (is_alnum(c)) {
      piece.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
      continue;
    }
    if (refused()) return false;
    piece.clear();
  }
  return !refused();
}

std::uint64_t now_millis() {
  auto const since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

bool TraceQueue::try_push(bj::value record) {
  if (!consumer_alive || records.size() >= capacity) return false;
  records.push_back(std::move(record));
  return true;
}

SessionTrace::SessionTrace(std::string protocol, std::string session_trace,
                           std::chrono::steady_clock::time_point start, std::shared_ptr<TraceQueue> queue,
                           std::shared_ptr<std::uint64_t> dropped)
    : protocol_(std::move(protocol)),
      session_trace_(std::move(session_trace)),
      start_(start),
      queue_(std::move(queue)),
      dropped_(std::move(dropped)) {}

void SessionTrace::record(std::string_view event, bj::value payload) {
  // 1. Names that are no plain identifier are not kept at all.
  if (!is_safe_trace_text(event)) return;
  // 2. Only listed members with plain values.
  bj::object fields;
  if (auto const* object = payload.if_object()) {
    for (auto const& member : *object) {
      if (!allowed_member(member.key())) continue;
      auto const& v = member.value();
      bool const plain = v.is_bool() || v.is_number() || (v.is_string() && is_safe_trace_text(v.get_string()));
      if (plain) fields[member.key()] = v;
    }
  }
  // 3. The four fixed fields.
  auto const elapsed = std::chrono::steady_clock::now() - start_;
  auto const ms = elapsed.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  fields["backend"] = kTraceBackend;
  fields["protocol"] = protocol_;
  fields["sessionTrace"] = session_trace_;
  fields["monotonicMs"] = static_cast<std::uint64_t>(ms);
  // 4-6. The ring keeps the newest records; the queue never blocks, and a
  // full or unread one costs the record, counted (built only when taken).
  bool const queued = queue_ && queue_->accepts();
  bj::object record{{"timestamp", now_millis()}, {"scope", "protocol"}, {"message", event}, {"fields", nullptr}};
  if (queued) {
    // The process id is read once: a call per record would be a system call.
    static std::int64_t const pid = ::getpid();
    record["fields"] = fields;
    (void)queue_->try_push(bj::object{{"pid", pid}, {"source", "Timing"}, {"event", event}, {"fields", std::move(fields)}});
  } else {
    record["fields"] = std::move(fields);
    if (dropped_) ++*dropped_;
  }
  {
    std::lock_guard lock(ring_lock_);
    ring_.push_back(std::move(record));
    while (ring_.size() > kTraceRingCapacity) ring_.pop_front();
  }
}

bool SessionTrace::set_label(std::string_view label) {
  if (!is_safe_trace_text(label)) return false;
  protocol_ = std::string(label);
  return true;
}

std::deque<bj::value> SessionTrace::ring() const {
  std::lock_guard lock(ring_lock_);
  return ring_;
}

}  // namespace workspace::host::remote_debug
