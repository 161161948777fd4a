#include "factor_cli/investigate/side_analysis.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

#include "base/error.h"
#include "base/threads.h"
#include "base/utf8.h"
#include "factor_cli/analysis/detect.h"
#include "factor_cli/analysis/filters.h"
#include "factor_cli/analysis/loaded_table.h"
#include "factor_cli/inputs/columns.h"
#include "factor_cli/investigate/step_analysis.h"

namespace tallowmere::investigate {

namespace {

using ScopeKey = std::vector<std::pair<std::string, std::string>>;

ScopeKey key_of(const Scope& scope, size_t length) {
  ScopeKey key;
  for (size_t i = 0; i < length; ++i) key.emplace_back(scope[i].dimension, scope[i].value);
  return key;
}

// The memory one loaded file may take: a quarter of the machine's, so that the two sides of a
// run together stay within half of it.
uint64_t table_memory_budget() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return uint64_t{1} << 30;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size) / 4;
}

// The labels of one grouping column, made by the first analysis that needs them.
struct ColumnLabelsOnce {
  std::once_flag made;
  std::shared_ptr<const analysis::CodeLabels> labels;
};

// The records of one scope kept by its first analysis; not ready while that analysis runs.
struct ScopeRows {
  bool ready = false;
  analysis::TableRows rows;
};
using ScopeEntry = std::map<ScopeKey, ScopeRows>::iterator;

// One input file: its table, or none when it could not be loaded, the records each analysed scope
// kept and the labels of each grouping column analysed so far. The table and a scope's records,
// once ready, never change.
struct Source {
  bool tried = false;
  std::optional<analysis::LoadedTable> table;
  std::map<ScopeKey, ScopeRows> scope_rows;
  std::map<std::pair<std::size_t, bool>, ColumnLabelsOnce> labels;  // by column and missing_is_blank
};

// What an analysis within a scope reads: the records of the nearest enclosing scope that are
// ready (null: all of them), and the entry of its own scope when it keeps that scope's records.
struct ScopeRead {
  const analysis::TableRows* rows = nullptr;
  std::optional<ScopeEntry> keeps;
};

// The label of another dimension that each label of a dimension goes with in one file's records.
constexpr uint32_t kNotSeen = UINT32_MAX;
constexpr uint32_t kSeveral = UINT32_MAX - 1;

// What one file's records say of how the dimensions nest.
struct FileNesting {
  // By dimension, the labels of its values as the steps label them; null where the table lacks it.
  std::vector<std::shared_ptr<const analysis::CodeLabels>> labels;
  // partner[a][b][label of a]: the one label of b that the records give it, or kSeveral.
  std::vector<std::vector<std::vector<uint32_t>>> partner;
};

// The partners of the labels of two columns over every record of a table: one pass.
void pair_partners(const analysis::TextColumn& a_cells, const analysis::CodeLabels& a_labels,
                   const analysis::TextColumn& b_cells, const analysis::CodeLabels& b_labels, size_t rows,
                   std::vector<uint32_t>& b_of_a, std::vector<uint32_t>& a_of_b) {
  b_of_a.assign(a_labels.size(), kNotSeen);
  a_of_b.assign(b_labels.size(), kNotSeen);
  auto meet = [](uint32_t& partner, uint32_t label) {
    if (partner == kNotSeen) {
      partner = label;
    } else if (partner != label) {
      partner = kSeveral;
    }
  };
  for (size_t r = 0; r < rows; ++r) {
    const uint32_t a = a_labels.label_of(a_cells.code(r));
    const uint32_t b = b_labels.label_of(b_cells.code(r));
    meet(b_of_a[a], b);
    meet(a_of_b[b], a);
  }
}

// Whether dimension `a` holds two named values or more over the records of both files. One that
// holds fewer (a currency that is USD in every record) goes with one value of every other
// dimension, which says nothing of how the dimensions nest: it determines nothing and nothing
// determines it, or the coarse-to-fine order would take it for the coarsest of all. A scope is
// never split by it all the same: its comparisons hold one segment (splits_its_scope).
bool holds_two_named_values(const FileNesting& x, const FileNesting& y, size_t a) {
  std::optional<std::string_view> first;
  for (const FileNesting* f : {&x, &y}) {
    if (!f->labels[a]) continue;
    const analysis::CodeLabels& labels = *f->labels[a];
    for (uint32_t i = 0; i < labels.size(); ++i) {
      const std::string_view label = labels.label(i);
      if (!is_named_segment(label)) continue;
      if (!first) {
        first = label;
      } else if (*first != label) {
        return true;
      }
    }
  }
  return false;
}

