#include "base/cleanup.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "base/check.h"

namespace tallowmere::base {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Lock-free atomics are safe to read from a signal handler; the handler only reads.
std::atomic<SignalHook> g_hooks[kMaxSignalHooks];
std::atomic<const char*> g_paths[kMaxRemoveOnSignal];
static_assert(std::atomic<const char*>::is_always_lock_free);
static_assert(std::atomic<SignalHook>::is_always_lock_free);

void sigset_of_ours(sigset_t& set) {
  sigemptyset(&set);
  for (int sig : kSignals) sigaddset(&set, sig);
}

void on_signal(int sig) {
  for (auto& hook : g_hooks) {
    if (SignalHook h = hook.load()) h(sig);
  }
  for (auto& path : g_paths) {
    if (const char* p = path.load()) ::unlink(p);
  }
  // End by the same signal, so that the parent sees what ended us.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);  // not reached: the default action of all three ends the process
}

void install_handler_once() {
  static const bool installed = [] {
    for (int sig : kSignals) {
      struct sigaction old {};
      if (::sigaction(sig, nullptr, &old) != 0) continue;
      // Ignored by whoever started us: keep it that way.
      if ((old.sa_flags & SA_SIGINFO) == 0 && old.sa_handler == SIG_IGN) continue;
      struct sigaction action {};
      action.sa_handler = on_signal;
      // While one of the three is being handled the others wait, so the cleanup runs once.
      sigset_of_ours(action.sa_mask);
      action.sa_flags = SA_RESTART;
      ::sigaction(sig, &action, nullptr);
    }
    return true;
  }();
  (void)installed;
}

}  // namespace

void add_signal_hook(SignalHook hook) {
  for (auto& slot : g_hooks) {
    if (slot.load() == hook) return;
  }
  bool added = false;
  for (auto& slot : g_hooks) {
    SignalHook empty = nullptr;
    if (slot.compare_exchange_strong(empty, hook)) {
      added = true;
      break;
    }
  }
  TM_CHECK_MSG(added, "too many signal hooks");
  install_handler_once();
}

RemoveOnSignal::RemoveOnSignal(std::string_view path) : path_(new char[path.size() + 1]) {
  std::memcpy(path_.get(), path.data(), path.size());
  path_[path.size()] = '\0';
  bool registered = false;
  for (size_t i = 0; i < kMaxRemoveOnSignal; ++i) {
    const char* empty = nullptr;
    if (g_paths[i].compare_exchange_strong(empty, path_.get())) {
      slot_ = i;
      registered = true;
      break;
    }
  }
  TM_CHECK_MSG(registered, "too many files to remove on a signal");
  install_handler_once();
}

RemoveOnSignal::RemoveOnSignal(RemoveOnSignal&& other) noexcept
    : path_(std::move(other.path_)), slot_(other.slot_) {}

RemoveOnSignal& RemoveOnSignal::operator=(RemoveOnSignal&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    slot_ = other.slot_;
  }
  return *this;
}

void RemoveOnSignal::release() {
  if (!path_) return;
  g_paths[slot_].store(nullptr);
  path_.reset();
}

SignalsDeferred::SignalsDeferred() {
  sigset_t ours;
  sigset_of_ours(ours);
  ::pthread_sigmask(SIG_BLOCK, &ours, &previous_);
}

SignalsDeferred::~SignalsDeferred() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

}  // namespace tallowmere::base
