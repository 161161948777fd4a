// The JSON report reader (the reports that analyze-compare, investigate and explain-analyze read
// back): any text is read or refused with the program's own error, never a crash or another kind
// of failure.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "factor_cli/analysis/report_reader.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tallowmere;
  const std::string text = fuzz::text_of(data, size);
  try {
    analysis::report_contents_of(text);
  } catch (const base::Error&) {
  }
  try {
    analysis::read_analysis_report(fuzz::input_file("report.json", text), "base",
                                   analysis::Utf8Wording::WithOffset);
  } catch (const base::Error&) {
  }
  return 0;
}
