#pragma once
// Validity times of a certificate as seconds since 1970-01-01T00:00:00Z.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/x509/der_reader.hpp"

namespace ondrel::core::x509 {

/// Earliest and latest instants the agent holds: -9999-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
inline constexpr std::int64_t kEarliestSecond = -377705116800;
inline constexpr std::int64_t kLatestSecond = 253402300799;

enum class TimeProblem { malformed, out_of_range };

struct TimeReading {
  std::optional<std::chrono::sys_seconds> time;
  TimeProblem problem = TimeProblem::malformed;  // meaningful only without `time`
};

/// Reads an ASN.1 UTCTime ("YYMMDDhhmm[ss]" and "Z" or "+hhmm"/"-hhmm"; years 50–99 are 19xx) or
/// GeneralizedTime ("YYYYMMDDhhmm[ss[.f…]]" and the same zone forms), applying the zone offset.
/// `identifier` is the value's first identifier octet (tag::kUtcTime or tag::kGeneralizedTime).
[[nodiscard]] TimeReading read_asn1_time(std::uint8_t identifier, std::string_view text);

/// The same for a DER value.
[[nodiscard]] TimeReading read_asn1_time(const DerValue& time);

}  // namespace ondrel::core::x509
