#include "agent/host/common/config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "agent/host/common/url.hpp"
#include "platform/fs.hpp"

namespace agent::host {

namespace json = platform::json;
using platform::Result;

namespace {

constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

//! Rewrites a reading failure as `code`, keeping the reader's text as details.
platform::Error as_code(platform::Error error, std::string_view code) {
  return platform::Error{std::string(code), 400, std::move(error.details)};
}

platform::Error broken(std::string_view code, std::string details) {
  return platform::Error{std::string(code), 400, std::move(details)};
}

bool is_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

//! http, host 127.0.0.1, an explicit port, exactly `path`, nothing else.
bool is_loopback_http(ParsedUrl const& url, std::string_view path) {
  return url.scheme == "http" && url.host == "127.0.0.1" && url.port.has_value() && url.path == path &&
         !url.query && !url.fragment && url.username.empty() && !url.password;
}

Result<void> check_host_settings(AgentHostConfig const& config) {
  auto const code = codes::kInvalidHostConfig;
  if (config.cwd.empty() || config.cwd.front() != '/') return platform::fail(broken(code, "cwd is not absolute"));
  if (config.token.size() < 32) return platform::fail(broken(code, "token shorter than 32 bytes"));
  for (char c : config.token) {
    auto const byte = static_cast<unsigned char>(c);
    if (byte >= 0x80 || c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
      return platform::fail(broken(code, "token holds a non-ASCII or white-space byte"));
    }
  }
  auto const& p = config.summary.policy;
  if (p.target_summary_tokens == 0) return platform::fail(broken(code, "target_summary_tokens is 0"));
  if (p.target_summary_tokens > p.max_summary_tokens) {
    return platform::fail(broken(code, "target_summary_tokens exceeds max_summary_tokens"));
  }
  if (p.max_summary_tokens > std::numeric_limits<std::uint64_t>::max() - p.recent_tokens ||
      p.max_summary_tokens + p.recent_tokens >= p.handoff_tokens) {
    return platform::fail(broken(code, "max_summary_tokens + recent_tokens must stay below handoff_tokens"));
  }
  if (p.handoff_tokens >= p.trigger_tokens) return platform::fail(broken(code, "handoff_tokens must stay below trigger_tokens"));
  if (p.trigger_tokens > 64000) return platform::fail(broken(code, "trigger_tokens above 64000"));
  auto const& s = config.summary;
  if (s.timeout && s.timeout->is_zero()) return platform::fail(broken(code, "summary timeout is zero"));
  if (s.progress_timeout.is_zero()) return platform::fail(broken(code, "progress_timeout is zero"));
  if (s.probe_timeout.is_zero()) return platform::fail(broken(code, "probe_timeout is zero"));
  if (s.probe_failures == 0) return platform::fail(broken(code, "probe_failures is 0"));
  return {};
}

Result<void> check_identity_source(AgentHostConfig const& config) {
  if (!config.mcp_identity_source) return {};
  auto const code = codes::kInvalidMcpIdentitySource;
  auto const& source = *config.mcp_identity_source;
  auto identity = parse_url(source.url);
  if (!identity || !is_loopback_http(*identity, "/api/agent-scopes")) {
    return platform::fail(broken(code, "identity url must be http://127.0.0.1:<port>/api/agent-scopes"));
  }
  if (!config.mcp_server) return platform::fail(broken(code, "mcp_identity_source needs mcp_server"));
  auto server = parse_url(config.mcp_server->url);
  if (!server) return platform::fail(broken(code, "mcp_server url does not parse"));
  if (!identity->same_origin(*server)) return platform::fail(broken(code, "identity and server urls differ in origin"));
  if (source.token.empty()) return platform::fail(broken(code, "identity token is empty"));
  return {};
}

Result<void> check_mcp_server(AgentHostConfig const& config) {
  if (!config.mcp_server) return {};
  auto const code = codes::kInvalidMcpConfig;
  auto const& name = config.mcp_server->name;
  if (name.empty() || name.size() > 64 || !std::all_of(name.begin(), name.end(), is_name_byte)) {
    return platform::fail(broken(code, "mcp_server name must be 1 to 64 bytes of [A-Za-z0-9_-]"));
  }
  auto url = parse_url(config.mcp_server->url);
  if (!url || !is_loopback_http(*url, "/mcp")) {
    return platform::fail(broken(code, "mcp_server url must be http://127.0.0.1:<port>/mcp"));
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------
// Readers

Result<Duration> tag_invoke(json::decode_tag<Duration>, boost::json::value const& value) {
  Duration out;
  json::ObjectReader reader(value, "Duration");
  reader.required("secs", out.secs).required("nanos", out.nanos);
  if (auto done = reader.finish(); !done) return platform::fail(std::move(done.error()));
  auto const carry = out.nanos / kNanosPerSecond;
  if (out.secs > std::numeric_limits<std::uint64_t>::max() - carry) {
    return platform::fail(json::shape_error("overflow in Duration"));
  }
  out.secs += carry;
  out.nanos %= kNanosPerSecond;
  return out;
}

Result<Policy> tag_invoke(json::decode_tag<Policy>, boost::json::value const& value) {
  Policy out;
  json::ObjectReader reader(value, "Policy");
  reader.allow_unknown()
      .required("trigger_tokens", out.trigger_tokens)
      .required("target_summary_tokens", out.target_summary_tokens)
      .required("max_summary_tokens", out.max_summary_tokens)
      .required("recent_tokens", out.recent_tokens)
      .required("handoff_tokens", out.handoff_tokens);
  return reader.finish(out);
}

Result<SummaryConfig> tag_invoke(json::decode_tag<SummaryConfig>, boost::json::value const& value) {
  SummaryConfig out;
  json::ObjectReader reader(value, "SummaryConfig");
  reader.optional("policy", out.policy)
      .optional("background", out.background)
      .optional("provider", out.provider)
      .optional("model", out.model)
      .optional("executable", out.executable)
      .optional("timeout", out.timeout)
      .optional("progress_timeout", out.progress_timeout)
      .optional("probe_timeout", out.probe_timeout)
      .optional("probe_failures", out.probe_failures);
  return reader.finish(out);
}

Result<McpServerConfig> tag_invoke(json::decode_tag<McpServerConfig>, boost::json::value const& value) {
  McpServerConfig out;
  json::ObjectReader reader(value, "McpServerConfig");
  reader.allow_unknown().required("name", out.name).required("url", out.url);
  return reader.finish(out);
}

Result<McpIdentitySource> tag_invoke(json::decode_tag<McpIdentitySource>, boost::json::value const& value) {
  McpIdentitySource out;
  json::ObjectReader reader(value, "McpIdentitySource");
  reader.allow_unknown().required("url", out.url).required("token", out.token);
  return reader.finish(out);
}

Result<Source> tag_invoke(json::decode_tag<Source>, boost::json::value const& value) {
  auto const* object = value.if_object();
  if (object == nullptr) return platform::fail(json::invalid_type(value, "internally tagged enum Source"));
  auto const* kind = object->if_contains("kind");
  if (kind == nullptr) return platform::fail(json::shape_error("missing field `kind`"));
  static constexpr std::string_view kKinds[] = {"main", "http"};
  auto index = json::decode_name(*kind, kKinds);
  if (!index) return platform::fail(std::move(index.error()));
  json::ObjectReader reader(value, "Source");
  reader.ignore("kind");
  if (*index == 0) {
    if (auto done = reader.finish(); !done) return platform::fail(std::move(done.error()));
    return Source{MainSource{}};
  }
  HttpSource out;
  reader.required("url", out.url).required("token", out.token);
  if (auto done = reader.finish(); !done) return platform::fail(std::move(done.error()));
  return Source{std::move(out)};
}

Result<Bootstrap> tag_invoke(json::decode_tag<Bootstrap>, boost::json::value const& value) {
  Bootstrap out;
  json::ObjectReader reader(value, "Bootstrap");
  reader.optional("summary", out.summary)
      .required("token", out.token)
      .optional("dev_ui", out.dev_ui)
      .optional("workspace_source", out.workspace_source)
      .required("cwd", out.cwd)
      .required("user_data_dir", out.user_data_dir)
      .optional_any({"projectId", "workspace_id"}, out.project_id)
      .optional("mcp_server", out.mcp_server)
      .optional("mcp_identity_source", out.mcp_identity_source)
      .optional("providers", out.providers);
  return reader.finish(out);
}

Result<RemoveWorkspaceSessions> tag_invoke(json::decode_tag<RemoveWorkspaceSessions>,
                                           boost::json::value const& value) {
  RemoveWorkspaceSessions out;
  json::ObjectReader reader(value, "RemoveWorkspaceSessions");
  reader.required("user_data_dir", out.user_data_dir).required_any({"projectId", "workspace_id"}, out.project_id);
  return reader.finish(out);
}

Result<ProviderConfig> tag_invoke(json::decode_tag<ProviderConfig>, boost::json::value const& value) {
  ProviderConfig out;
  json::ObjectReader reader(value, "ProviderConfig");
  reader.required("enabled_providers", out.enabled_providers);
  return reader.finish(out);
}

// ---------------------------------------------------------------------------
// Entry points

Result<Bootstrap> parse_bootstrap(std::string_view line) {
  auto parsed = json::decode_text<Bootstrap>(line);
  if (!parsed) return platform::fail(as_code(std::move(parsed.error()), codes::kInvalidBootstrap));
  return parsed;
}

Result<RemoveWorkspaceSessions> parse_remove_workspace_sessions(std::string_view line) {
  auto parsed = json::decode_text<RemoveWorkspaceSessions>(line);
  if (!parsed) return platform::fail(as_code(std::move(parsed.error()), codes::kInvalidMaintenanceInput));
  return parsed;
}

std::string_view bundled_provider_config_text() {
  return "{\n  \"enabled_providers\": [\"codex\", \"claude_code\"]\n}\n";
}

Result<ProviderConfig> load_provider_config(std::string_view text) {
  auto parsed = json::decode_text<ProviderConfig>(text);
  if (!parsed) {
    return platform::fail("invalid_provider_config", 500, "invalid bundled provider detection configuration");
  }
  return parsed;
}

AgentHostConfig build_host_config(Bootstrap bootstrap, ProviderConfig const& providers) {
  AgentHostConfig config;
  config.enabled_providers = providers.enabled_providers;
  config.cwd = std::move(bootstrap.cwd);
  config.token = std::move(bootstrap.token);
  config.user_data_dir = std::move(bootstrap.user_data_dir);
  config.summary = bootstrap.summary.value_or(SummaryConfig{});
  config.project_id = std::move(bootstrap.project_id);
  config.mcp_server = std::move(bootstrap.mcp_server);
  config.mcp_identity_source = std::move(bootstrap.mcp_identity_source);
  config.workspace_source = std::move(bootstrap.workspace_source);
  config.provider_paths = std::move(bootstrap.providers);
  config.dev_ui = bootstrap.dev_ui;
  return config;
}

Result<void> check_host_config(AgentHostConfig const& config) {
  if (auto settings = check_host_settings(config); !settings) return settings;
  if (auto identity = check_identity_source(config); !identity) return identity;
  return check_mcp_server(config);
}

Result<void> check_provider_keys(AgentHostConfig const& config) {
  for (auto const& [key, path] : config.provider_paths) {
    if (!protocol::parse_provider(key)) {
      return platform::fail(broken(codes::kUnsupportedProvider, "not a provider: " + key));
    }
  }
  return {};
}

void settle_provider_paths(AgentHostConfig& config,
                           std::function<std::optional<std::string>(std::string_view executable)> const& lookup) {
  auto const enabled = [&](protocol::Provider provider) {
    return std::find(config.enabled_providers.begin(), config.enabled_providers.end(), provider) !=
           config.enabled_providers.end();
  };
  std::erase_if(config.provider_paths, [&](auto const& entry) {
    auto provider = protocol::parse_provider(entry.first);
    return !provider || !enabled(*provider);
  });
  for (auto provider : protocol::kProviders) {
    if (!enabled(provider)) continue;
    auto const id = std::string(protocol::provider_id(provider));
    if (config.provider_paths.contains(id)) continue;
    if (auto found = lookup(protocol::executable_name(provider))) config.provider_paths.emplace(id, std::move(*found));
  }
}

Result<void> validate_host_config(AgentHostConfig& config) {
  if (auto checked = check_host_config(config); !checked) return checked;
  auto canonical = platform::fs::canonical(config.cwd);
  if (!canonical) return platform::fail(broken(codes::kInvalidCwd, canonical.error().details));
  config.cwd = canonical->string();
  return check_provider_keys(config);
}

}  // namespace agent::host
