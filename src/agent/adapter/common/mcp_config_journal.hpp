// Putting a provider's project configuration file back after an MCP entry
// was written into it for a session. Beside every edited file `C` lies a
// journal (`<stem>.ide-mcp.journal`) with the file's content before and
// after the edit and the exact text inserted. When the last handle of the
// file's lease is dropped, the file is restored from the journal: compared
// before it is written, replaced atomically by a rename in its folder, never
// through a symbolic link, and saved to a recovery snapshot
// (`<stem>.ide-mcp-recovery-<uuid>`, mode 0600) instead of guessed at when it
// no longer holds what the daemon left there.
//
// Nothing in the daemon installs such an entry yet (the MCP server reaches
// every agent through its command line or protocol): the restore and the
// leases are what an install step would stand on, and the slot in the
// session options stays empty.
//
// Every failure is "mcp_project_config_conflict"/"prepare"; the journal then
// stays as the record a person recovers the file from. The restore does
// blocking file work on the thread that drops the last handle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/protocol/adapter_error.hpp"
#include "platform/fs.hpp"

namespace agent::adapter {

//! Files larger than this (journal or configuration) are not read: a
//! conflict, the file stays as it is.
inline constexpr std::size_t kMcpConfigFileLimit = 16 * 1024 * 1024;

//! `C` with its extension (after the last "." of the file name, unless that
//! "." opens the name) replaced by `extension`, or `extension` appended.
std::filesystem::path mcp_config_sibling(std::filesystem::path const& config, std::string_view extension);
std::filesystem::path mcp_journal_path(std::filesystem::path const& config);

//! The journal's content. `original` and `installed` are decoded; none is
//! null (no file before the edit; the edit did not record its result).
struct McpJournal {
  std::uint8_t version = 0;
  std::optional<std::string> original;
  std::optional<std::string> installed;
  std::string inserted;
};

//! Reads a journal: an object with "version" (0-255), "original" and
//! "installed" (standard padded base64 or null, missing = null) and
//! "inserted" (text), other members skipped and none repeated; or a list of
//! those four in that order. Only white space may follow.
protocol::AdapterResult<McpJournal> read_mcp_journal(std::string_view text);

//! Restores `config` from its journal; success without a journal.
protocol::AdapterResult<void> restore_project_mcp_config(std::filesystem::path const& config);
//! Replaces `config` with `replacement` when it still holds `expected` (none:
//! it must not be readable), through a temporary sibling given the file's
//! permission bits (0600 for a new file); never replaces a symbolic link.
protocol::AdapterResult<void> replace_config_guarded(std::filesystem::path const& config,
                                                     std::optional<std::string_view> expected,
                                                     std::string_view replacement);
//! Writes `original` back (guarded against the content read just before),
//! or removes the file when there was none.
protocol::AdapterResult<void> restore_original_content(std::filesystem::path const& config,
                                                       std::optional<std::string_view> original);

//! An exclusive lock on a lock file, held while the guard lives. One guard
//! per lock file in this process (the file lock alone would not refuse a
//! second descriptor of the same process).
class ConfigLockGuard {
 public:
  //! Creates the lock file if needed (0600, never through a link) and takes
  //! its lock without waiting: "mcp_project_config_conflict" when this
  //! process or another holds it.
  static protocol::AdapterResult<ConfigLockGuard> acquire(std::filesystem::path const& lock_file);

  ConfigLockGuard() = default;
  ConfigLockGuard(ConfigLockGuard&&) noexcept = default;
  ConfigLockGuard& operator=(ConfigLockGuard&& other) noexcept;
  ~ConfigLockGuard();

  bool held() const { return static_cast<bool>(fd_); }
  //! Leaves the held set, then closes the descriptor (which drops the lock).
  void release();

 private:
  std::string key_;
  platform::fs::UniqueFd fd_;
};

//! A lease on a configuration file with an MCP entry in it. The restore
//! runs when the last handle is dropped, if an entry was installed.
class GenericConfigLease {
 public:
  //! A live lease registered under `config` (none when none lives).
  static std::shared_ptr<GenericConfigLease> find(std::filesystem::path const& config);
  //! Registers a new lease under `config`; `installed_tag` empty means
  //! nothing was installed and the release restores nothing.
  static std::shared_ptr<GenericConfigLease> create(std::filesystem::path config, std::string installed_tag,
                                                    std::vector<std::string> texts, ConfigLockGuard guard);

  GenericConfigLease(GenericConfigLease const&) = delete;
  GenericConfigLease& operator=(GenericConfigLease const&) = delete;
  //! The release: restore under the registry's lock (its result dropped),
  //! then the lock file.
  ~GenericConfigLease();

  std::filesystem::path const& config() const { return config_; }

 private:
  GenericConfigLease() = default;

  std::filesystem::path config_;
  std::string installed_tag_;
  std::vector<std::string> texts_;
  ConfigLockGuard guard_;
};

//! The same for an opencode configuration, which keeps the leases of the
//! configurations it includes alive and releases them after itself, in order.
class OpencodeConfigLease {
 public:
  static std::shared_ptr<OpencodeConfigLease> find(std::filesystem::path const& config);
  //! `installed_tag` none: nothing to restore.
  static std::shared_ptr<OpencodeConfigLease> create(std::filesystem::path config,
                                                     std::optional<std::string> installed_tag,
                                                     std::vector<std::string> texts, ConfigLockGuard guard,
                                                     std::vector<std::shared_ptr<OpencodeConfigLease>> children);

  OpencodeConfigLease(OpencodeConfigLease const&) = delete;
  OpencodeConfigLease& operator=(OpencodeConfigLease const&) = delete;
  //! The release; a failed restore leaves one line on standard error naming
  //! the journal that holds what is needed to recover the file.
  ~OpencodeConfigLease();

  std::filesystem::path const& config() const { return config_; }

 private:
  OpencodeConfigLease() = default;

  std::filesystem::path config_;
  std::optional<std::string> installed_tag_;
  std::vector<std::string> texts_;
  ConfigLockGuard guard_;
  std::vector<std::shared_ptr<OpencodeConfigLease>> children_;
};

//! What a session holds for its whole life: one lease of either kind, or none.
using McpConfigLeaseSlot =
    std::variant<std::monostate, std::shared_ptr<GenericConfigLease>, std::shared_ptr<OpencodeConfigLease>>;

//! The registries' key of a path: its components, with repeated separators
//! and "." components left out.
std::string config_lease_key(std::filesystem::path const& path);

}  // namespace agent::adapter
