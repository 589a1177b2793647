// Run admission and the run reads: POST /api/sessions/{id}/runs,
// GET /api/runs/{id} and GET /api/runs/{id}/input.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>
#include <boost/json/value_from.hpp>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <functional>
#include <set>
#include <string>
#include <utility>

#include "agent/adapter/command_catalog.hpp"
#include "agent/adapter/common/slash_commands.hpp"
#include "agent/host/common/api_error.hpp"
#include "agent/host/runs/command_routes.hpp"
#include "agent/host/common/gate_state.hpp"
#include "agent/host/common/handler_helpers.hpp"
#include "agent/host/providers/provider_availability.hpp"
#include "agent/host/common/queue_gates.hpp"
#include "agent/host/common/routes.hpp"
#include "agent/host/runs/run_control.hpp"
#include "agent/host/runs/run_engine.hpp"
#include "agent/host/common/workspaces_route.hpp"
#include "agent/point/records/event_reads.hpp"
#include "agent/point/records/runs.hpp"
#include "agent/point/records/session_settings.hpp"
#include "agent/point/records/sessions.hpp"
#include "agent/point/store/connection_pool.hpp"
#include "agent/protocol/model_catalog.hpp"
#include "agent/protocol/provider.hpp"
#include "agent/protocol/stored_event.hpp"
#include "agent/protocol/text.hpp"
#include "platform/crypto.hpp"
#include "platform/fs.hpp"

namespace agent::host {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace net = platform::net;
using platform::Result;

namespace {

std::unexpected<platform::Error> refuse(unsigned status, std::string_view code) {
  return platform::fail(std::string(code), status, {});
}

//! A refused step of the run start, as the route answers it.
std::unexpected<HostApiError> reject(platform::Error const& error) { return host_refusal(error.status, error.code); }


}  // namespace

Result<Submission> tag_invoke(platform::json::decode_tag<Submission>, bj::value const& value) {
  Submission submission;
  platform::json::ObjectReader reader(value, "Submission", platform::json::ObjectReader::Shape::object_or_array);
  reader.optional("expected_revision", submission.expected_revision)
      .required("prompt", submission.prompt)
      .required("request_id", submission.request_id)
      .optional("retry_of", submission.retry_of)
      .optional("attachments", submission.attachments);
  return reader.finish(std::move(submission));
}

bool check_prompt_text(std::string_view prompt) {
  return prompt.size() <= kRunPromptLimit && !protocol::text::trim(prompt).empty();
}

// ---- admission -------------------------------------------------------------------------

//! The session for a run start, its workspace relinked to the catalogue's
//! current folder first (with managed workspaces).
asio::awaitable<Result<point::Session>> load_session_relinked(RunServices services, std::string session_id) {
  auto& state = *services.state;
  auto store = state.store;
  if (!store) co_return refuse(404, point::session_codes::kSessionNotFound);
  std::function<Result<point::Session>()> load = [store, session_id] {
    return point::load_session_record(*store, session_id);
  };
  auto session = co_await services.pool->run(load);
  if (!session) co_return refuse(404, point::session_codes::kSessionNotFound);
  if (session->scope == "unbound" || !state.managed_workspaces || !session->projectId) co_return session;

  auto catalog = co_await fetch_workspace_catalog(services.state, *services.pool);
  if (!catalog) co_return platform::fail(std::move(catalog.error()));
  auto entry = std::find_if(catalog->begin(), catalog->end(),
                            [&](auto const& e) { return e.project_id == *session->projectId; });
  if (entry == catalog->end()) co_return refuse(409, "workspace_path_unavailable");
  std::function<Result<std::string>()> resolve = [cwd = entry->cwd]() -> Result<std::string> {
    auto canonical = platform::fs::canonical(cwd);
    if (!canonical) return platform::fail(std::move(canonical.error()));
    std::error_code ec;
    if (!std::filesystem::is_directory(*canonical, ec)) return platform::fail("not_a_directory", 409, {});
    return canonical->string();
  };
  auto root = co_await services.pool->run(resolve);
  if (!root) co_return refuse(409, "workspace_path_unavailable");
  std::function<Result<point::Session>()> relink = [store, workspace = *session->projectId, root = *root,
                                                    session_id]() -> Result<point::Session> {
    if (auto moved = relink_workspace_sessions(*store, workspace, root, store->env.now_millis()); !moved) {
      return platform::fail("workspace_relink_busy", 409, {});
    }
    auto again = point::load_session_record(*store, session_id);
    if (!again) return platform::fail(std::string(kPointStorageError), 500, {});
    return again;
  };
  co_return co_await services.pool->run(relink);
}

std::string queue_gate_key(bool managed_workspaces, point::Session const& session, std::string_view session_id) {
  if (managed_workspaces && session.projectId) return "workspace:" + *session.projectId;
  return "session:" + std::string(session_id);
}

asio::awaitable<bool> launch_run(RunServices services, std::shared_ptr<LiveRunState> live, protocol::RunEvent first,
                                 QueueGate& gate, std::optional<std::string> native_session_id) {
  auto& state = *services.state;
  auto stored = co_await poll_append_run_event(*live, state.instance_id, std::move(first), *services.pool);
  if (!stored) {
    co_await mark_storage_failed(state.gate_state);
    co_return false;
  }
  {
    auto guard = co_await state.gate_state.mutex.lock();
    register_live_run(state.gate_state, live);
  }
  gate.session.release();
  gate.shared.release();
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, run_task(services, live, std::move(native_session_id)), asio::detached);
  co_return true;
}

