#include "factor_cli/analysis/dimension.h"

#include <algorithm>
#include <array>

#include "base/error.h"
#include "base/fmt.h"
#include "base/utf8.h"
#include "factor_cli/analysis/compare.h"

namespace tallowmere::analysis {

namespace {

// A "metrics" entry that names the metric, alone or as one of its quartile columns. Only these
// three lower-case suffixes count; "_p90" columns do not stand for their metric here.
bool names_metric(std::string_view entry, std::string_view metric) {
  if (entry.size() == metric.size()) return base::equals_ignore_ascii_case(entry, metric);
  if (entry.size() != metric.size() + 4) return false;
  static constexpr std::array<std::string_view, 3> kSuffixes = {"_p25", "_p50", "_p75"};
  std::string_view suffix = entry.substr(metric.size());
  if (std::find(kSuffixes.begin(), kSuffixes.end(), suffix) == kSuffixes.end()) return false;
  return base::equals_ignore_ascii_case(entry.substr(0, metric.size()), metric);
}

}  // namespace

void ensure_report_has_metric(const nlohmann::json& report, std::string_view metric,
                              std::string_view side) {
  if (report.is_object()) {
    if (auto it = report.find("metrics"); it != report.end() && it->is_array()) {
      for (const nlohmann::json& entry : *it) {
        if (entry.is_string() && names_metric(entry.get_ref<const std::string&>(), metric)) return;
      }
    }
    if (auto it = report.find("groups"); it != report.end() && it->is_array() && !it->empty()) {
      if (json_get_ignore_case(it->front(), metric) != nullptr) return;
    }
  }
  throw base::Error(base::fmt("{} artifact does not contain metric '{}' in groups/metrics", side, metric));
}

}  // namespace tallowmere::analysis
