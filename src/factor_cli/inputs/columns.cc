/*
 * Resolves requested column names against a header and builds the not-found message, which lists
 * every name or the closest few by Jaro similarity. HeaderIndex gives the exact and the
 * ASCII-case-folded lookup in constant time through hash tables built on first use. A set of name
 * heuristics (identifier, calendar part, label, metric priority) read a name through name_words or
 * substring tests. RecordNumbering tracks, cell by cell, whether a column's numbers run 1..n.
 * detect_date_column scans the leading records of name-matched columns for the one with the
 * highest share of dates.
 */
#include "factor_cli/inputs/columns.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <span>
#include <utility>

#include "base/error.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "factor_cli/options/list_items.h"

namespace tallowmere::inputs {

using base::contains_any;

// For 16 names and a request of "GDP", every name gets a score, the scores are sorted in
// descending order, and the first six names are listed.
std::string names_to_choose_from(std::string_view kind, std::span<const std::string> names,
                                 std::string_view requested, std::string_view also_quoted) {
  if (names.empty()) return base::fmt("Available {}: none", kind);
  if (names.size() <= kListedNames) {
    return base::fmt("Available {}: {}", kind, options::join_list_items(names, also_quoted));
  }
  // Letter case aside, as the lookups match it; equal scores keep the names' own order. The
  // request is indexed once, so a wide header costs about its own length, however long the name
  // asked for.
  base::JaroSimilarity similarity(base::ascii_lower(requested));
  std::vector<std::pair<double, size_t>> scored;
  scored.reserve(names.size());
  std::string lowered;
  for (size_t i = 0; i < names.size(); ++i) {
    lowered.assign(names[i]);
    for (char& c : lowered) c = base::ascii_lower(c);
    scored.emplace_back(similarity(lowered), i);
  }
  // stable_sort keeps equal scores in header order; std::sort would leave their order unspecified.
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::string> closest;
  // kClosestNames is below kListedNames, and this point is reached only with more than
  // kListedNames names, so `scored` always holds at least kClosestNames entries.
  for (size_t i = 0; i < kClosestNames; ++i) closest.push_back(names[scored[i].second]);
  return base::fmt("Closest of the {} {}: {}", names.size(), kind,
                   options::join_list_items(closest, also_quoted));
}

base::Error column_not_found(std::span<const std::string> headers, std::string_view requested,
                             std::string_view role, std::string_view also_quoted) {
  return base::Error(base::fmt("{} '{}' not found. {}", role, requested,
                               names_to_choose_from("columns", headers, requested, also_quoted)));
}

std::string resolve_column(std::span<const std::string> headers, std::string_view requested,
                           std::string_view role, std::string_view also_quoted) {
  // Returns the header's own text, not the request: " region " finds and returns "region".
  if (auto i = find_column(headers, requested)) return headers[*i];
  // find_column trimmed only its own copy, so the request is trimmed again here, and the message
  // quotes 'day' for " day ".
  throw column_not_found(headers, base::trim(requested), role, also_quoted);
}

std::optional<size_t> find_column(std::span<const std::string> headers, std::string_view requested) {
  std::string_view name = base::trim(requested);
  // The exact match comes first, so with headers {"Region", "region"} the request "region" gets
  // index 1, not the earlier case-folded match at 0.
  if (auto i = find_header(headers, name)) return i;
  return find_header_ignore_case(headers, name);
}

namespace {

// Looks `name` up in `table`, which is built from the header on the first lookup.
template <typename Table>
std::optional<size_t> look_up(std::optional<Table>& table, std::span<const std::string> headers,
                              std::string_view name) {
  // Both callers are const, and the tables are mutable members, so the first lookup of each kind
  // builds its table.
  if (!table) {
    table.emplace();
    table->reserve(headers.size());
    // emplace leaves an existing key alone. For "amount" at positions 3 and 5 the exact table maps
    // to 3, and in the folded table "Region", "region" and "REGION" all map to 0.
    for (size_t i = 0; i < headers.size(); ++i) table->emplace(headers[i], i);  // the first one stays
  }
  auto it = table->find(name);
  if (it == table->end()) return std::nullopt;
  return it->second;
}

}  // namespace

std::optional<size_t> HeaderIndex::find(std::string_view name) const {
  return look_up(exact_, headers_, name);
}

size_t HeaderIndex::FoldedHash::operator()(std::string_view name) const {
  // FNV-1a over the folded bytes.
  uint64_t h = 14695981039346656037ull;
  // Hashing the folded bytes gives names that FoldedEqual calls equal the same hash, which the
  // unordered_map needs for them to meet in one bucket.
  for (char c : name) h = (h ^ static_cast<unsigned char>(base::ascii_lower(c))) * 1099511628211ull;
  return static_cast<size_t>(h);
}

bool HeaderIndex::FoldedEqual::operator()(std::string_view a, std::string_view b) const {
  return base::equals_ignore_ascii_case(a, b);
}

std::optional<size_t> HeaderIndex::find_ignore_case(std::string_view name) const {
  return look_up(folded_, headers_, name);
}

bool is_id_like_column(std::string_view name) {
  // The endings "_id", "_uuid", "_key", ... end a name in those words, so the words are the
  // whole rule.
  const std::vector<std::string> words = name_words(name);
  // A name with no letters at all, such as "" or "__", has no words and so is no identifier.
  if (words.empty()) return false;
  auto among = [](std::string_view word, std::span<const std::string_view> list) {
    return std::find(list.begin(), list.end(), word) != list.end();
  };
  for (const std::string& word : words) {
    if (among(word, kIdentifierWords)) return true;
  }
  // Only the last word is checked against these: "OrderKey" gives order, key and matches, while
  // "key_account" ends in account and does not.
  return among(words.back(), kIdentifierEndWords);
}

void RecordNumbering::add_number(double value) {
  if (ended_) return;
  // The range test comes before the cast to uint64_t, since converting a double out of that range
  // is undefined. NaN and infinities fail is_whole_number first.
  if (!is_whole_number(value) || value < 1.0 || value > static_cast<double>(most_)) return end();
  // Value v is stored as bit v-1: 1 is bit 0 of word 0, and 65 is bit 0 of word 1.
  const auto v = static_cast<uint64_t>(value) - 1;
  const size_t word = v / 64;
  const uint64_t bit = uint64_t{1} << (v % 64);
  if (word >= seen_.size()) seen_.resize(word + 1, 0);
  if ((seen_[word] & bit) != 0) return end();  // a repeat
  seen_[word] |= bit;
  ++count_;
  // With no repeat, count_ equal to largest_ means every number from 1 to largest_ was met. For
  // 1..11 and then 13, count_ is 12 but largest_ is 13, so the run does not hold.
  largest_ = std::max(largest_, v + 1);
}

void RecordNumbering::add_other() { end(); }

void RecordNumbering::end() {
  ended_ = true;
  // Swapping with an empty vector frees the bit words; clear() would keep their capacity.
  std::vector<uint64_t>().swap(seen_);
}

std::vector<std::string> name_words(std::string_view name) {
  auto is_lower = [](char c) { return c >= 'a' && c <= 'z'; };
  auto is_upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  // A byte that belongs to a word: an ASCII letter, or any byte of a character beyond ASCII.
  auto in_word = [&](char c) { return is_lower(c) || is_upper(c) || static_cast<unsigned char>(c) >= 0x80; };
  std::vector<std::string> words;
  std::string word;
  auto finish = [&] {
    if (!word.empty()) words.push_back(base::ascii_lower(word));
    word.clear();
  };
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (!in_word(c)) {
      finish();
      continue;
    }
    // In "IDNumber", the N comes after the capital D and before the lower-case u, so "id" ends
    // there and "number" begins.
    if (is_upper(c) && i > 0) {
      const char before = name[i - 1];
      const bool next_lower = i + 1 < name.size() && is_lower(name[i + 1]);
      // "fiscalYear" starts a word at Y; "GDPPer" at the P that begins "Per".
      if (is_lower(before) || (is_upper(before) && next_lower)) finish();
    }
    word.push_back(c);
  }
  finish();
  return words;
}

