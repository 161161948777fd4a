#include "factor_cli/factors/report.h"

#include "base/error.h"
#include "base/files.h"
#include "base/output.h"
#include "base/utf8.h"
#include "factor_io/artifacts.h"
#include "report/markdown_report.h"

namespace tallowmere::factors {

void run_report(options::Report args) {
  // Full Unicode lower-casing, so that any spelling of "markdown" is accepted (the Kelvin sign
  // included); checked before the artifact directory is looked at.
  if (base::to_lower(args.format) != "markdown")
    throw base::Error("only markdown format is supported in MVP");
  const factor_io::ArtifactSummary summary = factor_io::read_artifact_summary(args.artifacts);
  const std::string text = report::markdown_report(summary);
  // No directory is created for the report: a missing one is the system's error.
  base::write_file(args.out, text);
  base::print_line("Report written to " + args.out);
}

}  // namespace tallowmere::factors
