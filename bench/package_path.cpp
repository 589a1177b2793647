// The package path of the compiler preparation on one generated tree of
// 2,000 files totalling 50 MiB (mixed sizes, a few folders deep, part
// compressible, part random), each step against its system tool in the same
// run: packing with the archive layer's writer against `tar czf`, unpacking
// with the functional extractor (limits raised to fit) against `tar xzf`,
// and the kit typings tree copy against `cp -r`; the debug archive
// (`write_debug_archive`: GNU tar, raw deflate at level 6, digest and size
// cap in one pass) against the archive layer's libarchive tar.gz writer
// (gzip level 6) and against `tar czf`; the project fingerprint against a
// plain SHA-256 of every file in 256 KiB reads with one lstat per file.
// Prints the medians of a few rounds and the ratios (ours / baseline; for
// the debug archive and the fingerprint a ratio of time, so 1.25 or less
// meets "at least 0.8 of the baseline's speed").
//
// Usage: package_path [work folder] [rounds]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stop_token>
#include <random>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "platform/archive.hpp"
#include "platform/fs.hpp"
#include "workspace/compiler/functional.hpp"
#include "workspace/compiler/kit_typings.hpp"
#include "platform/crypto.hpp"
#include "workspace/host/remote_debug/packages/archive.hpp"
#include "workspace/host/remote_debug/packages/fingerprint.hpp"

namespace fsys = std::filesystem;
namespace archive = platform::archive;

namespace {

constexpr int kFiles = 2'000;
constexpr std::uint64_t kTotal = 50ull * 1024 * 1024;

struct TreeFile {
  std::string path;
  std::uint64_t size;
};

//! The tree: sizes drawn from a skewed spread, scaled to the total; every
//! third file random bytes, the rest repeated text.
std::vector<TreeFile> make_tree(fsys::path const& root) {
  std::mt19937_64 rng(42);
  std::vector<double> weights(kFiles);
  std::lognormal_distribution<double> spread(8.0, 1.6);
  double sum = 0;
  for (auto& w : weights) sum += (w = spread(rng));
  std::vector<TreeFile> files;
  std::uint64_t written = 0;
  for (int i = 0; i < kFiles; ++i) {
    std::uint64_t size = i + 1 == kFiles ? kTotal - written : static_cast<std::uint64_t>(weights[i] / sum * kTotal);
    written += size;
    std::string dir = bench::numbered("d", i % 7) + bench::numbered("/e", i % 5) + (i % 3 == 0 ? "/f" : "");
    files.push_back({dir + bench::numbered("/file", i) + ".js", size});
  }
  std::string text;
  while (text.size() < 1 << 20) text += "export const value = 'package path benchmark line';\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto path = root / files[i].path;
    fsys::create_directories(path.parent_path());
    platform::fs::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    bench::check(static_cast<bool>(fd), "create tree file");
    std::uint64_t left = files[i].size;
    std::string chunk;
    while (left > 0) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, text.size()));
      if (i % 3 == 0) {
        chunk.resize(n);
        for (auto& c : chunk) c = static_cast<char>(rng());
      } else {
        chunk.assign(text, 0, n);
      }
      bench::check(platform::fs::write_all(fd.get(), chunk).has_value(), "write tree file");
      left -= n;
    }
  }
  return files;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void run(std::string const& command) { bench::check(std::system(command.c_str()) == 0, command.c_str()); }

double pack_ours(fsys::path const& tree, std::vector<TreeFile> const& files, fsys::path const& out) {
  auto start = bench::Clock::now();
  auto writer = archive::Writer::create(out, archive::kTarGzip);
  bench::check(writer.has_value(), "writer");
  for (auto const& file : files) {
    platform::fs::UniqueFd fd(::open((tree / file.path).c_str(), O_RDONLY | O_CLOEXEC));
    bench::check(writer->add_file_from_fd(file.path, 0644, fd.get(), file.size).has_value(), "add file");
  }
  bench::check(writer->close().has_value(), "close writer");
  return bench::seconds_since(start);
}

