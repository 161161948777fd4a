// Scratch files, error messages and report texts for the analysis unit tests (base/test_files.h).
#pragma once

#include <string>
#include <utility>

#include "base/error.h"
#include "base/test_files.h"
#include "base/text_sink.h"
#include "factor_cli/analysis/report_json.h"

namespace tallowmere::analysis::testing {

using base::testing::kThreadSanitizer;
using base::testing::ScratchDir;

// The message of the base::Error that `fn()` throws, or "<no error>" when it returns. Any other
// exception passes through, so a test sees it as the failure it is.
template <typename Fn>
std::string error_of(Fn&& fn) {
  try {
    std::forward<Fn>(fn)();
  } catch (const base::Error& e) {
    return e.message();
  }
  return "<no error>";
}

// The text of the report's file, in memory.
inline std::string report_text(const AnalysisReport& report) {
  return base::text_of([&](base::TextSink& sink) { report.write_text(sink); });
}

}  // namespace tallowmere::analysis::testing
