#include "factor_cli/investigate/side_analysis.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

#include "base/error.h"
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

// One input file: its table, or none when it could not be loaded, the records each analysed scope
// kept and the labels of each grouping column analysed so far. The table and a scope's records,
// once ready, never change.
struct Source {
  bool tried = false;
  std::optional<analysis::LoadedTable> table;
  std::map<ScopeKey, ScopeRows> scope_rows;
  std::map<std::size_t, ColumnLabelsOnce> labels;
};

// What an analysis within a scope reads: the records of the nearest enclosing scope that are
// ready (null: all of them), and whether it keeps the records of its own scope.
struct ScopeRead {
  const analysis::TableRows* rows = nullptr;
  bool keeps = false;
};

class TableAnalyzer {
 public:
  TableAnalyzer(std::vector<std::string> dimensions, std::vector<std::string> metrics,
                std::vector<std::string> paths)
      : dimensions_(std::move(dimensions)), metrics_(std::move(metrics)), paths_(std::move(paths)) {}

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
    std::optional<StepSide> from_table = analyze_table(path, dimension, metric, scope);
    StepSide side = from_table ? std::move(*from_table) : analyze_file(path, dimension, metric, scope);
    if (global) {
      std::lock_guard lock(mutex_);
      global_memo_.emplace(memo_key, side);
    }
    return side;
  }

 private:
  // The side from the loaded table, or none when the file must be read instead.
  std::optional<StepSide> analyze_table(const std::string& path, const std::string& dimension,
                                        const std::string& metric, const Scope& scope) {
    Source& source = loaded(path);
    if (!source.table) return std::nullopt;
    const ScopeRead read = start_scope(source, scope);
    analysis::TableRows kept;
    const analysis::TableScan scan{
        .table = &*source.table, .rows = read.rows, .kept = read.keeps ? &kept : nullptr};
    std::optional<StepSide> side;
    try {
      side = investigate::analyze_dimension_table(scan, labels_of(source), path, dimension, metric, scope);
    } catch (const analysis::ColumnNotKept&) {
    } catch (...) {
      if (read.keeps) finish_scope(source, scope, nullptr);
      throw;
    }
    if (read.keeps) finish_scope(source, scope, side ? &kept : nullptr);
    return side;
  }

  // Waits while another analysis keeps the records of this very scope (reading them afterwards
  // costs less than reading the enclosing scope's beside it); the first analysis of a scope keeps
  // its records.
  ScopeRead start_scope(Source& source, const Scope& scope) {
    std::unique_lock lock(mutex_);
    ScopeRead read;
    if (!scope.empty()) {
      const ScopeKey key = key_of(scope, scope.size());
      scope_kept_.wait(lock, [&] {
        auto it = source.scope_rows.find(key);
        return it == source.scope_rows.end() || it->second.ready;
      });
      read.keeps = source.scope_rows.try_emplace(key).second;
    }
    for (size_t length = scope.size(); length >= 1 && read.rows == nullptr; --length) {
      auto it = source.scope_rows.find(key_of(scope, length));
      if (it != source.scope_rows.end() && it->second.ready) read.rows = &it->second.rows;
    }
    return read;
  }

  // Makes the records the first analysis of a scope kept ready for the others, or, `kept` null,
  // leaves the keeping to the next analysis of the scope.
  void finish_scope(Source& source, const Scope& scope, analysis::TableRows* kept) {
    {
      std::lock_guard lock(mutex_);
      auto it = source.scope_rows.find(key_of(scope, scope.size()));
      if (kept == nullptr) {
        source.scope_rows.erase(it);
      } else {
        it->second.rows = std::move(*kept);
        it->second.ready = true;
      }
    }
    scope_kept_.notify_all();
  }

  // The labels of the source's grouping columns, each made once, by the first analysis that
  // needs them.
  ColumnLabels labels_of(Source& source) {
    return [this, &source](std::size_t column) {
      ColumnLabelsOnce* once = nullptr;
      {
        std::lock_guard lock(mutex_);
        once = &source.labels[column];
      }
      std::call_once(once->made, [&] {
        once->labels = std::make_shared<const analysis::CodeLabels>(*source.table->text_column(column));
      });
      return once->labels;
    };
  }

  // The analysis of the file itself. One at a time: each already runs on every core, and a file
  // that is read instead of loaded is one too large for a table (or one that fails).
  StepSide analyze_file(const std::string& path, const std::string& dimension, const std::string& metric,
                        const Scope& scope) {
    std::lock_guard lock(file_mutex_);
    return investigate::analyze_dimension_csv(path, dimension, metric, scope);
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
    std::vector<std::thread> threads;
    for (size_t i = 1; i < pending.size(); ++i) {
      try {
        threads.emplace_back(load, pending[i].first, pending[i].second);
      } catch (const std::system_error&) {
        load(pending[i].first, pending[i].second);
      }
    }
    load(pending[0].first, pending[0].second);
    for (std::thread& t : threads) t.join();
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
  std::mutex mutex_;  // guards the maps below and the sources' maps
  std::condition_variable scope_kept_;
  std::map<std::string, Source> sources_;
  std::map<std::tuple<std::string, std::string, std::string>, StepSide> global_memo_;
  std::mutex file_mutex_;
};

}  // namespace

SideAnalyzer csv_side_analyzer(std::vector<std::string> dimensions, std::vector<std::string> metrics,
                               std::vector<std::string> paths) {
  auto analyzer =
      std::make_shared<TableAnalyzer>(std::move(dimensions), std::move(metrics), std::move(paths));
  return [analyzer](const std::string& path, const std::string& dimension, const std::string& metric,
                    const Scope& scope) { return analyzer->analyze(path, dimension, metric, scope); };
}

}  // namespace tallowmere::investigate
