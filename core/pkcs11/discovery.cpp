/*
 * Decides which PKCS#11 module files are candidates for loading, without loading any.
 * discover_modules walks three sources in a fixed order: the pieces of the environment variable,
 * then the configured texts, then the catalogue rows of the system the program is built for.
 * add_module keeps only the first entry for each file, so a file named by an earlier source keeps
 * that source's name and test flag. missing_modules runs the two configured sources through
 * note_missing_module to report texts that name no file. Each std::filesystem call here takes an
 * error code, so an unreadable folder or a vanished file drops that candidate instead of throwing.
 */
#include "core/pkcs11/discovery.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include "core/platform/platform.hpp"

namespace ondrel::core::pkcs11 {
namespace fs = std::filesystem;

namespace {

// ---- The catalogue ---------------------------------------------------------------------------
// The Windows rows are the vendors' DLLs as their installers place them; the Linux rows are the same
// drivers' shared objects (Debian's packages for OpenSC and SoftHSM2, the vendors' installers for
// the others). Both tables are compiled everywhere so their shape is tested on every system.

constexpr std::array<std::string_view, 3> kWinSafeNet = {R"(C:\Windows\System32\eToken.dll)",
                                                         R"(C:\Windows\System32\eTPKCS11.dll)",
                                                         R"(C:\Windows\System32\IDPrimePKCS11.dll)"};
constexpr std::array<std::string_view, 3> kWinWatchdata = {R"(C:\Windows\System32\WDPKCS.dll)",
                                                           R"(C:\Windows\System32\wdpkcs_icp.dll)",
                                                           R"(C:\Windows\System32\WDP11_BR_GOV.dll)"};
constexpr std::array<std::string_view, 1> kWinOpenSc = {
    R"(C:\Program Files\OpenSC Project\OpenSC\pkcs11\opensc-pkcs11.dll)"};
constexpr std::array<std::string_view, 2> kWinSoftHsm = {R"(C:\SoftHSM2\lib\softhsm2-x64.dll)",
                                                         R"(C:\SoftHSM2\lib\softhsm2.dll)"};

constexpr std::array<std::string_view, 3> kLinuxSafeNet = {"/usr/lib/libeToken.so", "/usr/lib/libeTPkcs11.so",
                                                           "/usr/lib/libIDPrimePKCS11.so"};
constexpr std::array<std::string_view, 3> kLinuxWatchdata = {
    "/usr/lib/libwdpkcs.so", "/usr/lib/libwdpkcs_icp.so", "/usr/lib/watchdata/lib/libwdpkcs.so"};
constexpr std::array<std::string_view, 2> kLinuxOpenSc = {
    "/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so", "/usr/lib/x86_64-linux-gnu/pkcs11/opensc-pkcs11.so"};
constexpr std::array<std::string_view, 2> kLinuxSoftHsm = {
    "/usr/lib/softhsm/libsofthsm2.so", "/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so"};

// Both tables share these row names and driver texts, so a module of the same driver is listed
// under one name on either system; the driver texts only document the row.
constexpr std::string_view kSafeNetName = "SafeNet eToken / Gemalto";
constexpr std::string_view kSafeNetDriver = "Thales (SafeNet Authentication Client)";
constexpr std::string_view kWatchdataName = "Watchdata";
constexpr std::string_view kWatchdataDriver = "Watchdata (WatchKey)";
constexpr std::string_view kOpenScName = "OpenSC";
constexpr std::string_view kOpenScDriver = "OpenSC (cartões genéricos)";
constexpr std::string_view kSoftHsmName = "SoftHSM2";
constexpr std::string_view kSoftHsmDriver = "OpenDNSSEC (token em software, testes)";

// The last row of each table is the only one marked test-only, so only its modules carry test_only
// = true. Row order is the order in which catalogue modules are added to the list.
const std::array<KnownDriver, 4> kWindowsRows = {{
    {kSafeNetName, kSafeNetDriver, kWinSafeNet, false},
    {kWatchdataName, kWatchdataDriver, kWinWatchdata, false},
    {kOpenScName, kOpenScDriver, kWinOpenSc, false},
    {kSoftHsmName, kSoftHsmDriver, kWinSoftHsm, true},
}};
// The same rows in the same order as kWindowsRows, with only the paths differing, so the catalogue
// has one shape on both systems.
const std::array<KnownDriver, 4> kLinuxRows = {{
    {kSafeNetName, kSafeNetDriver, kLinuxSafeNet, false},
    {kWatchdataName, kWatchdataDriver, kLinuxWatchdata, false},
    {kOpenScName, kOpenScDriver, kLinuxOpenSc, false},
    {kSoftHsmName, kSoftHsmDriver, kLinuxSoftHsm, true},
}};

// The parts of a path that count when comparing paths: "." and the empty part of a trailing
// separator are left out; repeated separators already make one part.
bool counts(const fs::path& part) { return !part.empty() && part != "."; }

// Splits at every ';', keeps only non-empty pieces and does not trim them. For "a;;b;": cut 1
// gives "a"; the rest ";b;" gives an empty piece, which is skipped; "b;" gives "b"; the empty rest
// finds npos and ends the loop. The result is {"a", "b"}, and " a" would stay " a".
std::vector<std::string> split_pieces(std::string_view value) {
  std::vector<std::string> pieces;
  while (true) {
    const auto cut = value.find(';');
    const auto piece = value.substr(0, cut);
    if (!piece.empty()) pieces.emplace_back(piece);
    if (cut == std::string_view::npos) break;
    // Drops the piece and its ';' so the next find starts after them; the npos case has already
    // broken out above, so cut + 1 cannot wrap.
    value.remove_prefix(cut + 1);
  }
  return pieces;
}

// Adds the matches of a catalogue pattern ("folder/pre*suf"), in ascending path order.
void add_pattern(std::vector<DiscoveredModule>& modules, const fs::path& pattern, std::string_view file_name,
                 const KnownDriver& row) {
  // A pattern with no folder part has no folder to list, so it adds nothing.
  if (!pattern.has_parent_path()) return;
  const auto star = file_name.find('*');
  // The only caller passes names holding a '*', so star is a real position. The text before it is
  // the prefix and the text after it is the suffix: "lib*.so" lists names starting with "lib" and
  // ending with ".so". Only the first '*' splits the name; a later one stays a literal character
  // of the suffix.
  auto found = matching_files(pattern.parent_path(), file_name.substr(0, star), file_name.substr(star + 1));
  // A directory listing comes in no set order, so matches are sorted by path comparison to make
  // the result repeatable; this order is also the order the modules are listed in.
  std::ranges::sort(found, [](const fs::path& a, const fs::path& b) { return a.compare(b) < 0; });
  for (const auto& path : found) add_module(modules, path, row.name, row.test_only);
}

}  // namespace

const std::span<const KnownDriver> kWindowsDrivers{kWindowsRows};
const std::span<const KnownDriver> kLinuxDrivers{kLinuxRows};
// Defined after the two spans in this file, so both are already set when it is initialised; it
// picks one of them by platform::kWindows.
const std::span<const KnownDriver> KNOWN_DRIVERS = platform::kWindows ? kWindowsDrivers : kLinuxDrivers;

// Walks both component lists together, skips the parts that do not count, and compares each pair
// by its native text, so case always matters. On a POSIX system "/usr//lib/./x.so/" equals
// "/usr/lib/x.so": the doubled separator yields no extra part, "." and the trailing empty part are
// skipped, and both sides end after "x.so". A ".." part is compared as written, not resolved.
bool paths_equal(const fs::path& a, const fs::path& b) {
  auto ia = a.begin();
  auto ib = b.begin();
  while (true) {
    while (ia != a.end() && !counts(*ia)) ++ia;
    while (ib != b.end() && !counts(*ib)) ++ib;
    // When either side runs out, the paths are equal only if both did; "/usr/lib" against
    // "/usr/lib/x.so" stops here with false.
    if (ia == a.end() || ib == b.end()) return ia == a.end() && ib == b.end();
    if (ia->native() != ib->native()) return false;
    ++ia;
    ++ib;
  }
}

// Reads the variable again on every call, so a change to the environment shows in the next
// discovery.
std::vector<std::string> env_module_texts() {
  const auto var = platform::env_var(kEnvModules);
  if (!var.text) return {};  // unset, or not valid Unicode: the whole variable is ignored
  return split_pieces(*var.text);
}

// Only the exact prefix "~/" is expanded; "~" alone and "~user/x" stay as written. With no profile
// folder, "~/x" is kept as the literal relative path "~/x".
fs::path expand_home(std::string_view text) {
  if (text.starts_with("~/")) {
    if (auto home = platform::profile_dir()) return *home / platform::path_from_text(text.substr(2));
  }
  return platform::path_from_text(text);
}

std::vector<fs::path> matching_files(const fs::path& folder, std::string_view prefix,
                                     std::string_view suffix) {
  std::vector<fs::path> found;
  std::error_code ec;
  // An absent or unreadable folder ends the search with no matches instead of throwing.
  fs::directory_iterator it(folder, ec);
  if (ec) return found;
  // Incrementing with an error code stops the walk at the first failing step and keeps the matches
  // already found.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto name = platform::path_unicode(it->path().filename());
    // A name that platform::path_unicode cannot turn into text is skipped, because the prefix and
    // suffix are compared as text.
    if (!name) continue;
    const std::string_view view(*name);
    // The length check keeps the prefix and suffix from sharing characters. With prefix "ab" and
    // suffix "ba", the name "aba" starts and ends correctly, but it has 3 characters, fewer than
    // 4, so it is not a match.
    if (view.size() < prefix.size() + suffix.size()) continue;
    if (!view.starts_with(prefix) || !view.ends_with(suffix)) continue;
    // Joined from the folder as given and the bare file name, so the result keeps the caller's
    // spelling of the folder.
    found.push_back(folder / it->path().filename());
  }
  return found;
}

