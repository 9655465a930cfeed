/*
 * Tests PKCS#11 module discovery: the built-in driver catalogue, the `ONDREL_PKCS11_MODULE` list,
 * configured path texts, home expansion, wildcard matching and path comparison. The `Discovery`
 * fixture clears the variable and gives each test a temporary folder, where `touch` creates real
 * files, because discovery reports only existing regular files and hands every other text to
 * `missing_modules`. `configured_only` filters `discover_modules` down to entries whose name
 * starts with "configurado", so host-installed catalogue libraries do not disturb tests about
 * configured paths. Two tests also need the Linux software-token library installed at the
 * catalogue path on the test machine.
 */
#include <gtest/gtest.h>

#include <array>

#include "core/pkcs11/discovery.hpp"
#include "support/temp_dir.hpp"

namespace ondrel::core::pkcs11 {
namespace {

namespace fs = std::filesystem;

// Catalogue path of the fourth Linux row; on the test host it must name the same file as
// kSoftHsmReal.
constexpr const char* kSoftHsmDebian = "/usr/lib/softhsm/libsofthsm2.so";
// Canonical form of kSoftHsmDebian; discovered modules carry canonical paths, so tests compare
// against this one.
constexpr const char* kSoftHsmReal = "/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so";

// Every test runs with the environment variable unset unless it sets it itself.
class Discovery : public ::testing::Test {
 protected:
  // Unsets the variable for the whole test; a test that needs a value places its own ScopedEnv
  // over this one inside the body.
  test::ScopedEnv env_{"ONDREL_PKCS11_MODULE", nullptr};
  test::TempDir dir_;

