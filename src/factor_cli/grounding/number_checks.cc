#include "factor_cli/grounding/number_checks.h"

#include <cmath>
#include <optional>
#include <string>

#include "base/numbers.h"
#include "base/strings.h"

namespace tallowmere::grounding {

namespace {

using base::is_digit;

bool continues_token(char c) { return is_digit(c) || c == ',' || c == '.' || c == '_'; }

// Reads "-"? digits ("." digits)? with either digit run possibly empty. The token holds only
// digits, "-" (first) and points, so the strict decimal grammar decides exactly this; a value
// beyond the range of a double comes back as an infinity.
std::optional<double> read_token(std::string_view token) {
  if (token == "-" || token == "." || token == "-.") return std::nullopt;
  return base::parse_decimal(token);
}

}  // namespace

std::vector<double> extract_numbers(std::string_view text) {
  // Only ASCII bytes take part; bytes of multi-byte characters are all >= 0x80 and simply pass,
  // so scanning bytes is scanning characters.
  std::vector<double> numbers;
  std::string token;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (!is_digit(c) && c != '-') {
      ++i;
      continue;
    }
    token.clear();
    token.push_back(c);
    ++i;
    while (i < text.size() && continues_token(text[i])) {
      if (text[i] != ',' && text[i] != '_') token.push_back(text[i]);
      ++i;
    }
    if (auto value = read_token(token)) numbers.push_back(*value);
  }
  return numbers;
}

bool has_more_than_two_decimals(std::string_view text) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    if (!is_digit(text[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < n && is_digit(text[j])) ++j;
    if (j < n && text[j] == '.') {
      size_t k = j + 1;
      while (k < n && is_digit(text[k])) ++k;
      if (k - (j + 1) >= 3) return true;
      i = k;  // the fraction digits are not a number of their own
    } else {
      i = j;
    }
  }
  return false;
}

double grounding_tolerance(double magnitude) {
  if (magnitude >= 1'000'000.0) return 1.0;
  if (magnitude >= 1'000.0) return 0.5;
  return 0.05;
}

bool number_matches_fact(double x, double f) {
  // fmax ignores a NaN operand, so a NaN fact leaves the magnitude of x; the difference below is
  // NaN in that case and never matches anyway.
  double m = std::fmax(std::fabs(x), std::fabs(f));
  if (std::isnan(m)) m = std::fabs(x);
  double diff = std::fabs(x - f);
  if (std::isnan(diff)) return false;
  return diff <= grounding_tolerance(m);
}

bool numbers_grounded_in_facts(std::string_view text, const std::vector<double>& facts) {
  if (facts.empty()) return true;
  for (double x : extract_numbers(text)) {
    bool matched = false;
    for (double f : facts) {
      if (number_matches_fact(x, f)) {
        matched = true;
        break;
      }
    }
    if (!matched) return false;
  }
  return true;
}

size_t count_ascii_letters(std::string_view text) {
  size_t count = 0;
  for (char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) ++count;
  }
  return count;
}

size_t count_json_punctuation(std::string_view text) {
  size_t count = 0;
  for (char c : text) {
    switch (c) {
      case '"':
      case ',':
      case ':':
      case '[':
      case ']':
      case '{':
      case '}':
        ++count;
        break;
      default:
        break;
    }
  }
  return count;
}

}  // namespace tallowmere::grounding
