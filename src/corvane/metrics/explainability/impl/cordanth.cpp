// The partition worker of the SHAP job mode: explains a partition's rows a chunk at a time and
// hands back one explanation row per input row, in input order.
//
// The rows stream: a chunk is read and explained only when its first row is asked for, so a
// worker holds at most one chunk. Record ids are read from the input rows themselves, not from
// the chunk's pandas frame, where a whole-number column with nulls would turn into floats; they
// leave as text, which keeps every kind of id exactly.
#include <algorithm>

#include "bind/bind.hpp"
#include "support/jobs/chunks.hpp"

namespace corvane {
namespace {

constexpr std::int64_t default_chunk_size = 10000;

void init(Self self, Any config, Any explainer, Any columns, Any accumulator, Any data_chunk_size,
          Kwargs kwargs) {
  self.attr("config") = config;
  self.attr("explainer") = explainer;
  self.attr("columns") = columns;
  self.attr("accumulator") = accumulator;
  self.attr("data_chunk_size") = jobs::checked_chunk_size(data_chunk_size);
  self.attr("kwargs") = builtin("dict")(kwargs);
}

std::uint32_t byte_at(const std::string& text, std::size_t at) {
  return at < text.size() ? static_cast<unsigned char>(text[at]) : 0U;
}

/// Base64 (standard alphabet, padded) of the ASCII JSON text, as the bytes of its characters.
nb::object encode_explanation(Any explanation) {
  static constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // The JSON writer escapes every character outside ASCII, so the text is its own UTF-8.
  const std::string text = to_utf8(imported("json", "dumps")(explanation));
  std::string encoded;
  encoded.reserve((text.size() + 2) / 3 * 4);
  for (std::size_t at = 0; at < text.size(); at += 3) {
    const std::uint32_t triple =
        byte_at(text, at) << 16U | byte_at(text, at + 1) << 8U | byte_at(text, at + 2);
    const std::size_t present = std::min<std::size_t>(text.size() - at, 3);
    for (std::size_t sextet = 0; sextet < 4; ++sextet) {
      const auto shift = static_cast<std::uint32_t>(18 - 6 * sextet);
      encoded += sextet <= present ? alphabet[(triple >> shift) & 0x3FU] : '=';
    }
  }
  return checked(
      PyByteArray_FromStringAndSize(encoded.data(), static_cast<Py_ssize_t>(encoded.size())));
}

/// The record-id column when one is named, else none.
nb::object record_id_column(Self self) {
  const nb::object column = self.attr("config").attr("record_id_column");
  return truthy(column) ? column : nb::none();
}

/// An id as text; none stays none.
nb::object id_text(Any value) {
  if (value.is_none() || nb::isinstance<nb::str>(value)) return nb::borrow(value);
  return nb::str(value);
}

nb::object explanation_row(Self self, Any explanation, Any record_id, bool with_record_id) {
  const nb::object created_at =
      imported("corvane.common.utils.horvale", "Horvale").attr("get_current_datetime")();
  const nb::object explanation_type = self.attr("config").attr("metric_types")[0].attr("value");
  const nb::object row = imported("pyspark.sql", "Row");
  if (!with_record_id) {
    return row("created_at"_a = created_at, "explanation"_a = encode_explanation(explanation),
               "explanation_type"_a = explanation_type);
  }
  return row("created_at"_a = created_at, "explanation"_a = encode_explanation(explanation),
             "explanation_type"_a = explanation_type, "record_id"_a = id_text(record_id));
}

nb::object get_response_row(Self self, Any row) {
  const nb::object column = record_id_column(self);
  return explanation_row(self, row["explanation"], column.is_none() ? nb::none() : row[column],
                         !column.is_none());
}

/// The position of the record-id column among the input columns.
std::size_t position_of(Self self, Any column) {
  std::size_t position = 0;
  for (const Any name : self.attr("columns")) {
    if (equals(name, column)) return position;
    ++position;
  }
  raise(PyExc_KeyError, "{!r}", column);
}

/// Explains one chunk and answers its explanation rows; an empty chunk costs nothing.
nb::list explain_chunk(Self self, Any chunk) {
  const nb::list rows = nb::borrow<nb::list>(builtin("list")(chunk));
  nb::list result;
  if (rows.empty()) return result;
  const nb::object frame = imported("pandas", "DataFrame")
                               .attr("from_records")(rows, "columns"_a = self.attr("columns"));
  const nb::object response =
      self.attr("explainer").attr("explain")("data"_a = frame, **self.attr("kwargs"));
  const nb::object explanations = response["explanations"];
  if (nb::len(explanations) != rows.size()) {
    raise(PyExc_ValueError, "the explainer answered {} explanations for {} rows",
          nb::len(explanations), rows.size());
  }
  const nb::object accumulator = self.attr("accumulator");
  if (truthy(accumulator)) {
    accumulator.attr("add")(self.attr("explainer").attr("get_data_to_accumulate")(response));
  }
  const nb::object column = record_id_column(self);
  const std::size_t id_position = column.is_none() ? 0 : position_of(self, column);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const nb::object record_id = column.is_none() ? nb::none() : rows[i][id_position];
    result.append(explanation_row(self, explanations[i], record_id, !column.is_none()));
  }
  return result;
}

nb::object compute(Self self, Any data) {
  const nb::object size = self.attr("data_chunk_size");
  const nb::object chunks =
      size.is_none() ? list_of({data}) : imported("more_itertools", "ichunked")(data, size);
  const nb::object worker = nb::borrow(self);
  const nb::object explain = callback(
      "explain_chunk", [worker](Any chunk) { return explain_chunk(worker, chunk); }, {"chunk"});
  return imported("itertools", "chain").attr("from_iterable")(builtin("map")(explain, chunks));
}

}  // namespace
}  // namespace corvane

CORVANE_MODULE(cordanth, m, "The partition worker of the SHAP job mode.") {
  using namespace corvane;
  m.loads({"itertools", "json", "more_itertools", "pandas", "pyspark.sql",
           "corvane.common.utils.horvale"});
  m.attribute("DEFAULT_CHUNK_SIZE", default_chunk_size);
  m.define_class("Cordanth", "Explains the rows of a partition in chunks, one row out per row in.")
      .method("__init__", "A worker; further keywords go to every `explain` call.", init,
              {"config",
               "explainer",
               "columns",
               "accumulator",
               {"data_chunk_size", default_chunk_size}})
      .method("compute", "The explanation rows of a partition's rows, lazily, in input order.",
              compute, {"data"})
      .method("get_response_row", "The explanation row of a chunk row holding \"explanation\".",
              get_response_row, {"row"});
}
