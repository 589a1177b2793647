#include "workspace/host/compiler_routes/compiler_log_route.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "platform/net/extract.hpp"
#include "platform/utf8.hpp"
#include "workspace/core/registry.hpp"
#include "workspace/host/common/route_answers.hpp"
#include "workspace/host/common/host_core.hpp"

namespace workspace::host {

namespace asio = boost::asio;
namespace net = platform::net;
namespace json = boost::json;
using protocol::CompilerLogStatus;

namespace {

constexpr std::string_view kInvalidCursorCode = "invalid_cursor";
constexpr std::string_view kInvalidLimitCode = "invalid_limit_bytes";
constexpr std::string_view kCorruptCode = "compiler_log_corrupt";

platform::Error code_error(std::string_view code) { return core::core_error(code); }

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

//! The length a lead byte announces; 0 for a byte that cannot start a character.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

enum class Utf8Check { valid, incomplete_at_end, invalid };

//! Checks `bytes` as UTF-8; with an incomplete last character, `valid_length`
//! is where it begins.
Utf8Check check_utf8(std::string_view bytes, std::size_t& valid_length) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto const decoded = platform::decode_utf8(bytes, i);
    if (decoded.code_point < 0) {
      // A well-begun character cut short by the end of what was read.
      bool const cut_short = i + decoded.length == bytes.size() &&
                             sequence_length(static_cast<unsigned char>(bytes[i])) > bytes.size() - i;
      if (!cut_short) return Utf8Check::invalid;
      valid_length = i;
      return Utf8Check::incomplete_at_end;
    }
    i += decoded.length;
  }
  valid_length = bytes.size();
  return Utf8Check::valid;
}

}  // namespace

platform::Result<CompilerLogCursor> tag_invoke(platform::json::decode_tag<CompilerLogCursor>, json::value const& value) {
  CompilerLogCursor out;
  platform::json::ObjectReader reader(value, "Cursor", platform::json::ObjectReader::Shape::object_or_array);
  reader.required("projectId", out.project_id).required("generation", out.generation).required("offset", out.offset);
  return reader.finish(std::move(out));
}

std::string encode_compiler_log_cursor(CompilerLogCursor const& cursor) {
  json::object object;
  object["projectId"] = cursor.project_id;
  object["generation"] = cursor.generation;
  object["offset"] = cursor.offset;
  return platform::crypto::base64_encode(json::serialize(object), platform::crypto::kBase64UrlNoPad);
}

platform::Result<CompilerLogCursor> decode_compiler_log_cursor(std::string_view text) {
  if (text.empty() || text.size() > kMaxCursorChars) return std::unexpected(code_error(kInvalidCursorCode));
  auto bytes = platform::crypto::base64_decode(text, platform::crypto::kBase64UrlNoPad);
  if (!bytes) return std::unexpected(code_error(kInvalidCursorCode));
  auto cursor = platform::json::decode_text<CompilerLogCursor>(*bytes);
  if (!cursor) return std::unexpected(code_error(kInvalidCursorCode));
  return std::move(*cursor);
}

void tag_invoke(json::value_from_tag, json::value& out, CompilerLogPage const& page) {
  json::object object;
  object["text"] = page.text;
  object["nextOffset"] = page.next_offset;
  object["hasMore"] = page.has_more;
  object["reset"] = page.reset;
  object["cursor"] = page.cursor;
  out = std::move(object);
}

