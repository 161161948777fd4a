#include "base/files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace tallowmere::base {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tm_files_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

std::string message_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.message();
  }
  return "<no error>";
}

TEST_F(FilesTest, WriteThenReadBack) {
  fs::path p = dir_ / "a.bin";
  std::string data("x\0y\r\n", 5);
  data += std::string(200000, 'z');
  write_file(p, data);
  EXPECT_EQ(read_file(p), data);
  write_file(p, "short");  // replaces
  EXPECT_EQ(read_file(p), "short");
  write_file(p, "");
  EXPECT_EQ(read_file(p), "");
}

TEST_F(FilesTest, FailuresCarryOnlyTheSystemText) {
  EXPECT_EQ(message_of([&] { read_file(dir_ / "missing.csv"); }), "No such file or directory");
  EXPECT_EQ(message_of([&] { read_file(dir_); }), "Is a directory");
  EXPECT_EQ(message_of([&] { write_file(dir_ / "no" / "such" / "dir.txt", "x"); }),
            "No such file or directory");
  EXPECT_EQ(system_error_text(ENOENT), "No such file or directory");
  EXPECT_EQ(system_error_text(EACCES), "Permission denied");
}

TEST_F(FilesTest, SystemErrorsRecordTheActionAndPathAndAreWordedWithARole) {
  try {
    read_file(dir_ / "missing.csv");
    FAIL() << "read";
  } catch (const SystemError& e) {
    EXPECT_EQ(e.action(), FileAction::Open);
    EXPECT_EQ(e.path(), dir_ / "missing.csv");
    EXPECT_EQ(e.errnum(), ENOENT);
  }
  struct Case {
    FileAction action;
    const char* role;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {FileAction::Open, "input", "cannot open input 'd/x': No such file or directory"},
      {FileAction::Read, "prices", "cannot read prices 'd/x': No such file or directory"},
      {FileAction::Create, "report", "cannot create report 'd/x': No such file or directory"},
      {FileAction::Write, "artifact", "cannot write artifact 'd/x': No such file or directory"},
      {FileAction::MakeDir, "report", "cannot create report folder 'd/x': No such file or directory"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describe_file_error(SystemError(c.action, ENOENT, "d/x"), c.role), c.expected);
  }
  // Only failures of the system are reworded; other errors pass as they are.
  EXPECT_EQ(message_of([&] { naming_file_errors("input", [&] { read_file(dir_ / "missing.csv"); }); }),
            "cannot open input '" + (dir_ / "missing.csv").string() + "': No such file or directory");
  EXPECT_EQ(message_of([] { naming_file_errors("input", [] { throw Error("bad record"); }); }), "bad record");
  EXPECT_EQ(naming_file_errors("input", [] { return 7; }), 7);
}

TEST_F(FilesTest, SameFileByInodeWhenBothExistElseByResolvedPath) {
  write_file(dir_ / "a.csv", "a");
  write_file(dir_ / "b.csv", "b");
  fs::create_directory(dir_ / "sub");
  fs::create_symlink("a.csv", dir_ / "link.csv");
  fs::create_hard_link(dir_ / "a.csv", dir_ / "hard.csv");
  fs::create_symlink(dir_ / "sub", dir_ / "sublink");
  struct Case {
    fs::path a;
    fs::path b;
    bool same;
  };
  const std::vector<Case> cases = {
      {dir_ / "a.csv", dir_ / "a.csv", true},
      {dir_ / "a.csv", dir_ / "sub/../a.csv", true},
      {dir_ / "a.csv", dir_ / "link.csv", true},
      {dir_ / "a.csv", dir_ / "hard.csv", true},
      {dir_ / "a.csv", dir_ / "b.csv", false},
      // Not there yet: the same name through a linked folder, or not.
      {dir_ / "sub/new.md", dir_ / "sublink/new.md", true},
      {dir_ / "sub/new.md", dir_ / "sub/other.md", false},
      {dir_ / "a.csv", dir_ / "missing.csv", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a.string() + " vs " + c.b.string());
    EXPECT_EQ(same_file(c.a, c.b), c.same);
    EXPECT_EQ(same_file(c.b, c.a), c.same);
  }
}

}  // namespace
}  // namespace tallowmere::base
