/*
 * Writes the rendered report to disk in the chosen format: one file at `out` for markdown or JSON,
 * or two paths split from `out` for both. It returns the paths written, with only the written
 * format's path filled in.
 */
#include "factor_cli/drivers/report_files.h"

#include "base/files.h"

namespace tallowmere::drivers {

inputs::ReportPaths write_report_files(const std::filesystem::path& out, cli::OutputFormat format,
                                       const std::string& markdown, const std::string& json) {
  inputs::ReportPaths written;
  switch (format) {
    case cli::OutputFormat::Md:
      base::write_file(out, markdown);
      written.markdown = out;
      break;
    case cli::OutputFormat::Json:
      base::write_file(out, json);
      written.json = out;
      break;
    case cli::OutputFormat::Both:
      written = inputs::split_report_paths(out);
      // Parent directories are created only for the split paths; the single-format cases write to
      // `out` directly.
      inputs::ensure_parent_dir(written.markdown);
      inputs::ensure_parent_dir(written.json);
      base::write_file(written.markdown, markdown);
      base::write_file(written.json, json);
      break;
  }
  return written;
}

}  // namespace tallowmere::drivers
