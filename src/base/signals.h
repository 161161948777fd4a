// Ending the tool by a signal without leaving work behind.
//
// SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2 and SIGALRM end the tool as they always did:
// the process dies by the signal it got, so a shell sees the usual status (and SIGQUIT leaves a
// core where the limits allow one). Before that, every registered termination hook runs:
// the child program that is running is ended with its process group and reaped, temporary files
// are removed, and so on. Without hooks nothing changes.
//
// Callers may rely on:
//   - `install_termination_handlers` (run by `prepare_process`, and by the first registration of a
//     hook, so a unit test needs no start-up) catches those signals whose action is the default
//     one: a signal the tool was started with ignored (nohup, a background job without job
//     control) stays ignored, and one that already has a handler keeps it; calling it again
//     changes nothing;
//   - a hook runs inside the signal handler: it may use async-signal-safe calls only (kill,
//     waitpid, unlink, ...), and must neither allocate nor throw;
//   - while hooks run, all these signals are blocked: a second Ctrl-C cannot cut them short, and
//     each hook runs at most once; hooks run one after another, in no defined order;
//   - a hook is registered for the lifetime of a `ScopedTerminationHook`; once the guard is
//     destroyed the hook no longer runs, so its context may go away after that;
//   - `RemoveOnSignal` is the hook of a file that must not outlive an interrupted tool (the
//     temporary file of a report being written, a private copy or export): while it is held, the
//     file is unlinked when one of the signals ends the tool. It copies the path and may be moved;
//   - `TerminationSignalsBlocked` holds these signals back for a short stretch, such as
//     between starting a child and registering the hook that ends it; one that arrives meanwhile
//     is delivered when the guard is destroyed.
#pragma once

#include <signal.h>

#include <memory>
#include <string_view>

namespace tallowmere::base {

// `signal` is the signal that ends the tool; `context` is the pointer given at registration.
using TerminationHook = void (*)(int signal, void* context);

void install_termination_handlers();

// Runs every registered hook as a termination by `signal` would, without ending the process: for
// a process that ends at once in a way that unwinds nothing (`_Exit`). Async-signal-safe.
void run_termination_hooks(int signal);

// Ends the process as `signal` would under its default action, whatever its action now (SIGPIPE
// is ignored): the hooks run first, then the process dies by the signal, so that a shell sees
// the usual status (128 + the signal). Async-signal-safe.
[[noreturn]] void end_by_signal(int signal);

class ScopedTerminationHook {
 public:
  // At most a handful of hooks are registered at a time; more is an invariant violation.
  ScopedTerminationHook(TerminationHook hook, void* context);
  ~ScopedTerminationHook();
  ScopedTerminationHook(const ScopedTerminationHook&) = delete;
  ScopedTerminationHook& operator=(const ScopedTerminationHook&) = delete;

 private:
  int slot_;
};

class RemoveOnSignal {
 public:
  RemoveOnSignal();
  explicit RemoveOnSignal(std::string_view path);
  RemoveOnSignal(RemoveOnSignal&&) noexcept;
  RemoveOnSignal& operator=(RemoveOnSignal&&) noexcept;
  ~RemoveOnSignal();

  // Stops watching the path (it is not removed now either).
  void release();

 private:
  struct Entry;
  std::unique_ptr<Entry> entry_;  // on the heap: the registered hook points into it
};

class TerminationSignalsBlocked {
 public:
  TerminationSignalsBlocked();
  ~TerminationSignalsBlocked();
  TerminationSignalsBlocked(const TerminationSignalsBlocked&) = delete;
  TerminationSignalsBlocked& operator=(const TerminationSignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};

}  // namespace tallowmere::base
