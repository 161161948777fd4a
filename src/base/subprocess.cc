#include "base/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "base/check.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/fmt.h"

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

// Reads both pipes until both report end of input. Returns 0 or the errno of a failed poll/read.
int drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  constexpr size_t kChunk = 64 * 1024;
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open_count = 2;
  while (open_count > 0) {
    int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      std::string& sink = *sinks[i];
      size_t old = sink.size();
      sink.resize(old + kChunk);
      ssize_t n = ::read(fds[i].fd, sink.data() + old, kChunk);
      if (n < 0) {
        sink.resize(old);
        if (errno == EINTR || errno == EAGAIN) continue;
        return errno;
      }
      sink.resize(old + static_cast<size_t>(n));
      if (n == 0) {
        fds[i].fd = -1;  // poll ignores negative descriptors
        --open_count;
      }
    }
  }
  return 0;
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

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    TM_CHECK_MSG(errno == EINTR, "waitpid failed on our own child");
  }
  return status;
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
  posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  collect_child_statuses();
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, program.c_str(), &fa.actions, &sa.attr, cargv.data(), environ);
  if (rc != 0) throw_start_failure(program, system_error_text(rc));

  // Our copies of the write ends must go, or the reads below never see end of input.
  out_pipe.write_end.reset();
  err_pipe.write_end.reset();

  SubprocessResult result;
  int read_errno = drain(out_pipe.read_end.get(), err_pipe.read_end.get(), result.out, result.err);
  // Closing the read ends first lets a child still writing fail fast instead of blocking forever.
  out_pipe.read_end.reset();
  err_pipe.read_end.reset();
  int status = wait_for(pid);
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
