#include "factor_cli/inputs/rereadable_input.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/test_files.h"

namespace tallowmere::inputs {
namespace {

namespace fs = std::filesystem;

// A private directory for the files of a test, with TMPDIR pointing to its "tmp" folder.
class RereadableInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir_ / "tmp");
    env_.set("TMPDIR", (dir_ / "tmp").string());
  }

  // A pipe whose read end is named by /dev/fd/N, as a shell's `<(...)` or /dev/stdin would be;
  // `text` is written from a thread (it may exceed what a pipe holds) and the write end closed.
  struct Pipe {
    base::Fd read_end;
    std::thread writer;
    fs::path path() const { return "/dev/fd/" + std::to_string(read_end.get()); }
    ~Pipe() {
      if (writer.joinable()) writer.join();
    }
  };
  static void open_pipe(Pipe& pipe, std::string text) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pipe.read_end.reset(fds[0]);
    pipe.writer = std::thread([fd = fds[1], text = std::move(text)] {
      base::Fd write_end(fd);
      base::write_all(write_end.get(), text);
    });
  }

  size_t temp_files() const {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir_ / "tmp")) ++n;
    return n;
  }

  base::testing::ScratchDir scratch_;
  const fs::path dir_ = scratch_.path();
  base::testing::ScopedEnv env_;
};

TEST_F(RereadableInputTest, FilesAndPathsThatAreNoStreamAreReadWhereTheyAre) {
  base::write_file(dir_ / "data.csv", "a,b\n1,2\n");
  for (const fs::path& path : {dir_ / "data.csv", dir_, dir_ / "missing.csv"}) {
    RereadableInput input(path);
    EXPECT_EQ(input.path(), path);
    EXPECT_FALSE(input.copied()) << path;
  }
  EXPECT_EQ(temp_files(), 0u);
}

TEST_F(RereadableInputTest, AStreamIsCopiedWholeIntoAPrivateFileRemovedAfterwards) {
  // Larger than a pipe's buffer and than one read, with a record across the chunk borders.
  std::string text = "region,revenue\n";
  while (text.size() < 300000) text += "North,\"1,2\"\n";
  Pipe pipe;
  open_pipe(pipe, text);
  fs::path copy;
  {
    RereadableInput input(pipe.path());
    ASSERT_TRUE(input.copied());
    copy = input.path();
    EXPECT_EQ(copy.parent_path(), dir_ / "tmp");
    EXPECT_EQ(base::read_file(copy), text);
    struct stat st {};
    ASSERT_EQ(::stat(copy.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A moved input owns the copy alone: only its end removes the file.
    RereadableInput moved(std::move(input));
    EXPECT_EQ(moved.path(), copy);
  }
  EXPECT_FALSE(fs::exists(copy));
}

// The copy is private scratch: an interrupted run must not leave it in the temporary directory.
TEST_F(RereadableInputTest, ACopyIsRemovedWhenASignalEndsTheTool) {
  EXPECT_EXIT(
      {
        int fds[2];
        if (::pipe(fds) != 0) std::_Exit(2);
        if (::write(fds[1], "a\n1\n", 4) != 4) std::_Exit(3);
        ::close(fds[1]);
        RereadableInput input("/dev/fd/" + std::to_string(fds[0]));
        if (!input.copied()) std::_Exit(4);
        ::raise(SIGTERM);
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGTERM), "");
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

// A copy cut short (here by a file-size limit, with SIGXFSZ ignored as the tool's start-up does)
// fails with the copy's message and leaves no part of the copy behind. In a child, so that the
// limit stays there.
TEST_F(RereadableInputTest, ACopyCutShortLeavesNoFile) {
  EXPECT_EXIT(
      {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit {};
        limit.rlim_cur = 512;
        limit.rlim_max = 512;
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) std::_Exit(2);
        int fds[2];
        if (::pipe(fds) != 0) std::_Exit(3);
        const std::string text(4096, 'x');  // fits in the pipe, not under the limit
        if (!base::write_all(fds[1], text)) std::_Exit(4);
        ::close(fds[1]);
        const std::string path = "/dev/fd/" + std::to_string(fds[0]);
        try {
          RereadableInput input(path);
          std::_Exit(5);
        } catch (const base::Error& e) {
          if (e.message() != "failed to copy the stream '" + path +
                                 "' to a temporary file: File too large; set TMPDIR to a writable "
                                 "directory or pass a regular file") {
            std::_Exit(6);
          }
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(temp_files(), 0u);
}

TEST_F(RereadableInputTest, AStreamReadOnceIsLeftAsItIs) {
  Pipe pipe;
  open_pipe(pipe, "a\n1\n");
  RereadableInput input(pipe.path(), /*reopened=*/false);
  EXPECT_EQ(input.path(), pipe.path());
  EXPECT_FALSE(input.copied());
  std::string left;
  ASSERT_TRUE(base::read_all(pipe.read_end.get(), left));
  EXPECT_EQ(left, "a\n1\n");
}

// A second reading opens a regular file itself by its path, whatever `reopened` says; it opens
// no stream itself again (copied or left to one reading), nor a path that names no file.
TEST_F(RereadableInputTest, OnlyARegularFileIsOpenedAgainItself) {
  const fs::path path = dir_ / "data.csv";
  base::write_file(path, "a,b\n1,2\n");
  for (const bool reopened : {false, true}) {
    EXPECT_TRUE(RereadableInput(path, reopened).reopens_the_file());
    EXPECT_FALSE(RereadableInput(dir_ / "missing.csv", reopened).reopens_the_file());
    EXPECT_FALSE(RereadableInput(dir_, reopened).reopens_the_file());
  }
  Pipe streamed;
  open_pipe(streamed, "a\n1\n");
  EXPECT_FALSE(RereadableInput(streamed.path(), false).reopens_the_file());
  Pipe copied;
  open_pipe(copied, "a\n1\n");
  RereadableInput copy(copied.path());
  EXPECT_TRUE(copy.copied());
  EXPECT_FALSE(copy.reopens_the_file());
}

TEST_F(RereadableInputTest, ACopyThatCannotBeMadeSaysHowToGoOn) {
  env_.set("TMPDIR", (dir_ / "missing").string());
  Pipe pipe;
  open_pipe(pipe, "a\n1\n");
  try {
    RereadableInput input(pipe.path());
    FAIL() << "no error";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(), "failed to copy the stream '" + pipe.path().string() +
                               "' to a temporary file: No such file or directory; set TMPDIR to a writable "
                               "directory or pass a regular file");
  }
}

}  // namespace
}  // namespace tallowmere::inputs
