// A CSV dataset held in memory for many analyses of the same file (the investigation compares
// two snapshots step after step, by several dimensions and within narrower and narrower scopes).
//
// The file is read once, to its end, with the analysis's own CSV reader; the table keeps the
// header and, for the columns it is asked to keep:
//   - text columns (grouping and filter columns): each cell as a code into the column's
//     dictionary of distinct cell texts, exactly as read (not trimmed). A code takes one byte
//     while the column has at most 256 distinct texts, two bytes up to 65,536, four beyond;
//   - number columns (metrics): each cell as the analysis reads a metric cell, the trimmed cell
//     parsed as a number, or no value.
// Memory is about (code bytes per text column + 8 bytes per number column) per record, whatever
// the width of the other columns.
//
// `analyze_segments` and `compute_analysis` accept a table in place of the file and give the same
// result (analyze_segments.h).
//
// Threads: `load` reads on several threads (TextColumn says how a text column is filled); once
// loaded, a table is never written again, and its const members may be
// called from any number of threads at once (the investigation's side analyses read one table
// side by side). A `TableFilters` caches its answers: one per analysis, on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/huge_pages.h"
#include "base/label_index.h"
#include "factor_cli/analysis/filters.h"
#include "factor_cli/analysis/segment_values.h"
#include "factor_cli/inputs/narrow_codes.h"

namespace tallowmere::analysis {

// The cells of one text column as codes into the column's dictionary of distinct texts, numbered
// in first-seen order.
//
// Loading fills it in two steps. The threads that read chunks of the file look each chunk's
// distinct texts up in the column's shared dictionary (`find_texts`, on any number of threads at
// once), which gives each text its place there, whichever chunk met it first. The merge then adds
// the chunks in file order (`push`, one thread): a place it has not met before takes the next
// code, so codes number the texts as adding the cells one by one would, while the merge itself
// only reads and writes arrays of codes.
class TextColumn {
 public:
  // A chunk's distinct texts: `texts` numbers them in first-seen order, `hashes` their
  // base::LabelIndex hashes by number; writes their places in the shared dictionary to `places`.
  // `scratch` is the calling thread's, `worker` its number among the threads loading the file.
  void find_texts(const base::LabelIndex& texts, std::span<const uint64_t> hashes, std::span<uint64_t> places,
                  std::vector<uint32_t>& scratch, std::size_t worker);
  // Adds the cells of a run of records: `places` those of their distinct texts, numbered in
  // first-seen order, `codes` each record's number.
  void push(std::span<const uint64_t> places, std::span<const uint32_t> codes);
  void reserve(std::size_t rows);
  // Once every record is pushed: frees what only loading needs.
  void finish();

  uint32_t code(std::size_t row) const { return codes_[row]; }
  const inputs::NarrowCodes& codes() const { return codes_; }
  // The cell text of a code: the distinct texts are numbered in first-seen order.
  std::string_view text(uint32_t code) const { return dictionary_.label(places_[code]); }
  std::size_t distinct() const { return places_.size(); }
  std::size_t code_width() const { return codes_.width(); }

 private:
  base::ShardedLabelIndex dictionary_;
  std::vector<uint64_t> places_;  // by code: where its text lies in the dictionary
  // Loading only: the code of each place met so far, by shard and number there (kNoCode: none).
  static constexpr uint32_t kNoCode = UINT32_MAX;
  std::vector<std::vector<uint32_t>> code_of_place_;
  std::vector<uint32_t> codes_of_texts_;  // scratch of `push`
  inputs::NarrowCodes codes_;
};

// The cells of one metric column as parsed numbers.
class NumberColumn {
 public:
  // Adds the cells of a run of records, each as the analysis reads a metric cell (`parse_cell`):
  // values[r] where parsed[r] is 1, else no value.
  void push(std::span<const double> values, std::span<const uint8_t> parsed);
  static std::optional<double> parse_cell(std::string_view cell);
  void reserve(std::size_t rows);
  std::optional<double> value(std::size_t row) const {
    if ((present_[row / 64] >> (row % 64) & 1) == 0) return std::nullopt;
    return values_[row];
  }
  // Every row's value (0 without one), and one bit per row, set where the row has a value (bit
  // row % 64 of word row / 64).
  const double* values() const { return values_.data(); }
  const uint64_t* present() const { return present_.data(); }

