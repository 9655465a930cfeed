#pragma once
// Unpacking an update package (a compressed tar archive whose root holds one version's folder) into a staging folder.
// The package's signature has been verified before; the checks here keep even a genuine but faulty
// package from writing outside the staging folder.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace ondrel::app::update {

/// The most an installed file or folder may allow: writable by its owner only, never setuid, setgid
/// or sticky, whatever modes the package carries.
inline constexpr unsigned kInstalledModeMask = 0755;

/// An archive entry's path relative to the staging folder, with "./" and repeated "/" removed; a
/// failure text for an empty or absolute path or one with a ".." component.
[[nodiscard]] std::expected<std::string, std::string> entry_path(std::string_view name);

/// Whether a symbolic link at `entry` (a path as `entry_path` gives it) with the text `target` stays
/// inside the tree when resolved by its text alone.
[[nodiscard]] bool link_stays_inside(std::string_view entry, std::string_view target);

/// Resolves every symbolic link under `tree` on the disk and fails, naming the first that leaves the
/// tree, with its path shown after `shown_prefix`: a chain of links may leave although each link's text
/// alone stays inside ("a" -> ".", "b" -> "a/.."), and a link that stays inside an unpacked package
/// may still leave the one folder of it that is installed.
[[nodiscard]] std::expected<void, std::string> check_links_on_disk(const std::filesystem::path& tree,
                                                                   std::string_view shown_prefix);

/// Unpacks the archive open as `archive`, read from its start, into `staging`, an existing empty folder
/// whose path has no symbolic link in it. Only folders, regular files and symbolic links that stay
/// inside are allowed; `max_bytes` bounds the unpacked size. Every file and folder under `staging`,
/// those the archive lists and the folders above them it leaves out alike, is kept within
/// `kInstalledModeMask`.
[[nodiscard]] std::expected<void, std::string> unpack_package(int archive, const std::filesystem::path& staging,
                                                              std::uint64_t max_bytes = std::uint64_t{1} << 30);
/// The same for the archive at `archive`.
[[nodiscard]] std::expected<void, std::string> unpack_package(const std::filesystem::path& archive,
                                                              const std::filesystem::path& staging,
                                                              std::uint64_t max_bytes = std::uint64_t{1} << 30);

}  // namespace ondrel::app::update
