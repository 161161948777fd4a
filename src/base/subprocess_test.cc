#include "base/subprocess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/error.h"
#include "base/files.h"
#include "base/signals.h"
#include "base/test_files.h"

namespace tallowmere::base {
namespace {

namespace fs = std::filesystem;

const std::string kStubs = std::string(TM_SOURCE_DIR) + "/tests/stubs";

SubprocessResult sh(const std::string& script) { return run_subprocess({"sh", "-c", script}); }

TEST(RunSubprocess, ReportsStreamsAndHowTheChildEnded) {
  struct Case {
    std::string script;
    std::string out;
    std::string err;
    std::optional<int> exit_code;
    std::optional<int> term_signal;
  };
  const Case cases[] = {
      {"printf 'a\\nb'; printf 'warn\\n' >&2", "a\nb", "warn\n", 0, std::nullopt},
      {"echo failing >&2; exit 3", "", "failing\n", 3, std::nullopt},
      {"printf partial; kill -TERM $$", "partial", "", std::nullopt, SIGTERM},
      {"kill -KILL $$", "", "", std::nullopt, SIGKILL},
      // Standard input is /dev/null: a reader sees end of input at once instead of hanging.
      {"cat; echo done", "done\n", "", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SubprocessResult r = sh(c.script);
    EXPECT_EQ(r.out, c.out) << c.script;
    EXPECT_EQ(r.err, c.err) << c.script;
    EXPECT_EQ(r.exit_code, c.exit_code) << c.script;
    EXPECT_EQ(r.term_signal, c.term_signal) << c.script;
    EXPECT_EQ(r.succeeded(), c.exit_code == 0) << c.script;
  }
}

TEST(RunSubprocess, PassesArgumentsUnchangedWithoutAShell) {
  // Quotes, blanks, line feeds and shell syntax arrive as they are, one argument each.
  const std::vector<std::string> args = {"a b", "x\ny", "$(echo no)", "'\"", ""};
  std::vector<std::string> argv = {"sh", "-c", "printf '%s\\0' \"$@\"", "sh"};
  argv.insert(argv.end(), args.begin(), args.end());
  SubprocessResult r = run_subprocess(argv);
  std::string expected;
  for (const auto& a : args) expected += a + '\0';
  EXPECT_EQ(r.out, expected);
}

TEST(RunSubprocess, StartFailuresNameTheProgramAndCarryTheReason) {
  testing::ScratchDir scratch;
  const fs::path& dir = scratch.path();
  write_file(dir / "not-executable", "#!/bin/sh\necho hi\n");
  fs::permissions(dir / "not-executable", fs::perms::owner_read | fs::perms::owner_write);
  const std::string not_exec = (dir / "not-executable").string();

  struct Case {
    std::vector<std::string> argv;
    std::vector<std::string> chain;
  };
  const Case cases[] = {
      {{"tm-no-such-program-anywhere"},
       {"cannot start 'tm-no-such-program-anywhere'", "No such file or directory"}},
      {{not_exec}, {"cannot start '" + not_exec + "'", "Permission denied"}},
      // A NUL byte would cut the argument short in the C argument vector: refused instead.
      {{"sh", "-c", std::string("echo a\0b", 8)}, {"cannot start 'sh'", "argument 2 holds a NUL byte"}},
      {{std::string("s\0h", 3)}, {"cannot start 's\\0h'", "the program name holds a NUL byte"}},
  };
  for (const auto& c : cases) {
    try {
      run_subprocess(c.argv);
      ADD_FAILURE() << "started " << c.argv.front();
    } catch (const Error& e) {
      EXPECT_EQ(error_chain(e), c.chain);
    }
  }
}

// The room of an argument is what the system lets it hold: an argument of exactly that size
// starts, one byte more is refused before the start with both sizes. First as the one long
// argument (the system's bound on one argument binds), then beside shorter ones so many that
// their sum is what binds.
TEST(RunSubprocess, ArgumentsFillTheirRoomAndNoMore) {
  std::vector<std::string> one = {"sh", "-c", "exit 0", "sh", ""};
  const size_t longest = room_for_argument(one, 4);
  EXPECT_EQ(longest, 32 * static_cast<size_t>(::sysconf(_SC_PAGESIZE)) - 1);
  std::vector<std::string> many = one;
  while (room_for_argument(many, 4) >= longest) many.emplace_back(longest / 2, 'x');
  for (std::vector<std::string>* argv : {&one, &many}) {
    const size_t room = room_for_argument(*argv, 4);
    (*argv)[4].assign(room, 'x');
    EXPECT_TRUE(run_subprocess(*argv).succeeded()) << argv->size() << " arguments, room " << room;
    (*argv)[4].push_back('x');
    try {
      run_subprocess(*argv);
      ADD_FAILURE() << "started with an argument of " << room + 1 << " bytes";
    } catch (const Error& e) {
      EXPECT_EQ(error_chain(e), (std::vector<std::string>{
                                    "cannot start 'sh'", "argument 4 is " + std::to_string(room + 1) +
                                                             " bytes, more than the " + std::to_string(room) +
                                                             " bytes the system lets it hold"}));
    }
  }
}

TEST(RunSubprocess, ChildGetsDefaultSigpipeAndNoExtraDescriptors) {
  // The tool ignores SIGPIPE for itself; a child must not inherit that.
  struct sigaction old_action;
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old_action);
  SubprocessResult r = sh("kill -PIPE $$; echo survived");
  ::sigaction(SIGPIPE, &old_action, nullptr);
  EXPECT_EQ(r.term_signal, SIGPIPE);
  EXPECT_EQ(r.out, "");

  // A descriptor opened without close-on-exec stays with us.
  int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 3);
  SubprocessResult listing = sh("readlink /proc/$$/fd/" + std::to_string(fd) + " || echo closed");
  ::close(fd);
  EXPECT_EQ(listing.out, "closed\n");
}

TEST(RunSubprocess, ExitStatusSurvivesAnInheritedIgnoredSigchld) {
  // A parent that ignores SIGCHLD passes that on to the tool; the kernel would then reap the
  // child before we could wait for it.
  struct sigaction old_action;
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGCHLD, &ignore, &old_action);
  SubprocessResult r = sh("echo done; exit 7");
  ::sigaction(SIGCHLD, &old_action, nullptr);
  EXPECT_EQ(r.exit_code, 7);
  EXPECT_EQ(r.out, "done\n");
}

