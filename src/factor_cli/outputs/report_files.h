// Writing a report in the form `--output-format` asks for (md, json, both or html) and printing
// where it went. Every command with that option writes its report files here, so that how a file
// is written is decided in one place.
//
// A report has one file (md, json, html: the path given) or two (both: a markdown and a JSON file,
// markdown first). Each text is built while its file is written: its builder appends to a sink
// that writes into the file a buffer at a time (base/text_sink.h), so a report of millions of rows
// never exists whole in memory. The HTML page is rendered from the markdown, which is built in
// memory for that form alone (the converter needs the whole text). The commands differ in what they print,
// and those differences are part of their interface, so each caller describes its own lines (`ReportLines`):
// their texts and how paths are shown.
//
// Callers may rely on:
//   - `write_report` writes the files in the order: the command's other outputs (`OtherOutput`),
//     then markdown, JSON, HTML, each to a temporary name beside it; only once every one is
//     complete are they put in place, together (base/atomic_file.h `commit_together`), so a write
//     cut short (a full disk, a file-size limit, a folder where the JSON goes, a signal) leaves
//     every earlier file as it was and no temporary file behind;
//   - a failed write throws base::Error naming the file and the system's reason ("cannot create
//     report 'sub/x.md': No such file or directory") and prints nothing: the lines follow the
//     last file put in place, so no line ever claims a file that was not written;
//   - every line printed after the files are in place (theirs, and the command's own that follow,
//     `ReportLines::after`) is built before the first is put in place, and printing built lines
//     takes no memory (base/output.h `PendingLines`): a run that has replaced its files does not
//     then fail for want of memory, and one that fails has replaced none. An HTML page is
//     rendered before its file is begun;
//   - the directories above each report file are created just before it is written, and stay
//     when a later write fails; those of an `OtherOutput` are not created;
//   - no file is written but the report's files, the other outputs and their temporary names;
//     none is removed but those temporary names and, when putting the files in place fails, a
//     file put in place before where there was none;
//   - the writer does not check whether a file is also an input: commands do that first
//     (same_file_guard.h).
//
// Threads: everything here runs on the calling thread, the files created there too (see
// base/atomic_file.h); a text builder may format on other threads, but appends to its sink on the
// calling one.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/output.h"
#include "base/text_sink.h"

namespace tallowmere::outputs {

// The forms of every command's `--output-format`.
enum class ReportForm { Md, Json, Both, Html };

// The form of a command's own `--output-format` value set (OutputFormat, AnalyzeOutputFormat, ...):
// every set has md, json and both, some also html.
template <typename Format>
constexpr ReportForm report_form(Format format) {
  if (format == Format::Md) return ReportForm::Md;
  if (format == Format::Json) return ReportForm::Json;
  if constexpr (requires { Format::Html; }) {
    if (format == Format::Html) return ReportForm::Html;
  }
  return ReportForm::Both;
}

// The files of one report: one path set for md, json and html, the markdown and the JSON path for
// both.
struct ReportFiles {
  std::optional<std::filesystem::path> markdown;
  std::optional<std::filesystem::path> json;
  std::optional<std::filesystem::path> html;
};

// The files of a report in `form` at `out`: both takes its two paths from `split_report_paths`,
// except at a device or an open descriptor (`base::WriteTarget::in_place`), which gets the
// markdown alone: the user named one place, and a path beside a device is no place for a file.
ReportFiles report_files(const std::filesystem::path& out, ReportForm form);

// Builds one text by appending it to the sink it is given.
using ReportText = std::function<void(base::TextSink&)>;

// The texts of one report, each built when its file is written.
struct ReportTexts {
  ReportText markdown;  // also the source of the HTML page
  ReportText json;
};

// What is printed for the files written: one line per file, its label followed by its path,
// once every file is in place.
struct ReportLines {
  // Every member has a default, so that a caller names only what it prints.

  // The labels of a one-file report.
  std::string markdown{};
  std::string json{};
  std::string html{};
  // The lines of a two-file report: `both_heading` as they are, then a line for each file.
  std::vector<std::string> both_heading{};
  std::string both_markdown{};
  std::string both_json{};

  // How a path is shown in its line; without one, its bytes as the system holds them. Either way
  // the line is printed escaped (base/output.h): a control character in a name never reaches the
  // terminal.
  std::function<std::string(const std::filesystem::path&)> show_path{};

  // The command's own lines (and warnings) that follow the files' lines.
  base::PendingLines after{};
};

// A file a command writes beside its report (analyze-suggest's suggested profile): written before
// the report's files and put in place together with them, so that a run that fails replaces none
// of its outputs. Its line is the caller's to print.
struct OtherOutput {
  std::filesystem::path path;
  ReportText text;
  std::string role;  // as messages name it: "suggested profile"
};

// Writes the files of a report (after `others`, if any) and prints its lines. Throws base::Error.
void write_report(const ReportFiles& files, const ReportTexts& texts, const ReportLines& lines,
                  const std::vector<OtherOutput>& others = {});

// Writes one output file, replacing an earlier one only when complete, then prints `after` (built
// before, as `ReportLines::after` is). A failure names the role and the path.
void write_output_file(const std::filesystem::path& path, const ReportText& text, std::string_view role,
                       const base::PendingLines& after = {});
void write_output_file(const std::filesystem::path& path, std::string_view text, std::string_view role,
                       const base::PendingLines& after = {});

}  // namespace tallowmere::outputs
