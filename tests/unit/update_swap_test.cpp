// Swapping installed trees: both ways leave the new tree in place and the old one, complete, under the
// staging name; a swap that cannot happen leaves both where they were.

#include "app/update/install.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "support/update_fixture.hpp"

namespace ondrel::app::update {
namespace {

namespace fs = std::filesystem;

// Both swap implementations share one signature, so the loop holds each to the same contract. Each
// pass gets a fresh folder. Afterwards the two trees have traded places intact, and no
// staging/tree.old is left behind.
TEST(UpdateSwap, BothWaysExchangeTheTrees) {
  using Swap = std::expected<void, std::string> (*)(const fs::path&, const fs::path&);
  for (Swap swap : {&swap_trees, &swap_trees_by_renames}) {
    test::TempDir dir;
    test::make_installed_tree(dir / "prefix", "old");
    test::make_installed_tree(dir / "staging/tree", "new");
    const auto old_tree = test::snapshot(dir / "prefix");
    const auto new_tree = test::snapshot(dir / "staging/tree");
    // Both trees must differ, or the exchange checks below would pass without anything having
    // moved.
    ASSERT_NE(old_tree, new_tree);
    auto ok = swap(dir / "staging/tree", dir / "prefix");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(test::snapshot(dir / "prefix"), new_tree);
    EXPECT_EQ(test::snapshot(dir / "staging/tree"), old_tree);
    EXPECT_FALSE(fs::exists(dir / "staging/tree.old"));
  }
}

// The staging folder exists, so the only thing missing is the new tree. The text after the colon
// is the system's message for a missing file, so the exact match depends on the C library's
// wording.
TEST(UpdateSwap, AMissingNewTreeLeavesTheOldInPlace) {
  using Swap = std::expected<void, std::string> (*)(const fs::path&, const fs::path&);
  for (Swap swap : {&swap_trees, &swap_trees_by_renames}) {
    test::TempDir dir;
    test::make_installed_tree(dir / "prefix", "old");
    fs::create_directory(dir / "staging");
    const auto old_tree = test::snapshot(dir / "prefix");
    auto ok = swap(dir / "staging/tree", dir / "prefix");
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error(), "não foi possível trocar a instalação: No such file or directory");
    EXPECT_EQ(test::snapshot(dir / "prefix"), old_tree);
    EXPECT_FALSE(fs::exists(dir / "staging/tree.old"));
  }
}

// The root is the folder above bin, and program is the path relative to it. A program outside a
// bin folder, or an empty path, is refused, and the error shows the path in parentheses.
TEST(UpdateTree, ProgramMustRunFromABinFolder) {
  auto tree = installed_tree_of("/opt/ondrel/bin/ondrel_signing_agent");
  ASSERT_TRUE(tree) << tree.error();
  EXPECT_EQ(tree->root, "/opt/ondrel");
  EXPECT_EQ(tree->program, "bin/ondrel_signing_agent");
  EXPECT_EQ(installed_tree_of("/work/build/app/ondrel_signing_agent").error(),
            "o agente não roda de uma instalação atualizável (/work/build/app/ondrel_signing_agent)");
  EXPECT_EQ(installed_tree_of("").error(), "o agente não roda de uma instalação atualizável ()");
}

// installed_tree_of accepts every one of these paths, since each runs from a bin folder. For /bin
// the root is /. The refusal comes only from check_replaceable, so callers need both calls.
TEST(UpdateTree, SystemPrefixesAreNeverReplaced) {
  for (const char* program : {"/usr/bin/ondrel_signing_agent", "/usr/local/bin/ondrel_signing_agent",
                              "/bin/ondrel_signing_agent"}) {
    auto tree = installed_tree_of(program);
    ASSERT_TRUE(tree) << program;
    auto ok = check_replaceable(*tree);
    ASSERT_FALSE(ok) << program;
    EXPECT_TRUE(ok.error().starts_with("a pasta de instalação " + tree->root.string() + " não pode ser alterada"))
        << ok.error();
  }
}

}  // namespace
}  // namespace ondrel::app::update
