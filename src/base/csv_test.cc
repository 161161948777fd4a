// Starts threads: the reads through a pipe have a thread feed it (testing::FedPipe).
#include "base/csv.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <optional>
#include <random>

#include "base/error.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/test_files.h"
#include "base/utf8.h"

namespace tallowmere::base {
namespace {

namespace fs = std::filesystem;
using Rows = std::vector<std::vector<std::string>>;

// Header first, then every data record.
Rows read_rows(CsvReader& reader) {
  Rows rows;
  rows.push_back(reader.header().to_strings());
  while (const CsvRecord* r = reader.next()) rows.push_back(r->to_strings());
  return rows;
}

Rows read_text(std::string text, CsvReaderOptions options = {}) {
  auto reader = CsvReader::from_text(std::move(text), options);
  return read_rows(reader);
}

std::string error_of(std::string text, CsvReaderOptions options = {}) {
  return testing::error_of([&] { read_text(std::move(text), options); });
}

class TempDir : public ::testing::Test {
 protected:
  testing::ScratchDir scratch_;
  const fs::path dir_ = scratch_.path();
};

TEST(CsvReader, FieldForms) {
  struct Case {
    std::string text;
    Rows rows;
  };
  const Case cases[] = {
      {"a,b\n1,2\n", {{"a", "b"}, {"1", "2"}}},
      {"a,b\r\n1,2\r\n", {{"a", "b"}, {"1", "2"}}},
      {"a,b\r1,2\r", {{"a", "b"}, {"1", "2"}}},                      // lone CR ends a record
      {"a,b\n1,2", {{"a", "b"}, {"1", "2"}}},                        // no final line break
      {"a,b\n\n\r\n1,2\n\n", {{"a", "b"}, {"1", "2"}}},              // empty lines are skipped
      {"\xEF\xBB\xBFid,name\n1,x\n", {{"id", "name"}, {"1", "x"}}},  // byte-order mark
      {"a,b\n\"x,y\",\"say \"\"hi\"\"\"\n", {{"a", "b"}, {"x,y", "say \"hi\""}}},
      {"a,b\n\"line1\nline2\",z\n", {{"a", "b"}, {"line1\nline2", "z"}}},
      {"a,b\n\"\",\n", {{"a", "b"}, {"", ""}}},
      {"a,b\n,\n", {{"a", "b"}, {"", ""}}},
      {"a,b\nx\"y,\"q\"tail\n", {{"a", "b"}, {"x\"y", "qtail"}}},  // stray quotes are text
      {"a,b\n\"q\"\"\"\"\"tail\"x,2\n", {{"a", "b"}, {"q\"\"tail\"x", "2"}}},
      {"a\n\"open to the end", {{"a"}, {"open to the end"}}},    // input ends inside quotes
      {" a , b \n 1 , 2 \n", {{" a ", " b "}, {" 1 ", " 2 "}}},  // nothing trimmed
      {"", {{}}},
      {"\n\n", {{}}},
      {"only,header\n", {{"only", "header"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_text(c.text), c.rows) << c.text;
  }
}

TEST(CsvReader, TrimAsciiMode) {
  CsvReaderOptions trim;
  trim.trim_ascii = true;
  EXPECT_EQ(read_text(" date , ticker ,\tclose\n 2024-01-02 ,ABC , 10.5\r\n\" q \",\"\xC2\xA0x\",y\n", trim),
            (Rows{{"date", "ticker", "close"}, {"2024-01-02", "ABC", "10.5"}, {"q", "\xC2\xA0x", "y"}}));
}

TEST(CsvReader, UnequalLengthMessages) {
  EXPECT_EQ(error_of("a,b\n1,2\n1,2,3\n"),
            "CSV error: record 2 (line: 3, byte: 8): found record with 3 fields, but the previous record has "
            "2 fields");
  // Lines count the line breaks inside quoted fields; bytes count the byte-order mark.
  EXPECT_EQ(error_of("\xEF\xBB\xBF"
                     "a,b\n\"x\ny\",2\n\n3\n"),
            "CSV error: record 2 (line: 5, byte: 16): found record with 1 fields, but the previous record "
            "has 2 fields");
  EXPECT_EQ(error_of("a,b\r\n1\r\n"),
            "CSV error: record 1 (line: 2, byte: 5): found record with 1 fields, but the previous record has "
            "2 fields");
  // A lone carriage return ends a line as a line feed does, inside quotes too (it once left
  // every record of such a file on line 1); a "\r\n" pair is one line end.
  EXPECT_EQ(error_of("a,b\r1,2\r\r\"x\ry\r\nz\",2\r3\r"),
            "CSV error: record 3 (line: 7, byte: 20): found record with 1 fields, but the previous record "
            "has 2 fields");
  EXPECT_EQ(error_of("a,b\r1,\xFF\r"),
            "CSV parse error: record 1 (line 2, field: 1, byte: 4): invalid utf-8: invalid UTF-8 in field 1 "
            "near byte index 0");
}

TEST(CsvReader, InvalidUtf8Messages) {
  EXPECT_EQ(
      error_of("a,b\n1,ok\nx,ab\xFFz\n"),
      "CSV parse error: record 2 (line 3, field: 1, byte: 9): invalid utf-8: invalid UTF-8 in field 1 near "
      "byte index 2");
  EXPECT_EQ(
      error_of("id,n\xC3\n"),
      "CSV parse error: record 0 (line 1, field: 1, byte: 0): invalid utf-8: invalid UTF-8 in field 1 near "
      "byte index 1");
  // The offset is within the unquoted field.
  EXPECT_EQ(
      error_of("a\n\"\"\"\xE2\x82\"\n"),
      "CSV parse error: record 1 (line 2, field: 0, byte: 2): invalid utf-8: invalid UTF-8 in field 0 near "
      "byte index 1");
  // A wrong length is reported before bad text in the same record.
  EXPECT_EQ(error_of("a,b\n\xFF\n"),
            "CSV error: record 1 (line: 2, byte: 4): found record with 1 fields, but the previous record has "
            "2 fields");
  // Valid non-ASCII text passes; data records may skip the check on request.
  EXPECT_EQ(read_text("name\nJos\xC3\xA9\n"), (Rows{{"name"}, {"Jos\xC3\xA9"}}));
  CsvReaderOptions raw;
  raw.validate_utf8 = false;
  EXPECT_EQ(read_text("name\n\xFF\n", raw), (Rows{{"name"}, {"\xFF"}}));
  EXPECT_EQ(error_of("n\xFF\n", raw).substr(0, 16), "CSV parse error:");
}

TEST(CsvReader, RecordPositions) {
  auto reader = CsvReader::from_text("h\n1\n\n\"a\nb\"\n2");
  EXPECT_EQ(reader.header().position().record, 0u);
  std::vector<CsvPosition> seen;
  while (const CsvRecord* r = reader.next()) seen.push_back(r->position());
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].record, 1u);
  EXPECT_EQ(seen[0].line, 2u);
  EXPECT_EQ(seen[0].byte, 2u);
  EXPECT_EQ(seen[1].record, 2u);
  EXPECT_EQ(seen[1].line, 4u);
  EXPECT_EQ(seen[1].byte, 5u);
  EXPECT_EQ(seen[2].line, 6u);
  EXPECT_EQ(seen[2].byte, 11u);
}

TEST_F(TempDir, FileErrorsAreTheSystemText) {
  auto open_error = [&](const fs::path& p) {
    return testing::error_of([&] {
      CsvReader reader(p);
      reader.header();
    });
  };
  EXPECT_EQ(open_error(dir_ / "missing.csv"), "No such file or directory");
  EXPECT_EQ(open_error(dir_), "Is a directory");
}

// A command names the file whose reading fails, and the role it gives it, with the path as the
// user gave it (here the reader reads a copy); the reader's text follows. Other errors pass.
TEST_F(TempDir, NamingCsvErrors) {
  // Reads the file, then fails with `other` when it is set.
  auto read_named = [&](const fs::path& path, const char* other) {
    return testing::error_of([&] {
      naming_csv_errors("new input", "/dev/stdin", [&] {
        CsvReader reader(path);
        while (reader.next() != nullptr) {
        }
        if (other != nullptr) throw Error(other);
      });
    });
  };
  const fs::path copy = dir_ / "copy.csv";
  write_file(copy, "a,b\n1,2\n3\n");
  EXPECT_EQ(read_named(copy, nullptr),
            "cannot read new input '/dev/stdin': CSV error: record 2 (line: 3, byte: 8): found record with 1 "
            "fields, but the previous record has 2 fields");
  EXPECT_EQ(read_named(dir_ / "missing.csv", nullptr),
            "cannot open new input '/dev/stdin': No such file or directory");
  write_file(copy, "a,b\n1,2\n");
  EXPECT_EQ(read_named(copy, "group column 'x' not found"), "group column 'x' not found");
}

// Random records written by the writer read back the same from a file, whatever the buffer
// size: records and quoted fields cut at every possible place by the buffer refills.
TEST_F(TempDir, WriterAndReaderAgreeAcrossBufferSizes) {
  std::mt19937 rng(42);
  const std::string alphabet[] = {"a", "b", ",", "\"", "\n", "\r", " ", "\xC3\xA9", "\xE2\x82\xAC", "x", "1"};
  for (int round = 0; round < 30; ++round) {
    size_t columns = 1 + rng() % 4;
    Rows rows;
    for (size_t r = 0; r < 1 + rng() % 40; ++r) {
      std::vector<std::string> row;
      for (size_t c = 0; c < columns; ++c) {
        std::string f;
        size_t len = rng() % 7;
        for (size_t k = 0; k < len; ++k) f += alphabet[rng() % std::size(alphabet)];
        row.push_back(f);
      }
      rows.push_back(row);
    }
    fs::path p = dir_ / "round.csv";
    {
      CsvWriter writer(p);
      for (const auto& row : rows) writer.write_record(row);
      writer.close();
    }
    for (size_t buffer : {1u, 2u, 3u, 7u, 64u, 65u, 200u, 1u << 20}) {
      CsvReaderOptions options;
      options.buffer_size = buffer;
      CsvReader reader(p, options);
      ASSERT_EQ(read_rows(reader), rows) << "round " << round << " buffer " << buffer;
    }
    ASSERT_EQ(read_text(read_file(p)), rows);
  }
}

// A plain reading of the format, written for clarity rather than speed: records, or the exact
// error description with its record, line, byte and field positions (the offset of bad UTF-8 in
// a field comes from find_invalid_utf8, which utf8_test checks on its own).
std::string reference_read(const std::string& in, Rows& rows) {
  // Lines end at "\n", "\r\n" or a lone "\r".
  auto ends_line = [&](size_t p) {
    return in[p] == '\r' || (in[p] == '\n' && (p == 0 || in[p - 1] != '\r'));
  };
  size_t p = in.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  uint64_t line = 1;
  uint64_t index = 0;
  while (true) {
    for (; p < in.size() && (in[p] == '\n' || in[p] == '\r'); ++p) line += ends_line(p);
    if (p >= in.size()) break;
    const uint64_t start_line = line;
    const size_t start_byte = p;
    std::vector<std::string> fields;
    while (true) {
      std::string f;
      bool plain_tail = true;
      if (in[p] == '"') {
        plain_tail = false;
        for (++p; p < in.size(); ++p) {
          if (in[p] == '"' && p + 1 < in.size() && in[p + 1] == '"') {
            f += '"', ++p;
          } else if (in[p] == '"') {
            ++p, plain_tail = true;
            break;
          } else {
            line += ends_line(p);
            f += in[p];
          }
        }
      }
      for (; plain_tail && p < in.size() && in[p] != ',' && in[p] != '\n' && in[p] != '\r'; ++p) f += in[p];
      fields.push_back(f);
      if (p < in.size() && in[p] == ',') {
        if (++p == in.size()) fields.emplace_back();
        if (p < in.size()) continue;
      } else if (p < in.size()) {
        line += ends_line(p);
        ++p;
      }
      break;
    }
    if (!rows.empty() && fields.size() != rows[0].size()) {
      return fmt(
          "CSV error: record {} (line: {}, byte: {}): found record with {} fields, but the previous record "
          "has {} fields",
          index, start_line, start_byte, fields.size(), rows[0].size());
    }
    for (size_t i = 0; i < fields.size(); ++i) {
      if (const std::optional<size_t> bad = find_invalid_utf8(fields[i])) {
        return fmt(
            "CSV parse error: record {} (line {}, field: {}, byte: {}): invalid utf-8: invalid UTF-8 in "
            "field {} near byte index {}",
            index, start_line, i, start_byte, i, *bad);
      }
    }
    rows.push_back(fields);
    ++index;
  }
  if (rows.empty()) rows.emplace_back();
  return "";
}

// Raw random bytes (broken quotes, lone carriage returns, truncated and surrogate UTF-8
// sequences, blank lines): the streaming reader gives the same records, or the same error text,
// as the plain reading, whatever the buffer size, so a refill in the middle of a record never
// shifts a reported position.
TEST_F(TempDir, RawInputMatchesAPlainReadingAcrossBufferSizes) {
  std::mt19937 rng(7);
  const std::string alphabet[] = {"a",
                                  ",",
                                  ",",
                                  "\"",
                                  "\n",
                                  "\r",
                                  "\r\n",
                                  " ",
                                  "\xC3\xA9",
                                  "\xE2\x82\xAC",
                                  "\xFF",
                                  "\xC3",
                                  "\xE2\x82",
                                  "\xED\xA0\x80",
                                  "\xF0\x9F\x98\x80",
                                  "x",
                                  "\xEF\xBB\xBF",
                                  "\n\n"};
  const fs::path path = dir_ / "raw.csv";
  for (int round = 0; round < 1000; ++round) {
    std::string text = rng() % 10 == 0 ? "\xEF\xBB\xBF" : "";
    for (size_t k = rng() % 40; k > 0; --k) text += alphabet[rng() % std::size(alphabet)];
    Rows want;
    const std::string want_error = reference_read(text, want);
    write_file(path, text);
    auto outcome = [&](CsvReader reader) -> std::pair<std::string, Rows> {
      try {
        return {"", read_rows(reader)};
      } catch (const Error& e) {
        return {e.message(), {}};
      }
    };
    const std::pair<std::string, Rows> expected{want_error, want_error.empty() ? want : Rows{}};
    ASSERT_EQ(outcome(CsvReader::from_text(text)), expected) << "round " << round;
    for (size_t buffer : {1u, 3u, 64u, 65u}) {
      CsvReaderOptions options;
      options.buffer_size = buffer;
      ASSERT_EQ(outcome(CsvReader(path, options)), expected) << "round " << round << " buffer " << buffer;
    }
    // From a pipe a read may end anywhere before the buffer is full, so a record is taken up
    // again at any point of its scan (every third round: a thread per pipe is not free).
    if (round % 3 == 0) {
      CsvReaderOptions options;
      options.buffer_size = std::array<size_t, 4>{3, 65, 4096, 7}[round / 3 % 4];
      testing::FedPipe pipe(text, 1 + round % 4);
      ASSERT_EQ(outcome(CsvReader(pipe.path(), options)), expected) << "round " << round << " through a pipe";
    }
  }
}

// A record that the end of the bytes read interrupts is taken up again where it stopped, after
// its bytes moved to the front of the buffer or to a larger one. Whatever field is being read
// then (plain, inside its quotes, past its closing quote with text after it, with a doubled quote
// to unescape) and however far the record moved, its fields are those of a reading in one piece.
TEST_F(TempDir, ARecordInterruptedByARefillKeepsItsFields) {
  const fs::path path = dir_ / "refill.csv";
  for (size_t lead = 0; lead < 4; ++lead) {
    for (size_t tail = 1; tail <= 12; ++tail) {
      std::string text = "a,b,c,d\n";
      for (size_t k = 0; k < lead; ++k) text += "1,2,3,4\n";
      const std::string after_quote(tail, 't');
      text += "plain,\"q,uoted\",\"x\"" + after_quote + ",\"d\"\"q\"\n";
      text += "\"x\"" + after_quote + ",\"d\"\"q\"\"\",p,\"q\nl\"\n";
      write_file(path, text);
      const Rows want = read_text(text);
      ASSERT_EQ(want.size(), 3 + lead);
      ASSERT_EQ(want.back()[0], "x" + after_quote);
      for (size_t buffer = 1; buffer <= 48; ++buffer) {
        CsvReaderOptions options;
        options.buffer_size = buffer;
        CsvReader reader(path, options);
        ASSERT_EQ(read_rows(reader), want) << "lead " << lead << " tail " << tail << " buffer " << buffer;
      }
    }
  }
}

// A record far longer than one read is scanned once, from a pipe (64 KiB or less per read) as
// from a file: it used to be scanned again from its start after every read, so an 8 MB field
// through a pipe cost gigabytes of scanning and a 256 MB one half a minute.
TEST_F(TempDir, LongRecordIsScannedOnceWhateverTheSource) {
  std::string plain(8 << 20, 'x');
  std::string quoted = plain;
  for (size_t i = 0; i < quoted.size(); i += 4099) quoted[i] = i % 3 == 0 ? ',' : '\n';
  for (const std::string& field : {plain, quoted}) {
    const std::string text = "h,n\n\"" + field + "\",1\n";
    const Rows want = {{"h", "n"}, {field, "1"}};
    const fs::path path = dir_ / "long.csv";
    write_file(path, text);
    CsvReader from_file(path);
    EXPECT_EQ(read_rows(from_file), want);
    EXPECT_LE(from_file.scanned_bytes(), text.size() + text.size() / 16);
    testing::FedPipe pipe(text, 4096);
    CsvReader from_pipe(pipe.path());
    EXPECT_EQ(read_rows(from_pipe), want);
    EXPECT_LE(from_pipe.scanned_bytes(), text.size() + text.size() / 16);
  }
}

// The quoted part of a field read outside a file gives what the reader gives for that field: the
// quotes dropped, a doubled quote one, text after the closing quote joined, and the rest of the
// text when the quote never closes.
TEST(CsvReadQuotedPart, AgreesWithTheReader) {
  const std::pair<std::string_view, bool> cases[] = {
      {"\"a,b\"", true},   {"\"say \"\"hi\"\"\"", true}, {"\"\"", true},    {"\"q\"\"\"\"\"tail\"x", true},
      {"\"a=b\"=x", true}, {"\"open to the end", false}, {"\"\"\"", false},
  };
  for (const auto& [text, closes] : cases) {
    std::size_t pos = 0;
    std::string out;
    EXPECT_EQ(read_quoted_part(text, pos, out), closes) << text;
    out.append(text.substr(pos));
    EXPECT_EQ(out, read_text("h\n" + std::string(text)).at(1).at(0)) << text;
  }
}

TEST(CsvWriter, QuotesOnlyWhenNeeded) {
  std::string out;
  append_csv_record(out, {"plain", "a,b", "say \"hi\"", "line\nbreak", "cr\r", " spaced ", ""});
  EXPECT_EQ(out, "plain,\"a,b\",\"say \"\"hi\"\"\",\"line\nbreak\",\"cr\r\", spaced ,\n");
  out.clear();
  append_csv_record(out, {""});
  append_csv_record(out, {"", ""});
  EXPECT_EQ(out, "\"\"\n,\n");
  EXPECT_EQ(read_text("h\n\"\"\n"), (Rows{{"h"}, {""}}));  // a lone empty field survives
}

}  // namespace
}  // namespace tallowmere::base
