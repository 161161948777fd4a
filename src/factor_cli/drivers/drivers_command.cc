#include "factor_cli/drivers/drivers_command.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/csv.h"
#include "base/dates.h"
#include "base/error.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/output.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "factor_cli/drivers/column_sample.h"
#include "factor_cli/drivers/driver_table.h"
#include "factor_cli/drivers/drivers_report.h"
#include "factor_cli/drivers/identity.h"
#include "factor_cli/drivers/left_out_rows.h"
#include "factor_cli/drivers/residual_signals.h"
#include "factor_cli/drivers/split_percent.h"
#include "factor_cli/inputs/columns.h"
#include "factor_cli/inputs/periods.h"
#include "factor_cli/inputs/rereadable_input.h"
#include "factor_cli/outputs/report_files.h"
#include "factor_cli/outputs/report_paths.h"
#include "factor_cli/outputs/same_file_guard.h"

namespace tallowmere::drivers {

namespace {

// How the new file's header differs from the base file's, byte for byte, or nothing when it does
// not: the first column that differs with its name in each file (or that one file lacks it), and
// how many columns differ, position by position. A header that only shifts (a column added in
// front) differs from there on, and the count says so.
std::optional<std::string> header_difference(const base::CsvRecord& record, const Header& header) {
  const size_t columns = std::max(record.size(), header.size());
  std::optional<size_t> first;
  size_t differing = 0;
  for (size_t i = 0; i < columns; ++i) {
    if (i < record.size() && i < header.size() && record[i] == header[i]) continue;
    if (!first) first = i;
    ++differing;
  }
  if (!first) return std::nullopt;
  auto name_in = [&](std::string_view option, auto& names) {
    return *first < names.size() ? base::fmt("'{}' in {}", names[*first], option)
                                 : base::fmt("missing from {}", option);
  };
  std::string text =
      base::fmt("column {} is {} and {} ({} of {} columns {}", *first + 1, name_in("--input", header),
                name_in("--input-new", record), differing, columns, differing == 1 ? "differs" : "differ");
  if (record.size() != header.size()) {
    text += base::fmt("; --input has {} columns, --input-new {}", header.size(), record.size());
  }
  return text + ")";
}

// Whether a column of the head holds at least 20 numbers among its first 5000 records.
bool holds_numbers(const inputs::CsvFrame& head, size_t column) {
  size_t numbers = 0;
  for (size_t r = 0; r < std::min(head.row_count(), kSampleRows); ++r) {
    const std::string_view cell = inputs::trim_cell(head.cell(r, column));
    if (!cell.empty() && inputs::parse_number_cell(cell)) ++numbers;
  }
  return numbers >= kMinSampleValues;
}

// The columns of the first reading and those left for a second. The identity may pair any two
// columns that hold numbers, and the residual search may read any other column. When the files
// can be read again (`two_readings`), the first reading keeps the metric and the columns that hold
// at least 20 numbers among the first 5000 records (the candidate terms, identity.h) and leaves
// the others to a second reading (`later`): the run makes it only for the residual search, or
// should one of them hold that many numbers among the first 5000 combined rows after all. Where
// the head is not those rows (one file, or a base file of fewer records), the columns left for
// later are watched for that (driver_table.h). Without a second reading every column is read at
// once. A column named like a date or a time, which the search passes over, is planned for its
// numbers only, and not at all
//   - when it is the one-file form's date column (`date`): every row of either window has a date
//     there, which is no number, so it is never a term of the identity;
//   - or, with two files, when it holds fewer than 20 numbers among the first 5000 records of the
//     base file: those records are the rows that make a column a candidate term.
// Without a metric (an unknown metric, reported once the files are read) no column is read.
struct ColumnPlan {
  TablePlan first;
  std::vector<std::pair<size_t, KeptColumn>> later;  // header position and form
};

ColumnPlan plan_columns(const inputs::CsvFrame& head, std::optional<size_t> metric_column, bool two_files,
                        std::optional<size_t> date, bool two_readings) {
  ColumnPlan plan;
  const Header& header = head.headers();
  plan.first.columns.resize(header.size());
  if (!metric_column) return plan;
  const bool full_head = head.row_count() >= kSampleRows;
  for (size_t c = 0; c < header.size(); ++c) {
    const bool numbers_only = inputs::names_a_date_or_time(header[c]);
    const bool term = c == metric_column || holds_numbers(head, c);
    if (numbers_only && !term && (c == date || (two_files && full_head))) continue;
    const KeptColumn kept = plan_column(head, c, !numbers_only);
    if (term || !two_readings) {
      plan.first.columns[c] = kept;
    } else {
      plan.later.emplace_back(c, kept);
      if (!two_files || !full_head) plan.first.watched.push_back(c);
    }
  }
  return plan;
}

// A file of the run as the second reading opens it again: how it is named in errors, how many
// records the first reading took from it, and the digest of the bytes it read.
struct FileRead {
  std::string role;
  std::filesystem::path path;
  size_t records = 0;
  std::optional<base::ByteDigest> digest;
};

// The columns the first reading left, read when the run first needs them.
struct LaterColumns {
  std::vector<std::pair<size_t, KeptColumn>> columns;
  std::vector<size_t> watched;
  std::vector<FileRead> files;
  bool read = false;
};

// A file that is not what the first reading read: its figures would mix two versions of it.
[[noreturn]] void file_changed(const FileRead& file) {
  throw base::Error(changed_while_read(file.role, file.path));
}

// Reads the files again for the columns left for later, once. The second reading of a file must
// consume the bytes the first consumed: its digest proves it (a file rewritten in place with its
// size and time kept is caught, while one only touched, or replaced by an identical copy, reads
// on). A file changed since (other bytes, other records, a header or a record that no longer
// reads, which the first reading read whole) ends the run.
void read_later_columns(DriverTable& table, LaterColumns& later, const ReadSettings& reading) {
  if (later.read || later.columns.empty()) return;
  later.read = true;
  table.keep_later(later.columns);
  for (const FileRead& file : later.files) {
    const std::filesystem::path& path = file.path;
    const bool same = reading_csv(file.role, path, [&] {
      try {
        base::CsvReader reader(path, {.digest = true});
        return !header_difference(reader.header(), table.header()) &&
               table.read_again(std::move(reader), file.records, reading, file.digest);
      } catch (const base::CsvError&) {
        return false;
      }
    });
    if (!same) file_changed(file);
  }
}

// Whether a column left for later holds 20 numbers among the first 5000 combined rows after all,
// which makes it a candidate term: the table noted its numbers among those rows.
bool watched_term(const DriverRows& rows, size_t column) {
  const std::span<const uint32_t> numbers = rows.table().sampled_numbers(column);
  const size_t limit = std::min(kSampleRows, rows.size());
  size_t count = 0;
  for (size_t i = 0; i < limit; ++i) {
    if (std::binary_search(numbers.begin(), numbers.end(), static_cast<uint32_t>(rows.table_row(i)))) ++count;
  }
  return count >= kMinSampleValues;
}

// The one-file form's date column and windows, or the error that ends the run when the split
// comes (once every record has been read, so that a malformed record is reported first).
struct WindowChoice {
  size_t date = 0;
  inputs::PeriodSelection selection;
  std::exception_ptr error;
};

WindowChoice choose_windows(const options::AnalyzeDriversArgs& args, const Header& header, base::Date today) {
  WindowChoice choice;
  try {
    if (!args.date_column) throw base::Error("--date-column is required when --input-new is not provided");
    std::string date_column = inputs::resolve_column(header, *args.date_column, "date column");
    choice.date = header_position(header, date_column);
    choice.selection = inputs::resolve_period_windows(args, date_column, today);
  } catch (const base::Error&) {
    choice.error = std::current_exception();
  }
  return choice;
}

// The one-file form: each dated row goes to the previous window (base) or else to the current
// one (new), rows in neither window and rows without a readable date are dropped; a date in both
// windows goes to the base rows. A date column none of whose non-empty cells reads as a date is
// refused (`DateColumnCheck`).
std::pair<RowSet, RowSet> split_by_windows(const DriverTable& table, const WindowChoice& choice) {
  if (choice.error) std::rethrow_exception(choice.error);
  table.date_check().require_dates();
  std::vector<uint32_t> base;
  std::vector<uint32_t> new_;
  for (size_t i = 0; i < table.rows(); ++i) {
    const uint8_t window = table.mask(i);
    if (window == inputs::kInPrevious) {
      base.push_back(static_cast<uint32_t>(i));
    } else if (window == inputs::kInCurrent) {
      new_.push_back(static_cast<uint32_t>(i));
    }
  }
  return {RowSet::list(std::move(base)), RowSet::list(std::move(new_))};
}

// How the second snapshot is read: as the base file was, its head of `head_records` records on
// the calling thread (none when the table keeps no column), then the rest on every core (sized
// by the head's record length, else the base file's), with a digest of its bytes or not.
struct NewFileReading {
  double bytes_per_record = 0.0;
  size_t head_records = 0;
  bool digest = false;
};

// The second snapshot, appended to the table: its header must match the base file's exactly
// before any of its records is read. The digest of its bytes, when one is asked for.
std::optional<base::ByteDigest> append_new_snapshot(DriverTable& table, const std::string& path,
                                                    const NewFileReading& how, const ReadSettings& reading) {
  base::CsvReader new_reader =
      reading_csv("new input", path, [&] { return base::CsvReader(path, {.digest = how.digest}); });
  if (std::optional<std::string> difference = reading_csv(
          "new input", path, [&] { return header_difference(new_reader.header(), table.header()); })) {
    throw base::Error("input and input-new must have identical headers: " + *difference +
                      "; give both files the same header row");
  }
  // Its head first, on this thread, as the base file's: a file of a few long records (a wide
  // file) is then read whole in one piece, not in chunks of a record each, each of which holds
  // every column of the table.
  return reading_csv("new input", path, [&] {
    const Head head = read_head(new_reader, how.head_records);
    table.append(head.frame);
    return table.append_rest(std::move(new_reader), path,
                             head.bytes_per_record > 0 ? head.bytes_per_record : how.bytes_per_record,
                             reading);
  });
}

// The base and the new rows, with the label of what is compared: with two snapshots the new
// file's rows, appended to the table after the base file's (and the digest of its bytes, when one
// is asked for); with one file its rows split by the windows. Either side empty ends the run.
struct Sides {
  std::pair<RowSet, RowSet> rows;
  std::string label;
  std::optional<base::ByteDigest> new_digest;
};

Sides split_sides(DriverTable& table, const options::AnalyzeDriversArgs& args, const WindowChoice& windows,
                  const NewFileReading& new_file, const ReadSettings& reading) {
  Sides sides;
  if (args.input_new) {
    // Two snapshots: the new file's rows follow the base file's in the table.
    const size_t base_count = table.rows();
    sides.new_digest = append_new_snapshot(table, *args.input_new, new_file, reading);
    sides.rows = {RowSet::range(0, base_count), RowSet::range(base_count, table.rows())};
    sides.label = base::fmt("base={} new={}", args.input, *args.input_new);
  } else {
    // One file split into the previous (base) and the current (new) window.
    sides.rows = split_by_windows(table, windows);
    const inputs::PeriodWindows& w = windows.selection.windows;
    sides.label = base::fmt("{}..{} vs {}..{}", w.current_start.to_string(), w.current_end.to_string(),
                            w.previous_start.to_string(), w.previous_end.to_string());
  }
  const size_t base_rows = sides.rows.first.size();
  const size_t new_rows = sides.rows.second.size();
  if (base_rows == 0 || new_rows == 0) {
    if (args.input_new) throw base::Error("analyze-drivers needs non-empty base and new frames");
    // One file: the base is the previous window, the new frame the current one.
    throw base::Error(
        base::fmt("analyze-drivers needs non-empty base and new frames: {}",
                  inputs::windows_and_dates(windows.selection, new_rows, base_rows, table.date_span())));
  }
  return sides;
}

// For a run whose sides hold too few records for any identity: how many each holds, and what gives
// them more. A window is widened by a longer grain where there is one, else by typing its dates;
// the records' dates say how far they can reach.
std::string sides_holding_too_few(const options::AnalyzeDriversArgs& args, const WindowChoice& windows,
                                  const DriverTable& table, const DriverRows& rows) {
  const size_t base_rows = rows.base_count();
  const size_t new_rows = rows.size() - base_rows;
  if (args.input_new) {
    return base::fmt(
        "the base file '{}' holds {} and the new file '{}' holds {}; compare files that hold at "
        "least {} records together",
        args.input, base_rows, *args.input_new, new_rows, kMinIdentityRecords);
  }
  const inputs::PeriodSelection& selection = windows.selection;
  const inputs::PeriodWindows& w = selection.windows;
  std::string out = base::fmt(
      "the current window {}..{} holds {} and the previous window {}..{} holds {}; widen the windows: ",
      w.current_start.to_string(), w.current_end.to_string(), new_rows, w.previous_start.to_string(),
      w.previous_end.to_string(), base_rows);
  if (selection.time_grain && selection.period && *selection.time_grain != options::TimeGrain::Year) {
    out += base::fmt("choose a longer --time-grain than {}, or ", options::name(*selection.time_grain));
  }
  out +=
      "give --current-start, --current-end, --previous-start and --previous-end dates that take in more "
      "records";
  const inputs::DateSpan& dates = table.date_span();
  if (dates.first && dates.last) {
    out += base::fmt(" (their dates in column '{}' run from {} to {})", selection.date_column,
                     dates.first->to_string(), dates.last->to_string());
  }
  return out;
}

// With two files the period options do nothing: the files are the base and the new rows. A
// warning names those given, rather than leaving them unread in silence (a --date-column that
// names no column is refused with one file).
void warn_of_unused_period_options(const options::AnalyzeDriversArgs& args) {
  if (!args.input_new) return;
  std::vector<std::string> given;
  const auto note = [&](bool is_given, const char* name) {
    if (is_given) given.emplace_back(name);
  };
  note(args.date_column.has_value(), "--date-column");
  note(args.time_grain.has_value(), "--time-grain");
  note(args.period.has_value(), "--period");
  note(args.anchor_date.has_value(), "--anchor-date");
  note(args.current_start.has_value(), "--current-start");
  note(args.current_end.has_value(), "--current-end");
  note(args.previous_start.has_value(), "--previous-start");
  note(args.previous_end.has_value(), "--previous-end");
  if (given.empty()) return;
  base::print_warning(base::fmt(
      "{}: period options do nothing with --input-new (the two files are the base and the new rows); "
      "leave them out, or leave out --input-new to compare two date windows of one file",
      base::join(given, ", ")));
}

// Whether the identity's residual is large enough for the signals that may explain it.
bool residual_search_due(const ChangeSplit& split) {
  return residual_search_triggered_on_base(split.residual_amount, split.residual_pct, split.metric_base);
}

// The base file (or the only file), whole: its head on this thread, then the rest on every core.
// The form of each column is chosen from the head. A metric the header lacks is reported in its
// turn, once the files are read and split (so that a malformed record or an empty window is
// reported first, as they come first); the run then keeps no column and reads no head, however
// many columns the file has: only the records are checked, and the windows their dates fall in.
// With `two_readings` the reading keeps a digest of the file's bytes and may leave columns to a
// second one.
struct BaseReading {
  DriverTable table;
  WindowChoice windows;
  LaterColumns later;
  size_t head_records = 0;  // read first: none without a metric
  double bytes_per_record = 0.0;
  std::optional<base::ByteDigest> digest;
};

BaseReading read_base_file(const options::AnalyzeDriversArgs& args, bool two_readings,
                           const ReadSettings& reading) {
  base::CsvReader reader =
      reading_csv("input", args.input, [&] { return base::CsvReader(args.input, {.digest = two_readings}); });
  const std::optional<size_t> metric_column = reading_csv(
      "input", args.input, [&] { return inputs::find_column(reader.header().to_strings(), args.metric); });
  const size_t head_records = metric_column ? kHeadRecords : 0;
  const Head head = reading_csv("input", args.input, [&] { return read_head(reader, head_records); });
  WindowChoice windows;
  if (!args.input_new) windows = choose_windows(args, head.frame.headers(), base::today_utc());
  const bool by_windows = !args.input_new && !windows.error;
  ColumnPlan plan = plan_columns(head.frame, metric_column, args.input_new.has_value(),
                                 by_windows ? std::optional(windows.date) : std::nullopt, two_readings);
  if (by_windows)
    plan.first.dates =
        DateWindows{windows.date, windows.selection.windows, inputs::WindowOverlap::PreviousWins, true};
  LaterColumns later{std::move(plan.later), plan.first.watched, {}, false};
  DriverTable table(head.frame.headers(), std::move(plan.first));
  std::optional<base::ByteDigest> digest = reading_csv("input", args.input, [&] {
    table.append(head.frame);
    return table.append_rest(std::move(reader), args.input, head.bytes_per_record, reading);
  });
  return BaseReading{.table = std::move(table),
                     .windows = std::move(windows),
                     .later = std::move(later),
                     .head_records = head_records,
                     .bytes_per_record = head.bytes_per_record,
                     .digest = std::move(digest)};
}

// What the summary and the reports show.
struct DriversResult {
  const IdentityCandidate& identity;
  const ChangeSplit& split;
  const std::vector<LeftOutGroup>& left_out;
  const ResidualSummary& residual;
  const std::string& window_label;
};

// Writes the markdown and/or JSON report as --output-format asks, and the lines that say where.
void write_reports(const outputs::ReportFiles& files, const options::AnalyzeDriversArgs& args,
                   const std::filesystem::path& out, const DriversResult& r) {
  const outputs::ReportLines lines{
      .markdown = "Analyze drivers (markdown) written to ",
      .json = "Analyze drivers (json) written to ",
      .both_heading = {"", "Artifacts written"},
      .both_markdown = "- ",
      .both_json = "- ",
  };
  outputs::write_report(
      files,
      {[&](base::TextSink& md) {
         write_drivers_markdown(md, args, r.identity, r.residual, r.window_label, r.split, r.left_out, out);
       },
       [&](base::TextSink& json) {
         write_drivers_json(json, args, r.identity, r.residual, r.window_label, r.split, r.left_out);
       }},
      lines);
}

// The files read once and split into the base and the new rows: the table, the windows chosen
// (one file), the two sides and their label, and what a second reading of the files needs.
struct DriversInput {
  BaseReading first;
  Sides sides;
};

DriversInput read_drivers_input(const options::AnalyzeDriversArgs& args, const ReadSettings& reading) {
  // Regular files are read with a digest of their bytes, so that a second reading can prove
  // that it read the same; a stream is read once, every column at once.
  const auto reopens = [](const std::string& path) {
    return inputs::RereadableInput(path, false).reopens_the_file();
  };
  const bool two_readings = reopens(args.input) && (!args.input_new || reopens(*args.input_new));
  BaseReading first = read_base_file(args, two_readings, reading);
  const size_t base_records = first.table.records();
  Sides sides = split_sides(first.table, args, first.windows,
                            {first.bytes_per_record, first.head_records, two_readings}, reading);
  first.later.files.push_back({"input", args.input, base_records, std::move(first.digest)});
  if (args.input_new) {
    first.later.files.push_back(
        {"new input", *args.input_new, first.table.records() - base_records, std::move(sides.new_digest)});
  }
  return DriversInput{std::move(first), std::move(sides)};
}

// The identity of the metric in the rows read, the change it splits, the residual and the
// signals that may explain it (reading the columns left for later when they are needed), shown
// in the summary and written to the reports.
void analyze_drivers(DriversInput& input, const options::AnalyzeDriversArgs& args,
                     const ReadSettings& reading, const outputs::ReportFiles& files,
                     const std::filesystem::path& out) {
  DriverTable& table = input.first.table;
  LaterColumns& later = input.first.later;
  const Header& header = table.header();
  const std::string& window_label = input.sides.label;

  size_t metric = header_position(header, inputs::resolve_column(header, args.metric, "metric column"));
  const DriverRows rows(table, std::move(input.sides.rows.first), std::move(input.sides.rows.second));
  if (rows.size() < kMinIdentityRecords) {
    throw base::Error(too_few_records_message(header[metric],
                                              sides_holding_too_few(args, input.first.windows, table, rows)));
  }
  // A column left for later that turns out to be a candidate term is read before the search.
  if (std::any_of(later.watched.begin(), later.watched.end(),
                  [&](size_t c) { return watched_term(rows, c); })) {
    read_later_columns(table, later, reading);
  }

  std::vector<IdentityCandidate> candidates = search_identity_candidates(rows, metric);
  sort_identity_candidates(candidates);
  std::optional<IdentityCandidate> identity = first_acceptable_identity(candidates);
  if (!identity) throw base::Error(no_identity_message(rows, metric, candidates));

  ChangeSplit split = split_identity_change(rows, metric, *identity);
  const std::vector<LeftOutGroup> left_out = left_out_rows(rows, metric, *identity);

  // The identity's residual and, when it is large, the signals that may explain it: first the
  // rows left out of the split whose metric the residual holds whole, then what lines up with it
  // in any column.
  ResidualSummary residual{split.residual_pct, split.residual_amount, {}};
  if (residual_search_due(split)) {
    read_later_columns(table, later, reading);
    residual.signals =
        listed_signals(left_out_signals(left_out, header[metric], split.metric_base),
                       find_residual_signals(rows, IdentityResiduals(rows, metric, *identity),
                                             {metric, identity->left_index, identity->right_index}));
  }

  // The summary goes out before any file is written, so a failed write still leaves it shown.
  for (const std::string& line : drivers_summary_lines(*identity, split, left_out, residual, window_label)) {
    base::print_line(line);
  }

  write_reports(files, args, out, {*identity, split, left_out, residual, window_label});
}

}  // namespace

void run_analyze_drivers(options::AnalyzeDriversArgs args) {
  run_analyze_drivers_reading(std::move(args), {});
}

void run_analyze_drivers_reading(options::AnalyzeDriversArgs args, const ReadSettings& reading) {
  const std::filesystem::path out =
      args.out ? std::filesystem::path(*args.out) : outputs::drivers_artifact_path(args);
  const outputs::ReportFiles files = outputs::report_files(out, outputs::report_form(args.output_format));
  std::vector<outputs::NamedFile> read = {{"--input", args.input}};
  outputs::add_named_file(read, "--input-new", args.input_new);
  outputs::refuse_one_stream_twice(read);
  outputs::refuse_unsafe_outputs(outputs::named_out_files(files, args.out), read);
  warn_of_unused_period_options(args);

  DriversInput input = read_drivers_input(args, reading);
  analyze_drivers(input, args, reading, files, out);
}

}  // namespace tallowmere::drivers
