#include "agent/adapter/models.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include <algorithm>
#include <set>
#include <utility>

#include "agent/adapter/codex/codex_rpc.hpp"
#include "agent/adapter/common/line_reader.hpp"
#include "agent/adapter/common/native_error.hpp"
#include "agent/adapter/common/process.hpp"
#include "agent/adapter/common/redaction.hpp"
#include "agent/protocol/text.hpp"
#include "platform/json.hpp"
#include "platform/race.hpp"
#include "platform/startup.hpp"

namespace agent::adapter {

namespace asio = boost::asio;
namespace bj = boost::json;
using protocol::AdapterError;
using protocol::AdapterResult;
using protocol::Model;
using protocol::Provider;

namespace {

using ModelList = std::vector<Model>;

std::unexpected<AdapterError> invalid_catalog() { return protocol::adapter_failure("invalid_model_catalog", "models"); }

std::string_view line_without_feed(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  return line;
}

asio::awaitable<void> sleep_unless_cancelled(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(duration);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

//! The exchange's result, or nothing when the deadline came first (the
//! exchange is then cancelled).
template <class T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> work, std::chrono::milliseconds deadline) {
  std::optional<T> done;
  auto working = platform::result_into(std::move(work), done);
  auto timer = sleep_unless_cancelled(deadline);
  auto const first = co_await platform::race(std::move(working), std::move(timer));
  if (first == 1) co_return std::nullopt;
  co_return done;
}

//! A started catalog program with its readers.
struct Running {
  ProviderProcess child;
  std::optional<StderrCollector> collector;
  std::optional<NativeLineReader> reader;
};

AdapterResult<Running> start_program(asio::any_io_executor executor, Provider provider, std::string const& program,
                                     std::string const& cwd, std::vector<std::string> args, bool keep_stdin) {
  auto spawned = spawn_for_provider(executor, provider, program, cwd, std::move(args));
  if (!spawned) return std::unexpected(std::move(spawned.error()));
  Running running{std::move(*spawned), std::nullopt, std::nullopt};
  if (!keep_stdin) running.child.stdin_pipe.reset();
  running.collector.emplace(executor, std::move(*running.child.stderr_pipe));
  running.child.stderr_pipe.reset();
  running.reader.emplace(std::move(*running.child.stdout_pipe));
  running.child.stdout_pipe.reset();
  return running;
}

struct Stopped {
  platform::process::TerminationRecord record;
  std::string stderr_text;
};

//! Stops the group, then turns an unconfirmed stop into "cleanup_failed"
//! (an earlier error keeps its phase and details; a success gets
//! `exchange_phase`) and gives every error the program's standard error.
template <class T>
asio::awaitable<std::pair<AdapterResult<T>, Stopped>> stop_program(Running& running, AdapterResult<T> result,
                                                                   std::string_view exchange_phase,
                                                                   CatalogOptions const& options) {
  running.child.stdin_pipe.reset();
  Stopped stopped;
  stopped.record = co_await terminate_process_group(running.child);
  if (options.inspect_stop) options.inspect_stop(stopped.record);
  auto capture = co_await running.collector->join();
  stopped.stderr_text = redact_diagnostic_text(stderr_tail_text(capture));
  if (!stopped.record.process_group_signalled || !stopped.record.direct_child_reaped) {
    if (result) {
      result = protocol::adapter_failure("cleanup_failed", std::string(exchange_phase));
    } else {
      result.error().code = "cleanup_failed";
    }
  }
  co_return std::pair<AdapterResult<T>, Stopped>(std::move(result), std::move(stopped));
}

void attach_stderr(AdapterError& error, std::string const& text) {
  if (text.empty()) {
    error.startup_stderr.reset();
  } else {
    error.startup_stderr = text;
  }
}

// ---- codex -------------------------------------------------------------------------------

asio::awaitable<AdapterResult<ModelList>> codex_exchange(asio::posix::stream_descriptor& writer,
                                                         NativeLineReader& reader) {
  using Result = AdapterResult<ModelList>;
  bj::object client_info{{"name", "crewlink_adapter"}, {"version", "0.1.0"}};
  bj::object init_params{{"clientInfo", std::move(client_info)}};
  auto initialized = co_await codex_rpc_call(writer, reader, "initialize", "initialize", std::move(init_params));
  if (!initialized) co_return Result(std::unexpected(std::move(initialized.error())));
  bj::object const notification{{"method", "initialized"}};
  auto noted = co_await write_codex_message(writer, notification);
  if (!noted) co_return Result(std::unexpected(std::move(noted.error())));

  ModelList models;
  std::vector<std::string> seen;
  bj::value cursor = nullptr;
  for (std::size_t pages = 0;; ++pages) {
    if (pages == kMaxCodexModelPages) co_return Result(protocol::adapter_failure("model_catalog_too_large", "codex"));
    bj::object params{{"cursor", cursor}, {"includeHidden", false}, {"limit", 100}};
    auto page = co_await codex_rpc_call(writer, reader, "models", "model/list", std::move(params));
    if (!page) co_return Result(std::unexpected(std::move(page.error())));
    auto next = read_codex_model_page(*page, models, seen);
    if (!next) co_return Result(std::unexpected(std::move(next.error())));
    if (!*next) co_return Result(std::move(models));
    cursor = bj::string(**next);
  }
}

// ---- claude ------------------------------------------------------------------------------

asio::awaitable<bool> write_line(asio::posix::stream_descriptor& writer, std::string_view line) {
  auto [ec, n] = co_await asio::async_write(writer, asio::buffer(line.data(), line.size()),
                                            asio::as_tuple(asio::use_awaitable));
  co_return !ec && n == line.size();
}

asio::awaitable<AdapterResult<ModelList>> claude_exchange(asio::posix::stream_descriptor& writer,
                                                          NativeLineReader& reader) {
  using Result = AdapterResult<ModelList>;
  auto writing = write_line(writer, kClaudeModelsRequest);
  auto written = co_await within(std::move(writing), std::chrono::milliseconds(5000));
  if (!written || !*written) co_return Result(protocol::adapter_failure("write_failed", "models"));
  std::size_t total = 0;
  for (;;) {
    auto line = co_await reader.read_line();
    if (!line) co_return Result(std::unexpected(std::move(line.error())));
    if (!*line) co_return Result(protocol::adapter_failure("model_catalog_unsupported", "models"));
    std::string_view const text = line_without_feed(**line);
    total += text.size();
    if (total > kCatalogOutputLimit) co_return Result(protocol::adapter_failure("model_catalog_too_large", "models"));
    auto outcome = read_claude_catalog_line(text);
    if (!outcome) co_return Result(std::unexpected(std::move(outcome.error())));
    if (outcome->done) co_return Result(std::move(outcome->models));
  }
}

// ---- agy ---------------------------------------------------------------------------------

asio::awaitable<AdapterResult<ModelList>> agy_exchange(NativeLineReader& reader, platform::process::Child& child) {
  using Result = AdapterResult<ModelList>;
  ModelList models;
  std::size_t total = 0;
  for (;;) {
    auto line = co_await reader.read_line();
    if (!line) co_return Result(std::unexpected(std::move(line.error())));
    if (!*line) break;
    std::string_view const text = line_without_feed(**line);
    total += text.size();
    if (total > kCatalogOutputLimit) co_return Result(protocol::adapter_failure("model_catalog_too_large", "models"));
    if (!platform::startup::is_valid_utf8(text)) co_return invalid_catalog();
    if (auto model = parse_agy_model_line(text)) models.push_back(std::move(*model));
  }
  // The exit status decides; it is known once the program has ended.
  (void)co_await child.wait();
  co_return Result(std::move(models));
}

// ---- metadata command --------------------------------------------------------------------

asio::awaitable<AdapterResult<std::string>> read_then_wait(NativeLineReader& reader, platform::process::Child& child) {
  auto text = co_await collect_command_text(reader);
  if (text) (void)co_await child.wait();
  co_return text;
}

struct MetadataRun {
  AdapterResult<std::string> output;
  std::string stderr_text;
};

asio::awaitable<MetadataRun> metadata_command(Provider provider, std::string program, std::string cwd,
                                              std::vector<std::string> args, CatalogOptions options) {
  auto executor = co_await asio::this_coro::executor;
  std::string const method = args.empty() ? std::string("metadata") : args.front();
  auto started = start_program(executor, provider, program, cwd, std::move(args), false);
  if (!started) co_return MetadataRun{std::unexpected(std::move(started.error())), {}};
  auto reading = read_then_wait(*started->reader, started->child.child);
  auto timed = co_await within(std::move(reading), options.deadline);
  AdapterResult<std::string> output =
      timed ? std::move(*timed) : AdapterResult<std::string>(protocol::adapter_failure("detect_timeout", "detect"));
  auto [result, stopped] = co_await stop_program(*started, std::move(output), "detect", options);
  if (result && stopped.record.status && !stopped.record.status->success()) {
    bj::object native;
    if (stopped.record.status->kind == platform::process::ExitStatus::Kind::exited) {
      native["code"] = stopped.record.status->value;
    } else {
      native["code"] = nullptr;
    }
    native["message"] = *result;
    AdapterError failed;
    failed.code = "metadata_command_failed";
    failed.phase = "detect";
    result = std::unexpected(fill_native_error_details(std::move(failed), native, method));
  }
  if (!result) attach_stderr(result.error(), stopped.stderr_text);
  co_return MetadataRun{std::move(result), std::move(stopped.stderr_text)};
}

// ---- help checks -------------------------------------------------------------------------

asio::awaitable<AdapterResult<void>> catalog_help_checks(Provider provider, std::string const& program,
                                                         std::string const& cwd, ProbeOptions const& options) {
  using Result = AdapterResult<void>;
  auto top = co_await require_cli_options(provider, program, cwd, nullptr, options);
  if (!top) co_return Result(std::unexpected(std::move(top.error())));
  switch (provider) {
    case Provider::codex: break;
    case Provider::claude_code: {
      auto const args = catalog_arguments(provider);
      co_return check_command_line(*top, args, provider);
    }
    case Provider::agy:
    case Provider::opencode:
    case Provider::workbuddy: co_return require_command(top->text, "models");
    case Provider::trae: {
      if (auto listed = require_command(top->text, "models"); !listed) co_return listed;
      std::optional<std::string> sub = std::string("models");
      auto help = co_await probe_cli_help(provider, program, cwd, std::move(sub), nullptr, options);
      if (!help) co_return Result(std::unexpected(std::move(help.error())));
      std::string const json_flag = "--json";
      co_return require_options(*help, std::span<std::string const>(&json_flag, 1));
    }
  }
  co_return Result{};
}

ProviderCatalog unavailable(Provider provider, AdapterError error) {
  ProviderCatalog catalog;
  catalog.provider = provider;
  catalog.error = std::move(error);
  return catalog;
}

}  // namespace

// ---- records -----------------------------------------------------------------------------

void tag_invoke(bj::value_from_tag, bj::value& out, ProviderCatalog const& catalog) {
  bj::object object;
  object.emplace("provider", protocol::provider_id(catalog.provider));
  object.emplace("status", catalog.ready() ? "ready" : "unavailable");
  if (catalog.source) object.emplace("source", *catalog.source);
  object.emplace("models", bj::value_from(catalog.models));
  if (catalog.error) object.emplace("error", protocol::adapter_error_api_object(*catalog.error));
  out = std::move(object);
}

std::optional<std::string_view> catalog_source(Provider provider) {
  switch (provider) {
    case Provider::codex: return "codex:model/list";
    case Provider::claude_code: return "claude:initialize.models";
    case Provider::agy: return "agy:models";
    case Provider::trae: return "trae:models";
    case Provider::opencode: return "opencode:models";
    case Provider::workbuddy: return std::nullopt;
  }
  return std::nullopt;
}

std::vector<std::string> catalog_arguments(Provider provider) {
  switch (provider) {
    case Provider::codex: return {"app-server", "--listen", "stdio://"};
    case Provider::claude_code:
      return {"--print", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
              "--no-session-persistence"};
    case Provider::agy:
    case Provider::opencode: return {"models"};
    case Provider::trae: return {"models", "--json"};
    case Provider::workbuddy: return {};
  }
  return {};
}

// ---- pure readers ------------------------------------------------------------------------

AdapterResult<void> validate_model_list(std::span<Model const> models) {
  if (models.empty()) return protocol::adapter_failure("model_catalog_empty", "models");
  if (models.size() > kMaxCatalogModels) return invalid_catalog();
  std::set<std::string_view> ids;
  for (auto const& model : models) {
    if (model.id.empty() || !protocol::is_valid_model_name(model.id)) return invalid_catalog();
    if (!ids.insert(model.id).second) return invalid_catalog();
  }
  return {};
}

std::optional<Model> parse_agy_model_line(std::string_view line) {
  std::string_view const trimmed = protocol::text::trim(line);
  auto const tab = trimmed.find('\t');
  if (tab == std::string_view::npos) return std::nullopt;
  std::string_view const id = trimmed.substr(0, tab);
  std::string_view const name = protocol::text::trim(trimmed.substr(tab + 1));
  if (id.empty() || name.empty()) return std::nullopt;
  Model model;
  model.id = std::string(id);
  model.display_name = std::string(name);
  return model;
}

AdapterResult<ModelList> parse_trae_models(std::string_view output) {
  auto parsed = platform::json::parse(output);
  if (!parsed || !parsed->is_array()) return invalid_catalog();
  ModelList models;
  for (auto const& element : parsed->get_array()) {
    auto model = protocol::parse_json_model_entry(element);
    if (!model) return std::unexpected(std::move(model.error()));
    models.push_back(std::move(*model));
  }
  return models;
}

AdapterResult<ModelList> parse_opencode_models(std::string_view output) {
  ModelList models;
  std::string_view rest = output;
  while (!rest.empty()) {
    auto const newline = rest.find('\n');
    std::string_view const line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view{} : rest.substr(newline + 1);
    auto model = protocol::parse_model_line(line);
    if (!model) return std::unexpected(std::move(model.error()));
    if (*model) models.push_back(std::move(**model));
  }
  return models;
}

AdapterResult<std::optional<std::string>> read_codex_model_page(bj::value const& result, ModelList& models,
                                                                std::vector<std::string>& seen) {
  auto const* object = result.if_object();
  auto const* data = object == nullptr ? nullptr : object->if_contains("data");
  if (data == nullptr || !data->is_array()) return invalid_catalog();
  for (auto const& item : data->get_array()) {
    auto model = protocol::parse_codex_model_entry(item);
    if (!model) return std::unexpected(std::move(model.error()));
    if (*model) models.push_back(std::move(**model));
  }
  auto const* next = object->if_contains("nextCursor");
  if (next == nullptr || next->is_null()) return std::optional<std::string>{};
  if (!next->is_string() || next->get_string().empty()) return protocol::adapter_failure("invalid_model_cursor", "codex");
  std::string cursor(next->get_string());
  if (std::find(seen.begin(), seen.end(), cursor) != seen.end()) {
    return protocol::adapter_failure("invalid_model_cursor", "codex");
  }
  seen.push_back(cursor);
  return std::optional<std::string>(std::move(cursor));
}

AdapterResult<ClaudeLineOutcome> read_claude_catalog_line(std::string_view line) {
  auto parsed = platform::json::parse(line);
  if (!parsed) return invalid_catalog();
  ClaudeLineOutcome outcome;
  auto const* object = parsed->if_object();
  if (object == nullptr) return outcome;
  auto const* type = object->if_contains("type");
  if (type == nullptr || !type->is_string()) return outcome;
  if (type->get_string() == "control_request") {
    return protocol::adapter_failure("model_catalog_requires_interaction", "models");
  }
  if (type->get_string() != "control_response") return outcome;
  auto const* response = object->if_contains("response");
  if (response == nullptr || !response->is_object()) return outcome;
  auto const& answer = response->get_object();
  auto const* request_id = answer.if_contains("request_id");
  if (request_id == nullptr || !request_id->is_string() || request_id->get_string() != "models") return outcome;
  auto const* subtype = answer.if_contains("subtype");
  if (subtype == nullptr || !subtype->is_string() || subtype->get_string() != "success") {
    AdapterError rejected;
    rejected.code = "model_catalog_rejected";
    rejected.phase = "models";
    return std::unexpected(fill_native_error_details(std::move(rejected), *response, "initialize"));
  }
  auto const* inner = answer.if_contains("response");
  auto const* list = inner != nullptr && inner->is_object() ? inner->get_object().if_contains("models") : nullptr;
  if (list == nullptr || !list->is_array()) return protocol::adapter_failure("model_catalog_unsupported", "models");
  for (auto const& item : list->get_array()) {
    auto model = protocol::parse_claude_model_entry(item);
    if (!model) return std::unexpected(std::move(model.error()));
    outcome.models.push_back(std::move(*model));
  }
  outcome.done = true;
  return outcome;
}

// ---- exchanges ---------------------------------------------------------------------------

asio::awaitable<AdapterResult<std::string>> run_metadata_command(Provider provider, std::string program,
                                                                 std::string cwd, std::vector<std::string> args,
                                                                 CatalogOptions options) {
  auto run = co_await metadata_command(provider, std::move(program), std::move(cwd), std::move(args), std::move(options));
  co_return std::move(run.output);
}

asio::awaitable<ProviderCatalog> fetch_model_catalog(Provider provider, std::string program, std::string cwd,
                                                     CatalogOptions options) {
  if (!is_absolute_path_text(program) || !is_absolute_directory(cwd)) {
    co_return unavailable(provider, protocol::adapter_failure("absolute_paths_required", "models").error());
  }
  auto checked = co_await catalog_help_checks(provider, program, cwd, options.help);
  if (!checked) co_return unavailable(provider, std::move(checked.error()));
  if (provider == Provider::workbuddy) {
    co_return unavailable(provider, protocol::adapter_failure("model_catalog_unsupported", "models").error());
  }

  AdapterResult<ModelList> listed = ModelList{};
  if (provider == Provider::trae || provider == Provider::opencode) {
    auto run = co_await metadata_command(provider, program, cwd, catalog_arguments(provider), options);
    if (!run.output) {
      listed = std::unexpected(std::move(run.output.error()));
    } else {
      listed = provider == Provider::trae ? parse_trae_models(*run.output) : parse_opencode_models(*run.output);
      if (!listed) attach_stderr(listed.error(), run.stderr_text);
    }
  } else {
    auto executor = co_await asio::this_coro::executor;
    bool const interactive = provider == Provider::codex || provider == Provider::claude_code;
    auto started = start_program(executor, provider, program, cwd, catalog_arguments(provider), interactive);
    if (!started) co_return unavailable(provider, std::move(started.error()));
    Running& running = *started;
    std::string_view const phase = provider == Provider::codex ? "codex" : "models";
    std::optional<AdapterResult<ModelList>> timed;
    if (provider == Provider::codex) {
      auto exchange = codex_exchange(*running.child.stdin_pipe, *running.reader);
      timed = co_await within(std::move(exchange), options.deadline);
    } else if (provider == Provider::claude_code) {
      auto exchange = claude_exchange(*running.child.stdin_pipe, *running.reader);
      timed = co_await within(std::move(exchange), options.deadline);
    } else {
      auto exchange = agy_exchange(*running.reader, running.child.child);
      timed = co_await within(std::move(exchange), options.deadline);
    }
    AdapterResult<ModelList> result =
        timed ? std::move(*timed) : AdapterResult<ModelList>(protocol::adapter_failure("catalog_timeout", std::string(phase)));
    auto [stopped_result, stopped] = co_await stop_program(running, std::move(result), phase, options);
    listed = std::move(stopped_result);
    if (listed && provider == Provider::agy && stopped.record.status && !stopped.record.status->success()) {
      listed = protocol::adapter_failure("model_catalog_failed", "models");
    }
    if (!listed) attach_stderr(listed.error(), stopped.stderr_text);
  }
  if (!listed) co_return unavailable(provider, std::move(listed.error()));
  if (auto valid = validate_model_list(*listed); !valid) co_return unavailable(provider, std::move(valid.error()));
  ProviderCatalog catalog;
  catalog.provider = provider;
  catalog.source = std::string(*catalog_source(provider));
  catalog.models = std::move(*listed);
  co_return catalog;
}

}  // namespace agent::adapter
