#include "base/tempfile.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "base/error.h"
#include "base/test_files.h"

namespace tallowmere::base {
namespace {

namespace fs = std::filesystem;

// A private directory that TMPDIR points to for the length of a test.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tm_tempfile_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    env_.set("TMPDIR", dir_.string());
  }
  void TearDown() override { fs::remove_all(dir_); }
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path dir_;
  testing::ScopedEnv env_;
};

TEST_F(TempDirTest, TempDirFollowsTmpdirAndFallsBackWhenUnsetOrEmpty) {
  EXPECT_EQ(temp_dir(), dir_);
  EXPECT_EQ(stamped_temp_path("tallowmere_analyze_", 1234, ".csv"), dir_ / "tallowmere_analyze_1234.csv");
  env_.set("TMPDIR", "");
  EXPECT_EQ(temp_dir(), fs::path("/tmp"));
  env_.unset("TMPDIR");
  EXPECT_EQ(temp_dir(), fs::path("/tmp"));
}

TEST_F(TempDirTest, CreatesMode0600WhateverTheUmaskAndWritesEveryByte) {
  mode_t old_mask = ::umask(0);
  fs::path p = dir_ / "out.csv";
  std::string expected;
  {
    ExclusiveFile f = ExclusiveFile::create(p);
    // Small pieces, a piece larger than the buffer, and pieces that straddle its edge.
    for (int i = 0; i < 5000; ++i) {
      std::string line = "row," + std::to_string(i) + "\n";
      f.write(line);
      expected += line;
    }
    std::string big(200000, 'x');
    f.write(big);
    expected += big;
    f.write("end\n");
    expected += "end\n";
    f.close();
  }
  ::umask(old_mask);
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(slurp(p), expected);
}

TEST_F(TempDirTest, NeverOverwritesAnExistingFileOrFollowsALink) {
  fs::path existing = dir_ / "taken.csv";
  { std::ofstream(existing) << "keep me\n"; }
  try {
    ExclusiveFile::create(existing);
    FAIL() << "an existing file was opened";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), std::strerror(EEXIST));
  }
  EXPECT_EQ(slurp(existing), "keep me\n");

  // A link planted under the name must not lead the write elsewhere, dangling or not.
  fs::path target = dir_ / "victim";
  fs::path link = dir_ / "link.csv";
  fs::create_symlink(target, link);
  EXPECT_THROW(ExclusiveFile::create(link), Error);
  EXPECT_FALSE(fs::exists(target));
  { std::ofstream(target) << "victim\n"; }
  EXPECT_THROW(ExclusiveFile::create(link), Error);
  EXPECT_EQ(slurp(target), "victim\n");
}

TEST_F(TempDirTest, MissingDirectoryIsTheSystemErrorText) {
  try {
    ExclusiveFile::create(dir_ / "no" / "such.csv");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), std::strerror(ENOENT));
  }
}

TEST_F(TempDirTest, UniqueFilesGetDistinctPrivateNames) {
  ExclusiveFile a = ExclusiveFile::create_unique("tallowmere_x_", ".pem");
  ExclusiveFile b = ExclusiveFile::create_unique("tallowmere_x_", ".pem");
  EXPECT_NE(a.path(), b.path());
  EXPECT_EQ(a.path().parent_path(), dir_);
  EXPECT_EQ(a.path().filename().string().rfind("tallowmere_x_", 0), 0u);
  EXPECT_EQ(a.path().extension(), ".pem");
  struct stat st {};
  ASSERT_EQ(::stat(b.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A file that was not closed is incomplete: an error on the way or a signal removes it, so that
// a cut-short export never passes for a whole one. A moved file is kept by its new owner.
TEST_F(TempDirTest, AFileNotClosedIsRemoved) {
  const fs::path abandoned = dir_ / "abandoned.csv";
  {
    ExclusiveFile f = ExclusiveFile::create(abandoned);
    f.write("a,b\n");
  }
  EXPECT_FALSE(fs::exists(abandoned));

  const fs::path moved = dir_ / "moved.csv";
  {
    std::optional<ExclusiveFile> owner;
    {
      ExclusiveFile f = ExclusiveFile::create(moved);
      owner.emplace(std::move(f));
    }
    EXPECT_TRUE(fs::exists(moved));
    owner->write("a\n");
    owner->close();
  }
  EXPECT_EQ(slurp(moved), "a\n");

  const fs::path killed = dir_ / "killed.csv";
  EXPECT_EXIT(
      {
        ExclusiveFile f = ExclusiveFile::create(killed);
        f.write(std::string(100000, 'x'));
        ::raise(SIGTERM);
        f.close();
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGTERM), "");
  EXPECT_FALSE(fs::exists(killed));
}

}  // namespace
}  // namespace tallowmere::base
