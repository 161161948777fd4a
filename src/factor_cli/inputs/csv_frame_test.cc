#include "factor_cli/inputs/csv_frame.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>

#include "base/error.h"
#include "base/files.h"
#include "base/test_files.h"

namespace tallowmere::inputs {
namespace {

namespace fs = std::filesystem;
using base::Date;
using base::testing::error_of;

class CsvFrameTest : public ::testing::Test {
 protected:
  fs::path write(const std::string& name, const std::string& text) {
    fs::path p = dir_ / name;
    base::write_file(p, text);
    return p;
  }
  base::testing::ScratchDir scratch_;
  const fs::path dir_ = scratch_.path();
};

TEST_F(CsvFrameTest, ReadsHeaderAndRowsUpToTheLimit) {
  fs::path p = write("d.csv", " Region ,amount\nnorth,1\nsouth,\"2,5\"\neast,3\n");
  CsvFrame frame = read_csv_frame(p, 2);
  EXPECT_EQ(frame.headers(), (std::vector<std::string>{" Region ", "amount"}));
  ASSERT_EQ(frame.row_count(), 2u);
  EXPECT_EQ(frame.cell(1, 1), "2,5");
  EXPECT_EQ(frame.row(0).to_strings(), (std::vector<std::string>{"north", "1"}));
  EXPECT_EQ(frame.cell(0, 7), "");  // a column the row lacks reads as empty text
  EXPECT_EQ(read_csv_frame(p, 100).row_count(), 3u);
  EXPECT_EQ(read_whole_csv_frame(p).row_count(), 3u);

  CsvFrame header_only = read_csv_frame(write("h.csv", "a,b\n"), 10);
  EXPECT_EQ(header_only.headers().size(), 2u);
  EXPECT_EQ(header_only.row_count(), 0u);

  CsvFrame empty = read_csv_frame(write("e.csv", ""), 10);
  EXPECT_TRUE(empty.headers().empty());
  EXPECT_EQ(empty.row_count(), 0u);
}

TEST_F(CsvFrameTest, FailureMessages) {
  fs::path bad_row = write("bad.csv", "a,b\n1,2\n3\n");
  EXPECT_EQ(error_of([&] { read_csv_frame(bad_row, 10); }),
            "failed to read rows from '" + bad_row.string() +
                "': CSV error: record 2 (line: 3, byte: 8): found record with 1 fields, but the previous "
                "record has 2 "
                "fields");
  // The same record beyond the limit goes unnoticed.
  EXPECT_EQ(read_csv_frame(bad_row, 1).row_count(), 1u);

  fs::path bad_header = write("badh.csv", "a,\xFF\n1,2\n");
  EXPECT_EQ(
      error_of([&] { read_csv_frame(bad_header, 10); }),
      "failed to read headers from '" + bad_header.string() +
          "': CSV parse error: record 0 (line 1, field: 1, byte: 0): invalid utf-8: invalid UTF-8 in field 1 "
          "near byte index 0");

  fs::path missing = dir_ / "missing.csv";
  EXPECT_EQ(error_of([&] { read_csv_frame(missing, 10); }),
            "failed to read csv '" + missing.string() + "': No such file or directory");
  EXPECT_EQ(error_of([&] { read_whole_csv_frame(missing); }), "No such file or directory");
  EXPECT_EQ(error_of([&] { read_whole_csv_frame(bad_row); }).substr(0, 20), "CSV error: record 2 ");
}

// Row offsets are 32-bit until the arena passes the limit, then 64-bit; the seam lowers the
// limit so that the switch happens within a few rows, in the middle of the frame's life. Cells
// end at 16-bit offsets within their row, except in rows of 65535 bytes or more, which keep their
// ends aside: the rows here sit on both sides of that bound, before and after ordinary rows.
TEST(CsvFrameCells, SameCellsWhateverTheOffsetsTake) {
  const std::string big(70000, 'b');
  const std::vector<std::vector<std::string>> records = {
      {"north", "", "1"},
      {"", "", ""},
      {"s\xC3\xBC"
       "d",
       "2,5", "a \"q\""},
      {std::string(65533, 'x'), "y", ""},   // 65534 bytes: the longest ordinary row
      {std::string(65533, 'x'), "y", "z"},  // 65535 bytes: kept aside
      {"x", "yy", "zzz"},
      {"", big, "after the long cell"},
      {"long text of forty bytes or so, to cross", "", "7"},
      {big, big, big},
      {"last", "row", ""}};
  for (uint64_t limit : {uint64_t{UINT32_MAX}, uint64_t{0}, uint64_t{10}, uint64_t{70000}}) {
    CsvFrame frame({"a", "b", "c"});
    frame.set_narrow_offset_limit_for_testing(limit);
    for (size_t i = 0; i < records.size(); ++i) {
      frame.add_row(records[i]);
      if (i == 2) frame.reserve_for_file(1000, 40);  // a reserve between rows keeps the cells
    }
    ASSERT_EQ(frame.row_count(), records.size()) << limit;
    for (size_t r = 0; r < records.size(); ++r) {
      EXPECT_EQ(frame.row(r).to_strings(), records[r]) << "limit " << limit << " row " << r;
      for (size_t c = 0; c < 3; ++c)
        EXPECT_EQ(frame.cell(r, c), records[r][c]) << "limit " << limit << " row " << r;
      EXPECT_EQ(frame.cell(r, 3), "");
    }
  }
  CsvFrame empty({"a"});
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.row_count(), 0u);
}

TEST(FindHeader, ExactAndAsciiCaseInsensitive) {
  const std::vector<std::string> headers = {" Region ", "REGION", "\xC3\x84rger", ""};
  EXPECT_EQ(find_header(headers, "Region"), std::nullopt);
  EXPECT_EQ(find_header(headers, " Region "), 0u);
  EXPECT_EQ(find_header(headers, ""), 3u);
  EXPECT_EQ(find_header_ignore_case(headers, "region"), 1u);
  EXPECT_EQ(find_header_ignore_case(headers, "\xC3\xA4rger"), std::nullopt);  // Ä and ä differ
  EXPECT_EQ(find_header_ignore_case(headers, "\xC3\x84RGER"), 2u);
}

TEST(ParseDateCell, Layouts) {
  const Date d = Date::from_ymd(2024, 3, 15).value();
  struct Case {
    std::string_view text;
    std::optional<Date> date;
  };
  const Case cases[] = {
      {" 2024-03-15 ", d},
      {"\xC2\xA0"
       "2024-03-15\t",
       d},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"2024-03-15T23:30:00-05:00", d},
      {"2024-03-15T08:00:00Z", d},
      {"2024-03-15 08:00", d},
      {"2024-03-15 and any text", d},
      {"2024-3-15 23:30:00-05:00", d},  // the date as written, not moved to UTC
      {"2024-3-15", d},
      {"2024-3-15 23:30:00", d},
      {"2024-3-15 23:30:00.25", d},
      {"2024-3-15 23:30:00+0530", d},
      {"2024-3-15 23:30:00.25+05:30", d},
      {"15/03/2024", std::nullopt},
      {"2024-01-1\xC3\xA9", std::nullopt},  // a two-byte letter across the tenth byte
      {"2024-02-30", std::nullopt},
      {"2024-02-30T00:00:00Z", std::nullopt},
      {"20240315", std::nullopt},
      {"2024-3-15 25:00:00", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_date_cell(c.text), c.date) << "'" << c.text << "'";
  }
}

