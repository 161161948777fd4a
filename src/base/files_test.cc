#include "base/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/test_files.h"

namespace tallowmere::base {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  testing::ScratchDir scratch_;
  const fs::path dir_ = scratch_.path();
};

using testing::error_of;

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
  EXPECT_EQ(error_of([&] { read_file(dir_ / "missing.csv"); }), "No such file or directory");
  EXPECT_EQ(error_of([&] { read_file(dir_); }), "Is a directory");
  EXPECT_EQ(error_of([&] { write_file(dir_ / "no" / "such" / "dir.txt", "x"); }),
            "No such file or directory");
  EXPECT_EQ(system_error_text(ENOENT), "No such file or directory");
  EXPECT_EQ(system_error_text(EACCES), "Permission denied");
}

// A file that must be text: UTF-8 passes as it is, anything else is refused in one wording, and
// a failure to read keeps the system's text.
TEST_F(FilesTest, ReadTextFileRefusesBytesThatAreNotUtf8) {
  write_file(dir_ / "text.csv", "caf\xC3\xA9\n");
  EXPECT_EQ(read_text_file(dir_ / "text.csv"), "caf\xC3\xA9\n");
  write_file(dir_ / "latin1.csv", "caf\xE9\n");
  EXPECT_EQ(error_of([&] { read_text_file(dir_ / "latin1.csv"); }), "stream did not contain valid UTF-8");
  EXPECT_EQ(error_of([&] { read_text_file(dir_ / "missing.csv"); }), "No such file or directory");
}

