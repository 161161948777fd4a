#include "factor_cli/inputs/csv_frame.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/check.h"
#include "base/error.h"
#include "base/fmt.h"
#include "base/numbers.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace tallowmere::inputs {

std::vector<std::string> CsvFrame::Row::to_strings() const {
  std::vector<std::string> out;
  out.reserve(count_);
  for (size_t c = 0; c < count_; ++c) out.emplace_back((*this)[c]);
  return out;
}

CsvFrame::Row CsvFrame::row(size_t index) const {
  if (index >= rows_) row_out_of_range();
  // A long row marks every cell kLongRow; a short one's first cell ends below it.
  const bool is_long = ends16_[index * headers_.size()] == kLongRow;
  return Row(this, index, headers_.size(), is_long ? long_row_ends(index) : LongEnds{});
}

void CsvFrame::row_out_of_range() { base::invariant_failed("CSV frame row index out of range"); }

CsvFrame::LongEnds CsvFrame::long_row_ends(size_t row) const {
  auto it = std::lower_bound(long_rows_.begin(), long_rows_.end(), row,
                             [](const LongRow& r, size_t wanted) { return r.row < wanted; });
  TM_CHECK_MSG(it != long_rows_.end() && it->row == row, "CSV frame long row missing");
  if (it->wide) return LongEnds{.wide = long_ends64_.data() + it->first_end};
  return LongEnds{.narrow = long_ends32_.data() + it->first_end};
}

std::string_view CsvFrame::long_row_cell(size_t row, size_t column) const {
  return long_cell(long_row_ends(row), row, column);
}

void CsvFrame::reserve_text(uint64_t bytes) {
  if (text_size_ + bytes <= text_capacity_) return;
  uint64_t capacity = std::max<uint64_t>({text_capacity_ * 2, text_size_ + bytes, 4096});
  std::unique_ptr<char, FreeText> grown(
      static_cast<char*>(base::allocate_large(static_cast<size_t>(capacity), base::kLargeFrom)),
      FreeText{static_cast<size_t>(capacity)});
  if (text_size_ > 0) std::memcpy(grown.get(), text_.get(), text_size_);
  text_ = std::move(grown);
  text_capacity_ = capacity;
}

void CsvFrame::widen() {
  starts64_.reserve(std::max(starts32_.capacity(), starts32_.size() * 2));
  starts64_.assign(starts32_.begin(), starts32_.end());
  starts32_.clear();
  starts32_.shrink_to_fit();
  wide_ = true;
}

void CsvFrame::add_row(std::span<const std::string_view> fields) {
  TM_CHECK_MSG(fields.size() == headers_.size() && !fields.empty(), "CSV frame row of the wrong length");
  uint64_t bytes = 0;
  for (auto f : fields) bytes += f.size();
  reserve_text(bytes);
  if (!wide_ && text_size_ > narrow_limit_) widen();
  if (wide_) {
    starts64_.push_back(text_size_);
  } else {
    starts32_.push_back(static_cast<uint32_t>(text_size_));
  }
  char* out = text_.get() + text_size_;
  if (bytes < kLongRow) {
    uint16_t end = 0;
    for (auto f : fields) {
      if (!f.empty()) std::memcpy(out + end, f.data(), f.size());
      end = static_cast<uint16_t>(end + f.size());
      ends16_.push_back(end);
    }
  } else {
    const bool wide = bytes > narrow_limit_;
    long_rows_.push_back(LongRow{rows_, wide ? long_ends64_.size() : long_ends32_.size(), wide});
    uint64_t end = 0;
    for (auto f : fields) {
      if (!f.empty()) std::memcpy(out + end, f.data(), f.size());
      end += f.size();
      if (wide) {
        long_ends64_.push_back(end);
      } else {
        long_ends32_.push_back(static_cast<uint32_t>(end));
      }
      ends16_.push_back(kLongRow);
    }
  }
  text_size_ += bytes;
  ++rows_;
}

void CsvFrame::reserve_for_file(uint64_t file_bytes, uint64_t bytes_so_far) {
  // The cells of a file take at most its size; the row count is extrapolated from the records
  // read so far. Reserving once keeps a large frame from being copied as its buffers double.
  if (file_bytes == 0 || bytes_so_far == 0) return;
  if (file_bytes > text_size_) reserve_text(file_bytes - text_size_);
  double rows_per_byte = static_cast<double>(rows_) / static_cast<double>(bytes_so_far);
  auto rows = static_cast<size_t>(rows_per_byte * static_cast<double>(file_bytes) * 1.05 + 16.0);
  ends16_.reserve(rows * headers_.size());
  // A file whose rows so far are long has more such rows to come.
  if (!long_rows_.empty() && !long_rows_.back().wide) long_ends32_.reserve(rows * headers_.size());
  if (wide_ || file_bytes > narrow_limit_) {
    if (!wide_) widen();
    starts64_.reserve(rows);
  } else {
    starts32_.reserve(rows);
  }
}

void CsvFrame::add_row(const std::vector<std::string>& fields) {
  std::vector<std::string_view> views(fields.begin(), fields.end());
  add_row(std::span<const std::string_view>(views));
}

