/*
 * Turns the text of an ASN.1 UTCTime or GeneralizedTime into seconds since the epoch.
 * read_asn1_time reads the fields left to right through the small Cursor and checks their ranges
 * only after the whole text is consumed. It then converts the calendar date with days_from_civil
 * and subtracts the zone offset. The DerValue overload only passes the identifier and content on.
 * Malformed text and a time outside kEarliestSecond..kLatestSecond are reported as different
 * problems.
 */
#include "core/x509/validity.hpp"

namespace ondrel::core::x509 {
namespace {

// Days from 1970-01-01 to the given proleptic Gregorian date (H. Hinnant's days_from_civil).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept {
  // Counting years from March puts the leap day at the end of the year, so January and February
  // belong to the previous year. The result is 0 for 1970-01-01 and 10957 for 2000-01-01.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// These tie the header's range constants to this date function at compile time.
static_assert(days_from_civil(-9999, 1, 1) * 86400 == kEarliestSecond);
static_assert(days_from_civil(9999, 12, 31) * 86400 + 86399 == kLatestSecond);

constexpr unsigned days_in_month(std::int64_t y, unsigned m) noexcept {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  // `count` decimal digits as a number, or none.
  std::optional<unsigned> digits(std::size_t count) {
    // pos_ never passes the text size, so this subtraction cannot wrap, and a failed read leaves
    // pos_ unchanged.
    if (text_.size() - pos_ < count) return std::nullopt;
    unsigned value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = text_[pos_ + i];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    pos_ += count;
    return value;
  }
  bool take(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) return ++pos_, true;
    return false;
  }
  bool at_digit() const { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; }
  bool at_end() const { return pos_ == text_.size(); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

TimeReading read_asn1_time(std::uint8_t identifier, std::string_view text) {
  const bool utc_time = identifier == tag::kUtcTime;
  if (!utc_time && identifier != tag::kGeneralizedTime) return {};
  Cursor at(text);
  std::int64_t year = 0;
  if (utc_time) {
    const auto yy = at.digits(2);
    if (!yy) return {};
    // UTCTime's two-digit year pivots at 50: 49 gives 2049 and 50 gives 1950.
    year = *yy >= 50 ? 1900 + *yy : 2000 + *yy;
  } else {
    const auto yyyy = at.digits(4);
    if (!yyyy) return {};
    year = *yyyy;
  }
  const auto month = at.digits(2), day = at.digits(2), hour = at.digits(2), minute = at.digits(2);
  if (!month || !day || !hour || !minute) return {};
  unsigned second = 0;
  if (at.at_digit()) {
    const auto ss = at.digits(2);
    if (!ss) return {};
    second = *ss;
    if (!utc_time && (at.take('.') || at.take(','))) {  // fractions of a second are dropped
      if (!at.at_digit()) return {};
      while (at.at_digit()) (void)at.digits(1);
    }
  }
  std::int64_t offset = 0;
  if (!at.take('Z')) {
    const bool ahead = at.take('+');
    if (!ahead && !at.take('-')) return {};
    const auto off_hours = at.digits(2), off_minutes = at.digits(2);
    if (!off_hours || !off_minutes || *off_hours > 23 || *off_minutes > 59) return {};
    // The offset is subtracted below, so 200101120000+0100 becomes 11:00 UTC.
    offset = (ahead ? 1 : -1) * (static_cast<std::int64_t>(*off_hours) * 3600 + *off_minutes * 60);
  }
  // Ranges are checked only here; for example, a 30th of February fails because days_in_month
  // gives 28 or 29.
  if (!at.at_end() || *month < 1 || *month > 12 || *day < 1 || *day > days_in_month(year, *month) ||
      *hour > 23 || *minute > 59 || second > 59) {
    return {};
  }
  const std::int64_t seconds =
      days_from_civil(year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + second - offset;
  // Only well-formed text reaches this point. 99991231235959-0100 is an hour past
  // 9999-12-31T23:59:59Z, so it is out_of_range rather than malformed.
  if (seconds < kEarliestSecond || seconds > kLatestSecond) return {std::nullopt, TimeProblem::out_of_range};
  return {std::chrono::sys_seconds(std::chrono::seconds(seconds)), {}};
}

TimeReading read_asn1_time(const DerValue& time) {
  return read_asn1_time(time.identifier(),
                        {reinterpret_cast<const char*>(time.content.data()), time.content.size()});
}

}  // namespace ondrel::core::x509
