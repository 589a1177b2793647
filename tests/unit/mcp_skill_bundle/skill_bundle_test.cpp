#include "mcp/skill_bundle/skill_bundle.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/serialize.hpp>

#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "platform/startup.hpp"

namespace {

namespace json = boost::json;
using mcp::skill_bundle::SkillDocument;

struct ExpectedDocument {
  std::string_view id;
  std::string_view kind;
  std::string_view title;
};

// The bundle's fixed table: ids in order, with the kind and title each must have.
constexpr ExpectedDocument kExpected[] = {
    {"miniapp", "skill", "miniapp AI workflow"},
    {"miniapp.dev", "subprocess", "dev：开发（develop）与运行/排查（debug）"},
    {"miniapp.init", "subprocess", "init：初始化、创建与导入"},
    {"miniapp.publish", "subprocess", "publish：执行用户指定的发布阶段"},
    {"miniapp.references.broker-connection", "reference", "Broker 连接"},
    {"miniapp.references.capabilities", "reference", "公开 miniapp 能力分配"},
    {"miniapp.references.cloud-release", "reference", "外部版云端发布阶段"},
    {"miniapp.references.context", "reference", "miniapp 工作流公共契约"},
    {"miniapp.references.create", "reference", "创建与导入小程序（执行细节）"},
    {"miniapp.references.development", "reference", "代码修改与本地验证（细节参考）"},
    {"miniapp.references.device-preview", "reference", "真机预览二维码"},
    {"miniapp.references.host-interaction", "reference", "宿主选项交互"},
    {"miniapp.references.legacy-runtime", "reference", "旧版 IDE 边界"},
    {"miniapp.references.preconditions", "reference", "miniapp 公开流程前置检查"},
    {"miniapp.references.project-creation", "reference", "小程序创建与模板下载"},
    {"miniapp.references.publish", "reference", "IDE 开发预览上传与发布阶段选择"},
    {"miniapp.references.release-options", "reference", "发布配套配置"},
    {"miniapp.references.runtime-connection", "reference", "IDE 连接与运行态"},
    {"miniapp.references.runtime", "reference", "miniapp 运行与清理边界"},
    {"miniapp.references.test", "reference", "小程序测试（细节参考）"},
    {"miniapp.references.workflow", "reference", "小程序 IDE 总流程（默认注入源）"},
    {"miniapp.references.workspace-tools", "reference", "Agent 工作区工具与前置状态"},
    {"miniapp.test", "subprocess", "test：按明确预期给出通过、失败或阻断"},
};

std::string as_string(json::value const& value) { return std::string(value.as_string()); }

json::value call_ok(std::string_view tool, json::object const& arguments = {}) {
  auto result = mcp::skill_bundle::skill_tool_result(tool, arguments);
  EXPECT_TRUE(result.has_value()) << tool << ": " << (result ? "" : result.error());
  return result ? *result : json::value();
}

std::string call_error(std::string_view tool, json::object const& arguments) {
  auto result = mcp::skill_bundle::skill_tool_result(tool, arguments);
  EXPECT_FALSE(result.has_value()) << tool << " answered " << (result ? json::serialize(*result) : "");
  return result ? std::string() : result.error();
}

TEST(SkillBundleCatalogue, ListsTheTwentyThreeDocumentsInOrderWithKindsAndTitles) {
  json::value const catalog = call_ok("ide.skill.catalog");
  json::array const& documents = catalog.at("documents").as_array();
  ASSERT_EQ(documents.size(), std::size(kExpected));
  ASSERT_EQ(mcp::skill_bundle::skill_documents().size(), std::size(kExpected));
  for (std::size_t i = 0; i < documents.size(); ++i) {
    SCOPED_TRACE(kExpected[i].id);
    EXPECT_EQ(as_string(documents[i].at("id")), kExpected[i].id);
    EXPECT_EQ(as_string(documents[i].at("kind")), kExpected[i].kind);
    EXPECT_EQ(as_string(documents[i].at("title")), kExpected[i].title);
    EXPECT_EQ(mcp::skill_bundle::skill_documents()[i].id, kExpected[i].id);
  }
  EXPECT_EQ(as_string(catalog.at("bundleVersion")), "0.1.0");
  EXPECT_EQ(as_string(catalog.at("digest")), mcp::skill_bundle::skill_bundle_digest());
  // Members are written in key order, the documents' too.
  std::string const text = platform::json::write(catalog);
  EXPECT_TRUE(text.starts_with(R"({"bundleVersion":"0.1.0","digest":"sha256:)")) << text.substr(0, 80);
  EXPECT_NE(text.find(R"({"id":"miniapp","kind":"skill","title":"miniapp AI workflow"})"), std::string::npos);
}

TEST(SkillBundleCatalogue, EveryBodyIsNonEmptyUtf8Markdown) {
  for (SkillDocument const& document : mcp::skill_bundle::skill_documents()) {
    SCOPED_TRACE(document.id);
    EXPECT_GT(document.body.size(), 200u);
    EXPECT_TRUE(platform::startup::is_valid_utf8(document.body));
    EXPECT_EQ(document.body.find('\0'), std::string_view::npos);
  }
}

TEST(SkillBundleTitle, FollowsTheFirstHashSpaceLine) {
  struct Case {
    std::string_view body;
    std::string_view title;
  };
  Case const cases[] = {
      {"---\nname: x\n---\n\n# Entry\n# Second\n", "Entry"},
      {"#NoSpace\n## Sub\n# Real\r\n", "Real"},
      {"# Only line without feed\r", "Only line without feed\r"},
      {"# Crlf twice\r\r\n", "Crlf twice\r"},
      {"intro\n  # indented\n", "fallback-id"},
      {"", "fallback-id"},
      {"# \n", ""},
  };
  for (Case const& c : cases) {
    EXPECT_EQ(mcp::skill_bundle::skill_document_title("fallback-id", c.body), c.title) << c.body;
  }
}

TEST(SkillBundleKind, FollowsTheId) {
  struct Case {
    std::string_view id;
    std::string_view kind;
  };
  Case const cases[] = {
      {"miniapp", "skill"},        {"miniapp.init", "subprocess"}, {"miniapp.dev", "subprocess"},
      {"miniapp.test", "subprocess"}, {"miniapp.publish", "subprocess"}, {"miniapp.references.test", "reference"},
      {"Miniapp", "reference"},    {"anything", "reference"},
  };
  for (Case const& c : cases) EXPECT_EQ(mcp::skill_bundle::skill_document_kind(c.id), c.kind) << c.id;
}

TEST(SkillBundleRead, AnswersTheBodyOrTheExactErrorText) {
  json::value const read = call_ok("ide.skill.read", {{"id", "miniapp.dev"}});
  EXPECT_EQ(as_string(read.at("id")), "miniapp.dev");
  EXPECT_EQ(as_string(read.at("kind")), "subprocess");
  EXPECT_EQ(as_string(read.at("content")), *mcp::skill_bundle::read_skill_document("miniapp.dev"));
  EXPECT_EQ(as_string(read.at("bundleVersion")), "0.1.0");

  struct Case {
    json::object arguments;
    std::string_view error;
  };
  Case const cases[] = {
      {{{"id", "nope"}}, "Unknown skill document ID: nope"},
      {{{"id", "miniapp.dev "}}, "Unknown skill document ID: miniapp.dev "},
      {{{"id", "MINIAPP"}}, "Unknown skill document ID: MINIAPP"},
      {{{"id", ""}}, "Unknown skill document ID: "},
      {{{"id", 5}}, "id is required"},
      {{{"id", nullptr}}, "id is required"},
      {{}, "id is required"},
  };
  for (Case const& c : cases) {
    EXPECT_EQ(call_error("ide.skill.read", c.arguments), c.error) << json::serialize(c.arguments);
  }
}

TEST(SkillBundleResolve, MapsEachIntentExactly) {
  struct Case {
    std::string_view intent;
    std::string_view category;
    std::string_view id;
    std::string_view mode;  // empty: absent
    std::string_view reference;
  };
  Case const cases[] = {
      {"init", "init", "miniapp.init", "", "miniapp.references.create"},
      {"create", "init", "miniapp.init", "", "miniapp.references.create"},
      {"dev", "dev", "miniapp.dev", "", "miniapp.references.development"},
      {"develop", "dev", "miniapp.dev", "develop", "miniapp.references.development"},
      {"development", "dev", "miniapp.dev", "develop", "miniapp.references.development"},
      {"debug", "dev", "miniapp.dev", "debug", "miniapp.references.runtime-connection"},
      {"preview", "dev", "miniapp.dev", "debug", "miniapp.references.runtime-connection"},
      {"remote-debug", "dev", "miniapp.dev", "debug", "miniapp.references.runtime-connection"},
      {"workspace", "dev", "miniapp.dev", "debug", "miniapp.references.workspace-tools"},
      {"device-preview", "dev", "miniapp.dev", "debug", "miniapp.references.device-preview"},
      {"test", "test", "miniapp.test", "", "miniapp.references.test"},
      {"publish", "publish", "miniapp.publish", "", "miniapp.references.publish"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.intent);
    json::value const result = call_ok("ide.skill.resolve", {{"intent", c.intent}});
    json::object const& object = result.as_object();
    EXPECT_EQ(as_string(object.at("category")), c.category);
    EXPECT_EQ(as_string(object.at("id")), c.id);
    EXPECT_EQ(as_string(object.at("referenceId")), c.reference);
    EXPECT_EQ(as_string(object.at("entryId")), "miniapp");
    EXPECT_EQ(as_string(object.at("bundleVersion")), "0.1.0");
    if (c.mode.empty()) {
      EXPECT_FALSE(object.contains("mode"));
    } else {
      EXPECT_EQ(as_string(object.at("mode")), c.mode);
    }
    EXPECT_FALSE(object.contains("legacy"));
  }
}

TEST(SkillBundleResolve, WorkflowIsTheLegacyAnswer) {
  json::value const result = call_ok("ide.skill.resolve", {{"intent", "workflow"}});
  EXPECT_EQ(platform::json::write(result),
            R"({"bundleVersion":"0.1.0","digest":")" + mcp::skill_bundle::skill_bundle_digest() +
                R"(","entryId":"miniapp","id":"miniapp.references.workflow","legacy":true,)"
                R"("referenceId":"miniapp.references.workflow"})");
}

