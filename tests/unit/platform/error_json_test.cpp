#include "platform/error_json.hpp"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include "platform/json.hpp"

namespace {

TEST(ErrorJson, BodiesHaveTheirDaemonsShape) {
  boost::json::object holder;
  holder.emplace("session_id", "s");
  holder.emplace("run_id", "r");
  holder.emplace("project_id", "p");

  struct Case {
    boost::json::value body;
    char const* text;
  } const cases[] = {
      {platform::workspace_error_body("runtime_busy"), R"({"error":"runtime_busy"})"},
      {platform::workspace_error_body("runtime_busy", boost::json::array{holder}),
       R"({"error":"runtime_busy","users":[{"session_id":"s","run_id":"r","project_id":"p"}]})"},
      // Given but empty still says that no holder is known to be left.
      {platform::workspace_error_body("runtime_busy", boost::json::array{}), R"({"error":"runtime_busy","users":[]})"},
      {platform::agent_error_body("point_storage_error"), R"({"error":{"code":"point_storage_error"}})"},
      {platform::agent_error_body("a\"b"), R"({"error":{"code":"a\"b"}})"},
  };
  for (auto const& c : cases) EXPECT_EQ(platform::to_json_text(c.body), c.text);
}

}  // namespace
