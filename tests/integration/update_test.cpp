// The update commands against a real HTTPS update server on loopback (test CA), with packages signed
// at test time by the minisign tool: what the check finds and keeps, and an installation that either
// makes the new version current in the agent's own folder or leaves the prefix byte for byte as it
// was. The prefix also holds other programs' files, which no update touches; a process of its own
// runs the updater where a test kills it part way.

#include "app/update/update_commands.hpp"

#include <future>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/commands/dispatcher.hpp"
#include "app/run.hpp"
#include "app/state.hpp"
#include "app/update/install.hpp"
#include "app/update/unpack.hpp"
#include "core/base/log.hpp"
#include "core/base/runtime.hpp"
#include "core/base/stop.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"
#include "support/update_fixture.hpp"

namespace ondrel::app::update {
namespace {

namespace fs = std::filesystem;
using test::LoopbackServer;
using test::Reply;
using test::TarEntry;

// Both the manifest's path on the loopback server and the request target that tests compare
// against; settings_.endpoint is the server's origin followed by this path, so each test's
// manifest lives on that test's own port.
constexpr std::string_view kManifestPath = "/agent/latest.json";

// Each test gets a fresh temporary folder with an installed prefix at dir_/inst/prefix, its own
// HTTPS loopback server, its own stop signal and an empty pending update. The PKI and the two
// minisign keys are shared by the whole suite. Members are public because the lambdas in the case
// tables arrange tests directly through the fixture.
class Updates : public testing::Test {
 public:  // the case tables below arrange through the fixture
  // Runs once before the first test of the suite. The PKI files and key files are written under
  // shared_, so shared_ has to be created first and has to outlive every test that reads pki_,
  // key_ or other_key_.
  static void SetUpTestSuite() {
    shared_ = std::make_unique<test::TempDir>();
    // Supplies the CA certificate that settings_.ca_file trusts, plus the certificate and key that
    // each test's HTTPS server presents.
    pki_ = test::make_test_pki(shared_->path());
    // key_ signs every honest package and its base64 public key is the one the updater trusts;
    // other_key_ exists only so that a signature by any other key can be shown to be refused.
    key_ = test::make_minisign_key(*shared_ / "key");
    other_key_ = test::make_minisign_key(*shared_ / "other");
  }
  // Dropping the shared temporary folder removes the PKI and key files once the last test of the
  // suite has finished.
  static void TearDownTestSuite() { shared_.reset(); }

  // The order of these steps matters. The installation and the other programs' files are created
  // first, and before_ is snapshotted only after that, so every later comparison with before_
  // covers both the agent's folder and the files the updater must never touch.
  void SetUp() override {
    // Returns the agent's own folder under the prefix, in which version 0.1.3 holds the tree
    // labelled v1. run_installed reports that label until an update succeeds.
    owned_ = test::make_installation(prefix_, "0.1.3", "v1");
    // Other programs' files under the same prefix, which no update may touch.
    fs::create_directories(prefix_ / "share/keyrings");
    // Directories and files that belong to other programs, placed in bin and share where an
    // updater that replaced the whole prefix would destroy them.
    fs::create_directories(prefix_ / "share/other-app");
    test::write_file(prefix_ / "bin/other-tool", "#!/bin/sh\necho other\n");
    // The foreign tool is executable, like a real program sharing the prefix's bin folder.
    fs::permissions(prefix_ / "bin/other-tool", fs::perms(0755));
    test::write_file(prefix_ / "share/keyrings/login.keyring", "segredo do usuário\n");
    test::write_file(prefix_ / "share/other-app/data.txt", "dados\n");
    // Taken after every file has been written, so a byte-for-byte comparison with this snapshot
    // also covers the foreign files.
    before_ = test::snapshot(prefix_);
    // The origin includes the port of this test's server, which differs on each run. The expected
    // texts therefore build URLs from server_->origin() rather than writing them out.
    settings_.endpoint = server_->origin() + std::string(kManifestPath);
    settings_.pubkey = key_.pubkey_base64;
    settings_.current_version = "0.1.3";
    settings_.platform = "linux-x86_64";
    // fs::canonical resolves every link on the way. The installer works from the real path of the
    // running program; for example /usr/lib/ondrel-signing-agent/0.1.3/bin/ondrel_signing_agent
    // leads it to the folder /usr/lib/ondrel-signing-agent, as
    // ASystemWideInstallIsRefusedBeforeAnyDownload shows.
    settings_.program = fs::canonical(prefix_ / "bin/ondrel_signing_agent");
    // These timeouts are generous for loopback. Only download_stalls lowers package_timeout, to 2
    // seconds, so that a stalled body ends through the timeout rather than through the stop.
    settings_.connect_timeout = std::chrono::seconds(10);
    settings_.manifest_timeout = std::chrono::seconds(20);
    settings_.package_timeout = std::chrono::seconds(20);
    // Without this file, only the system store would be used, and it does not hold the test CA;
    // server_not_trusted_by_the_system_store resets it for exactly that reason.
    settings_.ca_file = pki_.ca_certificate;
    // Points the updater at the fixture's stop_, so a test can request a close from any thread
    // without sending a signal to the test process.
    settings_.stop = &stop_;
  }

  /// A package of `entries`, served at `path`, and its signature file's text by `signer` with the
  /// trusted comment `comment`. `alter` changes the served bytes after signing.
  std::string serve_package(const std::vector<TarEntry>& entries, const test::MinisignKey& signer,
                            const std::function<void(Reply&)>& alter = {},
                            const std::string& path = "/pkg/agent-0.2.0.tar.gz",
                            const std::string& comment = test::kPackageComment) {
    // The counter keeps several packages in one test from overwriting each other: the first call
    // writes package1.tar.gz and the second writes package2.tar.gz.
    const auto file = dir_ / ("package" + std::to_string(++packages_) + ".tar.gz");
    test::write_tar_gz(file, entries);
    // The signature covers the file exactly as written, before alter runs. Any change alter makes
    // to the body therefore makes the served bytes differ from the signed ones.
    const std::string signature = test::minisign_sign(signer, file, false, comment);
    Reply reply;
    reply.body = test::read_file(file);
    // alter may rewrite the whole reply, as the redirect cases do by assigning Reply{}.
    if (alter) alter(reply);
    // A content type still left at application/json, whether by the default or by an alter that
    // reset the reply, is served as application/gzip. An alter that sets any other type keeps it.
    if (reply.content_type == "application/json") reply.content_type = "application/gzip";
    server_->on("GET", path, reply);
    // Returns the signature file's text as plain text; publish base64-encodes it into the
    // manifest.
    return signature;
  }

  /// The new version's honest package: its tree under the folder 0.2.0.
  std::vector<TarEntry> new_tree() {
    // Writes the v2 tree into dir_/v2. Several cases call new_tree only for this side effect and
    // then package dir_/v2 under another folder name.
    test::make_installed_tree(dir_ / "v2", "v2");
    test::write_file(dir_ / "v2/lib/added.txt", "only in v2\n");
    // Every entry gets the root folder 0.2.0, which is the only root the installer accepts for a
    // 0.2.0 manifest (see the root_text cases).
    return test::in_version_folder("0.2.0", test::tree_entries(dir_ / "v2"));
  }

  // Serves a manifest in the packages-by-platform layout. notes_member is spliced in raw,
  // including its trailing comma, so passing "" leaves out the notes member entirely, which
  // NotesMayBeMissing relies on.
  void publish(const std::string& version, const std::string& signature,
               const std::string& url_path = "/pkg/agent-0.2.0.tar.gz", const std::string& platform = "linux-x86_64",
               const std::string& notes_member = R"("notes":"Correções",)") {
    // The doubled braces are fmt escapes that produce the JSON object's literal braces; each {} is
    // filled in order with the version, the notes member, the platform, the URL and the signature.
    const std::string body = fmt::format(
        R"({{"version":"{}",{}"pub_date":"2026-12-01T12:00:00Z","packages":{{"{}":{{"url":"{}","signature":"{}"}}}}}})",
        version, notes_member, platform, server_->origin() + url_path, test::base64(signature));
    // Each publish replaces the manifest that is served, so one test can offer several versions in
    // turn, as the loop in SameOrOlderVersionsAreNotOffered does.
    server_->on("GET", std::string(kManifestPath), Reply::json(200, body));
  }

  /// A restart that records where the agent would start again instead of replacing the test process.
  Restart recording_restart() {
    // An empty string reports that the restart did not fail. In RestartAfterInstallation, a
    // non-empty text such as "exec falhou" is handed back as the reason instead.
    return [this](const fs::path& program) {
      restarts_.push_back(program);
      return std::string();
    };
  }

  // Collects only the warn-level messages, in the order they were logged. Tests compare the whole
  // list, so one extra or missing warning fails them.
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const auto& e : capture_.events()) {
      if (e.level == core::log::Level::warn) out.push_back(e.message);
    }
    return out;
  }

  /// Only the prefix is left beside it: nothing of the updater's is ever put outside its folder.
  std::vector<std::string> beside_tree() const {
    std::vector<std::string> names;
    // Lists the folder that holds the prefix (dir_/inst). Anything the updater left beside the
    // prefix would show up here next to "prefix".
    for (const auto& e : fs::directory_iterator(prefix_.parent_path())) names.push_back(e.path().filename().string());
    return names;
  }

