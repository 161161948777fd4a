// Scratch files, error messages, the reference order of values and report texts for the analysis
// unit tests (base/test_files.h).
#pragma once

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "base/test_files.h"
#include "base/text_sink.h"
#include "factor_cli/analysis/report_json.h"

namespace tallowmere::analysis::testing {

using base::testing::error_of;
using base::testing::kThreadSanitizer;
using base::testing::ScratchDir;

// The reference order of the order statistics: a stable sort by less-than with NaN after every
// number.
inline std::vector<double> nan_last_sorted(std::vector<double> v) {
  std::stable_sort(v.begin(), v.end(), [](double a, double b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
  });
  return v;
}

// The text of the report's file, in memory.
inline std::string report_text(const AnalysisReport& report) {
  return base::text_of([&](base::TextSink& sink) { report.write_text(sink); });
}

}  // namespace tallowmere::analysis::testing
