#include "agent/point/content/content_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include "agent/point/store/artifact_file.hpp"
#include "agent/point/store/journal_folder.hpp"
#include "agent/point/store/store_paths.hpp"
#include "agent/protocol/normalize.hpp"
#include "agent/protocol/text.hpp"
#include "platform/crypto.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"

namespace agent::point {

namespace bj = boost::json;
namespace pfs = platform::fs;
namespace stdfs = std::filesystem;
using platform::fail;
using platform::Result;

namespace {

std::atomic<std::uint64_t> g_sync_count{0};
std::atomic<std::uint64_t> g_sync_nanos{0};

std::unexpected<platform::Error> code_error(std::string_view code, std::string details = {}) {
  return fail(std::string(code), 500, std::move(details));
}

// fsync, repeated while interrupted (there is no stronger flush on Linux).
Result<void> full_sync(int fd, stdfs::path const& what) {
  auto const started = std::chrono::steady_clock::now();
  int rc = 0;
  while ((rc = ::fsync(fd)) != 0 && errno == EINTR) {
  }
  int const err = errno;
  g_sync_count.fetch_add(1, std::memory_order_relaxed);
  g_sync_nanos.fetch_add(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                         std::chrono::steady_clock::now() - started)
                                                         .count()),
                         std::memory_order_relaxed);
  if (rc != 0) return fail(pfs::errno_error(err, "fsync " + what.string()));
  return {};
}

Result<void> sync_folder(stdfs::path const& dir) {
  pfs::UniqueFd fd{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (!fd) return fail(pfs::errno_error(errno, "open " + dir.string()));
  return full_sync(fd.get(), dir);
}

bool is_hex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    bool const hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

Result<bj::value> parse_json(std::string_view bytes) {
  auto parsed = platform::json::parse(bytes);
  if (!parsed) return fail(platform::json::to_error(parsed.error()));
  return std::move(*parsed);
}

// The canonical `<agent_dir>/<name>`, which must exist and lie inside the
// canonical agent folder; `escape` names the failure when it does not.
Result<stdfs::path> contained_folder(stdfs::path const& agent_dir, std::string_view name, std::string_view escape) {
  auto agent = pfs::canonical(agent_dir);
  if (!agent) return fail(std::move(agent.error()));
  auto folder = pfs::canonical(agent_dir / name);
  if (!folder) return fail(std::move(folder.error()));
  if (!lies_within(*folder, *agent)) return code_error(escape, std::string(name) + " resolves outside the agent folder");
  return std::move(*folder);
}

std::optional<std::uint64_t> as_unsigned(bj::value const* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_uint64()) return value->get_uint64();
  if (value->is_int64() && value->get_int64() >= 0) return static_cast<std::uint64_t>(value->get_int64());
  return std::nullopt;
}

}  // namespace

std::int64_t wall_clock_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

SyncTally store_sync_tally() {
  return SyncTally{g_sync_count.load(std::memory_order_relaxed), g_sync_nanos.load(std::memory_order_relaxed)};
}

Result<stdfs::path> ensure_store_subdirectory(stdfs::path const& agent_dir, std::string_view name) {
  stdfs::path const joined = agent_dir / name;
  std::error_code ec;
  stdfs::create_directories(joined, ec);
  if (ec) return fail(pfs::errno_error(ec.value(), "create " + joined.string()));
  auto agent = pfs::canonical(agent_dir);
  if (!agent) return fail(std::move(agent.error()));
  auto folder = pfs::canonical(joined);
  if (!folder) return fail(std::move(folder.error()));
  if (!lies_within(*folder, *agent)) {
    return code_error(codes::kContentPathEscape, std::string(name) + " resolves outside the agent folder");
  }
  return std::move(*folder);
}

// ---- the held journals folder ----

