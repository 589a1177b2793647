// The guard of read-only git commands: the driver names read from a config
// listing, and a real repository whose filter driver (named with "=" and a
// dot, which a `-c` switch could not carry) and required flag would run a
// script on every diff; with the guard the script never runs and the diff
// still succeeds.
#include "platform/git_read.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "support/run_task.hpp"

namespace {

namespace gr = platform::git_read;
namespace gfs = std::filesystem;
using Variables = std::vector<std::pair<std::string, std::string>>;

//! The overrides `guard_from_listing` gives for `drivers`, in order.
Variables overrides(std::vector<std::string> const& drivers) {
  Variables out;
  std::size_t n = 0;
  for (auto const& driver : drivers) {
    for (auto const& [variable, value] : Variables{{"clean", ""}, {"smudge", ""}, {"process", ""}, {"required", "false"}}) {
      out.emplace_back("GIT_CONFIG_KEY_" + std::to_string(n), "filter." + driver + "." + variable);
      out.emplace_back("GIT_CONFIG_VALUE_" + std::to_string(n), value);
      ++n;
    }
  }
  if (n > 0) out.emplace_back("GIT_CONFIG_COUNT", std::to_string(n));
  return out;
}

TEST(GitReadGuard, EveryListedDriverIsOverriddenOnce) {
  using namespace std::string_literals;
  struct Case {
    std::string label;
    std::string listing;
    std::vector<std::string> drivers;
  };
  Case const cases[] = {
      {"nothing configured", "", {}},
      {"one driver, several keys", "filter.lfs.clean\0filter.lfs.smudge\0filter.lfs.required\0"s, {"lfs"}},
      {"names with dots and =", "filter.a.b.clean\0filter.x=y.process\0"s, {"a.b", "x=y"}},
      {"a key without a driver", "filter.clean\0filter.p.smudge\0"s, {"p"}},
      {"no final terminator", "filter.p.clean\0filter.q.smudge"s, {"p", "q"}},
      {"order of first mention", "filter.q.clean\0filter.p.clean\0filter.q.smudge\0"s, {"q", "p"}},
  };
  for (auto const& c : cases) {
    auto const guard = gr::guard_from_listing(c.listing);
    EXPECT_EQ(guard.arguments, gr::fixed_arguments()) << c.label;
    EXPECT_EQ(guard.environment, overrides(c.drivers)) << c.label;
  }
}

TEST(GitReadGuard, TheFixedSwitchesAndTheListing) {
  auto const fixed = gr::fixed_arguments();
  for (std::string const setting : {"core.fsmonitor=false", "core.hooksPath=/dev/null", "log.showSignature=false"}) {
    auto const at = std::find(fixed.begin(), fixed.end(), setting);
    ASSERT_NE(at, fixed.end()) << setting;
    EXPECT_EQ(*(at - 1), "-c") << setting;
  }
  EXPECT_EQ(fixed.front(), "--no-pager");
  auto const listing = gr::filter_listing_arguments();
  std::vector<std::string> const tail(listing.end() - 5, listing.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"config", "-z", "--name-only", "--get-regexp", "^filter\\."}));
}

class ArmedRepository : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (gfs::temp_directory_path() / "git_read_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    repo_ = dir_ / "repo";
    gfs::create_directory(repo_);
    marker_ = dir_ / "ran";
    auto const script = dir_ / "filter.sh";
    std::ofstream(script) << "#!/bin/sh\necho ran >> '" << marker_.string() << "'\ncat\n";
    gfs::permissions(script, gfs::perms::owner_all);
    ASSERT_TRUE(git({"init", "-q"}).status.success());
    std::ofstream(repo_ / "a.txt") << "one\n";
    ASSERT_TRUE(git({"add", "a.txt"}).status.success());
    ASSERT_TRUE(git({"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-m", "one"}).status.success());
    std::ofstream(repo_ / ".gitattributes") << "*.txt filter=odd=name.v2\n";
    for (auto const& [key, value] : Variables{{"filter.odd=name.v2.clean", script.string()},
                                              {"filter.odd=name.v2.smudge", script.string()},
                                              {"filter.odd=name.v2.required", "true"}}) {
      ASSERT_TRUE(git({"config", key, value}).status.success()) << key;
    }
    std::ofstream(repo_ / "a.txt") << "one\ntwo\n";
  }
  void TearDown() override {
    std::error_code ec;
    gfs::remove_all(dir_, ec);
  }

  platform::process::SpawnOptions options() const {
    platform::process::SpawnOptions options;
    options.program = "git";
    options.search_path = true;
    options.working_directory = repo_.string();
    options.environment.set = {{"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_CONFIG_GLOBAL", "/dev/null"}};
    return options;
  }
  platform::process::Captured git(std::vector<std::string> args, gr::ReadGuard const* guard = nullptr) const {
    auto spawn = options();
    if (guard != nullptr) {
      gr::apply(*guard, spawn, std::move(args));
    } else {
      spawn.args = std::move(args);
    }
    auto captured = platform::process::run_capture(spawn);
    EXPECT_TRUE(captured.has_value());
    return captured ? std::move(*captured) : platform::process::Captured{};
  }

  gfs::path dir_;
  gfs::path repo_;
  gfs::path marker_;
};

TEST_F(ArmedRepository, TheGuardKeepsTheFilterFromRunning) {
  // Without the guard, the diff passes the changed file through the script.
  auto plain = git({"diff"});
  ASSERT_TRUE(plain.status.success());
  ASSERT_TRUE(gfs::exists(marker_));
  gfs::remove(marker_);

  boost::asio::io_context io;
  auto guard = test_support::run_on(io, gr::prepare(options(), *platform::steady_clock(), std::chrono::seconds(60)));
  ASSERT_TRUE(guard.has_value()) << guard.error().code << ": " << guard.error().details;
  auto guarded = git({"diff"}, &*guard);
  EXPECT_TRUE(guarded.status.success()) << guarded.err;
  EXPECT_NE(guarded.out.find("+two"), std::string::npos) << guarded.out;
  EXPECT_FALSE(gfs::exists(marker_));
}

TEST(GitReadPrepare, AFolderWithoutDriversAndAMissingProgram) {
  boost::asio::io_context io;
  platform::process::SpawnOptions options;
  options.program = "git";
  options.search_path = true;
  options.working_directory = gfs::temp_directory_path().string();
  options.environment.set = {{"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_CONFIG_GLOBAL", "/dev/null"}};
  auto none = test_support::run_on(io, gr::prepare(options, *platform::steady_clock(), std::chrono::seconds(60)));
  ASSERT_TRUE(none.has_value()) << none.error().code;
  EXPECT_TRUE(none->environment.empty());

  options.program = "/nonexistent/git";
  auto missing = test_support::run_on(io, gr::prepare(options, *platform::steady_clock(), std::chrono::seconds(60)));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, gr::kSpawnFailed);
}

}  // namespace