bool names_a_calendar_part(std::string_view name) {
  static constexpr std::string_view kParts[] = {"year", "month", "quarter", "week", "day", "hour"};
  for (const std::string& word : name_words(name)) {
    if (std::find(std::begin(kParts), std::end(kParts), word) != std::end(kParts)) return true;
  }
  return false;
}

// Infinity equals its own trunc, so the isfinite test is what rejects it; NaN fails both
// comparisons.
bool is_whole_number(double value) { return std::isfinite(value) && value == std::trunc(value); }

bool holds_calendar_parts(std::string_view name, uint64_t numbers, uint64_t whole) {
  // numbers > 0 keeps a column with no numeric cells, where 0 == 0, from counting as whole.
  return numbers > 0 && whole == numbers && names_a_calendar_part(name);
}

bool is_text_label_column(std::string_view name) {
  return contains_any(base::to_lower(name), {"name", "title"});
}

int metric_name_priority(std::string_view name) {
  std::string lower = base::to_lower(name);
  // The groups are tested from highest to lowest, so "sales_count" matches sales and gets 3 before
  // count is looked at.
  if (contains_any(lower, {"revenue", "gmv", "sales", "amount"})) return 3;
  if (contains_any(lower, {"cost", "profit", "margin"})) return 2;
  if (contains_any(lower, {"qty", "quantity", "count", "orders"})) return 1;
  return 0;
}