  // Creates parent folders first, so nested names such as "tokens/x.so" work. Returns the
  // canonical path because discovery compares canonical paths, and fs::canonical needs the file to
  // already exist.
  fs::path touch(const std::string& name) {
    fs::create_directories((dir_ / name).parent_path());
    test::write_file(dir_ / name, "x");
    return fs::canonical(dir_ / name);
  }
  // `texts` are configured path texts. Everything found through the catalogue is dropped, because
  // its results depend on what the host has installed.
  std::vector<DiscoveredModule> configured_only(std::vector<std::string> texts) {
    auto all = discover_modules(texts);
    std::erase_if(all, [](const DiscoveredModule& m) { return !m.name.starts_with("configurado"); });
    return all;
  }
};

// Pins every catalogue row field by field, so any change to a path list or flag fails here. Row
// order matters: later checks index rows 2 and 3 directly.
TEST(Catalogue, WindowsRowsAreTheVendorsDlls) {
  ASSERT_EQ(kWindowsDrivers.size(), 4u);
  const struct {
    std::string_view name, driver;
    std::vector<std::string_view> paths;
    bool test_only;
  } expected[] = {
      {"SafeNet eToken / Gemalto",
       "Thales (SafeNet Authentication Client)",
       {R"(C:\Windows\System32\eToken.dll)", R"(C:\Windows\System32\eTPKCS11.dll)",
        R"(C:\Windows\System32\IDPrimePKCS11.dll)"},
       false},
      {"Watchdata",
       "Watchdata (WatchKey)",
       {R"(C:\Windows\System32\WDPKCS.dll)", R"(C:\Windows\System32\wdpkcs_icp.dll)",
        R"(C:\Windows\System32\WDP11_BR_GOV.dll)"},
       false},
      {"OpenSC",
       "OpenSC (cartões genéricos)",
       {R"(C:\Program Files\OpenSC Project\OpenSC\pkcs11\opensc-pkcs11.dll)"},
       false},
      {"SoftHSM2",
       "OpenDNSSEC (token em software, testes)",
       {R"(C:\SoftHSM2\lib\softhsm2-x64.dll)", R"(C:\SoftHSM2\lib\softhsm2.dll)"},
       true},
  };
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& row = kWindowsDrivers[i];
    EXPECT_EQ(row.name, expected[i].name);
    EXPECT_EQ(row.driver, expected[i].driver);
    // Converted to a vector so the whole path sequence, including its order, is compared in one
    // assertion.
    EXPECT_EQ(std::vector<std::string_view>(row.paths.begin(), row.paths.end()), expected[i].paths);
    EXPECT_EQ(row.test_only, expected[i].test_only);
    // The Linux table has the same rows, names and flags.
    EXPECT_EQ(kLinuxDrivers[i].name, row.name);
    EXPECT_EQ(kLinuxDrivers[i].driver, row.driver);
    EXPECT_EQ(kLinuxDrivers[i].test_only, row.test_only);
  }
  // On this build the active catalogue is the Linux table itself: the same storage, not merely
  // equal contents.
  EXPECT_EQ(KNOWN_DRIVERS.data(), kLinuxDrivers.data());
  EXPECT_EQ(kLinuxDrivers[2].paths[0], "/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so");
  EXPECT_EQ(kLinuxDrivers[3].paths[0], kSoftHsmDebian);
}

TEST_F(Discovery, FindsDebiansSoftHsmAsTestOnlyOnce) {
  // Both catalogue paths name the same file (one is a link): one module, the first form kept canonical.
  const auto modules = discover_modules({});
  std::vector<DiscoveredModule> softhsm;
  for (const auto& m : modules) {
    if (m.name == "SoftHSM2") softhsm.push_back(m);
  }
  ASSERT_EQ(softhsm.size(), 1u);
  EXPECT_EQ(softhsm[0].path, fs::path(kSoftHsmReal));
  EXPECT_TRUE(softhsm[0].test_only);
  // The generic-card row, when present on the host, must never be flagged test-only.
  for (const auto& m : modules) {
    if (m.name == "OpenSC") {
      EXPECT_FALSE(m.test_only);
    }
  }
}

// Splitting on ';' gives five pieces; the two empty ones are dropped, leaving three texts in their
// original order. Of those, the two existing files become modules and the nonexistent one becomes
// a missing entry.
TEST_F(Discovery, EnvironmentPiecesInOrderSkippingEmptyOnes) {
  const auto a = touch("a.so");
  const auto b = touch("b.so");
  const std::string value = a.string() + ";;" + (dir_ / "gone.so").string() + ";" + b.string() + ";";
  test::ScopedEnv env("ONDREL_PKCS11_MODULE", value.c_str());
  EXPECT_EQ(env_module_texts(),
            (std::vector<std::string>{a.string(), (dir_ / "gone.so").string(), b.string()}));
  const auto modules = configured_only({});
  ASSERT_EQ(modules.size(), 2u);
  // Environment modules are never test-only, and their name records the variable they came from.
  EXPECT_EQ(modules[0], (DiscoveredModule{a, "configurado (ONDREL_PKCS11_MODULE)", false}));
  EXPECT_EQ(modules[1], (DiscoveredModule{b, "configurado (ONDREL_PKCS11_MODULE)", false}));
  // The missing entry keeps the path exactly as written, plus the variable's name as its source.
  EXPECT_EQ(missing_modules({}), (std::vector<MissingModule>{{dir_ / "gone.so", "ONDREL_PKCS11_MODULE"}}));
}

// A leading space stays part of the file name. The piece is relative, so the working directory is
// switched to the temp folder. It is restored before any ASSERT, so an early return cannot leave
// it changed. The configured text "lead.so" names no file, so exactly one module remains.
TEST_F(Discovery, PiecesAreNotTrimmed) {
  touch(" lead.so");
  const std::string value = " lead.so";
  const fs::path cwd = fs::current_path();
  fs::current_path(dir_.path());
  test::ScopedEnv env("ONDREL_PKCS11_MODULE", value.c_str());
  const auto modules = configured_only({"lead.so"});
  fs::current_path(cwd);
  ASSERT_EQ(modules.size(), 1u);
  EXPECT_EQ(modules[0].path.filename(), " lead.so");
}

// One invalid UTF-8 piece discards the whole variable: the valid first path is lost too, and no
// missing entry is reported.
TEST_F(Discovery, InvalidUnicodeEnvironmentIsIgnoredWhole) {
  const auto a = touch("a.so");
  const std::string value = a.string() + ";\xC3\x28;" + (dir_ / "gone.so").string();
  test::ScopedEnv env("ONDREL_PKCS11_MODULE", value.c_str());
  EXPECT_TRUE(env_module_texts().empty());
  EXPECT_TRUE(configured_only({}).empty());
  EXPECT_TRUE(missing_modules({}).empty());
}

// Only a leading "~/" is expanded, using HOME. A backslash after the tilde, a bare "~", a tilde
// inside the text and an empty text all come back unchanged.
TEST_F(Discovery, ExpandHome) {
  test::ScopedEnv home("HOME", "/home/ana");
  const struct {
    std::string_view in;
    fs::path out;
  } cases[] = {
      {"~/tokens/x.so", "/home/ana/tokens/x.so"},
      {"~\\tokens\\x.so", "~\\tokens\\x.so"},
      {"~", "~"},
      {"a~/x.so", "a~/x.so"},
      {"", ""},
      {"/usr/lib/x.so", "/usr/lib/x.so"},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_home(c.in), c.out) << c.in;
}

// Expansion applies to environment pieces as well. The missing entry shows the expanded path under
// dir_, not the "~" text.
TEST_F(Discovery, HomeRelativeConfiguredModule) {
  const auto file = touch("tokens/x.so");
  // HOME points at the temp folder, so "~/tokens/x.so" resolves to the file created above.
  test::ScopedEnv home("HOME", dir_.path().c_str());
  test::ScopedEnv env("ONDREL_PKCS11_MODULE", "~/tokens/x.so;~/tokens/none.so");
  const auto modules = configured_only({});
  ASSERT_EQ(modules.size(), 1u);
  EXPECT_EQ(modules[0].path, file);
  EXPECT_EQ(missing_modules({}),
            (std::vector<MissingModule>{{dir_ / "tokens/none.so", "ONDREL_PKCS11_MODULE"}}));
}

// A configured text in non-normal form resolves to the catalogue's canonical file. That file is
// listed once, under the configured name, not test-only, and first of all modules. This test needs
// the host library.
TEST_F(Discovery, ConfiguredCatalogueFileIsListedOnceUnderTheConfiguredName) {
  const auto modules = discover_modules({{"/usr/lib//softhsm/./libsofthsm2.so"}});
  std::vector<DiscoveredModule> softhsm;
  for (const auto& m : modules) {
    if (m.path == fs::path(kSoftHsmReal)) softhsm.push_back(m);
  }
  ASSERT_EQ(softhsm.size(), 1u);
  EXPECT_EQ(softhsm[0], (DiscoveredModule{kSoftHsmReal, "configurado (agent.toml)", false}));
  EXPECT_EQ(modules.front(), softhsm[0]);
}

// Only regular files count as modules. An existing folder becomes a missing entry, and `texts`
// passed in directly are attributed to "agent.toml".
TEST_F(Discovery, FoldersAreMissingFilesAreModules) {
  const auto file = touch("m.so");
  fs::create_directories(dir_ / "folder");
  const std::vector<std::string> texts = {file.string(), (dir_ / "folder").string()};
  const auto modules = configured_only(texts);
  ASSERT_EQ(modules.size(), 1u);
  EXPECT_EQ(modules[0], (DiscoveredModule{file, "configurado (agent.toml)", false}));
  EXPECT_EQ(missing_modules(texts), (std::vector<MissingModule>{{dir_ / "folder", "agent.toml"}}));
}

// Repeats are found by comparing normalised paths, so dir_/./gone.so matches the environment's
// dir_/gone.so and only the environment's entry, listed first, remains. An empty configured text
// is not skipped; it becomes its own missing entry.
TEST_F(Discovery, MissingEntriesHaveNoRepeatsAndTheEnvironmentComesFirst) {
  const std::string gone = (dir_ / "gone.so").string();
  test::ScopedEnv env("ONDREL_PKCS11_MODULE", gone.c_str());
  const std::vector<std::string> texts = {(dir_ / "." / "gone.so").string(), ""};
  EXPECT_EQ(missing_modules(texts),
            (std::vector<MissingModule>{{dir_ / "gone.so", "ONDREL_PKCS11_MODULE"}, {"", "agent.toml"}}));
  EXPECT_TRUE(configured_only(texts).empty());
}

// A row path with one '*' matches case-sensitively and exactly at both ends, skips folders and
// sorts results by name. So "WDPKCS.dll", "wdpkcs.dll.bak" and the folder "wdfolder.dll" are
// excluded.
TEST_F(Discovery, CataloguePatternMatchesExactlyAndInPathOrder) {
  for (const auto* name : {"wdpkcs.dll", "wd.dll", "WDPKCS.dll", "wdpkcs.dll.bak", "wdz.dll"}) touch(name);
  fs::create_directories(dir_ / "wdfolder.dll");
  const std::string pattern = (dir_ / "wd*.dll").string();
  const std::array<std::string_view, 1> paths = {pattern};
  const KnownDriver row{"Teste", "driver", paths, true};
  std::vector<DiscoveredModule> modules;
  add_known_driver(modules, row);
  std::vector<std::string> names;
  for (const auto& m : modules) {
    names.push_back(m.path.filename().string());
    // Each match inherits the row's name and test-only flag.
    EXPECT_EQ(m.name, "Teste");
    EXPECT_TRUE(m.test_only);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"wd.dll", "wdpkcs.dll", "wdz.dll"}));

  // The prefix and suffix may not overlap: "a*a" does not match "a".
  touch("sub/a");
  touch("sub/aa");
  // matching_files takes a folder, a prefix and a suffix. "a" is shorter than prefix plus suffix
  // (two characters), so only "aa" qualifies.
  auto found = matching_files(dir_ / "sub", "a", "a");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].filename(), "aa");
  // A nonexistent folder yields an empty result rather than an error.
  EXPECT_TRUE(matching_files(dir_ / "no-such-folder", "a", "").empty());
}

