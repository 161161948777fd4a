// CSV datasets held in memory (`CsvFrame`), header lookups, and the cell parsers that every
// analysis command uses on dataset cells.
//
// Callers may rely on:
//   - a frame holds the header record and the data records in file order, every field exactly as
//     read (nothing trimmed); every row has as many fields as the header (the reader is strict),
//     and `cell` of a column the row lacks is empty text;
//   - the cells live in one arena (no allocation per cell): each row is located by one 32-bit
//     offset while the arena stays below 4 GiB (64-bit past that), and each cell by a 16-bit end
//     within its row (rows of 64 KiB or more keep 64-bit ends aside); a frame is built once and
//     then only read;
//   - `read_csv_frame` fails with "failed to read csv '{}': {}", "failed to read headers from
//     '{}': {}" or "failed to read rows from '{}': {}" (the path as given, then the reader's own
//     description; no cause chain) and never returns a partial frame; records after the limit are
//     never read;
//   - `read_whole_csv_frame` reads every record and lets the reader's own message through
//     unchanged (the system's text for a missing file); `read_remaining_rows` does the same for a
//     reader whose header the caller has already looked at;
//   - the lookups and the cell parsers never fail: they return nothing.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/csv.h"
#include "base/dates.h"
#include "base/huge_pages.h"
#include "base/utf8.h"

namespace tallowmere::inputs {

class CsvFrame {
 public:
  // One data record of the frame; a light view, valid as long as the frame.
  class Row {
   public:
    size_t size() const { return count_; }
    // The field at `column`, or empty text when the row has no such field.
    std::string_view operator[](size_t column) const {
      return column < count_ ? frame_->cell_in(row_, column) : std::string_view();
    }
    std::vector<std::string> to_strings() const;

   private:
    friend class CsvFrame;
    Row(const CsvFrame* frame, size_t row, size_t count) : frame_(frame), row_(row), count_(count) {}
    const CsvFrame* frame_;
    size_t row_;
    size_t count_;
  };

  CsvFrame() = default;
  explicit CsvFrame(std::vector<std::string> headers) : headers_(std::move(headers)) {}
  CsvFrame(CsvFrame&&) noexcept = default;
  CsvFrame& operator=(CsvFrame&&) noexcept = default;

  const std::vector<std::string>& headers() const { return headers_; }
  size_t column_count() const { return headers_.size(); }
  size_t row_count() const { return rows_; }
  bool empty() const { return rows_ == 0; }

  Row row(size_t index) const;
  // The cell at (row, column); empty text for a column the row lacks.
  std::string_view cell(size_t row, size_t column) const {
    if (row >= rows_) row_out_of_range();
    return column < headers_.size() ? cell_in(row, column) : std::string_view();
  }

  // Appends a record; it must have exactly as many fields as the header.
  void add_row(std::span<const std::string_view> fields);
  void add_row(const std::vector<std::string>& fields);

  // Sizes the buffers for a file of `file_bytes` bytes, of which the records added so far took
  // `bytes_so_far`; a hint only, the frame grows past it as needed.
  void reserve_for_file(uint64_t file_bytes, uint64_t bytes_so_far);

  // Test seam: the arena size up to which row offsets are stored in 32 bits (4 GiB by default).
  void set_narrow_offset_limit_for_testing(uint64_t limit) { narrow_limit_ = limit; }

 private:
  // A row's cells end at 16-bit offsets from the row's start; a row of 65535 bytes or more
  // marks its cells kLongRow and keeps its ends in `long_rows_`.
  static constexpr uint16_t kLongRow = 0xFFFF;
  struct LongRow {
    size_t row;
    std::vector<uint64_t> ends;  // from the row's start
  };

  uint64_t start_of(size_t row) const { return wide_ ? starts64_[row] : starts32_[row]; }
  // The cell of a row that exists, at a column below the header's count.
  std::string_view cell_in(size_t row, size_t column) const {
    size_t first = row * headers_.size();
    uint16_t end = ends16_[first + column];
    if (end == kLongRow) return long_row_cell(row, column);
    uint16_t begin = column == 0 ? 0 : ends16_[first + column - 1];
    return std::string_view(text_.get() + start_of(row) + begin, static_cast<size_t>(end - begin));
  }
  std::string_view long_row_cell(size_t row, size_t column) const;
  [[noreturn]] static void row_out_of_range();
  // Makes room for `bytes` more bytes of text.
  void reserve_text(uint64_t bytes);
  // Moves the row offsets to 64 bits.
  void widen();

