// The certificate reader on hostile DER: parse_certificate must answer with fields that keep their
// promises or with invalid_certificate, and build_chain must end with a chain taken from its pool.
// Input: a certificate, then optionally pool entries, each piece separated by "||POOL||".

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "core/base/utf8.hpp"
#include "core/x509/x509.hpp"

namespace {

using ondrel::core::DerBytes;

constexpr std::string_view kSeparator = "||POOL||";

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
  std::abort();
}

bool is_lower_hex(std::string_view s) {
  return std::ranges::all_of(s, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void check_parse(std::span<const std::uint8_t> der) {
  const auto info = ondrel::core::parse_certificate(der);
  if (!info) {
    if (info.error().code() != "invalid_certificate") fail("error other than invalid_certificate");
    return;
  }
  using ondrel::core::utf8::is_valid;
  for (const std::string* text :
       {&info->subject_dn, &info->issuer_dn, &info->subject_cn, &info->issuer_cn, &info->display_name}) {
    if (!is_valid(*text)) fail("name text not UTF-8");
  }
  if (info->subject_cn.find(info->display_name) == std::string::npos) fail("display name not from the CN");
  if (info->fingerprint.size() != 64 || !is_lower_hex(info->fingerprint)) fail("fingerprint form");
  if (info->serial.empty() || !is_lower_hex(info->serial) ||
      (info->serial.size() > 1 && info->serial[0] == '0')) {
    fail("serial form");
  }
  if (info->cpf && info->cpf->size() != 11) fail("CPF length");
  if (info->cnpj && info->cnpj->size() != 14) fail("CNPJ length");
  if (info->cpf_responsavel && info->cpf_responsavel->size() != 11) fail("responsible CPF length");
  for (const auto& [key, value] : info->other_names) {
    if (!is_valid(value)) fail("otherName text not UTF-8");
    // Whole values lose their trailing NULs; a cut out of the middle may still end in one.
    const bool cut = key == "cpf" || key == "cnpj" || key == "cpf_responsavel";
    if (!cut && !value.empty() && value.back() == '\0') fail("trailing NUL kept");
  }
  if (info->cnpj && !is_valid(ondrel::core::format_cnpj(*info->cnpj))) fail("format_cnpj not UTF-8");
  if (info->cpf && !is_valid(ondrel::core::mask_cpf(*info->cpf))) fail("mask_cpf not UTF-8");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<DerBytes> pieces;
  for (std::size_t start = 0;;) {
    const std::size_t end = input.find(kSeparator, start);
    const std::string_view piece = input.substr(start, end == std::string_view::npos ? end : end - start);
    pieces.emplace_back(piece.begin(), piece.end());
    if (end == std::string_view::npos) break;
    start = end + kSeparator.size();
  }
  for (const DerBytes& piece : pieces) check_parse(piece);

  const std::span<const DerBytes> pool = std::span(pieces).subspan(1);
  const std::vector<DerBytes> chain = ondrel::core::build_chain(pieces[0], pool);
  if (chain.size() > pool.size()) fail("chain longer than the pool");
  // Every link is a pool entry, and no entry is used more often than the pool holds it.
  for (const DerBytes& link : chain) {
    if (std::ranges::count(chain, link) > std::ranges::count(pool, link)) fail("pool entry used twice");
  }
  const auto pems = ondrel::core::chain_pem(chain);
  if (pems.size() != chain.size()) fail("one PEM per chain entry");
  return 0;
}