namespace {

//! Opens `path` for reading as the new read handle.
platform::Result<std::shared_ptr<core::CompilerLogReader>> open_reader(std::filesystem::path const& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(code_error(core::kCompilerLogReadFailedCode));
  auto reader = std::make_shared<core::CompilerLogReader>();
  reader->fd.reset(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(code_error(core::kCompilerLogReadFailedCode));
  reader->device = st.st_dev;
  reader->inode = st.st_ino;
  return reader;
}

bool same_file(core::CompilerLogReader const* reader, struct stat const& st) {
  return reader != nullptr && reader->device == st.st_dev && reader->inode == st.st_ino;
}

//! Reads up to `length` bytes at `offset`; fewer when the file ends first.
platform::Result<std::string> read_at(int fd, std::uint64_t offset, std::size_t length) {
  std::string out(length, '\0');
  std::size_t got = 0;
  while (got < length) {
    auto n = ::pread(fd, out.data() + got, length - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(code_error(core::kCompilerLogReadFailedCode));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace

PageOutcome read_compiler_log_page(PageRead read) {
  PageOutcome outcome;
  outcome.status = read.status;
  outcome.reader = read.reader;
  auto failed = [&](std::string_view code) {
    outcome.page = std::unexpected(code_error(code));
    return std::move(outcome);
  };
  // 4. The path, by the data-root rules.
  auto path = core::compiler_log_path(read.data_root, read.project_id, false);
  if (!path) {
    // Whatever the handle was opened on is no longer the log.
    if (path.error().code == core::kCompilerLogOutsideRootCode) outcome.reader = nullptr;
    outcome.page = std::unexpected(path.error());
    return outcome;
  }
  // 6. Where to start.
  std::uint64_t start = read.after_offset;
  bool reset = false;
  if (read.cursor) {
    auto cursor = decode_compiler_log_cursor(*read.cursor);
    if (!cursor || cursor->project_id != read.project_id) return failed(kInvalidCursorCode);
    if (cursor->generation != read.generation) {
      start = 0;
      reset = true;
    } else {
      start = cursor->offset;
    }
  }
  // 7. The file as it is now.
  std::uint64_t size = 0;
  struct stat st {};
  if (::lstat(path->c_str(), &st) != 0) {
    int const err = errno;
    outcome.reader = nullptr;
    if (err != ENOENT) {
      outcome.status = CompilerLogStatus::unavailable;
      return failed(core::kCompilerLogUnavailableCode);
    }
    if (!read.started) return failed(core::kCompilerLogUnavailableCode);
    if (outcome.status != CompilerLogStatus::resetting) {
      outcome.status = CompilerLogStatus::unavailable;
      return failed(core::kCompilerLogUnavailableCode);
    }
  } else if (!S_ISREG(st.st_mode)) {
    outcome.reader = nullptr;
    return failed(core::kCompilerLogOutsideRootCode);
  } else {
    if (!same_file(outcome.reader.get(), st)) {
      auto opened = open_reader(*path);
      if (!opened) return failed(core::kCompilerLogReadFailedCode);
      outcome.reader = std::move(*opened);
    }
    size = static_cast<std::uint64_t>(st.st_size);
  }
  // 8.
  if (read.stale) size = 0;
  if (size > 0 && outcome.status == CompilerLogStatus::resetting) outcome.status = CompilerLogStatus::active;
  if (outcome.status == CompilerLogStatus::unavailable) return failed(core::kCompilerLogUnavailableCode);
  // 9-10.
  if (start > size) {
    start = 0;
    reset = true;
  }
  CompilerLogPage page;
  page.reset = reset;
  page.next_offset = start;
  if (start < size) {
    // 11. The read end is the length now; the runtime may have appended since.
    struct stat now {};
    if (::lstat(path->c_str(), &now) != 0) {
      return failed(errno == ENOENT ? core::kCompilerLogUnavailableCode : core::kCompilerLogReadFailedCode);
    }
    if (!S_ISREG(now.st_mode)) {
      outcome.reader = nullptr;
      return failed(core::kCompilerLogOutsideRootCode);
    }
    if (!same_file(outcome.reader.get(), now)) {
      auto opened = open_reader(*path);
      if (!opened) return failed(core::kCompilerLogReadFailedCode);
      outcome.reader = std::move(*opened);
    }
    int const fd = outcome.reader->fd.get();
    auto const read_end = static_cast<std::uint64_t>(now.st_size);
    std::uint64_t begin = start;
    for (int step = 0; step < 4 && begin < read_end; ++step) {
      auto byte = read_at(fd, begin, 1);
      if (!byte) {
        outcome.reader = nullptr;
        outcome.status = CompilerLogStatus::unavailable;
        return failed(core::kCompilerLogReadFailedCode);
      }
      if (byte->empty() || !is_continuation(static_cast<unsigned char>((*byte)[0]))) break;
      ++begin;
    }
    // 12. At most limit + 4 bytes, cut at the last character boundary.
    std::uint64_t const available = read_end > begin ? read_end - begin : 0;
    auto const wanted = static_cast<std::size_t>(std::min<std::uint64_t>(read.limit + 4, available));
    auto bytes = read_at(fd, begin, wanted);
    if (!bytes) {
      outcome.reader = nullptr;
      outcome.status = CompilerLogStatus::unavailable;
      return failed(core::kCompilerLogReadFailedCode);
    }
    std::size_t const n = bytes->size();
    std::size_t take = n;
    if (n > read.limit) {
      auto const limit = static_cast<std::size_t>(read.limit);
      std::size_t cut = limit;
      while (cut > 0 && is_continuation(static_cast<unsigned char>((*bytes)[cut]))) --cut;
      if (cut == 0) {
        // A single character longer than the limit is returned whole.
        cut = 1;
        while (cut < n && is_continuation(static_cast<unsigned char>((*bytes)[cut]))) ++cut;
      }
      take = cut;
    }
    bytes->resize(take);
    // 13.
    std::size_t valid_length = 0;
    auto const checked = check_utf8(*bytes, valid_length);
    if (checked == Utf8Check::invalid) return failed(kCorruptCode);
    bool const incomplete = checked == Utf8Check::incomplete_at_end;
    bytes->resize(valid_length);
    page.text = std::move(*bytes);
    page.next_offset = begin + page.text.size();
    bool const running =
        outcome.status == CompilerLogStatus::resetting || outcome.status == CompilerLogStatus::active;
    page.has_more = running && !incomplete && page.next_offset > start && page.next_offset < size;
  }
  // 14-15.
  page.cursor = encode_compiler_log_cursor({read.project_id, read.generation, page.next_offset});
  outcome.page = std::move(page);
  return outcome;
}

namespace {

//! Unknown and repeated keys are refused, unlike most queries.
struct CompilerLogQuery {
  std::optional<std::uint64_t> after_offset;
  std::optional<std::uint64_t> limit_bytes;
  std::optional<std::string> cursor;
};

platform::Result<CompilerLogQuery> tag_invoke(net::query_tag<CompilerLogQuery>, net::QueryReader& reader) {
  CompilerLogQuery out;
  reader.deny_unknown({"afterOffset", "limitBytes", "cursor"})
      .optional("afterOffset", out.after_offset)
      .optional("limitBytes", out.limit_bytes)
      .optional("cursor", out.cursor);
  return reader.finish(std::move(out));
}

net::Response code_answer(std::string_view code) {
  auto const error = protocol::error_for_code(code);
  return net::json_response(error.status, protocol::error_body(error));
}

//! The pool job: a named object, not a lambda in the `co_await` (g++ 12).
struct ReadPageJob {
  PageRead read;
  PageOutcome operator()() { return read_compiler_log_page(std::move(read)); }
};

asio::awaitable<net::Response> handle_compiler_log(std::shared_ptr<HostCore> host, platform::BlockingPool* pool,
                                                   net::Request& request) {
  std::string project_id(request.path_param("id").value_or(""));
  auto query = net::query<CompilerLogQuery>(request);
  if (!query) co_return net::rejection(query.error());
  CompilerLogPageQuery page_query{std::move(query->cursor), query->after_offset, query->limit_bytes};
  auto page = co_await compiler_log_page(std::move(host), *pool, std::move(project_id), std::move(page_query));
  if (!page) co_return code_answer(page.error().code);
  co_return net::json_response(200, *page);
}

}  // namespace

asio::awaitable<platform::Result<CompilerLogPage>> compiler_log_page(std::shared_ptr<HostCore> host,
                                                                     platform::BlockingPool& pool,
                                                                     std::string project_id,
                                                                     CompilerLogPageQuery query) {
  // 1. The workspace must be known; its scope goes back before the file is touched.
  auto access = co_await host->workspaces->workspace_for_project(project_id);
  auto found = access.engine().find_workspace(access.project_id());
  auto state = access.state();
  access.release();
  if (!found) co_return fail_code(found.error().code);
  // 2-3.
  if (!host->fixed.compiler_log) co_return fail_code(core::kCompilerLogUnavailableCode);
  if (query.limit_bytes && *query.limit_bytes == 0) co_return fail_code(kInvalidLimitCode);
  // 5. One page read of the project at a time.
  auto& log = *state->compiler_log;
  auto page_guard = co_await log.page_lock.lock();
  PageRead read;
  read.data_root = host->fixed.compiler_log->root;
  read.project_id = project_id;
  read.cursor = std::move(query.cursor);
  read.after_offset = query.after_offset.value_or(0);
  read.limit = std::min(query.limit_bytes.value_or(kDefaultPageBytes), kMaxPageBytes);
  read.started = log.scope_key.has_value();
  read.generation = log.generation;
  read.stale = log.stale;
  read.status = log.status;
  read.reader = log.reader;
  auto const status_before = log.status;
  ReadPageJob job{std::move(read)};
  auto outcome = co_await pool.run(std::move(job));
  // A runtime event that moved the status meanwhile wins over this read's change.
  if (log.status == status_before) log.status = outcome.status;
  log.reader = std::move(outcome.reader);
  if (!outcome.page) co_return fail_code(outcome.page.error().code);
  co_return std::move(*outcome.page);
}

std::vector<RouteHandler> compiler_log_route_handlers(std::shared_ptr<HostCore> const& host,
                                                      platform::BlockingPool& pool) {
  std::weak_ptr<HostCore> const weak = host;
  platform::BlockingPool* const pool_ptr = &pool;
  return {
      {"GET", "/api/v1/workspaces/{id}/compiler-log",
       with_host(weak,
                 [pool_ptr](std::shared_ptr<HostCore> h, net::Request& request) {
                   return handle_compiler_log(std::move(h), pool_ptr, request);
                 })},
  };
}

}  // namespace workspace::host
