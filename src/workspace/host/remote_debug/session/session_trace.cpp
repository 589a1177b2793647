#include "workspace/host/remote_debug/session/session_trace.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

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

//! The index of a listed member, or none.
std::optional<std::uint8_t> listed_member(std::string_view name) {
  auto const at = std::find(kAllowedMembers.begin(), kAllowedMembers.end(), name);
  if (at == kAllowedMembers.end()) return std::nullopt;
  return static_cast<std::uint8_t>(at - kAllowedMembers.begin());
}

//! The four members every record carries, in the order they are added.
constexpr std::array<std::uint8_t, 4> kFixedMembers = {22, 0, 1, 21};  // backend, protocol, sessionTrace, monotonicMs
static_assert(kAllowedMembers[22] == "backend" && kAllowedMembers[0] == "protocol" &&
              kAllowedMembers[1] == "sessionTrace" && kAllowedMembers[21] == "monotonicMs");

bool is_fixed_member(std::uint8_t member) {
  return std::find(kFixedMembers.begin(), kFixedMembers.end(), member) != kFixedMembers.end();
}

}  // namespace

bool is_safe_trace_text(std::string_view text) {
  if (text.empty() || text.size() > kMaxSafeTextLength) return false;
  for (char c : text) {
    bool const ok = is_alnum(c) || c == '.' || c == '_' || c == '-' || c == ':' || c == '[' || c == ']' || c == ' ';
    if (!ok) return false;
  }
  // Each alphanumeric piece, compared lower-cased without a copy.
  auto refused = [](std::string_view piece) {
    for (auto const word : kRefusedWords) {
      if (word.size() != piece.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < word.size() && same; ++i) {
        same = std::tolower(static_cast<unsigned char>(piece[i])) == static_cast<unsigned char>(word[i]);
      }
      if (same) return true;
    }
    return false;
  };
  std::size_t begin = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && is_alnum(text[i])) continue;
    if (refused(text.substr(begin, i - begin))) return false;
    begin = i + 1;
  }
  return true;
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
  auto const elapsed = std::chrono::steady_clock::now() - start_;
  auto const ms = elapsed.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  bool const queued = queue_ && queue_->accepts();
  std::lock_guard lock(ring_lock_);
  // The slot to fill: a new one until the ring is full, then the oldest.
  if (ring_.size() < kTraceRingCapacity) {
    ring_next_ = ring_.size();
    ring_.emplace_back();
  }
  Slot& slot = ring_[ring_next_];
  ring_next_ = (ring_next_ + 1) % kTraceRingCapacity;
  slot.timestamp = now_millis();
  slot.monotonic_ms = static_cast<std::uint64_t>(ms);
  slot.event.assign(event);
  slot.protocol.assign(protocol_);
  slot.field_count = 0;
  auto next_field = [&slot]() -> Field& {
    if (slot.field_count == slot.fields.size()) slot.fields.emplace_back();
    return slot.fields[slot.field_count++];
  };
  // 2. Only listed members with plain values; a fixed member keeps its
  // place and takes the fixed value.
  if (auto const* object = payload.if_object()) {
    for (auto const& member : *object) {
      auto const index = listed_member(member.key());
      if (!index) continue;
      auto const& v = member.value();
      bool const plain = v.is_bool() || v.is_number() || (v.is_string() && is_safe_trace_text(v.get_string()));
      if (!plain) continue;
      Field& field = next_field();
      field.member = *index;
      if (is_fixed_member(*index)) {
        field.kind = Field::Kind::fixed;
      } else if (v.is_bool()) {
        field.kind = Field::Kind::boolean;
        field.boolean = v.get_bool();
      } else if (v.is_int64()) {
        field.kind = Field::Kind::int64;
        field.int64 = v.get_int64();
      } else if (v.is_uint64()) {
        field.kind = Field::Kind::uint64;
        field.uint64 = v.get_uint64();
      } else if (v.is_double()) {
        field.kind = Field::Kind::real;
        field.real = v.get_double();
      } else {
        field.kind = Field::Kind::text;
        field.text.assign(v.get_string());
      }
    }
  }
  // 3. The four fixed fields, after the others when the payload had none.
  std::size_t const listed = slot.field_count;
  for (auto const fixed : kFixedMembers) {
    bool present = false;
    for (std::size_t i = 0; i < listed && !present; ++i) present = slot.fields[i].member == fixed;
    if (present) continue;
    Field& field = next_field();
    field.member = fixed;
    field.kind = Field::Kind::fixed;
  }
  // 4-6. The queue never blocks, and a full or unread one costs the record,
  // counted (built only when taken).
  if (queued) {
    // The process id is read once: a call per record would be a system call.
    static std::int64_t const pid = ::getpid();
    (void)queue_->try_push(bj::object{{"pid", pid}, {"source", "Timing"}, {"event", event}, {"fields", build_fields(slot)}});
  } else if (dropped_) {
    ++*dropped_;
  }
}

bj::object SessionTrace::build_fields(Slot const& slot) const {
  bj::object fields;
  fields.reserve(slot.field_count);
  for (std::size_t i = 0; i < slot.field_count; ++i) {
    Field const& field = slot.fields[i];
    std::string_view const name = kAllowedMembers[field.member];
    switch (field.kind) {
      case Field::Kind::boolean: fields.emplace(name, field.boolean); break;
      case Field::Kind::int64: fields.emplace(name, field.int64); break;
      case Field::Kind::uint64: fields.emplace(name, field.uint64); break;
      case Field::Kind::real: fields.emplace(name, field.real); break;
      case Field::Kind::text: fields.emplace(name, field.text); break;
      case Field::Kind::fixed:
        if (name == "backend") fields.emplace(name, kTraceBackend);
        if (name == "protocol") fields.emplace(name, slot.protocol);
        if (name == "sessionTrace") fields.emplace(name, session_trace_);
        if (name == "monotonicMs") fields.emplace(name, slot.monotonic_ms);
        break;
    }
  }
  return fields;
}

bj::value SessionTrace::build_record(Slot const& slot) const {
  return bj::object{{"timestamp", slot.timestamp},
                    {"scope", "protocol"},
                    {"message", slot.event},
                    {"fields", build_fields(slot)}};
}

bool SessionTrace::set_label(std::string_view label) {
  if (!is_safe_trace_text(label)) return false;
  protocol_ = std::string(label);
  return true;
}

std::deque<bj::value> SessionTrace::ring() const {
  std::lock_guard lock(ring_lock_);
  std::deque<bj::value> out;
  // Until the ring is full its oldest record is the first slot.
  std::size_t const oldest = ring_.size() < kTraceRingCapacity ? 0 : ring_next_;
  for (std::size_t i = 0; i < ring_.size(); ++i) out.push_back(build_record(ring_[(oldest + i) % ring_.size()]));
  return out;
}

}  // namespace workspace::host::remote_debug
