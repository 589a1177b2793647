#include "agent/point/records/runs.hpp"

#include <boost/json/array.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <utility>

#include "agent/point/content/content_store.hpp"
#include "agent/point/content/history.hpp"
#include "agent/point/records/projection.hpp"
#include "agent/point/records/run_events.hpp"
#include "agent/point/records/sessions.hpp"
#include "agent/point/store/store_paths.hpp"
#include "agent/protocol/stored_event.hpp"
#include "agent/protocol/text.hpp"
#include "platform/crypto.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/sqlite/transaction.hpp"
#include "platform/utf8.hpp"

namespace agent::point {

namespace bj = boost::json;
namespace sql = platform::sqlite;
using platform::fail;
using platform::Result;

namespace {

std::unexpected<platform::Error> code_error(std::string_view code, unsigned status, std::string details = {}) {
  return fail(std::string(code), status, std::move(details));
}

std::string compact(bj::value const& value) { return platform::json::write_sorted(value); }

std::optional<std::string> text_at(sql::Row const& row, std::size_t i) {
  if (i >= row.size()) return std::nullopt;
  if (auto const* text = std::get_if<std::string>(&row[i])) return *text;
  return std::nullopt;
}

bj::array id_array(std::vector<std::string> const& ids) {
  bj::array out;
  for (auto const& id : ids) out.emplace_back(id);
  return out;
}

std::string_view command_kind(std::optional<bj::value> const& command) {
  if (!command || !command->is_object()) return {};
  auto const* kind = command->as_object().if_contains("kind");
  return kind != nullptr && kind->is_string() ? std::string_view(kind->get_string()) : std::string_view();
}

//! A JSON text parsed and its content references resolved.
Result<bj::value> parse_resolved(PointStore& store, std::string const& text) {
  auto parsed = platform::json::parse(text);
  if (!parsed) return fail(platform::json::to_error(parsed.error()));
  return resolve_content_ref(store.paths.agent_dir, std::move(*parsed));
}

Result<bj::value> parse_optional_resolved(PointStore& store, std::optional<std::string> const& text) {
  if (!text) return bj::value(nullptr);
  return parse_resolved(store, *text);
}

Result<bj::value> parse_optional(std::optional<std::string> const& text) {
  if (!text) return bj::value(nullptr);
  auto parsed = platform::json::parse(*text);
  if (!parsed) return fail(platform::json::to_error(parsed.error()));
  return std::move(*parsed);
}

}  // namespace

Result<void> create_run(PointStore& store, NewRun const& run) {
  if (auto session = load_session_record(store, run.session_id); !session) return fail(std::move(session.error()));
  for (auto const& id : run.attachment_ids) {
    if (auto loaded = load_attachment(store, run.session_id, id); !loaded) return fail(std::move(loaded.error()));
  }

  std::lock_guard gate(store.write_gate);
  if (auto session = load_session_record(store, run.session_id); !session) return fail(std::move(session.error()));
  auto connection = store.pool->acquire();
  if (!connection) return fail(std::move(connection.error()));
  sql::Database& db = **connection;
  auto tx = sql::Transaction::begin(db, sql::TransactionKind::immediate);
  if (!tx) return fail(std::move(tx.error()));

  std::int64_t const now = store.env.now_millis();
  std::string const digest = protocol::request_digest(run.prompt, run.attachment_ids);

  // A run of the session or its project that is still live, or whose
  // process was never confirmed gone, holds the store's one-run indexes:
  // answered as the refusal it is, not left to fail as a constraint.
  auto holder = db.query_optional(
      "SELECT status IN ('starting','running','awaiting_approval','stopping') FROM runs WHERE (session_id=? OR "
      "project_id=(SELECT project_id FROM sessions WHERE id=?)) AND (status IN "
      "('starting','running','awaiting_approval','stopping') OR cleanup_status IN ('pending','cleaning','unknown')) "
      "ORDER BY 1 DESC LIMIT 1",
      run.session_id, run.session_id);
  if (!holder) return fail(std::move(holder.error()));
  if (*holder) {
    auto const* live = std::get_if<std::int64_t>(&(**holder)[0]);
    return code_error(live != nullptr && *live != 0 ? run_codes::kRunInProgress : run_codes::kCleanupUnconfirmed, 409);
  }

  // A continuation goes on with the turn of the session's latest run on its
  // active branch, which must be a cancelled run with a turn.
  std::string_view const kind = command_kind(run.command);
  std::optional<std::string> continued_turn;
  if (kind == "continue") {
    auto source = db.query_optional(
        "SELECT r.turn_id,r.status FROM runs r JOIN sessions s ON s.id=r.session_id WHERE s.id=? AND "
        "r.branch_id=s.active_branch_id ORDER BY r.rowid DESC LIMIT 1",
        run.session_id);
    if (!source) return fail(std::move(source.error()));
    if (!*source) return code_error(run_codes::kContinuationSourceMissing, 500);
    if (text_at(**source, 1) != std::optional<std::string>("cancelled")) {
      return code_error(run_codes::kContinuationSourceNotCancelled, 500);
    }
    continued_turn = text_at(**source, 0);
    if (!continued_turn) return code_error(run_codes::kContinuationTurnMissing, 500);
  }

  // 1. The run row copies the session's settings as they are now.
  if (auto done = db.run(
          "INSERT INTO runs(id,session_id,project_id,client_request_id,request_digest,cwd,status,cleanup_status,"
          "cleanup_updated_at,started_at,provider,provider_revision,workspace_id,scope,model,reasoning_effort,"
          "permission_mode) SELECT ?,s.id,s.project_id,?,?,s.cwd,'starting','cleaned',?,?,s.provider,"
          "s.provider_revision,s.workspace_id,s.scope,s.model,s.reasoning_effort,s.permission_mode FROM sessions s "
          "WHERE s.id=?",
          run.run_id, run.request_id, digest, now, now, run.session_id);
      !done) {
    return done;
  }

  // 2. A retry names the run it repeats.
  if (run.retry_of) {
    if (auto done = db.run("INSERT INTO recovery_retries VALUES(?,?)", run.run_id, *run.retry_of); !done) return done;
  }

  // 3. The user message; a retry reuses the repeated run's.
  std::string_view const role = kind == "compact" || kind == "continue" ? "command" : "user";
  Result<std::string> message_id = run.retry_message_id;
  if (!run.retry_of) {
    message_id = insert_message(db, run.session_id, run.run_id, role, run.prompt, "completed", std::nullopt, now);
  }
  if (!message_id) return fail(std::move(message_id.error()));

  // 4. Attachments: the content names them; one link row each.
  if (!run.retry_of && !run.attachment_ids.empty()) {
    bj::object content;
    content["attachments"] = id_array(run.attachment_ids);
    content["text"] = run.prompt;
    if (auto done = db.run("UPDATE messages SET content_json=? WHERE id=?", compact(content), *message_id); !done) {
      return done;
    }
    std::int64_t position = 0;
    for (auto const& id : run.attachment_ids) {
      if (auto done = db.run("INSERT INTO message_attachments(message_id,attachment_id,position) VALUES(?,?,?)",
                             *message_id, id, position++);
          !done) {
        return done;
      }
    }
  }

  // 5. The answer a dispatched queued input carries, when it is this input's.
  if (!run.command && !run.retry_of) {
    auto row = db.query_optional("SELECT question_response,input_digest FROM queued_inputs WHERE id=? AND session_id=?",
                                 run.request_id, run.session_id);
    if (!row) return fail(std::move(row.error()));
    if (*row) {
      bj::array pair;
      pair.emplace_back(run.prompt);
      pair.emplace_back(id_array(run.attachment_ids));
      std::string const queued_digest = platform::crypto::sha256_hex(compact(pair));
      auto const response_text = text_at(**row, 0);
      auto const stored_digest = text_at(**row, 1);
      if (response_text && stored_digest == queued_digest) {
        auto parsed = platform::json::parse(*response_text);
        if (!parsed) return fail(platform::json::to_error(parsed.error()));
        auto* object = parsed->if_object();
        auto const* inner = object == nullptr ? nullptr : object->if_contains("input_digest");
        if (inner != nullptr && inner->is_string() && inner->get_string() == queued_digest) {
          object->erase("input_digest");
          bj::object content;
          content["attachments"] = id_array(run.attachment_ids);
          content["question_response"] = std::move(*object);
          content["text"] = run.prompt;
          if (auto done = db.run("UPDATE messages SET content_json=? WHERE id=?", compact(content), *message_id);
              !done) {
            return done;
          }
        }
      }
    }
  }

  // 6. The prepared input.
  bj::object prepared;
  prepared["attachment_refs"] = id_array(run.attachment_ids);
  prepared["command"] = run.command ? *run.command : bj::value(nullptr);
  prepared["prompt"] = run.prompt;
  prepared["schema_version"] = 1;
  if (auto done = db.run("INSERT INTO run_inputs VALUES(?,?,'passthrough-v1',?,NULL,?,'prepared')", run.run_id,
                         *message_id, compact(prepared), digest);
      !done) {
    return done;
  }

  // 7. A session still carrying the default title is named after its first
  //    prompt (characters, not bytes).
  std::string const title(protocol::text::first_scalars(run.prompt, kTitleCharacters));
  if (auto done = db.run("UPDATE sessions SET title=CASE WHEN title=? THEN ? ELSE title END,updated_at=? WHERE id=?",
                         kDefaultSessionTitle, title, now, run.session_id);
      !done) {
    return done;
  }

  // 8. The turn is the user message's; a continuation's is the continued one.
  if (!continued_turn) {
    if (auto done = db.run(
            "INSERT OR IGNORE INTO turns SELECT id,session_id,ordinal,CASE WHEN role='command' THEN 'control' ELSE "
            "'user' END,created_at FROM messages WHERE id=?",
            *message_id);
        !done) {
      return done;
    }
  }
  std::string const& turn_id = continued_turn ? *continued_turn : *message_id;

  // 9. Linked to the active branch.
  auto branch = db.query_optional("SELECT active_branch_id FROM sessions WHERE id=?", run.session_id);
  if (!branch) return fail(std::move(branch.error()));
  std::optional<std::string> branch_id = *branch ? text_at(**branch, 0) : std::nullopt;
  if (branch_id) {
    auto runs_of_turn = db.query_value<std::int64_t>("SELECT count(*) FROM runs WHERE turn_id=?", turn_id);
    if (!runs_of_turn) return fail(std::move(runs_of_turn.error()));
    auto links = db.query_value<std::int64_t>("SELECT count(*) FROM branch_turns WHERE branch_id=? AND turn_id=?",
                                              *branch_id, turn_id);
    if (!links) return fail(std::move(links.error()));
    if (*links == 0 && *runs_of_turn > 0) return code_error("retry_outside_branch", 500);
    if (auto done = db.run(
            "INSERT OR IGNORE INTO branch_turns SELECT ?,?,COALESCE(MAX(position),0)+1 FROM branch_turns WHERE "
            "branch_id=?",
            *branch_id, turn_id, *branch_id);
        !done) {
      return done;
    }
  }

  // 10. The run's turn and branch; its messages carry the turn.
  if (auto done = db.run("UPDATE runs SET turn_id=?,branch_id=? WHERE id=?", turn_id, branch_id, run.run_id); !done) {
    return done;
  }
  if (auto done = db.run("UPDATE messages SET turn_id=? WHERE run_id=?", turn_id, run.run_id); !done) return done;

  // 11.
  if (auto done = finalize_run_history(db, store.paths.agent_dir, run.run_id, false, now); !done) return done;
  return tx->commit();
}

namespace {

//! The attachments folder, made when missing, as a canonical path that lies
//! under the data directory ("content_path_escape" when it does not).
Result<std::filesystem::path> attachments_folder(PointStore const& store) {
  return ensure_store_subdirectory(store.paths.agent_dir, store.paths.attachments.filename().string());
}

}  // namespace

Result<LoadedAttachment> load_attachment(PointStore& store, std::string_view session_id, std::string_view id) {
  if (auto session = load_session_record(store, session_id); !session) return fail(std::move(session.error()));
  // The id names the file: only a UUID may reach the file system.
  if (!platform::crypto::parse_uuid_text(id)) return code_error(run_codes::kAttachmentNotFound, 404);
  std::optional<sql::Row> row;
  {
    auto connection = store.pool->acquire();
    if (!connection) return fail(std::move(connection.error()));
    auto found = (*connection)->query_optional(
        "SELECT filename,mime,size_bytes,sha256 FROM attachments WHERE id=? AND session_id=?", id, session_id);
    if (!found) return fail(std::move(found.error()));
    if (!*found) return fail(sql::layer_error(sql::codes::kNoRow, "attachment " + std::string(id) + " not found"));
    row = std::move(**found);
  }
  auto const filename = text_at(*row, 0);
  auto const mime = text_at(*row, 1);
  auto const* size = std::get_if<std::int64_t>(&(*row)[2]);
  auto const sha = text_at(*row, 3);
  if (!filename || !mime || size == nullptr || !sha) {
    return fail("sqlite_decode", 500, "attachments row " + std::string(id) + " does not decode");
  }

  // The folder itself must not lead out of the data directory either.
  auto folder = attachments_folder(store);
  if (!folder) return fail(std::move(folder.error()));
  auto const& root = *folder;
  // Opened beneath the folder: a planted link cannot lead the read out of it.
  auto opened = platform::fs::open_beneath(root, id, O_RDONLY);
  if (!opened) {
    if (platform::fs::is_not_found(opened.error())) return fail(std::move(opened.error()));
    return code_error(run_codes::kAttachmentPathEscape, 500, opened.error().details);
  }
  struct stat info {};
  if (::fstat(opened->fd.get(), &info) != 0) return fail("io_error", 500, "fstat failed");
  if (!S_ISREG(info.st_mode)) return code_error(run_codes::kAttachmentIntegrityFailed, 500, "not a regular file");
  // Checked on the open descriptor before anything is read.
  if (static_cast<std::uint64_t>(info.st_size) > kAttachmentByteLimit) {
    return code_error(run_codes::kAttachmentIntegrityFailed, 500, "file over the size limit");
  }
  // A buffer of the checked size and one byte more, which shows a file that
  // grew since; never more than the limit and one byte.
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(info.st_size) + 1);
  std::size_t total = 0;
  while (total < bytes.size()) {
    auto const got = ::read(opened->fd.get(), bytes.data() + total, bytes.size() - total);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail("io_error", 500, "read failed");
    }
    if (got == 0) break;
    total += static_cast<std::size_t>(got);
  }
  bytes.resize(total);
  if (static_cast<std::int64_t>(total) != *size || platform::crypto::sha256_hex(bytes) != *sha) {
    return code_error(run_codes::kAttachmentIntegrityFailed, 500, "size or digest differs from the row");
  }
  LoadedAttachment loaded;
  loaded.description["id"] = std::string(id);
  loaded.description["filename"] = *filename;
  loaded.description["mime"] = *mime;
  loaded.path = root / (opened->relative.empty() ? std::string(id) : opened->relative);
  loaded.bytes = std::move(bytes);
  return loaded;
}

