#include "factor_cli/analysis/brief.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>

#include "base/fmt.h"
#include "base/format.h"
#include "base/markdown_text.h"
#include "base/numbers.h"
#include "base/sort.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "factor_cli/analysis/number_text.h"
#include "factor_cli/analysis/period_compare.h"
#include "factor_cli/analysis/segment_rows.h"
#include "factor_cli/options/list_items.h"

namespace tallowmere::analysis {

namespace {

using base::join;
using base::markdown_code_span;
using base::markdown_text;
using base::markdown_text_list;

class Brief {
 public:
  Brief(const AnalysisResult& r, base::TextSink& out) : r_(r), s_(r.settings), out_(out) {}

  void write() {
    header();
    executive_summary();
    if (r_.period) period_comparison(*r_.period);
    alerts_and_words();
    insights();
    top_groups();
  }

 private:
  void line(std::string_view text) {
    out_.append(text);
    out_.push_back('\n');
  }

  bool has_primary() const { return r_.primary_metric.has_value(); }
  bool agg_is_sum() const { return aggregate_rule(s_.agg).is_sum; }
  std::string_view agg_display() const { return options::display_name(s_.agg); }
  std::string_view agg_lower() const { return options::name(s_.agg); }
  const std::string& primary() const { return *r_.primary_metric; }
  std::string primary_text() const { return markdown_text(primary()); }
  std::string primary_code() const { return markdown_code_span(primary()); }
  bool takes_median() const { return aggregate_rule(s_.agg).takes_median; }
  // The word for a mean or a median of several segments' records: "average" names a mean only.
  std::string_view figure_word() const { return takes_median() ? "median" : "average"; }

  // Where the largest segment shares its record count with others, the words that say so, ",
  // one of 3 segments tied at 2 records" and then `end`; nothing where it stands alone.
  std::string tie_clause(const SegmentRow& row, std::string_view end) const {
    if (r_.largest_tied < 2) return "";
    return base::fmt(", one of {} segments tied at {}{}", r_.largest_tied, records_text(row.count), end);
  }

  double record_share(uint64_t count) const { return group_share_pct(count, r_.records); }

  double share_of_total(double value) const {
    if (std::abs(r_.total_primary) > 1e-12) return value / r_.total_primary * 100.0;
    return 0;
  }

  // A row's figure of the primary metric: none for a mean or a median of no value.
  std::optional<double> primary_value(const SegmentRow& row) const {
    return row_figure(row, r_.layout, r_.primary_key(), s_.agg);
  }

  // What orders the segments: the rank metric's name, or the record count. A metric may itself be
  // called "count", so where one is, the line says which of the two it means.
  std::string ranking() const {
    const bool metric_named_count =
        std::find(r_.metrics.begin(), r_.metrics.end(), default_rank_label()) != r_.metrics.end();
    if (r_.rank_metric) {
      if (*r_.rank_metric == default_rank_label()) return "count (the metric `count`, not the record count)";
      return markdown_text(*r_.rank_metric);
    }
    if (metric_named_count) return "count (the record count, not the metric `count`)";
    return std::string(default_rank_label());
  }

