#include "platform/sqlite/errors.hpp"

#include <sqlite3.h>

#include <array>
#include <string>

namespace platform::sqlite {

namespace {

struct CodeName {
  int code;
  std::string_view name;
};

// Extended codes the callers are likely to meet; any other extended code is
// written as its primary name with the extension number.
constexpr std::array kExtendedNames{
    CodeName{SQLITE_BUSY_RECOVERY, "SQLITE_BUSY_RECOVERY"},
    CodeName{SQLITE_BUSY_SNAPSHOT, "SQLITE_BUSY_SNAPSHOT"},
    CodeName{SQLITE_BUSY_TIMEOUT, "SQLITE_BUSY_TIMEOUT"},
    CodeName{SQLITE_CORRUPT_VTAB, "SQLITE_CORRUPT_VTAB"},
    CodeName{SQLITE_CORRUPT_SEQUENCE, "SQLITE_CORRUPT_SEQUENCE"},
    CodeName{SQLITE_CORRUPT_INDEX, "SQLITE_CORRUPT_INDEX"},
    CodeName{SQLITE_CONSTRAINT_CHECK, "SQLITE_CONSTRAINT_CHECK"},
    CodeName{SQLITE_CONSTRAINT_COMMITHOOK, "SQLITE_CONSTRAINT_COMMITHOOK"},
    CodeName{SQLITE_CONSTRAINT_FOREIGNKEY, "SQLITE_CONSTRAINT_FOREIGNKEY"},
    CodeName{SQLITE_CONSTRAINT_FUNCTION, "SQLITE_CONSTRAINT_FUNCTION"},
    CodeName{SQLITE_CONSTRAINT_NOTNULL, "SQLITE_CONSTRAINT_NOTNULL"},
    CodeName{SQLITE_CONSTRAINT_PRIMARYKEY, "SQLITE_CONSTRAINT_PRIMARYKEY"},
    CodeName{SQLITE_CONSTRAINT_TRIGGER, "SQLITE_CONSTRAINT_TRIGGER"},
    CodeName{SQLITE_CONSTRAINT_UNIQUE, "SQLITE_CONSTRAINT_UNIQUE"},
    CodeName{SQLITE_CONSTRAINT_VTAB, "SQLITE_CONSTRAINT_VTAB"},
    CodeName{SQLITE_CONSTRAINT_ROWID, "SQLITE_CONSTRAINT_ROWID"},
    CodeName{SQLITE_CONSTRAINT_PINNED, "SQLITE_CONSTRAINT_PINNED"},
    CodeName{SQLITE_CONSTRAINT_DATATYPE, "SQLITE_CONSTRAINT_DATATYPE"},
    CodeName{SQLITE_READONLY_DBMOVED, "SQLITE_READONLY_DBMOVED"},
    CodeName{SQLITE_CANTOPEN_ISDIR, "SQLITE_CANTOPEN_ISDIR"},
};

// Primary codes 0 to 28, indexed by value.
constexpr std::array<std::string_view, 29> kPrimaryNames{
    "SQLITE_OK",       "SQLITE_ERROR",    "SQLITE_INTERNAL", "SQLITE_PERM",       "SQLITE_ABORT",
    "SQLITE_BUSY",     "SQLITE_LOCKED",   "SQLITE_NOMEM",    "SQLITE_READONLY",   "SQLITE_INTERRUPT",
    "SQLITE_IOERR",    "SQLITE_CORRUPT",  "SQLITE_NOTFOUND", "SQLITE_FULL",       "SQLITE_CANTOPEN",
    "SQLITE_PROTOCOL", "SQLITE_EMPTY",    "SQLITE_SCHEMA",   "SQLITE_TOOBIG",     "SQLITE_CONSTRAINT",
    "SQLITE_MISMATCH", "SQLITE_MISUSE",   "SQLITE_NOLFS",    "SQLITE_AUTH",       "SQLITE_FORMAT",
    "SQLITE_RANGE",    "SQLITE_NOTADB",   "SQLITE_NOTICE",   "SQLITE_WARNING",
};

std::string_view code_for(int result_code) {
  switch (result_code & 0xff) {
    case SQLITE_BUSY: return codes::kBusy;
    case SQLITE_LOCKED: return codes::kLocked;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: return codes::kCorrupt;
    case SQLITE_CONSTRAINT: return codes::kConstraint;
    case SQLITE_CANTOPEN: return codes::kCantOpen;
    case SQLITE_READONLY: return codes::kReadOnly;
    case SQLITE_FULL: return codes::kFull;
    case SQLITE_IOERR: return codes::kIoErr;
    case SQLITE_TOOBIG: return codes::kTooBig;
    case SQLITE_INTERRUPT: return codes::kInterrupt;
    case SQLITE_RANGE: return codes::kRange;
    case SQLITE_MISUSE: return codes::kMisuse;
    default: return codes::kError;
  }
}

bool has_code(Error const& error, std::string_view code) { return error.code == code; }

}  // namespace

int library_version_number() { return sqlite3_libversion_number(); }

std::string_view library_version() { return sqlite3_libversion(); }

bool version_supported(int version_number) { return version_number >= kMinimumLibraryVersion; }

Result<void> check_library_version() {
  if (version_supported(library_version_number())) return {};
  return fail(layer_error(codes::kVersionTooOld,
                          "linked SQLite " + std::string(library_version()) + " is older than 3.43.0"));
}

std::string name_of_result_code(int result_code) {
  for (auto const& entry : kExtendedNames) {
    if (entry.code == result_code) return std::string(entry.name);
  }
  int const primary = result_code & 0xff;
  if (primary < 0 || static_cast<std::size_t>(primary) >= kPrimaryNames.size()) {
    return "SQLITE_" + std::to_string(result_code);
  }
  std::string name(kPrimaryNames[static_cast<std::size_t>(primary)]);
  if (primary != result_code) {
    // Appended piece by piece: GCC 12 at -O3 reports a false -Wrestrict
    // overlap for a literal plus a temporary string.
    name += '/';
    name += std::to_string(result_code >> 8);
  }
  return name;
}

Error result_code_error(int result_code, std::string_view message, std::string_view operation) {
  std::string details;
  details.reserve(operation.size() + message.size() + 40);
  details += operation;
  details += ": ";
  details += message.empty() ? std::string_view(sqlite3_errstr(result_code)) : message;
  details += " (";
  details += name_of_result_code(result_code);
  details += ')';
  return Error{std::string(code_for(result_code)), 500, std::move(details)};
}

Error layer_error(std::string_view code, std::string_view details) {
  return Error{std::string(code), 500, std::string(details)};
}

bool is_busy(Error const& error) { return has_code(error, codes::kBusy); }
bool is_constraint(Error const& error) { return has_code(error, codes::kConstraint); }
bool is_corrupt(Error const& error) { return has_code(error, codes::kCorrupt); }
bool is_no_row(Error const& error) { return has_code(error, codes::kNoRow); }

}  // namespace platform::sqlite
