#pragma once
// The Bidi rule of international domain names (RFC 5893 section 2), which UTS #46 applies when
// CheckBidi is set: it keeps a domain mixing right-to-left and left-to-right labels from being
// displayed in an order that reads as another domain.

#include <string>
#include <vector>

namespace ondrel::core::url::detail {

/// True when no label holds right-to-left text (Bidi_Class R, AL or AN), or when every non-empty
/// label satisfies the six conditions of RFC 5893 section 2.
[[nodiscard]] bool passes_bidi_rule(const std::vector<std::u32string>& labels);

}  // namespace ondrel::core::url::detail
