// Period windows: the current and the previous date window of a period comparison.
//
// The user either types the four window dates or lets the tool derive them from a time grain, a
// period choice and an anchor date. Two resolvers turn the options into a `PeriodSelection`:
//   - `resolve_analyze_period` (analyze, analyze-period, analyze-validate): a comparison is
//     optional; deriving needs --time-grain; the period defaults to current; both windows must
//     run forwards;
//   - `resolve_period_windows` (analyze-investigate, analyze-drivers with one input, and the
//     investigation's PostgreSQL input): a selection is always produced; deriving needs no
//     option (grain month, period last, anchor today); explicit windows are taken as given.
//
// Callers may rely on:
//   - window bounds are inclusive; derived windows always have start <= end; which window a
//     date falls in is `windows_of`, with the command's rule for a date in both;
//   - `period` and `time_grain` of a selection are both set (to the values used after defaults)
//     when the windows were derived, and both empty when they were typed;
//   - dates in options are read as typed, without trimming, with the layout "%Y-%m-%d";
//   - "today" is a parameter: commands pass `base::today_utc()`, tests pass a fixed date;
//   - failures throw `base::Error` with one message and no cause, checked in a fixed order (see
//     periods.cc); derived windows that would leave the calendar's range are such an error
//     ("anchor date '{}' is too close to the calendar's limits ..."), not a broken invariant;
//   - `DateColumnCheck` is the one rule, for every command that cuts windows by a date column, of
//     when that column is refused and in which words;
//   - `empty_windows_warning` is the one text, for analyze, analyze-period and analyze-validate, of
//     the warning for windows that no record falls in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/dates.h"
#include "factor_cli/options/options.h"
#include "factor_cli/options/value_sets.h"

namespace tallowmere::inputs {

struct PeriodWindows {
  base::Date current_start;
  base::Date current_end;
  base::Date previous_start;
  base::Date previous_end;

  bool operator==(const PeriodWindows&) const = default;
};

// What a date in both windows belongs to. Typed windows may overlap, and each command keeps its
// own rule for such a date, named where it asks:
//   - CurrentWins: the current window only (analyze, whose records count in one window);
//   - PreviousWins: the previous window only (analyze-drivers with one input, and the
//     investigation's PostgreSQL input, which put each record into one of two files);
//   - Both: both windows (analyze-investigate, which tests each window on its own).
enum class WindowOverlap { CurrentWins, PreviousWins, Both };

// Window membership as a mask of these bits; 0 is neither window.
inline constexpr uint8_t kInCurrent = 1;
inline constexpr uint8_t kInPrevious = 2;

// The windows `date` falls in, bounds included, under the overlap rule. Defined here so that a
// record loop with a fixed rule pays for two comparisons per window and nothing more.
inline uint8_t windows_of(base::Date date, const PeriodWindows& w, WindowOverlap overlap) {
  const bool current = w.current_start <= date && date <= w.current_end;
  const bool previous = w.previous_start <= date && date <= w.previous_end;
  switch (overlap) {
    case WindowOverlap::CurrentWins:
      return current ? kInCurrent : previous ? kInPrevious : 0;
    case WindowOverlap::PreviousWins:
      return previous ? kInPrevious : current ? kInCurrent : 0;
    case WindowOverlap::Both:
      break;
  }
  return static_cast<uint8_t>((current ? kInCurrent : 0) | (previous ? kInPrevious : 0));
}

struct PeriodSelection {
  std::string date_column;
  PeriodWindows windows;
  std::optional<options::PeriodKind> period;
  std::optional<options::TimeGrain> time_grain;

  bool operator==(const PeriodSelection&) const = default;
};

// The windows around an anchor: the grain period holding the anchor (or, for previous and last,
// the complete period before it) as current, and the complete period before that as previous.
// Windows that would leave the calendar's range fail with "anchor date '{}' is too close to the
// calendar's limits for {grain} windows; expected a date from -262142-01-01 to +262142-12-31".
PeriodWindows derive_period_windows(base::Date anchor, options::TimeGrain grain, options::PeriodKind period);

// The analyze rules: no selection when no period option is given at all.
std::optional<PeriodSelection> resolve_analyze_period(const options::PeriodArgs& args, base::Date today);

// The driver rules; `date_column` is already resolved by the caller and copied into the result
// (the --date-column of `args` is not read).
PeriodSelection resolve_period_windows(const options::PeriodArgs& args, std::string date_column,
                                       base::Date today);

// Whether the cells of a date column can be cut into windows at all. A column written in a form
// the cell parser does not read ("Jun 12 1998", "2015/03/01") would leave both windows empty and
// the report looking complete, so once the cells have been seen, a column where not one
// non-empty cell reads as a date is refused:
//   "no value of date column '{}' is a date (first: '{}'); dates are written YYYY-MM-DD,
//   optionally followed by a time"
// with the column's header text and its first non-empty cell, trimmed (cut to 80 bytes). A
// column where some cells read is accepted (the others fall in no window), and so is one
// without any non-empty cell: its windows are empty the way windows without records are.
class DateColumnCheck {
 public:
  explicit DateColumnCheck(std::string column) : column_(std::move(column)) {}

