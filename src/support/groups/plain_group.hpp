// The drift and custom quality groups are one template: an unregistered metrics group that runs
// its discovered metrics on the frame as it came and files what they answer under "metrics",
// beside an empty sources list. The two differ in their type, their log lines and in how a
// metric's answer joins the others.
#pragma once

#include "bind/bind.hpp"

namespace corvane {

struct PlainGroup {
  enum class Combine {
    /// Keeps only the entry under the metric's own type.
    own_entry,
    /// Merges every entry of the metric's answer.
    whole_answer,
  };

  const char* class_name;
  const char* doc;
  const char* type;
  const char* initializing_line;
  const char* evaluating_line;
  Combine combine;
};

/// Declares the group's class in the module `m`.
void declare_plain_group(Module& m, const PlainGroup& group);

}  // namespace corvane
