/*
 * Turns loosely typed connection settings and names into a URL, a quoted table reference and a
 * configured Spark reader. `table_at` ties the steps together: the connection is checked and
 * defaulted first, because the URL is taken from it, then the URL's slot is filled and the table
 * is quoted. Wrong kinds raise a `TypeError` and wrong values a `ValueError`, before Spark is
 * asked for anything. For failures that come later, `action` words what was attempted and
 * `raise_database_error` reports it with the password masked.
 */
#include "support/jobs/jdbc.hpp"

#include <algorithm>
#include <cctype>

#include "support/spark/errors.hpp"

namespace corvane::jdbc {
namespace {

constexpr const char* embedded_url = "jdbc:derby:{db};create=true";
constexpr const char* embedded_driver = "org.apache.derby.iapi.jdbc.AutoloadedDriver";
constexpr std::string_view database_slot = "{db}";

/// Letters, digits, "_" and "-", not starting with "-": nothing that a URL or a file path could
/// read as a separator, a parameter or a parent folder.
bool is_plain_name(std::string_view name) {
  // "sales_1" passes; "", "-x", "a/b", "a;b" and ".." do not.
  if (name.empty() || name.front() == '-') return false;
  // The parameter is `unsigned char` because `std::isalnum` is undefined for negative values,
  // which the bytes of non-ASCII text can be as plain `char`.
  return std::ranges::all_of(
      name, [](unsigned char c) { return std::isalnum(c) != 0 || c == '_' || c == '-'; });
}

}  // namespace

nb::dict connection_or_default(Any connection) {
  // The kind is checked before emptiness, so 0, "" or an empty list is refused, while None and {}
  // both select the embedded database.
  if (!connection.is_none() && !nb::isinstance<nb::dict>(connection)) {
    raise(PyExc_TypeError, "connection must be a mapping of JDBC settings, not {}",
          kind_name(connection));
  }
  if (connection.is_none() || !truthy(connection)) {
    return dict_of({{"url", embedded_url}, {"driver", embedded_driver}});
  }
  // Copies the mapping, so later changes to the caller's dict do not reach these settings.
  const auto settings = nb::borrow<nb::dict>(builtin("dict")(connection));
  const nb::object url = settings.attr("get")("url");
  // A missing "url" arrives here as None and is refused as a wrong kind; there is no fallback to
  // the embedded URL once any setting is given.
  if (!nb::isinstance<nb::str>(url)) {
    raise(PyExc_TypeError, "connection.url must be the text of a JDBC URL, not {}", kind_name(url));
  }
  if (!truthy(url)) {
    raise(PyExc_ValueError, "connection.url must be the text of a JDBC URL, not ''");
  }
  return settings;
}

nb::dict connection_of_storage(Any storage) {
  if (storage.is_none()) return connection_or_default(storage);
  if (!nb::isinstance<nb::dict>(storage)) {
    raise(PyExc_TypeError, "storage must be a mapping, not {}", kind_name(storage));
  }
  return connection_or_default(storage.attr("get")("connection"));
}

void require_jdbc_location(Any location_type) {
  if (location_type.is_none()) return;
  if (!nb::isinstance<nb::str>(location_type)) {
    raise(PyExc_TypeError, "storage.type must be 'jdbc', as text, not {}",
          kind_name(location_type));
  }
  // The comparison is exact, so "JDBC" is refused; an absent type counts as JDBC.
  if (equals(location_type, nb::str("jdbc"))) return;
  raise(PyExc_ValueError, "location_type {!r} is not supported: storage.type must be 'jdbc'",
        location_type);
}

// Doubles each inner quote, as SQL identifiers require: a"b becomes "a""b", so a name cannot end
// its own quoting early.
std::string quoted(std::string_view name) {
  std::string result = "\"";
  for (const char c : name) {
    result += c;
    if (c == '"') result += '"';
  }
  return result + '"';
}

std::string table_reference(Any schema, Any table) {
  if (!table.is_none() && !nb::isinstance<nb::str>(table)) {
    raise(PyExc_TypeError, "table must be a table name, as text, not {}", kind_name(table));
  }
  if (table.is_none() || !truthy(table)) {
    raise(PyExc_ValueError, "table must be a table name, not {!r}", table);
  }
  std::string reference = quoted(to_utf8(table));
  // Only none and the empty text say "no schema": 0, False or an empty list is a fault of kind.
  if (schema.is_none()) return reference;
  if (!nb::isinstance<nb::str>(schema)) {
    raise(PyExc_TypeError, "schema must be a schema name, as text, not {}", kind_name(schema));
  }
  if (!truthy(schema)) return reference;
  // Each part is quoted separately, so a dot inside a name stays part of it: schema s and table
  // a.b give "s"."a.b".
  return quoted(to_utf8(schema)) + "." + reference;
}

std::string url_of(Any connection, Any database) {
  std::string url = to_utf8(connection["url"]);
  const std::size_t slot = url.find(database_slot);
  // Without a slot the database is neither used nor checked.
  if (slot == std::string::npos) return url;
  if (!database.is_none() && !nb::isinstance<nb::str>(database)) {
    raise(PyExc_TypeError, "database must be a plain name to fill the URL, as text, not {}",
          kind_name(database));
  }
  // None becomes the empty name, which `is_plain_name` refuses, so a URL with a slot cannot go
  // unfilled.
  const std::string name = database.is_none() ? "" : to_utf8(database);
  if (!is_plain_name(name)) {
    raise(PyExc_ValueError,
          "database must be a plain name (letters, digits, '_' and '-') to fill the URL, not {!r}",
          database);
  }
  // Fills each occurrence: with "sales", "jdbc:derby:{db};create=true" becomes
  // "jdbc:derby:sales;create=true". The search resumes after the inserted name.
  for (std::size_t at = slot; at != std::string::npos; at = url.find(database_slot, at)) {
    url.replace(at, database_slot.size(), name);
    at += name.size();
  }
  return url;
}

std::string printable_url(std::string_view url) {
  // "jdbc:derby:" and "jdbc:postgresql:" are followed by the location; settings start at the first
  // ";" or "?", and may hold credentials.
  const std::size_t end = url.find_first_of(";?");
  // When neither character occurs, `end` is `npos` and the whole URL is kept.
  return std::string(url.substr(0, end));
}

Table table_at(Any connection, Any database, Any schema, Any table) {
  Table result{.connection = connection_or_default(connection), .url = {}, .reference = {}};
  // Uses the checked connection, not the argument, which may be None and hold no "url".
  result.url = url_of(result.connection, database);
  result.reference = table_reference(schema, table);
  return result;
}

std::string action(std::string_view failure, const Table& table) {
  return std::string(failure) + " the table " + table.reference + " at " + printable_url(table.url);
}

nb::dict properties_of(Any connection) {
  nb::dict properties;
  for (const auto& [key, value] : items(connection)) {
    // The URL is left out because it may still contain the unfilled slot, and `reader` sets the
    // filled one itself. A None value means the setting is absent; converted, it would become the
    // text "None".
    if (equals(key, nb::str("url")) || value.is_none()) continue;
    properties[key] = builtin("str")(value);
  }
  return properties;
}

// Only configures the reader; nothing is loaded here, and the table is left for the caller to
// name.
nb::object reader(Any spark, Any connection, const std::string& url) {
  nb::object reader = spark.attr("read").attr("format")("jdbc").attr("option")("url", url);
  for (const auto& [key, value] : items(properties_of(connection))) {
    reader = reader.attr("option")(key, value);
  }
  return reader;
}

std::string redacted(Any connection, std::string text) {
  const nb::object password =
      nb::isinstance<nb::dict>(connection) ? connection.attr("get")("password") : nb::none();
  // An empty password must stop here: an empty search text matches at every position, and the loop
  // would keep inserting asterisks.
  if (password.is_none() || !truthy(password)) return text;
  const std::string secret = text_of(password);
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
    text.replace(at, secret.size(), "***");
    // Steps over the replacement, since a password such as "*" would otherwise be found again
    // inside "***" without end.
    at += 3;
  }
  return text;
}

// Backquotes make Spark take the name whole, so "a.b" means a column of that name and not field b
// of a. An inner backquote is doubled.
nb::object column(Any name) {
  std::string escaped = "`";
  for (const char c : to_utf8(name)) {
    escaped += c;
    if (c == '`') escaped += '`';
  }
  return imported("pyspark.sql.functions", "col")(escaped + "`");
}

void detail::raise_database_error(Any connection, const std::string& action, Any error) {
  // A failure of the caller's own code while Spark computed the rows is theirs to read as it is.
  if (!is_spark_error(error)) raise(error);
  // The masking runs over the joined message, so it covers the action text as well as Spark's own
  // words.
  const std::string message = redacted(connection, action + ": " + spark_error_message(error));
  const nb::object failure = builtin("RuntimeError")(message);
  // The original text is long and may repeat the connection's settings, so it is not chained.
  failure.attr("__suppress_context__") = true;
  raise(failure);
}

}  // namespace corvane::jdbc
