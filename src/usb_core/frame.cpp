#include "usb_core/frame.hpp"

#include <algorithm>
#include <cstring>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include "platform/json.hpp"

namespace usb_core {

namespace {

namespace bj = boost::json;

constexpr std::array<std::string_view, kOperationCount> kOperationNames = {
    "candidates", "devices", "mux",   "validateIosPairing", "accessories", "location", "repair",
    "open",       "read",    "write", "close",              "credit",      "shutdown",
};

constexpr std::array<std::string_view, 5> kRequestMembers = {"id", "operation", "handle", "deviceId", "credits"};

std::uint32_t read_be32(std::uint8_t const* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

void write_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

std::unexpected<platform::Error> invalid_request(std::string details) {
  return platform::fail("USB_REQUEST_INVALID", 400, std::move(details));
}

// A non-negative JSON integer; doubles (even 1.0) and negatives are refused.
std::optional<std::uint64_t> as_unsigned(bj::value const& v) {
  if (v.is_uint64()) return v.get_uint64();
  if (v.is_int64() && v.get_int64() >= 0) return static_cast<std::uint64_t>(v.get_int64());
  return std::nullopt;
}

std::optional<HelperOperation> decode_operation(bj::value const& v) {
  if (auto const* s = v.if_string()) return operation_from_name(std::string_view(*s));
  // Alternative shape: {"devices": null}.
  if (auto const* o = v.if_object()) {
    if (o->size() != 1 || !o->begin()->value().is_null()) return std::nullopt;
    return operation_from_name(std::string_view(o->begin()->key()));
  }
  return std::nullopt;
}

// Applies one member (by its index in kRequestMembers) to the request.
platform::Result<void> apply_member(std::size_t index, bj::value const& v, Request& request, bool& has_operation) {
  switch (index) {
    case 0: {
      auto id = as_unsigned(v);
      if (!id) return invalid_request("id must be an unsigned integer");
      request.id = *id;
      return {};
    }
    case 1: {
      auto op = decode_operation(v);
      if (!op) return invalid_request("unknown operation");
      request.operation = *op;
      has_operation = true;
      return {};
    }
    case 2: {
      if (v.is_null()) return {};
      auto handle = as_unsigned(v);
      if (!handle) return invalid_request("handle must be an unsigned integer or null");
      request.handle = *handle;
      return {};
    }
    case 3: {
      if (v.is_null()) return {};
      auto const* s = v.if_string();
      if (s == nullptr) return invalid_request("deviceId must be a string or null");
      request.device_id = std::string(*s);
      return {};
    }
    default: {
      if (v.is_null()) return {};
      auto credits = as_unsigned(v);
      if (!credits || *credits > 255) return invalid_request("credits must be 0..255 or null");
      request.credits = static_cast<std::uint8_t>(*credits);
      return {};
    }
  }
}

}  // namespace

std::string_view operation_name(HelperOperation operation) {
  return kOperationNames[static_cast<std::size_t>(operation)];
}

std::optional<HelperOperation> operation_from_name(std::string_view name) {
  auto it = std::find(kOperationNames.begin(), kOperationNames.end(), name);
  if (it == kOperationNames.end()) return std::nullopt;
  return static_cast<HelperOperation>(it - kOperationNames.begin());
}

std::array<std::uint8_t, kFramePrefixSize> encode_prefix(std::uint32_t header_length, std::uint32_t body_length) {
  std::array<std::uint8_t, kFramePrefixSize> out{};
  std::memcpy(out.data(), kFrameMagic.data(), 4);
  write_be32(out.data() + 4, kFrameVersion);
  write_be32(out.data() + 8, header_length);
  write_be32(out.data() + 12, body_length);
  return out;
}

platform::Result<FramePrefix> decode_prefix(std::span<std::uint8_t const, kFramePrefixSize> bytes,
                                            Direction direction) {
  auto bad = [](std::string details) { return platform::fail("USB_FRAME_INVALID", 400, std::move(details)); };
  if (std::memcmp(bytes.data(), kFrameMagic.data(), 4) != 0) return bad("bad magic");
  if (read_be32(bytes.data() + 4) != kFrameVersion) return bad("unsupported version");
  FramePrefix prefix{read_be32(bytes.data() + 8), read_be32(bytes.data() + 12)};
  std::size_t const max_header = direction == Direction::request ? kMaxRequestHeader : kMaxMessageHeader;
  if (prefix.header_length < 1 || prefix.header_length > max_header) return bad("header length out of range");
  if (prefix.body_length > kMaxBody) return bad("body length out of range");
  return prefix;
}

platform::Result<Request> decode_request(std::string_view header) {
  auto parsed = platform::json::parse(header);
  if (!parsed) return invalid_request(parsed.error().message);
  Request request;
  bool has_operation = false;
  if (auto const* list = parsed->if_array()) {
    if (list->size() != kRequestMembers.size()) return invalid_request("list form needs exactly five values");
    for (std::size_t i = 0; i < kRequestMembers.size(); ++i) {
      if (auto applied = apply_member(i, (*list)[i], request, has_operation); !applied) {
        return platform::fail(applied.error());
      }
    }
  } else if (auto const* object = parsed->if_object()) {
    // parse() already refused repeated members.
    for (auto const& member : *object) {
      auto it = std::find(kRequestMembers.begin(), kRequestMembers.end(), std::string_view(member.key()));
      if (it == kRequestMembers.end()) return invalid_request("unknown member " + std::string(member.key()));
      auto applied = apply_member(static_cast<std::size_t>(it - kRequestMembers.begin()), member.value(), request,
                                  has_operation);
      if (!applied) return platform::fail(applied.error());
    }
  } else {
    return invalid_request("header must be an object");
  }
  if (!has_operation) return invalid_request("operation is required");
  return request;
}

bool request_may_carry_body(HelperOperation operation) { return operation == HelperOperation::write; }

std::string encode_request_header(Request const& request) {
  bj::object o;
  o["id"] = request.id;
  o["operation"] = operation_name(request.operation);
  o["handle"] = request.handle ? bj::value(*request.handle) : bj::value(nullptr);
  o["deviceId"] = request.device_id ? bj::value(*request.device_id) : bj::value(nullptr);
  o["credits"] = request.credits ? bj::value(std::uint64_t{*request.credits}) : bj::value(nullptr);
  return platform::json::write(o);
}

platform::Result<std::string> encode_request_frame(Request const& request, std::string_view body) {
  auto bad = [](std::string details) { return platform::fail("USB_HELPER_INVALID_FRAME", 400, std::move(details)); };
  if (!body.empty() && !request_may_carry_body(request.operation)) return bad("only write carries a body");
  if (body.size() > kMaxBody) return bad("body too large");
  std::string header = encode_request_header(request);
  if (header.empty() || header.size() > kMaxRequestHeader) return bad("header too large");
  auto prefix = encode_prefix(static_cast<std::uint32_t>(header.size()), static_cast<std::uint32_t>(body.size()));
  std::string frame;
  frame.reserve(kFramePrefixSize + header.size() + body.size());
  frame.append(reinterpret_cast<char const*>(prefix.data()), prefix.size());
  frame.append(header);
  frame.append(body);
  return frame;
}

std::string encode_message_header(HelperMessage const& message) {
  bj::object o;
  o["type"] = message.type;
  if (message.id) o["id"] = *message.id;
  if (message.handle) o["handle"] = *message.handle;
  if (message.result) o["result"] = *message.result;
  if (message.error) o["error"] = *message.error;
  if (message.diagnostic) o["diagnostic"] = *message.diagnostic;
  if (message.protocol) o["protocol"] = *message.protocol;
  return platform::json::write(o);
}

platform::Result<Incoming> decode_incoming(std::string_view header, std::string body) {
  auto bad = [](std::string details) {
    return platform::fail("USB_HELPER_PROTOCOL_FAILED", 502, std::move(details));
  };
  auto parsed = platform::json::parse(header);
  if (!parsed) return bad(parsed.error().message);
  auto const* object = parsed->if_object();
  if (object == nullptr) return bad("message header must be an object");
  Incoming in;
  bool has_type = false;
  for (auto const& member : *object) {
    std::string_view key = member.key();
    bj::value const& v = member.value();
    if (key == "type") {
      if (!v.is_string()) return bad("type must be a string");
      in.message.type = std::string(v.get_string());
      has_type = true;
    } else if (key == "id" || key == "handle") {
      auto n = as_unsigned(v);
      if (!n) return bad(std::string(key) + " must be an unsigned integer");
      (key == "id" ? in.message.id : in.message.handle) = *n;
    } else if (key == "result") {
      in.message.result = v;
    } else if (key == "error" || key == "diagnostic") {
      if (!v.is_string()) return bad(std::string(key) + " must be a string");
      (key == "error" ? in.message.error : in.message.diagnostic) = std::string(v.get_string());
    } else if (key == "protocol") {
      auto n = as_unsigned(v);
      if (!n || *n > 0xFFFFFFFFu) return bad("protocol must be an unsigned 32-bit integer");
      in.message.protocol = static_cast<std::uint32_t>(*n);
    }
    // Other members are skipped: a newer helper may add some.
  }
  if (!has_type) return bad("type is required");
  if (!body.empty() && in.message.type != "data") return bad("only data frames carry a body");
  if (body.empty() && in.message.type == "data") return bad("a data frame carries 1 byte or more");
  if (body.size() > kMaxBody) return bad("body too large");
  in.body = std::move(body);
  return in;
}

}  // namespace usb_core
