#pragma once
// Validity times of a certificate as seconds since 1970-01-01T00:00:00Z.

#include <openssl/asn1.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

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
[[nodiscard]] TimeReading read_asn1_time(int asn1_type, std::string_view text);

/// The same for an OpenSSL time object.
[[nodiscard]] TimeReading read_asn1_time(const ASN1_TIME* time);

}  // namespace ondrel::core::x509
