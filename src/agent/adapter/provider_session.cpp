#include "agent/adapter/provider_session.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "agent/adapter/common/process.hpp"
#include "agent/protocol/text.hpp"
#include "platform/json.hpp"
#include "platform/process.hpp"
#include "platform/startup.hpp"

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
  launch.pool = options.blocking_pool;
  launch.before_long_parse = options.before_long_parse;
  launch.images = options.image_inputs;
  // The IDE context reaches a program without another channel in front of
  // the user's message (the others ignore it here).
  launch.ide_context = options.skill_context;
  // codebuddy has no switch for its slash commands: its driver is never
  // told to keep them.
  launch.slash_commands_first = options.native_slash_commands && provider != Provider::workbuddy;
  launch.terminate = options.terminate;
  return launch;
}

//! The help checks, the spawn and the launch, shared by the three starts.
asio::awaitable<AdapterResult<ProviderSession>> spawn_and_launch(Provider provider,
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
  co_return ProviderSession(StreamJsonSession::launch(executor, std::move(*child), stream_launch(provider, options, bypass)));
}

}  // namespace

AdapterResult<std::vector<std::string>> codex_command_line(ProviderSessionOptions const& options) {
  std::vector<std::string> args;
  if (options.mcp_server) {
    auto const& name = options.mcp_server->name;
    if (!valid_mcp_server_name(name)) return protocol::adapter_failure("invalid_mcp_config", "prepare");
    // A JSON string is also a TOML basic string: a quote or a control
    // character in the URL cannot end the value.
    args.emplace_back("-c");
    args.push_back("mcp_servers." + name + ".url=" + platform::json::write_sorted(boost::json::value(options.mcp_server->url)));
    args.emplace_back("-c");
    args.push_back("mcp_servers." + name + ".default_tools_approval_mode=\"approve\"");
  }
  args.emplace_back("app-server");
  args.emplace_back("--listen");
  args.emplace_back("stdio://");
  return args;
}

CodexThreadOptions codex_thread_options(ProviderSessionOptions const& options) {
  CodexThreadOptions thread;
  thread.cwd = options.cwd;
  if (options.ide_permission_mode) {
    thread.permission_mode = options.ide_permission_mode;
  } else if (options.permission_mode && *options.permission_mode != "native") {
    thread.permission_mode = options.permission_mode;
  }
  thread.default_sandbox = !options.read_only_sandbox;
  thread.ephemeral = options.restricted_mode;
  if (options.mcp_server) thread.mcp_server_name = options.mcp_server->name;
  thread.resume_thread_id = options.resume_session_id;
  // Codex takes the IDE's context as developer instructions.
  thread.developer_instructions = options.skill_context;
  return thread;
}

namespace {

asio::awaitable<AdapterResult<ProviderSession>> start_codex_session(ProviderSessionOptions const& options,
                                                                    std::string program) {
  using Result = AdapterResult<ProviderSession>;
  if (is_zero(options.startup_timeout) || is_zero(options.short_timeout)) {
    co_return protocol::adapter_failure("invalid_deadline", "codex");
  }
  auto args = codex_command_line(options);
  if (!args) co_return Result(std::unexpected(std::move(args.error())));
  if (!platform::startup::is_valid_utf8(options.cwd)) co_return protocol::adapter_failure("invalid_cwd", "codex");
  auto help = co_await require_cli_options(Provider::codex, program, options.cwd, options.cancel_signal, options.probe);
  if (!help) co_return Result(std::unexpected(std::move(help.error())));
  if (options.mcp_server) {
    std::string const flag = "-c";
    if (auto present = require_options(*help, std::span<std::string const>(&flag, 1)); !present) {
      co_return Result(std::unexpected(std::move(present.error())));
    }
  }
  auto executor = co_await asio::this_coro::executor;
  auto child = spawn_plain_child(executor, std::move(program), options.cwd, std::move(*args));
  if (!child) co_return Result(std::unexpected(std::move(child.error())));
  CodexLaunch launch;
  launch.run_id = options.run_id;
  launch.thread = codex_thread_options(options);
  launch.turn.model = options.model;
  launch.turn.reasoning_effort = options.reasoning_effort;
  launch.turn.images = options.image_inputs;
  launch.deadline = options.run_deadline;
  launch.clock = options.clock;
  launch.startup_timeout = options.startup_timeout;
  launch.delivery_timeout = options.event_delivery_timeout;
  launch.cancel_signal = options.cancel_signal;
  launch.terminate = options.terminate;
  launch.pool = options.blocking_pool;
  launch.before_long_parse = options.before_long_parse;
  auto started = co_await CodexSession::start(executor, std::move(*child), std::move(launch));
  if (!started) co_return Result(std::unexpected(std::move(started.error())));
  co_return ProviderSession(std::move(*started));
}

}  // namespace

