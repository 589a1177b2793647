#include "agent/adapter/common/mcp_config_journal.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/startup.hpp"

namespace agent::adapter {

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

std::unexpected<protocol::AdapterError> conflict() {
  return protocol::adapter_failure("mcp_project_config_conflict", "prepare");
}

//! The whole file; none when it does not exist; an error for any other
//! failure (a folder, no permission, too large).
protocol::AdapterResult<std::optional<std::string>> read_if_present(fs::path const& path) {
  auto read = platform::fs::read_regular_file(path, kMcpConfigFileLimit);
  if (read) return std::optional<std::string>(std::move(*read));
  if (platform::fs::is_not_found(read.error())) return std::optional<std::string>();
  return conflict();
}

//! The whole file, or none when it cannot be read at all.
std::optional<std::string> read_or_absent(fs::path const& path) {
  auto read = platform::fs::read_regular_file(path, kMcpConfigFileLimit);
  if (!read) return std::nullopt;
  return std::move(*read);
}

bool same_content(std::optional<std::string> const& found, std::optional<std::string_view> expected) {
  if (!found || !expected) return !found && !expected;
  return *found == *expected;
}

//! Writes `content` into a fresh recovery snapshot beside `config`; its
//! outcome does not matter (the journal still holds the record).
void write_recovery_snapshot(fs::path const& config, std::string_view content) {
  auto const path = mcp_config_sibling(config, "ide-mcp-recovery-" + platform::crypto::uuid_v4());
  platform::fs::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return;
  (void)platform::fs::write_all(fd.get(), content);
}

//! How often `needle` occurs in `text`, non-overlapping from the start,
//! counted up to 2; and where the first one is.
std::pair<std::size_t, std::size_t> count_occurrences(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  std::size_t first = std::string_view::npos;
  for (std::size_t at = text.find(needle); at != std::string_view::npos && count < 2;
       at = text.find(needle, at + needle.size())) {
    if (count == 0) first = at;
    ++count;
  }
  return {count, first};
}

// ---- the journal's members ------------------------------------------------------------------

protocol::AdapterResult<std::uint8_t> journal_version(bj::value const& value) {
  if (value.is_int64() && value.get_int64() >= 0 && value.get_int64() <= 255) {
    return static_cast<std::uint8_t>(value.get_int64());
  }
  if (value.is_uint64() && value.get_uint64() <= 255) return static_cast<std::uint8_t>(value.get_uint64());
  return conflict();
}

//! A base64 text decoded, or none for null.
protocol::AdapterResult<std::optional<std::string>> journal_content(bj::value const* value) {
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) return conflict();
  auto decoded = platform::crypto::base64_decode(value->get_string());
  if (!decoded) return conflict();
  return std::optional<std::string>(std::move(*decoded));
}

protocol::AdapterResult<McpJournal> journal_of(bj::value const& version, bj::value const* original,
                                              bj::value const* installed, bj::value const& inserted) {
  McpJournal journal;
  auto number = journal_version(version);
  if (!number) return std::unexpected(std::move(number.error()));
  journal.version = *number;
  if (!inserted.is_string()) return conflict();
  journal.inserted = std::string(inserted.get_string());
  // Both texts are checked before either is decoded.
  for (auto const* content : {original, installed}) {
    if (content != nullptr && !content->is_null() && !content->is_string()) return conflict();
  }
  auto before = journal_content(original);
  if (!before) return std::unexpected(std::move(before.error()));
  auto after = journal_content(installed);
  if (!after) return std::unexpected(std::move(after.error()));
  journal.original = std::move(*before);
  journal.installed = std::move(*after);
  return journal;
}

// ---- the registries -------------------------------------------------------------------------

template <class Lease>
struct LeaseRegistry {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<Lease>> leases;
};

// Created on first use and never destroyed: a lease dropped while the
// process exits still finds its registry.
template <class Lease>
LeaseRegistry<Lease>& registry_of() {
  static auto* registry = new LeaseRegistry<Lease>();
  return *registry;
}

struct HeldLockFiles {
  std::mutex mutex;
  std::set<std::string> keys;
};

HeldLockFiles& held_lock_files() {
  static auto* held = new HeldLockFiles();
  return *held;
}

template <class Lease>
std::shared_ptr<Lease> find_lease(fs::path const& config) {
  auto& registry = registry_of<Lease>();
  std::lock_guard lock(registry.mutex);
  auto const found = registry.leases.find(config_lease_key(config));
  return found == registry.leases.end() ? nullptr : found->second.lock();
}

