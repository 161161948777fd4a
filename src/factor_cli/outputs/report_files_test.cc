#include "factor_cli/outputs/report_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "base/error.h"
#include "base/files.h"
#include "base/test_files.h"

namespace tallowmere::outputs {
namespace {

namespace fs = std::filesystem;

// Standard output (descriptor 1, where the report lines go) sent to a file until `take`.
class StdoutCapture {
 public:
  explicit StdoutCapture(fs::path file) : file_(std::move(file)) {
    std::fflush(stdout);
    saved_ = ::dup(1);
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::close(fd);
  }
  ~StdoutCapture() { restore(); }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  std::string take() {
    restore();
    return base::read_file(file_);
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, 1);
    ::close(saved_);
    saved_ = -1;
  }
  fs::path file_;
  int saved_ = -1;
};

class WriteReportTest : public ::testing::Test {
 protected:
  // Writes the report and returns what it printed, and its error message ("" when it succeeded).
  std::pair<std::string, std::string> run(const ReportFiles& files, const ReportTexts& texts,
                                          const ReportLines& lines) {
    StdoutCapture capture(root_ / "stdout.txt");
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

// A two-file report whose markdown or JSON path is a directory: the error names the file, the
// files before the failure stay written, and only lines of files written may appear — none at all when lines
// wait for the last write, and a heading never without a file line after it.
TEST_F(WriteReportTest, FailedWriteClaimsNoFileItDidNotWrite) {
  enum class Blocked { None, Markdown, Json };
  using When = ReportLines::When;
  struct Case {
    const char* name;
    When when;
    std::vector<std::string> heading;
    Blocked blocked;
    std::string stdout_text;
  };
  const std::vector<Case> cases = {
      {"each file, json blocked", When::AfterEachFile, {}, Blocked::Json, "md r.md\n"},
      {"each file, heading, json blocked",
       When::AfterEachFile,
       {"", "Artifacts"},
       Blocked::Json,
       "\nArtifacts\nmd r.md\n"},
      {"each file, heading, markdown blocked", When::AfterEachFile, {"", "Artifacts"}, Blocked::Markdown, ""},
      {"all files, json blocked", When::AfterAllFiles, {}, Blocked::Json, ""},
      {"all files, heading, json blocked", When::AfterAllFiles, {"", "Artifacts"}, Blocked::Json, ""},
      {"all files, heading, written",
       When::AfterAllFiles,
       {"", "Artifacts"},
       Blocked::None,
       "\nArtifacts\nmd r.md\njson r.json\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = root_ / "out";
    fs::remove_all(dir);
    fs::create_directories(dir);
    if (c.blocked == Blocked::Markdown) fs::create_directories(dir / "r.md");
    if (c.blocked == Blocked::Json) fs::create_directories(dir / "r.json");

    const ReportLines lines{
        .both_heading = c.heading,
        .both_markdown = "md ",
        .both_json = "json ",
        .when = c.when,
        .show_path = [](const fs::path& path) { return path.filename().string(); },
    };
    const auto [printed, error] = run(report_files(dir / "r.md", ReportForm::Both),
                                      {[](base::TextSink& out) { out.append("markdown text"); },
                                       [](base::TextSink& out) { out.append("json text"); }},
                                      lines);
    EXPECT_EQ(printed, c.stdout_text);
    const std::string blocked_path = (dir / (c.blocked == Blocked::Markdown ? "r.md" : "r.json")).string();
    EXPECT_EQ(error, c.blocked == Blocked::None
                         ? ""
                         : "cannot create report '" + blocked_path + "': Is a directory");
    if (c.blocked != Blocked::Markdown) {
      EXPECT_EQ(base::read_file(dir / "r.md"), "markdown text");
    }
    if (c.blocked == Blocked::None) {
      EXPECT_EQ(base::read_file(dir / "r.json"), "json text");
    }
    if (c.blocked == Blocked::Markdown) {
      EXPECT_FALSE(fs::exists(dir / "r.json"));
    }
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
// the file, the builder goes no further, the markdown written before stays, and no line claims
// the JSON file.
TEST_F(WriteReportTest, WriteFailingWhileTheTextIsBuiltNamesTheFile) {
  using When = ReportLines::When;
  for (When when : {When::AfterEachFile, When::AfterAllFiles}) {
    const fs::path markdown = root_ / "r.md";
    fs::remove(markdown);
    size_t rows_built = 0;
    const ReportTexts texts{[](base::TextSink& out) { out.append("markdown text"); },
                            [&](base::TextSink& out) {
                              for (; rows_built < 100000; ++rows_built) out.append("{\"row\": 1},\n");
                            }};
    const ReportLines lines{.both_markdown = "md ", .both_json = "json ", .when = when};
    const auto [printed, error] =
        run(ReportFiles{.markdown = markdown, .json = "/dev/full", .html = {}}, texts, lines);
    EXPECT_EQ(error, "cannot write report '/dev/full': No space left on device");
    EXPECT_LT(rows_built, 100000u);
    EXPECT_EQ(base::read_file(markdown), "markdown text");
    EXPECT_EQ(printed, when == When::AfterEachFile ? "md " + markdown.string() + "\n" : "");
  }
}

}  // namespace
}  // namespace tallowmere::outputs