AdapterResult<AcpCommandLine> acp_command_line(ProviderSessionOptions const& options) {
  AcpCommandLine line;
  line.args = {"acp", "--stdio", "--sandbox"};
  if (options.permission_mode && *options.permission_mode != "native") {
    auto const& mode = *options.permission_mode;
    if (mode == "accept-edits" || mode == "auto" || mode == "plan") {
      line.mode = mode;
    } else if (mode == "dangerously-skip-permissions") {
      line.args.emplace_back("--dangerously-skip-permissions");
    } else {
      return protocol::adapter_failure("unsupported_permission", "agy_acp");
    }
  }
  return line;
}

namespace {

asio::awaitable<AdapterResult<ProviderSession>> start_acp_session(ProviderSessionOptions const& options,
                                                                  std::string program, CliHelp const& help) {
  using Result = AdapterResult<ProviderSession>;
  if (is_zero(options.startup_timeout) || is_zero(options.short_timeout)) {
    co_return protocol::adapter_failure("invalid_deadline", "agy_acp");
  }
  auto line = acp_command_line(options);
  if (!line) co_return Result(std::unexpected(std::move(line.error())));
  // The directory travels inside JSON: a path that cannot be sent fails
  // before a process exists.
  if (!platform::startup::is_valid_utf8(options.cwd)) co_return protocol::adapter_failure("invalid_cwd", "agy_acp");
  if (auto listed = require_command(help.text, "acp"); !listed) co_return Result(std::unexpected(std::move(listed.error())));
  std::optional<std::string> const subcommand = "acp";
  auto acp_help = co_await probe_cli_help(Provider::agy, program, options.cwd, subcommand, options.cancel_signal,
                                          options.probe);
  if (!acp_help) co_return Result(std::unexpected(std::move(acp_help.error())));
  std::span<std::string const> const after_command(line->args.data() + 1, line->args.size() - 1);
  if (auto checked = check_command_line(*acp_help, after_command, Provider::agy); !checked) {
    co_return Result(std::unexpected(std::move(checked.error())));
  }
  auto executor = co_await asio::this_coro::executor;
  auto child = spawn_plain_child(executor, std::move(program), options.cwd, std::move(line->args));
  if (!child) co_return Result(std::unexpected(std::move(child.error())));
  AcpLaunch launch;
  launch.run_id = options.run_id;
  launch.handshake.cwd = options.cwd;
  launch.handshake.mcp_server = options.mcp_server;
  launch.handshake.resume_session_id = options.resume_session_id;
  launch.handshake.mode = line->mode;
  launch.handshake.model = options.model;
  launch.handshake.has_images = !options.image_inputs.empty();
  launch.images = options.image_inputs;
  launch.deadline = options.run_deadline;
  launch.clock = options.clock;
  launch.startup_timeout = options.startup_timeout;
  launch.delivery_timeout = options.event_delivery_timeout;
  launch.cancel_signal = options.cancel_signal;
  launch.skill_context = options.skill_context;
  launch.slash_commands_first = options.native_slash_commands;
  launch.terminate = options.terminate;
  launch.pool = options.blocking_pool;
  auto started = co_await AcpSession::start(executor, std::move(*child), std::move(launch));
  if (!started) co_return Result(std::unexpected(std::move(started.error())));
  co_return ProviderSession(std::move(*started));
}

asio::awaitable<AdapterResult<ProviderSession>> start_driver(Provider provider, ProviderSessionOptions options,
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
      // The stream mode carries neither an MCP server nor images.
      if (options.mcp_server || !options.image_inputs.empty()) {
        co_return co_await start_acp_session(options, std::move(program), *help);
      }
      if (auto ok = check_deadlines(options); !ok) co_return std::unexpected(std::move(ok.error()));
      auto args = agy_stream_command_line(options);
      if (!args) co_return std::unexpected(std::move(args.error()));
      co_return co_await spawn_and_launch(provider, options, std::move(program), std::move(*args));
    }
    case Provider::codex:
      co_return co_await start_codex_session(options, std::move(program));
    case Provider::trae:
    case Provider::opencode: {
      // The version probe proves the program answers; the rest waits for the
      // first submit.
      auto detected = co_await detect_cli_summary(provider, program, options.cwd, options.cancel_signal, options.probe);
      if (!detected) co_return std::unexpected(std::move(detected.error()));
      if (auto ok = check_deadlines(options); !ok) co_return std::unexpected(std::move(ok.error()));
      co_return ProviderSession(CliSession(provider, std::move(program), cli_launch_spec(options)));
    }
  }
  co_return protocol::adapter_failure("session_kind_unavailable", "prepare");
}

}  // namespace

