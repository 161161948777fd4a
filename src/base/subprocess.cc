#include "base/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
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

// Both ends close on exec, so the program keeps only the copies its keeper dup2s onto 1 and 2.
void make_pipe(Pipe& p, std::string_view program) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw_start_failure(program, system_error_text(errno));
  p.read_end.reset(fds[0]);
  p.write_end.reset(fds[1]);
}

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

// What is kept of standard error: the first `head` bytes and the last `tail` bytes, with the
// count of those in between. The tail is collected in a buffer of twice its size, so that bytes
// are moved only once per `tail` bytes read.
class HeadAndTail {
 public:
  HeadAndTail(size_t head, size_t tail) : head_(head), tail_(tail) {}

  void append(std::string_view bytes) {
    const size_t to_head = std::min(bytes.size(), head_ - std::min(head_, kept_.size()));
    kept_.append(bytes.substr(0, to_head));
    bytes.remove_prefix(to_head);
    if (bytes.empty()) return;
    if (bytes.size() >= tail_) {
      left_out_ += ending_.size() + (bytes.size() - tail_);
      ending_.assign(bytes.substr(bytes.size() - tail_));
      return;
    }
    ending_.append(bytes);
    if (ending_.size() >= 2 * tail_) drop_to_tail();
  }

  void finish(std::string& kept, uint64_t& left_out) {
    drop_to_tail();
    kept = std::move(kept_);
    kept.append(ending_);
    left_out = left_out_;
  }

 private:
  void drop_to_tail() {
    if (ending_.size() <= tail_) return;
    const size_t drop = ending_.size() - tail_;
    ending_.erase(0, drop);
    left_out_ += drop;
  }

  const size_t head_;
  const size_t tail_;
  std::string kept_;
  std::string ending_;
  uint64_t left_out_ = 0;
};

// Reads at most `count` bytes of a pipe into `buffer` (no more than it holds). Returns 0 at end
// of input, -1 with errno set on a failure, else the number of bytes read.
ssize_t read_chunk(int fd, std::string& buffer, size_t count) {
  return read_some(fd, buffer.data(), std::min(count, buffer.size()));
}

// How long the reader waits for output before it looks again whether the child has ended.
constexpr int kExitCheckMillis = 100;

// Keeps what `run_subprocess` promises of the two streams.
struct Capture {
  Capture(pid_t child, const CaptureLimits& limits)
      : pid(child), max_out(limits.max_out), err(limits.err_head, limits.err_tail) {}

  // Standard output up to the limit. One byte more ends the child's whole group at once: a
  // program that writes that much is broken, and reading on would only take time.
  void take(int stream, std::string_view bytes) {
    if (stream == 1) {
      err.append(bytes);
      return;
    }
    if (over_limit) return;
    const size_t room = max_out - out.size();
    out.append(bytes.substr(0, room));
    if (bytes.size() > room) {
      over_limit = true;
      ::kill(-pid, SIGKILL);
    }
  }

  const pid_t pid;
  const size_t max_out;
  std::string out;
  bool over_limit = false;
  HeadAndTail err;
};

