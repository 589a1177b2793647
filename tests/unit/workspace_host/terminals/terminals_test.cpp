#include "workspace/host/terminals/terminals.hpp"
#include "support/run_task.hpp"
#include "workspace/host/daemon/host.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace protocol = workspace::protocol;

namespace process = platform::process;
using protocol::ResourcePhase;
using workspace::core::Terminal;
using workspace::host::TerminalTimings;

//! A terminal whose shell runs `script` on a pseudo-terminal, started the
//! way the start stores it (handles in their slots, phase ready).
std::shared_ptr<Terminal> running(boost::asio::io_context& io, std::string const& script) {
  auto terminal = std::make_shared<Terminal>();
  process::SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", script};
  options.pty = process::PtySize{24, 80};
  auto child = process::spawn(io.get_executor(), options);
  EXPECT_TRUE(child.has_value());
  auto master = child->take_pty_master();
  terminal->master = std::move(*master);
  terminal->child.emplace(std::move(*child));
  terminal->info.phase = ResourcePhase::ready;
  terminal->starting = false;
  return terminal;
}

TerminalTimings quick() {
  TerminalTimings timings;
  timings.stop_grace = std::chrono::milliseconds(20);
  return timings;
}

//! A lister that counts its runs and answers `status` with `out`.
struct FakeLister {
  std::shared_ptr<int> runs = std::make_shared<int>(0);
  int status = 0;
  std::string out;
  platform::Result<process::Captured> operator()() const {
    ++*runs;
    process::Captured captured;
    captured.status = process::ExitStatus::exited_with(status);
    captured.out = out;
    return captured;
  }
};

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

//! Running: present and not a zombie.
bool running_process(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  auto const close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

TEST(TerminalStop, ListerFailureLeavesTheShellAndReportsUnconfirmed) {
  boost::asio::io_context io;
  auto terminal = running(io, "exec sleep 1000");
  pid_t const pid = terminal->child->pid();
  FakeLister lister;
  lister.status = 1;
  auto result = workspace::host::stop_terminal_process(*terminal, quick(), lister);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, "terminal_cleanup_unconfirmed");
  EXPECT_EQ(terminal->phase(), ResourcePhase::stopping);
  EXPECT_EQ(*lister.runs, 1);
  EXPECT_TRUE(alive(pid));
  EXPECT_TRUE(terminal->child.has_value()) << "a failed stop keeps the handles";
}

