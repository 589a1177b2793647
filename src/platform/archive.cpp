#include "platform/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>
#include <vector>

#include "platform/fs.hpp"

namespace platform::archive {

namespace {

std::unexpected<Error> failed(std::string_view code, std::string details = {}) {
  return fail(std::string(code), 400, std::move(details));
}

std::string archive_text(struct archive* a) {
  char const* text = archive_error_string(a);
  return text != nullptr ? std::string(text) : std::string("unknown archive error");
}

//! The components of an entry path; empty and "." components dropped.
std::vector<std::string_view> components_of(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    auto part = path.substr(start, end - start);
    if (!part.empty() && part != ".") out.push_back(part);
    start = end + 1;
  }
  return out;
}

std::string joined(std::vector<std::string_view> const& parts) {
  std::string out;
  for (auto part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

}  // namespace

bool is_safe_entry_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  if (path.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

// ---- reader -----------------------------------------------------------------

struct Reader::State {
  struct archive* a = nullptr;
  ReadOptions options;
  Progress progress;
  //! The current entry's declared size and the bytes of it read so far.
  std::uint64_t declared = 0;
  std::uint64_t read = 0;
  bool checked_format = false;
  bool done = false;
  std::vector<char> block;

  ~State() {
    if (a != nullptr) archive_read_free(a);
  }
};

Reader::Reader(std::unique_ptr<State> state) : state_(std::move(state)) {}
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;
Reader::~Reader() = default;

std::unique_ptr<Reader::State> Reader::make_state(ReadOptions options) {
  auto state = std::make_unique<State>();
  state->a = archive_read_new();
  if (state->a == nullptr) return nullptr;
  if ((options.formats & kTarGzip) != 0) archive_read_support_filter_gzip(state->a);
  if ((options.formats & (kTar | kTarGzip)) != 0) archive_read_support_format_tar(state->a);
  if ((options.formats & kZip) != 0) archive_read_support_format_zip(state->a);
  state->options = std::move(options);
  return state;
}

Result<Reader> Reader::open_file(std::filesystem::path const& path, ReadOptions options) {
  std::size_t const block = options.block_size == 0 ? 32 * 1024 : options.block_size;
  auto state = make_state(std::move(options));
  if (!state) return failed(codes::kReadFailed, "cannot allocate a reader");
  if (archive_read_open_filename(state->a, path.c_str(), block) != ARCHIVE_OK) {
    return failed(codes::kReadFailed, archive_text(state->a));
  }
  return Reader(std::move(state));
}

Result<Reader> Reader::open_memory(std::string_view bytes, ReadOptions options) {
  auto state = make_state(std::move(options));
  if (!state) return failed(codes::kReadFailed, "cannot allocate a reader");
  if (archive_read_open_memory(state->a, bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return failed(codes::kReadFailed, archive_text(state->a));
  }
  return Reader(std::move(state));
}

Progress const& Reader::progress() const { return state_->progress; }
void Reader::set_progress(Progress progress) { state_->progress = progress; }

Result<std::optional<Entry>> Reader::next() {
  auto& s = *state_;
  if (s.done) return std::optional<Entry>{};
  auto stop = [&s](std::string_view code, std::string details = {}) {
    s.done = true;
    return failed(code, std::move(details));
  };
  // Checked before the next header is even read: a cancelled run or a full
  // count stops here, while an archive that simply ends passes.
  if (s.options.cancelled && s.options.cancelled->load()) return stop(codes::kCancelled);
  struct archive_entry* entry = nullptr;
  int const r = archive_read_next_header(s.a, &entry);
  if (r == ARCHIVE_EOF) {
    s.done = true;
    return std::optional<Entry>{};
  }
  if (s.progress.entries >= s.options.limits.max_entries) return stop(codes::kTooManyEntries);
  if (r < ARCHIVE_WARN) return stop(codes::kReadFailed, archive_text(s.a));
  if (!s.checked_format) {
    // The none filter is always there, so a plain tar would pass a reader
    // that asked only for gzip: the outer layers are checked here.
    s.checked_format = true;
    bool const gzip = archive_filter_code(s.a, 0) == ARCHIVE_FILTER_GZIP;
    int const base = archive_format(s.a) & ARCHIVE_FORMAT_BASE_MASK;
    unsigned kind = 0;
    if (base == ARCHIVE_FORMAT_TAR) kind = gzip ? kTarGzip : kTar;
    if (base == ARCHIVE_FORMAT_ZIP && !gzip) kind = kZip;
    if ((kind & s.options.formats) == 0) return stop(codes::kWrongFormat, "the archive's format is not accepted");
  }
  char const* raw = archive_entry_pathname(entry);
  std::string_view const path = raw != nullptr ? std::string_view(raw) : std::string_view{};
  if (!is_safe_entry_path(path)) return stop(codes::kInvalidEntry, "entry path is absolute or leaves the folder");
  auto const type = archive_entry_filetype(entry);
  bool const hard_link = archive_entry_hardlink(entry) != nullptr;
  if (hard_link || (type != AE_IFREG && type != AE_IFDIR)) {
    return stop(codes::kInvalidEntry, "entry is neither a regular file nor a folder");
  }
  s.progress.entries += 1;
  std::uint64_t const size =
      type == AE_IFREG && archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0
          ? static_cast<std::uint64_t>(archive_entry_size(entry))
          : 0;
  std::uint64_t total = s.progress.total_bytes + size;
  if (total < size || total > s.options.limits.max_total_bytes) return stop(codes::kTooLarge);
  s.progress.total_bytes = total;
  s.declared = size;
  s.read = 0;
  Entry out;
  out.path = joined(components_of(path));
  out.type = type == AE_IFDIR ? EntryType::directory : EntryType::file;
  out.mode = archive_entry_perm(entry);
  out.size = size;
  return std::optional<Entry>(std::move(out));
}

Result<void> Reader::read_data(std::function<Result<void>(std::string_view)> const& sink) {
  auto& s = *state_;
  if (s.done) return {};
  if (s.block.empty()) s.block.resize(64 * 1024);
  for (;;) {
    la_ssize_t const n = archive_read_data(s.a, s.block.data(), s.block.size());
    if (n == 0) return {};
    if (n < 0) {
      s.done = true;
      return failed(codes::kReadFailed, archive_text(s.a));
    }
    auto const got = static_cast<std::uint64_t>(n);
    // Bytes beyond the declared size (a zip entry without one) count too.
    std::uint64_t const before = s.read > s.declared ? s.read - s.declared : 0;
    s.read += got;
    std::uint64_t const after = s.read > s.declared ? s.read - s.declared : 0;
    if (after > before) {
      std::uint64_t const extra = after - before;
      std::uint64_t const total = s.progress.total_bytes + extra;
      if (total < extra || total > s.options.limits.max_total_bytes) {
        s.done = true;
        return failed(codes::kTooLarge);
      }
      s.progress.total_bytes = total;
    }
    auto sunk = sink(std::string_view(s.block.data(), static_cast<std::size_t>(n)));
    if (!sunk) {
      s.done = true;
      return sunk;
    }
  }
}

// ---- extraction ---------------------------------------------------------------

namespace {

Result<fs::UniqueFd> open_dir(int parent, std::string const& name) {
  int const fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return failed(codes::kInvalidEntry, "cannot enter folder " + name + ": " + std::generic_category().message(errno));
  }
  return fs::UniqueFd(fd);
}

//! Creates folder `name` of `parent` unless a folder is there already.
Result<void> make_dir(int parent, std::string const& name, mode_t mode) {
  if (::mkdirat(parent, name.c_str(), mode) == 0) return {};
  if (errno != EEXIST) return fail(fs::errno_error(errno, "mkdir " + name));
  struct stat st {};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
    return failed(codes::kInvalidEntry, name + " exists and is not a folder");
  }
  return {};
}

Result<void> place(Reader& reader, int root, Entry const& entry) {
  auto parts = components_of(entry.path);
  if (parts.empty()) return {};  // the archive's own root
  fs::UniqueFd parent(::dup(root));
  if (!parent) return fail(fs::errno_error(errno, "dup"));
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string name(parts[i]);
    if (auto made = make_dir(parent.get(), name, 0777); !made) return made;
    auto next = open_dir(parent.get(), name);
    if (!next) return fail(std::move(next.error()));
    parent = std::move(*next);
  }
  std::string const name(parts.back());
  if (entry.type == EntryType::directory) return make_dir(parent.get(), name, (entry.mode & 0755) | 0700);
  mode_t const mode = (entry.mode & 0755) | 0600;
  fs::UniqueFd file(::openat(parent.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!file) return fail(fs::errno_error(errno, "create " + entry.path));
  int const fd = file.get();
  return reader.read_data([fd](std::string_view bytes) { return fs::write_all(fd, bytes); });
}

Result<void> unpack(std::filesystem::path const& archive, int root, ReadOptions const& options, Progress& progress) {
  auto reader = Reader::open_file(archive, options);
  if (!reader) return fail(std::move(reader.error()));
  reader->set_progress(progress);
  for (;;) {
    auto entry = reader->next();
    progress = reader->progress();
    if (!entry) return fail(std::move(entry.error()));
    if (!*entry) return {};
    auto placed = place(*reader, root, **entry);
    progress = reader->progress();
    if (!placed) return placed;
  }
}

}  // namespace

Result<void> extract(std::filesystem::path const& archive, std::filesystem::path const& destination,
                     ReadOptions const& options, Progress& progress) {
  if (::mkdir(destination.c_str(), 0777) != 0) {
    if (errno == EEXIST) return failed(codes::kDestinationExists, destination.string());
    return fail(fs::errno_error(errno, "mkdir " + destination.string()));
  }
  fs::UniqueFd root(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  Result<void> result = root ? unpack(archive, root.get(), options, progress)
                             : Result<void>(fail(fs::errno_error(errno, "open " + destination.string())));
  if (!result) {
    root.reset();
    std::error_code ignored;
    std::filesystem::remove_all(destination, ignored);
  }
  return result;
}

// ---- writer -------------------------------------------------------------------

struct Writer::State {
  struct archive* a = nullptr;
  bool closed = false;
  ~State() {
    if (a != nullptr) {
      if (!closed) archive_write_close(a);
      archive_write_free(a);
    }
  }
};

Writer::Writer(std::unique_ptr<State> state) : state_(std::move(state)) {}
Writer::Writer(Writer&&) noexcept = default;
Writer& Writer::operator=(Writer&&) noexcept = default;
Writer::~Writer() = default;

Result<Writer> Writer::create(std::filesystem::path const& path, Format format) {
  auto state = std::make_unique<State>();
  state->a = archive_write_new();
  if (state->a == nullptr) return failed(codes::kWriteFailed, "cannot allocate a writer");
  int r = ARCHIVE_OK;
  if (format == kZip) {
    r = archive_write_set_format_zip(state->a);
  } else {
    r = archive_write_set_format_pax_restricted(state->a);
    if (r == ARCHIVE_OK && format == kTarGzip) r = archive_write_add_filter_gzip(state->a);
  }
  if (r == ARCHIVE_OK) r = archive_write_open_filename(state->a, path.c_str());
  if (r != ARCHIVE_OK) return failed(codes::kWriteFailed, archive_text(state->a));
  return Writer(std::move(state));
}

namespace {

struct EntryHandle {
  struct archive_entry* e = archive_entry_new();
  ~EntryHandle() {
    if (e != nullptr) archive_entry_free(e);
  }
};

Result<void> write_header(struct archive* a, Writer::Header const& header) {
  EntryHandle entry;
  if (entry.e == nullptr) return failed(codes::kWriteFailed, "cannot allocate an entry");
  archive_entry_set_pathname(entry.e, header.path.c_str());
  archive_entry_set_filetype(entry.e, header.type);
  archive_entry_set_perm(entry.e, header.mode);
  archive_entry_set_size(entry.e, static_cast<la_int64_t>(header.size));
  if (!header.link.empty()) archive_entry_set_symlink(entry.e, header.link.c_str());
  if (!header.hardlink.empty()) archive_entry_set_hardlink(entry.e, header.hardlink.c_str());
  if (archive_write_header(a, entry.e) < ARCHIVE_WARN) return failed(codes::kWriteFailed, archive_text(a));
  return {};
}

Result<void> write_data(struct archive* a, std::string_view data) {
  while (!data.empty()) {
    la_ssize_t const n = archive_write_data(a, data.data(), data.size());
    if (n <= 0) return failed(codes::kWriteFailed, archive_text(a));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Result<void> Writer::add(Header const& header, std::string_view data) {
  if (auto written = write_header(state_->a, header); !written) return written;
  return write_data(state_->a, data);
}

Result<void> Writer::add_directory(std::string const& path, mode_t mode) {
  Header header;
  header.path = path;
  header.type = S_IFDIR;
  header.mode = mode;
  return add(header);
}

Result<void> Writer::add_file_from_fd(std::string const& path, mode_t mode, int fd, std::uint64_t size) {
  Header header;
  header.path = path;
  header.mode = mode;
  header.size = size;
  if (auto written = write_header(state_->a, header); !written) return written;
  std::array<char, 64 * 1024> buffer{};
  std::uint64_t left = size;
  while (left > 0) {
    ssize_t const n = ::read(fd, buffer.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size())));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return failed(codes::kWriteFailed, "reading " + path + " failed");
    if (auto out = write_data(state_->a, std::string_view(buffer.data(), static_cast<std::size_t>(n))); !out) return out;
    left -= static_cast<std::uint64_t>(n);
  }
  return {};
}

Result<void> Writer::close() {
  if (state_->closed) return {};
  state_->closed = true;
  if (archive_write_close(state_->a) != ARCHIVE_OK) return failed(codes::kWriteFailed, archive_text(state_->a));
  return {};
}

}  // namespace platform::archive

// ---- stream writers -------------------------------------------------------------

namespace platform::archive {

struct TarStream::State {
  struct archive* a = nullptr;
  ByteSink sink;
  //! The sink's own error, handed back instead of libarchive's text.
  std::optional<Error> sink_error;
  bool finished = false;
  ~State() {
    if (a != nullptr) archive_write_free(a);
  }
};

namespace {

la_ssize_t tar_stream_write(struct archive* /*a*/, void* client, void const* buffer, size_t length) {
  auto* state = static_cast<TarStream::State*>(client);
  auto written = state->sink(std::string_view(static_cast<char const*>(buffer), length));
  if (!written) {
    if (!state->sink_error) state->sink_error = std::move(written.error());
    return -1;
  }
  return static_cast<la_ssize_t>(length);
}

std::unexpected<Error> tar_stream_failure(TarStream::State& state) {
  if (state.sink_error) return fail(*state.sink_error);
  return failed(codes::kWriteFailed, archive_text(state.a));
}

}  // namespace

TarStream::TarStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
TarStream::TarStream(TarStream&&) noexcept = default;
TarStream& TarStream::operator=(TarStream&&) noexcept = default;
TarStream::~TarStream() = default;

Result<TarStream> TarStream::open(ByteSink sink) {
  auto state = std::make_unique<State>();
  state->sink = std::move(sink);
  state->a = archive_write_new();
  if (state->a == nullptr) return failed(codes::kWriteFailed, "cannot allocate a writer");
  int r = archive_write_set_format_gnutar(state->a);
  if (r == ARCHIVE_OK) r = archive_write_add_filter_none(state->a);
  // Unblocked: every piece goes straight to the sink and the stream ends
  // with the format's two zero blocks instead of a padded 10240-byte record.
  if (r == ARCHIVE_OK) r = archive_write_set_bytes_per_block(state->a, 0);
  if (r == ARCHIVE_OK) r = archive_write_set_bytes_in_last_block(state->a, 1);
  if (r == ARCHIVE_OK) r = archive_write_open2(state->a, state.get(), nullptr, tar_stream_write, nullptr, nullptr);
  if (r != ARCHIVE_OK) return tar_stream_failure(*state);
  return TarStream(std::move(state));
}

Result<void> TarStream::write_header(std::string const& name, struct stat const& status, std::string const& link) {
  EntryHandle entry;
  if (entry.e == nullptr) return failed(codes::kWriteFailed, "cannot allocate an entry");
  mode_t const type = status.st_mode & S_IFMT;
  if (type != S_IFREG && type != S_IFDIR && type != S_IFLNK) return failed(codes::kInvalidEntry, name);
  archive_entry_copy_pathname(entry.e, name.c_str());
  archive_entry_set_filetype(entry.e, type);
  archive_entry_set_perm(entry.e, status.st_mode & 07777);
  archive_entry_set_uid(entry.e, status.st_uid);
  archive_entry_set_gid(entry.e, status.st_gid);
  archive_entry_set_mtime(entry.e, status.st_mtim.tv_sec, status.st_mtim.tv_nsec);
  archive_entry_set_size(entry.e, type == S_IFREG ? static_cast<la_int64_t>(status.st_size) : 0);
  if (type == S_IFLNK) archive_entry_copy_symlink(entry.e, link.c_str());
  if (archive_write_header(state_->a, entry.e) < ARCHIVE_WARN) return tar_stream_failure(*state_);
  return {};
}

Result<void> TarStream::write_data(std::string_view bytes) {
  while (!bytes.empty()) {
    la_ssize_t const n = archive_write_data(state_->a, bytes.data(), bytes.size());
    if (n <= 0) return tar_stream_failure(*state_);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> TarStream::finish() {
  if (state_->finished) return {};
  state_->finished = true;
  if (archive_write_close(state_->a) != ARCHIVE_OK) return tar_stream_failure(*state_);
  return {};
}

struct GzipStream::State {
  z_stream z{};
  bool initialised = false;
  bool finished = false;
  ByteSink sink;
  std::vector<unsigned char> out;
  std::uint32_t crc = 0;
  std::uint32_t length = 0;
  ~State() {
    if (initialised) deflateEnd(&z);
  }

  //! Runs deflate with `flush` until it needs more input (or ends), handing
  //! each full output buffer to the sink.
  Result<void> pump(int flush) {
    for (;;) {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      int const r = deflate(&z, flush);
      if (r == Z_STREAM_ERROR) return failed(codes::kWriteFailed, "deflate failed");
      std::size_t const produced = out.size() - z.avail_out;
      if (produced > 0) {
        if (auto written = sink(std::string_view(reinterpret_cast<char const*>(out.data()), produced)); !written) {
          return written;
        }
      }
      if (flush == Z_FINISH ? r == Z_STREAM_END : (z.avail_out != 0 && z.avail_in == 0)) return {};
    }
  }
};

GzipStream::GzipStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
GzipStream::GzipStream(GzipStream&&) noexcept = default;
GzipStream& GzipStream::operator=(GzipStream&&) noexcept = default;
GzipStream::~GzipStream() = default;

Result<GzipStream> GzipStream::open(ByteSink sink, int level, std::size_t buffer_size) {
  auto state = std::make_unique<State>();
  state->sink = std::move(sink);
  state->out.resize(std::max<std::size_t>(buffer_size, 64));
  // Negative window bits: raw deflate, the header and trailer are ours.
  if (deflateInit2(&state->z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return failed(codes::kWriteFailed, "deflate set-up failed");
  }
  state->initialised = true;
  state->crc = static_cast<std::uint32_t>(crc32(0L, Z_NULL, 0));
  static constexpr char kHeader[10] = {'\x1f', '\x8b', '\x08', 0, 0, 0, 0, 0, 0, '\xff'};
  if (auto written = state->sink(std::string_view(kHeader, sizeof kHeader)); !written) return fail(written.error());
  return GzipStream(std::move(state));
}

Result<void> GzipStream::write(std::string_view bytes) {
  if (state_->finished) return failed(codes::kWriteFailed, "gzip stream finished");
  while (!bytes.empty()) {
    // zlib counts in uInt; feed large inputs in pieces.
    std::size_t const piece = std::min<std::size_t>(bytes.size(), 1u << 30);
    auto const* data = reinterpret_cast<Bytef const*>(bytes.data());
    state_->crc = static_cast<std::uint32_t>(crc32(state_->crc, data, static_cast<uInt>(piece)));
    state_->length += static_cast<std::uint32_t>(piece);
    state_->z.next_in = const_cast<Bytef*>(data);
    state_->z.avail_in = static_cast<uInt>(piece);
    if (auto pumped = state_->pump(Z_NO_FLUSH); !pumped) return pumped;
    bytes.remove_prefix(piece);
  }
  return {};
}

Result<void> GzipStream::finish() {
  if (state_->finished) return {};
  state_->finished = true;
  state_->z.next_in = nullptr;
  state_->z.avail_in = 0;
  if (auto pumped = state_->pump(Z_FINISH); !pumped) return pumped;
  char trailer[8];
  for (int i = 0; i < 4; ++i) {
    trailer[i] = static_cast<char>((state_->crc >> (8 * i)) & 0xFF);
    trailer[4 + i] = static_cast<char>((state_->length >> (8 * i)) & 0xFF);
  }
  return state_->sink(std::string_view(trailer, sizeof trailer));
}

}  // namespace platform::archive
