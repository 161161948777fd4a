// Rules about column names shared by the analysis commands: finding a requested column, what a
// name suggests (identifier, free-text label, business measure), picking the date column of a
// dataset, and listing distinct names.
//
// Callers may rely on:
//   - `resolve_column` trims the request (Unicode white space), prefers an exact match over an
//     ASCII-case-insensitive one, returns the header's own text, and fails with the message of
//     `column_not_found`: "{role} '{}' not found. Available columns: ..." (the trimmed request),
//     the role being what the caller asked for ("metric column", "date column", "driver column",
//     "dimension", "group column", "--where filter column"), so the message names the column by
//     the option the user typed and shows what the file holds; header fields are never trimmed;
//   - `names_to_choose_from` lists every name up to `kListedNames` of them, and past that the
//     `kClosestNames` closest to the request, each quoted as a list option takes it;
//   - `is_id_like_column` and `names_a_date_or_time` fold ASCII case only; `is_text_label_column`
//     and `metric_name_priority` use full Unicode lower-casing; `name_words` splits a name into
//     the words that by-word rules (`is_id_like_column`, `names_a_calendar_part`) match;
//   - the identifier rule (`is_identifier_column`: by name, or by numbers that run 1..n) and the
//     text-key rule (`holds_one_record_per_value`) are the one home of what a key is: every
//     command's detection asks them;
//   - `detect_date_column` looks at the first 1000 data records only; a column qualifies when at
//     least 80 % of its non-empty trimmed cells read as dates (a missing-value marker such as NA
//     counts as empty, csv_frame.h); the highest share wins and the leftmost column wins a tie;
//   - `unique_sorted_names` returns each distinct name once, in ascending byte order.
// Nothing here but `resolve_column` fails.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "factor_cli/inputs/csv_frame.h"

namespace tallowmere::inputs {

// `also_quoted`: the characters besides "," that the option naming the column reads apart, so
// that a column named with one is listed in quotes (options/list_items.h): "=" for a --where
// clause, where only a quoted column may hold it.
std::string resolve_column(std::span<const std::string> headers, std::string_view requested,
                           std::string_view role, std::string_view also_quoted = {});

// The position of the field `resolve_column` finds, or nothing where it fails: for a caller that
// reports a missing column later and must not pay for the message (the closest names) twice.
std::optional<size_t> find_column(std::span<const std::string> headers, std::string_view requested);

// A message's list of what there is to choose from when a requested name is not there:
// "Available {kind}: a, b, \"c, d\"" with every name quoted as the list options take it
// (`also_quoted` as above; "Available {kind}: none" for no name), or past kListedNames names,
// "Closest of the {n} {kind}: ..." with the kClosestNames names most like `requested` (Jaro
// similarity, ASCII case aside), the closest first and equally close names in their own order.
inline constexpr size_t kListedNames = 15;
inline constexpr size_t kClosestNames = 6;
std::string names_to_choose_from(std::string_view kind, std::span<const std::string> names,
                                 std::string_view requested, std::string_view also_quoted = {});

// "{role} '{requested}' not found. " and the header's columns to choose from: the one error of
// a column the file lacks, whichever option named it.
base::Error column_not_found(std::span<const std::string> headers, std::string_view requested,
                             std::string_view role, std::string_view also_quoted = {});

// The lookups of find_header and find_header_ignore_case over one header record, each in constant
// time: for code that looks a column up once per column of a wide header. The answers are the
// same, the first matching field winning. The header must outlive the index; each table is built
// on the first lookup that needs it, and neither a table nor a lookup copies a name.
class HeaderIndex {
 public:
  explicit HeaderIndex(std::span<const std::string> headers) : headers_(headers) {}

  std::optional<size_t> find(std::string_view name) const;
  std::optional<size_t> find_ignore_case(std::string_view name) const;

 private:
  // Names hashed and compared with A-Z folded to a-z, as find_header_ignore_case compares them.
  struct FoldedHash {
    size_t operator()(std::string_view name) const;
  };
  struct FoldedEqual {
    bool operator()(std::string_view a, std::string_view b) const;
  };