namespace {

//! Writes, syncs and renames one attachment file; on failure nothing stays.
Result<void> write_attachment_file(PointStore const& store, int dir_fd, std::string const& id, std::string_view bytes) {
  std::string const temporary = id + ".tmp";
  platform::fs::UniqueFd fd(::openat(dir_fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                                     0600));
  if (fd.get() < 0) return fail("io_error", 500, "attachment file cannot be created");
  auto written = platform::fs::write_all(fd.get(), bytes);
  bool synced = written && (!store.env.sync_files || ::fsync(fd.get()) == 0);
  bool const closed = ::close(fd.release()) == 0;
  if (!written || !synced || !closed) {
    ::unlinkat(dir_fd, temporary.c_str(), 0);
    return fail("io_error", 500, "attachment write failed");
  }
  // The id is fresh, but a rename never replaces a file that is there.
  if (::renameat2(dir_fd, temporary.c_str(), dir_fd, id.c_str(), RENAME_NOREPLACE) != 0) {
    ::unlinkat(dir_fd, temporary.c_str(), 0);
    return fail("io_error", 500, "attachment rename failed");
  }
  if (store.env.sync_files && ::fsync(dir_fd) != 0) {
    ::unlinkat(dir_fd, id.c_str(), 0);
    return fail("io_error", 500, "attachments folder sync failed");
  }
  return {};
}

}  // namespace

