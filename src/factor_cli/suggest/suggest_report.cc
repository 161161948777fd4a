#include "factor_cli/suggest/suggest_report.h"

#include <optional>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/format.h"
#include "base/json_writer.h"
#include "base/markdown_text.h"
#include "base/output.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "factor_cli/options/list_items.h"
#include "factor_cli/outputs/report_files.h"
#include "factor_cli/outputs/report_paths.h"
#include "factor_cli/outputs/same_file_guard.h"

namespace tallowmere::suggest {

namespace fs = std::filesystem;

namespace {

// Fixed settings of every suggested profile.
constexpr int kSuggestedTop = 15;
constexpr int kSuggestedMinRecords = 10;

// A TOML basic string: backslash, double quote and every control character (U+0000 to U+001F
// and U+007F) escaped, everything else written as it is.
void append_toml_string(std::string& out, std::string_view raw) {
  std::string valid;
  std::string_view text = raw;
  if (!base::is_valid_utf8(raw)) {
    valid = base::decode_utf8_lossy(raw);  // a TOML file must be UTF-8
    text = valid;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('"');
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\\':
        out.append("\\\\");
        break;
      case '"':
        out.append("\\\"");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\r':
        out.append("\\r");
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

bool is_bare_toml_key(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

void append_toml_list_line(std::string& out, std::string_view key, const std::vector<std::string>& values) {
  if (values.empty()) return;  // an empty list is left out, so the profile does not set it
  out.append(key).append(" = [");
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out.append(", ");
    append_toml_string(out, values[i]);
  }
  out.append("]\n");
}

// Column names as the markdown report shows them, each quoted as a list option takes it.
std::string joined_or_none(const std::vector<std::string>& values) {
  return values.empty() ? std::string("(none)")
                        : base::markdown_text_list(options::quoted_list_items(values), ", ");
}

std::string text_or_none(const std::optional<std::string>& value) {
  return value ? base::markdown_text(*value) : std::string("(none)");
}

// The report files of the run. Both takes the JSON path from --out with its extension replaced,
// so an --out ending in ".json" names both files and is refused below. The folders above each
// file are created just before it is written, as for every other command's reports.
outputs::ReportFiles report_targets(const options::AnalyzeSuggestArgs& args) {
  fs::path out = args.out;
  outputs::ReportFiles files;
  switch (args.output_format) {
    case options::SuggestOutputFormat::Md:
      files.markdown = out;
      break;
    case options::SuggestOutputFormat::Json:
      files.json = out;
      break;
    case options::SuggestOutputFormat::Both:
      files.markdown = out;
      // Beside a device or a descriptor there is no place for a file: the markdown goes where
      // the user named, alone.
      if (!base::write_target(out).in_place()) files.json = with_extension(out, "json");
      break;
  }
  return files;
}

// Writing one output over another would lose the first while its line still claims it was
// written, so such combinations are refused before anything is written. This command says which
// option to change: the profile against each report first, then the two reports. Unlike the
// general check, a profile or report written in place (a device) is refused here too.
void refuse_shared_files(const fs::path& profile, const outputs::ReportFiles& reports) {
  static constexpr std::string_view kProfile = "the suggested profile";
  std::vector<outputs::NamedFile> files = {{std::string(kProfile), profile}};
  if (reports.markdown) files.push_back({"the markdown report", *reports.markdown});
  if (reports.json) files.push_back({"the JSON report", *reports.json});
  outputs::refuse_shared_outputs(files, [](const outputs::NamedFile& first, const outputs::NamedFile&) {
    if (first.option == kProfile) {
      return base::fmt(
          "the suggested profile would be written to '{}', which is also a report path; pass --out-profile "
          "with another path",
          base::path_text(first.path));
    }
    return base::fmt(
        "--out '{}' would receive both the markdown and the JSON report; give --out another extension than "
        "'json', or pass --output-format json",
        base::path_text(first.path));
  });
}

}  // namespace

std::string suggested_profile_toml(const SuggestReport& report, size_t auto_group_k) {
  std::string out = "[profiles.";
  if (is_bare_toml_key(report.profile_name)) {
    out.append(report.profile_name);
  } else {
    append_toml_string(out, report.profile_name);
  }
  out.append("]\n");
  append_toml_list_line(out, "group_by", report.suggested_group_by);
  append_toml_list_line(out, "metrics", report.suggested_metrics);
  if (report.suggested_rank_by) {
    out.append("rank_by = ");
    append_toml_string(out, *report.suggested_rank_by);
    out.push_back('\n');
  }
  out.append(base::fmt("top = {}\n", kSuggestedTop));
  out.append(base::fmt("min_records = {}\n", kSuggestedMinRecords));
  out.append(base::fmt("auto_group_k = {}\n", auto_group_k));
  return out;
}

std::string suggested_profile_json(const SuggestReport& report, size_t auto_group_k) {
  base::JsonWriter w(base::JsonStyle::Compact);
  w.begin_object();
  w.key("profiles").begin_object();
  w.key(report.profile_name).begin_object();
  // The profile's keys in sorted order.
  w.field("auto_group_k", static_cast<uint64_t>(auto_group_k));
  w.key("group_by").strings(report.suggested_group_by);
  w.key("metrics").strings(report.suggested_metrics);
  w.field("min_records", kSuggestedMinRecords);
  w.field("rank_by", report.suggested_rank_by);
  w.field("top", kSuggestedTop);
  w.end_object();
  w.end_object();
  w.end_object();
  return w.take();
}

fs::path with_extension(const fs::path& path, std::string_view extension) {
  // The last component of "a/b/" or "a/b/." is b: std::filesystem would see an empty file name
  // there and put a hidden ".toml" inside the directory instead of writing a/b.toml.
  std::string text = path.native();
  while (text.size() > 1 && (text.back() == '/' || text.ends_with("/."))) {
    text.pop_back();
  }
  fs::path out(text);
  const std::string name = out.filename().native();
  // No component to give an extension to ("/", ".", ".."): the path stays as it is.
  if (name.empty() || name == "." || name == "..") return path;
  // std::filesystem takes the extension after the last "." of the file name, and a name whose
  // only "." leads it has none, so ".env" becomes ".env.toml" rather than ".toml".
  out.replace_extension(fs::path(std::string(extension)));
  return out;
}

fs::path suggested_profile_path(const options::AnalyzeSuggestArgs& args) {
  if (args.out_profile) return fs::path(*args.out_profile);
  // "/dev/null.toml" would be a regular file in /dev, and the profile is the one output the
  // user cannot do without, so it is not dropped either.
  if (base::write_target(args.out).in_place()) {
    throw base::Error(
        base::fmt("--out '{}' is not a file, so the suggested profile has no path beside it; "
                  "pass --out-profile",
                  base::path_text(args.out)));
  }
  return with_extension(fs::path(args.out),
                        args.profile_format == options::ProfileFormat::Toml ? "toml" : "json");
}

std::string suggested_profile_text(const SuggestReport& report, const options::AnalyzeSuggestArgs& args) {
  return args.profile_format == options::ProfileFormat::Toml
             ? suggested_profile_toml(report, args.auto_group_k)
             : suggested_profile_json(report, args.auto_group_k);
}

void write_suggest_markdown(base::TextSink& md, const SuggestReport& report, std::string_view profile_path) {
  auto line = [&md](std::string_view text) {
    md.append(text);
    md.push_back('\n');
  };
  line("# Analyze Suggest Report");
  line("");
  line(base::fmt("- Input: {}", base::markdown_text(report.input)));
  line(base::fmt("- Sampled rows: {}", report.sampled_rows));
  line(base::fmt("- Sample mode: {} (seed={})", report.sample_mode, report.sample_seed));
  line(base::fmt("- Suggested profile name: {}", base::markdown_code_span(report.profile_name)));
  line(base::fmt("- Suggested profile path: {}", base::markdown_text(profile_path)));
  line("");
  line("## Suggested Columns");
  line("");
  line(base::fmt("- group_by: {}", joined_or_none(report.suggested_group_by)));
  line(base::fmt("- metrics: {}", joined_or_none(report.suggested_metrics)));
  line(base::fmt("- rank_by: {}", text_or_none(report.suggested_rank_by)));
  line(base::fmt("- date_column: {}", text_or_none(report.suggested_date_column)));
  line("");
  if (!report.warnings.empty()) {
    line("## Warnings");
    line("");
    for (const std::string& w : report.warnings) line(base::fmt("- {}", base::markdown_text(w)));
    line("");
  }
  line("## Column Profile");
  line("");
  line("| Column | Role | Fill % | Distinct | Numeric Ratio | Date Ratio | Top Values |");
  line("|---|---|---:|---:|---:|---:|---|");
  for (const ColumnProfile& c : report.columns) {
    std::string top;
    for (size_t i = 0; i < c.top_values.size(); ++i) {
      if (i > 0) top.append("; ");
      top.append(base::fmt("{} ({})", base::markdown_text(c.top_values[i].first), c.top_values[i].second));
    }
    line(base::fmt("| {} | {} | {}% | {} | {} | {} | {} |", base::markdown_text(c.name), c.inferred_role,
                   base::format_fixed(c.fill_pct, 1), c.distinct_count,
                   base::format_fixed(c.numeric_ratio, 2), base::format_fixed(c.date_ratio, 2), top));
  }
}

void write_suggest_report_json(base::TextSink& out, const SuggestReport& report) {
  base::JsonWriter w(out, base::JsonStyle::Pretty);
  w.begin_object();
  w.field("input", report.input);
  w.field("sampled_rows", report.sampled_rows);
  w.field("sample_mode", report.sample_mode);
  w.field("sample_seed", report.sample_seed);
  w.field("profile_name", report.profile_name);
  w.key("suggested_group_by").strings(report.suggested_group_by);
  w.key("suggested_metrics").strings(report.suggested_metrics);
  w.field("suggested_rank_by", report.suggested_rank_by);
  w.field("suggested_date_column", report.suggested_date_column);
  w.key("warnings").strings(report.warnings);
  w.key("columns").begin_array();
  for (const ColumnProfile& c : report.columns) {
    w.begin_object();
    w.field("name", c.name);
    w.field("non_empty", c.non_empty);
    w.field("fill_pct", c.fill_pct);
    w.field("distinct_count", c.distinct_count);
    w.field("numeric_ratio", c.numeric_ratio);
    w.field("date_ratio", c.date_ratio);
    w.field("inferred_role", c.inferred_role);
    w.key("top_values").begin_array();
    for (const auto& [value, count] : c.top_values) {
      w.begin_array().string(value).unsigned_integer(count).end_array();
    }
    w.end_array();
    w.end_object();
  }
  w.end_array();
  w.end_object();
  w.finish();
}

void write_suggest_outputs(const SuggestReport& report, const options::AnalyzeSuggestArgs& args) {
  const fs::path profile_path = suggested_profile_path(args);
  const outputs::ReportFiles targets = report_targets(args);
  refuse_shared_files(profile_path, targets);
  std::vector<outputs::NamedFile> written = outputs::named_report_files(targets, "--out");
  written.push_back({args.out_profile ? "--out-profile" : "--out", profile_path});
  outputs::refuse_unsafe_outputs(written, {{"--input", args.input}});

  // The profile is written first and put in place together with the report's files, so that a
  // run that fails replaces none of them; the lines are printed only once every file is in place,
  // and the profile's line comes last.
  outputs::ensure_parent_dir(profile_path);
  const std::string profile_text = suggested_profile_text(report, args);
  const std::string profile_shown = base::path_text(profile_path);
  outputs::ReportLines lines{
      .markdown = "Analyze suggest report (markdown) written to ",
      .json = "Analyze suggest report (json) written to ",
      .both_markdown = "Analyze suggest report (markdown) written to ",
      .both_json = "Analyze suggest report (json) written to ",
      .show_path = base::path_text,
  };
  lines.after.line(base::fmt("Suggested profile {} written to {}",
                             args.profile_format == options::ProfileFormat::Toml ? "TOML" : "JSON",
                             profile_shown));
  outputs::write_report(
      targets,
      {[&](base::TextSink& md) { write_suggest_markdown(md, report, profile_shown); },
       [&](base::TextSink& json) { write_suggest_report_json(json, report); }},
      lines, {{profile_path, [&](base::TextSink& out) { out.append(profile_text); }, "suggested profile"}});
}

}  // namespace tallowmere::suggest
