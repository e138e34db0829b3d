// The kernel SHAP explainer: explains rows of structured data through the caller's scoring
// function, over a background of at most 100 rows of the feature columns.
#include <string>
#include <utility>
#include <vector>

#include "support/explainers/answers.hpp"
#include "support/explainers/explainer.hpp"
#include "support/shap/explainer.hpp"

namespace corvane {
namespace {

/// The largest background handed to the kernel method; a larger frame is sampled down to it.
constexpr int kBackgroundRows = 100;

constexpr const char* kModule = "corvane.metrics.explainability.explainers.shap.kestrine";

void initialize(Self self) {
  const nb::object block = shap::read_parameters(self);
  self.attr("training_data") = self.attr("config").attr("training_data");
  self.attr("link") = shap::entry(block, "link");
  self.attr("nsamples") = shap::entry(block, "nsamples");
  self.attr("l1_reg") = shap::entry(block, "l1_reg");
  self.attr("silent") = contains(block, "silent") ? nb::object(block["silent"]) : nb::bool_(true);
}

nb::object link_of(Self /*self*/, Any value) {
  const bool known =
      nb::isinstance<nb::str>(value) && (to_utf8(value) == "identity" || to_utf8(value) == "logit");
  return known ? nb::borrow(value) : nb::str("identity");
}

nb::object auto_unless_set(Self /*self*/, Any value) {
  return truthy(value) ? nb::borrow(value) : nb::str("auto");
}

nb::object prepare_data(Self self, Any data) { return data[self.attr("config").attr("features")]; }

/// Every pandas background is cut to the feature columns, in their order: the kernel method reads
/// a background by position, so another column would stand in for a feature, and a feature named
/// twice, in the configuration or in the frame, would stand for two.
nb::object background_of(Self self, Any value) {
  if (!is_instance(value, imported("pandas", "DataFrame"))) return nb::borrow(value);
  const nb::object config = self.attr("config");
  explainers::require_distinct_features(config);
  explainers::require_single_columns(value, config.attr("features"), "training data");
  const nb::object rows = nb::len(value) > kBackgroundRows
                              ? imported("shap", "sample")(value, kBackgroundRows)
                              : nb::borrow(value);
  return prepare_data(self, rows);
}

/// The model function of the kernel method: rows as an array in, the scored output out.
nb::object score(Self self, Any data) {
  const nb::object config = self.attr("config");
  const nb::object frame =
      imported("pandas", "DataFrame")(data, "columns"_a = config.attr("features"));
  const explainers::ScoringAnswer answer = explainers::read_answer(
      self.attr("scoring_fn")(frame), config, nb::len(frame), {"rows", true});
  return shap::is_regression(config) ? answer.predictions : answer.probabilities;
}

/// The fraction of the coalitions evaluated under which the library's "auto" selects features.
constexpr double kAutoSelectionBelow = 0.2;

/// The seed of each explanation's own generator, so that an explanation repeats.
constexpr int kSeed = 13;

nb::object library_function(const char* name) {
  return imported("shap", "KernelExplainer").attr(name);
}

/// `module` with the attributes of `original`, which the caller's process keeps as they are.
nb::object module_copy(Any original) {
  const nb::object copy = imported("types", "ModuleType")(original.attr("__name__"));
  copy.attr("__dict__").attr("update")(original.attr("__dict__"));
  return copy;
}

/// Whether `code`, or code nested in it, names `random`.
bool names_random(Any code) {
  if (contains(code.attr("co_names"), "random")) return true;
  const nb::object code_type = imported("types", "CodeType");
  for (const nb::object& constant : elements(code.attr("co_consts"))) {
    if (is_instance(constant, code_type) && names_random(constant)) return true;
  }
  return false;
}

/// The functions that `value` holds where a module defines it, by the names that reach them:
/// itself, or a class's methods, static and class methods and property accessors.
std::vector<std::pair<std::string, nb::object>> functions_of(Any value) {
  const nb::object function_type = imported("types", "FunctionType");
  if (is_instance(value, function_type)) {
    return {{to_utf8(nb::str(value.attr("__qualname__"))), nb::borrow(value)}};
  }
  if (!is_instance(value, builtin("type"))) return {};
  const std::string owner = to_utf8(nb::str(value.attr("__name__"))) + ".";
  std::vector<std::pair<std::string, nb::object>> found;
  for (const auto& [name, member] : items(value.attr("__dict__"))) {
    for (const char* wrapped : {"__func__", "fget", "fset", "fdel"}) {
      const nb::object inner = attribute_or(member, wrapped, nb::none());
      if (is_instance(inner, function_type)) found.emplace_back(owner + text_of(name), inner);
    }
    if (is_instance(member, function_type)) found.emplace_back(owner + text_of(name), member);
  }
  return found;
}

/// What keeps the library from drawing as the explanation's own generator assumes, or nothing.
/// The library draws within `explain` alone, through its module's NumPy, and fits `Lasso`, which
/// draws from its `random_state`, within `solve`; both run here over a copy of the module's
/// globals, which only a plain function without a closure is run over.
std::string draws_otherwise() {
  const nb::object function_type = imported("types", "FunctionType");
  const nb::object explain = library_function("explain");
  const nb::object solve = library_function("solve");
  const nb::object module =
      imported("sys", "modules")[imported("shap", "KernelExplainer").attr("__module__")];
  const nb::object globals = module.attr("__dict__");
  for (const auto& [name, function] : {std::pair{"explain", explain}, std::pair{"solve", solve}}) {
    const bool plain = is_instance(function, function_type) &&
                       function.attr("__closure__").is_none() &&
                       function.attr("__globals__").is(globals);
    if (!plain)
      return "KernelExplainer." + std::string(name) + " is no plain function of its module";
  }
  const nb::object lasso = imported("sklearn.linear_model", "Lasso");
  const bool fits_lasso = contains(solve.attr("__code__").attr("co_names"), "Lasso") &&
                          globals.attr("get")("Lasso").is(lasso);
  if (!fits_lasso) return "KernelExplainer.solve fits no scikit-learn Lasso of its module";
  for (const nb::object& value : elements(globals.attr("values")())) {
    if (!equals(attribute_or(value, "__module__", nb::none()), globals["__name__"])) continue;
    for (const auto& [name, function] : functions_of(value)) {
      if (function.is(explain) || function.is(solve)) continue;
      if (names_random(function.attr("__code__"))) return name + " names NumPy's random numbers";
    }
  }
  return {};
}

/// Refuses, once and for the rest of the process, a library that draws elsewhere than this
/// explainer redirects: its explanations would take numbers from the caller's generator.
void require_known_draws() {
  static bool known = false;
  if (known) return;
  const std::string reason = draws_otherwise();
  if (!reason.empty()) {
    raise(PyExc_RuntimeError,
          "Kernel SHAP cannot draw its samples from a generator of its own with shap {}: {}. "
          "Install the shap version that this release names (see its requirements)",
          imported("shap", "__version__"), reason);
  }
  known = true;
}

/// The library's `explain` and `solve`, as they stand, over a copy of their module's globals in
/// which NumPy is a copy of NumPy whose functions of the process-wide generator are the methods
/// of `generator`, the explanation's own, and `Lasso` fits with that generator as its
/// `random_state` (it draws once at every fit). The library's module, NumPy and the process-wide
/// generator stay as they are, so no other thread's explanation and no code of the caller's (a
/// scoring function that draws, on any thread) meets its draws. The legacy generator seeded with
/// 13 draws the very numbers the global one seeded so draws.
std::pair<nb::object, nb::object> drawing_from(Any generator) {
  const nb::object explain = library_function("explain");
  const nb::object numpy = imported("numpy");
  const nb::object random = imported("numpy.random");
  const nb::object own_random = module_copy(random);
  for (const Any name : builtin("dir")(generator)) {
    const std::string text = to_utf8(name);
    if (!text.starts_with('_') && has_attribute(random, text.c_str())) {
      nb::setattr(own_random, name, nb::getattr(generator, name));
    }
  }
  const nb::object own_numpy = module_copy(numpy);
  own_numpy.attr("random") = own_random;
  nb::dict globals = nb::borrow<nb::dict>(builtin("dict")(explain.attr("__globals__")));
  for (const auto& [name, value] : items(globals)) {
    if (value.is(numpy)) globals[name] = own_numpy;
    if (value.is(random)) globals[name] = own_random;
  }
  globals["Lasso"] = imported("functools", "partial")(imported("sklearn.linear_model", "Lasso"),
                                                      "random_state"_a = generator);
  const auto over_globals = [&](const nb::object& original) {
    const nb::object function = imported("types", "FunctionType")(
        original.attr("__code__"), globals, original.attr("__name__"),
        original.attr("__defaults__"), original.attr("__closure__"));
    function.attr("__kwdefaults__") = original.attr("__kwdefaults__");
    return function;
  };
  return {over_globals(explain), over_globals(library_function("solve"))};
}

/// The library's `explain` of one row over the draws of the instance's own generator, made at its
/// first row: an instance explains the rows of one explanation. The functions are kept unbound,
/// so that the instance and its background form no cycle with them.
nb::object explain_row(Self self, Any incoming_instance, Kwargs kwargs) {
  if (!has_attribute(self, "explain_drawing")) {
    require_known_draws();
    const auto [explain, solve] = drawing_from(imported("numpy.random", "RandomState")(kSeed));
    self.attr("explain_drawing") = explain;
    self.attr("solve_drawing") = solve;
  }
  return self.attr("explain_drawing")(self, incoming_instance, **kwargs);
}

/// The library still takes "auto" for `l1_reg`, with its adaptive choice, but warns that it will
/// go; the setting is this system's, so the notice is not the caller's concern. The choice is made
/// here as the library makes it (feature selection by AIC when less than a fifth of the coalitions
/// was evaluated, none otherwise), so that the notice is never raised. Quieting it through the
/// warnings filters would not do: they belong to the whole process, and a scope of them opened
/// and closed while the caller's code runs on other threads puts back the wrong list. The solve
/// is the library's over the explanation's own generator, made with its `explain`.
nb::object solve(Self self, Any fraction_evaluated, Any dim) {
  const nb::object library_solve = has_attribute(self, "solve_drawing")
                                       ? nb::object(self.attr("solve_drawing"))
                                       : library_function("solve");
  const nb::object setting = self.attr("l1_reg");
  if (!equals(setting, nb::str("auto"))) return library_solve(self, fraction_evaluated, dim);
  const bool select = to_double(fraction_evaluated) < kAutoSelectionBelow;
  self.attr("l1_reg") = select ? nb::object(nb::str("aic")) : nb::object(nb::bool_(false));
  return try_finally([&] { return library_solve(self, fraction_evaluated, dim); },
                     [&] { self.attr("l1_reg") = setting; });
}

/// The SHAP values of `frame` under the explainer's settings.
nb::object shap_values(Any explainer, Any frame, Self self) {
  return explainer.attr("shap_values")("X"_a = frame, "nsamples"_a = self.attr("nsamples"),
                                       "l1_reg"_a = self.attr("l1_reg"),
                                       "silent"_a = self.attr("silent"));
}

/// The library would take a missing background for data of an unknown kind.
void require_background(Self self) {
  if (!self.attr("training_data").is_none()) return;
  raise(PyExc_ValueError,
        "Kernel SHAP needs background rows in the setting 'training_data', which is None: the "
        "background comes from the configuration's training data (the shap metric's "
        "'training_data' argument)");
}

/// The response of a batch without rows, as the tree explainer answers it: no explanations, no
/// importances. The library cannot explain no rows.
shap::Explained no_rows(Self self) {
  const nb::object zeros = imported("numpy", "zeros");
  const nb::object config = self.attr("config");
  const std::size_t features = nb::len(nb::object(config.attr("features")));
  const nb::object values = shap::is_regression(config) ? zeros(nb::make_tuple(0, features))
                                                        : zeros(nb::make_tuple(0, 0, features));
  return {values, zeros(0)};
}

nb::object explain_data(Self self, Any data, Any scoring_fn) {
  shap::require_single_columns(self, data);
  const nb::object frame = prepare_data(self, data);
  self.attr("scoring_fn") = scoring_fn;
  require_background(self);
  if (nb::len(frame) == 0) return shap::response(self, data, no_rows(self));
  const nb::object instance = nb::borrow(self);
  const nb::object model =
      callback("scoring_fn", [instance](Any rows) { return score(instance, rows); }, {"data"});
  const nb::object explainer = imported(kModule, "KernelExplainer")(
      "model"_a = model, "data"_a = self.attr("training_data"), "link"_a = self.attr("link"));
  const nb::object values = shap_values(explainer, frame, self);
  const nb::object base_values = explainer.attr("expected_value");
  // A scoring function that answers one probability a row is explained in the link's scale.
  const bool logit = to_utf8(self.attr("link")) == "logit";
  const auto output = [logit] {
    return logit ? shap::ModelOutput{kernels::OneOutput::log_odds,
                                     "the log-odds of the one probability a row that the scoring "
                                     "function answers"}
                 : shap::ModelOutput{kernels::OneOutput::label_scale,
                                     "the one probability a row that the scoring function answers"};
  };
  return shap::response(self, data, shap::every_class(self, values, base_values, output));
}

}  // namespace
}  // namespace corvane