Result<StoredAttachment> store_attachment(PointStore& store, std::string_view session_id, std::string_view bytes,
                                          std::string_view filename, std::string_view mime) {
  std::lock_guard gate(store.write_gate);
  if (auto session = load_session_record(store, session_id); !session) return fail(std::move(session.error()));
  if (bytes.empty() || bytes.size() > kAttachmentByteLimit) return code_error("image_too_large", 413);

  auto const folder = attachments_folder(store);
  if (!folder) return fail(folder.error());
  platform::fs::UniqueFd dir(::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return fail("io_error", 500, "attachments folder cannot be opened");

  StoredAttachment stored{platform::crypto::uuid_v4(), platform::utf8_prefix(filename, kAttachmentFilenameCharacters),
                          std::string(mime), bytes.size()};
  if (auto written = write_attachment_file(store, dir.get(), stored.id, bytes); !written) {
    return fail(std::move(written.error()));
  }
  auto connection = store.pool->acquire();
  auto inserted = connection ? (*connection)->run("INSERT INTO attachments VALUES(?,?,?,?,?,?,?)", stored.id,
                                                  session_id, stored.filename, stored.mime,
                                                  static_cast<std::int64_t>(bytes.size()),
                                                  platform::crypto::sha256_hex(bytes), store.env.now_millis())
                             : Result<void>(fail(std::move(connection.error())));
  if (!inserted) {
    ::unlinkat(dir.get(), stored.id.c_str(), 0);
    return fail(std::move(inserted.error()));
  }
  return stored;
}

Result<std::vector<std::string>> run_image_attachment_paths(PointStore& store, std::string_view run_id,
                                                            bool whole_branch) {
  auto run = read_run_record(store, run_id);
  if (!run) return fail(std::move(run.error()));
  std::vector<std::string> ids;
  std::size_t images = 0;
  {
    auto connection = store.pool->acquire();
    if (!connection) return fail(std::move(connection.error()));
    // Each id with the mime of its row in the run's session (the id is that
    // row's key, so DISTINCT still lists each id once); an id without a row
    // is left to the load below, which reports it.
    auto rows = whole_branch
                    ? (*connection)->query_all(
                          "SELECT DISTINCT ma.attachment_id,a.mime FROM message_attachments ma JOIN messages m ON "
                          "m.id=ma.message_id JOIN branch_turns bt ON bt.turn_id=m.turn_id JOIN sessions s ON "
                          "s.active_branch_id=bt.branch_id LEFT JOIN attachments a ON a.id=ma.attachment_id AND "
                          "a.session_id=s.id WHERE s.id=? ORDER BY m.ordinal,ma.position",
                          run->session_id)
                    : (*connection)->query_all(
                          "SELECT ma.attachment_id,a.mime FROM message_attachments ma JOIN run_inputs ri ON "
                          "ri.user_message_id=ma.message_id LEFT JOIN attachments a ON a.id=ma.attachment_id AND "
                          "a.session_id=? WHERE ri.run_id=? ORDER BY ma.position",
                          run->session_id, run_id);
    if (!rows) return fail(std::move(rows.error()));
    for (auto const& row : *rows) {
      auto id = text_at(row, 0);
      if (!id) continue;
      ids.push_back(std::move(*id));
      if (auto mime = text_at(row, 1); mime && mime->starts_with("image/")) ++images;
    }
  }
  // Counted from the rows before any file is read: a branch of many images
  // is refused without reading and hashing each of them first.
  if (images > kImageContextLimit) return code_error(run_codes::kImageContextLimitExceeded, 400);
  std::vector<std::string> paths;
  for (auto const& id : ids) {
    auto loaded = load_attachment(store, run->session_id, id);
    if (!loaded) return fail(std::move(loaded.error()));
    auto const* mime = loaded->description.if_contains("mime");
    if (mime != nullptr && mime->is_string() && std::string_view(mime->get_string()).starts_with("image/")) {
      paths.push_back(loaded->path.string());
    }
  }
  if (paths.size() > kImageContextLimit) return code_error(run_codes::kImageContextLimitExceeded, 400);
  return paths;
}

namespace {

//! The native transport and method by provider; none for an unknown one.
std::optional<std::pair<std::string_view, std::string_view>> transport_of(std::string_view provider,
                                                                         std::string_view kind) {
  if (provider == "codex") {
    return std::pair<std::string_view, std::string_view>{"codex_app_server",
                                                         kind == "compact" ? "thread/compact/start" : "turn/start"};
  }
  if (provider == "claude_code") return std::pair<std::string_view, std::string_view>{"claude_stream_json", "user"};
  if (provider == "agy") return std::pair<std::string_view, std::string_view>{"agy_stream_json", "user"};
  if (provider == "trae") return std::pair<std::string_view, std::string_view>{"trae_print_stream_json", "prompt"};
  if (provider == "opencode") return std::pair<std::string_view, std::string_view>{"opencode_run_json", "prompt"};
  if (provider == "workbuddy") return std::pair<std::string_view, std::string_view>{"codebuddy_stream_json", "user"};
  return std::nullopt;
}

bj::object ownership_record(std::int64_t pid) {
  bj::object ownership;
  ownership["guardian"] = false;
  ownership["identity_verified"] = false;
  ownership["pid"] = pid;
  ownership["schema_version"] = 1;
  return ownership;
}

}  // namespace

Result<void> record_input_delivery(PointStore& store, std::string_view run_id, std::string_view state,
                                   std::string_view prompt) {
  std::lock_guard gate(store.write_gate);
  auto connection = store.pool->acquire();
  if (!connection) return fail(std::move(connection.error()));
  sql::Database& db = **connection;
  auto run = read_run_record(store, db, run_id);
  if (!run) return fail(std::move(run.error()));
  auto prepared = db.query_optional("SELECT prepared_input_json FROM run_inputs WHERE run_id=?", run_id);
  if (!prepared) return fail(std::move(prepared.error()));
  if (!*prepared) return code_error(run_codes::kRunInputMissing, 500);
  auto prepared_text = text_at(**prepared, 0);
  if (!prepared_text) return code_error(run_codes::kRunInputMissing, 500);
  // A large prepared input may live in the content store already.
  auto prepared_value = parse_resolved(store, *prepared_text);
  if (!prepared_value) return fail(std::move(prepared_value.error()));
  std::optional<bj::value> command;
  if (auto const* object = prepared_value->if_object()) {
    if (auto const* member = object->if_contains("command")) command = *member;
  }
  auto transport = transport_of(run->provider, command_kind(command));
  if (!transport) return code_error("unsupported_provider", 500);

  auto recovery = db.query_value<std::int64_t>("SELECT count(*) FROM recovery_attempts WHERE run_id=?", run_id);
  if (!recovery) return fail(std::move(recovery.error()));
  bool const rebuilt = *recovery > 0;
  std::vector<std::string> ids;
  {
    auto rows = rebuilt ? db.query_all(
                              "SELECT DISTINCT ma.attachment_id FROM message_attachments ma JOIN messages m ON "
                              "m.id=ma.message_id JOIN branch_turns bt ON bt.turn_id=m.turn_id JOIN sessions s ON "
                              "s.active_branch_id=bt.branch_id WHERE s.id=? ORDER BY m.ordinal,ma.position",
                              run->session_id)
                        : db.query_all(
                              "SELECT ma.attachment_id FROM message_attachments ma JOIN run_inputs ri ON "
                              "ri.user_message_id=ma.message_id WHERE ri.run_id=? ORDER BY ma.position",
                              run_id);
    if (!rows) return fail(std::move(rows.error()));
    for (auto const& row : *rows) {
      if (auto id = text_at(row, 0)) ids.push_back(std::move(*id));
    }
  }
  bj::object submitted;
  submitted["attachment_refs"] = id_array(ids);
  submitted["command"] = command ? *command : bj::value(nullptr);
  submitted["method"] = transport->second;
  submitted["prompt"] = prompt;
  submitted["schema_version"] = 1;
  submitted["transport"] = transport->first;
  std::string const text = compact(submitted);
  if (rebuilt) {
    return db.run("UPDATE recovery_attempts SET delivery_state=?,submitted_input_json=?,updated_at=? WHERE run_id=?",
                  state, text, store.env.now_millis(), run_id);
  }
  return db.run("UPDATE run_inputs SET delivery_state=?,submitted_input_json=? WHERE run_id=?", state, text, run_id);
}

Result<void> set_run_cleanup_pending(PointStore& store, std::string_view run_id, std::int64_t pid) {
  std::lock_guard gate(store.write_gate);
  auto connection = store.pool->acquire();
  if (!connection) return fail(std::move(connection.error()));
  return (*connection)->run(
      "UPDATE runs SET cleanup_status='pending',cleanup_updated_at=?,process_ownership_json=? WHERE id=?",
      store.env.now_millis(), compact(ownership_record(pid)), run_id);
}

Result<void> set_run_cleanup_pending(PointStore& store, std::string_view run_id) {
  std::lock_guard gate(store.write_gate);
  auto connection = store.pool->acquire();
  if (!connection) return fail(std::move(connection.error()));
  return (*connection)->run("UPDATE runs SET cleanup_status='pending',cleanup_updated_at=? WHERE id=?",
                            store.env.now_millis(), run_id);
}

Result<void> record_provider_binding(PointStore& store, std::string_view run_id, std::string_view native_session_id,
                                     std::int64_t pid) {
  std::lock_guard gate(store.write_gate);
  auto connection = store.pool->acquire();
  if (!connection) return fail(std::move(connection.error()));
  sql::Database& db = **connection;
  auto run = read_run_record(store, db, run_id);
  if (!run) return fail(std::move(run.error()));
  if (protocol::is_terminal_run_status(run->status)) return code_error("run_already_terminal", 500);
  auto tx = sql::Transaction::begin(db, sql::TransactionKind::immediate);
  if (!tx) return fail(std::move(tx.error()));
  std::int64_t const now = store.env.now_millis();
  auto session = db.query_optional(
      "SELECT provider_revision,scope,provider,COALESCE(model,'') AS model,permission_mode,context_reason FROM "
      "sessions WHERE id=?",
      run->session_id);
  if (!session) return fail(std::move(session.error()));
  if (!*session) return code_error("session_not_found", 404);
  sql::Row const& row = **session;
  auto const* revision = std::get_if<std::int64_t>(&row[0]);
  std::int64_t const session_revision = revision != nullptr ? *revision : -1;
  bool current = session_revision == run->provider_revision;
  // A codex conversation bound to a project while its run started keeps
  // that run's native session.
  if (!current && session_revision == run->provider_revision + 1 && run->scope == "unbound" &&
      text_at(row, 1).value_or("") == "workspace" && text_at(row, 5).value_or("") == "workspace_bound" &&
      text_at(row, 2).value_or("") == run->provider && text_at(row, 3).value_or("") == run->model &&
      text_at(row, 4).value_or("") == run->permission_mode && run->provider == "codex") {
    current = true;
  }
  std::string const ownership = compact(ownership_record(pid));
  if (!current) {
    // The conversation moved on: the run's native session is kept on record
    // only, and the conversation's own binding is left alone.
    std::string const binding_id = platform::crypto::uuid_v4();
    if (auto done = db.run("INSERT INTO provider_bindings VALUES(?,?,?,?, '{}',1,'superseded',?,?)", binding_id,
                           run->session_id, run->provider, native_session_id, now, now);
        !done) {
      return done;
    }
    if (auto done = db.run("UPDATE runs SET binding_id=?,process_ownership_json=? WHERE id=?", binding_id, ownership,
                           run_id);
        !done) {
      return done;
    }
    return tx->commit();
  }
  auto active = db.query_optional(
      "SELECT id,native_session_id,provider FROM provider_bindings WHERE session_id=? AND status='active'",
      run->session_id);
  if (!active) return fail(std::move(active.error()));
  std::string binding_id;
  if (*active && text_at(**active, 1).value_or("") == native_session_id &&
      text_at(**active, 2).value_or("") == run->provider) {
    binding_id = text_at(**active, 0).value_or("");
  } else {
    // Superseded before the insert: two active bindings never meet.
    if (auto done = db.run(
            "UPDATE provider_bindings SET status='superseded',updated_at=? WHERE session_id=? AND status='active'", now,
            run->session_id);
        !done) {
      return done;
    }
    binding_id = platform::crypto::uuid_v4();
    if (auto done = db.run("INSERT INTO provider_bindings VALUES(?,?,?,?, '{}',1,'active',?,?)", binding_id,
                           run->session_id, run->provider, native_session_id, now, now);
        !done) {
      return done;
    }
  }
  if (auto done =
          db.run("UPDATE runs SET binding_id=?,process_ownership_json=? WHERE id=?", binding_id, ownership, run_id);
      !done) {
    return done;
  }
  if (auto done = db.run("UPDATE recovery_attempts SET new_binding_id=?,updated_at=? WHERE run_id=?", binding_id, now,
                         run_id);
      !done) {
    return done;
  }
  // A rebuild's fresh session stays a candidate until its input is accepted.
  if (auto done = db.run(
          "UPDATE provider_bindings SET status='candidate' WHERE id=? AND EXISTS(SELECT 1 FROM recovery_attempts WHERE "
          "run_id=?)",
          binding_id, run_id);
      !done) {
    return done;
  }
  return tx->commit();
}

Result<void> pause_queue_after_failure(PointStore& store, std::string_view error_code,
                                       std::optional<std::string_view> session_id) {
  std::lock_guard gate(store.write_gate);
  auto connection = store.pool->acquire();
  if (!connection) return fail(std::move(connection.error()));
  // The store has no unbound filter of its own: it binds NULL.
  return (*connection)->run(
      "UPDATE queued_inputs SET status='paused',error=CASE WHEN status='steering' THEN 'steer_outcome_unknown' ELSE ? "
      "END,revision=revision+1 WHERE (status IN ('queued','dispatching','steering') OR (status='paused' AND "
      "error='editing')) AND (? IS NULL OR session_id=?) AND session_id IN (SELECT id FROM sessions WHERE "
      "lifecycle='active' AND (project_id=? OR (scope='unbound' AND ? IS NULL) OR ?))",
      error_code, session_id, session_id, store.project_id, nullptr, store.all_projects);
}

Result<std::optional<bj::object>> recovery_input_view(PointStore& store, std::string_view run_id) {
  auto connection = store.pool->acquire();
  if (!connection) return fail(std::move(connection.error()));
  auto found = (*connection)->query_optional(
      "SELECT (SELECT provider_revision FROM runs WHERE id=run_id),run_id,old_binding_id,new_binding_id,"
      "trigger_error_json,reason,status,source_event_id,before_ordinal,message_count,policy_version,delivery_state,"
      "input_digest,prepared_input_json,submitted_input_json,error_json FROM recovery_attempts WHERE run_id=?",
      run_id);
  if (!found) return fail(std::move(found.error()));
  if (!*found) return std::optional<bj::object>();
  sql::Row const& row = **found;
  auto prepared = parse_optional_resolved(store, text_at(row, 13));
  if (!prepared) return fail(std::move(prepared.error()));
  auto submitted = parse_optional_resolved(store, text_at(row, 14));
  if (!submitted) return fail(std::move(submitted.error()));
  auto trigger = parse_optional(text_at(row, 4));
  if (!trigger) return fail(std::move(trigger.error()));
  auto error = parse_optional(text_at(row, 15));
  if (!error) return fail(std::move(error.error()));
  auto integer = [&](std::size_t i) -> bj::value {
    if (auto const* n = std::get_if<std::int64_t>(&row[i])) return *n;
    return nullptr;
  };
  auto text = [&](std::size_t i) -> bj::value {
    if (auto t = text_at(row, i)) return bj::value(*t);
    return nullptr;
  };
  bj::object out;
  out["provider_revision"] = integer(0);
  out["run_id"] = text(1);
  out["old_binding_id"] = text(2);
  out["new_binding_id"] = text(3);
  out["trigger_error"] = std::move(*trigger);
  out["reason"] = text(5);
  out["status"] = text(6);
  out["source_event_id"] = integer(7);
  out["before_ordinal"] = integer(8);
  out["message_count"] = integer(9);
  out["policy_version"] = text(10);
  out["delivery_state"] = text(11);
  out["input_digest"] = text(12);
  out["prepared_input"] = std::move(*prepared);
  out["submitted_input"] = std::move(*submitted);
  out["error"] = std::move(*error);
  return std::optional<bj::object>(std::move(out));
}

Result<bj::value> run_input_view(PointStore& store, std::string_view run_id) {
  if (auto run = read_run_record(store, run_id); !run) return fail(std::move(run.error()));
  std::optional<sql::Row> row;
  {
    auto connection = store.pool->acquire();
    if (!connection) return fail(std::move(connection.error()));
    auto found = (*connection)->query_optional(
        "SELECT policy_version,delivery_state,input_digest,prepared_input_json,submitted_input_json FROM run_inputs "
        "WHERE run_id=?",
        run_id);
    if (!found) return fail(std::move(found.error()));
    if (!*found) return code_error(run_codes::kRunInputMissing, 500, "run " + std::string(run_id));
    row = std::move(**found);
  }
  auto prepared_text = text_at(*row, 3);
  if (!prepared_text) return code_error("sqlite_decode", 500, "run_inputs.prepared_input_json");
  auto prepared = parse_resolved(store, *prepared_text);
  if (!prepared) return fail(std::move(prepared.error()));
  auto submitted = parse_optional_resolved(store, text_at(*row, 4));
  if (!submitted) return fail(std::move(submitted.error()));
  bj::object input;
  input["delivery_state"] = text_at(*row, 1).value_or("");
  input["input_digest"] = text_at(*row, 2).value_or("");
  input["policy_version"] = text_at(*row, 0).value_or("");
  input["prepared_input"] = std::move(*prepared);
  input["submitted_input"] = std::move(*submitted);

  auto recovery = recovery_input_view(store, run_id);
  if (!recovery) return fail(std::move(recovery.error()));
  if (!*recovery) return bj::value(std::move(input));
  bj::object answer = **recovery;
  answer["original_input"] = std::move(input);
  answer["recovery"] = std::move(**recovery);
  return bj::value(std::move(answer));
}

Result<RetryInput> check_retry_eligibility(PointStore& store, std::string_view source_run_id) {
  // 1-3. The run, its recovery attempt and its session.
  auto run = read_run_record(store, source_run_id);
  if (!run) return fail(std::move(run.error()));
  std::optional<sql::Row> attempt;
  {
    auto connection = store.pool->acquire();
    if (!connection) return fail(std::move(connection.error()));
    auto found = (*connection)->query_optional("SELECT status,delivery_state FROM recovery_attempts WHERE run_id=?",
                                               source_run_id);
    if (!found) return fail(std::move(found.error()));
    if (!*found) return code_error(run_codes::kNotARecovery, 409, "run " + std::string(source_run_id));
    attempt = std::move(**found);
  }
  auto session = load_session_record(store, run->session_id);
  if (!session) return fail(std::move(session.error()));

  // 4. Safe only when nothing may have reached the provider and nothing has
  //    happened on the session since.
  bool const safe = run->provider_revision == session->provider_revision && run->provider == session->provider &&
                    protocol::is_terminal_run_status(run->status) && run->cleanup_status == "cleaned" &&
                    text_at(*attempt, 0) == "failed" && text_at(*attempt, 1) == "prepared";
  if (!safe) return code_error(run_codes::kRecoveryRetryNotSafe, 409, "run " + std::string(source_run_id));
  if (session->last_run_id != std::optional<std::string>(std::string(source_run_id))) {
    return code_error(run_codes::kRecoveryRetryNotSafe, 409, "a later run exists");
  }

  // 5-8. The input it repeats.
  std::optional<sql::Row> input;
  {
    auto connection = store.pool->acquire();
    if (!connection) return fail(std::move(connection.error()));
    auto found = (*connection)->query_optional(
        "SELECT user_message_id,prepared_input_json FROM run_inputs WHERE run_id=?", source_run_id);
    if (!found) return fail(std::move(found.error()));
    if (!*found) return code_error(run_codes::kRunInputMissing, 500, "run " + std::string(source_run_id));
    input = std::move(**found);
  }
  auto const message_id = text_at(*input, 0);
  auto const prepared_text = text_at(*input, 1);
  if (!message_id || !prepared_text) return code_error("sqlite_decode", 500, "run_inputs of the retried run");
  auto prepared = parse_resolved(store, *prepared_text);
  if (!prepared) return fail(std::move(prepared.error()));
  auto const* object = prepared->if_object();
  auto const* prompt = object == nullptr ? nullptr : object->if_contains("prompt");
  if (prompt == nullptr || !prompt->is_string()) return code_error(run_codes::kMissingPrompt, 409);
  RetryInput retry{run->session_id, *message_id, std::string(prompt->get_string()), std::nullopt};
  if (auto const* command = object->if_contains("command"); command != nullptr && !command->is_null()) {
    retry.command = *command;
  }
  return retry;
}

}  // namespace agent::point