Result<std::shared_ptr<JournalFolder::Open const>> JournalFolder::get(std::filesystem::path const& agent_dir,
                                                                      bool make) {
  std::lock_guard lock(mutex_);
  if (open_) {
    struct stat at {};
    if (::lstat(open_->path.c_str(), &at) == 0 && S_ISDIR(at.st_mode) && at.st_dev == open_->device &&
        at.st_ino == open_->inode) {
      return open_;
    }
    open_.reset();
  }
  if (!make) {
    std::error_code ec;
    if (!stdfs::is_directory(agent_dir / "journals", ec)) {
      return fail(pfs::errno_error(ENOENT, "open " + (agent_dir / "journals").string()));
    }
  }
  auto dir = ensure_store_subdirectory(agent_dir, "journals");
  if (!dir) return fail(std::move(dir.error()));
  pfs::UniqueFd fd{::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (!fd) return fail(pfs::errno_error(errno, "open " + dir->string()));
  struct stat held {};
  if (::fstat(fd.get(), &held) != 0) return fail(pfs::errno_error(errno, "stat " + dir->string()));
  open_ = std::make_shared<Open const>(Open{std::move(*dir), std::move(fd), held.st_dev, held.st_ino});
  return open_;
}

void JournalFolder::forget(std::shared_ptr<Open const> const& stale) {
  std::lock_guard lock(mutex_);
  if (open_ == stale) open_.reset();
}

bool is_content_ref(bj::value const& value) {
  auto const* object = value.if_object();
  if (object == nullptr) return false;
  auto const* ref = object->if_contains("_content_ref");
  return ref != nullptr && ref->is_string();
}

bool holds_content_ref(bj::value const& value) {
  auto const* object = value.if_object();
  if (object == nullptr) return false;
  auto const* ref = object->if_contains("_content_ref");
  return ref != nullptr && !ref->is_null();
}

bj::array reference_blocks(bj::value const& value) {
  bj::array out;
  auto const* object = value.if_object();
  if (object == nullptr) return out;
  auto const* blocks = object->if_contains("blocks");
  if (blocks == nullptr || !blocks->is_array()) return out;
  for (auto const& element : blocks->get_array()) {
    auto const* block = element.if_object();
    if (block == nullptr) continue;
    auto const* type = block->if_contains("type");
    if (type == nullptr || !type->is_string()) continue;
    std::string_view const kind = type->get_string();
    if (kind == "attachment" || kind == "tool_reference") {
      out.push_back(element);
    } else if (kind == "resource") {
      bj::object copy = *block;
      copy["text"] = nullptr;
      out.push_back(std::move(copy));
    } else if (kind == "unknown") {
      auto const* metadata = block->if_contains("metadata");
      auto const* meta = metadata == nullptr ? nullptr : metadata->if_object();
      auto const* meta_type = meta == nullptr ? nullptr : meta->if_contains("type");
      if (meta_type != nullptr && meta_type->is_string() && meta_type->get_string() == "tool_reference") {
        out.push_back(element);
      }
    }
  }
  return out;
}

Result<bj::object> put_content_object(stdfs::path const& agent_dir, platform::sqlite::Database& db,
                                      bj::value const& value, std::int64_t now_ms) {
  std::string const bytes = platform::json::write_sorted(value);
  // Nothing is stored that `resolve_content_ref` would refuse to read back.
  if (bytes.size() > kMaxContentObjectBytes) {
    return code_error(codes::kContentObjectTooLarge, std::to_string(bytes.size()) + " bytes");
  }
  std::string const digest = platform::crypto::sha256_hex(bytes);
  auto dir = ensure_store_subdirectory(agent_dir, "contents");
  if (!dir) return fail(std::move(dir.error()));
  stdfs::path const path = *dir / digest;

  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    // Present: checked, never rewritten or repaired.
    auto existing = pfs::read_file(path, std::numeric_limits<std::size_t>::max());
    if (!existing) return fail(std::move(existing.error()));
    if (platform::crypto::sha256_hex(*existing) != digest) {
      return code_error(codes::kContentIntegrityFailed, "content object " + digest + " does not match its name");
    }
  } else {
    // A failed write leaves its temporary behind; the next store takes a new name.
    stdfs::path const tmp = *dir / (digest + "." + platform::crypto::uuid_v4() + ".tmp");
    pfs::UniqueFd fd{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666)};
    if (!fd) return fail(pfs::errno_error(errno, "create " + tmp.string()));
    if (auto written = pfs::write_all(fd.get(), bytes); !written) return fail(std::move(written.error()));
    if (auto synced = full_sync(fd.get(), tmp); !synced) return fail(std::move(synced.error()));
    if (::close(fd.release()) != 0) return fail(pfs::errno_error(errno, "close " + tmp.string()));
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
      return fail(pfs::errno_error(errno, "rename " + tmp.string()));
    }
    if (auto synced = sync_folder(*dir); !synced) return fail(std::move(synced.error()));
  }

  auto const size = static_cast<std::int64_t>(bytes.size());
  if (auto inserted = db.run("INSERT OR IGNORE INTO content_objects VALUES(?,?,?)", digest, size, now_ms);
      !inserted) {
    return fail(std::move(inserted.error()));
  }

  bj::object ref;
  ref["_content_ref"] = digest;
  ref["blocks"] = reference_blocks(value);
  std::string_view preview;
  if (auto const* object = value.if_object()) {
    if (auto const* text = object->if_contains("text"); text != nullptr && text->is_string()) {
      preview = protocol::text::first_scalars(text->get_string(), kContentPreviewScalars);
    }
  }
  ref["preview"] = preview;
  ref["size_bytes"] = size;
  return ref;
}

