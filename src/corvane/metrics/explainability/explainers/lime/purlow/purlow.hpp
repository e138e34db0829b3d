// The two classes of the text explainer's module, declared by the files that define them.
#pragma once

#include "bind/bind.hpp"

namespace corvane::purlow {

void declare_explainer(Module& m);
void declare_response(Module& m);

}  // namespace corvane::purlow
