/*
 * Sorts the rows of each side by which of the metric, left-term and right-term cells hold no
 * number, then turns each non-empty sort into a LeftOutGroup. tally_side makes one pass over a
 * side's rows in blocks, counting rows and summing amounts per set of missing columns.
 * left_out_rows then walks the sets in kGroupOrder for base, then new. The resulting groups feed
 * four renderings: a plain line, a markdown line, residual signals and JSON.
 */
#include "factor_cli/drivers/left_out_rows.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>

#include "base/format.h"
#include "base/markdown_text.h"
#include "factor_cli/drivers/split_percent.h"

namespace tallowmere::drivers {

namespace {

// The columns a row lacks, one bit each.
constexpr unsigned kNoMetric = 1;
constexpr unsigned kNoLeft = 2;
constexpr unsigned kNoRight = 4;

// Marks an amount that does not exist; readers test it with std::isnan, never with ==.
constexpr double kNone = std::numeric_limits<double>::quiet_NaN();

// The order the groups of a side come in: each column alone, then the pairs, then all three.
constexpr std::array<unsigned, 7> kGroupOrder = {kNoMetric,
                                                 kNoLeft,
                                                 kNoRight,
                                                 kNoMetric | kNoLeft,
                                                 kNoMetric | kNoRight,
                                                 kNoLeft | kNoRight,
                                                 kNoMetric | kNoLeft | kNoRight};

// The rows of one side by the columns they lack (indexed by the bits above; 0 is the whole rows),
// the sums of their metrics, and what the identity makes of the rows that lack only the metric.
struct SideTally {
  // Indexed directly by the lack bits (0 to 7). Slot 0 stays zero because whole rows are skipped.
  std::array<size_t, 8> rows{};
  std::array<double, 8> metric{};
  double modeled = 0.0;
};

SideTally tally_side(const DriverRows& rows, RowRange range, size_t metric,
                     const IdentityCandidate& identity) {
  SideTally tally;
  // One block per column, filled again for each stretch of rows that for_each_block hands over.
  auto blocks = std::make_unique<NumberBlock[]>(3);
  NumberBlock& y = blocks[0];
  NumberBlock& a = blocks[1];
  NumberBlock& b = blocks[2];
  for_each_block(range, [&](size_t begin, size_t end) {
    rows.numbers(metric, begin, end, y.values, y.present);
    rows.numbers(identity.left_index, begin, end, a.values, a.present);
    rows.numbers(identity.right_index, begin, end, b.values, b.present);
    for (size_t r = 0; r < end - begin; ++r) {
      // A row with the metric but no left term gives 2; one lacking the metric and the right term
      // gives 1|4 = 5.
      const unsigned lacks =
          (y.present[r] ? 0 : kNoMetric) | (a.present[r] ? 0 : kNoLeft) | (b.present[r] ? 0 : kNoRight);
      if (lacks == 0) continue;
      ++tally.rows[lacks];
      // A present metric is summed in every group whose bits exclude kNoMetric. A row lacking the
      // metric and a term is only counted.
      if (y.present[r]) {
        tally.metric[lacks] += y.values[r];
      } else if (lacks == kNoMetric) {
        // A missing result from modeled_value adds 0, but the row still counts in rows[kNoMetric].
        tally.modeled += modeled_value(a.values[r], b.values[r], identity.op).value_or(0.0);
      }
    }
  });
  return tally;
}

std::string rows_word(size_t n) { return n == 1 ? " row" : " rows"; }

std::string side_name(Side side) { return side == Side::Base ? "base" : "new"; }

// "a", "a and b", "a, b and c".
std::string names_listed(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    // With three names, i=1 adds ", " and i=2 adds " and ", giving "a, b and c". With two names,
    // i=1 is last and gives "a and b".
    if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
    out += names[i];
  }
  return out;
}

// An amount the rows hold: grouped by "," with two decimals as the report's other amounts, with a
// sign only when it is negative.
std::string held_amount(double amount) {
  std::string text = base::format_signed_amount(amount);
  // Drops the leading '+' so only a negative amount shows a sign.
  if (!text.empty() && text.front() == '+') text.erase(0, 1);
  return text;
}

}  // namespace

