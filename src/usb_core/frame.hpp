// The USB helper's wire format, shared by the helper and the workspace
// daemon that drives it. Both directions carry the same frame: 16 bytes
// ("USBH", version 1, JSON header length, body length, all big-endian), the
// JSON header, then a raw body. Requests go daemon -> helper, messages
// helper -> daemon; each direction has its own limits and its own rule for
// which frames may carry a body. Nothing here does I/O: the reader and writer
// threads of either side feed bytes in and take bytes out.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "platform/error.hpp"

namespace usb_core {

inline constexpr std::array<char, 4> kFrameMagic = {'U', 'S', 'B', 'H'};
inline constexpr std::uint32_t kFrameVersion = 1;
inline constexpr std::size_t kFramePrefixSize = 16;
inline constexpr std::uint32_t kProtocolVersion = 1;

//! Largest JSON header of a request (daemon -> helper).
inline constexpr std::size_t kMaxRequestHeader = 4096;
//! Largest JSON header of a message (helper -> daemon).
inline constexpr std::size_t kMaxMessageHeader = 1048576;
//! Largest body in either direction.
inline constexpr std::size_t kMaxBody = 65536;
//! Ids the daemon hands out: 1..2^53-1, so they survive a trip through a double.
inline constexpr std::uint64_t kMaxRequestId = 9007199254740991ULL;

//! Which way a frame travels; decides the limits.
enum class Direction { request, message };

//! The 13 operations, numbered in wire order.
enum class HelperOperation : std::uint8_t {
  candidates,
  devices,
  mux,
  validate_ios_pairing,
  accessories,
  location,
  repair,
  open,
  read,
  write,
  close,
  credit,
  shutdown,
};

inline constexpr std::size_t kOperationCount = 13;

//! The wire name of an operation ("validateIosPairing" for validate_ios_pairing).
std::string_view operation_name(HelperOperation operation);
//! The operation whose wire name is exactly `name` (case-sensitive).
std::optional<HelperOperation> operation_from_name(std::string_view name);

//! The JSON header of a request frame.
struct Request {
  //! 0 when absent; only "credit" and "shutdown" may carry 0.
  std::uint64_t id = 0;
  HelperOperation operation = HelperOperation::candidates;
  std::optional<std::uint64_t> handle;
  std::optional<std::string> device_id;
  std::optional<std::uint8_t> credits;

  friend bool operator==(Request const&, Request const&) = default;
};

//! The decoded 16-byte prefix of a frame.
struct FramePrefix {
  std::uint32_t header_length = 0;
  std::uint32_t body_length = 0;
};

//! Builds the 16-byte prefix.
std::array<std::uint8_t, kFramePrefixSize> encode_prefix(std::uint32_t header_length, std::uint32_t body_length);

//! Checks magic, version and both lengths against the limits of `direction`.
//! Fails with "USB_FRAME_INVALID".
platform::Result<FramePrefix> decode_prefix(std::span<std::uint8_t const, kFramePrefixSize> bytes,
                                            Direction direction);

//! Strict decoding of a request header as the helper reads it: any member
//! order, white space allowed, unknown or repeated members refused, "id"
//! absent means 0 but null is refused, credits 0..255, nothing after the
//! value. Also takes the two alternative shapes: a list of the five values
//! in member order, and "operation" written as {"name": null}.
//! Fails with "USB_REQUEST_INVALID" and a reason in the details.
platform::Result<Request> decode_request(std::string_view header);

//! Only "write" may carry a body on a request.
bool request_may_carry_body(HelperOperation operation);

//! The daemon's JSON header: all five members in fixed order, compact, null
//! for what is absent.
std::string encode_request_header(Request const& request);

//! A whole request frame (prefix, header, body). Refuses ("USB_HELPER_INVALID_FRAME")
//! a body on anything but "write" and anything outside the request limits.
platform::Result<std::string> encode_request_frame(Request const& request, std::string_view body = {});

//! The JSON header of a frame from the helper. Members are written in this
//! order and only when set; `result` may hold a JSON null, which is written.
struct HelperMessage {
  std::string type;
  std::optional<std::uint64_t> id;
  std::optional<std::uint64_t> handle;
  std::optional<boost::json::value> result;
  std::optional<std::string> error;
  std::optional<std::string> diagnostic;
  std::optional<std::uint32_t> protocol;

  friend bool operator==(HelperMessage const&, HelperMessage const&) = default;
};

//! Compact JSON text of a message header in member order.
std::string encode_message_header(HelperMessage const& message);

//! A frame from the helper as the daemon receives it.
struct Incoming {
  HelperMessage message;
  std::string body;
};

//! Decodes a message header the way the daemon does: unknown members are
//! skipped, known ones must have their type. Then checks that "data", and
//! only "data", carries a body. Fails with "USB_HELPER_PROTOCOL_FAILED".
platform::Result<Incoming> decode_incoming(std::string_view header, std::string body);

}  // namespace usb_core