namespace {

//! The admission checks with the gate-state mutex held.
std::optional<std::string_view> admission_refusal_now(GateState const& gates, point::Session const& session,
                                                      bool managed_workspaces) {
  std::optional<std::string_view> workspace;
  if (session.projectId) workspace = *session.projectId;
  if (host_blocked(gates)) return admission_codes::kHostNotIdle;
  if (unconfirmed_cleanup_conflicts(gates, workspace, session.id)) return admission_codes::kCleanupUnconfirmed;
  if (live_run_conflicts(gates, workspace, session.id, managed_workspaces)) return admission_codes::kProjectBusy;
  if (gate_covers_workspace(gates, workspace)) return admission_codes::kWorkspaceStopping;
  return std::nullopt;
}

asio::awaitable<Result<void>> check_admission(AgentHostState& state, point::Session const& session) {
  auto guard = co_await state.gate_state.mutex.lock();
  if (auto refusal = admission_refusal_now(state.gate_state, session, state.managed_workspaces)) {
    co_return refuse(409, *refusal);
  }
  co_return Result<void>{};
}

//! A repeat of an earlier run answers with it; nothing when there is none.
asio::awaitable<Result<std::optional<RunAccepted>>> find_repeat(RunServices services, std::string const& session_id,
                                                                Submission const& submission) {
  auto store = services.state->store;
  if (!store) co_return refuse(500, kPointStorageError);
  std::function<Result<std::optional<point::RunRecord>>()> find = [store, session_id,
                                                                   request_id = submission.request_id,
                                                                   prompt = submission.prompt,
                                                                   ids = submission.attachments] {
    return point::find_run_by_request_id(*store, session_id, request_id, prompt, ids);
  };
  auto found = co_await services.pool->run(find);
  if (!found) {
    if (found.error().code == point::session_codes::kRequestIdConflict) {
      co_return refuse(409, point::session_codes::kRequestIdConflict);
    }
    co_return refuse(500, kPointStorageError);
  }
  if (!*found) co_return std::optional<RunAccepted>();
  co_return std::optional<RunAccepted>(RunAccepted{(*found)->id, session_id, true, 200});
}

//! The command and the selected skills of a prompt.
struct ResolvedCommand {
  std::optional<protocol::CommandSpec> command;
  std::vector<protocol::CommandSpec> skills;
};

//! The first catalog entry of kind skill named `name`.
protocol::CommandSpec const* catalog_skill(adapter::CommandCatalog const& catalog, std::string_view name) {
  for (auto const& spec : catalog.commands) {
    if (spec.name == name && spec.kind == "skill") return &spec;
  }
  return nullptr;
}

//! Whether the prompt needs the catalog: a slash command or a reference.
bool names_commands(std::string_view prompt) {
  return adapter::parse_leading_command(protocol::text::trim(prompt)).has_value() ||
         !adapter::find_slash_commands(prompt).empty();
}

//! The command a prompt names, looked up in the session provider's catalog
//! (absent when it could not be loaded for a prompt with references only).
//! A compact command needs a native session whose binding is still valid.
asio::awaitable<Result<ResolvedCommand>> resolve_command(RunServices services, point::Session const& session,
                                                         std::string_view prompt,
                                                         std::optional<adapter::CommandCatalog> const& catalog) {
  ResolvedCommand resolved;
  auto leading = adapter::parse_leading_command(protocol::text::trim(prompt));
  if (!leading) {
    if (!catalog) co_return resolved;
    for (auto reference : adapter::find_slash_commands(prompt)) {
      auto const* skill = catalog_skill(*catalog, reference);
      if (skill == nullptr) continue;
      if (!resolved.command) {
        resolved.command = *skill;
      } else {
        resolved.skills.push_back(*skill);
      }
    }
    co_return resolved;
  }
  auto provider = protocol::parse_provider(session.provider);
  if (!provider) co_return refuse(400, "provider_not_configured");
  if (!catalog) co_return refuse(502, "invalid_command_catalog");
  auto const found = std::find_if(catalog->commands.begin(), catalog->commands.end(),
                                  [&](protocol::CommandSpec const& spec) { return spec.name == leading->name; });
  if (found != catalog->commands.end() && found->kind == "help") co_return refuse(400, "help_use_command_catalog");
  if (found != catalog->commands.end() && found->kind == "compact") {
    if (!leading->arguments.empty()) co_return refuse(400, "command_arguments_not_supported");
    if (!session.native_thread_id) co_return refuse(409, "command_requires_native_session");
    std::function<Result<bool>()> check = [store = services.state->store, id = session.id] {
      return point::session_binding_invalid(*store, id);
    };
    auto invalid = co_await services.pool->run(check);
    if (!invalid) co_return refuse(500, kPointStorageError);
    if (*invalid) co_return refuse(409, "command_requires_native_session");
    resolved.command = *found;
    co_return resolved;
  }
  if (found != catalog->commands.end()) {
    resolved.command = *found;
  } else if (*provider == protocol::Provider::codex) {
    co_return refuse(400, "command_not_supported");
  } else {
    protocol::CommandSpec spec;
    spec.name = std::string(leading->name);
    spec.native_name = spec.name;
    spec.description = "原生 " + std::string(protocol::executable_name(*provider)) + " 命令";
    spec.kind = "skill";
    spec.source = "native_passthrough";
    resolved.command = std::move(spec);
  }
  for (auto reference : adapter::find_slash_commands(prompt)) {
    if (reference == leading->name) continue;
    if (auto const* skill = catalog_skill(*catalog, reference)) resolved.skills.push_back(*skill);
  }
  co_return resolved;
}

//! Whether the run `retry_of` may be repeated by this submission: a refusal
//! of the store's check (the run or its session not found included) is 409
//! "recovery_retry_not_safe", a store failure 500, another session or prompt
//! 409 "retry_input_mismatch".
asio::awaitable<Result<point::RetryInput>> check_retry(RunServices services, std::string retry_of,
                                                       std::string session_id, std::string prompt) {
  std::function<Result<point::RetryInput>()> check = [store = services.state->store, retry_of] {
    return point::check_retry_eligibility(*store, retry_of);
  };
  auto retry = co_await services.pool->run(check);
  if (!retry) {
    auto const code = retry.error().code;
    bool const refused = code == point::run_codes::kNotARecovery || code == point::run_codes::kRecoveryRetryNotSafe ||
                         code == point::run_codes::kMissingPrompt || retry.error().status < 500;
    co_return refuse(refused ? 409 : 500, refused ? std::string_view("recovery_retry_not_safe") : kPointStorageError);
  }
  if (retry->session_id != session_id || retry->prompt != prompt) co_return refuse(409, "retry_input_mismatch");
  co_return std::move(*retry);
}

//! A command as a run input stores it, back as the run's command (members
//! that are missing stay empty); none for null or no object.
std::optional<protocol::CommandSpec> stored_command(std::optional<bj::value> const& value) {
  if (!value || !value->is_object()) return std::nullopt;
  auto const& object = value->get_object();
  auto text = [&](std::string_view name) {
    auto const* member = object.if_contains(name);
    return member != nullptr && member->is_string() ? std::string(member->get_string()) : std::string();
  };
  protocol::CommandSpec spec;
  spec.name = text("name");
  spec.description = text("description");
  spec.kind = text("kind");
  spec.source = text("source");
  if (auto const* path = object.if_contains("path"); path != nullptr && path->is_string()) {
    spec.path = std::string(path->get_string());
  }
  spec.native_name = text("native_name");
  return spec;
}

bj::value command_value(protocol::CommandSpec const& spec) {
  bj::object out;
  out["name"] = spec.name;
  out["description"] = spec.description;
  out["kind"] = spec.kind;
  out["source"] = spec.source;
  out["path"] = spec.path ? bj::value(*spec.path) : bj::value(nullptr);
  out["native_name"] = spec.native_name;
  return bj::value(std::move(out));
}

}  // namespace