// Whether dimension `a` determines `b` over the records of two files: each named label of `a`
// goes with one label of `b` in each file, the same one in both. A file's labels come in
// ascending byte order, so the labels of both files are walked side by side.
bool determines_in_both(const FileNesting& x, const FileNesting& y, size_t a, size_t b) {
  for (const FileNesting* f : {&x, &y}) {
    if (!f->labels[a] || !f->labels[b]) return false;
    const std::vector<uint32_t>& partner = f->partner[a][b];
    for (uint32_t label = 0; label < partner.size(); ++label) {
      if (partner[label] == kSeveral && is_named_segment(f->labels[a]->label(label))) return false;
    }
  }
  const analysis::CodeLabels& xa = *x.labels[a];
  const analysis::CodeLabels& ya = *y.labels[a];
  for (uint32_t i = 0, j = 0; i < xa.size() && j < ya.size();) {
    if (xa.label(i) < ya.label(j)) {
      ++i;
    } else if (ya.label(j) < xa.label(i)) {
      ++j;
    } else {
      const uint32_t xb = x.partner[a][b][i];
      const uint32_t yb = y.partner[a][b][j];
      // A label of a file is met in its records, so its partner is seen.
      if (xb != kSeveral && yb != kSeveral && x.labels[b]->label(xb) != y.labels[b]->label(yb)) return false;
      ++i;
      ++j;
    }
  }
  return true;
}

class TableAnalyzer {
 public:
  TableAnalyzer(std::vector<std::string> dimensions, std::vector<std::string> metrics,
                std::vector<std::string> paths, std::vector<std::string> detected)
      : dimensions_(std::move(dimensions)),
        metrics_(std::move(metrics)),
        paths_(std::move(paths)),
        detected_(std::move(detected)) {}

  // Safe to call from several threads at once: the maps are guarded by `mutex_`, and the analyses
  // run outside it over the table and the kept records, which no one changes.
  StepSide analyze(const std::string& path, const std::string& dimension, const std::string& metric,
                   const Scope& scope) {
    const bool global = scope.empty();
    const auto memo_key = std::make_tuple(path, dimension, metric);
    if (global) {
      std::lock_guard lock(mutex_);
      if (auto it = global_memo_.find(memo_key); it != global_memo_.end()) return it->second;
    }
    const bool detected = is_detected(dimension);
    std::optional<StepSide> from_table = analyze_table(path, dimension, metric, scope, detected);
    StepSide side =
        from_table ? std::move(*from_table) : analyze_file(path, dimension, metric, scope, detected);
    if (global) {
      std::lock_guard lock(mutex_);
      global_memo_.emplace(memo_key, side);
    }
    return side;
  }

  // How the dimensions nest over the records of both files, or none when either file could not
  // be held as a table. On the calling thread, after the tables are loaded (or on first use).
  std::optional<DimensionHierarchy> hierarchy(const std::string& base, const std::string& new_,
                                              const std::vector<std::string>& dimensions) {
    const std::optional<FileNesting> x = nesting(base, dimensions);
    if (!x) return std::nullopt;
    const std::optional<FileNesting> y = new_ == base ? x : nesting(new_, dimensions);
    if (!y) return std::nullopt;
    const size_t k = dimensions.size();
    std::vector<bool> varies(k);
    for (size_t a = 0; a < k; ++a) varies[a] = holds_two_named_values(*x, *y, a);
    std::vector<std::vector<bool>> determines(k, std::vector<bool>(k, false));
    for (size_t a = 0; a < k; ++a) {
      for (size_t b = 0; b < k; ++b)
        determines[a][b] = a != b && varies[a] && varies[b] && determines_in_both(*x, *y, a, b);
    }
    return DimensionHierarchy(dimensions, std::move(determines));
  }

 private:
  // What the records of one file say of how the dimensions nest: one pass over the table per pair
  // of dimensions. None when the file could not be held as a table.
  std::optional<FileNesting> nesting(const std::string& path, const std::vector<std::string>& dimensions) {
    Source& source = loaded(path);
    if (!source.table) return std::nullopt;
    const analysis::LoadedTable& table = *source.table;
    const size_t k = dimensions.size();
    FileNesting n;
    n.labels.resize(k);
    n.partner.assign(k, std::vector<std::vector<uint32_t>>(k));
    std::vector<const analysis::TextColumn*> cells(k, nullptr);
    const ColumnLabels labels = labels_of(source);
    for (size_t i = 0; i < k; ++i) {
      try {
        const size_t column = analysis::group_column_index(
            inputs::resolve_column(table.header(), dimensions[i], "dimension"), table.header());
        cells[i] = table.text_column(column);
        if (cells[i]) n.labels[i] = labels(column, is_detected(dimensions[i]));
      } catch (const base::Error&) {
        // A column the file lacks: the comparisons report it.
      }
    }
    for (size_t a = 0; a < k; ++a) {
      for (size_t b = a + 1; b < k; ++b) {
        if (!cells[a] || !cells[b]) continue;
        pair_partners(*cells[a], *n.labels[a], *cells[b], *n.labels[b], table.rows(), n.partner[a][b],
                      n.partner[b][a]);
      }
    }
    return n;
  }