TEST(RunSubprocess, ReadsOneMebibyteOnEachStreamWithoutDeadlock) {
  // The stub writes all of standard output and then all of standard error, both far beyond a
  // pipe's buffer: a reader that finished one stream before starting the other would hang here.
  // The limits are raised so that both streams are kept whole.
  testing::ScratchDir scratch;
  const fs::path& dir = scratch.path();
  std::string out_bytes(1 << 20, '\0');
  std::string err_bytes(1 << 20, '\0');
  for (size_t i = 0; i < out_bytes.size(); ++i) {
    out_bytes[i] = static_cast<char>('a' + i % 26);
    err_bytes[i] = static_cast<char>('0' + i % 10);
  }
  write_file(dir / "llama-completion.1.stdout", out_bytes);
  write_file(dir / "llama-completion.1.stderr", err_bytes);
  write_file(dir / "llama-completion.1.status", "4\n");
  testing::ScopedEnv env;
  env.set("TM_STUB_DIR", dir.string());
  ::alarm(120);  // a deadlock ends the test binary instead of hanging the suite
  SubprocessResult r =
      run_subprocess({kStubs + "/llama-completion", "-p", "x"}, {.max_out = 1 << 20, .err_head = 1 << 20});
  ::alarm(0);
  EXPECT_FALSE(r.out_over_limit);
  EXPECT_EQ(r.err_left_out, 0u);
  EXPECT_EQ(r.out.size(), out_bytes.size());
  EXPECT_TRUE(r.out == out_bytes);
  EXPECT_EQ(r.err.size(), err_bytes.size());
  EXPECT_TRUE(r.err == err_bytes);
  EXPECT_EQ(r.exit_code, 4);
}