void read_remaining_rows(base::CsvReader& reader, CsvFrame& frame, const std::filesystem::path& path) {
  // After a sample of records, the frame's buffers are sized for the whole file at once.
  constexpr size_t kSampleRecords = 4096;
  std::error_code ec;
  uint64_t file_bytes = std::filesystem::file_size(path, ec);
  if (ec) file_bytes = 0;
  uint64_t sample_bytes = 0;
  for (size_t n = 0;; ++n) {
    const base::CsvRecord* record = reader.next();
    if (record == nullptr) break;
    if (n < kSampleRecords) {
      for (auto f : record->fields()) sample_bytes += f.size() + 1;
    }
    frame.add_row(record->fields());
    if (n + 1 == kSampleRecords) frame.reserve_for_file(file_bytes, sample_bytes);
  }
}

using base::path_text;

CsvFrame read_csv_frame(const std::filesystem::path& path, size_t row_limit) {
  std::optional<base::CsvReader> reader;
  try {
    reader.emplace(path);
  } catch (const base::Error& e) {
    throw base::Error(base::fmt("failed to read csv '{}': {}", path_text(path), e.message()));
  }
  CsvFrame frame;
  try {
    frame = CsvFrame(reader->header().to_strings());
  } catch (const base::Error& e) {
    throw base::Error(base::fmt("failed to read headers from '{}': {}", path_text(path), e.message()));
  }
  // After the first record, the buffers are sized for `row_limit` records like it (within the
  // file's size): a wide file's few hundred records are then copied once, not again at every
  // doubling of the buffers.
  std::error_code ec;
  const uint64_t file_bytes = std::filesystem::file_size(path, ec);
  for (size_t n = 0; n < row_limit; ++n) {
    const base::CsvRecord* record = next_row(*reader, path);
    if (record == nullptr) break;
    frame.add_row(record->fields());
    if (n == 0 && !ec) {
      uint64_t record_bytes = 0;
      for (auto f : record->fields()) record_bytes += f.size() + 1;
      const double rows = static_cast<double>(row_limit);
      const double limit_bytes = static_cast<double>(record_bytes) * rows;
      frame.reserve_for_file(
          limit_bytes < static_cast<double>(file_bytes) ? static_cast<uint64_t>(limit_bytes) : file_bytes,
          record_bytes);
    }
  }
  return frame;
}

const base::CsvRecord* next_row(base::CsvReader& reader, const std::filesystem::path& path) {
  try {
    return reader.next();
  } catch (const base::Error& e) {
    throw base::Error(base::fmt("failed to read rows from '{}': {}", path_text(path), e.message()));
  }
}

CsvFrame read_whole_csv_frame(const std::filesystem::path& path) {
  base::CsvReader reader(path);
  CsvFrame frame(reader.header().to_strings());
  read_remaining_rows(reader, frame, path);
  return frame;
}

std::optional<size_t> find_header(std::span<const std::string> headers, std::string_view name) {
  for (size_t i = 0; i < headers.size(); ++i) {
    if (headers[i] == name) return i;
  }
  return std::nullopt;
}

std::optional<size_t> find_header_ignore_case(std::span<const std::string> headers, std::string_view name) {
  for (size_t i = 0; i < headers.size(); ++i) {
    if (base::equals_ignore_ascii_case(headers[i], name)) return i;
  }
  return std::nullopt;
}

std::optional<base::Date> parse_date_cell(std::string_view text) {
  std::string_view t = trim_cell(text);
  // Every layout below, RFC 3339's too, writes "-" between the year, the month and the day: a
  // cell without one is no date. Most cells of a dataset (numbers, names) end here, without a
  // try of each layout.
  if (t.find('-') == std::string_view::npos) return std::nullopt;
  if (t.size() >= 10 && t[4] == '-' && t[7] == '-' && base::is_char_boundary(t, 10)) {
    if (auto d = base::parse_ymd(t.substr(0, 10))) return d;
  }
  if (auto d = base::parse_ymd(t)) return d;
  static constexpr std::array<std::string_view, 6> kLayouts = {
      "%Y-%m-%d %H:%M:%S",       "%Y-%m-%d %H:%M:%S%.f", "%Y-%m-%d %H:%M:%S%:z",
      "%Y-%m-%d %H:%M:%S%.f%:z", "%Y-%m-%d %H:%M:%S%z",  "%Y-%m-%d %H:%M:%S%.f%z",
  };
  for (std::string_view layout : kLayouts) {
    if (auto d = base::parse_date_with_layout(t, layout)) return d;
  }
  return base::parse_rfc3339_date(t);
}

std::optional<double> parse_number_cell(std::string_view text) {
  // Most cells are short plain decimals ("444.35", "-12"), read in one scan of two words; any
  // other cell (a "," or "$" in it, an exponent, "inf", no number at all) by the rule itself.
  if (std::optional<double> v = base::parse_short_decimal(text)) return v;
  bool plain = true;
  for (char c : text) plain &= c != ',' && c != '$';
  if (plain) return base::parse_decimal(text);
  std::string cleaned;
  cleaned.reserve(text.size());
  for (char c : text) {
    if (c != ',' && c != '$') cleaned.push_back(c);
  }
  return base::parse_decimal(cleaned);
}

}  // namespace tallowmere::inputs
