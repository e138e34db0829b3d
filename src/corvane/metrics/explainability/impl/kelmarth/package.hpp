// The user's model package of the SHAP job mode, as it is shipped to the cluster.
//
// Spark keeps the files that it ships in a folder that is on the import path of the driver and of
// every Python worker, under the names that they are shipped by. Shipped by its own name, the
// user's "statistics.py" would answer every later `import statistics` there; and the cluster's
// file server refuses a second file of a name from another path, so an identical package from
// another folder would fail where a one-process master takes it. Each file is therefore shipped
// under a name taken from its content: the SHA-256 of its bytes in hexadecimal, a dot, and its own
// name. No module name holds a dot before its ending, so no import finds a shipped file. The same
// content always gets the same name and is staged at the same path, which Spark takes again from
// any package folder; a changed file gets a new name, and its new content is what loads. The own
// name at the end keeps the file's ending, which tells its loaders what the file is; of a long name
// only as much of its end stays as lets the whole fit the longest name a file system holds, since
// the digest, not the name, is what tells one shipped file from another.
#pragma once

#include "bind/bind.hpp"

namespace corvane::kelmarth {

/// A package file, copied to where it is shipped from.
struct StagedFile {
  /// The setting that names the file, for messages.
  const char* key;
  /// The file's name in the package folder, as configured.
  nb::object name;
  /// The staged copy, named as it is shipped.
  nb::object path;
  /// The name that it is shipped under, by which `SparkFiles.get` finds a shipped copy.
  nb::object shipped_name;
};

/// The package folder, `data_file_path`, as text: a text or a file system path, not none.
nb::object package_folder(Any data_file_path);

/// Copies the file `name` of the package `folder` to the staging folder below Spark's own file
/// folder, under its shipped name; a file that cannot be read, or whose name no file system holds,
/// is a `ValueError` that names `key`, the file and the folder. The copy, not the package's file,
/// is what the name is taken from, so a file that changes while it is copied cannot ship under
/// another content's name.
StagedFile staged_file(Any folder, Any name, const char* key);

/// The module file as `staged_file` stages it; a bytecode file must load as this Python's
/// bytecode, which its loader would otherwise refuse only on import.
StagedFile staged_module(Any folder, Any name);

/// Ships a staged file with the `method` ("addFile" or "addPyFile") of the session's context and
/// answers the local path of the shipped copy. A refusal of Spark's is a `ValueError` that names
/// the setting.
nb::object ship(Any spark, const char* method, const StagedFile& file);

}  // namespace corvane::kelmarth
