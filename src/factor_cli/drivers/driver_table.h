// `DriverTable`: the columns of a dataset that analyze-drivers and analyze-investigate read, kept
// compactly, the file read on every core.
//
// The driver commands read every record of their file, and the residual search may look at any
// column, but they read a cell only in a few ways: its number (the cell trimmed, then
// `parse_number_cell`), whether it is empty once trimmed, whether it equals another cell of the
// column (trimmed texts, byte for byte), and, for a cell shown in a report, its trimmed text.
// Each kept column is held in the cheaper of two forms, chosen from the head of the file:
//   - text cells: each cell as a code into the column's dictionary of distinct trimmed texts
//     (1 byte per cell while the column has at most 256 distinct texts, 2 up to 65,536, else 4),
//     each distinct text's number read once;
//   - number cells, for columns of many distinct numbers written the usual way: each cell that
//     is written as an integer with a fixed number of digits after the point (the column's
//     decimals: "-12.50" with 2), without a sign "+", a leading zero or a separator, and that
//     fits 32 bits, as that integer (4 bytes); its number is the integer divided by the power of
//     ten, which is exactly what `parse_number_cell` computes for that text, and its text is the
//     integer written back with its point. Any other cell is kept aside with its number and its
//     text; in a column whose texts the plan says are never read (its numbers are all that is
//     asked of it), only the other cells that have a number are kept aside.
// Either way every read above gives what it gives on the cell's text. Columns the plan leaves
// out are not kept at all.
//
// With a date column in the plan, each record also gets its window mask (`windows_of` of its
// trimmed date cell under the plan's overlap rule, 0 without a date), and the table notes what
// `DateColumnCheck` notes of that column's cells, in file order; the plan may keep only the
// records in a window (the rows are then those records, in file order).
//
// Columns read later. A command that needs some columns only now and then (analyze-drivers reads
// its text columns only for a residual search) leaves them out of the plan and reads them in a
// second pass when it needs them: `keep_later` adds them, empty, and `read_again` reads each file
// of the table again, in the order it was first read, filling them for the same rows. The second
// reading checks that it meets the records of the first (as many, in the same windows) and says
// so when it does not. Until it knows whether it needs them, a command may still ask whether such
// a column holds numbers among the first rows: the plan's `watched` columns are not kept, but the
// table notes which of their cells hold a number (trimmed, `parse_number_cell`) among the sample
// rows, the first kSampleRows rows of each window mask (of every row without a date column),
// which hold the first kSampleRows rows of any order of the windows' rows a command takes.
//
// Threads: `append_rest` and `read_again` read on several threads; each column they fill takes
// the chunks on one thread at a time, its lane's (a lane is a run of those columns, whose
// TableColumns that thread alone touches); the rows, masks and sample notes are written by the
// calling thread alone, in file order, and the chunks' parsers only read whether the sample is
// complete (an atomic flag of the pass, set once it is, after which no later chunk needs to note
// its cells). Between the readings a table is not written, and its const members may be called
// from any number of threads at once (the driver commands total, fit and search its columns side
// by side).
//
// Reading: `read_head` reads the first records of a file on the calling thread (the plan is made
// from them), `append` adds records held in a frame, and `append_rest` reads what a reader has
// left through the chunked parallel reader (base/csv_chunks.h): chunks of records are encoded on
// every core, and each kept column takes the chunks in file order, in its lane. A table
// is the same for any number of threads and any chunk size; the reader's errors pass through
// with their messages and positions, as `CsvReader` gives them, at their place in file order.
//
// Callers may rely on:
//   - rows are numbered in the order they were added, from 0; more than 2^32 - 1 rows fail with
//     "too many records to hold in memory (more than 4294967295)";
//   - a row of a kept column that the table does not hold is a broken invariant (exit 101), and
//     so is emptiness, a key or a text asked of a number column kept without its texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/byte_digest.h"
#include "base/csv.h"
#include "base/error.h"
#include "base/huge_pages.h"
#include "base/label_index.h"
#include "base/strings.h"
#include "factor_cli/inputs/csv_frame.h"
#include "factor_cli/inputs/narrow_codes.h"
#include "factor_cli/inputs/periods.h"

namespace tallowmere::drivers {

using Header = std::vector<std::string>;

// The key of an empty cell: no cell of any column has it.
inline constexpr uint64_t kNoKey = UINT64_MAX;

enum class CellsKind { Text, Number };

// How the table keeps one column.
struct KeptColumn {
  CellsKind kind = CellsKind::Text;
  unsigned decimals = 0;  // number cells: digits after the point of the column's usual cells
  bool texts = true;      // number cells: keep the texts of the other cells (keys, texts)

