#include "factor_cli/grounding/number_checks.h"

#include <algorithm>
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

std::vector<WrittenNumber> scan_numbers(std::string_view text) {
  // Only ASCII bytes take part; bytes of multi-byte characters are all >= 0x80 and simply pass,
  // so scanning bytes is scanning characters.
  std::vector<WrittenNumber> numbers;
  std::string token;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (!is_digit(c) && c != '-') {
      ++i;
      continue;
    }
    const size_t start = i;
    token.clear();
    token.push_back(c);
    ++i;
    while (i < text.size() && continues_token(text[i])) {
      if (text[i] != ',' && text[i] != '_') token.push_back(text[i]);
      ++i;
    }
    if (auto value = read_token(token)) {
      std::string_view written = text.substr(start, i - start);
      // A token that reads has a digit; the separators after its last digit are punctuation.
      while (!written.empty() && !is_digit(written.back())) written.remove_suffix(1);
      numbers.push_back({written, *value});
    }
  }
  return numbers;
}

std::vector<double> extract_numbers(std::string_view text) {
  std::vector<double> values;
  for (const WrittenNumber& n : scan_numbers(text)) values.push_back(n.value);
  return values;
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

std::vector<std::string> ungrounded_numbers(std::string_view text, const std::vector<double>& facts) {
  std::vector<std::string> missing;
  if (facts.empty()) return missing;
  for (const WrittenNumber& n : scan_numbers(text)) {
    const bool matched =
        std::any_of(facts.begin(), facts.end(), [&](double f) { return number_matches_fact(n.value, f); });
    if (!matched) missing.emplace_back(n.text);
  }
  return missing;
}

bool numbers_grounded_in_facts(std::string_view text, const std::vector<double>& facts) {
  return ungrounded_numbers(text, facts).empty();
}

std::string named_numbers(const std::vector<std::string>& numbers) {
  constexpr size_t kNamed = 3;
  std::string out;
  for (size_t i = 0; i < numbers.size() && i < kNamed; ++i) {
    if (i > 0) out.append(", ");
    out.append(numbers[i]);
  }
  if (numbers.size() > kNamed) out.append(" and " + std::to_string(numbers.size() - kNamed) + " more");
  return out;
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
