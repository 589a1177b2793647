// The model catalog exchanges against the fake agent programs: what each
// provider's program is asked and how its answer becomes a catalog, the
// metadata command's bounds, the stop of the program's group, and the pure
// pieces (native error details, the codex line layer, the bounded collector).
#include "agent/adapter/codex/codex_rpc.hpp"
#include "agent/adapter/common/line_reader.hpp"
#include "agent/adapter/models.hpp"
#include "agent/adapter/common/native_error.hpp"
#include "fake_agents.hpp"
#include "support/run_task.hpp"
#include "support/text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/json/value_from.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/json.hpp"

namespace {

namespace asio = boost::asio;
namespace adapter = agent::adapter;
namespace bj = boost::json;
using agent::protocol::AdapterError;
using agent::protocol::Provider;
using fake_agents::err;
using test_support::run_on;

std::string body_of(adapter::ProviderCatalog const& catalog) {
  return platform::json::write(bj::value_from(catalog));
}

std::string json_text(std::string const& raw) { return platform::json::write(bj::value(raw)); }

adapter::ProviderCatalog fetch(asio::io_context& io, Provider provider, std::string const& program,
                               std::string const& cwd, adapter::CatalogOptions options = {}) {
  return run_on(io, adapter::fetch_model_catalog(provider, program, cwd, std::move(options)));
}

std::string read_text(std::filesystem::path const& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

//! The catalog's error as (code, phase), or ("", "") when it is ready.
std::pair<std::string, std::string> outcome(adapter::ProviderCatalog const& catalog) {
  if (!catalog.error) return {"", ""};
  return {catalog.error->code, catalog.error->phase};
}

TEST(AgyCatalog, LinesExitStatusAndBound) {
  fake_agents::Folder folder;
  auto const agy = folder.program("agy");
  asio::io_context io;

  folder.scenario(R"({"models_output":"m1\tModel One \n m2\n\t\nm3\tM3\n"})");
  auto ready = fetch(io, Provider::agy, agy, folder.work());
  EXPECT_EQ(body_of(ready),
            R"({"provider":"agy","status":"ready","source":"agy:models","models":[)"
            R"({"id":"m1","display_name":"Model One","description":"","is_default":false},)"
            R"({"id":"m3","display_name":"M3","description":"","is_default":false}]})");

  std::string big;
  for (int i = 0; i < 5; ++i) big += test_support::cat("m", std::to_string(i), "\t", std::string(900'000, 'n'), "\n");
  struct Row {
    char const* label;
    std::string scenario;
    std::pair<std::string, std::string> expected;
  };
  std::vector<Row> const rows = {
      {"only skipped lines", R"({"models_output":"a\n \t\nb\t \n"})", {"model_catalog_empty", "models"}},
      {"exit 3 after valid lines", R"({"models_output":"m1\tOne\n","models_exit":3})", {"model_catalog_failed", "models"}},
      {"output past 4 MiB in all", "{\"models_output\":" + json_text(big) + "}", {"model_catalog_too_large", "models"}},
      {"invalid UTF-8 line", R"({"models_output_hex":"6d31096fff0a"})", {"invalid_model_catalog", "models"}},
      {"an id starting with -", R"({"models_output":"-x\tX\n"})", {"invalid_model_catalog", "models"}},
  };
  for (auto const& row : rows) {
    folder.scenario(row.scenario);
    auto got = fetch(io, Provider::agy, agy, folder.work());
    EXPECT_EQ(outcome(got), row.expected) << row.label;
    EXPECT_TRUE(got.models.empty()) << row.label;
    EXPECT_FALSE(got.source) << row.label;
  }
}

TEST(TraeCatalog, JsonListAndMetadataCommand) {
  fake_agents::Folder folder;
  auto const trae = folder.program("trae-cli");
  asio::io_context io;

  folder.scenario(R"({"models_output":"[\"a\",{\"name\":\"b\"},{\"id\":\"c\",\"is_default\":true}]"})");
  auto ready = fetch(io, Provider::trae, trae, folder.work());
  ASSERT_TRUE(ready.ready()) << body_of(ready);
  EXPECT_EQ(*ready.source, "trae:models");
  ASSERT_EQ(ready.models.size(), 3u);
  EXPECT_EQ(ready.models[0].id, "a");
  EXPECT_EQ(ready.models[1].id, "b");
  EXPECT_EQ(ready.models[2].id, "c");
  EXPECT_TRUE(ready.models[2].is_default);
  EXPECT_FALSE(ready.models[0].is_default);
  // The program was asked exactly "models --json".
  EXPECT_NE(read_text(folder.dir() / "log" / "starts.trae-cli").find(R"("argv":["models","--json"])"), std::string::npos);

  struct Row {
    char const* label;
    std::string scenario;
    AdapterError expected;
  };
  std::vector<Row> const rows = {
      {"not a list of names", R"({"models_output":"[1]"})", err("invalid_model_catalog", "models")},
      {"not JSON", R"({"models_output":"nope"})", err("invalid_model_catalog", "models")},
      {"exit 1", R"({"models_output":"x","models_exit":1})", err("metadata_command_failed", "detect", "1", "x\n", "models")},
      {"killed by a signal", R"({"models_output":"[\"a\"]","models_signal":"SIGKILL"})",
       err("metadata_command_failed", "detect", std::nullopt, "[\"a\"]\n", "models")},
      {"one byte past 1 MiB", R"({"models_bytes":1048577})", err("metadata_too_large", "detect")},
      {"invalid UTF-8", R"({"models_output_hex":"5b22ff225d0a"})", err("invalid_metadata", "detect")},
  };
  for (auto const& row : rows) {
    folder.scenario(row.scenario);
    auto got = fetch(io, Provider::trae, trae, folder.work());
    ASSERT_TRUE(got.error) << row.label;
    EXPECT_EQ(*got.error, row.expected) << row.label << ": " << body_of(got);
  }
  // Exactly 1 MiB in one line is still read (and then judged as JSON).
  folder.scenario(R"({"models_bytes":1048576})");
  EXPECT_EQ(outcome(fetch(io, Provider::trae, trae, folder.work())),
            (std::pair<std::string, std::string>{"invalid_model_catalog", "models"}));
}

TEST(TraeCatalog, MissingJsonFlagIsRefusedBeforeTheCommand) {
  fake_agents::Folder folder;
  auto const trae = folder.program("trae-cli");
  folder.scenario(R"({"help":{"models":"Usage: trae-cli models\n\nOptions:\n  --plain  Plain\n"}})");
  asio::io_context io;
  auto got = fetch(io, Provider::trae, trae, folder.work());
  ASSERT_TRUE(got.error);
  EXPECT_EQ(*got.error, err("cli_capability_missing", "help", std::nullopt, "Missing public CLI flag: --json"));
  auto const starts = read_text(folder.dir() / "log" / "starts.trae-cli");
  EXPECT_EQ(starts.find(R"("argv":["models","--json"])"), std::string::npos) << starts;
}

TEST(OpencodeCatalog, VendorSlashModelLines) {
  fake_agents::Folder folder;
  auto const opencode = folder.program("opencode");
  asio::io_context io;
  folder.scenario(R"({"models_output":"vendor/model-4\n\nother/x\n"})");
  auto ready = fetch(io, Provider::opencode, opencode, folder.work());
  EXPECT_EQ(body_of(ready),
            R"({"provider":"opencode","status":"ready","source":"opencode:models","models":[)"
            R"({"id":"vendor/model-4","display_name":"vendor/model-4","description":"","is_default":false},)"
            R"({"id":"other/x","display_name":"other/x","description":"","is_default":false}]})");
  folder.scenario(R"({"models_output":"vendor/a\nmodel4\n"})");
  EXPECT_EQ(outcome(fetch(io, Provider::opencode, opencode, folder.work())),
            (std::pair<std::string, std::string>{"invalid_model_catalog", "models"}));

  fake_agents::Folder other;
  auto const without = other.program("opencode");
  other.scenario(
      R"({"help":{"":"opencode [command]\n\nCommands:\n  opencode serve  starts a server\n\nOptions:\n  -h, --help  help\n"}})");
  auto missing = fetch(io, Provider::opencode, without, other.work());
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(*missing.error, err("cli_capability_missing", "help", std::nullopt, "Missing CLI command: models"));
}

TEST(WorkbuddyCatalog, AlwaysUnsupportedWithoutRunningModels) {
  fake_agents::Folder folder;
  auto const codebuddy = folder.program("codebuddy");
  asio::io_context io;
  auto got = fetch(io, Provider::workbuddy, codebuddy, folder.work());
  EXPECT_EQ(body_of(got),
            R"({"provider":"workbuddy","status":"unavailable","models":[],"error":{"code":"model_catalog_unsupported","phase":"models"}})");
  auto const starts = read_text(folder.dir() / "log" / "starts.codebuddy");
  EXPECT_EQ(starts.find(R"("argv":["models")"), std::string::npos) << starts;
  EXPECT_NE(starts.find(R"("argv":["--help"])"), std::string::npos) << starts;
}

TEST(CatalogPaths, RelativeProgramOrMissingFolderStartsNothing) {
  fake_agents::Folder folder;
  auto const agy = folder.program("agy");
  asio::io_context io;
  struct Row {
    char const* label;
    std::string program;
    std::string cwd;
  };
  std::vector<Row> const rows = {
      {"relative program", "bin/agy", folder.work()},
      {"empty program", "", folder.work()},
      {"relative folder", agy, "work"},
      {"missing folder", agy, folder.work() + "/gone"},
      {"a file as folder", agy, agy},
  };
  for (auto const& row : rows) {
    auto got = fetch(io, Provider::agy, row.program, row.cwd);
    ASSERT_TRUE(got.error) << row.label;
    EXPECT_EQ(*got.error, err("absolute_paths_required", "models")) << row.label;
  }
  EXPECT_FALSE(std::filesystem::exists(folder.dir() / "log" / "starts.agy"));
}

TEST(CatalogCleanup, UnconfirmedStopBecomesCleanupFailed) {
  fake_agents::Folder folder;
  asio::io_context io;
  adapter::CatalogOptions unconfirmed;
  unconfirmed.inspect_stop = [](platform::process::TerminationRecord& record) { record.direct_child_reaped = false; };
  struct Row {
    char const* label;
    Provider provider;
    std::string program;
    std::string scenario;
    AdapterError expected;
  };
  std::vector<Row> const rows = {
      {"agy list dropped", Provider::agy, "agy", R"({"models_output":"m\tM\n"})", err("cleanup_failed", "models")},
      {"codex list dropped", Provider::codex, "codex", "{}", err("cleanup_failed", "codex")},
      {"metadata list dropped", Provider::opencode, "opencode", "{}", err("cleanup_failed", "detect")},
      {"earlier error keeps phase and details", Provider::claude_code, "claude",
       R"({"stream_lines":[{"type":"control_response","response":{"subtype":"error","request_id":"models","error":"no"}}]})",
       err("cleanup_failed", "models", std::nullopt, "no", "initialize")},
      {"an unreaped command has no exit status to judge", Provider::trae, "trae-cli",
       R"({"models_output":"x","models_exit":1})", err("cleanup_failed", "detect")},
      {"claude list dropped", Provider::claude_code, "claude", "{}", err("cleanup_failed", "models")},
  };
  for (auto const& row : rows) {
    folder.scenario(row.scenario);
    auto got = fetch(io, row.provider, folder.program(row.program), folder.work(), unconfirmed);
    ASSERT_TRUE(got.error) << row.label;
    EXPECT_EQ(*got.error, row.expected) << row.label << ": " << body_of(got);
    // Without the injected fault the same exchange is ready.
    auto fine = fetch(io, row.provider, folder.program(row.program), folder.work());
    if (row.provider != Provider::trae && row.expected.native_method == std::nullopt) {
      EXPECT_TRUE(fine.ready()) << row.label << ": " << body_of(fine);
    }
  }
}

TEST(CodexCatalog, PagesAndFailures) {
  fake_agents::Folder folder;
  auto const codex = folder.program("codex");
  asio::io_context io;
  auto item = [](std::string id, std::string extra = "") {
    return R"({"model":")" + id + R"(","displayName":"D","description":"")" + extra + "}";
  };
  struct Row {
    char const* label;
    std::string scenario;
    std::pair<std::string, std::string> expected;
  };
  std::vector<Row> const rows = {
      {"repeated cursor",
       R"({"pages":[{"data":[)" + item("a") + R"(],"nextCursor":"c2"},{"data":[)" + item("b") + R"(],"nextCursor":"c2"}]})",
       {"invalid_model_cursor", "codex"}},
      {"empty cursor", R"({"pages":[{"data":[)" + item("a") + R"(],"nextCursor":""}]})", {"invalid_model_cursor", "codex"}},
      {"numeric cursor", R"({"pages":[{"data":[)" + item("a") + R"(],"nextCursor":3}]})", {"invalid_model_cursor", "codex"}},
      {"data not a list", R"({"pages":[{"data":{}}]})", {"invalid_model_catalog", "models"}},
      {"item without description", R"({"pages":[{"data":[{"model":"a","displayName":"A"}]}]})",
       {"invalid_model_catalog", "models"}},
      {"empty data", R"({"pages":[{"data":[],"nextCursor":null}]})", {"model_catalog_empty", "models"}},
      {"only hidden items", R"({"pages":[{"data":[)" + item("a", R"(,"hidden":true)") + "]}]}", {"model_catalog_empty", "models"}},
      {"id -x", R"({"pages":[{"data":[)" + item("-x") + "]}]}", {"invalid_model_catalog", "models"}},
      {"duplicate id across pages",
       R"({"pages":[{"data":[)" + item("a") + R"(],"nextCursor":"c2"},{"data":[)" + item("a") + "]}]}",
       {"invalid_model_catalog", "models"}},
      {"endless pages", R"({"endless_pages":true})", {"model_catalog_too_large", "codex"}},
      {"exits at once", R"({"fail_at_start":1})", {"unexpected_eof", "codex"}},
  };
  for (auto const& row : rows) {
    folder.scenario(row.scenario);
    auto got = fetch(io, Provider::codex, codex, folder.work());
    EXPECT_EQ(outcome(got), row.expected) << row.label << ": " << body_of(got);
  }
}

TEST(CodexCatalog, SilentProgramTimesOutAndIsStopped) {
  fake_agents::Folder folder;
  auto const codex = folder.program("codex");
  folder.scenario(R"({"silent":true})");
  asio::io_context io;
  adapter::CatalogOptions quick;
  quick.deadline = std::chrono::milliseconds(400);
  auto got = fetch(io, Provider::codex, codex, folder.work(), quick);
  ASSERT_TRUE(got.error);
  EXPECT_EQ(*got.error, err("catalog_timeout", "codex"));
}

TEST(ClaudeCatalog, ControlAnswerAndFailures) {
  fake_agents::Folder folder;
  auto const claude = folder.program("claude");
  asio::io_context io;
  folder.scenario(
      R"({"stream_lines":["{\"type\":\"system\"}",{"type":"control_response","response":{"subtype":"success","request_id":"models","response":{"models":[)"
      R"({"value":"default","displayName":"Default","description":"Best","supportsEffort":false,"supportedEffortLevels":["low"]},)"
      R"({"value":"opus","displayName":"Opus","description":"","supportsEffort":true,"supportedEffortLevels":["low","high"],"defaultEffortLevel":"high"}]}}}]})");
  auto ready = fetch(io, Provider::claude_code, claude, folder.work());
  EXPECT_EQ(body_of(ready),
            R"({"provider":"claude_code","status":"ready","source":"claude:initialize.models","models":[)"
            R"({"id":"default","display_name":"Default","description":"Best","is_default":true},)"
            R"({"id":"opus","display_name":"Opus","description":"","is_default":false,"reasoning_efforts":[{"id":"low","description":""},{"id":"high","description":""}],"default_reasoning_effort":"high"}]})");
  // The exact argument vector and the exact 84-byte control line.
  auto const starts = read_text(folder.dir() / "log" / "starts.claude");
  EXPECT_NE(starts.find(R"("argv":["--print","--input-format","stream-json","--output-format","stream-json","--verbose","--no-session-persistence"])"),
            std::string::npos)
      << starts;
  std::string stdin_log;
  for (auto const& entry : std::filesystem::directory_iterator(folder.dir() / "log")) {
    if (entry.path().filename().string().starts_with("stdin.claude.")) stdin_log = read_text(entry.path());
  }
  EXPECT_EQ(stdin_log, adapter::kClaudeModelsRequest);
  EXPECT_EQ(stdin_log.size(), 84u);

  struct Row {
    char const* label;
    std::string scenario;
    AdapterError expected;
  };
  std::vector<Row> const rows = {
      {"rejected",
       R"({"stream_lines":[{"type":"control_response","response":{"subtype":"error","request_id":"models","error":"not logged in"}}]})",
       err("model_catalog_rejected", "models", std::nullopt, "not logged in", "initialize")},
      {"no models list",
       R"({"stream_lines":[{"type":"control_response","response":{"subtype":"success","request_id":"models","response":{}}}]})",
       err("model_catalog_unsupported", "models")},
      {"asks first", R"({"stream_lines":[{"type":"control_request","request_id":"r1","request":{"subtype":"can_use_tool"}}]})",
       err("model_catalog_requires_interaction", "models")},
      {"ends first", R"({"stream_eof":true})", err("model_catalog_unsupported", "models")},
      {"not JSON", R"({"stream_lines":["hello"]})", err("invalid_model_catalog", "models")},
  };
  for (auto const& row : rows) {
    folder.scenario(row.scenario);
    auto got = fetch(io, Provider::claude_code, claude, folder.work());
    ASSERT_TRUE(got.error) << row.label;
    EXPECT_EQ(*got.error, row.expected) << row.label << ": " << body_of(got);
  }
}

TEST(ClaudeCatalog, UndeclaredFlagStopsBeforeTheExchange) {
  fake_agents::Folder folder;
  auto const claude = folder.program("claude");
  folder.scenario(
      R"({"help":{"":"Usage: claude [options]\n\nOptions:\n  -p, --print  Print\n  --verbose  Verbose\n  --input-format <f>  In\n  --output-format <f>  Out\n"}})");
  asio::io_context io;
  auto got = fetch(io, Provider::claude_code, claude, folder.work());
  ASSERT_TRUE(got.error);
  EXPECT_EQ(*got.error,
            err("cli_capability_missing", "help", std::nullopt, "Missing public CLI flag: --no-session-persistence"));
  auto const starts = read_text(folder.dir() / "log" / "starts.claude");
  EXPECT_EQ(starts.find("stream-json"), std::string::npos) << starts;
}

TEST(CatalogStderr, KeptRedactedAndLastMember) {
  fake_agents::Folder folder;
  auto const codex = folder.program("codex");
  asio::io_context io;
  std::string const noise(40 * 1024, 'e');
  folder.scenario(R"({"fail_at_start":1,"stderr_text":)" +
                  json_text(noise + "\nAuthorization: Bearer sk-live-0123456789abcdef\n") + "}");
  auto got = fetch(io, Provider::codex, codex, folder.work());
  ASSERT_TRUE(got.error && got.error->startup_stderr);
  auto const& text = *got.error->startup_stderr;
  EXPECT_LE(text.size(), 32768u);
  EXPECT_NE(text.find("[redacted]"), std::string::npos);
  EXPECT_EQ(text.find("sk-live-0123456789abcdef"), std::string::npos);
  auto const body = body_of(got);
  EXPECT_NE(body.find(R"("startup_stderr":)"), std::string::npos);
  EXPECT_TRUE(body.ends_with("\"}}")) << body.substr(body.size() - 40);

  folder.scenario(R"({"fail_at_start":1})");
  auto quiet = fetch(io, Provider::codex, codex, folder.work());
  ASSERT_TRUE(quiet.error);
  EXPECT_FALSE(quiet.error->startup_stderr);
}

// ---- pure pieces ---------------------------------------------------------------------------

TEST(NativeErrorDetails, Table) {
  struct Row {
    char const* label;
    std::string native;
    std::string method;
    AdapterError before;
    AdapterError expected;
  };
  auto const base = err("rpc_rejected", "codex");
  std::vector<Row> const rows = {
      {"number code and text", R"({"code":-32600,"message":"bad"})", "model/list", base,
       err("rpc_rejected", "codex", "-32600", "bad", "model/list")},
      {"null code is absent, earlier code dropped", R"({"code":null,"message":"m"})", "x",
       err("rpc_rejected", "codex", "7"), err("rpc_rejected", "codex", std::nullopt, "m", "x")},
      {"string code as it is", R"({"code":"E1","message":"m"})", "x", base, err("rpc_rejected", "codex", "E1", "m", "x")},
      {"errors list as compact JSON", R"({"errors":["a","b"]})", "x", base,
       err("rpc_rejected", "codex", std::nullopt, R"(["a","b"])", "x")},
      {"message null is the text null", R"({"message":null,"error":"e"})", "x", base,
       err("rpc_rejected", "codex", std::nullopt, "null", "x")},
      {"plain string", R"("went wrong")", "x", base, err("rpc_rejected", "codex", std::nullopt, "went wrong", "x")},
      {"number keeps the earlier message", "42", "x", err("rpc_rejected", "codex", std::nullopt, "old"),
       err("rpc_rejected", "codex", std::nullopt, "old", "x")},
      {"object without members keeps it", R"({"other":1})", "x", err("rpc_rejected", "codex", std::nullopt, "old"),
       err("rpc_rejected", "codex", std::nullopt, "old", "x")},
      {"empty message is absent, empty method stays", R"({"message":""})", "",
       err("rpc_rejected", "codex", std::nullopt, "old"), err("rpc_rejected", "codex", std::nullopt, std::nullopt, "")},
      {"subtype last", R"({"subtype":"error_max_turns"})", "x", base,
       err("rpc_rejected", "codex", std::nullopt, "error_max_turns", "x")},
      {"secrets redacted", R"({"message":"Authorization: Bearer sk-abcdefghijklmnop"})", "x", base,
       err("rpc_rejected", "codex", std::nullopt, "Authorization: [redacted]", "x")},
  };
  for (auto const& row : rows) {
    auto native = platform::json::parse(row.native);
    ASSERT_TRUE(native) << row.label;
    auto got = adapter::fill_native_error_details(row.before, *native, row.method);
    EXPECT_EQ(got, row.expected) << row.label << ": " << got.native_message.value_or("<none>");
  }
}

//! A pipe whose write end has `bytes` written and closed.
int pipe_with(std::string const& bytes) {
  int ends[2];
  EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  // Large inputs go through a writer thread so the pipe never blocks us.
  std::thread([fd = ends[1], bytes] {
    std::size_t done = 0;
    while (done < bytes.size()) {
      auto const n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }).detach();
  return ends[0];
}

TEST(CommandText, LinesBoundAndUtf8) {
  asio::io_context io;
  struct Row {
    char const* label;
    std::string input;
    std::optional<std::string> text;
    std::string code;
  };
  std::vector<Row> const rows = {
      {"three lines without a final line feed", "a\nb\nc", std::string("a\nb\nc\n"), ""},
      {"empty output", "", std::string(""), ""},
      {"exactly 1 MiB in one line", std::string(1'048'576, 'z'), std::string(1'048'576, 'z') + "\n", ""},
      {"1 MiB and one byte", std::string(1'048'577, 'z'), std::nullopt, "metadata_too_large"},
      {"a last empty line adds nothing", std::string(1'048'575, 'z') + "\n\n", std::string(1'048'575, 'z') + "\n\n", ""},
      {"lines together past 1 MiB", "ab\n" + std::string(1'048'574, 'z'), std::nullopt, "metadata_too_large"},
      {"invalid UTF-8", "ok\n\xff\n", std::nullopt, "invalid_metadata"},
  };
  for (auto const& row : rows) {
    adapter::NativeLineReader reader(asio::posix::stream_descriptor(io, pipe_with(row.input)));
    auto got = run_on(io, adapter::collect_command_text(reader));
    if (row.text) {
      ASSERT_TRUE(got) << row.label << ": " << got.error().code;
      EXPECT_TRUE(*got == *row.text) << row.label;
    } else {
      ASSERT_FALSE(got) << row.label;
      EXPECT_EQ(got.error(), err(row.code, "detect")) << row.label;
    }
  }
}

TEST(CodexLines, ReadWriteAndCall) {
  asio::io_context io;
  struct ReadRow {
    char const* label;
    std::string input;
    std::string code;
  };
  std::vector<ReadRow> const reads = {
      {"blank line", "\n", "invalid_json"},
      {"not an object", "[1]\n", "invalid_rpc_frame"},
      {"trailing bytes", "{} x\n", "invalid_json"},
      {"end of output", "", "unexpected_eof"},
  };
  for (auto const& row : reads) {
    adapter::NativeLineReader reader(asio::posix::stream_descriptor(io, pipe_with(row.input)));
    auto got = run_on(io, adapter::read_codex_message(reader));
    ASSERT_FALSE(got) << row.label;
    EXPECT_EQ(got.error(), err(row.code, "codex")) << row.label;
  }

  struct CallRow {
    char const* label;
    std::string answers;
    std::optional<std::string> result;
    AdapterError error;
    std::string written;
  };
  std::string const request = R"({"id":"models","method":"model/list","params":{"cursor":null,"includeHidden":false,"limit":100}})"
                              "\n";
  std::vector<CallRow> const calls = {
      {"notification then result", "{\"method\":\"n\"}\n{\"id\":\"models\",\"result\":{\"x\":1}}\n", R"({"x":1})", {},
       request},
      {"null result", "{\"id\":\"models\",\"result\":null}\n", "null", {}, request},
      {"other id", "{\"id\":\"thread\",\"result\":{}}\n", std::nullopt, err("unexpected_response_id", "codex"), request},
      {"numeric id", "{\"id\":1,\"result\":{}}\n", std::nullopt, err("unexpected_response_id", "codex"), request},
      {"neither result nor error", "{\"id\":\"models\"}\n", std::nullopt, err("missing_rpc_result", "codex"), request},
      {"error answer", "{\"id\":\"models\",\"error\":{\"code\":-32600,\"message\":\"bad\"}}\n", std::nullopt,
       err("rpc_rejected", "codex", "-32600", "bad", "model/list"), request},
      {"server request refused", "{\"id\":7,\"method\":\"x/y\",\"params\":{}}\n", std::nullopt,
       err("unsupported_server_request", "codex"),
       request + R"({"error":{"code":-32601,"message":"Unsupported by IDE adapter"},"id":7})" "\n"},
  };
  for (auto const& row : calls) {
    int to_child[2];
    ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
    asio::posix::stream_descriptor writer(io, to_child[1]);
    adapter::NativeLineReader reader(asio::posix::stream_descriptor(io, pipe_with(row.answers)));
    bj::object params{{"cursor", nullptr}, {"includeHidden", false}, {"limit", 100}};
    auto got = run_on(io, adapter::codex_rpc_call(writer, reader, "models", "model/list", std::move(params)));
    writer.close();
    std::string written;
    char buffer[4096];
    for (;;) {
      auto const n = ::read(to_child[0], buffer, sizeof buffer);
      if (n <= 0) break;
      written.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(to_child[0]);
    EXPECT_EQ(written, row.written) << row.label;
    if (row.result) {
      ASSERT_TRUE(got) << row.label << ": " << got.error().code;
      EXPECT_EQ(platform::json::write(*got), *row.result) << row.label;
    } else {
      ASSERT_FALSE(got) << row.label;
      EXPECT_EQ(got.error(), row.error) << row.label;
    }
  }

  // A line over 1 MiB is refused whole: nothing reaches the pipe.
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
  asio::posix::stream_descriptor writer(io, ends[1]);
  bj::object big{{"method", std::string(1'048'576, 'q')}};
  auto refused = run_on(io, adapter::write_codex_message(writer, big));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), err("input_too_large", "codex"));
  char byte;
  EXPECT_EQ(::read(ends[0], &byte, 1), -1);
  ::close(ends[0]);
}

TEST(CatalogValidation, EmptyTooManyInvalidAndRepeated) {
  using agent::protocol::Model;
  auto model = [](std::string id) { return Model{id, id, "", false, {}, std::nullopt}; };
  std::vector<Model> many;
  for (std::size_t i = 0; i <= adapter::kMaxCatalogModels; ++i) many.push_back(model(test_support::cat("m", std::to_string(i))));
  std::vector<Model> full(many.begin(), many.end() - 1);
  struct Row {
    char const* label;
    std::vector<Model> models;
    std::string code;
  };
  std::vector<Row> const rows = {
      {"empty", {}, "model_catalog_empty"},
      {"3200 models", full, ""},
      {"3201 models", many, "invalid_model_catalog"},
      {"empty id", {model("")}, "invalid_model_catalog"},
      {"257 bytes", {model(std::string(257, 'a'))}, "invalid_model_catalog"},
      {"256 bytes", {model(std::string(256, 'a'))}, ""},
      {"white space", {model("a b")}, "invalid_model_catalog"},
      {"control character", {model("a\x7f")}, "invalid_model_catalog"},
      {"leading dash", {model("-x")}, "invalid_model_catalog"},
      {"repeated", {model("a"), model("b"), model("a")}, "invalid_model_catalog"},
  };
  for (auto const& row : rows) {
    auto got = adapter::validate_model_list(row.models);
    if (row.code.empty()) {
      EXPECT_TRUE(got) << row.label;
    } else {
      ASSERT_FALSE(got) << row.label;
      EXPECT_EQ(got.error(), err(row.code, "models")) << row.label;
    }
  }
}

}  // namespace