Result<bj::value> resolve_content_ref(stdfs::path const& agent_dir, bj::value value) {
  if (!is_content_ref(value)) return protocol::normalize_file_change_diffs(std::move(value));
  std::string const ref(value.get_object().at("_content_ref").get_string());
  if (!is_hex64(ref)) return code_error(codes::kInvalidContentRef, "content reference is not 64 hex digits");
  // Both the folder and the object must stay inside: a "contents" link that
  // leads out of the agent folder is refused before anything is read there.
  auto dir = contained_folder(agent_dir, "contents", codes::kContentPathEscape);
  if (!dir) return fail(std::move(dir.error()));
  auto file = pfs::canonical(*dir / ref);
  if (!file) return fail(std::move(file.error()));
  if (!lies_within(*file, *dir)) {
    return code_error(codes::kContentPathEscape, "content object resolves outside its folder");
  }
  // A planted huge file must not be read into memory whole.
  auto bytes = pfs::read_file(*file, kMaxContentObjectBytes);
  if (!bytes) return fail(std::move(bytes.error()));
  if (platform::crypto::sha256_hex(*bytes) != ref) {
    return code_error(codes::kContentIntegrityFailed, "content object " + ref + " does not match its name");
  }
  auto parsed = parse_json(*bytes);
  if (!parsed) return fail(std::move(parsed.error()));
  return protocol::normalize_file_change_diffs(std::move(*parsed));
}

Result<std::string> append_journal(stdfs::path const& agent_dir, std::string_view run_id, bj::value const& value) {
  std::string const line = platform::json::write_sorted(value);
  auto refs = append_journal_lines(agent_dir, run_id, std::span<std::string const>(&line, 1));
  if (!refs) return fail(std::move(refs.error()));
  return std::move(refs->front());
}

