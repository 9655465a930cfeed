// Look-ups in the generated Unicode tables: each is a sorted list of code point ranges, and a code
// point no range holds has the property's default value.

#include <algorithm>
#include <iterator>

#include "core/url/unicode.hpp"

namespace ondrel::core::url::detail {
namespace {

struct IdnaRange {
  char32_t first;
  char32_t last;
  IdnaStatus status;
  std::uint32_t offset;  // of the mapping in kIdnaMappingPool
  std::uint8_t length;
};

constexpr char32_t kIdnaMappingPool[] = {
#include "core/url/idna_mapping_pool.inc"
};

// Covers every code point, 0 to 10FFFF.
constexpr IdnaRange kIdnaRanges[] = {
#include "core/url/idna_mapping.inc"
};

template <typename Value>
struct Range {
  char32_t first;
  char32_t last;
  Value value;
};

constexpr Range<std::uint8_t> kCombiningClasses[] = {
#include "core/url/combining_classes.inc"
};

constexpr Range<JoiningType> kJoiningTypes[] = {
#include "core/url/joining_types.inc"
};

constexpr Range<BidiClass> kBidiClasses[] = {
#include "core/url/bidi_classes.inc"
};

struct MarkRange {
  char32_t first;
  char32_t last;
};

constexpr MarkRange kMarks[] = {
#include "core/url/marks.inc"
};

// The range of `table` that holds `c`, or nullptr.
template <typename Entry, std::size_t N>
const Entry* find_range(const Entry (&table)[N], char32_t c) noexcept {
  const Entry* it = std::upper_bound(std::begin(table), std::end(table), c,
                                     [](char32_t v, const Entry& r) { return v < r.first; });
  if (it == std::begin(table)) return nullptr;
  --it;
  return c <= it->last ? it : nullptr;
}

template <typename Value, std::size_t N>
Value lookup(const Range<Value> (&table)[N], char32_t c, Value fallback) noexcept {
  const auto* range = find_range(table, c);
  return range ? range->value : fallback;
}

}  // namespace

IdnaEntry idna_entry(char32_t c) noexcept {
  const IdnaRange* range = find_range(kIdnaRanges, c);
  if (!range) return {IdnaStatus::kDisallowed, {}};  // past 10FFFF
  return {range->status, std::u32string_view(kIdnaMappingPool + range->offset, range->length)};
}

std::uint8_t combining_class(char32_t c) noexcept { return lookup(kCombiningClasses, c, std::uint8_t{0}); }

bool is_mark(char32_t c) noexcept { return find_range(kMarks, c) != nullptr; }

JoiningType joining_type(char32_t c) noexcept { return lookup(kJoiningTypes, c, JoiningType::kU); }

BidiClass bidi_class(char32_t c) noexcept { return lookup(kBidiClasses, c, BidiClass::kL); }

}  // namespace ondrel::core::url::detail
