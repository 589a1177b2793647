// Session media: an image read from the session's folder, image uploads,
// references to files and folders of the machine, and the download of a
// stored attachment. File work and the store run on the blocking pool; the
// attachment files themselves are written only by the store
// (`point::store_attachment`).
#pragma once

#include <memory>
#include <string>

#include "agent/host/common/state.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"
#include "platform/net/extract.hpp"
#include "platform/net/router.hpp"

namespace agent::host {

//! The MIME type under which a reference document is stored.
inline constexpr std::string_view kReferenceMime = "application/vnd.ide.reference+json";
//! Longest reference path in bytes.
inline constexpr std::size_t kReferencePathLimit = 8192;

//! Body of POST /api/sessions/{id}/attachments.
struct Upload {
  std::string filename;
  //! Standard base64 with padding.
  std::string base64;
};

//! Body of POST /api/sessions/{id}/references.
struct ReferenceUpload {
  //! "file" or "directory".
  std::string kind;
  //! Absolute.
  std::string path;
};

//! The image route's query: "path" required, other keys ignored.
struct ImageQuery {
  std::string path;
};

platform::Result<Upload> tag_invoke(platform::json::decode_tag<Upload>, boost::json::value const& value);
platform::Result<ReferenceUpload> tag_invoke(platform::json::decode_tag<ReferenceUpload>,
                                             boost::json::value const& value);
platform::Result<ImageQuery> tag_invoke(platform::net::query_tag<ImageQuery>, platform::net::QueryReader& reader);

//! GET /api/sessions/{id}/image: 200 {"mime","base64"}; 500
//! "point_storage_error"; 422 "image_root_unavailable", "image_not_found",
//! "image_outside_workspace", "image_too_large", "image_read_failed",
//! "unsupported_image_type". The file is opened beneath the canonical
//! session folder, so a link swapped in after the checks cannot lead out.
platform::net::Handler session_image_handler(std::shared_ptr<AgentHostState const> state, platform::BlockingPool& pool);

//! Most request-body bytes that the uploads in flight may hold together. A
//! valid upload needs about 11.2 MB of base64, but the route reads bodies of
//! up to 64 MiB: without a bound, memory grows with the number of uploads
//! sent at once.
inline constexpr std::size_t kUploadBodyBudget = 100663296;

//! POST /api/sessions/{id}/attachments: 200 {filename,id,mime,size_bytes};
//! 500 "point_storage_error"; 400 "invalid_image_encoding"; 413
//! "image_too_large"; 422 the validator's code; 500 "image_validation_failed".
//! Before its body is read, an upload takes its declared length (the route's
//! body limit when none is declared) from `kUploadBodyBudget`, shared by the
//! uploads of this handler; when that does not fit it is answered 429
//! "resource_busy" at once and nothing is read or stored.
platform::net::Handler upload_attachment_handler(std::shared_ptr<AgentHostState const> state,
                                                 platform::BlockingPool& pool);

//! POST /api/sessions/{id}/references: 200 the descriptor with "reference";
//! 500 "point_storage_error"; 400 "invalid_reference",
//! "reference_unavailable" (also a path that is not UTF-8),
//! "reference_kind_mismatch".
platform::net::Handler add_reference_handler(std::shared_ptr<AgentHostState const> state, platform::BlockingPool& pool);

//! GET /api/sessions/{id}/attachments/{attachment}: 200 {filename,id,mime}
//! with "base64" or "reference"; 404 "attachment_unavailable" for every
//! failure.
platform::net::Handler get_attachment_handler(std::shared_ptr<AgentHostState const> state,
                                              platform::BlockingPool& pool);

}  // namespace agent::host