namespace {

//! What one try of an append into the held folder gave: the references, a
//! failure, or word that the folder itself was removed while held.
struct JournalAppend {
  std::optional<Result<std::vector<std::string>>> result;
  bool folder_gone = false;
};

JournalAppend append_in_folder(JournalFolder::Open const& dir, std::string_view run_id,
                               std::span<std::string const> lines, bool sync) {
  JournalAppend out;
  std::string const name = platform::crypto::sha256_hex(run_id);
  stdfs::path const path = dir.path / name;
  auto const failed = [&](std::unexpected<platform::Error> error) {
    out.result = std::move(error);
    return std::move(out);
  };

  struct stat st {};
  // The journal usually exists: opened as it is first, made (exclusively,
  // which tells a new journal apart: its folder entry needs a sync) only
  // when missing. O_NOFOLLOW refuses a journal that is a symbolic link,
  // dangling or not (ELOOP, or EEXIST from the exclusive create and then
  // ELOOP), with no look at the entry beforehand that a swap could outrun.
  int constexpr kExisting = O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC;
  bool created = false;
  pfs::UniqueFd fd{::openat(dir.fd.get(), name.c_str(), kExisting)};
  if (!fd && errno == ENOENT) {
    fd.reset(::openat(dir.fd.get(), name.c_str(), kExisting | O_CREAT | O_EXCL, 0666));
    if (fd) {
      created = true;
    } else if (errno == EEXIST) {
      fd.reset(::openat(dir.fd.get(), name.c_str(), kExisting));
    }
  }
  if (!fd) {
    int const err = errno;
    if (err == ELOOP) return failed(code_error(codes::kJournalPathEscape, "journal is a symbolic link"));
    // Creating a file fails with ENOENT only when its folder is gone.
    if (err == ENOENT) out.folder_gone = true;
    return failed(fail(pfs::errno_error(err, "open " + path.string())));
  }
  // Appends of one run may come from more than one thread, and none holds
  // the store's write gate while it writes: the lock keeps the length read
  // below and the write that follows it together. It goes with the close.
  int locked = 0;
  while ((locked = ::flock(fd.get(), LOCK_EX)) != 0 && errno == EINTR) {
  }
  if (locked != 0) return failed(fail(pfs::errno_error(errno, "lock " + path.string())));
  // The current length, whatever an earlier writer that died left there:
  // every reference made here points past it.
  if (::fstat(fd.get(), &st) != 0) return failed(fail(pfs::errno_error(errno, "stat " + path.string())));
  auto offset = static_cast<std::uint64_t>(st.st_size);

  std::vector<std::string> refs;
  std::string record;
  refs.reserve(lines.size());
  for (auto const& line : lines) {
    bj::object ref;
    ref["_journal"] = name;
    ref["length"] = static_cast<std::uint64_t>(line.size());
    ref["offset"] = offset;
    ref["sha256"] = platform::crypto::sha256_hex(line);
    refs.push_back(platform::json::write(ref));
    record += line;
    record += '\n';
    offset += line.size() + 1;
  }
  // One write and one sync for the whole batch: no reference is handed out
  // before every byte it names is on disk.
  if (auto written = pfs::write_all(fd.get(), record); !written) return failed(fail(std::move(written.error())));
  if (sync) {
    if (auto synced = full_sync(fd.get(), path); !synced) return failed(fail(std::move(synced.error())));
  }
  if (::close(fd.release()) != 0) return failed(fail(pfs::errno_error(errno, "close " + path.string())));
  // Later appends change no folder entry; the file's own sync covers its length.
  if (created && sync) {
    if (auto synced = full_sync(dir.fd.get(), dir.path); !synced) return failed(fail(std::move(synced.error())));
  }
  out.result = std::move(refs);
  return out;
}

}  // namespace

Result<std::vector<std::string>> append_journal_lines(JournalFolder& folder, stdfs::path const& agent_dir,
                                                      std::string_view run_id, std::span<std::string const> lines,
                                                      bool sync) {
  if (lines.empty()) return std::vector<std::string>{};
  // A folder removed while held is resolved (and made) again, once.
  for (int attempt = 0;; ++attempt) {
    auto dir = folder.get(agent_dir);
    if (!dir) return fail(std::move(dir.error()));
    auto appended = append_in_folder(**dir, run_id, lines, sync);
    if (!appended.folder_gone || attempt > 0) return std::move(*appended.result);
    folder.forget(*dir);
  }
}