asio::awaitable<std::expected<RunAccepted, HostApiError>> start_run(RunServices services, std::string session_id,
                                                                    Submission submission) {
  auto& state = *services.state;
  auto& pool = *services.pool;

  // 1. Input checks, before any store access.
  if (!check_prompt_text(submission.prompt)) co_return host_refusal(400, "invalid_input");
  if (!platform::crypto::parse_uuid_text(submission.request_id)) co_return host_refusal(400, "invalid_input");

  // 2. The preparation pass, twice: the second sees what changed meanwhile.
  std::optional<point::Session> snapshot;
  std::optional<protocol::CommandSpec> command;
  std::optional<adapter::CommandCatalog> catalog;
  for (int pass = 0; pass < 2; ++pass) {
    if (state.gate_state.stopping) co_return host_refusal(503, "host_stopping");
    auto repeat = co_await find_repeat(services, session_id, submission);
    if (!repeat) co_return reject(repeat.error());
    if (*repeat) co_return std::move(**repeat);
    {
      auto guard = co_await state.gate_state.mutex.lock();
      if (storage_error_set(state.gate_state)) co_return host_refusal(409, admission_codes::kCleanupUnconfirmed);
    }
    auto session = co_await load_session_relinked(services, session_id);
    if (!session) co_return reject(session.error());
    if (auto admitted = co_await check_admission(state, *session); !admitted) {
      co_return reject(admitted.error());
    }
    if (!resolve_enabled(state, session->provider)) co_return host_refusal(409, "provider_not_configured");
    if (submission.expected_revision && *submission.expected_revision != session->provider_revision) {
      co_return host_refusal(409, "session_changed");
    }
    if (pass == 0) {
      bool const detected = co_await wait_provider_detected(services.state, session->provider, state.clock);
      if (!detected) co_return host_refusal(409, "provider_not_configured");
      // The catalog is loaded once, in the first pass, and kept.
      if (names_commands(submission.prompt)) {
        auto const provider = protocol::parse_provider(session->provider);
        if (!provider) co_return host_refusal(400, "provider_not_configured");
        auto program = resolve_enabled(state, session->provider);
        if (!program) co_return host_refusal(409, "provider_not_configured");
        auto context = command_catalog_context(services.state, pool);
        auto loaded = co_await adapter::load_command_catalog(*provider, *program, session->cwd, context);
        if (loaded) {
          catalog = std::move(*loaded);
        } else if (adapter::parse_leading_command(protocol::text::trim(submission.prompt))) {
          co_return std::unexpected(HostApiError{502, loaded.error().code, loaded.error()});
        }
      }
      snapshot = std::move(*session);
    } else if (!point::session_identity_unchanged(*snapshot, *session)) {
      co_return host_refusal(409, "session_changed");
    }
  }

  // 3. A retry repeats the input of a failed recovery that never reached
  //    the provider, from the same session with the same prompt.
  if (submission.retry_of) {
    auto retry = co_await check_retry(services, *submission.retry_of, session_id, submission.prompt);
    // Here any failure of the check, a store failure included, is a refusal.
    if (!retry && retry.error().status >= 500) co_return host_refusal(409, "recovery_retry_not_safe");
    if (!retry) co_return reject(retry.error());
  }

  // 4. The command.
  auto resolved = co_await resolve_command(services, *snapshot, submission.prompt, catalog);
  if (!resolved) co_return reject(resolved.error());
  command = std::move(resolved->command);

  // 5. Attachments.
  auto const& ids = submission.attachments;
  if (ids.size() > kRunAttachmentLimit || std::set<std::string>(ids.begin(), ids.end()).size() != ids.size()) {
    co_return host_refusal(400, "too_many_images");
  }
  if (!ids.empty()) {
    if (!protocol::parse_provider(snapshot->provider) || command || submission.retry_of) {
      co_return host_refusal(422, "image_input_not_supported_for_operation");
    }
    for (auto const& id : ids) {
      std::function<Result<point::LoadedAttachment>()> load = [store = state.store, session_id, id] {
        return point::load_attachment(*store, session_id, id);
      };
      auto loaded = co_await pool.run(load);
      if (!loaded) co_return host_refusal(400, "attachment_unavailable");
    }
  }

  // 6. The session queue gate, then the checks again under it.
  auto gate = co_await acquire_session_queue_gate(state.queue_gate_lock, state.queue_gates,
                                                  queue_gate_key(state.managed_workspaces, *snapshot, session_id));
  auto repeat = co_await find_repeat(services, session_id, submission);
  if (!repeat) co_return reject(repeat.error());
  if (*repeat) co_return std::move(**repeat);
  if (auto admitted = co_await check_admission(state, *snapshot); !admitted) {
    co_return reject(admitted.error());
  }

  // 7.
  auto live = new_live_run(session_id, snapshot->projectId, submission.request_id, submission.prompt, state.store,
                           command, std::move(resolved->skills), snapshot->permission_mode);

  // 8. The rows, then the run's first event.
  point::NewRun rows;
  rows.run_id = live->run_id;
  rows.session_id = session_id;
  rows.request_id = submission.request_id;
  rows.prompt = submission.prompt;
  if (submission.retry_of) {
    // Checked again under the gate; the retry reuses the repeated run's
    // message and command and has no attachments.
    auto retry = co_await check_retry(services, *submission.retry_of, session_id, submission.prompt);
    if (!retry) {
      if (retry.error().status >= 500) co_await mark_storage_failed(state.gate_state);
      co_return reject(retry.error());
    }
    rows.retry_of = submission.retry_of;
    rows.retry_message_id = retry->user_message_id;
    // The retry repeats the earlier input, its command included: the rows,
    // the run and its start event all name that one.
    rows.command = retry->command;
    command = stored_command(retry->command);
    live->command = command;
  } else if (command) {
    rows.command = command_value(*command);
  } else {
    rows.attachment_ids = ids;
  }
  std::function<Result<void>()> create = [store = state.store, rows = std::move(rows)] {
    return point::create_run(*store, rows);
  };
  auto created = co_await pool.run(create);
  // A run the admission checks could not see holds the session or its
  // project (another session's unconfirmed clean-up, a row no task drives):
  // a refusal, not a failing store.
  if (!created && (created.error().code == point::run_codes::kRunInProgress ||
                   created.error().code == point::run_codes::kCleanupUnconfirmed)) {
    co_return host_refusal(409, created.error().code);
  }
  // The session was archived or removed after the snapshot: a start that
  // lost that race is refused, and the store is fine.
  if (!created && created.error().code == point::session_codes::kSessionNotFound) {
    co_return host_refusal(404, point::session_codes::kSessionNotFound);
  }
  if (!created) {
    if (state.notice) state.notice("agent_run_create_failed session_id=" + session_id + ": " + created.error().code);
    co_await mark_storage_failed(state.gate_state);
    co_return host_refusal(500, kPointStorageError);
  }
  std::function<Result<std::optional<bj::object>>()> question = [store = state.store, id = live->run_id] {
    return point::load_run_question_response(*store, id);
  };
  auto response = co_await pool.run(question);
  if (!response) co_return host_refusal(500, kPointStorageError);

  protocol::run_event::Starting starting;
  starting.prompt = submission.prompt;
  if (*response) starting.question_response = bj::value(std::move(**response));
  starting.attachments = command ? std::vector<std::string>{} : ids;
  starting.retry_of = submission.retry_of;
  starting.command = command;

  // 9-10. In progress from here, the gate back, the run's task started.
  if (!co_await launch_run(services, live, std::move(starting), gate, snapshot->native_thread_id)) {
    co_return host_refusal(500, kPointStorageError);
  }

  // 11.
  co_return RunAccepted{live->run_id, session_id, false, 202};
}

