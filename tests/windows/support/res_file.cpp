/*
 * Parses the bytes of a compiled .res file through little-endian reads over a string_view.
 * read_entries walks the entry headers and returns each resource's type, id and data, dropping the
 * empty entry that opens the file. read_group_icon, read_version and read_png_header each take one
 * entry's data and decode an icon group directory, a version resource tree or a PNG header. Each
 * reader checks lengths and signatures and returns nullopt on a mismatch; read_entries also says
 * why in its message.
 */
#include "support/res_file.hpp"

#include <string_view>

namespace ondrel::test::res {
namespace {

// Casting each byte to unsigned char before shifting keeps bytes of 0x80 and above from
// sign-extending: bytes FF 01 give 0x01FF. The caller must have checked that at + 1 is in range.
std::uint16_t u16(std::string_view d, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(d[at]) | static_cast<unsigned char>(d[at + 1]) << 8);
}
// Low half first: bytes 01 00 02 00 give 0x00020001.
std::uint32_t u32(std::string_view d, std::size_t at) { return u16(d, at) | static_cast<std::uint32_t>(u16(d, at + 2)) << 16; }
// Big-endian, as PNG stores its numbers: bytes 00 00 01 00 give 256.
std::uint32_t be32(std::string_view d, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(d[at + i]);
  return v;
}
// Rounds up to a multiple of 4: 5 gives 8 and 8 stays 8.
std::size_t align4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// A type or name field: 0xFFFF and a number, or a NUL-terminated UTF-16 name (read as 0). Advances `at`.
std::optional<std::uint16_t> ordinal_or_name(std::string_view d, std::size_t& at) {
  // Four bytes are required even before a name, since an ordinal field is always four bytes long.
  if (at + 4 > d.size()) return std::nullopt;
  if (u16(d, at) == 0xFFFF) {
    at += 4;
    return u16(d, at - 2);
  }
  // Skips a name up to and past its terminating NUL unit; with no terminator before the end the
  // field is rejected.
  for (; at + 2 <= d.size(); at += 2) {
    if (u16(d, at) == 0) {
      at += 2;
      return 0;
    }
  }
  return std::nullopt;
}

// An ASCII key or value stored as NUL-terminated UTF-16 (the version resource's texts are ASCII here).
std::string ascii_of_utf16(std::string_view d, std::size_t& at, std::size_t end) {
  std::string out;
  // Stops at a NUL or at `end`; each UTF-16 unit is cast to char, which keeps only its low byte.
  for (; at + 2 <= end && u16(d, at) != 0; at += 2) out.push_back(static_cast<char>(u16(d, at)));
  at += 2;
  return out;
}

// One node of the version resource's tree (wLength, wValueLength, wType, key, value, children), read
// into `info` by its key. Returns false when the node does not fit.
bool read_version_node(std::string_view d, std::size_t at, std::size_t end, const std::string& parent,
                       VersionInfo& info) {
  // Reads each sibling node in [at, end) and recurses into its children with its own key as their
  // parent's key.
  while (at + 6 <= end) {
    const std::size_t length = u16(d, at), value_length = u16(d, at + 2), type = u16(d, at + 4);
    // A length under 6 cannot hold the header, and a zero length would leave `at` where it is and
    // loop forever.
    if (length < 6 || at + length > end) return false;
    const std::size_t node_end = at + length;
    std::size_t p = at + 6;
    const std::string key = ascii_of_utf16(d, p, node_end);
    // The value starts at the next 4-byte boundary after the key.
    p = align4(p);
    // For text nodes (type 1) wValueLength counts UTF-16 units, so 21 units means 42 bytes; binary
    // values count bytes.
    const std::size_t value_bytes = type == 1 ? value_length * 2 : value_length;
    if (p + value_bytes > node_end) return false;
    // The fixed file info needs 52 bytes and starts with its signature. Its version dwords at p+8
    // and p+12 (p+16 and p+20 for the product) hold the higher-order number in their upper half,
    // so a most-significant dword of 0x00000001 gives parts 0 and 1.
    if (key == "VS_VERSION_INFO" && value_bytes >= 52 && u32(d, p) == 0xFEEF04BD) {
      for (int i = 0; i < 2; ++i) {
        info.file_version[i * 2] = u16(d, p + 8 + 4 * i + 2);
        info.file_version[i * 2 + 1] = u16(d, p + 8 + 4 * i);
        info.product_version[i * 2] = u16(d, p + 16 + 4 * i + 2);
        info.product_version[i * 2 + 1] = u16(d, p + 16 + 4 * i);
      }
    } else if (parent.size() == 8 && type == 1) {  // a String inside a string table named by language
      // Reads through a copy, so p still marks the value's start for the children's offset below.
      std::size_t v = p;
      info.strings[key] = ascii_of_utf16(d, v, p + value_bytes);
    } else if (key == "Translation") {
      // Each 4-byte entry is one little-endian u32, so the language word ends up in the low half.
      for (std::size_t v = p; v + 4 <= p + value_bytes; v += 4) info.translations.push_back(u32(d, v));
    }
    // The children follow the value at the next 4-byte boundary, and a failure anywhere below
    // fails the whole read.
    if (!read_version_node(d, align4(p + value_bytes), node_end, key, info)) return false;
    at = align4(node_end);
  }
  return true;
}

}  // namespace