  void header() {
    line("# Analysis Brief");
    line("");
    line(base::fmt("- Input: {}", markdown_text(base::decode_utf8_lossy(s_.input))));
    line(base::fmt("- Records (after filters): {}", r_.records));
    line(base::fmt("- Segments (distinct grouped combinations): {}", r_.rows.size()));
    line(base::fmt("- Grouped by: {}", markdown_text_list(options::quoted_list_items(r_.group_by), ", ")));
    if (s_.profile) line(base::fmt("- Profile: {}", markdown_text(*s_.profile)));
    if (r_.filters.empty()) {
      line("- Filters: none");
    } else {
      line(base::fmt("- Filters: {}", markdown_text_list(where_clause_texts(r_.filters), ", ")));
    }
    line(base::fmt("- Blank groups: {}", s_.exclude_blank_groups ? "excluded" : "included"));
    line(base::fmt("- Ranking: {}", ranking()));
    line(base::fmt("- Top rows shown: {}", s_.top));
    if (s_.top_insights > 0) {
      line(base::fmt("- Top insights requested: {}", s_.top_insights));
      line(base::fmt("- Opportunity min records: {}", s_.opportunity_min_records));
    }
    line(base::fmt("- Minimum records per segment: {}", s_.min_records));
    line(base::fmt("- Metric aggregation: {}",
                   s_.count_only ? std::string_view("Count-only (no numeric metrics)") : agg_display()));
    if (!r_.percentiles.empty())
      line(base::fmt("- Extra percentile columns: {}", join(options::as_str(r_.percentiles), ", ")));
    if (s_.normalize_text_groups) line("- Text normalization for name/title groups: enabled");
    if (!r_.metrics.empty()) {
      line(base::fmt("- Metrics: {}", markdown_text_list(options::quoted_list_items(r_.metrics), ", ")));
    } else if (s_.count_only) {
      line("- Metrics: disabled via --count-only");
    } else {
      line("- Metrics: none detected (count-only analysis)");
    }
    // What the figures leave out: the records whose cell of a metric read as no number.
    for (const std::string& metric : r_.metrics) {
      if (const uint64_t n = r_.without_value(metric); n > 0) {
        line(base::fmt("- Records without a value of {}: {} of {} (its figures are over the values present)",
                       markdown_text(metric), n, r_.records));
      }
    }
    line("");
  }

  void executive_summary() {
    line("## Executive Summary");
    line("");
    if (r_.largest) {
      const SegmentRow& row = r_.rows[*r_.largest];
      std::string suffix;
      if (has_primary() && !agg_is_sum()) {
        suffix = base::fmt(" and {} {} ({})", figure(primary_value(row)), primary_text(), agg_display());
      } else if (has_primary()) {
        suffix =
            base::fmt(" and {}% of total {}", fixed(share_of_total(*primary_value(row)), 1), primary_text());
      }
      line(base::fmt("- Largest segment is {}{} with {}% of records{}.", markdown_code_span(row.label),
                     tie_clause(row, ","), fixed(record_share(row.count), 1), suffix));
    }
    std::string top5 = base::fmt("- Top 5 segments represent {}% of records", fixed(r_.top5_share, 1));
    if (has_primary() && !agg_is_sum()) {
      top5 += base::fmt(" and {} {} {} across top 5 segments ({}).", figure_word(),
                        figure(r_.top5_primary_aggregate), primary_text(), agg_display());
    } else if (has_primary()) {
      top5 += base::fmt(" and {}% of {}.", fixed(share_of_total(r_.top5_primary_sum), 1), primary_text());
    } else {
      top5 += ".";
    }
    line(top5);
    if (!r_.top5_names.empty()) line(base::fmt("- Top 5 segment names: {}.", join(r_.top5_names, ", ")));
    line("");
  }