  bool operator==(const KeptColumn&) const = default;
};

// Each record's window mask, from the trimmed cell of `column`.
struct DateWindows {
  size_t column = 0;
  inputs::PeriodWindows windows;
  inputs::WindowOverlap overlap = inputs::WindowOverlap::Both;
  // Only the records in a window are kept: a run that reads no other row again keeps neither
  // their cells nor their masks.
  bool windowed_only = false;
};

struct TablePlan {
  std::vector<std::optional<KeptColumn>> columns;  // by header position; none: not kept
  std::optional<DateWindows> dates;
  // Header positions of columns not kept whose sampled cells holding a number the table notes
  // (`sampled_numbers`).
  std::vector<size_t> watched;
};

// The form of a column chosen from the head of its file: number cells when its texts are never
// read, or when at least 90% of its non-empty head cells are written the usual way with one
// number of decimals and it has more than 256 distinct head texts; text cells otherwise.
KeptColumn plan_column(const inputs::CsvFrame& head, size_t column, bool texts);

// The number of digits after the point when `text` is an integer written the usual way with
// them, and it fits 32 bits (see above).
std::optional<unsigned> usual_decimals(std::string_view text);

// A 1-bit-per-row array: row r is bit r % 64 of word r / 64, and the bits past the last row are 0.
class RowBits {
 public:
  bool operator[](size_t row) const { return ((words_[row >> 6] >> (row & 63)) & 1u) != 0; }
  // Appends `bits` rows given the same way (the bits of `words` past them must be 0): a word at a
  // time, shifted into place when the rows so far end inside a word.
  void append(const uint64_t* words, size_t bits);
  void reserve(size_t rows) { words_.reserve(rows / 64 + 1); }
  size_t size() const { return size_; }
  const uint64_t* words() const { return words_.data(); }

 private:
  std::vector<uint64_t> words_;
  size_t size_ = 0;
};

struct ChunkColumn;  // one chunk's cells of one column (driver_table.cc)

// The cells of one kept column.
class TableColumn {
 public:
  explicit TableColumn(KeptColumn kept);
  ~TableColumn();
  TableColumn(TableColumn&&) noexcept;
  TableColumn& operator=(TableColumn&&) noexcept;

  const KeptColumn& kept() const { return kept_; }
  size_t rows() const { return kept_.kind == CellsKind::Text ? codes_.size() : slots_.size(); }

  std::optional<double> number(size_t row) const;
  bool empty(size_t row) const;
  // Equal for two non-empty cells exactly when their trimmed texts are equal; kNoKey when empty.
  uint64_t key(size_t row) const;
  // The trimmed text.
  std::string text(size_t row) const;

  // The numbers of rows [begin, begin + n), or of the listed rows: 0 with `present` 0 where a
  // cell has none.
  void numbers(size_t begin, size_t n, double* values, uint8_t* present) const;
  void numbers(const uint32_t* rows, size_t n, double* values, uint8_t* present) const;

  // Text cells: the dictionary's size and the code of a row (also its key).
  size_t distinct() const { return dictionary_.size(); }
  // Number cells: the smallest and largest integer of the usual cells (none while there is none),
  // and the number of distinct texts among the other cells.
  std::optional<std::pair<int32_t, int32_t>> usual_range() const;
  size_t other_texts() const { return dictionary_.size(); }

  void reserve(size_t rows);
  void append(const ChunkColumn& chunk);

 private:
  uint32_t code(size_t row) const { return codes_[row]; }
  void append_texts(const ChunkColumn& chunk);
  void append_numbers(const ChunkColumn& chunk);

  KeptColumn kept_;
  double divisor_ = 1.0;

  // The distinct texts: of every cell of a text column, of the other cells of a number column.
  base::LabelIndex dictionary_;

  // Text cells.
  std::vector<double> code_values_;    // by code: the number, 0 when none
  std::vector<uint8_t> code_numbers_;  // by code: 1 when the text reads as a number
  uint32_t empty_code_ = UINT32_MAX;
  inputs::NarrowCodes codes_;
  std::vector<uint32_t> remap_;  // scratch of `append`

  // Number cells: the integer of a usual cell (0 for an empty one), or the index of another cell
  // among `other_*`.
  base::LargeVector<int32_t> slots_;
  RowBits present_;  // the cell has a number
  RowBits other_;    // the cell is not written the usual way (and is not empty)
  std::vector<double> other_values_;
  std::vector<uint32_t> other_codes_;  // into dictionary_, when texts are kept
  int32_t min_ = INT32_MAX;
  int32_t max_ = INT32_MIN;
};

// How the rest of a file is read: on `threads` threads (0: base::configured_threads()) in chunks
// of `chunk_bytes` (0: the chunk reader's own). The commands take the defaults; tests read in
// small chunks on several threads, which must give the same tables.
struct ReadSettings {
  size_t threads = 0;
  size_t chunk_bytes = 0;
};

// The first records of a file and how long they are.
struct Head {
  inputs::CsvFrame frame;
  double bytes_per_record = 0.0;  // 0 when unknown (fewer than two records)
};

// "the {role} file '{path}' changed while it was read; run again once nothing writes to it": a
// file read twice whose readings did not see the same bytes, or one cut short while it was read.
std::string changed_while_read(std::string_view role, const std::filesystem::path& path);

// Runs a step of reading the CSV file `path`: its reader's errors name the file as `role`
// (base::naming_csv_errors), a file that changed under a reader keeping a digest is said to have
// changed (`changed_while_read`), and memory that runs out there says which file was being read.
template <typename Body>
decltype(auto) reading_csv(std::string_view role, const std::filesystem::path& path, Body&& body) {
  return base::naming_memory_while_reading(path, [&]() -> decltype(auto) {
    try {
      return base::naming_csv_errors(role, path, std::forward<Body>(body));
    } catch (const base::CsvInputChanged&) {
      throw base::Error(changed_while_read(role, path));
    }
  });
}

// Up to `limit` records of `reader` after its header.
Head read_head(base::CsvReader& reader, size_t limit);

class DriverTable {
 public:
  DriverTable(Header header, TablePlan plan);
  ~DriverTable();
  DriverTable(DriverTable&&) noexcept;
  DriverTable& operator=(DriverTable&&) noexcept;

