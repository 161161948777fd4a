#include "factor_cli/investigate/dimensions.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <exception>
#include <filesystem>
#include <functional>
#include <unordered_set>

#include "base/csv.h"
#include "base/csv_chunks.h"
#include "base/error.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/sort.h"
#include "base/threads.h"
#include "base/utf8.h"
#include "base/words.h"
#include "factor_cli/inputs/columns.h"
#include "factor_cli/inputs/csv_frame.h"

namespace tallowmere::investigate {

namespace {

// Detection looks at this many data rows of each file.
constexpr size_t kDetectionRows = 300;
// Distinct values counted per column at most.
constexpr size_t kMaxDistinct = 256;

bool is_json_path(const std::string& path) {
  std::string ext = base::decode_utf8_lossy(std::filesystem::path(path).extension().native());
  return base::equals_ignore_ascii_case(ext, ".json");
}

// The values of one column in one file, as far as telling one from several: the first value
// (trimmed, a missing-value marker being no value) and whether another one differs from it.
// `Value` is what tells the values apart: the text (std::string), or a value's place among a
// column's distinct values where those are at hand (ValueTally).
template <typename Value>
struct OneValue {
  std::optional<Value> first;
  bool several = false;

  template <typename Cell>
  void add(const Cell& cell) {
    if (several) return;
    if (!first) {
      first.emplace(cell);
    } else if (*first != cell) {
      several = true;
    }
  }
  // This file's values followed by `later`'s, which come after them in the file.
  void add(const OneValue& later) {
    if (later.several) {
      several = true;
    } else if (later.first) {
      add(*later.first);
    }
  }
};

// The distinct values of one column, in first-seen order, each with its count, the sum of the
// absolute metric values of its records, and whether it reads as a number and as a date: a value
// is read once, however many cells hold it. An open-addressing table of views into the frames'
// cells (which outlive it): a cell costs one hash and, for a value met before, one comparison (of
// one word, for a text of at most eight bytes), and no allocation.
class ValueTally {
 public:
  struct Value {
    std::string_view text;
    uint64_t word = 0;  // the text as a word (base/words.h) when it has at most eight bytes
    uint64_t count = 0;
    double metric_sum = 0.0;
    bool numeric = false;
    bool date = false;
  };

  // The place of `text`, added with a count of 0 when it is new.
  uint32_t place(std::string_view text) {
    if (2 * (values_.size() + 1) > slots_.size()) grow();
    const bool is_short = text.size() <= 8;
    const uint64_t word = is_short ? base::load_short(text.data(), text.size()) : 0;
    for (size_t i = slot_of(text, word);; i = (i + 1) & (slots_.size() - 1)) {
      uint32_t& slot = slots_[i];
      if (slot == 0) {
        values_.push_back(Value{.text = text,
                                .word = word,
                                .numeric = inputs::parse_number_cell(text).has_value(),
                                .date = inputs::parse_date_cell(text).has_value()});
        slot = static_cast<uint32_t>(values_.size());
        return slot - 1;
      }
      const Value& value = values_[slot - 1];
      if (value.text.size() == text.size() && (is_short ? value.word == word : value.text == text))
        return slot - 1;
    }
  }
  Value& operator[](uint32_t place) { return values_[place]; }
  const std::vector<Value>& values() const { return values_; }

 private:
  // The product's top bits pick the slot, so that words differing in their low bytes spread.
  size_t slot_of(std::string_view text, uint64_t word) const {
    const uint64_t key =
        text.size() <= 8 ? word ^ uint64_t { text.size() } << 59 : std::hash<std::string_view>()(text);
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
  }
  void grow() {
    const size_t size = slots_.empty() ? 16 : 2 * slots_.size();
    shift_ = 64 - std::countr_zero(size);
    slots_.assign(size, 0);
    for (size_t v = 0; v < values_.size(); ++v) {
      size_t i = slot_of(values_[v].text, values_[v].word);
      while (slots_[i] != 0) i = (i + 1) & (size - 1);
      slots_[i] = static_cast<uint32_t>(v + 1);
    }
  }

