#include "agent/adapter/command_catalog.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <map>
#include <utility>

#include "agent/adapter/codex/codex_rpc.hpp"
#include "agent/adapter/common/line_reader.hpp"
#include "agent/adapter/common/process.hpp"
#include "agent/adapter/common/redaction.hpp"
#include "agent/adapter/common/slash_commands.hpp"
#include "platform/fs.hpp"
#include "platform/race.hpp"
#include "platform/startup.hpp"
#include "platform/utf8.hpp"

namespace agent::adapter {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace cfs = std::filesystem;
using protocol::AdapterError;
using protocol::AdapterResult;
using protocol::Provider;

bj::value command_spec_json(CommandSpec const& spec) {
  bj::object object;
  object.emplace("description", spec.description);
  object.emplace("kind", spec.kind);
  object.emplace("name", spec.name);
  object.emplace("native_name", spec.native_name);
  if (spec.path) {
    object.emplace("path", *spec.path);
  } else {
    object.emplace("path", nullptr);
  }
  object.emplace("source", spec.source);
  return object;
}

void tag_invoke(bj::value_from_tag, bj::value& out, CommandCatalog const& catalog) {
  bj::object object;
  bj::array commands;
  for (auto const& spec : catalog.commands) commands.push_back(command_spec_json(spec));
  object.emplace("commands", std::move(commands));
  object.emplace("notes", bj::value_from(catalog.notes));
  object.emplace("provider", protocol::provider_id(catalog.provider));
  out = std::move(object);
}

namespace {

constexpr std::string_view kRootNames[] = {".agents", "_agents", ".agent", "_agent", ".claude"};
constexpr std::string_view kHelpDescription = "显示当前 Agent 的命令目录，不调用模型";
constexpr std::string_view kListingErrorNote = "部分原生 Skill 加载失败，请检查 CLI 配置";

struct BuiltinRow {
  std::string_view name;
  std::string_view description;
};

constexpr BuiltinRow kClaudeBuiltins[] = {
    {"compact", "压缩当前原生会话上下文"}, {"clear", "清空当前上下文"},
    {"review", "审查当前代码修改与 diff"}, {"pr_comments", "查看或拉取 PR 评审意见"},
    {"init", "初始化项目配置与规则"},     {"cost", "查看会话 token 与成本统计"},
    {"doctor", "诊断 Claude 运行环境与配置"}, {"memory", "编辑或查看持久记忆"},
};

constexpr BuiltinRow kAgyBuiltins[] = {
    {"plan", "生成分步实施计划并由用户确认"},
    {"goal", "执行长时连续任务，直到目标彻底达成"},
    {"schedule", "设置一次性定时提醒或周期性任务"},
    {"browser", "打开或操作浏览器执行网页任务"},
    {"teamwork", "多代理协同处理复杂大型项目"},
    {"learn", "记住用户偏好与环境约束以持久生效"},
    {"boost", "多角度深度思考与严谨方案推演"},
    {"grill-me", "通过交互式问答澄清需求并对齐方案"},
    {"compact", "压缩会话上下文以释放空间"},
    {"skills", "管理并查看可用技能列表"},
    {"agents", "管理并查看子代理配置"},
    {"model", "查看或切换当前使用的模型"},
    {"effort", "设置推理思考强度"},
    {"permissions", "查看并管理工具权限策略"},
    {"plugin", "管理已安装插件与扩展"},
    {"hooks", "管理代理触发钩子"},
    {"changelog", "查看最近更新与变更日志"},
    {"usage", "查看会话消耗统计与配额"},
    {"config", "查看并修改配置项"},
};

CommandSpec plain_command(std::string_view name, std::string_view description, std::string_view kind,
                          std::string_view source) {
  return CommandSpec{std::string(name), std::string(description), std::string(kind), std::string(source),
                     std::nullopt, std::string(name)};
}

std::unexpected<AdapterError> command_failure(std::string_view code) {
  return protocol::adapter_failure(std::string(code), "command");
}

bool is_directory_following_links(cfs::path const& path) {
  std::error_code ec;
  return cfs::is_directory(path, ec);
}

void add_root(std::vector<cfs::path>& roots, cfs::path path) {
  if (std::find(roots.begin(), roots.end(), path) == roots.end()) roots.push_back(std::move(path));
}

// ---- one folder ---------------------------------------------------------------

enum class ScanMode { skill, command };

struct FolderScan {
  ScanMode mode;
  std::size_t budget = kCommandScanBudget;
  std::vector<CommandSpec>* out = nullptr;
};

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

//! The file's content, read through a descriptor opened without following a
//! link; nothing when it cannot be read or is over the limit (`too_large`).
AdapterResult<std::string> read_command_file(int dir_fd, char const* name, off_t size) {
  if (size > static_cast<off_t>(kMaxCommandFileBytes)) return command_failure("command_file_too_large");
  // A FIFO or device swapped in since the listing is refused on the descriptor.
  auto opened = platform::fs::open_regular_at(dir_fd, name, O_NOFOLLOW);
  if (!opened) return command_failure("command_file_unreadable");
  auto content = platform::fs::read_fd(opened->fd.get(), kMaxCommandFileBytes);
  if (!content) {
    return command_failure(platform::fs::is_file_too_large(content.error()) ? "command_file_too_large"
                                                                             : "command_file_unreadable");
  }
  if (!platform::startup::is_valid_utf8(*content)) return command_failure("command_file_unreadable");
  return std::move(*content);
}

//! One candidate file turned into its command(s), or nothing.
void add_command_file(FolderScan& scan, std::string const& full_path, std::string const& relative,
                      std::string_view holder, std::string const& content) {
  std::string default_name;
  if (scan.mode == ScanMode::skill) {
    if (platform::startup::is_valid_utf8(holder)) default_name = std::string(holder);
  } else {
    std::string stem = relative.substr(0, relative.size() - 3);  // ".md"
    std::replace(stem.begin(), stem.end(), '/', ':');
    default_name = std::move(stem);
  }
  std::optional<std::string> front;
  if (std::string_view(content).starts_with("---\n")) {
    std::string_view rest = std::string_view(content).substr(4);
    auto const end = rest.find("\n---");
    front = std::string(rest.substr(0, end));
  }
  auto value = [&](std::string_view key) -> std::optional<std::string> {
    if (!front) return std::nullopt;
    return front_matter_value(*front, key);
  };
  if (value("user-invocable:") == "false") return;
  std::string name = default_name;
  if (scan.mode == ScanMode::skill) {
    if (auto named = value("name:")) name = std::move(*named);
  }
  if (!command_name_is_valid(name)) return;
  auto description = value("description:");
  if (!description || *description == "|" || *description == ">" || *description == "|-" || *description == ">-") {
    description = std::string(kDefaultCommandDescription);
  }
  CommandSpec spec{name, platform::utf8_prefix(*description, kMaxCommandDescriptionCharacters), "skill", "filesystem",
                   full_path, name};
  scan.out->push_back(spec);

  if (scan.mode != ScanMode::skill || name.find(':') != std::string::npos) return;
  std::string const text = platform::utf8_lossy(full_path);
  auto const marker = text.find("/plugins/");
  if (marker == std::string::npos) return;
  auto const start = marker + 9;
  std::string const plugin = text.substr(start, text.find('/', start) == std::string::npos
                                                    ? std::string::npos
                                                    : text.find('/', start) - start);
  if (plugin.empty() || !command_name_is_valid(plugin)) return;
  std::string qualified = plugin + ":" + name;
  if (!command_name_is_valid(qualified)) return;
  bool const taken = std::any_of(scan.out->begin(), scan.out->end(),
                                 [&](CommandSpec const& known) { return known.name == qualified; });
  if (taken) return;
  spec.name = qualified;
  spec.native_name = std::move(qualified);
  scan.out->push_back(std::move(spec));
}

//! Scans the open folder `dir` (owned) found at `path`, `relative` to the base.
AdapterResult<void> scan_open_folder(FolderScan& scan, platform::fs::UniqueFd dir, std::string const& path,
                                     std::string const& relative, int depth) {
  int const dir_fd = dir.get();
  DIR* listing = ::fdopendir(dir.release());
  if (listing == nullptr) {
    ::close(dir_fd);
    return command_failure("command_directory_unreadable");
  }
  std::unique_ptr<DIR, int (*)(DIR*)> owned(listing, ::closedir);
  // The folder that holds this folder's files, by name (a skill's default name).
  std::string const holder = relative.empty() ? cfs::path(path).filename().string()
                                              : relative.substr(relative.rfind('/') + 1);
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      if (errno != 0) return command_failure("command_directory_unreadable");
      break;
    }
    std::string_view const name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (scan.budget == 0) return command_failure("command_catalog_too_large");
    --scan.budget;
    unsigned char type = entry->d_type;
    struct stat info {};
    bool have_info = false;
    if (type == DT_UNKNOWN) {
      if (::fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return command_failure("command_directory_unreadable");
      }
      have_info = true;
      type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISREG(info.st_mode) ? DT_REG : DT_LNK;
    }
    std::string const child_path = path + "/" + std::string(name);
    std::string const child_relative = relative.empty() ? std::string(name) : relative + "/" + std::string(name);
    if (type == DT_DIR) {
      if (depth >= kCommandScanDepth) continue;
      platform::fs::UniqueFd child(::openat(dir_fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (child.get() < 0) {
        if (errno == ENOENT) continue;
        return command_failure("command_directory_unreadable");
      }
      if (auto done = scan_open_folder(scan, std::move(child), child_path, child_relative, depth + 1); !done) {
        return done;
      }
      continue;
    }
    if (type != DT_REG) continue;
    if (!name.ends_with(".md") || name.size() < 4) continue;
    if (scan.mode == ScanMode::skill && !ascii_iequals(name, "skill.md")) continue;
    if (!have_info && ::fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      return command_failure("command_file_unreadable");
    }
    auto content = read_command_file(dir_fd, entry->d_name, info.st_size);
    if (!content) return std::unexpected(std::move(content.error()));
    add_command_file(scan, child_path, child_relative, holder, *content);
  }
  return {};
}

AdapterResult<void> scan_command_directory(FolderScan& scan, cfs::path const& folder) {
  // The scanned folder itself may be a link to a folder.
  platform::fs::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) {
    if (errno == ENOENT) return {};
    return command_failure("command_directory_unreadable");
  }
  return scan_open_folder(scan, std::move(dir), folder.string(), std::string(), 0);
}

}  // namespace

