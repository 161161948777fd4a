#include "base/signals.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "base/check.h"

namespace tallowmere::base {

namespace {

// The signals that someone else sends to end the tool and whose default action does so: the
// terminal's Ctrl-C and Ctrl-\, kill's default, a hang-up, and the few that end a process that
// does not expect them (a stray SIGUSR1, an alarm). Signals of the tool's own faults (SIGSEGV,
// SIGABRT, ...) are not among them: those end it at once, and the keeper of a running child
// program ends the program's group then (subprocess.h).
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM};
// A child program, and the temporary files of the moment (a report being written, the copies and
// exports of the inputs): a few at a time, far below this.
constexpr int kMaxHooks = 32;

// The handler reads the slots while the main thread may be halfway through changing one: each
// field is a lock-free atomic, the context is stored before the hook and the hook cleared first.
struct Slot {
  std::atomic<TerminationHook> hook{nullptr};
  std::atomic<void*> context{nullptr};
};
static_assert(std::atomic<TerminationHook>::is_always_lock_free);
static_assert(std::atomic<void*>::is_always_lock_free);

Slot g_slots[kMaxHooks];

// Holds a slot while its context changes; the handler may call it, and it does nothing.
void hold_slot(int, void*) {}

sigset_t termination_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kSignals) sigaddset(&set, sig);
  return set;
}

// Dies by `sig`: back to the default action, then let it through.
[[noreturn]] void die_by(int sig) {
  ::signal(sig, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);  // not reached: the default action of each of these signals ends the process
}

void on_termination_signal(int sig) {
  // The other signals are blocked by the handler's mask, so this runs once.
  run_termination_hooks(sig);
  die_by(sig);
}

}  // namespace

void run_termination_hooks(int sig) {
  for (int i = 0; i < kMaxHooks; ++i) {
    TerminationHook hook = g_slots[i].hook.load();
    if (hook != nullptr) hook(sig, g_slots[i].context.load());
  }
}

void end_by_signal(int sig) {
  // Held back while the hooks run, as in a handler: a Ctrl-C now cannot cut them short.
  const sigset_t set = termination_set();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  run_termination_hooks(sig);
  die_by(sig);
}

void install_termination_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (int sig : kSignals) {
      struct sigaction current {};
      if (::sigaction(sig, nullptr, &current) != 0) continue;
      // An ignored signal was ignored on purpose by whoever started us (nohup, "cmd &"); one
      // that already has a handler belongs to whoever installed it (a profiler, say).
      if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) continue;
      struct sigaction action {};
      action.sa_handler = on_termination_signal;
      action.sa_mask = termination_set();
      ::sigaction(sig, &action, nullptr);
    }
  });
}

ScopedTerminationHook::ScopedTerminationHook(TerminationHook hook, void* context) : slot_(-1) {
  TM_CHECK(hook != nullptr);
  install_termination_handlers();
  // A slot is claimed with the do-nothing hook while its context is stored, so the handler never
  // calls a hook with another one's context (and two threads never take one slot).
  for (int i = 0; i < kMaxHooks && slot_ < 0; ++i) {
    TerminationHook empty = nullptr;
    if (g_slots[i].hook.compare_exchange_strong(empty, hold_slot)) slot_ = i;
  }
  TM_CHECK_MSG(slot_ >= 0, "too many termination hooks");
  g_slots[slot_].context.store(context);
  g_slots[slot_].hook.store(hook);
}

ScopedTerminationHook::~ScopedTerminationHook() {
  // The slot stays claimed (by the do-nothing hook) until its context is cleared.
  g_slots[slot_].hook.store(hold_slot);
  g_slots[slot_].context.store(nullptr);
  g_slots[slot_].hook.store(nullptr);
}

struct RemoveOnSignal::Entry {
  explicit Entry(std::string_view p) : path(p), hook(unlink_path, const_cast<char*>(path.c_str())) {}
  static void unlink_path(int, void* path) { ::unlink(static_cast<const char*>(path)); }

  const std::string path;
  ScopedTerminationHook hook;
};

RemoveOnSignal::RemoveOnSignal(std::string_view path) : entry_(std::make_unique<Entry>(path)) {}

RemoveOnSignal::RemoveOnSignal() = default;
RemoveOnSignal::RemoveOnSignal(RemoveOnSignal&&) noexcept = default;
RemoveOnSignal& RemoveOnSignal::operator=(RemoveOnSignal&&) noexcept = default;
RemoveOnSignal::~RemoveOnSignal() = default;

void RemoveOnSignal::release() { entry_.reset(); }

TerminationSignalsBlocked::TerminationSignalsBlocked() {
  const sigset_t set = termination_set();
  ::pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

TerminationSignalsBlocked::~TerminationSignalsBlocked() {
  ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace tallowmere::base
