#include "workspace/host/terminals/terminals.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/clock.hpp"
#include "platform/crypto.hpp"
#include "platform/log.hpp"
#include "platform/race.hpp"
#include "workspace/core/operations.hpp"
#include "workspace/core/registry.hpp"
#include "workspace/host/terminals/terminals_host.hpp"
#include "workspace/host/clients/operation_caller.hpp"
#include "workspace/host/common/route_answers.hpp"
#include "workspace/host/common/workspace_routes.hpp"

namespace workspace::host {

namespace asio = boost::asio;
namespace json = boost::json;
namespace process = platform::process;
using core::Terminal;
using core::TerminalInfo;
using platform::Result;
using protocol::ResourcePhase;
using TerminalPtr = std::shared_ptr<Terminal>;

namespace {

//! The reader runs: something on the shell's side still holds the
//! pseudo-terminal open (or the reader is about to see that nothing does).
bool holds_pseudo_terminal(Terminal const& terminal) {
  return terminal.reader_started.load() && !terminal.output_ended.load();
}

//! Nothing of the terminal runs any more: stopped, its output ended and its
//! handles released (a stop that holds the child slot is not waited for).
bool done_with(Terminal& terminal) {
  if (terminal.phase() != ResourcePhase::stopped || !terminal.output_ended.load()) return false;
  std::unique_lock child_lock(terminal.child_mutex, std::try_to_lock);
  return child_lock.owns_lock() && !terminal.child;
}

// ---- wake-ups of the state thread ---------------------------------------------------

//! Raises the terminal's output notifier on the state thread; wake-ups that
//! pile up while one is on its way are one.
void request_wake(TerminalWakeGate& gate, TerminalPtr const& terminal) {
  if (terminal->wake_pending.exchange(true)) return;
  gate.post([terminal] {
    terminal->wake_pending.store(false);
    ++terminal->wakes;
    terminal->output_notifier.notify_all();
  });
}

//! Whether the terminal is still listed: a forgotten one's resource has left
//! its workspace, and a change recorded late must not bring it back.
bool still_listed(TerminalsHost const& host, std::string const& terminal_id) {
  return host.terminals.index.contains(terminal_id);
}

//! The common recording step: the terminal's resource (while it is listed),
//! then the "terminal.changed" event. The first failure, or none.
Result<void> record_terminal_change(TerminalsHost const& host, core::Engine& engine, TerminalInfo const& info) {
  if (still_listed(host, info.terminal_id)) {
    if (auto stored = engine.upsert_resource(info.project_id, core::terminal_resource(info)); !stored) {
      return std::unexpected(stored.error());
    }
  }
  return engine.publish_runtime_event(info.project_id, "terminal.changed",
                                      json::serialize(core::terminal_view_value(info)));
}

//! After a process ended: records the change for nobody; failures are dropped.
asio::awaitable<void> publish_terminal_change(std::shared_ptr<TerminalsHost> host, TerminalPtr terminal) {
  auto const info = terminal->info_copy();
  auto access = co_await host->workspaces->workspace_for_project(info.project_id);
  auto& engine = access.engine();
  (void)record_terminal_change(*host, engine, info);
  engine.rebuild_stop_key_set();
}

//! Takes forgotten terminals' resources out of their workspaces (project id
//! -> terminal ids), each under its workspace's lock.
asio::awaitable<void> drop_terminal_resources(std::shared_ptr<core::WorkspaceRegistry> workspaces,
                                              std::map<std::string, std::vector<std::string>> forgotten) {
  for (auto& [project_id, terminal_ids] : forgotten) {
    auto access = co_await workspaces->workspace_for_project(project_id);
    auto& engine = access.engine();
    for (auto const& terminal_id : terminal_ids) (void)engine.remove_resource(project_id, terminal_id);
    engine.rebuild_stop_key_set();
  }
}

// ---- the terminal's threads ---------------------------------------------------------

//! What ended the reader's wait.
enum class ReaderWake {
  //! The pseudo-terminal has bytes (or hung up).
  readable,
  //! The stop asked the reader to let go.
  released,
  //! The poll failed.
  failed,
};

//! Waits until `fd` is readable (or hung up) or `release` was raised.
ReaderWake wait_readable(int fd, int release) {
  pollfd p[2]{{fd, POLLIN, 0}, {release, POLLIN, 0}};
  for (;;) {
    int const ready = ::poll(p, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return ReaderWake::failed;
    }
    // Bytes first: a release that comes with them lets go once they are read.
    if (p[0].revents != 0) return ReaderWake::readable;
    if (p[1].revents != 0) return ReaderWake::released;
  }
}

//! Asks the reader to let go of the pseudo-terminal, once the stop has ended
//! the shell's session; nothing once the reader has ended.
void ask_reader_release(Terminal& terminal) {
  std::lock_guard lock(terminal.release_mutex);
  if (!terminal.release_wake) return;
  std::uint64_t const one = 1;
  // The eventfd counter cannot overflow from one write; a failure leaves nothing to do.
  [[maybe_unused]] auto written = ::write(terminal.release_wake.get(), &one, sizeof one);
}

//! Moves the shell's output into the kept output until the end of the
//! output (end of file, or any read error such as EIO once the slave side
//! has no holder left), or until a stop asks it to let go: then what waits
//! is read, up to one window, and the reader ends, so that a process that
//! left the shell's session cannot keep the terminal alive.
void terminal_reader_thread_main(platform::fs::UniqueFd reader, TerminalPtr terminal,
                                 std::shared_ptr<TerminalWakeGate> gate, std::weak_ptr<TerminalsHost> host) {
  char buffer[core::kTerminalReadChunk];
  int release = -1;
  {
    std::lock_guard lock(terminal->release_mutex);
    release = terminal->release_wake.get();
  }
  bool releasing = false;
  std::size_t drained = 0;
  for (;;) {
    ssize_t const n = ::read(reader.get(), buffer, sizeof buffer);
    if (n > 0) {
      {
        std::lock_guard lock(terminal->output_mutex);
        terminal->output.append(std::string_view(buffer, static_cast<std::size_t>(n)));
      }
      request_wake(*gate, terminal);
      drained += releasing ? static_cast<std::size_t>(n) : 0;
      // A holder that never stops printing does not hold the reader either.
      if (releasing && drained >= core::kTerminalOutputKeep) break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The master is non-blocking (for the input writer on the state thread).
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !releasing) {
      auto const woke = wait_readable(reader.get(), release);
      if (woke == ReaderWake::readable) continue;
      if (woke == ReaderWake::released) {
        releasing = true;
        continue;
      }
    }
    break;
  }
  reader.reset();
  {
    std::lock_guard lock(terminal->release_mutex);
    terminal->release_wake.reset();
  }
  terminal->output_ended.store(true);
  gate->post([terminal, host] {
    ++terminal->wakes;
    terminal->output_notifier.notify_all();
    close_terminal_input(*terminal);
    if (auto alive = host.lock()) {
      note_output_ended(alive->terminals, terminal);
      forget_ended_terminals(*alive);
    }
  });
  release_terminal_handles(*terminal);
}

//! Looks at the shell every `poll` until it has ended, then records it.
void terminal_exit_thread_main(TerminalPtr terminal, std::shared_ptr<TerminalWakeGate> gate,
                               std::weak_ptr<TerminalsHost> host, asio::any_io_executor executor,
                               std::chrono::milliseconds poll) {
  for (;;) {
    std::unique_lock child_lock(terminal->child_mutex);
    if (!terminal->child) break;
    auto seen = terminal->child->poll_exit();
    if (seen && !*seen) {
      child_lock.unlock();
      std::this_thread::sleep_for(poll);
      continue;
    }
    bool const exited = seen.has_value();
    {
      std::lock_guard info_lock(terminal->info_mutex);
      if (!exited && terminal->info.phase != ResourcePhase::stopped) terminal->info.phase = ResourcePhase::unknown;
      if (exited && terminal->info.phase == ResourcePhase::ready) terminal->info.phase = ResourcePhase::stopped;
    }
    child_lock.unlock();
    request_wake(*gate, terminal);
    if (exited) release_terminal_handles(*terminal);
    break;
  }
  // Published from a task on the state thread, and only while the host lives.
  // Input queued for a shell that has ended goes nowhere useful: it fails.
  gate->post([terminal, host, executor] {
    close_terminal_input(*terminal);
    auto alive = host.lock();
    if (!alive) return;
    forget_ended_terminals(*alive);
    asio::co_spawn(executor, publish_terminal_change(alive, terminal), asio::detached);
  });
}

// ---- start --------------------------------------------------------------------------

void terminal_start_failed(Terminal& terminal, ResourcePhase phase) {
  std::lock_guard lock(terminal.starting_mutex);
  terminal.set_phase(phase);
  terminal.starting = false;
  terminal.starting_changed.notify_all();
}

//! Copies of a descriptor, close-on-exec.
platform::fs::UniqueFd duplicate(int fd) { return platform::fs::UniqueFd{::fcntl(fd, F_DUPFD_CLOEXEC, 3)}; }

//! The blocking start (pool thread).
struct SpawnTerminalJob {
  TerminalPtr terminal;
  asio::any_io_executor executor;
  std::shared_ptr<TerminalWakeGate> gate;
  std::weak_ptr<TerminalsHost> host;
  TerminalTimings timings;

