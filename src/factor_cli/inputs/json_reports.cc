#include "factor_cli/inputs/json_reports.h"

#include "base/error.h"
#include "base/fmt.h"
#include "base/strings.h"

namespace tallowmere::inputs {

namespace {

bool has_array(const nlohmann::json& report, std::string_view key) {
  if (!report.is_object()) return false;
  auto found = report.find(key);
  return found != report.end() && found->is_array();
}

}  // namespace

bool is_analysis_report(const nlohmann::json& report) { return has_array(report, "groups"); }

bool is_investigation_report(const nlohmann::json& report) { return has_array(report, "steps"); }

void refuse_non_analysis_report(std::string_view role, const std::filesystem::path& path,
                                std::string_view why) {
  throw base::Error(
      base::fmt("{} json '{}' is not an analysis report ({}); --{} takes the JSON report that analyze writes "
                "with --output-format json or both",
                role, base::path_text(path), why, role));
}

}  // namespace tallowmere::inputs