// Reads both pipes until both report end of input, or until the child has ended. The child is
// the program's keeper (`run_keeper`), which ends right after the program.
//
// Normally the program's end closes both pipes. A program may leave a background process behind,
// though, that inherited the pipes and holds them open: end of input would then come only when
// that process ends, if ever. So the reader also looks whether the child itself has ended (after
// every read, and at least every 100 ms). Once it has, the pipes hold everything the child wrote
// (a write is in the pipe when it returns), and exactly that much, as the pipe reports it then,
// is read; whatever comes later is not the child's output and is not waited for.
//
// Returns 0 or the errno of a failed poll/read.
int drain(pid_t pid, int out_fd, int err_fd, Capture& capture) {
  std::string buffer(64 * 1024, '\0');
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open_count = 2;
  while (open_count > 0) {
    int ready = ::poll(fds, 2, kExitCheckMillis);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read_chunk(fds[i].fd, buffer, buffer.size());
      if (n < 0) {
        if (errno == EAGAIN) continue;
        return errno;
      }
      if (n == 0) {
        fds[i].fd = -1;  // poll ignores negative descriptors
        --open_count;
        continue;
      }
      capture.take(i, std::string_view(buffer.data(), static_cast<size_t>(n)));
    }
    if (open_count > 0 && has_ended(pid, false)) {
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0) continue;
        int pending = 0;
        if (::ioctl(fds[i].fd, FIONREAD, &pending) != 0) return errno;
        // The bytes are in the pipe, so these reads never block.
        for (size_t left = static_cast<size_t>(pending); left > 0;) {
          ssize_t n = read_chunk(fds[i].fd, buffer, left);
          if (n < 0) return errno;
          if (n == 0) break;
          capture.take(i, std::string_view(buffer.data(), static_cast<size_t>(n)));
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
// only async-signal-safe calls. The child, the program's keeper, leads the program's process
// group (see `run_keeper`), so the group is everything the program started that did not move
// away on purpose. The group gets the same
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

// Everything the keeper and the program do before the exec, prepared by the tool. Another thread
// may have held a lock (of the allocator, say) at the fork, so both only make system calls: they
// allocate nothing and look nothing up.
struct ExecPlan {
  std::vector<std::string> paths;  // where the program is looked for, in the order of PATH
  std::vector<const char*> path_ptrs;
  std::vector<char*> argv;  // ends with a null pointer
  int name_error = 0;       // the errno of a name that cannot be looked up at all
  int stdin_fd = -1;        // /dev/null
  int stdout_fd = -1;       // the write ends of the two pipes
  int stderr_fd = -1;
  int report_fd = -1;       // close-on-exec: the errno of a failed start is written here
  int status_fd = -1;       // the keeper writes the program's wait status here
  int lifeline_read = -1;   // end of input here once the tool has ended
  int lifeline_write = -1;  // the tool's end, which the keeper closes
  int open_max = 0;         // for closing descriptors where close_range is missing
};

// Where execvp would look for `program`, in its order: the name itself when it holds a "/", else
// each entry of PATH followed by "/" and the name (an empty entry meaning the working directory,
// and an unset PATH "/bin:/usr/bin"). Returns the error of a name that cannot be looked up (0 for
// none).
int lookup_paths(const std::string& program, std::vector<std::string>& paths) {
  if (program.empty()) return ENOENT;
  if (program.find('/') != std::string::npos) {
    paths.push_back(program);
    return 0;
  }
  if (program.size() > NAME_MAX) return ENAMETOOLONG;
  const char* env = std::getenv("PATH");
  std::string_view path = env != nullptr ? env : "/bin:/usr/bin";
  while (true) {
    const size_t colon = path.find(':');
    const std::string_view dir = path.substr(0, colon);
    paths.push_back(dir.empty() ? program : std::string(dir) + "/" + program);
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return 0;
}

void plan_lookup(const std::string& program, ExecPlan& plan) {
  plan.name_error = lookup_paths(program, plan.paths);
  for (const std::string& p : plan.paths) plan.path_ptrs.push_back(p.c_str());
}

// `fd` onto `target`, open across exec (dup2 onto itself would leave close-on-exec set).
bool move_fd(int fd, int target) {
  if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
  return ::dup2(fd, target) == target;
}

[[noreturn]] void report_start_failure(const ExecPlan& plan, int error) {
  (void)!::write(plan.report_fd, &error, sizeof error);
  ::_exit(127);
}

// The program's side of the start, in the keeper's group (async-signal-safe calls only).
[[noreturn]] void exec_program(const ExecPlan& plan, pid_t keeper) {
  // Should the keeper be killed on its own, the program goes with it; had the keeper gone before
  // this took effect, the program would already belong to another parent: it then ends at once.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) report_start_failure(plan, errno);
  if (::getppid() != keeper) ::_exit(127);
  // The program gets SIGPIPE and SIGXFSZ, which the tool ignores for itself, at their defaults.
  ::signal(SIGPIPE, SIG_DFL);
  ::signal(SIGXFSZ, SIG_DFL);
  // Descriptors the tool has open (report files, sockets) are not the program's business.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < plan.open_max; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // As execvp does: a directory where the program is not, or may not be run, is passed over;
  // any other failure ends the search.
  int error = plan.name_error;
  bool denied = false;
  for (const char* path : plan.path_ptrs) {
    ::execve(path, plan.argv.data(), environ);
    error = errno;
    if (error == EACCES) {
      denied = true;
    } else if (error != ENOENT && error != ESTALE && error != ENOTDIR && error != ENODEV &&
               error != ETIMEDOUT) {
      report_start_failure(plan, error);
    }
  }
  report_start_failure(plan, denied ? EACCES : error);
}

// Wakes the keeper's wait when the program ends.
void on_child_ended(int) {}

// The child the tool starts is the keeper of the program's process group: it leads the group,
// starts the program in it and waits, and ends the whole group, itself included, as soon as
// either the program has ended (after passing on its wait status) or the tool has, however the
// tool ended (SIGKILL included): the kernel closes the tool's end of the lifeline then. The
// parent-death signal reaches only the one process whose parent died; this reaches everything
// the program started in its group. Only async-signal-safe calls (see ExecPlan). The termination
// signals are blocked here, as they were in the parent at the fork, and stay blocked in the
// keeper: a signal the tool passes on to the group is the program's to answer.
[[noreturn]] void run_keeper(const ExecPlan& plan) {
  // A group of its own (the parent sets the same, whichever comes first), so that the program
  // and whatever it starts can be ended together, and a Ctrl-C at the terminal reaches the tool
  // alone.
  ::setpgid(0, 0);
  ::close(plan.lifeline_write);

  // The tool's handlers belong to the tool. SIGPIPE stays ignored here, so that passing on the
  // status to a tool that has gone fails instead of ending the keeper before it ends the group.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) != 0) continue;
    if ((current.sa_flags & SA_SIGINFO) != 0 ||
        (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN)) {
      ::sigaction(sig, &default_action, nullptr);
    }
  }
  // The program's end is awaited in ppoll, which alone lets SIGCHLD through: it cannot come
  // between the look at the program and the wait.
  struct sigaction wake {};
  wake.sa_handler = on_child_ended;
  wake.sa_flags = SA_NOCLDSTOP;
  ::sigaction(SIGCHLD, &wake, nullptr);
  sigset_t child_ended;
  sigemptyset(&child_ended);
  sigaddset(&child_ended, SIGCHLD);
  sigset_t waiting;
  ::sigprocmask(SIG_BLOCK, &child_ended, &waiting);
  sigdelset(&waiting, SIGCHLD);

  if (!move_fd(plan.stdin_fd, 0) || !move_fd(plan.stdout_fd, 1) || !move_fd(plan.stderr_fd, 2)) {
    report_start_failure(plan, errno);
  }
  const pid_t keeper = ::getpid();
  // _Fork runs no fork handlers: another thread of the tool may have held their locks at the
  // first fork.
  const pid_t program = ::_Fork();
  if (program < 0) report_start_failure(plan, errno);
  if (program == 0) exec_program(plan, keeper);
  // The tool learns of a failed start from the program alone (or reads the end of input).
  ::close(plan.report_fd);

  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(program, &status, WNOHANG);
    if (got == program) {
      (void)!::write(plan.status_fd, &status, sizeof status);
      break;
    }
    // Without the status (which cannot happen to a child of ours), the keeper's own end, by
    // SIGKILL, is what the tool reports.
    if (got < 0 && errno != EINTR) break;
    pollfd lifeline = {plan.lifeline_read, POLLIN, 0};
    // Nothing is ever written to the lifeline: it is ready only once the tool has ended.
    if (::ppoll(&lifeline, 1, nullptr, &waiting) > 0) ::kill(0, SIGKILL);
  }
  ::kill(0, SIGKILL);
  ::_exit(127);  // not reached: the keeper is in the group it ends
}

// A C argument vector ends each argument at its first NUL: passing such an argument would
// silently start the child with a different command line.
void refuse_nul_bytes(const std::vector<std::string>& argv) {
  for (size_t i = 0; i < argv.size(); ++i) {
    if (argv[i].find('\0') != std::string::npos) {
      throw_start_failure(argv.front(), i == 0 ? std::string("the program name holds a NUL byte")
                                               : fmt("argument {} holds a NUL byte", i));
    }
  }
}

// The system's bounds on what a program starts with (Linux, fs/exec.c): one string, argument or
// environment entry, holds at most 32 pages with its NUL; all of them with their pointers, and
// the file names the start copies (the program's, and for a script its interpreter's and its
// own once more), a quarter of the stack limit, at least 128 KiB and at most 6 MiB.
size_t longest_argument() { return 32 * static_cast<size_t>(::sysconf(_SC_PAGESIZE)) - 1; }

size_t argument_space() {
  constexpr size_t kFloor = 128 * 1024;
  constexpr size_t kCeiling = 6 * 1024 * 1024;
  struct rlimit stack {};
  if (::getrlimit(RLIMIT_STACK, &stack) != 0 || stack.rlim_cur == RLIM_INFINITY) return kCeiling;
  return std::max(kFloor, std::min(kCeiling, static_cast<size_t>(stack.rlim_cur / 4)));
}

// The file names the start copies beside the arguments, at their longest.
constexpr size_t kFileNamesRoom = 2 * PATH_MAX;

size_t environment_bytes() {
  size_t bytes = 0;
  for (char** entry = environ; *entry != nullptr; ++entry) bytes += std::strlen(*entry) + 1 + sizeof(char*);
  return bytes;
}

// An argument the system would refuse fails the start here, with its size and its room, rather
// than as "Argument list too long" from the start itself. When the largest argument fits its
// room, every argument does: none is longer, and the total then fits too.
void refuse_oversized_arguments(const std::vector<std::string>& argv) {
  size_t largest = 0;
  for (size_t i = 1; i < argv.size(); ++i) {
    if (argv[i].size() > argv[largest].size()) largest = i;
  }
  const size_t room = room_for_argument(argv, largest);
  if (argv[largest].size() <= room) return;
  throw_start_failure(argv.front(),
                      fmt("{} is {} bytes, more than the {} bytes the system lets it hold",
                          largest == 0 ? std::string("the program name") : fmt("argument {}", largest),
                          argv[largest].size(), room));
}

// The report pipe closes without a word once the program runs; a failed start writes its errno.
std::optional<int> read_start_error(int report_fd) {
  int start_error = 0;
  const ssize_t got = read_some(report_fd, &start_error, sizeof start_error);
  if (got != static_cast<ssize_t>(sizeof start_error)) return std::nullopt;
  return start_error;
}

// The pipes of one run, each end closing on exec: the program's standard output and error, the
// report of a failed start, the keeper's report of the program's wait status and the lifeline
// (held open by the tool alone, until the keeper has ended); and /dev/null, the program's input.
struct ChildPipes {
  Pipe out;
  Pipe err;
  Pipe report;
  Pipe status;
  Pipe lifeline;
  Fd null_in;
};

void open_child_pipes(ChildPipes& p, const std::string& program) {
  for (Pipe* pipe : {&p.out, &p.err, &p.report, &p.status, &p.lifeline}) make_pipe(*pipe, program);
  // Read once the keeper has ended, when whatever it wrote is there.
  if (::fcntl(p.status.read_end.get(), F_SETFL, O_NONBLOCK) != 0) {
    throw_start_failure(program, system_error_text(errno));
  }
  p.null_in.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (p.null_in.get() < 0) throw_start_failure(program, system_error_text(errno));
}

// Our copies of the ends the keeper and the program use must go once they are started, or the
// reads never see end of input.
void close_child_ends(ChildPipes& p) {
  p.out.write_end.reset();
  p.err.write_end.reset();
  p.report.write_end.reset();
  p.status.write_end.reset();
  p.lifeline.read_end.reset();
  p.null_in.reset();
}

// Everything the keeper and the program need after the fork, prepared before it (they may only
// make async-signal-safe calls): the places to look for the program, the argument vector, and
// the descriptors of the pipes.
void plan_start(const std::vector<std::string>& argv, const ChildPipes& pipes, ExecPlan& plan) {
  plan_lookup(argv.front(), plan);
  for (const auto& a : argv) plan.argv.push_back(const_cast<char*>(a.c_str()));
  plan.argv.push_back(nullptr);
  plan.stdin_fd = pipes.null_in.get();
  plan.stdout_fd = pipes.out.write_end.get();
  plan.stderr_fd = pipes.err.write_end.get();
  plan.report_fd = pipes.report.write_end.get();
  plan.status_fd = pipes.status.write_end.get();
  plan.lifeline_read = pipes.lifeline.read_end.get();
  plan.lifeline_write = pipes.lifeline.write_end.get();
  struct rlimit files {};
  plan.open_max = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < INT_MAX
                      ? static_cast<int>(files.rlim_cur)
                      : 1024;
}

// Starts the keeper (which starts the program) with the termination hook in place, which ends
// its group should the tool be ended meanwhile.
void start_keeper(const ExecPlan& plan, const std::string& program, RunningChild& child,
                  std::optional<ScopedTerminationHook>& end_on_termination) {
  collect_child_statuses();
  // A signal between the start and the hook would leave the child behind: it waits until the
  // hook is in place. The program unblocks the signals itself just before the exec.
  TerminationSignalsBlocked hold;
  child.pid = ::fork();
  if (child.pid < 0) throw_start_failure(program, system_error_text(errno));
  if (child.pid == 0) run_keeper(plan);
  ::setpgid(child.pid, child.pid);
  end_on_termination.emplace(end_child_group, &child);
}

// Once the keeper has ended: what the program left running in its group is not waited for, and
// goes now (its keeper has seen to that already, unless it was killed itself). The keeper is
// not reaped yet, so the group id still names only processes of ours. The hook goes before the
// keeper is reaped, so it never signals a process id that is no longer ours. Returns the
// keeper's wait status.
int end_keeper_group(pid_t pid, std::optional<ScopedTerminationHook>& end_on_termination) {
  // No time limit: a child that closed its streams but runs on is waited for.
  has_ended(pid, true);
  ::kill(-pid, SIGKILL);
  end_on_termination.reset();
  return reap(pid);
}

// The outcome of a finished child: what it wrote, and how it ended.
SubprocessResult result_of(Capture& capture, int status) {
  SubprocessResult result;
  result.out = std::move(capture.out);
  result.out_over_limit = capture.over_limit;
  capture.err.finish(result.err, result.err_left_out);
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace

size_t room_for_argument(const std::vector<std::string>& argv, size_t index) {
  size_t used = environment_bytes() + kFileNamesRoom + (argv.size() + 1) * sizeof(char*) + 1;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i != index) used += argv[i].size() + 1;
  }
  const size_t space = argument_space();
  return std::min(longest_argument(), space > used ? space - used : 0);
}

