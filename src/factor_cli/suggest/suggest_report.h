// The output half of analyze-suggest: the suggested analysis profile (a `[profiles.<name>]` TOML
// table that --profile-config reads back, or the same content as one line of JSON), the markdown
// and JSON reports of the column profiling, their paths, and the order of writes and prints.
//
// Callers may rely on:
//   - the TOML profile reads back through `apply_analyze_profile` with every name unchanged:
//     strings are TOML basic strings, and the table key is bare only for names made of ASCII
//     letters, digits, "_" and "-";
//   - extensions are replaced after the last "." of the last path component (a leading "." does
//     not count) and added when there is none;
//   - the profile is written first, then the reports; every line is printed only after all
//     writes succeeded, and the profile line comes last;
//   - a write failure throws base::Error naming the file ("cannot create report 'sub/x.md': No
//     such file or directory"); what was written before it stays on disk, and the file that
//     failed keeps its earlier content;
//   - the missing folders above each file are created just before it is written, as every other
//     command does (a file in the way is refused: "cannot create report folder 'a': Not a
//     directory");
//   - two outputs that would land in the same file, or an output that is the --input file, are
//     refused before anything is written, so that no file announced as written has been
//     overwritten by another and the data is never replaced by its report.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/text_sink.h"
#include "factor_cli/options/options.h"
#include "factor_cli/suggest/suggest_profile.h"

namespace tallowmere::suggest {

// The suggested profile's text in the chosen form.
std::string suggested_profile_toml(const SuggestReport& report, size_t auto_group_k);
std::string suggested_profile_json(const SuggestReport& report, size_t auto_group_k);

// The path with the extension of its last component replaced by (or given) `extension`.
std::filesystem::path with_extension(const std::filesystem::path& path, std::string_view extension);

// --out-profile, or --out with the extension "toml" or "json" after --profile-format. Throws
// base::Error when that --out is a device or a descriptor, beside which no file can go.
std::filesystem::path suggested_profile_path(const options::AnalyzeSuggestArgs& args);

// The suggested profile's text, in the format --profile-format asks for (written with the report's
// files, together: `write_suggest_outputs`).
std::string suggested_profile_text(const SuggestReport& report, const options::AnalyzeSuggestArgs& args);

// The markdown report; `profile_path` is the displayed path of the suggested profile.
void write_suggest_markdown(base::TextSink& out, const SuggestReport& report, std::string_view profile_path);

// The JSON report: the record's fields in declaration order, pretty-printed.
void write_suggest_report_json(base::TextSink& out, const SuggestReport& report);

// Writes the profile and the reports and prints where they went.
void write_suggest_outputs(const SuggestReport& report, const options::AnalyzeSuggestArgs& args);

}  // namespace tallowmere::suggest
