// The explain command: one plain-language answer about a factor artifact directory.
// Takes its option record by value, prints its own lines on standard output and throws
// base::Error on failure.
#pragma once

#include <memory>
#include <string>

#include "factor_cli/options/options.h"
#include "llm/client.h"

namespace tallowmere::explain {

void run_explain(options::ExplainArgs args);

// The client explain and explain-analyze ask: the cloud one for --backend bedrock, else the local
// one, whose --model file must exist. A path that names nothing is refused here, before any
// program runs: "model file '{}' given by --model does not exist; ...".
std::unique_ptr<llm::LlmClient> explain_client(options::LlmBackend backend, const std::string& model);

}  // namespace tallowmere::explain