TEST(RunSubprocess, KeepsTheHeadAndTheTailOfStandardError) {
  // Standard error is read to its end whatever its length; what is kept is its first and last
  // bytes, with the count of those in between.
  const CaptureLimits limits{.err_head = 4, .err_tail = 3};
  struct Case {
    std::string script;
    std::string err;
    uint64_t left_out;
  };
  const Case cases[] = {
      {"printf ab >&2", "ab", 0},
      {"printf abcdefg >&2", "abcdefg", 0},
      {"printf abcdefgh >&2", "abcdfgh", 1},
      // Many small writes, each one read on its own or several together.
      {"for i in 1 2 3 4 5 6 7 8 9; do printf \"$i\" >&2; sleep 0.01; done", "1234789", 2},
      // Far beyond a pipe's buffer, with standard output still read alongside.
      {"head -c 3000000 /dev/zero | tr '\\0' x >&2; printf end >&2; echo out", "xxxxend", 3000000 - 4},
  };
  for (const auto& c : cases) {
    SubprocessResult r = run_subprocess({"sh", "-c", c.script}, limits);
    EXPECT_EQ(r.err, c.err) << c.script;
    EXPECT_EQ(r.err_left_out, c.left_out) << c.script;
    EXPECT_EQ(r.exit_code, 0) << c.script;
  }
}

TEST(RunSubprocess, StandardOutputPastTheLimitEndsTheChild) {
  // Up to the limit the output is kept whole; one byte more and the child's group is killed, so
  // that a program writing without end costs neither memory nor time. (A child that has written
  // its last byte may end on its own before the kill.) The last case would write a gigabyte, from
  // a process of the group other than the child.
  const CaptureLimits limits{.max_out = 100000};
  struct Case {
    std::string script;
    bool over;
    bool killed;
  };
  const Case cases[] = {
      {"head -c 100000 /dev/zero", false, false},
      {"head -c 100001 /dev/zero", true, false},
      {"head -c 1073741824 /dev/zero & wait; echo not reached >&2", true, true},
  };
  ::alarm(120);  // a hang ends the test binary instead of the suite
  for (const auto& c : cases) {
    SubprocessResult r = run_subprocess({"sh", "-c", c.script}, limits);
    EXPECT_EQ(r.out, std::string(100000, '\0')) << c.script;
    EXPECT_EQ(r.out_over_limit, c.over) << c.script;
    if (c.killed) {
      EXPECT_EQ(r.term_signal, SIGKILL) << c.script;
      EXPECT_EQ(r.err, "") << c.script;
    } else if (!c.over) {
      EXPECT_EQ(r.exit_code, 0) << c.script;
    }
  }
  ::alarm(0);
}

