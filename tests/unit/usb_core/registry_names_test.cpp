#include "usb_core/registry_names.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace usb_core {
namespace {

TEST(RegistryText, Cleaning) {
  struct Case {
    std::string in;
    std::string out;
  };
  Case const cases[] = {
      {"  Acme   Phone  X  ", "Acme Phone X"},
      // Control characters go before the split, so a line feed joins words.
      {"Acme \t Phone\nX", "Acme PhoneX"},
      {"Ac\x01me", "Acme"},
      {"Ac\x7Fme", "Acme"},
      {"Ac\xC2\x85me", "Acme"},                      // U+0085
      {"\xE2\x80\xAE" "Acme\xE2\x81\xA6", "Acme"},  // U+202E, U+2066
      {"Caf\xC3\xA9\xE3\x80\x80X", "Caf\xC3\xA9 X"},  // U+3000 is white space
      {std::string(100, 'a'), std::string(96, 'a')},
      {std::string(95, 'a') + "\x01\x02" + "bc", std::string(95, 'a') + "b"},
      {std::string(50, ' ') + "a", "a"},
      {"", ""},
  };
  for (auto const& c : cases) EXPECT_EQ(clean_registry_text(c.in), c.out) << c.in;
}

TEST(RegistryText, DisplayNameRule) {
  struct Case {
    char const* vendor;
    char const* product;
    char const* name;
  };
  Case const cases[] = {
      {"Acme", "Phone X", "Acme Phone X"},   {"acme", "Acme Phone X", "Acme Phone X"},
      {"Acme", "ANDROID", ""},               {"ZOLT", "Phone X", "Phone X"},
      {"", "Phone X", "Phone X"},            {"Acme", "", ""},
      {"Acme", "usb accessory", ""},         {"Acme", "Android Accessory", ""},
      {"VoreZadAduze", "Pad", "Pad"},        {"zavoviriv", "Pad", "Pad"},
      {"Acme", "Zolt", ""},                  {"Acme Inc", "Acme", "Acme Inc Acme"},
  };
  for (auto const& c : cases) EXPECT_EQ(registry_display_name(c.vendor, c.product), c.name) << c.vendor << "/" << c.product;
}

TEST(RegistryText, LocationIds) {
  struct Case {
    std::uint64_t location;
    bool usable;
    std::uint8_t bus;
    std::vector<std::uint8_t> ports;
  };
  Case const cases[] = {
      {0x14130000, true, 20, {1, 3}},
      {0x14103000, false, 0, {}},
      {0x14000000, false, 0, {}},
      {0x01123456, true, 1, {1, 2, 3, 4, 5, 6}},
      {0xFFFFFFFF, true, 255, {15, 15, 15, 15, 15, 15}},
      {0x100000000, false, 0, {}},
  };
  for (auto const& c : cases) {
    auto got = decode_location_id(c.location);
    ASSERT_EQ(got.has_value(), c.usable) << std::hex << c.location;
    if (got) {
      EXPECT_EQ(got->first, c.bus);
      EXPECT_EQ(got->second, c.ports);
    }
  }
}

std::string entry(std::uint64_t location, int vid, int pid, std::string const& vendor, std::string const& product,
                  std::string const& children = "") {
  std::string out = "<dict><key>locationID</key><integer>" + std::to_string(location) +
                    "</integer><key>idVendor</key><integer>" + std::to_string(vid) +
                    "</integer><key>idProduct</key><integer>" + std::to_string(pid) + "</integer>";
  if (!vendor.empty()) out += "<key>USB Vendor Name</key><string>" + vendor + "</string>";
  if (!product.empty()) out += "<key>USB Product Name</key><string>" + product + "</string>";
  if (!children.empty()) out += "<key>IORegistryEntryChildren</key><array>" + children + "</array>";
  return out + "</dict>";
}

std::string plist(std::string const& body) {
  return R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0">)" + body + "</plist>";
}

TEST(RegistryWalk, CollectsNestedEntriesAndEmptiesConflicts) {
  std::string const tree = plist("<array>" +
                                 entry(0x14000000, 1, 1, "Hub", "Root",
                                       entry(0x14100000, 0x04E8, 0x6860, "Acme", "Phone X",
                                             entry(0x14110000, 0x22B8, 1, "Moto", "G")) +
                                           entry(0x14200000, 0x18D1, 1, "A", "B") +
                                           entry(0x14200000, 0x18D1, 1, "A", "C") +
                                           entry(0x14300000, 0x18D1, 1, "Same", "One") +
                                           entry(0x14300000, 0x18D1, 1, "Same", "One") +
                                           entry(0x14400000, 0x18D1, 1, "X", "android")) +
                                 "</array>");
  RegistryNames names = registry_names_from_text(tree);
  ASSERT_TRUE(names.contains("aoa:20:1"));
  EXPECT_EQ(names["aoa:20:1"].name, "Acme Phone X");
  EXPECT_EQ(names["aoa:20:1"].vendor_id, 0x04E8);
  EXPECT_EQ(names["aoa:20:1.1"].name, "Moto G");
  EXPECT_EQ(names["aoa:20:2"].name, "");
  EXPECT_EQ(names["aoa:20:3"].name, "Same One");
  EXPECT_FALSE(names.contains("aoa:20:4"));
  EXPECT_FALSE(names.contains("aoa:20:"));  // the root's location has no port
}

TEST(RegistryWalk, StopsBelowDepthThirtyTwo) {
  // Each level is an array holding a dict holding the next level, two steps
  // of depth per level.
  auto nested = [](int levels) {
    std::string inner = entry(0x14100000, 0x04E8, 1, "Deep", "Phone");
    for (int i = 0; i < levels; ++i) inner = entry(0x15000000, 0, 0, "", "", inner);
    return plist(inner);
  };
  // The named entry sits at depth 2*levels.
  EXPECT_TRUE(registry_names_from_text(nested(16)).contains("aoa:20:1"));
  EXPECT_FALSE(registry_names_from_text(nested(17)).contains("aoa:20:1"));
  EXPECT_TRUE(registry_names_from_text("not a property list").empty());
}

TEST(RegistryWalk, RenamesOnlyMatchingPlaceAndIds) {
  std::vector<AccessoryCandidate> candidates = {
      {"aoa:20:1.3", "USB Accessory 18d1:2d01", true, 0x18D1, 0x2D01},
      {"aoa:20:2", "USB Accessory 18d1:0001", false, 0x18D1, 0x0001},
      {"aoa:20:4", "USB Accessory 04e8:6860", false, 0x04E8, 0x6860},
  };
  RegistryNames names;
  names["aoa:20:1.3"] = {"Acme Phone X", 0x18D1, 0x2D01};
  names["aoa:20:2"] = {"Wrong Ids", 0x18D1, 0x0002};
  names["aoa:20:4"] = {"", 0x04E8, 0x6860};
  apply_registry_names(candidates, names);
  EXPECT_EQ(candidates[0].name, "Acme Phone X");
  EXPECT_EQ(candidates[1].name, "USB Accessory 18d1:0001");
  EXPECT_EQ(candidates[2].name, "USB Accessory 04e8:6860");
}

std::string fake_tool() {
  return std::filesystem::path(BACKEND_SOURCE_DIR) / "tests" / "fakes" / "registry_tool.sh";
}

// The fake insists on the real tool's arguments, so "names" also checks them.
TEST(RegistryTool, NamesOnlyFromATimelyCompleteSuccessfulRun) {
  // A run that must finish gets a limit no busy machine reaches; the slow
  // fake answers only after 3 s, past the limit it is given.
  using std::chrono::milliseconds;
  struct Case {
    char const* mode;
    char const* name;
    milliseconds timeout;
  };
  Case const cases[] = {
      {"names", "Acme Phone X", milliseconds(120'000)},
      {"exact", "Acme Phone X", milliseconds(120'000)},
      {"flood", "USB Accessory 18d1:2d01", milliseconds(120'000)},
      {"slow", "USB Accessory 18d1:2d01", milliseconds(1'000)},
      {"fail", "USB Accessory 18d1:2d01", milliseconds(120'000)},
  };
  for (auto const& c : cases) {
    ::setenv("REGISTRY_FAKE_MODE", c.mode, 1);
    std::vector<AccessoryCandidate> candidates = {{"aoa:20:1.3", "USB Accessory 18d1:2d01", true, 0x18D1, 0x2D01}};
    RegistryTool tool;
    tool.program = fake_tool();
    tool.timeout = c.timeout;
    apply_registry_names(candidates, tool);
    EXPECT_EQ(candidates[0].name, c.name) << c.mode;
  }
  ::unsetenv("REGISTRY_FAKE_MODE");
  std::vector<AccessoryCandidate> candidates = {{"aoa:20:1.3", "USB Accessory 18d1:2d01", true, 0x18D1, 0x2D01}};
  apply_registry_names(candidates, RegistryTool{"/nonexistent/tool", {}, std::chrono::milliseconds(2000), 10});
  EXPECT_EQ(candidates[0].name, "USB Accessory 18d1:2d01");
}

}  // namespace
}  // namespace usb_core
