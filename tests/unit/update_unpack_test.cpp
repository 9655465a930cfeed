// Unpacking update packages: an honest tree comes out as it went in, and every entry that would write
// outside the staging folder (absolute, "..", links that lead out, directly or in a chain) is refused
// with nothing written beside it. Whatever modes a package carries, what it installs is writable by the
// owner only and never setuid.

#include "app/update/unpack.hpp"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "support/update_fixture.hpp"

namespace ondrel::app::update {
namespace {

using test::TarEntry;
using Type = TarEntry::Type;

// Normalisation drops "." segments, repeated slashes and trailing slashes, and "./" becomes empty.
// ".." is refused only as a whole segment, so "a..b" passes. Absolute paths get their own message.
TEST(UpdateEntryPath, NormalisesOrRefuses) {
  EXPECT_EQ(entry_path("./bin//agent"), "bin/agent");
  EXPECT_EQ(entry_path("bin/./x/"), "bin/x");
  EXPECT_EQ(entry_path("./"), "");
  EXPECT_EQ(entry_path("a..b/..c"), "a..b/..c");
  EXPECT_EQ(entry_path("/etc/passwd").error(), "pacote inválido: caminho absoluto: \"/etc/passwd\"");
  EXPECT_EQ(entry_path("bin/../../x").error(), "pacote inválido: caminho com \"..\": \"bin/../../x\"");
  EXPECT_EQ(entry_path("..").error(), "pacote inválido: caminho com \"..\": \"..\"");
}

// Targets are resolved as text from the entry's folder. For example, "a/b/c" to "../../d/../e"
// walks a/b, a, root, d, root, then e, so it stays inside. "../../.." from the same entry climbs
// above the root, and an empty target is refused.
TEST(UpdateEntryPath, LinksMustResolveInsideByTheirText) {
  struct Case {
    const char* entry;
    const char* target;
    bool inside;
  };
  for (const auto& c : std::vector<Case>{{"bin/data", "../lib/data", true},
                                         {"bin/data", "data2", true},
                                         {"a", ".", true},
                                         {"bin/x", "../../x", false},
                                         {"x", "..", false},
                                         {"bin/x", "/etc/passwd", false},
                                         {"bin/x", "", false},
                                         {"a/b/c", "../../..", false},
                                         {"a/b/c", "../../d/../e", true}}) {
    EXPECT_EQ(link_stays_inside(c.entry, c.target), c.inside) << c.entry << " -> " << c.target;
  }
}

// Packs a tree built by the fixture and unpacks it. The snapshots must match, and the size check
// pins the tree at five entries so an empty comparison cannot pass.
TEST(UpdateUnpack, AnHonestTreeComesOutAsItWentIn) {
  test::TempDir dir;
  test::make_installed_tree(dir / "tree", "v2");
  test::write_tar_gz(dir / "p.tar.gz", test::tree_entries(dir / "tree"));
  std::filesystem::create_directory(dir / "staging");
  auto ok = unpack_package(dir / "p.tar.gz", dir / "staging");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(test::snapshot(dir / "staging"), test::snapshot(dir / "tree"));
  EXPECT_EQ(test::snapshot(dir / "staging").size(), 5u);
}

// One refused archive: a case name for printing, the entries to pack, and the exact expected
// error.
struct BadArchive {
  std::string name;
  std::vector<TarEntry> entries;
  std::string expected;
};
void PrintTo(const BadArchive& b, std::ostream* os) { *os << b.name; }

class UpdateUnpackRefusal : public testing::TestWithParam<BadArchive> {};

// Staging sits inside outside. A write one level above staging (for example "bin/../../escaped")
// shows up in the listing, and dir/escaped catches one more level (where "../../.." from bin
// leads).
TEST_P(UpdateUnpackRefusal, NothingLandsOutsideTheStagingFolder) {
  test::TempDir dir;
  const auto outside = dir / "outside";
  std::filesystem::create_directories(outside / "staging");
  test::write_tar_gz(dir / "p.tar.gz", GetParam().entries);
  auto ok = unpack_package(dir / "p.tar.gz", outside / "staging");
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error(), GetParam().expected);
  // Only the staging folder (with whatever it received) is in the folder around it.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(outside)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"staging"});
  EXPECT_FALSE(std::filesystem::exists(dir / "escaped"));
}

// Put before most bad entries so that the offending entry is not the first in its archive.
const TarEntry kBin{"bin", Type::dir, "", 0755};

// Hard links and FIFOs are refused by type, whatever their target. A link is refused even when its
// own text stays inside, if it resolves through an earlier link. A file entry whose path passes
// through a link from the same archive is refused too.
INSTANTIATE_TEST_SUITE_P(
    Table, UpdateUnpackRefusal,
    testing::Values(
        BadArchive{"absolute", {kBin, {"/tmp/escaped", Type::file, "x"}},
                   "pacote inválido: caminho absoluto: \"/tmp/escaped\""},
        BadArchive{"dot_dot", {kBin, {"bin/../../escaped", Type::file, "x"}},
                   "pacote inválido: caminho com \"..\": \"bin/../../escaped\""},
        BadArchive{"link_absolute", {kBin, {"bin/l", Type::symlink, "/etc"}},
                   "pacote inválido: link que sai da pasta: \"bin/l\""},
        BadArchive{"link_up", {kBin, {"bin/l", Type::symlink, "../../.."}},
                   "pacote inválido: link que sai da pasta: \"bin/l\""},
        // Each link's text stays inside, but "b" resolves through "a" to the folder above.
        BadArchive{"link_chain", {{"a", Type::symlink, "."}, {"b", Type::symlink, "a/.."}},
                   "pacote inválido: link que sai da pasta: \"b\""},
        BadArchive{"write_through_link",
                   {{"d", Type::dir, "", 0755}, {"l", Type::symlink, "d"}, {"l/x", Type::file, "x"}},
                   "pacote inválido: entrada dentro de um link: \"l/x\""},
        BadArchive{"hard_link", {kBin, {"bin/h", Type::hardlink, "bin"}},
                   "pacote inválido: tipo de entrada não aceito: \"bin/h\""},
        BadArchive{"fifo", {kBin, {"bin/f", Type::fifo, ""}}, "pacote inválido: tipo de entrada não aceito: \"bin/f\""},
        BadArchive{"empty", {}, "pacote inválido: arquivo vazio"}));

// Group and other write bits are cleared, and setuid, setgid and sticky bits are dropped. For
// example, 04755 and 01777 become 0755, and 0666 becomes 0644. A tighter mode such as 0600 is
// kept, not widened. Masking with 07777 keeps the special bits visible in the comparison.
TEST(UpdateUnpack, LooseModesAreInstalledWritableByTheOwnerOnly) {
  struct Case {
    TarEntry entry;
    unsigned installed;
  };
  const std::vector<Case> cases{{{"open", Type::dir, "", 0777}, 0755},
                                {{"open/tool", Type::file, "#!/bin/sh\n", 0777}, 0755},
                                {{"open/data", Type::file, "x", 0666}, 0644},
                                {{"shared", Type::dir, "", 01777}, 0755},
                                {{"setuid", Type::file, "#!/bin/sh\n", 04755}, 0755},
                                {{"setgid", Type::file, "#!/bin/sh\n", 02775}, 0755},
                                {{"private", Type::file, "x", 0600}, 0600}};
  test::TempDir dir;
  std::vector<TarEntry> entries;
  for (const auto& c : cases) entries.push_back(c.entry);
  test::write_tar_gz(dir / "p.tar.gz", entries);
  std::filesystem::create_directory(dir / "staging");
  auto ok = unpack_package(dir / "p.tar.gz", dir / "staging");
  ASSERT_TRUE(ok) << ok.error();
  for (const auto& c : cases) {
    struct stat st {};
    // lstat inspects the entry itself and never follows a link.
    ASSERT_EQ(::lstat((dir / "staging" / c.entry.path).c_str(), &st), 0) << c.entry.path;
    EXPECT_EQ(st.st_mode & 07777, c.installed) << c.entry.path << fmt::format(" was {:o}", c.entry.mode);
  }
}

// libarchive makes the folders a package leaves out with the process's umask; under 002, common on
// desktops, they would let the user's group write in the installed version.
TEST(UpdateUnpack, FoldersThePackageDoesNotListAreInstalledWritableByTheOwnerOnly) {
  test::TempDir dir;
  test::write_tar_gz(dir / "p.tar.gz", {{"0.2.0/bin/ondrel_signing_agent", Type::file, "#!/bin/sh\n", 0755},
                                        {"0.2.0/lib/deep/data.txt", Type::file, "x", 0644}});
  std::filesystem::create_directory(dir / "staging");
  // The umask is restored straight after the call, before any ASSERT can end the test, so the 002
  // setting does not leak into later tests.
  const mode_t umask_before = ::umask(002);
  auto ok = unpack_package(dir / "p.tar.gz", dir / "staging");
  ::umask(umask_before);
  ASSERT_TRUE(ok) << ok.error();
  // Of these paths only the file entries are listed in the archive. The four parent folders are
  // created implicitly, and each must still come out 0755.
  const std::vector<std::pair<std::string, unsigned>> expected{
      {"0.2.0", 0755},     {"0.2.0/bin", 0755},      {"0.2.0/bin/ondrel_signing_agent", 0755},
      {"0.2.0/lib", 0755}, {"0.2.0/lib/deep", 0755}, {"0.2.0/lib/deep/data.txt", 0644}};
  for (const auto& [path, mode] : expected) {
    struct stat st {};
    ASSERT_EQ(::lstat((dir / "staging" / path).c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 07777, mode) << path << fmt::format(" is {:o}", st.st_mode & 07777);
  }
}

TEST(UpdateUnpack, UnpackedSizeIsBounded) {
  test::TempDir dir;
  test::write_tar_gz(dir / "p.tar.gz", {{"big", Type::file, std::string(5000, 'z')}});
  std::filesystem::create_directory(dir / "staging");
  // The third argument caps the unpacked content at 4096 bytes, and one 5000-byte file goes over
  // it.
  auto ok = unpack_package(dir / "p.tar.gz", dir / "staging", 4096);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error(), "pacote inválido: conteúdo grande demais");
}

TEST(UpdateUnpack, NotAnArchiveIsUnreadable) {
  test::TempDir dir;
  test::write_file(dir / "p.tar.gz", "this is not a tar archive at all, just text");
  std::filesystem::create_directory(dir / "staging");
  auto ok = unpack_package(dir / "p.tar.gz", dir / "staging");
  ASSERT_FALSE(ok);
  // Only the prefix is fixed. The rest of the message comes from the archive reader.
  EXPECT_TRUE(ok.error().starts_with("pacote ilegível: ")) << ok.error();
}

}  // namespace
}  // namespace ondrel::app::update