  /// The updater's work in its folder (downloads, staging, links, marks being written).
  std::vector<std::string> work_left() const {
    std::vector<std::string> names;
    // Only names that begin with ".update-" count as the updater's work. They are sorted so that
    // comparisons do not depend on the order in which the directory is iterated.
    for (const auto& e : fs::directory_iterator(owned_)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(".update-")) names.push_back(name);
    }
    std::ranges::sort(names);
    return names;
  }

  /// Everything in the prefix but the agent's own folder.
  test::TreeSnapshot others(const test::TreeSnapshot& all) const {
    // Snapshot keys are paths relative to the prefix, so this prefix test drops the agent's folder
    // and everything under it, and keeps everything else.
    test::TreeSnapshot out;
    for (const auto& [path, what] : all) {
      if (!path.starts_with("lib/ondrel-signing-agent")) out[path] = what;
    }
    return out;
  }

  /// The installation ended with `version` current, holding the v2 tree, the program under the prefix
  /// starting it, every other program's file as it was, and no work of the updater left.
  void expect_updated_to(const std::string& version = "0.2.0") {
    // current is a relative link whose target is the bare version name, for example "0.2.0", and
    // not a path.
    EXPECT_EQ(fs::read_symlink(owned_ / "current"), version);
    // The installed version folder must hold exactly the tree that new_tree wrote, including
    // lib/added.txt, which exists only in v2.
    EXPECT_EQ(test::snapshot(owned_ / version), test::snapshot(dir_ / "v2"));
    EXPECT_EQ(test::run_installed(prefix_), "v2");
    EXPECT_EQ(others(test::snapshot(prefix_)), others(before_));
    // Both the staged work inside the agent's folder and anything beside the prefix must be gone
    // after a successful update.
    EXPECT_EQ(work_left(), std::vector<std::string>{});
    EXPECT_EQ(beside_tree(), std::vector<std::string>{"prefix"});
  }

  /// The program a restart starts: the one `current` names.
  fs::path current_program() const { return owned_ / "current/bin/ondrel_signing_agent"; }

  /// A tidy by the started 0.2.0 succeeds and leaves 0.2.0 alone: 0.1.3 gone, the mark listing exactly
  /// what is left, the program under the prefix starting v2.
  void expect_tidied_to_v2_alone(const Installation& started) {
    // Runs the tidy as the program started from 0.2.0 would run it.
    auto tidied = tidy(started);
    ASSERT_TRUE(tidied) << tidied.error().text;
    EXPECT_FALSE(fs::exists(owned_ / "0.1.3"));
    // The listing of the 0.2.0 tree is prefixed with "0.2.0/", and the folder's own entry is
    // added, so the mark must list that version and nothing of 0.1.3.
    auto listed = tree_listing(owned_ / "0.2.0", "0.2.0/");
    listed.insert("0.2.0/");
    EXPECT_EQ(read_mark(owned_), listed);
    EXPECT_EQ(test::run_installed(prefix_), "v2");
  }

  // Unsets the four proxy variables for the life of each test, so HTTPS requests go straight to
  // the loopback server. Being the first member declared, they are in effect before the server is
  // created.
  test::ScopedEnv no_proxy_[4]{{"https_proxy", nullptr}, {"HTTPS_PROXY", nullptr}, {"all_proxy", nullptr},
                               {"ALL_PROXY", nullptr}};
  static inline std::unique_ptr<test::TempDir> shared_;
  static inline test::TestPki pki_;
  static inline test::MinisignKey key_;
  static inline test::MinisignKey other_key_;

  // Declared before prefix_ because prefix_ is initialised from it, and members are initialised in
  // declaration order.
  test::TempDir dir_;
  fs::path prefix_ = dir_ / "inst/prefix";
  fs::path owned_;
  test::TreeSnapshot before_;
  // One server per test, presenting the certificate signed by the suite's test CA.
  std::unique_ptr<LoopbackServer> server_ = LoopbackServer::https(pki_.server_certificate, pki_.server_key);
  /// The updater's stop in place of the process's own: the window's close as the tests make it.
  core::StopSignal stop_;
  // Filled in by SetUp; cases may change any field before the command runs.
  UpdaterSettings settings_;
  // Holds what a successful check found until an install takes it; take() empties it, so an update
  // can be installed at most once.
  PendingUpdate pending_;
  core::log::CaptureSink capture_;
  // Records each program a restart would start, in call order.
  std::vector<fs::path> restarts_;
  // Numbers the package files that serve_package writes within one test.
  int packages_ = 0;
  /// Raises `stop_` when a test asks; joined before the server goes.
  std::jthread stopper_;
};

// ---- check_update ------------------------------------------------------------------------------

TEST_F(Updates, ANewerVersionIsDescribedAndKept) {
  // The check fetches and validates only the manifest; the package is served here but is not
  // requested.
  publish("0.2.0", serve_package(new_tree(), key_));
  auto info = check_update(settings_, pending_);
  ASSERT_TRUE(info);
  // The fields are serialised in the order version, current_version, notes.
  EXPECT_EQ(info->to_json().dump(), R"({"version":"0.2.0","current_version":"0.1.3","notes":"Correções"})");
  EXPECT_EQ(warnings(), std::vector<std::string>{});
  // take() removes what the check kept, so the same update cannot be taken twice.
  auto kept = pending_.take();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->url, server_->origin() + "/pkg/agent-0.2.0.tar.gz");
  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 1u);  // the check fetches the manifest only
  EXPECT_EQ(requests[0].target, kManifestPath);
}

TEST_F(Updates, NotesMayBeMissing) {
  // The empty notes_member leaves the manifest without notes, and the answer then carries notes as
  // null rather than leaving the field out.
  publish("0.2.0", serve_package(new_tree(), key_), "/pkg/agent-0.2.0.tar.gz", "linux-x86_64", "");
  auto info = check_update(settings_, pending_);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->to_json().dump(), R"({"version":"0.2.0","current_version":"0.1.3","notes":null})");
}

TEST_F(Updates, SameOrOlderVersionsAreNotOffered) {
  const std::string signature = serve_package(new_tree(), key_);
  // Versions that are equal to 0.1.3, older, a pre-release of 0.1.3 (which comes before 0.1.3
  // under SemVer precedence), or 0.1.3 with build metadata (which SemVer precedence ignores). None
  // of them is newer.
  for (const char* version : {"0.1.3", "0.1.2", "0.0.9", "0.1.3-rc.1", "0.1.3+build.7"}) {
    publish(version, signature);
    EXPECT_FALSE(check_update(settings_, pending_)) << version;
    // A version that is not offered leaves nothing pending.
    EXPECT_FALSE(pending_.take()) << version;
  }
  // Finding no newer version is not a failure, so no warning is logged.
  EXPECT_EQ(warnings(), std::vector<std::string>{});
}

// A check-failure case: arrange changes the server or the settings, and warning builds the exact
// expected text from them, because origins and ports differ on each run.
struct CheckFailure {
  std::string name;
  std::function<void(Updates&, LoopbackServer&, UpdaterSettings&)> arrange;
  std::function<std::string(const LoopbackServer&, const UpdaterSettings&)> warning;
};
// Lets gtest print a case by its name rather than by its bytes.
void PrintTo(const CheckFailure& c, std::ostream* os) { *os << c.name; }

class UpdateCheckFailure : public Updates, public testing::WithParamInterface<CheckFailure> {};

// The check must answer nothing, log exactly one warning with exactly the expected text, and keep
// nothing pending.
TEST_P(UpdateCheckFailure, GivesNullAndExactlyOneWarning) {
  GetParam().arrange(*this, *server_, settings_);
  EXPECT_FALSE(check_update(settings_, pending_));
  EXPECT_EQ(warnings(), std::vector<std::string>{GetParam().warning(*server_, settings_)});
  EXPECT_FALSE(pending_.take());
}

// The prefix of every warning from a failed check.
const std::string kFailed = "verificação de atualização falhou: ";

INSTANTIATE_TEST_SUITE_P(
    Table, UpdateCheckFailure,
    testing::Values(
        CheckFailure{"no_entry_for_platform",
                     [](Updates& t, LoopbackServer&, UpdaterSettings&) {
                       // The only package entry is for windows-x86_64, while settings_.platform is
                       // linux-x86_64.
                       t.publish("0.2.0", t.serve_package(t.new_tree(), t.key_), "/pkg/agent-0.2.0.tar.gz",
                                 "windows-x86_64");
                     },
                     [](const LoopbackServer&, const UpdaterSettings&) {
                       // The message names both the manifest's version and the platform that was
                       // looked for.
                       return kFailed + "o manifesto da versão 0.2.0 não traz pacote para linux-x86_64";
                     }},
        CheckFailure{"endpoint_unreachable",
                     [](Updates&, LoopbackServer&, UpdaterSettings& s) {
                       // unused_port gives a port on which nothing listens, so the connection is
                       // refused.
                       s.endpoint = fmt::format("https://127.0.0.1:{}/agent/latest.json", test::unused_port());
                     },
                     [](const LoopbackServer&, const UpdaterSettings& s) {
                       return kFailed + fmt::format("não foi possível obter o manifesto de {}: não foi possível "
                                                    "conectar ao servidor",
                                                    s.endpoint);
                     }},
        CheckFailure{"server_not_trusted_by_the_system_store",
                     [](Updates&, LoopbackServer&, UpdaterSettings& s) { s.ca_file.reset(); },
                     [](const LoopbackServer&, const UpdaterSettings& s) {
                       // With ca_file reset, the TLS handshake fails on the server's certificate,
                       // and the text records it as a secure connection that was refused.
                       return kFailed + fmt::format("não foi possível obter o manifesto de {}: conexão segura recusada "
                                                    "(SSL peer certificate or SSH remote key was not OK)",
                                                    s.endpoint);
                     }},
        CheckFailure{"malformed_manifest",
                     [](Updates&, LoopbackServer& server, UpdaterSettings&) {
                       // The manifest has a version but lacks pub_date. Column 19 is the closing
                       // brace of {"version":"0.2.0"}, a text 19 characters long, where the
                       // missing field is noticed.
                       server.on("GET", std::string(kManifestPath), Reply::json(200, R"({"version":"0.2.0"})"));
                     },
                     [](const LoopbackServer&, const UpdaterSettings&) {
                       return kFailed + "manifesto inválido: missing field `pub_date` at line 1 column 19";
                     }},
        CheckFailure{"not_found",
                     [](Updates&, LoopbackServer&, UpdaterSettings&) {},
                     [](const LoopbackServer& server, const UpdaterSettings&) {
                       // Nothing is registered at the manifest path in this case, so the server
                       // answers 404.
                       return kFailed + fmt::format("não foi possível obter o manifesto de {}/agent/latest.json: o "
                                                    "servidor respondeu com o status 404",
                                                    server.origin());
                     }},
        CheckFailure{"redirect_to_http",
                     [](Updates&, LoopbackServer& server, UpdaterSettings&) {
                       // Redirects to a plain-HTTP address. The updater refuses to follow it, so
                       // port 9 is never contacted.
                       Reply moved;
                       moved.status = 302;
                       moved.headers = {{"Location", "http://127.0.0.1:9/agent/latest.json"}};
                       server.on("GET", std::string(kManifestPath), moved);
                     },
                     [](const LoopbackServer& server, const UpdaterSettings&) {
                       return kFailed + fmt::format("não foi possível obter o manifesto de {}/agent/latest.json: "
                                                    "redirecionado para um endereço que não é HTTPS",
                                                    server.origin());
                     }},
        CheckFailure{"http_endpoint",
                     [](Updates&, LoopbackServer&, UpdaterSettings& s) {
                       // The endpoint itself is plain HTTP, so the updater cannot be made at all.
                       // The warning therefore starts with its own prefix rather than kFailed.
                       s.endpoint = "http://127.0.0.1:9/agent/latest.json";
                     },
                     [](const LoopbackServer&, const UpdaterSettings&) {
                       return std::string(
                           "updater indisponível: o endereço de atualização não é HTTPS: "
                           "http://127.0.0.1:9/agent/latest.json");
                     }},
        CheckFailure{"key_not_minisign",
                     [](Updates&, LoopbackServer&, UpdaterSettings& s) { s.pubkey = test::base64("not a key"); },
                     [](const LoopbackServer&, const UpdaterSettings&) {
                       // A base64 text that does not decode to a minisign key is refused before
                       // any request is made.
                       return std::string("updater indisponível: chave pública minisign malformada");
                     }}));

// ---- install_update ----------------------------------------------------------------------------

const std::string kInstallFailed = "falha ao instalar a atualização: ";