  std::vector<Value> values_;
  std::vector<uint32_t> slots_;  // 1 + the value's place, 0 for a free slot; a power of two long
  int shift_ = 64;
};

// What detection gathers of one column over the rows it reads of both files.
struct ColumnTally {
  uint64_t n = 0;
  uint64_t numeric = 0;
  uint64_t dates = 0;
  double metric_total = 0.0;
  ValueTally values;
  OneValue<uint32_t> held[2];  // in the base file's rows, in the new file's

  // One cell of a record whose absolute metric value is `metric` (none when the file lacks the
  // metric column or the record's cell reads as no number), in the file `side` (0 base, 1 new).
  void add(std::string_view raw, const std::optional<double>& metric, size_t side) {
    const std::string_view cell = inputs::trim_cell(raw);
    // A missing-value marker ("NA", "NULL", ...) is no value, as an empty cell is: a column of
    // numbers with gaps written NA is no dimension.
    if (inputs::is_missing_cell(cell)) return;
    const uint32_t place = values.place(cell);
    held[side].add(place);
    ValueTally::Value& value = values[place];
    ++n;
    numeric += value.numeric;
    dates += value.date;
    ++value.count;
    if (metric) {
      value.metric_sum += *metric;
      metric_total += *metric;
    }
  }
};

// The five largest of a column's value counts and of its value metric sums, each largest first
// (a NaN sum last, as base/sort.h's descending order puts it): what the concentration tests read,
// found in one pass in place of sorting every value.
struct TopFive {
  std::vector<uint64_t> counts;
  std::vector<double> sums;

  explicit TopFive(const std::vector<ValueTally::Value>& values) {
    for (const ValueTally::Value& v : values) {
      insert(counts, v.count, [](uint64_t a, uint64_t b) { return a > b; });
      insert(sums, v.metric_sum, [](double a, double b) {
        return base::descending_float_rank(a) < base::descending_float_rank(b);
      });
    }
  }

