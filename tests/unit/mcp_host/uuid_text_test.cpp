#include <gtest/gtest.h>

#include <string_view>

#include "mcp/host/uuid_text.hpp"

namespace {

struct Case {
  std::string_view text;
  bool accepted;
};

TEST(UuidText, AcceptsExactlyTheFourForms) {
  Case const cases[] = {
      {"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", true},
      {"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D", true},
      {"0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d", true},
      {"{0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d}", true},
      {"urn:uuid:0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", true},
      {"URN:UUID:0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", false},
      {"{0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d}", false},
      {"urn:uuid:0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d", false},
      {"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4", false},
      {"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4dd", false},
      {"0a1b2c3d4-e5f-4a6b-8c7d-9e0f1a2b3c4d", false},
      {"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4g", false},
      {"{0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d)", false},
      {"0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4z", false},
      {"", false},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(mcp::host::is_uuid_text(c.text), c.accepted) << c.text;
  }
}

}  // namespace