// Installing with nothing found first answers no_update, calls no restart, and sends no request.
TEST_F(Updates, NothingPendingAnswersNoUpdate) {
  auto error = install_update(settings_, pending_, recording_restart());
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, (UpdateCommandError{"no_update", "nenhuma atualização pendente"}));
  EXPECT_TRUE(restarts_.empty());
  EXPECT_TRUE(server_->requests().empty());
}

// The full path: check, install, the current link switched, and one restart that names the program
// reached through the current link.
TEST_F(Updates, AFoundUpdateIsInstalledAndTheAgentStartsAgainFromTheNewTree) {
  publish("0.2.0", serve_package(new_tree(), key_));
  ASSERT_TRUE(check_update(settings_, pending_));
  // Clears the check's events, so that only the installation's events are counted below.
  capture_.clear();
  auto error = install_update(settings_, pending_, recording_restart());
  ASSERT_FALSE(error) << error->message;
  expect_updated_to();
  EXPECT_EQ(restarts_, std::vector<fs::path>{current_program()});
  const auto events = capture_.events();
  // A successful installation logs exactly one event, at info level, under the commands target.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, core::log::Level::info);
  EXPECT_EQ(events[0].target, "ondrel_signing_agent_lib::commands");
  EXPECT_EQ(events[0].message, "atualização instalada; reiniciando");
  // The installed update was taken from pending_, so a second install finds nothing.
  EXPECT_EQ(install_update(settings_, pending_, recording_restart())->code, "no_update");
}

// Once an update is kept, a later check that finds nothing newer or that fails leaves it pending.
TEST_F(Updates, AFoundUpdateStaysPendingWhenALaterCheckFindsNothingOrFails) {
  const std::string signature = serve_package(new_tree(), key_);
  publish("0.2.0", signature);
  ASSERT_TRUE(check_update(settings_, pending_));
  // Republishes the current version with the same signature, so this check finds nothing newer.
  publish("0.1.3", signature);
  EXPECT_FALSE(check_update(settings_, pending_));
  EXPECT_EQ(warnings(), std::vector<std::string>{});
  // "{" is not valid JSON, so the check fails with one warning, yet the kept update survives.
  server_->on("GET", std::string(kManifestPath), Reply::json(200, "{"));
  EXPECT_FALSE(check_update(settings_, pending_));
  EXPECT_EQ(warnings().size(), 1u);
  auto error = install_update(settings_, pending_, recording_restart());
  ASSERT_FALSE(error) << error->message;
  expect_updated_to();
}

// Two threads install the same pending update at once; only one may install and restart.
TEST_F(Updates, TwoInstallationsAtOnceInstallOnce) {
  publish("0.2.0", serve_package(new_tree(), key_));
  ASSERT_TRUE(check_update(settings_, pending_));
  // Each thread writes only its own element, so the two results need no lock.
  std::optional<UpdateCommandError> results[2];
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (auto& result : results) {
    // Each thread spins until go is set, so both calls start as close together as possible.
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      result = install_update(settings_, pending_, recording_restart());
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  // Exactly one thread reached the restart.
  EXPECT_EQ(restarts_.size(), 1u);
  // Exactly one of the two returned an error; the other returned none.
  EXPECT_NE(results[0].has_value(), results[1].has_value());
  const auto& refused = results[0] ? results[0] : results[1];
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, "no_update");
  expect_updated_to();
}

/// The key id that minisign writes in a public-key file's comment.
std::string key_id_of(const test::MinisignKey& key) {
  // minisign's public-key file begins with this comment line, followed by the key id and a
  // newline.
  const std::string text = test::read_file(key.public_file);
  const std::string_view prefix = "untrusted comment: minisign public key ";
  EXPECT_TRUE(text.starts_with(prefix)) << text;
  // Takes the text between the prefix and the first newline, which is the key id.
  return text.substr(prefix.size(), text.find('\n') - prefix.size());
}

// An installation-failure case: arrange serves a package and fills pending_, and text gives the
// updater's expected wording.
struct InstallFailure {
  std::string name;
  /// Serves a package and fills the pending update (usually through a check).
  std::function<void(Updates&)> arrange;
  /// The updater's text in the `update_failed` message.
  std::function<std::string(Updates&)> text;
};
// Names the case in gtest output.
void PrintTo(const InstallFailure& c, std::ostream* os) { *os << c.name; }

class UpdateInstallFailure : public Updates, public testing::WithParamInterface<InstallFailure> {};

// Every failure must answer update_failed with the exact text, leave the prefix byte for byte as
// before_, put nothing beside it, and never restart.
TEST_P(UpdateInstallFailure, LeavesTheInstalledTreeByteForByteAndNothingPending) {
  GetParam().arrange(*this);
  auto error = install_update(settings_, pending_, recording_restart());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, "update_failed");
  EXPECT_EQ(error->message, kInstallFailed + GetParam().text(*this));
  // The whole prefix is compared, which covers both the agent's folder and the foreign files.
  EXPECT_EQ(test::snapshot(prefix_), before_);
  EXPECT_EQ(beside_tree(), std::vector<std::string>{"prefix"});
  EXPECT_TRUE(restarts_.empty());
  // The success message must not be logged either.
  EXPECT_TRUE(capture_.with_message("atualização instalada; reiniciando").empty());
  // The failed update was used up.
  EXPECT_EQ(install_update(settings_, pending_, recording_restart()),
            (UpdateCommandError{"no_update", "nenhuma atualização pendente"}));
}

/// Publishes 0.2.0 with `entries` signed by `signer` (bytes changed by `alter`) and checks.
void offer(Updates& t, const std::vector<TarEntry>& entries, const test::MinisignKey& signer,
           const std::function<void(Reply&)>& alter = {}) {
  // The ASSERT inside this helper returns only from the helper; the case then goes on to install
  // with whatever is pending.
  t.publish("0.2.0", t.serve_package(entries, signer, alter));
  ASSERT_TRUE(check_update(t.settings_, t.pending_));
}

// The package URL exactly as the manifest gives it, used in the download failure texts.
std::string package_url(Updates& t) { return t.server_->origin() + "/pkg/agent-0.2.0.tar.gz"; }

// Building blocks for hostile packages. The program prints "bad", so any installation of them
// would show up in run_installed.
const TarEntry kVersionDir{"0.2.0", TarEntry::Type::dir, "", 0755};
const TarEntry kBinDir{"0.2.0/bin", TarEntry::Type::dir, "", 0755};
const TarEntry kProgram{"0.2.0/bin/ondrel_signing_agent", TarEntry::Type::file, "#!/bin/sh\necho bad\n", 0755};

// The text used when the package's root holds anything other than the single folder 0.2.0; it
// names the entry that is found.
std::string root_text(const std::string& entry) {
  return fmt::format("pacote inválido: a raiz do pacote deve conter só a pasta 0.2.0, e contém \"{}\"", entry);
}

