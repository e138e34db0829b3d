// Assigning to a pandas frame from native code.
#pragma once

#include "bind/bind.hpp"

namespace corvane {

/// `frame[key] = value`. pandas guesses from the frame's reference count whether an assignment
/// goes through a temporary view, which would be lost, and warns. A call from native code holds
/// fewer references than Python bytecode does, so the guess is wrong here; the assignment is made
/// while further references are held.
void assign(Any frame, Any key, Any value);

}  // namespace corvane
