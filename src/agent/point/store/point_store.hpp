// agent_point: the agent daemon's store. It owns the agent folder below the
// user data directory (layout, warning file, ownership lock), the SQLite
// database in it (connection pool, schema migrations, late columns), the
// restore of a missing or empty database from its backup, the backup
// itself, the orderly close, and the maintenance run that archives a
// workspace's sessions. `open_agent_store` yields the shared `PointStore` that every
// store user holds.
//
// Threading: everything here blocks (files, SQLite). Call it from a store or
// blocking-work thread and post results back to the daemon's state thread;
// `write_gate` and `lifecycle_lock` are therefore plain blocking locks.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "agent/point/store/change_channel.hpp"
#include "agent/point/store/connection_pool.hpp"
#include "agent/point/store/data_dir.hpp"
#include "agent/point/store/journal_folder.hpp"
#include "agent/point/store/lagging_rows.hpp"
#include "agent/point/store/migrations.hpp"
#include "platform/error.hpp"
#include "platform/fs.hpp"

namespace agent::point {

namespace codes {
//! The database or the lock path no longer names the file the store holds
//! (its folder removed or replaced under the daemon).
inline constexpr std::string_view kStoreFilesGone = "agent_store_files_gone";
}  // namespace codes

//! A file as the file system tells it apart from every other.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
};

//! What the store needs from its surroundings; tests replace both.
struct StoreEnvironment {
  //! Receives each diagnostic line of the store ("agent_store_restored_from_backup",
  //! "agent_store_backup_failed: ..."), without its line feed. By default
  //! written to standard error with a line feed, in one write.
  std::function<void(std::string_view line)> notice;
  //! The wall clock (backup age, migration and maintenance time stamps).
  std::function<std::chrono::system_clock::time_point()> now;
  //! Whether the run event append syncs its journal lines and artifact
  //! files. Always true in the product; benchmarks turn it off to measure
  //! what the syncs cost.
  bool sync_files = true;

  //! Standard error and the system clock.
  static StoreEnvironment process_default();
  //! Milliseconds since the Unix epoch on `now`.
  std::int64_t now_millis() const;
};

struct PointStore;

//! Steps of the open run in this order after the late columns; every open
//! of the daemon passes `startup_hooks()` (repairs.hpp). An empty hook is
//! skipped (tests open bare stores that way). A hook's failure ends the open
//! with that failure; each takes `write_gate` / `lifecycle_lock` itself.
struct StartupHooks {
  //! Permission-mode defaults, question-response backfill, history backfill,
  //! merge of host-continue turns, artifact check.
  std::function<platform::Result<void>(PointStore&)> startup_repairs;
  //! Finishes as interrupted every run an earlier process left unfinished.
  std::function<platform::Result<void>(PointStore&)> recover_unfinished_runs;
  //! Works off pending file deletions (`deleted_files`).
  std::function<platform::Result<void>(PointStore&)> sweep_deleted_files;
};

struct OpenRequest {
  //! The user data directory; must be absolute. Not canonicalised.
  std::string data_dir;
  //! The project directory; must be absolute; canonicalised.
  std::string project_dir;
  //! Limits the rows other store users see; absent in every daemon start.
  std::optional<std::string> project_id;
  bool all_projects = true;
  StartupHooks hooks;
  StoreEnvironment env = StoreEnvironment::process_default();
};

