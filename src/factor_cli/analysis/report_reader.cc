#include "factor_cli/analysis/report_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <unordered_set>

#include "base/check.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/json_scan.h"
#include "base/label_index.h"
#include "base/line_counter.h"
#include "base/source_iterator.h"
#include "base/strings.h"
#include "base/text_source.h"
#include "base/threads.h"
#include "base/utf8.h"
#include "factor_cli/analysis/ranking.h"
#include "factor_cli/inputs/json_reports.h"

namespace tallowmere::analysis {

namespace {

using Source = base::TextSource;

// A token nlohmann's reader stopped in is quoted in its message whole ("last read: '...'"), and a
// string token may be of any length: past `base::kQuotedBytes` only its end, where the reader
// stopped, is quoted, and its length said. The reader shows each control byte of a token as
// "<U+00XX>", which the end is never cut inside and which counts as the one byte it stands for.
std::string bounded_last_read(std::string reason, const std::string& token) {
  if (token.size() <= base::kQuotedBytes) return reason;
  const std::string quoted = "last read: '" + token + "'";
  const size_t at = reason.find(quoted);
  if (at == std::string::npos) return reason;
  auto escape_at = [&](size_t i) {
    return i + 8 <= token.size() && token.compare(i, 5, "<U+00") == 0 && token[i + 7] == '>';
  };
  size_t bytes = 0;
  for (size_t i = 0; i < token.size(); ++i, ++bytes) {
    if (escape_at(i)) i += 7;
  }
  size_t start = token.size() - base::kQuotedBytes;
  while (start < token.size() && !base::is_char_boundary(token, start)) ++start;
  for (size_t back = 1; back < 8 && back <= start; ++back) {
    if (escape_at(start - back)) {
      start += 8 - back;
      break;
    }
  }
  reason.replace(
      at, quoted.size(),
      base::fmt("last read: '...{}' ({} bytes in all)", std::string_view(token).substr(start), bytes));
  return reason;
}

// The reader's messages start with an internal tag ("[json.exception.parse_error.101] ") that
// means nothing to a user; the rest says where and what. The reader counts only line feeds as
// line ends, so its line and column are replaced by those of `at`, counted as every reader of
// the tool counts them (a report written with CR or CRLF line ends is numbered as an editor shows
// it).
std::string reader_message(const std::exception& e, const base::LineCounter& at, const std::string& token) {
  std::string_view reason = e.what();
  if (!reason.empty() && reason.front() == '[') {
    if (size_t end = reason.find("] "); end != std::string_view::npos) reason.remove_prefix(end + 2);
  }
  constexpr std::string_view kAt = "parse error at line ";
  if (reason.starts_with(kAt)) {
    if (size_t end = reason.find(": ", kAt.size()); end != std::string_view::npos) {
      return base::fmt("parse error at line {}, column {}", at.line, at.column) +
             bounded_last_read(std::string(reason.substr(end)), token);
    }
  }
  return bounded_last_read(std::string(reason), token);
}

// A NUL byte is no part of a report, wherever it stands; nlohmann's reader takes one for the end of
// its input (base/text_source.h), after which it finds the text cut short or, after a whole
// report, complete. Either way the text is refused at the NUL.
std::string nul_message(const base::LineCounter& at) {
  return base::fmt("parse error at line {}, column {}: unexpected NUL byte", at.line, at.column);
}

}  // namespace

// Takes from the JSON reader's events what `ReportContents` keeps (see the header for the rules).
class ReportCollector {
 public:
  using json = nlohmann::json;

  // `source` is the one nlohmann's reader reads (for the positions of its errors), or null for the
  // fast scanner, which has no errors of its own.
  ReportCollector(ReportContents& out, const Source* source) : out_(out), source_(source) {
    for (const char* name : {"group", "count", "count_share_pct"}) key_id(name, kNoPlace);
  }

  // Room for the rows a text of `bytes` may hold, taken when its "groups" array opens (so that a
  // file that is no report takes none), so that the row arrays are not copied as they grow: a row
  // the tool writes takes more than 64 bytes of text (its label, count and share, with their keys
  // and indentation); room that no row fills is never touched, and texts of shorter rows grow the
  // arrays as usual.
  void expect_text_bytes(uint64_t bytes) { expected_rows_ = static_cast<size_t>(bytes / 64); }