  std::span<const std::string> headers_;
  mutable std::optional<std::unordered_map<std::string_view, size_t>> exact_;
  mutable std::optional<std::unordered_map<std::string_view, size_t, FoldedHash, FoldedEqual>> folded_;
};

// The identifier rule of every command that picks columns by itself (analyze's detections,
// analyze-suggest's roles, analyze-investigate's automatic drivers; investigate's dimensions by
// the name alone, as a numeric column with a value per record is never one there): a key names or
// numbers records and measures nothing, so it is never a detected metric, grouping, rank column or
// numeric driver; a column the user names is used all the same.
//
// By name: "id", a name ending in "_id", "_identifier", "_uuid", "_guid", "_key" or "_hash"
// (ASCII case ignored), or one whose words (name_words) hold "id", "identifier", "uuid" or
// "guid" anywhere, or end in "key" or "hash", as those endings do: "movieId", "userId", "id_str",
// "customerID", "OrderKey". A key or a hash is read as a word only at the end, where it names the
// column ("key_account" is a kind of customer). "identity", "idx", "keys" and "paid" are no
// identifiers.
bool is_id_like_column(std::string_view name);

// The words of that rule: those that make a name an identifier wherever they stand, and those
// that make it one at its end only.
inline constexpr std::string_view kIdentifierWords[] = {"id", "identifier", "uuid", "guid"};
inline constexpr std::string_view kIdentifierEndWords[] = {"key", "hash"};

// The fewest values by which a column's values alone tell that it is a key, one record per value
// (RecordNumbering, holds_one_record_per_value). Fewer records show nothing: a column of small
// counts runs 1, 2, 3 over three records by chance about once in five times (3!/3^3 when each is
// as likely as the others), and three regions in three records are all distinct. At ten values a
// chance run is below one in 2,500 (10!/10^10) and ten distinct texts in ten records say the
// column tells the records apart.
inline constexpr uint64_t kLeastKeyValues = 10;

// By values: whether a column's numbers run 1..n with no repeat over the records read (a row
// number, a rank), fed cell by cell in any order. At least kLeastKeyValues numbers; any
// non-empty cell that is no whole number from 1 to `most` (the most cells the caller feeds, the
// records it reads) ends the run. Holds one bit per possible value, `most` of them at most,
// allocated as values come and released when the run ends.
class RecordNumbering {
 public:
  explicit RecordNumbering(uint64_t most) : most_(most) {}
  // A cell that reads as this number.
  void add_number(double value);
  // A non-empty cell that does not read as a number.
  void add_other();
  bool holds() const { return !ended_ && count_ >= kLeastKeyValues && largest_ == count_; }

 private:
  void end();

  std::vector<uint64_t> seen_;  // bit v - 1 set once v was met
  uint64_t most_ = 0;
  uint64_t count_ = 0;
  uint64_t largest_ = 0;
  bool ended_ = false;
};

// Both halves of the identifier rule: the name, or numbers that number the records.
inline bool is_identifier_column(std::string_view name, const RecordNumbering& numbers) {
  return numbers.holds() || is_id_like_column(name);
}

// A text key: at least kLeastKeyValues non-empty cells (`values`), every one of them distinct
// (`distinct` of them) over the records read. Grouped by it, every segment is one record, so no
// detection takes it for a grouping (a state beside its region, a person's name); the coarser
// columns stay.
inline bool holds_one_record_per_value(uint64_t values, uint64_t distinct) {
  return values >= kLeastKeyValues && distinct == values;
}

// A name containing "date" or "time", ASCII case ignored: the one name test of the columns that
// hold dates rather than measures or dimensions. Date detection takes only such columns; the
// driver rankings and the residual search pass them over, and analyze-investigate keeps no other
// column for them. Folding ASCII case is the whole rule: full Unicode lower-casing gives the same
// answer for these two words, since no other character lower-cases to one of their letters alone.
bool names_a_date_or_time(std::string_view name);

// The words of a column name, ASCII lower-cased, in order: the name is cut at every ASCII
// character that is not a letter ("_", "-", spaces, digits, punctuation) and where the letter case
// changes from lower to upper ("FiscalYear": fiscal, year), or from a run of capitals to a
// capitalised word ("GDPPerCapita": gdp, per, capita). Bytes beyond ASCII stay inside their word.
// Rules that read meaning into a name match these words, never substrings: "duration" holds
// no "ratio", "holiday" no "day".
std::vector<std::string> name_words(std::string_view name);

// A name with a calendar part among its words (name_words): year, month, quarter, week, day or
// hour. "fiscal_year", "FiscalYear", "day_of_week" and "year2" are; "yearly_revenue",
// "weekday", "holiday" and the durations "days" and "hours" are not.
bool names_a_calendar_part(std::string_view name);

// Whether a number is whole (finite, without a fraction), as a calendar part's values are.
bool is_whole_number(double value);

// Whether a column holds calendar parts, which no detection offers as a metric to sum (a year's
// total is no figure): its name names one (names_a_calendar_part), and its cells that read as
// numbers, `numbers` of them, are all whole, `whole` of them (there is at least one). A column
// the user names as a metric is summed all the same.
bool holds_calendar_parts(std::string_view name, uint64_t numbers, uint64_t whole);

// A name containing "name" or "title" once lower-cased.
bool is_text_label_column(std::string_view name);

// 3 for revenue / gmv / sales / amount, 2 for cost / profit / margin, 1 for qty / quantity /
// count / orders (substrings of the lower-cased name, highest group first), else 0.
int metric_name_priority(std::string_view name);

// The header text of the dataset's date column, or nothing.
std::optional<std::string> detect_date_column(const CsvFrame& frame);

// Distinct names in ascending byte order.
std::vector<std::string> unique_sorted_names(std::span<const std::string_view> names);
std::vector<std::string> unique_sorted_names(std::span<const std::string> names);

// The distinct `ticker` values of records that carry one (price records, for instance).
template <typename Range>
requires requires(const Range& r) { std::string_view((*std::begin(r)).ticker); }
std::vector<std::string> unique_sorted_names(const Range& records) {
  std::unordered_set<std::string_view> seen;
  std::vector<std::string_view> names;
  for (const auto& record : records) {
    std::string_view name(record.ticker);
    if (seen.insert(name).second) names.push_back(name);
  }
  return unique_sorted_names(std::span<const std::string_view>(names));
}

}  // namespace tallowmere::inputs
