// Loading an artifact file back with its checks: the file must resolve
// inside the `artifacts` folder of the agent folder, have the recorded length
// and SHA-256, and parse as JSON. Shared by the start-up artifact check and
// the raw-payload loader, so both judge a file alike. Blocking.
//
// Limits: at most `size_bytes` + 1 bytes are read; a longer file fails the
// length check without being read whole. JSON goes through the strict parser.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "platform/error.hpp"

namespace agent::point {

namespace codes {
//! The file (or a folder on its way) does not exist.
inline constexpr std::string_view kArtifactMissing = "artifact_missing";
//! The file resolves outside the artifacts folder.
inline constexpr std::string_view kArtifactPathEscape = "artifact_path_escape";
//! Length or digest differ from the row's.
inline constexpr std::string_view kArtifactIntegrityFailed = "artifact_integrity_failed";
}  // namespace codes

//! `<agent_dir>/<relative_path>` checked against `size_bytes` and `sha256`
//! and parsed. Errors: the three codes above, the file layer's (I/O) and the
//! JSON errors.
platform::Result<boost::json::value> load_artifact_file(std::filesystem::path const& agent_dir,
                                                        std::string_view relative_path, std::string_view sha256,
                                                        std::int64_t size_bytes);

}  // namespace agent::point