// ---- reads -----------------------------------------------------------------------------

std::vector<LiveSwitchTarget> live_switch_targets(protocol::Provider provider,
                                                  std::optional<std::vector<adapter::ClaudeContractRow>> const& rows,
                                                  bool bypass_allowed) {
  std::vector<LiveSwitchTarget> targets;
  if (provider != protocol::Provider::claude_code) return targets;
  std::optional<std::vector<protocol::ClaudePermissionContract>> contracts;
  if (rows) contracts = adapter::claude_permission_contracts(*rows);
  for (std::string_view id : {"manual", "acceptEdits", "auto", "dontAsk", "plan", "bypassPermissions"}) {
    LiveSwitchTarget target;
    target.id = std::string(id);
    target.protocol_mode = id == "manual" ? "default" : std::string(id);
    if (id == "bypassPermissions" && !bypass_allowed) {
      target.reason = "bypass_requires_launch_flag";
    } else {
      std::optional<std::span<protocol::ClaudePermissionContract const>> span;
      if (contracts) span = std::span<protocol::ClaudePermissionContract const>(*contracts);
      auto resolved = protocol::resolve_permission_mode(provider, id, span);
      if (!resolved) target.reason = resolved.error().code;
    }
    target.supported = target.reason.empty();
    targets.push_back(std::move(target));
  }
  return targets;
}

