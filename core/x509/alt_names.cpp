/*
 * Reads otherName entries from the DER value of a subject alternative name extension and stores
 * their texts in a CertificateInfo. other_names_of checks the GeneralNames sequence and collects
 * OID and value pairs, other_name_text unwraps each value to text, and keep files the text under a
 * key chosen by OID. Any structural error drops every entry, leaving info unchanged.
 */
#include "core/x509/alt_names.hpp"

#include <optional>
#include <string_view>
#include <vector>

#include "core/base/utf8.hpp"

namespace ondrel::core::x509 {
namespace {

constexpr std::uint8_t kContextSpecific = 0x80;
constexpr std::uint8_t kUniversal = 0x00;

struct OtherName {
  std::string oid;
  Bytes value;
};

// Issuers encode the otherName value both inside its [0] EXPLICIT tag and bare: both are read.
std::optional<std::vector<OtherName>> other_names_of(Bytes extension_value) {
  Bytes trailing;
  // The whole extension value must be exactly one universal, constructed SEQUENCE (tag 16), with
  // no bytes after it.
  const auto sequence = read_der_value(extension_value, &trailing);
  if (!sequence || !trailing.empty() || sequence->tag_class != kUniversal || !sequence->constructed ||
      sequence->tag_number != 16) {
    return std::nullopt;
  }
  std::vector<OtherName> found;
  for (Bytes rest = sequence->content; !rest.empty();) {
    const auto general_name = read_der_value(rest, &rest);
    // Only context-specific tags 0 to 8 are accepted; other choices are skipped, but any other tag
    // rejects the whole list.
    if (!general_name || general_name->tag_class != kContextSpecific || general_name->tag_number > 8) {
      return std::nullopt;
    }
    if (general_name->tag_number != 0) continue;
    if (!general_name->constructed) return std::nullopt;
    Bytes value;
    // The bytes after the OID are kept as the value, whether or not they carry the explicit tag.
    const auto oid_value = read_der_value(general_name->content, &value);
    if (!oid_value || oid_value->tag_class != kUniversal || oid_value->constructed ||
        oid_value->tag_number != 6) {
      return std::nullopt;
    }
    if (!is_valid_oid(oid_value->content)) return std::nullopt;
    found.push_back({dotted_oid(oid_value->content), value});
  }
  return found;
}

bool is_char_boundary(std::string_view text, std::size_t pos) {
  return pos == text.size() || (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80);
}

// Bytes [from, to) of `text`, when it is long enough and both ends fall between characters.
std::optional<std::string> cut(std::string_view text, std::size_t from, std::size_t to) {
  // Both ends must start a character, so a slice never splits a UTF-8 sequence. For a 19-byte
  // text, cut(8, 19) returns bytes 8 to 18.
  if (text.size() < to || !is_char_boundary(text, from) || !is_char_boundary(text, to)) return std::nullopt;
  return std::string(text.substr(from, to - from));
}

// Each key is assigned rather than added, so a repeated OID keeps the text of its last entry.
void keep(CertificateInfo& info, const std::string& oid, const std::string& text) {
  auto set_cut = [&](std::size_t from, std::size_t to, const char* key, std::optional<std::string>& field) {
    if (auto piece = cut(text, from, to)) {
      info.other_names[key] = *piece;
      field = std::move(piece);
    }
  };
  if (oid == "2.16.76.1.3.1") {
    info.other_names["pf"] = text;
    set_cut(8, 19, "cpf", info.cpf);
  } else if (oid == "2.16.76.1.3.2") {
    info.other_names["nome_responsavel"] = text;
    info.nome_responsavel = text;
  } else if (oid == "2.16.76.1.3.3") {
    // This OID gets no entry of its own, only "cnpj" when the cut succeeds.
    set_cut(0, 14, "cnpj", info.cnpj);
  } else if (oid == "2.16.76.1.3.4") {
    info.other_names["responsavel"] = text;
    set_cut(8, 19, "cpf_responsavel", info.cpf_responsavel);
  } else if (oid == "2.16.76.1.3.5") {
    info.other_names["titulo_eleitor"] = text;
  } else if (oid == "2.16.76.1.3.6") {
    info.other_names["cei"] = text;
  } else {
    info.other_names["othername_" + oid] = text;
  }
}

}  // namespace

std::string other_name_text(Bytes value) {
  // When the bytes do not decode as one DER value, they are used raw.
  Bytes chosen = value;
  if (const auto outer = read_der_value(value)) {
    chosen = outer->content;
    if (outer->constructed) {
      if (const auto inner = read_der_value(outer->content)) chosen = inner->content;
    }
  }
  std::string text = utf8::to_valid({reinterpret_cast<const char*>(chosen.data()), chosen.size()});
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

void read_alt_names(Bytes extension_value, CertificateInfo& info) {
  const auto entries = other_names_of(extension_value);
  if (!entries) return;
  for (const OtherName& entry : *entries) keep(info, entry.oid, other_name_text(entry.value));
}

}  // namespace ondrel::core::x509
