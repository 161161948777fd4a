#include "llm/client.h"

#include "llm/bedrock_client.h"
#include "llm/local_llama_client.h"

namespace tallowmere::llm {

std::unique_ptr<LlmClient> build_client(bool cloud, std::string model) {
  if (cloud) return std::make_unique<BedrockClient>(std::move(model));
  return std::make_unique<LocalLlamaCppClient>(std::move(model));
}

}  // namespace tallowmere::llm
