// Likelihood compensation: the optimiser of the anomaly explainer and its building blocks.
//
// The numerics run in the kernel; this module checks the inputs, draws the random start and the
// perturbations from NumPy's generators (so that the streams, and with them the scores, are
// NumPy's own) and writes the progress text.
#include <cmath>
#include <limits>

#include "bind/bind.hpp"
#include "kernels/anomaly/compensation.hpp"
#include "support/numeric/arrays.hpp"
#include "support/numeric/counts.hpp"

namespace corvane {
namespace {

bool is_array(Any value) { return is_instance(value, imported("numpy", "ndarray")); }

/// A number becomes `count` copies of it; an array is flattened and must hold `count` values. A
/// number is one of any kind (a NumPy scalar of any width, a `Decimal`, a zero-dimensional
/// array...), since each is one value to the arithmetic that follows.
nb::object normalised(Any value, Any count, const char* what, const char* message, bool repeat) {
  const nb::object np = imported("numpy");
  if (const std::optional<double> number = single_number(value, what)) {
    return repeat ? np.attr("full")(count, *number, "float")
                  : np.attr("array")(nb::make_tuple(*number));
  }
  if (!is_array(value)) return nb::borrow(value);
  nb::object flat = value.attr("ravel")();
  if (!equals(builtin("len")(flat), count)) raise(PyExc_ValueError, message);
  return flat;
}

nb::tuple verify_input_lc(Any x_test, Any y_test, Any x_scales, Any sigma_yf) {
  if (!is_array(x_test)) raise(PyExc_TypeError, "Xtest must be a numpy array");
  nb::object test = nb::borrow(x_test);
  if (to_integer(test.attr("ndim")) == 1) test = test.attr("reshape")(1, -1);
  const auto [rows, cols] = unpack<2>(test.attr("shape"));
  return nb::make_tuple(
      test, normalised(y_test, rows, "ytest", "Xtest and ytest have inconsistent sizes", false),
      normalised(x_scales, cols, "X_scales", "Xtest and X_scales have inconsistent sizes", true),
      normalised(sigma_yf, rows, "sigma_yf", "Xtest and sigma_yf have inconsistent sizes", true));
}

nb::object prox_l1(Any phi, Any mu) {
  const nb::object lower = compare(builtin("abs")(phi), Py_LE, mu);
  const nb::object below = compare(phi, Py_LT, checked(PyNumber_Negative(mu.ptr())));
  const nb::object above = compare(phi, Py_GT, mu);
  phi[lower] = 0;
  phi[below] = checked(PyNumber_Add(nb::object(phi[below]).ptr(), mu.ptr()));
  phi[above] = checked(PyNumber_Subtract(nb::object(phi[above]).ptr(), mu.ptr()));
  return nb::borrow(phi);
}

/// The perturbations of every gradient estimate with this seed: NumPy's normal draws. Without a
/// perturbed point the estimate would be a mean of nothing, so a count below 1 is refused before
/// the model is called.
nb::object perturbations(Any seed, Any scales, Any count, std::size_t width) {
  count_at_least(count, "N_grad", 1);
  return imported("numpy.random", "default_rng")(seed).attr("normal")(0, scales,
                                                                      nb::make_tuple(count, width));
}

/// The scales as a flat array of numbers, one for every feature: given so, in any shape, or one
/// for all of them.
ArrayView<double> scales_for(Any scales, std::size_t width) {
  const ArrayView<double> view = numbers_of(scales, "X_scales");
  if (view.size() == 1) {
    return ArrayView<double>(new_vector(std::vector<double>(width, view.values()[0])));
  }
  if (view.size() != width) raise(PyExc_ValueError, "X_scales needs one scale for each feature");
  return ArrayView<double>(view.object().attr("ravel")());
}

nb::object estimate_local_gradient_mulicpt(Any x0, Any predict_proba, Any x_scales, Any n_grad,
                                           Any seed) {
  const ArrayView<double> point = numbers_of(x0, 1, "x0");
  const ArrayView<double> scales = scales_for(x_scales, point.size());
  const ArrayView<double> offsets(perturbations(seed, scales.object(), n_grad, point.size()));
  return new_vector(kernels::local_gradient(point.values(), matrix_of(offsets), scales.values(),
                                            regressor(nb::borrow(predict_proba))));
}

/// `values` must hold one value for each of `count`, or a single one when `single` allows it:
/// a list reaches here as the caller gave it.
void require_count(const ArrayView<double>& values, std::size_t count, bool single,
                   const char* message) {
  if (values.size() == count || (single && values.size() == 1)) return;
  raise(PyExc_ValueError, message);
}

/// The most iterations a run makes: a larger `itr_max` is a bound that no run reaches either.
constexpr auto kMostIterations = static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max());

/// The reporting interval as iteration numbers meet it. Python's `k % interval == 0` holds at the
/// multiples of its size whatever its sign, and an interval beyond a machine word is never met,
/// just as the largest one is not.
std::int64_t interval_of(Any value) {
  clamped_count(value, "reporting_interval");  // a value of another kind is named
  const nb::object size = builtin("abs")(imported("operator", "index")(value));
  return static_cast<std::int64_t>(clamped_count(size, "reporting_interval", kMostIterations));
}

/// The stop threshold of both relative changes. Its logarithm sets the decimals of the progress
/// text, so one that has no finite logarithm (none at or below zero, NaN or an infinity) is
/// refused before the inputs are looked at, as the integer part of an infinity is no count. A
/// positive one that no double holds, such as `Decimal("1E-400")`, is refused by `number_of`: as
/// its double, 0, it would be a threshold without a logarithm, and read in its own kind it would
/// give 401 decimals to a stop test that compares the changes with 0.
double threshold_of(Any value) {
  const double threshold = number_of(value, "err_th");
  if (!(threshold > 0.0) || !std::isfinite(threshold)) {
    raise(PyExc_ValueError, "err_th must be a positive finite number, not {!r}", value);
  }
  return threshold;
}

/// The progress text's number format: `digits` decimals in a field of `digits + 2`.
nb::str fixed(const char* label, double value, std::int64_t digits) {
  return formatted("{}={:{}.{}f}, ", label, value, digits + 2, digits);
}

nb::tuple lc(Any x_test, Any y_test, Any predict_proba, Any x_scales, Any sigma_yf, Any l2,
             Any l1_ratio, Any lr, Any lr_shrinkage, Any itr_max, Any threshold,
             Any reporting_interval, Any n_grad, Any delta_init_scale, Any seed, bool verbose) {
  // The real settings are read by their names, as numbers of any kind that a double holds.
  kernels::CompensationSettings settings{
      .l2 = number_of(l2, "l2"),
      .l1_ratio = number_of(l1_ratio, "l1_ratio"),
      .lr = number_of(lr, "lr"),
      .lr_shrinkage = number_of(lr_shrinkage, "lr_shrinkage"),
  };
  const double start_scale = number_of(delta_init_scale, "delta_init_scale");
  const double err_th = threshold_of(threshold);
  const auto digits = static_cast<std::int64_t>(std::abs(std::log10(err_th))) + 1;
  const auto iterations =
      static_cast<std::int64_t>(count_at_least(itr_max, "itr_max", 1, kMostIterations));
  nb::object interval = nb::borrow(reporting_interval);
  if (nb::isinstance<nb::str>(interval) && to_utf8(interval) == "auto") {
    interval = nb::int_(static_cast<std::int64_t>(static_cast<double>(iterations) / 10.0));
  }
  const std::int64_t every = interval_of(interval);
  const auto [test, targets, scales, sigma] =
      unpack<4>(verify_input_lc(x_test, y_test, x_scales, sigma_yf));

  // Each is read as numbers before the model is called, as arithmetic on them would.
  const ArrayView<double> test_view = numbers_of(test, 2, "Xtest");
  const std::size_t width = test_view.extent(1);
  const ArrayView<double> target_view = numbers_of(targets, "ytest");
  const ArrayView<double> scale_view = numbers_of(scales, "X_scales");
  const ArrayView<double> sigma_view = numbers_of(sigma, "sigma_yf");
  require_count(target_view, test_view.extent(0), true, "Xtest and ytest have inconsistent sizes");
  require_count(scale_view, width, false, "Xtest and X_scales have inconsistent sizes");
  require_count(sigma_view, test_view.extent(0), false,
                "Xtest and sigma_yf have inconsistent sizes");
  const ArrayView<double> start(
      imported("numpy.random", "default_rng")(seed).attr("normal")(0, start_scale, width));
  const ArrayView<double> offsets(perturbations(seed, scale_view.object(), n_grad, width));

  const kernels::CompensationProblem problem{matrix_of(test_view), target_view.values(),
                                             scale_view.values(),  sigma_view.values(),
                                             start.values(),       matrix_of(offsets)};
  settings.itr_max = iterations;
  settings.err_th = err_th;
  const nb::object print = builtin("print");
  const auto on_step = [&](const kernels::CompensationStep& step) {
    check_signals();
    if (!verbose) return;
    if (every == 0 || step.iteration % every != 0) return;
    print(formatted("{:4d}: ", step.iteration), "end"_a = "");
    print(fixed("diff_obs", step.err_obs, digits), "end"_a = "");
    print(fixed("diff_del", step.err_del, digits), "end"_a = "");
    print(formatted("obj.value={}", step.objective));
  };
  const kernels::Compensation run =
      kernels::compensate(problem, settings, regressor(nb::borrow(predict_proba)), on_step);
  print(formatted("finished:itr={},change_del={:{}.{}f}", run.iterations, run.diff_delta.back(),
                  digits + 2, digits));

  nb::dict params;
  params["gradients"] = new_matrix(run.gradients, width, test_view.extent(0));
  params["obj_values"] = new_vector(run.objectives);
  params["itr"] = run.iterations;
  params["lr_final"] = run.lr_final;
  params["diff_delta"] = nb::cast(run.diff_delta);
  params["diff_obs"] = nb::cast(run.diff_obs);
  return nb::make_tuple(new_vector(run.delta), params);
}

}  // namespace
}  // namespace corvane