CORVANE_MODULE(kestrine, m, "The kernel SHAP explainer.") {
  using namespace corvane;
  shap::load_dependencies(m);
  Class kestrine = shap::define_explainer(
      m, "Kestrine", "Explains structured rows by kernel SHAP over a scoring function.",
      "Reads the SHAP parameter block and the background data.", initialize);
  kestrine.setting("link", "\"identity\" or \"logit\"; anything else is \"identity\".", link_of)
      .setting("nsamples", "The configured number of model calls a row, or \"auto\".",
               auto_unless_set)
      .setting("l1_reg", "The configured feature selection, or \"auto\".", auto_unless_set)
      .setting("training_data",
               "The background: at most 100 rows of the feature columns of a pandas frame, or the "
               "value as given.",
               background_of);
  m.define_class("KernelExplainer",
                 "The library's kernel explainer, making the choice of an \"auto\" `l1_reg` "
                 "itself and drawing from a generator of its own.",
                 {imported("shap", "KernelExplainer")})
      .method("solve", "The library's solve, with an \"auto\" `l1_reg` read as it reads it.", solve,
              {"fraction_evaluated", "dim"})
      .method("explain",
              "The library's explanation of one row, drawing its samples from the explanation's "
              "own generator.",
              explain_row, {"incoming_instance"});
  shap::finish_explainer(kestrine, "The SHAP response of the rows, scored through `scoring_fn`.",
                         explain_data, {"data", "scoring_fn"});
}
