#pragma once
// The number texts of the JSON reader: how a floating-point value is shown in a fault, and whether a
// literal that does not fit a double is too large or only too small.

#include <string>
#include <string_view>

namespace ondrel::core::json {

/// A finite double in plain decimal notation with its shortest round-trip digits, always with a
/// decimal point ("1.0", "0.00015", "100000000000000000000.0").
[[nodiscard]] std::string format_float(double value);

/// Whether a decimal literal that the float parser found out of range is too large (rather than
/// too small, which reads as zero).
[[nodiscard]] bool literal_overflows(std::string_view literal);

}  // namespace ondrel::core::json