  // The cell read by `parse_date_cell`, noting whether it read.
  std::optional<base::Date> read(std::string_view cell);
  // Notes the cell only while no date has been seen: for callers that read the cell's date
  // elsewhere, or not at all.
  void note(std::string_view cell) {
    if (!has_date_) read(cell);
  }
  bool has_date() const { return has_date_; }
  // Takes in what another check noted of cells that come after this one's: cells read in pieces
  // (on several threads) and checked piece by piece, in order, give what one check of them all
  // gives.
  void add_later(const DateColumnCheck& later);
  // After the cells: throws the refusal above for a column none of whose cells read.
  void require_dates() const;

 private:
  std::string column_;
  std::optional<std::string> first_;  // the first non-empty cell, trimmed, while none has read
  bool has_date_ = false;
};

// The earliest and the latest of the dates added, and which days they fall on; empty before the
// first. Dates added in pieces (on several threads) and put together with `add(const DateSpan&)`
// give the span of them all, in any order.
//
// The days are kept as one bit per day from 1900 to 2079 (8 KiB, taken on the first date), and
// in a set beyond: adding a date costs a comparison or two and a bit, so that every record of a
// pass can add its date.
struct DateSpan {
  std::optional<base::Date> first;
  std::optional<base::Date> last;

  void add(base::Date date) {
    if (!first || date < *first) first = date;
    if (!last || *last < date) last = date;
    const int64_t offset = date.days_since_epoch() - kFirstBitDay;
    if (offset >= 0 && offset < kBitDays) {
      if (bits_.empty()) bits_.assign(kBitDays / 64, 0);
      bits_[static_cast<std::size_t>(offset) / 64] |= uint64_t{1} << (offset % 64);
    } else {
      others_.insert(date.days_since_epoch());
    }
  }
  void add(const DateSpan& other);
  // Forgets every date, keeping the memory.
  void clear();

  // Whether a date added lies in [from, to].
  bool any_in(base::Date from, base::Date to) const;
  // Every distinct day added, latest first.
  std::vector<base::Date> days_latest_first() const;

 private:
  static constexpr int64_t kFirstBitDay = -25567;  // 1900-01-01
  static constexpr int64_t kBitDays = int64_t{1} << 16;
  std::vector<uint64_t> bits_;
  std::set<int64_t> others_;
};

// The warning (without its "Warning: " prefix) for a period comparison where records were
// counted but none fell in either window: derived windows anchored on today miss data that ends
// before them, and the report would look complete with two empty windows. It names both windows,
// then `windows_hint`:
//   "no record falls in the current window {}..{} or the previous window {}..{}: {hint}".
std::string empty_windows_warning(const PeriodSelection& selection, const DateSpan& dates);

// What the dates of the column hold against the windows, and how to move the windows there:
//   "the records' dates in column '{}' run from {} to {}; pass --anchor-date {}, whose current and
//   previous windows both hold records"
// for derived windows, the anchor being the latest one whose two windows both hold a record date
// (for the run's grain and period); "...; no two {grain}s in a row hold records, so no
// --anchor-date gives both windows records: choose a longer --time-grain, or give
// --current-start, --current-end, --previous-start and --previous-end dates" when there is none;
// "...; give --current-start, --current-end, --previous-start and --previous-end dates in that
// range" for typed windows; and "no record has a date in column '{}'; fill that column or name
// another --date-column" when `dates` is empty.
std::string windows_hint(const PeriodSelection& selection, const DateSpan& dates);

// For a run that needs records in both windows and found `current` and `previous`: "the current
// window {}..{} holds {} records and the previous window {}..{} holds {}; {windows_hint}".
std::string windows_and_dates(const PeriodSelection& selection, uint64_t current, uint64_t previous,
                              const DateSpan& dates);

}  // namespace tallowmere::inputs