std::optional<std::string> front_matter_value(std::string_view front_matter, std::string_view key) {
  for (;;) {
    auto const end = front_matter.find('\n');
    std::string_view line = front_matter.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with(key)) {
      std::string_view value = line.substr(key.size());
      auto const blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
      while (!value.empty() && blank(value.front())) value.remove_prefix(1);
      while (!value.empty() && blank(value.back())) value.remove_suffix(1);
      while (!value.empty() && (value.front() == '\'' || value.front() == '"')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == '\'' || value.back() == '"')) value.remove_suffix(1);
      return std::string(value);
    }
    if (end == std::string_view::npos) break;
    front_matter.remove_prefix(end + 1);
  }
  return std::nullopt;
}

std::vector<cfs::path> find_command_roots(cfs::path const& start) {
  std::vector<cfs::path> roots;
  cfs::path folder = start;
  for (int looked = 0; looked < 17; ++looked) {
    for (auto name : kRootNames) {
      auto candidate = folder / name;
      if (is_directory_following_links(candidate)) add_root(roots, std::move(candidate));
    }
    auto parent = folder.parent_path();
    if (parent == folder || parent.empty()) break;
    folder = std::move(parent);
  }
  if (roots.empty()) {
    for (std::size_t i = 0; i < 4; ++i) roots.push_back(start / kRootNames[i]);
  }
  return roots;
}

