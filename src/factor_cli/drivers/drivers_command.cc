#include "factor_cli/drivers/drivers_command.h"

#include <filesystem>
#include <optional>
#include <set>
#include <vector>

#include "base/csv.h"
#include "base/dates.h"
#include "base/error.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/output.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "factor_cli/drivers/drivers_report.h"
#include "factor_cli/drivers/identity.h"
#include "factor_cli/drivers/residual_signals.h"
#include "factor_cli/inputs/columns.h"
#include "factor_cli/inputs/csv_frame.h"
#include "factor_cli/inputs/periods.h"
#include "factor_cli/outputs/report_files.h"
#include "factor_cli/outputs/report_paths.h"
#include "factor_cli/outputs/same_file_guard.h"

namespace tallowmere::drivers {

namespace {

struct WindowSplit {
  std::vector<size_t> base;  // indexes of the rows of the previous window, in file order
  std::vector<size_t> new_;  // indexes of the rows of the current window, in file order
  inputs::PeriodSelection selection;
};

bool same_header(const base::CsvRecord& record, const Header& header) {
  if (record.size() != header.size()) return false;
  for (size_t i = 0; i < header.size(); ++i) {
    if (record[i] != header[i]) return false;
  }
  return true;
}

// The one-file form: resolves --date-column and the period windows, then sends each dated row
// to the previous window (base) or else to the current one (new); rows in neither window, and
// rows without a readable date, are dropped. A date in both windows goes to the base rows. A date
// column none of whose non-empty cells reads as a date is refused (`DateColumnCheck`).
WindowSplit split_frame_by_windows(const options::AnalyzeDriversArgs& args, const inputs::CsvFrame& frame,
                                   base::Date today) {
  if (!args.date_column) throw base::Error("--date-column is required when --input-new is not provided");
  const Header& header = frame.headers();
  std::string date_column = inputs::resolve_column(header, *args.date_column);
  size_t position = header_position(header, date_column);
  WindowSplit split;
  split.selection = inputs::resolve_period_windows(args, date_column, today);
  const inputs::PeriodWindows& w = split.selection.windows;
  inputs::DateColumnCheck dates(date_column);
  for (size_t i = 0; i < frame.row_count(); ++i) {
    std::optional<base::Date> date = dates.read(frame.cell(i, position));
    if (!date) continue;
    const uint8_t window = inputs::windows_of(*date, w, inputs::WindowOverlap::PreviousWins);
    if (window == inputs::kInPrevious) {
      split.base.push_back(i);
    } else if (window == inputs::kInCurrent) {
      split.new_.push_back(i);
    }
  }
  dates.require_dates();
  return split;
}

// The second snapshot, whole: its header must match the base file's exactly before any of its
// records is read.
inputs::CsvFrame read_new_snapshot(const std::string& path, const Header& header) {
  base::CsvReader new_reader =
      base::naming_csv_errors("new input", path, [&] { return base::CsvReader(path); });
  if (!base::naming_csv_errors("new input", path, [&] { return same_header(new_reader.header(), header); })) {
    throw base::Error("input and input-new must have identical headers");
  }
  inputs::CsvFrame new_frame(header);
  base::naming_csv_errors("new input", path,
                          [&] { inputs::read_remaining_rows(new_reader, new_frame, path); });
  return new_frame;
}

// The identity's residual and, when it is large, the signals that may explain it. Drops the
// parsed numbers of `rows` once it has read them.
ResidualSummary identity_residual(DriverRows& rows, size_t metric, const IdentityCandidate& identity,
                                  const ChangeSplit& split) {
  ResidualSummary residual{split.residual_pct, split.residual_amount, {}};
  if (residual_search_triggered(split.residual_amount, split.residual_pct)) {
    ResidualPairs pairs;
    pairs.reserve(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      if (auto r = row_identity_residual(rows, i, metric, identity)) pairs.push_back({i, *r});
    }
    rows.drop_numbers();
    residual.signals =
        find_residual_signals(rows, pairs, {metric, identity.left_index, identity.right_index});
  }
  return residual;
}

}  // namespace

void run_analyze_drivers(options::AnalyzeDriversArgs args) {
  const std::filesystem::path out =
      args.out ? std::filesystem::path(*args.out) : outputs::drivers_artifact_path(args);
  const outputs::ReportFiles files = outputs::report_files(out, outputs::report_form(args.output_format));
  std::vector<outputs::NamedFile> read = {{"--input", args.input}};
  outputs::add_named_file(read, "--input-new", args.input_new);
  outputs::refuse_unsafe_outputs(outputs::named_out_files(files, args.out), read);

  // The base file (or the only file), whole.
  inputs::CsvFrame base_frame =
      base::naming_csv_errors("input", args.input, [&] { return inputs::read_whole_csv_frame(args.input); });
  const Header& header = base_frame.headers();

  inputs::CsvFrame new_frame;
  FrameRows base_rows;
  FrameRows new_rows;
  std::string window_label;
  if (args.input_new) {
    // Two snapshots.
    new_frame = read_new_snapshot(*args.input_new, header);
    base_rows = FrameRows::all(base_frame);
    new_rows = FrameRows::all(new_frame);
    window_label = base::fmt("base={} new={}", args.input, *args.input_new);
  } else {
    // One file split into the previous (base) and the current (new) window.
    WindowSplit split = split_frame_by_windows(args, base_frame, base::today_utc());
    base_rows = FrameRows::only(base_frame, std::move(split.base));
    new_rows = FrameRows::only(base_frame, std::move(split.new_));
    const inputs::PeriodWindows& w = split.selection.windows;
    window_label = base::fmt("{}..{} vs {}..{}", w.current_start.to_string(), w.current_end.to_string(),
                             w.previous_start.to_string(), w.previous_end.to_string());
  }
  if (base_rows.size() == 0 || new_rows.size() == 0)
    throw base::Error("analyze-drivers needs non-empty base and new frames");

  size_t metric = header_position(header, inputs::resolve_column(header, args.metric));
  DriverRows rows(header, std::move(base_rows), std::move(new_rows));

  std::vector<IdentityCandidate> candidates = search_identity_candidates(rows, metric);
  sort_identity_candidates(candidates);
  std::optional<IdentityCandidate> identity = first_acceptable_identity(candidates);
  if (!identity) throw base::Error(base::fmt("no stable 2-term identity found for '{}'", header[metric]));

  ChangeSplit split = split_identity_change(rows, metric, *identity);

  const ResidualSummary residual = identity_residual(rows, metric, *identity, split);

  // The summary goes out before any file is written, so a failed write still leaves it shown.
  for (const std::string& line : drivers_summary_lines(*identity, split, residual, window_label)) {
    base::print_line(base::escape_control(line));
  }

  const outputs::ReportLines lines{
      .markdown = "Analyze drivers (markdown) written to ",
      .json = "Analyze drivers (json) written to ",
      .both_heading = {"", "Artifacts written"},
      .both_markdown = "- ",
      .both_json = "- ",
  };
  outputs::write_report(files,
                        {[&](base::TextSink& md) {
                           write_drivers_markdown(md, args, *identity, residual, window_label, split, out);
                         },
                         [&](base::TextSink& json) {
                           write_drivers_json(json, args, *identity, residual, window_label, split);
                         }},
                        lines);
}

}  // namespace tallowmere::drivers
