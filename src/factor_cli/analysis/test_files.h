// Scratch files, error messages and report texts for the analysis unit tests (base/test_files.h).
#pragma once

#include <string>

#include "base/test_files.h"
#include "base/text_sink.h"
#include "factor_cli/analysis/report_json.h"

namespace tallowmere::analysis::testing {

using base::testing::error_of;
using base::testing::kThreadSanitizer;
using base::testing::ScratchDir;

// The text of the report's file, in memory.
inline std::string report_text(const AnalysisReport& report) {
  return base::text_of([&](base::TextSink& sink) { report.write_text(sink); });
}

}  // namespace tallowmere::analysis::testing
