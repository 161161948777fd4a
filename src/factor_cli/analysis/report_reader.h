// Reading analysis reports back: what analyze-compare and the investigation's JSON inputs take
// from an `AnalysisReport` file (report_json.h), read in one pass: a regular file of any size by a
// scanner made for such texts (base/json_scan.h), a piece at a time, at one rate per byte; a pipe
// or another stream through nlohmann's reader and a buffer. The report is never held as a
// document: of each group row its label and count are kept, and every member as a number (NaN for
// a value that is none: null, or not a number), since which member holds the primary metric is
// decided only when the groups are asked for (`groups`); of the rest only the few keys the readers
// use.
//
// Reports may come from another version of the tool or be written by hand, so reading is
// tolerant: a value that is not an object, a missing key or a value of the wrong type reads as 0,
// as "(unknown)" or as an empty group list, never as an error; only a segment's metric value is
// none (NaN) where its row holds no number there (null: a figure that is not finite) or leaves it
// out for want of a value (a mean of no value), since a 0 there would be a figure the report does
// not hold. A row that leaves out a metric the report sums holds its sum of no value, 0, which
// reports written before such a 0 was written leave out (inputs::left_out_metric_value). A key
// given twice counts with its last value, and a later "groups" row with the same label replaces an
// earlier one.
//
// Callers may rely on:
//   - `read_report_file` reads the whole file once. A file that cannot be opened or read, or is
//     not UTF-8 text, fails at once with "failed to read {role} json '{path}': {reason}" (the
//     system's text, or the UTF-8 wording the caller names); text that is not one JSON value is
//     kept as `parse_error`, so that a caller reading two files can report every read failure
//     before any parse failure. A regular file is text or not as a whole (bytes that are not
//     UTF-8 after a JSON error still make it unreadable); a stream is read no further than the
//     first byte that cannot begin or continue a report, and holds no more of it than the report
//     read so far needs, so `/dev/zero` or `yes` as a report fails at once;
//   - a NUL byte, or anything but white space after the report, is a parse error at its place
//     ("parse error at line 3, column 2: unexpected NUL byte"); a message quotes at most
//     `base::kQuotedBytes` of the token the reader stopped in, its end, with the token's length
//     ("last read: '...abc' (229000000 bytes in all)");
//   - `ReportFile::check_parsed` throws "failed to parse {role} json '{path}': {reason}", the
//     reason being the JSON reader's message ("parse error at line 1, column 7: ...", a line
//     ending at "\n", "\r\n" or a lone "\r"), for a text that began as a JSON object (a report
//     cut short or damaged); any other text that is not JSON (a CSV file) is refused as no
//     analysis report, "... (it is not JSON); --{role} takes ..." (json_reports.h);
//     `check_analysis_report` throws the refusal of json_reports.h; paths are shown as
//     `path_text` shows them;
//   - `read_analysis_report` is the three in order, for a caller of one file;
//   - `report_contents_of` reads a report text already in memory; a text that is not JSON throws
//     base::Error with the reader's message.
//
// Threads: a report is read on the calling thread; `read_report_files` reads its two on two threads,
// each into its own `ReportFile`, handed to the caller once both are read. A `ReportContents` or
// `ReportGroups` read is never changed by its const members, which keep no cache, so any number of threads
// may use one at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/huge_pages.h"

namespace tallowmere::analysis {

// One segment of one report, as the comparison sees it.
struct ReportGroupStats {
  uint64_t count = 0;          // "count" when a non-negative JSON integer, else 0
  double count_share_pct = 0;  // "count_share_pct" when any JSON number, else 0
  // The primary metric's value when any JSON number; where the row leaves it out, 0 for a sum (of
  // no value) and none (NaN) for anything else; none for anything but a number.
  double metric_value = 0;

  bool operator==(const ReportGroupStats&) const = default;
};

// The groups of one report: each segment label once with its stats, in ascending byte order of
// the label.
class ReportGroups {
 public:
  using Entry = std::pair<std::string, ReportGroupStats>;
  using const_iterator = base::LargeVector<Entry>::const_iterator;

  ReportGroups() = default;
  // From rows in any order; of rows with the same label, the last one counts.
  explicit ReportGroups(std::vector<Entry> rows);

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  bool contains(std::string_view label) const { return find(label) != end(); }
  // The stats of a label the groups hold (a broken invariant otherwise).
  const ReportGroupStats& at(std::string_view label) const;

 private:
  friend class ReportContents;
  const_iterator find(std::string_view label) const;

  base::LargeVector<Entry> entries_;
};

// The whole-report numbers the comparison shows for one side.
struct ReportSummary {
  uint64_t records = 0;   // "records" when a non-negative JSON integer, else 0
  uint64_t segments = 0;  // "segments", the same way
  double top5_count = 0;  // "top5_count", the same way, as a float

  // top5_count / records x 100, or 0 when there is no record.
  double top5_share_pct() const;

  bool operator==(const ReportSummary&) const = default;
};

// What the readers take from one report.
class ReportContents {
 public:
  const ReportSummary& summary() const { return summary_; }
  // "primary_metric" when it is a string.
  const std::optional<std::string>& primary_metric() const { return primary_metric_; }
  // The first element of "group_by" when it is a string.
  const std::optional<std::string>& grouping() const { return grouping_; }
  // The string elements of "group_by", in order.
  const std::vector<std::string>& group_by_names() const { return group_by_names_; }
  // The string elements of "metrics", in order.
  const std::vector<std::string>& metric_names() const { return metric_names_; }
  // An object whose "groups" is an array (json_reports.h).
  bool is_analysis_report() const { return has_groups_array_; }