  void period_comparison(const PeriodResult& p) {
    const inputs::PeriodSelection& sel = p.selection;
    line("## Period Comparison");
    line("");
    line(base::fmt("- Date column: {}", markdown_code_span(sel.date_column)));
    if (sel.time_grain && sel.period) {
      line(base::fmt("- Window mode: {} / {}", options::display_name(*sel.time_grain),
                     options::display_name(*sel.period)));
    }
    line(base::fmt("- Current window: {} to {} (records={}{})", sel.windows.current_start.to_string(),
                   sel.windows.current_end.to_string(), p.totals.current_records,
                   window_without_value(p.totals, p.totals.current_without_value())));
    line(base::fmt("- Previous window: {} to {} (records={}{})", sel.windows.previous_start.to_string(),
                   sel.windows.previous_end.to_string(), p.totals.previous_records,
                   window_without_value(p.totals, p.totals.previous_without_value())));
    line("");
    line("### Executive Delta");
    line("");
    line(base::fmt("- Top-5 concentration changed from {}% to {}% ({} pp).", fixed(p.previous_top5_pct, 1),
                   fixed(p.current_top5_pct, 1), signed_fixed(p.current_top5_pct - p.previous_top5_pct, 1)));
    line(base::fmt("- Segment count changed from {} to {} ({}).", p.previous_segments, p.current_segments,
                   signed_count(record_delta(p.current_segments, p.previous_segments))));
    if (r_.segments_left_out > 0) {
      line(base::fmt(
          "- The concentration, the segment count and the group lists leave out the {} segment{} "
          "of fewer than {} (--min-records); the window totals count every record.",
          r_.segments_left_out, r_.segments_left_out == 1 ? "" : "s", records_text(s_.min_records)));
    }
    line("");
    line("### Top Concentration Changes");
    line("");
    for (std::size_t i = 0; i < p.share_deltas.size() && i < 5; ++i) {
      const PeriodShareDelta& d = p.share_deltas[i];
      line(base::fmt("{}. {}   {} -> {} records ({} pp)", i + 1, markdown_code_span(d.label),
                     d.previous_records, d.current_records, signed_fixed(d.delta_share_pp, 1)));
    }
    line("");
    if (has_primary()) {
      double previous = p.totals.previous_primary_metric_value;
      double current = p.totals.current_primary_metric_value;
      if (has_figure(p.totals.previous_values) && has_figure(p.totals.current_values)) {
        double diff = current - previous;
        line(base::fmt("- {}{} {} ({} -> {}, delta={}).", primary_text(), arrow(diff),
                       change_magnitude(previous, current), amount(previous), amount(current), amount(diff)));
        // A total that rose is driven by the groups that rose: they come first, then the declines
        // that offset them.
        if (diff > 0) group_rises(p);
      } else {
        line(base::fmt("- {}: {} -> {} ({}).", primary_text(), figure(previous, p.totals.previous_values),
                       figure(current, p.totals.current_values),
                       no_value_text(p.totals.previous_values, p.totals.current_values)));
      }
      group_declines(p);
    } else {
      line(base::fmt("- Record delta: {} (current={} vs previous={}).",
                     signed_count(record_delta(p.totals.current_records, p.totals.previous_records)),
                     p.totals.current_records, p.totals.previous_records));
    }
    line("");
  }

  // The size of a change, whose way the arrow beside it shows: "20.0%", or where there is no
  // percentage (from a base of 0 to a value that is not 0) the words of base::format_percent_change.
  static std::string change_magnitude(double previous, double current) {
    if (const std::optional<double> pct = base::percent_change_or_none(previous, current))
      return fixed(std::abs(*pct), 1) + "%";
    return base::format_percent_change(previous, current, 1);
  }

  // The way a change points, after a space: none for no change (or one that is not a number).
  static std::string_view arrow(double diff) {
    if (diff < 0) return " ↓";
    if (diff > 0) return " ↑";
    return "";
  }

  // After a window's record count, how many of its records have no value of the primary metric
  // (", 2 without a value of gdp"): on both window lines once either window has such a record.
  std::string window_without_value(const PeriodGroupTotals& t, uint64_t without_value) const {
    if (!has_primary() || !t.has_records_without_value()) return "";
    return base::fmt(", {} without a value of {}", without_value, primary_text());
  }

  // One group's change between the windows, a line under a group drivers heading. Where the
  // group's records without a value differ between the windows its change is partly theirs (a sum
  // over fewer values), and the line says so.
  void group_driver_line(const PeriodMover& d) {
    std::string without_value;
    if (d.current_without_value() != d.previous_without_value()) {
      without_value =
          base::fmt("; {} of {} without a value of {} in the current window, {} of {} in the previous",
                    d.current_without_value(), records_text(d.current_records), primary_text(),
                    d.previous_without_value(), records_text(d.previous_records));
    }
    line(base::fmt(
        "  - {}: {} -> {} (delta={}, {}{})", markdown_code_span(d.group),
        amount(d.previous_primary_metric_value), amount(d.current_primary_metric_value),
        amount(d.delta_primary_metric_value),
        base::format_percent_change(d.previous_primary_metric_value, d.current_primary_metric_value, 1),
        without_value));
  }

  // The period key columns as the group drivers headings name them: a name with a comma quoted,
  // as the brief's other lists of names do.
  static std::string key_columns_code(const PeriodResult& p) {
    return markdown_code_span(options::join_list_items(p.key_columns));
  }