  // Whether the run detected the dimension (the names are the base header's own, and a step may
  // spell one in another ASCII case, as the analysis resolves it).
  bool is_detected(const std::string& dimension) const {
    return std::any_of(detected_.begin(), detected_.end(), [&](const std::string& name) {
      return base::equals_ignore_ascii_case(name, dimension);
    });
  }

  // The side from the loaded table, or none when the file must be read instead.
  std::optional<StepSide> analyze_table(const std::string& path, const std::string& dimension,
                                        const std::string& metric, const Scope& scope, bool detected) {
    Source& source = loaded(path);
    if (!source.table) return std::nullopt;
    const ScopeRead read = start_scope(source, scope);
    // Whatever ends the analysis, its scope is finished: the analyses waiting for it must wake.
    KeptScope keeping(*this, source, read.keeps);
    analysis::TableRows kept;
    const analysis::TableScan scan{
        .table = &*source.table, .rows = read.rows, .kept = read.keeps ? &kept : nullptr};
    std::optional<StepSide> side;
    try {
      side = investigate::analyze_dimension_table(scan, labels_of(source), path, dimension, metric, scope,
                                                  detected);
    } catch (const analysis::ColumnNotKept&) {
    }
    if (side) keeping.finish(kept);
    return side;
  }

  // The scope an analysis keeps the records of, until it finishes it: with the records it kept,
  // or, when it goes without (a failure, a column the table lacks), leaving the keeping to the
  // next analysis of the scope. Either way every analysis waiting for the scope wakes; nothing
  // here allocates, so no failure can leave them waiting.
  class KeptScope {
   public:
    KeptScope(TableAnalyzer& analyzer, Source& source, std::optional<ScopeEntry> entry)
        : analyzer_(analyzer), source_(source), entry_(entry) {}
    KeptScope(const KeptScope&) = delete;
    KeptScope& operator=(const KeptScope&) = delete;
    ~KeptScope() {
      if (entry_) analyzer_.finish_scope(source_, *entry_, nullptr);
    }
    void finish(analysis::TableRows& kept) {
      if (entry_) analyzer_.finish_scope(source_, *entry_, &kept);
      entry_.reset();
    }

   private:
    TableAnalyzer& analyzer_;
    Source& source_;
    std::optional<ScopeEntry> entry_;
  };

  // Waits while another analysis keeps the records of this very scope (reading them afterwards
  // costs less than reading the enclosing scope's beside it); the first analysis of a scope keeps
  // its records. Every key is made before the scope's entry is: once the entry exists, nothing
  // may fail before the caller holds it (KeptScope), or the analyses waiting for it would wait
  // for ever.
  ScopeRead start_scope(Source& source, const Scope& scope) {
    std::vector<ScopeKey> keys;  // keys[l - 1]: the scope of the first l filters
    keys.reserve(scope.size());
    for (size_t length = 1; length <= scope.size(); ++length) keys.push_back(key_of(scope, length));
    std::unique_lock lock(mutex_);
    ScopeRead read;
    if (!keys.empty()) {
      scope_kept_.wait(lock, [&] {
        auto it = source.scope_rows.find(keys.back());
        return it == source.scope_rows.end() || it->second.ready;
      });
    }
    for (size_t length = keys.size(); length >= 1 && read.rows == nullptr; --length) {
      auto it = source.scope_rows.find(keys[length - 1]);
      if (it != source.scope_rows.end() && it->second.ready) read.rows = &it->second.rows;
    }
    // The scope's own records, when ready, were found above; otherwise this analysis keeps them.
    // The last step that may fail: an entry that cannot be made is not made.
    if (!keys.empty()) {
      auto [entry, made] = source.scope_rows.try_emplace(std::move(keys.back()));
      if (made) read.keeps = entry;
    }
    return read;
  }

  // Makes the records the first analysis of a scope kept ready for the others, or, `kept` null,
  // leaves the keeping to the next analysis of the scope. Allocates nothing.
  void finish_scope(Source& source, ScopeEntry entry, analysis::TableRows* kept) {
    {
      std::lock_guard lock(mutex_);
      if (kept == nullptr) {
        source.scope_rows.erase(entry);
      } else {
        entry->second.rows = std::move(*kept);
        entry->second.ready = true;
      }
    }
    scope_kept_.notify_all();
  }

