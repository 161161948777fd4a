/*
 * Spells numbers for the analysis texts, mostly by passing values to base formatting, adding a
 * written sign to counts and the noun to record counts.
 */
#include "factor_cli/analysis/number_text.h"

#include "base/format.h"

namespace tallowmere::analysis {

std::string fixed(double value, int decimals) {
  return base::format_fixed(value, static_cast<unsigned>(decimals));
}

std::string signed_fixed(double value, int decimals) {
  return base::format_fixed_plus(value, static_cast<unsigned>(decimals));
}

// Zero counts as non-negative, so 0 reads "+0" and -2 reads "-2".
std::string signed_count(int64_t value) {
  return value >= 0 ? "+" + std::to_string(value) : std::to_string(value);
}

std::string amount(double value) { return base::format_number(value, 2); }

// Only exactly 1 takes the singular: 0 reads "0 records".
std::string records_text(uint64_t count) {
  return std::to_string(count) + (count == 1 ? " record" : " records");
}

}  // namespace tallowmere::analysis
