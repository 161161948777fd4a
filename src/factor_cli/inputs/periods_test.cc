/*
 * Tests how comparison windows are built and used. derive_period_windows turns an anchor date, a
 * grain and a period kind into a current and a previous window, and windows_of places a date in
 * them under an overlap rule. The two resolvers turn option records into a PeriodSelection or a
 * base::Error, and DateSpan with the empty-window warning reports which dates the records span and
 * which anchor would work. Most tests are row tables run under SCOPED_TRACE, with results
 * flattened to strings by show and period_outcome so each row is one string comparison.
 */
#include "factor_cli/inputs/periods.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/fmt.h"
#include "base/test_files.h"

namespace tallowmere::inputs {
namespace {

using base::Date;
using options::PeriodKind;
using options::TimeGrain;

using base::testing::date;

// Joins the four dates with single spaces in the order current start, current end, previous start,
// previous end; every expected windows string in the tables uses this order.
std::string show(const PeriodWindows& w) {
  return w.current_start.to_string() + " " + w.current_end.to_string() + " " + w.previous_start.to_string() +
         " " + w.previous_end.to_string();
}

// The rows show that Current takes the grain period holding the anchor, while Previous and Last
// both take the period before it. The previous window is always the period just before the current
// one. Example: Friday 2024-03-15 with Week and Current gives Monday 03-11 to Sunday 03-17, and
// the week before it, 03-04 to 03-10.
TEST(DerivePeriodWindows, AnchorTable) {
  struct Row {
    const char* anchor;
    TimeGrain grain;
    PeriodKind period;
    const char* windows;  // current start, current end, previous start, previous end
  };
  // The month rows check month lengths: February ends on 02-29 in 2024 and on 02-28 in 2023, and a
  // current December window has November as its previous one.
  const Row rows[] = {
      // 2024-03-15 is a Friday.
      {"2024-03-15", TimeGrain::Day, PeriodKind::Current, "2024-03-15 2024-03-15 2024-03-14 2024-03-14"},
      {"2024-03-15", TimeGrain::Day, PeriodKind::Previous, "2024-03-14 2024-03-14 2024-03-13 2024-03-13"},
      {"2024-03-15", TimeGrain::Day, PeriodKind::Last, "2024-03-14 2024-03-14 2024-03-13 2024-03-13"},
      {"2024-03-15", TimeGrain::Week, PeriodKind::Current, "2024-03-11 2024-03-17 2024-03-04 2024-03-10"},
      {"2024-03-15", TimeGrain::Week, PeriodKind::Previous, "2024-03-04 2024-03-10 2024-02-26 2024-03-03"},
      {"2024-03-15", TimeGrain::Week, PeriodKind::Last, "2024-03-04 2024-03-10 2024-02-26 2024-03-03"},
      {"2024-03-15", TimeGrain::Month, PeriodKind::Current, "2024-03-01 2024-03-31 2024-02-01 2024-02-29"},
      {"2024-03-15", TimeGrain::Month, PeriodKind::Previous, "2024-02-01 2024-02-29 2024-01-01 2024-01-31"},
      {"2024-03-15", TimeGrain::Month, PeriodKind::Last, "2024-02-01 2024-02-29 2024-01-01 2024-01-31"},
      {"2024-03-15", TimeGrain::Year, PeriodKind::Current, "2024-01-01 2024-12-31 2023-01-01 2023-12-31"},
      {"2024-03-15", TimeGrain::Year, PeriodKind::Previous, "2023-01-01 2023-12-31 2022-01-01 2022-12-31"},
      {"2024-03-15", TimeGrain::Year, PeriodKind::Last, "2023-01-01 2023-12-31 2022-01-01 2022-12-31"},
      // Monday and Sunday anchors belong to the weeks that start on the Monday.
      {"2024-03-11", TimeGrain::Week, PeriodKind::Current, "2024-03-11 2024-03-17 2024-03-04 2024-03-10"},
      {"2024-03-31", TimeGrain::Week, PeriodKind::Current, "2024-03-25 2024-03-31 2024-03-18 2024-03-24"},
      // Windows that cross a year, a leap day and month ends of different lengths.
      {"2024-01-01", TimeGrain::Month, PeriodKind::Last, "2023-12-01 2023-12-31 2023-11-01 2023-11-30"},
      {"2024-01-03", TimeGrain::Week, PeriodKind::Current, "2024-01-01 2024-01-07 2023-12-25 2023-12-31"},
      {"2023-03-31", TimeGrain::Month, PeriodKind::Current, "2023-03-01 2023-03-31 2023-02-01 2023-02-28"},
      {"2024-03-01", TimeGrain::Day, PeriodKind::Last, "2024-02-29 2024-02-29 2024-02-28 2024-02-28"},
      {"2024-12-31", TimeGrain::Month, PeriodKind::Current, "2024-12-01 2024-12-31 2024-11-01 2024-11-30"},
  };
  for (const Row& r : rows) {
    // Names the anchor, grain and period of the row so that a failure points to its row;
    // options::name gives the text of each enum.
    SCOPED_TRACE(std::string(r.anchor) + " " + std::string(options::name(r.grain)) + " " +
                 std::string(options::name(r.period)));
    // date() parses the anchor text; the windows are compared as one string so a wrong date shows
    // in context.
    EXPECT_EQ(show(derive_period_windows(date(r.anchor), r.grain, r.period)), r.windows);
  }
}

// Anchors the calendar holds but whose windows it cannot: an ordinary error naming the anchor, so
// that a user-typed --anchor-date never ends the process as a broken invariant.
TEST(DerivePeriodWindows, CalendarEdges) {
  // Expected message body; the "{}" is filled with the grain name by the lambda below, so each row
  // states only its anchor and grain.
  const std::string edge =
      "is too close to the calendar's limits for {} windows; expected a date from "
      "-262142-01-01 to +262142-12-31";
  // Builds the whole expected text, "error: anchor date '<anchor>' " plus the body, which is the
  // form the catch below produces from base::Error::message().
  auto error = [&](const char* anchor, const char* grain) {
    std::string text = edge;
    text.replace(text.find("{}"), 2, grain);
    return std::string("error: anchor date '") + anchor + "' " + text;
  };
  struct Row {
    const char* anchor;
    TimeGrain grain;
    PeriodKind period;
    std::string expected;
  };
  // The calendar's last day is +262143-12-31. Its current week runs past that day and fails, while
  // its day and year windows fit. Anchors near -262144-01-01 fail because their previous window
  // would start before the first day. The two ends of the range the message offers succeed:
  // +262142-12-31 starts a week that ends at +262143-01-06, still inside the calendar.
  const Row rows[] = {
      // The current week of the calendar's last day runs past it.
      {"+262143-12-31", TimeGrain::Week, PeriodKind::Current, error("+262143-12-31", "week")},
      {"+262143-12-31", TimeGrain::Day, PeriodKind::Current,
       "+262143-12-31 +262143-12-31 +262143-12-30 +262143-12-30"},
      {"+262143-12-31", TimeGrain::Year, PeriodKind::Current,
       "+262143-01-01 +262143-12-31 +262142-01-01 +262142-12-31"},
      // The previous window of the first day, or of the second year under last, starts before it.
      {"-262144-01-01", TimeGrain::Day, PeriodKind::Current, error("-262144-01-01", "day")},
      {"-262144-01-01", TimeGrain::Month, PeriodKind::Current, error("-262144-01-01", "month")},
      {"-262143-06-15", TimeGrain::Year, PeriodKind::Last, error("-262143-06-15", "year")},
      {"-262144-01-09", TimeGrain::Week, PeriodKind::Last, error("-262144-01-09", "week")},
      // The ends of the range the message offers fit every grain.
      {"-262142-01-01", TimeGrain::Year, PeriodKind::Last,
       "-262143-01-01 -262143-12-31 -262144-01-01 -262144-12-31"},
      {"+262142-12-31", TimeGrain::Week, PeriodKind::Current,
       "+262142-12-31 +262143-01-06 +262142-12-24 +262142-12-30"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.anchor) + " " + std::string(options::name(r.grain)) + " " +
                 std::string(options::name(r.period)));
    std::string got;
    // Success and error rows share one expected column: a base::Error becomes "error: " plus its
    // message. Any other exception type escapes and fails the test.
    try {
      got = show(derive_period_windows(date(r.anchor), r.grain, r.period));
    } catch (const base::Error& e) {
      got = "error: " + e.message();
    }
    EXPECT_EQ(got, r.expected);
  }
}

// Overlapping windows (previous 01-01..01-20, current 01-10..01-31), each date under each rule.
TEST(WindowsOf, OverlapRules) {
  // Current 01-10..01-31 and previous 01-01..01-20 overlap on 01-10..01-20; only those days tell
  // the three overlap rules apart.
  const PeriodWindows w{date("2024-01-10"), date("2024-01-31"), date("2024-01-01"), date("2024-01-20")};
  // The result of windows_of is a bit set. kBoth is the union of the two flags, and kNone means
  // the date is in neither window.
  constexpr uint8_t kNone = 0, kCur = kInCurrent, kPrev = kInPrevious, kBoth = kInCurrent | kInPrevious;
  struct Row {
    const char* date;
    uint8_t current_wins, previous_wins, both;
  };
  // Outside the overlap all three rules agree. Inside it, CurrentWins gives only the current flag,
  // PreviousWins gives only the previous flag and Both gives both. Both ends of each window count
  // as inside it.
  const Row rows[] = {
      {"2023-12-31", kNone, kNone, kNone},  // before both
      {"2024-01-01", kPrev, kPrev, kPrev},  // the first day of the previous window
      {"2024-01-09", kPrev, kPrev, kPrev},
      {"2024-01-10", kCur, kPrev, kBoth},  // the first day of the current window, also previous
      {"2024-01-20", kCur, kPrev, kBoth},  // the last day of the previous window
      {"2024-01-21", kCur, kCur, kCur},
      {"2024-01-31", kCur, kCur, kCur},  // the last day of the current window
      {"2024-02-01", kNone, kNone, kNone},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.date);
    EXPECT_EQ(windows_of(date(r.date), w, WindowOverlap::CurrentWins), r.current_wins);
    EXPECT_EQ(windows_of(date(r.date), w, WindowOverlap::PreviousWins), r.previous_wins);
    EXPECT_EQ(windows_of(date(r.date), w, WindowOverlap::Both), r.both);
  }
}

