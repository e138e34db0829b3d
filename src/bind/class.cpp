/*
 * Builds up a Python class by setting members on a type object that already exists. A C++ body
 * becomes a function object in `member`, gets a built-in descriptor around it where its kind needs
 * one, and is stored by `attribute`, which returns the class so that declarations can be chained.
 */
#include "bind/class.hpp"

namespace corvane {
namespace {

Parameters after(const char* first, Parameters rest) {
  Parameter receiver(first);
  // Python lets no ordinary parameter stand before a positional-only one.
  receiver.positional_only = !rest.empty() && rest.front().positional_only;
  rest.insert(rest.begin(), receiver);
  return rest;
}

}  // namespace

// The address must lead from the module to the function itself. For class `C`, the getter of `p`
// has the qualified name "C.p" and the suffix ".fget", since "C.p" alone answers the property.
nb::object Class::member(const char* name, const char* suffix, const char* doc, Body body,
                         Parameters parameters) const {
  const Address address{.module = type_.attr("__module__"),
                        .qualified_name = to_utf8(type_.attr("__qualname__")) + "." + name,
                        .suffix = suffix};
  return make_function(address, doc, std::move(body), std::move(parameters));
}

Class& Class::attribute(const char* name, const Value& value) {
  nb::setattr(type_, name, value);
  // A class collects its abstract names when it is created, so the set has to be recomputed for
  // members that are added or replaced later.
  imported("abc", "update_abstractmethods")(type_);
  return *this;
}

Class& Class::method(const char* name, const char* doc, Body body, Parameters parameters) {
  return attribute(name,
                   member(name, "", doc, std::move(body), after("self", std::move(parameters))));
}

Class& Class::abstract_method(const char* name, const char* doc, Body body, Parameters parameters) {
  method(name, doc, std::move(body), std::move(parameters));
  // Read from the class, the name answers the plain function. Storing it again once it is marked
  // makes `attribute` count it as abstract.
  return attribute(name, imported("abc", "abstractmethod")(type_.attr(name)));
}

Class& Class::class_method(const char* name, const char* doc, Body body, Parameters parameters) {
  const nb::object function =
      member(name, ".__func__", doc, std::move(body), after("cls", std::move(parameters)));
  return attribute(name, builtin("classmethod")(function));
}

Class& Class::static_method(const char* name, const char* doc, Body body, Parameters parameters) {
  const nb::object function = member(name, "", doc, std::move(body), std::move(parameters));
  return attribute(name, builtin("staticmethod")(function));
}

Class& Class::property(const char* name, const char* doc, Body getter) {
  return attribute(name,
                   builtin("property")(member(name, ".fget", doc, std::move(getter), {"self"})));
}

Class& Class::property(const char* name, const char* doc, Body getter, Body setter) {
  property(name, doc, std::move(getter));
  const nb::object assign = member(name, ".fset", doc, std::move(setter), {"self", "value"});
  // `setter` returns a new property that keeps the getter, so the result has to replace the first
  // one.
  return attribute(name, type_.attr(name).attr("setter")(assign));
}

Class& Class::setting(const char* name, const char* doc, Rule rule) {
  const std::string field = std::string("_") + name;
  // The lambdas outlive this call, so they hold their own copy of the field name.
  return property(
      name, doc, [field](Self self) { return nb::getattr(self, nb::cast(field)); },
      [field, rule = std::move(rule)](Self self, Any value) {
        // The rule runs before anything is stored; if it raises, the old value stays.
        nb::setattr(self, nb::cast(field), rule(self, value));
      });
}

Class& Class::decorated_with(Any decorator) {
  const nb::object name = type_.attr("__name__");
  // The decorator may return a different class, so both the handle kept here and the module's name
  // move to its result.
  type_ = decorator(type_);
  nb::setattr(module_, name, type_);
  return *this;
}

}  // namespace corvane