namespace {

//! Events before a run's last sequence that may prove its interruption.
constexpr std::int64_t kContinuationWindow = 64;

//! The program's confirmation that it stopped the turn on request: the
//! run's own "finished" record saying so, or the adapter's interrupted end.
bool confirms_native_interrupt(bj::value const& data) {
  auto const* payload = data.if_object();
  if (payload == nullptr) return false;
  auto const* type = payload->if_contains("type");
  if (type == nullptr || !type->is_string()) return false;
  if (type->get_string() == "finished") {
    auto const* outcome = payload->if_contains("outcome");
    auto const* object = outcome == nullptr ? nullptr : outcome->if_object();
    auto const* confirmed = object == nullptr ? nullptr : object->if_contains("native_interrupt_confirmed");
    return confirmed != nullptr && confirmed->is_bool() && confirmed->get_bool();
  }
  if (type->get_string() != "adapter") return false;
  auto const* event = payload->if_contains("event");
  auto const* inner = event != nullptr && event->is_object() ? event->as_object().if_contains("data") : nullptr;
  auto const* object = inner == nullptr ? nullptr : inner->if_object();
  if (object == nullptr) return false;
  auto const* kind = object->if_contains("type");
  auto const* subtype = object->if_contains("subtype");
  return kind != nullptr && kind->is_string() && kind->get_string() == "native_turn_finished" &&
         subtype != nullptr && subtype->is_string() && subtype->get_string() == "interrupted";
}

//! Whether one of the run's first `kContinuationWindow` events after
//! `after` confirms the interruption. A page of events stops early at its
//! byte budget, so a few large outputs would hide the run's end: the pages
//! are read on until the window is seen, one page in memory at a time.
//! Blocking: the store; run on the pool.
Result<bool> tail_confirms_interruption(point::PointStore& store, std::string const& run_id, std::int64_t after) {
  auto connection = store.pool->acquire();
  if (!connection) return platform::fail(std::move(connection.error()));
  std::int64_t seen = 0;
  while (seen < kContinuationWindow) {
    auto page = point::read_run_events_after(store, **connection, run_id, after);
    if (!page) return platform::fail(std::move(page.error()));
    if (page->empty()) return false;
    for (auto const& stored : *page) {
      if (seen++ == kContinuationWindow) return false;
      if (confirms_native_interrupt(stored.event.data)) return true;
      after = stored.event.sequence;
    }
  }
  return false;
}

}  // namespace