Result<std::vector<std::string>> append_journal_lines(stdfs::path const& agent_dir, std::string_view run_id,
                                                      std::span<std::string const> lines, bool sync) {
  JournalFolder once;
  return append_journal_lines(once, agent_dir, run_id, lines, sync);
}

Result<PayloadArtifact> write_payload_artifact(stdfs::path const& agent_dir, std::string_view session_id,
                                               std::string_view run_id, std::string_view payload, bool sync) {
  auto session_uuid = platform::crypto::parse_uuid_text(session_id);
  if (!session_uuid) return fail(std::move(session_uuid.error()));
  auto run_uuid = platform::crypto::parse_uuid_text(run_id);
  if (!run_uuid) return fail(std::move(run_uuid.error()));

  PayloadArtifact artifact;
  artifact.id = platform::crypto::uuid_v4();
  std::string const folder = "artifacts/" + std::string(session_id) + "/" + std::string(run_id);
  artifact.relative_path = folder + "/" + artifact.id + ".json";
  stdfs::path const parent = agent_dir / folder;
  std::error_code ec;
  stdfs::create_directories(parent, ec);
  if (ec) return fail(pfs::errno_error(ec.value(), "create " + parent.string()));
  auto agent = pfs::canonical(agent_dir);
  if (!agent) return fail(std::move(agent.error()));
  auto canonical_parent = pfs::canonical(parent);
  if (!canonical_parent) return fail(std::move(canonical_parent.error()));
  if (!lies_within(*canonical_parent, *agent)) {
    return code_error(codes::kArtifactPathEscape, "artifact folder resolves outside the agent folder");
  }
  stdfs::path const final_path = *canonical_parent / (artifact.id + ".json");
  stdfs::path const tmp = *canonical_parent / (artifact.id + ".tmp");
  pfs::UniqueFd fd{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666)};
  if (!fd) return fail(pfs::errno_error(errno, "create " + tmp.string()));
  if (auto written = pfs::write_all(fd.get(), payload); !written) return fail(std::move(written.error()));
  if (sync) {
    if (auto synced = full_sync(fd.get(), tmp); !synced) return fail(std::move(synced.error()));
  }
  if (::close(fd.release()) != 0) return fail(pfs::errno_error(errno, "close " + tmp.string()));
  if (::rename(tmp.c_str(), final_path.c_str()) != 0) return fail(pfs::errno_error(errno, "rename " + tmp.string()));
  if (sync) {
    if (auto synced = sync_folder(*canonical_parent); !synced) return fail(std::move(synced.error()));
  }
  artifact.size_bytes = static_cast<std::int64_t>(payload.size());
  artifact.sha256 = platform::crypto::sha256_hex(payload);
  return artifact;
}