INSTANTIATE_TEST_SUITE_P(
    Table, UpdateInstallFailure,
    testing::Values(
        InstallFailure{"signature_of_another_package",
                       [](Updates& t) {
                         // The first package is signed, and its signature goes into the manifest.
                         const std::string signature = t.serve_package({kVersionDir, kBinDir, kProgram}, t.key_);
                         // A second package with a different tree is registered at the same URL.
                         t.serve_package(t.new_tree(), t.key_);  // served in place of the signed one
                         t.publish("0.2.0", signature);
                         ASSERT_TRUE(check_update(t.settings_, t.pending_));
                       },
                       [](Updates&) { return std::string("assinatura do pacote inválida"); }},
        InstallFailure{"signed_by_another_key", [](Updates& t) { offer(t, t.new_tree(), t.other_key_); },
                       [](Updates& t) {
                         // The message names both key ids, the one that signed and the one
                         // expected, read from the two public-key files.
                         return fmt::format("pacote assinado por outra chave ({}; esperada {})", key_id_of(t.other_key_),
                                            key_id_of(t.key_));
                       }},
        InstallFailure{"tampered_package",
                       [](Updates& t) { offer(t, t.new_tree(), t.key_, [](Reply& r) { r.body[r.body.size() / 2] ^= 1; }); },
                       [](Updates&) { return std::string("assinatura do pacote inválida"); }},
        InstallFailure{"truncated_download",
                       [](Updates& t) {
                         // The server sends half the body and then breaks the connection.
                         offer(t, t.new_tree(), t.key_, [](Reply& r) {
                           r.mode = Reply::Mode::cut_body;
                           // Half of the body, for example 5000 bytes of a package of 10000.
                           r.sent_before_break = r.body.size() / 2;
                         });
                       },
                       [](Updates& t) {
                         return fmt::format("não foi possível obter o pacote de {}: download interrompido antes do fim",
                                            package_url(t));
                       }},
        InstallFailure{"http_package_url",
                       [](Updates& t) {
                         // A normal offer, after which the kept update's URL is rewritten to plain
                         // HTTP and stored again, so the refusal comes from install and not from
                         // the check.
                         offer(t, t.new_tree(), t.key_);
                         auto update = t.pending_.take();
                         ASSERT_TRUE(update);
                         update->url = "http://127.0.0.1:9/pkg/agent-0.2.0.tar.gz";
                         t.pending_.store(std::move(*update));
                       },
                       [](Updates&) {
                         return std::string("o endereço do pacote não é HTTPS: http://127.0.0.1:9/pkg/agent-0.2.0.tar.gz");
                       }},
        InstallFailure{"package_redirected_to_http",
                       [](Updates& t) {
                         // Replaces the whole reply with a redirect; serve_package then turns the
                         // default content type into application/gzip.
                         offer(t, t.new_tree(), t.key_, [](Reply& r) {
                           r = Reply{};
                           r.status = 302;
                           r.headers = {{"Location", "http://127.0.0.1:9/pkg/agent-0.2.0.tar.gz"}};
                         });
                       },
                       [](Updates& t) {
                         return fmt::format("não foi possível obter o pacote de {}: redirecionado para um endereço que "
                                            "não é HTTPS",
                                            package_url(t));
                       }},
        InstallFailure{"download_stalls",
                       [](Updates& t) {
                         // Set before the check, so that the updater's 2-second package timeout
                         // ends the stalled download.
                         t.settings_.package_timeout = std::chrono::seconds(2);
                         offer(t, t.new_tree(), t.key_, [](Reply& r) {
                           // After 10 bytes, the server stops sending without closing the
                           // connection.
                           r.mode = Reply::Mode::stall_body;
                           r.sent_before_break = 10;
                         });
                       },
                       [](Updates& t) {
                         return fmt::format("não foi possível obter o pacote de {}: tempo esgotado", package_url(t));
                       }},
        InstallFailure{"download_stalls_then_the_window_closes",
                       [](Updates& t) {
                         // The same stall as in download_stalls, but with the 20-second timeout,
                         // so the stop rather than the timeout has to end the download.
                         offer(t, t.new_tree(), t.key_, [](Reply& r) {
                           r.mode = Reply::Mode::stall_body;
                           r.sent_before_break = 10;
                         });
                         // The manifest was the first request, the package is the second: the close
                         // comes while its download waits for bytes that never arrive.
                         t.stopper_ = std::jthread([&t] {
                           (void)t.server_->wait_for_requests(2);
                           // Requested from this thread while the download is waiting for bytes.
                           t.stop_.request();
                         });
                       },
                       [](Updates& t) {
                         return fmt::format("não foi possível obter o pacote de {}: o agente está encerrando",
                                            package_url(t));
                       }},
        InstallFailure{"package_too_large",
                       [](Updates& t) {
                         // A limit of 100 bytes, which the real package exceeds.
                         t.settings_.max_package_bytes = 100;
                         offer(t, t.new_tree(), t.key_);
                       },
                       [](Updates& t) {
                         return fmt::format("não foi possível obter o pacote de {}: maior que 100 bytes", package_url(t));
                       }},
        InstallFailure{"entry_with_dot_dot",
                       [](Updates& t) {
                         // The path climbs out of 0.2.0/bin and then out of the package.
                         offer(t, {kVersionDir, kBinDir, kProgram, {"0.2.0/bin/../../escaped", TarEntry::Type::file, "x"}},
                               t.key_);
                       },
                       [](Updates&) {
                         return std::string(R"(pacote inválido: caminho com "..": "0.2.0/bin/../../escaped")");
                       }},
        InstallFailure{"absolute_entry",
                       [](Updates& t) {
                         // An absolute entry name.
                         offer(t, {kVersionDir, kBinDir, kProgram, {"/tmp/escaped", TarEntry::Type::file, "x"}}, t.key_);
                       },
                       [](Updates&) { return std::string(R"(pacote inválido: caminho absoluto: "/tmp/escaped")"); }},
        InstallFailure{"escaping_link",
                       [](Updates& t) {
                         // From 0.2.0/bin, "../../.." goes up to 0.2.0, then to the package root,
                         // then out of the package.
                         offer(t, {kVersionDir, kBinDir, kProgram, {"0.2.0/bin/up", TarEntry::Type::symlink, "../../.."}},
                               t.key_);
                       },
                       [](Updates&) { return std::string(R"(pacote inválido: link que sai da pasta: "0.2.0/bin/up")"); }},
        InstallFailure{"no_program",
                       [](Updates& t) {
                         // The package has a bin folder but no ondrel_signing_agent inside it.
                         offer(t, {kVersionDir, kBinDir, {"0.2.0/bin/other", TarEntry::Type::file, "x", 0755}}, t.key_);
                       },
                       [](Updates&) {
                         return std::string("pacote inválido: não contém o programa bin/ondrel_signing_agent");
                       }},
        // The package's root holds the signed version's folder and nothing else.
        InstallFailure{"tree_at_the_root_as_earlier_agents_took_it",
                       [](Updates& t) {
                         // A tree at the package root, with no version folder.
                         offer(t, {{"bin", TarEntry::Type::dir, "", 0755}, {"bin/ondrel_signing_agent", TarEntry::Type::file, "x", 0755}},
                               t.key_);
                       },
                       [](Updates&) { return root_text("bin"); }},
        InstallFailure{"folder_of_another_version",
                       [](Updates& t) {
                         (void)t.new_tree();
                         // A genuine tree under 0.1.9, while the manifest offers 0.2.0.
                         offer(t, test::in_version_folder("0.1.9", test::tree_entries(t.dir_ / "v2")), t.key_);
                       },
                       [](Updates&) { return root_text("0.1.9"); }},
        InstallFailure{"a_file_beside_the_version_folder",
                       [](Updates& t) {
                         // A correct version folder with one extra file at the root.
                         auto entries = t.new_tree();
                         entries.push_back({"LEIA-ME.txt", TarEntry::Type::file, "leia\n"});
                         offer(t, entries, t.key_);
                       },
                       [](Updates&) { return root_text("LEIA-ME.txt"); }},
        // Inside the package, but out of the version folder once that folder is installed.
        InstallFailure{"link_out_of_the_version_folder",
                       [](Updates& t) {
                         auto entries = t.new_tree();
                         // From 0.2.0, ".." leads to the package root: still inside the package,
                         // but outside the version folder once only that folder is installed.
                         entries.push_back({"0.2.0/up", TarEntry::Type::symlink, ".."});
                         offer(t, entries, t.key_);
                       },
                       [](Updates&) { return std::string(R"(pacote inválido: link que sai da pasta: "0.2.0/up")"); }},
        InstallFailure{"version_folder_as_a_link",
                       [](Updates& t) {
                         (void)t.new_tree();
                         // The tree sits under a folder named real, and 0.2.0 is a link to it, so
                         // the root's 0.2.0 is not a folder.
                         auto entries = test::in_version_folder("real", test::tree_entries(t.dir_ / "v2"));
                         entries.push_back({"0.2.0", TarEntry::Type::symlink, "real"});
                         offer(t, entries, t.key_);
                       },
                       [](Updates&) { return root_text("0.2.0"); }}));

// The stop is requested in the callback that runs once the package is downloaded; nothing may be
// installed after that.
TEST_F(Updates, AWindowClosedOnceThePackageIsInInstallsNothing) {
  offer(*this, new_tree(), key_);
  auto update = pending_.take();
  ASSERT_TRUE(update);
  // Drives the Updater directly, so the test can act between the download and the installation.
  auto updater = Updater::create(settings_);
  ASSERT_TRUE(updater);
  bool downloaded = false;
  // The progress callback ignores its byte counts; the second callback marks the download done and
  // requests the stop.
  auto installed = updater->download_and_install(*update, [](std::size_t, std::optional<std::uint64_t>) {}, [&] {
    downloaded = true;
    stop_.request();
  });
  EXPECT_TRUE(downloaded);
  ASSERT_FALSE(installed);
  // The installation ends with the stopping text, and the prefix is as before.
  EXPECT_EQ(installed.error(), "o agente está encerrando");
  EXPECT_EQ(test::snapshot(prefix_), before_);
  EXPECT_EQ(beside_tree(), std::vector<std::string>{"prefix"});
}

// A close requested while the restart runs is held back until the restart returns, so the restart
// never sees the agent as ending.
TEST_F(Updates, AWindowClosedDuringTheRestartWaitsUntilTheProcessIsReplaced) {
  offer(*this, new_tree(), key_);
  bool closed_during_restart = true;
  bool stop_seen_by_restart = true;
  std::future<void> closing;
  // The restart records its program, then asks for a close from another thread and measures
  // whether that close finishes.
  auto error = install_update(settings_, pending_, [&](const fs::path& program) {
    restarts_.push_back(program);
    // std::launch::async runs the request on its own thread at once; the future is kept so the
    // test can wait on it.
    closing = std::async(std::launch::async, [this] { stop_.request(); });
    // A close that is not held back ends at once; a held one cannot end before the restart returns,
    // so this bounded wait never fails a guarded restart.
    closed_during_restart = closing.wait_for(std::chrono::milliseconds(500)) == std::future_status::ready;
    // Read while still inside the restart; a held close has not yet set the signal.
    stop_seen_by_restart = stop_.requested();
    return std::string();
  });
  EXPECT_FALSE(error);
  EXPECT_EQ(restarts_, std::vector<fs::path>{current_program()});
  EXPECT_FALSE(closed_during_restart);
  EXPECT_FALSE(stop_seen_by_restart);
  // The close ran and was only delayed, so the future is valid and get() returns once the restart
  // is over.
  ASSERT_TRUE(closing.valid());
  closing.get();
  // After the restart returned, the held close has taken effect.
  EXPECT_TRUE(stop_.requested());
}

// Covers both cases. With the stop already requested, the restart is never called and the result
// is nullopt. Otherwise the restart is called with the given program, and its text ("exec falhou")
// is handed back.
TEST(RestartAfterInstallation, HappensOnlyWhileTheAgentIsNotEnding) {
  for (const bool ending : {false, true}) {
    core::StopSignal stop;
    if (ending) stop.request();
    std::vector<fs::path> started;
    const auto why = restart_unless_stopped(
        &stop,
        [&](const fs::path& program) {
          started.push_back(program);
          return std::string("exec falhou");
        },
        "/prefix/lib/ondrel-signing-agent/current/bin/ondrel_signing_agent");
    if (ending) {
      EXPECT_EQ(why, std::nullopt);
      EXPECT_EQ(started, std::vector<fs::path>{});
    } else {
      EXPECT_EQ(why, std::optional<std::string>("exec falhou"));
      EXPECT_EQ(started, std::vector<fs::path>{"/prefix/lib/ondrel-signing-agent/current/bin/ondrel_signing_agent"});
    }
  }
}

/// An installed prefix of the v2 tree, as the maker installs the build to publish it.
fs::path installed_v2(Updates& t) {
  // The maker's prefix is made once per test. Later calls, such as the loop in
  // AGenuinePackageOfAnotherVersionOrPlatformIsRefused, reuse it.
  const fs::path prefix = t.dir_ / "maker";
  if (!fs::exists(prefix)) {
    (void)t.new_tree();
    // The maker's installation labels its folder 0.1.3 but holds the v2 tree; the script is told
    // the version to publish separately.
    const fs::path owned = test::make_installation(prefix, "0.1.3", "v2");
    // Makes the folder match dir_/v2, which also contains lib/added.txt.
    test::write_file(owned / "0.1.3/lib/added.txt", "only in v2\n");
  }
  return prefix;
}