TEST(TerminalStop, EndsTheSessionWithTheRealListerAndReleasesOnceOutputEnded) {
  boost::asio::io_context io;
  auto const marks = std::filesystem::temp_directory_path() / ("terminal-stop-" + std::to_string(::getpid()));
  auto terminal = running(io, "trap '' HUP TERM; sleep 1000 & echo $! > " + marks.string() + "; wait");
  pid_t const shell = terminal->child->pid();
  pid_t job = 0;
  for (int i = 0; i < 200 && job == 0; ++i) {
    std::ifstream in(marks);
    in >> job;
    if (job == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::filesystem::remove(marks);
  ASSERT_NE(job, 0);
  workspace::host::Terminals terminals;
  auto result = workspace::host::stop_terminal_process(*terminal, quick(), terminals.lister);
  ASSERT_TRUE(result.has_value()) << result.error().code;
  EXPECT_EQ(result->phase, ResourcePhase::stopped);
  // The shell is a zombie until its handle goes: gone as a running process.
  EXPECT_TRUE(terminal->child->poll_exit().value().has_value());
  // The job got SIGKILL before the stop returned; its death may lag the
  // signal by a moment on a loaded machine, never by seconds.
  bool job_running = running_process(job);
  for (int i = 0; i < 200 && job_running; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    job_running = running_process(job);
  }
  EXPECT_FALSE(job_running) << "the background job left running";
  EXPECT_FALSE(running_process(shell));
  // Handles stay until the output has ended too, then go once.
  EXPECT_TRUE(terminal->child.has_value());
  terminal->output_ended.store(true);
  workspace::host::release_terminal_handles(*terminal);
  EXPECT_FALSE(terminal->child.has_value());
  EXPECT_FALSE(terminal->master);
  workspace::host::release_terminal_handles(*terminal);
}

TEST(TerminalStop, WithoutAProcessOrAfterTheExitTheListerIsNotRun) {
  struct Case {
    ResourcePhase phase;
    bool ok;
  };
  Case const cases[] = {{ResourcePhase::ready, true},
                        {ResourcePhase::failed, true},
                        {ResourcePhase::unknown, false}};
  for (auto const& c : cases) {
    Terminal terminal;
    terminal.starting = false;
    terminal.info.phase = c.phase;
    FakeLister lister;
    auto result = workspace::host::stop_terminal_process(terminal, quick(), lister);
    EXPECT_EQ(result.has_value(), c.ok);
    EXPECT_EQ(terminal.phase(), c.ok ? ResourcePhase::stopped : ResourcePhase::unknown);
    EXPECT_EQ(*lister.runs, 0);
  }
  boost::asio::io_context io;
  auto exited = running(io, "exit 0");
  while (!exited->child->poll_exit().value()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Nothing else holds its pseudo-terminal: the reader has seen the end.
  exited->output_ended.store(true);
  FakeLister lister;
  auto result = workspace::host::stop_terminal_process(*exited, quick(), lister);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->phase, ResourcePhase::stopped);
  EXPECT_EQ(*lister.runs, 0);
}

TEST(TerminalStop, AShellThatCannotBeWaitedOnOrOutlivesTheStop) {
  // The looks the stop takes at the shell answer in turn (the last one
  // repeats): the first before the signals, the second after SIGKILL to the
  // group, then the confirmation's polls. No confirmation time, so a shell
  // still running at its first poll is given up on at once.
  enum class Look { running, exited, fails };
  struct Case {
    char const* name;
    std::vector<Look> looks;
    char const* code;  // "" for a stop that went through
    ResourcePhase phase;
  };
  Case const cases[] = {
      {"wait fails before the signals", {Look::fails}, "terminal_wait_failed", ResourcePhase::ready},
      {"wait fails after SIGKILL", {Look::running, Look::fails}, "terminal_wait_failed", ResourcePhase::stopping},
      {"wait fails while confirming", {Look::running, Look::running, Look::fails}, "terminal_wait_failed",
       ResourcePhase::stopping},
      {"still running when the confirmation ends", {Look::running}, "terminal_cleanup_unconfirmed",
       ResourcePhase::unknown},
      {"ends while confirming", {Look::running, Look::running, Look::exited}, "", ResourcePhase::stopped},
  };
  auto timings = quick();
  timings.stop_confirm = std::chrono::milliseconds(0);
  for (auto const& c : cases) {
    boost::asio::io_context io;
    auto terminal = running(io, "exec sleep 1000");
    auto looks = std::make_shared<std::size_t>(0);
    auto probe = [&c, looks](process::Child&) -> platform::Result<std::optional<process::ExitStatus>> {
      auto const look = c.looks[std::min(*looks, c.looks.size() - 1)];
      ++*looks;
      if (look == Look::fails) return std::unexpected(platform::Error{"wait_failed", 500, "no such child"});
      if (look == Look::exited) return std::optional(process::ExitStatus::exited_with(0));
      return std::optional<process::ExitStatus>();
    };
    FakeLister lister;
    auto result = workspace::host::stop_terminal_process(*terminal, timings, lister, probe);
    EXPECT_EQ(result ? "" : result.error().code, c.code) << c.name;
    EXPECT_EQ(terminal->phase(), c.phase) << c.name;
    EXPECT_EQ(*lister.runs, c.looks.front() == Look::fails ? 0 : 1) << c.name;
    if (c.phase == ResourcePhase::unknown) {
      EXPECT_GE(*looks, 3u) << c.name << ": the confirmation looked";
    }
  }
}

TEST(TerminalStop, AStopDuringTheStartWaitsForIt) {
  Terminal terminal;
  terminal.info.phase = ResourcePhase::starting;
  FakeLister lister;
  std::atomic<bool> done{false};
  platform::Result<workspace::core::TerminalInfo> result = std::unexpected(platform::Error{});
  std::thread stopper([&] {
    result = workspace::host::stop_terminal_process(terminal, quick(), lister);
    done = true;
  });
  // The stop flags itself and waits; the start then ends without a process.
  while (!terminal.stop_requested.load()) std::this_thread::yield();
  EXPECT_FALSE(done.load());
  {
    std::lock_guard lock(terminal.starting_mutex);
    EXPECT_EQ(terminal.phase(), ResourcePhase::stopping);
    terminal.starting = false;
  }
  terminal.starting_changed.notify_all();
  stopper.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->phase, ResourcePhase::stopped);
}

//! A running terminal that takes input the way the start leaves it: the
//! master non-blocking, a copy of it in the writer slot.
std::shared_ptr<Terminal> typing_terminal(boost::asio::io_context& io, std::string const& script) {
  auto terminal = running(io, script);
  int const master = terminal->master.get();
  EXPECT_EQ(::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK), 0);
  terminal->writer = platform::fs::UniqueFd{::fcntl(master, F_DUPFD_CLOEXEC, 3)};
  return terminal;
}

