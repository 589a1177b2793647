// The raw capture's records of the iPhone's HTTP forward: one line when a
// checked request is about to go to the local listener, one when its answer
// was relayed whole. A record names the method, the resource (the path's
// last segment) and the outcome; never the query, a header, a capability or
// a grant, since the capture file is written in clear.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace workspace::host::remote_debug {

//! The record's line without its line feed: members "bytes", "event",
//! "method", "phase", "protocol", "resource", "schema", "source", "status",
//! "timestampMs" in that order.
std::string forward_capture_line(std::string_view phase, std::string_view method, std::string_view target,
                                 std::optional<std::uint16_t> status, std::optional<std::uint64_t> bytes,
                                 std::uint64_t timestamp_ms);

//! Appends the record to the file `IDE_REMOTE_DEBUG_RAW_LOG` names (read on
//! every call; only an absolute path counts) through the capture's one
//! line append (`append_raw_line`), in place on the caller's thread. A
//! record that cannot be written is lost; the exchange goes on.
void record_forward_capture(std::string_view phase, std::string_view method, std::string_view target,
                            std::optional<std::uint16_t> status, std::optional<std::uint64_t> bytes);

}  // namespace workspace::host::remote_debug