std::vector<cfs::path> provider_command_roots(Provider provider, cfs::path const& cwd,
                                              std::optional<cfs::path> const& home) {
  std::vector<cfs::path> roots;
  if (provider == Provider::claude_code && home) roots.push_back(*home / ".claude");
  for (auto& root : find_command_roots(cwd)) add_root(roots, std::move(root));
  if (provider == Provider::agy && home) {
    auto const config = *home / ".gemini/config";
    if (is_directory_following_links(config) &&
        std::find(roots.begin(), roots.end(), config) == roots.end()) {
      roots.push_back(config);
      std::error_code ec;
      cfs::directory_iterator plugins(config / "plugins", ec);
      for (; !ec && plugins != cfs::directory_iterator(); plugins.increment(ec)) {
        if (is_directory_following_links(plugins->path())) add_root(roots, plugins->path());
      }
    }
    auto const builtin = *home / ".gemini/antigravity-cli/builtin";
    if (is_directory_following_links(builtin)) add_root(roots, builtin);
  }
  return roots;
}

AdapterResult<std::vector<CommandSpec>> scan_command_roots(Provider provider, std::vector<cfs::path> const& roots) {
  std::vector<CommandSpec> found;
  FolderScan scan{ScanMode::skill, kCommandScanBudget, &found};
  for (auto const& root : roots) {
    scan.mode = ScanMode::skill;
    if (auto done = scan_command_directory(scan, root / "skills"); !done) return std::unexpected(done.error());
    scan.mode = ScanMode::command;
    auto const commands = root / (provider == Provider::claude_code ? "commands" : "workflows");
    if (auto done = scan_command_directory(scan, commands); !done) return std::unexpected(done.error());
  }
  return found;
}

