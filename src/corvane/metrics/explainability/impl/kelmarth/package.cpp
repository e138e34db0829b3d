#include "corvane/metrics/explainability/impl/kelmarth/package.hpp"

#include <cstddef>
#include <string_view>

#include "support/spark/errors.hpp"

namespace corvane::kelmarth {
namespace {

/// Where the package files wait to be shipped: a folder of Spark's own file folder, so that it
/// lives as long as the session's shipped files and leaves with them. Its name holds a dot, so
/// it is no package that an import could find either.
nb::object staging_folder() {
  const nb::object os = imported("os");
  const nb::object folder = os.attr("path").attr("join")(
      imported("pyspark", "SparkFiles").attr("getRootDirectory")(), ".package-files");
  os.attr("makedirs")(folder, "exist_ok"_a = true);
  return folder;
}

nb::object hex_digest(Any path) {
  const nb::object file = builtin("open")(path, "rb");
  return try_finally(
      [&] { return imported("hashlib", "file_digest")(file, "sha256").attr("hexdigest")(); },
      [&] { file.attr("close")(); });
}

/// The longest file name, in bytes, that the file systems of Spark's hosts hold (Linux's
/// `NAME_MAX`): every host keeps the shipped copy under its shipped name.
constexpr std::size_t kLongestName = 255;

/// The name of a copy whose bytes have the SHA-256 `digest`: the digest, a dot, and as much of the
/// end of its own `name` as the longest name leaves room for, cut where a UTF-8 character starts.
/// The end is what tells the file's loaders what it is (".py", ".pyc", ".pkl"); the start of a
/// long name is what goes, which no loader reads. A character that UTF-8 cannot encode (a file
/// name's undecodable byte, as Python reads it) is a "?": Spark takes only text for a path.
nb::object shipped_name(Any digest, Any name) {
  const auto own = nb::borrow<nb::bytes>(name.attr("encode")("utf-8", "replace"));
  const std::string_view bytes(own.c_str(), own.size());
  const std::size_t room = kLongestName - nb::len(digest) - 1;
  std::size_t start = bytes.size() > room ? bytes.size() - room : 0;
  while (start < bytes.size() && (static_cast<unsigned char>(bytes[start]) & 0xC0U) == 0x80U) {
    ++start;
  }
  const nb::bytes end(bytes.data() + start, bytes.size() - start);
  return formatted("{0}.{1}", digest, end.attr("decode")("utf-8"));
}

bool is_missing_file(Any error) {
  return is_instance(error, PyExc_FileNotFoundError) ||
         is_instance(error, PyExc_IsADirectoryError) ||
         is_instance(error, PyExc_NotADirectoryError);
}

/// Refuses a bytecode module that its loader would refuse only on import, after it has shipped:
/// bytecode of another Python, or of this one but cut short or holding no module. The staged copy
/// is read here as the shipped one will be, by the same loader.
void require_bytecode(const StagedFile& module) {
  const nb::object version = imported("sys", "version_info");
  const nb::object magic = imported("importlib.util", "MAGIC_NUMBER");
  const nb::object file = builtin("open")(module.path, "rb");
  const nb::object start =
      try_finally([&] { return file.attr("read")(nb::len(magic)); }, [&] { file.attr("close")(); });
  if (!equals(start, magic)) {
    raise(PyExc_ValueError,
          "model_class {!r} holds no bytecode of this Python ({}.{}): give the module's source "
          "file ending in '.py', or bytecode compiled by this Python",
          module.name, version.attr("major"), version.attr("minor"));
  }
  // What the loader raises for bytes that hold no module: a header or code cut short, flags or
  // data that it does not know, another object than code.
  const nb::tuple refusals =
      nb::make_tuple(nb::handle(PyExc_EOFError), nb::handle(PyExc_ImportError),
                     nb::handle(PyExc_ValueError), nb::handle(PyExc_TypeError));
  const nb::object loader =
      imported("importlib.machinery", "SourcelessFileLoader")(module.name, module.path);
  try_except(
      refusals, [&] { loader.attr("get_code")(module.name); },
      [&](Any error) {
        raise(PyExc_ValueError,
              "model_class {!r} holds bytecode of this Python ({}.{}) that does not load ({}: "
              "{}): give the module's source file ending in '.py', or its whole bytecode "
              "compiled by this Python",
              module.name, version.attr("major"), version.attr("minor"), kind_name(error), error);
      });
}

}  // namespace

nb::object package_folder(Any data_file_path) {
  if (data_file_path.is_none()) {
    raise(PyExc_ValueError,
          "data_file_path must name the folder that holds the model package, not None");
  }
  const nb::object os = imported("os");
  const nb::object folder = is_instance(data_file_path, os.attr("PathLike"))
                                ? os.attr("fspath")(data_file_path)
                                : nb::borrow(data_file_path);
  if (!nb::isinstance<nb::str>(folder)) {
    raise(PyExc_TypeError, "data_file_path must be the folder's path as text or a path, not {}",
          kind_name(data_file_path));
  }
  return folder;
}

StagedFile staged_file(Any folder, Any name, const char* key) {
  const nb::object os = imported("os");
  const nb::object staging = staging_folder();
  const nb::object source = formatted("{0}/{1}", folder, name);
  // A temporary name in the staging folder, so that a copy cut short is never taken for a file.
  const auto [descriptor, incoming] =
      unpack<2>(imported("tempfile", "mkstemp")("dir"_a = staging, "prefix"_a = ".incoming-"));
  os.attr("close")(descriptor);
  return try_except(
      PyExc_BaseException,
      [&] {
        imported("shutil", "copyfile")(source, incoming);
        const nb::object shipped = shipped_name(hex_digest(incoming), name);
        const nb::object path = os.attr("path").attr("join")(staging, shipped);
        os.attr("replace")(incoming, path);
        return StagedFile{
            .key = key, .name = nb::borrow(name), .path = path, .shipped_name = shipped};
      },
      [&](Any error) -> StagedFile {
        if (truthy(os.attr("path").attr("lexists")(incoming))) os.attr("unlink")(incoming);
        if (is_missing_file(error)) {
          raise(PyExc_ValueError,
                "{} {!r} is no file in data_file_path {!r}: give the name of a file in that "
                "folder",
                key, name, folder);
        }
        if (is_instance(error, PyExc_OSError)) {
          raise(PyExc_ValueError,
                "{} {!r} of data_file_path {!r} cannot be staged for shipping: {}", key, name,
                folder, error);
        }
        raise(error);
      });
}

StagedFile staged_module(Any folder, Any name) {
  StagedFile module = staged_file(folder, name, "model_class");
  const nb::object endings = imported("importlib.machinery", "BYTECODE_SUFFIXES");
  if (truthy(name.attr("endswith")(builtin("tuple")(endings)))) require_bytecode(module);
  return module;
}

nb::object ship(Any spark, const char* method, const StagedFile& file) {
  try_except([&] { spark.attr("sparkContext").attr(method)(file.path); },
             [&](Any error) {
               if (!is_spark_error(error)) raise(error);
               raise(PyExc_ValueError, "{} {!r} cannot be shipped: Spark refuses it: {}", file.key,
                     file.name, spark_error_message(error));
             });
  return imported("pyspark", "SparkFiles").attr("get")(file.shipped_name);
}

}  // namespace corvane::kelmarth