// Option sets for the resolver tables: "date_column=...", "grain=month", "cs=2024-01-01" and so on.
struct Opts {
  // Rows fill these fields by position in aggregate order: date column, grain, period, anchor,
  // then cs, ce, ps, pe. For example, a row whose eighth element is a date sets only pe.
  std::optional<std::string> date_column = std::nullopt;
  std::optional<TimeGrain> grain = std::nullopt;
  std::optional<PeriodKind> period = std::nullopt;
  // As period_args maps them: current start, current end, previous start, previous end, kept as
  // raw text so that bad dates reach the resolver unparsed.
  std::optional<std::string> anchor = std::nullopt, cs = std::nullopt, ce = std::nullopt, ps = std::nullopt,
                             pe = std::nullopt;
};

// Copies every field across; an unset option stays nullopt, which the resolvers read as "flag not
// given".
options::PeriodArgs period_args(const Opts& o) {
  options::PeriodArgs a;
  a.date_column = o.date_column;
  a.time_grain = o.grain;
  a.period = o.period;
  a.anchor_date = o.anchor;
  a.current_start = o.cs;
  a.current_end = o.ce;
  a.previous_start = o.ps;
  a.previous_end = o.pe;
  return a;
}

// "none", "error: <message>", or "<windows> [<period> <grain>]".
template <class F>
std::string period_outcome(F f) {
  // Errors are caught here so that a table cell can expect either a result or an error text.
  try {
    // An empty optional means no period comparison was asked for and prints as "none".
    std::optional<PeriodSelection> s = f();
    if (!s) return "none";
    std::string out = s->date_column + ": " + show(s->windows);
    // Period and grain are printed only when the selection records them, which happens for derived
    // windows. Explicit windows print the column and the dates alone.
    if (s->period) out += std::string(" ") + std::string(options::name(*s->period));
    if (s->time_grain) out += std::string(" ") + std::string(options::name(*s->time_grain));
    return out;
  } catch (const base::Error& e) {
    return "error: " + e.message();
  }
}

