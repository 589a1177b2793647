// The toolbar jobs' rules that need no running host: the outcome of a
// finished job, the upload receipt, the checks of a build's output folder,
// the project fingerprint, the preview's deep link and the release
// commands' rules.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/crypto.hpp"
#include "platform/fs.hpp"
#include "workspace/host/toolbars/toolbar_jobs.hpp"
#include "workspace/host/toolbars/toolbar_preview.hpp"
#include "workspace/host/toolbars/toolbar_release.hpp"

namespace workspace::host::toolbar_rules_test {

namespace json = boost::json;
namespace fs = std::filesystem;

std::string shown(core::OperationOutcome const& outcome) {
  if (!outcome) return outcome.error().code + " / " + outcome.error().message;
  return json::serialize(*outcome);
}

std::string shown(ApiResult<json::value> const& answer) {
  if (!answer) return answer.error().code;
  return json::serialize(*answer);
}

//! A scratch folder removed with the test.
struct Scratch {
  fs::path root = fs::temp_directory_path() / ("toolbar-rules-" + platform::crypto::uuid_v4());
  Scratch() { fs::create_directories(root); }
  ~Scratch() {
    std::error_code ec;
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto const& entry : fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec)) {
      fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add | fs::perm_options::nofollow, ec);
    }
    fs::remove_all(root, ec);
  }
  void write(fs::path const& relative, std::string const& text) const {
    fs::create_directories((root / relative).parent_path());
    std::ofstream(root / relative, std::ios::binary) << text;
  }
};

// ---- the job's outcome ----

ApiResult<json::value> failure(std::string const& code) {
  protocol::WorkspaceApiError error;
  error.status = 400;
  error.code = code;
  return std::unexpected(std::move(error));
}

TEST(ToolbarJobOutcome, FollowsTheRunnersRules) {
  struct Case {
    char const* name;
    std::optional<std::string> value;  // else the error below
    std::string error;
    bool cancelled = false;
    bool uploaded = false;
    bool platform = false;
    std::optional<std::string> cleanup;
    std::string outcome;
  };
  std::vector<Case> const cases = {
      {"success", R"({"qrCode":"x"})", "", false, false, false, std::nullopt, R"({"qrCode":"x"})"},
      {"cleanup failed", std::nullopt, "E", true, false, false, "runtime_busy", "result_unknown / runtime_busy"},
      {"start id unknown", std::nullopt, "E", false, false, false, "production_start_cleanup_unknown",
       "result_unknown / production_start_cleanup_unknown"},
      {"cancelled after upload", R"({"cancelledAfterUpload":true,"uploadReceipt":{"uploaded":true}})", "", true, true,
       false, std::nullopt,
       R"(result_unknown / production_cancelled_after_upload: {"cancelledAfterUpload":true,"uploadReceipt":{"uploaded":true}})"},
      {"failed after upload", std::nullopt, "main_view_request_failed", false, true, false, std::nullopt,
       "result_unknown / production_cancelled_after_upload: main_view_request_failed"},
      {"cancelled, nothing uploaded", std::nullopt, "request_cancelled", true, false, false, std::nullopt,
       R"({"cancelled":true})"},
      {"platform account required", std::nullopt, "NEEDS_ACCOUNT", false, false, true, std::nullopt,
       "IDE_UPLOAD_CAN_NOT_UPLOAD_ERROR / NEEDS_ACCOUNT"},
      {"failed", std::nullopt, "production_build_failed", false, false, false, std::nullopt,
       "operation_failed / production_build_failed"},
  };
  for (auto const& c : cases) {
    core::ToolbarJob job;
    if (c.cancelled) job.cancel.cancel();
    job.upload_attempted = c.uploaded;
    job.requires_platform = c.platform;
    ApiResult<json::value> result =
        c.value ? ApiResult<json::value>(json::parse(*c.value)) : failure(c.error);
    EXPECT_EQ(shown(toolbar_job_outcome(result, job, c.cleanup)), c.outcome) << c.name;
  }
}

// ---- the upload receipt ----

