// The comparisons with which a discretised feature is described, such as "0.50 < age <= 1.00".
//
// Two forms are tried on the whole text, in this order:
//
//   full    [number operator] name operator number
//   short   name operator number
//
// A number is a run of digits and signs, optionally followed directly by a point and a run of
// digits, signs and exponent letters; an operator is a run of "<", ">" and "="; a name is every
// character up to the first operator character, blanks included. Blanks, tabs and line breaks are
// skipped before each token, never inside one. The bracketed group of the full form is taken only
// when both of its tokens match, and once taken it is kept: if the rest then fails, the full form
// fails and the short form starts again from the beginning. Text after the last number is
// ignored. Tabs are first expanded to the next multiple of eight columns.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane::kernels {

/// The pieces of a comparison, as they stand in the text; the name keeps its blanks.
struct Comparison {
  std::optional<std::string> left_operand;
  std::optional<std::string> left_operator;
  std::string feature_name;
  std::string right_operator;
  std::string right_operand;
};

/// The comparison that `text` (UTF-8) holds, or nothing when neither form matches.
std::optional<Comparison> parse_comparison(std::string_view text);

/// `text` with each tab replaced by blanks up to the next column that is a multiple of eight;
/// columns count code points and start again after a line feed or a carriage return.
std::string expanded_tabs(std::string_view text);

}  // namespace corvane::kernels
