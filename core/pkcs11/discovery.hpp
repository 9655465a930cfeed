#pragma once
// Which PKCS#11 module files the agent uses: the paths the user configured (environment, settings
// file) and the known drivers of the built-in catalogue. Runs once, when the provider is built;
// nothing is loaded here.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel::core::pkcs11 {

/// One row of the driver catalogue.
struct KnownDriver {
  std::string_view name;                    // the name its modules are listed under
  std::string_view driver;                  // the vendor's driver package; documents the row only
  std::span<const std::string_view> paths;  // candidate module files, each added when it exists
  bool test_only = false;                   // a software token for tests
};

/// The catalogue of the system the program is built for (four rows: SafeNet, Watchdata, OpenSC,
/// SoftHSM2).
extern const std::span<const KnownDriver> KNOWN_DRIVERS;

/// The same rows with each system's module paths; KNOWN_DRIVERS is one of them.
extern const std::span<const KnownDriver> kWindowsDrivers;
extern const std::span<const KnownDriver> kLinuxDrivers;

/// A module file that discovery accepted.
struct DiscoveredModule {
  std::filesystem::path path;  // canonical when canonicalisation succeeded, else as found
  std::string name;            // the catalogue row's name, or the configured source's name
  bool test_only = false;

  friend bool operator==(const DiscoveredModule&, const DiscoveredModule&) = default;
};

/// A configured module path that does not name a file.
struct MissingModule {
  std::filesystem::path path;  // the configured text after expand_home, not canonicalised
  std::string source;          // "ONDREL_PKCS11_MODULE" or "agent.toml"

  friend bool operator==(const MissingModule&, const MissingModule&) = default;
};

inline constexpr std::string_view kEnvModules = "ONDREL_PKCS11_MODULE";
inline constexpr std::string_view kNameFromEnv = "configurado (ONDREL_PKCS11_MODULE)";
inline constexpr std::string_view kNameFromSettings = "configurado (agent.toml)";
inline constexpr std::string_view kSourceEnv = "ONDREL_PKCS11_MODULE";
inline constexpr std::string_view kSourceSettings = "agent.toml";

/// The environment's modules, then the configured ones, then the catalogue's, without repeats.
[[nodiscard]] std::vector<DiscoveredModule> discover_modules(std::span<const std::string> configured);
/// The configured paths (environment first) that do not name a file, without repeats.
[[nodiscard]] std::vector<MissingModule> missing_modules(std::span<const std::string> configured);

/// Adds the existing files of one catalogue row, in its order; a path whose file name holds a "*"
/// is a pattern ("folder/pre*suf") whose matches are added in ascending path order.
void add_known_driver(std::vector<DiscoveredModule>& modules, const KnownDriver& row);

/// Appends the file at `path` unless it is not a file or a module with an equal path is listed.
void add_module(std::vector<DiscoveredModule>& modules, const std::filesystem::path& path,
                std::string_view name, bool test_only);
/// Appends `text` as missing unless it names a file or an equal path is already missing.
void note_missing_module(std::vector<MissingModule>& missing, std::string_view text, std::string_view source);

/// "~/rest" becomes the user's profile folder joined with "rest"; every other text is kept as written.
[[nodiscard]] std::filesystem::path expand_home(std::string_view text);

/// The entries whose file names start with `prefix` and end with `suffix` (case matters), as
/// full paths, in the listing's order.
[[nodiscard]] std::vector<std::filesystem::path> matching_files(const std::filesystem::path& folder,
                                                                std::string_view prefix,
                                                                std::string_view suffix);

/// The file name that names a module to people, or the whole path when it has none.
[[nodiscard]] std::string path_text(const std::filesystem::path& path);

/// Equal as paths: the same components one by one, ignoring repeated separators and "." parts;
/// letters compared exactly.
[[nodiscard]] bool paths_equal(const std::filesystem::path& a, const std::filesystem::path& b);

/// The pieces of ONDREL_PKCS11_MODULE: none when unset or not valid Unicode; split at ";", empty
/// pieces dropped, pieces not trimmed.
[[nodiscard]] std::vector<std::string> env_module_texts();

}  // namespace ondrel::core::pkcs11