TEST(UploadReceipt, AcceptsOnlyADefiniteAnswerAndKeepsTheFlagsHonest) {
  struct Case {
    std::string answer;
    std::string result;
    bool uploaded_after;
    bool platform_after;
  };
  Case const cases[] = {
      {R"({"uploaded":true})", R"({"uploaded":true})", true, false},
      {R"({"uploaded":false,"rejection":"  "})", "invalid_production_upload_receipt", true, false},
      {R"({"uploaded":false,"rejection":"X","requiresPlatform":true})", "X", false, true},
      {R"({"uploaded":false,"rejection":"X","requiresPlatform":"true"})", "X", false, false},
      {R"({"uploaded":false,"rejection":" X "})", " X ", false, false},
      {R"({"uploaded":"yes"})", "invalid_production_upload_receipt", true, false},
      {R"({"rejection":"X"})", "invalid_production_upload_receipt", true, false},
      {R"([true])", "invalid_production_upload_receipt", true, false},
  };
  for (auto const& c : cases) {
    core::ToolbarJob job;
    job.upload_attempted = true;
    EXPECT_EQ(shown(read_upload_receipt(json::parse(c.answer), job)), c.result) << c.answer;
    EXPECT_EQ(job.upload_attempted, c.uploaded_after) << c.answer;
    EXPECT_EQ(job.requires_platform, c.platform_after) << c.answer;
  }
}

// ---- the build's output ----

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