  // The groups whose figure rose, the largest rise first, at most five (a group that fell, held or
  // has no figure in a window did not rise); equal rises in byte order of their keys, as equal
  // declines are.
  void group_rises(const PeriodResult& p) {
    line(base::fmt("- Group drivers (largest rises) by {}:", key_columns_code(p)));
    // The deltas are in ascending order, equal ones in key order, NaN last.
    const std::vector<std::size_t> rises = base::positive_largest_first(
        p.metric_deltas, [](const PeriodMover& d) { return d.delta_primary_metric_value; }, 5);
    for (std::size_t i : rises) group_driver_line(p.metric_deltas[i]);
    if (rises.empty()) line(base::fmt("  - None: no group's {} rose.", primary_code()));
  }

  // The groups whose figure fell, the largest fall first, at most five: a group that rose, held or
  // has no figure in a window did not decline, so it is not listed under this heading.
  void group_declines(const PeriodResult& p) {
    line(base::fmt("- Group drivers (largest declines) by {}:", key_columns_code(p)));
    std::size_t shown = 0;
    // The deltas are in ascending order (NaN last): the declines come first.
    for (const PeriodMover& d : p.metric_deltas) {
      if (shown == 5 || !(d.delta_primary_metric_value < 0)) break;
      ++shown;
      group_driver_line(d);
    }
    if (shown == 0) line(base::fmt("  - None: no group's {} fell.", primary_code()));
  }

  // Whether a period figure of `values` values is a number: a sum always (of no record, 0), a mean
  // or a median only of at least one value.
  bool has_figure(uint64_t values) const { return aggregate_exists(s_.agg, values); }
  // A figure's text: its amount, or "none" where there is no figure.
  static std::string figure(std::optional<double> value) {
    return value ? amount(*value) : std::string("none");
  }
  std::string figure(double value, uint64_t values) const {
    return figure(has_figure(values) ? std::optional<double>(value) : std::nullopt);
  }
  // Which window has no value, for a figure that has no change.
  std::string no_value_text(uint64_t previous_values, uint64_t current_values) const {
    if (!has_figure(previous_values) && !has_figure(current_values)) return "no value in either window";
    return has_figure(previous_values) ? "no value in the current window" : "no value in the previous window";
  }

  void alerts_and_words() {
    if (!r_.alerts.empty()) {
      line("## Alerts");
      line("");
      for (const std::string& alert : r_.alerts) line(base::fmt("- {}", alert));
      line("");
    }
    if (s_.word_freq && !r_.top_words.empty()) {
      line("## Top Words");
      line("");
      for (const WordCount& w : r_.top_words)
        line(base::fmt("- {}: {}", markdown_code_span(w.word), w.count));
      line("");
    }
  }

  void insights() {
    line("## Insights");
    line("");
    if (r_.largest) {
      const SegmentRow& row = r_.rows[*r_.largest];
      const std::string size = r_.largest_tied > 1 ? tie_clause(row, "") : " with " + records_text(row.count);
      line(base::fmt("- Top segment by count: {}{} ({}% of all records).", markdown_code_span(row.label),
                     size, fixed(record_share(row.count), 1)));
      if (has_primary() && !agg_is_sum()) {
        line(
            base::fmt("- Top segment {} {} is {}.", agg_lower(), primary_code(), figure(primary_value(row))));
      } else if (has_primary()) {
        double value = *primary_value(row);
        line(base::fmt("- Top segment contributes {} {} ({}% of total {}).", amount(value), primary_code(),
                       fixed(share_of_total(value), 1), primary_code()));
      }
    }
    line(base::fmt("- Concentration: top 5 segments account for {} ({}% of all records).",
                   records_text(r_.top5_count), fixed(r_.top5_share, 1)));
    if (has_primary() && takes_median()) {
      line(base::fmt("- Top 5 segments' median {} is {} ({}).", primary_code(),
                     figure(r_.top5_primary_aggregate), agg_display()));
    } else if (has_primary() && !agg_is_sum()) {
      line(base::fmt("- Top 5 segments average {} as {} ({}).", primary_code(),
                     figure(r_.top5_primary_aggregate), agg_display()));
    } else if (has_primary()) {
      line(base::fmt("- Concentration by {}: top 5 segments represent {} ({}% of total).", primary_code(),
                     amount(r_.top5_primary_sum), fixed(share_of_total(r_.top5_primary_sum), 1)));
    }
    line("");
    if (s_.top_insights > 0) {
      line("## Top Insights");
      line("");
      // A heading with nothing under it says why in one line.
      line("### Risks");
      line("");
      for (const std::string& risk : r_.risks) line(base::fmt("- {}", risk));
      if (r_.risks.empty()) line("- None: there is no segment.");
      line("");
      line("### Opportunities");
      line("");
      for (const std::string& opportunity : r_.opportunities) line(base::fmt("- {}", opportunity));
      if (r_.opportunities.empty()) line(no_opportunity_text());
      line("");
    }
  }

