/*
 * Derives the paths of report files. split_report_paths pairs a Markdown path with a JSON path
 * from one output path. default_artifact_path builds `artifacts/<prefix><stem>.md` or `.json` from
 * an input file name, and ensure_parent_dir creates the directories a path needs before it is
 * written. The helpers compare ASCII case-insensitively, replace invalid UTF-8 in a stem, and
 * recognise a stem made only of white space.
 */
#include "factor_cli/inputs/report_paths.h"

#include <string>
#include <system_error>

#include "base/error.h"

namespace tallowmere::inputs {

namespace {

// Only A–Z are folded; bytes of 0x80 and above are compared as they are, so non-ASCII letters
// never match across case.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Replaces each maximal invalid UTF-8 subsequence by U+FFFD, so a file name in a legacy encoding
// still yields a readable report name.
std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // need counts continuation bytes, and lo/hi narrow only the first of them, which rules out
    // overlong forms (E0, F0), surrogates (ED) and code points above U+10FFFF (F4); a lead of
    // 0x80–0xC1 or F5–FF keeps need 0, so that single byte becomes U+FFFD.
    size_t need = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c == 0xE0) {
      need = 2, lo = 0xA0;
    } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
      need = 2;
    } else if (c == 0xED) {
      need = 2, hi = 0x9F;
    } else if (c == 0xF0) {
      need = 3, lo = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3) {
      need = 3;
    } else if (c == 0xF4) {
      need = 3, hi = 0x8F;
    }
    size_t k = 1;
    bool complete = need > 0;
    for (size_t m = 0; m < need; ++m) {
      unsigned char min = m == 0 ? lo : 0x80;
      unsigned char max = m == 0 ? hi : 0xBF;
      if (i + k >= n || p[i + k] < min || p[i + k] > max) {
        complete = false;
        break;
      }
      ++k;
    }
    if (complete) {
      out.append(bytes.substr(i, k));
    } else {
      out.append(kReplacement);
    }
    // k covers the lead and any valid continuation bytes before the break, so "\xE2\x82" at the
    // end of input gives one U+FFFD for two bytes, and a byte that broke a sequence is read again
    // as a new lead.
    i += k;
  }
  return out;
}

// Unicode White_Space, decoded from UTF-8; the stem test needs nothing more.
bool is_blank_text(std::string_view s) {
  // Every White_Space code point lies below U+10000, so a lead byte of four or more bytes ends the
  // test with false; continuation bytes are masked, not checked.
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    uint32_t cp;
    size_t len;
    if (c < 0x80) {
      cp = c, len = 1;
    } else if ((c & 0xE0) == 0xC0 && i + 1 < s.size()) {
      cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu), len = 2;
    } else if ((c & 0xF0) == 0xE0 && i + 2 < s.size()) {
      cp = ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
           (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
      len = 3;
    } else {
      return false;
    }
    bool ws = (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 ||
              cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
              cp == 0x202F || cp == 0x205F || cp == 0x3000;
    if (!ws) return false;
    i += len;
  }
  return true;
}

}  // namespace

// Examples: "out/r.JSON" gives {"out/r.md", "out/r.JSON"}; "out/r" and "out/r.txt" are kept as the
// first path, with "out/r.json" beside them; substr(1) drops the dot.
ReportPaths split_report_paths(const std::filesystem::path& out) {
  // std::filesystem agrees with the rule we want: a file name whose only "." leads it (".json")
  // has no extension, so it gains one rather than losing its whole name.
  std::string ext = out.extension().string();
  if (!ext.empty() && ascii_iequals(std::string_view(ext).substr(1), "json")) {
    std::filesystem::path md = out;
    md.replace_extension("md");
    return {md, out};
  }
  std::filesystem::path json = out;
  json.replace_extension("json");
  return {out, json};
}

void ensure_parent_dir(const std::filesystem::path& path) {
  std::filesystem::path parent = path.parent_path();
  // A bare file name has no parent, so nothing is created; an existing directory is no error for
  // create_directories.
  if (parent.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) throw base::Error(ec.message());
}

// Examples with prefix "investigate_": "sales.csv" gives "artifacts/investigate_sales.md";
// "Investigate_Q1.csv" already starts with the prefix, case aside, and stays
// "artifacts/Investigate_Q1.md"; a blank stem gives "artifacts/investigate_analysis.md".
std::filesystem::path default_artifact_path(std::string_view prefix,
                                            const std::filesystem::path& input, bool json) {
  std::string stem = utf8_lossy(input.stem().string());
  if (stem.empty() || is_blank_text(stem)) stem = "analysis";
  std::string name;
  if (stem.size() >= prefix.size() && ascii_iequals(std::string_view(stem).substr(0, prefix.size()), prefix)) {
    name = stem;
  } else {
    name = std::string(prefix) + stem;
  }
  std::filesystem::path out = std::filesystem::path("artifacts") / name;
  out.replace_extension(json ? "json" : "md");
  return out;
}

std::filesystem::path investigate_artifact_path(const std::filesystem::path& input, bool json) {
  return default_artifact_path("investigate_", input, json);
}

std::filesystem::path drivers_artifact_path(const std::filesystem::path& input, bool json) {
  return default_artifact_path("drivers_", input, json);
}

// Json output selects the .json name; any other format selects .md.
std::filesystem::path investigate_artifact_path(const cli::InvestigateArgs& args) {
  return investigate_artifact_path(args.input, args.output_format == cli::OutputFormat::Json);
}

std::filesystem::path drivers_artifact_path(const cli::AnalyzeDriversArgs& args) {
  return drivers_artifact_path(args.input, args.output_format == cli::OutputFormat::Json);
}

}  // namespace tallowmere::inputs
