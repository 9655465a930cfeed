#pragma once
// The Unicode data the host mapping needs: the UTS #46 mapping table, the properties that its
// validity criteria read (General_Category Mark, Canonical_Combining_Class, Joining_Type,
// Bidi_Class) and Normalization Form C. The tables are generated at build time from the Unicode
// Character Database and IdnaMappingTable.txt (scripts/gen_unicode_tables.py), so that every
// code point of one Unicode version is known, not only those of a library's older one.

#include <cstdint>
#include <string>
#include <string_view>

namespace ondrel::core::url::detail {

/// A code point's status in the IDNA Mapping Table
/// (https://www.unicode.org/reports/tr46/#IDNA_Mapping_Table).
enum class IdnaStatus : std::uint8_t { kValid, kMapped, kIgnored, kDeviation, kDisallowed };

struct IdnaEntry {
  IdnaStatus status;
  std::u32string_view mapping;  // what a mapped code point is replaced by; empty otherwise
};

[[nodiscard]] IdnaEntry idna_entry(char32_t c) noexcept;

/// Canonical_Combining_Class; 9 is Virama.
[[nodiscard]] std::uint8_t combining_class(char32_t c) noexcept;

/// General_Category Mark (Mn, Mc, Me): a label may not begin with one.
[[nodiscard]] bool is_mark(char32_t c) noexcept;

/// Joining_Type, which the CONTEXTJ rule of a zero width non-joiner reads (RFC 5892 appendix A.1).
enum class JoiningType : std::uint8_t { kU, kC, kD, kL, kR, kT };
[[nodiscard]] JoiningType joining_type(char32_t c) noexcept;

/// Bidi_Class, which the Bidi rule of RFC 5893 reads.
enum class BidiClass : std::uint8_t {
  kL,
  kR,
  kAL,
  kEN,
  kES,
  kET,
  kAN,
  kCS,
  kNSM,
  kBN,
  kB,
  kS,
  kWS,
  kON,
  kLRE,
  kLRO,
  kRLE,
  kRLO,
  kPDF,
  kLRI,
  kRLI,
  kFSI,
  kPDI,
};
[[nodiscard]] BidiClass bidi_class(char32_t c) noexcept;

/// Normalization Form C (UAX #15) of `text`.
[[nodiscard]] std::u32string to_nfc(std::u32string_view text);

}  // namespace ondrel::core::url::detail
