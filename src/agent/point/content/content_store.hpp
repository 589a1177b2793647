// The files beside the store database that keep bulky JSON out of its rows:
// immutable content objects under `contents/`, each named by the SHA-256 of
// its compact bytes, and one append-only journal per run under `journals/`,
// one compact JSON line per recorded event payload. A row that gave its value
// away keeps a `ContentRef` object or a `JournalRef` text in its place.
//
// Both are checked on the way back in: the reference must have its form, the
// file must resolve inside its own folder of the agent folder, and its bytes
// must have the recorded digest. Limits on what is read back: a journal slice
// is at most `kMaxJournalSlice` bytes, checked before any buffer is taken; a
// content object is read whole, up to `kMaxContentObjectBytes`, the same
// bound its writer keeps. JSON read back goes through the strict parser (depth 128).
//
// Blocking file work; runs on a store or blocking-work thread. Nothing here
// takes a lock: the callers append one run's payloads one after another.
#pragma once

#include <sys/types.h>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>
#include <string>
#include <string_view>

#include "agent/point/store/journal_folder.hpp"
#include "agent/protocol/limits.hpp"
#include "platform/error.hpp"
#include "platform/sqlite/database.hpp"

namespace agent::point {

class JournalFolder;

namespace codes {
//! A store folder (or the "contents" folder of a resolve) lies outside the agent folder.
inline constexpr std::string_view kContentPathEscape = "content_path_escape";
//! A content object's bytes do not hash to its name.
inline constexpr std::string_view kContentIntegrityFailed = "content_integrity_failed";
//! A value whose compact bytes pass `kMaxContentObjectBytes`: not stored.
inline constexpr std::string_view kContentObjectTooLarge = "content_object_too_large";
//! "_content_ref" is a string but not 64 hexadecimal digits.
inline constexpr std::string_view kInvalidContentRef = "invalid_content_ref";
//! The journal is a link, or resolves outside the journals folder.
inline constexpr std::string_view kJournalPathEscape = "journal_path_escape";
//! A `JournalRef` of the wrong form.
inline constexpr std::string_view kInvalidJournal = "invalid_journal";
//! A journal slice out of bounds, too large, or with another digest.
inline constexpr std::string_view kJournalIntegrityFailed = "journal_integrity_failed";
}  // namespace codes

//! Largest journal slice `read_journal_ref` reads (64 MiB).
inline constexpr std::uint64_t kMaxJournalSlice = 67108864;
//! Scalar values of "text" kept as a `ContentRef` preview.
inline constexpr std::size_t kContentPreviewScalars = 160;

//! Milliseconds since the Unix epoch on the system clock.
std::int64_t wall_clock_millis();

//! Creates `<agent_dir>/<name>` with missing parents (0777 less the umask)
//! and returns its canonical path; `codes::kContentPathEscape` when that does
//! not lie, component by component, inside the canonical agent folder.
platform::Result<std::filesystem::path> ensure_store_subdirectory(std::filesystem::path const& agent_dir,
                                                                  std::string_view name);

//! A JSON value is a content reference when its "_content_ref" is a string.
bool is_content_ref(boost::json::value const& value);
//! A stored value that must never be stored again: "_content_ref" present and not null.
bool holds_content_ref(boost::json::value const& value);

//! The reference blocks of a value's "blocks": attachments and tool
//! references unchanged, resources with "text" null, unknown blocks only when
//! their metadata names a tool reference; everything else dropped.
boost::json::array reference_blocks(boost::json::value const& value);

//! Stores `value` as a content object (written once, synced, renamed into
//! place, folder synced; an existing object is read and checked instead) and
//! records its `content_objects` row on `db` (inside the caller's transaction
//! when it holds one; the file stays whatever the transaction does). Returns
//! the `ContentRef`. Errors: `codes::kContentObjectTooLarge` (nothing
//! written), `codes::kContentPathEscape`, `codes::kContentIntegrityFailed`,
//! the file layer's and SQLite's errors.
platform::Result<boost::json::object> put_content_object(std::filesystem::path const& agent_dir,
                                                         platform::sqlite::Database& db,
                                                         boost::json::value const& value,
                                                         std::int64_t now_ms = wall_clock_millis());

//! Copies of one frame's text that a stored message can hold: its "text",
//! the text of its one part, and its content blocks. None is longer than the
//! frame: the writer escapes no character the frame did not have to.
inline constexpr std::size_t kFrameCopiesPerMessage = 3;
//! Room for the members around them and what normalising adds (rendered
//! diffs: at most 32 items of 300000 bytes).
inline constexpr std::size_t kContentObjectSlackBytes = 16777216;
//! Largest content object `resolve_content_ref` reads and `put_content_object`
//! writes (160 MiB): the largest message one accepted frame can make. A
//! message grown past it over many frames stays in its row.
inline constexpr std::size_t kMaxContentObjectBytes =
    kFrameCopiesPerMessage * protocol::kMaxJsonFrameBytes + kContentObjectSlackBytes;

//! The stored value of a content reference, or `value` itself when it is
//! none; either after `normalize_file_change_diffs`. A file over
//! `kMaxContentObjectBytes` is the file layer's "file_too_large". Errors:
//! `codes::kInvalidContentRef`, `codes::kContentPathEscape`,
//! `codes::kContentIntegrityFailed`, the file layer's and the JSON errors.
platform::Result<boost::json::value> resolve_content_ref(std::filesystem::path const& agent_dir,
                                                         boost::json::value value);

//! Appends `value`'s compact JSON and a line feed to the run's journal,
//! `journals/<sha256_hex(run_id)>`, and syncs the file before it returns
//! (and the folder after the append that created the file). Returns the
//! `JournalRef` text. Errors: `codes::kJournalPathEscape` (the journal is a
//! link), `codes::kContentPathEscape` (the folder escapes), the file layer's.
platform::Result<std::string> append_journal(std::filesystem::path const& agent_dir, std::string_view run_id,
                                             boost::json::value const& value);

//! Appends each of `lines` (compact JSON texts without line feed) and a line
//! feed to the run's journal in one write, then syncs the file once (and the
//! folder after the append that created the file); gives one `JournalRef`
//! text per line, in order. References start at the file's length as found,
//! so bytes left by a writer that died stay unreferenced. Concurrent appends
//! to one journal take turns (a lock on the file); the caller needs no other
//! lock. `sync` false skips both syncs: for measurements only. Errors as
//! `append_journal`.
platform::Result<std::vector<std::string>> append_journal_lines(std::filesystem::path const& agent_dir,
                                                                std::string_view run_id,
                                                                std::span<std::string const> lines, bool sync = true);
//! The same, with the store's journals folder resolved once and held open
//! in `folder` (resolved again, once, when it was removed meanwhile).
platform::Result<std::vector<std::string>> append_journal_lines(JournalFolder& folder,
                                                                std::filesystem::path const& agent_dir,
                                                                std::string_view run_id,
                                                                std::span<std::string const> lines, bool sync = true);

//! An event payload written to `artifacts/<session>/<run>/<id>.json`.
struct PayloadArtifact {
  std::string id;
  std::string relative_path;
  std::int64_t size_bytes = 0;
  std::string sha256;
};

//! Writes `payload` as a new artifact file of the run: both ids must parse
//! as UUIDs; the folder is created, must resolve inside the agent folder
//! (else `codes::kArtifactPathEscape`), the bytes go to `<id>.tmp` (created
//! exclusively, 0666 less the umask), are synced, renamed to `<id>.json`,
//! and the folder is synced. `sync` false skips both syncs (measurements
//! only). Errors: the UUID parser's, the code above, the file layer's.
platform::Result<PayloadArtifact> write_payload_artifact(std::filesystem::path const& agent_dir,
                                                         std::string_view session_id, std::string_view run_id,
                                                         std::string_view payload, bool sync = true);

//! The value a `JournalRef` points at. Errors: `codes::kInvalidJournal`,
//! `codes::kJournalPathEscape`, `codes::kJournalIntegrityFailed`, the file
//! layer's and the JSON errors.
platform::Result<boost::json::value> read_journal_ref(std::filesystem::path const& agent_dir,
                                                      boost::json::value const& ref);

//! Journal slices read one after another, as a page of events reads them:
//! the store's held journals folder looked up once and each journal opened
//! once (and looked at, one call, for every slice), where `read_journal_ref`
//! resolves and checks three paths and opens the journal for every slice. A
//! slice it cannot read so (a journal that is missing, a link or short, a
//! digest that does not match, a reference that does not read) goes to
//! `read_journal_ref`, so answers and errors stay the same. For one thread,
//! for the span of one page.
class JournalSliceReader {
 public:
  JournalSliceReader(JournalFolder& folder, std::filesystem::path agent_dir);
  JournalSliceReader(JournalSliceReader const&) = delete;
  JournalSliceReader& operator=(JournalSliceReader const&) = delete;
  platform::Result<boost::json::value> read(boost::json::value const& ref);

 private:
  std::optional<boost::json::value> try_read(boost::json::value const& ref);
  JournalFolder* folder_;
  std::filesystem::path agent_dir_;
  bool dir_tried_ = false;
  std::shared_ptr<JournalFolder::Open const> dir_;
  std::string name_;
  platform::fs::UniqueFd fd_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

//! Full syncs done by this module since the process started, and the time
//! spent in them; for measurements only.
struct SyncTally {
  std::uint64_t count = 0;
  std::uint64_t nanoseconds = 0;
};
SyncTally store_sync_tally();

}  // namespace agent::point
