// Normalization Form C as UAX #15 defines it: canonical decomposition, canonical ordering of
// combining marks, then canonical composition of each mark with the last starter it is not
// blocked from. Hangul syllables decompose and compose by arithmetic (Unicode chapter 3.12).
// https://www.unicode.org/reports/tr15/

#include <algorithm>
#include <iterator>
#include <optional>
#include <tuple>

#include "core/url/unicode.hpp"

namespace ondrel::core::url::detail {
namespace {

struct Decomposition {
  char32_t code_point;
  char32_t first;
  char32_t second;  // 0: a singleton
};

constexpr Decomposition kDecompositions[] = {
#include "core/url/decompositions.inc"
};

struct Composition {
  char32_t first;
  char32_t second;
  char32_t composite;
};

// Primary composites only: the full composition exclusions are left out.
constexpr Composition kCompositions[] = {
#include "core/url/compositions.inc"
};

constexpr char32_t kSBase = 0xAC00, kLBase = 0x1100, kVBase = 0x1161, kTBase = 0x11A7;
constexpr char32_t kLCount = 19, kVCount = 21, kTCount = 28;
constexpr char32_t kNCount = kVCount * kTCount, kSCount = kLCount * kNCount;

void decompose(char32_t c, std::u32string& out) {
  if (c >= kSBase && c < kSBase + kSCount) {
    const char32_t index = c - kSBase;
    out.push_back(kLBase + index / kNCount);
    out.push_back(kVBase + index % kNCount / kTCount);
    if (index % kTCount != 0) out.push_back(kTBase + index % kTCount);
    return;
  }
  const auto* it = std::ranges::lower_bound(kDecompositions, c, {}, &Decomposition::code_point);
  if (it == std::end(kDecompositions) || it->code_point != c) {
    out.push_back(c);
    return;
  }
  decompose(it->first, out);
  if (it->second != 0) decompose(it->second, out);
}

std::optional<char32_t> compose(char32_t starter, char32_t c) {
  if (starter >= kLBase && starter < kLBase + kLCount && c >= kVBase && c < kVBase + kVCount) {
    return kSBase + ((starter - kLBase) * kVCount + (c - kVBase)) * kTCount;
  }
  if (starter >= kSBase && starter < kSBase + kSCount && (starter - kSBase) % kTCount == 0 && c > kTBase &&
      c < kTBase + kTCount) {
    return starter + (c - kTBase);
  }
  const auto* it =
      std::ranges::lower_bound(kCompositions, std::tuple(starter, c), {},
                               [](const Composition& e) { return std::tuple(e.first, e.second); });
  if (it == std::end(kCompositions) || it->first != starter || it->second != c) return std::nullopt;
  return it->composite;
}

}  // namespace

std::u32string to_nfc(std::u32string_view text) {
  std::u32string decomposed;
  for (const char32_t c : text) decompose(c, decomposed);
  // Canonical ordering: a stable sort of each run of marks by combining class.
  for (std::size_t i = 1; i < decomposed.size(); ++i) {
    const std::uint8_t cls = combining_class(decomposed[i]);
    if (cls == 0) continue;
    for (std::size_t j = i; j > 0 && combining_class(decomposed[j - 1]) > cls; --j) {
      std::swap(decomposed[j - 1], decomposed[j]);
    }
  }
  std::u32string out;
  std::size_t starter = std::u32string::npos;  // where the last starter sits in `out`
  std::uint8_t last_class = 0;                 // of the last code point kept after it
  for (const char32_t c : decomposed) {
    const std::uint8_t cls = combining_class(c);
    // Blocked when something lies between with class 0 or at least c's.
    const bool adjacent = starter != std::u32string::npos && starter + 1 == out.size();
    if (starter != std::u32string::npos && (adjacent || (last_class != 0 && last_class < cls))) {
      if (const auto composite = compose(out[starter], c)) {
        out[starter] = *composite;
        continue;
      }
    }
    if (cls == 0) starter = out.size();
    last_class = cls;
    out.push_back(c);
  }
  return out;
}

}  // namespace ondrel::core::url::detail
