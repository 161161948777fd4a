#include "factor_cli/drivers/driver_table.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/csv.h"
#include "base/dates.h"
#include "base/test_files.h"
#include "factor_cli/drivers/column_sample.h"
#include "factor_cli/drivers/driver_test_data.h"
#include "factor_cli/inputs/csv_frame.h"
#include "factor_cli/inputs/periods.h"

namespace tallowmere::drivers {
namespace {

// What the driver commands read of a cell, from its text: the trimmed text, and its number.
std::optional<double> number_of(std::string_view cell) {
  const std::string_view t = inputs::trim_cell(cell);
  if (t.empty()) return std::nullopt;
  return inputs::parse_number_cell(t);
}

// The same number, NaN included, or both none.
bool same_number(std::optional<double> a, std::optional<double> b) {
  if (!a || !b) return !a && !b;
  return std::bit_cast<uint64_t>(*a) == std::bit_cast<uint64_t>(*b);
}

// Checks every read of every row of a column against the cells' texts: its number, whether it is
// empty, its text, and (when the column keeps its texts) that two keys are equal exactly when
// the trimmed texts are.
void expect_reads_of(const TableColumn& column, const std::vector<std::string>& cells,
                     const std::string& what) {
  ASSERT_EQ(column.rows(), cells.size()) << what;
  std::map<uint64_t, std::string> text_of_key;
  std::map<std::string, uint64_t> key_of_text;
  std::vector<double> values(cells.size());
  std::vector<uint8_t> present(cells.size());
  column.numbers(size_t{0}, cells.size(), values.data(), present.data());
  for (size_t r = 0; r < cells.size(); ++r) {
    const std::optional<double> expected = number_of(cells[r]);
    EXPECT_TRUE(same_number(column.number(r), expected)) << what << ": '" << cells[r] << "'";
    EXPECT_TRUE(same_number(present[r] ? std::optional(values[r]) : std::nullopt, expected))
        << what << ": '" << cells[r] << "'";
    if (!column.kept().texts) continue;
    const std::string trimmed(inputs::trim_cell(cells[r]));
    EXPECT_EQ(column.empty(r), trimmed.empty()) << what << ": '" << cells[r] << "'";
    EXPECT_EQ(column.text(r), trimmed) << what << ": '" << cells[r] << "'";
    const uint64_t key = column.key(r);
    EXPECT_EQ(key == kNoKey, trimmed.empty()) << what << ": '" << cells[r] << "'";
    if (trimmed.empty()) continue;
    EXPECT_EQ(text_of_key.try_emplace(key, trimmed).first->second, trimmed) << what;
    EXPECT_EQ(key_of_text.try_emplace(trimmed, key).first->second, key) << what;
  }
}

// The column of `frame` kept in each form the table has (texts; numbers of each of `decimals`,
// with their texts; numbers of the first of them without), on one thread: every read of every
// row is that of the cell's text.
void expect_every_form_reads(const inputs::CsvFrame& frame, const std::vector<std::string>& cells,
                             std::initializer_list<unsigned> decimals) {
  std::vector<KeptColumn> forms = {KeptColumn{CellsKind::Text, 0, true}};
  for (unsigned d : decimals) forms.push_back(KeptColumn{CellsKind::Number, d, true});
  forms.push_back(KeptColumn{CellsKind::Number, *decimals.begin(), false});
  for (const KeptColumn& kept : forms) {
    DriverTable table(Header{"amount"}, TablePlan{{kept}, std::nullopt, {}});
    table.append(frame);
    expect_reads_of(*table.column(0), cells,
                    std::string(kept.kind == CellsKind::Text ? "text" : "number") + " cells, " +
                        std::to_string(kept.decimals) + " decimals" + (kept.texts ? "" : ", no texts"));
  }
}

// One column of these cells in each form the table has, on one thread.
TEST(DriverTable, EveryFormReadsACellAsItsText) {
  std::vector<std::string> cells = {"12.50",       " $1,200.50 ",
                                    "x",           "",
                                    "nan",         "  ",
                                    "-0",          "-0.00",
                                    "05",          "+1",
                                    "1.50",        "1.5",
                                    "12.345",      "2147483.647",
                                    "21474836.48", "-21474836.48",
                                    "0.05",        "-0.05",
                                    "1e3",         "inf",
                                    "-inf",        "\u00a012.00\u00a0",
                                    "7.",          ".50",
                                    "100.00",      "100.00",
                                    " 100.00",     "1,000.00",
                                    "0.00",        "NaN",
                                    "12.50",       "x"};
  for (int i = 0; i < 300; ++i) cells.push_back(std::to_string(i) + "." + std::to_string(10 + i % 90));
  inputs::CsvFrame frame(Header{"amount"});
  for (const std::string& c : cells) frame.add_row(std::vector<std::string>{c});
  EXPECT_EQ(plan_column(frame, 0, true), (KeptColumn{CellsKind::Number, 2, true}));
  expect_every_form_reads(frame, cells, {2, 0});
}

// Cells of every digit count up to 40, with and without decimals and a sign (long order and
// account numbers among them): the table's own reading of integers written the usual way must
// give what the whole-file reader's number parser gives, in a text column and in a number
// column of any decimals, and never overflow on the way.
TEST(DriverTable, LongNumbersReadAsTheNumberParserReadsThem) {
  std::vector<std::string> cells = {"99000000000000001001", "9223372036854775807",  "9223372036854775808",
                                    "18446744073709551616", "-9999999999999999999", "2147483647",
                                    "2147483648",           "9999999999",           "10000000000"};
  for (std::size_t digits = 1; digits <= 40; ++digits) {
    const std::string nines(digits, '9');
    const std::string ones = "1" + std::string(digits - 1, '0');
    for (const std::string& body : {nines, ones}) {
      cells.push_back(body);
      cells.push_back("-" + body);
      for (std::size_t point : {std::size_t{1}, digits / 2, digits - 1}) {
        if (point == 0 || point >= digits) continue;
        cells.push_back(body.substr(0, point) + "." + body.substr(point));
        cells.push_back("-" + cells.back());
      }
    }
  }
  inputs::CsvFrame frame(Header{"amount"});
  for (const std::string& c : cells) frame.add_row(std::vector<std::string>{c});
  expect_every_form_reads(frame, cells, {0, 2, 9});
}

TEST(DriverTable, UsualDecimals) {
  struct Case {
    std::string_view text;
    std::optional<unsigned> decimals;
  };
  const Case cases[] = {{"0", 0},
                        {"12", 0},
                        {"-12.50", 2},
                        {"0.5", 1},
                        {"2147483647", 0},
                        {"2147483648", std::nullopt},
                        {"-2147483648", std::nullopt},
                        {"21474836.47", 2},
                        {"05", std::nullopt},
                        {"+1", std::nullopt},
                        {"-0", std::nullopt},
                        {"-0.00", std::nullopt},
                        {"1.", std::nullopt},
                        {".5", std::nullopt},
                        {"1e3", std::nullopt},
                        {"1,000", std::nullopt},
                        {" 1", std::nullopt},
                        {"0.0000000001", std::nullopt},
                        {"", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(usual_decimals(c.text), c.decimals) << c.text;
}

// A current window of February and a previous one from mid-January that overlaps it.
const inputs::PeriodWindows kWindows{*base::Date::from_ymd(2024, 2, 1), *base::Date::from_ymd(2024, 2, 29),
                                     *base::Date::from_ymd(2024, 1, 15), *base::Date::from_ymd(2024, 2, 10)};

// The header, the head and the rest of a file read into a table as the commands read it; the
// columns named in `later` are watched and left out, for `read_later` to read.
DriverTable read_table(const std::string& path, const ReadSettings& read, bool windowed_only,
                       size_t head_records = 500, const std::set<std::string>& later = {}) {
  base::CsvReader reader(path);
  const Head head = read_head(reader, head_records);
  TablePlan plan;
  for (size_t c = 0; c < head.frame.column_count(); ++c) {
    const std::string& name = head.frame.headers()[c];
    // The order numbers as numbers without their texts, to read that form too.
    plan.columns.push_back(plan_column(head.frame, c, name != "order_id"));
    if (later.contains(name)) {
      plan.columns.back().reset();
      plan.watched.push_back(c);
    }
  }
  plan.dates = DateWindows{0, kWindows, inputs::WindowOverlap::Both, windowed_only};
  DriverTable table(head.frame.headers(), std::move(plan));
  table.append(head.frame);
  table.append_rest(std::move(reader), path, head.bytes_per_record, read);
  return table;
}

// Reads the columns that `read_table` left out from the file at `path` again, in the forms its
// first `head_records` records give them; false when the file's records are not those read first.
bool read_later(DriverTable& table, const std::string& path, const ReadSettings& read,
                const std::set<std::string>& later, size_t head_records = 500) {
  base::CsvReader head_reader(path);
  const Head head = read_head(head_reader, head_records);
  std::vector<std::pair<size_t, KeptColumn>> columns;
  for (size_t c = 0; c < head.frame.column_count(); ++c) {
    const std::string& name = head.frame.headers()[c];
    if (later.contains(name)) columns.emplace_back(c, plan_column(head.frame, c, name != "order_id"));
  }
  table.keep_later(columns);
  return table.read_again(base::CsvReader(path), table.records(), read);
}

// Every column of two tables reads the same, row by row.
void expect_same_table(const DriverTable& many, const DriverTable& one, const std::string& what) {
  ASSERT_EQ(many.rows(), one.rows()) << what;
  EXPECT_EQ(many.records(), one.records()) << what;
  EXPECT_TRUE(std::equal(many.masks().begin(), many.masks().end(), one.masks().begin(), one.masks().end()))
      << what;
  EXPECT_EQ(many.date_check().has_date(), one.date_check().has_date()) << what;
  for (size_t c = 0; c < one.header().size(); ++c) {
    const TableColumn& a = *many.column(c);
    const TableColumn& b = *one.column(c);
    ASSERT_EQ(a.kept(), b.kept()) << what;
    // A block that starts inside a word of the row bits.
    const size_t begin = std::min<size_t>(37, one.rows());
    std::vector<double> values(one.rows() - begin);
    std::vector<uint8_t> present(values.size());
    a.numbers(begin, values.size(), values.data(), present.data());
    for (size_t r = begin; r < one.rows(); ++r) {
      ASSERT_TRUE(
          same_number(present[r - begin] ? std::optional(values[r - begin]) : std::nullopt, b.number(r)))
          << what << ", column " << c << ", row " << r << " of a block";
    }
    for (size_t r = 0; r < one.rows(); ++r) {
      ASSERT_TRUE(same_number(a.number(r), b.number(r))) << what << ", column " << c << ", row " << r;
      if (!b.kept().texts) continue;
      ASSERT_EQ(a.key(r), b.key(r)) << what << ", column " << c << ", row " << r;
      ASSERT_EQ(a.text(r), b.text(r)) << what << ", column " << c << ", row " << r;
    }
  }
}

// The table of a file is the same on one thread in one chunk as on several threads wherever the
// chunks end (inside quoted line breaks, between CR and LF), with every record or only those in
// a window kept; and its cells read as the records' texts.
TEST(DriverTable, SameTableForAnyThreadsAndChunks) {
  base::testing::ScratchDir dir;
  const size_t rows = base::testing::kThreadSanitizer ? 1500 : 4000;
  const std::string path =
      dir.write("orders.csv", std::string(testing::kOrdersHeader) + "\n" +
                                  testing::order_records(rows, 7, testing::OrderDates::Mixed));
  const inputs::CsvFrame whole = inputs::read_whole_csv_frame(path);
  for (const bool windowed_only : {false, true}) {
    const DriverTable one = read_table(path, {1, std::size_t{1} << 30}, windowed_only);
    EXPECT_EQ(one.records(), rows);
    // The cells of the rows kept, from the records' texts.
    std::vector<std::vector<std::string>> cells(whole.column_count());
    for (size_t r = 0; r < whole.row_count(); ++r) {
      const std::optional<base::Date> date = inputs::parse_date_cell(inputs::trim_cell(whole.cell(r, 0)));
      if (windowed_only && (!date || inputs::windows_of(*date, kWindows, inputs::WindowOverlap::Both) == 0))
        continue;
      for (size_t c = 0; c < whole.column_count(); ++c) cells[c].emplace_back(whole.cell(r, c));
    }
    ASSERT_EQ(one.rows(), cells[0].size());
    for (size_t c = 0; c < whole.column_count(); ++c)
      expect_reads_of(*one.column(c), cells[c], whole.headers()[c]);
    for (const ReadSettings read : {ReadSettings{2, 29}, ReadSettings{3, 100}, ReadSettings{8, 4096}}) {
      expect_same_table(
          read_table(path, read, windowed_only), one,
          std::to_string(read.threads) + " threads, chunks of " + std::to_string(read.chunk_bytes));
    }
  }
}

// A file of more kept columns than the reader has lanes (each lane takes a run of them), whose
// records are longer than the chunks (most chunks end inside a record and hold no row): the same
// table as on one thread in one chunk, its cells read as the records' texts.
TEST(DriverTable, WideRecordsSameTableForAnyThreadsAndChunks) {
  base::testing::ScratchDir dir;
  constexpr size_t kColumns = 150;
  constexpr size_t kRows = 40;
  std::string text = "order_date,order_id";
  for (size_t c = 2; c < kColumns; ++c) text += ",c" + std::to_string(c);
  for (size_t r = 0; r < kRows; ++r) {
    text += "\n2024-0" + std::to_string(1 + r % 2) + "-1" + std::to_string(r % 10) + "," + std::to_string(r);
    for (size_t c = 2; c < kColumns; ++c) {
      const size_t v = (r * 31 + c * 7) % 13;
      text += c % 3 == 0 ? "," + std::to_string(v) + ".25" : c % 3 == 1 ? ",k" + std::to_string(v % 4) : ", ";
    }
  }
  const std::string path = dir.write("wide.csv", text + "\n");
  const inputs::CsvFrame whole = inputs::read_whole_csv_frame(path);
  const DriverTable one = read_table(path, {1, std::size_t{1} << 30}, false, 5);
  ASSERT_EQ(one.rows(), kRows);
  for (size_t c = 0; c < whole.column_count(); ++c) {
    std::vector<std::string> cells;
    for (size_t r = 0; r < whole.row_count(); ++r) cells.emplace_back(whole.cell(r, c));
    expect_reads_of(*one.column(c), cells, whole.headers()[c]);
  }
  for (const ReadSettings read : {ReadSettings{3, 64}, ReadSettings{8, 700}}) {
    expect_same_table(
        read_table(path, read, false, 5), one,
        std::to_string(read.threads) + " threads, chunks of " + std::to_string(read.chunk_bytes));
  }
}

// Columns left out of the first reading and read in a second are those read at once, on any
// threads and chunks, with every record or only those in a window kept.
TEST(DriverTable, ColumnsReadLaterAreThoseReadAtOnce) {
  base::testing::ScratchDir dir;
  const size_t rows = base::testing::kThreadSanitizer ? 1500 : 4000;
  const std::string path =
      dir.write("orders.csv", std::string(testing::kOrdersHeader) + "\n" +
                                  testing::order_records(rows, 11, testing::OrderDates::Mixed));
  const std::set<std::string> later = {"region", "customer_id", "order_id", "notes"};
  for (const bool windowed_only : {false, true}) {
    const DriverTable once = read_table(path, {1, std::size_t{1} << 30}, windowed_only);
    for (const ReadSettings read :
         {ReadSettings{1, std::size_t{1} << 30}, ReadSettings{3, 100}, ReadSettings{8, 4096}}) {
      const std::string what = std::to_string(read.threads) + " threads, chunks of " +
                               std::to_string(read.chunk_bytes) + (windowed_only ? ", windows only" : "");
      DriverTable twice = read_table(path, read, windowed_only, 500, later);
      EXPECT_EQ(twice.column(1), nullptr) << what;
      ASSERT_TRUE(read_later(twice, path, read, later)) << what;
      expect_same_table(twice, once, what);
    }
  }
}

// A second reading that meets other records than the first says so: one more, one fewer (outside
// the windows), or one in another window.
TEST(DriverTable, ReadingAgainOtherRecordsFails) {
  base::testing::ScratchDir dir;
  const std::string header = "order_date,region,revenue\n";
  const std::string records =
      "2024-01-20,North,10\n2024-02-05,South,20\n2024-02-20,West,30\n2024-03-20,East,40\n";
  const std::string path = dir.write("first.csv", header + records);
  const struct {
    std::string what;
    std::string records;
    bool same;
  } cases[] = {
      {"the same records", records, true},
      {"one more", records + "2024-02-21,East,50\n", false},
      {"one fewer", records.substr(0, records.rfind("2024-03-20")), false},
      {"one in another window", "2024-02-21" + records.substr(10), false},
  };
  for (const auto& c : cases) {
    for (const ReadSettings read : {ReadSettings{1, std::size_t{1} << 30}, ReadSettings{3, 20}}) {
      DriverTable table = read_table(path, read, true, 2, {"region"});
      ASSERT_EQ(table.rows(), 3u);
      const std::string again = dir.write("again.csv", header + c.records);
      EXPECT_EQ(read_later(table, again, read, {"region"}, 2), c.same) << c.what;
    }
  }
}

// A second reading that meets the records of the first in other bytes says so, given the first
// reading's digest: a number changed in a column that is not read again (the table would mix the
// two versions), or a cell written another way; the same bytes in another file are read on.
TEST(DriverTable, ReadingAgainOtherBytesFails) {
  base::testing::ScratchDir dir;
  const std::string text = "region,units,revenue\nNorth,2,10\nSouth,3,20\nWest,4,30\n";
  const std::string path = dir.write("first.csv", text);
  const struct {
    std::string what;
    std::string text;
    bool same;
  } cases[] = {
      {"the same bytes", text, true},
      {"another revenue", text.substr(0, text.size() - 3) + "31\n", false},
      {"a region quoted", "region,units,revenue\n\"North\",2,10\nSouth,3,20\nWest,4,30\n", false},
  };
  for (const auto& c : cases) {
    for (const ReadSettings read : {ReadSettings{1, std::size_t{1} << 30}, ReadSettings{3, 8}}) {
      base::CsvReader reader(path, {.digest = true});
      const Head head = read_head(reader, 1);
      TablePlan plan;
      plan.columns = {std::nullopt, KeptColumn{}, KeptColumn{}};
      DriverTable table(head.frame.headers(), std::move(plan));
      table.append(head.frame);
      const std::optional<base::ByteDigest> first =
          table.append_rest(std::move(reader), path, head.bytes_per_record, read);
      ASSERT_TRUE(first.has_value());
      table.keep_later({{0, KeptColumn{}}});
      const std::string again = dir.write("again.csv", c.text);
      EXPECT_EQ(table.read_again(base::CsvReader(again, {.digest = true}), table.records(), read, first),
                c.same)
          << c.what << ", " << read.threads << " threads";
    }
  }
}

// A watched column's numbers are noted among the first 5000 rows of each window mask, whatever
// the threads and chunks.
TEST(DriverTable, WatchedColumnsNoteTheirNumbersAmongTheFirstRowsOfEachMask) {
  base::testing::ScratchDir dir;
  // Enough rows for the rows outside the windows to number more than the sample takes.
  const size_t rows = base::testing::kThreadSanitizer ? 1500 : 16000;
  const std::string path =
      dir.write("orders.csv", std::string(testing::kOrdersHeader) + "\n" +
                                  testing::order_records(rows, 5, testing::OrderDates::Mixed));
  const inputs::CsvFrame whole = inputs::read_whole_csv_frame(path);
  const std::set<std::string> watched = {"region", "price", "discount"};
  const DriverTable once = read_table(path, {1, std::size_t{1} << 30}, false);
  for (const ReadSettings read : {ReadSettings{1, std::size_t{1} << 30}, ReadSettings{4, 4096}}) {
    const DriverTable table = read_table(path, read, false, 500, watched);
    ASSERT_EQ(table.rows(), rows);
    for (size_t c = 0; c < whole.column_count(); ++c) {
      if (!watched.contains(whole.headers()[c])) continue;
      std::vector<uint32_t> expected;
      size_t met[4] = {};
      for (size_t r = 0; r < rows; ++r) {
        if (++met[once.mask(r)] <= kSampleRows && number_of(whole.cell(r, c))) {
          expected.push_back(static_cast<uint32_t>(r));
        }
      }
      const std::span<const uint32_t> noted = table.sampled_numbers(c);
      EXPECT_EQ(std::vector<uint32_t>(noted.begin(), noted.end()), expected)
          << whole.headers()[c] << ", " << read.threads << " threads";
    }
  }
}

}  // namespace
}  // namespace tallowmere::drivers
