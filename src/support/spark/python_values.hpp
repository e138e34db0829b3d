// A caller's Python value read as the plain value it holds, and the kind of the Spark literal that
// would hold it.
//
// A NumPy scalar is the plain value it holds, a NumPy moment or duration of any unit the Python
// one of its value, a decimal NaN or infinity the float of that value, and None, pandas' NA and
// NaT are a null, which equals nothing. A moment or duration finer than Spark's microseconds, or
// beyond Python's years, keeps its kind but equals no cell. A moment without a zone is a
// wall-clock time, which Spark reads in the session's time zone. A number that no Spark literal
// holds (a whole number beyond 64 bits, a decimal beyond 38 digits, a fraction, a long double
// beyond a double) keeps its exact value under a kind of its own, which the comparison reads
// against the column it meets.
#pragma once

#include <cstddef>

#include "bind/bind.hpp"

namespace corvane {

/// A caller's value as the plain Python value it holds, with the kind of its literal: the name of
/// its Spark type where that is atomic, its Python type otherwise.
struct Plain {
  nb::object value;
  nb::object kind;
};

/// The kind of a number that no Spark literal holds; its value is a whole number or a fraction.
inline constexpr const char* beyond_literals = "exact";

/// The type of the literal of Python's durations, which Spark's comparison meets with no other.
inline constexpr const char* duration_type = "interval day to second";

/// Whether the kind is the name of that Spark type.
bool kind_is(Any kind, const char* name);

/// The Spark type of a plain value's literal, by its name, for the values whose literal has an
/// atomic type; otherwise the value's Python type.
nb::object kind_of(Any value);

/// A caller's value read in its own kind.
Plain plain_value(Any value);

/// The null, which equals nothing.
Plain null_value();

/// The literal that compares as the value does.
nb::object literal_of(const Plain& plain);

/// The value as a frame's column of its kind holds it.
nb::object exact_value(Any value);

/// The digits of a whole number, as Spark counts the precision of its literal.
std::size_t digits_of(Any whole);

/// The type of a decimal's literal as DDL text; none for a value that no literal holds.
nb::object decimal_type(Any value);

/// The number as a Python fraction.
nb::object fraction_of(Any number);

}  // namespace corvane
