// Whether a frame's session reads values strictly.
//
// In ANSI mode Spark fails a query on a cast it cannot make, where outside it the cast is null, and
// it reconciles the types of a comparison differently; every reading of a caller's value against a
// column asks this once.
#pragma once

#include "bind/bind.hpp"

namespace corvane {

/// Whether the frame's session runs in ANSI mode: any setting but "false".
bool ansi_mode(Any df);

}  // namespace corvane
