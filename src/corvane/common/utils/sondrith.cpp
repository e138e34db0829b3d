// Discovery: loads every implementation module and asks the registry for groups and metrics.
//
// An implementation module is a file directly inside a folder named "impl" below the package
// root; loading it runs its registrations. Nothing is cached: each call walks the tree again, and
// the import system answers modules that are loaded already without running them twice.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bind/bind.hpp"

namespace corvane {
namespace {

/// "a/b/impl/name.<platform tag>.so" becomes "corvane.a.b.impl.name", and ".py" files alike.
/// A path with an empty part or a part that is not valid UTF-8 names no module, since a module
/// name is text; nor does a file whose own name holds a further dot (an editor's ".#name.py",
/// "a.b.py"), which would name a module inside a package that is not there.
std::optional<std::string> module_name_of(Any relative, bool compiled) {
  const std::size_t dropped = compiled ? 2 : 1;
  const nb::object file = relative.attr("rpartition")("/")[2];
  if (nb::cast<std::size_t>(file.attr("count")(".")) > dropped) return std::nullopt;
  const nb::object parts = relative.attr("replace")("/", ".").attr("split")(".");
  const std::size_t count = nb::len(parts);
  std::string name = "corvane";
  for (std::size_t at = 0; at + dropped < count; ++at) {
    const nb::object part = item(parts, static_cast<Py_ssize_t>(at));
    Py_ssize_t size = 0;
    const char* bytes = PyUnicode_AsUTF8AndSize(part.ptr(), &size);
    if (bytes == nullptr) {
      // The walk stands for undecodable bytes by lone surrogates, which have no UTF-8 form.
      if (PyErr_ExceptionMatches(PyExc_UnicodeEncodeError) == 0) throw nb::python_error();
      PyErr_Clear();
      return std::nullopt;
    }
    if (size == 0) return std::nullopt;
    name.append(".").append(bytes, static_cast<std::size_t>(size));
  }
  return name;
}

/// The folder `corvane`, three levels above this module's file, as the walk names it.
nb::object package_root() {
  const nb::object path = imported("os.path");
  nb::object root = path.attr("abspath")(this_module().attr("__file__"));
  for (int level = 0; level < 3; ++level) root = path.attr("dirname")(root);
  return root;
}

/// Paths are kept as the text that the walk gives, in which a name that is not valid UTF-8
/// stands escaped, until they are known to be module names.
std::vector<std::string> implementation_modules() {
  const nb::object root = package_root();
  const std::size_t skipped = nb::len(root) + 1;
  std::vector<std::pair<nb::object, bool>> paths;
  for (const Any entry : imported("os", "walk")(root)) {
    const auto [folder, subfolders, files] = unpack<3>(entry);
    const bool in_impl =
        truthy(folder.attr("endswith")("/impl")) || equals(folder, nb::str("impl"));
    if (!in_impl) continue;
    // Compiled modules first, as the walk of each folder found them, then source modules.
    for (const auto& [suffix, compiled] : {std::pair{".so", true}, std::pair{".py", false}}) {
      for (const Any file : files) {
        if (truthy(file.attr("endswith")(suffix)) && !equals(file, nb::str("__init__.py"))) {
          paths.emplace_back(folder + nb::str("/") + file, compiled);
        }
      }
    }
  }
  std::vector<std::string> modules;
  modules.reserve(paths.size());
  for (const auto& [path, compiled] : paths) {
    const nb::object relative =
        checked(PySequence_GetSlice(path.ptr(), static_cast<Py_ssize_t>(skipped), PY_SSIZE_T_MAX));
    if (std::optional<std::string> name = module_name_of(relative, compiled)) {
      modules.push_back(std::move(*name));
    }
  }
  return modules;
}

void load_modules() {
  try_except(
      [] {
        for (const std::string& name : implementation_modules()) {
          imported("importlib", "import_module")(name);
        }
      },
      [](Any error) {
        print_traceback();
        raise(error);
      });
}

nb::object registered(const char* module, const char* interface) {
  return imported("servicelocator.lookup", "global_lookup")
      .attr("lookup_all")(imported(module, interface));
}

/// The sections of a run configuration: its entry "configuration", a mapping from section name to
/// section. A run configuration of none, or sections without keys, are refused by what is wanted.
nb::object sections_of(Any configuration) {
  if (configuration.is_none()) {
    raise(PyExc_TypeError,
          "The run configuration is None: pass a mapping whose entry \"configuration\" maps each "
          "metrics group to its section");
  }
  const nb::object sections = configuration["configuration"];
  if (!has_attribute(sections, "keys")) {
    raise(PyExc_TypeError,
          "The entry \"configuration\" of the run configuration must be a mapping from each "
          "metrics group to its section (got {})",
          kind_name(sections));
  }
  return sections;
}

nb::list discover_group_metrics(ExactDict configuration) {
  load_modules();
  const nb::object groups = registered("corvane.core.tallion", "Tallion");
  const nb::object sections = sections_of(configuration);
  nb::list discovered;
  for (const nb::object& name : elements(sections.attr("keys")())) {
    for (const Any group : groups) {
      if (equals(name, group.attr("get_tallion_type")())) {
        discovered.append(group);
        break;
      }
    }
  }
  return discovered;
}

nb::list discover_metrics(ExactDict configuration, Text group_name) {
  load_modules();
  const nb::object candidates = registered("corvane.core.metric", "Metric");
  const nb::object section = sections_of(configuration)[group_name];
  if (!has_attribute(section, "get")) {
    raise(PyExc_TypeError, "The section {!r} of the configuration must be a mapping (got {})",
          group_name, kind_name(section));
  }
  // A section that names no metrics runs every metric of its group.
  const nb::object wanted = section.attr("get")("metrics_configuration");
  const nb::object types =
      wanted.is_none() ? nb::none() : nb::object(nb::list(wanted.attr("keys")()));
  nb::list discovered;
  for (const Any metric : candidates) {
    if (!equals(metric.attr("get_tallion_type")(), group_name)) continue;
    if (types.is_none() || contains(types, metric.attr("get_metric_type")())) {
      discovered.append(metric);
    }
  }
  return discovered;
}

}  // namespace
}  // namespace corvane

CORVANE_MODULE(sondrith, m, "Discovery of the registered metrics groups and metrics.") {
  using namespace corvane;
  m.loads({"servicelocator.lookup", "corvane.core.metric", "corvane.core.tallion"})
      .function("load_modules",
                "Loads all the modules in the \"impl\" folders, so that their classes can be "
                "discovered.",
                load_modules)
      .function("discover_group_metrics",
                "The metrics groups that the configuration names, in its order.",
                discover_group_metrics, {positional_only("configuration")})
      .function("discover_metrics", "The registered metrics of the named group.", discover_metrics,
                {"configuration", "group_name"});
}
