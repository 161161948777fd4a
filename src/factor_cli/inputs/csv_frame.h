// CSV datasets held in memory (`CsvFrame`), header lookups, and the cell parsers that every
// analysis command uses on dataset cells.
//
// Callers may rely on:
//   - a frame holds the header record and the data records in file order, every field exactly as
//     read (nothing trimmed); every row has as many fields as the header (the reader is strict),
//     and `cell` of a column the row lacks is empty text;
//   - the cells live in one arena (no allocation per cell): each row is located by one 32-bit
//     offset while the arena stays below 4 GiB (64-bit past that), and each cell by a 16-bit end
//     within its row (rows of 64 KiB or more keep 32-bit ends aside, 64-bit ones past 4 GiB); a
//     frame is built once and then only read;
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
#include "base/strings.h"
#include "base/utf8.h"

namespace tallowmere::inputs {

class CsvFrame {
  // Where the cell ends of a long row lie (see kLongRow): 32-bit ones, or 64-bit ones for a row
  // of more bytes than the narrow limit; both null for an ordinary row.
  struct LongEnds {
    const uint32_t* narrow = nullptr;
    const uint64_t* wide = nullptr;
    uint64_t operator[](size_t i) const { return narrow != nullptr ? narrow[i] : wide[i]; }
    bool found() const { return narrow != nullptr || wide != nullptr; }
  };

 public:
  // One data record of the frame; a light view, valid as long as the frame. A long row's cell
  // ends are found once, when the view is made, so that reading its cells one after the other
  // costs no search each (a wide file's rows are long ones).
  class Row {
   public:
    size_t size() const { return count_; }
    // The field at `column`, or empty text when the row has no such field.
    std::string_view operator[](size_t column) const {
      if (column >= count_) return std::string_view();
      return long_ends_.found() ? frame_->long_cell(long_ends_, row_, column) : frame_->cell_in(row_, column);
    }
    std::vector<std::string> to_strings() const;

   private:
    friend class CsvFrame;
    Row(const CsvFrame* frame, size_t row, size_t count, LongEnds long_ends)
        : frame_(frame), row_(row), count_(count), long_ends_(long_ends) {}
    const CsvFrame* frame_;
    size_t row_;
    size_t count_;
    LongEnds long_ends_;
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

  // Test seam: the arena size up to which row offsets are stored in 32 bits, and the row size
  // up to which a long row's cell ends are (4 GiB by default).
  void set_narrow_offset_limit_for_testing(uint64_t limit) { narrow_limit_ = limit; }

 private:
  // A row's cells end at 16-bit offsets from the row's start; a row of 65535 bytes or more
  // marks its cells kLongRow and keeps its ends aside, where `long_rows_` finds them: in
  // `long_ends32_`, or in `long_ends64_` past the narrow limit. The ends of every long row share
  // those arrays, from which a wide file's few hundred rows take their memory a huge page at a
  // time, not one small page after another for each row.
  static constexpr uint16_t kLongRow = 0xFFFF;
  struct LongRow {
    size_t row;
    size_t first_end;  // where the row's ends start in its array
    bool wide;         // in long_ends64_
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
  // The cell ends of a long row, from the row's start.
  LongEnds long_row_ends(size_t row) const;
  std::string_view long_cell(LongEnds ends, size_t row, size_t column) const {
    const uint64_t begin = column == 0 ? 0 : ends[column - 1];
    return std::string_view(text_.get() + start_of(row) + begin, static_cast<size_t>(ends[column] - begin));
  }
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
  std::vector<uint32_t, base::LargeAllocator<uint32_t>> long_ends32_;
  std::vector<uint64_t, base::LargeAllocator<uint64_t>> long_ends64_;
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

// The missing-value markers (NA, NULL, ...) have their one home in base/strings.h, where the
// factor readers find them too.
using base::is_missing_cell;
using base::is_missing_marker;

}  // namespace tallowmere::inputs
