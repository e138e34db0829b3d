// Client error classes: faults in what a caller handed the system, with a message and a reason.
//
// The constructors leave the exception base's own constructor alone: the text comes from
// `__str__`, and `__reduce__` rebuilds an error from its message and reason.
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

nb::tuple reduce(Self self) {
  return nb::make_tuple(self.type(), nb::make_tuple(self.attr("error_msg"), self.attr("reason")));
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
          .method("__reduce__", "Rebuilds the error from its message and reason.", reduce)
          .type();
  for (const char* name : {"AuthorizationError", "ArgumentsError"}) {
    m.define_class(name, "A fault in what a client handed the system.",
                   {client_error, builtin("ValueError")})
        .method("__init__", "Keeps the message and the reason and logs the message.", init_subclass,
                {"msg", {"reason", nb::none()}});
  }
}
