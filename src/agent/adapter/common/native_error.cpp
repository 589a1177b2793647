#include "agent/adapter/common/native_error.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <optional>
#include <string>

#include "agent/adapter/common/redaction.hpp"
#include "platform/json.hpp"

namespace agent::adapter {

namespace {

std::string value_text(boost::json::value const& value) {
  if (value.is_string()) return std::string(value.get_string());
  return platform::json::write(value);
}

}  // namespace

protocol::AdapterError fill_native_error_details(protocol::AdapterError error, boost::json::value const& native,
                                                 std::string_view method) {
  error.native_method = redact_diagnostic_text(method);
  auto const* object = native.if_object();
  error.native_code.reset();
  if (object != nullptr) {
    if (auto const* code = object->if_contains("code"); code != nullptr && !code->is_null()) {
      error.native_code = redact_diagnostic_text(value_text(*code));
    }
  }
  std::optional<std::string> message;
  if (object != nullptr) {
    constexpr std::array<std::string_view, 5> kMessageMembers{"message", "errors", "error", "result", "subtype"};
    for (auto name : kMessageMembers) {
      if (auto const* member = object->if_contains(name)) {
        message = value_text(*member);
        break;
      }
    }
  }
  if (!message && native.is_string()) message = std::string(native.get_string());
  if (message) return set_redacted_native_message(std::move(error), *message);
  return error;
}

}  // namespace agent::adapter
