/*
 * Turns the investigate command's input flags into a pair of CSV paths with display labels.
 * resolve_investigate_inputs accepts either two files (--base and --new, which are passed through
 * as both paths and labels) or a Postgres connection plus a query. In the query case
 * split_query_export exports the result to a CSV, finds its date column, resolves the previous and
 * current period windows, and copies each record into one of two newly created temporary CSVs by
 * window. Each created file and each read step wraps its failure with the path involved.
 */
#include "factor_cli/inputs/investigate_inputs.h"

#include <optional>
#include <string_view>
#include <vector>

#include "base/csv.h"
#include "base/error.h"
#include "base/fmt.h"
#include "base/tempfile.h"
#include "factor_cli/inputs/analyze_input.h"
#include "factor_cli/inputs/columns.h"
#include "factor_cli/inputs/csv_frame.h"
#include "factor_cli/inputs/periods.h"
#include "factor_cli/inputs/postgres_export.h"

namespace tallowmere::inputs {

namespace {

namespace fs = std::filesystem;
using base::Error;
using base::fmt;

// Only this many leading rows are read to resolve or detect the date column; the split itself
// reads every row.
constexpr size_t kSampleRows = 2000;

constexpr const char* kInputMode =
    "choose one input mode: (--base and --new) OR (--postgres-url + --query/--query-file)";
constexpr const char* kMissingInput =
    "missing input: provide --base/--new OR --postgres-url (or DATABASE_URL) + --query/--query-file";

// One window file: records are formatted by the CSV writer's rules into a buffer and written
// through an exclusively created file.
class WindowFile {
 public:
  explicit WindowFile(const fs::path& path) {
    try {
      // Held in an optional so that creation can happen inside the try and its error can be
      // reworded with the path.
      file_.emplace(base::ExclusiveFile::create(path));
    } catch (const Error& e) {
      throw Error(fmt("failed to create '{}': {}", path.string(), e.message()));
    }
  }
  void write(std::span<const std::string_view> fields) {
    line_.clear();
    // line_ is reused for each record and cleared first, so its buffer is kept while each write
    // sends exactly one formatted record.
    base::append_csv_record(line_, fields);
    file_->write(line_);
  }
  void close() { file_->close(); }

