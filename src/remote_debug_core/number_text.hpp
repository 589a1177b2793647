// The three ways the remote-debug codec writes a 64-bit float: as a script
// engine does (the DevTools value), as the general JSON writer of the peers
// does (fragment ids: integral values keep ".0"), and as plain decimal without
// exponent (fragment message keys). All use the shortest digit string that
// reads back to the same float.
#pragma once

#include <string>

namespace remote_debug_core {

//! ECMAScript Number-to-String: 1e21 -> "1e+21", 1e-7 -> "1e-7", -0 -> "0";
//! NaN and infinities -> "null" (their JSON form).
void append_ecmascript_number(std::string& out, double value);
std::string ecmascript_number_text(double value);

//! Shortest round-trip form with ".0" on integral values in plain range:
//! 7 -> "7.0", 0.1 -> "0.1", 1e16 -> "1e16", 1e-7 -> "1e-7", -0 -> "-0.0".
//! The value must be finite.
std::string json_float_text(double value);

//! Plain decimal, no exponent, no fraction for integral values: 7 -> "7",
//! 1e21 -> "1000000000000000000000", 1e-7 -> "0.0000001", -0 -> "-0".
//! The value must be finite.
std::string plain_decimal_text(double value);

}  // namespace remote_debug_core