  // The "groups" rows keyed by their "group" label ("(unknown)" when it is not a string; an
  // element that is not an object reads as "(unknown)" with zeros and no metric value); a later
  // row with the same label replaces an earlier one. The metric's member in each row is read into
  // `metric_value` (its value counts when it is a number), found by these rules in turn:
  //   1. a metric that "value_keys" maps (exactly) is read from the member it names, and only
  //      from that one: its own name may be a fixed key holding something else ("count");
  //   2. the row's member of exactly the metric's name;
  //   3. otherwise the first in byte order of the row's names that equal the metric ignoring ASCII
  //      letter case, a name that "value_keys" maps standing for its member. When the report
  //      names the metric itself (in "metrics" or "value_keys"), another metric it names is no
  //      such match: a report of both Count and count tells them apart by case, and a row
  //      without Count has no Count value, not count's. Nor is a fixed key, for a metric among
  //      the report's "base_metrics" (ASCII case ignored): a row without Count has no Count
  //      value, not its record count.
  // Reports written before "value_keys" existed, or by hand, read by rules 2 and 3. A row without
  // any such member holds `inputs::left_out_metric_value` of the report's "metric_aggregation"
  // and whether its "base_metrics" name the metric (ASCII case ignored), as NaN when none.
  ReportGroups groups(std::string_view metric) const;
  // Whether the first "groups" element is an object with a member that `groups` would read for
  // `metric` (whatever its value).
  bool first_group_has_key(std::string_view metric) const;
  // Whether "base_metrics" names the metric (inputs::names_base_metric: ASCII letter case aside).
  bool names_base_metric(std::string_view metric) const;
  // The records without a value of the metric: its member of "records_without_value" (by its
  // exact name) when a non-negative integer, else 0. The analysis writes the member only where
  // there is such a record, and reports written before it wrote any read the same way.
  uint64_t records_without_value(std::string_view metric) const;

 private:
  friend class ReportCollector;

  // A member of a group row: its key (an index into keys_) and its value as a number, NaN when
  // it is none.
  struct Member {
    uint32_t key;
    double value;
  };
  // The three keys every row reads are keys_[0, 3) ("group", "count", "count_share_pct"); their
  // members are held in the row itself, the others in members_.
  static constexpr uint32_t kFixedKeys = 3;
  struct Row {
    std::string label;
    uint64_t count = 0;
    double fixed[kFixedKeys] = {0, 0, 0};  // the value of each fixed member, as for Member
    uint8_t fixed_present = 0;             // bit k: the row has the k-th fixed member
    uint32_t member_count = 0;             // members_[first_member, first_member + member_count)
    size_t first_member = 0;
    bool object = false;  // the element is an object (anything else holds no value at all)
  };

  // For each key of keys_, its precedence as the member read for `metric` (the rules of
  // `groups`): 0 for the exact member, 1, 2, ... for the matches ignoring ASCII case in byte order
  // of their names; -1 for keys never read for it.
  std::vector<int> key_ranks(std::string_view metric) const;
  // The value of the member of `row` with the best rank (the last one of that key), or nothing.
  std::optional<double> metric_member(const Row& row, const std::vector<int>& ranks) const;

  ReportSummary summary_;
  std::optional<std::string> primary_metric_;
  std::optional<std::string> grouping_;
  std::vector<std::string> group_by_names_;
  std::vector<std::string> metric_names_;
  std::vector<std::string> base_metric_names_;  // the string elements of "base_metrics"
  std::optional<std::string> aggregation_;      // "metric_aggregation" when a string
  bool has_groups_array_ = false;
  // On huge pages: a report of millions of rows is read in the time its text takes to scan, not in
  // the time of a page fault per 4 KiB of rows.
  base::LargeVector<Row> rows_;
  base::LargeVector<Member> members_;
  std::vector<std::string> keys_;                               // every member key of the rows, each once
  std::map<std::string, std::string, std::less<>> value_keys_;  // "value_keys": metric -> member
  // "records_without_value": metric -> records
  std::map<std::string, uint64_t, std::less<>> records_without_value_;
};

// The new report's "primary_metric" when it is a string, else the base report's, else the
// literal "primary_metric".
std::string comparison_primary_metric(const ReportContents& base_report, const ReportContents& new_report);

// How a file that is not UTF-8 text is described: analyze-compare says "stream did not contain
// valid UTF-8", the investigation "invalid UTF-8 at byte offset {}".
enum class Utf8Wording { Plain, WithOffset };

// One report file, read through.
struct ReportFile {
  std::filesystem::path path;
  std::string role;  // "base" or "new", as the messages name the file
  ReportContents contents;
  std::optional<std::string> parse_error;  // the JSON reader's message, when the text is not JSON
  bool began_as_object = false;            // the text began as a JSON object, "{"

  void check_parsed() const;
  void check_analysis_report() const;
};

ReportFile read_report_file(const std::filesystem::path& path, std::string_view role, Utf8Wording wording);

// The base and the new report of a comparison, read side by side (`read_report_file` on two
// threads, one when TALLOWMERE_THREADS is 1; a value of it that is not a thread count is ignored,
// as the comparison never took one). The failures are those of reading the base file and then
// the new one: the base file's is thrown first.
std::pair<ReportFile, ReportFile> read_report_files(const std::filesystem::path& base_path,
                                                    const std::filesystem::path& new_path,
                                                    Utf8Wording wording);

// read_report_file, check_parsed, check_analysis_report.
ReportContents read_analysis_report(const std::filesystem::path& path, std::string_view role,
                                    Utf8Wording wording);

ReportContents report_contents_of(std::string_view text);

}  // namespace tallowmere::analysis
