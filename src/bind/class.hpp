// Declares the members of an ordinary Python class. `self` and `cls` are named by the kit.
#pragma once

#include "bind/function.hpp"

namespace corvane {

class Class {
 public:
  Class(nb::object module, nb::object type) : module_(std::move(module)), type_(std::move(type)) {}

  Class& method(const char* name, const char* doc, Body body, Parameters parameters = {});
  Class& abstract_method(const char* name, const char* doc, Body body, Parameters parameters = {});
  Class& class_method(const char* name, const char* doc, Body body, Parameters parameters = {});
  Class& static_method(const char* name, const char* doc, Body body, Parameters parameters = {});

  Class& property(const char* name, const char* doc, Body getter);
  Class& property(const char* name, const char* doc, Body getter, Body setter);

  /// A property kept in the attribute `_name`. Assigning a value stores what the rule makes of it.
  using Rule = std::function<nb::object(Self self, Any value)>;
  Class& setting(const char* name, const char* doc, Rule rule);

  Class& attribute(const char* name, const Value& value);

  /// Applies a class decorator, so it comes after the last member.
  Class& decorated_with(Any decorator);

  [[nodiscard]] const nb::object& type() const { return type_; }

 private:
  [[nodiscard]] nb::object member(const char* name, const char* suffix, const char* doc, Body body,
                                  Parameters parameters) const;

  nb::object module_;
  nb::object type_;
};

}  // namespace corvane
