/*
 * Classifies ascending dates by their median gap in calendar days, and maps each DateSpacing to
 * its words through one table indexed by the enum's value.
 */
#include "report/date_spacing.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

namespace tallowmere::report {
namespace {

struct Words {
  std::string_view noun;
  std::string_view heading;
  std::string_view period_return;
};

// In the order of DateSpacing.
constexpr Words kWords[] = {
    {"day", "Days", "daily return"},
    {"week", "Weeks", "weekly return"},
    {"month", "Months", "monthly return"},
    {"period", "Periods", "return per period"},
};
// A spacing added to the enum without a row here fails to compile, since words_of indexes the
// table by the enum's value.
static_assert(std::size(kWords) == static_cast<size_t>(DateSpacing::Other) + 1);

const Words& words_of(DateSpacing spacing) { return kWords[static_cast<size_t>(spacing)]; }

}  // namespace

DateSpacing spacing_of(std::span<const base::Date> dates) {
  if (dates.size() < 2) return DateSpacing::Other;
  std::vector<int64_t> gaps;
  gaps.reserve(dates.size() - 1);
  for (size_t i = 1; i < dates.size(); ++i) {
    gaps.push_back(dates[i].days_since_epoch() - dates[i - 1].days_since_epoch());
  }
  // Lower middle gap: gaps 1, 1, 3, 4 give index (4-1)/2 = 1, and nth_element puts the sorted
  // value 1 there, reordering only this local copy.
  const auto middle = gaps.begin() + static_cast<std::ptrdiff_t>((gaps.size() - 1) / 2);
  std::nth_element(gaps.begin(), middle, gaps.end());
  const int64_t gap = *middle;
  if (gap <= 4) return DateSpacing::Daily;
  if (gap <= 10) return DateSpacing::Weekly;
  if (gap >= 25 && gap <= 35) return DateSpacing::Monthly;
  return DateSpacing::Other;
}

std::string_view period_noun(DateSpacing spacing) { return words_of(spacing).noun; }

std::string_view periods_heading(DateSpacing spacing) { return words_of(spacing).heading; }

std::string_view period_return(DateSpacing spacing) { return words_of(spacing).period_return; }

}  // namespace tallowmere::report