std::vector<LeftOutGroup> left_out_rows(const DriverRows& rows, size_t metric,
                                        const IdentityCandidate& identity) {
  const std::string& metric_name = rows.header()[metric];
  std::vector<LeftOutGroup> groups;
  for (const Side side : {Side::Base, Side::New}) {
    const SideTally tally =
        tally_side(rows, side == Side::Base ? rows.base() : rows.new_rows(), metric, identity);
    // Empty groups are skipped, so a side whose rows are all whole adds nothing.
    for (const unsigned lacks : kGroupOrder) {
      if (tally.rows[lacks] == 0) continue;
      LeftOutGroup group;
      group.side = side;
      if (lacks & kNoMetric) group.without.push_back(metric_name);
      if (lacks & kNoLeft) group.without.push_back(identity.left);
      if (lacks & kNoRight) group.without.push_back(identity.right);
      group.rows = tally.rows[lacks];
      // These two lines keep at most one amount per group: the metric sum when the metric is
      // present, the modeled sum only when the metric alone is missing.
      group.metric_amount = (lacks & kNoMetric) ? kNone : tally.metric[lacks];
      group.modeled_amount = lacks == kNoMetric ? tally.modeled : kNone;
      groups.push_back(std::move(group));
    }
  }
  return groups;
}

std::string left_out_name(const LeftOutGroup& group) { return "rows without " + names_listed(group.without); }

std::string left_out_detail(const LeftOutGroup& group, std::string_view metric) {
  // For example, 4 base rows with 5540 as the amount and "cases" as the metric give "4 base rows,
  // 5,540.00 cases".
  std::string out = std::to_string(group.rows) + " " + side_name(group.side) + rows_word(group.rows);
  if (!std::isnan(group.metric_amount))
    out += ", " + held_amount(group.metric_amount) + " " + std::string(metric);
  if (!std::isnan(group.modeled_amount))
    out += ", modeled at " + held_amount(group.modeled_amount) + " " + std::string(metric);
  return out;
}

std::string left_out_line(const LeftOutGroup& group, std::string_view metric) {
  return "- " + left_out_name(group) + ": " + left_out_detail(group, metric);
}

std::string left_out_markdown_line(const LeftOutGroup& group, std::string_view metric) {
  // Name and detail are escaped separately, so the "- " prefix and ": " separator stay as markdown
  // syntax.
  return "- " + base::markdown_text(left_out_name(group)) + ": " +
         base::markdown_text(left_out_detail(group, metric));
}

std::vector<ResidualSignal> left_out_signals(const std::vector<LeftOutGroup>& groups, std::string_view metric,
                                             double metric_base) {
  std::vector<ResidualSignal> signals;
  for (const LeftOutGroup& group : groups) {
    // At most one of the two amounts exists.
    const double amount = std::isnan(group.metric_amount) ? group.modeled_amount : group.metric_amount;
    if (std::isnan(amount)) continue;
    // The threshold test sees both the amount and its percentage of metric_base.
    if (!residual_search_triggered_on_base(amount, split_percent(amount, metric_base), metric_base)) continue;
    const double rows = static_cast<double>(group.rows);
    // |amount| / sqrt(rows) equals sqrt(rows) times the mean's size. For example, 5540 over 4 rows
    // scores 5540 / 2 = 2770.
    signals.push_back({left_out_name(group), "left_out", std::fabs(amount) / std::sqrt(rows),
                       left_out_detail(group, metric)});
  }
  sort_residual_signals(signals);
  return signals;
}

void serialize_left_out(base::JsonWriter& json, const std::vector<LeftOutGroup>& groups) {
  json.begin_array();
  for (const LeftOutGroup& group : groups) {
    // Keys are given in alphabetical order, and a missing amount goes through field as the NaN it
    // holds.
    json.begin_sorted_object()
        .field("metric_amount", group.metric_amount)
        .field("modeled_amount", group.modeled_amount)
        .field("rows", static_cast<uint64_t>(group.rows))
        .field("side", side_name(group.side))
        .key("without")
        .strings(group.without)
        .end_object();
  }
  json.end_array();
}

}  // namespace tallowmere::drivers
