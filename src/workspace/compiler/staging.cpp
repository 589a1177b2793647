#include "workspace/compiler/staging.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "workspace/compiler/env.hpp"

namespace workspace::compiler {

namespace {

void remove_tree(std::filesystem::path const& path) {
  // remove_all deletes links themselves, never what they point to.
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

}  // namespace

std::expected<std::shared_ptr<StagingFolder>, int> StagingFolder::create(int parent_fd,
                                                                          std::filesystem::path const& parent,
                                                                          std::string_view prefix,
                                                                          platform::BlockingPool* pool) {
  int last = EEXIST;
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string name = random_name(prefix);
    if (::mkdirat(parent_fd, name.c_str(), 0777) != 0) {
      last = errno;
      if (last == EEXIST) continue;
      return std::unexpected(last);
    }
    platform::fs::UniqueFd fd(::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
      last = errno;
      ::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR);
      return std::unexpected(last);
    }
    return std::shared_ptr<StagingFolder>(new StagingFolder(std::move(fd), parent / name, pool));
  }
  return std::unexpected(last);
}

StagingFolder::~StagingFolder() {
  if (keep_) return;
  fd_.reset();
  if (pool_ != nullptr) {
    pool_->post([path = path_] { remove_tree(path); });
  } else {
    remove_tree(path_);
  }
}

}  // namespace workspace::compiler