AdapterResult<std::vector<CommandSpec>> scan_provider_command_folders(Provider provider, cfs::path const& cwd,
                                                                      std::optional<cfs::path> const& home) {
  return scan_command_roots(provider, provider_command_roots(provider, cwd, home));
}

std::optional<cfs::path> home_folder() {
  char const* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  return cfs::path(home);
}

CommandCatalog builtin_command_catalog(Provider provider) {
  CommandCatalog catalog;
  catalog.provider = provider;
  catalog.commands.push_back(plain_command("help", kHelpDescription, "help", "host"));
  switch (provider) {
    case Provider::codex:
      catalog.commands.push_back(
          plain_command("compact", "压缩当前原生会话；需要已有会话且没有待交接上下文", "compact", "native_rpc"));
      break;
    case Provider::claude_code:
      for (auto const& row : kClaudeBuiltins) {
        catalog.commands.push_back(plain_command(row.name, row.description, "skill", "builtin"));
      }
      catalog.notes.emplace_back(
          "目录列出 ~/.claude 与项目 .claude/.agents 的 Skill / commands；执行 Skill 会启用 Claude 原生自定义配置。");
      break;
    case Provider::agy:
      for (auto const& row : kAgyBuiltins) {
        catalog.commands.push_back(plain_command(row.name, row.description, "skill", "builtin"));
      }
      catalog.notes.emplace_back("目录列出 Antigravity 内置命令、自定义插件技能及项目 .agents 目录。");
      break;
    case Provider::trae:
    case Provider::opencode:
    case Provider::workbuddy:
      catalog.commands.push_back(plain_command("compact", "压缩当前原生会话上下文", "compact", "builtin"));
      catalog.notes.emplace_back("目录列出项目自定义 Skill 与内置控制命令。");
      break;
  }
  return catalog;
}

