// Test helpers of the inputs: tables of option sets, each set run with or without DATABASE_URL
// and its outcome, as text, matched against what the case expects.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <span>
#include <string>

#include "base/test_files.h"

namespace tallowmere::inputs::testing {

// A connection string that reaches no server: an export fails before any query.
inline constexpr const char* kNoServer = "host=/nonexistent-tallowmere-socket-dir port=1 dbname=tm user=tm";

// One case of an option table: its name, DATABASE_URL when the case sets it, how it sets the
// options, and the outcome expected: exact text, or a prefix of it when it ends in "...".
template <class Args>
struct OptionCase {
  const char* name;
  std::optional<std::string> database_url;
  std::function<void(Args&)> set;
  std::string expected;
};

// Runs every case in turn: DATABASE_URL as the case says (unset otherwise), the options it sets on
// default ones, and `outcome(args)` matched against its expectation (base::testing::text_matches).
template <class Args, class Outcome>
void expect_outcomes(base::testing::ScopedEnv& env, std::span<const OptionCase<Args>> cases,
                     Outcome outcome) {
  for (const OptionCase<Args>& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.database_url) {
      env.set("DATABASE_URL", *c.database_url);
    } else {
      env.unset("DATABASE_URL");
    }
    Args args;
    c.set(args);
    EXPECT_TRUE(base::testing::text_matches(outcome(args), c.expected));
  }
}

}  // namespace tallowmere::inputs::testing