std::optional<std::vector<Entry>> read_entries(const std::string& bytes, std::string& message) {
  const std::string_view d = bytes;
  const auto fail = [&message](const char* why) -> std::optional<std::vector<Entry>> {
    message = why;
    return std::nullopt;
  };
  std::vector<Entry> entries;
  for (std::size_t at = 0; at < d.size();) {
    if (at + 8 > d.size()) return fail("truncated entry header");
    // Each entry header starts with the data size and the header size; the data begins header_size
    // bytes after the entry.
    const std::size_t data_size = u32(d, at), header_size = u32(d, at + 4);
    // A header shorter than 32 bytes cannot hold the fields after the type and name.
    if (header_size < 32 || at + header_size + data_size > d.size()) return fail("entry past the end");
    std::size_t p = at + 8;
    const auto type = ordinal_or_name(d, p);
    // The name is read only if the type was read.
    const auto id = type ? ordinal_or_name(d, p) : std::nullopt;
    if (!id) return fail("bad type or name");
    // The file starts with one empty entry (type 0, size 0) that marks it as a 32-bit resource file.
    if (at != 0 || data_size != 0 || *type != 0) {
      entries.push_back({*type, *id, std::string(d.substr(at + header_size, data_size))});
    }
    // The next entry starts at the next 4-byte boundary after this entry's data.
    at = align4(at + header_size + data_size);
  }
  return entries;
}

std::optional<std::vector<GroupIconImage>> read_group_icon(const std::string& data) {
  const std::string_view d = data;
  // The directory opens with reserved 0, type 1 and an image count.
  if (d.size() < 6 || u16(d, 0) != 0 || u16(d, 2) != 1) return std::nullopt;
  const std::size_t count = u16(d, 4);
  // Each directory entry is 14 bytes, so six images must come to exactly 6 + 84 = 90 bytes.
  if (d.size() != 6 + 14 * count) return std::nullopt;
  std::vector<GroupIconImage> images;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t e = 6 + 14 * i;
    const auto dim = [](unsigned char b) { return b == 0 ? 256u : b; };
    // Inside an entry the bit count is at +6 and the RT_ICON id at +12.
    images.push_back({dim(static_cast<unsigned char>(d[e])), dim(static_cast<unsigned char>(d[e + 1])),
                      u16(d, e + 6), u16(d, e + 12)});
  }
  return images;
}

std::optional<VersionInfo> read_version(const std::string& data) {
  VersionInfo info;
  // The root node is read with an empty parent key.
  if (!read_version_node(data, 0, data.size(), "", info)) return std::nullopt;
  return info;
}

std::optional<PngHeader> read_png_header(const std::string& data) {
  const std::string_view d = data;
  // 33 bytes are the 8-byte signature, the IHDR chunk's length and type (8), its 13 data bytes and
  // its 4-byte CRC. Width, height, bit depth and colour type then sit at 16, 20, 24 and 25.
  if (d.size() < 33 || d.substr(0, 8) != "\x89PNG\r\n\x1a\n" || d.substr(12, 4) != "IHDR") return std::nullopt;
  return PngHeader{be32(d, 16), be32(d, 20), static_cast<unsigned char>(d[24]), static_cast<unsigned char>(d[25])};
}

}  // namespace ondrel::test::res