namespace {

//! Fills `bytes` from `fd` at `offset`: 0, the errno of a failed read, or -1
//! when the file ends first.
int read_journal_slice(int fd, std::string& bytes, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t const n = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return -1;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

//! Whether `bytes` are what the reference's "sha256" names.
bool slice_matches_digest(bj::object const& ref, std::string const& bytes) {
  auto const* recorded = ref.if_contains("sha256");
  return recorded != nullptr && recorded->is_string() && recorded->get_string() == platform::crypto::sha256_hex(bytes);
}

}  // namespace

JournalSliceReader::JournalSliceReader(JournalFolder& folder, stdfs::path agent_dir)
    : folder_(&folder), agent_dir_(std::move(agent_dir)) {}

Result<bj::value> JournalSliceReader::read(bj::value const& ref) {
  if (auto value = try_read(ref)) return std::move(*value);
  return read_journal_ref(agent_dir_, ref);
}

std::optional<bj::value> JournalSliceReader::try_read(bj::value const& ref) {
  auto const* object = ref.if_object();
  auto const* name_value = object == nullptr ? nullptr : object->if_contains("_journal");
  if (name_value == nullptr || !name_value->is_string() || !is_hex64(name_value->get_string())) return std::nullopt;
  auto const length = as_unsigned(object->if_contains("length"));
  auto const offset = as_unsigned(object->if_contains("offset"));
  if (!length || !offset || *length > kMaxJournalSlice ||
      *offset > std::numeric_limits<std::uint64_t>::max() - *length) {
    return std::nullopt;
  }
  if (!dir_tried_) {
    dir_tried_ = true;
    if (auto dir = folder_->get(agent_dir_, false)) dir_ = std::move(*dir);
  }
  if (!dir_) return std::nullopt;
  // The journal the folder names now, looked at for every slice: one that
  // was removed or replaced since it was opened is not read through the
  // descriptor still held; one that is a link is left to the checked read.
  std::string const name(name_value->get_string());
  struct stat at {};
  if (::fstatat(dir_->fd.get(), name.c_str(), &at, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(at.st_mode)) {
    return std::nullopt;
  }
  if (!fd_ || name != name_ || at.st_dev != device_ || at.st_ino != inode_) {
    fd_.reset(::openat(dir_->fd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat opened {};
    if (!fd_ || ::fstat(fd_.get(), &opened) != 0 || opened.st_dev != at.st_dev || opened.st_ino != at.st_ino) {
      fd_.reset();
      return std::nullopt;
    }
    name_ = name;
    device_ = at.st_dev;
    inode_ = at.st_ino;
  }
  if (*offset + *length > static_cast<std::uint64_t>(at.st_size)) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(*length), '\0');
  if (read_journal_slice(fd_.get(), bytes, *offset) != 0 || !slice_matches_digest(*object, bytes)) return std::nullopt;
  auto parsed = parse_json(bytes);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

Result<bj::value> read_journal_ref(stdfs::path const& agent_dir, bj::value const& ref) {
  auto const* object = ref.if_object();
  auto const* name_value = object == nullptr ? nullptr : object->if_contains("_journal");
  if (name_value == nullptr || !name_value->is_string() || !is_hex64(name_value->get_string())) {
    return code_error(codes::kInvalidJournal, "\"_journal\" is not 64 hex digits");
  }
  std::string const name(name_value->get_string());
  auto dir = contained_folder(agent_dir, "journals", codes::kJournalPathEscape);
  if (!dir) return fail(std::move(dir.error()));
  auto file = pfs::canonical(*dir / name);
  if (!file) return fail(std::move(file.error()));
  if (!lies_within(*file, *dir)) return code_error(codes::kJournalPathEscape, "journal resolves outside its folder");

  pfs::UniqueFd fd{::open(file->c_str(), O_RDONLY | O_CLOEXEC)};
  if (!fd) return fail(pfs::errno_error(errno, "open " + file->string()));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(pfs::errno_error(errno, "stat " + file->string()));
  auto const file_length = static_cast<std::uint64_t>(st.st_size);

  auto const length = as_unsigned(object->if_contains("length"));
  auto const offset = as_unsigned(object->if_contains("offset"));
  if (!length || !offset) return code_error(codes::kInvalidJournal, "\"length\" and \"offset\" must be unsigned integers");
  // Bounds first: nothing is allocated for a slice that cannot be right.
  if (*length > kMaxJournalSlice || *offset > std::numeric_limits<std::uint64_t>::max() - *length ||
      *offset + *length > file_length) {
    return code_error(codes::kJournalIntegrityFailed, "journal slice out of bounds");
  }

  std::string bytes(static_cast<std::size_t>(*length), '\0');
  if (int const err = read_journal_slice(fd.get(), bytes, *offset); err > 0) {
    return fail(pfs::errno_error(err, "read " + file->string()));
  } else if (err < 0) {
    return fail("io_error", 500, "read " + file->string() + ": short read");
  }
  if (!slice_matches_digest(*object, bytes)) {
    return code_error(codes::kJournalIntegrityFailed, "journal slice does not match its digest");
  }
  return parse_json(bytes);
}

}  // namespace agent::point
