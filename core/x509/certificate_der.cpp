/*
 * Checks the DER framing of an X.509 certificate field by field and keeps the pieces that other
 * readers need. read_certificate_der walks the outer SEQUENCE and the TBSCertificate with
 * DerCursor in the fixed field order, using the helpers below for algorithms, names, times, bit
 * strings and extensions. The first error stops the walk and is returned unchanged. Every Bytes it
 * stores is a subspan of the input, so the buffer passed in must outlive the CertificateDer.
 * single_extension later rescans the stored extension list without checking its framing again.
 */
#include "core/x509/certificate_der.hpp"

#include <algorithm>

namespace ondrel::core::x509 {
namespace {

using Problem = std::unexpected<DerProblem>;

// Binds the value of a reading or returns its problem.
#define ONDREL_DER_TRY(name, expression)                        \
  auto name = (expression);                                     \
  if (!name) return Problem(name.error())

// Identifier octets of the optional tagged fields: the first is used for the version, the next two
// for the unique identifiers and the last for the extensions, each tested with next_is so that an
// absent field is skipped.
constexpr std::uint8_t kExplicit0 = 0xA0, kImplicit1 = 0x81, kImplicit2 = 0x82, kExplicit3 = 0xA3;

std::expected<void, DerProblem> check_oid(const DerValue& oid) {
  if (!is_valid_oid(oid.content)) return Problem("invalid object encoding");
  return {};
}

// AlgorithmIdentifier: an OID and at most one parameter value.
std::expected<void, DerProblem> check_algorithm(DerCursor& fields) {
  ONDREL_DER_TRY(algorithm, fields.next(tag::kSequence));
  DerCursor inside(algorithm->content);
  ONDREL_DER_TRY(oid, inside.next(tag::kOid));
  ONDREL_DER_TRY(valid, check_oid(*oid));
  // Parameters may be absent or any single value of any type; only their framing is checked, and a
  // second value makes end() fail.
  if (!inside.at_end()) {
    ONDREL_DER_TRY(parameters, inside.next_any());
  }
  return inside.end();
}

// Name: SEQUENCE OF SET OF SEQUENCE { type OID, value ANY }. The values are read later, each on
// its own: a value no text can be made of spoils the name's text, not the certificate.
std::expected<Bytes, DerProblem> read_name(DerCursor& fields) {
  ONDREL_DER_TRY(name, fields.next(tag::kSequence));
  // A Name with no RDN passes, and so does an RDN whose SET is empty: each loop ends as soon as
  // its cursor is exhausted.
  for (DerCursor rdns(name->content); !rdns.at_end();) {
    ONDREL_DER_TRY(rdn, rdns.next(tag::kSet));
    for (DerCursor attributes(rdn->content); !attributes.at_end();) {
      ONDREL_DER_TRY(attribute, attributes.next(tag::kSequence));
      DerCursor parts(attribute->content);
      ONDREL_DER_TRY(type, parts.next(tag::kOid));
      ONDREL_DER_TRY(valid, check_oid(*type));
      ONDREL_DER_TRY(value, parts.next_any());
      ONDREL_DER_TRY(ended, parts.end());
    }
  }
  // The whole encoding, header included, is kept so that name_text can read it again as one DER
  // value.
  return name->whole;
}

std::expected<DerValue, DerProblem> read_time(DerCursor& fields) {
  ONDREL_DER_TRY(time, fields.next_any());
  if (time->identifier() != tag::kUtcTime && time->identifier() != tag::kGeneralizedTime) {
    return Problem("mstring wrong tag");  // Time is a CHOICE of the two string types
  }
  return *time;
}

std::expected<Bytes, DerProblem> read_extensions(DerCursor& fields) {
  // With no [3] field the result is empty Bytes; a [3] holding an empty SEQUENCE also gives empty
  // Bytes, so callers cannot tell the two apart.
  if (!fields.next_is(kExplicit3)) return Bytes{};
  ONDREL_DER_TRY(wrapper, fields.next(kExplicit3));
  DerCursor inside(wrapper->content);
  ONDREL_DER_TRY(list, inside.next(tag::kSequence));
  ONDREL_DER_TRY(ended, inside.end());
  for (DerCursor extensions(list->content); !extensions.at_end();) {
    ONDREL_DER_TRY(extension, extensions.next(tag::kSequence));
    DerCursor parts(extension->content);
    ONDREL_DER_TRY(oid, parts.next(tag::kOid));
    ONDREL_DER_TRY(valid, check_oid(*oid));
    if (parts.next_is(tag::kBoolean)) {
      ONDREL_DER_TRY(critical, parts.next(tag::kBoolean));
      // Only the length of the critical flag is checked; any non-zero octet is accepted.
      if (critical->content.size() != 1) return Problem("boolean is wrong length");
    }
    ONDREL_DER_TRY(value, parts.next(tag::kOctetString));
    ONDREL_DER_TRY(extension_ended, parts.end());
  }
  // The content is kept rather than the whole SEQUENCE, so single_extension can walk the entries
  // with a cursor directly.
  return list->content;
}

std::expected<void, DerProblem> check_bit_string(DerCursor& fields, std::uint8_t identifier) {
  ONDREL_DER_TRY(bits, fields.next(identifier));
  if (!read_bit_string(bits->content)) return Problem("invalid bit string");
  return {};
}

}  // namespace

std::expected<CertificateDer, DerProblem> read_certificate_der(Bytes der) noexcept {
  CertificateDer cert;
  ONDREL_DER_TRY(outer, read_der(der));
  if (outer->identifier() != tag::kSequence) return Problem("wrong tag");
  DerCursor certificate(outer->content);
  ONDREL_DER_TRY(tbs, certificate.next(tag::kSequence));
  DerCursor fields(tbs->content);

  if (fields.next_is(kExplicit0)) {
    ONDREL_DER_TRY(version, fields.next(kExplicit0));
    DerCursor inside(version->content);
    ONDREL_DER_TRY(number, inside.next(tag::kInteger));
    if (number->content.empty()) return Problem("illegal zero content");
    ONDREL_DER_TRY(ended, inside.end());
  }
  ONDREL_DER_TRY(serial, fields.next(tag::kInteger));
  // Only an empty serial is refused: a superfluous leading zero octet, which DER forbids, still
  // names the same number, and tokens hold such certificates.
  if (serial->content.empty()) return Problem("illegal zero content");
  cert.serial = serial->content;
  ONDREL_DER_TRY(signature, check_algorithm(fields));
  ONDREL_DER_TRY(issuer, read_name(fields));
  cert.issuer = *issuer;
  ONDREL_DER_TRY(validity, fields.next(tag::kSequence));
  DerCursor times(validity->content);
  ONDREL_DER_TRY(not_before, read_time(times));
  ONDREL_DER_TRY(not_after, read_time(times));
  ONDREL_DER_TRY(times_ended, times.end());
  cert.not_before = *not_before;
  cert.not_after = *not_after;
  ONDREL_DER_TRY(subject, read_name(fields));
  cert.subject = *subject;
  ONDREL_DER_TRY(key_info, fields.next(tag::kSequence));
  DerCursor key_parts(key_info->content);
  ONDREL_DER_TRY(key_algorithm, check_algorithm(key_parts));
  ONDREL_DER_TRY(key_bits, check_bit_string(key_parts, tag::kBitString));
  ONDREL_DER_TRY(key_ended, key_parts.end());
  cert.public_key_info = key_info->whole;
  // The unique identifiers are tried as [1] then [2]. If [2] comes first, [1] is left unread,
  // read_extensions finds no [3], and fields.end() fails.
  for (const std::uint8_t unique_id : {kImplicit1, kImplicit2}) {
    if (fields.next_is(unique_id)) {
      ONDREL_DER_TRY(id, check_bit_string(fields, unique_id));
    }
  }
  ONDREL_DER_TRY(extensions, read_extensions(fields));
  cert.extensions = *extensions;
  ONDREL_DER_TRY(tbs_ended, fields.end());

  // Only the framing of signatureAlgorithm and signatureValue is checked here; nothing is
  // verified.
  ONDREL_DER_TRY(signature_algorithm, check_algorithm(certificate));
  ONDREL_DER_TRY(signature_value, check_bit_string(certificate, tag::kBitString));
  ONDREL_DER_TRY(ended, certificate.end());
  return cert;
}

#undef ONDREL_DER_TRY

std::optional<Bytes> single_extension(const CertificateDer& cert, Bytes oid) noexcept {
  std::optional<Bytes> found;
  for (DerCursor extensions(cert.extensions); !extensions.at_end();) {
    const auto extension = extensions.next_any();  // framing checked when the certificate was read
    if (!extension) return std::nullopt;
    DerCursor parts(extension->content);
    const auto id = parts.next_any();
    // An entry whose OID fails to read or does not match is skipped. The comparison uses the OID's
    // content octets, so oid must be a body such as kKeyUsage, not a full encoding.
    if (!id || !std::ranges::equal(id->content, oid)) continue;
    if (found) return std::nullopt;  // two of them: neither is trusted
    // The optional critical flag is stepped over unchecked. The next value is taken as extnValue,
    // and its content (the bytes inside the OCTET STRING) is what gets returned.
    if (parts.next_is(tag::kBoolean)) (void)parts.next_any();
    const auto value = parts.next_any();
    if (!value) return std::nullopt;
    // The loop keeps going after a match so that a later duplicate is still found.
    found = value->content;
  }
  return found;
}

}  // namespace ondrel::core::x509
