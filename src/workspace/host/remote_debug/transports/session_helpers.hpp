// Small helpers of the remote-debug session control and session runtime that
// sit with the USB link: the first verified accessory of a device list, the
// device identifier of a selection, the port of an authority, the order of
// LAN address candidates, and the credit holder of a received accessory
// frame, which returns its credit once every holder let go of it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "workspace/host/remote_debug/transports/pairing.hpp"
#include "workspace/host/remote_debug/transports/usb_helper_client.hpp"

namespace workspace::host::remote_debug {

// kInvalidAuthority, the code of a bad host:port, is pairing.hpp's: one
// definition for both.

//! The first device from `at` on whose "aoaVerified" is the JSON value true;
//! `at` is left after it (at `end` when none is found).
boost::json::value const* find_verified_accessory(boost::json::array::const_iterator& at,
                                                  boost::json::array::const_iterator end);

//! The port after the last ":" (1..65535, an optional leading "+"), else
//! "REMOTE_DEBUG_INVALID_AUTHORITY".
platform::Result<std::uint16_t> parse_authority_port(std::string_view authority);

//! A LAN address candidate of the session control.
struct LanCandidate {
  std::string name;
  std::int32_t rank = 0;
};

//! Smaller rank first; equal ranks by name, byte by byte, a prefix first.
bool lan_candidate_precedes(LanCandidate const& a, LanCandidate const& b);

//! One received accessory data frame, shared by whoever still holds it.
//! With `return_when_dropped`, a holder that goes away before its last
//! release still returns the credit, in the background: a credit never
//! returned is lost for good, and after four the helper sends nothing more
//! for the handle. Made once with `std::make_shared` (a copy would return
//! the credit too, though only once: the token is shared and spent once).
struct AccessoryCreditHolder {
  std::shared_ptr<CreditToken> token;
  std::size_t holders = 1;
  bool return_when_dropped = false;
  ~AccessoryCreditHolder();
};

//! Lets go of one hold; the last one returns the frame's credit. A failed
//! return is not reported here: the client fails every waiter itself.
boost::asio::awaitable<void> release_accessory_credit(std::shared_ptr<AccessoryCreditHolder> holder);

//! The same for a caller that cannot wait: the last hold's credit goes out
//! in the background on the helper connection's executor.
void release_accessory_credit_detached(std::shared_ptr<AccessoryCreditHolder> const& holder);

}  // namespace workspace::host::remote_debug
