// Benchmark of the session git view: GET /api/sessions/{id}/git's work
// (`serve_git_view`) on a repository with 20 commits and a working diff of
// about 1 MiB. The baseline, in the same run: the same four git commands
// (repository check, diff, log, untracked list) started directly through
// `platform::process` one after the other, their output read to the end.
// The two alternate round by round. Prints the time per view of both (mean
// and median) and the ratios.
// Usage: git_view [folder] [rounds] (default: a fresh temp folder, 30).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/host/sessions/git_view.hpp"
#include "bench_support.hpp"
#include "platform/process.hpp"
#include "platform/program_path.hpp"

namespace {

namespace asio = boost::asio;
namespace cfs = std::filesystem;

void git(cfs::path const& repo, std::string const& args) {
  std::string const command = "git -C '" + repo.string() + "' " + args + " >/dev/null 2>&1";
  bench::check(std::system(command.c_str()) == 0, command.c_str());
}

void make_repository(cfs::path const& repo) {
  cfs::create_directories(repo);
  git(repo, "init -q");
  git(repo, "config user.email b@example.invalid");
  git(repo, "config user.name B");
  std::string line(99, 'a');
  line += '\n';
  for (int commit = 0; commit < 20; ++commit) {
    std::ofstream(repo / ("file" + std::to_string(commit) + ".txt")) << line << commit << '\n';
    git(repo, "add .");
    git(repo, "commit -q -m 'commit " + std::to_string(commit) + "'");
  }
  // About 1 MiB of changed lines in one tracked file.
  std::ofstream out(repo / "file0.txt");
  for (int i = 0; i < 10500; ++i) out << line;
}

asio::awaitable<std::size_t> direct_commands(std::string folder) {
  std::vector<std::vector<std::string>> const commands = {
      {"rev-parse", "--show-toplevel"},
      {"diff", "--no-ext-diff", "--no-textconv", "--", "."},
      {"log", "-20", "--format=%H%x09%s", "--", "."},
      {"ls-files", "--others", "--exclude-standard", "-z", "--", "."},
  };
  std::size_t bytes = 0;
  auto executor = co_await asio::this_coro::executor;
  for (auto const& args : commands) {
    platform::process::SpawnOptions options;
    options.program = "git";
    options.search_path = true;
    options.args = {"--no-pager", "-c", "core.quotePath=false", "-c", "color.ui=false", "-c", "core.fsmonitor=false"};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.working_directory = folder;
    options.stdin_mode = platform::process::Stdio::null;
    options.stdout_mode = platform::process::Stdio::pipe;
    options.stderr_mode = platform::process::Stdio::null;
    options.kill_on_drop = true;
    options.reap_on_executor = true;
    auto child = platform::process::spawn(executor, options);
    bench::check(child.has_value(), "spawn git");
    auto captured = co_await platform::process::capture_stdout(*child, agent::host::kGitViewOutputLimit);
    bench::check(captured.has_value() && !captured->over_cap, "git output");
    bytes += captured->out.size();
  }
  co_return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  auto const root = bench::work_folder(argc, argv, "git_view");
  int const rounds = argc > 2 ? std::atoi(argv[2]) : 30;
  auto const repo = root / "repo";
  make_repository(repo);

  agent::host::GitViewRoute route;
  auto state = std::make_shared<agent::host::AgentHostState>();
  route.state = state;
  auto const git = platform::program_path::own_program("git");
  bench::check(git.has_value(), "git on PATH");
  route.program = *git;
  route.load_session = [folder = repo.string()](std::string) -> asio::awaitable<std::optional<agent::point::Session>> {
    agent::point::Session session;
    session.cwd = folder;
    co_return session;
  };

  asio::io_context io;
  std::size_t patch = 0;
  std::size_t direct = 0;
  auto view_once = [&] {
    std::optional<platform::net::Response> answer;
    asio::co_spawn(io, agent::host::serve_git_view(route, "s", {}),
                   [&](std::exception_ptr failure, platform::net::Response response) {
                     bench::check(!failure, "view threw");
                     answer = std::move(response);
                   });
    io.restart();
    io.run();
    bench::check(answer && answer->status == 200 && answer->text_body() != nullptr, "view failed");
    patch = answer->text_body()->size();
  };
  auto direct_once = [&] {
    asio::co_spawn(io, direct_commands(repo.string()), [&](std::exception_ptr failure, std::size_t bytes) {
      bench::check(!failure, "direct threw");
      direct = bytes;
    });
    io.restart();
    io.run();
  };
  // The two take turns, each going first every other round, so that the
  // load of a shared machine, which drifts over seconds, weighs on both
  // alike (one block after the other measured the drift as much as the view).
  std::vector<double> views;
  std::vector<double> bases;
  for (int i = 0; i < rounds; ++i) {
    for (int turn = 0; turn < 2; ++turn) {
      bool const view_turn = (turn == 0) == (i % 2 == 0);
      auto const start = bench::Clock::now();
      if (view_turn) {
        view_once();
        views.push_back(bench::seconds_since(start));
      } else {
        direct_once();
        bases.push_back(bench::seconds_since(start));
      }
    }
  }
  double view_seconds = 0;
  double base_seconds = 0;
  for (double v : views) view_seconds += v / rounds;
  for (double b : bases) base_seconds += b / rounds;
  double const view_median = bench::median(views);
  double const base_median = bench::median(bases);

  std::printf("git_view: answer of %zu bytes, %zu bytes of git output, %d rounds\n", patch, direct, rounds);
  std::printf("  serve_git_view            %.2f ms per view (median %.2f)\n", view_seconds * 1e3, view_median * 1e3);
  std::printf("  four git commands direct  %.2f ms per view (median %.2f)\n", base_seconds * 1e3, base_median * 1e3);
  std::printf("  ratio                     %.2f (of the medians %.2f)\n", view_seconds / base_seconds,
              view_median / base_median);
  if (argc <= 1) cfs::remove_all(root);
  return 0;
}
