#include "base/signals.h"

#include <gtest/gtest.h>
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
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    EXPECT_EXIT(
        {
          install_termination_handlers();
          ScopedTerminationHook first(say, const_cast<char*>("first\n"));
          ScopedTerminationHook second(say, const_cast<char*>("second\n"));
          ::raise(sig);
          std::_Exit(0);
        },
        testing::KilledBySignal(sig), "^(first\nsecond|second\nfirst)\n$")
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
      testing::KilledBySignal(SIGTERM), "^kept\n$");
}

TEST(TerminationDeathTest, AnInheritedIgnoreStaysIgnored) {
  // nohup starts the tool with SIGHUP ignored: the hang-up must not end it.
  EXPECT_EXIT(
      {
        ::signal(SIGHUP, SIG_IGN);
        install_termination_handlers();
        ScopedTerminationHook hook(say, const_cast<char*>("hook\n"));
        ::raise(SIGHUP);
        say(0, const_cast<char*>("survived\n"));
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "^survived\n$");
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
      testing::KilledBySignal(SIGTERM), "^held\nhook\n$");
}

}  // namespace
}  // namespace tallowmere::base
