/*
 * Runs the local completion program once per answer. It builds an argument vector from the model
 * path, environment settings and the combined prompt, refuses a prompt too large for one argument,
 * and runs the child. It then cuts the echoed prompt, chat markers and end-of-input notes from the
 * output. The cleaner rebuilds the same prompt text the builder sent, so it can find and remove an
 * echo of it.
 */
#include "llm/local_llama_client.h"

#include "base/error.h"
#include "base/fmt.h"
#include "base/utf8.h"
#include "llm/child_program.h"

namespace tallowmere::llm {

namespace {

constexpr std::string_view kProgram = "llama-completion";

// A present setting is passed trimmed and unchecked, so " lots" becomes "lots"; an absent one
// gives the fallback.
std::string setting_or(const char* name, std::string_view fallback) {
  if (auto value = env_setting(name)) return std::string(base::trim(*value));
  return std::string(fallback);
}

// True, meaning pass --no-warmup, unless the setting trims and lowercases to "false", "no" or "0";
// "off", "1" or "falsey" all keep the flag.
bool warmup_disabled_by_default() {
  auto value = env_setting("TALLOWMERE_LLAMA_NO_WARMUP");
  if (!value) return true;
  std::string v = base::ascii_lower(base::trim(*value));
  return !(v == "false" || v == "no" || v == "0");
}

// Drops a carriage return only when a line feed follows it, so "one\r\r\ntwo" becomes
// "one\r\ntwo"; the line loop in clean_llama_output then removes the carriage return left before
// that line end.
std::string replace_crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

// "[SYSTEM]\n{}\n\n[USER]\n{}".
std::string build_llama_prompt(std::string_view system, std::string_view user) {
  return base::fmt("[SYSTEM]\n{}\n\n[USER]\n{}", system, user);
}

}  // namespace

std::vector<std::string> build_llama_args(std::string_view model_path, std::string_view system,
                                          std::string_view user) {
  std::vector<std::string> args = {std::string(kProgram), "-m", std::string(model_path), "-ngl",
                                   setting_or("TALLOWMERE_LLAMA_GPU_LAYERS", "0")};
  if (auto device = env_setting("TALLOWMERE_LLAMA_DEVICE")) {
    args.push_back("--device");
    args.push_back(std::string(base::trim(*device)));
  }
  args.push_back("-c");
  args.push_back(setting_or("TALLOWMERE_LLAMA_CTX", "4096"));
  args.push_back("-no-cnv");
  if (warmup_disabled_by_default()) args.push_back("--no-warmup");
  // The prompt must stay exactly four entries from the end, followed only by the token-limit and
  // temperature pairs, because llama_prompt_place takes size minus five.
  args.push_back("-p");
  args.push_back(build_llama_prompt(system, user));
  args.push_back("-n");
  args.push_back(setting_or("TALLOWMERE_LLAMA_MAX_TOKENS", "96"));
  args.push_back("--temp");
  args.push_back("0.2");
  return args;
}

bool is_prompt_echo_line(std::string_view line) {
  std::string_view t = base::trim(line);
  if (t.empty() || t == ">" || t == "user" || t == "assistant" || t == "[SYSTEM]" || t == "[USER]") {
    return true;
  }
  // Chat template markers, then the section labels of the explain prompt and the first keys of
  // the factor artifact context it carries, so an echo of that prompt disappears line by line
  // even where the program reformats it.
  static constexpr std::string_view kPrefixes[] = {
      "<|im_start|>", "<|im_end|>",          "Question:", "Artifact context:",
      "k=",           "explained_variance=", "outliers=", "artifacts_dir="};
  // Prefix matches are case-sensitive on the trimmed line, so "k=3" counts as echo while "K=3" or
  // "the k=3 factors" do not.
  for (std::string_view prefix : kPrefixes) {
    if (t.starts_with(prefix)) return true;
  }
  return false;
}

std::string clean_llama_output(std::string_view raw, std::string_view system, std::string_view user) {
  std::string text = replace_crlf(raw);

  // The generated answer follows the last chat marker...
  constexpr std::string_view kAssistant = "\nassistant";
  // Requiring a line feed before the marker leaves "Fine assistantassistant" untouched here; the
  // trailing strip below handles it.
  if (size_t pos = text.rfind(kAssistant); pos != std::string::npos) {
    text.erase(0, pos + kAssistant.size());
  }
  // ...and ends where the program notes the end of its input.
  if (size_t pos = text.find("\n> EOF by user"); pos != std::string::npos) text.resize(pos);

  std::string kept;
  bool first = true;
  size_t start = 0;
  // Using <= lets an empty text pass once as a single empty line, which is an echo, so kept stays
  // empty.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string::npos ? text.size() : nl;
    std::string_view line(text.data() + start, end - start);
    // Only a line ended by a line feed loses a final carriage return; the last line keeps its one
    // until the trims below.
    if (nl != std::string::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!is_prompt_echo_line(line)) {
      if (!first) kept.push_back('\n');
      kept.append(line);
      first = false;
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }

  std::string_view t = base::trim(kept);
  // Everything was an echo (an answer that precedes a trailing marker, for instance): start again
  // from the whole output.
  if (t.empty()) t = base::trim(raw);

  const std::string prompt = build_llama_prompt(system, user);
  // With system "k=1" and user "k=2", raw "[SYSTEM]\nk=1\n\n[USER]\nk=2 The answer" holds the
  // whole prompt, and only "The answer" remains.
  if (size_t pos = t.find(prompt); pos != std::string_view::npos) {
    t = base::trim_start(t.substr(pos + prompt.size()));
  }
  t = base::trim_start(t);

  if (size_t nl = t.find('\n'); nl != std::string_view::npos) {
    // A first line equal to the system text is dropped; a single line equal to it leaves nothing.
    if (base::trim(t.substr(0, nl)) == system) t = base::trim_start(t.substr(nl + 1));
  } else if (base::trim(t) == system) {
    t = {};
  }
  t = base::trim_start(t);

  if (t.starts_with(system)) t = base::trim_start(t.substr(system.size()));
  if (t.starts_with(user)) t = base::trim_start(t.substr(user.size()));

  // Repeated trailing markers go in one pass, so "Fine assistantassistant" ends as "Fine".
  constexpr std::string_view kTrailing = "assistant";
  if (t.ends_with(kTrailing)) {
    while (t.ends_with(kTrailing)) t.remove_suffix(kTrailing.size());
    t = base::trim_end(t);
  }
  return std::string(t);
}

std::string LocalLlamaCppClient::answer(std::string_view system, std::string_view user) {
  std::vector<std::string> argv = build_llama_args(model_path_, system, user);
  // The size check comes before the child starts, so an oversize prompt fails without running the
  // program.
  refuse_unfit_prompt(fit_of_prompt(argv, llama_prompt_place(argv)));
  base::SubprocessResult result = run_model_program(
      argv, "failed to invoke llama-completion",
      "failed to invoke llama-completion: no program 'llama-completion' on PATH; it comes with llama.cpp: "
      "install llama.cpp, or add the folder that holds llama-completion to PATH");
  if (!result.succeeded()) {
    throw base::Error(base::fmt("llama-completion returned non-zero status: {}", stderr_for_message(result)));
  }
  return clean_llama_output(base::decode_utf8_lossy(result.out), system, user);
}

}  // namespace tallowmere::llm