 private:
  // Equal keys are alike for the sums read from them, so where among them a key goes is free.
  template <typename T, typename Before>
  static void insert(std::vector<T>& top, T key, Before before) {
    if (top.size() == 5 && !before(key, top.back())) return;
    auto place = std::upper_bound(top.begin(), top.end(), key, before);
    top.insert(place, key);
    if (top.size() > 5) top.pop_back();
  }
};

// Whether a column's cells look like a grouping dimension.
bool looks_categorical(const ColumnTally& s) {
  const double n = static_cast<double>(s.n);
  const size_t d = std::min(s.values.values().size(), kMaxDistinct);
  const double ratio = static_cast<double>(d) / n;
  const double numeric_share = static_cast<double>(s.numeric) / n;
  const double date_share = static_cast<double>(s.dates) / n;
  if (!(date_share < 0.8)) return false;
  if (!(numeric_share < 0.9 || (d >= 1 && d <= 20 && ratio <= 0.2))) return false;

  const TopFive top(s.values.values());
  uint64_t top5_count = 0;
  double top5_sum = 0.0;
  for (size_t i = 0; i < top.counts.size(); ++i) {
    top5_count += top.counts[i];
    top5_sum += top.sums[i];
  }
  const double top1_count_share = top.counts.empty() ? 0.0 : static_cast<double>(top.counts[0]) / n;
  const double top5_count_share = static_cast<double>(top5_count) / n;
  const bool has_metric_total = s.metric_total > 0;
  const bool top1_metric = has_metric_total && !top.sums.empty() && top.sums[0] / s.metric_total >= 0.12;
  const bool top5_metric = has_metric_total && top5_sum / s.metric_total >= 0.4;
  return top1_count_share >= 0.12 || top5_count_share >= 0.35 || top1_metric || top5_metric || d < 64 ||
         ratio < 0.35;
}

// What the columns hold over the whole file at `path`, read on every core (base/csv_chunks.h), the
// chunks' findings added in file order.
std::vector<OneValue<std::string>> whole_file_values(const std::string& path,
                                                     const std::vector<size_t>& columns) {
  // A bad TALLOWMERE_THREADS: this look reads on one thread, and the first analysis reports it.
  base::CsvChunks chunks(base::CsvReader(path), base::configured_threads_or_one());
  std::vector<std::vector<OneValue<std::string>>> found(chunks.slots());
  std::vector<OneValue<std::string>> held(columns.size());
  chunks.run(
      [&](size_t, size_t slot, base::CsvPieceReader& records) {
        std::vector<OneValue<std::string>>& mine = found[slot];
        mine.assign(columns.size(), OneValue<std::string>{});
        while (const base::CsvRecord* record = records.next()) {
          for (size_t i = 0; i < columns.size(); ++i) {
            std::string_view cell = inputs::trim_cell(record->get_or_empty(columns[i]));
            if (!inputs::is_missing_cell(cell)) mine[i].add(cell);
          }
        }
      },
      [&](size_t slot) {
        for (size_t i = 0; i < columns.size(); ++i) held[i].add(found[slot][i]);
      });
  return held;
}

// A column that passed the tests of a dimension, in header order, and where it stands in each file.
struct KeptColumn {
  std::string name;
  size_t base_column = 0;
  size_t new_column = 0;
  // It held one value (or none) in each file's rows read: a year of a yearly panel, a currency
  // of one country. Grouped by it, a comparison only sets one whole snapshot against the other.
  bool one_value_each = false;
};

// Drops the columns that hold one value in each whole file. A file read to its end within the
// detection's rows has shown it already; a longer one is read once more for these columns, so
// that a file sorted by region, whose first rows all say North, keeps its region. A file that
// cannot be read to its end keeps them: the comparisons report its error.
void drop_one_value_columns(std::vector<KeptColumn>& kept, const std::string& base_path,
                            const std::string& new_path, bool base_read_whole, bool new_read_whole) {
  std::vector<size_t> base_columns, new_columns;
  for (const KeptColumn& c : kept) {
    if (!c.one_value_each) continue;
    base_columns.push_back(c.base_column);
    new_columns.push_back(c.new_column);
  }
  if (base_columns.empty()) return;
  auto one_value = [](const std::string& path, bool read_whole, const std::vector<size_t>& columns) {
    std::vector<bool> one(columns.size(), true);
    if (read_whole) return one;
    try {
      const std::vector<OneValue<std::string>> held = whole_file_values(path, columns);
      for (size_t i = 0; i < columns.size(); ++i) one[i] = !held[i].several;
    } catch (const base::Error&) {
      one.assign(columns.size(), false);
    }
    return one;
  };
  const std::vector<bool> base_one = one_value(base_path, base_read_whole, base_columns);
  const std::vector<bool> new_one = new_path == base_path && new_columns == base_columns
                                        ? base_one
                                        : one_value(new_path, new_read_whole, new_columns);
  std::vector<KeptColumn> still;
  size_t i = 0;
  for (KeptColumn& c : kept) {
    if (c.one_value_each) {
      const bool one_each = base_one[i] && new_one[i];
      ++i;
      if (one_each) continue;
    }
    still.push_back(std::move(c));
  }
  kept = std::move(still);
}

// The first rows of both files, read side by side, each on a thread of its own (the inputs are
// regular files, or private copies of streams). Where both fail, the base file's failure is the
// one reported, as reading it first would report it. One file given as both sides is read once:
// its head is the same both times.
class DetectionHeads {
 public:
  DetectionHeads(const std::string& base_path, const std::string& new_path) {
    const std::string* paths[2] = {&base_path, &new_path};
    const size_t files = new_path == base_path ? 1 : 2;
    std::exception_ptr failures[2];
    base::for_each_chunk(files, 1, std::min<size_t>(files, base::configured_threads_or_one()),
                         [&](size_t i, size_t) {
                           const std::string& path = *paths[i];
                           try {
                             frames_[i] = base::naming_memory_while_reading(
                                 path, [&] { return inputs::read_csv_frame(path, kDetectionRows); });
                           } catch (...) {
                             failures[i] = std::current_exception();
                           }
                         });
    for (const std::exception_ptr& failure : failures) {
      if (failure) std::rethrow_exception(failure);
    }
  }
  const inputs::CsvFrame& base() const { return *frames_[0]; }
  const inputs::CsvFrame& new_() const { return frames_[1] ? *frames_[1] : *frames_[0]; }

 private:
  std::optional<inputs::CsvFrame> frames_[2];
};

// The rows detection reads of one file, and the absolute metric value of each (none where the
// file lacks the metric column or the row's cell reads as no number).
struct DetectionRows {
  const inputs::CsvFrame* frame = nullptr;
  std::vector<std::optional<double>> metric;

