#include "base/signals.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace tallowmere::base {
namespace {

// A hook as a real one must be: async-signal-safe, so it writes with write(2) only.
void say(int, void* context) {
  const char* text = static_cast<const char*>(context);
  (void)!::write(2, text, std::strlen(text));
}

TEST(TerminationDeathTest, HooksRunThenTheToolDiesByTheSameSignal) {
  // Ctrl-C, kill, a hang-up, Ctrl-\, and the signals whose default action would end the tool
  // without a word (a stray SIGUSR1, an alarm).
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM}) {
    EXPECT_EXIT(
        {
          const struct rlimit no_core {};  // SIGQUIT would leave one
          ::setrlimit(RLIMIT_CORE, &no_core);
          install_termination_handlers();
          ScopedTerminationHook first(say, const_cast<char*>("first\n"));
          ScopedTerminationHook second(say, const_cast<char*>("second\n"));
          ::raise(sig);
          std::_Exit(0);
        },
        ::testing::KilledBySignal(sig), "^(first\nsecond|second\nfirst)\n$")
        << sig;
  }
}

TEST(TerminationDeathTest, OnlyRegisteredHooksRun) {
  EXPECT_EXIT(
      {
        install_termination_handlers();
        { ScopedTerminationHook gone(say, const_cast<char*>("gone\n")); }
        ScopedTerminationHook kept(say, const_cast<char*>("kept\n"));
        ::raise(SIGTERM);
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGTERM), "^kept\n$");
}

void say_other(int) { say(0, const_cast<char*>("other handler\n")); }

TEST(TerminationDeathTest, AnInheritedIgnoreOrHandlerStays) {
  // nohup starts the tool with SIGHUP ignored: the hang-up must not end it. A handler that
  // someone else installed first keeps its signal.
  EXPECT_EXIT(
      {
        ::signal(SIGHUP, SIG_IGN);
        ::signal(SIGUSR1, say_other);
        install_termination_handlers();
        ScopedTerminationHook hook(say, const_cast<char*>("hook\n"));
        ::raise(SIGHUP);
        ::raise(SIGUSR1);
        say(0, const_cast<char*>("survived\n"));
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "^other handler\nsurvived\n$");
}

TEST(TerminationDeathTest, BlockedSignalsArriveWhenTheGuardEnds) {
  EXPECT_EXIT(
      {
        install_termination_handlers();
        ScopedTerminationHook hook(say, const_cast<char*>("hook\n"));
        {
          TerminationSignalsBlocked hold;
          ::raise(SIGTERM);
          say(0, const_cast<char*>("held\n"));
        }
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGTERM), "^held\nhook\n$");
}

}  // namespace
}  // namespace tallowmere::base
