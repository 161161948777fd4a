#include "base/atomic_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/test_files.h"

namespace tallowmere::base {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDirVariable = "TM_ATOMIC_FILE_TEST_DIR";

// Death tests start a fresh copy of the test program, so that the signal handler is installed
// (or not) by the statement under test alone. The copy runs the test from its start and finds
// the parent's directory through the environment.
class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (const char* dir = std::getenv(kDirVariable)) {
      dir_ = dir;
      return;
    }
    char tmpl[] = "/tmp/tm_atomic_file_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    env_.set(kDirVariable, tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  // The names in the test directory, sorted: shows any temporary file left behind.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
  testing::ScopedEnv env_;
};

TEST_F(AtomicFileTest, ReplacesOnlyOnCommitKeepingTheEarlierModeOrGivingAPlainCreatesMode) {
  const fs::path report = dir_ / "r.md";
  put(report, "old report");
  ::chmod(report.c_str(), 0640);
  {
    AtomicFile f = AtomicFile::create(report);
    f.write("new ");
    EXPECT_EQ(read_file(report), "old report") << "replaced before commit";
    f.write("report");
    f.commit();
  }
  EXPECT_EQ(read_file(report), "new report");
  EXPECT_EQ(mode_of(report), 0640u);
  EXPECT_EQ(names(), std::vector<std::string>{"r.md"});

  // A new file gets what open(..., 0666) would give under the umask.
  for (mode_t mask : {mode_t{022}, mode_t{077}}) {
    const mode_t old_mask = ::umask(mask);
    const fs::path fresh = dir_ / ("fresh" + std::to_string(mask));
    AtomicFile f = AtomicFile::create(fresh);
    f.commit();
    ::umask(old_mask);
    EXPECT_EQ(mode_of(fresh), 0666u & ~mask);
  }
}

