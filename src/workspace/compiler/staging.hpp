// A private staging folder: created exclusively under a random name beside
// what it prepares, shared by the task and its blocking jobs, and removed
// with all its contents on the blocking pool once the last holder lets go,
// unless the task asked to keep it (an incomplete rollback).
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/blocking_pool.hpp"
#include "platform/fs.hpp"

namespace workspace::compiler {

class StagingFolder {
 public:
  //! Creates `<parent>/<prefix><6 letters and digits>` with mode 0777 (before
  //! the umask), retried with a new name on a clash; `parent_fd` is a
  //! descriptor of `parent`. Fails with the errno of the last attempt.
  static std::expected<std::shared_ptr<StagingFolder>, int> create(int parent_fd, std::filesystem::path const& parent,
                                                                   std::string_view prefix,
                                                                   platform::BlockingPool* pool);
  StagingFolder(StagingFolder const&) = delete;
  StagingFolder& operator=(StagingFolder const&) = delete;
  ~StagingFolder();

  int fd() const { return fd_.get(); }
  std::filesystem::path const& path() const { return path_; }
  //! Leaves the folder in place when the last holder goes.
  void keep() { keep_ = true; }

 private:
  StagingFolder(platform::fs::UniqueFd fd, std::filesystem::path path, platform::BlockingPool* pool)
      : fd_(std::move(fd)), path_(std::move(path)), pool_(pool) {}
  platform::fs::UniqueFd fd_;
  std::filesystem::path path_;
  platform::BlockingPool* pool_ = nullptr;
  std::atomic<bool> keep_{false};
};

}  // namespace workspace::compiler
