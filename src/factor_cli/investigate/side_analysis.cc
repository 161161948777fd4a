#include "factor_cli/investigate/side_analysis.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>

#include "base/csv.h"
#include "base/error.h"
#include "base/files.h"
#include "base/utf8.h"
#include "factor_cli/analysis/dimension.h"
#include "factor_cli/analysis/filters.h"

namespace tallowmere::investigate {

namespace {

using nlohmann::json;

// An unnamed file in the system temporary directory, written once and then read by path through
// /proc/self/fd. It disappears with its descriptor.
class ScratchFile {
 public:
  // Throws base::Error when the system cannot make one.
  ScratchFile() {
    std::error_code ec;
    const std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
    if (ec) throw base::Error(ec.message());
    fd_ = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ < 0) throw base::Error(base::system_error_text(errno));
    buffer_.reserve(kBufferSize);
  }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  ~ScratchFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  std::string& buffer() { return buffer_; }
  // Writes the buffer out once it is large enough (`force`: always).
  void drain(bool force = false) {
    if (!force && buffer_.size() < kBufferSize) return;
    std::string_view rest = buffer_;
    while (!rest.empty()) {
      ssize_t n = ::write(fd_, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw base::Error(base::system_error_text(n < 0 ? errno : EIO));
      rest.remove_prefix(static_cast<size_t>(n));
    }
    buffer_.clear();
  }
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  static constexpr size_t kBufferSize = size_t{1} << 20;
  int fd_ = -1;
  std::string buffer_;
};

// One narrowed copy of an input: the rows of one scope, the kept columns only.
struct Copy {
  std::unique_ptr<ScratchFile> file;
  std::vector<std::string> header;
};

// The narrowed copies of one input file, by scope; the global copy is made first.
struct Source {
  bool unusable = false;  // no copy can be made: every analysis reads the original
  std::map<std::vector<std::pair<std::string, std::string>>, Copy> copies;
};

using ScopeKey = std::vector<std::pair<std::string, std::string>>;

ScopeKey key_of(const Scope& scope, size_t length) {
  ScopeKey key;
  for (size_t i = 0; i < length; ++i) key.emplace_back(scope[i].dimension, scope[i].value);
  return key;
}

class Narrower {
 public:
  explicit Narrower(const std::vector<std::string>& columns) {
    for (const std::string& name : columns) {
      std::string_view trimmed = base::trim(name);
      wanted_.push_back(base::ascii_lower(trimmed));
      // A scope pair becomes the filter "dimension=value", whose column is the text before the
      // first "=".
      if (size_t eq = trimmed.find('='); eq != std::string_view::npos) {
        wanted_.push_back(base::ascii_lower(base::trim(trimmed.substr(0, eq))));
      }
    }
  }

  json analyze(const std::string& path, const std::string& dimension, const std::string& metric,
               const Scope& scope, uint64_t top) {
    const size_t n = static_cast<size_t>(top);
    const bool global = scope.empty();
    const auto memo_key = std::make_tuple(path, dimension, metric, n);
    if (global) {
      if (auto it = global_memo_.find(memo_key); it != global_memo_.end()) return it->second;
    }
    json report;
    bool done = false;
    if (std::optional<std::string> copy = narrowed_path(path, scope)) {
      try {
        report = analysis::analyze_dimension_csv(*copy, dimension, metric, scope, n);
        // The report names the file it analysed: the user's, not the copy.
        if (report.is_object() && report.contains("input")) report["input"] = base::decode_utf8_lossy(path);
        done = true;
      } catch (const base::Error&) {
        // The original file gives the message the user should see.
      }
    }
    if (!done) report = analysis::analyze_dimension_csv(path, dimension, metric, scope, n);
    if (global) global_memo_.emplace(memo_key, report);
    return report;
  }

 private:
  bool wanted(std::string_view header_field) const {
    const std::string lower = base::ascii_lower(header_field);
    for (const std::string& w : wanted_) {
      if (w == lower) return true;
    }
    return false;
  }

