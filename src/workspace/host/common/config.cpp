#include "workspace/host/common/config.hpp"

#include <algorithm>

namespace workspace::host {

namespace {

constexpr std::string_view kInvalidBootstrap = "invalid_bootstrap";

}  // namespace

platform::Result<Source> tag_invoke(platform::json::decode_tag<Source>, boost::json::value const& value) {
  auto const* object = value.if_object();
  if (object == nullptr) return platform::fail(platform::json::invalid_type(value, "internally tagged enum Source"));
  // The tag may stand anywhere; the variant's members are read once it is known.
  auto const* kind = object->if_contains("kind");
  if (kind == nullptr) return platform::fail(platform::json::shape_error("missing field `kind`"));
  static constexpr std::string_view kKinds[] = {"main", "http"};
  auto index = platform::json::decode_name(*kind, kKinds);
  if (!index) return platform::fail(std::move(index.error()));
  Source source;
  if (*index == 0) {
    if (object->size() != 1) return platform::fail(platform::json::shape_error("variant `main` has no fields"));
    source.kind = Source::Kind::main;
    return source;
  }
  source.kind = Source::Kind::http;
  platform::json::ObjectReader reader(value, "Source::Http");
  reader.ignore("kind").required("url", source.url).required("token", source.token);
  return reader.finish(std::move(source));
}

platform::Result<LeaseSource> tag_invoke(platform::json::decode_tag<LeaseSource>, boost::json::value const& value) {
  auto source = platform::json::decode<Source>(value);
  if (!source) return platform::fail(std::move(source.error()));
  return LeaseSource{std::move(*source)};
}

platform::Result<Project> tag_invoke(platform::json::decode_tag<Project>, boost::json::value const& value) {
  Project project;
  platform::json::ObjectReader reader(value, "Project");
  reader.required("projectId", project.project_id).required("name", project.name).required("root", project.root);
  return reader.finish(std::move(project));
}

platform::Result<NodeRuntimeConfig> tag_invoke(platform::json::decode_tag<NodeRuntimeConfig>,
                                               boost::json::value const& value) {
  NodeRuntimeConfig config;
  platform::json::ObjectReader reader(value, "NodeRuntimeConfig");
  reader.required("executable", config.executable)
      .required("modulePath", config.module_path)
      .required("token", config.token)
      .optional("runAsNode", config.run_as_node)  // a plain bool: null is refused
      .optional("frameworkCacheRoot", config.framework_cache_root)
      .optional("defaultFrameworkVersion", config.default_framework_version)
      .optional("capabilitySource", config.capability_source)
      .optional("nativeModulePath", config.native_module_path)
      .optional("usbHelperPath", config.usb_helper_path)
      .optional("appPath", config.app_path)
      .optional("workspaceDataRoot", config.workspace_data_root);
  return reader.finish(std::move(config));
}

platform::Result<HostConfig> tag_invoke(platform::json::decode_tag<HostConfig>, boost::json::value const& value) {
  HostConfig config;
  platform::json::ObjectReader reader(value, "HostConfig");
  reader.required("token", config.token)
      .optional("projects", config.projects)  // a vector: null is refused, absence is empty
      .optional("catalogSource", config.catalog_source)
      .optional("leaseSource", config.lease_source)
      .optional("runtimeService", config.runtime_service);
  return reader.finish(std::move(config));
}

std::size_t json_depth(boost::json::value const& value) {
  std::size_t inner = 0;
  if (auto const* array = value.if_array()) {
    for (auto const& element : *array) inner = std::max(inner, json_depth(element));
    return inner + 1;
  }
  if (auto const* object = value.if_object()) {
    for (auto const& member : *object) inner = std::max(inner, json_depth(member.value()));
    return inner + 1;
  }
  return 0;
}

platform::Result<HostConfig> parse_host_config(std::string_view text) {
  // The reader's own messages are dropped: the daemon reports one code.
  auto value = platform::json::parse(text);
  if (!value || json_depth(*value) > kBootstrapMaxDepth) return platform::fail(std::string(kInvalidBootstrap));
  platform::json::detail::FreshPath fresh;
  auto config = platform::json::decode<HostConfig>(*value);
  if (!config) return platform::fail(std::string(kInvalidBootstrap));
  return config;
}

}  // namespace workspace::host