// Gone, or a zombie waiting for whoever adopted it: either way no longer running.
bool process_gone(pid_t pid) {
  std::string stat;
  try {
    stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  } catch (const SystemError&) {
    return true;
  }
  if (stat.empty()) return true;
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

bool gone_within_seconds(pid_t pid, int seconds) {
  for (int i = 0; i < seconds * 20 && !process_gone(pid); ++i) ::usleep(50 * 1000);
  return process_gone(pid);
}

// The child runs in a process group of its own, which its keeper leads: the group is the
// child's and whatever it starts, never the tool's.
TEST(RunSubprocess, ChildRunsInAProcessGroupOfItsOwnLedByItsKeeper) {
  SubprocessResult r = sh("set -- $(cat /proc/$$/stat); [ \"$5\" = \"$4\" ] && echo $5");
  ASSERT_FALSE(r.out.empty()) << r.err;
  const pid_t group = static_cast<pid_t>(std::stol(r.out));
  EXPECT_NE(group, ::getpgrp());
  EXPECT_NE(group, ::getpid());
}

TEST(RunSubprocess, DoesNotWaitForABackgroundProcessHoldingThePipes) {
  // The child leaves a process behind that keeps both pipes open; the call returns once the
  // child has ended, with everything the child wrote, the backlog of a full pipe included.
  ::alarm(120);  // a hang ends the test binary instead of the suite
  SubprocessResult r =
      sh("sleep 300 & echo $!; head -c 70000 /dev/zero | tr '\\0' x; echo; echo note >&2; exit 5");
  ::alarm(0);
  ASSERT_FALSE(r.out.empty());
  const pid_t left_behind = static_cast<pid_t>(std::stol(r.out));
  EXPECT_EQ(r.out.substr(r.out.find('\n') + 1), std::string(70000, 'x') + "\n");
  EXPECT_EQ(r.err, "note\n");
  EXPECT_EQ(r.exit_code, 5);
  // It was in the child's group, so it went when the child had ended.
  EXPECT_TRUE(gone_within_seconds(left_behind, 10)) << left_behind;
  ::kill(left_behind, SIGKILL);
}

// The tool is ended by a signal while a child runs: the child's whole group is ended, also a
// child and a grandchild that ignore the signal, and the tool dies by that same signal.
TEST(RunSubprocessDeathTest, TerminationEndsTheChildGroupFirst) {
  for (int sig : {SIGTERM, SIGQUIT}) {
    testing::ScratchDir scratch;
    const fs::path& dir = scratch.path();
    const std::string name = sig == SIGTERM ? "TERM" : "QUIT";
    const std::string script = "trap '' " + name + "; echo $$ > " + (dir / "child").string() +
                               "; sleep 300 & echo $! > " + (dir / "grandchild").string() + "; kill -" +
                               name + " ";
    EXPECT_EXIT(
        {
          const struct rlimit no_core {};
          ::setrlimit(RLIMIT_CORE, &no_core);
          install_termination_handlers();
          run_subprocess({"sh", "-c", script + std::to_string(::getpid()) + "; wait"});
        },
        ::testing::KilledBySignal(sig), "")
        << sig;
    const std::string child = read_file(dir / "child");
    const std::string grandchild = read_file(dir / "grandchild");
    ASSERT_FALSE(child.empty());
    ASSERT_FALSE(grandchild.empty());
    EXPECT_TRUE(gone_within_seconds(static_cast<pid_t>(std::stol(child)), 10)) << child;
    EXPECT_TRUE(gone_within_seconds(static_cast<pid_t>(std::stol(grandchild)), 10)) << grandchild;
  }
}

// The tool is killed outright (nothing of it runs any more): the child's keeper ends the child,
// which would otherwise wait for ever, and everything it started in its group, also a process
// that ignores SIGTERM.
TEST(RunSubprocessDeathTest, SigkillOfTheToolEndsTheChildGroup) {
  testing::ScratchDir scratch;
  const fs::path& dir = scratch.path();
  const std::string script = "trap '' TERM; echo $$ > " + (dir / "child").string() +
                             "; sleep 300 & echo $! > " + (dir / "grandchild").string() + "; kill -KILL ";
  EXPECT_EXIT(run_subprocess({"sh", "-c", script + std::to_string(::getpid()) + "; wait"}),
              ::testing::KilledBySignal(SIGKILL), "");
  for (const char* name : {"child", "grandchild"}) {
    const std::string text = read_file(dir / name);
    ASSERT_FALSE(text.empty()) << name;
    const pid_t pid = static_cast<pid_t>(std::stol(text));
    EXPECT_TRUE(gone_within_seconds(pid, 10)) << name << " " << text;
    ::kill(pid, SIGKILL);
  }
}

}  // namespace
}  // namespace tallowmere::base
