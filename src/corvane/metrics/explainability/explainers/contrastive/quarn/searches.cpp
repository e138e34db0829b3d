// The two searches of the engine: the kernel, called with the engine's model and generator.
#include <cmath>

#include "corvane/metrics/explainability/explainers/contrastive/quarn/quarn.hpp"
#include "support/contrastive/values.hpp"
#include "support/numeric/arrays.hpp"
#include "support/numeric/counts.hpp"

namespace corvane::quarn {
namespace {

// Runs the kernel's searches against the Python model and shapes what they find into dictionaries.
// `positive` and `negative` copy the settings and rows into a `Problem`, then pass a search to
// `searched`, which supplies the hooks and closes the progress bar. Through the hooks the kernel
// has points scored, draws random directions and reports each step. Points stay coded inside the
// kernel; they are decoded for each model call and again for the final answer.
Matrix score(Self self, const Coding& coding, const Matrix& points) {
  std::vector<std::vector<nb::object>> rows;
  rows.reserve(static_cast<std::size_t>(points.rows()));
  for (Eigen::Index r = 0; r < points.rows(); ++r) {
    // Row r starts r × cols values into the matrix, which needs rows stored one after another:
    // with 3 columns, row 2 covers the values 6 to 8.
    rows.push_back(decoded(
        coding, {points.data() + r * points.cols(), static_cast<std::size_t>(points.cols())}));
  }
  const nb::object batch = contrastive::object_rows(rows, static_cast<std::size_t>(points.cols()));
  return probabilities_of(self.attr("model").attr("predict")(batch),
                          static_cast<std::size_t>(points.rows()));
}

/// A real setting of the searches. NaN or an infinity would carry through every step into points
/// and losses that mean nothing, so it is refused by its name.
double finite_setting(Self self, const char* name) {
  // Read from the attribute at each use, so a value assigned after construction is checked as
  // well.
  const nb::object value = self.attr(name);
  const double number = number_of(value, name);
  if (!std::isfinite(number)) {
    raise(PyExc_ValueError, "{} must be a finite number, not {!r}", name, value);
  }
  return number;
}

/// The iterations of a search: none is a search that answers where it starts, and fewer than none
/// is refused by its name rather than read as none.
std::size_t iterations_of(Self self) {
  return count_at_least(self.attr("max_iter"), "max_iter", 0);
}

}  // namespace

cx::Settings settings_of(Self self) {
  // The members are filled in the order written, so with several bad settings the first one is
  // named, `max_iter` before `q`. The constructor calls this only for its checks. It also sets
  // `mu` to 1 over the row width, 0.25 for a width of 4.
  return {.max_iter = iterations_of(self),
          .q = size_at_least(self.attr("q"), "q", 1),
          .init_const = finite_setting(self, "init_const"),
          .kappa = finite_setting(self, "kappa"),
          .beta = finite_setting(self, "beta"),
          .lr = finite_setting(self, "lr"),
          .mu = to_double(self.attr("mu"))};
}

// Every row must hold `width` values, or `row_of` raises with the name given here. The rows are
// copies, so a later change to the attributes does not reach a running search.
cx::Problem problem_of(Self self, std::size_t width) {
  cx::Problem problem;
  problem.settings = settings_of(self);
  problem.base = row_of(self.attr("base_value"), width, "the base values");
  problem.lower = row_of(self.attr("LB"), width, "the lower bounds");
  problem.upper = row_of(self.attr("UB"), width, "the upper bounds");
  problem.spread = row_of(self.attr("sd"), width, "the spreads");
  return problem;
}

namespace {

/// The hooks, and the progress bar that they advance.
struct Instruments {
  // `step` holds its own reference to the bar; the one beside it lets `searched` close the bar
  // afterwards.
  cx::Hooks hooks;
  nb::object bar;
};

/// With a number of iterations, and while the engine's `debug` is true, a progress bar shows them.
Instruments instruments_of(Self self, const Coding& coding, std::optional<std::size_t> iterations) {
  Instruments instruments;
  // The coding is captured by reference, so the caller's `Coding` must outlive the hooks,
  // including those handed out by `hooks_of`.
  instruments.hooks.score = [self, &coding](const Matrix& points) {
    return score(self, coding, points);
  };
  // Draws from a normal distribution with mean 0 and standard deviation 10. Each call advances the
  // engine's generator, so changing the number, size or order of the draws changes the
  // explanations.
  instruments.hooks.draw = [self](std::size_t count, std::size_t width) {
    const nb::object draws =
        self.attr("random_state").attr("normal")(0.0, 10.0, nb::make_tuple(count, width));
    const ArrayView<double> view(draws);
    // `random_state` is an attribute that can be replaced, so the size is checked before count ×
    // width values are read through the map.
    if (view.size() != count * width) {
      raise(PyExc_ValueError, "the generator answered {} draws for {} × {}", view.size(), count,
            width);
    }
    // The explicit `Matrix` makes a copy; returning the map itself would leave it pointing into
    // `draws`, which is released on return.
    return Matrix(Eigen::Map<const Matrix>(view.values().data(), static_cast<Eigen::Index>(count),
                                           static_cast<Eigen::Index>(width)));
  };
  // Without a bar the object stays null, which `is_valid` reports below and in `searched`. `tqdm`
  // is imported only when a bar is wanted.
  if (iterations && truthy(self.attr("debug"))) {
    instruments.bar = imported("tqdm", "tqdm")("total"_a = *iterations);
  }
  // Built after the bar, because the capture copies the reference as it is at this point. The
  // signal check runs with or without a bar.
  instruments.hooks.step = [bar = instruments.bar] {
    check_signals();
    if (bar.is_valid()) bar.attr("update")(1);
  };
  return instruments;
}

template <class Search>
auto searched(Self self, const Coding& coding, Search&& search) {
  // The instruments live outside both lambdas, as the search uses the hooks and the closing step
  // needs the bar even when the model or generator raises.
  const Instruments instruments = instruments_of(self, coding, iterations_of(self));
  return try_finally([&] { return search(instruments.hooks); },
                     [&] {
                       if (instruments.bar.is_valid()) instruments.bar.attr("close")();
                     });
}

}  // namespace

// No iteration count means no bar, whatever `debug` says; this serves a single gradient estimate.
cx::Hooks hooks_of(Self self, const Coding& coding) {
  return instruments_of(self, coding, std::nullopt).hooks;
}

nb::object importances(const cx::Importance& importance) {
  return float_array(importance.values, {static_cast<std::size_t>(importance.values.size())});
}

// The problem is built first, so a refused setting raises before a bar is opened or the model is
// called by the search.
nb::dict positive(Self self, const Coding& coding, const Row& row, std::size_t target) {
  const cx::Problem problem = problem_of(self, coding.width);
  const cx::PositiveResult found = searched(self, coding, [&](const cx::Hooks& hooks) {
    return cx::positive_search(problem, row, target, hooks);
  });
  nb::dict result;
  result["pp"] = as_list(decoded(coding, {found.best.data(), coding.width}));
  // Importance compares the coded rows, not the decoded ones, so a feature can show a change
  // although it decodes to the same category.
  result["pp-feature-importance"] = importances(cx::importance(found.best, row, problem.spread));
  // These keys are set to None first, so the caller finds the same keys whether or not a point of
  // another class was found.
  result["closest-point-to-pp-with-different-class"] = nb::none();
  result["different-class"] = nb::none();
  result["feature-imp-closest-point"] = nb::none();
  result["different-class-probability"] = nb::none();
  if (found.other && found.other->size() > 0) {
    result["closest-point-to-pp-with-different-class"] =
        as_list(decoded(coding, {found.other->data(), coding.width}));
    result["different-class"] = found.other_class;
    result["feature-imp-closest-point"] =
        importances(cx::importance(*found.other, row, problem.spread));
    result["different-class-probability"] = found.other_probability;
  }
  return result;
}

// Unlike the positive search, this one may find nothing, and then all four values are None. The
// keys differ from those of `positive`, so `explain` can merge both answers without overwriting.
nb::dict negative(Self self, const Coding& coding, const Row& row, std::size_t target) {
  const cx::Problem problem = problem_of(self, coding.width);
  const cx::NegativeResult found = searched(self, coding, [&](const cx::Hooks& hooks) {
    return cx::negative_search(problem, row, target, hooks);
  });
  nb::dict result;
  result["pn"] = nb::none();
  result["pn-class"] = nb::none();
  result["pn-probability"] = nb::none();
  result["pn-feature-importance"] = nb::none();
  if (found.best) {
    result["pn"] = as_list(decoded(coding, {found.best->data(), coding.width}));
    result["pn-class"] = found.best_class;
    result["pn-probability"] = found.best_probability;
    result["pn-feature-importance"] = importances(cx::importance(*found.best, row, problem.spread));
  }
  return result;
}

}  // namespace corvane::quarn
