#include "factor_cli/options/list_items.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "base/utf8.h"

namespace tallowmere::options {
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
      {"\"a\" b,c", {"a b", "c"}},
      // White space before an opening quote, and between a closing quote and the item's end, is
      // layout: dropped with the quotes. Unquoted items keep theirs.
      {" \"a,b\"", {"a,b"}},
      {"a, \"b, c\" , d", {"a", "b, c", " d"}},
      {"\t\"a\"\t,\u00a0\"b,c\"", {"a", "b,c"}},
      {"x= \"a,b\" ,y", {"x=a,b", "y"}},
      {"x=y= \"a,b\"", {"x=y= \"a", "b\""}},
  };
  for (const Case& c : cases) {
    std::string_view reason;
    std::optional<Items> got = split_list_items(c.value, &reason);
    ASSERT_TRUE(got.has_value()) << c.value;
    EXPECT_EQ(*got, c.items) << c.value;
  }
}

TEST(ListItems, RefusesAnUnclosedQuote) {
  for (std::string_view value : {"\"Revenue, USD", "a,\"b", "x=\"a,b", "\"a\"\"", "a, \"b", " x= \"a"}) {
    for (ItemQuotes quotes : {ItemQuotes::Drop, ItemQuotes::Keep}) {
      std::string_view reason;
      EXPECT_FALSE(split_list_items(value, &reason, quotes).has_value()) << value;
      EXPECT_EQ(reason, kUnclosedQuote) << value;
    }
  }
}

// Clauses split where names split, and keep their quotes for the clause reader: a quoted column
// holding "=" stays apart from the clause's own "=".
TEST(ListItems, ClausesKeepTheirQuotes) {
  struct Case {
    std::string_view value;
    Items items;
  };
  const Case cases[] = {
      {"region=EU,plan=pro", {"region=EU", "plan=pro"}},
      {"\"a=b\"=x,c=d", {"\"a=b\"=x", "c=d"}},
      {"t=\"The \"\"Best\"\" Of, Vol. 1\",u=\"\"", {"t=\"The \"\"Best\"\" Of, Vol. 1\"", "u=\"\""}},
      {"a\"b,c\"", {"a\"b", "c\""}},
      // As printed back: white space before a quote opens it, and stays for the clause reader.
      {"region=EU, \"a, b\"=\"c, d\"", {"region=EU", " \"a, b\"=\"c, d\""}},
      {"x= \"a,b\" ", {"x= \"a,b\" "}},
  };
  for (const Case& c : cases) {
    std::string_view reason;
    std::optional<Items> got = split_list_items(c.value, &reason, ItemQuotes::Keep);
    ASSERT_TRUE(got.has_value()) << c.value;
    EXPECT_EQ(*got, c.items) << c.value;
  }
}

TEST(ListItems, SingleName) {
  const std::pair<std::string_view, std::string_view> names[] = {
      {"revenue", "revenue"},
      {"GDP, USD", "GDP, USD"},  // a single-value option never splits an unquoted name
      {" \"a\"", " \"a\""},      // nor unquotes one that does not open with the quote
      {"\"GDP, USD\"", "GDP, USD"},
      {"\"say \"\"hi\"\"\"", "say \"hi\""},
      {"\"\"", ""},
  };
  for (const auto& [value, name] : names) {
    std::string_view reason;
    EXPECT_EQ(read_single_name(value, &reason), std::optional<std::string>(name)) << value;
  }
  const std::pair<std::string_view, std::string_view> refused[] = {
      {"\"GDP, USD", kUnclosedQuote},
      {"\"GDP, USD\",cost", kOneNameOnly},
  };
  for (const auto& [value, why] : refused) {
    std::string_view reason;
    EXPECT_EQ(read_single_name(value, &reason), std::nullopt) << value;
    EXPECT_EQ(reason, why) << value;
  }
}

// A list printed back reads back as its names, and quotes only the names that need it.
TEST(ListItems, QuotedItemsReadBack) {
  const std::vector<std::string> names = {
      "population", "GDP, USD", "\"quoted\" name", "say \"hi\", now", "a\"b", "", "x=y", " \"lead"};
  const std::vector<std::string> quoted = quoted_list_items(names);
  EXPECT_EQ(quoted, (Items{"population", "\"GDP, USD\"", "\"\"\"quoted\"\" name\"", "\"say \"\"hi\"\", now\"",
                           "a\"b", "", "x=y", "\" \"\"lead\""}));
  std::string_view reason;
  EXPECT_EQ(split_list_items(base::join(quoted, ","), &reason), names);
  EXPECT_EQ(join_list_items(names), base::join(quoted, ", "));
  EXPECT_EQ(quoted_list_item("a=b", "="), "\"a=b\"");
}

// Every list the tool prints back, pasted into the option as it stands, gives the names again:
// each name once the white space a lookup trims is gone, whatever its commas, quotes and spaces,
// and wherever the name stands in the list.
TEST(ListItems, PrintedListsReadBack) {
  const std::vector<Items> lists = {
      {"a", "b, c"},
      {"Revenue, USD", "cost", "GDP, USD"},
      {"my metric", "\"quoted\" name", "say \"hi\", now", "a\"b", "x=y", "tail,"},
      {",", "\"", "\",\"", "two  spaces, inside"},
  };
  for (const Items& names : lists) {
    const std::string printed = join_list_items(names);
    std::string_view reason;
    std::optional<Items> items = split_list_items(printed, &reason);
    ASSERT_TRUE(items.has_value()) << printed << ": " << reason;
    Items read;
    for (const std::string& item : *items) read.emplace_back(base::trim(item));
    EXPECT_EQ(read, names) << printed;
  }
}

}  // namespace
}  // namespace tallowmere::options