  const std::optional<std::string>& error() const { return error_; }
  // Whether the text began as a JSON object (whatever came after).
  bool began_as_object() const { return began_as_object_; }

  // The reader's events.
  bool null() { return value(Value{}); }
  bool boolean(bool) { return value(Value{}); }
  bool number_integer(json::number_integer_t v) { return value(Value{.kind = Kind::Integer, .integer = v}); }
  bool number_unsigned(json::number_unsigned_t v) { return value(Value{.kind = Kind::Unsigned, .count = v}); }
  bool number_float(json::number_float_t v, const json::string_t&) {
    return value(Value{.kind = Kind::Float, .number = v});
  }
  // Texts arrive as views (the fast scanner's point into the text it reads), valid for the call.
  bool string(std::string_view v) { return value(Value{.kind = Kind::String, .text = v}); }
  bool binary(json::binary_t&) { return value(Value{}); }
  bool start_object(std::size_t) { return open(Kind::Object); }
  bool start_array(std::size_t) { return open(Kind::Array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string_view name) {
    Frame& top = stack_.back();
    if (top.role == Role::Top) {
      top_key_ = top_key_of(name);
    } else if (top.role == Role::Row) {
      member_key_ = key_id(name, top.count);
    } else if (top.role == Role::ValueKeys || top.role == Role::WithoutValue) {
      value_key_ = name;
    }
    ++top.count;
    return true;
  }
  bool parse_error(std::size_t read, const std::string& token, const nlohmann::detail::exception& e) {
    TM_CHECK_MSG(source_ != nullptr, "report reader: a parse error without a source");
    error_ = source_->ended_at_nul() && base::contains(e.what(), "unexpected end of input")
                 ? nul_message(source_->here())
                 : reader_message(e, source_->position_at(read), token);
    return false;
  }

 private:
  enum class Kind { Other, Integer, Unsigned, Float, String, Object, Array };
  struct Value {
    Kind kind = Kind::Other;
    int64_t integer = 0;
    uint64_t count = 0;
    double number = 0;
    std::string_view text = {};

    // A non-negative JSON integer. Floats (5.0 included) and negative integers do not count; an
    // integer literal beyond 64 bits has been read as a float and does not count either.
    uint64_t count_or_zero() const {
      if (kind == Kind::Unsigned) return count;
      if (kind == Kind::Integer && integer >= 0) return static_cast<uint64_t>(integer);
      return 0;
    }
    // Any JSON number; anything else (null, a text, a missing value) is none (NaN).
    double number_or_none() const {
      switch (kind) {
        case Kind::Integer:
          return static_cast<double>(integer);
        case Kind::Unsigned:
          return static_cast<double>(count);
        case Kind::Float:
          return number;
        default:
          return std::numeric_limits<double>::quiet_NaN();
      }
    }
  };

  // What a container is to the reading: the report object, its "groups" array, one group row,
  // the "group_by" and "metrics" arrays, the "value_keys" and "records_without_value" objects, or
  // anything else (skipped).
  enum class Role { Top, Groups, Row, GroupBy, Metrics, BaseMetrics, ValueKeys, WithoutValue, Skip };
  struct Frame {
    Role role;
    size_t count = 0;  // keys or elements so far
  };
  static constexpr size_t kNoPlace = ~size_t{0};
  enum class TopKey {
    Records,
    Segments,
    Top5Count,
    PrimaryMetric,
    GroupBy,
    Metrics,
    BaseMetrics,
    Aggregation,
    Groups,
    ValueKeys,
    WithoutValue,
    Other
  };

  static TopKey top_key_of(std::string_view name) {
    if (name == "records") return TopKey::Records;
    if (name == "segments") return TopKey::Segments;
    if (name == "top5_count") return TopKey::Top5Count;
    if (name == "primary_metric") return TopKey::PrimaryMetric;
    if (name == "group_by") return TopKey::GroupBy;
    if (name == "metrics") return TopKey::Metrics;
    if (name == "base_metrics") return TopKey::BaseMetrics;
    if (name == "metric_aggregation") return TopKey::Aggregation;
    if (name == "groups") return TopKey::Groups;
    if (name == "value_keys") return TopKey::ValueKeys;
    if (name == "records_without_value") return TopKey::WithoutValue;
    return TopKey::Other;
  }

  // The index of a member key in `keys_`. Rows mostly list the same keys in the same order, so
  // the key at the same place in the previous row is tried before the table.
  uint32_t key_id(std::string_view name, size_t place) {
    if (place < last_row_keys_.size() && out_.keys_[last_row_keys_[place]] == name) {
      return last_row_keys_[place];
    }
    auto [it, added] = key_ids_.try_emplace(std::string(name), static_cast<uint32_t>(out_.keys_.size()));
    if (added) out_.keys_.emplace_back(name);
    if (place == kNoPlace) return it->second;
    if (place >= last_row_keys_.size()) last_row_keys_.resize(place + 1);
    last_row_keys_[place] = it->second;
    return it->second;
  }

  bool open(Kind kind) {
    if (stack_.empty() && kind == Kind::Object) began_as_object_ = true;
    const Role role = place(Value{.kind = kind});
    stack_.push_back(Frame{role});
    return true;
  }

  bool close() {
    if (stack_.back().role == Role::Row) {
      ReportContents::Row& row = out_.rows_.back();
      row.member_count = static_cast<uint32_t>(out_.members_.size() - row.first_member);
    }
    stack_.pop_back();
    return true;
  }

  bool value(const Value& v) {
    place(v);
    return true;
  }

  // Takes one value where it stands; for a container, the role of its contents.
  Role place(const Value& v) {
    if (stack_.empty()) return v.kind == Kind::Object ? Role::Top : Role::Skip;
    Frame& top = stack_.back();
    switch (top.role) {
      case Role::Top:
        return place_top(v);
      case Role::Groups:
        return place_row(v);
      case Role::Row:
        place_member(v);
        return Role::Skip;
      case Role::GroupBy:
        if (top.count++ == 0 && v.kind == Kind::String) out_.grouping_ = std::string(v.text);
        if (v.kind == Kind::String) out_.group_by_names_.push_back(std::string(v.text));
        return Role::Skip;
      case Role::Metrics:
        if (v.kind == Kind::String) out_.metric_names_.push_back(std::string(v.text));
        return Role::Skip;
      case Role::BaseMetrics:
        if (v.kind == Kind::String) out_.base_metric_names_.push_back(std::string(v.text));
        return Role::Skip;
      case Role::ValueKeys:
        if (v.kind == Kind::String) out_.value_keys_[value_key_] = std::string(v.text);
        return Role::Skip;
      case Role::WithoutValue:
        out_.records_without_value_[value_key_] = v.count_or_zero();
        return Role::Skip;
      case Role::Skip:
        return Role::Skip;
    }
    return Role::Skip;
  }

  // A value of the report object; a key given again replaces what the earlier one gave.
  Role place_top(const Value& v) {
    switch (top_key_) {
      case TopKey::Records:
        out_.summary_.records = v.count_or_zero();
        break;
      case TopKey::Segments:
        out_.summary_.segments = v.count_or_zero();
        break;
      case TopKey::Top5Count:
        out_.summary_.top5_count = static_cast<double>(v.count_or_zero());
        break;
      case TopKey::PrimaryMetric:
        out_.primary_metric_.reset();
        if (v.kind == Kind::String) out_.primary_metric_ = std::string(v.text);
        break;
      case TopKey::GroupBy:
        out_.grouping_.reset();
        out_.group_by_names_.clear();
        if (v.kind == Kind::Array) return Role::GroupBy;
        break;
      case TopKey::Metrics:
        out_.metric_names_.clear();
        if (v.kind == Kind::Array) return Role::Metrics;
        break;
      case TopKey::BaseMetrics:
        out_.base_metric_names_.clear();
        if (v.kind == Kind::Array) return Role::BaseMetrics;
        break;
      case TopKey::Aggregation:
        out_.aggregation_.reset();
        if (v.kind == Kind::String) out_.aggregation_ = std::string(v.text);
        break;
      case TopKey::ValueKeys:
        out_.value_keys_.clear();
        if (v.kind == Kind::Object) return Role::ValueKeys;
        break;
      case TopKey::WithoutValue:
        out_.records_without_value_.clear();
        if (v.kind == Kind::Object) return Role::WithoutValue;
        break;
      case TopKey::Groups:
        out_.rows_.clear();
        out_.members_.clear();
        out_.has_groups_array_ = v.kind == Kind::Array;
        if (v.kind == Kind::Array) {
          out_.rows_.reserve(expected_rows_);
          out_.members_.reserve(expected_rows_);
          return Role::Groups;
        }
        break;
      case TopKey::Other:
        break;
    }
    return Role::Skip;
  }

  // An element of "groups": a row; only an object has members.
  Role place_row(const Value& v) {
    ReportContents::Row& row = out_.rows_.emplace_back();
    row.label = "(unknown)";
    row.first_member = out_.members_.size();
    row.object = v.kind == Kind::Object;
    return row.object ? Role::Row : Role::Skip;
  }

  void place_member(const Value& v) {
    ReportContents::Row& row = out_.rows_.back();
    const uint32_t key = member_key_;
    if (key >= ReportContents::kFixedKeys) {
      out_.members_.push_back(ReportContents::Member{key, v.number_or_none()});
      return;
    }
    row.fixed[key] = v.number_or_none();
    row.fixed_present |= static_cast<uint8_t>(1u << key);
    if (key == 0) {
      row.label = v.kind == Kind::String ? v.text : std::string_view("(unknown)");
    } else if (key == 1) {
      row.count = v.count_or_zero();
    }
  }

  ReportContents& out_;
  const Source* source_;
  std::vector<Frame> stack_;
  TopKey top_key_ = TopKey::Other;
  uint32_t member_key_ = 0;
  std::string value_key_;  // the metric name of the "value_keys" member being read
  std::unordered_map<std::string, uint32_t> key_ids_;
  std::vector<uint32_t> last_row_keys_;
  std::optional<std::string> error_;
  bool began_as_object_ = false;
  size_t expected_rows_ = 0;
};

namespace {

// Reads the source into `out`; the reader's message when the text is not one JSON value, and in
// `object` whether it began as a JSON object.
std::optional<std::string> collect(Source& source, ReportContents& out, bool* object = nullptr) {
  ReportCollector collector(out, &source);
  const bool whole =
      nlohmann::json::sax_parse(base::SourceIterator<Source>(&source), base::SourceIterator<Source>(),
                                &collector, nlohmann::json::input_format_t::json, /*strict=*/true);
  if (object != nullptr) *object = collector.began_as_object();
  if (whole && source.ended_at_nul()) return nul_message(source.here());
  return collector.error();
}

// Reads `text` (a text held whole, or a regular file's pieces, base/text_source.h) into `out` by
// the fast scanner (base/json_scan.h), which reads the reports the tool writes in a fraction of
// the time nlohmann's reader takes a character at a time, a file of any size at the same rate;
// `bytes` is the text's size. False when the scanner declines the text (one that is not JSON
// among them), with what it took thrown away: the caller then reads it again from scratch by
// `collect`, so that every error is that reader's, with its wording and position.
template <class Text>
bool fast_scan(Text& text, uint64_t bytes, ReportContents& out, bool* object = nullptr) {
  ReportCollector collector(out, nullptr);
  collector.expect_text_bytes(bytes);
  if (base::scan_json(text, collector)) {
    if (object != nullptr) *object = collector.began_as_object();
    return true;
  }
  out = ReportContents();
  return false;
}

// Reads a text held whole into `out` as `collect` does, by `fast_scan` first.
std::optional<std::string> collect_text(std::string_view text, ReportContents& out) {
  if (fast_scan(text, text.size(), out)) return std::nullopt;
  Source source(text);
  return collect(source, out);
}

// Reads the report file into `file`. A regular file goes to the fast scanner first; a text it
// declines is read again from the start by nlohmann's reader, whose errors are the ones shown,
// and the rest of a file that is not JSON is still read, since it may show that the file is not
// text, which is then the failure to report (a regular file ends). Any other file (a pipe, a
// FIFO, a device) is read once, by nlohmann's reader, which stops at the first byte that cannot
// begin or continue a report, holding no more of the stream than it has read of the report: a
// stream may never end.
void read_into(ReportFile& file) {
  base::Fd fd = base::open_to_read(file.path);
  const std::optional<uint64_t> size = base::regular_file_size(fd);
  if (size) {
    base::TextPieces pieces(fd, file.path);
    if (fast_scan(pieces, *size, file.contents, &file.began_as_object)) return;
    if (::lseek(fd.get(), 0, SEEK_SET) != 0)
      throw base::SystemError(base::FileAction::Read, errno, file.path);
  }
  Source source(std::move(fd), file.path);
  file.parse_error = collect(source, file.contents, &file.began_as_object);
  if (file.parse_error && size) source.drain();
}

}  // namespace

double ReportSummary::top5_share_pct() const { return analysis::top5_share_pct(top5_count, records); }

std::vector<int> ReportContents::key_ranks(std::string_view metric) const {
  std::unordered_map<std::string_view, uint32_t> key_index;
  key_index.reserve(keys_.size());
  for (uint32_t k = 0; k < keys_.size(); ++k) key_index.emplace(keys_[k], k);
  std::vector<int> ranks(keys_.size(), -1);
  auto rank_member = [&](std::string_view member, int rank) {
    auto it = key_index.find(member);
    if (it != key_index.end() && ranks[it->second] < 0) ranks[it->second] = rank;
  };
  if (auto it = value_keys_.find(metric); it != value_keys_.end()) {
    rank_member(it->second, 0);
    return ranks;
  }
  rank_member(metric, 0);

  auto folds = [&](std::string_view name) {
    return name != metric && base::equals_ignore_ascii_case(name, metric);
  };
  // A metric the report aggregates is never held by a fixed key of a row, which holds the label,
  // the record count or the share: a row that leaves the metric out has the aggregate of no value.
  const uint32_t first_key = names_base_metric(metric) ? kFixedKeys : 0;
  // The other metrics that a report naming this one tells apart from it by case.
  std::unordered_set<std::string_view> others;
  if (std::ranges::find(metric_names_, metric) != metric_names_.end()) {
    for (const std::string& name : metric_names_) {
      if (folds(name)) others.insert(name);
    }
    for (const auto& [name, member] : value_keys_) {
      if (folds(name)) others.insert(name);
    }
  }
  // The names that match ignoring ASCII case, each with its member: those "value_keys" maps, and
  // the other keys as themselves.
  std::vector<std::pair<std::string_view, std::string_view>> folded;  // name, member
  for (const auto& [name, member] : value_keys_) {
    if (folds(name) && !others.contains(name)) folded.emplace_back(name, member);
  }
  for (uint32_t k = first_key; k < keys_.size(); ++k) {
    const std::string& key = keys_[k];
    if (folds(key) && !others.contains(key) && !value_keys_.contains(key)) folded.emplace_back(key, key);
  }
  std::ranges::sort(folded);
  for (size_t i = 0; i < folded.size(); ++i) rank_member(folded[i].second, static_cast<int>(i) + 1);
  return ranks;
}

namespace {

constexpr double kNoValue = std::numeric_limits<double>::quiet_NaN();

}  // namespace

std::optional<double> ReportContents::metric_member(const Row& row, const std::vector<int>& ranks) const {
  int best_rank = -1;
  double best = 0;
  auto consider = [&](uint32_t key, double value) {
    const int rank = ranks[key];
    // `<=`: of a key given twice, the last counts.
    if (rank >= 0 && (best_rank < 0 || rank <= best_rank)) {
      best_rank = rank;
      best = value;
    }
  };
  for (uint32_t k = 0; k < kFixedKeys; ++k) {
    if (row.fixed_present & (1u << k)) consider(k, row.fixed[k]);
  }
  for (size_t m = row.first_member; m < row.first_member + row.member_count; ++m) {
    consider(members_[m].key, members_[m].value);
  }
  if (best_rank < 0) return std::nullopt;
  return best;
}

bool ReportContents::names_base_metric(std::string_view metric) const {
  return std::ranges::any_of(
      base_metric_names_, [&](const std::string& name) { return inputs::names_base_metric(name, metric); });
}

uint64_t ReportContents::records_without_value(std::string_view metric) const {
  const auto found = records_without_value_.find(metric);
  return found == records_without_value_.end() ? 0 : found->second;
}

ReportGroups ReportContents::groups(std::string_view metric) const {
  const std::vector<int> ranks = key_ranks(metric);
  const double left_out =
      inputs::left_out_metric_value(aggregation_, names_base_metric(metric)).value_or(kNoValue);
  ReportGroups groups;
  const std::vector<uint32_t> order =
      base::last_of_each_label(rows_.size(), [&](size_t i) { return std::string_view(rows_[i].label); });
  groups.entries_.reserve(order.size());
  for (uint32_t i : order) {
    const Row& row = rows_[i];
    // A share that is none reads as 0, as a missing one does; a metric value that is none stays
    // none, and one the row leaves out is the aggregate of no value.
    const double share = std::isnan(row.fixed[2]) ? 0.0 : row.fixed[2];
    groups.entries_.emplace_back(
        row.label, ReportGroupStats{row.count, share,
                                    metric_member(row, ranks).value_or(row.object ? left_out : kNoValue)});
  }
  return groups;
}

bool ReportContents::first_group_has_key(std::string_view metric) const {
  return !rows_.empty() && metric_member(rows_.front(), key_ranks(metric)).has_value();
}

ReportGroups::ReportGroups(std::vector<Entry> rows) {
  const std::vector<uint32_t> order =
      base::last_of_each_label(rows.size(), [&](size_t i) { return std::string_view(rows[i].first); });
  entries_.reserve(order.size());
  for (uint32_t i : order) entries_.push_back(std::move(rows[i]));
}

ReportGroups::const_iterator ReportGroups::find(std::string_view label) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), label, [](const Entry& e, std::string_view l) {
    return std::string_view(e.first) < l;
  });
  return it != entries_.end() && it->first == label ? it : entries_.end();
}

