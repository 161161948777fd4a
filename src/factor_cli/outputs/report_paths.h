// Where report files go: the default paths of the driver reports, the markdown/JSON pair derived
// from one `--out` path, and creation of the directories above an output file.
//
// Callers may rely on:
//   - `split_report_paths` never touches the file system and always gives two distinct paths
//     unless the given path already is both (it never is: one of the two gets a new extension);
//   - `ensure_parent_dir` creates every missing directory above a file (mode 0777 before the
//     umask) and throws `base::Error` naming the folder on failure ("cannot create report folder
//     'out/x': Not a directory");
//   - the default artifact paths are relative paths under "artifacts", named after the input
//     file's stem with a command prefix that is not repeated when the stem already carries it.
#pragma once

#include <filesystem>
#include <string_view>

#include "factor_cli/options/options.h"

namespace tallowmere::outputs {

// The markdown and the JSON file of a report written in both forms.
struct ReportPaths {
  std::filesystem::path markdown;
  std::filesystem::path json;
};

// Derives both paths from one output path: a path whose extension is "json" (any ASCII case)
// stays the JSON path and gives the markdown path with the extension "md"; any other path is
// the markdown path and gives the JSON path with the extension "json" (added when it has none).
ReportPaths split_report_paths(const std::filesystem::path& out);

// Creates the parent directory of the report file `path` with all missing ancestors; nothing when
// the path is a bare file name. Throws base::Error naming the folder and the system's reason.
void ensure_parent_dir(const std::filesystem::path& path);

// Default path of a report named after `input`: "artifacts/<prefix><stem>.<md|json>". The stem is
// the input's file name without its last extension (invalid UTF-8 replaced by U+FFFD); a missing
// or blank stem becomes "analysis"; a stem that already begins with the prefix (ASCII case
// ignored) is used as it is. The extension replaces whatever follows the name's last ".".
std::filesystem::path default_artifact_path(std::string_view prefix, const std::filesystem::path& input,
                                            bool json);

// The default report paths of analyze-investigate ("investigate_") and analyze-drivers
// ("drivers_"); `json` is true when only the JSON report is written.
std::filesystem::path investigate_artifact_path(const std::filesystem::path& input, bool json);
std::filesystem::path drivers_artifact_path(const std::filesystem::path& input, bool json);

// The same from the commands' option records (reads `input` and `output_format`).
std::filesystem::path investigate_artifact_path(const options::AnalyzeInvestigateArgs& args);
std::filesystem::path drivers_artifact_path(const options::AnalyzeDriversArgs& args);

}  // namespace tallowmere::outputs
