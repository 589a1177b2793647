#include "workspace/host/operations/operation_records.hpp"

#include <boost/json/value_from.hpp>

#include <iterator>

namespace workspace::host {

namespace json = boost::json;
using platform::json::ObjectReader;

platform::Result<ExpectedIdentity> tag_invoke(platform::json::decode_tag<ExpectedIdentity>, json::value const& value) {
  ExpectedIdentity out;
  ObjectReader reader(value, "RuntimeIdentity");
  reader.required("projectId", out.identity.project_id)
      .required("checkoutId", out.identity.checkout_id)
      .required("resourceId", out.identity.resource_id)
      .required("epoch", out.identity.epoch)
      .required("canonicalRoot", out.identity.canonical_root);
  return reader.finish(std::move(out));
}

namespace {

//! One of the ten operation kind names.
struct OperationKindName {
  std::string name;
};

platform::Result<OperationKindName> tag_invoke(platform::json::decode_tag<OperationKindName>,
                                               json::value const& value) {
  auto index = platform::json::decode_name(value, core::kOperationKinds);
  if (!index) return std::unexpected(std::move(index.error()));
  return OperationKindName{std::string(core::kOperationKinds[*index])};
}

}  // namespace

platform::Result<OperationRequestBody> tag_invoke(platform::json::decode_tag<OperationRequestBody>,
                                                  json::value const& value) {
  // The list form carries every member up to "expected"; "parameters" may be left off.
  if (auto const* list = value.if_array(); list != nullptr && list->size() != 6 && list->size() != 7) {
    return platform::fail(platform::json::shape_error("invalid length " + std::to_string(list->size()) +
                                                      ", expected a list of 6 or 7 values"));
  }
  OperationRequestBody out;
  OperationKindName kind;
  ObjectReader reader(value, "RequestBody", ObjectReader::Shape::object_or_array);
  reader.required("kind", kind);
  out.kind = std::move(kind.name);
  reader.optional("automation", out.automation)
      .optional("projectId", out.project_id)
      .optional("planId", out.plan_id)
      .optional("pluginId", out.plugin_id)
      .optional("expected", out.expected)
      .optional("parameters", out.parameters);
  return reader.finish(std::move(out));
}

platform::Result<StartRuntime> tag_invoke(platform::json::decode_tag<StartRuntime>, json::value const& value) {
  StartRuntime out;
  ObjectReader reader(value, "StartRuntime");
  reader.required("projectId", out.project_id)
      .optional("requestId", out.request_id)
      .required("compiler", out.compiler)
      .optional("appId", out.app_id)
      .optional("lang", out.lang);
  return reader.finish(std::move(out));
}

namespace {

json::value optional_text(std::optional<std::string> const& text) {
  if (!text) return nullptr;
  return json::value(*text);
}

}  // namespace

void tag_invoke(json::value_from_tag, json::value& out, StartRuntime const& start) {
  out = json::object{{"projectId", start.project_id},
                     {"requestId", start.request_id},
                     {"compiler", start.compiler},
                     {"appId", optional_text(start.app_id)},
                     {"lang", optional_text(start.lang)}};
}

void tag_invoke(json::value_from_tag, json::value& out, Runtime const& runtime) {
  out = json::object{{"identity", json::value_from(runtime.identity)},
                     {"phase", json::value_from(runtime.phase)},
                     {"compileStatus", runtime.compile_status},
                     {"metadata", runtime.metadata},
                     {"error", optional_text(runtime.error)}};
}

}  // namespace workspace::host