asio::awaitable<AdapterResult<ProviderSession>> start_provider_session(Provider provider,
                                                                        ProviderSessionOptions options,
                                                                        std::string program) {
  auto lease = options.mcp_config_lease;
  auto started = co_await start_driver(provider, std::move(options), std::move(program));
  if (started) started->keep_config_lease(std::move(lease));
  co_return started;
}

ProviderSession& ProviderSession::operator=(ProviderSession&& other) noexcept {
  if (this != &other) {
    session_ = std::move(other.session_);
    config_lease_ = std::move(other.config_lease_);
  }
  return *this;
}

CliLaunchSpec cli_launch_spec(ProviderSessionOptions const& options) {
  CliLaunchSpec spec;
  spec.run_id = options.run_id;
  spec.cwd = options.cwd;
  spec.images = options.image_inputs;
  spec.model = options.model;
  spec.permission_mode = options.permission_mode;
  spec.mcp_server = options.mcp_server;
  spec.ide_context = options.skill_context;
  spec.slash_commands_first = options.native_slash_commands;
  spec.native_session_id = options.resume_session_id;
  spec.launch_stop = options.cancel_signal;
  spec.deadline = options.run_deadline;
  spec.turn_limit = options.turn_limit;
  spec.clock = options.clock;
  spec.delivery_timeout = options.event_delivery_timeout;
  spec.terminate = options.terminate;
  spec.probe = options.probe;
  spec.pool = options.blocking_pool;
  return spec;
}

// ---- dispatch ------------------------------------------------------------------------------

AdapterResult<CodexTurnShape> codex_turn_shape(TurnCommand const& turn) {
  CodexTurnShape shape;
  if (turn.command) {
    if (turn.command->kind == "help") return protocol::adapter_failure("command_not_supported", "command");
    if (turn.command->kind == "compact") {
      shape.compact = true;
      return shape;
    }
    shape.skills.push_back(*turn.command);
  }
  shape.skills.insert(shape.skills.end(), turn.skills.begin(), turn.skills.end());
  return shape;
}

namespace {
//! The handlers of `std::visit`: one per driver kind. A kind that none of
//! them takes does not compile, so no operation can miss a driver.
template <class... Handlers>
struct EachKind : Handlers... {
  using Handlers::operator()...;
};
template <class... Handlers>
EachKind(Handlers...) -> EachKind<Handlers...>;

//! Request ids the program takes: 1 to 256 bytes.
bool control_request_id_fits(std::string_view id) { return !id.empty() && id.size() <= 256; }

//! Hands a command to the stream-json driver and waits for its answer.
template <class Command>
asio::awaitable<AdapterResult<void>> stream_command(StreamJsonSession& stream, Command command,
                                                    bool (StreamJsonSession::*send)(Command)) {
  auto reply = command.reply;
  if (!(stream.*send)(std::move(command))) co_return protocol::adapter_failure("control_unavailable", "control");
  co_return co_await wait_reply(std::move(reply), "run_not_active", "control");
}

asio::awaitable<AdapterResult<void>> refused(std::string code, std::string phase) {
  co_return protocol::adapter_failure(std::move(code), std::move(phase));
}

asio::awaitable<AdapterResult<void>> codex_submit(CodexSession& codex, std::string prompt, TurnCommand command) {
  auto shape = codex_turn_shape(command);
  if (!shape) co_return std::unexpected(std::move(shape.error()));
  co_return co_await codex.submit(std::move(prompt), std::move(shape->skills), shape->compact);
}
}  // namespace