template <class Lease>
void register_lease(std::shared_ptr<Lease> const& lease) {
  auto& registry = registry_of<Lease>();
  std::lock_guard lock(registry.mutex);
  registry.leases[config_lease_key(lease->config())] = lease;
}

//! Drops the lease's entry (unless a newer lease took the path meanwhile)
//! and runs `restore` with the registry's lock held, so that two releases
//! of one kind never restore at once.
template <class Lease, class Restore>
void release_registered(fs::path const& config, Restore restore) {
  auto& registry = registry_of<Lease>();
  std::lock_guard lock(registry.mutex);
  auto const found = registry.leases.find(config_lease_key(config));
  if (found != registry.leases.end() && found->second.expired()) registry.leases.erase(found);
  restore();
}

}  // namespace

fs::path mcp_config_sibling(fs::path const& config, std::string_view extension) {
  auto sibling = config;
  sibling.replace_extension(fs::path(std::string(extension)));
  return sibling;
}

fs::path mcp_journal_path(fs::path const& config) { return mcp_config_sibling(config, "ide-mcp.journal"); }

protocol::AdapterResult<McpJournal> read_mcp_journal(std::string_view text) {
  auto parsed = platform::json::parse(text);
  if (!parsed) return conflict();
  if (auto const* list = parsed->if_array()) {
    if (list->size() != 4) return conflict();
    return journal_of((*list)[0], &(*list)[1], &(*list)[2], (*list)[3]);
  }
  auto const* object = parsed->if_object();
  if (object == nullptr) return conflict();
  auto const* version = object->if_contains("version");
  auto const* inserted = object->if_contains("inserted");
  if (version == nullptr || inserted == nullptr) return conflict();
  return journal_of(*version, object->if_contains("original"), object->if_contains("installed"), *inserted);
}

protocol::AdapterResult<void> replace_config_guarded(fs::path const& config, std::optional<std::string_view> expected,
                                                     std::string_view replacement) {
  struct stat own{};
  if (::lstat(config.c_str(), &own) == 0 && S_ISLNK(own.st_mode)) return conflict();
  if (!same_content(read_or_absent(config), expected)) return conflict();

  auto const temporary = mcp_config_sibling(config, "ide-" + platform::crypto::uuid_v4());
  platform::fs::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return conflict();
  bool renamed = false;
  auto const outcome = [&]() -> protocol::AdapterResult<void> {
    struct stat target{};
    if (::stat(config.c_str(), &target) == 0 && ::fchmod(fd.get(), target.st_mode & 07777) != 0) return conflict();
    if (!platform::fs::write_all(fd.get(), replacement)) return conflict();
    // Looked at again just before the rename: a writer outside the daemon
    // that changed the file meanwhile keeps its content.
    if (!same_content(read_or_absent(config), expected)) return conflict();
    if (::rename(temporary.c_str(), config.c_str()) != 0) return conflict();
    renamed = true;
    return {};
  }();
  fd.reset();
  if (!renamed) ::unlink(temporary.c_str());
  return outcome;
}

protocol::AdapterResult<void> restore_original_content(fs::path const& config,
                                                       std::optional<std::string_view> original) {
  if (original) {
    auto const current = read_or_absent(config);
    return replace_config_guarded(config, current ? std::optional<std::string_view>(*current) : std::nullopt,
                                  *original);
  }
  if (::unlink(config.c_str()) == 0 || errno == ENOENT) return {};
  return conflict();
}

protocol::AdapterResult<void> restore_project_mcp_config(fs::path const& config) {
  auto const journal_path = mcp_journal_path(config);
  auto text = read_if_present(journal_path);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return {};
  auto journal = read_mcp_journal(**text);
  if (!journal) return std::unexpected(std::move(journal.error()));
  auto current = read_if_present(config);
  if (!current) return std::unexpected(std::move(current.error()));

