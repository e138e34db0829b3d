#include "support/spark/text_readings.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>

#include "support/spark/ansi.hpp"
#include "support/spark/comparison.hpp"

namespace corvane {
namespace {

/// A text of ASCII digits alone, a minus before them at most and fewer than 19 of them, read as
/// Spark's cast to the whole-number `type` reads it: the number, or none (Spark's null) where the
/// type does not hold it. No reading for any other text or type, which only Spark's cast knows.
/// The groups of binarised attributes are such texts, and reading them takes no Spark job.
std::optional<nb::object> plain_whole_number(Any text, Any type) {
  const std::optional<WholeType> whole = whole_type(type);
  if (!whole || PyUnicode_IS_ASCII(text.ptr()) == 0) return std::nullopt;
  const std::string digits = to_utf8(text);
  const std::size_t start = digits.starts_with('-') ? 1 : 0;
  const bool plain = digits.size() > start && digits.size() - start < 19 &&
                     std::all_of(
                         digits.begin() + static_cast<std::ptrdiff_t>(start), digits.end(),
                         [](char c) { return c >= '0' && c <= '9'; });
  if (!plain) return std::nullopt;
  std::int64_t value = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (value < whole->low || value > whole->high) return nb::none();
  return nb::int_(value);
}

}  // namespace

nb::object text_type(Any column_type, bool ansi) {
  const auto is = [&](const char* kind) {
    return is_instance(column_type, imported("pyspark.sql.types", kind));
  };
  if (!is("NumericType")) return nb::none();
  if (is("IntegralType")) {
    return ansi ? nb::str("bigint") : nb::object(column_type.attr("simpleString")());
  }
  if (ansi || (is("DecimalType") && to_integer(column_type.attr("scale")) != 0)) {
    return nb::str("double");
  }
  return column_type.attr("simpleString")();
}

nb::object TextReadings::note(Any name, Any value) {
  if (!nb::isinstance<nb::str>(value)) return nb::none();
  if (!read_setting_) {
    read_setting_ = true;
    ansi_ = ansi_mode(df_);
  }
  if (!schema_.is_valid()) schema_ = df_.attr("schema");
  nb::object type = text_type(schema_[name].attr("dataType"), ansi_);
  if (type.is_none()) return type;
  const nb::object text = checked(PyUnicode_FromObject(value.ptr()));
  if (!contains(texts_, text)) texts_[text] = nb::none();
  if (!contains(types_, type)) types_[type] = nb::len(types_);
  return type;
}

nb::object TextReadings::value_for(Any name, Any value) {
  const nb::object type = note(name, value);
  if (type.is_none()) return nb::borrow(value);
  const nb::object text = checked(PyUnicode_FromObject(value.ptr()));
  nb::object number;
  if (std::optional<nb::object> plain = plain_whole_number(text, type)) {
    number = *plain;
  } else {
    if (!contains(readings_, text) || nb::len(nb::object(readings_[text])) <= nb::len(types_)) {
      read();
    }
    number = readings_[text][types_[type]];
  }
  if (number.is_none()) {
    raise(PyExc_ValueError,
          "the value {!r} cannot be compared with the numeric column {!r}: Spark reads no {} "
          "from it",
          value, name, type);
  }
  return number;
}

void TextReadings::read() {
  nb::list rows;
  for (const auto& [text, unused] : texts_) rows.append(nb::make_tuple(text));
  const nb::object text = imported("pyspark.sql.functions").attr("col")("t");
  nb::list casts;
  for (const auto& [type, unused] : types_)
    casts.append(text.attr(ansi_ ? "try_cast" : "cast")(type));
  casts.append(text);
  const nb::object frame = df_.attr("sparkSession")
                               .attr("createDataFrame")(rows, "t string", "verifySchema"_a = false)
                               .attr("select")(*casts);
  for (const Any row : frame.attr("collect")()) readings_[row[-1]] = builtin("tuple")(row);
}

}  // namespace corvane