  // The path of the narrowest copy of `path` that holds every row of `scope`, or none.
  std::optional<std::string> narrowed_path(const std::string& path, const Scope& scope) {
    Source& source = sources_[path];
    if (source.unusable) return std::nullopt;
    if (source.copies.empty()) {
      try {
        source.copies.emplace(ScopeKey{}, project(path));
      } catch (const base::Error&) {
        source.unusable = true;
        return std::nullopt;
      }
    }
    const Copy* copy = &source.copies.at(ScopeKey{});
    for (size_t length = 1; length <= scope.size(); ++length) {
      ScopeKey key = key_of(scope, length);
      auto it = source.copies.find(key);
      if (it == source.copies.end()) {
        std::optional<Copy> narrower;
        try {
          narrower = select_rows(*copy, scope[length - 1]);
        } catch (const base::Error&) {
          // The pair's column is not in the copy: the analysis will say so on the original.
          break;
        }
        it = source.copies.emplace(std::move(key), std::move(*narrower)).first;
      }
      copy = &it->second;
    }
    return copy->file->path();
  }

  // The whole file, the wanted columns only. Throws when the file cannot be read to its end or
  // when no column is wanted.
  Copy project(const std::string& path) const {
    base::CsvReader reader{std::filesystem::path(path)};
    Copy copy;
    std::vector<size_t> kept;
    const base::CsvRecord& header = reader.header();
    for (size_t i = 0; i < header.size(); ++i) {
      if (wanted(header[i])) {
        kept.push_back(i);
        copy.header.emplace_back(header[i]);
      }
    }
    if (kept.empty()) throw base::Error("no column to keep");
    copy.file = std::make_unique<ScratchFile>();
    base::append_csv_record(copy.file->buffer(), std::span<const std::string>(copy.header));
    std::vector<std::string_view> fields(kept.size());
    while (const base::CsvRecord* record = reader.next()) {
      for (size_t k = 0; k < kept.size(); ++k) fields[k] = (*record)[kept[k]];
      base::append_csv_record(copy.file->buffer(), std::span<const std::string_view>(fields));
      copy.file->drain();
    }
    copy.file->drain(true);
    return copy;
  }

  // The rows of `parent` whose cell in the pair's column contains the pair's value: every row
  // that the filter "dimension=value" keeps (the filter compares the trimmed cell), and maybe a
  // few more, in their order. Throws when the column is not in the copy.
  static Copy select_rows(const Copy& parent, const ScopePair& pair) {
    const std::vector<analysis::WhereFilter> filters =
        analysis::parse_where_filters(format_scope_pairs(Scope{pair}), parent.header);
    Copy copy;
    copy.header = parent.header;
    copy.file = std::make_unique<ScratchFile>();
    base::append_csv_record(copy.file->buffer(), std::span<const std::string>(copy.header));
    base::CsvReader reader{std::filesystem::path(parent.file->path())};
    while (const base::CsvRecord* record = reader.next()) {
      bool keep = true;
      for (const analysis::WhereFilter& f : filters) {
        if ((*record)[f.column_index].find(f.value) == std::string_view::npos) keep = false;
      }
      if (!keep) continue;
      base::append_csv_record(copy.file->buffer(), record->fields());
      copy.file->drain();
    }
    copy.file->drain(true);
    return copy;
  }

  std::vector<std::string> wanted_;  // ASCII lower case
  std::map<std::string, Source> sources_;
  std::map<std::tuple<std::string, std::string, std::string, size_t>, json> global_memo_;
};

}  // namespace

SideAnalyzer csv_side_analyzer(std::vector<std::string> columns) {
  auto narrower = std::make_shared<Narrower>(columns);
  return [narrower](const std::string& path, const std::string& dimension, const std::string& metric,
                    const Scope& scope, uint64_t top) -> json {
    return narrower->analyze(path, dimension, metric, scope, top);
  };
}

}  // namespace tallowmere::investigate
