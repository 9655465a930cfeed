#pragma once
// Installing an unpacked update on Linux: the package is the agent's installed tree (what
// `cmake --install` lays out under its prefix), and the new tree takes the old one's place by renames
// on one file system, so that at every instant the install folder holds one complete tree.

#include <expected>
#include <filesystem>
#include <string>

namespace ondrel::app::update {

/// Where the running agent is installed: `root` is the prefix that holds "bin/<program>".
struct InstalledTree {
  std::filesystem::path root;
  std::filesystem::path program;  // relative to `root`, "bin/ondrel_signing_agent"
};

/// The tree of `program` (an absolute path without symbolic links): the folder above its "bin"
/// folder. A program that does not run from a "bin" folder (a build folder) has no tree to update.
[[nodiscard]] std::expected<InstalledTree, std::string> installed_tree_of(const std::filesystem::path& program);

/// Fails with a text that says why when this user cannot replace the tree: a system-wide prefix,
/// shared with other software, or a folder (or its parent) that is not writable.
[[nodiscard]] std::expected<void, std::string> check_replaceable(const InstalledTree& tree);

/// A new, empty, private folder beside the tree (same file system), removed with everything in it
/// when the object ends.
class SiblingDir {
 public:
  [[nodiscard]] static std::expected<SiblingDir, std::string> create(const InstalledTree& tree, std::string_view role);
  SiblingDir(SiblingDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  SiblingDir& operator=(SiblingDir&&) = delete;
  ~SiblingDir();

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  explicit SiblingDir(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

/// Puts the tree at `staging` in the place of the tree at `root`, on the same file system, and the old
/// tree at `staging`. The two are exchanged in one step where the file system can (Linux 3.15 and
/// later); elsewhere the old tree is first renamed aside, complete under that name until the new one
/// is in place, and put back if that fails.
[[nodiscard]] std::expected<void, std::string> swap_trees(const std::filesystem::path& staging,
                                                          const std::filesystem::path& root);
/// The second way alone.
[[nodiscard]] std::expected<void, std::string> swap_trees_by_renames(const std::filesystem::path& staging,
                                                                     const std::filesystem::path& root);

/// Unpacks the verified `package` beside the tree, checks that it holds the program, and swaps it in;
/// the old tree is removed once the new one is in place. On failure the tree is as it was.
[[nodiscard]] std::expected<void, std::string> replace_tree(const InstalledTree& tree,
                                                            const std::filesystem::path& package);

}  // namespace ondrel::app::update
