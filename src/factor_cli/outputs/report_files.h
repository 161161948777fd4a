// Writing the report files of the driver commands and of investigate in the forms
// `--output-format` asks for.
//
// md writes the markdown text to the report path, json the JSON text; both derives the markdown
// and the JSON path from the report path (`split_report_paths`), creates the directories above
// each, and writes the markdown first, then the JSON. The caller has already created the
// directory above the report path and prints its own "written to" lines afterwards, so nothing is
// announced when a write fails.
//
// Callers may rely on:
//   - a failure throws base::Error with the operating system's message; in the both form a failed
//     markdown write leaves the JSON unwritten, a failed JSON write leaves the markdown written;
//   - the returned paths are those written: for md only `markdown` is set, for json only `json`.
#pragma once

#include <filesystem>
#include <string>

#include "factor_cli/options/value_sets.h"
#include "factor_cli/outputs/report_paths.h"

namespace tallowmere::outputs {

outputs::ReportPaths write_report_files(const std::filesystem::path& out, options::OutputFormat format,
                                       const std::string& markdown, const std::string& json);

}  // namespace tallowmere::outputs
