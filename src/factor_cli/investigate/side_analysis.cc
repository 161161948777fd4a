#include "factor_cli/investigate/side_analysis.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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

 private:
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

SideAnalyzer csv_side_analyzer(std::vector<std::string> dimensions, std::vector<std::string> metrics,
                               std::vector<std::string> paths, std::vector<std::string> detected) {
  auto analyzer = std::make_shared<TableAnalyzer>(std::move(dimensions), std::move(metrics), std::move(paths),
                                                  std::move(detected));
  return [analyzer](const std::string& path, const std::string& dimension, const std::string& metric,
                    const Scope& scope) { return analyzer->analyze(path, dimension, metric, scope); };
}

}  // namespace tallowmere::investigate
