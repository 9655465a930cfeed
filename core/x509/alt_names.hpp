#pragma once
// The ICP-Brasil identity fields carried as otherName entries of the subject alternative name.

#include "core/x509/der_reader.hpp"
#include "core/x509/x509.hpp"

namespace ondrel::core::x509 {

/// Fills `cpf`, `cnpj`, `cpf_responsavel`, `nome_responsavel` and `other_names` of `info` from the
/// value of the certificate's one subject alternative name extension; leaves them empty when that
/// value does not decode.
void read_alt_names(Bytes extension_value, CertificateInfo& info);

/// The text of an otherName value (the bytes after its type OID): the content of the one DER value
/// they hold, or of the value inside it when that one is constructed (an explicit tag), else the raw
/// bytes; read as UTF-8 with invalid sequences replaced and trailing NULs removed.
[[nodiscard]] std::string other_name_text(Bytes value);

}  // namespace ondrel::core::x509
