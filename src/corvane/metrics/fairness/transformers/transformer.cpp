// The fairness transformer base, and the factory that creates a transformer by its class name.
#include "bind/bind.hpp"

namespace corvane {
namespace {

// Accepts any keyword arguments and drops them, so a subclass may pass its settings up without
// harm. It is registered as abstract, so a concrete transformer still has to define its own
// constructor.
void init(Self /*self*/, Kwargs /*kwargs*/) {}

// The message is a template argument, which gives each refusal a plain function to register
// without any captured state. Such an argument must be an array with static storage, not a string
// literal, hence the named constants below.
template <const char* Message>
void unsupported(Self /*self*/, Any /*spark*/, Any /*data_frame*/, ExactDict /*columns*/,
                 Kwargs /*kwargs*/) {
  raise(PyExc_NotImplementedError, Message);
}

// predict_proba and score refuse with the message of predict, which callers may match on.
constexpr char fit_refusal[] = "'fit' is not supported for this class. ";
constexpr char predict_refusal[] = "'predict' is not supported for this class. ";

// The name is lowered before the lookup, so "ZelkSollarin" is sought as "zelksollarin" and the
// keys of `classes` have to be in lower case to match. The refusal quotes the lowered name. The
// remaining arguments go to the class's constructor unchanged.
nb::object create(Self /*cls*/, Text transformer, Args args, Kwargs kwargs) {
  const nb::object name = transformer.attr("lower")();
  const nb::object classes =
      imported("corvane.metrics.fairness.transformers.utils", "get_all_classes")(
          imported("corvane.metrics.fairness.transformers.transformer", "ZelkTransformer"));
  if (!contains(classes, name)) {
    raise(PyExc_NotImplementedError, "Could not find implementation of Transformer {}", name);
  }
  return classes[name](*args, **kwargs);
}

}  // namespace
}  // namespace corvane

CORVANE_MODULE(transformer, m, "Fairness transformers: their base and their factory.") {
  using namespace corvane;
  m.loads({"corvane.metrics.fairness.transformers.utils", "pyspark.sql"});
  // Shared by the three methods whose `columns` may be left out; `score` requires it and calls its
  // frame `df`.
  const Parameters optional_columns{"spark", "data_frame", {"columns", nb::none()}};
  m.define_class("ZelkTransformer",
                 "A process that acts on a Spark data frame and answers a new, modified one.",
                 {imported("abc", "ABC")})
      .abstract_method("__init__", "Takes the algorithm's settings as keyword arguments.", init)
      .method("fit", "Trains the transformer on the data frame and answers it.",
              unsupported<fit_refusal>, optional_columns)
      .method("predict", "A new data frame with the transformer's predictions.",
              unsupported<predict_refusal>, optional_columns)
      .method("predict_proba", "A new data frame with the transformer's probabilities.",
              unsupported<predict_refusal>, optional_columns)
      .method("score", "The accuracy of the binarised transformed scores.",
              unsupported<predict_refusal>, {"spark", "df", "columns"});
  m.define_class("TransformerFactory", "Creates fairness transformers by their class name.")
      .class_method("create", "A new transformer of the named class.", create, {"transformer"});
}