double unpack_ours(fsys::path const& tgz, fsys::path const& dest) {
  auto start = bench::Clock::now();
  platform::archive::Progress progress;
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto done = workspace::compiler::extract_functional_archive(tgz, dest, cancel, progress,
                                                              archive::Limits{100'000, 1ull << 32});
  bench::check(done.has_value(), "extract");
  return bench::seconds_since(start);
}

double copy_ours(fsys::path const& tree, fsys::path const& dest_parent) {
  auto start = bench::Clock::now();
  platform::fs::UniqueFd source(::open(tree.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  platform::fs::UniqueFd dest(::open(dest_parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::atomic<bool> cancel{false};
  workspace::compiler::CopyBudget budget{0, 0, 100'000, 1ull << 32};
  auto copied = workspace::compiler::copy_tree(source.get(), tree.filename().string(), dest.get(), "copy", cancel,
                                               budget);
  bench::check(copied.has_value(), "copy");
  return bench::seconds_since(start);
}

double debug_archive_ours(fsys::path const& tree, fsys::path const& out) {
  auto start = bench::Clock::now();
  std::atomic<bool> cancelled{false};
  auto made = workspace::host::remote_debug::write_debug_archive(tree, out, cancelled);
  bench::check(made.has_value(), "debug archive");
  return bench::seconds_since(start);
}

double fingerprint_ours(workspace::host::remote_debug::FingerprintSource const& source) {
  auto start = bench::Clock::now();
  auto taken = workspace::host::remote_debug::compute_project_fingerprint(source, std::stop_token());
  bench::check(taken.has_value(), "fingerprint");
  return bench::seconds_since(start);
}

//! The least a fingerprint must do: one lstat and a SHA-256 of every file.
double fingerprint_baseline(fsys::path const& tree, std::vector<TreeFile> const& files) {
  auto start = bench::Clock::now();
  std::vector<char> piece(256 * 1024);
  platform::crypto::Sha256 all;
  for (auto const& file : files) {
    struct stat st {};
    bench::check(::lstat((tree / file.path).c_str(), &st) == 0, "lstat");
    platform::fs::UniqueFd fd(::open((tree / file.path).c_str(), O_RDONLY | O_CLOEXEC));
    bench::check(static_cast<bool>(fd), "open");
    platform::crypto::Sha256 digest;
    for (;;) {
      ssize_t n = ::read(fd.get(), piece.data(), piece.size());
      bench::check(n >= 0, "read");
      if (n == 0) break;
      digest.update(std::string_view(piece.data(), static_cast<std::size_t>(n)));
    }
    auto const d = digest.finish();
    all.update(std::string_view(reinterpret_cast<char const*>(d.data()), d.size()));
  }
  bench::check(all.finish_hex().size() == 64, "digest");
  return bench::seconds_since(start);
}

double timed(std::string const& command) {
  auto start = bench::Clock::now();
  run(command);
  return bench::seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  auto work = bench::work_folder(argc, argv, "package_path");
  int const rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  // The tree is a project's compiled code folder, so the fingerprint reads it too.
  auto tree = work / "data" / "dev" / "miniprogram";
  auto files = make_tree(tree);
  fsys::create_directories(work / "project");
  std::ofstream(work / "project" / "project.zolt.json") << R"({"projectId":"bench"})";
  workspace::host::remote_debug::FingerprintSource source;
  source.project_root = work / "project";
  source.data_directory = work / "data";
  source.project_info = boost::json::object{{"projectId", "bench"}};
  std::printf("tree: %d files, %llu bytes, %d rounds\n", kFiles, static_cast<unsigned long long>(kTotal), rounds);

  std::vector<double> pack, tar_pack, unpack, tar_unpack, copy, cp, debug_pack, debug_libarchive, debug_tar,
      fingerprint, fingerprint_base;
  for (int round = 0; round < rounds; ++round) {
    auto ours_tgz = work / "ours.tgz";
    auto tar_tgz = work / "tar.tgz";
    fsys::remove(ours_tgz);
    fsys::remove(tar_tgz);
    pack.push_back(pack_ours(tree, files, ours_tgz));
    tar_pack.push_back(timed("tar czf '" + tar_tgz.string() + "' -C '" + tree.string() + "' ."));

    fsys::remove_all(work / "unpacked-ours");
    fsys::remove_all(work / "unpacked-tar");
    unpack.push_back(unpack_ours(tar_tgz, work / "unpacked-ours"));
    fsys::create_directory(work / "unpacked-tar");
    tar_unpack.push_back(timed("tar xzf '" + tar_tgz.string() + "' -C '" + (work / "unpacked-tar").string() + "'"));

    fsys::remove_all(work / "copy-ours");
    fsys::remove_all(work / "copy-cp");
    fsys::create_directory(work / "copy-ours");
    copy.push_back(copy_ours(tree, work / "copy-ours"));
    cp.push_back(timed("cp -r '" + tree.string() + "' '" + (work / "copy-cp").string() + "'"));

    // The debug archive and its two baselines, one after the other on the same tree.
    auto debug_tgz = work / "debug.tgz";
    fsys::remove(debug_tgz);
    fsys::remove(ours_tgz);
    fsys::remove(tar_tgz);
    debug_pack.push_back(debug_archive_ours(tree, debug_tgz));
    debug_libarchive.push_back(pack_ours(tree, files, ours_tgz));
    debug_tar.push_back(timed("tar czf '" + tar_tgz.string() + "' -C '" + tree.string() + "' ."));

    // Alternated, so that neither side always runs first after the packing.
    if (round % 2 == 0) {
      fingerprint.push_back(fingerprint_ours(source));
      fingerprint_base.push_back(fingerprint_baseline(tree, files));
    } else {
      fingerprint_base.push_back(fingerprint_baseline(tree, files));
      fingerprint.push_back(fingerprint_ours(source));
    }
  }
  auto line = [](char const* what, std::vector<double> const& ours, char const* tool, std::vector<double> const& base) {
    double const a = median(ours);
    double const b = median(base);
    std::printf("%-8s ours %8.3f s   %-8s %8.3f s   ratio %.2f\n", what, a, tool, b, a / b);
  };
  line("pack", pack, "tar czf", tar_pack);
  line("unpack", unpack, "tar xzf", tar_unpack);
  line("copy", copy, "cp -r", cp);
  line("debugtgz", debug_pack, "libarch", debug_libarchive);
  line("debugtgz", debug_pack, "tar czf", debug_tar);
  line("fprint", fingerprint, "sha+stat", fingerprint_base);
  if (argc <= 1) fsys::remove_all(work);
  return 0;
}
