#include "base/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <optional>

#include "base/check.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/signals.h"

extern char** environ;

namespace tallowmere::base {

namespace {

// The program name as shown in messages: a NUL byte (which is why it could not be started) is
// written as "\0" so the message stays one readable line.
std::string display_program(std::string_view program) {
  std::string out;
  for (char c : program) {
    if (c == '\0') {
      out += "\\0";
    } else {
      out += c;
    }
  }
  return out;
}

[[noreturn]] void throw_start_failure(std::string_view program, std::string reason) {
  try {
    throw Error(std::move(reason));
  } catch (const Error&) {
    rethrow_with_context(fmt("cannot start '{}'", display_program(program)));
  }
}

struct Pipe {
  Fd read_end;
  Fd write_end;
};

// Both ends close on exec, so the child keeps only the copies it dup2s onto 1 and 2.
void make_pipe(Pipe& p, std::string_view program) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw_start_failure(program, system_error_text(errno));
  p.read_end.reset(fds[0]);
  p.write_end.reset(fds[1]);
}

// RAII wrappers so every early exit releases the spawn objects.
struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

// True once the child has ended. The child is not reaped (WNOWAIT): as a zombie it keeps its
// process id and group id reserved until `reap` collects it, so a signal sent to them can only
// reach our own processes.
bool has_ended(pid_t pid, bool block) {
  while (true) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG)) == 0) {
      return info.si_pid == pid;
    }
    TM_CHECK_MSG(errno == EINTR, "waitid failed on our own child");
  }
}

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    TM_CHECK_MSG(errno == EINTR, "waitpid failed on our own child");
  }
  return status;
}

// Appends up to `count` bytes of the pipe to the sink. Returns 0 at end of input, -1 with errno
// set on a failure, else the number of bytes read.
ssize_t read_into(int fd, std::string& sink, size_t count) {
  size_t old = sink.size();
  sink.resize(old + count);
  ssize_t n = ::read(fd, sink.data() + old, count);
  sink.resize(old + (n > 0 ? static_cast<size_t>(n) : 0));
  return n;
}

// How long the reader waits for output before it looks again whether the child has ended.
constexpr int kExitCheckMillis = 100;

// Reads both pipes until both report end of input, or until the child has ended.
//
// Normally the child's end closes both pipes. A program may leave a background process behind,
// though, that inherited the pipes and holds them open: end of input would then come only when
// that process ends, if ever. So the reader also looks whether the child itself has ended (after
// every read, and at least every 100 ms). Once it has, the pipes hold everything the child wrote
// (a write is in the pipe when it returns), and exactly that much, as the pipe reports it then,
// is read; whatever comes later is not the child's output and is not waited for.
//
// Returns 0 or the errno of a failed poll/read.
int drain(pid_t pid, int out_fd, int err_fd, std::string& out, std::string& err) {
  constexpr size_t kChunk = 64 * 1024;
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open_count = 2;
  while (open_count > 0) {
    int ready = ::poll(fds, 2, kExitCheckMillis);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read_into(fds[i].fd, *sinks[i], kChunk);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return errno;
      }
      if (n == 0) {
        fds[i].fd = -1;  // poll ignores negative descriptors
        --open_count;
      }
    }
    if (open_count > 0 && has_ended(pid, false)) {
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0) continue;
        int pending = 0;
        if (::ioctl(fds[i].fd, FIONREAD, &pending) != 0) return errno;
        // The bytes are in the pipe, so these reads never block.
        for (size_t left = static_cast<size_t>(pending); left > 0;) {
          ssize_t n = read_into(fds[i].fd, *sinks[i], left);
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) return errno;
          if (n == 0) break;
          left -= static_cast<size_t>(n);
        }
      }
      return 0;
    }
  }
  return 0;
}

// The running child for the termination hook: written before the hook is registered and not
// changed while it is.
struct RunningChild {
  pid_t pid = 0;
};