// Opening a named pipe to read waits for a writer; a signal caught without SA_RESTART meanwhile
// ends open(2) with EINTR, which must be retried rather than reported as a failure to open.
TEST_F(FilesTest, OpenToReadRetriesAnInterruptedOpen) {
  const testing::InterruptingSignal signal;
  const fs::path fifo = dir_ / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  std::atomic<bool> done{false};
  std::string received;
  std::string failure;
  int fd_flags = 0;
  std::thread reader([&] {
    try {
      const Fd fd = open_to_read(fifo);
      fd_flags = ::fcntl(fd.get(), F_GETFD);
      read_all(fd.get(), received);
    } catch (const Error& e) {
      failure = e.message();
    }
    done = true;
  });
  for (int i = 0; i < 20; ++i) {
    ::pthread_kill(reader.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Without a reader waiting, a non-blocking open for writing fails (ENXIO): keep trying until the
  // reader is there or has given up.
  Fd writer;
  while (!done && writer.get() < 0) writer.reset(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  if (writer.get() >= 0) {
    EXPECT_TRUE(write_all(writer.get(), "x"));
    writer.close();
  }
  reader.join();

  EXPECT_EQ(failure, "");
  EXPECT_EQ(received, "x");
  EXPECT_TRUE(fd_flags & FD_CLOEXEC);
  EXPECT_GT(testing::InterruptingSignal::count(), 0);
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
  EXPECT_EQ(error_of([&] { naming_file_errors("input", [&] { read_file(dir_ / "missing.csv"); }); }),
            "cannot open input '" + (dir_ / "missing.csv").string() + "': No such file or directory");
  EXPECT_EQ(error_of([] { naming_file_errors("input", [] { throw Error("bad record"); }); }), "bad record");
  EXPECT_EQ(naming_file_errors("input", [] { return 7; }), 7);
}

TEST_F(FilesTest, SameFileByInodeWhenBothExistElseByResolvedPath) {
  write_file(dir_ / "a.csv", "a");
  write_file(dir_ / "b.csv", "b");
  fs::create_directory(dir_ / "sub");
  fs::create_symlink("a.csv", dir_ / "link.csv");
  fs::create_hard_link(dir_ / "a.csv", dir_ / "hard.csv");
  fs::create_symlink(dir_ / "sub", dir_ / "sublink");
  fs::create_symlink("new.md", dir_ / "dangling.json");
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
      // A dangling link is the file a write through it would create.
      {dir_ / "dangling.json", dir_ / "new.md", true},
      {dir_ / "dangling.json", dir_ / "sublink/../new.md", true},
      {dir_ / "dangling.json", dir_ / "new.json", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a.string() + " vs " + c.b.string());
    EXPECT_EQ(same_file(c.a, c.b), c.same);
    EXPECT_EQ(same_file(c.b, c.a), c.same);
  }
}

TEST_F(FilesTest, WriteTargetFollowsLinksToWhereAWriteLands) {
  write_file(dir_ / "a.csv", "a");
  fs::create_directory(dir_ / "sub");
  ::mkfifo((dir_ / "fifo").c_str(), 0600);
  fs::create_symlink("sub/../a.csv", dir_ / "link.csv");
  fs::create_symlink("link.csv", dir_ / "chain.csv");
  fs::create_symlink("sub/new.md", dir_ / "dangling.md");
  fs::create_symlink(dir_ / "sub", dir_ / "sublink");
  fs::create_symlink("loop2", dir_ / "loop1");
  fs::create_symlink("loop1", dir_ / "loop2");
  using Kind = WriteTarget::Kind;
  struct Case {
    fs::path path;
    Kind kind;
    fs::path target;  // empty: not compared
    int descriptor;
  };
  const std::string own_fds = "/proc/" + std::to_string(::getpid()) + "/fd";
  const std::vector<Case> cases = {
      {dir_ / "a.csv", Kind::File, dir_ / "a.csv", -1},
      {dir_ / "chain.csv", Kind::File, dir_ / "a.csv", -1},
      {dir_ / "dangling.md", Kind::File, dir_ / "sub/new.md", -1},
      {dir_ / "sublink/../a.csv", Kind::File, dir_ / "a.csv", -1},
      {dir_ / "missing/r.md", Kind::File, dir_ / "missing/r.md", -1},
      {dir_ / "sub", Kind::Directory, dir_ / "sub", -1},
      {dir_ / "sub/", Kind::Directory, "", -1},
      {dir_ / "fifo", Kind::Device, dir_ / "fifo", -1},
      {"/dev/null", Kind::Device, "/dev/null", -1},
      // The tool's own descriptors, whatever they are open on, and through however many links.
      {"/dev/stdout", Kind::Descriptor, own_fds + "/1", 1},
      {"/dev/fd/2", Kind::Descriptor, own_fds + "/2", 2},
      {"/proc/self/fd/0", Kind::Descriptor, own_fds + "/0", 0},
      {"/proc/thread-self/fd/1", Kind::Descriptor, "", 1},
      // A name the kernel would not take for a descriptor is a file like any other.
      {"/proc/self/fd/01", Kind::File, own_fds + "/01", -1},
      // A loop never ends the search: the write fails with the kernel's reason later.
      {dir_ / "loop1", Kind::File, "", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const WriteTarget t = write_target(c.path);
    EXPECT_EQ(t.kind, c.kind);
    if (!c.target.empty()) {
      EXPECT_EQ(t.path, c.target);
    }
    EXPECT_EQ(t.descriptor, c.descriptor);
    EXPECT_EQ(t.in_place(), c.kind == Kind::Device || c.kind == Kind::Descriptor);
  }
  // A relative path resolves against the current folder.
  EXPECT_EQ(write_target("x.md").path, fs::current_path() / "x.md");
}

TEST_F(FilesTest, WriteProtectedAsAnyUserWouldBeRefusedInPlace) {
  struct Case {
    const char* name;
    mode_t mode;
    bool is_protected;
  };
  // The superuser is stopped by no bit, so only a file without any write bit counts for it.
  const bool root = ::geteuid() == 0;
  const std::vector<Case> cases = {
      {"r444.md", 0444, true},  {"r400.md", 0400, true}, {"r644.md", 0644, false},
      {"r200.md", 0200, false}, {"r044.md", 0044, true}, {"r022.md", 0022, !root},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir_ / c.name, "x");
    ::chmod((dir_ / c.name).c_str(), c.mode);
    EXPECT_EQ(write_protected(dir_ / c.name), c.is_protected);
  }
  EXPECT_FALSE(write_protected(dir_ / "missing.md"));
  EXPECT_FALSE(write_protected("/dev/null"));
  EXPECT_FALSE(write_protected(dir_));
}

}  // namespace
}  // namespace tallowmere::base
