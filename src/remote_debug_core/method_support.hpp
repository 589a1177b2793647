// Which DevTools methods a target of the app supports, from its kind, its
// back end and the capabilities it announces, so that a refused method is
// answered at once instead of travelling to the phone. Nothing here fails: a
// member of the wrong JSON type counts as absent.
#pragma once

#include <optional>
#include <string_view>

#include "remote_debug_core/cdp_json.hpp"

namespace remote_debug_core {

enum class MethodSupport { supported, unsupported, unknown };

//! The answer for `method` on `target` on a device of `platform`.
MethodSupport method_support(CdpJson const& target, std::optional<std::string_view> platform, std::string_view method);

//! True unless `method_support` says unsupported; the platform is the device
//! info's "platform" text, none without device info.
bool target_supports_method(CdpJson const& target, CdpJson const* device_info, std::string_view method);

//! "native", "web" or none.
std::optional<std::string_view> target_backend_kind(CdpJson const& target);

}  // namespace remote_debug_core
