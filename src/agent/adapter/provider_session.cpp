#include "agent/adapter/provider_session.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <utility>

#include "agent/adapter/process.hpp"
#include "agent/protocol/text.hpp"

namespace agent::adapter {

namespace asio = boost::asio;
using protocol::AdapterResult;
using protocol::Provider;

ProviderSessionOptions ProviderSessionOptions::make(std::string cwd) {
  ProviderSessionOptions options;
  options.cwd = std::move(cwd);
  return options;
}

std::vector<std::string> workbuddy_command_line(ProviderSessionOptions const& options) {
  std::vector<std::string> args{"--print",         "--verbose",     "--input-format", "stream-json",
                                "--output-format", "stream-json",   "--permission-mode", "dontAsk"};
  if (options.permission_mode) {
    if (*options.permission_mode == "native") {
      args.resize(args.size() - 2);
    } else {
      args.back() = *options.permission_mode;
    }
  }
  if (options.resume_session_id) {
    args.emplace_back("--resume");
    args.push_back(*options.resume_session_id);
  }
  if (options.model) {
    args.emplace_back("--model");
    args.push_back(*options.model);
  }
  if (options.mcp_server) {
    args.emplace_back("--mcp-config");
    args.push_back(claude_mcp_config(options.mcp_server));
    args.emplace_back("--allowedTools");
    args.push_back("mcp__" + options.mcp_server->name + "__*");
  }
  if (options.skill_context) {
    args.emplace_back("--append-system-prompt");
    args.push_back(*options.skill_context);
  }
  return args;
}

AdapterResult<std::vector<std::string>> agy_stream_command_line(ProviderSessionOptions const& options) {
  std::vector<std::string> args{"--input-format", "stream-json", "--output-format",
                                "stream-json",    "--sandbox",   "--disable-slash-commands"};
  if (options.permission_mode && *options.permission_mode != "native") {
    auto const& mode = *options.permission_mode;
    if (mode == "accept-edits" || mode == "auto" || mode == "plan") {
      args.emplace_back("--mode");
      args.push_back(mode);
    } else if (mode == "dangerously-skip-permissions") {
      args.emplace_back("--dangerously-skip-permissions");
    } else {
      return protocol::adapter_failure("unsupported_permission", "prepare");
    }
  }
  if (options.native_slash_commands) std::erase(args, std::string("--disable-slash-commands"));
  if (options.resume_session_id) {
    args.emplace_back("--conversation");
    args.push_back(*options.resume_session_id);
  }
  if (options.model) {
    args.emplace_back("--model");
    args.push_back(*options.model);
  }
  return args;
}

namespace {

bool is_zero(std::chrono::nanoseconds value) { return value.count() == 0; }

AdapterResult<void> check_deadlines(ProviderSessionOptions const& options) {
  if (is_zero(options.startup_timeout) || is_zero(options.short_timeout)) {
    return protocol::adapter_failure("invalid_deadline", "prepare");
  }
  return {};
}

StreamLaunch stream_launch(Provider provider, ProviderSessionOptions const& options, bool bypass) {
  StreamLaunch launch;
  launch.provider = provider;
  launch.run_id = options.run_id;
  launch.cwd = options.cwd;
  launch.tools_enabled = !options.restricted_mode;
  launch.resume_session_id = options.resume_session_id;
  if (options.mcp_server) launch.ide_mcp_server = options.mcp_server->name;
  launch.bypass_permitted = bypass;
  launch.deadline = options.run_deadline;
  launch.delivery_timeout = options.event_delivery_timeout;
  launch.clock = options.clock;
  launch.images = options.image_inputs;
  launch.ide_context = options.ide_context;
  launch.slash_commands_first = options.native_slash_commands;
  launch.terminate = options.terminate;
  return launch;
}

//! The help checks, the spawn and the launch, shared by the three starts.
asio::awaitable<AdapterResult<StreamJsonSession>> spawn_and_launch(Provider provider,
                                                                  ProviderSessionOptions const& options,
                                                                  std::string program, std::vector<std::string> args) {
  auto help = co_await require_cli_options(provider, program, options.cwd, options.cancel_signal, options.probe);
  if (!help) co_return std::unexpected(std::move(help.error()));
  if (auto checked = check_command_line(*help, args, provider); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  bool const bypass = std::find(args.begin(), args.end(), "--dangerously-skip-permissions") != args.end();
  auto executor = co_await asio::this_coro::executor;
  auto child = spawn_for_provider(executor, provider, std::move(program), options.cwd, std::move(args));
  if (!child) co_return std::unexpected(std::move(child.error()));
  co_return StreamJsonSession::launch(executor, std::move(*child), stream_launch(provider, options, bypass));
}

}  // namespace

asio::awaitable<AdapterResult<StreamJsonSession>> start_provider_session(Provider provider,
                                                                        ProviderSessionOptions options,
                                                                        std::string program) {
  if (options.skill_context) {
    if (protocol::text::trim(*options.skill_context).empty()) {
      co_return protocol::adapter_failure("skill_context_invalid", "prepare");
    }
    if (options.skill_context->size() > kSkillContextLimit) {
      co_return protocol::adapter_failure("skill_context_too_large", "prepare");
    }
  }

  switch (provider) {
    case Provider::claude_code: {
      auto detected = co_await detect_claude_summary(program, options.cwd, options.cancel_signal, true, options.probe);
      if (!detected) co_return std::unexpected(std::move(detected.error()));
      if (auto ok = check_deadlines(options); !ok) co_return std::unexpected(std::move(ok.error()));
      auto rows = detected->contract_rows ? *detected->contract_rows : claude_contract_rows("");
      ClaudeLaunchInput input;
      input.tools_enabled = !options.restricted_mode;
      input.permission_mode = options.permission_mode;
      input.model = options.model;
      input.reasoning_effort = options.reasoning_effort;
      input.skill_context = options.skill_context;
      input.mcp_server = options.mcp_server;
      input.resume_session_id = options.resume_session_id;
      input.native_slash_commands = options.native_slash_commands;
      auto args = build_claude_command_line(input, rows);
      if (!args) co_return std::unexpected(std::move(args.error()));
      co_return co_await spawn_and_launch(provider, options, std::move(program), std::move(*args));
    }
    case Provider::workbuddy: {
      auto detected = co_await detect_cli_summary(provider, program, options.cwd, options.cancel_signal, options.probe);
      if (!detected) co_return std::unexpected(std::move(detected.error()));
      if (auto ok = check_deadlines(options); !ok) co_return std::unexpected(std::move(ok.error()));
      auto args = workbuddy_command_line(options);
      co_return co_await spawn_and_launch(provider, options, std::move(program), std::move(args));
    }
    case Provider::agy: {
      auto help = co_await require_cli_options(provider, program, options.cwd, options.cancel_signal, options.probe);
      if (!help) co_return std::unexpected(std::move(help.error()));
      // The Agent Client Protocol start (MCP server or images) comes with
      // the ACP driver.
      if (options.mcp_server || !options.image_inputs.empty()) {
        co_return protocol::adapter_failure("session_kind_unavailable", "agy_acp");
      }
      if (auto ok = check_deadlines(options); !ok) co_return std::unexpected(std::move(ok.error()));
      auto args = agy_stream_command_line(options);
      if (!args) co_return std::unexpected(std::move(args.error()));
      co_return co_await spawn_and_launch(provider, options, std::move(program), std::move(*args));
    }
    case Provider::codex:
    case Provider::trae:
    case Provider::opencode:
      break;
  }
  co_return protocol::adapter_failure("session_kind_unavailable", "prepare");
}

}  // namespace agent::adapter