TEST(SkillBundleResolve, RefusesUnknownOrMissingIntents) {
  json::object const cases[] = {
      {{"intent", "Publish"}}, {{"intent", "release"}}, {{"intent", " publish"}}, {{"intent", ""}},
      {{"intent", 1}},         {{"intent", json::array{"dev"}}}, {},
  };
  for (json::object const& arguments : cases) {
    EXPECT_EQ(call_error("ide.skill.resolve", arguments), "Unknown skill intent") << json::serialize(arguments);
  }
}

TEST(SkillBundleTools, BootstrapGivesProvenanceEntryAndCategories) {
  json::value const result = call_ok("ide.skill.bootstrap");
  EXPECT_EQ(as_string(result.at("instructions")), mcp::skill_bundle::skill_bundle_provenance());
  EXPECT_EQ(as_string(result.at("entryId")), "miniapp");
  EXPECT_EQ(json::serialize(result.at("categoryIds")),
            R"(["miniapp.init","miniapp.dev","miniapp.test","miniapp.publish"])");
  EXPECT_TRUE(platform::json::write(result).starts_with(R"({"bundleVersion":"0.1.0","categoryIds":)"));
}

TEST(SkillBundleTools, OnlyTheFourNamesAreSkillTools) {
  for (std::string_view name : {"ide.skill.catalog", "ide.skill.bootstrap", "ide.skill.read", "ide.skill.resolve"}) {
    EXPECT_TRUE(mcp::skill_bundle::is_skill_tool(name)) << name;
  }
  for (std::string_view name : {"ide.skill.discovery", "ide.skill", "ide.getCli", "ide.skill.read ", ""}) {
    EXPECT_FALSE(mcp::skill_bundle::is_skill_tool(name)) << name;
    EXPECT_EQ(call_error(name, {}), "Unknown skill tool: " + std::string(name));
  }
}

