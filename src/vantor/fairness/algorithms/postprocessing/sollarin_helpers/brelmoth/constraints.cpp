// The constraint columns of the two fairness criteria, and the columns that map multipliers.
//
// The solver's multipliers act on each row through one constraint value per group (mean
// statistical parity) or per pair of label and group (mean equalized odds). Each value is a share
// of the row's weight relative to the whole frame, so every constraint column averages to zero.
// A group or label without weight has no such share: it is refused here, with its name, rather
// than left to a division that Spark would answer with infinity, null or a failure deep in a job.
#include "routines.hpp"

namespace corvane::brelmoth {
namespace {

/// The mean of one column over the frame.
double column_mean(Any frame, Any name) {
  const nb::object row =
      frame.attr("agg")(spark::function("avg")(column_named(frame, name))).attr("head")();
  const nb::object mean = row[nb::int_(0)];
  if (mean.is_none()) raise(PyExc_ValueError, "Column {} has no values to average", name);
  return to_double(mean);
}

void require_weight(double mean, const nb::str& what) {
  if (mean == 0.0) raise(PyExc_ValueError, "{} has no weight in the frame", what);
}

std::size_t group_count(Any df, Any A_name, Any k, std::size_t per_group) {
  if (!k.is_none()) {
    // A count below one would be taken as a size past any frame's width.
    const std::int64_t groups = to_integer(k);
    if (groups < 1) raise(PyExc_ValueError, "k must be at least 1, not {}", k);
    return static_cast<std::size_t>(groups);
  }
  const nb::object first = df.attr("head")()[A_name];
  return nb::len(first) / per_group;
}

/// The frame with the vector column `name` of `columns` and its array twin `name` + "_arr".
nb::object packed(Any frame, Any columns, Any name) {
  return convert_vector_to_array(assembled(frame, columns, name), name, suffixed(name, "_arr"));
}

}  // namespace

nb::tuple compute_F_MSP(Any df, Any A_name, Any k, Any F_name) {
  const std::size_t groups = group_count(df, A_name, k, 1);
  nb::object frame = nb::borrow(df);
  nb::list colsF;
  NewArray<double> pA({groups});
  for (std::size_t i = 0; i < groups; ++i) {
    const nb::str colF = formatted("{}_{}", F_name, i);
    colsF.append(colF);
    frame = frame.attr("withColumn")(colF, spark::column_of(frame, A_name)[i].object());
    const double share = column_mean(frame, colF);
    require_weight(share, formatted("Protected group {}", i));
    pA.values()[i] = share;
    frame = frame.attr("withColumn")(colF, (spark::column_of(frame, colF) / share - 1.0).object());
  }
  return nb::make_tuple(packed(frame, colsF, F_name), colsF, pA.object());
}

nb::tuple compute_F_MEO(Any df, Any r_name, Any A_name, Any k, Any F_name) {
  const std::size_t groups = group_count(df, A_name, k, 2);
  const double pY = column_mean(df, r_name);
  require_weight(pY, nb::str("Label 1 (the mean score)"));
  require_weight(1.0 - pY, nb::str("Label 0 (one minus the mean score)"));
  nb::object frame = nb::borrow(df);
  nb::list colsF;
  NewArray<double> pAY({2 * groups});
  for (std::size_t i = 0; i < 2 * groups; ++i) {
    const std::size_t label = i < groups ? 0 : 1;
    const std::size_t group = i - label * groups;
    const nb::str colF = formatted("{}_{}_{}", F_name, group, label);
    colsF.append(colF);
    const Column r = spark::column_of(frame, r_name);
    const Column label_weight = label == 0 ? 1.0 - r : r;
    frame = frame.attr("withColumn")(colF,
                                     (label_weight * spark::column_of(frame, A_name)[i]).object());
    const double joint = column_mean(frame, colF);
    require_weight(joint, formatted("Protected group {} under label {}", group, label));
    pAY.values()[i] = joint;
    const double label_share = label == 0 ? 1.0 - pY : pY;
    const Column normalised = spark::column_of(frame, colF) / joint - label_weight / label_share;
    frame = frame.attr("withColumn")(colF, normalised.object());
  }
  return nb::make_tuple(packed(frame, colsF, F_name), colsF, pY, pAY.object());
}

nb::tuple compute_B(Any dfA, Any r_name, Any A_name, Any B_name, Any k) {
  const std::int64_t groups = to_integer(k);
  if (groups < 1) raise(PyExc_ValueError, "k must be at least 1, not {}", k);
  nb::object frame = nb::borrow(dfA);
  nb::list colsB;
  for (std::int64_t label = 0; label < 2; ++label) {
    for (std::int64_t group = 0; group < groups; ++group) {
      const nb::str name = formatted("{}_{}_{}", B_name, group, label);
      colsB.append(name);
      const Column r = spark::column_of(frame, r_name);
      const Column weight = label == 0 ? 1.0 - r : r;
      const auto position = static_cast<std::size_t>(label * groups + group);
      frame = frame.attr("withColumn")(
          name, (weight * spark::column_of(frame, A_name)[position]).object());
    }
  }
  return nb::make_tuple(
      convert_vector_to_array(assembled(frame, colsB, B_name), B_name, nb::none()), colsB);
}

}  // namespace corvane::brelmoth