TEST(ParseNumberCell, StripsCommasAndDollars) {
  struct Case {
    std::string_view text;
    std::optional<double> value;
  };
  const Case cases[] = {
      {"$1,234.50", 1234.5},
      {"-$12", -12.0},
      {"1e3", 1000.0},
      {"1,2,3", 123.0},
      {"$", std::nullopt},
      {"12%", std::nullopt},
      {"", std::nullopt},
      {" 5", std::nullopt},
      {"(12)", std::nullopt},
      {"1_000", std::nullopt},
      {"0x10", std::nullopt},
      {"\xE2\x82\xAC"
       "5",
       std::nullopt},
      {"+7", 7.0},
      {"inf", INFINITY},
      {",,-,,1", -1.0},
      // Grouping around the short fast path: removed first, wherever it stands.
      {"$-12.5", -12.5},
      {"1,234,567,890,123.45", 1234567890123.45},
      {"12345678901234,5.6", 123456789012345.6},
      {"1,e3", 1000.0},
      {"1.$5", 1.5},
      {"$.$", std::nullopt},
      {"-,", std::nullopt},
      {"1,2.3.4", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_number_cell(c.text), c.value) << "'" << c.text << "'";
  }
  auto nan = parse_number_cell("NaN");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
}

}  // namespace
}  // namespace tallowmere::inputs