const ReportGroupStats& ReportGroups::at(std::string_view label) const {
  const const_iterator it = find(label);
  TM_CHECK_MSG(it != entries_.end(), "report groups: a label they do not hold");
  return it->second;
}

std::string comparison_primary_metric(const ReportContents& base_report, const ReportContents& new_report) {
  if (new_report.primary_metric()) return *new_report.primary_metric();
  if (base_report.primary_metric()) return *base_report.primary_metric();
  return "primary_metric";
}

void ReportFile::check_parsed() const {
  // A text that does not even begin as a JSON object is no damaged report but another kind of file
  // (a CSV file given for a report): what the option takes helps more than where the JSON reader
  // stumbled.
  if (parse_error && !began_as_object) inputs::refuse_non_analysis_report(role, path, "it is not JSON");
  if (parse_error) {
    throw base::Error(
        base::fmt("failed to parse {} json '{}': {}", role, base::path_text(path), *parse_error));
  }
}

void ReportFile::check_analysis_report() const {
  if (!contents.is_analysis_report())
    inputs::refuse_non_analysis_report(role, path, "it has no \"groups\" array");
}

ReportFile read_report_file(const std::filesystem::path& path, std::string_view role, Utf8Wording wording) {
  ReportFile file{path, std::string(role), {}, {}};
  try {
    // The read buffer is taken here too: memory that runs out for it runs out reading the file.
    base::naming_memory_while_reading(path, [&] { read_into(file); });
  } catch (const base::Error& e) {
    throw base::Error(base::fmt("failed to read {} json '{}': {}", role, base::path_text(path), e.message()));
  } catch (const base::NotUtf8Text& bad) {
    const std::string reason = wording == Utf8Wording::Plain
                                   ? std::string(base::kNotUtf8)
                                   : base::fmt("invalid UTF-8 at byte offset {}", bad.offset);
    throw base::Error(base::fmt("failed to read {} json '{}': {}", role, base::path_text(path), reason));
  }
  return file;
}

std::pair<ReportFile, ReportFile> read_report_files(const std::filesystem::path& base_path,
                                                    const std::filesystem::path& new_path,
                                                    Utf8Wording wording) {
  std::size_t threads = 2;
  try {
    threads = std::min<std::size_t>(threads, base::configured_threads());
  } catch (const base::Error&) {
  }
  std::optional<ReportFile> files[2];
  std::exception_ptr failures[2];
  base::for_each_chunk(2, 1, threads, [&](std::size_t side, std::size_t) {
    try {
      files[side] = read_report_file(side == 0 ? base_path : new_path, side == 0 ? "base" : "new", wording);
    } catch (...) {
      failures[side] = std::current_exception();
    }
  });
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
  return {std::move(*files[0]), std::move(*files[1])};
}

ReportContents read_analysis_report(const std::filesystem::path& path, std::string_view role,
                                    Utf8Wording wording) {
  ReportFile file = read_report_file(path, role, wording);
  file.check_parsed();
  file.check_analysis_report();
  return std::move(file.contents);
}

ReportContents report_contents_of(std::string_view text) {
  ReportContents contents;
  if (std::optional<std::string> error = collect_text(text, contents)) throw base::Error(*error);
  return contents;
}

}  // namespace tallowmere::analysis