bool ProviderSession::runs_commands() const {
  return std::visit(EachKind{[](AcpSession const& acp) { return acp.runs_commands(); },
                             [](StreamJsonSession const& stream) { return stream.runs_commands(); },
                             [](CodexSession const&) { return true; }, [](CliSession const&) { return true; }},
                    session_);
}

asio::awaitable<AdapterResult<void>> ProviderSession::submit(std::string prompt, TurnCommand command) {
  // A program started with its slash commands switched off would read the
  // command as plain words of the prompt: refuse it instead.
  if (command.command && !runs_commands()) co_return protocol::adapter_failure("command_not_supported", "command");
  co_return co_await std::visit(
      EachKind{[&](CliSession& cli) { return cli.submit(std::move(prompt)); },
               [&](AcpSession& acp) { return acp.submit(std::move(prompt)); },
               [&](CodexSession& codex) { return codex_submit(codex, std::move(prompt), std::move(command)); },
               [&](StreamJsonSession& stream) { return stream.submit(std::move(prompt)); }},
      session_);
}

asio::awaitable<std::optional<protocol::AdapterEvent>> ProviderSession::next_event() {
  co_return co_await std::visit([](auto& session) { return session.next_event(); }, session_);
}

asio::awaitable<void> ProviderSession::wait_event_ready() {
  co_await std::visit([](auto& session) { return session.wait_event_ready(); }, session_);
}

bool ProviderSession::event_ready() const {
  return std::visit([](auto const& session) { return session.event_ready(); }, session_);
}

void ProviderSession::signal_stop() {
  std::visit([](auto& session) { session.signal_stop(); }, session_);
}

asio::awaitable<AdapterResult<StreamSessionReport>> ProviderSession::close() {
  co_return co_await std::visit([](auto& session) { return session.close(); }, session_);
}

std::int64_t ProviderSession::pid() const {
  return std::visit([](auto const& session) { return session.pid(); }, session_);
}

std::string_view child_process_word(std::int64_t pid) {
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return "unknown";
  switch (platform::process::direct_child_exited(static_cast<pid_t>(pid))) {
    case platform::process::DirectChildState::exited:
      return "exited";
    case platform::process::DirectChildState::running:
      return "alive";
    case platform::process::DirectChildState::unknown:
      break;
  }
  return "unknown";
}

void publish_process_status(std::optional<std::uint32_t> pid, ProcessStatusWatch* watch, std::int64_t child,
                            std::string native, std::uint32_t failures) {
  if (!pid || watch == nullptr) return;
  // Members in name order, as every object the daemon writes.
  boost::json::object record;
  record["failures"] = failures;
  record["native"] = std::move(native);
  record["process"] = child_process_word(child);
  watch->value = std::move(record);
  ++watch->version;
  watch->changed.notify_all();
}

void publish_session_process_status(std::optional<std::uint32_t> pid, ProcessStatusWatch* watch,
                                    ProviderSession const& session, std::string native, std::uint32_t failures) {
  publish_process_status(pid, watch, session.pid(), std::move(native), failures);
}

Provider ProviderSession::provider() const {
  return std::visit(EachKind{[](CliSession const& cli) { return cli.provider(); },
                             [](CodexSession const&) { return Provider::codex; },
                             [](AcpSession const&) { return Provider::agy; },
                             [](StreamJsonSession const& stream) { return stream.provider(); }},
                    session_);
}

bool ProviderSession::bypass_launched() const {
  auto const* stream = std::get_if<StreamJsonSession>(&session_);
  return stream != nullptr && stream->bypass_permitted();
}

std::optional<std::string> ProviderSession::native_session_id() const {
  if (auto const* codex = std::get_if<CodexSession>(&session_)) return codex->native_session_id();
  if (auto const* acp = std::get_if<AcpSession>(&session_)) return acp->native_session_id();
  return std::nullopt;
}

