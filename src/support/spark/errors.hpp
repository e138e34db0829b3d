// What a Spark error says, for messages that tell the user what went wrong.
#pragma once

#include <string>

#include "bind/bind.hpp"

namespace corvane {

/// Whether the error was raised by Spark, on the Python side or the Java side, and not by the
/// caller's own code running inside Spark (a `PythonException` stays the caller's).
bool is_spark_error(Any error);

/// The message of the innermost Java error behind a Spark error, which is where the cause is told;
/// Spark's own text above it is generic. An error without a Java side answers its own text.
std::string spark_error_message(Any error);

}  // namespace corvane
