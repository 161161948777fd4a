// The local back end: one run of `llama-completion` per answer.
//
// The program is looked up on PATH and started with the model file, sampling settings from the
// environment and one prompt "[SYSTEM]\n{system}\n\n[USER]\n{user}". Local completion programs
// echo the prompt, chat markers and end-of-input notes around the generated text; the cleaning
// keeps only the generated answer.
//
// Environment, read on every call (unset, invalid UTF-8 or blank counts as absent; a present value
// is used trimmed and passed without any check that it is a number):
//   TALLOWMERE_LLAMA_GPU_LAYERS  "-ngl" value, default "0"
//   TALLOWMERE_LLAMA_DEVICE      "--device" value; without it no "--device" is passed
//   TALLOWMERE_LLAMA_CTX         "-c" value, default "4096"
//   TALLOWMERE_LLAMA_NO_WARMUP   "false", "no" or "0" (ASCII case ignored) leave "--no-warmup" out
//   TALLOWMERE_LLAMA_MAX_TOKENS  "-n" value, default "96"
//
// Failures of `answer` (thrown as `base::Error`):
//   - "failed to invoke llama-completion: no program 'llama-completion' on PATH; it comes with
//     llama.cpp: install llama.cpp, or add the folder that holds llama-completion to PATH" when no
//     such program is found there, with no cause;
//   - "failed to invoke llama-completion", the reason it could not start as the cause;
//   - "the prompt for llama-completion is {n} bytes, more than ..." (client.h) before anything
//     starts, when the system would not pass the prompt;
//   - "llama-completion returned non-zero status: {stderr}" for a non-zero exit or a signal, with
//     the child's standard error (lossily decoded, untrimmed; beyond 8 KiB its first and last
//     4 KiB and the count of the bytes between them) and no cause;
//   - "'llama-completion' wrote more than 16 MiB to standard output, ..." when the reply is that
//     long (the program is killed then; child_program.h).
// Exit code 0 always succeeds, even when the output cleans down to nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "llm/client.h"

namespace tallowmere::llm {

class LocalLlamaCppClient : public LlmClient {
 public:
  explicit LocalLlamaCppClient(std::string model_path) : model_path_(std::move(model_path)) {}
  std::string answer(std::string_view system, std::string_view user) override;
  const std::string& model_path() const { return model_path_; }

 private:
  std::string model_path_;
};

// The child's argument vector (program name first) under the current environment.
std::vector<std::string> build_llama_args(std::string_view model_path, std::string_view system,
                                          std::string_view user);

// The place of the prompt in the vector `build_llama_args` gives: fifth from its end, before "-n",
// the token limit, "--temp" and "0.2" (the settings before it vary with the environment).
inline size_t llama_prompt_place(const std::vector<std::string>& argv) { return argv.size() - 5; }

// A trimmed line that is empty, exactly ">", "user", "assistant", "[SYSTEM]" or "[USER]", or that
// starts with a chat marker or a label of the explain prompt and its artifact context.
bool is_prompt_echo_line(std::string_view line);

// The reply kept from the program's decoded standard output for the given prompt texts.
std::string clean_llama_output(std::string_view raw, std::string_view system, std::string_view user);

}  // namespace tallowmere::llm
