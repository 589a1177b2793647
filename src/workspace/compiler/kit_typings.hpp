// Kit typings: after "compiler.kits", the TypeScript declarations of the
// project's kits are copied into the project (`typings/<folder>` when the
// project has a tsconfig.json, `node_modules/@types/<folder>` otherwise) and
// tsconfig.json is made to list "./typings" among its typeRoots. The work is
// a detached task whose failures are only logged ("[Compiler] Kit typings
// preparation failed: <code>"). Everything is copied into a private staging
// folder in the project root first and moved into place under the project
// root lock, with a rollback when a move fails, so the project folder is
// never left half-written.
//
// Every path under the project root is reached from a descriptor of the
// canonical root without following links; the kit's `@types` folder is
// walked by descriptor with O_NOFOLLOW, so the entry that is checked is the
// entry that is copied.
//
// Codes (logged only): "invalid_kit_packages", "runtime_identity_mismatch",
// "kit_types_path_invalid", "invalid_tsconfig", "kit_types_stage_failed",
// "kit_types_copy_failed", "kit_types_copy_cancelled", "tsconfig_changed",
// "kit_types_publish_failed".
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs.hpp"
#include "workspace/compiler/env.hpp"
#include "workspace/protocol/records.hpp"

namespace workspace::compiler {

inline constexpr std::size_t kMaxKitPackages = 128;
inline constexpr std::size_t kTsconfigLimit = 1'048'576;
inline constexpr std::uint64_t kCopyMaxEntries = 20'000;
inline constexpr std::uint64_t kCopyMaxBytes = 268'435'456;

//! One kit type package: {"name","module"} or ["name","module"].
struct KitPackage {
  std::string name;
  std::string module;
  friend bool operator==(KitPackage const&, KitPackage const&) = default;
};

//! Main's `packages`, checked: at most 128, each name "@zolt-miniapp/" and at
//! least one of [A-Za-z0-9_-], no name twice, an absolute module. Nothing
//! for any break ("invalid_kit_packages").
std::optional<std::vector<KitPackage>> read_kit_packages(boost::json::value const& packages);

//! The package's folder name: every "@" removed, every "/" as "__".
std::string kit_folder_name(std::string_view name);

//! tsconfig.json's text with "./typings" appended to compilerOptions.typeRoots
//! (pretty, sorted, no final line feed); nothing when it is listed already;
//! "invalid_tsconfig" for a text that cannot take it.
std::expected<std::optional<std::string>, std::string> patch_tsconfig(std::string_view text);

//! What one copy may still take, shared by all packages of a task.
struct CopyBudget {
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;
  std::uint64_t max_entries = kCopyMaxEntries;
  std::uint64_t max_bytes = kCopyMaxBytes;
};

//! Copies folder `source_name` of `source_parent` to the new entry
//! `dest_name` of `dest_parent`, folders and regular files only, in 64 KiB
//! chunks; file permission bits as the source's (0777 part). Blocking.
//! "kit_types_copy_failed", "kit_types_copy_cancelled".
std::expected<void, std::string> copy_tree(int source_parent, std::string const& source_name, int dest_parent,
                                           std::string const& dest_name, std::atomic<bool> const& cancel,
                                           CopyBudget& budget);

//! Copies `<module>/@types` of every package to `<new_dir>/<folder name>`.
//! Blocking; the codes of `copy_tree`.
std::expected<void, std::string> copy_kit_packages(int new_dir, std::vector<KitPackage> const& packages,
                                                   std::atomic<bool> const& cancel, CopyBudget& budget);

//! The moves of publication: for each folder, an existing destination in
//! `target` goes to `old`, the staged one from `new` takes its place; then
//! `tsconfig` (when given) is committed. A failure rolls back what was moved,
//! newest first. Blocking (renames only).
struct PublishOutcome {
  //! Empty on success.
  std::string code;
  //! A restoring rename failed: the staging folder must be kept.
  bool rollback_incomplete = false;
};
PublishOutcome publish_kit_folders(int target, int new_dir, int old_dir, std::vector<std::string> const& folders,
                                   platform::fs::PendingReplace* tsconfig);

//! The detached task: stages and publishes, logs its failure; nothing
//! reaches the request that started it.
boost::asio::awaitable<void> prepare_kit_typings(std::shared_ptr<CompilerEnv> env, protocol::RuntimeIdentity identity,
                                                 boost::json::value packages);

//! The same, returning the code (empty on success) instead of logging it.
boost::asio::awaitable<std::string> run_kit_typings(std::shared_ptr<CompilerEnv> env,
                                                    protocol::RuntimeIdentity identity, boost::json::value packages);

}  // namespace workspace::compiler