/// Runs scripts/publish-update on the installed `prefix` into `out`.
void publish_with_script(Updates& t, const fs::path& prefix, const std::string& version, const std::string& platform,
                         const fs::path& out) {
  // Paths are single-quoted for the shell. The notes hold double quotes so that the test checks
  // their escaping into the manifest's JSON. The output is discarded, and only the exit status is
  // checked.
  const std::string command = fmt::format(
      "'{}/scripts/publish-update' --tree '{}' --version {} --platform {} --base-url '{}/downloads' "
      "--secret-key '{}' --out '{}' --notes 'Linha \"1\"' >/dev/null 2>&1",
      ONDREL_SOURCE_DIR, prefix.string(), version, platform, t.server_->origin(), t.key_.secret_file.string(),
      out.string());
  // std::system returns the wait status, which is 0 only when the script exits with 0.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

/// Whether an agent of 0.1.3 and earlier finds an update for its platform in `manifest`: its reader
/// (app/update/manifest.cpp before commit af26e53) required "version", "pub_date" and "platforms",
/// where the package of linux-x86_64 was an object with "url" and "signature".
bool earlier_agent_finds_a_package(const std::string& manifest) {
  // Parsing without exceptions yields a discarded value for invalid text; that value is not an
  // object, so invalid text answers false.
  const auto m = nlohmann::json::parse(manifest, nullptr, false);
  // All three members must be present, as the reader described above requires.
  if (!m.is_object() || !m.contains("version") || !m.contains("pub_date") || !m.contains("platforms")) return false;
  const auto& platforms = m["platforms"];
  return platforms.is_object() && platforms.contains("linux-x86_64") && platforms["linux-x86_64"].contains("url") &&
         platforms["linux-x86_64"].contains("signature");
}

/// Whether an agent of 0.1.3 and earlier takes the package unpacked at `root` for a whole prefix to put
/// in place of its own (replace_tree in app/update/install.cpp before commit af26e53): a regular,
/// executable bin/ondrel_signing_agent at the package's root was all it asked.
bool earlier_agent_takes_the_package(const fs::path& root) {
  // lstat does not follow links, so a link at bin/ondrel_signing_agent is not taken for the
  // program. Only a regular file with the owner's execute bit counts.
  struct stat program {};
  return ::lstat((root / "bin/ondrel_signing_agent").c_str(), &program) == 0 && S_ISREG(program.st_mode) &&
         (program.st_mode & S_IXUSR) != 0;
}

// What the maker publishes is refused by agents of the earlier layout, which would replace their whole
// prefix (the user's other files with it) by the package, and installed by this one.
TEST_F(Updates, TheMakersScriptPublishesAnUpdateEarlierAgentsRefuseAndThisOneInstalls) {
  // The script writes latest.json and the package into this folder.
  const auto out = dir_ / "published";
  publish_with_script(*this, installed_v2(*this), "0.2.0", "linux-x86_64", out);
  // The manifest written by the script has no "platforms" member, so such an agent finds nothing
  // to install.
  EXPECT_FALSE(earlier_agent_finds_a_package(test::read_file(out / "latest.json")));
  const fs::path unpacked = dir_ / "unpacked";
  fs::create_directory(unpacked);
  // Unpacked into a folder made just for this, so its root can be inspected directly.
  auto ok = unpack_package(out / "ondrel-signing-agent-0.2.0-linux-x86_64.tar.gz", unpacked);
  ASSERT_TRUE(ok) << ok.error();
  // The root holds only 0.2.0/, so there is no bin/ondrel_signing_agent at the root.
  EXPECT_FALSE(earlier_agent_takes_the_package(unpacked));

  // The published manifest is served as written, and its package URL points at /downloads on this
  // server.
  server_->on("GET", std::string(kManifestPath), Reply::json(200, test::read_file(out / "latest.json")));
  Reply package;
  package.body = test::read_file(out / "ondrel-signing-agent-0.2.0-linux-x86_64.tar.gz");
  package.content_type = "application/gzip";
  server_->on("GET", "/downloads/ondrel-signing-agent-0.2.0-linux-x86_64.tar.gz", package);

  auto info = check_update(settings_, pending_);
  ASSERT_TRUE(info);
  // The notes come back with their double quotes intact, escaped again in the answer's JSON.
  EXPECT_EQ(info->to_json().dump(), R"({"version":"0.2.0","current_version":"0.1.3","notes":"Linha \"1\""})");
  auto error = install_update(settings_, pending_, recording_restart());
  ASSERT_FALSE(error) << error->message;
  // The package built by the script installs exactly like the one built in this test.
  expect_updated_to();
}

// Whatever modes the maker's tree holds (a umask of 002, a stray chmod), the package lets neither group
// nor others write and carries no set-id bit.
TEST_F(Updates, TheMakersScriptPacksNormalisedModes) {
  // The version folder inside the maker's installation, whose modes are changed below.
  const fs::path version_dir = installed_v2(*this) / "lib/ondrel-signing-agent/0.1.3";
  // A setgid directory that the group can write.
  fs::permissions(version_dir / "lib", fs::perms(02775));
  // A world-writable setuid program.
  fs::permissions(version_dir / "bin/ondrel_signing_agent", fs::perms(04777));
  fs::permissions(version_dir / "lib/added.txt", fs::perms(0662));
  // A file that only its owner can read.
  fs::permissions(version_dir / "lib/data.txt", fs::perms(0600));
  const auto out = dir_ / "published";
  publish_with_script(*this, installed_v2(*this), "0.2.0", "linux-x86_64", out);
  // The modes expected for each path in the archive. Directories and programs are 0755; other
  // files are 0644. For example, 04777 becomes 0755, 0662 becomes 0644, and 0600 also becomes
  // 0644.
  const std::vector<std::pair<std::string, unsigned>> expected{
      {"0.2.0/", 0755},         {"0.2.0/bin/", 0755},           {"0.2.0/bin/data.txt", 0755},
      {"0.2.0/bin/ondrel_signing_agent", 0755}, {"0.2.0/lib/", 0755}, {"0.2.0/lib/added.txt", 0644},
      {"0.2.0/lib/data.txt", 0644}};
  EXPECT_EQ(test::tar_modes(out / "ondrel-signing-agent-0.2.0-linux-x86_64.tar.gz"), expected);
}

// A genuine package, signed by the maker's key, offered under a manifest it was not signed for: an
// older version replayed as the newest, or the package of another platform.
TEST_F(Updates, AGenuinePackageOfAnotherVersionOrPlatformIsRefused) {
  // Each case is a genuine package published for another version or platform.
  struct Case {
    std::string version;
    std::string platform;
  };
  for (const Case& c : {Case{"0.1.9", "linux-x86_64"}, Case{"0.2.0", "windows-x86_64"}}) {
    SCOPED_TRACE(c.version + " " + c.platform);
    // Each case gets its own output folder, so the two packages do not mix.
    const auto out = dir_ / ("published-" + c.version + "-" + c.platform);
    publish_with_script(*this, installed_v2(*this), c.version, c.platform, out);
    const std::string name = fmt::format("ondrel-signing-agent-{}-{}.tar.gz", c.version, c.platform);
    Reply package;
    package.body = test::read_file(out / name);
    package.content_type = "application/gzip";
    server_->on("GET", "/downloads/" + name, package);
    // The manifest offers 0.2.0 for linux-x86_64, but the signature comes from the other case's
    // package.
    publish("0.2.0", test::read_file(out / (name + ".minisig")), "/downloads/" + name);
    // The check does not verify the package, so the offer is kept.
    ASSERT_TRUE(check_update(settings_, pending_));
    auto error = install_update(settings_, pending_, recording_restart());
    ASSERT_TRUE(error);
    // The comparison is made with the trusted comment that the script signed,
    // "ondrel-signing-agent <version> <platform>", and the expected one.
    EXPECT_EQ(*error, (UpdateCommandError{
                          "update_failed",
                          kInstallFailed + fmt::format("o pacote foi assinado como \"ondrel-signing-agent {} {}\", e "
                                                       "não como \"ondrel-signing-agent 0.2.0 linux-x86_64\": é de "
                                                       "outra versão ou plataforma",
                                                       c.version, c.platform)}));
    EXPECT_EQ(test::snapshot(prefix_), before_);
    EXPECT_EQ(beside_tree(), std::vector<std::string>{"prefix"});
    EXPECT_TRUE(restarts_.empty());
  }
}

TEST_F(Updates, ASystemWideInstallIsRefusedBeforeAnyDownload) {
  publish("0.2.0", serve_package(new_tree(), key_));
  ASSERT_TRUE(check_update(settings_, pending_));
  // The folder derived from this path is /usr/lib/ondrel-signing-agent, which this user cannot
  // change.
  settings_.program = "/usr/lib/ondrel-signing-agent/0.1.3/bin/ondrel_signing_agent";
  auto error = install_update(settings_, pending_, recording_restart());
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, (UpdateCommandError{"update_failed",
                                        kInstallFailed +
                                            "a pasta de instalação /usr/lib/ondrel-signing-agent não pode ser alterada "
                                            "por este usuário (instalação do sistema?); atualize o agente pelo "
                                            "instalador do sistema"}));
  // The refusal comes before the package is requested.
  EXPECT_EQ(server_->requests().size(), 1u);  // the manifest only
}

TEST_F(Updates, AFolderThisUserCannotWriteIsRefused) {
  // The superuser ignores the 0555 mode, so the refusal could not happen.
  if (::geteuid() == 0) GTEST_SKIP() << "the superuser writes in every folder";
  publish("0.2.0", serve_package(new_tree(), key_));
  ASSERT_TRUE(check_update(settings_, pending_));
  // Removes write permission from the agent's own folder.
  fs::permissions(owned_, fs::perms(0555));
  auto error = install_update(settings_, pending_, recording_restart());
  // Restored before any ASSERT can return, so the folder is writable again however the test ends.
  fs::permissions(owned_, fs::perms(0755));
  ASSERT_TRUE(error);
  // The text names the canonical path of the owned folder.
  EXPECT_EQ(error->message, kInstallFailed + fmt::format("a pasta de instalação {} não pode ser alterada por este "
                                                         "usuário (instalação do sistema?); atualize o agente pelo "
                                                         "instalador do sistema",
                                                         fs::canonical(owned_).string()));
  EXPECT_EQ(test::snapshot(prefix_), before_);
}

// ---- what the agent owns -----------------------------------------------------------------------------

struct NotOwned {
  // A case in which the owned folder holds something the installation did not put there; arrange
  // changes the folder and text gives the refusal for that folder.
  std::string name;
  std::function<void(const fs::path& owned)> arrange;
  std::function<std::string(const fs::path& owned)> text;
};
// Names the case in gtest output.
void PrintTo(const NotOwned& c, std::ostream* os) { *os << c.name; }

class UpdateOfAFolderNotOwned : public Updates, public testing::WithParamInterface<NotOwned> {};

// The check succeeds first, and the folder is changed only after it. The refusal therefore comes
// from the install, before any download.
TEST_P(UpdateOfAFolderNotOwned, IsRefusedBeforeAnyDownloadWithNothingChanged) {
  publish("0.2.0", serve_package(new_tree(), key_));
  ASSERT_TRUE(check_update(settings_, pending_));
  GetParam().arrange(owned_);
  // The snapshot is taken after arranging, so the foreign change is part of what must stay.
  const auto arranged = test::snapshot(prefix_);
  auto error = install_update(settings_, pending_, recording_restart());
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, (UpdateCommandError{"update_failed", kInstallFailed + GetParam().text(fs::canonical(owned_))}));
  // Only the check's request reached the server.
  EXPECT_EQ(server_->requests().size(), 1u);  // the manifest only
  EXPECT_EQ(test::snapshot(prefix_), arranged);
  // The running version is still the one that is started.
  EXPECT_EQ(test::run_installed(prefix_), "v1");
}

// The refusal text that names the foreign entry relative to the owned folder.
std::string foreign_text(const fs::path& owned, const std::string& entry) {
  return fmt::format("a pasta {} contém {}, que a instalação do agente não pôs lá; o agente não atualiza uma pasta "
                     "com arquivos de outros",
                     owned.string(), entry);
}

