// The agent's own folder as the updater reads it: where a program's installation is from its path
// alone, which prefixes are never changed, and the mark that lists what the installation put there.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/update/install.hpp"
#include "support/temp_dir.hpp"
#include "support/update_fixture.hpp"

namespace ondrel::app::update {
namespace {

namespace fs = std::filesystem;

TEST(UpdateLayout, TheInstallationIsReadFromTheProgramsPath) {
  // The path is split around the version folder: folder is everything above it, running is the
  // version, and program is the rest. current_program swaps the version for "current".
  auto inst = installation_of("/home/ana/.local/lib/ondrel-signing-agent/0.1.3/bin/ondrel_signing_agent");
  ASSERT_TRUE(inst) << inst.error();
  EXPECT_EQ(inst->folder, "/home/ana/.local/lib/ondrel-signing-agent");
  EXPECT_EQ(inst->running, "0.1.3");
  EXPECT_EQ(inst->program, "bin/ondrel_signing_agent");
  EXPECT_EQ(inst->current_program(),
            "/home/ana/.local/lib/ondrel-signing-agent/current/bin/ondrel_signing_agent");
  // A build-tree path, an empty path, a relative path, and one too short to hold a folder and a
  // version are each refused with the path quoted.
  for (const char* program :
       {"/work/build/app/ondrel_signing_agent", "", "bin/ondrel_signing_agent", "/bin/x"}) {
    EXPECT_EQ(installation_of(program).error(),
              fmt::format("o agente não roda de uma instalação atualizável ({})", program));
  }
}

TEST(UpdateLayout, SystemPrefixesAreNeverChanged) {
  for (const char* program : {"/usr/lib/ondrel-signing-agent/0.1.3/bin/ondrel_signing_agent",
                              "/usr/local/lib/ondrel-signing-agent/0.1.3/bin/ondrel_signing_agent",
                              "/lib/ondrel-signing-agent/0.1.3/bin/ondrel_signing_agent"}) {
    auto inst = installation_of(program);
    ASSERT_TRUE(inst) << program;
    // These paths parse as installations, but check_replaceable refuses them; only the start of
    // the message is fixed here.
    auto ok = check_replaceable(*inst);
    ASSERT_FALSE(ok) << program;
    EXPECT_TRUE(
        ok.error().starts_with("a pasta de instalação " + inst->folder.string() + " não pode ser alterada"))
        << ok.error();
  }
}

TEST(UpdateLayout, TheMarkListsEntriesAndOnlyAMarkedFolderCounts) {
  test::TempDir dir;
  const fs::path owned = test::make_installation(dir / "prefix", "0.1.3", "v1");
  const fs::path program = fs::canonical(dir / "prefix/bin/ondrel_signing_agent");
  // marked_installation_of finds the installation only while the mark file exists, as the end of
  // this test shows.
  auto inst = marked_installation_of(program);
  ASSERT_TRUE(inst);
  EXPECT_EQ(inst->folder, fs::canonical(owned));
  auto ok = check_owned(*inst);
  EXPECT_TRUE(ok) << ok.error();

  // tree_listing puts the given prefix before every entry and ends folder names with '/'. The mark
  // also lists the version folder itself, hence the insert before comparing.
  auto listed = tree_listing(owned / "0.1.3", "0.1.3/");
  EXPECT_EQ(listed,
            (std::set<std::string>{"0.1.3/bin/", "0.1.3/bin/data.txt", "0.1.3/bin/ondrel_signing_agent",
                                   "0.1.3/lib/", "0.1.3/lib/data.txt"}));
  listed.insert("0.1.3/");
  EXPECT_EQ(read_mark(owned), listed);
  // After the mark is narrowed to one entry, check_owned reports an entry the mark does not list,
  // here bin/data.txt.
  ASSERT_TRUE(write_mark(owned, {"0.1.3/bin/ondrel_signing_agent"}));
  EXPECT_EQ(read_mark(owned), (std::set<std::string>{"0.1.3/bin/ondrel_signing_agent"}));
  EXPECT_EQ(
      check_owned(*inst).error(),
      fmt::format("a pasta {} contém 0.1.3/bin/data.txt, que a instalação do agente não pôs lá; o agente não "
                  "atualiza uma pasta com arquivos de outros",
                  inst->folder.string()));

  fs::remove(owned / ".ondrel-installation");
  EXPECT_FALSE(marked_installation_of(program));
}

TEST(UpdateLayout, CurrentMustNameAListedVersion) {
  test::TempDir dir;
  const fs::path owned = test::make_installation(dir / "prefix", "0.1.3", "v1");
  auto inst = marked_installation_of(fs::canonical(dir / "prefix/bin/ondrel_signing_agent"));
  ASSERT_TRUE(inst);
  // current must link to a listed version folder. An unlisted version, a path climbing upward and
  // a subfolder of a version are each refused with the same message.
  for (const char* target : {"0.0.1", "../../..", "0.1.3/bin"}) {
    fs::remove(owned / "current");
    fs::create_directory_symlink(target, owned / "current");
    EXPECT_EQ(check_owned(*inst).error(),
              fmt::format("a instalação em {} não tem uma versão atual válida", inst->folder.string()))
        << target;
  }
}

}  // namespace
}  // namespace ondrel::app::update
