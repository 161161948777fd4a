#include "base/signals.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

#include "base/check.h"

namespace tallowmere::base {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kMaxHooks = 8;

// The handler reads the slots while the main thread may be halfway through changing one: each
// field is a lock-free atomic, the context is stored before the hook and the hook cleared first.
struct Slot {
  std::atomic<TerminationHook> hook{nullptr};
  std::atomic<void*> context{nullptr};
};
static_assert(std::atomic<TerminationHook>::is_always_lock_free);
static_assert(std::atomic<void*>::is_always_lock_free);

Slot g_slots[kMaxHooks];

sigset_t termination_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kSignals) sigaddset(&set, sig);
  return set;
}

void on_termination_signal(int sig) {
  // The other two signals are blocked by the handler's mask, so this runs once.
  for (int i = 0; i < kMaxHooks; ++i) {
    TerminationHook hook = g_slots[i].hook.load();
    if (hook != nullptr) hook(sig, g_slots[i].context.load());
  }
  // Die by the same signal: back to the default action, then let it through.
  ::signal(sig, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);  // not reached: the default action of the three signals ends the process
}

}  // namespace

void install_termination_handlers() {
  for (int sig : kSignals) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) != 0) continue;
    // An ignored signal was ignored on purpose by whoever started us (nohup, "cmd &").
    if ((current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = on_termination_signal;
    action.sa_mask = termination_set();
    ::sigaction(sig, &action, nullptr);
  }
}

ScopedTerminationHook::ScopedTerminationHook(TerminationHook hook, void* context) : slot_(-1) {
  TM_CHECK(hook != nullptr);
  for (int i = 0; i < kMaxHooks && slot_ < 0; ++i) {
    if (g_slots[i].hook.load() == nullptr) slot_ = i;
  }
  TM_CHECK_MSG(slot_ >= 0, "too many termination hooks");
  g_slots[slot_].context.store(context);
  g_slots[slot_].hook.store(hook);
}

ScopedTerminationHook::~ScopedTerminationHook() {
  g_slots[slot_].hook.store(nullptr);
  g_slots[slot_].context.store(nullptr);
}

TerminationSignalsBlocked::TerminationSignalsBlocked() {
  const sigset_t set = termination_set();
  ::pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

TerminationSignalsBlocked::~TerminationSignalsBlocked() {
  ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace tallowmere::base