// Returns the final component, or the whole path when there is none (root) or it is "..". Invalid
// bytes become the replacement character.
TEST(PathText, FileNameOrWholePath) {
  EXPECT_EQ(path_text("/usr/lib/softhsm/libsofthsm2.so"), "libsofthsm2.so");
  EXPECT_EQ(path_text("/"), "/");
  EXPECT_EQ(path_text("/usr/.."), "/usr/..");
  EXPECT_EQ(path_text("/tmp/m\xFF.so"), "m\xEF\xBF\xBD.so");
}

// Comparison is lexical per component. Repeated separators, "." and a trailing separator are
// ignored, but case, absolute versus relative, and ".." are kept as they are.
TEST(PathsEqual, ComponentsCompareExactly) {
  EXPECT_TRUE(paths_equal("/usr//lib/./x.so", "/usr/lib/x.so"));
  EXPECT_TRUE(paths_equal("/usr/lib/", "/usr/lib"));
  EXPECT_FALSE(paths_equal("/usr/lib/X.so", "/usr/lib/x.so"));
  EXPECT_FALSE(paths_equal("usr/lib/x.so", "/usr/lib/x.so"));
  EXPECT_FALSE(paths_equal("/usr/lib/../x.so", "/usr/x.so"));
}

}  // namespace
}  // namespace ondrel::core::pkcs11