TEST(SkillBundleDigest, HashesEveryLengthAndByteInOrder) {
  // One document "a" with an empty body digests exactly these 17 bytes.
  SkillDocument const single[] = {{"a", ""}};
  std::string const bytes("\0\0\0\0\0\0\0\1a\0\0\0\0\0\0\0\0", 17);
  EXPECT_EQ(mcp::skill_bundle::bundle_digest_of(single), "sha256:" + platform::crypto::sha256_hex(bytes));

  SkillDocument const base[] = {{"a", "xy"}, {"b", "z"}};
  SkillDocument const moved_byte[] = {{"a", "x"}, {"yb", "z"}};  // same concatenation, other boundaries
  SkillDocument const swapped[] = {{"b", "z"}, {"a", "xy"}};
  SkillDocument const changed[] = {{"a", "xy"}, {"b", "Z"}};
  std::string const digest = mcp::skill_bundle::bundle_digest_of(base);
  EXPECT_NE(mcp::skill_bundle::bundle_digest_of(moved_byte), digest);
  EXPECT_NE(mcp::skill_bundle::bundle_digest_of(swapped), digest);
  EXPECT_NE(mcp::skill_bundle::bundle_digest_of(changed), digest);
  EXPECT_EQ(digest.size(), 71u);
  EXPECT_EQ(digest.find_first_not_of("0123456789abcdef", 7), std::string::npos);

  EXPECT_EQ(mcp::skill_bundle::skill_bundle_digest(),
            mcp::skill_bundle::bundle_digest_of(mcp::skill_bundle::skill_documents()));
}