// Monday 2024-05-20; rows without an anchor derive their windows around this date, for example the
// current month May or the last week 05-13..05-19.
const Date kToday = Date::from_ymd(2024, 5, 20).value();
// The same message from both resolvers whenever explicit and derived flags are mixed.
const std::string kEitherOr =
    "error: use either explicit windows (--current-start/--current-end/--previous-start/--previous-end) OR "
    "derived windows (--time-grain/--period/--anchor-date), not both";

// The rules in the rows below are as follows. No option gives none, and any period flag needs
// --date-column. Derived windows need --time-grain. Explicit windows need all four dates, parsed
// strictly and with start <= end in each window, while overlapping windows are accepted. The date
// column is returned exactly as typed.
TEST(ResolveAnalyzePeriod, OptionTable) {
  const auto month = TimeGrain::Month;
  struct Row {
    const char* name;
    Opts opts;
    std::string expected;
  };
  const std::string dc = "order_date";
  // "current start and anchor" carries two unparsable dates yet expects the either-or error, which
  // fixes the order of checks. "previous end alone" expects the current-start error, because
  // explicit dates are reported in field order.
  const Row rows[] = {
      {"no option", {}, "none"},
      {"only date column", {dc}, "error: --time-grain is required when using derived period comparison"},
      {"only grain", {{}, month}, "error: --date-column is required when using period comparison flags"},
      {"only previous end",
       {{}, {}, {}, {}, {}, {}, {}, "2024-01-01"},
       "error: --date-column is required when using period comparison flags"},
      {"grain month, today",
       {dc, month},
       "order_date: 2024-05-01 2024-05-31 2024-04-01 2024-04-30 current month"},
      {"grain and anchor",
       {dc, TimeGrain::Week, PeriodKind::Last, "2024-03-15"},
       "order_date: 2024-03-04 2024-03-10 2024-02-26 2024-03-03 last week"},
      {"period without grain",
       {dc, {}, PeriodKind::Last},
       "error: --time-grain is required when using derived period comparison"},
      {"anchor alone",
       {dc, {}, {}, "2024-03-15"},
       "error: --time-grain is required when using derived period comparison"},
      {"anchor and previous end", {dc, {}, {}, "2024-03-15", {}, {}, {}, "2024-03-01"}, kEitherOr},
      {"previous end alone",
       {dc, {}, {}, {}, {}, {}, {}, "2024-03-01"},
       "error: --current-start is required for period comparison"},
      {"grain and previous end", {dc, month, {}, {}, {}, {}, {}, "2024-03-01"}, kEitherOr},
      {"bad anchor", {dc, month, {}, "2024-13-01"}, "error: invalid date '2024-13-01'; expected YYYY-MM-DD"},
      // The either-or check comes before any date is read.
      {"current start and anchor", {dc, {}, {}, "not a date", "also bad"}, kEitherOr},
      {"current start and period", {dc, {}, PeriodKind::Current, {}, "2024-01-01"}, kEitherOr},
      {"explicit",
       {dc, {}, {}, {}, "2024-02-01", "2024-02-29", "2024-01-01", "2024-01-31"},
       "order_date: 2024-02-01 2024-02-29 2024-01-01 2024-01-31"},
      {"explicit overlapping, either order",
       {dc, {}, {}, {}, "2024-01-01", "2024-03-01", "2024-02-01", "2024-04-01"},
       "order_date: 2024-01-01 2024-03-01 2024-02-01 2024-04-01"},
      {"explicit missing current end",
       {dc, {}, {}, {}, "2024-02-01", {}, "2024-01-01", "2024-01-31"},
       "error: --current-end is required for period comparison"},
      {"explicit missing previous start",
       {dc, {}, {}, {}, "2024-02-01", "2024-02-29", {}, "2024-01-31"},
       "error: --previous-start is required for period comparison"},
      {"explicit missing previous end",
       {dc, {}, {}, {}, "2024-02-01", "2024-02-29", "2024-01-01"},
       "error: --previous-end is required for period comparison"},
      {"explicit missing current start",
       {dc, {}, {}, {}, {}, "2024-02-29", "2024-01-01", "2024-01-31"},
       "error: --current-start is required for period comparison"},
      {"impossible date",
       {dc, {}, {}, {}, "2024-02-01", "2024-02-30", "2024-01-01", "2024-01-31"},
       "error: invalid date '2024-02-30'; expected YYYY-MM-DD"},
      // The first failure in the order current start, current end, previous start, previous end.
      {"first failure wins",
       {dc, {}, {}, {}, "2024-02-01", "bad", {}, "2024-01-31"},
       "error: invalid date 'bad'; expected YYYY-MM-DD"},
      {"dates are not trimmed",
       {dc, {}, {}, {}, "2024-02-01 ", "2024-02-29", "2024-01-01", "2024-01-31"},
       "error: invalid date '2024-02-01 '; expected YYYY-MM-DD"},
      {"current runs backwards",
       {dc, {}, {}, {}, "2024-03-01", "2024-02-01", "2024-01-01", "2024-01-31"},
       "error: current period start must be <= end"},
      {"previous runs backwards",
       {dc, {}, {}, {}, "2024-02-01", "2024-02-29", "2024-01-31", "2024-01-01"},
       "error: previous period start must be <= end"},
      {"date column kept as typed",
       {std::string(" Order Date "), TimeGrain::Day, {}, "2024-03-15"},
       " Order Date : 2024-03-15 2024-03-15 2024-03-14 2024-03-14 current day"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The lambda captures the row by reference so period_outcome can catch whatever
    // resolve_analyze_period throws.
    EXPECT_EQ(period_outcome([&] { return resolve_analyze_period(period_args(r.opts), kToday); }),
              r.expected);
  }
}

// Unlike resolve_analyze_period, this resolver always yields a selection. With no flags it
// defaults to last month around kToday. An unset period with a grain or anchor also gives last,
// and an unset grain gives month. The date column is the "dt" argument, the missing-flag messages
// are shorter, and the start <= end check is not made.
TEST(ResolvePeriodWindows, OptionTable) {
  struct Row {
    const char* name;
    Opts opts;
    std::string expected;
  };
  const Row rows[] = {
      // No option: the last complete month and the month before it, around today.
      {"no option", {}, "dt: 2024-04-01 2024-04-30 2024-03-01 2024-03-31 last month"},
      {"grain only", {{}, TimeGrain::Week}, "dt: 2024-05-13 2024-05-19 2024-05-06 2024-05-12 last week"},
      {"period only",
       {{}, {}, PeriodKind::Current},
       "dt: 2024-05-01 2024-05-31 2024-04-01 2024-04-30 current month"},
      {"anchor only",
       {{}, {}, {}, "2024-03-15"},
       "dt: 2024-02-01 2024-02-29 2024-01-01 2024-01-31 last month"},
      {"previous end only", {{}, {}, {}, {}, {}, {}, {}, "2024-01-01"}, "error: --current-start is required"},
      {"previous end and anchor", {{}, {}, {}, "2024-03-15", {}, {}, {}, "2024-01-01"}, kEitherOr},
      {"previous end and grain", {{}, TimeGrain::Day, {}, {}, {}, {}, {}, "2024-01-01"}, kEitherOr},
      {"bad anchor", {{}, {}, {}, "15/03/2024"}, "error: invalid date '15/03/2024'; expected YYYY-MM-DD"},
      {"explicit and grain", {{}, TimeGrain::Day, {}, {}, {}, "2024-01-01"}, kEitherOr},
      {"explicit",
       {{}, {}, {}, {}, "2024-02-01", "2024-02-29", "2024-01-01", "2024-01-31"},
       "dt: 2024-02-01 2024-02-29 2024-01-01 2024-01-31"},
      // No order check here: backwards windows are taken as typed.
      {"explicit backwards",
       {{}, {}, {}, {}, "2024-03-01", "2024-02-01", "2024-01-31", "2024-01-01"},
       "dt: 2024-03-01 2024-02-01 2024-01-31 2024-01-01"},
      {"missing current end",
       {{}, {}, {}, {}, "2024-02-01", {}, "2024-01-01", "2024-01-31"},
       "error: --current-end is required"},
      {"missing previous start",
       {{}, {}, {}, {}, "2024-02-01", "2024-02-29"},
       "error: --previous-start is required"},
      {"missing previous end",
       {{}, {}, {}, {}, "2024-02-01", "2024-02-29", "2024-01-01"},
       "error: --previous-end is required"},
      {"missing current start", {{}, {}, {}, {}, {}, {}, "2024-01-01"}, "error: --current-start is required"},
      {"bad explicit date",
       {{}, {}, {}, {}, "2024-02-01", "2024-02-30", "2024-01-01", "2024-01-31"},
       "error: invalid date '2024-02-30'; expected YYYY-MM-DD"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(
        period_outcome([&] {
          // The result is wrapped in an optional so that period_outcome, written for the
          // optional-returning resolver, can print it.
          return std::optional<PeriodSelection>(resolve_period_windows(period_args(r.opts), "dt", kToday));
        }),
        r.expected);
  }
}

// Fills the period fields of any option record from a table row.
template <class Args>
Args with_period_options(const Opts& o) {
  // Args must derive from options::PeriodArgs. Only that base subobject is overwritten through the
  // cast, and the record's other fields keep their defaults.
  Args a;
  static_cast<options::PeriodArgs&>(a) = period_args(o);
  return a;
}

TEST(ResolvePeriodWindows, ReadsTheSameFieldsFromEveryRecord) {
  // Year grain with anchor 2024-03-15 and no period: the period defaults to last, giving 2023 as
  // the current window and 2022 as the previous one.
  const Opts o{{}, TimeGrain::Year, {}, "2024-03-15"};
  auto drivers = with_period_options<options::AnalyzeDriversArgs>(o);
  auto workflow = with_period_options<options::InvestigateArgs>(o);
  PeriodSelection a = resolve_period_windows(drivers, "x", kToday);
  PeriodSelection b = resolve_period_windows(workflow, "x", kToday);
  // Equal selections from two unrelated record types show the resolver reads only the PeriodArgs
  // part.
  EXPECT_EQ(a, b);
  EXPECT_EQ(show(a.windows), "2023-01-01 2023-12-31 2022-01-01 2022-12-31");
}

// The span of dates put together from pieces in any order is the span of all of them.
TEST(DateSpan, EarliestAndLatestInAnyOrder) {
  // A span with no dates has neither end set.
  DateSpan none;
  EXPECT_FALSE(none.first || none.last);
  DateSpan early, late, all;
  for (const char* text : {"2024-03-02", "2023-12-31"}) early.add(date(text));
  for (const char* text : {"2024-01-15", "2025-01-01", "2024-02-29"}) late.add(date(text));
  // Merging spans, including an empty one, in any order keeps the earliest and latest dates of all
  // the pieces; the leap day and the late 2025 date test both ends.
  all.add(late);
  all.add(none);
  all.add(early);
  EXPECT_EQ(all.first, date("2023-12-31"));
  EXPECT_EQ(all.last, date("2025-01-01"));
}

// The anchor the warning suggests gives both windows records, for the run's own grain and period:
// with --period current, a record date whose period and the one before hold records; with previous
// or last, the day after such a period (the last record date itself would give the period before
// it). Data sparser than the grain gets no anchor, and says so.
TEST(EmptyWindowsWarning, SuggestedAnchorGivesBothWindowsRecords) {
  struct Case {
    TimeGrain grain;
    PeriodKind kind;
    std::vector<const char*> dates;
    const char* anchor;  // nullptr: none can
  };
  // Records five years apart leave no two adjacent years with records, so neither Previous nor
  // Current can be given both windows.
  const std::vector<const char*> every_five_years = {"1995-01-01", "2000-01-01", "2005-01-01"};
  // Examples of how each anchor works. For Month Last, anchor 2019-03-01 makes February (holding
  // 02-10) current and January (holding 01-03) previous. For Week Last, anchor 03-18 makes
  // 03-11..03-17 current and 03-04..03-10 previous. For Day Current, 1850-01-02 and the day before
  // both hold records.
  const Case cases[] = {
      {TimeGrain::Year, PeriodKind::Previous, every_five_years, nullptr},
      {TimeGrain::Year, PeriodKind::Current, every_five_years, nullptr},
      {TimeGrain::Month, PeriodKind::Current, {"2019-01-03", "2019-02-10", "2019-12-30"}, "2019-02-10"},
      {TimeGrain::Month, PeriodKind::Last, {"2019-01-03", "2019-02-10", "2019-12-30"}, "2019-03-01"},
      {TimeGrain::Month, PeriodKind::Previous, {"2019-11-03", "2019-12-10", "2019-12-30"}, "2020-01-01"},
      {TimeGrain::Week, PeriodKind::Last, {"2024-03-04", "2024-03-13"}, "2024-03-18"},
      {TimeGrain::Day, PeriodKind::Current, {"1850-01-01", "1850-01-02", "2024-01-05"}, "1850-01-02"},
  };
  for (const Case& c : cases) {
    // Windows derived from 2026-12-15 lie after every record date here, so every case starts with
    // windows that hold no records.
    PeriodSelection selection{.date_column = "day",
                              .windows = derive_period_windows(date("2026-12-15"), c.grain, c.kind),
                              .period = c.kind,
                              .time_grain = c.grain};
    DateSpan dates;
    for (const char* text : c.dates) dates.add(date(text));
    const std::string hint = windows_hint(selection, dates);
    SCOPED_TRACE(hint);
    if (c.anchor == nullptr) {
      EXPECT_NE(hint.find(base::fmt("no two {}s in a row hold records", options::name(c.grain))),
                std::string::npos);
      continue;
    }
    // ASSERT stops this case when the hint names no anchor, so the checks below only ever try an
    // anchor that was actually suggested.
    ASSERT_NE(hint.find(base::fmt("pass --anchor-date {},", c.anchor)), std::string::npos);
    // Following the suggestion gives windows that both hold a record date.
    const PeriodWindows w = derive_period_windows(date(c.anchor), c.grain, c.kind);
    EXPECT_TRUE(dates.any_in(w.current_start, w.current_end));
    EXPECT_TRUE(dates.any_in(w.previous_start, w.previous_end));
  }
}

// The warning for windows that no record falls in: the hint follows how the windows were made,
// and without any date there is no span to name.
TEST(EmptyWindowsWarning, HintFollowsTheWindows) {
  // Derived windows carry period and grain, and the hint then offers an anchor. With period and
  // grain unset, as in typed, the hint asks for the four explicit dates.
  PeriodSelection derived{
      .date_column = "Order_Date",
      .windows = derive_period_windows(date("2026-12-15"), TimeGrain::Month, PeriodKind::Current),
      .period = PeriodKind::Current,
      .time_grain = TimeGrain::Month};
  PeriodSelection typed{
      .date_column = "day",
      .windows = {date("2024-03-01"), date("2024-03-31"), date("2024-02-01"), date("2024-02-29")},
      .period = std::nullopt,
      .time_grain = std::nullopt};
  // Dates are added out of order; the span still runs from 2019-01-03 to 2019-12-30.
  DateSpan dates;
  dates.add(date("2019-12-30"));
  dates.add(date("2019-01-03"));
  dates.add(date("2019-11-20"));
  // Anchor 2019-12-30 works for current month: December holds 12-30 and November holds 11-20.
  EXPECT_EQ(
      empty_windows_warning(derived, dates),
      "no record falls in the current window 2026-12-01..2026-12-31 or the previous window "
      "2026-11-01..2026-11-30: the records' dates in column 'Order_Date' run from 2019-01-03 to "
      "2019-12-30; pass --anchor-date 2019-12-30, whose current and previous windows both hold records");
  EXPECT_EQ(
      empty_windows_warning(typed, dates),
      "no record falls in the current window 2024-03-01..2024-03-31 or the previous window "
      "2024-02-01..2024-02-29: the records' dates in column 'day' run from 2019-01-03 to 2019-12-30; give "
      "--current-start, --current-end, --previous-start and --previous-end dates in that range");
  // With no dates at all the warning names no range and points to the date column instead.
  EXPECT_EQ(empty_windows_warning(typed, DateSpan{}),
            "no record falls in the current window 2024-03-01..2024-03-31 or the previous window "
            "2024-02-01..2024-02-29: no record has a date in column 'day'; fill that column or name another "
            "--date-column");
}

}  // namespace
}  // namespace tallowmere::inputs
