// Date-times and durations of every unit as ISO 8601 text.
//
// A count of a unit is split into whole days and the time within the day in attoseconds, the
// finest unit there is, so that every unit takes one road; the arithmetic is done in 128 bits,
// which hold any 64-bit count of any unit, its step included, as days and attoseconds. The texts
// are those pandas gives the units it holds: a date-time reads "1970-01-01T00:00:00" with the
// fraction of a second in six digits or, as far as it needs, in further groups of three; a
// duration reads "P-1DT23H59M59.5S", whole days taken toward minus infinity and the rest positive,
// the fraction without trailing zeros. So a text says the value exactly, and one of a unit that
// pandas holds is pandas' own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::kernels {

enum class TimeUnit {
  years,
  months,
  weeks,
  days,
  hours,
  minutes,
  seconds,
  milliseconds,
  microseconds,
  nanoseconds,
  picoseconds,
  femtoseconds,
  attoseconds
};

/// The unit of NumPy's code ("Y", "M", "W", "D", "h", "m", "s", "ms", "us", "ns", "ps", "fs",
/// "as"); none for every other code, NumPy's generic unit among them.
[[nodiscard]] std::optional<TimeUnit> time_unit_of(std::string_view code);

/// The instant `count` × `step` units after 1970-01-01T00:00:00, in the proleptic Gregorian
/// calendar. Years of more than four digits are written whole, and those before year 0 with
/// their sign, as NumPy writes and reads them.
[[nodiscard]] std::string date_time_text(std::int64_t count, std::int64_t step, TimeUnit unit);

/// The wall-clock date-time `offset_seconds` east of UTC at the instant `count` units (shorter than
/// a day) after
/// 1970-01-01T00:00:00 UTC, followed by that offset as Python writes an aware date-time's:
/// "2024-01-02T04:04:05+01:00", "…-08:00", "…+00:09:21" for an offset of whole seconds.
[[nodiscard]] std::string date_time_text(std::int64_t count, TimeUnit unit,
                                         std::int64_t offset_seconds);

/// The date `days` after 1970-01-01, the date that `date_time_text` writes: "5881580-07-11".
[[nodiscard]] std::string date_text(std::int64_t days);

/// The time of day `count` units after midnight as `date_time_text` writes the time of its instant:
/// "00:00:00.000001500"; none for a count that is no time within one day.
[[nodiscard]] std::optional<std::string> time_of_day_text(std::int64_t count, TimeUnit unit);

/// A duration of `count` × `step` units. Years and months, whose length in days the calendar
/// decides, read "P3Y" and "P-14M".
[[nodiscard]] std::string duration_text(std::int64_t count, std::int64_t step, TimeUnit unit);

/// A time as whole days and the microseconds within the last of them, the parts in which Python's
/// date-times and durations hold one.
struct DaysAndMicroseconds {
  std::int64_t days = 0;
  std::int64_t microseconds = 0;
};

/// `count` × `step` units (an instant after 1970-01-01T00:00:00, or a duration) in those parts;
/// none where that is no whole number of microseconds, or the days exceed 64 bits. Years and
/// months are read as instants, the first day of theirs: as durations their length in days is
/// the calendar's to decide.
[[nodiscard]] std::optional<DaysAndMicroseconds> whole_microseconds(std::int64_t count,
                                                                    std::int64_t step,
                                                                    TimeUnit unit);

/// A duration of days, seconds and microseconds, as Python's `timedelta` holds it.
[[nodiscard]] std::string duration_text(std::int64_t days, std::int64_t seconds,
                                        std::int64_t microseconds);

}  // namespace corvane::kernels
