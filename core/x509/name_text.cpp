#include "core/x509/name_text.hpp"

#include <algorithm>
#include <optional>
#include <span>

#include "core/base/crypto.hpp"
#include "core/base/utf8.hpp"
#include "core/x509/openssl_ptr.hpp"

namespace ondrel::core::x509 {
namespace {

std::string_view bytes_of(const ASN1_STRING* s) {
  return {reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
          static_cast<std::size_t>(ASN1_STRING_length(s))};
}

std::string short_name(const ASN1_OBJECT* oid) {
  if (const int nid = OBJ_obj2nid(oid); nid != NID_undef) {
    if (const char* sn = OBJ_nid2sn(nid)) return sn;
  }
  return dotted_oid(oid);
}

// Text of one attribute value, or none when it cannot be written.
std::optional<std::string> value_text(const ASN1_STRING* value) {
  switch (ASN1_STRING_type(value)) {
    case V_ASN1_UTF8STRING:
    case V_ASN1_PRINTABLESTRING:
    case V_ASN1_IA5STRING:
    case V_ASN1_NUMERICSTRING:
    case V_ASN1_VISIBLESTRING: {
      const std::string_view bytes = bytes_of(value);
      if (!utf8::is_valid(bytes)) return std::nullopt;
      return std::string(bytes);
    }
    case V_ASN1_BMPSTRING:
    case V_ASN1_UNIVERSALSTRING:
    case V_ASN1_T61STRING: {  // UTF-16BE, UCS-4 and (as OpenSSL reads it) Latin-1
      unsigned char* out = nullptr;
      const int length = ASN1_STRING_to_UTF8(&out, value);
      const OpenSslBytes owner(out);
      if (length < 0) return std::nullopt;
      return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(length));
    }
    case V_ASN1_BOOLEAN:
    case V_ASN1_NULL:
    case V_ASN1_OBJECT:
      return std::nullopt;
    default: {  // not a string: its DER in hexadecimal, as RFC 4514 writes such values
      Asn1TypePtr wrapper(ASN1_TYPE_new());
      if (!wrapper || !ASN1_TYPE_set1(wrapper.get(), ASN1_STRING_type(value), value)) return std::nullopt;
      unsigned char* der = nullptr;
      const int length = i2d_ASN1_TYPE(wrapper.get(), &der);
      const OpenSslBytes owner(der);
      if (length <= 0) return std::nullopt;
      std::string text = "#";  // appended, not "#" + …: GCC 12 warns wrongly (-Wrestrict) on that form
      text += crypto::hex_lower(std::span<const std::uint8_t>(der, static_cast<std::size_t>(length)));
      return text;
    }
  }
}

}  // namespace

std::string dotted_oid(const ASN1_OBJECT* oid) {
  char small[96];
  const int needed = OBJ_obj2txt(small, sizeof small, oid, 1);
  if (needed < 0) return {};
  if (static_cast<std::size_t>(needed) < sizeof small) return small;
  std::string big(static_cast<std::size_t>(needed) + 1, '\0');
  const int written = OBJ_obj2txt(big.data(), static_cast<int>(big.size()), oid, 1);
  big.resize(static_cast<std::size_t>(std::max(written, 0)));
  return big;
}

std::string name_text(const X509_NAME* name) {
  std::string out;
  const int count = X509_NAME_entry_count(name);
  int previous_set = -1;
  for (int i = 0; i < count; ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    const int set = X509_NAME_ENTRY_set(entry);
    if (i > 0) out += set == previous_set ? " + " : ", ";
    previous_set = set;
    const std::optional<std::string> value = value_text(X509_NAME_ENTRY_get_data(entry));
    if (!value) return std::string(kInvalidNameText);
    out += short_name(X509_NAME_ENTRY_get_object(entry));
    out += '=';
    out += *value;
  }
  return out;
}

std::string common_name(const X509_NAME* name) {
  const int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (index < 0) return {};
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
  switch (ASN1_STRING_type(value)) {
    case V_ASN1_UTF8STRING:
    case V_ASN1_NUMERICSTRING:
    case V_ASN1_PRINTABLESTRING:
    case V_ASN1_IA5STRING: {
      const std::string_view bytes = bytes_of(value);
      return utf8::is_valid(bytes) ? std::string(bytes) : std::string();
    }
    default:
      return {};
  }
}

bool same_name(const X509_NAME* a, const X509_NAME* b) {
  const unsigned char* a_der = nullptr;
  const unsigned char* b_der = nullptr;
  std::size_t a_len = 0, b_len = 0;
  if (X509_NAME_get0_der(a, &a_der, &a_len) != 1 || X509_NAME_get0_der(b, &b_der, &b_len) != 1) return false;
  return std::equal(a_der, a_der + a_len, b_der, b_der + b_len);
}

}  // namespace ondrel::core::x509