void add_module(std::vector<DiscoveredModule>& modules, const fs::path& path, std::string_view name,
                bool test_only) {
  std::error_code ec;
  const auto status = fs::status(path, ec);  // follows links
  // Anything that exists and is not a directory is accepted. Because status follows links, a link
  // to a file is accepted, while a broken link or a failed status is not.
  if (ec || !fs::exists(status) || fs::is_directory(status)) return;
  // The path that final_path answers when it succeeds, else the path as found; this one is both
  // stored and compared, so spellings that final_path maps to the same path count once.
  const fs::path accepted = platform::final_path(path).value_or(path);
  for (const auto& m : modules) {
    if (paths_equal(m.path, accepted)) return;  // the first source to name a file keeps it
  }
  modules.push_back({accepted, std::string(name), test_only});
}

// Lists the expanded text exactly when add_module would reject it as not a file: absent, a
// directory, or a status that could not be read.
void note_missing_module(std::vector<MissingModule>& missing, std::string_view text,
                         std::string_view source) {
  const fs::path path = expand_home(text);
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (!ec && fs::exists(status) && !fs::is_directory(status)) return;
  for (const auto& m : missing) {
    // Duplicates are compared on the expanded paths, not canonical ones, so two spellings of one
    // absent file are both listed unless paths_equal matches them.
    if (paths_equal(m.path, path)) return;
  }
  missing.push_back({path, std::string(source)});
}