  std::vector<std::string> headers_;
  size_t rows_ = 0;
  struct FreeText {
    size_t bytes;  // what was allocated
    void operator()(char* p) const { base::release_large(p, bytes, base::kLargeFrom); }
  };
  std::unique_ptr<char, FreeText> text_;  // every cell, back to back
  uint64_t text_size_ = 0;
  uint64_t text_capacity_ = 0;
  // Start offset in text_ of each row: 32 bits while the text fits, then 64.
  std::vector<uint32_t, base::LargeAllocator<uint32_t>> starts32_;
  std::vector<uint64_t, base::LargeAllocator<uint64_t>> starts64_;
  bool wide_ = false;
  uint64_t narrow_limit_ = UINT32_MAX;
  // End of each cell from its row's start, row by row.
  std::vector<uint16_t, base::LargeAllocator<uint16_t>> ends16_;
  std::vector<LongRow> long_rows_;  // in row order
};

// The header and at most `row_limit` data records of the file.
CsvFrame read_csv_frame(const std::filesystem::path& path, size_t row_limit);

// The next data record of `reader`, which reads the file at `path`, or nullptr at its end; a
// record that cannot be read fails with "failed to read rows from '{}': {}" as in `read_csv_frame`.
const base::CsvRecord* next_row(base::CsvReader& reader, const std::filesystem::path& path);

// The header and every data record; the reader's errors pass through unchanged.
CsvFrame read_whole_csv_frame(const std::filesystem::path& path);

// Appends every record that `reader` has left to `frame` (whose header is the reader's), sizing
// the frame's buffers for the file at `path`, the one the reader reads (no sizing when its size
// cannot be had); the reader's errors pass through unchanged.
void read_remaining_rows(base::CsvReader& reader, CsvFrame& frame, const std::filesystem::path& path);

// The index of the first header field equal to the name, byte for byte.
std::optional<size_t> find_header(std::span<const std::string> headers, std::string_view name);
// The index of the first header field equal to the name when only A-Z / a-z are folded.
std::optional<size_t> find_header_ignore_case(std::span<const std::string> headers, std::string_view name);

// A cell as a calendar date: the text is trimmed (Unicode white space); then, in order, its
// first ten bytes as "%Y-%m-%d" (when the fifth and eighth bytes are "-" and the tenth byte ends
// a character), the whole text as "%Y-%m-%d", as "%Y-%m-%d %H:%M:%S" and "%Y-%m-%d %H:%M:%S%.f",
// as "%Y-%m-%d %H:%M:%S%:z", "%Y-%m-%d %H:%M:%S%.f%:z", "%Y-%m-%d %H:%M:%S%z",
// "%Y-%m-%d %H:%M:%S%.f%z", and as RFC 3339. The date is the one written in the text (an offset
// is never applied).
std::optional<base::Date> parse_date_cell(std::string_view text);

// The cell trimmed of Unicode white space, exactly as base::trim; a cell that starts and ends
// with a visible ASCII character is returned as it is without a look at its characters.
inline std::string_view trim_cell(std::string_view text) {
  auto visible = [](char c) { return static_cast<unsigned char>(c) - 0x21u < 0x5Eu; };
  if (!text.empty() && visible(text.front()) && visible(text.back())) return text;
  return base::trim(text);
}

// A cell as a number: every "," and "$" removed, then the strict decimal grammar of
// base::parse_decimal (no trimming: callers trim first). "$1,234.50" gives 1234.5, "12%" nothing.
std::optional<double> parse_number_cell(std::string_view text);

// Whether a trimmed cell is a marker of a missing value, which a column's judgements (its fill,
// its share of numbers or dates, its role, its use as a dimension) count as an empty cell: R's
// NA, N/A, n/a, a spreadsheet's #N/A, a database's NULL or null, Python's None, exactly as
// written. A metric skips them anyway (no number), and a grouping column the user names still
// shows them as labels, while a detected grouping column shows them as blank parts. Inline: the
// record pass of an analysis tests every cell of a detected grouping column, and most cells are
// passed over by their length alone.
inline bool is_missing_marker(std::string_view trimmed) {
  if (trimmed.size() < 2 || trimmed.size() > 4) return false;
  static constexpr std::string_view kMarkers[] = {"NA", "N/A", "n/a", "#N/A", "NULL", "null", "None"};
  for (std::string_view m : kMarkers) {
    if (trimmed == m) return true;
  }
  return false;
}

// Whether a trimmed cell holds no value: empty, or a missing-value marker.
inline bool is_missing_cell(std::string_view trimmed) {
  return trimmed.empty() || is_missing_marker(trimmed);
}

}  // namespace tallowmere::inputs
