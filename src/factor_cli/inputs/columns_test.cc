#include "factor_cli/inputs/columns.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/utf8.h"

namespace tallowmere::inputs {
namespace {

std::string resolve_or_error(const std::vector<std::string>& headers, std::string_view request,
                             std::string_view role = "group column") {
  try {
    return resolve_column(headers, request, role);
  } catch (const base::Error& e) {
    return "error: " + e.message();
  }
}

TEST(ResolveColumn, ExactBeforeCaseInsensitive) {
  const std::vector<std::string> regions = {"Region", "region"};
  EXPECT_EQ(resolve_or_error(regions, " region "), "region");
  EXPECT_EQ(resolve_or_error(regions, "REGION"), "Region");
  EXPECT_EQ(resolve_or_error(regions, "\xC2\xA0Region\t"), "Region");  // Unicode trim of the request
  EXPECT_EQ(resolve_or_error(regions, "Regio"),
            "error: group column 'Regio' not found. Available columns: Region, region");
  EXPECT_EQ(resolve_or_error({" Region "}, "Region"),
            "error: group column 'Region' not found. Available columns:  Region ");
  EXPECT_EQ(resolve_or_error({"a", ""}, "   "), "");
  EXPECT_EQ(resolve_or_error({"a"}, "   "), "error: group column '' not found. Available columns: a");
  EXPECT_EQ(resolve_or_error({"\xC3\x84rger"}, "\xC3\xA4rger"),
            "error: group column '\xC3\xA4rger' not found. Available columns: \xC3\x84rger");
  // The message names the column by the caller's role.
  EXPECT_EQ(resolve_or_error(regions, " day ", "date column"),
            "error: date column 'day' not found. Available columns: Region, region");
  EXPECT_EQ(resolve_or_error({}, "day", "date column"),
            "error: date column 'day' not found. Available columns: none");
}

// What a not-found message offers: every name, quoted as the list options take it, up to fifteen;
// past that the six closest to the request, letter case aside, the closest first and equally
// close names in header order.
TEST(NamesToChooseFrom, AllOrTheClosest) {
  std::vector<std::string> names = {"state", "GDP, USD", "say \"hi\""};
  EXPECT_EQ(names_to_choose_from("columns", names, "gdp"),
            "Available columns: state, \"GDP, USD\", say \"hi\"");
  names = {"state",      "year",    "population", "area_km2", "GDP, USD", "gdp_per_capita",
           "gdp_growth", "jobless", "inflation",  "exports",  "imports",  "debt",
           "deficit",    "age",     "life",       "literacy"};
  ASSERT_EQ(names.size(), kListedNames + 1);
  EXPECT_EQ(names_to_choose_from("columns", names, "GDP"),
            "Closest of the 16 columns: \"GDP, USD\", gdp_growth, gdp_per_capita, debt, exports, imports");
  names.pop_back();
  EXPECT_EQ(names_to_choose_from("metrics", names, "GDP").rfind("Available metrics: state, year, ", 0), 0u);
  EXPECT_EQ(names_to_choose_from("metrics", {}, "x"), "Available metrics: none");
}

// The index answers as the linear lookups do, the first matching field winning, for names that
// repeat exactly or up to ASCII case, that differ beyond ASCII, and that are absent.
TEST(HeaderIndex, AnswersAsTheLinearLookups) {
  const std::vector<std::string> headers = {"Region", "region",       "REGION",   "amount", "",
                                            "amount", "\xC3\x84rger", " Region ", "id"};
  const HeaderIndex index(headers);
  for (std::string_view name :
       {"Region", "region", "REGION", "rEgIoN", "amount", "AMOUNT", "", "\xC3\x84rger", "\xC3\xA4rger",
        "\xC3\x84RGER", " Region ", " region ", "ID", "missing"}) {
    EXPECT_EQ(index.find(name), find_header(headers, name)) << name;
    EXPECT_EQ(index.find_ignore_case(name), find_header_ignore_case(headers, name)) << name;
  }
  EXPECT_EQ(index.find("amount"), 3u);
  EXPECT_EQ(index.find_ignore_case("REGION"), 0u);
}

TEST(ColumnNames, IdentifierLabelAndMetricRules) {
  // The endings, and the same names as words of a name: anywhere for id, identifier, uuid and
  // guid, at the end for key and hash.
  for (std::string_view yes : {"id",          "ID",
                               "customer_id", "Order_Key",
                               "row_hash",    "Customer_UUID",
                               "x_guid",      "user_identifier",
                               "movieId",     "userId",
                               "id_str",      "customerID",
                               "OrderKey",    "IDNumber",
                               "user_id2",    "Kunden-ID",
                               "uuid",        "hash",
                               "_id_code",    "user uuid v4"}) {
    EXPECT_TRUE(is_id_like_column(yes)) << yes;
  }
  for (std::string_view no : {"identity", "idx", "keys", "", "paid", "valid", "Idaho", "PID", "guidance",
                              "hashtag", "key_account", "hash_rate", "movieid"}) {
    EXPECT_FALSE(is_id_like_column(no)) << no;
  }
  for (std::string_view yes :
       {"Customer Name", "surname", "filename", "JobTitle", "untitled", "\xC3\x84LTERER NAME"}) {
    EXPECT_TRUE(is_text_label_column(yes)) << yes;
  }
  EXPECT_FALSE(is_text_label_column("region"));

  struct Case {
    std::string_view name;
    int priority;
  };
  const Case cases[] = {{"price", 0},         {"units", 0},       {"order_count", 1}, {"unit_cost", 2},
                        {"Net Revenue", 3},   {"sales_count", 3}, {"GMV", 3},         {"Qty", 1},
                        {"profit_margin", 2}, {"ORDERS", 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(metric_name_priority(c.name), c.priority) << c.name;
  }
}

// One test serves date detection, the driver rankings and the residual search, which must agree
// on it (analyze-investigate keeps no column that all of them pass over).
TEST(ColumnNames, NamedLikeADateOrATime) {
  for (std::string_view yes : {"date", "Order_Date", "TIMESTAMP", "updated_time", "lifetime_value",
                               "runtime_ms", "\xC3\x84nderungsDATUM_time"}) {
    EXPECT_TRUE(names_a_date_or_time(yes)) << yes;
  }
  // "T\u0130ME": the dotted capital I lower-cases to "i" and a combining dot, so no rule reads "time".
  for (std::string_view no : {"", "day", "dat", "da te", "tim", "T\xC4\xB0ME", "period"}) {
    EXPECT_FALSE(names_a_date_or_time(no)) << no;
  }
}

// Folding ASCII case is the whole rule: full Unicode lower-casing gives the same answer, as the
// only character beyond ASCII that lower-cases to a letter of "date" or "time" is the dotted
// capital I, whose "i" comes with a combining dot that keeps it out of "time".
TEST(ColumnNames, UnicodeLowerCasingAddsNoLetterOfDateOrTime) {
  std::vector<char32_t> giving_letters;
  for (char32_t cp = 0x80; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string text;
    base::append_utf8(text, cp);
    if (base::to_lower(text).find_first_of("dateim") != std::string::npos) giving_letters.push_back(cp);
  }
  EXPECT_EQ(giving_letters, std::vector<char32_t>{0x130});
  EXPECT_EQ(base::to_lower("\xC4\xB0"), "i\xCC\x87");
}

TEST(ColumnNames, WordsOfAName) {
  struct Case {
    std::string_view name;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"fiscal_year", {"fiscal", "year"}},
      {"FiscalYear", {"fiscal", "year"}},
      {"day-of week", {"day", "of", "week"}},
      {"year2", {"year"}},
      {"Q1Revenue", {"q", "revenue"}},
      {"GDPPerCapita", {"gdp", "per", "capita"}},
      {"YEAR", {"year"}},
      {"duration_hours", {"duration", "hours"}},
      {"caf\xC3\xA9_Sales", {"caf\xC3\xA9", "sales"}},
      {"__", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(name_words(c.name), c.words) << c.name;
}

// A calendar part is a word of the name, not a piece of one; its values must all be whole.
TEST(ColumnNames, CalendarParts) {
  for (std::string_view yes : {"year", "Month", "fiscal_year", "FiscalYear", "day_of_week", "year2",
                               "QUARTER", "week", "hour", "order_day"}) {
    EXPECT_TRUE(names_a_calendar_part(yes)) << yes;
  }
  for (std::string_view no : {"yearly_revenue", "weekday", "holiday", "mayday", "days", "hours",
                              "duration_hours", "years_active", "", "date"}) {
    EXPECT_FALSE(names_a_calendar_part(no)) << no;
  }
  EXPECT_TRUE(holds_calendar_parts("year", 3, 3));
  EXPECT_FALSE(holds_calendar_parts("year", 3, 2));  // a fraction among them
  EXPECT_FALSE(holds_calendar_parts("year", 0, 0));  // no number at all
  EXPECT_FALSE(holds_calendar_parts("yearly", 3, 3));
  for (double whole : {0.0, -3.0, 2024.0, 1e300}) EXPECT_TRUE(is_whole_number(whole)) << whole;
  for (double not_whole :
       {0.5, -2.25, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_FALSE(is_whole_number(not_whole)) << not_whole;
  }
}

// Numbers that run 1..n over the cells fed, each once and in any order, from kLeastKeyValues of
// them on; anything else ends the run for good.
TEST(ColumnValues, RecordNumbering) {
  struct Case {
    std::string_view what;
    std::vector<std::optional<double>> cells;  // none: a non-empty cell that is no number
    bool holds;
  };
  auto run = [](int from, int to) {
    std::vector<std::optional<double>> cells;
    for (int v = from; v <= to; ++v) cells.emplace_back(v);
    return cells;
  };
  auto with = [](std::vector<std::optional<double>> cells, std::optional<double> extra) {
    cells.push_back(extra);
    return cells;
  };
  auto shuffled = run(1, 12);
  std::swap(shuffled[0], shuffled[11]);
  std::swap(shuffled[3], shuffled[7]);
  const Case cases[] = {
      {"1..10", run(1, 10), true},
      {"1..9: too few to tell", run(1, 9), false},
      {"in any order", shuffled, true},
      {"from 0", run(0, 11), false},
      {"from 2: a gap at 1", run(2, 12), false},
      {"a repeat", with(run(1, 11), 5.0), false},
      {"a gap: 1..11 and 13", with(run(1, 11), 13.0), false},
      {"a fraction", with(run(1, 11), 12.5), false},
      {"a text cell", with(run(1, 11), std::nullopt), false},
      {"a number above the records read", with(run(1, 11), 1e300), false},
      {"NaN", with(run(1, 11), std::numeric_limits<double>::quiet_NaN()), false},
  };
  for (const Case& c : cases) {
    RecordNumbering numbering(100);
    for (const std::optional<double>& cell : c.cells) {
      if (cell) {
        numbering.add_number(*cell);
      } else {
        numbering.add_other();
      }
    }
    EXPECT_EQ(numbering.holds(), c.holds) << c.what;
    EXPECT_EQ(is_identifier_column("units", numbering), c.holds) << c.what;
  }
  // A run longer than the cells the caller reads cannot be one: 20 is above `most`.
  RecordNumbering short_read(15);
  for (int v = 20; v >= 1; --v) short_read.add_number(v);
  EXPECT_FALSE(short_read.holds());
  EXPECT_TRUE(is_identifier_column("movieId", RecordNumbering(15)));  // the name alone

  EXPECT_TRUE(holds_one_record_per_value(10, 10));
  EXPECT_TRUE(holds_one_record_per_value(51, 51));
  EXPECT_FALSE(holds_one_record_per_value(9, 9));    // too few records to tell
  EXPECT_FALSE(holds_one_record_per_value(51, 4));   // a region of 51 states
  EXPECT_FALSE(holds_one_record_per_value(51, 50));  // one value twice
}

CsvFrame frame_of(std::vector<std::string> headers, const std::vector<std::vector<std::string>>& rows) {
  CsvFrame frame(std::move(headers));
  for (const auto& r : rows) frame.add_row(r);
  return frame;
}

// A column of `n` cells, the first `dates` of them dates and the rest other text.
std::vector<std::string> column(size_t n, size_t dates) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.push_back(i < dates ? "2024-03-15" : "soon");
  return out;
}

CsvFrame frame_of_columns(std::vector<std::string> headers,
                          const std::vector<std::vector<std::string>>& columns) {
  std::vector<std::vector<std::string>> rows(columns.at(0).size());
  for (const auto& col : columns) {
    for (size_t r = 0; r < col.size(); ++r) rows[r].push_back(col[r]);
  }
  return frame_of(std::move(headers), rows);
}

TEST(DetectDateColumn, HighestShareWinsLeftmostOnTies) {
  EXPECT_EQ(
      detect_date_column(frame_of_columns({"order_date", "updated_time"}, {column(20, 20), column(20, 20)})),
      "order_date");
  EXPECT_EQ(
      detect_date_column(frame_of_columns({"order_date", "updated_time"}, {column(20, 17), column(20, 18)})),
      "updated_time");
  // 80 % qualifies, anything below does not.
  EXPECT_EQ(detect_date_column(frame_of_columns({"Created Time"}, {column(5, 4)})), "Created Time");
  EXPECT_EQ(detect_date_column(frame_of_columns({"runtime_ms"}, {column(100, 79)})), std::nullopt);
  // The name decides whether a column is looked at (full lower-casing: "DATE" counts).
  EXPECT_EQ(detect_date_column(frame_of_columns({"day", "SHIP_DATE"}, {column(3, 3), column(3, 3)})),
            "SHIP_DATE");
  EXPECT_EQ(detect_date_column(frame_of_columns({"day"}, {column(3, 3)})), std::nullopt);
  // Blank cells are skipped; a column blank in its first 1000 records is passed over.
  std::vector<std::string> late(1001, " ");
  late.back() = "2024-01-01";
  EXPECT_EQ(detect_date_column(frame_of_columns({"date"}, {late})), std::nullopt);
  EXPECT_EQ(
      detect_date_column(frame_of_columns({"date", "date2"}, {{" 2024-01-01 ", "", "x"}, {"", "", ""}})),
      std::nullopt);
  EXPECT_EQ(detect_date_column(frame_of_columns({"date"}, {{" 2024-01-01 ", "", "2024-01-02T10:00:00Z"}})),
            "date");
  EXPECT_EQ(detect_date_column(CsvFrame({"date"})), std::nullopt);
  // Missing-value markers are blank cells too: dates with gaps written NA are a date column.
  EXPECT_EQ(detect_date_column(frame_of_columns({"end_date"}, {{"2016-11-01", "NA", "N/A", "#N/A", "NULL",
                                                                "null", "None", "n/a", "2016-11-02"}})),
            "end_date");
}

struct PricePointLike {
  std::string ticker;
  double close;
};

TEST(UniqueSortedNames, DistinctInByteOrder) {
  const std::vector<std::string> names = {"b", "a", "ab", "b", "B", "\xC3\xA4", "a"};
  EXPECT_EQ(unique_sorted_names(names), (std::vector<std::string>{"B", "a", "ab", "b", "\xC3\xA4"}));
  const std::vector<PricePointLike> prices = {{"MSFT", 1}, {"AAPL", 2}, {"MSFT", 3}, {"AAP", 4}};
  EXPECT_EQ(unique_sorted_names(prices), (std::vector<std::string>{"AAP", "AAPL", "MSFT"}));
  EXPECT_TRUE(unique_sorted_names(std::vector<PricePointLike>{}).empty());
}

}  // namespace
}  // namespace tallowmere::inputs
