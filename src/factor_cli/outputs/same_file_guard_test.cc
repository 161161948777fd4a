/*
 * Tests the same-file guard against real files in a scratch folder: a CSV, a symbolic link to it,
 * a dangling link naming a report that does not exist yet, a read-only file, descriptors opened
 * the way a shell redirection would open them, and a pipe. Each case builds lists of named outputs
 * and inputs and compares the exact message thrown, or "<no error>" when the call returns.
 * Descriptors opened in SetUp stay open for the whole test, so their /dev/fd paths name live files
 * while the cases run.
 */
#include "factor_cli/outputs/same_file_guard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/test_files.h"

namespace tallowmere::outputs {
namespace {

namespace fs = std::filesystem;

class SameFileGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(root_ / "d.csv") << "region,amount\n";
    fs::create_symlink("d.csv", root_ / "link.csv");
    fs::create_directory(root_ / "out");
    // The relative target resolves inside out/, so once followed this link is out/r.md, the report
    // path the cases below use.
    fs::create_symlink("r.md", root_ / "out/alias.json");  // dangling: r.md is not there yet
    // kept.md is made read-only next, so an output there is refused by the write-protection check
    // rather than by a clash.
    std::ofstream(root_ / "kept.md") << "kept";
    ::chmod((root_ / "kept.md").c_str(), 0444);
    // As a shell's `7>> d.csv`, `8>> kept.md` and `cmd | ...`.
    appending_.reset(::open((root_ / "d.csv").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    // A descriptor on a file that is not an input shows that an output named through /dev/fd is
    // judged by the file it is open on, not refused for being a descriptor.
    elsewhere_.reset(::open((root_ / "kept.md").c_str(), O_RDONLY | O_CLOEXEC));
    // Both ends are kept open by the fixture; a failed pipe2 ends the test before any case runs.
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    pipe_.read_end.reset(ends[0]);
    pipe_.write_end.reset(ends[1]);
  }

  // Valid only while the descriptor stays open in this process.
  static std::string fd_path(int fd) { return "/dev/fd/" + std::to_string(fd); }

  std::string refusal(const std::vector<NamedFile>& outputs, const std::vector<NamedFile>& inputs) {
    return base::testing::error_of([&] { refuse_unsafe_outputs(outputs, inputs); });
  }

  base::testing::ScratchDir scratch_;
  // Declared after scratch_, so the scratch folder exists before its path is read here.
  const fs::path root_ = scratch_.path();
  base::Fd appending_;
  base::Fd elsewhere_;
  struct {
    base::Fd read_end;
    base::Fd write_end;
  } pipe_;
};

TEST_F(SameFileGuardTest, RefusesAnOutputThatIsAnInputOrAnotherOutputOrReadOnly) {
  const std::string d = (root_ / "d.csv").string();
  const std::string link = (root_ / "link.csv").string();
  const std::string md = (root_ / "out/r.md").string();
  struct Case {
    const char* name;
    std::vector<NamedFile> outputs;
    std::vector<NamedFile> inputs;
    std::string refusal;
  };
  // Case order matters only within a case: in "a derived path" the first output passes and the
  // second is the one refused, and in "read-only" the clash checks find nothing before the
  // write-protection check.
  const std::vector<Case> cases = {
      {"the input itself",
       {{"--out", d}},
       {{"--input", d}},
       "--out '" + d + "' is the same file as --input '" + d + "'; choose another output path"},
      {"through a link",
       {{"--out", link}},
       {{"--profile-config", "x.toml"}, {"--input", d}},
       "--out '" + link + "' is the same file as --input '" + d + "'; choose another output path"},
      {"a derived path",
       {{"--out", md}, {"--out", d}},
       {{"--input", d}},
       "--out '" + d + "' is the same file as --input '" + d + "'; choose another output path"},
      {"two outputs",
       {{"--out", md}, {"--out-profile", (root_ / "out/../out/r.md").string()}},
       {},
       "--out '" + md + "' and --out-profile '" + (root_ / "out/../out/r.md").string() +
           "' are the same file; choose another output path"},
      {"through a dangling link",
       {{"--out", md}, {"--out", (root_ / "out/alias.json").string()}},
       {},
       "--out '" + md + "' and --out '" + (root_ / "out/alias.json").string() +
           "' are the same file; choose another output path"},
      {"read-only",
       {{"--out", md}, {"--out-profile", (root_ / "kept.md").string()}},
       {{"--input", d}},
       "--out-profile '" + (root_ / "kept.md").string() +
           "' is read-only; make it writable or choose another output path"},
      {"a character device", {{"--out", "/dev/null"}}, {{"--input", "/dev/null"}}, "<no error>"},
      {"a descriptor appending to the input",
       {{"--out", fd_path(appending_.get())}},
       {{"--input", link}},
       "--out '" + fd_path(appending_.get()) + "' is the same file as --input '" + link +
           "'; choose another output path"},
      {"a descriptor open on another file",
       {{"--out", fd_path(elsewhere_.get())}},
       {{"--input", d}},
       "<no error>"},
      {"the pipe it reads",
       {{"--out", "/proc/self/fd/" + std::to_string(pipe_.write_end.get())}},
       {{"--input", fd_path(pipe_.read_end.get())}},
       "--out '/proc/self/fd/" + std::to_string(pipe_.write_end.get()) + "' is the same file as --input '" +
           fd_path(pipe_.read_end.get()) + "'; choose another output path"},
      {"two descriptors on one file",
       {{"--out", fd_path(appending_.get())}, {"--out-profile", fd_path(appending_.get())}},
       {},
       "<no error>"},
      {"beside the input", {{"--out", md}}, {{"--input", d}}, "<no error>"},
  };
  // SCOPED_TRACE puts the case name on any failing comparison.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal(c.outputs, c.inputs), c.refusal);
  }
}

// A command's own wording sees the pairs that are one file in order (each output against every
// later one), may let one pass, and refuses with its own text; outputs written in place are its
// to judge.
TEST_F(SameFileGuardTest, OwnWordingForOutputsThatAreOneFile) {
  // a and c are one file through the dangling link, b and d are both /dev/null, and e stands
  // apart; a clash is only ever offered pairs that are one file.
  const std::vector<NamedFile> outputs = {{"a", root_ / "out/r.md"},
                                          {"b", "/dev/null"},
                                          {"c", root_ / "out/alias.json"},
                                          {"d", "/dev/null"},
                                          {"e", root_ / "beside.md"}};
  std::vector<std::string> seen;
  // Returning nullopt for the first pair seen lets that pair pass, so the check goes on to the
  // next pair that is one file.
  auto wording = [&](bool pass_first) {
    return
        [&seen, pass_first](const NamedFile& first, const NamedFile& second) -> std::optional<std::string> {
          seen.push_back(first.option + second.option);
          if (pass_first && seen.size() == 1) return std::nullopt;
          return "refused " + first.option + " and " + second.option;
        };
  };
  // a and c is the first pair that is one file, and the refusal stops the scan there, so the
  // callback sees only that pair.
  EXPECT_EQ(base::testing::error_of([&] { refuse_shared_outputs(outputs, wording(false)); }),
            "refused a and c");
  EXPECT_EQ(seen, std::vector<std::string>{"ac"});
  seen.clear();
  EXPECT_EQ(base::testing::error_of([&] { refuse_shared_outputs(outputs, wording(true)); }),
            "refused b and d");
  EXPECT_EQ(seen, (std::vector<std::string>{"ac", "bd"}));
  // Two outputs that are different files never reach the callback, and nothing is thrown.
  EXPECT_EQ(base::testing::error_of([&] {
              refuse_shared_outputs({outputs[0], outputs[4]}, wording(false));
            }),
            "<no error>");
}

TEST_F(SameFileGuardTest, NamesEveryFileOfAReport) {
  // Both forms give the markdown path and a JSON path beside it, so the guard sees an output the
  // user did not name.
  ReportFiles files = report_files(root_ / "out/r.md", ReportForm::Both);
  std::vector<NamedFile> named = named_report_files(files, "--out");
  ASSERT_EQ(named.size(), 2u);
  EXPECT_EQ(named[0].path, root_ / "out/r.md");
  EXPECT_EQ(named[1].path, root_ / "out/r.json");
  std::vector<NamedFile> inputs;
  // An absent path adds nothing, so the inputs hold only --input-new, which the derived JSON
  // output then clashes with.
  add_named_file(inputs, "--input", std::nullopt);
  add_named_file(inputs, "--input-new", (root_ / "out/r.json").string());
  EXPECT_EQ(refusal(named, inputs), "--out '" + (root_ / "out/r.json").string() +
                                        "' is the same file as --input-new '" +
                                        (root_ / "out/r.json").string() + "'; choose another output path");
}

// Two inputs that are one stream are refused, whatever names them: a pipe (a shell's `cmd |`
// seen through /dev/fd), a FIFO, a device. One regular file named twice is read twice, and so is
// one named through a link; a directory fails when it is read.
TEST_F(SameFileGuardTest, RefusesTwoInputsThatAreOneStream) {
  const std::string pipe = fd_path(pipe_.read_end.get());
  const fs::path fifo = root_ / "fifo";
  // Creating the FIFO does not open it, so nothing blocks here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string d = (root_ / "d.csv").string();
  const std::string link = (root_ / "link.csv").string();
  auto refused = [](const std::string& first, const std::string& second) {
    return "--base '" + first + "' and --new '" + second +
           "' are one stream, which can be read only once; save it to a file and pass that file to both";
  };
  struct Case {
    std::vector<NamedFile> inputs;
    std::string message;
  };
  // The --config case shows that the first pair of one stream is found past unrelated inputs; the
  // later cases pass because their files are regular, are a directory, are different devices, or
  // do not exist.
  const std::vector<Case> cases = {
      {{{"--base", pipe}, {"--new", pipe}}, refused(pipe, pipe)},
      {{{"--base", fifo}, {"--new", fifo}}, refused(fifo.string(), fifo.string())},
      {{{"--base", "/dev/zero"}, {"--new", "/dev/zero"}}, refused("/dev/zero", "/dev/zero")},
      {{{"--config", d}, {"--base", pipe}, {"--new", pipe}}, refused(pipe, pipe)},
      {{{"--base", pipe}, {"--new", d}}, "<no error>"},
      {{{"--base", d}, {"--new", link}}, "<no error>"},
      {{{"--base", root_.string()}, {"--new", root_.string()}}, "<no error>"},
      {{{"--base", "/dev/zero"}, {"--new", "/dev/null"}}, "<no error>"},
      {{{"--base", (root_ / "missing").string()}, {"--new", (root_ / "missing").string()}}, "<no error>"},
  };
  for (const Case& c : cases) {
    // Streaming the first input path identifies which case failed, since these cases have no
    // names.
    EXPECT_EQ(base::testing::error_of([&] { refuse_one_stream_twice(c.inputs); }), c.message)
        << c.inputs[0].path;
  }
}

}  // namespace
}  // namespace tallowmere::outputs
