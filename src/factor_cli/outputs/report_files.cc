#include "factor_cli/outputs/report_files.h"

#include "base/files.h"
#include "base/output.h"
#include "factor_cli/outputs/html_page.h"
#include "factor_cli/outputs/report_paths.h"

namespace tallowmere::outputs {

ReportFiles report_files(const std::filesystem::path& out, ReportForm form) {
  ReportFiles files;
  switch (form) {
    case ReportForm::Md:
      files.markdown = out;
      break;
    case ReportForm::Json:
      files.json = out;
      break;
    case ReportForm::Html:
      files.html = out;
      break;
    case ReportForm::Both: {
      // A device or a descriptor (/dev/null, /dev/stdout) takes the markdown, as named; no JSON
      // path is derived from it, which would be a regular file such as /dev/null.json.
      if (base::write_target(out).in_place()) {
        files.markdown = out;
        break;
      }
      // An --out ending in .json keeps the JSON there and puts the markdown beside it, so
      // neither file overwrites the other.
      ReportPaths paths = split_report_paths(out);
      files.markdown = std::move(paths.markdown);
      files.json = std::move(paths.json);
      break;
    }
  }
  return files;
}

void write_report(const ReportFiles& files, const ReportTexts& texts, const ReportLines& lines) {
  const bool both = files.markdown && files.json;
  std::vector<std::string> pending;
  auto emit = [&](const std::string& line) {
    if (lines.when == ReportLines::When::AfterEachFile) {
      base::print_line(line);
    } else {
      pending.push_back(line);
    }
  };
  // The heading of a two-file report goes with the first file's line, so it is never shown
  // before a file has been written.
  bool heading_due = both;
  auto announce = [&](const std::string& line) {
    if (heading_due) {
      for (const std::string& heading : lines.both_heading) emit(heading);
      heading_due = false;
    }
    emit(line);
  };
  auto write = [&](const std::filesystem::path& path, const std::function<std::string()>& text,
                   const std::string& label) {
    ensure_parent_dir(path);
    write_output_file(path, text(), "report");
    announce(label + (lines.show_path ? lines.show_path(path) : path.native()));
  };

  if (files.markdown) write(*files.markdown, texts.markdown, both ? lines.both_markdown : lines.markdown);
  if (files.json) write(*files.json, texts.json, both ? lines.both_json : lines.json);
  if (files.html) {
    write(
        *files.html, [&] { return render_html_page(texts.markdown()); }, lines.html);
  }
  for (const std::string& line : pending) base::print_line(line);
}

void write_output_file(const std::filesystem::path& path, std::string_view text, std::string_view role) {
  base::naming_file_errors(role, [&] { base::write_file(path, text); });
}

}  // namespace tallowmere::outputs