asio::awaitable<Result<Continuation>> evaluate_continuation(RunServices services, point::RunRecord const& run) {
  auto unavailable = [](std::string_view reason) { return Continuation{false, std::string(reason)}; };
  if (run.status != "cancelled" || run.cleanup_status != "cleaned") co_return unavailable("not_confirmed_interruption");
  auto store = services.state->store;
  if (!store) co_return refuse(500, kPointStorageError);
  std::function<Result<point::Session>()> load = [store, id = run.session_id] {
    return point::load_session_record(*store, id);
  };
  auto session = co_await services.pool->run(load);
  if (!session) {
    if (session.error().code == point::session_codes::kSessionNotFound) co_return unavailable("session_unavailable");
    co_return platform::fail(std::move(session.error()));
  }
  if (session->last_run_id != run.id || session->provider != run.provider ||
      session->provider_revision != run.provider_revision || session->context_reason || !session->native_thread_id ||
      session->native_thread_id != run.native_thread_id) {
    co_return unavailable("session_changed");
  }
  bool resumable = false;
  {
    auto& state = *services.state;
    auto guard = co_await state.provider_detection_lock.lock();
    for (auto const& entry : state.provider_detection.entries) {
      if (protocol::provider_id(entry.provider) == run.provider && entry.resume != "unsupported") resumable = true;
    }
  }
  if (!resumable) co_return unavailable("provider_unavailable");
  std::function<Result<bool>()> uncertain = [store, id = run.session_id] {
    return point::recovery_delivery_uncertain(*store, id);
  };
  auto delivery = co_await services.pool->run(uncertain);
  if (!delivery) co_return platform::fail(std::move(delivery.error()));
  if (*delivery) co_return unavailable("recovery_delivery_uncertain");
  std::function<Result<bool>()> tail = [store, id = run.id,
                                       after = std::max<std::int64_t>(0, run.last_sequence - kContinuationWindow)] {
    return tail_confirms_interruption(*store, id, after);
  };
  auto confirmed = co_await services.pool->run(tail);
  if (!confirmed) co_return platform::fail(std::move(confirmed.error()));
  if (*confirmed) co_return Continuation{true, "native_interrupted"};
  co_return unavailable("native_interruption_unconfirmed");
}