  // The labels of the source's grouping columns, each made once, by the first analysis that
  // needs them.
  ColumnLabels labels_of(Source& source) {
    return [this, &source](std::size_t column, bool missing_is_blank) {
      ColumnLabelsOnce* once = nullptr;
      {
        std::lock_guard lock(mutex_);
        once = &source.labels[{column, missing_is_blank}];
      }
      std::call_once(once->made, [&] {
        once->labels = std::make_shared<const analysis::CodeLabels>(*source.table->text_column(column),
                                                                    missing_is_blank);
      });
      return once->labels;
    };
  }

  // The analysis of the file itself. One at a time: each already runs on every core, and a file
  // that is read instead of loaded is one too large for a table (or one that fails).
  StepSide analyze_file(const std::string& path, const std::string& dimension, const std::string& metric,
                        const Scope& scope, bool detected) {
    std::lock_guard lock(file_mutex_);
    return investigate::analyze_dimension_csv(path, dimension, metric, scope, detected);
  }

  // The source of `path`, loading it (with the other named files) on first use. The first caller
  // loads; the others wait for the tables, which every analysis needs first.
  Source& loaded(const std::string& path) {
    std::lock_guard lock(mutex_);
    Source& source = sources_[path];
    if (source.tried) return source;
    std::vector<std::pair<std::string, Source*>> pending{{path, &source}};
    if (std::find(paths_.begin(), paths_.end(), path) != paths_.end()) {
      for (const std::string& other : paths_) {
        Source& s = sources_[other];
        if (!s.tried && other != path) pending.emplace_back(other, &s);
      }
    }
    for (auto& [p, s] : pending) s->tried = true;
    const uint64_t budget = table_memory_budget();
    auto load = [this, budget](const std::string& p, Source* s) {
      try {
        s->table = analysis::LoadedTable::load(
            p, [this](const std::vector<std::string>& header) { return kept_columns(header); }, budget);
      } catch (...) {
        // Unreadable, malformed or too large: every analysis of this file reads it instead, and
        // gives the file's own error.
        s->table.reset();
      }
    };
    // The files side by side, each on a thread of its own (the calling thread among them).
    base::for_each_chunk(pending.size(), 1, pending.size(),
                         [&](size_t i, size_t) { load(pending[i].first, pending[i].second); });
    return source;
  }

  // The columns the steps will read, found as the analysis finds them: the grouping column of
  // each dimension, the column of a "dimension=value" filter, and each metric column.
  analysis::KeptColumns kept_columns(const std::vector<std::string>& header) const {
    analysis::KeptColumns kept;
    for (const std::string& dimension : dimensions_) {
      try {
        kept.text.push_back(
            analysis::group_column_index(inputs::resolve_column(header, dimension, "dimension"), header));
      } catch (const base::Error&) {
      }
      try {
        for (const analysis::WhereFilter& f :
             analysis::parse_where_filters({analysis::where_clause_text(dimension, "x")}, header)) {
          kept.text.push_back(f.column_index);
        }
      } catch (const base::Error&) {
      }
    }
    for (const std::string& metric : metrics_) {
      try {
        kept.number.push_back(analysis::metric_column_index(metric, header));
      } catch (const base::Error&) {
      }
    }
    return kept;
  }

  std::vector<std::string> dimensions_;
  std::vector<std::string> metrics_;
  std::vector<std::string> paths_;
  std::vector<std::string> detected_;
  std::mutex mutex_;  // guards the maps below and the sources' maps
  std::condition_variable scope_kept_;
  std::map<std::string, Source> sources_;
  std::map<std::tuple<std::string, std::string, std::string>, StepSide> global_memo_;
  std::mutex file_mutex_;
};

}  // namespace

CsvSides::CsvSides(std::vector<std::string> dimensions, std::vector<std::string> metrics,
                   std::vector<std::string> paths, std::vector<std::string> detected) {
  auto analyzer = std::make_shared<TableAnalyzer>(std::move(dimensions), std::move(metrics), std::move(paths),
                                                  std::move(detected));
  analyze_ = [analyzer](const std::string& path, const std::string& dimension, const std::string& metric,
                        const Scope& scope) { return analyzer->analyze(path, dimension, metric, scope); };
  hierarchy_ = [analyzer](const std::string& base, const std::string& new_,
                          const std::vector<std::string>& dimensions) {
    return analyzer->hierarchy(base, new_, dimensions).value_or(DimensionHierarchy{});
  };
}

SideAnalyzer csv_side_analyzer(std::vector<std::string> dimensions, std::vector<std::string> metrics,
                               std::vector<std::string> paths, std::vector<std::string> detected) {
  return CsvSides(std::move(dimensions), std::move(metrics), std::move(paths), std::move(detected))
      .analyzer();
}

}  // namespace tallowmere::investigate
