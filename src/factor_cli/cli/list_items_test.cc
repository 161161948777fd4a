#include "factor_cli/cli/list_items.h"

#include <gtest/gtest.h>

namespace tallowmere::cli {
namespace {

using Items = std::vector<std::string>;

TEST(ListItems, SplitsAndUnquotes) {
  struct Case {
    std::string_view value;
    Items items;
  };
  const Case cases[] = {
      // Lists without quotes split at every comma, verbatim.
      {"a,b", {"a", "b"}},
      {"", {""}},
      {"a,,b,", {"a", "", "b", ""}},
      {" a = b ", {" a = b "}},
      {"region=EU,plan=pro", {"region=EU", "plan=pro"}},
      // A quote that opens no item or value is an ordinary character.
      {"a\"b,c\"", {"a\"b", "c\""}},
      {" \"a,b\"", {" \"a", "b\""}},
      {"x=y=\"a,b\"", {"x=y=\"a", "b\""}},
      // A quoted item, and a quoted value after the first "=".
      {"\"Revenue, USD\",cost", {"Revenue, USD", "cost"}},
      {"Candidate_Name=\"SMITH, JESSE TREMAIN\"", {"Candidate_Name=SMITH, JESSE TREMAIN"}},
      {"\"a, b\"=\"c, d\",e=f", {"a, b=c, d", "e=f"}},
      // A doubled quote is one quote; an empty quoted item is empty.
      {"\"say \"\"hi\"\", now\"", {"say \"hi\", now"}},
      {"\"\",x", {"", "x"}},
      {"\"\"\"\"", {"\""}},
      // Text after the closing quote joins the item, as in a CSV field.
      {"\"a,b\"c,d", {"a,bc", "d"}},
  };
  for (const Case& c : cases) {
    std::string_view reason;
    std::optional<Items> got = split_list_items(c.value, &reason);
    ASSERT_TRUE(got.has_value()) << c.value;
    EXPECT_EQ(*got, c.items) << c.value;
  }
}

TEST(ListItems, RefusesAnUnclosedQuote) {
  for (std::string_view value : {"\"Revenue, USD", "a,\"b", "x=\"a,b", "\"a\"\""}) {
    std::string_view reason;
    EXPECT_FALSE(split_list_items(value, &reason).has_value()) << value;
    EXPECT_EQ(reason, kUnclosedQuote) << value;
  }
}

}  // namespace
}  // namespace tallowmere::cli
