// The program file's Windows resources, compiled by windres from app/windows/agent.rc and read back.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "core/base/version.hpp"
#include "support/res_file.hpp"

namespace ondrel::test {
namespace {

// Reads the .res file named by ONDREL_WINDOWS_RES. A parse failure fails the test with the
// reader's message and returns no entries, so each lookup below then finds nothing.
std::vector<res::Entry> resources() {
  std::ifstream in(ONDREL_WINDOWS_RES, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  std::string message;
  auto entries = res::read_entries(bytes.str(), message);
  EXPECT_TRUE(entries) << ONDREL_WINDOWS_RES << ": " << message;
  return entries.value_or(std::vector<res::Entry>{});
}

// Returns the first entry with this numeric type and id, or null; named types and names read as 0
// and never match a nonzero id.
const res::Entry* find(const std::vector<res::Entry>& entries, std::uint16_t type, std::uint16_t id) {
  for (const auto& e : entries) {
    if (e.type == type && e.id == id) return &e;
  }
  return nullptr;
}

TEST(WindowsResources, VersionInformationNamesTheProductAndItsVersion) {
  const auto entries = resources();
  const auto* entry = find(entries, res::kVersion, 1);
  ASSERT_NE(entry, nullptr);
  const auto info = res::read_version(entry->data);
  ASSERT_TRUE(info);
  // The same four parts that the platform test reads through the version API as 0.1 and 3.0.
  const std::uint16_t expected[4] = {0, 1, 3, 0};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(info->file_version[i], expected[i]) << i;
    EXPECT_EQ(info->product_version[i], expected[i]) << i;
  }
  EXPECT_EQ(info->strings.at("ProductName"), "Ondrel Signing Agent");
  EXPECT_EQ(info->strings.at("FileDescription"), "Ondrel Signing Agent");
  // The version strings must match the agent's version constant, not a separate literal.
  EXPECT_EQ(info->strings.at("FileVersion"), core::kAgentVersion);
  EXPECT_EQ(info->strings.at("ProductVersion"), core::kAgentVersion);
  EXPECT_EQ(info->strings.at("CompanyName"), "Ondrel");
  EXPECT_EQ(info->strings.at("LegalCopyright"), "Copyright (C) 2026 Ondrel");
  // The one string table is Portuguese (Brazil) in UTF-16, and the translation list says so.
  EXPECT_EQ(info->translations, std::vector<std::uint32_t>{0x04B00416});
}

// Looks up icon group 32512, then each RT_ICON entry that the group names, which must be a PNG of
// the size the group declares.
TEST(WindowsResources, ApplicationIconGroupHoldsSixPngImagesInOrder) {
  const auto entries = resources();
  const auto* group = find(entries, res::kGroupIcon, 32512);
  ASSERT_NE(group, nullptr) << "no icon group 32512";
  const auto images = res::read_group_icon(group->data);
  ASSERT_TRUE(images);
  // The group's images must come in exactly this order.
  const unsigned sizes[] = {32, 16, 24, 48, 64, 256};
  ASSERT_EQ(images->size(), std::size(sizes));
  for (std::size_t i = 0; i < images->size(); ++i) {
    const auto& image = (*images)[i];
    SCOPED_TRACE(testing::Message() << "image " << i);
    EXPECT_EQ(image.width, sizes[i]);
    EXPECT_EQ(image.height, sizes[i]);
    // The group entry declares 32 bits per pixel, which the PNG's 8-bit RGBA below matches.
    EXPECT_EQ(image.bit_count, 32);
    const auto* icon = find(entries, res::kIcon, image.icon_id);
    ASSERT_NE(icon, nullptr);
    const auto png = res::read_png_header(icon->data);
    ASSERT_TRUE(png) << "not stored as PNG";
    EXPECT_EQ(png->width, sizes[i]);
    EXPECT_EQ(png->height, sizes[i]);
    EXPECT_EQ(png->bit_depth, 8u);    // 8 bits per channel
    EXPECT_EQ(png->colour_type, 6u);  // RGBA: 32 bits per pixel
  }
}

TEST(WindowsResources, ManifestDependsOnCommonControlsSixForAnyProcessor) {
  const auto entries = resources();
  const auto* manifest = find(entries, res::kManifest, 1);  // the manifest of the process
  ASSERT_NE(manifest, nullptr);
  // Captures the attributes of the assemblyIdentity inside a dependency. \s* allows line breaks
  // between the tags, and [^>]* stops at the tag's end, so the capture runs up to the "/" of "/>".
  const std::regex element(
      R"(<dependency>\s*<dependentAssembly>\s*<assemblyIdentity\s([^>]*)/>\s*</dependentAssembly>\s*</dependency>)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(manifest->data, m, element)) << manifest->data;
  std::map<std::string, std::string> attributes;
  const std::string text = m[1].str();
  // Each name="value" pair goes into a map, so comparing the maps demands these six attributes and
  // no others.
  const std::regex attribute(R"re(([A-Za-z]+)="([^"]*)")re");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), attribute); it != std::sregex_iterator(); ++it) {
    attributes[(*it)[1].str()] = (*it)[2].str();
  }
  const std::map<std::string, std::string> expected = {
      {"type", "win32"},
      {"name", "Microsoft.Windows.Common-Controls"},
      {"version", "6.0.0.0"},
      {"processorArchitecture", "*"},
      {"publicKeyToken", "6595b64144ccf1df"},
      {"language", "*"},
  };
  EXPECT_EQ(attributes, expected);
}

}  // namespace
}  // namespace ondrel::test