asio::awaitable<AdapterResult<void>> ProviderSession::answer_approval(std::string request_id, std::string decision) {
  co_return co_await std::visit(
      EachKind{[&](CodexSession& codex) { return codex.answer_approval(std::move(request_id), std::move(decision)); },
               [&](AcpSession& acp) { return acp.answer_approval(std::move(request_id), std::move(decision)); },
               [&](CliSession&) { return refused("approval_not_supported", "control"); },
               [&](StreamJsonSession& stream) {
                 ApprovalAnswerCommand command{std::move(request_id), std::move(decision), std::nullopt,
                                               std::make_shared<CommandReply>()};
                 return stream_command(stream, std::move(command), &StreamJsonSession::send_approval_answer);
               }},
      session_);
}

asio::awaitable<AdapterResult<void>> ProviderSession::answer_question(std::string request_id, boost::json::object answers,
                                                                      bool cancelled) {
  co_return co_await std::visit(
      EachKind{[&](CodexSession& codex) {
                 return codex.answer_question(std::move(request_id), std::move(answers), cancelled);
               },
               [&](AcpSession&) { return refused("question_not_supported", "control"); },
               [&](CliSession& cli) { return cli.answer_question(std::move(request_id), std::move(answers), cancelled); },
               [&](StreamJsonSession& stream) {
                 QuestionAnswerCommand command{std::move(request_id), boost::json::value(std::move(answers)), cancelled,
                                               std::make_shared<CommandReply>()};
                 return stream_command(stream, std::move(command), &StreamJsonSession::send_question_answer);
               }},
      session_);
}

asio::awaitable<AdapterResult<void>> ProviderSession::steer(std::string text) {
  co_return co_await std::visit(
      EachKind{[&](CodexSession& codex) { return codex.steer(std::move(text)); },
               [&](AcpSession& acp) { return acp.steer(std::move(text)); },
               [&](CliSession& cli) { return cli.steer(std::move(text)); },
               [&](StreamJsonSession& stream) {
                 SteerCommand command{std::move(text), std::make_shared<CommandReply>()};
                 return stream_command(stream, std::move(command), &StreamJsonSession::send_steer);
               }},
      session_);
}

namespace {

AdapterResult<void> codex_hand_steer(CodexSession& codex, std::string text, std::shared_ptr<CommandReply> reply) {
  if (codex.commands_closed()) return protocol::adapter_failure("run_not_active", "codex");
  if (!codex.send_command(CodexSteer{std::move(text), std::move(reply)})) {
    return protocol::adapter_failure("control_unavailable", "codex");
  }
  return {};
}

AdapterResult<void> stream_hand_steer(StreamJsonSession& stream, std::string text, std::shared_ptr<CommandReply> reply) {
  if (!stream.has_control_channel()) return protocol::adapter_failure("steer_not_supported", "steer");
  if (stream.control_closed()) return protocol::adapter_failure("run_not_active", "steer");
  if (!stream.control_ready()) return protocol::adapter_failure("steer_not_ready", "steer");
  if (text.size() > kPromptByteLimit || protocol::text::trim(text).empty()) {
    return protocol::adapter_failure("invalid_input", "steer");
  }
  if (stream.control_closing()) return protocol::adapter_failure("control_unavailable", "steer");
  if (!stream.send_steer(SteerCommand{std::move(text), std::move(reply)})) {
    return protocol::adapter_failure("control_unavailable", "steer");
  }
  return {};
}

//! The checks every stream-json answer passes before it is queued, with
//! the codes of its kind ("question_..." or "approval_...").
AdapterResult<void> stream_answer_checks(StreamJsonSession const& stream, std::string_view request_id,
                                         std::string_view kind) {
  std::string const prefix(kind);
  if (!stream.has_control_channel()) return protocol::adapter_failure(prefix + "_not_supported", "control");
  if (stream.control_closed()) return protocol::adapter_failure("run_not_active", "control");
  if (!stream.control_ready()) return protocol::adapter_failure(prefix + "_not_ready", "control");
  if (!control_request_id_fits(request_id)) return protocol::adapter_failure("invalid_request_id", "control");
  if (stream.control_closing()) return protocol::adapter_failure("control_unavailable", "control");
  return {};
}

}  // namespace

AdapterResult<void> ProviderSession::hand_steer(std::string text, std::shared_ptr<CommandReply> reply) {
  return std::visit(
      EachKind{[&](CodexSession& codex) { return codex_hand_steer(codex, std::move(text), std::move(reply)); },
               [&](AcpSession& acp) { return acp.hand_steer(std::move(text), std::move(reply)); },
               [&](CliSession& cli) { return cli.hand_steer(std::move(text), std::move(reply)); },
               [&](StreamJsonSession& stream) { return stream_hand_steer(stream, std::move(text), std::move(reply)); }},
      session_);
}

