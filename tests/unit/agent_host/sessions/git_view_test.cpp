// The git view's limits against a stand-in `git` (a shell script that answers
// each command as a test sets it): the output cap at exactly 2 MiB, the
// deadline on the host's hand-moved clock with the child's group gone after
// it, a failing command, a missing program and a repository without commits.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "agent/host/sessions/git_view.hpp"
#include "platform/clock.hpp"
#include "support/run_task.hpp"

namespace agent::host {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace gfs = std::filesystem;

//! A folder with the stand-in program `git`; `diff` runs `diff_body`, `log`
//! `log_body`, every other command prints a line and succeeds.
class GitStandIn {
 public:
  GitStandIn() {
    std::string pattern = (gfs::temp_directory_path() / "git_view_XXXXXX").string();
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  ~GitStandIn() {
    std::error_code ec;
    gfs::remove_all(dir_, ec);
  }
  GitStandIn(GitStandIn const&) = delete;
  GitStandIn& operator=(GitStandIn const&) = delete;

  void write(std::string const& diff_body, std::string const& log_body = "printf 'abc\\tone\\n'") {
    auto const program = dir_ / "git";
    std::ofstream out(program);
    // The leading switches come first ("-c" pairs and "--no-pager"); the
    // filter listing ("config") finds no driver.
    out << "#!/bin/sh\nwhile [ \"$1\" = -c ] || [ \"$1\" = --no-pager ]; do\n"
        << "  if [ \"$1\" = -c ]; then shift 2; else shift; fi\ndone\n"
        << "case \"$1\" in\n  diff) " << diff_body << " ;;\n  log) " << log_body
        << " ;;\n  config) exit 1 ;;\n  *) echo /repo ;;\nesac\n";
    out.close();
    gfs::permissions(program, gfs::perms::owner_all);
  }
  std::string program() const { return (dir_ / "git").string(); }
  gfs::path const& dir() const { return dir_; }

 private:
  gfs::path dir_;
};

struct GitViewRun {
  asio::io_context io;
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  GitViewRoute route;
  std::optional<platform::net::Response> answer;

  GitViewRun(std::string program, std::string folder) {
    auto state = std::make_shared<AgentHostState>();
    state->clock = clock;
    route.state = state;
    route.program = std::move(program);
    route.load_session = [folder](std::string) -> asio::awaitable<std::optional<point::Session>> {
      point::Session session;
      session.cwd = folder;
      co_return session;
    };
  }
  void start(GitQuery query = {}) {
    asio::co_spawn(io, serve_git_view(route, "s1", std::move(query)),
                   [this](std::exception_ptr failure, platform::net::Response response) {
                     EXPECT_FALSE(failure);
                     answer = std::move(response);
                   });
  }
  bj::object body() {
    test_support::run_until(io, [&] { return answer.has_value(); });
    EXPECT_TRUE(answer.has_value());
    if (!answer || answer->text_body() == nullptr) return {};
    return bj::parse(*answer->text_body()).as_object();
  }
};

TEST(GitView, OutputCapMissingProgramFailureAndEmptyLog) {
  GitStandIn git;
  struct Case {
    std::string label;
    std::string diff;
    std::string log;
    unsigned status;
    std::string outcome;  // the error code, or the patch's size
  };
  Case const cases[] = {
      {"exactly 2 MiB", "head -c 2097152 /dev/zero", "exit 0", 200, "2097152"},
      {"one byte over", "head -c 2097153 /dev/zero", "exit 0", 422, "git_diff_too_large"},
      {"diff fails", "exit 1", "exit 0", 422, "git_failed"},
      {"no commits", "printf d", "exit 128", 200, "1"},
  };
  for (auto const& c : cases) {
    git.write(c.diff, c.log);
    GitViewRun run(git.program(), git.dir().string());
    run.start();
    auto body = run.body();
    ASSERT_TRUE(run.answer.has_value()) << c.label;
    EXPECT_EQ(run.answer->status, c.status) << c.label;
    if (c.status == 200) {
      EXPECT_EQ(std::to_string(body.at("patch").as_string().size()), c.outcome) << c.label;
      EXPECT_EQ(body.at("commits"), bj::array()) << c.label;
    } else {
      EXPECT_EQ(body, (bj::object{{"error", bj::object{{"code", c.outcome}}}})) << c.label;
    }
  }

  GitViewRun missing((git.dir() / "no-git").string(), git.dir().string());
  missing.start({.view = "nope", .revision = std::nullopt});
  EXPECT_EQ(missing.body(), (bj::object{{"available", false}, {"reason", kGitViewUnavailable}}));
}

TEST(GitView, ACommandPastItsDeadlineEndsWithItsGroup) {
  GitStandIn git;
  auto const pid_file = git.dir() / "pid";
  // Written aside and renamed, so the file never shows before its pid does.
  auto const pid_part = git.dir() / "pid.part";
  git.write("echo $$ > " + pid_part.string() + " && mv " + pid_part.string() + " " + pid_file.string() +
            "; exec sleep 30");
  GitViewRun run(git.program(), git.dir().string());
  run.start();
  // The diff has started and waits on its deadline.
  test_support::run_until(run.io, [&] { return gfs::exists(pid_file) && run.clock->waiting() == 1; });
  ASSERT_TRUE(gfs::exists(pid_file));
  pid_t pid = 0;
  std::ifstream(pid_file) >> pid;
  ASSERT_GT(pid, 0);
  run.clock->advance(kGitViewCommandLimit - std::chrono::milliseconds(1));
  for (int i = 0; i < 20; ++i) run.io.poll();
  EXPECT_FALSE(run.answer.has_value());
  run.clock->advance(std::chrono::milliseconds(1));
  auto body = run.body();
  EXPECT_EQ(run.answer->status, 422u);
  EXPECT_EQ(body, (bj::object{{"error", bj::object{{"code", "git_timeout"}}}}));
  // The group got SIGKILL; the leader is reaped on the executor.
  test_support::run_until(run.io, [&] { return ::kill(pid, 0) != 0; });
  EXPECT_NE(::kill(pid, 0), 0);
}

}  // namespace
}  // namespace agent::host