  // Why no segment is an opportunity: no segment, none that is not blank with enough records, or
  // (a mean or a median of no value being no figure per record) none of those with a value.
  std::string no_opportunity_text() const {
    if (r_.rows.empty() || !has_primary()) return "- None: there is no segment.";
    const bool eligible = std::any_of(r_.rows.begin(), r_.rows.end(), [&](const SegmentRow& row) {
      return !row.blank && row.count >= s_.opportunity_min_records;
    });
    if (eligible) {
      return base::fmt("- None: no segment that is not blank and has {} or more has a value of {}.",
                       records_text(s_.opportunity_min_records), primary_code());
    }
    return base::fmt("- None: no segment that is not blank has {} or more (--opportunity-min-records).",
                     records_text(s_.opportunity_min_records));
  }

  // The value column at `index` (layout.value_columns()) has a share column beside it: the primary
  // metric's, in a sum run. Only a metric column, not a percentile column of the same name.
  bool is_share_column(std::size_t index) const {
    return agg_is_sum() && has_primary() && index < r_.metrics.size() &&
           r_.layout.value_columns()[index] == primary();
  }

  void top_groups() {
    line("## Top Groups");
    line("");
    const std::vector<std::string>& columns = r_.layout.value_columns();

    std::string head = "|";
    for (const std::string& g : r_.group_by) head += base::fmt(" {} |", markdown_text(g));
    head += " Records | Record Share |";
    for (std::size_t c = 0; c < columns.size(); ++c) {
      const std::string name = markdown_text(columns[c]);
      head += is_share_column(c) ? base::fmt(" {} | {} Share |", name, name) : base::fmt(" {} |", name);
    }
    line(head);

    std::string sep = "|";
    for (std::size_t i = 0; i < r_.group_by.size(); ++i) sep += "---|";
    sep += "---:|---:|";
    for (std::size_t c = 0; c < columns.size(); ++c) sep += is_share_column(c) ? "---:|---:|" : "---:|";
    line(sep);

    const std::vector<std::size_t>& keys = r_.layout.column_keys();

    for (std::size_t i = 0; i < r_.rows.size() && i < s_.top; ++i) {
      const SegmentRow& row = r_.rows[i];
      std::string text = "|";
      std::string_view rest = row.label;
      bool more = true;
      for (std::size_t g = 0; g < r_.group_by.size(); ++g) {
        std::string_view part;
        if (more) {
          std::size_t at = rest.find(kLabelSeparator);
          part = rest.substr(0, at);
          if (at == std::string_view::npos) {
            more = false;
          } else {
            rest.remove_prefix(at + kLabelSeparator.size());
          }
        }
        text += base::fmt(" {} |", markdown_text(part));
      }
      text += base::fmt(" {} | {}% |", row.count, fixed(record_share(row.count), 1));
      for (std::size_t c = 0; c < columns.size(); ++c) {
        const std::optional<double> v = row_figure(row, r_.layout, keys[c], s_.agg);
        if (is_share_column(c)) {
          text += base::fmt(" {} | {}% |", amount(*v), fixed(share_of_total(*v), 1));
        } else {
          text += base::fmt(" {} |", figure(v));
        }
      }
      line(text);
    }
  }

  const AnalysisResult& r_;
  const AnalysisSettings& s_;
  base::TextSink& out_;
};

}  // namespace

void write_brief(base::TextSink& out, const AnalysisResult& result) { Brief(result, out).write(); }

std::string render_brief(const AnalysisResult& result) { return base::text_of(write_brief, result); }

}  // namespace tallowmere::analysis
