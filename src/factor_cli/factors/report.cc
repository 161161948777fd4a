#include "factor_cli/factors/report.h"

#include <filesystem>

#include "base/error.h"
#include "base/files.h"
#include "base/output.h"
#include "base/utf8.h"
#include "factor_cli/outputs/report_files.h"
#include "factor_cli/outputs/same_file_guard.h"
#include "factor_io/artifacts.h"
#include "report/markdown_report.h"

namespace tallowmere::factors {

void run_report(options::ReportArgs args) {
  // Full Unicode lower-casing, so that any spelling of "markdown" is accepted (the Kelvin sign
  // included); checked before the artifact directory is looked at.
  if (base::to_lower(args.format) != "markdown")
    throw base::Error("only markdown format is supported in MVP");
  const std::filesystem::path factors_json = base::join_path(args.artifacts, factor_io::kFactorsJson);
  outputs::refuse_unsafe_outputs({{"--out", args.out}}, {{"--artifacts", factors_json}});
  const factor_io::ArtifactSummary summary =
      base::naming_file_errors("artifact", [&] { return factor_io::read_artifact_summary(args.artifacts); });
  const std::string text = report::markdown_report(summary);
  // No directory is created for the report: a missing one is the system's error.
  base::PendingLines written;
  written.line("Report written to " + args.out);
  outputs::write_output_file(args.out, text, "report", written);
}

}  // namespace tallowmere::factors
