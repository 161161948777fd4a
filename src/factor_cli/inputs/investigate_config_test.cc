/*
 * Runs find_investigate_config_entry and load_investigate_config against TOML files written into a
 * scratch directory, and compares decoded fields and complete error messages. The fixture writes
 * files with write, builds arguments with with, and captures a thrown message with error_of. The
 * tests cover flag combinations, --profile values treated as paths, which table of a config file
 * supplies the settings, decoding of every key, the text of each failure, deep nesting, and the
 * --profile-config form with its case-insensitive name lookup.
 */
#include "factor_cli/inputs/investigate_config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/error.h"
#include "base/test_files.h"
#include "factor_cli/inputs/investigate_settings.h"

namespace tallowmere::inputs {
namespace {

namespace fs = std::filesystem;

class InvestigateConfigTest : public ::testing::Test {
 protected:
  // Creates any missing parent directories and truncates an existing file of the same name; binary
  // mode keeps the bytes exactly as given. The returned path is what the expected messages embed.
  std::string write(const std::string& name, const std::string& text) {
    fs::path p = root_ / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }

  static std::string error_of(const options::InvestigateArgs& args) {
    // The entry returned by the call is discarded; only the message of the error it throws is
    // compared.
    return base::testing::error_of([&] { find_investigate_config_entry(args); });
  }

  static options::InvestigateArgs with(std::optional<std::string> config, std::optional<std::string> profile,
                                       std::optional<std::string> profile_config) {
    // Only the three file-choosing fields are set; every other argument keeps its default.
    options::InvestigateArgs a;
    a.config = std::move(config);
    a.profile = std::move(profile);
    a.profile_config = std::move(profile_config);
    return a;
  }

