#include "base/files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>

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
  write_file(p, "short");  // truncates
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

}  // namespace
}  // namespace tallowmere::base
