#include "kernels/text/sql.hpp"

#include <initializer_list>

namespace corvane::kernels {
namespace {

std::string concatenated(std::initializer_list<std::string_view> pieces) {
  std::string text;
  for (const std::string_view piece : pieces) text += piece;
  return text;
}

}  // namespace

std::string quoted_identifier(std::string_view name) {
  std::string quoted = "`";
  for (const char c : name) {
    if (c == '`') quoted += '`';
    quoted += c;
  }
  return quoted + '`';
}

std::string quoted_literal(std::string_view text) {
  std::string quoted = "'";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\' || c == '\'') quoted += '\\';
    quoted += c;
    // Spark replaces "${name}" in SQL text with a variable's value, inside literals too, before
    // it parses the text. Adjacent literals are one text to the parser, so the literal is closed
    // and reopened between "$" and "{".
    if (c == '$' && i + 1 < text.size() && text[i + 1] == '{') quoted += "' '";
  }
  return quoted + '\'';
}

std::string comparison(std::string_view column, std::string_view operation,
                       std::string_view value) {
  return concatenated({quoted_identifier(column), " ", operation, " ", quoted_literal(value)});
}

std::string range_condition(std::string_view column, std::string_view low, std::string_view high,
                            bool inside) {
  const std::string name = quoted_identifier(column);
  if (inside) return concatenated({"(", name, " >= ", low, " and ", name, " <= ", high, ")"});
  return concatenated({"(", name, " < ", low, " or ", name, " > ", high, ")"});
}

std::string joined(const std::vector<std::string>& conditions, std::string_view connector) {
  std::string text;
  for (const std::string& condition : conditions) {
    if (!text.empty()) text.append(" ").append(connector).append(" ");
    text += condition;
  }
  return text;
}

}  // namespace corvane::kernels
