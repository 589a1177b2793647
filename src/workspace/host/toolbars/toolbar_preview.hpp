// The toolbar's preview: the project fingerprint that tells whether the
// project changed since the last preview, the deep link that opens the
// preview version in the phone app with its QR code, and the preview job
// itself (fingerprint, rebuild and upload when changed, link and QR code).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "workspace/core/cancellation.hpp"
#include "workspace/core/toolbars.hpp"
#include "workspace/host/toolbars/toolbar_jobs.hpp"

namespace workspace::host {

inline constexpr std::chrono::seconds kFingerprintLimit{120};
inline constexpr std::size_t kFingerprintChunk = 64 * 1024;

//! The digest of the project's files below `canonical_root` (which must
//! still canonicalise to itself): for each regular file in path-component
//! order, its path's length (u64 big-endian), its path, its size (u64
//! big-endian) and its bytes; "node_modules", ".git", ".buildHash" and
//! ".zoltQuzIde" are left out with everything below them. An error code
//! instead ("root_unavailable", "root_changed", "hash_walk_failed",
//! "hash_stat_failed", "symlink_present", "path_invalid", "hash_read_failed",
//! "cancelled"). Blocking; `stop` is read before each entry, file and chunk.
std::expected<std::string, std::string> compute_toolbar_fingerprint(std::string const& canonical_root,
                                                                    std::atomic<bool> const& stop);

//! The fingerprint of the job's project on the pool, registered under the
//! scope key in `record` while it runs (a runtime's release stops it
//! there); 120 seconds at most ("hash_timeout"). None when the job was
//! cancelled meanwhile.
struct FingerprintOutcome {
  std::expected<std::string, std::string> digest;
  bool cancelled = false;
};
boost::asio::awaitable<FingerprintOutcome> fingerprint_project(ToolbarJobRun const& run,
                                                               std::shared_ptr<core::Toolbars> record,
                                                               std::string scope_key);

//! What the deep link is made of.
struct PreviewLinkInputs {
  //! getInfo's "type" and "projectId" (empty when absent or not a text).
  std::string type;
  std::optional<std::string> mini_app_id;
  //! getCompilationMode's "page" and "params".
  std::string page;
  std::string params;
  //! project.zolt.json's "compileType".
  std::string compile_type;
  //! The runtime's project id, when getInfo names none.
  std::string project_id;
};

//! The deep link of a preview.
std::string preview_link(PreviewLinkInputs const& inputs);

//! Asks Main for the project's info and compilation mode, reads the
//! project's configuration, makes the link and its QR code, and tells the
//! toolbar 100% "完成": {"qrCode","qrcodeBase64"}.
boost::asio::awaitable<ApiResult<boost::json::value>> make_preview_code(ToolbarJobRun const& run);

//! The preview job body.
boost::asio::awaitable<ApiResult<boost::json::value>> run_preview(ToolbarJobRun run);

}  // namespace workspace::host