// The order of the three loops is the order of precedence: a file named in the environment keeps
// kNameFromEnv and test_only false, even when the catalogue also lists it.
std::vector<DiscoveredModule> discover_modules(std::span<const std::string> configured) {
  std::vector<DiscoveredModule> modules;
  for (const auto& piece : env_module_texts()) add_module(modules, expand_home(piece), kNameFromEnv, false);
  for (const auto& text : configured) add_module(modules, expand_home(text), kNameFromSettings, false);
  for (const auto& row : KNOWN_DRIVERS) add_known_driver(modules, row);
  return modules;
}

void add_known_driver(std::vector<DiscoveredModule>& modules, const KnownDriver& row) {
  for (const auto text : row.paths) {
    const fs::path path = expand_home(text);
    const auto file_name = platform::path_unicode(path.filename());
    // A name that is not valid Unicode, is empty, or holds no '*' is tried as a plain file path.
    if (file_name && !file_name->empty() && file_name->find('*') != std::string::npos) {
      add_pattern(modules, path, *file_name, row);
    } else {
      add_module(modules, path, row.name, row.test_only);
    }
  }
}

// Only the two configured sources are checked; absent catalogue paths are never reported.
std::vector<MissingModule> missing_modules(std::span<const std::string> configured) {
  std::vector<MissingModule> missing;
  for (const auto& piece : env_module_texts()) note_missing_module(missing, piece, kSourceEnv);
  for (const auto& text : configured) note_missing_module(missing, text, kSourceSettings);
  return missing;
}

std::string path_text(const fs::path& path) {
  const auto name = path.filename();
  // With no usable file name, as in "/", "/usr/lib/" or a path ending in "." or "..", the whole
  // path is shown. Otherwise only the name is shown, so "/usr/lib/x.so" reads "x.so".
  if (name.empty() || name == "." || name == "..") return platform::path_to_text(path);
  return platform::path_to_text(name);
}

}  // namespace ondrel::core::pkcs11
