#include "factor_cli/explain/explain.h"

#include <filesystem>
#include <system_error>

#include "base/error.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/output.h"
#include "base/strings.h"
#include "factor_cli/explain/factor_labels.h"
#include "factor_io/artifacts.h"
#include "llm/client.h"
#include "report/explain_context.h"

namespace tallowmere::explain {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kExplainSystem =
    "You are a risk analysis assistant. Use only the provided artifact context. If data is "
    "missing, say unknown. Respond in plain text only. Do not output code, role tags, or tool "
    "instructions. Be specific with dates and factor contributions when available.";

}  // namespace

std::unique_ptr<llm::LlmClient> explain_client(options::LlmBackend backend, const std::string& model) {
  const bool cloud = backend == options::LlmBackend::Bedrock;
  // Only a missing file is refused: one that is there but unreadable, or not a model, is for the
  // model program to judge and to say why.
  std::error_code ec;
  if (!cloud && fs::status(fs::path(model), ec).type() == fs::file_type::not_found) {
    throw base::Error(
        base::fmt("model file '{}' given by --model does not exist; pass the path of a model file that "
                  "llama-completion loads, or --backend bedrock with a model identifier",
                  model));
  }
  return llm::build_client(cloud, model);
}

void check_prompt_fits(options::LlmBackend backend, const std::string& model, std::string_view system,
                       std::string_view user, const ExplainPrompt& prompt) {
  const llm::PromptFit fit = llm::prompt_fit(backend == options::LlmBackend::Bedrock, model, system, user);
  if (fit.fits()) return;
  const std::string why = llm::prompt_too_long_text(fit);
  if (prompt.question.size() > prompt.context.size()) {
    throw base::Error(base::fmt("--question is {} bytes, too long for the prompt: {}; ask a shorter question",
                                prompt.question.size(), why));
  }
  throw base::Error(base::fmt("{} is {} bytes, too long for the prompt: {}; {}", prompt.context_name,
                              prompt.context.size(), why, prompt.context_hint));
}

// Errors of the steps below reach the user as their services word them; only a failure of the
// system is given the file's role and path, which those services do not know.
void run_explain(options::ExplainArgs args) {
  const fs::path artifacts(args.artifacts);

  // The summary comes first: without it there is nothing to explain, whatever else is there.
  const factor_io::ArtifactSummary summary =
      base::naming_file_errors("artifact", [&] { return factor_io::read_artifact_summary(artifacts); });

  report::FactorLabels labels = default_factor_labels(summary.model);
  if (args.factor_labels) {
    for (auto& [key, label] : base::naming_file_errors(
             "factor labels", [&] { return read_factor_labels(fs::path(*args.factor_labels)); })) {
      labels.insert_or_assign(key, std::move(label));
    }
  }

  std::optional<report::WorstAttributionDay> worst_day;
  const fs::path attribution = base::join_path(artifacts, factor_io::kAttributionCsv);
  std::error_code ec;
  if (fs::exists(fs::status(attribution, ec))) {
    std::vector<std::string> focus_keys;
    focus_keys.reserve(args.focus_factors.size());
    for (const auto& focus : args.focus_factors) {
      focus_keys.push_back(report::normalize_factor_contrib_column(focus));
    }
    worst_day = base::naming_file_errors("artifact",
                                         [&] { return find_worst_attribution_day(attribution, focus_keys); });
  }

  // A drawdown question with a worst day is answered from the attribution alone: no model
  // program runs, and a wrong --model does not matter.
  // Answers are multi-line text from a model or from factor labels: their lines stay, any other
  // control character is shown escaped so it cannot drive the terminal.
  if (auto answer = report::answer_drawdown_question(args.question, worst_day, labels,
                                                     report::spacing_of(summary.model.dates))) {
    base::print_lines(*answer);
    return;
  }

  auto client = explain_client(args.backend, args.model);
  const std::string context =
      report::build_factor_artifact_context(summary, args.artifacts, args.focus_factors, worst_day, labels);
  const std::string user = "Question: " + args.question + "\n\nArtifact context:\n" + context;
  check_prompt_fits(
      args.backend, args.model, kExplainSystem, user,
      {args.question, context, base::fmt("the artifact context of '{}'", base::path_text(args.artifacts)),
       "name fewer factors with --focus-factors, or give them shorter labels"});
  base::print_lines(client->answer(kExplainSystem, user));
}

}  // namespace tallowmere::explain