bool program_exists(const std::string& program) {
  std::vector<std::string> paths;
  if (lookup_paths(program, paths) != 0) return false;
  return std::ranges::any_of(paths, [](const std::string& p) { return ::access(p.c_str(), F_OK) == 0; });
}

SubprocessResult run_subprocess(const std::vector<std::string>& argv, const CaptureLimits& limits) {
  TM_CHECK_MSG(!argv.empty(), "run_subprocess needs a program name");
  const std::string& program = argv.front();
  refuse_nul_bytes(argv);
  refuse_oversized_arguments(argv);

  ChildPipes pipes;
  open_child_pipes(pipes, program);
  ExecPlan plan;
  plan_start(argv, pipes, plan);
  RunningChild child;
  std::optional<ScopedTerminationHook> end_on_termination;
  start_keeper(plan, program, child, end_on_termination);
  const pid_t pid = child.pid;
  close_child_ends(pipes);

  if (const std::optional<int> start_error = read_start_error(pipes.report.read_end.get())) {
    end_keeper_group(pid, end_on_termination);
    throw_start_failure(program, system_error_text(*start_error));
  }

  Capture capture(pid, limits);
  int read_errno = drain(pid, pipes.out.read_end.get(), pipes.err.read_end.get(), capture);
  // Closing the read ends first lets a child still writing fail fast instead of blocking forever.
  pipes.out.read_end.reset();
  pipes.err.read_end.reset();
  int status = end_keeper_group(pid, end_on_termination);
  // How the program ended, as its keeper passed it on; a keeper killed with its group (the output
  // limit) passed on nothing, and its own end tells how the program went.
  int program_status = 0;
  if (::read(pipes.status.read_end.get(), &program_status, sizeof program_status) ==
      static_cast<ssize_t>(sizeof program_status)) {
    status = program_status;
  }
  if (read_errno != 0) {
    try {
      throw Error(system_error_text(read_errno));
    } catch (const Error&) {
      rethrow_with_context(fmt("failed to read the output of '{}'", display_program(program)));
    }
  }

  return result_of(capture, status);
}

}  // namespace tallowmere::base