  base::testing::ScratchDir scratch_;
  // Declared after scratch_ so that the scratch directory exists, because members are initialised
  // in declaration order.
  const fs::path root_ = scratch_.path();
};

TEST_F(InvestigateConfigTest, ChoosingTheSource) {
  // No file flags at all means no entry and no file access.
  EXPECT_EQ(find_investigate_config_entry(with({}, {}, {})), std::nullopt);
  const std::string both =
      "use either --config <path.toml> or --profile <name> [--profile-config <path.toml>], not both";
  EXPECT_EQ(error_of(with("a.toml", "p", {})), both);
  EXPECT_EQ(error_of(with("a.toml", {}, "b.toml")), both);
  EXPECT_EQ(error_of(with({}, {}, "b.toml")), "--profile-config requires --profile <name>");
  // None of these counts as a path: "team" has no separator or suffix, ".TOML" differs in case
  // from ".toml", and "   " is blank. The message quotes each value untrimmed.
  for (const char* name : {"team", "team.TOML", "   "}) {
    EXPECT_EQ(error_of(with({}, name, {})), std::string("investigate --profile '") + name +
                                                "' expects --profile-config <path.toml>; or use --config "
                                                "<path.toml> for single investigate configs");
  }
}

TEST_F(InvestigateConfigTest, ProfileValuesThatLookLikePathsAreConfigFiles) {
  std::string path = write("team.toml", "metric = \"revenue\"\n");
  // Changes the working directory of the whole process, so that the relative names below resolve
  // inside the scratch directory.
  ASSERT_EQ(chdir(root_.c_str()), 0);
  // A bare file name with the suffix, the same name padded with spaces (trimmed before use), and a
  // "./" prefix all load the same file.
  for (const char* typed : {"team.toml", " team.toml ", "./team.toml"}) {
    auto entry = find_investigate_config_entry(with({}, typed, {}));
    ASSERT_TRUE(entry) << typed;
    EXPECT_EQ(entry->metric, "revenue");
  }
  // A path is reported trimmed.
  EXPECT_EQ(error_of(with({}, " ./missing.toml", {})),
            "failed to read investigate config './missing.toml': No such file or directory");
  // A back slash makes a path too.
  EXPECT_EQ(error_of(with({}, "dir\\team", {})),
            "failed to read investigate config 'dir\\team': No such file or directory");
}

TEST_F(InvestigateConfigTest, WhichTableOfAConfigFile) {
  struct Case {
    const char* toml;
    std::optional<std::string> metric;  // the decoded metric
  };
  // Each case is written to the same c.toml, which write truncates, and only `metric` is compared.
  const Case cases[] = {
      // [investigate] wins over profiles and root keys.
      {"metric = \"root\"\n[investigate]\nmetric = \"inv\"\n[profiles.a]\nmetric = \"a\"\n", "inv"},
      // A single [profiles.<name>] table.
      {"metric = \"root\"\n[profiles.a]\nmetric = \"a\"\n", "a"},
      // profiles as an array of tables: the root table is decoded.
      {"metric = \"root\"\n[[profiles]]\nmetric = \"a\"\n", "root"},
      // Only root keys; a key spelled Question and a table spelled [Investigate] are ignored.
      {"metric = \"root\"\nQuestion = 1\n[Investigate]\nmetric = 3\n", "root"},
      // Unknown keys with values of any kind are ignored.
      {"[investigate]\nextra = [1, 2]\n", std::nullopt},
  };
  for (const Case& c : cases) {
    std::string path = write("c.toml", c.toml);
    EXPECT_EQ(load_investigate_config(path).metric, c.metric) << c.toml;
  }
}

TEST_F(InvestigateConfigTest, DecodesEveryKey) {
  std::string path = write("all.toml", R"(
[investigate]
question = " why? "
mode = "Compare-Snapshots"
base = "b.csv"
new = "n.csv"
postgres_url = "postgres://x"
postgres_ssl_mode = "require"
postgres_ca_file = "ca.pem"
query = "select 1"
query_file = "q.sql"
metric = "revenue"
date_column = "day"
time_grain = "week"
period = "last"
anchor_date = 2024-03-31
current_start = "2024-03-01"
current_end = "2024-03-31"
previous_start = "2024-02-01"
previous_end = "2024-02-29"
dimensions = ["region", "channel"]
drill_fields = ["product"]
max_depth = 4
max_branches = 2
min_contribution = 2.5
min_delta_abs = 5
min_score_improvement = 0.5
min_slice_rows = 7
top_movers = 20
planner = "LLM"
planner_backend = "bedrock"
planner_model = "m"
verbose = true
trace = false
output_format = "json"
out = "out/x.json"
)");
  InvestigateConfigEntry e = load_investigate_config(path);
  // Text values come back exactly as written: surrounding spaces and letter case are kept, and
  // enumerations such as mode are not checked.
  EXPECT_EQ(e.question, " why? ");
  EXPECT_EQ(e.mode, "Compare-Snapshots");
  EXPECT_EQ(e.base, "b.csv");
  EXPECT_EQ(e.new_, "n.csv");
  EXPECT_EQ(e.postgres_url, "postgres://x");
  EXPECT_EQ(e.postgres_ssl_mode, "require");
  EXPECT_EQ(e.postgres_ca_file, "ca.pem");
  EXPECT_EQ(e.query, "select 1");
  EXPECT_EQ(e.query_file, "q.sql");
  EXPECT_EQ(e.metric, "revenue");
  EXPECT_EQ(e.date_column, "day");
  EXPECT_EQ(e.time_grain, "week");
  EXPECT_EQ(e.period, "last");
  EXPECT_EQ(e.anchor_date, "2024-03-31");  // an unquoted TOML date becomes its text
  EXPECT_EQ(e.current_start, "2024-03-01");
  EXPECT_EQ(e.current_end, "2024-03-31");
  EXPECT_EQ(e.previous_start, "2024-02-01");
  EXPECT_EQ(e.previous_end, "2024-02-29");
  EXPECT_EQ(e.dimensions, (std::vector<std::string>{"region", "channel"}));
  EXPECT_EQ(e.drill_fields, (std::vector<std::string>{"product"}));
  // TOML integers decode into the size_t and uint64_t fields unchanged.
  EXPECT_EQ(e.max_depth, 4u);
  EXPECT_EQ(e.max_branches, 2u);
  EXPECT_EQ(e.min_contribution, 2.5);
  EXPECT_EQ(e.min_delta_abs, 5.0);  // an integer decodes as the float of the same value
  EXPECT_EQ(e.min_score_improvement, 0.5);
  EXPECT_EQ(e.min_slice_rows, 7u);
  EXPECT_EQ(e.top_movers, 20u);
  // The planner name keeps its case, since nothing here checks it.
  EXPECT_EQ(e.planner, "LLM");
  EXPECT_EQ(e.planner_backend, "bedrock");
  EXPECT_EQ(e.planner_model, "m");
  EXPECT_EQ(e.verbose, true);
  EXPECT_EQ(e.trace, false);
  EXPECT_EQ(e.output_format, "json");
  EXPECT_EQ(e.out, "out/x.json");
}

TEST_F(InvestigateConfigTest, ConfigFileMessages) {
  struct Case {
    const char* toml;     // nullptr: the file does not exist
    std::string message;  // after "<path>"
  };
  const Case cases[] = {
      {nullptr, "failed to read investigate config '{}': No such file or directory"},
      {"a = \"unterminated\n", "failed to parse investigate config '{}': "},
      {"[profiles]\n", "investigate config '{}' has empty [profiles] table"},
      {"[profiles.a]\nx = 1\n[profiles.b]\nx = 2\n",
       "investigate config '{}' has multiple [profiles.*] entries; choose one with --profile <name> "
       "--profile-config "
       "<path.toml>"},
      {"[profiles]\na = 1\n", "investigate config '{}' from [profiles.a] must be a TOML table"},
      {"investigate = 3\n", "investigate config '{}' from [investigate] must be a TOML table"},
      {"[investigate]\nmax_depth = 3.0\n",
       "failed to decode investigate config '{}' from [investigate]: invalid type: floating point `3.0`, "
       "expected "
       "usize for key `max_depth` at line 2, column 13"},
      {"max_branches = -1\n",
       "failed to decode investigate config '{}' from root table: invalid value: integer `-1`, expected "
       "usize for key "
       "`max_branches` at line 1, column 16"},
      {"min_slice_rows = -1\n",
       "failed to decode investigate config '{}' from root table: invalid value: integer `-1`, expected u64 "
       "for key "
       "`min_slice_rows` at line 1, column 18"},
      {"[profiles.w]\nverbose = \"true\"\n",
       "failed to decode investigate config '{}' from [profiles.w]: invalid type: string \"true\", expected "
       "a boolean "
       "for key `verbose` at line 2, column 11"},
      {"dimensions = \"region\"\n",
       "failed to decode investigate config '{}' from root table: invalid type: string \"region\", expected "
       "a "
       "sequence for key `dimensions` at line 1, column 14"},
      {"dimensions = [\"a\", 2]\n",
       "failed to decode investigate config '{}' from root table: invalid type: integer `2`, expected a "
       "string for "
       "key `dimensions` at line 1, column 20"},
      {"min_contribution = \"5\"\n",
       "failed to decode investigate config '{}' from root table: invalid type: string \"5\", expected f64 "
       "for key "
       "`min_contribution` at line 1, column 20"},
      {"metric = 5\n",
       "failed to decode investigate config '{}' from root table: invalid type: integer `5`, expected a "
       "string for "
       "key `metric` at line 1, column 10"},
  };
  for (const Case& c : cases) {
    std::string path = (root_ / "cfg.toml").string();
    // Removed before each case so that the nullptr case finds no file, and a short document cannot
    // inherit text from the case before it.
    fs::remove(path);
    if (c.toml != nullptr) write("cfg.toml", c.toml);
    std::string expected = c.message;
    // The "{}" placeholder is replaced by the absolute path, e.g. "failed to read investigate
    // config '/tmp/.../cfg.toml': ...".
    expected.replace(expected.find("{}"), 2, path);
    std::string got = error_of(with(path, {}, {}));
    // The parser's own wording is not pinned down: only the prefix is compared, and some text must
    // follow it.
    if (expected.ends_with(": ")) {
      EXPECT_EQ(got.substr(0, expected.size()), expected);
      EXPECT_GT(got.size(), expected.size());
    } else {
      EXPECT_EQ(got, expected);
    }
  }
}

// 40,000 levels used to overflow the stack inside the TOML library; both ways of naming a file
// refuse them with a message that names it.
TEST_F(InvestigateConfigTest, DeepNestingIsRefusedNamingTheFile) {
  std::string levels;
  // Builds "a.a.a...", 40000 dotted names joined by dots.
  for (int i = 0; i < 40000; ++i) levels += i == 0 ? "a" : ".a";
  const std::string too_deep = "': keys, tables and arrays nest more than 64 levels deep at line ";
  std::string key = write("key.toml", "[investigate]\nmetric = 'revenue'\n" + levels + " = 1\n");
  EXPECT_EQ(error_of(with(key, {}, {})),
            "failed to parse investigate config '" + key + too_deep + "3, column 127");
  std::string table = write("table.toml", "[profiles.weekly]\nmetric = 'revenue'\n[" + levels + "]\n");
  // In table.toml the "[" shifts every name one column to the right, so column 130 is where the
  // 65th name starts. The message says "profile config" because this file is named through
  // --profile-config.
  EXPECT_EQ(error_of(with({}, "weekly", table)),
            "failed to parse investigate profile config '" + table + too_deep + "3, column 130");
}

TEST_F(InvestigateConfigTest, ProfileFileForm) {
  std::string path = write("profiles.toml", R"(
[investigate]
metric = "inv"
[profiles.Weekly]
metric = "upper"
[profiles.weekly]
metric = "lower"
[profiles.broken]
max_depth = "deep"
[profiles.scalar]
)");
  // Always chooses by name from the same file through --profile-config.
  auto pick = [&](const std::string& name) { return find_investigate_config_entry(with({}, name, path)); };
  // Of names equal up to ASCII case the first in byte order wins, even over an exact match; the
  // other profiles are not decoded, so the broken one does not matter.
  EXPECT_EQ(pick("weekly")->metric, "upper");
  // The typed name is trimmed and case-folded, so " WEEKLY " matches as well.
  EXPECT_EQ(pick(" WEEKLY ")->metric, "upper");
  // A name that matches no entry fails even though the file has an [investigate] table.
  EXPECT_EQ(error_of(with({}, " Monthly", path)), "investigate profile ' Monthly' not found in " + path);
  EXPECT_EQ(error_of(with({}, "broken", path)), "failed to decode investigate config '" + path +
                                                    "' for profile 'broken': invalid type: string \"deep\", "
                                                    "expected usize for key `max_depth` at line 9, "
                                                    "column 13");

  // A file that has only [investigate] and no profiles table is refused in this form.
  std::string no_profiles = write("np.toml", "[investigate]\nmetric = \"x\"\n");
  EXPECT_EQ(error_of(with({}, "a", no_profiles)),
            "investigate profile config '" + no_profiles + "' must contain [profiles.<name>] entries");
  std::string scalar_profiles = write("sp.toml", "profiles = 3\n");
  EXPECT_EQ(error_of(with({}, "a", scalar_profiles)),
            "investigate profile config '" + scalar_profiles + "' must contain [profiles.<name>] entries");
  // An empty [profiles] table passes the table check, so the lookup simply finds no name.
  std::string empty_profiles = write("ep.toml", "[profiles]\n");
  EXPECT_EQ(error_of(with({}, "a", empty_profiles)),
            "investigate profile 'a' not found in " + empty_profiles);
  std::string not_table = write("nt.toml", "[profiles]\na = [1]\n");
  // `a = [1]` is a profile whose value is not a table; the source text reads "for profile 'a'".
  EXPECT_EQ(error_of(with({}, "a", not_table)),
            "investigate config '" + not_table + "' for profile 'a' must be a TOML table");

  EXPECT_EQ(error_of(with({}, "a", (root_ / "none.toml").string())),
            "failed to read investigate profile config '" + (root_ / "none.toml").string() +
                "': No such file or directory");
  std::string bad = write("bad.toml", "[profiles.a\n");
  // Only the start of the message is checked, since the parser's wording follows it.
  EXPECT_EQ(
      error_of(with({}, "a", bad)).rfind("failed to parse investigate profile config '" + bad + "': ", 0),
      0u);
}

}  // namespace
}  // namespace tallowmere::inputs
