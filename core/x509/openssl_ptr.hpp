#pragma once
// Owners for the OpenSSL objects the certificate reader creates: each is freed by the library's own
// function, on every path.

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace ondrel::core::x509 {

template <auto Free>
struct FreeWith {
  template <class T>
  void operator()(T* p) const noexcept {
    Free(p);
  }
};

struct OpenSslFree {
  void operator()(void* p) const noexcept { OPENSSL_free(p); }
};

using X509Ptr = std::unique_ptr<X509, FreeWith<X509_free>>;
using Asn1ObjectPtr = std::unique_ptr<ASN1_OBJECT, FreeWith<ASN1_OBJECT_free>>;
using Asn1TypePtr = std::unique_ptr<ASN1_TYPE, FreeWith<ASN1_TYPE_free>>;
using BitStringPtr = std::unique_ptr<ASN1_BIT_STRING, FreeWith<ASN1_BIT_STRING_free>>;
using BasicConstraintsPtr = std::unique_ptr<BASIC_CONSTRAINTS, FreeWith<BASIC_CONSTRAINTS_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, FreeWith<BN_free>>;
/// Empties this thread's OpenSSL error queue when the scope ends: failures the reader expects
/// (a value that does not decode) must not reach the next OpenSSL user on the thread, such as TLS.
struct ClearErrorsOnExit {
  ClearErrorsOnExit() = default;
  ClearErrorsOnExit(const ClearErrorsOnExit&) = delete;
  ClearErrorsOnExit& operator=(const ClearErrorsOnExit&) = delete;
  ~ClearErrorsOnExit() { ERR_clear_error(); }
};

using OpenSslBytes = std::unique_ptr<unsigned char, OpenSslFree>;

}  // namespace ondrel::core::x509
