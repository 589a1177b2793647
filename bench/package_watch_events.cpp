// The package watch's event path: draining a full burst of inotify events
// through the folder watch (`DirectoryWatcher::next` on an io_context: the
// Asio read, the decode, the path of each event) and the package filter on
// every change, against a plain blocking read() loop on a second inotify
// instance watching the same folders that walks the records and compares
// each name's tail (the work reading the events cannot avoid). Each round
// queues the same burst for both (mode changes on 64 files spread over the
// code folder, "functional" and an unrelated folder), then times the drain
// of each. Prints one JSON line with both rates (events per second), the
// medians of the rounds, and the ratio ours / baseline.
//
// Usage: package_watch_events [work folder] [rounds]
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "platform/dir_watch.hpp"
#include "workspace/host/remote_debug/packages/watch.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace rd = workspace::host::remote_debug;

constexpr int kEvents = 8000;

//! The baseline: blocking reads of a raw instance until `count` records.
double drain_plain(int fd, int count) {
  std::vector<char> buffer(64 * 1024);
  auto const start = bench::Clock::now();
  int seen = 0;
  int kept = 0;
  while (seen < count) {
    auto const n = ::read(fd, buffer.data(), buffer.size());
    bench::check(n > 0, "plain read");
    std::size_t at = 0;
    while (at + sizeof(inotify_event) <= static_cast<std::size_t>(n)) {
      inotify_event header;
      std::memcpy(&header, buffer.data() + at, sizeof header);
      std::string_view name(buffer.data() + at + sizeof header, header.len);
      name = name.substr(0, name.find('\0'));
      if (!name.ends_with(".js.map")) ++kept;
      at += sizeof header + header.len;
      ++seen;
    }
  }
  bench::check(kept >= 0, "kept");
  return bench::seconds_since(start);
}

//! Ours: the folder watch read through Asio, each change filtered.
double drain_ours(asio::io_context& io, platform::DirectoryWatcher& watcher, fs::path const& dev, int count,
                  int& relevant) {
  int seen = 0;
  auto const start = bench::Clock::now();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (seen < count) {
          auto next = watcher.next();
          auto changes = co_await std::move(next);
          bench::check(changes.has_value(), "watch read");
          for (auto const& change : *changes) {
            if (rd::filter_package_change(dev, "miniprogram", change)) ++relevant;
            ++seen;
          }
        }
      },
      asio::detached);
  io.restart();
  io.run();
  return bench::seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  auto const root = bench::work_folder(argc, argv, "package_watch_events");
  int const rounds = argc > 2 ? std::atoi(argv[2]) : 15;
  auto const dev = root / "dev";
  std::vector<std::string> files;
  char const* folders[] = {"miniprogram/pages", "functional", "other"};
  for (int i = 0; i < 64; ++i) {
    auto const folder = dev / folders[i % 3];
    fs::create_directories(folder);
    auto const path = folder / bench::numbered(i % 5 == 0 ? "map" : "file", i).append(i % 5 == 0 ? ".js.map" : ".js");
    std::ofstream(path) << "x";
    files.push_back(path.string());
  }
  asio::io_context io;
  auto opened = platform::DirectoryWatcher::open(io.get_executor());
  bench::check(opened.has_value(), "open");
  auto& watcher = **opened;
  bench::check(watcher.watch_tree(dev).has_value(), "watch");
  int const plain = ::inotify_init1(IN_CLOEXEC);
  bench::check(plain >= 0, "inotify_init1");
  for (auto const& dir : {dev, dev / "miniprogram", dev / "miniprogram" / "pages", dev / "functional", dev / "other"}) {
    bench::check(::inotify_add_watch(plain, dir.c_str(), IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                                              IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_DELETE_SELF |
                                                              IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW) >= 0,
                 "plain watch");
  }
  std::vector<double> ours;
  std::vector<double> baseline;
  int relevant = 0;
  for (int round = 0; round < rounds; ++round) {
    // Mode changes alternate so that the kernel merges no two events.
    for (int i = 0; i < kEvents; ++i) {
      auto const& file = files[static_cast<std::size_t>(i) % files.size()];
      bench::check(::chmod(file.c_str(), (i / static_cast<int>(files.size())) % 2 ? 0600 : 0644) == 0, "chmod");
    }
    baseline.push_back(drain_plain(plain, kEvents));
    ours.push_back(drain_ours(io, watcher, dev, kEvents, relevant));
  }
  double const ours_rate = kEvents / bench::median(ours);
  double const base_rate = kEvents / bench::median(baseline);
  std::printf(
      "{\"case\":\"package_watch_events\",\"events\":%d,\"rounds\":%d,\"ours_events_per_s\":%.0f,"
      "\"baseline_events_per_s\":%.0f,\"ratio\":%.3f,\"relevant\":%d}\n",
      kEvents, rounds, ours_rate, base_rate, ours_rate / base_rate, relevant);
  ::close(plain);
  if (argc <= 1) fs::remove_all(root);
  return 0;
}
