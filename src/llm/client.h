// The one interface to a large language model.
//
// Every part of the tool that wants text from a model (explain, explain-analyze, the
// investigation's planner and its final summary) builds a client with `build_client`, hands it a
// system text and a user text, and gets one reply text back. Two back ends implement it:
// `LocalLlamaCppClient` runs the local completion program `llama-completion`, `BedrockClient` runs
// the cloud service's command-line client `aws`. The interface knows nothing about prompts,
// grounding or retries; callers own all of that.
//
// Callers may rely on:
//   - `answer` is synchronous: it runs one child process, waits for it, and returns the cleaned
//     (local) or trimmed (cloud) reply, which may be empty;
//   - failures throw `base::Error` with the back end's message (see the back-end headers); a
//     failure to start the child carries the operating system's reason as its cause, except for
//     a program not found on PATH, which the message says in full (what provides it, where the
//     tool looks);
//   - a prompt that the system would not pass to the program (the one argument that carries it
//     longer than `base::room_for_argument` leaves it) fails before anything starts, with one
//     line: "the prompt for {program} is {n} bytes, more than the {room} bytes the system lets
//     one argument hold; shorten the question or the data it describes"; a caller that knows
//     which of its inputs made the prompt long asks `prompt_fit` first and says so itself;
//   - a client keeps no state between calls and may answer any number of them;
//   - `build_client` never fails and validates nothing: a wrong model only shows when `answer`
//     runs the program.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace tallowmere::llm {

class LlmClient {
 public:
  virtual ~LlmClient() = default;
  // The system text first, the user text second; both only borrowed for the call.
  virtual std::string answer(std::string_view system, std::string_view user) = 0;
};

// The cloud client (model identifier `model`) when `cloud` is true, else the local client (model
// file path `model`). Callers map the backend option: local gives false, bedrock gives true.
std::unique_ptr<LlmClient> build_client(bool cloud, std::string model);

// How a prompt fits the one argument that carries it to the back end's program: the local
// program's "-p" prompt, or the cloud client's "--messages" value.
struct PromptFit {
  std::string program;  // "llama-completion" or "aws"
  size_t bytes = 0;     // the size of that argument
  size_t room = 0;      // the most it may hold
  bool fits() const { return bytes <= room; }
};

// "the prompt for {program} is {bytes} bytes, more than the {room} bytes the system lets one
// argument hold": what a prompt that does not fit is said to be, in every message about one.
std::string prompt_too_long_text(const PromptFit& fit);

// The fit of the prompt of these texts for the client `build_client(cloud, model)` builds, under
// the current environment.
PromptFit prompt_fit(bool cloud, std::string_view model, std::string_view system, std::string_view user);

}  // namespace tallowmere::llm
