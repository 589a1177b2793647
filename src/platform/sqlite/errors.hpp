// Errors of the SQLite layer as `platform::Error` values, the predicates that
// sort them at the call site, and the run-time check of the linked library.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace platform::sqlite {

//! Oldest library release the layer accepts: FTS5 `contentless_delete`, which
//! the history index needs, arrived in 3.43.0.
inline constexpr int kMinimumLibraryVersion = 3043000;

//! Version of the linked library as a number (3.50.4 is 3050004).
int library_version_number();
//! Version of the linked library as text ("3.50.4").
std::string_view library_version();
//! Whether a library of this version number is new enough for the layer.
bool version_supported(int version_number);
//! Fails with "sqlite_version_too_old" when the linked library is older than
//! `kMinimumLibraryVersion`. `Database::open` calls it before anything else.
Result<void> check_library_version();

//! Error codes. The code follows SQLite's primary result code; the extended
//! code (for instance SQLITE_CONSTRAINT_UNIQUE) and SQLite's message are in
//! `details`. All answer with status 500.
namespace codes {
inline constexpr std::string_view kError = "sqlite_error";
inline constexpr std::string_view kBusy = "sqlite_busy";
inline constexpr std::string_view kLocked = "sqlite_locked";
//! Also a file that is not a database at all.
inline constexpr std::string_view kCorrupt = "sqlite_corrupt";
inline constexpr std::string_view kConstraint = "sqlite_constraint";
inline constexpr std::string_view kCantOpen = "sqlite_cantopen";
inline constexpr std::string_view kReadOnly = "sqlite_readonly";
inline constexpr std::string_view kFull = "sqlite_full";
inline constexpr std::string_view kIoErr = "sqlite_ioerr";
inline constexpr std::string_view kTooBig = "sqlite_toobig";
inline constexpr std::string_view kInterrupt = "sqlite_interrupt";
//! A parameter index or name that the statement does not have.
inline constexpr std::string_view kRange = "sqlite_range";
//! The layer was used wrongly: empty SQL, several statements given to
//! `prepare`, a closed connection, a value that does not fit.
inline constexpr std::string_view kMisuse = "sqlite_misuse";
//! A query that must yield a row yielded none.
inline constexpr std::string_view kNoRow = "sqlite_no_row";
inline constexpr std::string_view kVersionTooOld = "sqlite_version_too_old";
}  // namespace codes

//! Builds the error for an SQLite result code (primary or extended), with
//! SQLite's message and the operation that failed ("prepare", "step", ...).
Error result_code_error(int result_code, std::string_view message, std::string_view operation);

//! Builds an error of the layer itself (one of `codes`) with a detail text.
Error layer_error(std::string_view code, std::string_view details);

//! Name of an SQLite result code as its C macro spells it
//! ("SQLITE_CONSTRAINT_UNIQUE"), or "SQLITE_<number>" for an unknown one.
std::string name_of_result_code(int result_code);

bool is_busy(Error const& error);
bool is_constraint(Error const& error);
bool is_corrupt(Error const& error);
bool is_no_row(Error const& error);

}  // namespace platform::sqlite