TEST_F(AtomicFileTest, AbandonedOrFailedWriteLeavesTheEarlierFileAndNoTemporaryFile) {
  const fs::path report = dir_ / "r.md";
  put(report, "complete report");
  {
    AtomicFile f = AtomicFile::create(report);
    f.write("half a rep");
  }  // an exception on the way, say
  EXPECT_EQ(read_file(report), "complete report");
  EXPECT_EQ(names(), std::vector<std::string>{"r.md"});

  // A file-size limit: with SIGXFSZ ignored (as the tool's start-up does) the write fails with
  // EFBIG instead of killing the process. In a child, so that the limit stays there.
  EXPECT_EXIT(
      {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit {};
        limit.rlim_cur = 512;
        limit.rlim_max = 512;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        AtomicFile f = AtomicFile::create(report);
        try {
          f.write(std::string(4096, 'x'));
          std::_Exit(2);
        } catch (const SystemError& e) {
          std::_Exit(e.errnum() == EFBIG && e.action() == FileAction::Write && e.path() == report ? 0 : 3);
        }
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(read_file(report), "complete report");
  EXPECT_EQ(names(), std::vector<std::string>{"r.md"});
}

// Files committed together: none is put in place before all are complete, and when one cannot
// be put in place (here a folder that appeared where it goes) those already in place are put
// back: an earlier file returns to its name, a new one goes.
TEST_F(AtomicFileTest, FilesCommittedTogetherReplaceTheirTargetsAllOrNone) {
  const fs::path markdown = dir_ / "r.md";
  const fs::path fresh = dir_ / "fresh.txt";
  const fs::path json = dir_ / "r.json";
  auto start = [&](const char* text) {
    std::vector<AtomicFile> files;
    for (const fs::path& p : {markdown, fresh, json}) {
      files.push_back(AtomicFile::create(p));
      files.back().write(text);
    }
    return files;
  };

  put(markdown, "old markdown");
  put(json, "old json");
  std::vector<AtomicFile> files = start("first");
  fs::remove(json);
  fs::create_directories(json / "blocked");
  try {
    commit_together(files);
    ADD_FAILURE() << "a folder in the JSON's place was renamed over";
  } catch (const SystemError& e) {
    EXPECT_EQ(e.path(), json);
    EXPECT_EQ(e.action(), FileAction::Write);
  }
  files.clear();
  EXPECT_EQ(read_file(markdown), "old markdown");
  EXPECT_FALSE(fs::exists(fresh));
  EXPECT_EQ(names(), (std::vector<std::string>{"r.json", "r.md"}));

  fs::remove_all(json);
  put(json, "old json");
  files = start("second");
  commit_together(files);
  files.clear();
  EXPECT_EQ(read_file(markdown), "second");
  EXPECT_EQ(read_file(fresh), "second");
  EXPECT_EQ(read_file(json), "second");
  EXPECT_EQ(names(), (std::vector<std::string>{"fresh.txt", "r.json", "r.md"}));
}

TEST_F(AtomicFileTest, ASignalMidWriteLeavesTheEarlierFileAndNoTemporaryFile) {
  const fs::path report = dir_ / "r.md";
  put(report, "complete report");
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    EXPECT_EXIT(
        {
          AtomicFile f = AtomicFile::create(report);
          f.write("half a rep");
          ::raise(sig);
          f.write("ort");
          f.commit();
          std::_Exit(0);
        },
        ::testing::KilledBySignal(sig), "");
    EXPECT_EQ(read_file(report), "complete report");
    EXPECT_EQ(names(), std::vector<std::string>{"r.md"});
  }
}

TEST_F(AtomicFileTest, ASignalIgnoredAtStartStaysIgnored) {
  const fs::path report = dir_ / "r.md";
  EXPECT_EXIT(
      {
        ::signal(SIGHUP, SIG_IGN);  // as nohup leaves it
        AtomicFile f = AtomicFile::create(report);
        ::raise(SIGHUP);
        f.write("written");
        f.commit();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(read_file(report), "written");
}

TEST_F(AtomicFileTest, LinksAndSpecialFiles) {
  // A symbolic link stays a link; the file it leads to is replaced, or created when dangling.
  fs::create_directory(dir_ / "real");
  put(dir_ / "real" / "r.md", "old");
  fs::create_symlink("real/r.md", dir_ / "link.md");
  fs::create_symlink("real/new.md", dir_ / "dangling.md");
  for (const char* name : {"link.md", "dangling.md"}) {
    AtomicFile f = AtomicFile::create(dir_ / name);
    f.write(name);
    f.commit();
    EXPECT_TRUE(fs::is_symlink(dir_ / name));
  }
  EXPECT_EQ(read_file(dir_ / "real" / "r.md"), "link.md");
  EXPECT_EQ(read_file(dir_ / "real" / "new.md"), "dangling.md");
  EXPECT_EQ(names(), (std::vector<std::string>{"dangling.md", "link.md", "real"}));

  // A device is written as it is, never replaced by a regular file.
  {
    AtomicFile f = AtomicFile::create("/dev/null");
    f.write("discarded");
    f.commit();
  }
  EXPECT_TRUE(fs::is_character_file("/dev/null"));

  // What cannot be created fails naming the path given, with the system's text as the message.
  struct Case {
    fs::path path;
    FileAction action;
    std::string message;
  };
  put(dir_ / "blocker", "x");
  const std::vector<Case> cases = {
      {dir_ / "real", FileAction::Create, "Is a directory"},
      {dir_ / "missing" / "r.md", FileAction::Create, "No such file or directory"},
      {dir_ / "blocker" / "r.md", FileAction::Create, "Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      AtomicFile::create(c.path);
      ADD_FAILURE() << "created";
    } catch (const SystemError& e) {
      EXPECT_EQ(e.action(), c.action);
      EXPECT_EQ(e.path(), c.path);
      EXPECT_EQ(e.message(), c.message);
    }
  }
  // /dev/full takes the open and refuses the bytes.
  AtomicFile full = AtomicFile::create("/dev/full");
  try {
    full.write("x");
    ADD_FAILURE() << "written";
  } catch (const SystemError& e) {
    EXPECT_EQ(e.action(), FileAction::Write);
    EXPECT_EQ(e.message(), "No space left on device");
  }
}

TEST_F(AtomicFileTest, AnOpenDescriptorIsWrittenThroughNeverTruncatedOrRenamedOver) {
  // As `>> log` leaves it: the descriptor appends, and the log's earlier text must stay.
  const fs::path log = dir_ / "log.txt";
  put(log, "earlier\n");
  const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string n = std::to_string(fd);
  for (const std::string& path : {"/dev/fd/" + n, "/proc/self/fd/" + n}) {
    AtomicFile f = AtomicFile::create(path);
    f.write(path + "\n");
    f.commit();
  }
  ASSERT_EQ(::write(fd, "mine\n", 5), 5);  // the descriptor itself is still open and appending
  ::close(fd);
  EXPECT_EQ(read_file(log), "earlier\n/dev/fd/" + n + "\n/proc/self/fd/" + n + "\nmine\n");
  EXPECT_EQ(names(), std::vector<std::string>{"log.txt"});

  // A descriptor that is not open fails as a write to it would.
  try {
    AtomicFile::create("/dev/fd/999");
    ADD_FAILURE() << "created";
  } catch (const SystemError& e) {
    EXPECT_EQ(e.message(), "Bad file descriptor");
  }
}

TEST_F(AtomicFileTest, AReadOnlyFileIsRefusedAndKept) {
  const fs::path report = dir_ / "r.md";
  put(report, "kept");
  ::chmod(report.c_str(), 0444);
  fs::create_symlink("r.md", dir_ / "link.md");
  for (const fs::path& path : {report, dir_ / "link.md"}) {
    SCOPED_TRACE(path);
    try {
      AtomicFile::create(path);
      ADD_FAILURE() << "created";
    } catch (const SystemError& e) {
      EXPECT_EQ(e.action(), FileAction::Create);
      EXPECT_EQ(e.path(), path);
      EXPECT_EQ(e.message(), "Permission denied");
    }
  }
  EXPECT_EQ(read_file(report), "kept");
  EXPECT_EQ(mode_of(report), 0444u);
  EXPECT_EQ(names(), (std::vector<std::string>{"link.md", "r.md"}));
}

// Whether this process may make a mount namespace of its own (asked in a throwaway child).
bool can_make_mount_namespace() {
  const pid_t child = ::fork();
  if (child == 0) std::_Exit(::unshare(CLONE_NEWNS) == 0 ? 0 : 1);
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// In a child: enters a mount namespace of its own whose mounts nobody else sees. Whether it could.
bool enter_private_mount_namespace() {
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// In a child: `from` bind-mounted over `onto` in a mount namespace of its own. Whether it could be.
bool bind_privately(const fs::path& from, const fs::path& onto) {
  return enter_private_mount_namespace() &&
         ::mount(from.c_str(), onto.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

TEST_F(AtomicFileTest, AFileMountedOverItselfIsWrittenInPlace) {
  // A bind-mounted single file cannot be renamed over (EBUSY). The mount is made in a child with
  // a mount namespace of its own, so that nobody else ever sees it; through it, the write lands
  // in the mounted file, source.md.
  const fs::path report = dir_ / "r.md";
  const fs::path source = dir_ / "source.md";
  put(report, "the file under the mount");
  put(source, "old report, longer than the new one");
  if (!can_make_mount_namespace()) GTEST_SKIP() << "needs the privilege to make a mount namespace";
  EXPECT_EXIT(
      {
        if (!bind_privately(source, report)) std::_Exit(2);
        AtomicFile f = AtomicFile::create(report);
        f.write("new report");
        try {
          f.commit();
        } catch (const SystemError&) {
          std::_Exit(3);
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(read_file(source), "new report");
  EXPECT_EQ(read_file(report), "the file under the mount");
  EXPECT_EQ(names(), (std::vector<std::string>{"r.md", "source.md"}));
}

// The folder turns read-only between the two renames of a pair: the second cannot be put in
// place and the first cannot be put back, so the error says which file was replaced and where
// its earlier text is (a hidden temporary name it is left under, not removed).
TEST_F(AtomicFileTest, AFileThatCannotBePutBackIsNamedWithWhereItsEarlierTextIs) {
  const fs::path markdown = dir_ / "r.md";
  const fs::path json = dir_ / "r.json";
  put(markdown, "old markdown");
  put(json, "old json");
  if (!can_make_mount_namespace()) GTEST_SKIP() << "needs the privilege to make a mount namespace";
  EXPECT_EXIT(
      {
        // In a mount namespace of its own, the folder is mounted over itself so that it can be made
        // read-only in the middle of the commit.
        if (!bind_privately(dir_, dir_)) std::_Exit(2);
        std::vector<AtomicFile> files;
        for (const fs::path& p : {markdown, json}) {
          files.push_back(AtomicFile::create(p));
          files.back().write("new");
        }
        set_after_place_hook([&] {
          if (::mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
            std::_Exit(3);
        });
        try {
          commit_together(files);
          std::_Exit(4);
        } catch (const SystemError& e) {
          std::fprintf(stderr, "%s\n", e.message().c_str());
          std::_Exit(e.path() == json ? 0 : 5);
        }
      },
      ::testing::ExitedWithCode(0),
      "Read-only file system; '.*/r\\.md' was already replaced and could not be put back: its earlier text "
      "is in '.*/\\.r\\.md\\.[0-9]+\\.[0-9]+\\.tmp'");
  // The new markdown is in place, the earlier one beside it under the name the error gave.
  EXPECT_EQ(read_file(markdown), "new");
  EXPECT_EQ(read_file(json), "old json");
  std::vector<std::string> kept;
  for (const std::string& name : names()) {
    if (name.starts_with(".r.md.")) kept.push_back(read_file(dir_ / name));
  }
  EXPECT_EQ(kept, (std::vector<std::string>{"old markdown"}));
}

// Another file of the pair cannot be put in place: the one written in place through its mount
// gets its earlier text back, copied from beside it, and no copy is left behind.
TEST_F(AtomicFileTest, FilesCommittedTogetherPutAFileWrittenInPlaceBack) {
  const fs::path report = dir_ / "r.md";
  const fs::path source = dir_ / "source.md";
  const fs::path json = dir_ / "r.json";
  put(report, "the file under the mount");
  put(source, "old report");
  if (!can_make_mount_namespace()) GTEST_SKIP() << "needs the privilege to make a mount namespace";
  EXPECT_EXIT(
      {
        if (!bind_privately(source, report)) std::_Exit(2);
        std::vector<AtomicFile> files;
        for (const fs::path& p : {report, json}) {
          files.push_back(AtomicFile::create(p));
          files.back().write("new");
        }
        fs::create_directories(json / "blocked");
        try {
          commit_together(files);
          std::_Exit(3);
        } catch (const SystemError& e) {
          std::fprintf(stderr, "error: %s\n", e.message().c_str());
          files.clear();
          std::_Exit(e.path() == json ? 0 : 4);
        }
      },
      ::testing::ExitedWithCode(0), "^error: Is a directory\n$");
  EXPECT_EQ(read_file(source), "old report");
  EXPECT_EQ(names(), (std::vector<std::string>{"r.json", "r.md", "source.md"}));
}

// In a child with a mount namespace of its own: `source` on a small file system filled to the
// last page, holding `text` (and then a hole up to `size` bytes), is bind-mounted over `report`.
// Whether all of that could be done.
bool mount_on_a_full_disk(const fs::path& small, const fs::path& source, const std::string& text, off_t size,
                          const fs::path& report) {
  if (!enter_private_mount_namespace() || ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0) {
    return false;
  }
  std::ofstream(source, std::ios::binary) << text;
  if (::truncate(source.c_str(), size) != 0) return false;
  const int fill = ::open((small / "fill").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  const std::string page(4096, 'f');
  while (fill >= 0 && ::write(fill, page.data(), page.size()) > 0) {
  }
  if (fill < 0 || errno != ENOSPC) return false;
  ::close(fill);
  return ::mount(source.c_str(), report.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

// A file written in place through its mount, on a full disk: the copy stops part-way, and the
// earlier text, kept beside the report, goes back in place; nothing is left beside it.
TEST_F(AtomicFileTest, AFileWrittenInPlaceOnAFullDiskGetsItsEarlierTextBack) {
  const fs::path report = dir_ / "r.md";
  const fs::path small = dir_ / "small";
  const fs::path source = small / "source.md";
  put(report, "the file under the mount");
  fs::create_directories(small);
  if (!can_make_mount_namespace()) GTEST_SKIP() << "needs the privilege to make a mount namespace";
  EXPECT_EXIT(
      {
        if (!mount_on_a_full_disk(small, source, "old report", 10, report)) std::_Exit(2);
        AtomicFile f = AtomicFile::create(report);
        f.write(std::string(256 * 1024, 'n'));
        try {
          f.commit();
          std::_Exit(3);
        } catch (const SystemError& e) {
          std::fprintf(stderr, "error: %s\n", e.message().c_str());
          std::_Exit(read_file(source) == "old report" ? 0 : 4);
        }
      },
      ::testing::ExitedWithCode(0), "^error: No space left on device\n$");
  EXPECT_EQ(names(), (std::vector<std::string>{"r.md", "small"}));
}

// The same, but the earlier text is mostly a hole: written out again it takes more room than the
// full disk has, so the report is left cut short, and the error says so and where its earlier
// text is (a hidden name beside the report, left for the user).
TEST_F(AtomicFileTest, AFileWrittenInPlaceThatCannotGetItsEarlierTextBackSaysWhereItIs) {
  const fs::path report = dir_ / "r.md";
  const fs::path small = dir_ / "small";
  const fs::path source = small / "source.md";
  constexpr off_t kEarlierSize = 1 << 20;
  put(report, "the file under the mount");
  fs::create_directories(small);
  if (!can_make_mount_namespace()) GTEST_SKIP() << "needs the privilege to make a mount namespace";
  EXPECT_EXIT(
      {
        if (!mount_on_a_full_disk(small, source, "old report", kEarlierSize, report)) std::_Exit(2);
        AtomicFile f = AtomicFile::create(report);
        f.write(std::string(256 * 1024, 'n'));
        try {
          f.commit();
          std::_Exit(3);
        } catch (const SystemError& e) {
          std::fprintf(stderr, "error: %s\n", e.message().c_str());
          std::_Exit(0);
        }
      },
      ::testing::ExitedWithCode(0),
      "^error: No space left on device; '.*/r\\.md' was left cut short: its earlier text is in "
      "'.*/\\.r\\.md\\.[0-9]+\\.[0-9]+\\.tmp'\n$");
  std::vector<std::string> kept;
  for (const std::string& name : names()) {
    if (name.starts_with(".r.md.")) kept.push_back(read_file(dir_ / name));
  }
  std::string earlier = "old report";
  earlier.resize(kEarlierSize);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(kept[0] == earlier);
}

// After a successful commit the earlier file, swapped aside, cannot be removed (the folder turned
// read-only): the commit stands, and a warning names the file left and what it holds.
TEST_F(AtomicFileTest, AnEarlierFileThatCannotBeRemovedIsNamedInAWarning) {
  const fs::path report = dir_ / "r.md";
  put(report, "old report");
  if (!can_make_mount_namespace()) GTEST_SKIP() << "needs the privilege to make a mount namespace";
  EXPECT_EXIT(
      {
        if (!bind_privately(dir_, dir_)) std::_Exit(2);
        AtomicFile f = AtomicFile::create(report);
        f.write("new report");
        set_after_place_hook([&] {
          if (::mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
            std::_Exit(3);
        });
        try {
          f.commit();
        } catch (const SystemError&) {
          std::_Exit(4);
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      "^Warning: could not remove '.*/\\.r\\.md\\.[0-9]+\\.[0-9]+\\.tmp', which holds the earlier text of "
      "'.*/r\\.md': Read-only file system; remove it by hand\n$");
  EXPECT_EQ(read_file(report), "new report");
  std::vector<std::string> kept;
  for (const std::string& name : names()) {
    if (name.starts_with(".r.md.")) kept.push_back(read_file(dir_ / name));
  }
  EXPECT_EQ(kept, (std::vector<std::string>{"old report"}));
}

}  // namespace
}  // namespace tallowmere::base
