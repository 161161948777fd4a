/*
 * Turns one output path or one input file into report paths by path arithmetic alone, never
 * touching the disk, and creates the folders above a report file, rethrowing a failure as a
 * base::Error that names the folder.
 */
#include "factor_cli/outputs/report_paths.h"

#include <string>
#include <system_error>

#include "base/error.h"
#include "base/files.h"
#include "base/utf8.h"

namespace tallowmere::outputs {

namespace {

// A stem made only of white space names nothing.
bool is_blank_text(std::string_view s) { return base::trim(s).empty(); }

}  // namespace

ReportPaths split_report_paths(const std::filesystem::path& out) {
  // std::filesystem agrees with the rule we want: a file name whose only "." leads it (".json")
  // has no extension, so it gains one rather than losing its whole name.
  std::string ext = out.extension().string();
  // extension() keeps its leading dot, so substr(1) compares just the letters: "report.JSON" stays
  // the JSON path and gives "report.md".
  if (!ext.empty() && base::equals_ignore_ascii_case(std::string_view(ext).substr(1), "json")) {
    std::filesystem::path md = out;
    md.replace_extension("md");
    return {md, out};
  }
  std::filesystem::path json = out;
  json.replace_extension("json");
  return {out, json};
}

void ensure_parent_dir(const std::filesystem::path& path) {
  std::filesystem::path parent = path.parent_path();
  // A bare file name such as "report.md" has an empty parent and needs no folder.
  if (parent.empty()) return;
  std::error_code ec;
  // The error_code form lets the failure be rethrown with the folder as its path; folders that
  // already exist are no error.
  std::filesystem::create_directories(parent, ec);
  if (ec) {
    throw base::Error(base::describe_file_error(
        base::SystemError(base::FileAction::MakeDir, ec.value(), parent), "report"));
  }
}

std::filesystem::path default_artifact_path(std::string_view prefix, const std::filesystem::path& input,
                                            bool json) {
  std::string stem = base::decode_utf8_lossy(input.stem().string());
  if (stem.empty() || is_blank_text(stem)) stem = "analysis";
  std::string name;
  // The size test comes first so substr cannot run past the stem: "investigate" is one character
  // shorter than "investigate_" and so gains the prefix.
  if (stem.size() >= prefix.size() &&
      base::equals_ignore_ascii_case(std::string_view(stem).substr(0, prefix.size()), prefix)) {
    name = stem;
  } else {
    name = std::string(prefix) + stem;
  }
  std::filesystem::path out = base::join_path("artifacts", name);
  // Any dot left in the name counts as an extension: "sales.v2.csv" has stem "sales.v2", and
  // "investigate_sales.v2" becomes "investigate_sales.md".
  out.replace_extension(json ? "json" : "md");
  return out;
}

std::filesystem::path investigate_artifact_path(const std::filesystem::path& input, bool json) {
  return default_artifact_path("investigate_", input, json);
}

std::filesystem::path drivers_artifact_path(const std::filesystem::path& input, bool json) {
  return default_artifact_path("drivers_", input, json);
}

std::filesystem::path investigate_artifact_path(const options::AnalyzeInvestigateArgs& args) {
  return investigate_artifact_path(args.input, args.output_format == options::OutputFormat::Json);
}

std::filesystem::path drivers_artifact_path(const options::AnalyzeDriversArgs& args) {
  return drivers_artifact_path(args.input, args.output_format == options::OutputFormat::Json);
}

}  // namespace tallowmere::outputs
