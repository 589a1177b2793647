#include "agent/point/store/data_dir.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "agent/point/store/text.hpp"

namespace agent::point {

using platform::fail;
using platform::Result;
namespace pfs = platform::fs;

std::string_view const kWarningText =
    "\xE6\xAD\xA4\xE7\x9B\xAE\xE5\xBD\x95\xE4\xBF\x9D\xE5\xAD\x98 Agent "
    "\xE4\xBC\x9A\xE8\xAF\x9D\xE5\x8E\x86\xE5\x8F\xB2\xE3\x80\x81\xE5\xBD\x92\xE6\xA1\xA3\xE5\x92\x8C"
    "\xE4\xBA\xA7\xE7\x89\xA9\xEF\xBC\x8C\xE5\x88\xA0\xE9\x99\xA4\xE5\x90\x8E\xE6\x97\xA0\xE6\xB3\x95"
    "\xE6\x81\xA2\xE5\xA4\x8D\xE3\x80\x82\n"
    "\xE7\xA3\x81\xE7\x9B\x98\xE6\xB8\x85\xE7\x90\x86\xE6\x97\xB6\xE8\xAF\xB7\xE4\xBF\x9D\xE7\x95\x99"
    "\xE6\x95\xB4\xE4\xB8\xAA agent/ \xE7\x9B\xAE\xE5\xBD\x95\xEF\xBC\x88" "db/ \xE4\xB8\x8E artifacts/"
    "\xEF\xBC\x89\xE3\x80\x82\n"
    "This directory stores Agent session history and artifacts. Deleting it is irreversible; keep agent/ "
    "when cleaning the disk.\n";

AgentPaths AgentPaths::under(std::filesystem::path const& data_dir) {
  AgentPaths p;
  p.agent_dir = data_dir / "agent";
  p.readme = p.agent_dir / "README.txt";
  p.lock = p.agent_dir / "host.lock";
  p.db_dir = p.agent_dir / "db";
  p.database = p.db_dir / "agent.sqlite";
  p.wal = p.db_dir / "agent.sqlite-wal";
  p.shm = p.db_dir / "agent.sqlite-shm";
  p.backup = p.db_dir / "agent.sqlite.bak";
  p.backup_tmp = p.db_dir / "agent.sqlite.bak.tmp";
  p.artifacts = p.agent_dir / "artifacts";
  p.contents = p.agent_dir / "contents";
  p.journals = p.agent_dir / "journals";
  p.attachments = p.agent_dir / "attachments";
  return p;
}

Result<pfs::UniqueFd> take_agent_lock(std::filesystem::path const& lock_path) {
  pfs::UniqueFd fd{::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666)};
  if (!fd) return fail(pfs::errno_error(errno, "open " + lock_path.string()));
  // The lock belongs to this open file description: a second open of the same
  // file, even in this process, is refused. No wait, no retry.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    int const err = errno;
    return fail(std::string(codes::kAlreadyOwned), 409,
                err == EWOULDBLOCK ? std::string("held by another open") : pfs::errno_error(err, "flock").details);
  }
  return fd;
}

Result<PreparedDir> prepare_agent_dir(std::string_view data_dir, std::string_view project_dir) {
  if (data_dir.empty() || data_dir.front() != '/' || project_dir.empty() || project_dir.front() != '/') {
    return fail(std::string(codes::kPathsNotAbsolute), 400);
  }
  auto canonical = pfs::canonical(std::filesystem::path(project_dir));
  if (!canonical) return fail(std::move(canonical.error()));

  PreparedDir out;
  out.paths = AgentPaths::under(std::filesystem::path(data_dir));
  out.project_root = utf8_lossy(canonical->native());

  // New folders (parents included) come out 0700 whatever the umask.
  if (auto made = pfs::ensure_private_dir(out.paths.db_dir); !made) return fail(std::move(made.error()));
  if (auto made = pfs::ensure_private_dir(out.paths.artifacts); !made) return fail(std::move(made.error()));
  while (::chmod(out.paths.agent_dir.c_str(), 0700) != 0) {
    if (errno != EINTR) return fail(pfs::errno_error(errno, "chmod " + out.paths.agent_dir.string()));
  }

  // An existing warning file is left alone, whatever it holds.
  struct stat st {};
  if (::stat(out.paths.readme.c_str(), &st) != 0) {
    if (auto written = pfs::atomic_write(out.paths.readme, kWarningText, 0644); !written) {
      return fail(std::move(written.error()));
    }
  }

  auto lock = take_agent_lock(out.paths.lock);
  if (!lock) return fail(std::move(lock.error()));
  out.lock = std::move(*lock);
  return out;
}

}  // namespace agent::point
