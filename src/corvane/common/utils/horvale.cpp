// Date and time routines: the clock in milliseconds and in UTC, and two text forms of a date.
#include <chrono>
#include <cmath>

#include "bind/bind.hpp"

namespace corvane {
namespace {

std::int64_t current_milli_time(Self /*cls*/) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const double seconds = std::chrono::duration<double>(since_epoch).count();
  // Rounded as Python's round() does: a tie goes to the even neighbour.
  return static_cast<std::int64_t>(std::nearbyint(seconds * 1000.0));
}

nb::object get_current_datetime(Self /*cls*/) {
  const nb::object datetime = imported("datetime");
  return datetime.attr("datetime")
      .attr("now")(datetime.attr("timezone").attr("utc"))
      .attr("replace")("tzinfo"_a = nb::none());
}

nb::object get_datetime_iso_format(Self cls, Any date) {
  return date.attr("strftime")(cls.attr("date_format"));
}

nb::object get_datetime_db_format(Self /*cls*/, Any date) {
  return date.attr("strftime")("%Y-%m-%d %H:%M:%S.%f");
}

}  // namespace
}  // namespace corvane

CORVANE_MODULE(horvale, m, "Date and time routines.") {
  using namespace corvane;
  m.loads({"datetime"});
  m.define_class("Horvale", "Clock readings and text forms of dates, as class methods.")
      .attribute("date_format", "%Y-%m-%dT%H:%M:%S.%fZ")
      .class_method("current_milli_time", "Milliseconds since the Unix epoch.", current_milli_time)
      .class_method("get_current_datetime", "The current UTC time, without a time zone.",
                    get_current_datetime)
      .class_method("get_datetime_iso_format", "The date in the pattern `date_format`.",
                    get_datetime_iso_format, {"date"})
      .class_method("get_datetime_db_format", "The date as \"%Y-%m-%d %H:%M:%S.%f\".",
                    get_datetime_db_format, {"date"});
}
