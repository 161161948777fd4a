/*
 * Tests apply_analyze_profile through its results and its error text. Built-in profiles (exec,
 * segment, supplier) are picked by a trimmed, case-insensitive name and fill only fields still at
 * their defaults. File profiles come from `[profiles.<name>]` tables of a TOML file. Each error
 * case fixes the exact message. The fixture writes every TOML file into a scratch directory, and
 * error_of turns a thrown error into its message so that cases compare plain strings.
 */
#include "factor_cli/inputs/profiles.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/error.h"
#include "base/test_files.h"

namespace tallowmere::inputs {
namespace {

namespace fs = std::filesystem;

class ProfilesTest : public ::testing::Test {
 protected:
  // Writes in binary mode so that bytes such as the Latin-1 `\xE9` reach the file unchanged; the
  // temporary stream is closed at the end of its statement, so the file is complete before its
  // path is returned.
  std::string write(const std::string& name, const std::string& text) {
    fs::path p = root_ / name;
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }

  static std::string error_of(const options::AnalyzeArgs& args) {
    return base::testing::error_of([&] { apply_analyze_profile(args); });
  }

  base::testing::ScratchDir scratch_;
  // Declared after scratch_ on purpose: members are initialized in declaration order, so the
  // scratch directory exists before its path is read.
  const fs::path root_ = scratch_.path();
};

// Every field other than profile keeps its default, and the built-ins fill only fields at their
// defaults.
options::AnalyzeArgs with_profile(std::string name) {
  options::AnalyzeArgs a;
  a.profile = std::move(name);
  return a;
}

TEST_F(ProfilesTest, BuiltinsFillOnlyDefaults) {
  // Trimmed and case-insensitive; every other field comes back untouched.
  options::AnalyzeArgs a = with_profile("  Exec ");
  // top 7 is not a default value, so exec must keep it, while the defaulted auto_group_k and
  // min_records take exec's 3 and 20.
  a.top = 7;
  a.input = "data.csv";
  options::AnalyzeArgs got = apply_analyze_profile(a);
  EXPECT_EQ(got.auto_group_k, 3u);
  EXPECT_EQ(got.min_records, 20u);
  EXPECT_EQ(got.top, 7u);
  // The name comes back as typed, spaces and capitals included: trimming and case folding apply
  // only to the lookup.
  EXPECT_EQ(got.profile, a.profile);
  EXPECT_EQ(got.input, a.input);

  // A default typed on the command line is indistinguishable from no value, so it is replaced.
  a.top = 20;
  EXPECT_EQ(apply_analyze_profile(a).top, 12u);

  options::AnalyzeArgs s = with_profile("supplier");
  s.min_records = 5;
  s.auto_group_k = 4;
  got = apply_analyze_profile(s);
  EXPECT_EQ(got.min_records, 5u);
  EXPECT_EQ(got.auto_group_k, 4u);
  EXPECT_EQ(got.top, 20u);

  got = apply_analyze_profile(with_profile("segment"));
  EXPECT_EQ(got.min_records, 20u);
  EXPECT_EQ(got.auto_group_k, 5u);
}

// With no profile named, the config path is never opened, so even a missing file gives no error
// and the arguments come back equal.
TEST_F(ProfilesTest, NoProfileReadsNothing) {
  options::AnalyzeArgs a;
  a.profile_config = (root_ / "missing.toml").string();
  EXPECT_EQ(apply_analyze_profile(a), a);
}

TEST_F(ProfilesTest, FileProfilesLookupAndFill) {
  // A top-level key outside `profiles` and an unknown key inside one are both ignored; the quoted
  // key `'odd name'` and a TOML date for rank_by are checked below.
  std::string path = write("p.toml",
                           "title = 'ignored'\n"
                           "[profiles.Weekly]\n"
                           "group_by = ['region', 'channel']\n"
                           "metrics = ['revenue']\n"
                           "where_clauses = ['region=North']\n"
                           "rank_by = 'revenue'\n"
                           "top = 5\n"
                           "min_records = 3\n"
                           "auto_group_k = 2\n"
                           "unknown_key = 1\n"
                           "[profiles.'odd name']\n"
                           "rank_by = 2024-01-31\n");
  // "weekly" finds `[profiles.Weekly]` by case folding; metrics and rank_by set here win, while
  // group_by, `where` (from `where_clauses`), top, min_records and auto_group_k come from the
  // file.
  options::AnalyzeArgs a = with_profile("weekly");
  a.profile_config = path;
  a.metrics = {"cost"};
  a.rank_by = "cost";
  options::AnalyzeArgs got = apply_analyze_profile(a);
  EXPECT_EQ(got.group_by, (std::vector<std::string>{"region", "channel"}));
  EXPECT_EQ(got.metrics, (std::vector<std::string>{"cost"}));
  EXPECT_EQ(got.where, (std::vector<std::string>{"region=North"}));
  EXPECT_EQ(got.rank_by, "cost");
  EXPECT_EQ(got.top, 5u);
  EXPECT_EQ(got.min_records, 3u);
  EXPECT_EQ(got.auto_group_k, 2u);

  a = with_profile("odd name");
  a.profile_config = path;
  // A date value is accepted where a string is expected and comes back as written.
  EXPECT_EQ(apply_analyze_profile(a).rank_by, "2024-01-31");

  // An exact match wins over a case-folded one.
  std::string two = write("two.toml", "[profiles.WEEKLY]\ntop = 1\n[profiles.weekly]\ntop = 2\n");
  a = with_profile("weekly");
  a.profile_config = two;
  // WEEKLY comes first with top 1, yet the exact key weekly with top 2 is chosen.
  EXPECT_EQ(apply_analyze_profile(a).top, 2u);
}

TEST_F(ProfilesTest, Errors) {
  std::string no_exec = write("no_exec.toml", "[profiles.other]\ntop = 3\n");
  std::string no_profiles = write("none.toml", "[other]\ntop = 3\n");
  std::string negative = write("neg.toml", "[profiles.ok]\ntop = 3\n[profiles.other]\ntop = -1\n");
  std::string float_top = write("float.toml", "[profiles.ok]\ntop = 12.0\n");
  std::string bad_list = write("list.toml", "[profiles.ok]\nmetrics = 'revenue'\n");
  std::string bad_item = write("item.toml", "[profiles.ok]\nmetrics = ['a', 1]\n");
  std::string bad_min = write("min.toml", "[profiles.ok]\nmin_records = -2\n");
  std::string syntax = write("syntax.toml", "[profiles.ok\n");
  std::string not_utf8 = write("latin1.toml", "# caf\xE9\n[profiles.ok]\n");
  std::string missing = (root_ / "missing.toml").string();
  // 40,000 levels used to overflow the stack inside the TOML library.
  std::string deep_levels;
  // Builds "a.a.a…" with 40,000 segments; segment k starts at column 2k-1.
  for (int i = 0; i < 40000; ++i) deep_levels += i == 0 ? "a" : ".a";
  std::string deep_key =
      write("deep_key.toml", "[profiles.ok]\ngroup_by = ['region']\n" + deep_levels + " = 1\n");
  std::string deep_table = write("deep_table.toml", "[profiles.ok]\n[" + deep_levels + "]\n");

  // A config of nullopt means no --profile-config, so the name is looked up among the built-ins
  // alone.
  struct Case {
    std::string profile;
    std::optional<std::string> config;
    std::string message;
  };
  // Traced positions: "top = -1" puts its value at column 7; the deep key sits below
  // `[profiles.ok]` (level 2), so segment 63 is level 65, the first over 64, at column 2·63-1 =
  // 125; in the header, segment 65 follows "[" at column 2·65 = 130. The negative case also shows
  // that every profile in the file is checked, not only the one asked for.
  const Case cases[] = {
      {"  ", std::nullopt,
       "unknown profile '  '. Built-ins: exec, segment, supplier. Or pass --profile-config <path.toml>."},
      {"weekly", std::nullopt,
       "unknown profile 'weekly'. Built-ins: exec, segment, supplier. Or pass --profile-config <path.toml>."},
      {"exec", no_exec, "profile 'exec' not found in " + no_exec},
      {"ok", no_profiles, "failed to parse profile config '" + no_profiles + "': missing field `profiles`"},
      {"ok", negative,
       "failed to parse profile config '" + negative +
           "': invalid value: integer `-1`, expected usize for key `profiles.other.top` at line 4, column 7"},
      {"ok", float_top,
       "failed to parse profile config '" + float_top +
           "': invalid type: floating point `12.0`, expected usize for key `profiles.ok.top` at line 2, "
           "column 7"},
      {"ok", bad_list,
       "failed to parse profile config '" + bad_list +
           "': invalid type: string \"revenue\", expected a sequence for key `profiles.ok.metrics` at line "
           "2, "
           "column 11"},
      {"ok", bad_item,
       "failed to parse profile config '" + bad_item +
           "': invalid type: integer `1`, expected a string for key `profiles.ok.metrics` at line 2, column "
           "17"},
      {"ok", bad_min,
       "failed to parse profile config '" + bad_min +
           "': invalid value: integer `-2`, expected u64 for key `profiles.ok.min_records` at line 2, column "
           "15"},
      {"ok", deep_key,
       "failed to parse profile config '" + deep_key +
           "': keys, tables and arrays nest more than 64 levels deep at line 3, column 125"},
      {"ok", deep_table,
       "failed to parse profile config '" + deep_table +
           "': keys, tables and arrays nest more than 64 levels deep at line 2, column 130"},
      {"ok", missing, "failed to read profile config '" + missing + "': No such file or directory"},
      {"ok", root_.string(), "failed to read profile config '" + root_.string() + "': Is a directory"},
      {"ok", not_utf8,
       "failed to read profile config '" + not_utf8 + "': stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    options::AnalyzeArgs a = with_profile(c.profile);
    a.profile_config = c.config;
    EXPECT_EQ(error_of(a), c.message);
  }
  // The syntax case checks only the prefix and the line, so the library's own wording may change
  // without breaking the test.
  options::AnalyzeArgs a = with_profile("ok");
  a.profile_config = syntax;
  EXPECT_TRUE(error_of(a).starts_with("failed to parse profile config '" + syntax + "': ")) << error_of(a);
  EXPECT_NE(error_of(a).find("line 1"), std::string::npos) << error_of(a);
}

}  // namespace
}  // namespace tallowmere::inputs
