// The explain command: one plain-language answer about a factor artifact directory.
// Takes its option record by value, prints its own lines on standard output and throws
// base::Error on failure.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "factor_cli/options/options.h"
#include "llm/client.h"

namespace tallowmere::explain {

void run_explain(options::ExplainArgs args);

// The client explain and explain-analyze ask: the cloud one for --backend bedrock, else the local
// one, whose --model file must exist. A path that names nothing is refused here, before any
// program runs: "model file '{}' given by --model does not exist; ...".
std::unique_ptr<llm::LlmClient> explain_client(options::LlmBackend backend, const std::string& model);

// What explain and explain-analyze send the model: the question and the context built from their
// input, which the user text holds.
struct ExplainPrompt {
  std::string_view question;
  std::string_view context;
  std::string_view context_name;  // "the analysis context of 'r.json'"
  std::string_view context_hint;  // what to do when the context is what makes the prompt long
};

// Fails before the model program runs when the system would not pass the prompt of `system` and
// `user` to it (llm::prompt_fit), in one line naming the input that made it long: "--question is
// {} bytes, too long for the prompt: ...; ask a shorter question" when the question is the larger
// part, else "{context_name} is {} bytes, too long for the prompt: ...; {context_hint}". Both
// give the prompt's size and its room.
void check_prompt_fits(options::LlmBackend backend, const std::string& model, std::string_view system,
                       std::string_view user, const ExplainPrompt& prompt);

}  // namespace tallowmere::explain