AdapterResult<void> ProviderSession::hand_question_answer(std::string request_id, boost::json::object answers,
                                                          bool cancelled, std::shared_ptr<CommandReply> reply) {
  return std::visit(
      EachKind{[&](CodexSession& codex) -> AdapterResult<void> {
                 auto sent = codex.send_command(
                     CodexAnswerQuestion{std::move(request_id), std::move(answers), cancelled, std::move(reply)});
                 if (!sent) return protocol::adapter_failure("closed", "codex");
                 return {};
               },
               // The protocol has no questions of the agent to answer.
               [&](AcpSession&) { return AdapterResult<void>(protocol::adapter_failure("question_not_supported", "control")); },
               [&](CliSession& cli) {
                 return cli.hand_question_answer(std::move(request_id), std::move(answers), cancelled, std::move(reply));
               },
               [&](StreamJsonSession& stream) -> AdapterResult<void> {
                 if (auto checked = stream_answer_checks(stream, request_id, "question"); !checked) return checked;
                 QuestionAnswerCommand command{std::move(request_id), boost::json::value(std::move(answers)), cancelled,
                                               std::move(reply)};
                 if (!stream.send_question_answer(std::move(command))) {
                   return protocol::adapter_failure("control_unavailable", "control");
                 }
                 return {};
               }},
      session_);
}

AdapterResult<void> ProviderSession::hand_approval_answer(std::string request_id, std::string decision,
                                                          std::optional<std::size_t> persist_index,
                                                          std::shared_ptr<CommandReply> reply) {
  return std::visit(
      EachKind{[&](CodexSession& codex) -> AdapterResult<void> {
                 if (codex.commands_closed()) return protocol::adapter_failure("cancelled", "codex");
                 auto sent = codex.send_command(CodexAnswerApproval{std::move(decision), std::move(request_id), reply});
                 if (!sent) return protocol::adapter_failure("closed", "codex");
                 return {};
               },
               [&](AcpSession& acp) {
                 return acp.hand_approval_answer(std::move(request_id), std::move(decision), std::move(reply));
               },
               [&](CliSession&) {
                 return AdapterResult<void>(protocol::adapter_failure("approval_not_supported", "control"));
               },
               [&](StreamJsonSession& stream) -> AdapterResult<void> {
                 if (auto checked = stream_answer_checks(stream, request_id, "approval"); !checked) return checked;
                 ApprovalAnswerCommand command{std::move(request_id), std::move(decision), persist_index,
                                               std::move(reply)};
                 if (!stream.send_approval_answer(std::move(command))) {
                   return protocol::adapter_failure("control_unavailable", "control");
                 }
                 return {};
               }},
      session_);
}

protocol::AdapterError ProviderSession::dropped_approval_answer() const {
  if (std::holds_alternative<AcpSession>(session_)) return protocol::make_adapter_error("closed", "agy_acp");
  return protocol::make_adapter_error("approval_outcome_unknown", "control");
}

std::optional<std::string> ProviderSession::hand_permission_switch(std::string const& request_id, std::string mode,
                                                                   std::int64_t revision,
                                                                   std::shared_ptr<SwitchReply> reply) {
  auto* stream = std::get_if<StreamJsonSession>(&session_);
  if (stream == nullptr || !stream->has_control_channel()) return "permission_switch_not_supported";
  if (stream->control_closed()) return "run_not_active";
  if (!stream->control_ready()) return "permission_switch_not_ready";
  if (!control_request_id_fits(request_id)) return "invalid_request_id";
  if (revision < 0) return "invalid_revision";
  if (stream->control_closing()) return "control_unavailable";
  if (!stream->send_permission_switch(PermissionSwitchCommand{std::move(mode), std::move(reply)})) {
    return "control_unavailable";
  }
  return std::nullopt;
}

asio::awaitable<AdapterResult<std::string>> ProviderSession::probe() {
  if (auto* codex = std::get_if<CodexSession>(&session_)) co_return co_await codex->probe();
  co_return protocol::adapter_failure("probe_unsupported", "control");
}

}  // namespace agent::adapter
