#include "factor_cli/investigate/hierarchy.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "factor_cli/investigate/test_support.h"

namespace tallowmere::investigate {
namespace {

// country -> region -> continent (and so country -> continent); a country's code and its name
// determine each other.
DimensionHierarchy panel() {
  return DimensionHierarchy({"continent", "region", "country", "code", "channel"},
                            {{false, false, false, false, false},
                             {true, false, false, false, false},
                             {true, true, false, true, false},
                             {true, true, true, false, false},
                             {false, false, false, false, false}});
}

TEST(DimensionHierarchy, CoarseToFine) {
  struct Case {
    const char* name;
    std::vector<std::string> given;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"already coarse to fine", {"continent", "region", "country"}, {"continent", "region", "country"}},
      {"fine to coarse", {"country", "region", "continent"}, {"continent", "region", "country"}},
      {"the coarsest takes the place of the first of its hierarchy; the others keep their order",
       {"channel", "country", "continent", "region"},
       {"channel", "continent", "region", "country"}},
      {"names without a link keep their order", {"channel", "product"}, {"channel", "product"}},
      {"alike names keep their order, after what is coarser than both",
       {"code", "country", "region"},
       {"region", "code", "country"}},
      {"names are matched ignoring ASCII case and kept as given",
       {"COUNTRY", "Region"},
       {"Region", "COUNTRY"}},
  };
  for (const Case& c : cases) EXPECT_EQ(panel().coarse_to_fine(c.given), c.want) << c.name;
  EXPECT_EQ(DimensionHierarchy{}.coarse_to_fine({"country", "continent"}),
            (std::vector<std::string>{"country", "continent"}));
}

TEST(DimensionHierarchy, CoarserAndDetermines) {
  const DimensionHierarchy h = panel();
  EXPECT_TRUE(h.determines("country", "continent"));
  EXPECT_FALSE(h.determines("continent", "country"));
  EXPECT_TRUE(h.coarser("Continent", "COUNTRY"));
  EXPECT_FALSE(h.coarser("country", "continent"));
  // Alike: each determines the other, neither is coarser.
  EXPECT_TRUE(h.determines("code", "country"));
  EXPECT_FALSE(h.coarser("code", "country"));
  EXPECT_FALSE(h.coarser("country", "code"));
  EXPECT_FALSE(h.determines("country", "country"));
  EXPECT_FALSE(h.determines("product", "country"));
}

// A scope leaves a dimension one value where it fixes it or fixes one that determines it, names
// matched ignoring ASCII case.
TEST(DimensionHierarchy, Settled) {
  struct Case {
    std::vector<std::string> fixed;
    const char* dimension;
    bool with_panel;
    bool without;  // with the empty hierarchy
  };
  const Case cases[] = {
      {{}, "region", false, false},           {{"region"}, "region", true, true},
      {{"Region"}, "REGION", true, true},     {{"channel", "COUNTRY"}, "continent", true, false},
      {{"region"}, "country", false, false},  {{"code"}, "Country", true, false},
      {{"channel"}, "product", false, false},
  };
  for (const Case& c : cases) {
    const std::string shown = base::join(c.fixed, ",") + " / " + c.dimension;
    EXPECT_EQ(panel().settled(c.fixed, c.dimension), c.with_panel) << shown;
    EXPECT_EQ(DimensionHierarchy{}.settled(c.fixed, c.dimension), c.without) << shown;
  }
}

// The dimensions a drill may still split by: none that the path fixes, none that a dimension it
// fixes determines.
TEST(DimensionHierarchy, OpenDrillDimensions) {
  const DimensionComparison region = testing::comparison("region", {{"channel", "Web"}}, {});
  const std::vector<std::string> drill{"continent", "channel", "country", "code", "region", "product"};
  EXPECT_EQ(open_drill_dimensions(region, drill, panel()),
            (std::vector<std::string>{"country", "code", "product"}));
  EXPECT_EQ(open_drill_dimensions(region, drill, DimensionHierarchy{}),
            (std::vector<std::string>{"continent", "country", "code", "product"}));
  const DimensionComparison code = testing::comparison("code", {{"region", "Eastern Asia"}}, {});
  EXPECT_EQ(open_drill_dimensions(code, drill, panel()), (std::vector<std::string>{"channel", "product"}));
  // A path that spells its dimensions in other cases fixes them all the same.
  const DimensionComparison shouting = testing::comparison("REGION", {{"Channel", "Web"}}, {});
  EXPECT_EQ(open_drill_dimensions(shouting, drill, DimensionHierarchy{}),
            (std::vector<std::string>{"continent", "country", "code", "product"}));
}

}  // namespace
}  // namespace tallowmere::investigate