INSTANTIATE_TEST_SUITE_P(
    Table, UpdateOfAFolderNotOwned,
    testing::Values(
        NotOwned{"a_file_beside_the_versions",
                 [](const fs::path& owned) { test::write_file(owned / "notas.txt", "minhas notas\n"); },
                 [](const fs::path& owned) { return foreign_text(owned, "notas.txt"); }},
        NotOwned{"a_file_inside_the_running_version",
                 [](const fs::path& owned) { test::write_file(owned / "0.1.3/lib/user.conf", "x=1\n"); },
                 [](const fs::path& owned) { return foreign_text(owned, "0.1.3/lib/user.conf"); }},
        NotOwned{"a_folder_the_mark_does_not_list",
                 [](const fs::path& owned) { fs::create_directory(owned / "0.0.9"); },
                 [](const fs::path& owned) { return foreign_text(owned, "0.0.9"); }},
        NotOwned{"no_mark",
                 [](const fs::path& owned) { fs::remove(owned / ".ondrel-installation"); },
                 [](const fs::path& owned) {
                   // The same text is used when the mark is missing and when it holds something
                   // other than the installation's mark.
                   return fmt::format("a pasta {} não tem a marca da instalação do agente (.ondrel-installation); só "
                                      "o que a instalação do agente pôs numa pasta dele é atualizado",
                                      owned.string());
                 }},
        NotOwned{"a_mark_of_something_else",
                 [](const fs::path& owned) { test::write_file(owned / ".ondrel-installation", "other program\n"); },
                 [](const fs::path& owned) {
                   return fmt::format("a pasta {} não tem a marca da instalação do agente (.ondrel-installation); só "
                                      "o que a instalação do agente pôs numa pasta dele é atualizado",
                                      owned.string());
                 }}));

// Leftovers of earlier runs (staging, download, link) are removed by the next check. A work folder
// held by an installation still under way stays.
TEST_F(Updates, WorkOfEarlierRunsGoesAtTheNextCheckAndWorkUnderWayStays) {
  fs::create_directories(owned_ / ".update-staging-Ab12Cd/tree/bin");
  test::write_file(owned_ / ".update-staging-Ab12Cd/tree/bin/ondrel_signing_agent", "half\n");
  fs::create_directories(owned_ / ".update-download-Xy34Zw");
  test::write_file(owned_ / ".update-download-Xy34Zw/package", "part of a download\n");
  // A dangling link named like the updater's link work.
  fs::create_symlink("0.2.0", owned_ / ".update-link-4242");
  // Held by this process for as long as busy lives, which lasts through the check below.
  auto busy = WorkDir::create(owned_, "download");  // another installation's, under way
  ASSERT_TRUE(busy) << busy.error();
  // Names of the same shape outside the agent's folder are not the updater's.
  fs::create_directories(prefix_ / "lib/.update-staging-other");
  publish("0.2.0", serve_package(new_tree(), key_));
  ASSERT_TRUE(check_update(settings_, pending_));
  // Only the held work folder is left.
  EXPECT_EQ(work_left(), std::vector<std::string>{busy->path().filename().string()});
  EXPECT_TRUE(fs::exists(prefix_ / "lib/.update-staging-other"));
  // Cleaning up leaves the running version alone.
  EXPECT_EQ(test::run_installed(prefix_), "v1");
}

// After an installation, 0.1.3 stays until the program started from 0.2.0 tidies.
TEST_F(Updates, ThePreviousVersionStaysUntilTheNewProgramStartsThenGoes) {
  const auto running_version = test::snapshot(owned_ / "0.1.3");
  publish("0.2.0", serve_package(new_tree(), key_));
  ASSERT_TRUE(check_update(settings_, pending_));
  auto error = install_update(settings_, pending_, recording_restart());
  ASSERT_FALSE(error) << error->message;
  expect_updated_to();
  // The old program still runs until the restart, and a check it makes keeps its version.
  (void)check_update(settings_, pending_);
  EXPECT_EQ(test::snapshot(owned_ / "0.1.3"), running_version);

  // What the new program does when it has started.
  auto started = marked_installation_of(fs::canonical(current_program()));
  ASSERT_TRUE(started);
  EXPECT_EQ(started->running, "0.2.0");
  expect_tidied_to_v2_alone(*started);
  // The tidy also leaves the foreign files alone.
  EXPECT_EQ(others(test::snapshot(prefix_)), others(before_));
}

// ---- other agents and installations ---------------------------------------------------------------

