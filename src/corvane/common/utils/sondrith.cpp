// Discovery: loads every implementation module and asks the registry for groups and metrics.
//
// An implementation module is a file directly inside a folder named "impl" below the package
// root; loading it runs its registrations. Nothing is cached: each call walks the tree again, and
// the import system answers modules that are loaded already without running them twice.
#include <string_view>

#include "bind/bind.hpp"

namespace corvane {
namespace {

bool ends_with(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

/// "a/b/impl/name.<platform tag>.so" becomes "corvane.a.b.impl.name", and ".py" files alike.
std::string module_name_of(std::string_view relative) {
  const std::size_t dropped = ends_with(relative, "so") ? 2 : 1;
  std::vector<std::string> parts{""};
  for (const char c : relative) {
    if (c == '/' || c == '.') {
      parts.emplace_back();
    } else {
      parts.back() += c;
    }
  }
  parts.resize(parts.size() > dropped ? parts.size() - dropped : 0);
  std::string name = "corvane";
  for (const std::string& part : parts) name += "." + part;
  return name;
}

/// The folder `corvane`, three levels above this module's file.
std::string package_root() {
  const nb::object path = imported("os.path");
  nb::object root = path.attr("abspath")(this_module().attr("__file__"));
  for (int level = 0; level < 3; ++level) root = path.attr("dirname")(root);
  return to_utf8(root);
}

std::vector<std::string> implementation_modules() {
  const std::string root = package_root();
  std::vector<std::string> paths;
  for (const Any entry : imported("os", "walk")(root)) {
    const auto [folder, subfolders, files] = unpack<3>(entry);
    const std::string directory = to_utf8(folder);
    const bool in_impl = ends_with(directory, "/impl") || directory == "impl";
    for (const char* suffix : {".so", ".py"}) {
      for (const Any file : files) {
        const std::string name = to_utf8(file);
        if (in_impl && ends_with(name, suffix) && name != "__init__.py") {
          paths.push_back(directory);
          paths.back().append("/").append(name);
        }
      }
    }
  }
  std::vector<std::string> modules;
  modules.reserve(paths.size());
  for (const std::string& path : paths)
    modules.push_back(module_name_of(path.substr(root.size() + 1)));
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

void require_configuration(Any configuration) {
  if (configuration.is_none()) raise(PyExc_TypeError, "'NoneType' object is not subscriptable");
}

nb::list discover_group_metrics(ExactDict configuration) {
  load_modules();
  const nb::object groups = registered("corvane.core.tallion", "Tallion");
  require_configuration(configuration);
  nb::list discovered;
  for (const nb::object& name : elements(configuration["configuration"].attr("keys")())) {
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
  require_configuration(configuration);
  const nb::object section = configuration["configuration"][group_name];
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
