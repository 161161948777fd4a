/*
 * Checks that dispatch sends each subcommand's command line to exactly one operation, hands over
 * the parsed record untouched, and lets a run's error through without added context. Command lines
 * go through the real parser; a Recorder supplies RunOperations that only note which one ran and
 * keep the analyze and investigate records.
 */
#include "factor_cli/cli/dispatch.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "factor_cli/cli/program.h"

namespace tallowmere::cli {
namespace {

using namespace options;

Cli parse(std::vector<std::string> words) {
  // The program name comes first on a real command line, so the cases start at the subcommand.
  words.insert(words.begin(), "tallowmere");
  ParseOutcome outcome = parse_command_line(words);
  // On a usage error or help, the failure shows the rendered text and a placeholder command is
  // returned. The placeholder dispatches to factors fit, so the case's comparison fails too unless
  // that was its expected operation.
  if (const Exit* e = std::get_if<Exit>(&outcome)) {
    ADD_FAILURE() << e->text.plain();
    return Cli{Factors{FitArgs{}}};
  }
  return std::get<Cli>(std::move(outcome));
}

// Every operation records its name; the record of the one that ran is kept for inspection.
struct Recorder {
  std::vector<std::string> calls;
  std::optional<AnalyzeArgs> analyze_args;
  std::optional<InvestigateArgs> investigate_args;

  // Each lambda holds a copy of note, and note holds this, so the Recorder must stay in place
  // while the returned operations are in use; each test keeps it as a local that outlives
  // dispatch.
  RunOperations operations() {
    auto note = [this](std::string name) { calls.push_back(std::move(name)); };
    return RunOperations{
        .factors_fit = [=](FitArgs) { note("factors fit"); },
        .factors_regress = [=](RegressArgs) { note("factors regress"); },
        .explain = [=](ExplainArgs) { note("explain"); },
        .explain_analyze = [=](ExplainAnalyzeArgs) { note("explain-analyze"); },
        .report = [=](ReportArgs) { note("report"); },
        .analyze =
            [=, this](AnalyzeArgs a) {
              note("analyze");
              analyze_args = std::move(a);
            },
        .analyze_validate = [=](AnalyzeArgs) { note("analyze-validate"); },
        .analyze_investigate = [=](AnalyzeInvestigateArgs) { note("analyze-investigate"); },
        .analyze_drivers = [=](AnalyzeDriversArgs) { note("analyze-drivers"); },
        .analyze_suggest = [=](AnalyzeSuggestArgs) { note("analyze-suggest"); },
        .analyze_compare = [=](AnalyzeCompareArgs) { note("analyze-compare"); },
        .investigate =
            [=, this](InvestigateArgs a) {
              note("investigate");
              investigate_args = std::move(a);
            },
    };
  }
};

TEST(Dispatch, EachSubcommandReachesExactlyItsOperation) {
  struct Case {
    std::vector<std::string> words;
    std::string operation;
  };
  // analyze and analyze-period both expect "analyze"; the bare rows show that analyze,
  // analyze-period and analyze-validate need no option.
  const Case cases[] = {
      {{"factors", "fit", "--prices", "p", "--out", "o"}, "factors fit"},
      {{"factors", "regress", "--prices", "p", "--factors", "f", "--out", "o"}, "factors regress"},
      {{"explain", "--model", "m", "--artifacts", "a", "--question", "q"}, "explain"},
      {{"explain-analyze", "--model", "m", "--analysis-json", "a", "--question", "q"}, "explain-analyze"},
      {{"report", "--artifacts", "a", "--out", "o"}, "report"},
      {{"analyze"}, "analyze"},
      {{"analyze-period"}, "analyze"},
      {{"analyze-validate"}, "analyze-validate"},
      {{"analyze-investigate", "--input", "i", "--metric", "m"}, "analyze-investigate"},
      {{"analyze-drivers", "--input", "i", "--metric", "m"}, "analyze-drivers"},
      {{"analyze-suggest", "--input", "i", "--out", "o"}, "analyze-suggest"},
      {{"analyze-compare", "--base", "b", "--new", "n"}, "analyze-compare"},
      {{"investigate", "--planner", "llm"}, "investigate"},
  };
  for (const Case& c : cases) {
    Recorder recorder;
    dispatch(parse(c.words), recorder.operations());
    // The first word labels a failing case by its subcommand.
    EXPECT_EQ(recorder.calls, std::vector<std::string>{c.operation}) << c.words.front();
  }
}

TEST(Dispatch, RecordIsHandedOverUnchanged) {
  Recorder period;
  dispatch(parse({"analyze-period", "--input", "d.csv", "--top", "3"}), period.operations());
  Recorder analyze;
  dispatch(parse({"analyze", "--input", "d.csv", "--top", "3"}), analyze.operations());
  ASSERT_TRUE(period.analyze_args && analyze.analyze_args);
  // The same options given through analyze-period and analyze produce equal records, so the run
  // cannot tell which was typed.
  EXPECT_EQ(*period.analyze_args, *analyze.analyze_args);
  EXPECT_EQ(period.analyze_args->top, 3u);

  Recorder llm;
  dispatch(parse({"investigate", "--planner", "llm", "--question", "why"}), llm.operations());
  ASSERT_TRUE(llm.investigate_args);
  EXPECT_EQ(llm.investigate_args->planner, PlannerKind::Llm);
  EXPECT_EQ(llm.investigate_args->question, "why");
}

TEST(Dispatch, ErrorsPassThroughWithoutContext) {
  Recorder recorder;
  RunOperations ops = recorder.operations();
  ops.report = [](ReportArgs) { throw base::Error("only markdown format is supported in MVP"); };
  try {
    // --format html is accepted by the parser, so the error comes from the substituted report
    // operation; error_chain holding only its own message shows that dispatch added no layer.
    dispatch(parse({"report", "--artifacts", "a", "--out", "o", "--format", "html"}), ops);
    ADD_FAILURE() << "no error";
  } catch (const base::Error& e) {
    EXPECT_EQ(base::error_chain(e), std::vector<std::string>{"only markdown format is supported in MVP"});
  }
}

}  // namespace
}  // namespace tallowmere::cli