//! Reads the terminal's output until `marker` shows (about 10 s at most):
//! input is typed only once the shell has left cooked mode, which would
//! drop an overlong line and echo into an output nobody reads.
bool output_shows(Terminal& terminal, std::string_view marker) {
  std::string seen;
  char buffer[256];
  for (int i = 0; i < 1000 && seen.find(marker) == std::string::npos; ++i) {
    pollfd p{terminal.master.get(), POLLIN, 0};
    (void)::poll(&p, 1, 10);
    ssize_t const n = ::read(terminal.master.get(), buffer, sizeof buffer);
    if (n > 0) seen.append(buffer, static_cast<std::size_t>(n));
  }
  return seen.find(marker) != std::string::npos;
}

//! Runs `io` until `done` holds or 30 s have passed; a megabyte through a
//! pseudo-terminal takes more handler runs than `run_until` allows.
template <class Done>
void run_io_until(boost::asio::io_context& io, Done done) {
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  io.restart();
  while (!done() && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(5));
}

//! Queues `bytes` and keeps what the write answered.
boost::asio::awaitable<void> type_into(std::shared_ptr<Terminal> terminal, std::string bytes,
                                       std::shared_ptr<std::optional<bool>> answer) {
  *answer = co_await workspace::host::write_terminal_bytes(std::move(terminal), std::move(bytes));
}

