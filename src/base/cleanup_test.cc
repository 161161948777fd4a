#include "base/cleanup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

namespace tallowmere::base {
namespace {

void note_hook_one(int sig) {
  const char text[] = "hook one saw SIGTERM\n";
  if (sig == SIGTERM) (void)::write(2, text, sizeof text - 1);
}

void note_hook_two(int) {
  const char text[] = "then hook two\n";
  (void)::write(2, text, sizeof text - 1);
}

// Hooks run in the order added, once each, and the process still ends by the signal.
TEST(SignalCleanupTest, HooksRunInOrderBeforeTheSignalEndsTheProcess) {
  EXPECT_EXIT(
      {
        add_signal_hook(note_hook_one);
        add_signal_hook(note_hook_two);
        add_signal_hook(note_hook_one);
        ::raise(SIGTERM);
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGTERM), "^hook one saw SIGTERM\nthen hook two\n$");
}

// A signal that arrives while deferred is handled when the scope ends, not lost.
TEST(SignalCleanupTest, DeferredSignalsArriveAtTheEndOfTheScope) {
  EXPECT_EXIT(
      {
        add_signal_hook(note_hook_two);
        {
          SignalsDeferred hold;
          ::raise(SIGINT);
          const char text[] = "still running\n";
          (void)::write(2, text, sizeof text - 1);
        }
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGINT), "^still running\nthen hook two\n$");
}

}  // namespace
}  // namespace tallowmere::base
