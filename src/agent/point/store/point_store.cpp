#include "agent/point/store/point_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/crypto.hpp"
#include "platform/log.hpp"
#include "platform/sqlite/database.hpp"
#include "platform/sqlite/errors.hpp"
#include "platform/sqlite/maintenance.hpp"

namespace agent::point {

using platform::Error;
using platform::fail;
using platform::Result;
namespace pfs = platform::fs;

namespace {

std::string describe(Error const& error) {
  return error.details.empty() ? error.code : error.code + ": " + error.details;
}

Result<void> sync_path(std::filesystem::path const& path, int flags) {
  pfs::UniqueFd fd{::open(path.c_str(), flags | O_CLOEXEC)};
  if (!fd) return fail(pfs::errno_error(errno, "open " + path.string()));
  if (::fsync(fd.get()) != 0) return fail(pfs::errno_error(errno, "fsync " + path.string()));
  return {};
}

Result<void> rename_durably(std::filesystem::path const& from, std::filesystem::path const& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return fail(pfs::errno_error(errno, "rename " + from.string() + " to " + to.string()));
  }
  return sync_path(to.parent_path(), O_RDONLY | O_DIRECTORY);
}

// Copies `from` to `to` through a temporary beside `to`, so that a crash in
// the middle never leaves a partial database under the final name (which the
// next open would take as present and never restore).
Result<void> copy_durably(std::filesystem::path const& from, std::filesystem::path const& to) {
  std::filesystem::path tmp = to;
  tmp += ".restore.tmp";
  pfs::UniqueFd in{::open(from.c_str(), O_RDONLY | O_CLOEXEC)};
  if (!in) return fail(pfs::errno_error(errno, "open " + from.string()));
  pfs::UniqueFd out{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
  if (!out) return fail(pfs::errno_error(errno, "open " + tmp.string()));
  char buffer[1 << 16];
  for (;;) {
    ssize_t const n = ::read(in.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int const err = errno;
      ::unlink(tmp.c_str());
      return fail(pfs::errno_error(err, "read " + from.string()));
    }
    if (n == 0) break;
    if (auto written = pfs::write_all(out.get(), std::string_view(buffer, static_cast<std::size_t>(n)));
        !written) {
      ::unlink(tmp.c_str());
      return fail(std::move(written.error()));
    }
  }
  if (::fsync(out.get()) != 0) {
    int const err = errno;
    ::unlink(tmp.c_str());
    return fail(pfs::errno_error(err, "fsync " + tmp.string()));
  }
  out.reset();
  return rename_durably(tmp, to);
}

// A database file of no bytes holds nothing: opened, it would become a new,
// empty store, and that store's backups would replace the only copy of the
// user's conversations (a truncating redirect or a sync tool leaves such a
// file). It counts as missing.
bool holds_no_database(std::filesystem::path const& database) {
  struct stat st {};
  if (::stat(database.c_str(), &st) != 0) return true;
  return S_ISREG(st.st_mode) && st.st_size == 0;
}

//! A regular file with bytes in it (whatever they are).
bool holds_bytes(std::filesystem::path const& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// Whether the backup holds a database this store did not write. Asked only
// of a store made new at this start, which is small: its backup is hashed
// whole.
bool backup_is_anothers(PointStore const& store) {
  if (!holds_bytes(store.paths.backup)) return false;
  if (!store.own_backup) return true;
  auto digest = platform::crypto::sha256_file_hex(store.paths.backup);
  return !digest || *digest != *store.own_backup;
}

// Restores `db/agent.sqlite` from its backup when the database is missing or
// empty and the backup is there. Returns whether it restored.
Result<bool> restore_if_missing(AgentPaths const& paths, StoreEnvironment const& env) {
  if (!holds_no_database(paths.database)) return false;
  struct stat st {};
  if (::stat(paths.backup.c_str(), &st) != 0) return false;
  // Stale log files belong to the lost database; replayed over the backup
  // they would corrupt it. A missing file is the normal case.
  ::unlink(paths.wal.c_str());
  ::unlink(paths.shm.c_str());
  if (auto copied = copy_durably(paths.backup, paths.database); !copied) return fail(std::move(copied.error()));
  env.notice("agent_store_restored_from_backup");
  return true;
}

// Whether the backup is one the next start could restore and open: a
// database that passes SQLite's quick check and whose schema this program
// knows. Read only; nothing is written beside it. Blocking (reads the whole
// file), so only a refused open asks.
bool backup_is_good(std::filesystem::path const& backup) {
  if (!holds_bytes(backup)) return false;
  platform::sqlite::OpenOptions options;
  options.mode = platform::sqlite::OpenMode::read_only;
  auto db = platform::sqlite::Database::open(backup.string(), options);
  if (!db) return false;
  auto version = db->user_version();
  if (!version || *version < 1 || *version > kKnownVersions) return false;
  auto check = db->query_value<std::string>("PRAGMA quick_check");
  return check && *check == "ok";
}

// The refusals that lie in the database file's content, where the backup
// may be what the user wants back; a locked database or a full disk is not
// the file's fault, and moving it aside would lose it.
bool refuses_the_content(Error const& error) {
  return platform::sqlite::is_corrupt(error) || error.code == codes::kSchemaNewer ||
         error.code == codes::kChecksumMismatch;
}

// A failed open names the file it failed on, so that the start's report says
// where to look: the file layer's errors name theirs (a journal, a content
// file), every other failure after the preparation is the database's. A
// database refused for its content also says whether a good backup lies
// beside it.
Error refused_database(AgentPaths const& paths, Error error) {
  if (error.details.find(paths.agent_dir.string()) == std::string::npos) {
    error.details = paths.database.string() + (error.details.empty() ? "" : ": " + error.details);
  }
  // SQLite says "disk I/O error" or "database or disk is full" without the
  // system's reason; a full disk is what the user can act on.
  if (error.code == platform::sqlite::codes::kIoErr || error.code == platform::sqlite::codes::kFull) {
    struct statvfs disk {};
    if (::statvfs(paths.db_dir.c_str(), &disk) == 0 && disk.f_bavail == 0) error.details += "; its disk is full";
  }
  if (refuses_the_content(error) && backup_is_good(paths.backup)) {
    error.details += "; a good backup lies beside it: " + paths.backup.string() +
                     " (moved aside, the database is restored from it at the next start)";
  }
  return error;
}

// Fresh: the backup exists, is not dated in the future, and is at most
// 86399 whole seconds old.
bool backup_is_fresh(std::filesystem::path const& backup, std::chrono::system_clock::time_point now) {
  struct stat st {};
  if (::stat(backup.c_str(), &st) != 0) return false;
  auto const mtime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                      std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  if (mtime > now) return false;
  return std::chrono::floor<std::chrono::seconds>(now - mtime) < kBackupMaxAge;
}

Result<void> run_hook(std::function<Result<void>(PointStore&)> const& hook, PointStore& store) {
  if (!hook) return {};
  return hook(store);
}

}  // namespace

StoreEnvironment StoreEnvironment::process_default() {
  StoreEnvironment env;
  env.notice = [](std::string_view line) {
    std::string text(line);
    text += '\n';
    platform::log_text(text);
  };
  env.now = [] { return std::chrono::system_clock::now(); };
  return env;
}

std::int64_t StoreEnvironment::now_millis() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count();
}

void BackupInterrupt::interrupt() {
  std::lock_guard lock(mutex_);
  interrupted_ = true;
  if (db_ != nullptr) db_->interrupt();
}

bool BackupInterrupt::interrupted() const {
  std::lock_guard lock(mutex_);
  return interrupted_;
}

bool BackupInterrupt::attach(platform::sqlite::Database& db) {
  std::lock_guard lock(mutex_);
  if (interrupted_) return false;
  db_ = &db;
  return true;
}

void BackupInterrupt::detach() {
  std::lock_guard lock(mutex_);
  db_ = nullptr;
}

bool backup_agent_store(PointStore& store, bool forced, BackupInterrupt* interrupt) {
  AgentPaths const& paths = store.paths;
  // A store this start made new never replaces a backup it did not write:
  // that backup may be the only copy of what the empty store lost.
  if (store.created_new && backup_is_anothers(store)) {
    store.env.notice("agent_store_backup_kept: the store began empty at this start; " + paths.backup.string() +
                     " stays as it is");
    return false;
  }
  if (!forced && backup_is_fresh(paths.backup, store.env.now())) return false;
  ::unlink(paths.backup_tmp.c_str());  // a leftover of a failed run; usually absent

  {
    auto connection = store.pool->acquire();
    if (!connection) {
      store.env.notice("agent_store_backup_failed: " + describe(connection.error()));
      return false;
    }
    if (interrupt != nullptr && !interrupt->attach(**connection)) {
      store.env.notice("agent_store_backup_failed: interrupted before it began");
      return false;
    }
    auto vacuumed = platform::sqlite::backup_into(**connection, paths.backup_tmp.string());
    if (interrupt != nullptr) interrupt->detach();
    if (!vacuumed) {
      // A cut VACUUM INTO may leave a partial copy; the backup itself is untouched.
      ::unlink(paths.backup_tmp.c_str());
      store.env.notice("agent_store_backup_failed: " + describe(vacuumed.error()));
      return false;
    }
  }
  // VACUUM INTO does not sync its output; do it before the rename so the
  // backup under its final name is always complete.
  if (auto synced = sync_path(paths.backup_tmp, O_RDONLY); !synced) {
    store.env.notice("agent_store_backup_failed: " + describe(synced.error()));
    return false;
  }
  if (auto renamed = rename_durably(paths.backup_tmp, paths.backup); !renamed) {
    store.env.notice("agent_store_backup_rename_failed: " + describe(renamed.error()));
    return false;
  }
  if (store.created_new) {
    auto digest = platform::crypto::sha256_file_hex(paths.backup);
    store.own_backup = digest ? std::optional<std::string>(std::move(*digest)) : std::nullopt;
  }
  return true;
}

void close_store_connection(PointStore& store, BackupInterrupt* interrupt) {
  backup_agent_store(store, /*forced=*/true, interrupt);
  store.pool->close();
}

Result<void> check_store_files(PointStore const& store) {
  auto gone = [](std::filesystem::path const& path, std::string_view what) {
    return fail(std::string(codes::kStoreFilesGone), 500, path.string() + " no longer names the " + std::string(what));
  };
  struct stat named {};
  if (store.database_file) {
    if (::stat(store.paths.database.c_str(), &named) != 0 || named.st_dev != store.database_file->device ||
        named.st_ino != store.database_file->inode) {
      return gone(store.paths.database, "open database");
    }
  }
  if (store.lock_file) {
    struct stat held {};
    if (::fstat(store.lock_file.get(), &held) != 0) return fail(pfs::errno_error(errno, "stat the held lock"));
    if (::stat(store.paths.lock.c_str(), &named) != 0 || named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
      return gone(store.paths.lock, "held lock");
    }
  }
  return {};
}

Result<std::shared_ptr<PointStore>> open_agent_store(OpenRequest request) {
  // 1. Folders, warning file, lock.
  auto prepared = prepare_agent_dir(request.data_dir, request.project_dir);
  if (!prepared) {
    if (prepared.error().code == codes::kAlreadyOwned) {
      auto const lock = AgentPaths::under(request.data_dir).lock;
      prepared.error().details = lock.string() + ": " + prepared.error().details;
    }
    return fail(std::move(prepared.error()));
  }
  AgentPaths const& paths = prepared->paths;
  // A refused database is left as it was found: its connections close
  // without the optimize that would write statistics into it.
  // (Not an owner: the pool lives in `pool`, then in the record, and must
  // close before the lock goes with them.)
  ConnectionPool* pool_in_use = nullptr;
  auto refused = [&paths, &pool_in_use](Error error) {
    if (pool_in_use != nullptr) pool_in_use->skip_optimize_on_close();
    return fail(refused_database(paths, std::move(error)));
  };

  // 2. Restore, before any connection can create an empty database.
  auto restored = restore_if_missing(paths, request.env);
  if (!restored) return fail(std::move(restored.error()));
  bool const created_new = holds_no_database(paths.database);

  // 3. Pool, with one connection opened eagerly.
  PoolOptions pool_options;
  pool_options.path = paths.database.string();
  auto pool = ConnectionPool::open(std::move(pool_options));
  if (!pool) return refused(std::move(pool.error()));
  pool_in_use = pool->get();

  // 4. Schema.
  {
    auto connection = (*pool)->acquire();
    if (!connection) return refused(std::move(connection.error()));
    if (auto migrated = run_migrations(**connection, request.env.now_millis()); !migrated) {
      return refused(std::move(migrated.error()));
    }
  }

  // 5. The record. From here its destruction releases pool and lock.
  auto store = std::make_shared<PointStore>();
  store->paths = paths;
  store->project_root = std::move(prepared->project_root);
  store->project_digest = platform::crypto::sha256_hex(store->project_root);
  store->project_id = std::move(request.project_id);
  store->lock_file = std::move(prepared->lock);
  store->pool = std::move(*pool);
  store->all_projects = request.all_projects;
  store->restored_from_backup = *restored;
  store->created_new = created_new;
  store->env = std::move(request.env);
  // The file the pool opened, for the probe that asks whether the path
  // still names it.
  if (struct stat opened {}; ::stat(paths.database.c_str(), &opened) == 0) {
    store->database_file = FileIdentity{opened.st_dev, opened.st_ino};
  }

  // 6. Late columns.
  {
    auto connection = store->pool->acquire();
    if (!connection) return refused(std::move(connection.error()));
    if (auto added = add_late_columns(**connection); !added) return refused(std::move(added.error()));
  }

  // 7.-9. Repairs, recovery of unfinished runs, sweep of pending deletions.
  if (auto done = run_hook(request.hooks.startup_repairs, *store); !done) return refused(std::move(done.error()));
  if (auto done = run_hook(request.hooks.recover_unfinished_runs, *store); !done) {
    return refused(std::move(done.error()));
  }
  if (auto done = run_hook(request.hooks.sweep_deleted_files, *store); !done) return refused(std::move(done.error()));

  // 10. At most one unforced backup a day; its failure does not end the open.
  backup_agent_store(*store, /*forced=*/false);
  return store;
}

}  // namespace agent::point