// Runs inside the signal handler when the tool is interrupted or terminated while a child runs;
// only async-signal-safe calls. The child leads its own process group (see `run_subprocess`), so
// the group is everything it started that did not move away on purpose. The group gets the same
// signal and a second to finish on its own terms; then whatever is left of it is killed, and the
// child is reaped so that nothing of ours outlives the tool.
void end_child_group(int sig, void* context) {
  const pid_t pid = static_cast<const RunningChild*>(context)->pid;
  ::kill(-pid, sig);
  for (int i = 0; i < 100; ++i) {
    siginfo_t info{};
    int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG);
    if ((rc == 0 && info.si_pid == pid) || (rc != 0 && errno != EINTR)) break;
    struct timespec pause = {0, 10 * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
  }
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// A parent that ignores SIGCHLD passes that on through exec, and then the kernel reaps our
// children itself: waitpid would fail with ECHILD and the exit status would be lost. The tool
// starts its children one at a time and waits for each, so the default disposition is right.
void collect_child_statuses() {
  struct sigaction current {};
  if (::sigaction(SIGCHLD, nullptr, &current) == 0 &&
      ((current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN)) {
    ::signal(SIGCHLD, SIG_DFL);
  }
}

}  // namespace

SubprocessResult run_subprocess(const std::vector<std::string>& argv) {
  TM_CHECK_MSG(!argv.empty(), "run_subprocess needs a program name");
  const std::string& program = argv.front();

  // A C argument vector ends each argument at its first NUL: passing such an argument would
  // silently start the child with a different command line.
  for (size_t i = 0; i < argv.size(); ++i) {
    if (argv[i].find('\0') != std::string::npos) {
      throw_start_failure(program, i == 0 ? std::string("the program name holds a NUL byte")
                                          : fmt("argument {} holds a NUL byte", i));
    }
  }

  Pipe out_pipe;
  Pipe err_pipe;
  make_pipe(out_pipe, program);
  make_pipe(err_pipe, program);

  FileActions fa;
  posix_spawn_file_actions_addopen(&fa.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa.actions, out_pipe.write_end.get(), 1);
  posix_spawn_file_actions_adddup2(&fa.actions, err_pipe.write_end.get(), 2);
  // Descriptors the tool has open (report files, sockets) are not the child's business.
  posix_spawn_file_actions_addclosefrom_np(&fa.actions, 3);

  SpawnAttr sa;
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  sigset_t mask;
  sigemptyset(&mask);
  posix_spawnattr_setsigdefault(&sa.attr, &defaults);
  posix_spawnattr_setsigmask(&sa.attr, &mask);
  // The child leads a process group of its own, so that it and whatever it starts can be ended
  // together when the tool is interrupted, and a Ctrl-C at the terminal reaches the tool alone.
  posix_spawnattr_setpgroup(&sa.attr, 0);
  posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  collect_child_statuses();
  RunningChild child;
  std::optional<ScopedTerminationHook> end_on_termination;
  {
    // A signal between the start and the hook would leave the child behind: it waits until the
    // hook is in place. (The child starts with no signal blocked.)
    TerminationSignalsBlocked hold;
    int rc = ::posix_spawnp(&child.pid, program.c_str(), &fa.actions, &sa.attr, cargv.data(), environ);
    if (rc != 0) throw_start_failure(program, system_error_text(rc));
    end_on_termination.emplace(end_child_group, &child);
  }
  const pid_t pid = child.pid;

  // Our copies of the write ends must go, or the reads below never see end of input.
  out_pipe.write_end.reset();
  err_pipe.write_end.reset();

  SubprocessResult result;
  int read_errno = drain(pid, out_pipe.read_end.get(), err_pipe.read_end.get(), result.out, result.err);
  // Closing the read ends first lets a child still writing fail fast instead of blocking forever.
  out_pipe.read_end.reset();
  err_pipe.read_end.reset();
  // No time limit: a child that closed its streams but runs on is waited for. The hook goes
  // before the child is reaped, so it never signals a process id that is no longer ours.
  has_ended(pid, true);
  end_on_termination.reset();
  int status = reap(pid);
  if (read_errno != 0) {
    try {
      throw Error(system_error_text(read_errno));
    } catch (const Error&) {
      rethrow_with_context(fmt("failed to read the output of '{}'", display_program(program)));
    }
  }

  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace tallowmere::base
