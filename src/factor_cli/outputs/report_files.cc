#include "factor_cli/outputs/report_files.h"

#include <string>
#include <vector>

#include "base/atomic_file.h"
#include "base/error.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/output.h"
#include "base/strings.h"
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

namespace {

// Writes one output file to its temporary name and hands it over complete, not yet in place. The
// text is built as it is written, so memory that runs out there runs out writing this file.
base::AtomicFile write_unplaced(const std::filesystem::path& path, const ReportText& text,
                                std::string_view role) {
  return base::naming_memory_while_writing(role, path, [&] {
    return base::naming_file_errors(role, [&] {
      base::TextSink file(path);
      text(file);
      return file.finish_unplaced();
    });
  });
}

}  // namespace

void write_report(const ReportFiles& files, const ReportTexts& texts, const ReportLines& lines,
                  const std::vector<OtherOutput>& others) {
  const bool both = files.markdown && files.json;
  // Every file is written to its temporary name first, and none replaces an earlier one before
  // all are complete: a JSON that cannot be written leaves the earlier markdown beside the
  // earlier JSON, not a new markdown beside an old JSON (nor a new profile beside them).
  std::vector<base::AtomicFile> complete;
  std::vector<std::string> roles;
  base::PendingLines announced;
  if (both) {
    for (const std::string& heading : lines.both_heading) announced.line(heading);
  }
  for (const OtherOutput& other : others) {
    complete.push_back(write_unplaced(other.path, other.text, other.role));
    roles.push_back(other.role);
  }
  auto write = [&](const std::filesystem::path& path, const ReportText& text, const std::string& label) {
    ensure_parent_dir(path);
    complete.push_back(write_unplaced(path, text, "report"));
    roles.push_back("report");
    announced.line(label + (lines.show_path ? lines.show_path(path) : path.native()));
  };

  if (files.markdown) write(*files.markdown, texts.markdown, both ? lines.both_markdown : lines.markdown);
  if (files.json) write(*files.json, texts.json, both ? lines.both_json : lines.json);
  if (files.html) {
    // The converter cannot unwind: memory that runs out in it ends the run at once (html_page.h),
    // so the page is rendered before its file is begun.
    const std::string page = base::naming_memory_while_writing(
        "report", *files.html, [&] { return render_html_page(base::text_of(texts.markdown)); });
    write(
        *files.html, [&](base::TextSink& out) { out.append(page); }, lines.html);
  }
  announced.append(lines.after);
  try {
    base::commit_together(complete);
  } catch (const base::SystemError& e) {
    std::string_view role = "report";
    for (std::size_t i = 0; i < complete.size(); ++i) {
      if (complete[i].path() == e.path()) role = roles[i];
    }
    throw base::Error(base::describe_file_error(e, role));
  }
  announced.print();
}

void write_output_file(const std::filesystem::path& path, const ReportText& text, std::string_view role,
                       const base::PendingLines& after) {
  base::AtomicFile file = write_unplaced(path, text, role);
  base::naming_file_errors(role, [&] { file.commit(); });
  after.print();
}

void write_output_file(const std::filesystem::path& path, std::string_view text, std::string_view role,
                       const base::PendingLines& after) {
  write_output_file(
      path, [&](base::TextSink& out) { out.append(text); }, role, after);
}

}  // namespace tallowmere::outputs
