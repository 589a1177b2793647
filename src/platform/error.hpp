// Errors are values: an `Error` carries a machine code, the HTTP status it
// answers with at the edge, and optional human details. `Result<T>` is the
// return type of everything that can fail; exceptions never cross a library.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace platform {

struct Error {
  //! Machine-readable code: snake_case, or UPPER_SNAKE_CASE for device codes.
  std::string code;
  //! HTTP status the code answers with when it reaches a client.
  unsigned status = 500;
  //! Human-readable detail; never holds a secret.
  std::string details;

  friend bool operator==(Error const&, Error const&) = default;
};

template <class T>
using Result = std::expected<T, Error>;

//! Builds the failure side of any `Result`.
inline std::unexpected<Error> fail(std::string code, unsigned status = 500, std::string details = {}) {
  return std::unexpected(Error{std::move(code), status, std::move(details)});
}

inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

}  // namespace platform
