#include "factor_cli/explain/factor_labels.h"

#include <cmath>

#include "base/csv.h"
#include "base/error.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/numbers.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace tallowmere::explain {

using base::join;

report::FactorLabels default_factor_labels(const factor_io::FactorModel& model) {
  report::FactorLabels labels;
  for (size_t n = 1; n <= model.k; ++n) {
    std::vector<report::NamedValue> pairs;
    pairs.reserve(model.tickers.size());
    for (size_t t = 0; t < model.tickers.size(); ++t) {
      double loading = 0.0;
      if (t < model.loadings.size() && n - 1 < model.loadings[t].size()) loading = model.loadings[t][n - 1];
      pairs.emplace_back(model.tickers[t], loading);
    }
    report::sort_named_values(pairs);

    std::vector<std::string> low;
    for (size_t i = 0; i < pairs.size() && i < 2; ++i) low.push_back(pairs[i].first);
    std::vector<std::string> high;
    for (size_t i = pairs.size(); i-- > 0 && high.size() < 2;) {
      const std::string& name = pairs[i].first;
      bool is_low = false;
      for (const auto& l : low) is_low = is_low || l == name;
      if (!is_low) high.push_back(name);
    }

    std::string label = report::default_factor_label("factor_" + std::to_string(n)) +
                        " (high: " + (high.empty() ? std::string("n/a") : join(high, "/")) +
                        "; low: " + join(low, "/") + ")";
    labels.insert_or_assign("factor_" + std::to_string(n) + "_contrib", std::move(label));
  }
  return labels;
}

namespace {

// A part of a line as a CSV field reads: one that opens with a double quote loses its quotes (a
// doubled quote inside is one), as a label written by a spreadsheet or a CSV writer comes
// ("2,\"Size, value tilt\""); then trimmed like an unquoted part.
std::string field_text(std::string_view part) {
  if (!part.starts_with('"')) return std::string(part);
  std::size_t pos = 0;
  std::string text;
  base::read_quoted_part(part, pos, text);  // an unclosed quote runs to the end, as in a CSV file
  text.append(part.substr(pos));
  return std::string(base::trim(text));
}

}  // namespace

report::FactorLabels parse_factor_labels(std::string_view text) {
  report::FactorLabels labels;
  size_t line_number = 0;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view raw = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++line_number;
    // A "\r" before the "\n" is white space and goes with the trimming.
    std::string_view line = base::trim(raw);
    if (line.empty() || line.front() == '#') continue;
    if (line_number == 1) {
      std::string lowered = base::to_lower(line);
      if (lowered == "factor,label" || lowered == "factor_name,label") continue;
    }
    size_t separator = line.find(',');
    if (separator == std::string_view::npos) separator = line.find('\t');
    if (separator == std::string_view::npos) {
      throw base::Error(base::fmt("invalid factor label line '{}'; expected factor,label", line));
    }
    const std::string name = field_text(base::trim(line.substr(0, separator)));
    std::string label = field_text(base::trim(line.substr(separator + 1)));
    if (name.empty() || label.empty()) {
      throw base::Error(base::fmt("invalid factor label line '{}'; factor and label are required", line));
    }
    labels.insert_or_assign(report::normalize_factor_contrib_column(name), std::move(label));
  }
  return labels;
}

report::FactorLabels read_factor_labels(const std::filesystem::path& path) {
  return parse_factor_labels(base::read_text_file(path));
}

std::optional<report::WorstAttributionDay> find_worst_attribution_day(
    const std::filesystem::path& attribution_csv, const std::vector<std::string>& focus_keys) {
  base::CsvReader reader(attribution_csv);
  const base::CsvRecord& header = reader.header();

  std::optional<size_t> total_at;
  std::optional<size_t> date_at;
  for (size_t i = 0; i < header.size(); ++i) {
    if (!total_at && header[i] == "total_factor_contrib") total_at = i;
    if (!date_at && header[i] == "date") date_at = i;
  }
  if (!total_at) throw base::Error("attribution.csv missing total_factor_contrib column");
  if (!date_at) throw base::Error("attribution.csv missing date column");

  std::vector<std::pair<size_t, std::string>> columns;
  for (size_t i = 0; i < header.size(); ++i) {
    if (auto column = report::select_factor_contrib_column(i, header[i], focus_keys)) {
      columns.push_back(std::move(*column));
    }
  }

  std::optional<report::WorstAttributionDay> worst;
  while (const base::CsvRecord* record = reader.next()) {
    // The reader already refuses records shorter than the header; this keeps the positions honest
    // should that ever change.
    if (*date_at >= record->size()) throw base::Error(base::fmt("invalid csv index {}", *date_at));
    if (*total_at >= record->size()) throw base::Error(base::fmt("invalid csv index {}", *total_at));

    double total = base::parse_decimal((*record)[*total_at]).value_or(0.0);
    if (std::isnan(total)) continue;
    // Only a strictly lower total replaces: the first of equal rows stays the worst day. The
    // contributions of a row matter only when it becomes the worst day, so only then are they read.
    if (worst && !(worst->total > total)) continue;
    report::WorstAttributionDay day;
    day.date = std::string((*record)[*date_at]);
    day.total = total;
    day.contributions = report::parse_contribution_cells(record->fields(), columns);
    report::sort_named_values(day.contributions);
    worst = std::move(day);
  }
  return worst;
}

}  // namespace tallowmere::explain