CORVANE_MODULE(zobrin, m, "Likelihood compensation scores of a regression model's inputs.") {
  using namespace corvane;
  m.function("lc",
             "Likelihood compensation: the sparse shift of the test rows that makes their observed "
             "targets most likely; answers (delta, params).",
             lc,
             {"Xtest",
              "ytest",
              "predict_proba",
              {"X_scales", 1},
              {"sigma_yf", 1},
              {"l2", 0.1},
              {"l1_ratio", 0.5},
              {"lr", 0.05},
              {"lr_shrinkage", 0.9},
              {"itr_max", 50},
              {"err_th", 1e-4},
              {"reporting_interval", "auto"},
              {"N_grad", 500},
              {"delta_init_scale", 1e-8},
              {"seed", 1},
              {"verbose", false}});
  m.function("verify_input_lc",
             "Checks the optimiser's data and answers it as (Ntest × M, flat targets, M scales, "
             "Ntest deviations).",
             verify_input_lc, {"Xtest", "ytest", "X_scales", "sigma_yf"});
  m.function("prox_l1", "Soft-thresholds `phi` by `mu` in place and answers it.", prox_l1,
             {"phi", "mu"});
  m.function("estimate_local_gradient_mulicpt",
             "The gradient of a model at `x0`, estimated from one batch of perturbed predictions.",
             estimate_local_gradient_mulicpt,
             {"x0", "predict_proba", "X_scales", {"N_grad", 1000}, {"seed", 100}});
}
