/*
 * Checks that format_scope_pairs keeps the pairs' order and joins each pair verbatim with one '='.
 */
#include "factor_cli/investigate/scope.h"

#include <gtest/gtest.h>

namespace tallowmere::investigate {
namespace {

TEST(FormatScopePairs, OneTextPerPairInOrderWithoutEscaping) {
  EXPECT_TRUE(format_scope_pairs({}).empty());
  // Empty parts give '=', and an '=' inside a part is kept: 'x=y' with '(blank)' gives
  // 'x=y=(blank)'.
  Scope scope = {{"region", "North"}, {"channel", "a=b, c"}, {"", ""}, {"x=y", "(blank)"}};
  EXPECT_EQ(format_scope_pairs(scope),
            (std::vector<std::string>{"region=North", "channel=a=b, c", "=", "x=y=(blank)"}));
}

}  // namespace
}  // namespace tallowmere::investigate
