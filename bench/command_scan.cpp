// Benchmark of the command folder scan that every catalog request runs: a
// project tree of about 4,000 entries, 400 of them command and skill files
// under .claude and .agents, scanned for claude_code with
// `scan_provider_command_folders`. The baseline, in the same run over the
// same tree: `find` listing the same roots for "*.md" (one process) and this
// process reading each listed file. Prints both times per scan and the ratio.
// Usage: command_scan [folder] [rounds] (default: a fresh temp folder, 40).
#include <stdio.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "agent/adapter/command_catalog.hpp"
#include "bench_support.hpp"

namespace {

namespace cfs = std::filesystem;

void put(cfs::path const& file, std::string const& content) {
  cfs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}

//! The tree: 200 command files in 20 groups, 200 skills, and plain project
//! files up to about 4,000 entries in all.
void build_tree(cfs::path const& project) {
  std::string const front = "---\ndescription: a command of the benchmark\n---\nBody text of the command.\n";
  for (int i = 0; i < 200; ++i) {
    put(project / ".claude/commands" / bench::numbered("g", i % 20) / (bench::numbered("c", i) + ".md"), front);
    put(project / ".agents/skills" / bench::numbered("s", i) / "SKILL.md", bench::numbered("---\nname: skill", i) + "\n---\n");
  }
  for (int i = 0; i < 3400; ++i) {
    put(project / "src" / bench::numbered("m", i % 100) / (bench::numbered("f", i) + ".js"), "x");
  }
}

//! `find` over the roots, then every listed file read; gives the file count.
std::size_t baseline_scan(cfs::path const& project) {
  std::string const command = "find '" + (project / ".claude").string() + "' '" + (project / ".agents").string() +
                              "' -name '*.md' -type f";
  FILE* pipe = ::popen(command.c_str(), "r");
  bench::check(pipe != nullptr, "popen find");
  std::vector<std::string> files;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string path(line);
    if (!path.empty() && path.back() == '\n') path.pop_back();
    files.push_back(std::move(path));
  }
  bench::check(::pclose(pipe) == 0, "find failed");
  std::size_t bytes = 0;
  for (auto const& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bytes += content.size();
  }
  bench::check(bytes > 0, "baseline read nothing");
  return files.size();
}

}  // namespace

int main(int argc, char** argv) {
  auto const root = bench::work_folder(argc, argv, "command_scan");
  int const rounds = argc > 2 ? std::atoi(argv[2]) : 40;
  auto const project = root / "project";
  auto const home = root / "home";
  cfs::create_directories(home);
  build_tree(project);

  std::size_t found = 0;
  auto const scan_start = bench::Clock::now();
  for (int i = 0; i < rounds; ++i) {
    auto scanned = agent::adapter::scan_provider_command_folders(agent::protocol::Provider::claude_code, project, home);
    bench::check(scanned.has_value(), "scan failed");
    found = scanned->size();
  }
  double const scan_seconds = bench::seconds_since(scan_start) / rounds;

  std::size_t listed = 0;
  auto const base_start = bench::Clock::now();
  for (int i = 0; i < rounds; ++i) listed = baseline_scan(project);
  double const base_seconds = bench::seconds_since(base_start) / rounds;

  std::printf("command_scan: %zu commands from %zu files, %d rounds\n", found, listed, rounds);
  std::printf("  scan_provider_command_folders  %.3f ms per scan\n", scan_seconds * 1e3);
  std::printf("  baseline find + read           %.3f ms per scan\n", base_seconds * 1e3);
  std::printf("  ratio                          %.2f\n", scan_seconds / base_seconds);
  if (argc <= 1) cfs::remove_all(root);
  return 0;
}