/// The runner in a process of its own that holds a folder until ended: `hold PROGRAM` as an agent
/// started from PROGRAM holds its version, `lock FOLDER` as another installation under way holds the
/// owned folder. It has said "held" (or why not) when the object is made.
class HoldingProcess {
 public:
  // Starts the runner with the write end of a pipe as its standard output, and reads one line. If
  // the pipe cannot be made, pid_ stays -1 and said_ stays empty, so a test that expects "held"
  // fails.
  HoldingProcess(const std::string& mode, const fs::path& path) {
    int out[2];
    // O_CLOEXEC keeps both ends from being inherited. The dup2 below gives the child its own copy
    // at descriptor 1, which stays open across the exec.
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> args{ONDREL_UPDATE_RUNNER, mode, path.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    // argv must end with a null pointer. The pointers point into args, which outlives the spawn.
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // The child inherits this process's environment.
    if (posix_spawn(&pid_, ONDREL_UPDATE_RUNNER, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The write end was closed here, so read returns 0 if the child ends without a newline, and
    // the loop stops.
    char c = 0;
    while (pid_ > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') said_ += c;
    ::close(out[0]);
  }
  // Ending in the destructor means a failed ASSERT still does not leave the process holding its
  // folder.
  ~HoldingProcess() { end(); }
  // The object owns one child process, so copying is forbidden.
  HoldingProcess(const HoldingProcess&) = delete;
  HoldingProcess& operator=(const HoldingProcess&) = delete;

  [[nodiscard]] const std::string& said() const { return said_; }
  /// Ends the process, as a crash or a kill would, and waits until it has ended.
  void end() {
    // The call does nothing after the first end, so the destructor after an explicit end is
    // harmless.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    (void)::waitpid(pid_, nullptr, 0);
    // Marks the child as ended so that end is not repeated.
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::string said_;
};

// An agent still runs from 0.1.3 after the update, so the tidy keeps 0.1.3 until that agent has
// ended.
TEST_F(Updates, AVersionAnotherAgentRunsFromStaysUntilThatAgentHasEnded) {
  const auto old_version = test::snapshot(owned_ / "0.1.3");
  publish("0.2.0", serve_package(new_tree(), key_));
  ASSERT_TRUE(check_update(settings_, pending_));
  ASSERT_FALSE(install_update(settings_, pending_, recording_restart()));
  // The agent of 0.1.3 still runs (its restart failed, or it runs in another session) while the new
  // version starts and tidies.
  HoldingProcess old_agent("hold", fs::canonical(owned_ / "0.1.3/bin/ondrel_signing_agent"));
  // The runner has taken hold of the 0.1.3 program before the tidy runs.
  ASSERT_EQ(old_agent.said(), "held");
  auto started = marked_installation_of(fs::canonical(current_program()));
  ASSERT_TRUE(started);
  auto tidied = tidy(*started);
  ASSERT_TRUE(tidied) << tidied.error().text;
  // The held version is untouched, byte for byte.
  EXPECT_EQ(test::snapshot(owned_ / "0.1.3"), old_version);
  // The mark still lists the kept version, so it is still part of the installation.
  EXPECT_TRUE(read_mark(owned_)->contains("0.1.3/bin/ondrel_signing_agent"));
  EXPECT_TRUE(check_owned(*started)) << "the version kept is still the installation's own";

  // Once the other agent has ended, a second tidy removes 0.1.3.
  old_agent.end();
  expect_tidied_to_v2_alone(*started);
}

/// The installation changed after this agent (of 0.1.3) found its offer: another session's agent
/// updated it, or `cmake --install` put a newer version in, while an agent in another session runs
/// from 0.2.0.
struct ChangedMeanwhile {
  // A case in which the owned folder changed between the check and the install.
  std::string name;
  /// Put in the owned folder after the check, each listed in the mark; an agent runs from 0.2.0.
  std::vector<std::string> installed;
  /// What `current` names then.
  std::string current;
  // The version that the manifest offered at the check.
  std::string offered;
  /// The updater's text, given the owned folder; none when the offered version installs.
  std::function<std::string(const fs::path& owned)> text;
  /// Whether a check made afterwards offers it again.
  bool offered_again = false;
};
void PrintTo(const ChangedMeanwhile& c, std::ostream* os) { *os << c.name; }

class UpdateOfAChangedInstallation : public Updates, public testing::WithParamInterface<ChangedMeanwhile> {};

// Whatever changed, a version that an agent runs from is never replaced and current never moves to
// an older version.
TEST_P(UpdateOfAChangedInstallation, NeverReplacesAVersionInUseNorMovesCurrentBack) {
  const ChangedMeanwhile& c = GetParam();
  (void)new_tree();
  // Each offered version is served at its own URL.
  const std::string url = fmt::format("/pkg/agent-{}.tar.gz", c.offered);
  // Signed with the trusted comment for the offered version, so only the folder's state decides
  // the outcome.
  publish(c.offered,
          serve_package(test::in_version_folder(c.offered, test::tree_entries(dir_ / "v2")), key_, {}, url,
                        fmt::format("ondrel-signing-agent {} linux-x86_64", c.offered)),
          url);
  ASSERT_TRUE(check_update(settings_, pending_));
  // Each added version carries the tree labelled "v" plus its version, for example v0.2.1.
  for (const auto& version : c.installed) test::add_version(owned_, version, "v" + version);
  fs::remove(owned_ / "current");
  // Replaced only after the check, so the check saw 0.1.3 as current.
  fs::create_directory_symlink(c.current, owned_ / "current");
  // Another agent holds 0.2.0 in every case; each case's installed list includes 0.2.0, so the
  // program exists.
  HoldingProcess other_agent("hold", fs::canonical(owned_ / "0.2.0/bin/ondrel_signing_agent"));
  ASSERT_EQ(other_agent.said(), "held");
  const auto arranged = test::snapshot(prefix_);
  // The in-use version must come out byte for byte the same, whatever happens.
  const auto in_use = test::snapshot(owned_ / "0.2.0");

  auto error = install_update(settings_, pending_, recording_restart());
  // A case with a text expects a refusal that changes nothing; a case without one expects the
  // offered version to become current.
  if (c.text) {
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, (UpdateCommandError{"update_failed", kInstallFailed + c.text(fs::canonical(owned_))}));
    EXPECT_EQ(test::snapshot(prefix_), arranged);
    EXPECT_TRUE(restarts_.empty());
  } else {
    ASSERT_FALSE(error) << error->message;
    EXPECT_EQ(fs::read_symlink(owned_ / "current"), c.offered);
    EXPECT_EQ(test::snapshot(owned_ / c.offered), test::snapshot(dir_ / "v2"));
    EXPECT_EQ(test::run_installed(prefix_), "v2");
    EXPECT_EQ(others(test::snapshot(prefix_)), others(before_));
  }
  EXPECT_EQ(test::snapshot(owned_ / "0.2.0"), in_use);
  EXPECT_EQ(work_left(), std::vector<std::string>{});
  EXPECT_EQ(beside_tree(), std::vector<std::string>{"prefix"});
  // Whether the next check offers the same version again depends on the case.
  EXPECT_EQ(check_update(settings_, pending_).has_value(), c.offered_again);
  // None of these outcomes logs a warning.
  EXPECT_EQ(warnings(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Table, UpdateOfAChangedInstallation,
    testing::Values(
        ChangedMeanwhile{"offer_older_than_current", {"0.2.0", "0.2.1"}, "0.2.1", "0.2.0",
                         [](const fs::path& owned) {
                           // Offering 0.2.0 while 0.2.1 is current is refused, and it is not
                           // offered again.
                           return fmt::format("a versão 0.2.0 não é mais nova que a versão 0.2.1, já instalada em {}",
                                              owned.string());
                         }},
        // Never made current (an earlier attempt's), yet an agent was started from it.
        ChangedMeanwhile{"offer_newer_than_current_but_in_use", {"0.2.0"}, "0.1.3", "0.2.0",
                         [](const fs::path& owned) {
                           // 0.2.0 is newer than current 0.1.3 but is in use, so it is refused and
                           // offered again by the next check.
                           return fmt::format("a versão 0.2.0 em {}/0.2.0 está em uso por um agente em execução; "
                                              "feche esse agente e tente de novo",
                                              owned.string());
                         },
                         true},
        ChangedMeanwhile{"offer_newer_than_current_beside_one_in_use", {"0.2.0", "0.2.1"}, "0.2.1", "0.2.2", {}}));

/// What the updater says of the owned folder while another installation or update holds it.
std::string busy_text(const fs::path& owned) {
  // The text when another process holds the owned folder; it names the folder's canonical path.
  return fmt::format("outra instalação ou atualização do agente está em andamento em {}; tente de novo mais tarde",
                     fs::canonical(owned).string());
}

// While another process holds the folder, a check waits for it. A requested stop ends that wait
// before any request is sent.
TEST_F(Updates, AWaitForTheFolderEndsWhenTheAgentIsEnding) {
  HoldingProcess other("lock", fs::canonical(owned_));
  ASSERT_EQ(other.said(), "held");
  // Requested before the check, so the wait ends at once.
  stop_.request();
  EXPECT_FALSE(check_update(settings_, pending_));
  EXPECT_EQ(warnings(), std::vector<std::string>{kFailed + "o agente está encerrando"});
  // The manifest was never fetched.
  EXPECT_TRUE(server_->requests().empty());
}

// ---- killed or failing part way -----------------------------------------------------------------

/// The updater in a process of its own with ONDREL_UPDATE_TEST_FAULT=`fault`; its exit status, or
/// "stopped" when it stopped itself at the fault point (it is then killed as a crash would end it).
/// With `at_stop`, the stop numbered `stop_number` (from 1) runs it instead and the process goes on,
/// through every stop, to its end.
std::string run_updater_process(Updates& t, const std::string& fault, std::string* output,
                                const std::function<void()>& at_stop = {}, int stop_number = 1) {
  // The runner's standard output goes to this file, which is truncated on each run.
  const fs::path out_file = t.dir_ / "runner.out";
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    // Any fault setting already in the environment is dropped, so only the one given here applies.
    if (!std::string_view(*e).starts_with("ONDREL_UPDATE_TEST_FAULT=")) env_text.emplace_back(*e);
  }
  env_text.push_back("ONDREL_UPDATE_TEST_FAULT=" + fault);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The runner gets the fixture's endpoint, key, CA file, program and version as arguments.
  std::vector<std::string> args{ONDREL_UPDATE_RUNNER, t.settings_.endpoint, t.settings_.pubkey,
                                t.settings_.ca_file->string(), t.settings_.program.string(),
                                t.settings_.current_version};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptor 1 is opened on the output file in the child.
  posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, ONDREL_UPDATE_RUNNER, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // A failed spawn gives "not started", which never equals an expected result.
  if (rc != 0) return "not started";
  int status = 0;
  std::string result;
  int stops = 0;
  // WUNTRACED also reports the child when it stops itself at a fault point. The loop goes on for
  // as long as the child keeps stopping and no result has been set.
  while (result.empty() && ::waitpid(pid, &status, WUNTRACED) == pid && WIFSTOPPED(status)) {
    // Without at_stop, the first stop ends the child with SIGKILL, as a crash would.
    if (!at_stop) {
      ::kill(pid, SIGKILL);
      (void)::waitpid(pid, &status, 0);
      result = "stopped";
    } else {
      // With at_stop, the callback runs only at the numbered stop, for example the second when
      // stop_number is 2, and the child is resumed after every stop.
      if (++stops == stop_number) at_stop();
      ::kill(pid, SIGCONT);
    }
  }
  // A child that ended normally reports "exit N"; one ended by a signal reports "signalled".
  if (result.empty()) result = WIFEXITED(status) ? fmt::format("exit {}", WEXITSTATUS(status)) : "signalled";
  // Read after the child has ended, so the file is complete.
  if (output) *output = test::read_file(out_file);
  return result;
}

// The parameter is a fault point's name, to which ":stop", ":fail" or ":close" is appended.
class UpdateInterrupted : public Updates, public testing::WithParamInterface<std::string> {};

TEST_P(UpdateInterrupted, KilledThereTheProgramStillRunsAndTheNextInstallCleansUpAndWorks) {
  // Skips the test when the runner was built without fault points.
  ONDREL_SKIP_WITHOUT_FAULT_POINTS();
  publish("0.2.0", serve_package(new_tree(), key_));
  std::string output;
  // Killed at the point, the run must leave the program still starting v1 and the foreign files as
  // they were.
  ASSERT_EQ(run_updater_process(*this, GetParam() + ":stop", &output), "stopped") << output;
  EXPECT_EQ(test::run_installed(prefix_), "v1");
  EXPECT_EQ(others(test::snapshot(prefix_)), others(before_));
  // The killed run leaves work behind, which the next check has to clean up.
  EXPECT_NE(work_left(), std::vector<std::string>{}) << "the killed run left its work";

  // A fresh check and install in this process then succeed over what was left.
  ASSERT_TRUE(check_update(settings_, pending_));
  auto error = install_update(settings_, pending_, recording_restart());
  ASSERT_FALSE(error) << error->message;
  expect_updated_to();
}

TEST_P(UpdateInterrupted, FailingThereLeavesThePrefixAsItWas) {
  ONDREL_SKIP_WITHOUT_FAULT_POINTS();
  publish("0.2.0", serve_package(new_tree(), key_));
  std::string output;
  // A failure at the point exits 1 and prints the test failure text naming the point.
  ASSERT_EQ(run_updater_process(*this, GetParam() + ":fail", &output), "exit 1") << output;
  EXPECT_EQ(output, "falha de teste em " + GetParam() + "\n");
  // A failure, unlike a kill, leaves no work behind: the prefix is byte for byte as it was.
  EXPECT_EQ(test::snapshot(prefix_), before_);
  EXPECT_EQ(test::run_installed(prefix_), "v1");
}

TEST_P(UpdateInterrupted, TheWindowClosedThereInstallsNothing) {
  ONDREL_SKIP_WITHOUT_FAULT_POINTS();
  publish("0.2.0", serve_package(new_tree(), key_));
  std::string output;
  // A close at the point exits 1 and prints the stopping text.
  ASSERT_EQ(run_updater_process(*this, GetParam() + ":close", &output), "exit 1") << output;
  EXPECT_EQ(output, std::string(core::kStoppingText) + "\n");
  EXPECT_EQ(test::snapshot(prefix_), before_);
  EXPECT_EQ(test::run_installed(prefix_), "v1");
}

// The fault points named here are used by all three tests above.
INSTANTIATE_TEST_SUITE_P(Points, UpdateInterrupted,
                         testing::Values("package-file", "unpack", "mark-file", "mark", "version", "link"));

// ---- entries of the updater's swapped under it -----------------------------------------------------

/// Whoever may change the agent's folder puts a link to a place outside it at the name of an entry the
/// updater has just made there, while the updater is stopped at `point`.
struct Planted {
  // A case in which a link replaces one of the updater's own entries while the updater is stopped.
  std::string name;
  std::string point;
  /// The updater's entry then in the folder begins ".update-" + this.
  std::string role;
  /// What the link leads to, in the outside folder ("" for the folder itself).
  std::string target;
  /// The updater's failure text, given the planted link's path.
  std::function<std::string(Updates&, const fs::path&)> text;
};
// Names the case in gtest output.
void PrintTo(const Planted& c, std::ostream* os) { *os << c.name; }

class UpdateEntrySwapped : public Updates, public testing::WithParamInterface<Planted> {};

// The link leads outside the agent's folder. The updater must fail without touching what lies
// outside and without installing the planted tree.
TEST_P(UpdateEntrySwapped, NothingOutsideIsTouchedAndThePlantedLinkIsNotInstalled) {
  ONDREL_SKIP_WITHOUT_FAULT_POINTS();
  const fs::path outside = dir_ / "outside";
  // The outside folder holds someone else's data and a program that prints "outside", so an
  // installation of it would show up.
  fs::create_directories(outside / "bin");
  test::write_file(outside / "victim.txt", "dados de outra pessoa\n");
  test::write_file(outside / "bin/ondrel_signing_agent", "#!/bin/sh\necho outside\n");
  fs::permissions(outside / "bin/ondrel_signing_agent", fs::perms(0755));
  // A staging folder's shape, with a version nobody signed.
  test::make_installed_tree(outside / "staged/package/0.2.0", "outside");
  const auto outside_before = test::snapshot(outside);
  publish("0.2.0", serve_package(new_tree(), key_));

  fs::path planted;
  std::string output;
  // Runs at the first stop. It finds the entry for the case's role, removes it, and puts a link to
  // the outside target at the same name.
  const auto plant = [&] {
    for (const auto& e : fs::directory_iterator(owned_)) {
      // Keeps the last matching entry, so the link replaces the updater's current entry for that
      // role.
      if (e.path().filename().string().starts_with(".update-" + GetParam().role)) planted = e.path();
    }
    // A missing entry ends only this lambda, and planted stays empty.
    ASSERT_FALSE(planted.empty());
    fs::remove_all(planted);
    // With target "", the link leads to the outside folder itself.
    fs::create_symlink(outside / GetParam().target, planted);
  };
  // The process goes on after the swap and must end with exit 1.
  ASSERT_EQ(run_updater_process(*this, GetParam().point + ":stop", &output, plant), "exit 1") << output;
  // The text may name the planted path, which is known only after the swap.
  EXPECT_EQ(output, GetParam().text(*this, planted) + "\n");
  EXPECT_EQ(test::snapshot(outside), outside_before);
  // The installation is as it was, but for what was planted among the updater's work.
  auto after = test::snapshot(prefix_);
  // The planted link stays among the updater's work, so those entries are left out of the
  // comparison.
  std::erase_if(after,
                [](const auto& e) { return e.first.starts_with("lib/ondrel-signing-agent/.update-"); });
  EXPECT_EQ(after, before_);
  EXPECT_EQ(test::run_installed(prefix_), "v1");
}

INSTANTIATE_TEST_SUITE_P(
    Table, UpdateEntrySwapped,
    testing::Values(
        Planted{"download_folder", "work-folder", "download", "",
                [](Updates&, const fs::path& planted) {
                  // The download folder was swapped while it was being created.
                  return fmt::format("a pasta de trabalho {} foi trocada enquanto era criada",
                                     planted.string());
                }},
        // The package's file would be created, or an existing one truncated, wherever the link leads.
        Planted{"download_folder_before_the_package_is_written", "package-file", "download", "",
                [](Updates&, const fs::path&) { return std::string("não foi possível criar o arquivo do download"); }},
        // The tree at the link's target, and not the one unpacked, would be moved in.
        Planted{"staging_folder_before_the_version_is_moved_in", "mark", "staging", "staged",
                [](Updates&, const fs::path& planted) {
                  // The staging folder was swapped before the version was moved in.
                  return fmt::format("a pasta de trabalho {} foi trocada durante a instalação", planted.string());
                }},
        Planted{"mark_before_it_is_written", "mark-file", "mark", "victim.txt",
                [](Updates& t, const fs::path& planted) {
                  // The mark's temporary file was swapped for a link to victim.txt; the text names
                  // it by file name.
                  return fmt::format(
                      "não foi possível gravar a marca da instalação em {}: {} foi trocado durante a gravação",
                      t.owned_.string(), planted.filename().string());
                }},
        Planted{"new_link_before_the_flip", "link", "link", "",
                [](Updates&, const fs::path& planted) {
                  // The new link was swapped before current was switched to it.
                  return fmt::format("não foi possível tornar atual a versão 0.2.0: o link {} foi trocado",
                                     planted.filename().string());
                }}));

// Once the package is verified, while the staging folder is made (the second work folder), the download
// folder is swapped for a link to a folder that holds a package nobody signed, at the same name.
TEST_F(Updates, ADownloadFolderSwappedAfterTheVerificationInstallsOnlyTheSignedTree) {
  // Once the package is verified, the download folder is swapped for a link to a folder holding an
  // unsigned package under the same name. The updater must still install the signed tree.
  ONDREL_SKIP_WITHOUT_FAULT_POINTS();
  const fs::path outside = dir_ / "outside";
  test::make_installed_tree(dir_ / "unsigned", "outside");
  fs::create_directories(outside);
  // The unsigned package's file is named "package", like the download's own file.
  test::write_tar_gz(outside / "package", test::in_version_folder("0.2.0", test::tree_entries(dir_ / "unsigned")));
  const auto outside_before = test::snapshot(outside);
  publish("0.2.0", serve_package(new_tree(), key_));
  const auto swap = [&] {
    std::vector<fs::path> downloads;
    for (const auto& e : fs::directory_iterator(owned_)) {
      if (e.path().filename().string().starts_with(".update-download-")) downloads.push_back(e.path());
    }
    // Exactly one download folder exists at that point.
    ASSERT_EQ(downloads.size(), 1u);
    fs::remove_all(downloads[0]);
    fs::create_directory_symlink(outside, downloads[0]);
  };
  std::string output;
  // At the second work-folder stop, when the staging folder is being made, the package has already
  // been verified.
  ASSERT_EQ(run_updater_process(*this, "work-folder:stop", &output, swap, 2), "exit 0") << output;
  // The run succeeds and prints "installed".
  EXPECT_EQ(output, "installed\n");
  expect_updated_to();
  // Reading the swapped folder did not change the outside files.
  EXPECT_EQ(test::snapshot(outside), outside_before);
}

// ---- through the dispatcher ----------------------------------------------------------------------

/// The page's calls of the two commands on a dispatcher with its own state and pools.
class UpdatesThroughDispatcher : public Updates {
 public:
  // reply is the handler's reply object, and answer gets the ok flag with the dumped JSON value
  // once the reply settles.
  struct Call {
    app::shell::Reply reply;
    std::future<std::pair<bool, std::string>> answer;
  };

  // The promise is shared with the reply's callback, so it lives for as long as the reply does,
  // even after this function returns.
  Call start(const std::string& name) {
    auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    auto answer = promise->get_future();
    app::shell::Reply reply(
        [promise](bool ok, nlohmann::ordered_json value) { promise->set_value({ok, value.dump()}); });
    nlohmann::json args = nlohmann::json::object();
    // The call fails if the dispatcher knows no handler by this name.
    EXPECT_TRUE(dispatcher_.invoke_handler(name, args, reply));
    return Call{reply, std::move(answer)};
  }
  // Waits up to 60 seconds; if the answer is not ready by then, get() still blocks.
  std::pair<bool, std::string> call(const std::string& name) {
    auto c = start(name);
    EXPECT_EQ(c.answer.wait_for(std::chrono::seconds(60)), std::future_status::ready) << name;
    return c.answer.get();
  }

  // Copies the fixture's settings into the state after Updates::SetUp has filled them.
  void SetUp() override {
    Updates::SetUp();
    state_->updater = settings_;
    // Setting the promise a second time would throw, so each test lets at most one installation
    // reach the restart.
    state_->restart = [this](const fs::path& program) {
      restarted_.set_value(program);
      return std::string();
    };
  }
  // Ends the tasks still running before the dispatcher and the fixture members they use are
  // destroyed.
  void TearDown() override { runtime_.shutdown(); }

  std::shared_ptr<app::AppState> state_ =
      std::make_shared<app::AppState>(core::AgentConfig{}, nullptr, std::nullopt, false);
  std::promise<fs::path> restarted_;
  core::Runtime runtime_{2, 2, 1};
  // Declared after state_ and runtime_, which it is built from.
  app::commands::Dispatcher dispatcher_{state_, runtime_};
};

// Through the dispatcher: no_update first, then a check, then an install that restarts and never
// answers.
TEST_F(UpdatesThroughDispatcher, CheckThenInstallRestartsWithoutAnswering) {
  EXPECT_EQ(call("install_update"),
            std::make_pair(false, std::string(R"({"code":"no_update","message":"nenhuma atualização pendente","reason":null})")));
  publish("0.2.0", serve_package(new_tree(), key_));
  EXPECT_EQ(call("check_update"),
            std::make_pair(true, std::string(R"({"version":"0.2.0","current_version":"0.1.3","notes":"Correções"})")));
  auto install = start("install_update");
  auto restarted = restarted_.get_future();
  ASSERT_EQ(restarted.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(restarted.get(), current_program());
  // Waits for the installation task to end before the reply is inspected.
  runtime_.shutdown();  // the task has ended
  // The install's reply is never settled; the restart stands in for the answer.
  EXPECT_FALSE(install.reply.settled());
  expect_updated_to();
  EXPECT_EQ(capture_.with_message("atualização instalada; reiniciando").size(), 1u);
}

// A package signed by another key fails with update_failed, and the following install answers
// no_update.
TEST_F(UpdatesThroughDispatcher, AFailedInstallationAnswersUpdateFailedThenNoUpdate) {
  publish("0.2.0", serve_package(new_tree(), other_key_));
  ASSERT_TRUE(call("check_update").first);
  const auto [ok, answer] = call("install_update");
  EXPECT_FALSE(ok);
  EXPECT_EQ(answer, fmt::format(R"({{"code":"update_failed","message":"falha ao instalar a atualização: pacote )"
                                R"x(assinado por outra chave ({}; esperada {})","reason":null}})x",
                                key_id_of(other_key_), key_id_of(key_)));
  EXPECT_EQ(call("install_update").second, R"({"code":"no_update","message":"nenhuma atualização pendente","reason":null})");
  EXPECT_EQ(test::snapshot(prefix_), before_);
  // The command's own codes are not core errors: no "operação falhou" warning.
  for (const auto& event : capture_.events()) EXPECT_FALSE(event.message.starts_with("operação falhou")) << event.message;
}

/// A provider with no certificates: the listing answers without a driver.
class EmptyLister final : public core::CertificateProvider {
 public:
  // Answers every listing with no certificates, so the listing needs no driver.
  std::string_view name() const override { return "pkcs11"; }
  core::Result<std::vector<core::CertificateRecord>> list() override {
    return std::vector<core::CertificateRecord>{};
  }
  core::Result<std::vector<std::uint8_t>> sign(const core::CertificateRecord&, std::string_view,
                                               std::span<const std::uint8_t>) override {
    return std::vector<std::uint8_t>{};
  }
};

// A stopped or hung agent elsewhere may hold the folder for ever: the update commands answer after a
// bounded wait, without reaching the server, and the listings answer meanwhile although both task
// threads are taken by the waiting commands.
TEST_F(UpdatesThroughDispatcher, AFolderHeldElsewhereFailsTheUpdateCommandsAndTheListingsStillAnswer) {
  // With both providers set, list_certificates can answer without a token.
  state_->pkcs11_provider = core::pkcs11::new_provider({});
  state_->provider = std::make_shared<EmptyLister>();
  publish("0.2.0", serve_package(new_tree(), key_));
  ASSERT_TRUE(call("check_update").first);
  // Counted after the check, so the calls below must add no request.
  const auto requests = server_->requests().size();
  HoldingProcess other("lock", fs::canonical(owned_));
  ASSERT_EQ(other.said(), "held");
  // Only the events logged while the folder is held are counted.
  capture_.clear();

  // Both commands wait for the held folder and together take both task threads.
  auto check = start("check_update");
  auto install = start("install_update");
  // Meanwhile, the listings answer, returning an empty array.
  EXPECT_EQ(call("list_certificates"), std::make_pair(true, std::string("[]")));
  EXPECT_TRUE(call("agent_info").first);
  ASSERT_EQ(check.answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // A check that fails answers ok with null and logs its warning.
  EXPECT_EQ(check.answer.get(), std::make_pair(true, std::string("null")));
  ASSERT_EQ(install.answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(install.answer.get(),
            std::make_pair(false, nlohmann::ordered_json{{"code", "update_failed"},
                                                         {"message", kInstallFailed + busy_text(owned_)},
                                                         {"reason", nullptr}}
                                      .dump()));
  // The start-up tidy skips the folder with one warning.
  app::tidy_installation(*state_);
  // One warning comes from the failed check and one from the tidy; the install's failure is only
  // answered, not logged.
  EXPECT_EQ(warnings(), (std::vector<std::string>{kFailed + busy_text(owned_),
                                                  "a instalação não pôde ser arrumada: " + busy_text(owned_)}));
  // Neither command nor the tidy reached the server.
  EXPECT_EQ(server_->requests().size(), requests);
  EXPECT_EQ(test::snapshot(prefix_), before_);

  // Once the other has let go, the update goes through.
  other.end();
  // With the folder released, a fresh check keeps the update again.
  ASSERT_TRUE(call("check_update").first);
  auto restarted = restarted_.get_future();
  auto again = start("install_update");
  ASSERT_EQ(restarted.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // Ends the installation task before its result is checked.
  runtime_.shutdown();
  expect_updated_to();
}

}  // namespace
}  // namespace ondrel::app::update