namespace {

using CommandMap = std::map<std::string, CommandSpec, std::less<>>;

// ---- the codex skill listing ---------------------------------------------------

asio::awaitable<AdapterResult<bj::value>> codex_listing_exchange(asio::posix::stream_descriptor& writer,
                                                                 NativeLineReader& reader, std::string const& cwd) {
  using Result = AdapterResult<bj::value>;
  bj::object client{{"name", "crewlink_adapter"}, {"version", "0.1.0"}};
  bj::object init_params{{"clientInfo", std::move(client)}};
  auto initialized = co_await codex_rpc_call(writer, reader, "initialize", "initialize", std::move(init_params));
  if (!initialized) co_return Result(std::unexpected(std::move(initialized.error())));
  bj::object const notification{{"method", "initialized"}};
  auto noted = co_await write_codex_message(writer, notification);
  if (!noted) co_return Result(std::unexpected(std::move(noted.error())));
  bj::object params{{"cwds", bj::array{bj::value(cwd)}}, {"forceReload", true}};
  co_return co_await codex_rpc_call(writer, reader, "skills", "skills/list", std::move(params));
}

//! Enters the listing's enabled skills; notes one line per entry with errors.
AdapterResult<void> read_codex_listing(bj::value const& listing, CommandMap& commands,
                                       std::vector<std::string>& notes) {
  auto const* object = listing.if_object();
  auto const* data = object != nullptr ? object->if_contains("data") : nullptr;
  if (data == nullptr || !data->is_array()) return command_failure("invalid_command_catalog");
  for (auto const& element : data->get_array()) {
    auto const* entry = element.if_object();
    auto const* errors = entry != nullptr ? entry->if_contains("errors") : nullptr;
    if (errors != nullptr && errors->is_array() && !errors->get_array().empty()) {
      notes.emplace_back(kListingErrorNote);
    }
    auto const* skills = entry != nullptr ? entry->if_contains("skills") : nullptr;
    if (skills == nullptr || !skills->is_array()) return command_failure("invalid_command_catalog");
    for (auto const& item : skills->get_array()) {
      auto const* skill = item.if_object();
      auto const* enabled = skill != nullptr ? skill->if_contains("enabled") : nullptr;
      if (enabled == nullptr || !enabled->is_bool() || !enabled->get_bool()) continue;
      auto const* name = skill->if_contains("name");
      auto const* path = skill->if_contains("path");
      if (name == nullptr || !name->is_string() || path == nullptr || !path->is_string()) {
        return command_failure("invalid_command_catalog");
      }
      std::string const text(name->get_string());
      if (!command_name_is_valid(text) || commands.contains(text)) continue;
      auto const* description = skill->if_contains("description");
      std::string const said = description != nullptr && description->is_string()
                                   ? std::string(description->get_string())
                                   : std::string("原生 Skill");
      CommandSpec spec{text, said, "skill", "native_skills_list", std::string(path->get_string()), text};
      commands.emplace(text, std::move(spec));
    }
  }
  return {};
}

void attach_tail(AdapterError& error, std::string const& text) {
  if (text.empty()) {
    error.startup_stderr.reset();
  } else {
    error.startup_stderr = text;
  }
}

asio::awaitable<AdapterResult<void>> codex_skills(std::string const& program, std::string const& cwd,
                                                  CommandCatalogContext const& context, CommandMap& commands,
                                                  std::vector<std::string>& notes) {
  using Result = AdapterResult<void>;
  auto version = co_await detect_cli_version(Provider::codex, program, cwd, nullptr, context.probe);
  if (!version) co_return Result(std::unexpected(std::move(version.error())));

  auto executor = co_await asio::this_coro::executor;
  auto spawned = spawn_plain_child(executor, program, cwd, {"app-server", "--listen", "stdio://"});
  if (!spawned) co_return Result(std::unexpected(std::move(spawned.error())));
  ProviderProcess child = std::move(*spawned);
  StderrCollector collector(executor, std::move(*child.stderr_pipe));
  child.stderr_pipe.reset();
  NativeLineReader reader(std::move(*child.stdout_pipe));
  child.stdout_pipe.reset();

  auto const deadline = context.clock->now() + kCodexListingLimit;
  std::optional<AdapterResult<bj::value>> exchanged;
  auto exchange = platform::result_into(codex_listing_exchange(*child.stdin_pipe, reader, cwd), exchanged);
  auto expired = context.clock->wait_until(deadline);
  auto const first = co_await platform::race(std::move(exchange), std::move(expired));
  AdapterResult<bj::value> outcome = first == 1 || !exchanged
                                         ? AdapterResult<bj::value>(protocol::adapter_failure("catalog_timeout", "codex"))
                                         : std::move(*exchanged);

  child.stdin_pipe.reset();
  auto const record = co_await terminate_process_group(child);
  auto const capture = co_await collector.join();
  std::string const tail = redact_diagnostic_text(stderr_tail_text(capture));
  if (!record.direct_child_reaped || !record.process_group_signalled) {
    AdapterError failed = outcome ? AdapterError{} : outcome.error();
    if (outcome) failed.phase = "codex";
    failed.code = "cleanup_failed";
    attach_tail(failed, tail);
    co_return Result(std::unexpected(std::move(failed)));
  }
  if (!outcome) {
    attach_tail(outcome.error(), tail);
    co_return Result(std::unexpected(std::move(outcome.error())));
  }
  co_return read_codex_listing(*outcome, commands, notes);
}

}  // namespace