  DetectionRows(const inputs::CsvFrame& rows, const std::optional<std::string>& metric_name) : frame(&rows) {
    metric.resize(rows.row_count());
    if (!metric_name) return;
    const std::optional<size_t> column = inputs::find_header_ignore_case(rows.headers(), *metric_name);
    if (!column) return;
    for (size_t r = 0; r < rows.row_count(); ++r) {
      if (std::optional<double> m = inputs::parse_number_cell(inputs::trim_cell(rows.row(r)[*column])))
        metric[r] = std::fabs(*m);
    }
  }
};

// A column of the base header that detection looks at, where it stands in each file, and what
// its cells showed.
struct Candidate {
  const std::string* name = nullptr;  // in the base header
  size_t base_column = 0;
  size_t new_column = 0;
  bool kept = false;
  bool one_value_each = false;
};

// The columns of the base header that may be dimensions by their names, in header order: neither
// the metric nor an identifier, and in both files.
std::vector<Candidate> name_candidates(const options::InvestigateArgs& settings,
                                       const inputs::CsvFrame& base_frame,
                                       const inputs::CsvFrame& new_frame) {
  std::vector<Candidate> candidates;
  const inputs::HeaderIndex base_index(base_frame.headers());
  const inputs::HeaderIndex new_index(new_frame.headers());
  for (const std::string& name : base_frame.headers()) {
    if (settings.metric && base::equals_ignore_ascii_case(name, *settings.metric)) continue;
    if (inputs::is_id_like_column(name)) continue;
    // The first header equal up to ASCII case, in each file (so also in the base file itself).
    std::optional<size_t> base_column = base_index.find_ignore_case(name);
    std::optional<size_t> new_column = new_index.find_ignore_case(name);
    if (!base_column || !new_column) continue;
    candidates.push_back(Candidate{.name = &name, .base_column = *base_column, .new_column = *new_column});
  }
  return candidates;
}

// Tallies the candidates' cells, the base file's rows first, and settles each candidate. The
// candidates are taken in blocks of neighbouring columns, row by row: a block's cells lie side by
// side in a row, where one column's cells lie a whole row apart, and a wide file's rows are long.
// The blocks are shared among the threads; each writes only its own candidates.
void settle_candidates(std::vector<Candidate>& candidates, const DetectionRows& base_rows,
                       const DetectionRows& new_rows) {
  constexpr size_t kBlockColumns = 64;
  base::for_each_chunk(
      candidates.size(), kBlockColumns, base::configured_threads_or_one(), [&](size_t first, size_t end) {
        std::vector<ColumnTally> tallies(end - first);
        for (size_t side = 0; side < 2; ++side) {
          const DetectionRows& rows = side == 0 ? base_rows : new_rows;
          for (size_t r = 0; r < rows.frame->row_count(); ++r) {
            const inputs::CsvFrame::Row row = rows.frame->row(r);
            for (size_t i = first; i < end; ++i) {
              const Candidate& c = candidates[i];
              tallies[i - first].add(row[side == 0 ? c.base_column : c.new_column], rows.metric[r], side);
            }
          }
        }
        for (size_t i = first; i < end; ++i) {
          const ColumnTally& t = tallies[i - first];
          candidates[i].kept = t.n > 0 && looks_categorical(t);
          candidates[i].one_value_each = !t.held[0].several && !t.held[1].several;
        }
      });
}

// The top dimension, the drill dimensions and the detected ones, from the kept columns.
InvestigateDimensions detected_dimensions(const options::InvestigateArgs& settings,
                                          const std::vector<KeptColumn>& kept) {
  InvestigateDimensions out;
  out.top = kept.front().name;
  if (settings.drill_fields.empty()) {
    for (size_t i = 1; i < kept.size(); ++i) out.drill.push_back(kept[i].name);
  } else {
    out.drill = settings.drill_fields;
  }
  // The columns detection chose that the run groups by, unless the user names one as a drill field.
  for (const std::string& name : ordered_unique_dimensions(out.top, out.drill)) {
    const bool named =
        std::any_of(settings.drill_fields.begin(), settings.drill_fields.end(),
                    [&](const std::string& f) { return base::equals_ignore_ascii_case(f, name); });
    if (!named) out.detected.push_back(name);
  }
  return out;
}

InvestigateDimensions detect_csv_dimensions(const options::InvestigateArgs& settings,
                                            const std::string& base_path, const std::string& new_path) {
  const DetectionHeads heads(base_path, new_path);
  const inputs::CsvFrame& base_frame = heads.base();
  const inputs::CsvFrame& new_frame = heads.new_();

  std::vector<Candidate> candidates = name_candidates(settings, base_frame, new_frame);
  settle_candidates(candidates, DetectionRows(base_frame, settings.metric),
                    DetectionRows(new_frame, settings.metric));
  std::vector<KeptColumn> kept;
  for (const Candidate& c : candidates) {
    if (!c.kept) continue;
    kept.push_back(KeptColumn{.name = *c.name,
                              .base_column = c.base_column,
                              .new_column = c.new_column,
                              .one_value_each = c.one_value_each});
  }
  drop_one_value_columns(kept, base_path, new_path, base_frame.row_count() < kDetectionRows,
                         new_frame.row_count() < kDetectionRows);
  if (kept.empty()) {
    throw base::Error("could not auto-detect categorical dimensions from CSVs; pass --dimensions explicitly");
  }
  return detected_dimensions(settings, kept);
}

std::vector<std::string> rest_of(const std::vector<std::string>& names) {
  if (names.empty()) return {};
  return std::vector<std::string>(names.begin() + 1, names.end());
}

}  // namespace

bool check_input_kinds(const std::string& base, const std::string& new_) {
  const bool base_json = is_json_path(base);
  const bool new_json = is_json_path(new_);
  if (base_json != new_json)
    throw base::Error("--base/--new must both be JSON artifacts or both be CSV datasets");
  return !base_json;
}

InvestigateDimensions resolve_investigate_dimensions(const options::InvestigateArgs& settings,
                                                     const std::string& base, const std::string& new_,
                                                     bool is_csv,
                                                     const analysis::ReportContents* base_artifact,
                                                     const analysis::ReportContents* new_artifact) {
  const std::vector<std::string>& dims = settings.dimensions;
  const std::vector<std::string>& drill_fields = settings.drill_fields;
  if (is_csv) {
    if (!dims.empty()) return {dims.front(), drill_fields.empty() ? rest_of(dims) : drill_fields, {}};
    return detect_csv_dimensions(settings, base, new_);
  }

  std::optional<std::string> base_group = base_artifact ? base_artifact->grouping() : std::nullopt;
  std::optional<std::string> new_group = new_artifact ? new_artifact->grouping() : std::nullopt;
  std::optional<std::string> grouping;
  if (base_group && new_group) {
    if (*base_group != *new_group) {
      throw base::Error(base::fmt("base/new artifacts use different group_by dimensions ('{}' vs '{}')",
                                  *base_group, *new_group));
    }
    grouping = base_group;
  } else if (base_group) {
    grouping = base_group;
  } else if (new_group) {
    grouping = new_group;
  }

  std::string top;
  if (grouping) {
    if (!dims.empty() && !base::equals_ignore_ascii_case(dims.front(), *grouping)) {
      throw base::Error(
          base::fmt("for JSON artifacts, --dimensions must match artifact grouping '{}' (got '{}')",
                    *grouping, dims.front()));
    }
    top = *grouping;
  } else if (!dims.empty()) {
    top = dims.front();
  } else {
    throw base::Error("could not infer grouping dimension from artifact JSON; pass --dimensions explicitly");
  }
  return {top, drill_fields.empty() ? rest_of(dims) : drill_fields, {}};
}

std::vector<std::string> ordered_unique_dimensions(const std::string& first,
                                                   const std::vector<std::string>& rest) {
  // The names taken, ASCII case folded: a lookup each, however many columns were detected.
  std::unordered_set<std::string> taken{base::ascii_lower(first)};
  std::vector<std::string> out{first};
  for (const std::string& name : rest) {
    if (taken.insert(base::ascii_lower(name)).second) out.push_back(name);
  }
  return out;
}

}  // namespace tallowmere::investigate
