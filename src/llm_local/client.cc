/*
 * Builds the LLM client: BedrockClient when cloud is set, else LocalLlamaCppClient, each given the
 * moved model string.
 */
#include "llm_local/client.h"

#include "llm_local/bedrock_client.h"
#include "llm_local/local_llama_client.h"

namespace tallowmere::llm_local {

std::unique_ptr<LlmClient> build_client(bool cloud, std::string model) {
  if (cloud) return std::make_unique<BedrockClient>(std::move(model));
  return std::make_unique<LocalLlamaCppClient>(std::move(model));
}

}  // namespace tallowmere::llm_local