std::string terminal_file_text(std::filesystem::path const& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(TerminalInput, QueuedInputsGoWholeInOrderAndTheBacklogIsBounded) {
  boost::asio::io_context io;
  auto const dir = std::filesystem::temp_directory_path() / ("terminal-input-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The shell takes nothing until told to, then copies every byte it gets.
  auto terminal = typing_terminal(io, "stty raw -echo; echo RAW; cd " + dir.string() +
                                          "; while [ ! -e go ]; do sleep 0.01; done; exec cat > out");
  ASSERT_TRUE(output_shows(*terminal, "RAW"));
  struct Typed {
    char letter;
    std::size_t bytes;
    bool accepted;
  };
  // 700 + 300 KiB fill the backlog up to 24 KiB short of its bound: 100 KiB
  // more are refused whole, 10 KiB still fit.
  Typed const typed[] = {{'a', 700 << 10, true}, {'b', 300 << 10, true}, {'c', 100 << 10, false}, {'d', 10 << 10, true}};
  std::vector<std::shared_ptr<std::optional<bool>>> answers;
  for (auto const& t : typed) {
    answers.push_back(std::make_shared<std::optional<bool>>());
    boost::asio::co_spawn(io, type_into(terminal, std::string(t.bytes, t.letter), answers.back()), boost::asio::detached);
  }
  test_support::run_until(io, [&] { return answers[2]->has_value(); });
  ASSERT_TRUE(answers[2]->has_value()) << "a refusal answers at once";
  EXPECT_FALSE(**answers[2]);
  EXPECT_FALSE(answers[0]->has_value()) << "the shell reads nothing yet";
  std::ofstream(dir / "go").put('x');
  run_io_until(io, [&] { return answers[3]->has_value(); });
  std::string expected;
  for (std::size_t i = 0; i < std::size(typed); ++i) {
    ASSERT_TRUE(answers[i]->has_value()) << typed[i].letter;
    EXPECT_EQ(**answers[i], typed[i].accepted) << typed[i].letter;
    if (typed[i].accepted) expected += std::string(typed[i].bytes, typed[i].letter);
  }
  EXPECT_EQ(terminal->input.unwritten, 0u);
  std::string got;
  for (int i = 0; i < 2000 && got.size() < expected.size(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    got = terminal_file_text(dir / "out");
  }
  EXPECT_TRUE(got == expected) << "got " << got.size() << " bytes of " << expected.size();
  (void)terminal->child->signal_group(SIGKILL);
  std::filesystem::remove_all(dir);
}

TEST(TerminalInput, AWriteThatCannotGoOnFailsAtOnceAndSoDoesEveryLaterOne) {
  // Each row ends a write the shell never takes: the shell's side hangs up
  // (no stop, no reader: the writer sees it itself), or the input is closed.
  enum class Ending { hang_up, closed };
  for (auto const ending : {Ending::hang_up, Ending::closed}) {
    boost::asio::io_context io;
    auto terminal = typing_terminal(io, "stty raw -echo; echo RAW; exec sleep 1000");
    ASSERT_TRUE(output_shows(*terminal, "RAW"));
    auto answer = std::make_shared<std::optional<bool>>();
    std::size_t const bytes = 64 << 10;
    boost::asio::co_spawn(io, type_into(terminal, std::string(bytes, 'x'), answer), boost::asio::detached);
    // The pseudo-terminal took what it could and the writer waits for room.
    test_support::run_until(io, [&] { return terminal->input.unwritten < bytes; });
    ASSERT_LT(terminal->input.unwritten, bytes);
    EXPECT_FALSE(answer->has_value());
    if (ending == Ending::hang_up) {
      ASSERT_TRUE(terminal->child->signal_group(SIGKILL).has_value());
    } else {
      workspace::host::close_terminal_input(*terminal);
    }
    test_support::run_until(io, [&] { return answer->has_value() && !terminal->input.writing; });
    ASSERT_TRUE(answer->has_value());
    EXPECT_FALSE(**answer);
    EXPECT_EQ(terminal->input.unwritten, 0u);
    EXPECT_FALSE(terminal->input.writing) << "the writer ended";
    auto later = std::make_shared<std::optional<bool>>();
    boost::asio::co_spawn(io, type_into(terminal, "y", later), boost::asio::detached);
    test_support::run_until(io, [&] { return later->has_value(); });
    ASSERT_TRUE(later->has_value());
    EXPECT_FALSE(**later);
    (void)terminal->child->signal_group(SIGKILL);
  }
}

TEST(TerminalOutputBudget, FreesTheEarliestEndedFirstAndNeverALiveOne) {
  workspace::host::Terminals terminals;
  terminals.ended_budget = 250;
  auto with_output = [](std::size_t bytes) {
    auto terminal = std::make_shared<Terminal>();
    terminal->output.append(std::string(bytes, 'x'));
    return terminal;
  };
  auto live = with_output(1000);
  auto first = with_output(100);
  auto second = with_output(100);
  auto third = with_output(100);
  workspace::host::note_output_ended(terminals, first);
  workspace::host::note_output_ended(terminals, second);
  EXPECT_EQ(first->output.kept(), 100u);
  workspace::host::note_output_ended(terminals, third);
  EXPECT_EQ(first->output.kept(), 0u) << "earliest ended is freed";
  EXPECT_EQ(first->output.total(), 100u) << "its count stays";
  EXPECT_EQ(second->output.kept(), 100u);
  EXPECT_EQ(third->output.kept(), 100u);
  EXPECT_EQ(live->output.kept(), 1000u);
}

TEST(TerminalRecords, EndedTerminalsPastTheBoundAreForgottenEarliestFirstButNeverOneStillRunning) {
  namespace core = workspace::core;
  auto host = std::make_shared<workspace::host::HostState>();
  host->workspaces = core::WorkspaceRegistry::create(*core::Engine::create("i", {core::Project{"p1", "P1", "/p1"}}));
  host->terminals.ended_kept = 2;
  auto& tables = *host->workspaces->get_or_create("p1")->terminals;
  // Each row: the terminal id and its phase once its output has ended (t1's
  // shell closed its output but still runs).
  std::pair<std::string, ResourcePhase> const rows[] = {
      {"t1", ResourcePhase::ready}, {"t2", ResourcePhase::stopped}, {"t3", ResourcePhase::stopped},
      {"t4", ResourcePhase::stopped}};
  std::vector<std::shared_ptr<Terminal>> made;
  for (auto const& [id, phase] : rows) {
    auto terminal = std::make_shared<Terminal>();
    terminal->info = core::TerminalInfo{id, "p1", "c1", 1, 24, 80, phase};
    terminal->starting = false;
    terminal->output_ended.store(true);
    tables.terminals[id] = terminal;
    tables.requests["req-" + id] = core::TerminalRequest{"fingerprint", id};
    host->terminals.index[id] = "p1";
    made.push_back(terminal);
    workspace::host::note_output_ended(host->terminals, terminal);
    workspace::host::forget_ended_terminals(*host);
  }
  std::vector<std::string> listed;
  for (auto const& [id, terminal] : tables.terminals) listed.push_back(id);
  EXPECT_EQ(listed, (std::vector<std::string>{"t1", "t4"}));
  std::vector<std::string> requested;
  for (auto const& [request_id, request] : tables.requests) requested.push_back(request_id);
  EXPECT_EQ(requested, (std::vector<std::string>{"req-t1", "req-t4"}));
  EXPECT_EQ(host->terminals.index.size(), 2u);
  EXPECT_FALSE(workspace::host::find_terminal(*host, "t2", 1).has_value());
  // Once its shell has stopped too, the running one goes as well.
  made[0]->set_phase(ResourcePhase::stopped);
  auto fifth = std::make_shared<Terminal>();
  fifth->info = core::TerminalInfo{"t5", "p1", "c1", 1, 24, 80, ResourcePhase::stopped};
  fifth->output_ended.store(true);
  tables.terminals["t5"] = fifth;
  host->terminals.index["t5"] = "p1";
  workspace::host::note_output_ended(host->terminals, fifth);
  workspace::host::forget_ended_terminals(*host);
  listed.clear();
  for (auto const& [id, terminal] : tables.terminals) listed.push_back(id);
  EXPECT_EQ(listed, (std::vector<std::string>{"t4", "t5"}));
}

TEST(TerminalRequests, LookupsAndTheProjectChangeRefusal) {
  namespace core = workspace::core;
  boost::asio::io_context io;
  auto host = std::make_shared<workspace::host::HostState>();
  host->workspaces = core::WorkspaceRegistry::create(*core::Engine::create("i", {core::Project{"p1", "P1", "/p1"}}));
  auto terminal = std::make_shared<Terminal>();
  terminal->info = core::TerminalInfo{"t1", "p1", "c1", 1, 24, 80, ResourcePhase::ready};
  terminal->starting = false;
  auto state = host->workspaces->get_or_create("p1");
  state->terminals->terminals["t1"] = terminal;
  host->terminals.index["t1"] = "p1";
  // An index entry whose table lost the terminal is no terminal.
  host->terminals.index["t2"] = "p1";
  struct Lookup {
    std::string id;
    std::uint64_t generation;
    std::string code;
  };
  Lookup const lookups[] = {{"t1", 1, ""}, {"t1", 2, "stale_generation"}, {"t1", 0, "stale_generation"},
                            {"t2", 1, "terminal_not_found"}, {"zz", 1, "terminal_not_found"}};
  for (auto const& l : lookups) {
    auto found = workspace::host::find_terminal(*host, l.id, l.generation);
    EXPECT_EQ(found ? "" : found.error().code, l.code) << l.id << " " << l.generation;
  }
  // While the project is being changed neither input nor resize goes through.
  state->operations.desktop_hold = 1;
  auto resized = workspace::host::resize_terminal(*host, "t1", {1, 30, 90});
  ASSERT_FALSE(resized.has_value());
  EXPECT_EQ(resized.error().code, "project_mutating");
  EXPECT_EQ(resized.error().status, 409u);
  auto written = test_support::run_on(io, workspace::host::write_terminal_input(host, "t1", {1, "x"}));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().code, "project_mutating");
  EXPECT_EQ(terminal->info_copy().rows, 24);
  // Once the hold is gone: a resize without a pseudo-terminal is stored.
  state->operations.desktop_hold = 0;
  resized = workspace::host::resize_terminal(*host, "t1", {1, 30, 90});
  ASSERT_TRUE(resized.has_value());
  EXPECT_EQ(resized->rows, 30);
  EXPECT_EQ(resized->cols, 90);
}

//! Opens p1 and records `resource` in its engine.
boost::asio::awaitable<bool> open_p1(std::shared_ptr<workspace::host::HostState> host, protocol::Resource resource) {
  auto access = co_await host->workspaces->workspace_for_project("p1");
  auto opened = workspace::core::ensure_project_workspace(access, [] { return std::string("c1"); });
  co_return opened.has_value() && access.engine().upsert_resource("p1", std::move(resource)).has_value();
}

boost::asio::awaitable<std::vector<protocol::Resource>> resources_of_p1(std::shared_ptr<workspace::host::HostState> host) {
  auto access = co_await host->workspaces->workspace_for_project("p1");
  co_return access.engine().find_workspace("p1")->resources;
}

TEST(TerminalStopRecording, AFailedStopLeavesTerminalAndResourceUnknown) {
  namespace core = workspace::core;
  boost::asio::io_context io;
  platform::BlockingPool pool(1, "");
  auto const root = std::filesystem::temp_directory_path() / ("terminal-recording-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root);
  auto host = std::make_shared<workspace::host::HostState>();
  host->workspaces = core::WorkspaceRegistry::create(
      *core::Engine::create("i", {core::Project{"p1", "P1", std::filesystem::canonical(root).string()}}));
  host->terminals.pool = &pool;
  host->terminals.timings = quick();
  FakeLister failing;
  failing.status = 1;
  auto const real_lister = workspace::host::TerminalProcessLister(host->terminals.lister);
  auto terminal = running(io, "exec sleep 1000");
  terminal->info.terminal_id = "t1";
  terminal->info.project_id = "p1";
  ASSERT_TRUE(test_support::run_on(io, open_p1(host, core::terminal_resource(terminal->info_copy()))));
  host->workspaces->get_or_create("p1")->terminals->terminals["t1"] = terminal;
  host->terminals.index["t1"] = "p1";

  host->terminals.lister = failing;
  auto stopped = test_support::run_on(io, workspace::host::stop_terminal(host, "t1", 1));
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().code, "terminal_cleanup_unconfirmed");
  EXPECT_EQ(terminal->phase(), ResourcePhase::unknown);
  EXPECT_EQ(*failing.runs, 1);
  auto resources = test_support::run_on(io, resources_of_p1(host));
  ASSERT_EQ(resources.size(), 1u);
  EXPECT_EQ(resources[0].phase, ResourcePhase::unknown);

  // With the lister back the stop goes through and records the resource.
  host->terminals.lister = real_lister;
  stopped = test_support::run_on(io, workspace::host::stop_terminal(host, "t1", 1));
  ASSERT_TRUE(stopped.has_value()) << stopped.error().code;
  EXPECT_EQ(stopped->phase, ResourcePhase::stopped);
  resources = test_support::run_on(io, resources_of_p1(host));
  ASSERT_EQ(resources.size(), 1u);
  EXPECT_EQ(resources[0].owner, "rust-pty");
  EXPECT_EQ(resources[0].phase, ResourcePhase::stopped);
  pool.join();
  std::filesystem::remove_all(root);
}

}  // namespace
