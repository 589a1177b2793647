// The failure of a debug step, told by its code alone: what the pairing,
// project and start steps hand back for the caller to map to an answer.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace workspace::host::remote_debug {

inline std::unexpected<std::string> fail_with(std::string_view code) { return std::unexpected(std::string(code)); }

}  // namespace workspace::host::remote_debug
