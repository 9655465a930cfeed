#pragma once
// A reader of the compiled resource file (.res) that windres writes: the resource entries it holds, and
// the two structured resources the checks look into (icon groups and version information).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ondrel::test::res {

inline constexpr std::uint16_t kIcon = 3, kGroupIcon = 14, kVersion = 16, kManifest = 24;

struct Entry {
  std::uint16_t type = 0;  // numbered types only; a named type reads as 0
  std::uint16_t id = 0;    // numbered names only; a named entry reads as 0
  std::string data;
};

/// The entries of a .res file in file order, or none when the file is not one (the message says why).
[[nodiscard]] std::optional<std::vector<Entry>> read_entries(const std::string& bytes, std::string& message);

/// One image of an icon group: the size it declares, its bit count and the RT_ICON it names.
struct GroupIconImage {
  unsigned width = 0, height = 0;  // 256 where the file stores 0
  std::uint16_t bit_count = 0;
  std::uint16_t icon_id = 0;
};
[[nodiscard]] std::optional<std::vector<GroupIconImage>> read_group_icon(const std::string& data);

/// The version resource: its fixed file and product versions (four numbers each) and the texts of its
/// string tables, by name.
struct VersionInfo {
  std::uint16_t file_version[4]{}, product_version[4]{};
  std::map<std::string, std::string> strings;
  std::vector<std::uint32_t> translations;  // language in the low half, code page in the high half
};
[[nodiscard]] std::optional<VersionInfo> read_version(const std::string& data);

/// Width, height, bit depth and colour type of a PNG image's header, or none when it is not a PNG.
struct PngHeader {
  std::uint32_t width = 0, height = 0;
  unsigned bit_depth = 0, colour_type = 0;
};
[[nodiscard]] std::optional<PngHeader> read_png_header(const std::string& data);

}  // namespace ondrel::test::res