TEST(SkillBundleProvenance, IsRoutingTextThenTheVersionAndDigestSentence) {
  std::string const& provenance = mcp::skill_bundle::skill_bundle_provenance();
  EXPECT_EQ(provenance, std::string(mcp::skill_bundle::workflow_routing_text()) +
                            "\n\nIDE skill bundle 0.1.0 digest " + mcp::skill_bundle::skill_bundle_digest() +
                            ". Provenance is re-sent on native session start and resume; document bodies are read "
                            "on demand.");
  EXPECT_TRUE(provenance.starts_with("# IDE 默认工作流路由\n"));
  // The routing text names the four sub-workflows and the read tool.
  std::string_view const routing = mcp::skill_bundle::workflow_routing_text();
  for (std::string_view needle : {"miniapp.init", "miniapp.dev", "miniapp.test", "miniapp.publish", "ide.skill.read"}) {
    EXPECT_NE(routing.find(needle), std::string_view::npos) << needle;
  }
  EXPECT_FALSE(routing.ends_with("\n"));
  EXPECT_EQ(routing.find("```"), std::string_view::npos);
}

TEST(SkillBundleRouting, ExtractsOnlyTheTaggedClosedBlock) {
  struct Case {
    std::string_view body;
    std::optional<std::string_view> text;
  };
  Case const cases[] = {
      {"# T\n```workflow-routing\nline 1\nline 2\n```\nafter\n", "line 1\nline 2"},
      {"```json\n{}\n```\n```workflow-routing\nA\n```", "A"},
      {"~~~~ workflow-routing \r\nA\n```\nB\n~~~~~\n", "A\n```\nB"},
      {"```workflow-routing\n```\n", ""},
      {"```workflow-routing\nnever closed\n", std::nullopt},
      {"```workflow-routingx\nA\n```\n", std::nullopt},
      {"``workflow-routing\nA\n``\n", std::nullopt},
      {"no block at all", std::nullopt},
  };
  for (Case const& c : cases) {
    EXPECT_EQ(mcp::skill_bundle::extract_routing_block(c.body), c.text) << c.body;
  }
}

}  // namespace