  std::optional<std::string> failed(std::string code) {
    terminal_start_failed(*terminal, terminal->stop_requested.load() ? ResourcePhase::stopped : ResourcePhase::failed);
    return code;
  }

  std::optional<std::string> operator()() {
    auto const info = terminal->info_copy();
    if (!core::terminal_size_valid(info.rows, info.cols)) return failed("pty_unavailable");
    process::SpawnOptions options;
    options.program = default_shell();
    options.working_directory = terminal->workdir;
    // The daemon's environment with TERM set and every token variable removed
    // (NODE_OPTIONS stays): a terminal is where a secret would be seen first.
    options.environment.set = {{"TERM", "xterm-256color"}};
    options.environment.remove_last.assign(process::kTokenVariables.begin(), process::kTokenVariables.end());
    options.pty = process::PtySize{info.rows, info.cols};
    auto child = process::spawn(executor, options);
    if (!child) return failed(child.error().code == "pty_unavailable" ? "pty_unavailable" : "terminal_spawn_failed");
    auto master = child->take_pty_master();
    platform::fs::UniqueFd reader;
    platform::fs::UniqueFd writer;
    if (master) {
      reader = duplicate(master->get());
      writer = duplicate(master->get());
    }
    platform::fs::UniqueFd release{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    // Non-blocking, so the input writer never blocks the state thread; the
    // reader polls instead.
    bool const usable = master && reader && writer && release &&
                        ::fcntl(master->get(), F_SETFL, ::fcntl(master->get(), F_GETFL) | O_NONBLOCK) == 0;
    if (!usable) {
      (void)child->kill();
      child = std::unexpected(platform::Error{});  // drops the child: its group is killed and reaped
      return failed("pty_unavailable");
    }
    {
      std::lock_guard starting_lock(terminal->starting_mutex);
      ResourcePhase phase = ResourcePhase::ready;
      {
        std::lock_guard child_lock(terminal->child_mutex);
        {
          std::lock_guard master_lock(terminal->master_mutex);
          terminal->master = std::move(*master);
        }
        {
          std::lock_guard writer_lock(terminal->writer_mutex);
          terminal->writer = std::move(writer);
        }
        {
          std::lock_guard release_lock(terminal->release_mutex);
          terminal->release_wake = std::move(release);
        }
        terminal->child.emplace(std::move(*child));
        auto seen = terminal->child->poll_exit();
        if (seen && *seen) phase = ResourcePhase::stopped;
      }
      if (terminal->stop_requested.load()) phase = ResourcePhase::stopping;
      terminal->set_phase(phase);
      terminal->starting = false;
      terminal->starting_changed.notify_all();
    }
    std::thread(terminal_reader_thread_main, std::move(reader), terminal, gate, host).detach();
    terminal->reader_started.store(true);
    std::thread(terminal_exit_thread_main, terminal, gate, host, executor, timings.exit_poll).detach();
    return std::nullopt;
  }
};

//! Settles the start outcome once; a start that ends without settling it
//! (its task destroyed) leaves the outcome lost for every waiter.
struct StartSettler {
  TerminalPtr terminal;
  bool settled = false;
  void settle(std::optional<std::string> error) {
    settled = true;
    terminal->start_outcome = core::StartOutcome{true, std::move(error)};
    terminal->start_changed.notify_all();
  }
  ~StartSettler() {
    if (settled) return;
    terminal->start_sender_alive = false;
    terminal->start_changed.notify_all();
  }
};

asio::awaitable<void> start_terminal(std::shared_ptr<TerminalsHost> host, TerminalPtr terminal,
                                     std::string project_id) {
  StartSettler settler{terminal};
  std::optional<std::string> result;
  auto executor = co_await asio::this_coro::executor;
  {
    std::lock_guard gate_lock(host->terminals.gate->mutex);
    if (!host->terminals.gate->executor) host->terminals.gate->executor = executor;
  }
  SpawnTerminalJob job{terminal, executor, host->terminals.gate, host, host->terminals.timings};
  bool lost = host->terminals.pool == nullptr;
  if (!lost) {
    try {
      result = co_await host->terminals.pool->run(std::move(job));
    } catch (std::exception const&) {
      lost = true;
    }
  }
  if (lost) {
    terminal_start_failed(*terminal, ResourcePhase::unknown);
    result = "terminal_cleanup_unconfirmed";
  }
  auto access = co_await host->workspaces->workspace_for_project(project_id);
  {
    std::lock_guard info_lock(terminal->info_mutex);
    if (!record_terminal_change(*host, access.engine(), terminal->info)) result = "terminal_reconcile_failed";
  }
  access.engine().rebuild_stop_key_set();
  settler.settle(std::move(result));
}

// ---- stop ---------------------------------------------------------------------------

int session_of(int pid) { return static_cast<int>(::getsid(pid)); }

Result<process::Captured> run_process_lister(std::chrono::milliseconds limit) {
  process::SpawnOptions options;
  options.program = "/bin/ps";
  options.args = {"-axo", "pid="};
  process::CaptureOptions capture;
  capture.timeout = limit;
  return process::run_capture(options, capture);
}

//! Every member of the shell's session (listed by the process lister):
//! SIGHUP and SIGTERM, a grace, then SIGKILL to those still in it and to
//! the shell's group (which also takes a member forked after the listing).
//! Nothing is signalled when the lister fails.
Result<void> end_session(process::Child& child, TerminalTimings const& timings, TerminalProcessLister const& lister) {
  int const session = child.pid();
  Result<process::Captured> listed = fail_code("terminal_cleanup_unconfirmed");
  if (lister) listed = lister();
  if (!listed || !listed->status.success()) return fail_code("terminal_cleanup_unconfirmed");
  auto const members = core::session_member_pids(listed->out, session, session_of);
  for (int pid : members) {
    ::kill(pid, SIGHUP);
    ::kill(pid, SIGTERM);
  }
  std::this_thread::sleep_for(timings.stop_grace);
  for (int pid : members) {
    if (session_of(pid) == session) ::kill(pid, SIGKILL);
  }
  (void)child.signal_group(SIGKILL);
  return {};
}

struct StopTerminalJob {
  TerminalPtr terminal;
  TerminalTimings timings;
  TerminalProcessLister lister;
  Result<TerminalInfo> operator()() { return stop_terminal_process(*terminal, timings, lister); }
};

//! Waits up to the stop's confirmation bound for the reader to see the end
//! of the output (state thread). The reader stores the end before it posts
//! the output wake-up here, so a look followed by a wait misses nothing.
asio::awaitable<void> wait_output_end(Terminal& terminal, TerminalTimings const& timings) {
  auto const clock = platform::steady_clock();
  auto const deadline = clock->now() + timings.stop_confirm;
  while (!terminal.output_ended.load() && clock->now() < deadline) {
    (void)co_await platform::race(terminal.output_notifier.wait(), clock->wait_until(deadline));
  }
}

//! The one-shot hand-over of an operation body's result to the waiting
//! route. A sender dropped without a value reports that too.
struct TerminalResultSlot {
  std::optional<Result<TerminalInfo>> value;
  platform::Latch done;
};
struct TerminalResultSender {
  std::shared_ptr<TerminalResultSlot> slot;
  explicit TerminalResultSender(std::shared_ptr<TerminalResultSlot> s) : slot(std::move(s)) {}
  TerminalResultSender(TerminalResultSender&&) noexcept = default;
  TerminalResultSender& operator=(TerminalResultSender&&) noexcept = default;
  TerminalResultSender(TerminalResultSender const&) = delete;
  TerminalResultSender& operator=(TerminalResultSender const&) = delete;
  void send(Result<TerminalInfo> result) {
    if (!slot) return;
    slot->value = std::move(result);
    slot->done.set();
    slot.reset();
  }
  ~TerminalResultSender() {
    if (slot) slot->done.set();
  }
};

//! Snapshots of every workspace record, one project access after the other.
asio::awaitable<json::array> all_workspace_snapshots(std::shared_ptr<TerminalsHost> host) {
  json::array out;
  auto registry = host->workspaces;
  for (auto const& id : registry->project_ids()) {
    auto access = co_await registry->workspace_for_project(id);
    for (auto& snapshot : access.engine().list_workspaces()) {
      out.push_back(json::value_from(build_workspace_snapshot(*host, std::move(snapshot))));
    }
  }
  co_return out;
}

//! The creation and stop answer: admission, "workspaces", then the view's
//! members once the body delivered them; members in byte order.
asio::awaitable<TerminalResult<json::object>> finish_terminal_operation(core::Admission admission,
                                                                        std::shared_ptr<TerminalsHost> host,
                                                                        json::array workspaces,
                                                                        std::shared_ptr<TerminalResultSlot> slot) {
  auto written = core::admission_json(admission);
  if (!written.is_object()) co_return api_refusal("invalid_admission");
  json::object answer = std::move(written.as_object());
  answer["workspaces"] = std::move(workspaces);
  if (!admission.accepted) co_return core::sorted_json(answer).as_object();
  co_await slot->done.wait();
  if (!slot->value) co_return api_refusal("terminal_operation_failed");
  if (!*slot->value) co_return api_refusal(slot->value->error().code);
  for (auto& member : core::terminal_view_value(**slot->value)) answer[member.key()] = member.value();
  answer["workspaces"] = co_await all_workspace_snapshots(host);
  co_return core::sorted_json(answer).as_object();
}

TerminalResult<core::OperationCaller> caller_of(TerminalsHost& host, platform::net::Request const& head) {
  auto caller = read_operation_caller(head, host.desktop_clients);
  if (!caller) {
    protocol::WorkspaceApiError error;
    error.status = caller.error().status;
    error.code = caller.error().code;
    return std::unexpected(std::move(error));
  }
  return *caller;
}

// ---- creation -----------------------------------------------------------------------

struct CreationParams {
  std::string project_id;
  std::string checkout_id;
  std::string canonical_root;
  std::string request_id;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  std::shared_ptr<TerminalsHost> host;
  std::shared_ptr<TerminalResultSlot> slot;
};

//! Removes a new terminal whose resource could not be recorded.
void roll_back_creation(TerminalsHost& host, core::WorkspaceTerminals& tables, std::string const& request_id,
                        TerminalPtr const& terminal, std::string const& terminal_id) {
  auto request = tables.requests.find(request_id);
  auto found = tables.terminals.find(terminal_id);
  bool const untouched = [&] {
    std::lock_guard child_lock(terminal->child_mutex);
    return !terminal->child && terminal->phase() == ResourcePhase::starting;
  }();
  if (request != tables.requests.end() && request->second.terminal_id == terminal_id &&
      found != tables.terminals.end() && untouched) {
    tables.requests.erase(request);
    tables.terminals.erase(found);
  }
  if (!tables.terminals.contains(terminal_id)) host.terminals.index.erase(terminal_id);
}

asio::awaitable<Result<TerminalInfo>> register_terminal_result(CreationParams const& params,
                                                               core::OperationContext const& context) {
  auto host = params.host;
  auto registry = host->workspaces;
  // 1.
  if (context.cancellation && context.cancellation->is_cancelled()) co_return fail_code("request_cancelled");
  // 2.
  {
    auto access = co_await registry->workspace_for_project(params.project_id);
    auto resolved = access.engine().resolve_project(params.project_id);
    if (!resolved) co_return fail_code(resolved.error().code);
    if (resolved->checkout_id != params.checkout_id || resolved->canonical_root != params.canonical_root) {
      co_return fail_code("workspace_replaced");
    }
  }
  // 3.
  auto access = co_await registry->workspace_for_project(params.project_id);
  if (auto open = access.engine().ensure_project_active(params.project_id); !open) co_return fail_code(open.error().code);
  auto record = access.engine().resolve_project(params.project_id);
  if (!record) co_return fail_code(record.error().code);
  // 4-7.
  auto state = registry->get_or_create(params.project_id);
  auto& tables = *state->terminals;
  if (params.request_id.empty() || params.request_id.size() > core::kTerminalRequestIdMax) {
    co_return fail_code("invalid_request");
  }
  auto const fingerprint =
      core::terminal_request_fingerprint(params.project_id, params.request_id, params.rows, params.cols);
  TerminalPtr terminal;
  bool fresh = false;
  if (auto known = tables.requests.find(params.request_id); known != tables.requests.end()) {
    if (known->second.fingerprint != fingerprint) co_return fail_code("request_conflict");
    auto found = tables.terminals.find(known->second.terminal_id);
    if (found != tables.terminals.end()) terminal = found->second;
  }
  if (!terminal) {
    // Each live terminal holds two threads and four descriptors; without a
    // bound, descriptor exhaustion would break every other route.
    if (live_terminal_count(*host) >= core::kLiveTerminalsMax) co_return fail_code("pty_unavailable");
    fresh = true;
    terminal = std::make_shared<Terminal>();
    terminal->workdir = record->canonical_root;
    terminal->info.terminal_id = platform::crypto::uuid_v4();
    terminal->info.project_id = params.project_id;
    terminal->info.checkout_id = record->checkout_id;
    terminal->info.rows = params.rows;
    terminal->info.cols = params.cols;
    tables.terminals[terminal->info.terminal_id] = terminal;
    tables.requests[params.request_id] = core::TerminalRequest{fingerprint, terminal->info.terminal_id};
  }
  auto const terminal_id = terminal->info_copy().terminal_id;
  host->terminals.index[terminal_id] = params.project_id;
  // 8.
  auto stored = access.engine().upsert_resource(params.project_id, core::terminal_resource(terminal->info_copy()));
  if (!stored) {
    if (fresh) roll_back_creation(*host, tables, params.request_id, terminal, terminal_id);
    co_return fail_code(stored.error().code);
  }
  access.release();
  // 9.
  if (fresh) {
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, start_terminal(host, terminal, params.project_id), asio::detached);
  }
  // 10.
  auto settled = co_await wait_terminal_created(terminal);
  if (settled) co_return fail_code(*settled);
  Result<TerminalInfo> result = terminal->info_copy();
  // 11.
  if (context.cancellation && context.cancellation->is_cancelled()) {
    result = co_await stop_terminal(host, terminal_id, result->generation);
  }
  co_return result;
}

asio::awaitable<core::OperationOutcome> register_terminal(CreationParams params, core::OperationContext context) {
  TerminalResultSender sender(params.slot);
  auto result = co_await register_terminal_result(params, context);
  auto outcome = core::terminal_operation_outcome(result, false);
  sender.send(std::move(result));
  co_return outcome;
}

asio::awaitable<core::OperationOutcome> stop_terminal_operation(std::shared_ptr<TerminalsHost> host,
                                                                std::string terminal_id, std::uint64_t generation,
                                                                std::shared_ptr<TerminalResultSlot> slot) {
  TerminalResultSender sender(std::move(slot));
  auto result = co_await stop_terminal(std::move(host), std::move(terminal_id), generation);
  auto outcome = core::terminal_operation_outcome(result, true);
  sender.send(std::move(result));
  co_return outcome;
}

std::vector<core::ResourceClaim> feature_claim() {
  return {core::ResourceClaim::feature(protocol::ResourceKind::terminal)};
}

}  // namespace

Terminals::Terminals() {
  lister = [this] { return run_process_lister(timings.lister_limit); };
}

Terminals::~Terminals() { gate->close(); }

void note_output_ended(Terminals& terminals, std::shared_ptr<Terminal> const& terminal) {
  terminals.ended.push_back(terminal);
  terminals.ended_records.push_back(terminal);
  // The rings grow with what is written, so the bytes kept are the memory
  // held (up to a small first ring and the doubling).
  std::uint64_t kept = 0;
  std::erase_if(terminals.ended, [](auto const& weak) { return weak.expired(); });
  for (auto const& weak : terminals.ended) {
    auto held = weak.lock();
    std::lock_guard lock(held->output_mutex);
    kept += held->output.kept();
  }
  while (kept > terminals.ended_budget && !terminals.ended.empty()) {
    auto held = terminals.ended.front().lock();
    terminals.ended.pop_front();
    if (!held) continue;
    std::lock_guard lock(held->output_mutex);
    kept -= held->output.kept();
    held->output.drop_kept();
  }
}

void forget_ended_terminals(TerminalsHost& host) {
  auto& records = host.terminals.ended_records;
  std::erase_if(records, [](auto const& weak) { return weak.expired(); });
  std::map<std::string, std::vector<std::string>> forgotten;
  for (auto it = records.begin(); it != records.end() && records.size() > host.terminals.ended_kept;) {
    auto terminal = it->lock();
    if (!terminal || !done_with(*terminal)) {
      ++it;
      continue;
    }
    auto const info = terminal->info_copy();
    if (auto indexed = host.terminals.index.find(info.terminal_id); indexed != host.terminals.index.end()) {
      auto& tables = *host.workspaces->get_or_create(indexed->second)->terminals;
      if (auto found = tables.terminals.find(info.terminal_id);
          found != tables.terminals.end() && found->second == terminal) {
        tables.terminals.erase(found);
        std::erase_if(tables.requests, [&](auto const& entry) { return entry.second.terminal_id == info.terminal_id; });
        forgotten[indexed->second].push_back(info.terminal_id);
        host.terminals.index.erase(indexed);
      }
    }
    it = records.erase(it);
  }
  if (forgotten.empty()) return;
  // The workspace's resource list forgets them too; its lock is taken on
  // the state thread, where the terminals' wake-ups run.
  std::optional<asio::any_io_executor> executor;
  {
    std::lock_guard lock(host.terminals.gate->mutex);
    executor = host.terminals.gate->executor;
  }
  if (!executor) return;
  asio::co_spawn(*executor, drop_terminal_resources(host.workspaces, std::move(forgotten)), asio::detached);
}

std::string default_shell() {
  // An absolute $SHELL is taken as it stands: one that cannot be run fails
  // the spawn, as the user asked for that shell.
  if (char const* shell = std::getenv("SHELL"); shell != nullptr && shell[0] == '/') return shell;
  if (passwd const* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_shell != nullptr &&
                                                    entry->pw_shell[0] == '/') {
    return entry->pw_shell;
  }
  return "/bin/sh";
}

void release_terminal_handles(Terminal& terminal) {
  std::optional<process::Child> child;
  platform::fs::UniqueFd writer;
  platform::fs::UniqueFd master;
  {
    std::lock_guard child_lock(terminal.child_mutex);
    if (!terminal.child) return;
    if (terminal.phase() != ResourcePhase::stopped || !terminal.output_ended.load()) return;
    {
      std::lock_guard writer_lock(terminal.writer_mutex);
      writer = std::move(terminal.writer);
    }
    {
      std::lock_guard master_lock(terminal.master_mutex);
      master = std::move(terminal.master);
    }
    child = std::move(terminal.child);
    terminal.child.reset();
  }
  // Dropped outside the lock: the child's end reaps the shell.
}

asio::awaitable<std::optional<std::string>> wait_terminal_created(std::shared_ptr<Terminal> terminal) {
  for (;;) {
    if (terminal->start_outcome.settled) co_return terminal->start_outcome.error;
    if (!terminal->start_sender_alive) co_return std::string("terminal_creation_lost");
    co_await terminal->start_changed.wait();
  }
}

TerminalResult<TerminalPtr> find_terminal(TerminalsHost& host, std::string const& terminal_id,
                                          std::uint64_t generation) {
  auto indexed = host.terminals.index.find(terminal_id);
  if (indexed == host.terminals.index.end()) return api_refusal("terminal_not_found");
  auto state = host.workspaces->get_or_create(indexed->second);
  auto found = state->terminals->terminals.find(terminal_id);
  if (found == state->terminals->terminals.end()) return api_refusal("terminal_not_found");
  if (found->second->info_copy().generation != generation) return api_refusal("stale_generation");
  return found->second;
}

std::size_t live_terminal_count(TerminalsHost& host) {
  std::size_t live = 0;
  for (auto const& [project_id, state] : host.workspaces->registered_states()) {
    for (auto const& [terminal_id, terminal] : state->terminals->terminals) {
      bool starting = false;
      {
        std::lock_guard starting_lock(terminal->starting_mutex);
        starting = terminal->starting;
      }
      if (starting || holds_pseudo_terminal(*terminal)) ++live;
    }
  }
  return live;
}

TerminalResult<TerminalInfo> terminal_view(TerminalsHost& host, std::string const& terminal_id) {
  auto terminal = find_terminal(host, terminal_id, 1);
  if (!terminal) return std::unexpected(terminal.error());
  return (*terminal)->info_copy();
}

std::vector<TerminalInfo> collect_terminal_views(TerminalsHost& host, std::optional<std::string> const& project_id) {
  std::vector<TerminalInfo> views;
  auto walk = [&](core::WorkspaceState& state, std::optional<std::string> const& filter) {
    for (auto const& [id, terminal] : state.terminals->terminals) {
      auto info = terminal->info_copy();
      if (!filter || info.project_id == *filter) views.push_back(std::move(info));
    }
  };
  if (project_id) {
    walk(*host.workspaces->get_or_create(*project_id), project_id);
    return views;
  }
  for (auto const& [id, state] : host.workspaces->registered_states()) walk(*state, std::nullopt);
  return views;
}

asio::awaitable<TerminalResult<std::vector<TerminalInfo>>> list_terminals(std::shared_ptr<TerminalsHost> host,
                                                                          std::string project_id) {
  {
    auto access = co_await host->workspaces->workspace_for_project(project_id);
    auto found = access.engine().find_workspace(project_id);
    if (!found) co_return api_refusal(found.error().code);
  }
  co_return collect_terminal_views(*host, project_id);
}

asio::awaitable<TerminalResult<json::object>> create_terminal(std::shared_ptr<TerminalsHost> host,
                                                              std::string project_id,
                                                              platform::net::Request const& head,
                                                              TerminalCreate create) {
  // 1-2. Size first, then the request id.
  if (!core::terminal_size_valid(create.rows, create.cols)) co_return api_refusal("invalid_terminal_size");
  if (create.request_id.empty() || create.request_id.size() > core::kTerminalRequestIdMax) {
    co_return api_refusal("invalid_request");
  }
  // 3.
  auto caller = caller_of(*host, head);
  if (!caller) co_return std::unexpected(caller.error());
  // 4-5.
  auto registry = host->workspaces;
  auto access = co_await registry->workspace_for_project(project_id);
  auto record = access.engine().resolve_project(project_id);
  if (!record) co_return api_refusal(record.error().code);
  // 6-7.
  auto const fingerprint =
      core::terminal_request_fingerprint(record->project_id, create.request_id, create.rows, create.cols);
  auto state = registry->get_or_create(project_id);
  TerminalPtr reused;
  if (auto known = state->terminals->requests.find(create.request_id); known != state->terminals->requests.end()) {
    if (known->second.fingerprint != fingerprint) co_return api_refusal("request_conflict");
    auto found = state->terminals->terminals.find(known->second.terminal_id);
    if (found != state->terminals->terminals.end()) reused = found->second;
  }
  core::OperationScope const scope{project_id};
  if (!host->operations) co_return api_refusal("terminal_operation_failed");
  // 8. Reuse: the coordination as it stands, no operation.
  if (reused) {
    auto admission = host->operations->coordination(scope, feature_claim(), *caller);
    access.release();
    auto settled = co_await wait_terminal_created(reused);
    if (settled) co_return api_refusal(*settled);
    auto const info = reused->info_copy();
    auto written = core::admission_json(admission);
    if (!written.is_object()) co_return api_refusal("invalid_admission");
    json::object answer = std::move(written.as_object());
    answer["accepted"] = true;
    answer["reused"] = true;
    for (auto& member : core::terminal_view_value(info)) answer[member.key()] = member.value();
    answer["workspaces"] = co_await all_workspace_snapshots(host);
    co_return core::sorted_json(answer).as_object();
  }
  // 9. A new terminal through an admitted "terminal.create".
  auto slot = std::make_shared<TerminalResultSlot>();
  CreationParams params{project_id, record->checkout_id, record->canonical_root, create.request_id,
                        create.rows,  create.cols,       host,                  slot};
  core::OperationBody body = [params](core::OperationContext context) {
    return register_terminal(params, std::move(context));
  };
  auto admission = host->operations->begin(scope, feature_claim(), "terminal.create", *caller, std::move(body));
  access.release();
  if (!admission) {
    protocol::WorkspaceApiError error = protocol::error_for_code(admission.error().code);
    error.status = admission.error().status;
    co_return std::unexpected(std::move(error));
  }
  auto workspaces = co_await all_workspace_snapshots(host);
  co_return co_await finish_terminal_operation(std::move(*admission), host, std::move(workspaces), slot);
}

asio::awaitable<TerminalResult<json::object>> write_terminal_input(std::shared_ptr<TerminalsHost> host,
                                                                   std::string terminal_id, TerminalInput input) {
  if (input.data.size() > core::kTerminalInputMax) co_return api_refusal("input_too_large");
  auto terminal = find_terminal(*host, terminal_id, input.generation);
  if (!terminal) co_return std::unexpected(terminal.error());
  auto const info = (*terminal)->info_copy();
  if (host->workspaces->get_or_create(info.project_id)->is_mutating()) co_return api_refusal("project_mutating");
  if (info.phase != ResourcePhase::ready) co_return api_refusal("terminal_stopped");
  bool const written = co_await write_terminal_bytes(*terminal, std::move(input.data));
  if (!written) co_return api_refusal("terminal_write_failed");
  json::object accepted;
  accepted["accepted"] = true;
  co_return accepted;
}

TerminalResult<TerminalInfo> resize_terminal(TerminalsHost& host, std::string const& terminal_id,
                                             TerminalResize const& resize) {
  auto terminal = find_terminal(host, terminal_id, resize.generation);
  if (!terminal) return std::unexpected(terminal.error());
  auto& record = **terminal;
  if (host.workspaces->get_or_create(record.info_copy().project_id)->is_mutating()) {
    return api_refusal("project_mutating");
  }
  {
    std::lock_guard master_lock(record.master_mutex);
    if (!core::terminal_size_valid(resize.rows, resize.cols)) return api_refusal("invalid_terminal_size");
    if (record.master) {
      auto resized = process::resize_pty(record.master.get(), process::PtySize{resize.rows, resize.cols});
      if (!resized) return api_refusal("terminal_resize_failed");
    }
  }
  std::lock_guard info_lock(record.info_mutex);
  record.info.rows = resize.rows;
  record.info.cols = resize.cols;
  return record.info;
}

TerminalResult<json::object> terminal_output_page(TerminalsHost& host, std::string const& terminal_id,
                                                  TerminalCursorQuery const& query) {
  auto terminal = find_terminal(host, terminal_id, query.generation);
  if (!terminal) return std::unexpected(terminal.error());
  auto& record = **terminal;
  std::lock_guard output_lock(record.output_mutex);
  if (query.cursor > record.output.total()) return api_refusal("invalid_cursor");
  auto slice = record.output.read_from(query.cursor, core::kTerminalPageBytes);
  std::uint64_t const from = std::max(query.cursor, slice.start);
  json::object page;
  page["cursor"] = from;
  page["data"] = platform::crypto::base64_encode(slice.bytes);
  page["nextCursor"] = from + slice.bytes.size();
  bool const ended = record.output_ended.load();
  page["outputEnded"] = ended;
  page["phase"] = protocol::to_string(record.phase());
  page["truncated"] = query.cursor < slice.start;
  return page;
}

platform::Result<TerminalInfo> stop_terminal_process(Terminal& terminal, TerminalTimings const& timings,
                                                     TerminalProcessLister const& lister, TerminalExitProbe const& probe) {
  // 1. A running start is waited for; it sees the stop through the flag.
  {
    std::unique_lock starting_lock(terminal.starting_mutex);
    if (terminal.starting) {
      terminal.stop_requested.store(true);
      terminal.set_phase(ResourcePhase::stopping);
      terminal.starting_changed.wait(starting_lock, [&] { return !terminal.starting; });
    }
  }
  // 2. The child slot stays locked to the end of the sequence.
  std::unique_lock child_lock(terminal.child_mutex);
  auto exited = [&]() -> Result<TerminalInfo> {
    terminal.set_phase(ResourcePhase::stopped);
    auto info = terminal.info_copy();
    child_lock.unlock();
    release_terminal_handles(terminal);
    return info;
  };
  // 3.
  if (!terminal.child) {
    if (terminal.phase() == ResourcePhase::unknown) return fail_code("terminal_cleanup_unconfirmed");
    terminal.set_phase(ResourcePhase::stopped);
    return terminal.info_copy();
  }
  auto& child = *terminal.child;
  auto look = [&] { return probe ? probe(child) : child.poll_exit(); };
  // 4.
  auto seen = look();
  if (!seen) return fail_code("terminal_wait_failed");
  if (*seen) {
    // The shell is gone, but something of its session (a job that ignored
    // the hang-up) may still hold the pseudo-terminal: it is ended as well.
    // The session keeps the shell's pid as its id while members live, and
    // that pid is not reused while the shell is left unreaped.
    if (!terminal.output_ended.load()) {
      if (auto ended = end_session(child, timings, lister); !ended) return std::unexpected(ended.error());
    }
    return exited();
  }
  terminal.set_phase(ResourcePhase::stopping);
  // 5-7.
  if (auto ended = end_session(child, timings, lister); !ended) return std::unexpected(ended.error());
  // 8.
  seen = look();
  if (!seen) return fail_code("terminal_wait_failed");
  if (*seen) return exited();
  if (!child.kill()) {
    seen = look();
    if (!seen) return fail_code("terminal_wait_failed");
    if (*seen) return exited();
    return fail_code("terminal_stop_failed");
  }
  // 9.
  auto const deadline = std::chrono::steady_clock::now() + timings.stop_confirm;
  for (;;) {
    seen = look();
    if (!seen) return fail_code("terminal_wait_failed");
    if (*seen) return exited();
    if (std::chrono::steady_clock::now() >= deadline) {
      terminal.set_phase(ResourcePhase::unknown);
      return fail_code("terminal_cleanup_unconfirmed");
    }
    std::this_thread::sleep_for(timings.stop_poll);
  }
}

asio::awaitable<Result<TerminalInfo>> stop_terminal(std::shared_ptr<TerminalsHost> host, std::string terminal_id,
                                                    std::uint64_t generation) {
  // 1-2.
  auto found = find_terminal(*host, terminal_id, generation);
  if (!found) co_return fail_code(found.error().code);
  auto terminal = *found;
  auto const project_id = terminal->info_copy().project_id;
  // Input queued for the shell fails now rather than wait for a hang-up.
  close_terminal_input(*terminal);
  // A stop that arrives during the start waits for it here, on the state
  // thread, rather than on a pool thread that the start's own spawn may be
  // queued behind; the kill sequence then finds the start ended.
  bool during_start = false;
  {
    std::lock_guard starting_lock(terminal->starting_mutex);
    if (terminal->starting) {
      terminal->stop_requested.store(true);
      terminal->set_phase(ResourcePhase::stopping);
      during_start = true;
    }
  }
  if (during_start) {
    auto const settled = co_await wait_terminal_created(terminal);
    (void)settled;
  }
  // 3.
  if (!host->terminals.pool) co_return fail_code("terminal_stop_failed");
  Result<TerminalInfo> result = fail_code("terminal_stop_failed");
  try {
    StopTerminalJob job{terminal, host->terminals.timings, host->terminals.lister};
    result = co_await host->terminals.pool->run(std::move(job));
  } catch (std::exception const&) {
    co_return fail_code("terminal_stop_failed");
  }
  // With the session ended the reader sees the end of the output at once,
  // unless a process that left the session holds the pseudo-terminal. That
  // process is left alone, but not the terminal: the reader takes what waits
  // and lets go, and the master side closes with the handles (the holder
  // then reads EIO), so the terminal gives back its threads, descriptors
  // and place among the live terminals.
  if (result && holds_pseudo_terminal(*terminal)) {
    ask_reader_release(*terminal);
    co_await wait_output_end(*terminal, host->terminals.timings);
  }
  // 4.
  auto access = co_await host->workspaces->workspace_for_project(project_id);
  auto& engine = access.engine();
  // 5.
  if (result) {
    if (auto recorded = record_terminal_change(*host, engine, *result); !recorded) {
      co_return std::unexpected(recorded.error());
    }
    engine.rebuild_stop_key_set();
    co_return result;
  }
  // 6.
  auto again = find_terminal(*host, terminal_id, generation);
  if (again && (*again)->phase() == ResourcePhase::stopped) co_return (*again)->info_copy();
  if (auto workspace = engine.find_workspace(project_id)) {
    for (auto resource : workspace->resources) {
      if (resource.resource_id != terminal_id) continue;
      resource.phase = ResourcePhase::unknown;
      (void)engine.upsert_resource(project_id, std::move(resource));
    }
  }
  if (again) (*again)->set_phase(ResourcePhase::unknown);
  engine.rebuild_stop_key_set();
  co_return result;
}

asio::awaitable<TerminalResult<json::object>> stop_terminal_route(std::shared_ptr<TerminalsHost> host,
                                                                  std::string terminal_id,
                                                                  platform::net::Request const& head,
                                                                  TerminalStop stop) {
  // 1-3.
  if (stop.request_id.empty()) co_return api_refusal("invalid_request");
  auto caller = caller_of(*host, head);
  if (!caller) co_return std::unexpected(caller.error());
  auto terminal = find_terminal(*host, terminal_id, stop.generation);
  if (!terminal) co_return std::unexpected(terminal.error());
  // 4-6.
  auto const info = (*terminal)->info_copy();
  if (!host->operations) co_return api_refusal("terminal_operation_failed");
  auto access = co_await host->workspaces->workspace_for_project(info.project_id);
  auto slot = std::make_shared<TerminalResultSlot>();
  std::vector<core::ResourceClaim> const claims{
      core::ResourceClaim::instance(protocol::ResourceKind::terminal, info.terminal_id)};
  core::OperationBody body = [host, terminal_id, generation = stop.generation, slot](core::OperationContext) {
    return stop_terminal_operation(host, terminal_id, generation, slot);
  };
  auto admission = host->operations->begin(core::OperationScope{info.project_id}, claims, "terminal.stop", *caller,
                                           std::move(body));
  // 7.
  access.release();
  if (!admission) {
    protocol::WorkspaceApiError error = protocol::error_for_code(admission.error().code);
    error.status = admission.error().status;
    co_return std::unexpected(std::move(error));
  }
  auto workspaces = co_await all_workspace_snapshots(host);
  co_return co_await finish_terminal_operation(std::move(*admission), host, std::move(workspaces), slot);
}

namespace {

bool listed_holds_pseudo_terminal(TerminalsHost& host, TerminalInfo const& listed) {
  auto found = find_terminal(host, listed.terminal_id, listed.generation);
  return found && holds_pseudo_terminal(**found);
}

}  // namespace

asio::awaitable<Result<void>> stop_all_terminals(std::shared_ptr<TerminalsHost> host) {
  bool unconfirmed = false;
  for (auto const& listed : collect_terminal_views(*host, std::nullopt)) {
    // A terminal whose shell has ended may still have processes of its
    // session holding its pseudo-terminal: only one whose output has ended
    // too is done with.
    if (listed.phase == ResourcePhase::stopped && !listed_holds_pseudo_terminal(*host, listed)) continue;
    // `stop_terminal` records the resource and the event itself: one
    // "terminal.changed" per stopped terminal.
    auto stopped = co_await stop_terminal(host, listed.terminal_id, listed.generation);
    if (!stopped) {
      platform::log_line("siteward", "terminal " + listed.terminal_id + " not stopped: " + stopped.error().code);
      unconfirmed = true;
    }
  }
  if (unconfirmed) co_return platform::fail("terminal_cleanup_unconfirmed", 500);
  co_return Result<void>{};
}

}  // namespace workspace::host
