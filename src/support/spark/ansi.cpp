/*
 * Compares the setting's lowercased text with "false", so "FALSE" also counts as off.
 */
#include "support/spark/ansi.hpp"

namespace corvane {

bool ansi_mode(Any df) {
  const nb::object setting =
      df.attr("sparkSession").attr("conf").attr("get")("spark.sql.ansi.enabled");
  return !equals(setting.attr("lower")(), nb::str("false"));
}

}  // namespace corvane