bool names_a_date_or_time(std::string_view name) {
  return contains_any(base::ascii_lower(name), {"date", "time"});
}

std::optional<std::string> detect_date_column(const CsvFrame& frame) {
  // Only the first 1000 records are read, so a column blank up to record 1001 is passed over.
  const size_t rows = std::min<size_t>(frame.row_count(), 1000);
  std::optional<size_t> best;
  double best_share = 0.0;
  for (size_t col = 0; col < frame.column_count(); ++col) {
    if (!names_a_date_or_time(frame.headers()[col])) continue;
    size_t non_empty = 0, dates = 0;
    for (size_t r = 0; r < rows; ++r) {
      std::string_view cell = base::trim(frame.cell(r, col));
      if (is_missing_cell(cell)) continue;
      ++non_empty;
      if (parse_date_cell(cell)) ++dates;
    }
    // A column with only blank or missing cells is skipped, which also keeps the division below
    // away from zero.
    if (non_empty == 0) continue;
    double share = static_cast<double>(dates) / static_cast<double>(non_empty);
    // For example, 4 dates of 5 cells gives 0.8 and qualifies, while 79 of 100 does not.
    if (share < 0.8) continue;
    // A later column replaces the best only with a strictly higher share.
    if (!best || share > best_share) {
      best = col;
      best_share = share;
    }
  }
  if (!best) return std::nullopt;
  return frame.headers()[*best];
}

std::vector<std::string> unique_sorted_names(std::span<const std::string_view> names) {
  std::vector<std::string_view> sorted(names.begin(), names.end());
  // std::string_view compares bytes as unsigned char, and a prefix sorts first.
  std::sort(sorted.begin(), sorted.end());
  // std::unique drops only adjacent repeats, which is why it runs after the sort.
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  return std::vector<std::string>(sorted.begin(), sorted.end());
}

std::vector<std::string> unique_sorted_names(std::span<const std::string> names) {
  // The views point into `names`, which outlives this call, and the result is built as new strings
  // from them.
  std::vector<std::string_view> views(names.begin(), names.end());
  return unique_sorted_names(std::span<const std::string_view>(views));
}

}  // namespace tallowmere::inputs
