#include "core/url/bidi.hpp"

#include <algorithm>
#include <array>

#include "core/url/unicode.hpp"

namespace ondrel::core::url::detail {
namespace {

template <std::size_t N>
bool is_one_of(BidiClass c, const std::array<BidiClass, N>& set) {
  return std::ranges::find(set, c) != set.end();
}

using enum BidiClass;

bool label_passes(const std::u32string& label) {
  const BidiClass first = bidi_class(label.front());
  // 1. A label begins with L (left-to-right) or R or AL (right-to-left).
  if (!is_one_of(first, std::array{kL, kR, kAL})) return false;
  const bool rtl = first != kL;
  bool has_en = false, has_an = false;
  BidiClass last = first;  // the last class other than NSM
  for (const char32_t c : label) {
    const BidiClass cls = bidi_class(c);
    // 2. and 5. The classes each direction allows.
    const bool allowed = rtl ? is_one_of(cls, std::array{kR, kAL, kAN, kEN, kES, kCS, kET, kON, kBN, kNSM})
                             : is_one_of(cls, std::array{kL, kEN, kES, kCS, kET, kON, kBN, kNSM});
    if (!allowed) return false;
    has_en |= cls == kEN;
    has_an |= cls == kAN;
    if (cls != kNSM) last = cls;
  }
  // 3. and 6. How a label may end, marks aside; 4. no mix of European and Arabic digits.
  if (rtl) return is_one_of(last, std::array{kR, kAL, kEN, kAN}) && !(has_en && has_an);
  return is_one_of(last, std::array{kL, kEN});
}

}  // namespace

bool passes_bidi_rule(const std::vector<std::u32string>& labels) {
  const bool bidi_domain = std::ranges::any_of(labels, [](const std::u32string& label) {
    return std::ranges::any_of(label, [](char32_t c) {
      const BidiClass cls = bidi_class(c);
      return cls == kR || cls == kAL || cls == kAN;
    });
  });
  if (!bidi_domain) return true;
  return std::ranges::all_of(
      labels, [](const std::u32string& label) { return label.empty() || label_passes(label); });
}

}  // namespace ondrel::core::url::detail
