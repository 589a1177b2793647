#include "agent/host/sessions/media_routes.hpp"

#include <sys/stat.h>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "agent/adapter/common/image_input.hpp"
#include "agent/host/common/handler_helpers.hpp"
#include "agent/host/common/routes.hpp"
#include "agent/point/records/runs.hpp"
#include "agent/point/records/sessions.hpp"
#include "agent/point/store/store_paths.hpp"
#include "platform/async_lock.hpp"
#include "platform/crypto.hpp"
#include "platform/fs.hpp"
#include "platform/startup.hpp"

namespace agent::host {

namespace net = platform::net;
namespace json = platform::json;
namespace asio = boost::asio;
namespace bj = boost::json;
using platform::Result;

Result<Upload> tag_invoke(json::decode_tag<Upload>, bj::value const& value) {
  Upload out;
  json::ObjectReader reader(value, "Upload");
  reader.required("filename", out.filename).required("base64", out.base64);
  return reader.finish(std::move(out));
}

Result<ReferenceUpload> tag_invoke(json::decode_tag<ReferenceUpload>, bj::value const& value) {
  ReferenceUpload out;
  json::ObjectReader reader(value, "ReferenceUpload");
  reader.required("kind", out.kind).required("path", out.path);
  return reader.finish(std::move(out));
}

Result<ImageQuery> tag_invoke(net::query_tag<ImageQuery>, net::QueryReader& reader) {
  ImageQuery query;
  reader.required("path", query.path);
  return reader.finish(std::move(query));
}

namespace {

//! The code a store failure is answered with; the cause goes to the notice.
constexpr std::string_view kStorageFailure = "point_storage_error";

std::unexpected<platform::Error> media_refusal(unsigned status, std::string_view code) {
  return platform::fail(std::string(code), status);
}

std::unexpected<platform::Error> storage_failure(platform::Error const& cause) {
  return platform::fail(std::string(kStorageFailure), 500, cause.code + ": " + cause.details);
}

//! The answer for a refusal of a media job.
net::Response media_answer(AgentHostState const& state, platform::Error const& error, std::string_view context) {
  if (error.code == kStorageFailure) {
    return point_storage_error_response(platform::Error{error.details, 500, {}}, context, state.notice);
  }
  return api_error(error.status, error.code);
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// ---- the workspace image ---------------------------------------------------

Result<bj::object> read_workspace_image(point::PointStore& store, std::string const& session_id,
                                        std::string const& requested) {
  auto session = point::load_session_record(store, session_id);
  if (!session) return storage_failure(session.error());
  std::error_code ec;
  auto const root = std::filesystem::canonical(session->cwd, ec);
  if (ec || session->cwd.empty()) return media_refusal(422, "image_root_unavailable");
  if (has_nul(requested)) return media_refusal(422, "image_not_found");
  // An absolute path replaces the root.
  auto const file = std::filesystem::canonical(root / std::filesystem::path(requested), ec);
  if (ec) return media_refusal(422, "image_not_found");
  if (!point::lies_within(file, root)) return media_refusal(422, "image_outside_workspace");
  // Opened beneath the root, so the file read is the file checked: a link
  // swapped in since cannot lead out. A FIFO or device is refused on the
  // open descriptor instead of holding a pool thread in a blocking open.
  auto const relative = file.lexically_relative(root).generic_string();
  auto opened = platform::fs::open_regular_beneath(root, relative == "." ? std::string() : relative);
  if (!opened) {
    if (opened.error().code == "path_outside_root") return media_refusal(422, "image_outside_workspace");
    if (platform::fs::is_not_regular_file(opened.error())) return media_refusal(422, "image_too_large");
    return media_refusal(422, "image_not_found");
  }
  if (static_cast<std::uint64_t>(opened->st.st_size) > adapter::kMaxImageInputBytes) {
    return media_refusal(422, "image_too_large");
  }
  // Bounded by the cap: a file that grew since is seen, never held whole.
  auto bytes = platform::fs::read_fd(opened->fd.get(), adapter::kMaxImageInputBytes);
  if (!bytes) {
    if (platform::fs::is_file_too_large(bytes.error())) return media_refusal(422, "image_too_large");
    return media_refusal(422, "image_read_failed");
  }
  auto const mime = adapter::sniff_image_mime(*bytes);
  if (mime.empty()) return media_refusal(422, "unsupported_image_type");
  bj::object answer;
  answer["mime"] = mime;
  answer["base64"] = platform::crypto::base64_encode(*bytes);
  return answer;
}

asio::awaitable<net::Response> session_image(std::shared_ptr<AgentHostState const> state, platform::BlockingPool* pool,
                                             net::Request& request) {
  std::string id(request.path_param("id").value_or(""));
  auto query = net::query<ImageQuery>(request);
  if (!query) co_return net::rejection(query.error());
  auto store = state->store;
  if (!store) co_return api_error(500, kStorageFailure);
  std::function<Result<bj::object>()> job = [store, id = std::move(id), path = std::move(query->path)] {
    return read_workspace_image(*store, id, path);
  };
  auto answer = co_await pool->run(std::move(job));
  if (!answer) co_return media_answer(*state, answer.error(), "session_image");
  co_return net::json_response(200, *answer);
}

// ---- the image upload -------------------------------------------------------

//! What the request's body will hold at most: its declared length, or the
//! route's limit when it declares none; nothing when the declared length is
//! over the limit (the body read refuses that from the length alone).
std::optional<std::size_t> upload_body_share(net::Request const& request) {
  auto const declared = request.headers().find("content-length");
  if (!declared) return request.body_limit();
  std::uint64_t length = 0;
  auto const [end, error] = std::from_chars(declared->data(), declared->data() + declared->size(), length);
  if (error != std::errc() || end != declared->data() + declared->size()) return request.body_limit();
  if (length > request.body_limit()) return std::nullopt;
  return static_cast<std::size_t>(length);
}

struct CheckedImage {
  std::string bytes;
  std::string mime;
};

//! The checks before the store, in their order: the session, the encoding,
//! the size, then the image itself.
Result<CheckedImage> check_upload(point::PointStore& store, std::string const& session_id, std::string const& text) {
  if (auto session = point::load_session_record(store, session_id); !session) return storage_failure(session.error());
  auto bytes = platform::crypto::base64_decode(text, platform::crypto::kBase64);
  if (!bytes) return media_refusal(400, "invalid_image_encoding");
  if (bytes->size() > point::kAttachmentByteLimit) return media_refusal(413, "image_too_large");
  auto image = adapter::validate_image(*bytes);
  if (!image) return media_refusal(422, image.error().code);
  return CheckedImage{std::move(*bytes), std::string(image->mime)};
}

bj::object descriptor(point::StoredAttachment const& stored) {
  bj::object out;
  out["filename"] = stored.filename;
  out["id"] = stored.id;
  out["mime"] = stored.mime;
  out["size_bytes"] = stored.size_bytes;
  return out;
}

asio::awaitable<net::Response> upload_attachment(std::shared_ptr<AgentHostState const> state,
                                                 platform::BlockingPool* pool,
                                                 std::shared_ptr<platform::AsyncSemaphore> budget,
                                                 net::Request& request) {
  std::string id(request.path_param("id").value_or(""));
  // Taken before the body is read and held until the answer: the body, its
  // parsed copy and the decoded image all live within this call. An empty
  // body takes nothing.
  auto const share = upload_body_share(request);
  std::optional<platform::AsyncSemaphore::Permits> permit;
  if (share && *share > 0) {
    // A share over the whole budget is refused; kept in range for the count.
    permit = budget->try_acquire(static_cast<std::uint32_t>(std::min(*share, kUploadBodyBudget + 1)));
    if (!permit) co_return api_error(429, "resource_busy");
  }
  auto body = co_await read_json_body<Upload>(request);
  if (!body) co_return net::rejection(body.error());
  auto store = state->store;
  if (!store) co_return api_error(500, kStorageFailure);

  std::function<Result<CheckedImage>()> check = [store, id, text = std::move(body->base64)] {
    return check_upload(*store, id, text);
  };
  std::optional<Result<CheckedImage>> checked;
  try {
    checked.emplace(co_await pool->run(std::move(check)));
  } catch (std::exception const&) {
    // The check ended without a result.
    co_return api_error(500, "image_validation_failed");
  }
  if (!*checked) co_return media_answer(*state, checked->error(), "upload_attachment");

  std::function<Result<point::StoredAttachment>()> write = [store, id, filename = std::move(body->filename),
                                                            image = std::move(**checked)] {
    return point::store_attachment(*store, id, image.bytes, filename, image.mime);
  };
  auto stored = co_await pool->run(std::move(write));
  if (!stored) co_return point_storage_error_response(stored.error(), "upload_attachment", state->notice);
  co_return net::json_response(200, descriptor(*stored));
}

// ---- references -------------------------------------------------------------

Result<bj::object> create_reference(point::PointStore& store, std::string const& session_id,
                                    ReferenceUpload const& upload) {
  if (auto session = point::load_session_record(store, session_id); !session) return storage_failure(session.error());
  if ((upload.kind != "file" && upload.kind != "directory") || upload.path.empty() ||
      upload.path.size() > kReferencePathLimit || upload.path.front() != '/') {
    return media_refusal(400, "invalid_reference");
  }
  // A path that is not UTF-8 cannot be written into the document as it is.
  if (!platform::startup::is_valid_utf8(upload.path) || has_nul(upload.path)) {
    return media_refusal(400, "reference_unavailable");
  }
  std::error_code ec;
  auto const canonical = std::filesystem::canonical(upload.path, ec);
  if (ec) return media_refusal(400, "reference_unavailable");
  // A link can lead to a name that is not UTF-8 either; the resolved path is
  // the one stored.
  if (!platform::startup::is_valid_utf8(canonical.native())) return media_refusal(400, "reference_unavailable");
  auto const status = std::filesystem::status(canonical, ec);
  if (ec) return media_refusal(400, "reference_unavailable");
  bool const fits = upload.kind == "directory" ? std::filesystem::is_directory(status)
                                               : std::filesystem::is_regular_file(status);
  if (!fits) return media_refusal(400, "reference_kind_mismatch");

  bj::object document;
  document["kind"] = upload.kind;
  document["path"] = canonical.string();
  auto const text = bj::serialize(document);
  auto stored = point::store_attachment(store, session_id, text, canonical.filename().string(), kReferenceMime);
  if (!stored) return storage_failure(stored.error());
  auto answer = descriptor(*stored);
  answer["reference"] = std::move(document);
  return answer;
}

asio::awaitable<net::Response> add_reference(std::shared_ptr<AgentHostState const> state, platform::BlockingPool* pool,
                                             net::Request& request) {
  std::string id(request.path_param("id").value_or(""));
  auto body = co_await read_json_body<ReferenceUpload>(request);
  if (!body) co_return net::rejection(body.error());
  auto store = state->store;
  if (!store) co_return api_error(500, kStorageFailure);
  std::function<Result<bj::object>()> job = [store, id = std::move(id), upload = std::move(*body)] {
    return create_reference(*store, id, upload);
  };
  auto answer = co_await pool->run(std::move(job));
  if (!answer) co_return media_answer(*state, answer.error(), "add_reference");
  co_return net::sorted_json_response(200, *answer);
}

// ---- the download -----------------------------------------------------------

Result<bj::object> download_attachment(point::PointStore& store, std::string const& session_id,
                                       std::string const& attachment_id) {
  auto loaded = point::load_attachment(store, session_id, attachment_id);
  if (!loaded) return media_refusal(404, "attachment_unavailable");
  bj::object answer = std::move(loaded->description);
  auto const* mime = answer["mime"].if_string();
  if (mime != nullptr && *mime == kReferenceMime) {
    std::error_code ec;
    auto document = bj::parse(loaded->bytes, ec);
    if (ec) return media_refusal(404, "attachment_unavailable");
    answer["reference"] = std::move(document);
  } else {
    answer["base64"] = platform::crypto::base64_encode(loaded->bytes);
  }
  return answer;
}

asio::awaitable<net::Response> get_attachment(std::shared_ptr<AgentHostState const> state,
                                              platform::BlockingPool* pool, net::Request& request) {
  std::string id(request.path_param("id").value_or(""));
  std::string attachment(request.path_param("attachment").value_or(""));
  auto store = state->store;
  if (!store) co_return api_error(404, "attachment_unavailable");
  std::function<Result<bj::object>()> job = [store, id = std::move(id), attachment = std::move(attachment)] {
    return download_attachment(*store, id, attachment);
  };
  auto answer = co_await pool->run(std::move(job));
  if (!answer) co_return api_error(404, "attachment_unavailable");
  co_return net::sorted_json_response(200, *answer);
}

}  // namespace

net::Handler session_image_handler(std::shared_ptr<AgentHostState const> state, platform::BlockingPool& pool) {
  return [state = std::move(state), pool = &pool](net::Request& request) {
    return session_image(state, pool, request);
  };
}

net::Handler upload_attachment_handler(std::shared_ptr<AgentHostState const> state, platform::BlockingPool& pool) {
  // One permit per body byte; the budget fits the semaphore's count.
  static_assert(kUploadBodyBudget <= platform::AsyncSemaphore::kDefaultPermits);
  auto budget = std::make_shared<platform::AsyncSemaphore>(static_cast<std::uint32_t>(kUploadBodyBudget));
  return [state = std::move(state), pool = &pool, budget = std::move(budget)](net::Request& request) {
    return upload_attachment(state, pool, budget, request);
  };
}

net::Handler add_reference_handler(std::shared_ptr<AgentHostState const> state, platform::BlockingPool& pool) {
  return [state = std::move(state), pool = &pool](net::Request& request) {
    return add_reference(state, pool, request);
  };
}

net::Handler get_attachment_handler(std::shared_ptr<AgentHostState const> state, platform::BlockingPool& pool) {
  return [state = std::move(state), pool = &pool](net::Request& request) {
    return get_attachment(state, pool, request);
  };
}

}  // namespace agent::host