//! The open store, shared by every store user; it lives until its last holder
//! lets go, which closes the connections and then releases the lock.
struct PointStore {
  AgentPaths paths;
  //! `sha256_hex` of `project_root`.
  std::string project_digest;
  //! The canonical project directory as text.
  std::string project_root;
  std::optional<std::string> project_id;
  //! `host.lock`, locked; declared before `pool` so it is released after it.
  platform::fs::UniqueFd lock_file;
  std::shared_ptr<ConnectionPool> pool;
  //! Serialises every multi-statement writer of the store (the run event
  //! append holds it from its run check under the gate until it has
  //! published; its payload files are written and synced before).
  std::mutex write_gate;
  //! The newest committed event id; the event streams wait on it.
  ChangeChannel change_channel;
  //! `journals/`, resolved once for the run event appends.
  JournalFolder journal_folder;
  //! Held exclusively to delete owned files; taken before `write_gate` where
  //! both are needed.
  std::shared_mutex lifecycle_lock;
  bool all_projects = true;
  //! This open copied the database back from its backup.
  bool restored_from_backup = false;
  //! This open found no database (missing or empty) and nothing to restore
  //! it from: the store began empty here, and never replaces a backup it did
  //! not write itself.
  bool created_new = false;
  //! For a store made new: `sha256_hex` of the backup as this store last
  //! wrote it. Written and read only by `backup_agent_store`, which runs at
  //! the open and at the close, never twice at once.
  std::optional<std::string> own_backup;
  StoreEnvironment env;
  //! The database file the open found at its path.
  std::optional<FileIdentity> database_file;
  //! The runs' caches whose message rows lag behind their events.
  LaggingRows lagging_rows;
};

//! Whether the database path and the lock path still name the files this
//! store opened and holds; `codes::kStoreFilesGone` when either was removed
//! or replaced. Nothing is made again. Blocking (two stats).
platform::Result<void> check_store_files(PointStore const& store);

//! Prepares the agent folder and takes its lock, restores a missing or empty
//! (0-byte) database from the backup, opens the pool, migrates, builds the
//! record, adds the late columns, runs the hooks, then refreshes a backup
//! older than a day. Errors: the codes of data_dir.hpp and migrations.hpp,
//! the file layer's errors (I/O) and the SQLite layer's errors; their details
//! name the file ("<host.lock>: ..." for `codes::kAlreadyOwned`, the database
//! for a failure after the preparation that names no file of its own), an
//! SQLite I/O or full-disk failure adds "; its disk is full" when no space is
//! left, and a database refused for its content (corrupt, newer or changed
//! schema) adds "; a good backup lies beside it: <backup> ..." when the
//! backup passes a quick check with a known schema. On failure everything
//! taken so far is released (pool closed without its optimize, so a refused
//! database is left as it was; lock dropped); files already written stay.
platform::Result<std::shared_ptr<PointStore>> open_agent_store(OpenRequest request);

//! A backup older than this (or dated in the future) is rewritten at open.
inline constexpr std::chrono::seconds kBackupMaxAge{86400};

//! Lets another thread cut a backup short: `interrupt` stops the backup's
//! statement if one runs, and makes a backup that has not started yet fail at
//! once. Shared between the thread that backs up and the one that may cut it.
class BackupInterrupt {
 public:
  void interrupt();
  bool interrupted() const;

  //! The backup's side: names the connection it runs on; false when it was
  //! cut already. `detach` before the connection goes back to the pool.
  bool attach(platform::sqlite::Database& db);
  void detach();

 private:
  mutable std::mutex mutex_;
  platform::sqlite::Database* db_ = nullptr;
  bool interrupted_ = false;
};

//! Writes `db/agent.sqlite.bak` by "VACUUM INTO ?" into `db/agent.sqlite.bak.tmp`,
//! synced, then renamed over the backup. Unless `forced`, a backup whose age
//! is at most 86399 whole seconds is kept. A store that began empty at this
//! open (`created_new`) never replaces a non-empty backup it did not write:
//! "agent_store_backup_kept: ..." instead. Never fails its caller: failures
//! become the notice lines "agent_store_backup_failed: <error>" and
//! "agent_store_backup_rename_failed: <error>"; a backup cut by `interrupt`
//! fails so and leaves the previous backup in place. Returns whether a new
//! backup is in place.
bool backup_agent_store(PointStore& store, bool forced, BackupInterrupt* interrupt = nullptr);

//! The orderly end: a forced backup (cut short by `interrupt`), then the pool closed and waited for
//! (each connection runs "PRAGMA optimize;" as it closes). The lock goes with
//! the last reference to the store. Must not be called while this thread
//! holds a pooled connection.
void close_store_connection(PointStore& store, BackupInterrupt* interrupt = nullptr);

}  // namespace agent::point
