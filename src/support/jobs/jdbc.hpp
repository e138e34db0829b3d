// Database access through Spark's JDBC source, shared by the table reader and the explanation
// store.
//
// A connection is a mapping of JDBC settings: "url" (which may hold "{db}", filled with a plain
// database name), "driver", "user", "password" and any further option of Spark's JDBC source.
// Names of schemas, tables and columns only ever reach SQL as quoted identifiers, and the password
// is cut out of every error text before the text leaves this code.
#pragma once

#include <string>
#include <string_view>

#include "bind/bind.hpp"

namespace corvane::jdbc {

/// The connection of a storage mapping {"type", "connection"}; the embedded database when none.
nb::dict connection_of_storage(Any storage);
/// A connection as given, or the embedded database's when none is given.
nb::dict connection_or_default(Any connection);

/// Refuses a location other than "jdbc" (none means "jdbc"): a `TypeError` for one that is no
/// text, as for the other storage settings.
void require_jdbc_location(Any location_type);

/// `name` as an SQL identifier: in double quotes, with inner double quotes doubled.
std::string quoted(std::string_view name);
/// `"schema"."table"`, or `"table"` when the schema is none or the empty text; a schema of
/// another kind is a `TypeError`.
std::string table_reference(Any schema, Any table);
/// The URL with "{db}" replaced by `database`, which must then be a plain name.
std::string url_of(Any connection, Any database);
/// The URL without its attributes and parameters, fit for a message.
std::string printable_url(std::string_view url);

/// A table as Spark's JDBC source reaches it.
struct Table {
  nb::dict connection;
  /// The connection's URL, "{db}" filled.
  std::string url;
  /// The table's quoted name, with its schema's when it has one.
  std::string reference;
};

/// The table `table` of `schema` in `database`, through `connection` or the embedded database.
Table table_at(Any connection, Any database, Any schema, Any table);
/// "`failure` the table <reference> at <URL fit for a message>", the opening of an error text.
std::string action(std::string_view failure, const Table& table);

/// The settings of Spark's JDBC source for this connection, the URL left out.
nb::dict properties_of(Any connection);
/// `spark.read.format("jdbc")` with the connection's settings and the URL.
nb::object reader(Any spark, Any connection, const std::string& url);

/// `text` with the connection's password replaced by asterisks.
std::string redacted(Any connection, std::string text);

/// A column of `frame` by its exact name, dots and backticks included.
nb::object column(Any name);

namespace detail {
[[noreturn]] void raise_database_error(Any connection, const std::string& action, Any error);
}

/// Runs `body`. A failure reported by Spark or the database becomes a `RuntimeError` that says
/// what was being done and what the database answered, without the password; other errors, the
/// caller's model's among them, pass unchanged.
template <class Body>
auto guarded(Any connection, const std::string& action, Body&& body) {
  using Result = std::invoke_result_t<Body>;
  return try_except(std::forward<Body>(body), [&](Any error) -> Result {
    detail::raise_database_error(connection, action, error);
  });
}

}  // namespace corvane::jdbc
