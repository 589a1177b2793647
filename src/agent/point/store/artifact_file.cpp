#include "agent/point/store/artifact_file.hpp"

#include "agent/point/store/store_paths.hpp"
#include "platform/crypto.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"

namespace agent::point {

namespace pfs = platform::fs;
using platform::fail;
using platform::Result;

Result<boost::json::value> load_artifact_file(std::filesystem::path const& agent_dir, std::string_view relative_path,
                                              std::string_view sha256, std::int64_t size_bytes) {
  auto file = pfs::canonical(agent_dir / relative_path);
  if (!file) {
    if (platform::fs::is_not_found(file.error())) return fail(std::string(codes::kArtifactMissing), 404, file.error().details);
    return fail(std::move(file.error()));
  }
  auto folder = pfs::canonical(agent_dir / "artifacts");
  if (!folder) return fail(std::move(folder.error()));
  if (!lies_within(*file, *folder)) {
    return fail(std::string(codes::kArtifactPathEscape), 500, "artifact resolves outside its folder");
  }
  if (size_bytes < 0) return fail(std::string(codes::kArtifactIntegrityFailed), 500, "negative recorded size");
  auto const limit = static_cast<std::size_t>(size_bytes);
  auto bytes = pfs::read_file(*file, limit);
  if (!bytes) {
    if (platform::fs::is_not_found(bytes.error())) return fail(std::string(codes::kArtifactMissing), 404, bytes.error().details);
    if (platform::fs::is_file_too_large(bytes.error())) {
      return fail(std::string(codes::kArtifactIntegrityFailed), 500, "artifact is longer than recorded");
    }
    return fail(std::move(bytes.error()));
  }
  if (bytes->size() != limit || platform::crypto::sha256_hex(*bytes) != sha256) {
    return fail(std::string(codes::kArtifactIntegrityFailed), 500, "artifact does not match its row");
  }
  auto parsed = platform::json::parse(*bytes);
  if (!parsed) return fail(platform::json::to_error(parsed.error()));
  return std::move(*parsed);
}

}  // namespace agent::point
