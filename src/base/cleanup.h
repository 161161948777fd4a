// Tidying up when the tool is ended by SIGINT, SIGTERM or SIGHUP.
//
// Those signals end the process at once by default, which would leave behind what the tool holds
// at that moment: the temporary file of a report being written, a child program it waits for.
// Modules that hold such things register them here. On the first registration a handler is
// installed for the three signals; when one arrives it calls every hook, removes every registered
// path, and then ends the process by the same signal with its default action, so that the parent
// (a shell, a script) sees the usual "killed by SIGTERM" status.
//
// Callers may rely on:
//   - a signal that was ignored when the hook or path was first registered (nohup, a background
//     job of a non-interactive shell) stays ignored: the tool does not start reacting to it;
//   - hooks run in the order they were added, before the paths are removed; a hook runs inside
//     the signal handler, so it may only use async-signal-safe calls (kill, waitpid, write, ...);
//   - a path is removed with unlink(2) only while its `RemoveOnSignal` is registered; the
//     registration copies the path, so the caller's string may change or go away;
//   - capacity is fixed (kMaxRemoveOnSignal paths, kMaxSignalHooks hooks): the handler allocates
//     nothing and takes no lock. Going beyond it is an internal error (status 101).
//   - `SignalsDeferred` holds the three signals back for the length of a scope, for the few
//     steps that must not be cut in the middle (creating a file and registering it).
#pragma once

#include <signal.h>

#include <cstddef>
#include <memory>
#include <string_view>

namespace tallowmere::base {

inline constexpr size_t kMaxRemoveOnSignal = 32;
inline constexpr size_t kMaxSignalHooks = 8;

// A hook called with the signal number from the signal handler.
using SignalHook = void (*)(int signal);

// Adds a hook (once: adding the same hook again does nothing) and installs the handler.
void add_signal_hook(SignalHook hook);

// Removes one path if the process is ended by one of the three signals while it is registered.
class RemoveOnSignal {
 public:
  RemoveOnSignal() = default;
  explicit RemoveOnSignal(std::string_view path);
  RemoveOnSignal(RemoveOnSignal&& other) noexcept;
  RemoveOnSignal& operator=(RemoveOnSignal&& other) noexcept;
  RemoveOnSignal(const RemoveOnSignal&) = delete;
  RemoveOnSignal& operator=(const RemoveOnSignal&) = delete;
  ~RemoveOnSignal() { release(); }

  // Stops watching the path (it is not removed now either).
  void release();

 private:
  std::unique_ptr<char[]> path_;  // on the heap, so that moving keeps the registered address
  size_t slot_ = 0;
};

// Blocks SIGINT, SIGTERM and SIGHUP until the scope ends; a signal that arrives meanwhile is
// handled when they are unblocked.
class SignalsDeferred {
 public:
  SignalsDeferred();
  ~SignalsDeferred();
  SignalsDeferred(const SignalsDeferred&) = delete;
  SignalsDeferred& operator=(const SignalsDeferred&) = delete;

 private:
  sigset_t previous_;
};

}  // namespace tallowmere::base
