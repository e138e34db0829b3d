/*
 * Parses the text of a feature's comparison into its pieces, kept as text and not converted to
 * numbers. Tabs are expanded first, then a scanner moves over the result token by token, and both
 * forms end in the same tail of name, operator and number. Each form starts with a scanner of its
 * own, so a failed full form leaves nothing behind for the short one.
 */
#include "kernels/text/feature_expression.hpp"

namespace corvane::kernels {
namespace {

constexpr std::string_view whitespace = " \t\n\r";
constexpr std::string_view digits_and_signs = "0123456789+-";
// Exponent letters count only after a point: "1.5e-3" is read whole, while "1e5" gives "1".
constexpr std::string_view fraction_characters = "0123456789eE+-";
constexpr std::string_view operator_characters = "<>=";

/// Reads tokens from the front of a text; a failed read leaves the position where it was.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  std::optional<std::string> number() {
    const std::size_t start = skip_whitespace(position_);
    const std::size_t whole = run(start, digits_and_signs);
    if (whole == start) return std::nullopt;
    std::size_t end = whole;
    if (whole < text_.size() && text_[whole] == '.') {
      // A point with nothing usable after it stays unread, so "5." gives "5".
      const std::size_t fraction = run(whole + 1, fraction_characters);
      if (fraction > whole + 1) end = fraction;
    }
    position_ = end;
    return std::string(text_.substr(start, end - start));
  }

  std::optional<std::string> comparison_operator() {
    const std::size_t start = skip_whitespace(position_);
    const std::size_t end = run(start, operator_characters);
    if (end == start) return std::nullopt;
    position_ = end;
    return std::string(text_.substr(start, end - start));
  }

  /// Everything up to the next operator character, which must exist.
  std::optional<std::string> name() {
    // The name may be empty, as in "< 5", but without an operator character ahead the read fails.
    const std::size_t start = skip_whitespace(position_);
    const std::size_t end = text_.find_first_of(operator_characters, start);
    if (end == std::string_view::npos) return std::nullopt;
    position_ = end;
    return std::string(text_.substr(start, end - start));
  }

  [[nodiscard]] std::size_t position() const { return position_; }
  void rewind(std::size_t position) { position_ = position; }

 private:
  [[nodiscard]] std::size_t skip_whitespace(std::size_t from) const {
    const std::size_t found = text_.find_first_not_of(whitespace, from);
    // The end of the text stands for "none found", so the token read that follows comes out empty
    // and fails instead of indexing past the end.
    return found == std::string_view::npos ? text_.size() : found;
  }

  [[nodiscard]] std::size_t run(std::size_t from, std::string_view characters) const {
    const std::size_t found = text_.find_first_not_of(characters, from);
    return found == std::string_view::npos ? text_.size() : found;
  }

  std::string_view text_;
  std::size_t position_ = 0;
};

/// name operator number, the tail that both forms share.
std::optional<Comparison> tail(Scanner& scanner, Comparison comparison) {
  std::optional<std::string> name = scanner.name();
  if (!name) return std::nullopt;
  std::optional<std::string> operation = scanner.comparison_operator();
  if (!operation) return std::nullopt;
  std::optional<std::string> operand = scanner.number();
  if (!operand) return std::nullopt;
  comparison.feature_name = std::move(*name);
  comparison.right_operator = std::move(*operation);
  comparison.right_operand = std::move(*operand);
  return comparison;
}

std::optional<Comparison> full_form(std::string_view text) {
  Scanner scanner(text);
  Comparison comparison;
  std::optional<std::string> operand = scanner.number();
  std::optional<std::string> operation =
      operand ? scanner.comparison_operator() : std::optional<std::string>();
  // In "3 age > 5" a number is read but no operator follows, so the 3 must be given back and
  // becomes part of the name "3 age ".
  if (operation) {
    comparison.left_operand = std::move(operand);
    comparison.left_operator = std::move(operation);
  } else {
    scanner.rewind(0);  // the group is all or nothing
  }
  return tail(scanner, std::move(comparison));
}

std::optional<Comparison> short_form(std::string_view text) {
  Scanner scanner(text);
  return tail(scanner, {});
}

}  // namespace

std::string expanded_tabs(std::string_view text) {
  std::string expanded;
  expanded.reserve(text.size());
  std::size_t column = 0;
  for (const char c : text) {
    if (c == '\t') {
      // From column 3 a tab gives 5 blanks; at column 8, already a multiple, it gives 8.
      const std::size_t blanks = 8 - column % 8;
      expanded.append(blanks, ' ');
      column += blanks;
      continue;
    }
    expanded += c;
    if (c == '\n' || c == '\r') {
      column = 0;
    } else if ((static_cast<unsigned char>(c) & 0xC0U) != 0x80U) {
      ++column;  // a continuation byte belongs to the code point before it
    }
  }
  return expanded;
}

std::optional<Comparison> parse_comparison(std::string_view text) {
  // The scanners only view this string, so it must outlive both attempts; the pieces returned are
  // copies.
  const std::string expanded = expanded_tabs(text);
  if (std::optional<Comparison> full = full_form(expanded)) return full;
  // "0.5 < 3" gets here: the full form takes "0.5 <" as its group and finds no operator after it,
  // whereas the short form reads the name "0.5 ".
  return short_form(expanded);
}

}  // namespace corvane::kernels
