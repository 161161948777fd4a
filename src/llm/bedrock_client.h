// The cloud back end: one run of `aws bedrock-runtime converse` per answer.
//
// The tool never talks to the service itself and passes no credentials: the `aws` client (looked
// up on PATH) inherits the environment and working directory. One user message carries both texts
// as "System:\n{system}\n\nUser:\n{user}"; the inference configuration is fixed at
// {"maxTokens":700,"temperature":0.2}. When AWS_REGION is set, valid UTF-8 and not blank,
// "--region" and its value (as read, untrimmed) are added.
//
// Failures of `answer` (thrown as `base::Error`):
//   - "failed to invoke AWS CLI for Bedrock: no program 'aws' on PATH; it comes with the AWS CLI:
//     install it and configure credentials, or add the folder that holds aws to PATH" when no such
//     program is found there, with no cause;
//   - "failed to invoke AWS CLI for Bedrock; install aws cli and configure credentials", the
//     reason it could not start otherwise as the cause;
//   - "the prompt for aws is {n} bytes, more than ..." (client.h) before anything starts, when
//     the system would not pass the messages value;
//   - "bedrock converse failed: {stderr}" for a non-zero exit or a signal (the standard error,
//     lossily decoded, untrimmed, beyond 8 KiB its first and last 4 KiB and the count of the
//     bytes between them; no cause);
//   - "'aws' wrote more than 16 MiB to standard output, ..." when the reply is that long (the
//     program is killed then; child_program.h);
//   - "failed to parse bedrock JSON response", the JSON parser's message as the cause;
//   - "bedrock response missing output.message.content[0].text".
// The reply is the text of the first content block trimmed; it may be empty.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "llm/client.h"

namespace tallowmere::llm {

class BedrockClient : public LlmClient {
 public:
  explicit BedrockClient(std::string model_id) : model_id_(std::move(model_id)) {}
  std::string answer(std::string_view system, std::string_view user) override;
  const std::string& model_id() const { return model_id_; }

 private:
  std::string model_id_;
};

// The child's argument vector (program name first) under the current environment.
std::vector<std::string> build_bedrock_args(std::string_view model_id, std::string_view system,
                                            std::string_view user);

// The place of the messages value, which carries the prompt, in that vector.
inline constexpr size_t kBedrockMessagesPlace = 6;

// The reply text out of the client's standard output (see the failures above).
std::string extract_bedrock_reply(std::string_view output);

}  // namespace tallowmere::llm
