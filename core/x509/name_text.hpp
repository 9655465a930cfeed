#pragma once
// Names as the agent shows and compares them.

#include <openssl/x509.h>

#include <string>

namespace ondrel::core::x509 {

/// Written in place of a name that holds a value no text can be made of.
inline constexpr std::string_view kInvalidNameText = "<nome inválido>";

/// The relative distinguished names in certificate order joined by ", ", the attributes of one
/// joined by " + ", each "SHORT=value" (an unknown type by its dotted OID). The text depends only on
/// the attribute types, string types and value bytes, so equal names give equal texts.
[[nodiscard]] std::string name_text(const X509_NAME* name);

/// The first commonName when it is a UTF8String, NumericString, PrintableString or IA5String of
/// valid UTF-8; "" otherwise (a later commonName never stands in).
[[nodiscard]] std::string common_name(const X509_NAME* name);

/// Structural equality: the same encoded bytes (hence the same names, attributes, string types and
/// values, in the same order).
[[nodiscard]] bool same_name(const X509_NAME* a, const X509_NAME* b);

/// Dotted text of an OID ("2.16.76.1.3.1").
[[nodiscard]] std::string dotted_oid(const ASN1_OBJECT* oid);

}  // namespace ondrel::core::x509
