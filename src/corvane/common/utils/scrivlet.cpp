// JSON log records: `MetricLogger` writes one JSON object a line through the host's logging.
//
// A record's keys keep the order in which they were first set, so attributes that reuse a fixed
// key ("appname", "message_details", ...) take its place instead of adding a second one.
#include <array>
#include <cstdlib>
#include <ctime>

#include "bind/bind.hpp"

namespace corvane {
namespace {

constexpr int debug_level = 10;
constexpr int info_level = 20;

/// The local time as the C library's asctime writes it, without its line break. The names are
/// spelled out so that no locale can change them.
std::string asctime_now() {
  static constexpr std::array<const char*, 7> days{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%s %s %2d %02d:%02d:%02d %d", days.at(local.tm_wday),
                months.at(local.tm_mon), local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                local.tm_year + 1900);
  return text.data();
}

/// Never fails: a logger that cannot be had is none, and so is its owner's `logger`.
nb::object get_logger(Self /*self*/, Any logger_name, Any logger_level) {
  nb::object logger = nb::none();
  try_except(
      [&] {
        const nb::object logging = imported("logging");
        logging.attr("basicConfig")("format"_a = "%(message)s", "level"_a = info_level);
        logger = logging.attr("getLogger")(value_or(logger_name, nb::str("__corvane__")));
        logger.attr("setLevel")(logger_level);
      },
      [](Any /*error*/) {});
  return logger;
}

nb::dict get_json_format(Self /*self*/, Any level, Any msg, Any additional_attributes) {
  nb::dict record;
  record["appname"] = "corvane";
  record["loglevel"] = level;
  record["timestamp"] = asctime_now();
  if (!additional_attributes.is_none() && truthy(additional_attributes)) {
    for (const auto& [key, value] : items(additional_attributes)) record[key] = value;
  }
  record["message_details"] = msg;
  return record;
}

void write(Self self, const char* level, const char* method, Any msg, Any attributes) {
  const nb::object record = get_json_format(self, nb::str(level), msg, attributes);
  const nb::object writer = self.attr("logger").attr(method);
  writer(imported("json", "dumps")(record));
}

void init(Self self, Any name) {
  self.attr("logger") = get_logger(self, name, nb::int_(debug_level));
}

void log_debug(Self self, Any msg, Any attributes) {
  write(self, "DEBUG", "debug", msg, attributes);
}
void log_info(Self self, Any msg, Any attributes) { write(self, "INFO", "info", msg, attributes); }
void log_warning(Self self, Any msg, Any attributes) {
  write(self, "WARNING", "warning", msg, attributes);
}
void log_critical(Self self, Any msg, Any attributes) {
  write(self, "CRITICAL", "critical", msg, attributes);
}

void log_error(Self self, Any err_msg, Any attributes) {
  const nb::object record = get_json_format(self, nb::str("ERROR"), err_msg, attributes);
  record["exception"] = imported("traceback", "format_exc")();
  const nb::object writer = self.attr("logger").attr("error");
  writer(imported("json", "dumps")(record));
}

/// Read at every call, so that switching verbose logging on takes effect at once.
void log_verbose(Self self, Any msg, Any attributes) {
  const char* verbose = std::getenv("VERBOSE_LOGGING");
  if (verbose != nullptr && *verbose != '\0') write(self, "VERBOSE", "info", msg, attributes);
}

}  // namespace
}  // namespace corvane

CORVANE_MODULE(scrivlet, m, "JSON log records of the monitoring modules.") {
  using namespace corvane;
  const Parameter attributes{"additional_attributes", nb::none()};
  m.define_class("MetricLogger", "Writes one JSON log record a line through the host's logging.")
      .method("__init__", "Obtains the host logger of `name`, or of \"__corvane__\" for none.",
              init, {"name"})
      .method("get_logger", "The host logger of the name, at the given threshold.", get_logger,
              {{"loggerName", nb::none()}, {"logger_level", debug_level}})
      .method("get_json_format", "A new log record for the level, message and attributes.",
              get_json_format, {"level", "msg", attributes})
      .method("log_debug", "Writes a DEBUG record.", log_debug, {"msg", attributes})
      .method("log_info", "Writes an INFO record.", log_info, {"msg", attributes})
      .method("log_warning", "Writes a WARNING record.", log_warning, {"msg", attributes})
      .method("log_error", "Writes an ERROR record holding the exception being handled.", log_error,
              {"err_msg", attributes})
      .method("log_critical", "Writes a CRITICAL record.", log_critical, {"msg", attributes})
      .method("log_verbose", "Writes a VERBOSE record while VERBOSE_LOGGING is set.", log_verbose,
              {"msg", attributes});
}
