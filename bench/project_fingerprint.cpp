// Benchmark of the toolbar's project fingerprint (`compute_toolbar_fingerprint`:
// the walk, the sort by path components and the digest of names, sizes and
// contents) on two synthetic projects: 20,000 files in 2,000 folders (0 to
// 64 KiB each, about 320 MiB) and 200 files of 8 MiB. The baseline, in the
// same run and on the same warm cache: the same bytes read with 64 KiB reads
// and hashed with the platform's `Sha256` in the same order from a prepared
// list (no walk, no sort). Prints both throughputs and their ratio.
// Usage: project_fingerprint [folder] [rounds] (default: a fresh temp folder, 3).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "platform/crypto.hpp"
#include "workspace/host/toolbars/toolbar_preview.hpp"

namespace {

namespace cfs = std::filesystem;

struct Shape {
  char const* name;
  int folders;
  int files_per_folder;
  std::size_t min_size;
  std::size_t max_size;
};

//! Writes the project; returns its files (relative path, size) in the
//! fingerprint's order and the total byte count.
std::vector<std::pair<std::string, std::size_t>> make_project(cfs::path const& root, Shape const& shape,
                                                              std::uint64_t& total) {
  std::mt19937_64 random(42);
  std::vector<std::pair<std::string, std::size_t>> files;
  std::string block(8 * 1024 * 1024, '\0');
  for (auto& c : block) c = static_cast<char>(random());
  for (int f = 0; f < shape.folders; ++f) {
    auto const folder = bench::numbered("d", f);
    cfs::create_directories(root / folder);
    for (int i = 0; i < shape.files_per_folder; ++i) {
      auto const name = folder + "/" + bench::numbered("f", i);
      std::size_t const size =
          shape.min_size + static_cast<std::size_t>(random() % (shape.max_size - shape.min_size + 1));
      std::ofstream(root / name, std::ios::binary).write(block.data(), static_cast<std::streamsize>(size));
      files.emplace_back(name, size);
      total += size;
    }
  }
  auto rank = [](char c) { return c == '/' ? 0u : static_cast<unsigned>(static_cast<unsigned char>(c)) + 1u; };
  std::sort(files.begin(), files.end(), [&](auto const& a, auto const& b) {
    return std::lexicographical_compare(a.first.begin(), a.first.end(), b.first.begin(), b.first.end(),
                                        [&](char x, char y) { return rank(x) < rank(y); });
  });
  return files;
}

std::string baseline(cfs::path const& root, std::vector<std::pair<std::string, std::size_t>> const& files) {
  platform::crypto::Sha256 hash;
  std::vector<char> buffer(64 * 1024);
  auto u64 = [&](std::uint64_t v) {
    char bytes[8];
    for (int i = 7; i >= 0; --i) {
      bytes[i] = static_cast<char>(v & 0xFF);
      v >>= 8;
    }
    hash.update(std::string_view(bytes, 8));
  };
  for (auto const& [name, size] : files) {
    u64(name.size());
    hash.update(name);
    u64(size);
    int const fd = ::open((root / name).c_str(), O_RDONLY | O_CLOEXEC);
    bench::check(fd >= 0, "open");
    for (;;) {
      auto const got = ::read(fd, buffer.data(), buffer.size());
      bench::check(got >= 0, "read");
      if (got == 0) break;
      hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    }
    ::close(fd);
  }
  return hash.finish_hex();
}

}  // namespace

int main(int argc, char** argv) {
  auto const work = bench::work_folder(argc, argv, "project_fingerprint");
  int const rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  Shape const shapes[] = {
      {"20000 files of 0-64 KiB", 2000, 10, 0, 64 * 1024},
      {"200 files of 8 MiB", 20, 10, 8 * 1024 * 1024, 8 * 1024 * 1024},
  };
  int shape_index = 0;
  for (auto const& shape : shapes) {
    auto const root = work / bench::numbered("shape", shape_index++);
    std::uint64_t total = 0;
    auto const files = make_project(root, shape, total);
    auto const canonical = cfs::canonical(root).string();
    std::atomic<bool> stop{false};
    // Warm the cache and check both compute the same digest.
    auto const expected = baseline(root, files);
    auto const first = workspace::host::compute_toolbar_fingerprint(canonical, stop);
    bench::check(first.has_value() && *first == expected, "the fingerprint equals the baseline's digest");
    double best_base = 1e9;
    double best_print = 1e9;
    for (int r = 0; r < rounds; ++r) {
      auto start = bench::Clock::now();
      bench::check(baseline(root, files) == expected, "baseline");
      best_base = std::min(best_base, bench::seconds_since(start));
      start = bench::Clock::now();
      bench::check(workspace::host::compute_toolbar_fingerprint(canonical, stop) == expected, "fingerprint");
      best_print = std::min(best_print, bench::seconds_since(start));
    }
    double const mib = static_cast<double>(total) / (1024.0 * 1024.0);
    std::printf("%s (%.0f MiB): baseline %.0f MiB/s, fingerprint %.0f MiB/s, ratio %.2f\n", shape.name, mib,
                mib / best_base, mib / best_print, best_base / best_print);
    cfs::remove_all(root);
  }
  if (argc <= 1) cfs::remove_all(work);
  return 0;
}
