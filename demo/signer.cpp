/*
 * Reads a posted PEM certificate with OpenSSL into its DER bytes and its holder (subject name,
 * ICP-Brasil CPF, issuer name), and refuses it unless it parses, holds an RSA key and is inside
 * its validity at the given time. It also checks an RSA PKCS#1 v1.5 SHA-256 signature with the key
 * of a DER certificate, which `read_der` turns back into an X509, and masks a CPF for display.
 * Both public checks open a `ClearErrors` guard first, so the OpenSSL errors of a refused input
 * are cleared when they return.
 */
#include "demo/signer.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "core/x509/openssl_ptr.hpp"

namespace ondrel::demo {
namespace {

using core::x509::FreeWith;
using core::x509::X509Ptr;
using BioPtr = std::unique_ptr<BIO, FreeWith<BIO_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, FreeWith<EVP_MD_CTX_free>>;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, FreeWith<GENERAL_NAMES_free>>;
// The failures below are expected input faults; they must not linger for the next OpenSSL user.
using ClearErrors = core::x509::ClearErrorsOnExit;

// Empty when `s` holds only blanks; otherwise the span from the first to the last non-blank, so "
// Ana \n" gives "Ana".
std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

// Only the first CN entry is read. An absent CN or a failed UTF-8 conversion gives an empty
// string; the buffer OpenSSL allocates for the conversion is freed here.
std::string common_name(const X509_NAME* name) {
  const int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (index < 0) return {};
  unsigned char* utf8 = nullptr;
  const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
  if (length < 0) return {};
  std::string text(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
  OPENSSL_free(utf8);
  return text;
}

// The CPF sits at bytes 8 to 19 of the ICP-Brasil person otherName (2.16.76.1.3.1), after the
// holder's birth date; its value is an OCTET STRING or a character string under [0] EXPLICIT.
std::optional<std::string> cpf_of(X509* cert) {
  // No subjectAltName extension gives null, and so no CPF.
  GeneralNamesPtr names(static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  if (!names) return std::nullopt;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    if (name->type != GEN_OTHERNAME) continue;
    char oid[64];
    // The OID is written in dotted numbers (flag 1), so the compare never meets a long name.
    if (OBJ_obj2txt(oid, sizeof oid, name->d.otherName->type_id, 1) <= 0 || std::string_view(oid) != "2.16.76.1.3.1")
      continue;
    const ASN1_TYPE* value = name->d.otherName->value;
    if (value == nullptr || (value->type != V_ASN1_OCTET_STRING && value->type != V_ASN1_UTF8STRING &&
                             value->type != V_ASN1_PRINTABLESTRING && value->type != V_ASN1_IA5STRING))
      continue;
    const ASN1_STRING* text = value->value.asn1_string;
    const std::string_view bytes(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                                 static_cast<std::size_t>(ASN1_STRING_length(text)));
    // At least 19 bytes, so that `substr(8, 11)` holds all 11 digits (bytes 8 to 18); a shorter
    // value moves on to the next name.
    if (bytes.size() < 19) continue;
    const std::string_view cpf = bytes.substr(8, 11);
    // A value with any non-digit in those 11 bytes is skipped; the first name that passes gives
    // the CPF.
    if (cpf.find_first_not_of("0123456789") != std::string_view::npos) continue;
    return std::string(cpf);
  }
  return std::nullopt;
}

// `d2i_X509` moves `p` forward; bytes that do not parse give an empty pointer.
X509Ptr read_der(std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

}  // namespace

std::expected<AcceptedCertificate, Refusal> accept_certificate(std::string_view pem,
                                                               std::chrono::system_clock::time_point now) {
  ClearErrors clear;
  // Only the first certificate in `pem` is read; anything after it is ignored.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) return std::unexpected(Refusal{422, "certificado ilegível", "invalid_certificate"});
  // Any key other than RSA is refused with "unsupported_key", so `signature_verifies` only meets
  // RSA keys.
  if (EVP_PKEY_get_base_id(X509_get0_pubkey(cert.get())) != EVP_PKEY_RSA)
    return std::unexpected(Refusal{422, "o certificado não tem chave RSA", "unsupported_key"});
  time_t when = std::chrono::system_clock::to_time_t(now);
  // `X509_cmp_time` returns 0 on a time it cannot read, so such a time also lands here as "out of
  // validity", like a notBefore after `now` or a notAfter before it.
  if (X509_cmp_time(X509_get0_notBefore(cert.get()), &when) >= 0 ||
      X509_cmp_time(X509_get0_notAfter(cert.get()), &when) <= 0)
    return std::unexpected(Refusal{422, "certificado fora da validade", "invalid_certificate"});

  AcceptedCertificate accepted;
  // First call with no buffer only measures; the second writes the DER into the sized vector.
  const int length = i2d_X509(cert.get(), nullptr);
  accepted.der.resize(static_cast<std::size_t>(length));
  unsigned char* out = accepted.der.data();
  i2d_X509(cert.get(), &out);
  const std::string cn = common_name(X509_get_subject_name(cert.get()));
  // "ANA SILVA:12345678901" gives "ANA SILVA"; with no ":" `find` gives npos and the whole CN is
  // kept.
  accepted.signer.name = std::string(trim(std::string_view(cn).substr(0, cn.find(':'))));
  accepted.signer.cpf = cpf_of(cert.get());
  accepted.signer.issuer = common_name(X509_get_issuer_name(cert.get()));
  return accepted;
}

bool signature_verifies(std::span<const std::uint8_t> der, std::span<const std::uint8_t> data,
                        std::span<const std::uint8_t> signature) {
  ClearErrors clear;
  X509Ptr cert = read_der(der);
  if (!cert) return false;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* key_ctx = nullptr;  // owned by ctx
  // Any setup failure gives false rather than an error; the padding is set explicitly to PKCS#1
  // v1.5.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &key_ctx, EVP_sha256(), nullptr, X509_get0_pubkey(cert.get())) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(key_ctx, RSA_PKCS1_PADDING) != 1)
    return false;
  // Only a return of 1 means the signature is valid; 0 and negative errors both give false.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data.data(), data.size()) == 1;
}

std::string masked_cpf(std::string_view cpf) {
  // Any other length gives "***"; "12345678901" gives "***.456.789-**".
  if (cpf.size() != 11) return "***";
  return "***." + std::string(cpf.substr(3, 3)) + "." + std::string(cpf.substr(6, 3)) + "-**";
}

}  // namespace ondrel::demo
