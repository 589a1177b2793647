#include "agent/adapter/cli/cli_session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/value.hpp>

#include <utility>

#include "agent/adapter/common/context_delivery.hpp"
#include "agent/adapter/cli/opencode_server.hpp"
#include "agent/adapter/common/process.hpp"
#include "agent/protocol/text.hpp"
#include "platform/json.hpp"
#include "platform/startup.hpp"

namespace agent::adapter {

namespace asio = boost::asio;
using protocol::AdapterError;
using protocol::AdapterResult;
using protocol::Provider;

bool valid_trae_model(std::string_view model) {
  if (model.empty()) return false;
  for (char const c : model) {
    bool const ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == ':' || c == '/' || c == '@' || c == '+' || c == '-';
    if (!ok) return false;
  }
  return true;
}

AdapterResult<std::vector<std::string>> trae_option_args(CliLaunchSpec const& spec) {
  std::vector<std::string> args{"--print", "--output-format", "stream-json", "--permission-mode", "default"};
  if (spec.permission_mode) {
    if (*spec.permission_mode == "native") {
      args.resize(3);
    } else {
      args.back() = *spec.permission_mode;
    }
  }
  if (spec.native_session_id) {
    args.emplace_back("--resume");
    args.push_back(*spec.native_session_id);
  }
  if (spec.model) {
    // Written unquoted: a quote or "=" in it would change what trae reads.
    if (!valid_trae_model(*spec.model)) return protocol::adapter_failure("invalid_model", "prepare");
    args.emplace_back("-c");
    args.push_back("model.name=" + *spec.model);
  }
  if (spec.mcp_server) {
    auto const& name = spec.mcp_server->name;
    if (!valid_mcp_server_name(name)) return protocol::adapter_failure("invalid_mcp_config", "prepare");
    args.emplace_back("-c");
    args.push_back("mcp_servers." + name + ".url=" + platform::json::write(boost::json::value(spec.mcp_server->url)));
    args.emplace_back("--allowed-tool");
    args.push_back("mcp__" + name + "__*");
    args.emplace_back("--mcp-init-wait-seconds");
    args.emplace_back("20");
  }
  return args;
}

AdapterResult<std::string> with_trae_image_references(std::string prompt, std::vector<std::string> const& images) {
  for (auto const& path : images) {
    if (!platform::startup::is_valid_utf8(path)) return protocol::adapter_failure("invalid_image_path", "prepare");
    prompt += kTraeImageReference;
    prompt += platform::json::write(boost::json::value(path));
  }
  return prompt;
}

std::string cli_final_prompt(Provider provider, CliLaunchSpec const& spec, std::string const& prompt_text) {
  std::optional<std::string_view> context;
  if (spec.ide_context && !(spec.slash_commands_first && prompt_text.starts_with('/'))) context = *spec.ide_context;
  return prompt_with_context(provider, context, prompt_text);
}

AdapterResult<void> check_cli_prompt(std::string_view prompt) {
  if (prompt.size() > kPromptByteLimit || protocol::text::trim(prompt).empty()) {
    return protocol::adapter_failure("invalid_prompt", "prepare");
  }
  return {};
}

namespace {

struct CliImageJob {
  std::string path;
  AdapterResult<ImageInput> operator()() const { return load_image_input(path); }
};

}  // namespace

asio::awaitable<AdapterResult<ImageInput>> load_cli_image(CliLaunchSpec const& spec, std::string path) {
  if (spec.pool == nullptr) co_return load_image_input(path);
  co_return co_await spec.pool->run(CliImageJob{std::move(path)});
}

CliSession::CliSession(Provider provider, std::string program, CliLaunchSpec launch)
    : provider_(provider), program_(std::move(program)), run_id_(launch.run_id) {
  pending_.emplace(std::move(launch));
  stop_ = std::make_shared<CancelWatch>();
}

CliSession::CliSession(CliSession&&) noexcept = default;
CliSession& CliSession::operator=(CliSession&&) noexcept = default;
CliSession::~CliSession() = default;

asio::awaitable<AdapterResult<void>> CliSession::submit(std::string prompt) {
  if (stop_requested_) co_return protocol::adapter_failure("cancelled", "submit");
  if (auto checked = check_cli_prompt(prompt); !checked) co_return checked;
  if (!pending_) co_return protocol::adapter_failure("already_submitted", "submit");
  CliLaunchSpec spec = std::move(*pending_);
  pending_.reset();
  switch (provider_) {
    case Provider::trae:
      co_return co_await submit_trae(std::move(spec), std::move(prompt));
    case Provider::opencode: {
      // The images are read and checked before anything starts; the server
      // gets them as file parts, the prompt text gets nothing.
      auto files = co_await load_opencode_files(spec);
      if (!files) co_return std::unexpected(std::move(files.error()));
      std::string final_prompt = cli_final_prompt(provider_, spec, prompt);
      co_return co_await submit_opencode(std::move(spec), std::move(final_prompt), std::move(*files));
    }
    default:
      break;
  }
  co_return protocol::adapter_failure("unsupported_provider", "prepare");
}

asio::awaitable<AdapterResult<void>> CliSession::submit_trae(CliLaunchSpec spec, std::string prompt) {
  auto args = trae_option_args(spec);
  if (!args) co_return std::unexpected(std::move(args.error()));
  auto help = co_await require_cli_options(Provider::trae, program_, spec.cwd, stop_, spec.probe);
  if (!help) co_return std::unexpected(std::move(help.error()));
  if (auto checked = check_command_line(*help, *args, Provider::trae); !checked) co_return checked;
  for (auto const& path : spec.images) {
    auto image = co_await load_cli_image(spec, path);
    if (!image) co_return std::unexpected(std::move(image.error()));
  }
  auto prompt_text = with_trae_image_references(std::move(prompt), spec.images);
  if (!prompt_text) co_return std::unexpected(std::move(prompt_text.error()));
  std::string final_prompt = cli_final_prompt(Provider::trae, spec, *prompt_text);
  // A longer argument would be refused by the system as a failed spawn.
  if (final_prompt.size() > kTraePromptArgumentLimit) co_return protocol::adapter_failure("input_too_large", "prepare");
  args->emplace_back("--");
  args->push_back(std::move(final_prompt));
  if (stop_requested_) co_return protocol::adapter_failure("cancelled", "submit");

  auto executor = co_await asio::this_coro::executor;
  auto child = spawn_plain_child(executor, program_, spec.cwd, std::move(*args));
  if (!child) co_return std::unexpected(std::move(child.error()));
  StreamLaunch launch;
  launch.provider = Provider::trae;
  launch.run_id = spec.run_id;
  launch.cwd = spec.cwd;
  launch.resume_session_id = spec.native_session_id;
  if (spec.mcp_server) launch.ide_mcp_server = spec.mcp_server->name;
  launch.deadline = spec.deadline;
  launch.delivery_timeout = spec.delivery_timeout;
  launch.clock = spec.clock;
  launch.terminate = spec.terminate;
  // The prompt is on the command line already; the stream session writes
  // the lone line feed that trae reads before it starts.
  trae_.emplace(StreamJsonSession::launch(executor, std::move(*child), std::move(launch)));
  co_return co_await trae_->submit(std::move(*prompt_text));
}

asio::awaitable<AdapterResult<void>> CliSession::submit_opencode(CliLaunchSpec spec, std::string final_prompt,
                                                                  std::vector<OpencodeFilePart> files) {
  auto executor = co_await asio::this_coro::executor;
  auto started = co_await start_opencode_server(executor, program_, spec, stop_, last_error_);
  if (!started) co_return std::unexpected(std::move(started.error()));
  server_ = std::move(*started);
  if (stop_requested_) server_->raise_stop();
  auto delivered = co_await deliver_opencode_prompt(*server_, spec, std::move(final_prompt), std::move(files), stop_);
  if (!delivered) last_error_ = delivered.error();
  co_return delivered;
}

asio::awaitable<std::optional<protocol::AdapterEvent>> CliSession::next_event() {
  if (trae_) co_return co_await trae_->next_event();
  if (server_) co_return co_await next_opencode_event(*server_);
  co_return std::nullopt;
}

asio::awaitable<void> CliSession::wait_event_ready() {
  if (trae_) {
    co_await trae_->wait_event_ready();
  } else if (server_) {
    co_await wait_opencode_event_ready(*server_);
  }
}

bool CliSession::event_ready() const {
  if (trae_) return trae_->event_ready();
  if (server_) return opencode_event_ready(*server_);
  return true;
}

void CliSession::signal_stop() {
  stop_requested_ = true;
  if (stop_) stop_->cancel();
  if (server_) server_->raise_stop();
  if (trae_) trae_->signal_stop();
}

asio::awaitable<AdapterResult<StreamSessionReport>> CliSession::close() {
  StreamSessionReport report;
  report.run_id = run_id_;
  bool confirmed = true;
  if (server_) {
    report = co_await close_opencode_server(*server_);
    confirmed = report.direct_child_reaped && report.process_group_signalled;
  } else if (trae_) {
    auto closed = co_await trae_->close();
    if (!closed) co_return closed;
    report = std::move(*closed);
    confirmed = report.direct_child_reaped && report.process_group_signalled;
  } else {
    // Nothing was started: nothing is left.
    report.outcome = stop_requested_ ? RunStatus::cancelled : RunStatus::failed;
    report.direct_child_reaped = true;
    report.process_group_signalled = true;
  }
  if (last_error_) {
    if (last_error_->code == "cleanup_failed" || !confirmed) {
      report.outcome = RunStatus::failed;
      report.error = protocol::make_adapter_error("cleanup_unconfirmed", "close");
    } else if (!report.error) {
      report.error = last_error_;
    }
  }
  co_return report;
}

asio::awaitable<AdapterResult<void>> CliSession::steer(std::string text) {
  if (provider_ != Provider::opencode) co_return protocol::adapter_failure("steer_not_supported", "steer");
  if (!server_) co_return protocol::adapter_failure("steer_not_ready", "steer");
  co_return co_await steer_opencode(server_->endpoint, server_->shared, server_->turn->session_id, std::move(text));
}

namespace {
asio::awaitable<void> answer_when_done(asio::awaitable<AdapterResult<void>> work, std::shared_ptr<CommandReply> reply) {
  reply->answer(co_await std::move(work));
}
}  // namespace

AdapterResult<void> CliSession::hand_steer(std::string text, std::shared_ptr<CommandReply> reply) {
  if (provider_ != Provider::opencode) return protocol::adapter_failure("steer_not_supported", "steer");
  if (!server_) return protocol::adapter_failure("steer_not_ready", "steer");
  auto work = steer_opencode(server_->endpoint, server_->shared, server_->turn->session_id, std::move(text));
  asio::co_spawn(server_->executor, answer_when_done(std::move(work), std::move(reply)), asio::detached);
  return {};
}

AdapterResult<void> CliSession::hand_question_answer(std::string request_id, boost::json::object answers,
                                                     bool cancelled, std::shared_ptr<CommandReply> reply) {
  if (provider_ != Provider::opencode || !server_) return protocol::adapter_failure("question_not_supported", "control");
  auto path = check_opencode_form_answer(*server_, request_id, answers, cancelled);
  if (!path) return std::unexpected(std::move(path.error()));
  auto work = send_opencode_form_answer(server_->endpoint, std::move(*path), std::move(answers), cancelled);
  asio::co_spawn(server_->executor, answer_when_done(std::move(work), std::move(reply)), asio::detached);
  return {};
}

asio::awaitable<AdapterResult<void>> CliSession::answer_question(std::string request_id, boost::json::object answers,
                                                                 bool cancelled) {
  if (provider_ != Provider::opencode || !server_) {
    co_return protocol::adapter_failure("question_not_supported", "control");
  }
  auto path = check_opencode_form_answer(*server_, request_id, answers, cancelled);
  if (!path) co_return std::unexpected(std::move(path.error()));
  co_return co_await send_opencode_form_answer(server_->endpoint, std::move(*path), std::move(answers), cancelled);
}

std::int64_t CliSession::pid() const {
  if (trae_) return trae_->pid();
  if (server_) return opencode_server_pid(*server_);
  return 0;
}

}  // namespace agent::adapter
