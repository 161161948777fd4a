#include "factor_cli/outputs/report_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "base/error.h"
#include "base/files.h"
#include "base/test_files.h"

namespace tallowmere::outputs {
namespace {

namespace fs = std::filesystem;

class WriteReportTest : public ::testing::Test {
 protected:
  // Writes the report and returns what it printed, and its error message ("" when it succeeded).
  std::pair<std::string, std::string> run(const ReportFiles& files, const ReportTexts& texts,
                                          const ReportLines& lines) {
    base::testing::StdoutCapture capture(root_ / "stdout.txt");
    std::string error;
    try {
      write_report(files, texts, lines);
    } catch (const base::Error& e) {
      error = e.what();
    }
    return {capture.take(), error};
  }

  base::testing::ScratchDir scratch_;
  const fs::path root_ = scratch_.path();
};

// A two-file report that cannot be written whole (a folder where the markdown or the JSON goes,
// a JSON that fails while it is built): the error names the file, both earlier files stay as
// they were, no temporary file is left, and no line is printed. Written whole, the heading comes
// first, then a line for each file.
TEST_F(WriteReportTest, TwoFilesReplaceTheEarlierOnesTogetherOrNotAtAll) {
  enum class Fault { None, MarkdownFolder, JsonFolder, JsonBuild };
  struct Case {
    const char* name;
    Fault fault;
    std::string error;
    std::string stdout_text;
  };
  const fs::path dir = root_ / "out";
  const std::vector<Case> cases = {
      {"markdown is a folder", Fault::MarkdownFolder,
       "cannot create report '" + (dir / "r.md").string() + "': Is a directory", ""},
      {"json is a folder", Fault::JsonFolder,
       "cannot create report '" + (dir / "r.json").string() + "': Is a directory", ""},
      {"json fails while built", Fault::JsonBuild, "the JSON could not be built", ""},
      {"written", Fault::None, "", "\nArtifacts\nmd r.md\njson r.json\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::ofstream(dir / "r.md") << "old markdown";
    std::ofstream(dir / "r.json") << "old json";
    if (c.fault == Fault::MarkdownFolder) {
      fs::remove(dir / "r.md");
      fs::create_directories(dir / "r.md/keep");
    }
    if (c.fault == Fault::JsonFolder) {
      fs::remove(dir / "r.json");
      fs::create_directories(dir / "r.json/keep");
    }

    const ReportLines lines{
        .both_heading = {"", "Artifacts"},
        .both_markdown = "md ",
        .both_json = "json ",
        .show_path = [](const fs::path& path) { return path.filename().string(); },
    };
    const ReportTexts texts{[](base::TextSink& out) { out.append("markdown text"); },
                            [&](base::TextSink& out) {
                              out.append("json ");
                              if (c.fault == Fault::JsonBuild)
                                throw base::Error("the JSON could not be built");
                              out.append("text");
                            }};
    const auto [printed, error] = run(report_files(dir / "r.md", ReportForm::Both), texts, lines);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(printed, c.stdout_text);
    const bool written = c.fault == Fault::None;
    if (c.fault != Fault::MarkdownFolder) {
      EXPECT_EQ(base::read_file(dir / "r.md"), written ? "markdown text" : "old markdown");
    }
    if (c.fault != Fault::JsonFolder) {
      EXPECT_EQ(base::read_file(dir / "r.json"), written ? "json text" : "old json");
    }
    size_t names = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) ++names;
    EXPECT_EQ(names, 2u) << "a temporary file was left behind";
  }
}

// Each text is built only for a file the form writes, once; the HTML page is made from the
// markdown. Both at a device writes the markdown alone: no JSON path is derived from /dev/null.
TEST_F(WriteReportTest, BuildsOnlyTheTextsOfItsFiles) {
  struct Case {
    ReportForm form;
    const char* out;
    int markdown_builds;
    int json_builds;
    std::string printed;
  };
  const std::vector<Case> cases = {
      {ReportForm::Md, "r.md", 1, 0, "markdown r.md\n"},
      {ReportForm::Json, "r.json", 0, 1, "json r.json\n"},
      {ReportForm::Html, "r.html", 1, 0, "html r.html\n"},
      {ReportForm::Both, "r.json", 1, 1, "both markdown r.md\nboth json r.json\n"},
      {ReportForm::Both, "/dev/null", 1, 0, "markdown null\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    const fs::path dir = root_ / "out";
    fs::remove_all(dir);
    int markdown_builds = 0;
    int json_builds = 0;
    const ReportTexts texts{[&](base::TextSink& out) {
                              ++markdown_builds;
                              out.append("# Title\n");
                            },
                            [&](base::TextSink& out) {
                              ++json_builds;
                              out.append("{}");
                            }};
    const ReportLines lines{
        .markdown = "markdown ",
        .json = "json ",
        .html = "html ",
        .both_markdown = "both markdown ",
        .both_json = "both json ",
        .show_path = [](const fs::path& path) { return path.filename().string(); },
    };
    const auto [printed, error] = run(report_files(dir / c.out, c.form), texts, lines);
    EXPECT_EQ(error, "");
    EXPECT_EQ(printed, c.printed);
    EXPECT_EQ(markdown_builds, c.markdown_builds);
    EXPECT_EQ(json_builds, c.json_builds);
    if (c.form == ReportForm::Html) {
      const std::string page = base::read_file(dir / "r.html");
      EXPECT_TRUE(page.starts_with("<!doctype html>"));
      EXPECT_NE(page.find("<h1>Title</h1>"), std::string::npos);
    }
  }
}

// A text that fails to reach its file while it is being built (a full device): the error names
// the file, the builder goes no further, the earlier markdown stays, and no line is printed.
TEST_F(WriteReportTest, WriteFailingWhileTheTextIsBuiltNamesTheFile) {
  const fs::path markdown = root_ / "r.md";
  std::ofstream(markdown) << "old markdown";
  size_t rows_built = 0;
  const ReportTexts texts{[](base::TextSink& out) { out.append("markdown text"); },
                          [&](base::TextSink& out) {
                            for (; rows_built < 100000; ++rows_built) out.append("{\"row\": 1},\n");
                          }};
  const ReportLines lines{.both_markdown = "md ", .both_json = "json "};
  const auto [printed, error] =
      run(ReportFiles{.markdown = markdown, .json = "/dev/full", .html = {}}, texts, lines);
  EXPECT_EQ(error, "cannot write report '/dev/full': No space left on device");
  EXPECT_LT(rows_built, 100000u);
  EXPECT_EQ(base::read_file(markdown), "old markdown");
  EXPECT_EQ(printed, "");
}

}  // namespace
}  // namespace tallowmere::outputs
