// The protected attribute in the solver's form, and the number of groups that form holds.
//
// Group values are one-hot encoded in the alphabetical order of their text. The fit answers the
// encoding as a plain mapping, so that new data is later encoded by one literal map column, with
// no Spark job and the very positions of the fit.
//
// The groups of a CHAR column are read as Spark compares them, without their padding, both in a
// fit and in new data: groups fitted on a CHAR(6) column meet the same groups held as texts or
// whole numbers, and the reverse. A fitted text is compared as it was fitted, so the text "2 "
// meets a CHAR cell "2" no more than a VARCHAR cell "2".
#include <algorithm>

#include "routines.hpp"
#include "support/frames.hpp"
#include "support/spark/comparison.hpp"

namespace corvane::brelmoth {
namespace {

std::pair<nb::object, nb::object> replicate_cols(Any dfa, Any colname) {
  const nb::object colname_rep = suffixed(colname, "_rep");
  return {assembled(dfa, list_of({colname, colname}), colname_rep), colname_rep};
}

/// The encoding of each group value: `A_name` maps positions to values and `ohe_colname` the same
/// positions to one-hot lists.
nb::object encoding_of(Any frame, Any A_name, Any ohe_colname) {
  const nb::object codes_column = column_named(frame, ohe_colname);
  const nb::object grouped =
      frame.attr("groupBy")(column_named(frame, A_name))
          .attr("agg")(spark::function("collect_set")(codes_column).attr("alias")(ohe_colname));
  nb::dict values;
  nb::dict codes;
  std::size_t position = 0;
  for (const nb::object& row : elements(grouped.attr("collect")())) {
    values[nb::int_(position)] = row[nb::int_(0)];
    codes[nb::int_(position)] = row[nb::int_(1)][nb::int_(0)].attr("toArray")().attr("tolist")();
    ++position;
  }
  nb::dict mapping;
  mapping[A_name] = values;
  mapping[ohe_colname] = codes;
  return mapping;
}

/// Spark's indexer reads text and numbers only, the numbers by their text, and refuses truth
/// values. It is given the text of every group value, so that groups of any kind (truth values,
/// dates) are indexed as numbers always were: alphabetically by their text. The encoding still maps
/// the values themselves, which is what new data is looked up by.
std::pair<nb::object, nb::object> fitted_encoding(Any df, Any A_name, Any ohe_colname) {
  PlainFrame plain(df);
  const nb::object text_caller_name = suffixed(A_name, "_text");
  const nb::object text_name = plain.output(text_caller_name);
  const nb::object index_name = plain.output(suffixed(A_name, "_idx"));
  nb::object frame = plain.frame().attr("withColumn")(
      text_name, column_named(plain.frame(), plain.input(A_name)).attr("cast")("string"));
  const nb::object indexer = imported("pyspark.ml.feature", "StringIndexer")(
      "inputCol"_a = text_name, "outputCol"_a = index_name, "stringOrderType"_a = "alphabetAsc");
  frame = indexer.attr("fit")(frame).attr("transform")(frame);
  const nb::object encoder = imported("pyspark.ml.feature", "OneHotEncoder")("dropLast"_a = false);
  encoder.attr("setInputCols")(list_of({index_name}));
  encoder.attr("setOutputCols")(list_of({plain.output(ohe_colname)}));
  frame = plain.restored(encoder.attr("fit")(frame).attr("transform")(frame));
  frame = frame.attr("drop")(text_caller_name);
  return {frame, encoding_of(frame, A_name, ohe_colname)};
}

bool is_type(Any type, const char* kind) {
  return is_instance(type, imported("pyspark.sql.types", kind));
}

/// Whether a type holds numbers or truth values: the values that a text is read as by what it
/// spells, rather than by how a cast would write them back.
bool holds_numbers(Any type) {
  return is_type(type, "NumericType") || is_type(type, "BooleanType");
}

bool holds_floats(Any type) { return is_type(type, "FloatType") || is_type(type, "DoubleType"); }

/// A number in plain decimal notation. A leading zero, a blank, a plus sign or an exponent make a
/// code ("01", " 1") rather than a number, as does any other spelling.
constexpr const char* plain_number = "-?(0|[1-9][0-9]*)(\\.[0-9]+)?";

/// How Spark writes a float that is no number; a text so written is that float.
nb::list float_words() {
  return list_of({nb::str("NaN"), nb::str("Infinity"), nb::str("-Infinity")});
}

constexpr int most_digits = 38;

nb::str number_type(int scale) { return formatted("decimal({},{})", most_digits, scale); }

/// Digits before the point that a whole-number, decimal or truth-value type holds.
int whole_digits(Any type) {
  if (is_type(type, "DecimalType")) {
    return nb::cast<int>(type.attr("precision")) - nb::cast<int>(type.attr("scale"));
  }
  if (is_type(type, "ByteType")) return 3;
  if (is_type(type, "ShortType")) return 5;
  if (is_type(type, "IntegerType")) return 10;
  if (is_type(type, "LongType")) return 19;
  return 1;
}

/// The text of each row as a key of a type that holds numbers, null where it spells no key. A
/// float is the one nearest to the number spelled, as Spark reads a float literal. Any other key
/// is read exactly: as a decimal wide enough for every key of its type, the fraction's trailing
/// zeros dropped first so that no digit is rounded away, and kept only where the key is that
/// number. A truth value is 1 or 0, or the text "true" or "false" that Spark writes for it.
nb::object text_as_key(Any text, Any key_type) {
  const nb::object when = imported("pyspark.sql.functions", "when");
  if (holds_floats(key_type)) {
    const nb::object readable =
        text.attr("rlike")(formatted("^{}$", plain_number)) | text.attr("isin")(*float_words());
    return when(readable, text.attr("try_cast")(key_type));
  }
  const nb::object replaced = imported("pyspark.sql.functions", "regexp_replace");
  const nb::object trimmed = replaced(replaced(text, "^(-?[0-9]+\\.[0-9]*?)0+$", "$1"), "\\.$", "");
  const int whole = whole_digits(key_type);
  const int scale = most_digits - whole;
  const nb::str pattern = formatted(
      "^-?(0{}){}$", whole > 0 ? formatted("|[1-9][0-9]{{0,{}}}", whole - 1) : nb::str(""),
      scale > 0 ? formatted("(\\.[0-9]{{1,{}}})?", scale) : nb::str(""));
  const nb::object number =
      when(trimmed.attr("rlike")(pattern), trimmed.attr("try_cast")(number_type(scale)));
  if (is_type(key_type, "BooleanType")) {
    return when(compare(text, Py_EQ, nb::str("true")), true)
        .attr("when")(compare(text, Py_EQ, nb::str("false")), false)
        .attr("when")(compare(number, Py_EQ, nb::int_(1)), true)
        .attr("when")(compare(number, Py_EQ, nb::int_(0)), false);
  }
  const nb::object key = number.attr("try_cast")(key_type);
  return when(compare(key.attr("try_cast")(number_type(scale)), Py_EQ, number), key);
}

/// The fitted group that a text spells as a value of a type that holds numbers, read as
/// `text_as_key` reads a row's text; none where it spells none.
nb::object text_as_value(Any text, Any type) {
  if (!nb::isinstance<nb::str>(text)) return nb::none();
  const bool truth = is_type(type, "BooleanType");
  if (truth && equals(text, nb::str("true"))) return nb::bool_(true);
  if (truth && equals(text, nb::str("false"))) return nb::bool_(false);
  if (holds_floats(type) && contains(float_words(), text)) return builtin("float")(text);
  if (imported("re", "fullmatch")(plain_number, text).is_none()) return nb::none();
  const nb::object number = imported("fractions", "Fraction")(text);
  if (truth) {
    if (equals(number, nb::int_(1))) return nb::bool_(true);
    if (equals(number, nb::int_(0))) return nb::bool_(false);
    return nb::none();
  }
  if (!holds_floats(type)) return exact_in(type, number);
  nb::object nearest = builtin("float")(number);
  if (is_type(type, "FloatType")) nearest = builtin("float")(imported("numpy", "float32")(nearest));
  return nearest;
}

/// The encoding's map from values of a type that holds numbers to codes, for fitted groups that
/// are texts: each text as the value it spells. A value that two groups spell (1 for "1" and
/// "1.0") belongs to neither, so such a row is a group that the fit never saw. None where no group
/// spells a value of the type.
nb::object spelled_map(Any values, Any codes, Any type) {
  nb::list spelled;
  nb::list positions;
  nb::list repeated;
  for (const auto& [position, text] : items(values)) {
    const nb::object value = text_as_value(text, type);
    if (value.is_none()) continue;
    if (contains(spelled, value)) {
      repeated.append(value);
      continue;
    }
    spelled.append(value);
    positions.append(position);
  }
  const nb::object functions = imported("pyspark.sql.functions");
  nb::list pairs;
  for (std::size_t i = 0; i < nb::len(spelled); ++i) {
    if (contains(repeated, spelled[i])) continue;
    pairs.append(functions.attr("lit")(spelled[i]).attr("cast")(type));
    nb::list literals;
    for (const Any number : codes[positions[i]]) literals.append(functions.attr("lit")(number));
    pairs.append(functions.attr("array")(*literals));
  }
  if (nb::len(pairs) == 0) return nb::none();
  return functions.attr("create_map")(*pairs);
}

/// The group value of each row as a key of the encoding's map. Spark casts a key of another type
/// to the keys' type, and such a cast may change the value (0.5 read as the whole number 0), fail
/// the query (a text read as a number in ANSI mode) or be refused (a truth value for a number). So
/// a number, a truth value, a date or a moment of another type is read without failing, and only
/// where reading it back gives the value itself; a text meets numbers and truth values as what it
/// spells, and numbers and truth values never meet dates, moments or bytes. Anything else is a
/// group that the fit never saw.
nb::object group_key(Any frame, Any A_name, Any map) {
  nb::object value = column_named(frame, A_name);
  const nb::object key_type =
      frame.attr("select")(map).attr("schema")[nb::int_(0)].attr("dataType").attr("keyType");
  const nb::object value_type = frame.attr("schema")[A_name].attr("dataType");
  if (equals(key_type, value_type)) return value;
  if (is_type(value_type, "StringType") && holds_numbers(key_type)) {
    return text_as_key(value, key_type);
  }
  // Spark refuses some casts between numbers and dates, and reads a moment as seconds in others.
  const bool texts = is_type(value_type, "StringType") || is_type(key_type, "StringType");
  if (!texts && holds_numbers(key_type) != holds_numbers(value_type)) {
    return spark::function("lit")(nb::none()).attr("cast")(key_type);
  }
  const nb::object key = value.attr("try_cast")(key_type);
  const nb::object kept = key.attr("try_cast")(value_type).attr("eqNullSafe")(value);
  return imported("pyspark.sql.functions", "when")(kept, key);
}

/// The one-hot array of each row's group value under a given encoding; null for an unknown value.
Column mapped_encoding(Any frame, Any A_name, Any ohe_colname, Any ohe_map) {
  const nb::object values = ohe_map[A_name];
  const nb::object codes = ohe_map[ohe_colname];
  const nb::object value_type = frame.attr("schema")[A_name].attr("dataType");
  const bool texts = nb::len(values) > 0 && nb::isinstance<nb::str>(values[nb::int_(0)]);
  if (texts && holds_numbers(value_type)) {
    const nb::object map = spelled_map(values, codes, value_type);
    if (map.is_none())
      return Column(spark::function("lit")(nb::none()).attr("cast")("array<double>"));
    return Column(map[column_named(frame, A_name)]);
  }
  nb::list pairs;
  for (const auto& [position, numbers] : items(codes)) {
    pairs.append(spark::function("lit")(values[position]));
    nb::list literals;
    for (const Any number : numbers) literals.append(spark::function("lit")(number));
    pairs.append(spark::function("array")(*literals));
  }
  const nb::object map = spark::function("create_map")(*pairs);
  return Column(map[group_key(frame, A_name, map)]);
}

void notice(const char* text) { builtin("print")(text); }

/// The frame with its group column as Spark compares it with other values.
nb::object compared_groups(Any frame, Any A_name) {
  const std::vector<nb::object> padded = char_columns(frame);
  if (std::ranges::none_of(padded, [&](const nb::object& name) { return equals(name, A_name); })) {
    return nb::borrow(frame);
  }
  return frame.attr("withColumn")(
      A_name, imported("pyspark.sql.functions", "rtrim")(column_named(frame, A_name)));
}

}  // namespace

std::int64_t compute_k(Any df, Any A_name, Any criteria) {
  const nb::object row = df.attr("select")(A_name).attr("first")();
  if (row.is_none()) {
    raise(PyExc_TypeError, "The number of groups is read from the first row, and {} has none",
          A_name);
  }
  const nb::object value = row[nb::int_(0)];
  const auto entries = static_cast<std::int64_t>(nb::len(value));
  if (criterion_is(criteria, "MSP")) return entries;
  if (criterion_is(criteria, "MEO")) return entries / 2;
  raise(PyExc_ValueError, "criteria must be \"MSP\" or \"MEO\", not {!r}", criteria);
}

nb::tuple format_A(Any df, Any A_name, bool Aprobabilistic, Any criteria, Any ohe_map) {
  const bool vectors = type_text(df, A_name).find("vector") != std::string::npos;
  const bool equalized_odds = criterion_is(criteria, "MEO");
  nb::object frame = nb::borrow(df);
  nb::object name_out = nb::borrow(A_name);
  nb::object mapping = nb::borrow(ohe_map);
  if (!vectors) {
    if (Aprobabilistic) {
      raise(PyExc_ValueError,
            criterion_is(criteria, "MSP")
                ? "If Aprobabilistic is True, A should be a column of vectors of predicted "
                  "probabilities (k elements)"
                : "If Aprobabilistic is True, A should be a column of vectors of predicted "
                  "probabilities (2k elements)");
    }
    name_out = suffixed(A_name, "_ohe");
    frame = compared_groups(frame, A_name);
    if (ohe_map.is_none()) {
      std::tie(frame, mapping) = fitted_encoding(frame, A_name, name_out);
      if (equalized_odds) {
        const nb::object one_hot = name_out;
        std::tie(frame, name_out) = replicate_cols(frame, one_hot);
        frame = frame.attr("drop")(one_hot);
      }
    } else {
      frame = frame.attr("withColumn")(name_out,
                                       mapped_encoding(frame, A_name, name_out, ohe_map).object());
      if (equalized_odds) {
        frame = frame.attr("withColumn")(name_out,
                                         spark::function("concat")(column_named(frame, name_out),
                                                                   column_named(frame, name_out)));
      }
    }
  } else if (equalized_odds && !Aprobabilistic) {
    notice(
        "We assume that there k elements in each array, one corresponding to each group identity");
    std::tie(frame, name_out) = replicate_cols(frame, A_name);
  } else if (equalized_odds) {
    notice("We assume that there are 2k columns corresponding to group identities");
  }
  frame = convert_vector_to_array(frame, name_out, nb::none());
  return nb::make_tuple(frame, name_out, mapping);
}

}  // namespace corvane::brelmoth
