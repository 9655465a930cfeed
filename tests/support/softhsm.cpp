/*
 * Gives each test its own SoftHSM2 token store, copied from a template built once per build tree
 * by a shell script. It drives SoftHSM through the PKCS#11 function list loaded with dlopen. The
 * constructor prepares the template under a cross-process file lock, copies the tokens into dir(),
 * writes a config file and records its path under SOFTHSM2_CONF in conf_. The slot lookups call
 * C_Initialize themselves, and put_certificate and the destructor call finalize() afterwards, so
 * each use starts from a fresh initialization. Reference certificates are read from the template's
 * pki folder, and signatures are checked against them with OpenSSL.
 */
#include "support/softhsm.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <p11-kit/pkcs11.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace ondrel::test {
namespace fs = std::filesystem;

namespace {

// The build and source directories come from compile definitions.
fs::path fixture_root() { return fs::path(ONDREL_BINARY_DIR) / "test-fixtures"; }
fs::path template_dir() { return fixture_root() / "softhsm"; }
fs::path script() { return fs::path(ONDREL_SOURCE_DIR) / "tests/support/softhsm_token.sh"; }

// Makes the template once per build tree; other test processes wait on the lock. A change of the
// script makes it again.
void prepare_template() {
  fs::create_directories(fixture_root());
  // An exclusive flock on a shared lock file makes template building one process at a time. The
  // lock is released by LOCK_UN or by closing the descriptor.
  const int fd = ::open((fixture_root() / "softhsm.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  if (fd < 0 || ::flock(fd, LOCK_EX) != 0) throw std::runtime_error("cannot lock the token fixture");
  const std::string wanted = read_file(script());
  // READY holds the script text the template was built from. Any edit to the script, or a missing
  // template, makes the template again.
  if (read_file(template_dir() / "READY") != wanted) {
    const fs::path building = fixture_root() / "softhsm.building";
    // The script builds into a side directory. That directory is renamed into place only after
    // READY is written, so template_dir never holds a half-built template.
    fs::remove_all(building);
    fs::remove_all(template_dir());
    // The import tool loads SoftHSM without ever unloading it; its leak report would be noise.
    const std::string command = "ASAN_OPTIONS=detect_leaks=0 '" + script().string() + "' '" +
                                building.string() + "' '" + ONDREL_TOKEN_IMPORT + "' > '" +
                                (fixture_root() / "softhsm.log").string() + "' 2>&1";
    // The script gets the build directory and the import tool, and its output goes to softhsm.log.
    // On failure the descriptor is closed, which releases the lock, before throwing.
    if (std::system(command.c_str()) != 0) {
      ::close(fd);
      throw std::runtime_error("the token fixture script failed; see " +
                               (fixture_root() / "softhsm.log").string());
    }
    write_file(building / "READY", wanted);
    fs::rename(building, template_dir());
  }
  ::flock(fd, LOCK_UN);
  ::close(fd);
}

CK_FUNCTION_LIST* softhsm() {
  // Kept loaded for the whole program: SoftHSM never unloads under a test.
  static CK_FUNCTION_LIST* functions = [] {
    void* lib = dlopen(ONDREL_SOFTHSM_MODULE, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) throw std::runtime_error("cannot load SoftHSM2");
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"));
    CK_FUNCTION_LIST* f = nullptr;
    if (get == nullptr || get(&f) != CKR_OK) throw std::runtime_error("SoftHSM2 has no function list");
    return f;
  }();
  return functions;
}

}  // namespace

// The C_Finalize result is ignored, so calling this when the library is not initialized does no
// harm.
void SoftHsm::finalize() { (void)softhsm()->C_Finalize(nullptr); }

SoftHsm::SoftHsm(const std::string& extra_conf) {
  // prepare_template runs once per process; the comma expression gives the static its value.
  static const bool prepared = (prepare_template(), true);
  (void)prepared;
  // The catalogue finds OpenSC too. Nothing calls C_Finalize, so each unload would strand OpenSC's
  // state (a leak report at exit); kept loaded, it stays reachable.
  static void* opensc = dlopen("/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so", RTLD_NOW | RTLD_LOCAL);
  (void)opensc;
  // Ends any initialization left by an earlier instance before this instance's files are written.
  finalize();
  // Each instance works on its own copy of the template tokens, so a test's writes never reach the
  // template or other tests.
  fs::copy(template_dir() / "tokens", dir() / "tokens", fs::copy_options::recursive);
  // extra_conf is appended verbatim after the fixed settings.
  write_file(dir() / "softhsm2.conf",
             "directories.tokendir = " + (dir() / "tokens").string() +
                 "\nobjectstore.backend = file\nlog.level = ERROR\nslots.removable = false\n" + extra_conf +
                 "\n");
  conf_.emplace("SOFTHSM2_CONF", (dir() / "softhsm2.conf").c_str());
}

// Finalizes again so the next instance starts with a fresh C_Initialize.
SoftHsm::~SoftHsm() { finalize(); }

fs::path SoftHsm::pki(const std::string& name) { return template_dir() / "pki" / name; }

// Reads <name>.der from the template's pki folder as raw bytes.
std::vector<std::uint8_t> SoftHsm::der(const std::string& name) {
  const std::string bytes = read_file(pki(name + ".der"));
  return {bytes.begin(), bytes.end()};
}

namespace {

// Every slot with a token, with its token information, as SoftHSM lists them.
std::vector<std::pair<CK_SLOT_ID, CK_TOKEN_INFO>> tokens_present() {
  // An already initialized library is accepted, so consecutive lookups need no finalize in
  // between.
  CK_FUNCTION_LIST* f = softhsm();
  const CK_RV init = f->C_Initialize(nullptr);
  if (init != CKR_OK && init != CKR_CRYPTOKI_ALREADY_INITIALIZED)
    throw std::runtime_error("C_Initialize failed");
  // At most 16 slots fit; with more, C_GetSlotList fails and this throws. Slots whose token info
  // cannot be read are skipped.
  CK_SLOT_ID slots[16];
  CK_ULONG count = 16;
  if (f->C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK) throw std::runtime_error("C_GetSlotList failed");
  std::vector<std::pair<CK_SLOT_ID, CK_TOKEN_INFO>> out;
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_TOKEN_INFO info{};
    if (f->C_GetTokenInfo(slots[i], &info) == CKR_OK) out.emplace_back(slots[i], info);
  }
  return out;
}

}  // namespace

std::uint64_t SoftHsm::slot_of(const std::string& label) const {
  for (const auto& [slot, info] : tokens_present()) {
    // Token labels are fixed-size and padded with spaces, so trailing spaces are trimmed. An
    // all-space label becomes empty because npos + 1 wraps to 0.
    std::string have(reinterpret_cast<const char*>(info.label), sizeof info.label);
    have.erase(have.find_last_not_of(' ') + 1);
    if (have == label) return slot;
  }
  throw std::runtime_error("no token labelled " + label);
}

// Only slots whose token is initialized are listed.
std::vector<std::uint64_t> SoftHsm::token_slots() const {
  std::vector<std::uint64_t> out;
  for (const auto& [slot, info] : tokens_present()) {
    if ((info.flags & CKF_TOKEN_INITIALIZED) != 0) out.push_back(slot);
  }
  return out;
}

void SoftHsm::put_certificate(const std::string& token, const std::string& pin, const std::string& label,
                              std::span<const std::uint8_t> der) const {
  const CK_SLOT_ID slot = slot_of(token);
  CK_FUNCTION_LIST* f = softhsm();
  CK_SESSION_HANDLE h = 0;
  if (f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h) != CKR_OK)
    throw std::runtime_error("C_OpenSession failed");
  // C_Login takes a non-const pointer, so the PIN is passed through a copy.
  std::string pin_copy = pin;
  CK_RV rv = f->C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(pin_copy.data()), pin_copy.size());
  // A failed login leaves its error in rv, skips the object creation and still closes the session.
  if (rv == CKR_OK) {
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE type = CKC_X_509;
    CK_BBOOL yes = CK_TRUE;
    static unsigned char subject[] = {0x30, 0x00};  // required by SoftHSM, read by nobody here
    // CKA_TOKEN true stores the object in the token files instead of only in the session.
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls},
                           {CKA_CERTIFICATE_TYPE, &type, sizeof type},
                           {CKA_TOKEN, &yes, sizeof yes},
                           {CKA_SUBJECT, subject, sizeof subject},
                           {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                           {CKA_VALUE, const_cast<std::uint8_t*>(der.data()), der.size()}};
    CK_OBJECT_HANDLE object = 0;
    rv = f->C_CreateObject(h, tmpl, std::size(tmpl), &object);
    (void)f->C_Logout(h);
  }
  (void)f->C_CloseSession(h);
  // The library is finalized before any error is thrown, so the next call initializes afresh.
  finalize();
  if (rv != CKR_OK) throw std::runtime_error("cannot write the certificate " + label);
}

// Parses the named certificate from the pki folder and checks the signature over data with its
// public key and SHA-256. A parse or setup failure and a bad signature both give false.
bool SoftHsm::verifies(const std::string& cert, std::span<const std::uint8_t> data,
                       std::span<const std::uint8_t> signature) {
  const auto der_bytes = der(cert);
  const unsigned char* p = der_bytes.data();
  std::unique_ptr<X509, decltype(&X509_free)> x509(d2i_X509(nullptr, &p, static_cast<long>(der_bytes.size())),
                                                   X509_free);
  if (!x509) return false;
  // get0 borrows the key owned by the certificate, so it is not freed here.
  EVP_PKEY* key = X509_get0_pubkey(x509.get());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data.data(), data.size()) == 1;
}

}  // namespace ondrel::test