 private:
  std::optional<base::ExclusiveFile> file_;
  std::string line_;
};

// The date column of the export: --date-column resolved on the head of the export, or the column
// detected there.
std::string export_date_column(const fs::path& exported, const options::InvestigateArgs& args) {
  CsvFrame sample = read_csv_frame(exported, kSampleRows);
  // An explicit --date-column always wins over detection and is resolved against the sample's
  // headers.
  if (args.date_column) return resolve_column(sample.headers(), *args.date_column, "date column");
  std::optional<std::string> detected = detect_date_column(sample);
  if (!detected)
    throw Error("failed to auto-detect date column from postgres query output; pass --date-column");
  return *detected;
}

// The position of the date column in the export's header.
size_t export_date_index(const std::vector<std::string>& header, const std::string& date_column) {
  std::optional<size_t> date_index;
  try {
    // Resolution errors are swallowed so that an exact header match below still gets a chance; the
    // final error names the column as given.
    date_index = find_header(header, resolve_column(header, date_column, "date column"));
  } catch (const Error&) {
  }
  if (!date_index) date_index = find_header(header, date_column);
  if (!date_index) throw Error(fmt("date column '{}' not found in query output", date_column));
  return *date_index;
}

struct WindowCounts {
  uint64_t previous = 0;
  uint64_t current = 0;
};

// Copies the header and then each record of the export to the file of its window (the previous
// one wins an overlap); records of neither window and records without a date are left out. A
// record that cannot be read names the export ("failed to read rows from '{}': {}"); errors of
// the files end the split with their own text.
WindowCounts split_records(base::CsvReader& reader, const fs::path& exported,
                           const std::vector<std::string>& header, size_t date_index, const PeriodWindows& w,
                           WindowFile& base_file, WindowFile& new_file) {
  WindowCounts counts;
  // The views point into `header`, which outlives both writes.
  std::vector<std::string_view> header_fields(header.begin(), header.end());
  base_file.write(header_fields);
  // Both files get the header first, so each one is a complete CSV whatever its window receives.
  new_file.write(header_fields);
  DateColumnCheck dates(header[date_index]);
  while (const base::CsvRecord* record = next_row(reader, exported)) {
    // A record shorter than the header gives an empty date field, and a record whose date cannot
    // be read is skipped.
    std::optional<base::Date> d = dates.read(record->get_or_empty(date_index));
    if (!d) continue;
    // Any value other than the two window constants means the record is in neither window and is
    // dropped.
    const uint8_t window = windows_of(*d, w, WindowOverlap::PreviousWins);
    if (window == kInPrevious) {
      base_file.write(record->fields());
      ++counts.previous;
    } else if (window == kInCurrent) {
      new_file.write(record->fields());
      ++counts.current;
    }
  }
  base_file.close();
  new_file.close();
  // Runs after both files are closed, once every record has been seen.
  dates.require_dates();
  return counts;
}

InvestigateInputs split_query_export(const options::InvestigateArgs& args, const std::string& connection,
                                     const std::string& query, base::Date today) {
  // The export comes first because the date column and the period windows are both worked out from
  // its contents.
  const fs::path exported =
      export_postgres_query(connection, query, args.postgres_ssl_mode, args.postgres_ca_file);

  const std::string date_column = export_date_column(exported, args);
  const PeriodWindows w = resolve_period_windows(args, date_column, today).windows;

  const std::string path_text = exported.string();
  // Opened through an optional so that a failure to open and a failure to read headers get
  // different messages.
  std::optional<base::CsvReader> reader;
  try {
    reader.emplace(exported);
  } catch (const Error& e) {
    throw Error(fmt("failed to read csv '{}': {}", path_text, e.message()));
  }
  std::vector<std::string> header;
  try {
    header = reader->header().to_strings();
  } catch (const Error& e) {
    throw Error(fmt("failed to read headers from '{}': {}", path_text, e.message()));
  }
  // The index is found in the full header, which may differ from the sample's headers only through
  // resolution.
  const size_t date_index = export_date_index(header, date_column);

  // One timestamp names both files, and the prefixes keep the two names apart.
  const uint64_t stamp = base::unix_millis_now();
  const fs::path base_path = base::stamped_temp_path("tallowmere_investigate_base_", stamp, ".csv");
  const fs::path new_path = base::stamped_temp_path("tallowmere_investigate_new_", stamp, ".csv");
  WindowFile base_file(base_path);
  WindowFile new_file(new_path);

  const WindowCounts counts = split_records(*reader, exported, header, date_index, w, base_file, new_file);
  // Both windows must have at least one row, e.g. previous=0, current=12 is refused with both
  // counts in the message.
  if (counts.previous == 0 || counts.current == 0) {
    throw Error(fmt("period windows contain no comparable rows from postgres query (previous={}, current={})",
                    counts.previous, counts.current));
  }
  InvestigateInputs out;
  out.base = base_path;
  out.new_ = new_path;
  // Labels name the date column and each window's start and end dates.
  out.base_label = fmt("postgres query ({}) previous window {}..{}", date_column,
                       w.previous_start.to_string(), w.previous_end.to_string());
  out.new_label = fmt("postgres query ({}) current window {}..{}", date_column, w.current_start.to_string(),
                      w.current_end.to_string());
  return out;
}

}  // namespace

InvestigateInputs resolve_investigate_inputs(const options::InvestigateArgs& args, base::Date today) {
  // Either file flag alone selects file mode; the missing partner is reported below.
  const bool files = args.base || args.new_;
  if (!args.query && !args.query_file) {
    // With no query, naming both files and a Postgres URL is still a conflict.
    if (files && args.postgres_url) throw Error(kInputMode);
    if (files) {
      if (!args.base) throw Error("--base is required when using file input mode");
      if (!args.new_) throw Error("--new is required when using file input mode");
      // In file mode the labels are the paths exactly as given.
      return InvestigateInputs{*args.base, *args.new_, *args.base, *args.new_};
    }
    // A connection with no query gets its own message instead of the generic missing-input one.
    if (postgres_connection_string(args.postgres_url)) {
      throw Error("postgres investigate requires one of --query or --query-file");
    }
    throw Error(kMissingInput);
  }
  // With a query given, any file flag conflicts with it.
  if (files) throw Error(kInputMode);
  std::optional<std::string> connection = postgres_connection_string(args.postgres_url);
  if (!connection) throw Error(kMissingInput);
  if (args.query && args.query_file) throw Error("use only one of --query or --query-file");
  // --query-file is read here; --query is used as given.
  const std::string query = args.query_file ? read_query_file(*args.query_file) : *args.query;
  return split_query_export(args, *connection, query, today);
}

}  // namespace tallowmere::inputs