void set_mtime_ms(fs::path const& path, std::uint64_t ms) {
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(ms / 1000);
  times[0].tv_nsec = static_cast<long>((ms % 1000) * 1'000'000);
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(ToolbarBuildOutput, ChecksTheFolderAndAFreshManifest) {
  std::string const key = "p1\x1f" "c1";
  struct Case {
    char const* name;
    std::function<void(Scratch const&, fs::path const& out, std::uint64_t started)> arrange;
    std::optional<std::string> code;
  };
  auto manifest = [](Scratch const& s, fs::path const& out, std::string const& name, std::string const& text = "{}") {
    s.write(fs::relative(out / "full" / "miniprogram" / name, s.root), text);
  };
  std::vector<Case> const cases = {
      {"app.json written after the start", [&](auto const& s, auto const& out, auto) { manifest(s, out, "app.json"); },
       std::nullopt},
      {"app-config.json wins over a stale app.json",
       [&](auto const& s, auto const& out, auto started) {
         manifest(s, out, "app.json", "not json");
         set_mtime_ms(out / "full/miniprogram/app.json", started - 5000);
         manifest(s, out, "app-config.json");
       },
       std::nullopt},
      {"no output folder", [](auto const& s, auto const&, auto) { fs::create_directories(s.root / "p1"); },
       "production_output_missing"},
      {"no full", [](auto const&, auto const& out, auto) { fs::create_directories(out); }, "production_output_missing"},
      {"split a file",
       [&](auto const& s, auto const& out, auto) {
         manifest(s, out, "app.json");
         s.write(fs::relative(out / "split", s.root), "x");
       },
       "production_output_forbidden"},
      {"full a file",
       [](auto const& s, auto const& out, auto) { s.write(fs::relative(out / "full", s.root), "x"); },
       "production_output_forbidden"},
      {"manifest missing",
       [](auto const&, auto const& out, auto) { fs::create_directories(out / "full" / "miniprogram"); },
       "production_manifest_missing"},
      {"manifest a link",
       [&](auto const& s, auto const& out, auto) {
         manifest(s, out, "real.json");
         fs::create_symlink("real.json", out / "full/miniprogram/app.json");
       },
       "production_manifest_forbidden"},
      {"manifest outside the output",
       [&](auto const& s, auto const& out, auto) {
         s.write("elsewhere/app.json", "{}");
         fs::create_directories(out / "full");
         fs::create_directory_symlink(s.root / "elsewhere", out / "full" / "miniprogram");
       },
       "production_manifest_forbidden"},
      {"manifest stamped 1 ms before the start, within the file clock's tick",
       [&](auto const& s, auto const& out, auto started) {
         manifest(s, out, "app.json");
         set_mtime_ms(out / "full/miniprogram/app.json", started - 1);
       },
       std::nullopt},
      {"manifest a second older than the start",
       [&](auto const& s, auto const& out, auto started) {
         manifest(s, out, "app.json");
         set_mtime_ms(out / "full/miniprogram/app.json", started - 1000);
       },
       "production_manifest_stale"},
      {"manifest not JSON", [&](auto const& s, auto const& out, auto) { manifest(s, out, "app.json", "{"); },
       "production_manifest_invalid"},
      {"manifest over 8 MiB",
       [&](auto const& s, auto const& out, auto) {
         manifest(s, out, "app.json", "[" + std::string(8 * 1024 * 1024, ' ') + "]");
       },
       "production_manifest_invalid"},
  };
  for (auto const& c : cases) {
    Scratch s;
    auto const out = toolbar_output_folder(s.root / "p1", key);
    auto const started = now_ms() - 2000;
    c.arrange(s, out, started);
    EXPECT_EQ(check_build_output(s.root, "p1", key, started), c.code) << c.name;
  }
  // Without a data root there is no output to check.
  EXPECT_EQ(check_build_output(std::nullopt, "p1", key, 0), std::optional<std::string>("production_output_forbidden"));
}

// The file system stamps a change from a clock a tick coarser than the
// precise one: a stamp within a tick of the start is the build's own, one
// a second older was left by an earlier build.
TEST(ToolbarBuildOutput, AManifestWithinATickOfTheStartIsFresh) {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  std::uint64_t const start = 1'700'000'000'123;
  struct Case {
    char const* name;
    std::uint64_t modified;
    nanoseconds tick;
    bool fresh;
  };
  std::vector<Case> const cases{
      {"stamped at the start", start, milliseconds(4), true},
      {"stamped after the start", start + 3, milliseconds(4), true},
      {"stamped 1 ms before the start, same tick", start - 1, milliseconds(4), true},
      {"stamped a whole tick before", start - 4, milliseconds(4), true},
      {"a tick of 3.5 ms counts as 4", start - 4, nanoseconds(3'500'000), true},
      {"more than a tick before", start - 5, milliseconds(4), false},
      {"a tick of 10 ms", start - 10, milliseconds(10), true},
      {"a second before", start - 1000, milliseconds(4), false},
      {"a second before, a tick of 10 ms", start - 1000, milliseconds(10), false},
      {"no stamp (before the epoch)", 0, milliseconds(4), false},
  };
  for (auto const& c : cases) EXPECT_EQ(manifest_is_fresh(c.modified, start, c.tick), c.fresh) << c.name;
  EXPECT_GT(file_clock_tick(), nanoseconds(0));
  EXPECT_LT(file_clock_tick(), std::chrono::seconds(1));
}

// What the runtime does: the start is taken, then the manifest written at
// once. Every round must read fresh; with the start taken from the precise
// clock and compared to the millisecond, a few rounds in a thousand read
// stale (more where the kernel stamps every change from its coarse clock).
TEST(ToolbarBuildOutput, AManifestWrittenRightAfterTheStartIsFresh) {
  std::string const key = "p1\x1f" "c1";
  Scratch s;
  auto const out = toolbar_output_folder(s.root / "p1", key);
  auto const name = fs::relative(out / "full" / "miniprogram" / "app.json", s.root);
  int stale = 0;
  for (int round = 0; round < 1000; ++round) {
    // A new file each round, as a build writes it: a file whose times were
    // read since its last change may get a precise stamp instead.
    fs::remove(s.root / name);
    auto const started = build_start_milliseconds();
    s.write(name, "{}");
    if (check_build_output(s.root, "p1", key, started)) ++stale;
  }
  EXPECT_EQ(stale, 0);
}

TEST(ToolbarBuildOutput, TheFolderIsNamedByTheScopeKeysDigest) {
  auto const folder = toolbar_output_folder("/d/p1", "key");
  EXPECT_EQ(folder, fs::path("/d/p1/toolbar") / platform::crypto::sha256_hex("key"));
  EXPECT_EQ(folder.filename().string().size(), 64u);
}

// ---- the project fingerprint ----

std::expected<std::string, std::string> print(fs::path const& root) {
  std::atomic<bool> stop{false};
  return compute_toolbar_fingerprint(fs::canonical(root).string(), stop);
}

std::string be64(std::uint64_t v) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<char>(v & 0xFF);
    v >>= 8;
  }
  return out;
}