asio::awaitable<AdapterResult<CommandCatalog>> load_command_catalog(Provider provider, std::string program,
                                                                    std::string cwd,
                                                                    CommandCatalogContext const& context) {
  using Result = AdapterResult<CommandCatalog>;
  auto builtin = builtin_command_catalog(provider);
  CommandMap commands;
  for (auto& spec : builtin.commands) {
    std::string key = spec.name;
    commands.insert_or_assign(std::move(key), std::move(spec));
  }
  std::vector<std::string> notes = std::move(builtin.notes);
  if (provider == Provider::codex) {
    auto listed = co_await codex_skills(program, cwd, context, commands, notes);
    if (!listed) co_return Result(std::unexpected(std::move(listed.error())));
  }

  std::optional<AdapterResult<std::vector<CommandSpec>>> scanned;
  try {
    std::function<AdapterResult<std::vector<CommandSpec>>()> job = [provider, cwd, home = context.home] {
      return scan_provider_command_folders(provider, cwd, home);
    };
    scanned.emplace(co_await context.run_blocking(std::move(job)));
  } catch (std::exception const&) {
    scanned.reset();
  }
  if (provider == Provider::codex) {
    // codex keeps its listing when the folders cannot be read.
    if (!scanned || !*scanned) scanned.emplace(std::vector<CommandSpec>{});
  } else if (!scanned) {
    co_return Result(command_failure("command_discovery_failed"));
  } else if (!*scanned) {
    co_return Result(std::unexpected(std::move(scanned->error())));
  }
  for (auto& spec : **scanned) {
    if (spec.name == "help" || commands.contains(spec.name)) continue;
    if (provider == Provider::codex && spec.name == "compact") continue;
    std::string key = spec.name;
    commands.emplace(std::move(key), std::move(spec));
  }
  if (commands.size() > kMaxCatalogCommands) co_return Result(command_failure("command_catalog_too_large"));
  CommandCatalog catalog;
  catalog.provider = provider;
  catalog.notes = std::move(notes);
  catalog.commands.reserve(commands.size());
  for (auto& [name, spec] : commands) catalog.commands.push_back(std::move(spec));
  co_return catalog;
}

}  // namespace agent::adapter
