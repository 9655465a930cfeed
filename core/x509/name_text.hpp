#pragma once
// Names as the agent shows and compares them.

#include <string>
#include <string_view>

#include "core/x509/der_reader.hpp"

namespace ondrel::core::x509 {

/// Written in place of a name that holds a value no text can be made of.
inline constexpr std::string_view kInvalidNameText = "<nome inválido>";

/// The relative distinguished names of `name` (a whole Name as the certificate reader found it) in
/// certificate order joined by ", ", the attributes of one joined by " + ", each "SHORT=value" (an
/// unknown type by its dotted OID, a value that is no string as "#" and its DER in hexadecimal). The
/// text depends only on the attribute types, string types and value bytes, so equal names give
/// equal texts.
[[nodiscard]] std::string name_text(Bytes name);

/// The first commonName when it is a UTF8String, NumericString, PrintableString or IA5String of
/// valid UTF-8; "" otherwise (a later commonName never stands in).
[[nodiscard]] std::string common_name(Bytes name);

}  // namespace ondrel::core::x509
