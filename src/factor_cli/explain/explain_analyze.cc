#include "factor_cli/explain/explain_analyze.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/json_strict.h"
#include "base/output.h"
#include "base/strings.h"
#include "base/text_source.h"
#include "base/utf8.h"
#include "factor_cli/explain/analysis_evidence.h"
#include "factor_cli/explain/explain.h"
#include "factor_cli/grounding/evidence_checks.h"
#include "factor_cli/inputs/json_reports.h"
#include "llm/client.h"
#include "llm/reply_text.h"

namespace tallowmere::explain {

namespace {

constexpr std::string_view kAnalyzeSystem =
    "You are an analytics assistant. Use only provided analysis context. If missing, say unknown. "
    "Respond in plain text bullets only. Cite evidence IDs like [E1], [E2] for each factual claim. "
    "Use at most 2 decimal places.";

// Every non-overlapping occurrence of `what`, scanned left to right, replaced by `with`.
std::string replace_all(std::string_view text, std::string_view what, std::string_view with) {
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  while (true) {
    size_t found = text.find(what, at);
    if (found == std::string_view::npos) break;
    out.append(text.substr(at, found - at));
    out.append(with);
    at = found + what.size();
  }
  out.append(text.substr(at));
  return out;
}

size_t ascii_letters(std::string_view text) {
  size_t n = 0;
  for (char c : text) n += ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) ? 1 : 0;
  return n;
}

// The words of the line (split at any Unicode white space) joined by single spaces.
std::string collapse_white_space(std::string_view line) {
  std::string out;
  size_t pos = 0;
  size_t word_start = std::string_view::npos;
  auto flush = [&](size_t end) {
    if (word_start == std::string_view::npos) return;
    if (!out.empty()) out += ' ';
    out.append(line.substr(word_start, end - word_start));
    word_start = std::string_view::npos;
  };
  while (pos < line.size()) {
    size_t start = pos;
    char32_t cp = base::decode_next(line, pos);
    if (base::is_white_space(cp)) {
      flush(start);
    } else if (word_start == std::string_view::npos) {
      word_start = start;
    }
  }
  flush(line.size());
  return out;
}

// The cleaned form of one reply line, or nothing when the line is dropped before de-duplication.
std::optional<std::string> clean_line(std::string_view raw) {
  std::string line = replace_all(raw, "```", " ");
  line = replace_all(line, "**", "");
  line = replace_all(line, "__", "");
  line = replace_all(line, "`", "");
  // "//" is markdown-ish noise in model replies, but part of any URL.
  if (line.find("://") == std::string::npos) line = replace_all(line, "//", "");

  std::string_view view = base::trim(line);
  while (!view.empty() && view.front() == '-') view.remove_prefix(1);
  while (!view.empty() && view.front() == '*') view.remove_prefix(1);
  view = base::trim(view);
  if (view.empty()) return std::nullopt;

  std::string lowered = base::ascii_lower(view);
  for (std::string_view prefix : {"question:", "analysis context:", "here is", "summary:"}) {
    if (lowered.starts_with(prefix)) return std::nullopt;
  }
  if (ascii_letters(view) < 8) return std::nullopt;
  return collapse_white_space(view);
}

using base::path_text;

}  // namespace

std::string clean_llm_bullets(std::string_view reply, size_t limit) {
  std::string_view base_text = base::trim(reply);
  if (auto after = llm::text_after_last_assistant(reply)) {
    std::string_view trimmed = base::trim(*after);
    if (!trimmed.empty()) base_text = trimmed;
  }

  std::vector<std::string> bullets;
  std::set<std::string, std::less<>> taken;
  std::string_view rest = base_text;
  bool more = true;
  while (more && bullets.size() < limit) {
    size_t end = rest.find('\n');
    std::string_view raw = rest.substr(0, end);
    more = end != std::string_view::npos;
    if (more) {
      rest.remove_prefix(end + 1);
      if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    }
    std::optional<std::string> line = clean_line(raw);
    if (!line) continue;
    if (!taken.insert(base::ascii_lower(*line)).second) continue;
    bullets.push_back("- " + *line);
  }

  return base::join(bullets, "\n");
}

void run_explain_analyze(options::ExplainAnalyzeArgs args) {
  std::string text;
  try {
    // A stream is read no further than its report, or than the first byte that cannot be one.
    text = base::read_json_text(std::filesystem::path(args.analysis_json));
  } catch (const base::Error& e) {
    throw base::Error(
        base::fmt("failed to read analysis json '{}': {}", path_text(args.analysis_json), e.message()));
  }

  nlohmann::json report;
  try {
    // The strict reader checks that the text is exactly one JSON value and words its problems
    // with their line and column; the free-form value is then taken from the same text.
    base::JsonStrictReader reader = base::JsonStrictReader::from_text(text);
    reader.skip_value();
    reader.finish();
    report = nlohmann::json::parse(text);
  } catch (const base::Error& e) {
    throw base::Error(
        base::fmt("failed to parse analysis json '{}': {}", path_text(args.analysis_json), e.message()));
  } catch (const nlohmann::json::exception& e) {
    // Not expected after the strict check (both read the same grammar), but never a crash.
    throw base::Error(
        base::fmt("failed to parse analysis json '{}': {}", path_text(args.analysis_json), e.what()));
  }

  // Any other JSON would be read as an analysis without a segment and answered about as such.
  if (!inputs::is_analysis_report(report) && !inputs::is_investigation_report(report)) {
    throw base::Error(
        base::fmt("analysis json '{}' is neither an analysis report nor an investigation report (it has no "
                  "\"groups\" and no \"steps\" array); pass a JSON report written by analyze or investigate",
                  path_text(args.analysis_json)));
  }

  auto client = explain_client(args.backend, args.model);
  const AnalysisEvidence evidence = build_analysis_evidence(report);
  const std::string context = build_analysis_context(report, evidence);
  const std::string user = "Question: " + args.question + "\n\nAnalysis context:\n" + context;
  // The evidence bounds every label; what can still make the context long is a report with very
  // many alerts or columns.
  check_prompt_fits(
      args.backend, args.model, kAnalyzeSystem, user,
      {args.question, context, base::fmt("the analysis context of '{}'", path_text(args.analysis_json)),
       "explain a report with fewer alerts, group-by columns and metrics"});

  const std::string reply = client->answer(kAnalyzeSystem, user);
  const size_t limit = args.max_bullets == 0 ? 1 : args.max_bullets;
  std::string answer = clean_llm_bullets(reply, limit);
  if (args.strict_facts) {
    if (auto failure = grounding::strict_facts_failure(answer, evidence)) {
      // Standard output shows only the replacement; the user learns here that the model's own
      // answer was turned down, and why.
      base::print_warning("the model's answer was replaced: " + *failure);
      // The fallback's bullets are the program's own lines around the evidence texts, whose
      // labels are escaped already (analysis_evidence.h): a tab or a line break in a label
      // neither reaches the terminal nor splits its bullet.
      answer = grounding::fallback_evidence_answer(evidence, limit);
    }
  }

  // The model's bullets keep their lines; other control characters are shown escaped.
  base::print_lines(base::trim(answer));
  if (!evidence.empty()) {
    base::print_line("");
    base::print_line("Evidence:");
    for (size_t i = 0; i < evidence.size(); ++i) {
      base::print_line(base::fmt("- [E{}] {}", i + 1, evidence[i]));
    }
  }
}

}  // namespace tallowmere::explain
