#include "factor_cli/drivers/analyze_investigate_command.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "base/check.h"
#include "base/csv.h"
#include "base/dates.h"
#include "base/error.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/numbers.h"
#include "base/sort.h"
#include "factor_cli/drivers/column_sample.h"
#include "factor_cli/drivers/driver_rows.h"
#include "factor_cli/drivers/driver_selection.h"
#include "factor_cli/drivers/driver_table.h"
#include "factor_cli/drivers/residual_signals.h"
#include "factor_cli/drivers/split_percent.h"
#include "factor_cli/inputs/columns.h"
#include "factor_cli/inputs/csv_frame.h"
#include "factor_cli/inputs/periods.h"
#include "factor_cli/outputs/report_files.h"
#include "factor_cli/outputs/same_file_guard.h"

namespace tallowmere::drivers {

namespace {

constexpr double kMinDistinctChange = 2.0;

const DriverWindowValue* value_of(const std::vector<DriverWindowValue>& values, std::string_view label) {
  for (const auto& v : values) {
    if (v.label == label) return &v;
  }
  return nullptr;
}

// Repeats go before the filter, so that a filter naming the dropped label of a repeated driver
// cannot bring back its other label: the run equals the run without the repeat.
std::vector<DriverSpec> finish_driver_specs(const options::AnalyzeInvestigateArgs& args,
                                            std::vector<DriverSpec> specs) {
  specs =
      filter_driver_specs(dedupe_driver_specs(std::move(specs)), args.driver_include, args.driver_exclude);
  if (specs.empty()) throw base::Error("no usable driver columns found; pass --drivers explicitly");
  return specs;
}

// The typed drivers.
std::vector<DriverSpec> choose_driver_specs(const options::AnalyzeInvestigateArgs& args,
                                            const Header& header) {
  std::vector<DriverSpec> specs;
  for (const std::string& token : args.drivers) specs.push_back(parse_driver_token(token, header));
  return finish_driver_specs(args, std::move(specs));
}

// The drivers of the preset, or of the automatic selection, over the rows; `usable` passes over
// candidates that cannot be drivers.
std::vector<DriverSpec> choose_driver_specs(const options::AnalyzeInvestigateArgs& args,
                                            const DriverRows& rows, size_t metric, size_t date,
                                            const UsableColumn& usable) {
  if (args.driver_preset) {
    return finish_driver_specs(
        args, preset_drivers(selection_options(args), *args.driver_preset, rows, metric, date, usable));
  }
  return finish_driver_specs(args, auto_select_drivers(selection_options(args), rows, metric, date, usable));
}

}  // namespace

void sort_contributions_by_magnitude(std::vector<DriverShare>& rows) {
  base::stable_sort_by_float_key(
      rows, [](const DriverShare& r) { return std::fabs(r.contrib_pct); }, base::SortOrder::Descending);
}

namespace {

// False exactly for a distinct-count driver whose distinct count moved by less than 2 between
// the windows (a NaN change passes); labels that name no driver as typed are always reportable.
bool is_reportable_driver(const DriverShare& row, const std::vector<DriverSpec>& specs,
                          const std::vector<DriverWindowValue>& values) {
  bool distinct_count = false;
  for (const auto& s : specs) {
    if (s.label == row.label) {
      distinct_count = s.function == DriverFunction::CountDistinct;
      break;
    }
  }
  if (!distinct_count) return true;
  const DriverWindowValue* v = value_of(values, row.label);
  if (v == nullptr) return true;
  // A distinct count that moved by one or not at all says nothing; NaN is not below 2.
  return !(std::fabs(v->change) < kMinDistinctChange);
}

// The reported form of a row: its delta is the regression amount of its label when there is one,
// else the label's window change, else 0.
DriverContribution lookup_driver_delta(const DriverShare& row, const DriverDecomposition& decomposition,
                                       const std::vector<DriverWindowValue>& values) {
  DriverContribution out{row.label, row.contrib_pct, 0.0};
  if (const RegressionContribution* c = decomposition.find(row.label)) {
    out.delta = c->amount;
  } else if (const DriverWindowValue* v = value_of(values, row.label)) {
    out.delta = v->change;
  }
  return out;
}

// What each shown driver's amount counts (lookup_driver_delta): a regression's amount is in the
// metric's units; the heuristic's is the driver's own change, in records, in distinct values or
// in the units of its column.
void set_delta_units(std::vector<DriverContribution>& drivers, const std::vector<DriverSpec>& specs,
                     const Header& header, const DriverDecomposition& decomposition) {
  for (DriverContribution& d : drivers) {
    if (decomposition.find(d.name) != nullptr) continue;
    auto spec =
        std::find_if(specs.begin(), specs.end(), [&](const DriverSpec& s) { return s.label == d.name; });
    if (spec == specs.end()) continue;
    switch (spec->function) {
      case DriverFunction::Count:
        d.unit = {DeltaUnit::Kind::Records, ""};
        break;
      case DriverFunction::CountDistinct:
        d.unit = {DeltaUnit::Kind::DistinctValues, ""};
        break;
      case DriverFunction::Sum:
      case DriverFunction::Avg:
        d.unit = {DeltaUnit::Kind::Column, spec->column ? header.at(*spec->column) : spec->label};
        break;
    }
  }
}

// The date column: --date-column resolved in the header, or the column detected in the rows.
std::string date_column_name(const options::AnalyzeInvestigateArgs& args, const inputs::CsvFrame& frame) {
  if (args.date_column) return inputs::resolve_column(frame.headers(), *args.date_column, "date column");
  if (std::optional<std::string> detected = inputs::detect_date_column(frame)) return *detected;
  throw base::Error(
      "date column is required for investigate mode; pass --date-column or provide a detectable date "
      "column");
}

// The regression's contributions when it ran, else the heuristic split of `change_pct`.
std::vector<DriverShare> driver_shares(const DriverDecomposition& decomposition,
                                       const std::vector<DriverWindowValue>& values, double change_pct) {
  if (decomposition.contributions.empty()) return heuristic_driver_shares(values, change_pct);
  std::vector<DriverShare> shares;
  for (const auto& c : decomposition.contributions) shares.push_back({c.label, c.contrib_pct});
  return shares;
}

}  // namespace

ReportedDrivers select_reported_drivers(std::vector<DriverShare> shares, const std::vector<DriverSpec>& specs,
                                        const std::vector<DriverWindowValue>& values,
                                        const DriverDecomposition& decomposition, size_t top_drivers,
                                        double change_pct) {
  sort_contributions_by_magnitude(shares);
  std::vector<DriverShare> reportable;
  std::vector<DriverShare> still;
  for (const auto& s : shares) {
    (is_reportable_driver(s, specs, values) ? reportable : still).push_back(s);
  }
  // When every row is a near-still distinct count, they all stay.
  if (reportable.empty()) reportable = std::exchange(still, {});

  ReportedDrivers out;
  for (size_t i = 0; i < reportable.size(); ++i) {
    if (i < top_drivers) {
      out.drivers.push_back(lookup_driver_delta(reportable[i], decomposition, values));
    } else {
      out.not_shown.emplace_back(reportable[i].label, base::fmt("cut by --top-drivers {}", top_drivers));
    }
  }
  for (const auto& s : still) {
    out.not_shown.emplace_back(s.label, "its distinct count moved by less than 2 between the windows");
  }
  // The explained part holds every row: the shown ones in their order, then the others, so that a
  // run that shows every row adds them up as it always did.
  for (const auto& d : out.drivers) out.explained_pct += d.contrib_pct;
  for (size_t i = top_drivers; i < reportable.size(); ++i)
    out.others.contrib_pct += reportable[i].contrib_pct;
  for (const auto& s : still) out.others.contrib_pct += s.contrib_pct;
  out.others.count = out.not_shown.size();
  if (out.others.count > 0) out.explained_pct += out.others.contrib_pct;
  out.explained_share_pct = base::signed_share_pct(out.explained_pct, change_pct);
  return out;
}

std::vector<DriverUse> driver_uses(const std::vector<DriverSpec>& specs, const Header& header,
                                   const DriverDecomposition& decomposition, const ReportedDrivers& reported,
                                   bool any_rows) {
  const bool regression = !decomposition.contributions.empty();
  std::vector<DriverUse> uses;
  for (const DriverSpec& spec : specs) {
    // The label of this driver's row: a regression names its numeric drivers by function and column.
    const bool numeric =
        spec.column && (spec.function == DriverFunction::Sum || spec.function == DriverFunction::Avg);
    std::string row = spec.label;
    if (regression && numeric) {
      row = (spec.function == DriverFunction::Avg ? "avg(" : "sum(") + header.at(*spec.column) + ")";
    }
    DriverUse use{spec.label, ""};
    const bool shown = std::any_of(reported.drivers.begin(), reported.drivers.end(),
                                   [&](const DriverContribution& d) { return d.name == row; });
    auto cut = std::find_if(reported.not_shown.begin(), reported.not_shown.end(),
                            [&](const auto& entry) { return entry.first == row; });
    if (shown) {
      // shown: no reason
    } else if (cut != reported.not_shown.end()) {
      use.reason = cut->second;
    } else if (regression) {
      use.reason = numeric ? "no contribution of its own in the regression"
                           : "not in the regression, which fits sum() and avg() drivers only";
    } else if (any_rows) {
      use.reason = "no log ratio: it is not above 0 in both windows";
    } else {
      use.reason = "no change between the windows";
    }
    uses.push_back(std::move(use));
  }
  return uses;
}

void close_heuristic_residual(DriverDecomposition& decomposition, double change_pct, double explained_pct,
                              double current_total, double previous_total) {
  if (!decomposition.contributions.empty()) return;  // a regression's residual is its fit's
  // The explained amount is the explained fraction of the change, so rows that add up to the
  // change leave exactly 0 and no rows leave exactly the change, in both units. A change of about
  // 0 points (a previous total of about 0 among them) explains nothing.
  const double change = current_total - previous_total;
  const double explained_amount =
      std::fabs(change_pct) > base::kNearZero ? explained_pct / change_pct * change : 0.0;
  decomposition.residual_pct = change_pct - explained_pct;
  decomposition.residual_amount = change - explained_amount;
}

void show_split_percentages(InvestigateDriversResult& result) {
  const double on = result.previous_total;
  for (DriverContribution& d : result.drivers) d.contrib_pct = shown_percent(d.contrib_pct, on);
  for (RegressionContribution& c : result.decomposition.contributions)
    c.contrib_pct = shown_percent(c.contrib_pct, on);
  result.others.contrib_pct = shown_percent(result.others.contrib_pct, on);
  result.explained_pct = shown_percent(result.explained_pct, on);
  result.decomposition.residual_pct = shown_percent(result.decomposition.residual_pct, on);
}

void refuse_drivers_without_numbers(const std::vector<DriverSpec>& specs,
                                    const std::vector<DriverWindowState>& states, const Header& header) {
  TM_CHECK(specs.size() == states.size());
  for (size_t s = 0; s < specs.size(); ++s) {
    const DriverSpec& spec = specs[s];
    const bool numeric = spec.function == DriverFunction::Sum || spec.function == DriverFunction::Avg;
    if (!numeric || !spec.column || states[s].current_count + states[s].previous_count > 0) continue;
    throw base::Error(base::fmt(
        "driver '{}' holds no number in either window; pass --drivers 'count_distinct({})' to count "
        "its distinct values",
        spec.label, header.at(*spec.column)));
  }
}

namespace {

// What the head decides: the date column, the windows and the typed drivers; or the error of the
// first of these steps that fails, reported once every record has been read. Drivers of a preset
// or of the automatic selection are chosen once the table is read (`automatic`).
struct RunChoices {
  std::string date_name;
  size_t date = 0;
  inputs::PeriodSelection selection;
  std::vector<DriverSpec> specs;
  bool automatic = false;
  std::exception_ptr error;
};

// A table of every column of the head, for the rankings of the automatic selection.
DriverTable head_table(const inputs::CsvFrame& head) {
  TablePlan plan;
  for (size_t c = 0; c < head.column_count(); ++c) plan.columns.push_back(plan_column(head, c, true));
  DriverTable table(head.headers(), std::move(plan));
  table.append(head);
  return table;
}

RunChoices choose(const options::AnalyzeInvestigateArgs& args, const inputs::CsvFrame& head) {
  RunChoices out;
  try {
    out.date_name = date_column_name(args, head);
    out.date = header_position(head.headers(), out.date_name);
    out.selection = inputs::resolve_period_windows(args, out.date_name, base::today_utc());
    out.automatic = args.drivers.empty();
    if (!out.automatic) out.specs = choose_driver_specs(args, head.headers());
  } catch (const base::Error&) {
    out.error = std::current_exception();
  }
  return out;
}

// The columns the run reads: the metric, the drivers' columns (with an automatic selection, every
// identifier column it may take), and every column the residual search may read (all others but
// the date column and those named like a date or a time, which no ranking takes either), of the
// records in a window only, with their window masks from the date column: no step reads any other
// record. Nothing is kept when the choices failed.
TablePlan plan_table(const inputs::CsvFrame& head, size_t metric, const RunChoices& choices) {
  TablePlan plan;
  if (choices.error) return plan;
  const Header& header = head.headers();
  std::vector<bool> kept(header.size(), false);
  kept[metric] = true;
  for (const DriverSpec& s : choices.specs) {
    if (s.column) kept[*s.column] = true;
  }
  if (choices.automatic) {
    for (const RankedColumn& c :
         select_id_driver_columns(header, metric, choices.date, header.size(), lowercase_header_set(header)))
      kept[c.second] = true;
  }
  for (size_t c = 0; c < header.size(); ++c) {
    if (c != choices.date && !inputs::names_a_date_or_time(header[c])) kept[c] = true;
  }
  for (size_t c = 0; c < header.size(); ++c) {
    plan.columns.push_back(kept[c] ? std::optional(plan_column(head, c, true)) : std::nullopt);
  }
  plan.dates = DateWindows{choices.date, choices.selection.windows, inputs::WindowOverlap::Both, true};
  return plan;
}

// Whether a column holds a value in each window (a number, for a driver of numbers; a non-empty
// cell, for a distinct count): a candidate without one would enter the split as a column of
// zeros (a singular regression, a share of the whole change) and is passed over. The table holds
// the records of the windows only, so each column is read until both windows have shown a value.
UsableColumn has_values_in_both_windows(const DriverTable& table, std::span<const uint8_t> membership) {
  return [&table, membership](size_t column, bool numeric) {
    const TableColumn* cells = table.column(column);
    if (cells == nullptr) return true;  // not kept: nothing to judge by
    uint8_t seen = 0;
    for (size_t row = 0; row < table.rows() && seen != (inputs::kInCurrent | inputs::kInPrevious); ++row) {
      if ((membership[row] & ~seen) == 0) continue;
      if (numeric ? cells->number(row).has_value() : !cells->empty(row)) seen |= membership[row];
    }
    return seen == (inputs::kInCurrent | inputs::kInPrevious);
  };
}

// The windows' records, when one of them has none: the windows and the dates the column holds.
void require_records_in_both_windows(size_t current, size_t previous, const RunChoices& choices,
                                     const inputs::DateSpan& dates) {
  if (current > 0 && previous > 0) return;
  throw base::Error(base::fmt("period windows contain no comparable rows (current={}, previous={}): {}",
                              current, previous,
                              inputs::windows_and_dates(choices.selection, current, previous, dates)));
}

// What the run read of its file: the header and the metric, the head the choices were made on,
// and the table of the windows' records.
struct RunTable {
  Header header;
  std::string metric_name;
  size_t metric = 0;
  Head head;
  RunChoices choices;
  DriverTable table;
};

// Reads the file: the header first, so that an unknown metric is reported before a malformed
// record further down; then the head, read on this thread before the rest of the file, from which
// the date column is detected, the drivers are chosen and the form of each column is planned
// (detection reads the first 1000 records, the rankings the first kSampleRows, so the head gives
// what the whole file would); then the rest. The choices' error is reported once every record has
// been read.
RunTable read_run_table(const options::AnalyzeInvestigateArgs& args, const std::filesystem::path& input,
                        const ReadSettings& reading) {
  base::CsvReader reader = reading_csv("input", input, [&] { return base::CsvReader(input); });
  Header header = reading_csv("input", input, [&] { return reader.header().to_strings(); });
  std::string metric_name = inputs::resolve_column(header, args.metric, "metric column");
  const size_t metric = header_position(header, metric_name);
  Head head = reading_csv("input", input, [&] { return read_head(reader, kHeadRecords); });
  RunChoices choices = choose(args, head.frame);
  DriverTable table(header, plan_table(head.frame, metric, choices));
  reading_csv("input", input, [&] {
    table.append(head.frame);
    table.append_rest(std::move(reader), input, head.bytes_per_record, reading);
  });
  if (table.records() == 0) throw base::Error("input CSV has no rows");
  if (choices.error) std::rethrow_exception(choices.error);
  return RunTable{std::move(header), std::move(metric_name), metric,
                  std::move(head),   std::move(choices),     std::move(table)};
}

// Refuses windows of which one holds no record, then chooses the drivers of an automatic
// selection: ranked on the head (as the rankings always read the first records), judged on every
// record of the windows.
void settle_drivers(const options::AnalyzeInvestigateArgs& args, RunTable& run,
                    std::span<const uint8_t> membership) {
  size_t in_current = 0;
  size_t in_previous = 0;
  for (const uint8_t mask : membership) {
    in_current += (mask & inputs::kInCurrent) != 0 ? 1 : 0;
    in_previous += (mask & inputs::kInPrevious) != 0 ? 1 : 0;
  }
  require_records_in_both_windows(in_current, in_previous, run.choices, run.table.date_span());
  if (!run.choices.automatic) return;
  run.choices.specs =
      choose_driver_specs(args, DriverRows(head_table(run.head.frame)), run.metric, run.choices.date,
                          has_values_in_both_windows(run.table, membership));
}

// The metric's change between the windows split over the drivers, with the percentages as the
// report shows them.
InvestigateDriversResult split_change(const options::AnalyzeInvestigateArgs& args, const RunTable& run,
                                      std::span<const uint8_t> membership) {
  const DriverRows rows(run.table);
  const std::vector<DriverSpec>& specs = run.choices.specs;
  WindowTotals totals = accumulate_windows(rows, membership, run.metric, specs);
  if (!args.drivers.empty()) refuse_drivers_without_numbers(specs, totals.states, run.header);
  // The split is worked out on the previous total, or on the stand-in for a total of 0
  // (split_percent.h), and shown through `show_split_percentages`.
  const double change_pct =
      split_percent(totals.current_total - totals.previous_total, totals.previous_total);
  std::vector<DriverWindowValue> values = driver_window_values(specs, totals.states);

  DriverDecomposition decomposition = decompose_driver_change(
      rows, membership, run.metric, run.choices.date, totals.current_total, totals.previous_total, specs);
  InvestigateDriversResult result;
  std::vector<DriverShare> shares = driver_shares(decomposition, values, change_pct);
  const bool any_rows = !shares.empty();
  ReportedDrivers reported =
      select_reported_drivers(std::move(shares), specs, values, decomposition, args.top_drivers, change_pct);
  close_heuristic_residual(decomposition, change_pct, reported.explained_pct, totals.current_total,
                           totals.previous_total);
  set_delta_units(reported.drivers, specs, run.header, decomposition);
  result.uses = driver_uses(specs, run.header, decomposition, reported, any_rows);
  result.others = reported.others;
  result.drivers = std::move(reported.drivers);
  result.explained_pct = reported.explained_pct;
  result.explained_share_pct = reported.explained_share_pct;
  result.input = args.input;
  result.metric = run.metric_name;
  result.date_column = run.choices.date_name;
  result.windows = run.choices.selection.windows;
  result.current_total = totals.current_total;
  result.previous_total = totals.previous_total;
  result.metric_change_pct = base::percent_change_or_none(totals.previous_total, totals.current_total)
                                 .value_or(std::numeric_limits<double>::quiet_NaN());
  result.decomposition = std::move(decomposition);
  show_split_percentages(result);
  return result;
}

}  // namespace

void run_analyze_investigate(options::AnalyzeInvestigateArgs args) {
  run_analyze_investigate_reading(std::move(args), {});
}

void run_analyze_investigate_reading(options::AnalyzeInvestigateArgs args, const ReadSettings& reading) {
  if (args.top_drivers == 0) throw base::Error("--top-drivers must be >= 1");
  if (!args.drivers.empty() && args.driver_preset) {
    throw base::Error("use either --drivers or --driver-preset, not both");
  }
  std::filesystem::path input(args.input);
  outputs::refuse_unsafe_outputs(
      outputs::named_out_files(
          outputs::report_files(investigate_report_path(args), outputs::report_form(args.output_format)),
          args.out),
      {{"--input", input}});

  RunTable run = read_run_table(args, input, reading);
  const std::span<const uint8_t> membership = window_membership(run.table);
  settle_drivers(args, run, membership);
  const InvestigateDriversResult result = split_change(args, run, membership);
  // The summary goes out before any directory or file is created.
  print_investigate_summary(result, args.driver_contrib);
  write_investigate_reports(result, args);
}

}  // namespace tallowmere::drivers