 private:
  std::vector<double> values_;
  std::vector<uint64_t> present_;  // one bit per row
};

// The columns a table keeps, chosen from the header once it has been read.
struct KeptColumns {
  std::vector<std::size_t> text;    // header positions
  std::vector<std::size_t> number;  // header positions
};

class LoadedTable {
 public:
  // Reads the whole file, its records parsed in chunks of `chunk_bytes` on `threads` threads (0:
  // base::configured_threads() and the chunk reader's own size; the table is the same for any
  // numbers). Throws the reader's errors (the file cannot be opened, a record cannot be read),
  // and base::Error when the file has more records than a table can number (2^32 - 1) or when
  // the kept cells would take more than `max_bytes` (judged from the file's size once the first
  // few thousand records are read, and again as the table grows).
  static LoadedTable load(const std::filesystem::path& path,
                          const std::function<KeptColumns(const std::vector<std::string>& header)>& choose,
                          uint64_t max_bytes = UINT64_MAX, std::size_t threads = 0,
                          std::size_t chunk_bytes = 0);

  const std::vector<std::string>& header() const { return header_; }
  std::size_t rows() const { return rows_; }
  // The kept column at a header position, or null.
  const TextColumn* text_column(std::size_t index) const;
  const NumberColumn* number_column(std::size_t index) const;

 private:
  std::vector<std::string> header_;
  std::size_t rows_ = 0;
  std::vector<std::optional<TextColumn>> text_;      // by header position
  std::vector<std::optional<NumberColumn>> number_;  // by header position
};

// Thrown by an analysis over a table that needs a column the table did not keep; the caller
// reads the file instead. Not a user-facing error.
class ColumnNotKept : public std::logic_error {
 public:
  explicit ColumnNotKept(std::size_t index);
};

// Record numbers of a table. Mapped on their own when large (huge_pages.h): analyses that run
// side by side and each keep records would otherwise leave the copies of their growing arrays
// with malloc, in one heap per thread.
using TableRows = base::LargeVector<uint32_t>;

// Which records of a table an analysis reads.
struct TableScan {
  const LoadedTable* table = nullptr;
  // The records to read, ascending; null reads them all. They must include every record that
  // the analysis's filters keep.
  const TableRows* rows = nullptr;
  // When set, receives the records that pass the analysis's filters, ascending.
  TableRows* kept = nullptr;
};

// The kept text column at a header position; throws `ColumnNotKept` when the table lacks it.
const TextColumn& kept_text_column(const LoadedTable& table, std::size_t index);

// An analysis's "column=value" filters over a table. A cell text is trimmed and compared once per
// column: the answer is kept by its code.
class TableFilters {
 public:
  // Throws `ColumnNotKept` for a filter column the table lacks.
  TableFilters(const LoadedTable& table, std::span<const WhereFilter> filters);

  // True when the record passes every filter.
  bool pass(uint32_t row) {
    for (Filter& f : filters_) {
      const uint32_t code = f.cells->code(row);
      int8_t pass = f.passes[code];
      if (pass < 0) pass = judge(f, code);
      if (pass == 0) return false;
    }
    return true;
  }

 private:
  struct Filter {
    const TextColumn* cells;
    std::string_view value;
    std::vector<int8_t> passes;  // by code: -1 not yet known, 0 or 1
  };
  // Compares a code's text once and keeps the answer. Out of line: it runs once per distinct
  // text, and `pass`, inlined into the analyses' per-record loops, stays small.
  [[gnu::noinline]] static int8_t judge(Filter& f, uint32_t code);
  std::vector<Filter> filters_;
};

}  // namespace tallowmere::analysis
