// The fair score transformation: fits multipliers with the dual solver and transforms new scores.
//
// A fit keeps plain numbers only (the multipliers, the group count and the encoding of group
// values), so a fitted transformation pickles and applies anywhere. Applying it is a chain of
// column expressions over the caller's frame: no Spark job runs until the caller asks for rows, and
// a row that cannot be transformed (a score outside [0, 1], a group the fit never saw, attribute
// entries that do not add up to 1) fails the query with its reason instead of passing unchanged.
// The caller's columns are addressed by their literal names and worked on under plain ones.
#include <cmath>
#include <optional>

#include "bind/bind.hpp"
#include "support/spark/literal_names.hpp"
#include "support/spark/number_column.hpp"

namespace corvane {
namespace {

using spark::Column;

constexpr const char* solver_module =
    "vantor.fairness.algorithms.postprocessing.sollarin_helpers.brelmoth";

nb::object routine(const char* name) { return imported(solver_module, name); }

/// How the protected attribute arrives: group values, or one entry per group as a vector or array.
enum class Attribute { values, vector, array };

Attribute attribute_of(Any frame, const char* name) {
  const std::string type =
      text_of(frame.attr("select")(name).attr("dtypes")[nb::int_(0)][nb::int_(1)]);
  if (type.find("vector") != std::string::npos) return Attribute::vector;
  if (type.find("array") != std::string::npos) return Attribute::array;
  return Attribute::values;
}

const char* attribute_name(Attribute attribute) {
  switch (attribute) {
    case Attribute::vector:
      return "vectors";
    case Attribute::array:
      return "arrays";
    case Attribute::values:
      break;
  }
  return "group values";
}

struct Settings {
  bool equalized_odds;
  bool probabilistic;
};

Settings settings_of(Self self) {
  return {.equalized_odds = equals(self.attr("criteria"), nb::str("MEO")),
          .probabilistic = truthy(self.attr("Aprobabilistic"))};
}

void init(Self self, Any epsilon, Any criteria, Any Aprobabilistic, Any iterMax) {
  const double bound = to_double(epsilon);
  if (!(bound >= 0.0))
    raise(PyExc_ValueError, "epsilon must be a number of at least 0, not {!r}", epsilon);
  const bool known = nb::isinstance<nb::str>(criteria) &&
                     (equals(criteria, nb::str("MSP")) || equals(criteria, nb::str("MEO")));
  if (!known) raise(PyExc_ValueError, "criteria must be \"MSP\" or \"MEO\", not {!r}", criteria);
  self.attr("epsilon") = bound;
  self.attr("criteria") = criteria;
  self.attr("Aprobabilistic") = nb::bool_(truthy(Aprobabilistic));
  self.attr("iterMax") = iterMax;
  self.attr("lambdas") = nb::none();
  self.attr("groups") = nb::none();
  self.attr("attribute") = nb::none();
  self.attr("ohe_map") = nb::none();
  self.attr("passes") = nb::none();
}

/// Refuses a score column that holds no number a row. Spark ML's classifiers answer each row's
/// class probabilities as one vector (or, once converted, an array); the transformation reads the
/// favourable class's probability alone, which is one entry of it.
void check_scores(Any df, Any r_name) {
  const nb::object type =
      df.attr("select")(column_named(df, r_name)).attr("schema")[nb::int_(0)].attr("dataType");
  const std::string kind = text_of(type.attr("simpleString")());
  if (kind == "vector" || kind.starts_with("array")) {
    raise(PyExc_ValueError,
          "Column {} holds a {} of class probabilities a row, where the transformation reads one "
          "probability a row: give the favourable class's entry as a column of its own, such as "
          "pyspark.ml.functions.vector_to_array(col)[1] for class 1",
          r_name, kind);
  }
  const char* readable[] = {"NumericType", "BooleanType", "StringType", "NullType"};
  for (const char* readable_type : readable) {
    if (is_instance(type, imported("pyspark.sql.types", readable_type))) return;
  }
  raise(PyExc_ValueError, "Column {} must hold one probability a row as a number, not {}", r_name,
        kind);
}

/// The caller's two columns under the names the routines work with: "r" (doubles) and "A".
nb::object working_frame(Any df, Any r_name, Any A_name, nb::list extra) {
  check_scores(df, r_name);
  nb::list columns;
  columns.append(column_named(df, r_name).attr("cast")("double").attr("alias")("r"));
  columns.append(column_named(df, A_name).attr("alias")("A"));
  for (const Any column : extra) columns.append(column);
  return df.attr("select")(*columns);
}

/// Entries of the attribute column that the formatted column takes: k, or 2k for probabilities
/// under mean equalized odds.
std::size_t entries_given(const Settings& settings, std::size_t groups) {
  return settings.equalized_odds && settings.probabilistic ? 2 * groups : groups;
}

/// The sum of `count` entries of an array from `first`; null where the array is too short.
Column entry_sum(const Column& array, std::size_t first, std::size_t count) {
  Column sum(spark::function("get")(array.object(), static_cast<int>(first)));
  for (std::size_t i = first + 1; i < first + count; ++i) {
    sum = sum + Column(spark::function("get")(array.object(), static_cast<int>(i)));
  }
  return sum;
}

/// Where the attribute of a row holds entries that do not form one distribution per label.
Column unbalanced(const Column& array, const Settings& settings, std::size_t groups) {
  constexpr double tolerance = 1e-6;
  const auto off = [&](std::size_t first) {
    const Column deviation = spark::abs(entry_sum(array, first, groups) - 1.0);
    return Column(spark::function("coalesce")(deviation.object(), spark::function("lit")(1.0))) >
           tolerance;
  };
  if (settings.equalized_odds && settings.probabilistic) return off(0) | off(groups);
  return off(0);
}

/// The attribute as an array of doubles in the solver's form, as column "A_fmt" of the frame.
nb::object formatted_entries(Any frame, Attribute attribute, const Settings& settings) {
  nb::object result =
      attribute == Attribute::vector
          ? routine("convert_vector_to_array")(frame, "A", "A_fmt")
          : frame.attr("withColumn")("A_fmt", frame["A"].attr("cast")("array<double>"));
  if (settings.equalized_odds && !settings.probabilistic) {
    result = result.attr("withColumn")("A_fmt",
                                       spark::function("concat")(result["A_fmt"], result["A_fmt"]));
  }
  return result;
}

[[noreturn]] void refuse_fit(const char* pattern, Any r_name, Any detail) {
  raise(PyExc_ValueError, pattern, r_name, detail);
}

/// One pass over the frame for what the fit needs to hold: rows, scores in [0, 1] and, for entry
/// columns, one length. Answers that length (0 for group values).
std::size_t check_fit_frame(Any work, Any r_name, Any A_name, Attribute attribute) {
  const Column r = spark::column_of(work, "r");
  nb::list aggregates =
      list_of({spark::function("count")(spark::function("lit")(1)),
               spark::function("min")(r.object()), spark::function("max")(r.object())});
  if (attribute != Attribute::values) {
    const nb::object size = spark::function("size")(work["A"]);
    aggregates.append(spark::function("min")(size));
    aggregates.append(spark::function("max")(size));
  }
  const nb::object row = work.attr("agg")(*aggregates).attr("head")();
  if (to_integer(row[nb::int_(0)]) == 0)
    refuse_fit("There are no rows to fit on in {}{}", r_name, nb::str(""));
  const double lowest = row[nb::int_(1)].is_none() ? NAN : to_double(row[nb::int_(1)]);
  const double highest = row[nb::int_(2)].is_none() ? NAN : to_double(row[nb::int_(2)]);
  if (std::isnan(lowest) || std::isnan(highest) || lowest < 0.0 || highest > 1.0) {
    refuse_fit("Scores of column {} must lie within [0, 1]; they range over {}", r_name,
               formatted("[{}, {}]", lowest, highest));
  }
  if (attribute == Attribute::values) return 0;
  const nb::object shortest = row[nb::int_(3)];
  if (shortest.is_none() || !equals(shortest, row[nb::int_(4)]) || to_integer(shortest) < 1) {
    refuse_fit("Column {} must hold one entry per group, as many in every row; found {}", A_name,
               formatted("from {} to {} entries", shortest, row[nb::int_(4)]));
  }
  return static_cast<std::size_t>(to_integer(shortest));
}

void check_balance(Any frame, Any A_name, const Settings& settings, std::size_t groups) {
  const Column fault = unbalanced(spark::column_of(frame, "A_fmt"), settings, groups);
  const nb::object rows = frame.attr("filter")(fault.object()).attr("limit")(1).attr("count")();
  if (to_integer(rows) > 0) {
    raise(PyExc_ValueError,
          settings.equalized_odds && settings.probabilistic
              ? "The entries of column {} must add up to 1 for each label in every row"
              : "The entries of column {} must add up to 1 in every row",
          A_name);
  }
}

nb::object fit(Self self, Any df, Any r_name, Any A_name) {
  const Settings settings = settings_of(self);
  const nb::object work = working_frame(df, r_name, A_name, nb::list());
  const Attribute attribute = attribute_of(work, "A");
  nb::object frame;
  nb::object name;
  nb::object mapping = nb::none();
  std::size_t groups = 0;
  if (attribute == Attribute::values) {
    const auto [formatted_frame, formatted_name, encoding] = unpack<3>(
        routine("format_A")(work, "A", settings.probabilistic, self.attr("criteria"), nb::none()));
    check_fit_frame(work, r_name, A_name, attribute);
    frame = formatted_frame;
    name = formatted_name;
    mapping = encoding;
    const nb::object values = encoding["A"];
    groups = nb::len(values);
  } else {
    // Entries are counted on arrays; vectors become arrays here, as they do when applied.
    const nb::object entry_frame = attribute == Attribute::vector
                                       ? routine("convert_vector_to_array")(work, "A")
                                       : nb::object(work);
    const std::size_t entries = check_fit_frame(entry_frame, r_name, A_name, attribute);
    groups = settings.equalized_odds && settings.probabilistic ? entries / 2 : entries;
    if (entries != entries_given(settings, groups)) {
      raise(PyExc_ValueError, "Column {} must hold 2k entries, k for each label; it holds {}",
            A_name, entries);
    }
    frame = formatted_entries(entry_frame, Attribute::array, settings);
    name = nb::str("A_fmt");
    check_balance(frame, A_name, settings, groups);
  }
  const auto [lambdat, it] = unpack<2>(routine("solve_dual_ADMM_cubic")(
      frame.attr("select")("r", name), "r", name, self.attr("epsilon"), self.attr("criteria"),
      "iterMax"_a = self.attr("iterMax")));
  nb::list lambdas;
  for (const Any value : lambdat) lambdas.append(to_double(value));
  self.attr("lambdas") = lambdas;
  self.attr("groups") = groups;
  self.attr("attribute") = nb::str(attribute_name(attribute));
  self.attr("ohe_map") = mapping;
  self.attr("passes") = to_integer(it) + 1;
  return nb::borrow(self);
}

Attribute fitted_attribute(Self self) {
  if (self.attr("lambdas").is_none()) {
    raise(PyExc_ValueError, "This Sollarin is not fitted yet: call 'fit' before applying it");
  }
  // Applying it loops over as many groups as the state says: they must be the multipliers' own.
  const nb::object groups = self.attr("groups");
  const std::size_t multipliers = nb::len(nb::object(self.attr("lambdas")));
  const std::size_t per_group = settings_of(self).equalized_odds ? 2 : 1;
  const std::optional<std::int64_t> count = whole_number_value(groups);
  if (!count || *count < 1 || multipliers != per_group * static_cast<std::size_t>(*count)) {
    raise(PyExc_ValueError, "This Sollarin holds {} multipliers for {!r} groups", multipliers,
          groups);
  }
  for (const Attribute attribute : {Attribute::values, Attribute::vector, Attribute::array}) {
    if (equals(self.attr("attribute"), nb::str(attribute_name(attribute)))) return attribute;
  }
  raise(PyExc_ValueError, "This Sollarin holds an unknown attribute kind {!r}",
        self.attr("attribute"));
}

nb::object message(const char* text, Any name) {
  return spark::function("lit")(formatted(text, name));
}

/// The frame with the transformed score "r_transformed" of every row, failing rows that cannot
/// be transformed.
nb::object transformed_frame(Self self, Any work, Any r_name, Any A_name) {
  const Settings settings = settings_of(self);
  const Attribute fitted = fitted_attribute(self);
  const Attribute given = attribute_of(work, "A");
  const bool entries = fitted != Attribute::values;
  if ((given == Attribute::values) == entries) {
    raise(PyExc_ValueError, "Column {} holds {}, but the transformation was fitted on {}", A_name,
          attribute_name(given), self.attr("attribute"));
  }
  const std::size_t groups = to_integer(self.attr("groups"));
  nb::object frame;
  nb::object name;
  if (entries) {
    frame = formatted_entries(work, given, settings);
    name = nb::str("A_fmt");
  } else {
    const auto [formatted_frame, formatted_name, encoding] = unpack<3>(
        routine("format_A")(work, "A", false, self.attr("criteria"), self.attr("ohe_map")));
    frame = formatted_frame;
    name = formatted_name;
  }
  const Column r = spark::column_of(frame, "r");
  const Column attribute = spark::column_of(frame, name);
  const std::size_t width = settings.equalized_odds ? 2 * groups : groups;
  nb::object source = frame;
  nb::object mapped = name;
  if (settings.equalized_odds) {
    // The mapping columns are assembled eagerly, where a missing entry would fail the query with
    // the assembler's complaint; such rows fail below with their own reason instead.
    nb::list zeros;
    for (std::size_t i = 0; i < width; ++i) zeros.append(spark::function("lit")(0.0));
    const Column usable = spark::equal(Column(spark::function("size")(attribute.object())),
                                       static_cast<double>(width));
    const Column safe = spark::if_else(usable, attribute, Column(spark::function("array")(*zeros)));
    source = frame.attr("withColumn")("A_safe", safe.object());
    source = unpack<2>(routine("compute_B")(source, "r", "A_safe", "B", groups))[0];
    mapped = nb::str("B");
  }
  Column mu(routine("dot_product")(source, mapped, self.attr("lambdas"), nb::none(),
                                   "return_col"_a = true));
  if (entries) {
    mu = spark::fail_where(
        unbalanced(attribute, settings, groups), mu,
        message("The entries of column {} must add up to 1 (for each label)", A_name));
  }
  mu = spark::fail_where(
      spark::unequal(Column(spark::function("size")(attribute.object())),
                     static_cast<double>(width)),
      mu, message("Column {} must hold as many entries per row as in the fit", A_name));
  mu = spark::fail_where(
      attribute.is_null(), mu,
      entries ? message("Column {} is missing in a row", A_name)
              : spark::function("concat")(
                    message("Column {} holds a group that the fit never saw: ", A_name),
                    spark::column_of(frame, "A").cast("string").object()));
  mu = spark::fail_where(
      (r < 0.0) | (r > 1.0), mu,
      spark::function("concat")(message("Scores of column {} must lie within [0, 1], not ", r_name),
                                r.cast("string").object()));
  return routine("transform_scores")(source.attr("withColumn")("mu", mu.object()), "r", "mu");
}

/// The caller's columns to keep, each once, after the score and the attribute.
nb::list kept_columns(Any df, Any r_name, Any A_name, Any keep_cols, nb::list& output) {
  nb::list extra;
  extra.append(column_named(df, r_name).attr("alias")("r_in"));
  extra.append(column_named(df, A_name).attr("alias")("A_in"));
  output.append(spark::function("col")("r_in").attr("alias")(r_name));
  output.append(spark::function("col")("A_in").attr("alias")(A_name));
  nb::list seen = list_of({r_name, A_name});
  std::size_t position = 0;
  for (const Any column : keep_cols) {
    if (contains(seen, column)) continue;
    seen.append(column);
    const nb::str alias = formatted("keep_{}", position++);
    extra.append(column_named(df, column).attr("alias")(alias));
    output.append(spark::function("col")(alias).attr("alias")(column));
  }
  return extra;
}

nb::object predict_proba(Self self, Any df, Any r_name, Any A_name, Any keep_cols) {
  fitted_attribute(self);
  nb::list output;
  const nb::list extra = kept_columns(df, r_name, A_name, keep_cols, output);
  const nb::object frame =
      transformed_frame(self, working_frame(df, r_name, A_name, extra), r_name, A_name);
  output.append(frame["r_transformed"].attr("alias")(formatted("{}_transformed", r_name)));
  return frame.attr("select")(*output);
}

nb::object predict(Self self, Any df, Any r_name, Any A_name, Any keep_cols, double cutoff) {
  fitted_attribute(self);
  nb::list output;
  const nb::list extra = kept_columns(df, r_name, A_name, keep_cols, output);
  const nb::object frame =
      transformed_frame(self, working_frame(df, r_name, A_name, extra), r_name, A_name);
  const Column decision = (spark::column_of(frame, "r_transformed") > cutoff).cast("int");
  output.append(decision.object().attr("alias")(formatted("{}_transformed_predictions", r_name)));
  return frame.attr("select")(*output);
}

bool is_type(Any type, const char* kind) {
  return is_instance(type, imported("pyspark.sql.types", kind));
}

/// The 0/1 outcome that each label cell holds, as an integer: 0 and 1 of any number type, the
/// truth values, and the texts "0" and "1". Each is compared in its own type, so that Spark never
/// casts a cell (a cast fails on text in ANSI mode, and a comparison with a truth value is refused
/// there); any other value (2, -1, 0.5, "high") reads as null. None for a column of another type.
std::optional<Column> outcome_of(Any frame, Any y_name) {
  const nb::object type = frame.attr("schema")[y_name].attr("dataType");
  const Column label = spark::column_of(frame, y_name);
  if (is_type(type, "BooleanType")) return label.cast("int");
  nb::object zero;
  nb::object one;
  if (is_type(type, "NumericType")) {
    // Whole-number literals: a decimal is compared exactly, not as the double nearest to it.
    zero = spark::function("lit")(0);
    one = spark::function("lit")(1);
  } else if (is_type(type, "StringType")) {
    zero = spark::function("lit")("0");
    one = spark::function("lit")("1");
  } else {
    return std::nullopt;
  }
  return Column(spark::function("when")(spark::equal(label, Column(zero)).object(), 0)
                    .attr("when")(spark::equal(label, Column(one)).object(), 1));
}

constexpr const char* label_refusal =
    "Column {} must hold the outcome 0 or 1, as numbers, truth values or the texts \"0\" and "
    "\"1\"; it holds {}";

/// Names the label's values, a few of them in their order, for a label that holds no outcome.
[[noreturn]] void refuse_label(Any df, Any y_name) {
  constexpr int shown = 10;
  const nb::object label = column_named(df, y_name);
  const nb::object rows = df.attr("select")(label)
                              .attr("where")(label.attr("isNotNull")())
                              .attr("distinct")()
                              .attr("orderBy")(label)
                              .attr("limit")(shown + 1)
                              .attr("collect")();
  nb::list values;
  for (const nb::object& row : elements(rows)) {
    if (nb::len(values) < shown) values.append(row[nb::int_(0)]);
  }
  raise(PyExc_ValueError, label_refusal, y_name,
        formatted("{}{}", values, nb::len(rows) > shown ? " and more" : ""));
}

double score(Self self, Any df, Any r_name, Any A_name, Any y_name, double cutoff) {
  const nb::object predictions = predict(self, df, r_name, A_name, list_of({y_name}), cutoff);
  const std::optional<Column> outcome = outcome_of(predictions, y_name);
  if (!outcome) {
    raise(PyExc_ValueError, label_refusal, y_name,
          predictions.attr("schema")[y_name].attr("dataType").attr("simpleString")());
  }
  const Column predicted =
      spark::column_of(predictions, formatted("{}_transformed_predictions", r_name));
  const Column hit = spark::equal(predicted, *outcome).cast("double");
  // A null label leaves its row out, as before; any other value that is no outcome is refused.
  const Column unread = Column(spark::column_of(predictions, y_name).object().attr("isNotNull")()) &
                        outcome->is_null();
  const nb::object row = predictions
                             .attr("agg")(spark::function("avg")(hit.object()),
                                          spark::function("count_if")(unread.object()))
                             .attr("head")();
  if (to_integer(row[nb::int_(1)]) > 0) refuse_label(df, y_name);
  const nb::object accuracy = row[nb::int_(0)];
  if (accuracy.is_none()) raise(PyExc_ValueError, "There are no rows to score in the frame");
  return to_double(accuracy);
}

}  // namespace
}  // namespace corvane

CORVANE_MODULE(sollarin, m, "The fair score transformation on Spark data frames.") {
  using namespace corvane;
  m.loads({"pyspark.sql.functions", solver_module});
  m.define_class(
       "Sollarin",
       "Transforms probability scores so that their means, over protected groups (\"MSP\") "
       "or over groups under each label (\"MEO\"), lie within epsilon of each other's.")
      .method("__init__", "Keeps the settings; the transformation is fitted by `fit`.", init,
              {"epsilon", "criteria", {"Aprobabilistic", false}, {"iterMax", 1e4}})
      .method("fit", "Fits the multipliers on the scores and protected attribute of the frame.",
              fit, {"df", "r_name", "A_name"})
      .method("predict_proba",
              "A frame with the transformed scores in `r_name` + \"_transformed\".", predict_proba,
              {"df", "r_name", "A_name", {"keep_cols", nb::list()}})
      .method("predict", "A frame with the transformed scores cut at `cutoff`, 1 above it.",
              predict, {"df", "r_name", "A_name", {"keep_cols", nb::list()}, {"cutoff", 0.5}})
      .method("score", "The accuracy of the predictions against the label column.", score,
              {"df", "r_name", "A_name", "y_name", {"cutoff", 0.5}});
}
