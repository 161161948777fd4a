#include "factor_cli/outputs/report_files.h"

#include "base/files.h"

namespace tallowmere::outputs {

outputs::ReportPaths write_report_files(const std::filesystem::path& out, options::OutputFormat format,
                                       const std::string& markdown, const std::string& json) {
  outputs::ReportPaths written;
  switch (format) {
    case options::OutputFormat::Md:
      base::write_file(out, markdown);
      written.markdown = out;
      break;
    case options::OutputFormat::Json:
      base::write_file(out, json);
      written.json = out;
      break;
    case options::OutputFormat::Both:
      written = outputs::split_report_paths(out);
      outputs::ensure_parent_dir(written.markdown);
      outputs::ensure_parent_dir(written.json);
      base::write_file(written.markdown, markdown);
      base::write_file(written.json, json);
      break;
  }
  return written;
}

}  // namespace tallowmere::outputs