  auto const original = journal->original ? std::optional<std::string_view>(*journal->original) : std::nullopt;
  if (*current && journal->installed && **current == *journal->installed) {
    // The file is as the edit left it: the content before the edit goes back.
    auto restored = restore_original_content(config, original);
    if (!restored) return restored;
  } else if (*current && !journal->inserted.empty() && platform::startup::is_valid_utf8(**current) &&
             count_occurrences(**current, journal->inserted).first == 1) {
    // Someone wrote into the file since: only the inserted text comes out.
    std::string edited = **current;
    edited.erase(count_occurrences(edited, journal->inserted).second, journal->inserted.size());
    if (!replace_config_guarded(config, **current, edited)) return conflict();
  } else if (journal->installed) {
    // The file changed in a way that cannot be undone safely: it stays, and
    // a snapshot keeps what it held when this ran.
    if (*current) write_recovery_snapshot(config, **current);
  } else {
    // The edit never recorded its result: whatever the file holds is kept
    // in a snapshot, and the content before the edit goes back.
    if (*current) write_recovery_snapshot(config, **current);
    auto restored = restore_original_content(config, original);
    if (!restored) return restored;
  }
  ::unlink(journal_path.c_str());
  return {};
}

// ---- lock files -----------------------------------------------------------------------------

protocol::AdapterResult<ConfigLockGuard> ConfigLockGuard::acquire(fs::path const& lock_file) {
  auto& held = held_lock_files();
  std::lock_guard lock(held.mutex);
  auto key = config_lease_key(lock_file);
  if (held.keys.contains(key)) return conflict();
  platform::fs::UniqueFd fd(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return conflict();
  held.keys.insert(key);
  ConfigLockGuard guard;
  guard.key_ = std::move(key);
  guard.fd_ = std::move(fd);
  return guard;
}

ConfigLockGuard& ConfigLockGuard::operator=(ConfigLockGuard&& other) noexcept {
  if (this != &other) {
    release();
    key_ = std::move(other.key_);
    fd_ = std::move(other.fd_);
  }
  return *this;
}

ConfigLockGuard::~ConfigLockGuard() { release(); }

void ConfigLockGuard::release() {
  if (!fd_) return;
  {
    auto& held = held_lock_files();
    std::lock_guard lock(held.mutex);
    held.keys.erase(key_);
  }
  fd_.reset();
}

// ---- leases ---------------------------------------------------------------------------------

std::shared_ptr<GenericConfigLease> GenericConfigLease::find(fs::path const& config) {
  return find_lease<GenericConfigLease>(config);
}

std::shared_ptr<GenericConfigLease> GenericConfigLease::create(fs::path config, std::string installed_tag,
                                                               std::vector<std::string> texts, ConfigLockGuard guard) {
  std::shared_ptr<GenericConfigLease> lease(new GenericConfigLease());
  lease->config_ = std::move(config);
  lease->installed_tag_ = std::move(installed_tag);
  lease->texts_ = std::move(texts);
  lease->guard_ = std::move(guard);
  register_lease(lease);
  return lease;
}

GenericConfigLease::~GenericConfigLease() {
  release_registered<GenericConfigLease>(config_, [&] {
    if (!installed_tag_.empty()) (void)restore_project_mcp_config(config_);
  });
  texts_.clear();
  guard_.release();
}

std::shared_ptr<OpencodeConfigLease> OpencodeConfigLease::find(fs::path const& config) {
  return find_lease<OpencodeConfigLease>(config);
}

std::shared_ptr<OpencodeConfigLease> OpencodeConfigLease::create(
    fs::path config, std::optional<std::string> installed_tag, std::vector<std::string> texts, ConfigLockGuard guard,
    std::vector<std::shared_ptr<OpencodeConfigLease>> children) {
  std::shared_ptr<OpencodeConfigLease> lease(new OpencodeConfigLease());
  lease->config_ = std::move(config);
  lease->installed_tag_ = std::move(installed_tag);
  lease->texts_ = std::move(texts);
  lease->guard_ = std::move(guard);
  lease->children_ = std::move(children);
  register_lease(lease);
  return lease;
}

OpencodeConfigLease::~OpencodeConfigLease() {
  release_registered<OpencodeConfigLease>(config_, [&] {
    if (!installed_tag_ || restore_project_mcp_config(config_)) return;
    platform::log_text("OpenCode MCP configuration retained; recovery record: " + mcp_journal_path(config_).string() +
                       "\n");
  });
  texts_.clear();
  guard_.release();
  for (auto& child : children_) child.reset();
}

std::string config_lease_key(fs::path const& path) {
  std::string key;
  for (auto const& part : path) {
    auto const text = part.native();
    if (text.empty() || text == ".") continue;
    if (text == "/") {
      key = "/";
      continue;
    }
    if (!key.empty() && key.back() != '/') key += '/';
    key += text;
  }
  return key;
}

}  // namespace agent::adapter