TEST(ToolbarFingerprint, DigestsNamesSizesAndContentsInComponentOrder) {
  Scratch empty;
  std::expected<std::string, std::string> const empty_digest(
      "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(print(empty.root), empty_digest);
  Scratch s;
  s.write("node_modules.txt", "n");
  s.write("src/node_modules/x", "skipped");
  s.write(".git/HEAD", "skipped");
  s.write(".buildHash/h", "skipped");
  s.write("a/b", "AB");
  s.write("a.b", "dot");
  // Written by hand: "a/b" sorts before "a.b" although "/" > ".".
  std::string stream;
  for (auto const& [path, text] : std::vector<std::pair<std::string, std::string>>{
           {"a/b", "AB"}, {"a.b", "dot"}, {"node_modules.txt", "n"}}) {
    stream += be64(path.size()) + path + be64(text.size()) + text;
  }
  auto const digest = print(s.root);
  ASSERT_TRUE(digest.has_value()) << digest.error();
  EXPECT_EQ(*digest, platform::crypto::sha256_hex(stream));
  // Touching changes nothing; moving a file does.
  set_mtime_ms(s.root / "a/b", 1000);
  EXPECT_EQ(print(s.root), digest);
  fs::rename(s.root / "a/b", s.root / "a.c");
  EXPECT_NE(print(s.root), digest);
}

TEST(ToolbarFingerprint, LinksUnreadableFoldersAndAMovedRootAreErrors) {
  Scratch s;
  s.write("src/a.js", "x");
  fs::create_directories(s.root / ".git");
  fs::create_symlink("nowhere", s.root / ".git" / "link");
  EXPECT_TRUE(print(s.root).has_value()) << "a link inside .git is ignored";
  fs::create_symlink("a.js", s.root / "src" / "alias.js");
  EXPECT_EQ(print(s.root), std::unexpected(std::string("symlink_present")));
  fs::remove(s.root / "src" / "alias.js");
  if (::geteuid() != 0) {
    fs::create_directories(s.root / "locked" / "inner");
    fs::permissions(s.root / "locked", fs::perms::none);
    EXPECT_EQ(print(s.root), std::unexpected(std::string("hash_walk_failed")));
    fs::permissions(s.root / "locked", fs::perms::owner_all);
  }
  std::atomic<bool> stop{false};
  auto const root_text = fs::canonical(s.root).string();
  fs::rename(s.root, s.root.string() + "-moved");
  EXPECT_EQ(compute_toolbar_fingerprint(root_text, stop), std::unexpected(std::string("root_unavailable")));
  fs::create_directory_symlink(s.root.string() + "-moved", s.root);
  EXPECT_EQ(compute_toolbar_fingerprint(root_text, stop), std::unexpected(std::string("root_changed")));
  fs::remove(s.root);
  fs::rename(s.root.string() + "-moved", s.root);
  stop = true;
  EXPECT_EQ(compute_toolbar_fingerprint(root_text, stop), std::unexpected(std::string("cancelled")));
}

// ---- the deep link ----

TEST(PreviewLink, WritesThePartsOfTheLink) {
  struct Case {
    char const* name;
    PreviewLinkInputs in;
    std::string link;
  };
  auto normal = [](std::string page, std::string params) {
    return PreviewLinkInputs{"normal", "p1", std::move(page), std::move(params), "", "p1"};
  };
  auto panel = [](std::string params) {
    return PreviewLinkInputs{"panel-app", "p1", "pages/i", std::move(params), "", "p1"};
  };
  std::string const panel_head = "zoltWorks--addMiniApp?miniAppId=p1&path=pages%2Fi";
  std::vector<Case> const cases = {
      {"plain", normal("pages/index/index", "a=1&b=x y"),
       "zoltWorks--addMiniApp?miniAppId=p1&path=pages%2Findex%2Findex%3Fa%3D1%26b%3Dx%20y&token=version_99.99.99&a=1&"
       "b=x+y"},
      {"params with their ?", normal("pages/i", "?k=a*b~c"),
       "zoltWorks--addMiniApp?miniAppId=p1&path=pages%2Fi%3Fk%3Da*b~c&token=version_99.99.99&k=a*b%7Ec"},
      {"no page, no params", normal("", ""), "zoltWorks--addMiniApp?miniAppId=p1&path=&token=version_99.99.99&"},
      {"params without page", normal("", "a=1"), "zoltWorks--addMiniApp?miniAppId=p1&path=&token=version_99.99.99&a=1"},
      {"panel device", panel("deviceId=d1&groupId=&x=1"),
       panel_head + "%3FdeviceId%3Dd1%26groupId%3D%26x%3D1&token=version_99.99.99&add_miniapp_device_type=1&deviceId=d1&x=1"},
      {"panel group", panel("groupId=g1&deviceId=d1"),
       panel_head + "%3FgroupId%3Dg1%26deviceId%3Dd1&token=version_99.99.99&add_miniapp_device_type=1&groupId=g1&"},
      {"panel without pairs", panel(""), panel_head + "&token=version_99.99.99&add_miniapp_device_type=1&deviceId=&"},
      {"panel value cannot add pairs", panel("deviceId=d1%26token%3Dx"),
       panel_head + "%3FdeviceId%3Dd1%2526token%253Dx&token=version_99.99.99&add_miniapp_device_type=1&deviceId=d1%"
                    "26token%3Dx&"},
      {"widget wins over panel", PreviewLinkInputs{"panel-app", "p1", "pages/i", "", "widget", "p1"},
       "zoltWorks--miniWidget?miniAppId=p1&path=pages%2Fi&miniWidgetType=version_99.99.99&"},
      {"no projectId from Main", PreviewLinkInputs{"normal", std::nullopt, "", "", "", "idp"},
       "zoltWorks--addMiniApp?miniAppId=idp&path=&token=version_99.99.99&"},
      {"id encoded", PreviewLinkInputs{"normal", "a&b", "", "", "", "p1"},
       "zoltWorks--addMiniApp?miniAppId=a%26b&path=&token=version_99.99.99&"},
  };
  for (auto const& c : cases) EXPECT_EQ(preview_link(c.in), c.link) << c.name;
}

// ---- release commands ----

TEST(ReleaseRules, VersionsAndArguments) {
  for (std::string const good : {"1.2.3", "01.2.3", "10.02.3"}) EXPECT_TRUE(valid_release_version(good)) << good;
  std::string const long_version = std::string(30, '1') + "." + std::string(30, '2') + "." + std::string(3, '3');
  ASSERT_EQ(long_version.size(), 65u);
  for (std::string const bad : {"1.2", "1.2.3.4", "1..3", "v1.2.3", "", "1.2.", ".1.2", "1.2.a"}) {
    EXPECT_FALSE(valid_release_version(bad)) << bad;
  }
  EXPECT_FALSE(valid_release_version(long_version));
  struct Case {
    char const* method;
    std::string args;
    std::optional<std::string_view> refusal;
  };
  std::string const units_1000(1000, 'x');
  std::string const units_1001 = units_1000 + "x";
  // 1,000 UTF-16 units of a character above U+FFFF take 500 of them.
  std::string astral;
  for (int i = 0; i < 500; ++i) astral += "\xF0\x9F\x98\x80";
  std::vector<Case> const cases = {
      {"preview.getPreviewCode", "[true]", std::nullopt},
      {"preview.getPreviewCode", R"(["yes"])", "invalid_preview_arguments"},
      {"preview.getPreviewCode", "[]", "invalid_preview_arguments"},
      {"release.getContext", "[]", std::nullopt},
      {"release.getVersions", "[1]", "invalid_toolbar_arguments"},
      {"release.checkVersion", R"(["1.0.0"])", std::nullopt},
      {"release.checkVersion", "[100]", "invalid_release_version"},
      {"release.checkVersion", "[]", "invalid_toolbar_arguments"},
      {"release.release", R"(["1.0.0",""])", std::nullopt},
      {"release.release", R"(["1.0.0","d","x"])", "invalid_toolbar_arguments"},
      {"release.release", R"(["1.0","d"])", "invalid_release_version"},
      {"release.release", R"(["1.0.0",3])", "invalid_release_description"},
      {"release.release", "[\"1.0.0\",\"" + units_1000 + "\"]", std::nullopt},
      {"release.release", "[\"1.0.0\",\"" + astral + "\"]", std::nullopt},
      {"release.release", "[\"1.0.0\",\"" + units_1001 + "\"]", "invalid_release_description"},
      {"release.release", "[\"1.0.0\",\"" + astral + "x\"]", "invalid_release_description"},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(release_argument_refusal(c.method, json::parse(c.args).as_array()), c.refusal)
        << c.method << " " << c.args.substr(0, 40);
  }
}

TEST(ReleaseRules, VersionCheckVersionsAndContext) {
  struct Check {
    std::string reply;
    std::string answer;
  };
  Check const checks[] = {
      {R"({"versionType":2})",
       R"({"needShowDialog":true,"allowUpload":false,"dialogMsg":"已存在审核中或正式版本，不允许再次提交"})"},
      {R"({"versionType":3,"experienceState":1})",
       R"({"needShowDialog":true,"allowUpload":false,"dialogMsg":"已存在审核中或正式版本，不允许再次提交"})"},
      {R"({"versionType":1,"experienceState":1})",
       R"({"needShowDialog":true,"allowUpload":true,"dialogMsg":"该版本已被选为体验版，本次上传将会覆盖体验版，是否继续？"})"},
      {R"({"versionType":1,"experienceState":"1"})",
       R"({"needShowDialog":true,"allowUpload":true,"dialogMsg":"已存在开发版本，本次提交将会覆盖现有版本，是否继续？"})"},
      {R"({"versionType":7})", R"({"needShowDialog":true,"allowUpload":true,"dialogMsg":""})"},
      {R"({"versionType":-2})", R"({"needShowDialog":false,"allowUpload":true,"dialogMsg":""})"},
      {R"({})", R"({"needShowDialog":false,"allowUpload":true,"dialogMsg":""})"},
  };
  for (auto const& c : checks) EXPECT_EQ(json::serialize(version_check_answer(json::parse(c.reply))), c.answer) << c.reply;

  auto const versions = json::parse(
      R"({"dev":[{"versionCode":"99.99.99"},{"versionCode":"bad"},{"versionCode":"1.0.1"},{"versionCode":"2.0.0"}],"prod":[]})");
  EXPECT_EQ(pick_release_version(versions, "dev"), "1.0.1");
  EXPECT_EQ(pick_release_version(versions, "prod"), "0.0.0");
  EXPECT_EQ(pick_release_version(json::parse(R"({"dev":{}})"), "dev"), "0.0.0");

  std::string const base(kInternalPortalBase);
  struct Context {
    std::string info;
    std::string environment;
    std::string answer;
  };
  std::vector<Context> const contexts = {
      {R"({"projectId":"a b","type":"normal"})", R"({"QUZ_TYPE":"inner"})",
       R"({"ideType":"inner","releaseFlow":"internal-portal","requiresCompileReady":false,"requiresVersion":false,"requiresDescription":false,"internalPortalUrl":")" +
           base + R"(/miniInfo?miniProgramId=a%20b&tab=ui-package"})"},
      {R"({"projectId":"p/1","type":"panel-app"})", R"({"QUZ_TYPE":"inner"})",
       R"({"ideType":"inner","releaseFlow":"internal-portal","requiresCompileReady":false,"requiresVersion":false,"requiresDescription":false,"internalPortalUrl":")" +
           base + R"(/search?miniprogramId=p%2F1"})"},
      {R"({"projectId":"p1"})", R"({"QUZ_TYPE":"outer"})",
       R"({"ideType":"outside","releaseFlow":"external-upload","requiresCompileReady":true,"requiresVersion":true,"requiresDescription":true})"},
      {R"({"projectId":"p1"})", R"({"QUZ_TYPE":1})", "RELEASE_IDE_TYPE_UNAVAILABLE"},
      {R"({"projectId":""})", R"({"QUZ_TYPE":"inner"})", "MINIAPP_ID_MISSING"},
  };
  for (auto const& c : contexts) {
    EXPECT_EQ(shown(release_context_answer(json::parse(c.info), json::parse(c.environment))), c.answer) << c.info;
  }
  EXPECT_TRUE(base.starts_with("https://"));
  EXPECT_FALSE(base.ends_with("/"));
}

}  // namespace workspace::host::toolbar_rules_test
