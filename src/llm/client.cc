/*
 * Picks the back end for a model request and measures, before anything runs, whether a prompt fits
 * the one argument that back end's program gets; both functions take the same cloud flag and
 * model, so a checked fit matches the client built afterwards.
 */
#include "llm/client.h"

#include "base/fmt.h"
#include "llm/bedrock_client.h"
#include "llm/child_program.h"
#include "llm/local_llama_client.h"

namespace tallowmere::llm {

std::unique_ptr<LlmClient> build_client(bool cloud, std::string model) {
  if (cloud) return std::make_unique<BedrockClient>(std::move(model));
  return std::make_unique<LocalLlamaCppClient>(std::move(model));
}

std::string prompt_too_long_text(const PromptFit& fit) {
  return base::fmt("the prompt for {} is {} bytes, more than the {} bytes the system lets one argument hold",
                   fit.program, fit.bytes, fit.room);
}

PromptFit prompt_fit(bool cloud, std::string_view model, std::string_view system, std::string_view user) {
  if (cloud) return fit_of_prompt(build_bedrock_args(model, system, user), kBedrockMessagesPlace);
  const std::vector<std::string> argv = build_llama_args(model, system, user);
  // The local prompt's index shifts with optional settings such as --device, so it is read off the
  // vector just built rather than fixed.
  return fit_of_prompt(argv, llama_prompt_place(argv));
}

}  // namespace tallowmere::llm
