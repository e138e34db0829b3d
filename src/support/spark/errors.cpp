/*
 * Sorts exceptions by their Python class and follows the Java exception attached to one down to
 * its root cause.
 */
#include "support/spark/errors.hpp"

namespace corvane {

bool is_spark_error(Any error) {
  const bool from_spark = is_instance(error, imported("pyspark.errors", "PySparkException")) ||
                          is_instance(error, imported("py4j.protocol", "Py4JJavaError"));
  return from_spark && !is_instance(error, imported("pyspark.errors", "PythonException"));
}

std::string spark_error_message(Any error) {
  nb::object java = nb::none();
  for (const char* name : {"_origin", "java_exception"}) {
    if (java.is_none() && has_attribute(error, name)) java = nb::getattr(error, name);
  }
  if (java.is_none()) return text_of(nb::str(error).attr("strip")());
  // Java's null cause arrives as None, so the loop stops with `java` on the exception that has no
  // cause.
  for (nb::object cause = java.attr("getCause")(); !cause.is_none();
       cause = cause.attr("getCause")()) {
    java = cause;
  }
  // A Java exception may carry no message; its `toString` then still names the class.
  const nb::object message = java.attr("getMessage")();
  return text_of(message.is_none() ? java.attr("toString")() : message);
}

}  // namespace corvane
