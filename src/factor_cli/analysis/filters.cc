#include "factor_cli/analysis/filters.h"

#include <algorithm>

#include "base/check.h"
#include "base/csv.h"
#include "base/error.h"
#include "base/fmt.h"
#include "base/numbers.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "factor_cli/inputs/columns.h"
#include "factor_cli/inputs/csv_frame.h"
#include "factor_cli/options/list_items.h"

namespace tallowmere::analysis {

namespace {

// Characters of the comparisons people type in a filter ("!=", "<", ">=", "~"), none of which
// --where makes.
constexpr std::string_view kComparisonCharacters = "!<>~";

// The comparison a clause asks for that --where does not make, or empty. Without "=", the run of
// comparison characters where the first one stands ("age>5" asks for ">"); with it, the run
// that ends the column part, with the "=" ("Species!=Adelie" asks for "!="), but only when the
// column part is no header field, so a column named "a<" still filters.
std::string unsupported_comparison(std::string_view clause, std::size_t eq,
                                   const std::vector<std::string>& header) {
  if (eq == std::string_view::npos) {
    const std::size_t at = clause.find_first_of(kComparisonCharacters);
    if (at == std::string_view::npos) return {};
    const std::size_t end = clause.find_first_not_of(kComparisonCharacters, at);
    return std::string(clause.substr(at, end == std::string_view::npos ? end : end - at));
  }
  const std::string_view name = base::trim(clause.substr(0, eq));
  if (inputs::find_header(header, name) || inputs::find_header_ignore_case(header, name)) return {};
  const std::size_t kept = name.find_last_not_of(kComparisonCharacters);
  const std::size_t from = kept == std::string_view::npos ? 0 : kept + 1;
  if (from == name.size()) return {};
  return std::string(name.substr(from)) + "=";
}

[[noreturn]] void refuse_comparison(std::string_view clause, std::string_view op) {
  std::string hint;
  // "state==Ohio" reads as the value "=Ohio" otherwise; a value that does start with "=" is quoted.
  if (op == "==") hint = "; a value that starts with = goes in double quotes: column=\"=value\"";
  throw base::Error(
      base::fmt("--where '{}' asks for '{}', which --where does not support: it keeps the records whose "
                "cell equals a value, written column=value{}",
                clause, op, hint));
}

[[noreturn]] void refuse_clause(std::string_view clause) {
  throw base::Error(
      base::fmt("invalid --where clause '{}'; expected column=value (a value holding a comma goes in "
                "double quotes: column=\"a, b\")",
                clause));
}

[[noreturn]] void refuse_unclosed(std::string_view clause) {
  throw base::Error(base::fmt("invalid --where clause '{}': {}", clause, options::kUnclosedQuote));
}

// The column part of a trimmed clause, without its quotes, and the position of the "=" that ends
// it. A column in double quotes may hold "=" and ",": only white space may stand between its
// closing quote and the clause's "=".
std::pair<std::string, std::size_t> read_clause_column(std::string_view clause,
                                                       const std::vector<std::string>& header) {
  if (!clause.starts_with('"')) {
    const std::size_t eq = clause.find('=');
    if (std::string op = unsupported_comparison(clause, eq, header); !op.empty())
      refuse_comparison(clause, op);
    if (eq == std::string_view::npos) refuse_clause(clause);
    return {std::string(clause.substr(0, eq)), eq};
  }
  std::size_t pos = 0;
  std::string column;
  if (!base::read_quoted_part(clause, pos, column)) refuse_unclosed(clause);
  const std::string_view after = base::trim_start(clause.substr(pos));
  if (!after.starts_with('=')) {
    // '"age">5' or '"age"!=5': a comparison after the quoted column.
    std::size_t end = std::min(after.find_first_not_of(kComparisonCharacters), after.size());
    if (end > 0) {
      if (end < after.size() && after[end] == '=') ++end;
      refuse_comparison(clause, after.substr(0, end));
    }
    refuse_clause(clause);
  }
  return {std::move(column), clause.size() - after.size()};
}

// The value part after the clause's "=", trimmed, without its quotes. An unquoted value that
// starts with "=" is a "==" the user meant as a comparison.
std::string read_clause_value(std::string_view clause, std::size_t eq) {
  const std::string_view text = base::trim(clause.substr(eq + 1));
  if (text.starts_with('=')) refuse_comparison(clause, "==");
  if (!text.starts_with('"')) return std::string(text);
  std::size_t pos = 0;
  std::string value;
  if (!base::read_quoted_part(text, pos, value)) refuse_unclosed(clause);
  value.append(text.substr(pos));  // as a CSV field takes it
  return std::string(base::trim(value));
}

}  // namespace

std::vector<WhereFilter> parse_where_filters(const std::vector<std::string>& clauses,
                                             const std::vector<std::string>& header,
                                             std::string_view column_role) {
  std::vector<WhereFilter> filters;
  for (const std::string& raw : clauses) {
    std::string_view clause = base::trim(raw);
    if (clause.empty()) continue;
    auto [requested, eq] = read_clause_column(clause, header);
    std::string value = read_clause_value(clause, eq);
    // The columns listed when it is not there are written as a clause takes them: one holding "="
    // in quotes.
    std::string column = inputs::resolve_column(header, requested, column_role, "=");
    auto it = std::find(header.begin(), header.end(), column);
    TM_CHECK_MSG(it != header.end(), "a resolved column is a header field");
    filters.push_back(WhereFilter{
        .column = column,
        .column_index = static_cast<std::size_t>(it - header.begin()),
        .value = std::move(value),
    });
  }
  return filters;
}

AlertRule parse_alert_rule(std::string_view text) {
  std::string_view rule = base::trim(text);
  if (rule.empty()) throw base::Error("empty --alert-rule");

  // Two-character operators first, so ">=" is never read as ">" followed by "=5".
  static constexpr std::string_view kOperators[] = {">=", "<=", "!=", ">", "<", "="};
  std::string_view op;
  std::size_t at = std::string_view::npos;
  for (std::string_view candidate : kOperators) {
    at = rule.find(candidate);
    if (at != std::string_view::npos) {
      op = candidate;
      break;
    }
  }
  if (at == std::string_view::npos) {
    throw base::Error(base::fmt(
        "invalid --alert-rule '{}'; expected metric<op>number (e.g., top5_record_share_pct>60)", rule));
  }

  std::string metric = base::to_lower(base::trim(rule.substr(0, at)));
  if (metric.empty()) throw base::Error(base::fmt("invalid --alert-rule '{}': missing metric", rule));
  if (std::find(std::begin(kAlertMetrics), std::end(kAlertMetrics), metric) == std::end(kAlertMetrics)) {
    throw base::Error(
        base::fmt("invalid --alert-rule '{}': unsupported metric '{}'. Supported: top5_record_share_pct, "
                  "blank_share_pct, segments, records",
                  rule, metric));
  }

  // The threshold uses the plain decimal grammar: "," and "$" are not removed here.
  std::optional<double> threshold = base::parse_decimal(base::trim(rule.substr(at + op.size())));
  if (!threshold) throw base::Error(base::fmt("invalid --alert-rule '{}': bad threshold", rule));

  return AlertRule{.metric = std::move(metric), .op = std::string(op), .threshold = *threshold};
}

std::vector<std::string> format_filters(const std::vector<WhereFilter>& filters) {
  std::vector<std::string> out;
  out.reserve(filters.size());
  for (const WhereFilter& f : filters) out.push_back(base::fmt("{}={}", f.column, f.value));
  return out;
}

std::string where_clause_text(std::string_view column, std::string_view value) {
  return options::quoted_list_item(column, "=") + "=" +
         options::quoted_list_item(value, value.starts_with('=') ? "=" : "");
}

std::vector<std::string> where_clause_texts(const std::vector<WhereFilter>& filters) {
  std::vector<std::string> out;
  out.reserve(filters.size());
  for (const WhereFilter& f : filters) out.push_back(where_clause_text(f.column, f.value));
  return out;
}

std::string no_record_matches_warning(const std::vector<WhereFilter>& filters, uint64_t read) {
  return base::fmt(
      "no record matches {}--where '{}' ({} record{} read); a filter keeps the records whose trimmed cell "
      "equals its value exactly, letter case included",
      filters.size() > 1 ? "every filter of " : "", base::join(where_clause_texts(filters), "', '"), read,
      read == 1 ? "" : "s");
}

}  // namespace tallowmere::analysis
