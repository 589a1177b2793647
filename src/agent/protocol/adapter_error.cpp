#include "agent/protocol/adapter_error.hpp"

#include <boost/json/object.hpp>

#include "agent/protocol/json_fields.hpp"

namespace agent::protocol {

void tag_invoke(boost::json::value_from_tag, boost::json::value& out, AdapterError const& error) {
  boost::json::object object;
  detail::FieldWriter f{object};
  f.always("code", error.code);
  f.always("phase", error.phase);
  f.always("native_code", error.native_code);
  f.always("native_message", error.native_message);
  f.always("native_method", error.native_method);
  f.always("startup_stderr", error.startup_stderr);
  f.always("pid", error.pid);
  f.always("direct_child_reaped", error.direct_child_reaped);
  f.always("process_group_signalled", error.process_group_signalled);
  out = std::move(object);
}

boost::json::object adapter_error_api_object(AdapterError const& error) {
  boost::json::object object;
  object.emplace("code", error.code);
  object.emplace("phase", error.phase);
  if (error.native_code) object.emplace("native_code", *error.native_code);
  if (error.native_message) object.emplace("native_message", *error.native_message);
  if (error.native_method) object.emplace("native_method", *error.native_method);
  if (error.startup_stderr) object.emplace("startup_stderr", *error.startup_stderr);
  return object;
}

}  // namespace agent::protocol