namespace {

bj::value optional_text(std::optional<std::string> const& text) {
  return text ? bj::value(*text) : bj::value(nullptr);
}

bj::object run_record_json(point::RunRecord const& run) {
  bj::object out;
  out["turn_id"] = optional_text(run.turn_id);
  out["provider"] = run.provider;
  out["model"] = run.model;
  out["reasoning_effort"] = run.reasoning_effort;
  out["permission_mode"] = run.permission_mode;
  out["permission_requested"] = run.permission_requested;
  out["permission_effective"] = run.permission_effective;
  out["permission_revision"] = run.permission_revision;
  out["provider_revision"] = run.provider_revision;
  out["id"] = run.id;
  out["session_id"] = run.session_id;
  out["request_id"] = run.request_id;
  out["status"] = run.status;
  out["error"] = run.error ? *run.error : bj::value(nullptr);
  out["cleanup_status"] = run.cleanup_status;
  out["last_sequence"] = run.last_sequence;
  out["last_event_id"] = run.last_event_id ? bj::value(*run.last_event_id) : bj::value(nullptr);
  out["native_thread_id"] = optional_text(run.native_thread_id);
  out["projectId"] = optional_text(run.projectId);
  out["scope"] = run.scope;
  out["cwd"] = run.cwd;
  return out;
}

bj::object permission_json(RunPermissionState const& permission) {
  bj::object out;
  out["startup_mode"] = permission.startup_mode;
  out["native_startup_mode"] = optional_text(permission.native_startup_mode);
  out["requested_mode"] = optional_text(permission.requested_mode);
  out["effective_mode"] = optional_text(permission.effective_mode);
  out["effective_native_mode"] = optional_text(permission.effective_native_mode);
  out["revision"] = permission.revision;
  out["switch_in_flight"] = false;
  out["unconfirmed"] = permission.requested_mode.has_value() && permission.requested_mode != permission.effective_mode;
  out["persisted"] = permission.persisted ? bj::value(*permission.persisted) : bj::value(nullptr);
  if (permission.error) {
    out["error"] = bj::object{{"code", permission.error->first}, {"message", permission.error->second}};
  } else {
    out["error"] = nullptr;
  }
  return out;
}

bj::object pending_json(std::map<std::string, bj::value, std::less<>> const& pending) {
  bj::object out;
  for (auto const& [id, data] : pending) out[id] = data;
  return out;
}

asio::awaitable<net::Response> get_run(RunServices services, net::Request& request) {
  std::string id(request.path_param("id").value_or(""));
  auto store = services.state->store;
  if (!store) co_return api_error(404, "run_not_found");
  std::function<Result<point::RunRecord>()> load = [store, id] { return point::read_run_record(*store, id); };
  auto run = co_await services.pool->run(load);
  if (!run) co_return api_error(404, "run_not_found");

  bj::object view = run_record_json(*run);
  bool const terminal = protocol::is_terminal_run_status(run->status);
  view["terminal"] = terminal;
  auto continuation = co_await evaluate_continuation(services, *run);
  if (!continuation) {
    co_return point_storage_error_response(continuation.error(), "run view", services.state->notice);
  }
  view["continuation"] = bj::object{{"available", continuation->available}, {"reason", continuation->reason}};
  view["first_sequence"] = 1;
  view["pending_approvals"] = bj::object();
  view["pending_questions"] = bj::object();
  view["cancel_requested"] = false;
  view["control"] = terminal ? "finished" : "lost";

  auto const provider = protocol::parse_provider(run->provider);
  std::optional<std::vector<adapter::ClaudeContractRow>> contract;
  if (provider) contract = co_await detected_provider_contract(services.state, *provider);

  RunPermissionState stored;
  stored.startup_mode = run->permission_mode;
  if (!run->permission_requested.empty()) stored.requested_mode = run->permission_requested;
  if (!run->permission_effective.empty()) stored.effective_mode = run->permission_effective;
  stored.revision = run->permission_revision;
  bj::object permission = permission_json(stored);
  bool bypass_allowed = false;

  if (auto live = co_await find_live_run(*services.state, id)) {
    RunPermissionState copy = live->permission;
    bool closed = false;
    bj::object approvals;
    bj::object questions;
    {
      // The published view: no wait for an append that holds the log.
      RunLogView const& published = live->log_view;
      closed = published.closed;
      approvals = pending_json(published.pending_approvals);
      questions = pending_json(published.pending_questions);
    }
    bool const finished = closed || terminal;
    view["control"] = finished ? "finished" : "live";
    if (!finished) {
      view["pending_approvals"] = std::move(approvals);
      view["pending_questions"] = std::move(questions);
    }
    view["cancel_requested"] = live->cancel->is_set();
    permission = permission_view_json(copy, services.state->clock->now());
    // The program refuses the bypass switch unless it was launched with it.
    bypass_allowed = live->bypass_launched;
  }
  if (provider) {
    bj::array targets;
    for (auto const& target : live_switch_targets(*provider, contract, bypass_allowed)) {
      targets.push_back(bj::object{{"id", target.id},
                                   {"protocol_mode", target.protocol_mode},
                                   {"reason", target.reason},
                                   {"supported", target.supported}});
    }
    permission["live"] = std::move(targets);
  }
  view["permission"] = std::move(permission);
  co_return net::json_response(200, platform::json::sorted(bj::value(std::move(view))));
}

asio::awaitable<net::Response> get_run_input(RunServices services, net::Request& request) {
  std::string id(request.path_param("id").value_or(""));
  auto store = services.state->store;
  if (!store) co_return api_error(500, kPointStorageError);
  std::function<Result<bj::value>()> view = [store, id] { return point::run_input_view(*store, id); };
  auto answer = co_await services.pool->run(view);
  if (!answer) co_return point_storage_error_response(answer.error(), "run input view", services.state->notice);
  co_return net::json_response(200, platform::json::sorted(std::move(*answer)));
}

asio::awaitable<net::Response> post_run(RunServices services, net::Request& request) {
  std::string session_id(request.path_param("id").value_or(""));
  auto body = co_await read_json_body<Submission>(request);
  if (!body) co_return net::rejection(body.error());
  auto accepted = co_await start_run(services, std::move(session_id), std::move(*body));
  if (!accepted) co_return into_response(accepted.error());
  bj::object out;
  out["run_id"] = accepted->run_id;
  out["session_id"] = accepted->session_id;
  out["reused"] = accepted->reused;
  co_return net::json_response(accepted->status, bj::value(std::move(out)));
}

}  // namespace

net::Handler start_run_handler(RunServices services) {
  return [services](net::Request& request) { return post_run(services, request); };
}

net::Handler get_run_handler(RunServices services) {
  return [services](net::Request& request) { return get_run(services, request); };
}

net::Handler get_run_input_handler(RunServices services) {
  return [services](net::Request& request) { return get_run_input(services, request); };
}

}  // namespace agent::host
