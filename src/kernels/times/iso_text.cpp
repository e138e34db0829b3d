/*
 * Turns counts of time units into ISO 8601 dates, times and durations, or into whole days and
 * microseconds. A count is first multiplied by its step in 128 bits. Years and months then go
 * through calendar arithmetic, while shorter units are split into whole days and the attoseconds
 * left within the day. Days become a civil date and attoseconds a clock time, each by its own
 * helper. The functions share only constants, so calls do not depend on one another.
 */
#include "kernels/times/iso_text.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>

namespace corvane::kernels {
namespace {

// Attoseconds need the width: a signed 64-bit integer holds little more than nine seconds of them.
__extension__ using Wide = __int128;

constexpr Wide kAttosPerSecond = 1'000'000'000'000'000'000;
constexpr Wide kAttosPerDay = kAttosPerSecond * 86'400;
constexpr Wide kAttosPerHour = kAttosPerSecond * 3'600;
constexpr Wide kAttosPerMinute = kAttosPerSecond * 60;

// Codes are matched with their case, which alone tells "M" (months) from "m" (minutes).
constexpr std::array<std::pair<std::string_view, TimeUnit>, 13> kCodes = {{
    {"Y", TimeUnit::years},
    {"M", TimeUnit::months},
    {"W", TimeUnit::weeks},
    {"D", TimeUnit::days},
    {"h", TimeUnit::hours},
    {"m", TimeUnit::minutes},
    {"s", TimeUnit::seconds},
    {"ms", TimeUnit::milliseconds},
    {"us", TimeUnit::microseconds},
    {"ns", TimeUnit::nanoseconds},
    {"ps", TimeUnit::picoseconds},
    {"fs", TimeUnit::femtoseconds},
    {"as", TimeUnit::attoseconds},
}};

/// Attoseconds in one of a unit shorter than a day.
Wide attos_in(TimeUnit unit) {
  switch (unit) {
    case TimeUnit::hours:
      return kAttosPerHour;
    case TimeUnit::minutes:
      return kAttosPerMinute;
    case TimeUnit::seconds:
      return kAttosPerSecond;
    case TimeUnit::milliseconds:
      return kAttosPerSecond / 1'000;
    case TimeUnit::microseconds:
      return kAttosPerSecond / 1'000'000;
    case TimeUnit::nanoseconds:
      return kAttosPerSecond / 1'000'000'000;
    case TimeUnit::picoseconds:
      return 1'000'000;
    case TimeUnit::femtoseconds:
      return 1'000;
    default:
      return 1;
  }
}

/// The parts one after the other. (Adding text to a temporary string, GCC 12 warns of an overlap
/// that cannot happen.)
template <class... Parts>
std::string joined(const Parts&... parts) {
  std::string result;
  (result.append(parts), ...);
  return result;
}

Wide floor_divided(Wide dividend, Wide divisor) {
  // Division in C++ truncates towards zero, so an inexact quotient of mixed signs is one too high:
  // -1 / 24 gives 0, and the floor is -1. Times before 1970 rely on this to fall on the earlier
  // day.
  const Wide quotient = dividend / divisor;
  const bool inexact = quotient * divisor != dividend;
  return inexact && ((dividend < 0) != (divisor < 0)) ? quotient - 1 : quotient;
}

std::string text_of(Wide value) {
  const bool negative = value < 0;
  std::string digits;
  do {
    const auto digit = static_cast<int>(value % 10);
    // Digits come out last first. A negative value gives negative remainders, which are negated
    // one by one; negating the whole value would overflow for the lowest one. The loop runs at
    // least once, so zero gives "0".
    digits.push_back(static_cast<char>('0' + (negative ? -digit : digit)));
    value /= 10;
  } while (value != 0);
  if (negative) digits.push_back('-');
  std::reverse(digits.begin(), digits.end());
  return digits;
}

/// `value` in at least `width` characters, the sign among them, as printf's "%0*d" writes it.
std::string padded(Wide value, std::size_t width) {
  std::string text = text_of(value);
  // Zeros go in behind the sign: -5 in four characters is "-005".
  const std::size_t sign = value < 0 ? 1 : 0;
  if (text.size() < width) text.insert(sign, width - text.size(), '0');
  return text;
}

/// A count of `step` units, in that unit; a step of a week counts days, seven to a week.
Wide total_of(std::int64_t count, std::int64_t step, TimeUnit unit) {
  const Wide per_step = unit == TimeUnit::weeks ? Wide{step} * 7 : Wide{step};
  Wide total = 0;
  // Two 64-bit factors stay within 2^126, so only the seven of a week can push the product out of
  // range.
  if (__builtin_mul_overflow(Wide{count}, per_step, &total)) {
    throw std::invalid_argument(joined("a step of ", text_of(Wide{step}),
                                       " units is too long for a count of ", text_of(Wide{count})));
  }
  return total;
}

/// A time as whole days and the attoseconds within the last of them.
struct DayTime {
  // The days are rounded down and so may be negative, while the attoseconds stay from zero up to,
  // but not including, a full day.
  Wide days = 0;
  Wide attos = 0;
};

DayTime day_time_of(Wide total, TimeUnit unit) {
  if (unit == TimeUnit::weeks || unit == TimeUnit::days) return {.days = total, .attos = 0};
  const Wide per_tick = attos_in(unit);
  const Wide ticks_per_day = kAttosPerDay / per_tick;
  // For -1 second this is day -1, which leaves 86,399 seconds: 23:59:59 on 1969-12-31.
  const Wide days = floor_divided(total, ticks_per_day);
  return {.days = days, .attos = (total - days * ticks_per_day) * per_tick};
}

struct Date {
  Wide year = 0;
  int month = 1;
  int day = 1;
};

/// The civil date of a count of days since 1970-01-01, counted in eras of 400 years, which
/// every Gregorian calendar repeats.
Date date_of(Wide days) {
  constexpr Wide kDaysPerEra = 146'097;
  // Years are counted from March here, so that a leap day is the last day of its year and moves no
  // month. Day 0 becomes 719,468, which is era 4 and day 135,080 within it.
  const Wide shifted = days + 719'468;  // days since 0000-03-01
  const Wide era = floor_divided(shifted, kDaysPerEra);
  const Wide of_era = shifted - era * kDaysPerEra;
  const Wide year_of_era =
      (of_era - of_era / 1'460 + of_era / 36'524 - of_era / (kDaysPerEra - 1)) / 365;
  // The estimate above takes out leap days so that every year counts 365: day 135,080 loses 92 and
  // regains 3, which gives year 369. What remains is the day of the year from 1 March, here 306.
  const Wide of_year = of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // Five months from March on have 153 days, and (153m + 2) / 5 is the number of days before month
  // m: 0, 31, 61, 92. Day 306 gives month 10, January, and day 1.
  const Wide month_from_march = (5 * of_year + 2) / 153;
  const auto day = static_cast<int>(of_year - (153 * month_from_march + 2) / 5 + 1);
  const auto month =
      static_cast<int>(month_from_march < 10 ? month_from_march + 3 : month_from_march - 9);
  // January and February close a year that began in March, so their civil year is one higher: 369
  // + 1600 + 1 = 1970.
  return {.year = year_of_era + era * 400 + (month <= 2 ? 1 : 0), .month = month, .day = day};
}

/// The fraction of a second in digits of `count`, trailing zeros kept.
std::string fraction_digits(Wide attos, int count) {
  Wide scale = 1;
  // Digits beyond the count are cut off, not rounded, so a caller must ask for enough of them.
  for (int digit = count; digit < 18; ++digit) scale *= 10;
  return padded(attos / scale, static_cast<std::size_t>(count));
}

/// The time of day "HH:MM:SS" and the fraction of its second in the fewest of 6, 9, 12, 15 or 18
/// digits that hold it.
std::string clock_text(Wide attos) {
  std::string text = joined(padded(attos / kAttosPerHour, 2), ":",
                            padded(attos % kAttosPerHour / kAttosPerMinute, 2), ":",
                            padded(attos % kAttosPerMinute / kAttosPerSecond, 2));
  const Wide fraction = attos % kAttosPerSecond;
  if (fraction == 0) return text;
  int count = 6;
  // This is the value of the last digit shown, in attoseconds. One nanosecond is 10^9 of them, no
  // multiple of 10^12, so it takes a second round and nine digits. At 18 digits the divisor is 1,
  // which ends the loop.
  Wide unheld = kAttosPerSecond / 1'000'000;
  while (fraction % unheld != 0) {
    count += 3;
    unheld /= 1'000;
  }
  return joined(text, ".", fraction_digits(fraction, count));
}

std::string date_text(const Date& date) {
  // The sign counts towards the four characters of the year, and a year beyond 9999 simply takes
  // more.
  return joined(padded(date.year, 4), "-", padded(date.month, 2), "-", padded(date.day, 2));
}

std::string duration_of(const DayTime& time) {
  const Wide attos = time.attos;
  std::string seconds = text_of(attos % kAttosPerMinute / kAttosPerSecond);
  std::string fraction = fraction_digits(attos % kAttosPerSecond, 18);
  // When all digits are zero, find_last_not_of returns npos and adding 1 wraps to 0, so the whole
  // fraction is erased and no point is written.
  fraction.erase(fraction.find_last_not_of('0') + 1);
  if (!fraction.empty()) seconds = joined(seconds, ".", fraction);
  // Only the days carry a sign: a duration of -1 second reads "P-1DT23H59M59S".
  return joined("P", text_of(time.days), "DT", text_of(attos / kAttosPerHour), "H",
                text_of(attos % kAttosPerHour / kAttosPerMinute), "M", seconds, "S");
}

/// The count of days since 1970-01-01 of a civil date, the inverse of `date_of`.
Wide days_of(Wide year, int month, int day) {
  constexpr Wide kDaysPerEra = 146'097;
  const Wide shifted_year = month <= 2 ? year - 1 : year;  // years from March, as `date_of`
  const Wide era = floor_divided(shifted_year, 400);
  const Wide year_of_era = shifted_year - era * 400;
  // March is 0 and February 11, which matches the year that begins in March.
  const int month_from_march = (month + 9) % 12;
  const Wide of_year = (153 * month_from_march + 2) / 5 + day - 1;
  const Wide of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + of_year;
  return era * kDaysPerEra + of_era - 719'468;
}

/// The days since 1970-01-01 of the first day of the year or month `total` after 1970's.
Wide calendar_days(Wide total, TimeUnit unit) {
  if (unit == TimeUnit::years) return days_of(1970 + total, 1, 1);
  // Rounding down keeps the month within 1 to 12: -1 month is year -1 and month 12, thus December
  // 1969.
  const Wide years = floor_divided(total, 12);
  return days_of(1970 + years, static_cast<int>(total - years * 12) + 1, 1);
}

}  // namespace

std::optional<DaysAndMicroseconds> whole_microseconds(std::int64_t count, std::int64_t step,
                                                      TimeUnit unit) {
  const Wide total = total_of(count, step, unit);
  const bool calendar = unit == TimeUnit::years || unit == TimeUnit::months;
  const DayTime time =
      calendar ? DayTime{.days = calendar_days(total, unit), .attos = 0} : day_time_of(total, unit);
  const Wide per_microsecond = attos_in(TimeUnit::microseconds);
  // Nothing is rounded: 1,500 nanoseconds give no result, 2,000 give 2 microseconds.
  if (time.attos % per_microsecond != 0) return std::nullopt;
  using Limits = std::numeric_limits<std::int64_t>;
  // Checked before the narrowing casts. The microseconds need no check, as they are less than a
  // day's worth.
  if (time.days < Limits::min() || time.days > Limits::max()) return std::nullopt;
  return DaysAndMicroseconds{
      .days = static_cast<std::int64_t>(time.days),
      .microseconds = static_cast<std::int64_t>(time.attos / per_microsecond)};
}

std::optional<TimeUnit> time_unit_of(std::string_view code) {
  const auto* found = std::find_if(kCodes.begin(), kCodes.end(),
                                   [code](const auto& entry) { return entry.first == code; });
  if (found == kCodes.end()) return std::nullopt;
  return found->second;
}

std::string date_time_text(std::int64_t count, std::int64_t step, TimeUnit unit) {
  const Wide total = total_of(count, step, unit);
  if (unit == TimeUnit::years) return joined(date_text({.year = 1970 + total}), "T00:00:00");
  if (unit == TimeUnit::months) {
    // The first of the month is written directly from year and month, with no detour through days.
    const Wide years = floor_divided(total, 12);
    const auto month = static_cast<int>(total - years * 12) + 1;
    return joined(date_text({.year = 1970 + years, .month = month}), "T00:00:00");
  }
  const DayTime time = day_time_of(total, unit);
  return joined(date_text(date_of(time.days)), "T", clock_text(time.attos));
}

std::string date_time_text(std::int64_t count, TimeUnit unit, std::int64_t offset_seconds) {
  // In attoseconds, any 64-bit count of any unit shorter than a week and any offset fit 128 bits.
  const Wide local =
      total_of(count, 1, unit) * attos_in(unit) + Wide{offset_seconds} * kAttosPerSecond;
  // The offset is added before the split, so the date follows the local clock: second 0 at an
  // offset of -3,600 is 1969-12-31T23:00:00-01:00.
  const DayTime time = day_time_of(local, TimeUnit::attoseconds);
  // Widened before it is negated, since the lowest 64-bit value has no positive counterpart in 64
  // bits.
  const Wide east = offset_seconds < 0 ? -Wide{offset_seconds} : Wide{offset_seconds};
  std::string offset = joined(offset_seconds < 0 ? "-" : "+", padded(east / 3'600, 2), ":",
                              padded(east % 3'600 / 60, 2));
  if (east % 60 != 0) offset = joined(offset, ":", padded(east % 60, 2));
  return joined(date_text(date_of(time.days)), "T", clock_text(time.attos), offset);
}

std::string date_text(std::int64_t days) { return date_text(date_of(Wide{days})); }

std::optional<std::string> time_of_day_text(std::int64_t count, TimeUnit unit) {
  const DayTime time = day_time_of(total_of(count, 1, unit), unit);
  // Only counts from midnight up to the end of the day have a time of day: both -1 and 86,400
  // seconds give nothing.
  if (time.days != 0) return std::nullopt;
  return clock_text(time.attos);
}

std::string duration_text(std::int64_t count, std::int64_t step, TimeUnit unit) {
  const Wide total = total_of(count, step, unit);
  // Years and months have no fixed number of days, so they keep their unit and are not carried
  // over: 14 months are "P14M".
  if (unit == TimeUnit::years) return joined("P", text_of(total), "Y");
  if (unit == TimeUnit::months) return joined("P", text_of(total), "M");
  return duration_of(day_time_of(total, unit));
}

std::string duration_text(std::int64_t days, std::int64_t seconds, std::int64_t microseconds) {
  // The parts are summed before they are split again, so they may differ in sign or exceed their
  // usual range: 1 day and -1 second give "P0DT23H59M59S".
  const Wide total = (Wide{days} * 86'400 + seconds) * 1'000'000 + microseconds;
  return duration_of(day_time_of(total, TimeUnit::microseconds));
}

}  // namespace corvane::kernels
