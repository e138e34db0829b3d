// Client error classes: faults in what a caller handed the system, with a message and a reason.
//
// The constructors leave the exception base's own constructor alone: the text comes from
// `__str__`. An error pickles as Python's exceptions do, as its class, the arguments it was
// created with and its attributes, so a subclass with a constructor of its own comes back too.
#include "bind/bind.hpp"

namespace corvane {
namespace {

bool handling_an_exception() {
  const nb::object handled = nb::steal(PyErr_GetHandledException());
  return handled.is_valid() && !handled.is_none();
}

void init(Self self, Any error_msg, Any reason) {
  self.attr("error_msg") = error_msg;
  self.attr("reason") = reason;
  const nb::object logger =
      imported("corvane.common.utils.scrivlet", "MetricLogger")("corvane.common.utils.krellwin");
  self.attr("logger") = logger;
  // Inside a handler the reason is logged even when it is none, as it always was.
  nb::object text = nb::str(error_msg);
  if (handling_an_exception()) text = formatted("{}\nReason: {}", error_msg, reason);
  logger.attr("log_debug")(text);
}

void init_subclass(Self self, Any msg, Any reason) {
  imported("corvane.common.utils.krellwin", "ClientError").attr("__init__")(self, msg, reason);
}

nb::str text(Self self) {
  const nb::object reason = self.attr("reason");
  if (reason.is_none()) return formatted("{}", self.attr("error_msg"));
  return formatted("{}\nReason: {}", self.attr("error_msg"), reason);
}

/// Whether the error was made by one of this module's constructors, which all take the message
/// and the reason.
bool made_by_own_constructor(Self self) {
  const nb::object constructor = self.type().attr("__init__");
  const nb::object module = imported("corvane.common.utils.krellwin");
  for (const char* name : {"ClientError", "ArgumentsError", "AuthorizationError"}) {
    if (constructor.is(module.attr(name).attr("__init__"))) return true;
  }
  return false;
}

nb::tuple reduce(Self self) {
  nb::object arguments = self.attr("args");
  // The exception base keeps only positional arguments, so an error of ours made by keyword
  // is rebuilt from what its constructor kept.
  if (nb::len(arguments) == 0 && made_by_own_constructor(self)) {
    arguments = nb::make_tuple(self.attr("error_msg"), self.attr("reason"));
  }
  return nb::make_tuple(self.type(), arguments, attribute_or(self, "__dict__", nb::none()));
}

}  // namespace
}  // namespace corvane

CORVANE_MODULE(krellwin, m, "The errors with which the system reports a caller's fault.") {
  using namespace corvane;
  m.loads({"corvane.common.utils.scrivlet"});
  const Value client_error =
      m.define_class("ClientError", "A fault in what a client handed the system.",
                     {builtin("Exception")})
          .method("__init__", "Keeps the message and the reason and logs the message.", init,
                  {"error_msg", {"reason", nb::none()}})
          .method("__str__", "The message, and the reason when there is one.", text)
          .method("__reduce__", "Rebuilds the error from its arguments and attributes.", reduce)
          .type();
  for (const char* name : {"AuthorizationError", "ArgumentsError"}) {
    m.define_class(name, "A fault in what a client handed the system.",
                   {client_error, builtin("ValueError")})
        .method("__init__", "Keeps the message and the reason and logs the message.", init_subclass,
                {"msg", {"reason", nb::none()}});
  }
}
