// Test tool: writes an RSA private key into a PKCS#11 token with a chosen CKA_PRIVATE, which
// pkcs11-tool cannot do (its keys are always private, i.e. hidden until login).
//
// usage: ondrel_token_import MODULE TOKEN_LABEL PIN KEY.der ID_HEX LABEL PRIVATE(0|1)

#include <dlfcn.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <p11-kit/pkcs11.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Prints the step that failed and its PKCS#11 return value in hex, and returns 1 so that main can
// end with `return fail(...)`; rv stays 0 for failures that have no PKCS#11 code.
int fail(const char* what, CK_RV rv = 0) {
  std::fprintf(stderr, "ondrel_token_import: %s (0x%lx)\n", what, static_cast<unsigned long>(rv));
  return 1;
}

// Gives one RSA component as an unsigned big-endian byte string, the form PKCS#11 key attributes
// take; 65537, for example, becomes the three bytes 01 00 01. A key that lacks the parameter
// yields an empty vector, and that attribute then goes into the template with length zero.
Bytes param(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return {};
  Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  BN_free(bn);
  return out;
}

// Reads two hex digits per byte, so "0a1b" gives {0x0a, 0x1b}; a trailing odd digit is dropped,
// and an empty string gives no bytes, which later removes CKA_ID from the template.
Bytes from_hex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // Seven arguments plus the program name.
  if (argc != 8) return fail("usage: MODULE TOKEN_LABEL PIN KEY.der ID_HEX LABEL PRIVATE");
  const std::string token = argv[2], pin = argv[3], label = argv[6];
  std::ifstream in(argv[4], std::ios::binary);
  // A file that cannot be opened reads as no bytes and is then reported as an unreadable key.
  const Bytes der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const unsigned char* p = der.data();
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size()));
  if (key == nullptr) return fail("cannot read the key");

  void* lib = dlopen(argv[1], RTLD_NOW);
  if (lib == nullptr) return fail("cannot load the module");
  auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"));
  CK_FUNCTION_LIST* f = nullptr;
  if (get == nullptr || get(&f) != CKR_OK) return fail("no function list");
  if (CK_RV rv = f->C_Initialize(nullptr); rv != CKR_OK) return fail("C_Initialize", rv);

  // Only 16 slots fit; a token listing more makes C_GetSlotList fail and the tool stop.
  CK_SLOT_ID slots[16];
  CK_ULONG count = 16;
  if (CK_RV rv = f->C_GetSlotList(CK_TRUE, slots, &count); rv != CKR_OK) return fail("C_GetSlotList", rv);
  CK_SLOT_ID slot = 0;
  bool found = false;
  // The first slot whose token label matches is taken.
  for (CK_ULONG i = 0; i < count && !found; ++i) {
    CK_TOKEN_INFO info{};
    if (f->C_GetTokenInfo(slots[i], &info) != CKR_OK) continue;
    // The label is 32 bytes padded with spaces and not NUL-terminated, so trailing spaces are cut
    // before comparing. An all-space label leaves find_last_not_of at npos, npos + 1 wraps to 0,
    // and the whole string is erased.
    std::string have(reinterpret_cast<char*>(info.label), sizeof info.label);
    have.erase(have.find_last_not_of(' ') + 1);
    if (have == token) {
      slot = slots[i];
      found = true;
    }
  }
  if (!found) return fail("token not found");

  // The token object can only be created from a read-write session.
  CK_SESSION_HANDLE session = 0;
  if (CK_RV rv = f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session);
      rv != CKR_OK) {
    return fail("C_OpenSession", rv);
  }
  if (CK_RV rv = f->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.data())),
                            pin.size());
      rv != CKR_OK) {
    return fail("C_Login", rv);
  }

  Bytes n = param(key, OSSL_PKEY_PARAM_RSA_N), e = param(key, OSSL_PKEY_PARAM_RSA_E),
        d = param(key, OSSL_PKEY_PARAM_RSA_D), p1 = param(key, OSSL_PKEY_PARAM_RSA_FACTOR1),
        p2 = param(key, OSSL_PKEY_PARAM_RSA_FACTOR2), e1 = param(key, OSSL_PKEY_PARAM_RSA_EXPONENT1),
        e2 = param(key, OSSL_PKEY_PARAM_RSA_EXPONENT2), c1 = param(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
  Bytes id = from_hex(argv[5]);
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_KEY_TYPE type = CKK_RSA;
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  // Any value other than exactly "1" makes the key non-private.
  CK_BBOOL is_private = std::strcmp(argv[7], "1") == 0 ? CK_TRUE : CK_FALSE;
  auto attr = [](CK_ATTRIBUTE_TYPE t, void* v, size_t len) {
    return CK_ATTRIBUTE{t, v, static_cast<CK_ULONG>(len)};
  };
  std::vector<CK_ATTRIBUTE> tmpl = {
      attr(CKA_CLASS, &cls, sizeof cls),
      attr(CKA_KEY_TYPE, &type, sizeof type),
      attr(CKA_TOKEN, &yes, sizeof yes),
      attr(CKA_PRIVATE, &is_private, sizeof is_private),
      attr(CKA_SENSITIVE, &yes, sizeof yes),
      attr(CKA_EXTRACTABLE, &no, sizeof no),
      attr(CKA_SIGN, &yes, sizeof yes),
      attr(CKA_DECRYPT, &yes, sizeof yes),
      attr(CKA_LABEL, const_cast<char*>(label.data()), label.size()),
      attr(CKA_ID, id.data(), id.size()),
      attr(CKA_MODULUS, n.data(), n.size()),
      attr(CKA_PUBLIC_EXPONENT, e.data(), e.size()),
      attr(CKA_PRIVATE_EXPONENT, d.data(), d.size()),
      attr(CKA_PRIME_1, p1.data(), p1.size()),
      attr(CKA_PRIME_2, p2.data(), p2.size()),
      attr(CKA_EXPONENT_1, e1.data(), e1.size()),
      attr(CKA_EXPONENT_2, e2.data(), e2.size()),
      attr(CKA_COEFFICIENT, c1.data(), c1.size()),
  };
  // Index 9 is the CKA_ID entry in the list above, so adding an attribute before it must move this
  // index.
  if (id.empty()) tmpl.erase(tmpl.begin() + 9);  // no CKA_ID at all
  CK_OBJECT_HANDLE object = 0;
  if (CK_RV rv = f->C_CreateObject(session, tmpl.data(), static_cast<CK_ULONG>(tmpl.size()), &object);
      rv != CKR_OK) {
    return fail("C_CreateObject", rv);
  }
  // Results of the cleanup calls are ignored, since the object already exists.
  f->C_Logout(session);
  f->C_CloseSession(session);
  f->C_Finalize(nullptr);
  EVP_PKEY_free(key);
  return 0;
}
