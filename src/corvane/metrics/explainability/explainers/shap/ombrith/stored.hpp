// A stored SHAP response turned back into explanation objects of the SHAP library.
#pragma once

#include "bind/bind.hpp"

namespace corvane::ombrith {

/// {local: [one object a class, or one for a regression], global: {method: object, ...,
/// "class_names": ...}}. Reads only the entries of the response that the objects need.
nb::dict get_ombrith(Self cls, Any metrics_result);

}  // namespace corvane::ombrith
