#include "base/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tallowmere::base {
namespace {

TEST(Join, SeparatorOnlyBetweenParts) {
  struct Case {
    std::vector<std::string> parts;
    std::string separator;
    std::string joined;
  };
  const Case cases[] = {
      {{}, ", ", ""},         {{"only"}, ", ", "only"}, {{"a", "b", "c"}, ", ", "a, b, c"},
      {{"", ""}, "|", "|"},  // empty parts still get their separator
      {{"x", "y"}, "", "xy"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(join(c.parts, c.separator), c.joined) << c.joined;
  }
  const std::vector<std::string> names = {"a", "b", "c"};
  EXPECT_EQ(join(std::span<const std::string>(names).first(2), "/"), "a/b");
}

}  // namespace
}  // namespace tallowmere::base
