#include "core/x509/name_text.hpp"

#include <openssl/objects.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "core/base/crypto.hpp"
#include "core/base/utf8.hpp"

namespace ondrel::core::x509 {
namespace {

std::string_view chars(Bytes bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

// The usual attribute types by their OID bodies; others are looked up in OpenSSL's object table.
struct KnownType {
  std::uint8_t body[3];
  std::string_view short_name;
};
constexpr KnownType kKnownTypes[] = {
    {{0x55, 0x04, 0x03}, "CN"}, {{0x55, 0x04, 0x06}, "C"},  {{0x55, 0x04, 0x0A}, "O"},
    {{0x55, 0x04, 0x0B}, "OU"}, {{0x55, 0x04, 0x07}, "L"},  {{0x55, 0x04, 0x08}, "ST"},
    {{0x55, 0x04, 0x05}, "serialNumber"},
};
constexpr std::uint8_t kCommonName[] = {0x55, 0x04, 0x03};

std::string short_name(const DerValue& oid) {
  for (const KnownType& known : kKnownTypes) {
    if (std::ranges::equal(known.body, oid.content)) return std::string(known.short_name);
  }
  const unsigned char* p = oid.whole.data();
  const std::unique_ptr<ASN1_OBJECT, decltype(&ASN1_OBJECT_free)> object(
      d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(oid.whole.size())), ASN1_OBJECT_free);
  if (object) {
    if (const int nid = OBJ_obj2nid(object.get()); nid != NID_undef) {
      if (const char* sn = OBJ_nid2sn(nid)) return sn;
    }
  }
  return dotted_oid(oid.content);
}

// UTF-16BE (BMPString: no surrogates) or UCS-4BE (UniversalString) code units as UTF-8.
std::optional<std::string> wide_text(Bytes bytes, std::size_t unit) {
  if (bytes.size() % unit != 0) return std::nullopt;
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); i += unit) {
    char32_t c = 0;
    for (std::size_t k = 0; k < unit; ++k) c = (c << 8) | bytes[i + k];
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return std::nullopt;
    utf8::append(text, c);
  }
  return text;
}

// Text of one attribute value, or none when it cannot be written.
std::optional<std::string> value_text(const DerValue& value) {
  switch (value.identifier()) {
    case tag::kUtf8String:
    case tag::kPrintableString:
    case tag::kIa5String:
    case tag::kNumericString:
    case tag::kVisibleString:
      if (!utf8::is_valid(chars(value.content))) return std::nullopt;
      return std::string(chars(value.content));
    case tag::kBmpString:
      return wide_text(value.content, 2);
    case tag::kUniversalString:
      return wide_text(value.content, 4);
    case tag::kT61String: {  // read as Latin-1
      std::string text;
      for (const std::uint8_t b : value.content) utf8::append(text, b);
      return text;
    }
    default: {  // not a string: its DER in hexadecimal, as RFC 4514 writes such values
      std::string text = "#";  // appended, not "#" + …: GCC 12 warns wrongly (-Wrestrict) on that form
      text += crypto::hex_lower(value.whole);
      return text;
    }
  }
}

// Calls `visit(rdn_index, type, value)` for each attribute in order; false when the name does not
// hold the structure the certificate reader checked, or `visit` says stop.
template <class Visit>
bool each_attribute(Bytes name, Visit&& visit) {
  const auto sequence = read_der_value(name);
  if (!sequence) return false;
  std::size_t index = 0;
  for (DerCursor rdns(sequence->content); !rdns.at_end(); ++index) {
    const auto rdn = rdns.next(tag::kSet);
    if (!rdn) return false;
    for (DerCursor attributes(rdn->content); !attributes.at_end();) {
      const auto attribute = attributes.next(tag::kSequence);
      if (!attribute) return false;
      DerCursor parts(attribute->content);
      const auto type = parts.next(tag::kOid);
      const auto value = type ? parts.next_any() : type;
      if (!value) return false;
      if (!visit(index, *type, *value)) return false;
    }
  }
  return true;
}

}  // namespace

std::string name_text(Bytes name) {
  std::string out;
  std::optional<std::size_t> previous;
  const bool written = each_attribute(name, [&](std::size_t rdn, const DerValue& type, const DerValue& value) {
    const std::optional<std::string> text = value_text(value);
    if (!text) return false;
    if (previous) out += rdn == *previous ? " + " : ", ";
    previous = rdn;
    out += short_name(type);
    out += '=';
    out += *text;
    return true;
  });
  return written ? out : std::string(kInvalidNameText);
}

std::string common_name(Bytes name) {
  std::string found;
  (void)each_attribute(name, [&](std::size_t, const DerValue& type, const DerValue& value) {
    if (!std::ranges::equal(type.content, kCommonName)) return true;
    switch (value.identifier()) {
      case tag::kUtf8String:
      case tag::kNumericString:
      case tag::kPrintableString:
      case tag::kIa5String:
        if (utf8::is_valid(chars(value.content))) found = chars(value.content);
        break;
      default:
        break;
    }
    return false;  // only the first commonName counts
  });
  return found;
}

}  // namespace ondrel::core::x509