  const Header& header() const { return header_; }
  size_t rows() const { return rows_; }
  // Every record read, kept or not.
  size_t records() const { return records_; }
  // The kept column at a header position, or null.
  const TableColumn* column(size_t position) const;
  bool has_masks() const { return plan_.dates.has_value(); }
  uint8_t mask(size_t row) const { return masks_[row]; }
  std::span<const uint8_t> masks() const { return {masks_.data(), masks_.size()}; }
  // What the plan's date column showed of its cells.
  const inputs::DateColumnCheck& date_check() const { return date_check_; }
  // The dates of the date column, of every record read (in a window or not).
  const inputs::DateSpan& date_span() const { return date_span_; }

  // A watched column's rows among the sample rows whose cell holds a number, ascending.
  std::span<const uint32_t> sampled_numbers(size_t position) const;

  // Adds the records of a frame whose header is the table's, on the calling thread.
  void append(const inputs::CsvFrame& records);
  // Reads every record that `reader` (of the file at `path`) has left, as `read` says.
  // `bytes_per_record`, when known, sizes the columns for a regular file at once. When the reader
  // keeps a digest (base::CsvReaderOptions::digest), the digest of every byte of the file it and
  // this reading consumed.
  std::optional<base::ByteDigest> append_rest(base::CsvReader reader, const std::filesystem::path& path,
                                              double bytes_per_record, const ReadSettings& read = {});

  // Adds columns that are not kept (header positions, each with its form), empty; `read_again`
  // fills them.
  void keep_later(const std::vector<std::pair<size_t, KeptColumn>>& columns);
  // Reads a file of the table again from its first record, as `read` says, for the columns added
  // by `keep_later`: the files in the order they were first read, each holding `records` records
  // (how many the first reading took from it). False, the columns left incomplete, when its
  // records are not those of the first reading: more or fewer, or rows in other windows; or, given
  // `first` (the digest of the first reading's bytes, append_rest) and a reader that keeps a
  // digest, when this reading consumed other bytes. A reading that met other records may stop at
  // the first chunk that shows it.
  bool read_again(base::CsvReader reader, size_t records, const ReadSettings& read = {},
                  const std::optional<base::ByteDigest>& first = std::nullopt);

 private:
  struct Chunk;
  struct Pass;
  void merge_rows(const Chunk& chunk);
  void note_sample(const Chunk& chunk);
  bool sample_complete() const;
  void check_again(const Chunk& chunk, size_t last_record);
  void reserve_rows(size_t rows);
  std::optional<base::ByteDigest> read_chunks(base::CsvReader reader, const Pass& pass,
                                              const ReadSettings& read,
                                              const std::function<void(const Chunk&)>& merge);

  Header header_;
  TablePlan plan_;
  std::vector<std::unique_ptr<TableColumn>> columns_;  // by header position; null: not kept
  std::vector<size_t> kept_;                           // the kept positions, ascending
  base::LargeVector<uint8_t> masks_;
  inputs::DateColumnCheck date_check_;
  inputs::DateSpan date_span_;
  size_t rows_ = 0;
  size_t records_ = 0;
  // The sample rows met so far, by window mask; and by watched column (in plan order) the rows
  // among them whose cell holds a number.
  size_t sampled_[4] = {};
  std::vector<std::vector<uint32_t>> sampled_numbers_;
  // The columns `keep_later` added, ascending, and how far `read_again` has come.
  std::vector<size_t> later_;
  size_t again_records_ = 0;
  size_t again_rows_ = 0;
};

// Counts the distinct non-empty cells of a column, the cells added one by one.
class DistinctCells {
 public:
  explicit DistinctCells(const TableColumn& column);
  void add(size_t row);
  size_t count() const { return count_; }

 private:
  // Sets bit `i`, counting it when it was clear.
  static void set(std::vector<uint64_t>& bits, size_t i, size_t& count);

  const TableColumn* column_;
  std::vector<uint64_t> seen_;          // text codes, or usual integers from `low_`
  std::vector<uint64_t> seen_other_;    // number cells: the other texts
  std::unordered_set<int32_t> spread_;  // usual integers too far apart for a bit map
  int64_t low_ = 0;
  bool bitmap_ = true;
  size_t count_ = 0;
};

}  // namespace tallowmere::drivers
