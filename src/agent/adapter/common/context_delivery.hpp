// How the IDE's runtime context reaches each provider program, and the body
// of the provider test request.
#pragma once

#include <boost/json/fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "agent/protocol/provider.hpp"
#include "platform/json.hpp"

namespace agent::adapter {

enum class ContextDelivery {
  //! Passed as developer instructions by the driver.
  developer,
  //! Given at launch as an appended system prompt.
  append_system,
  //! Wrapped in front of the user's message.
  user_context_fallback,
};

ContextDelivery context_delivery(protocol::Provider provider);

//! "developer", "append_system" or "user_context_fallback".
std::string_view context_delivery_text(ContextDelivery delivery);

//! The user's turn text: for providers without another channel, the context
//! in an <ide_context> block, a blank line, then the message; otherwise the
//! message unchanged.
std::string prompt_with_context(protocol::Provider provider, std::optional<std::string_view> context,
                                std::string_view message);

//! Body of the provider test request (closed record).
struct ProviderTestBody {
  std::optional<std::string> session_id;
  std::optional<std::string> model;
  std::optional<std::string> prompt;
  friend bool operator==(ProviderTestBody const&, ProviderTestBody const&) = default;
};

platform::Result<ProviderTestBody> tag_invoke(platform::json::decode_tag<ProviderTestBody>,
                                              boost::json::value const& value);

}  // namespace agent::adapter
