// Ending the tool by a signal without leaving work behind.
//
// SIGINT, SIGTERM and SIGHUP end the tool as they always did: the process dies by the signal it
// got, so a shell sees the usual status. Before that, every registered termination hook runs:
// the child program that is running is ended with its process group and reaped, temporary files
// are removed, and so on. Without hooks nothing changes.
//
// Callers may rely on:
//   - `install_termination_handlers` (run by `prepare_process`) catches the three signals unless
//     the tool was started with one of them ignored (nohup, a background job without job
//     control), which then stays ignored;
//   - a hook runs inside the signal handler: it may use async-signal-safe calls only (kill,
//     waitpid, unlink, ...), and must neither allocate nor throw;
//   - while hooks run, the three signals are blocked: a second Ctrl-C cannot cut them short, and
//     each hook runs at most once; hooks run one after another, in no defined order;
//   - a hook is registered for the lifetime of a `ScopedTerminationHook` on the main thread; once
//     the guard is destroyed the hook no longer runs, so its context may go away after that;
//   - `TerminationSignalsBlocked` holds the three signals back for a short stretch, such as
//     between starting a child and registering the hook that ends it; one that arrives meanwhile
//     is delivered when the guard is destroyed.
#pragma once

#include <signal.h>

namespace tallowmere::base {

// `signal` is the signal that ends the tool; `context` is the pointer given at registration.
using TerminationHook = void (*)(int signal, void* context);

void install_termination_handlers();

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
