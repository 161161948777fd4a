#include "llm/child_program.h"

#include <algorithm>
#include <cstdlib>
#include <exception>

#include "base/error.h"
#include "base/fmt.h"
#include "base/utf8.h"

namespace tallowmere::llm {

base::SubprocessResult run_model_program(const std::vector<std::string>& argv,
                                         std::string_view start_failure_message,
                                         std::string_view not_installed_message) {
  base::SubprocessResult result;
  try {
    result = base::run_subprocess(argv, kModelOutputLimits);
  } catch (const base::Error& e) {
    // Most often the program is simply not installed: "No such file or directory" beneath the
    // failure would not say which file, what provides it or where the tool looks.
    if (!base::program_exists(argv.front())) throw base::Error(std::string(not_installed_message));
    // The runner says "cannot start '...'" over the reason; the back ends name the failure their
    // own way and keep only the reason beneath it.
    try {
      std::rethrow_if_nested(e);
    } catch (...) {
      base::rethrow_with_context(std::string(start_failure_message));
    }
    base::rethrow_with_context(std::string(start_failure_message));
  }
  if (result.out_over_limit) {
    const std::string& program = argv.front();
    throw base::Error(base::fmt(
        "'{}' wrote more than {} MiB to standard output, far more than any model reply; check which '{}' "
        "comes first on PATH",
        program, kModelOutputLimits.max_out / (1024 * 1024), program));
  }
  return result;
}

PromptFit fit_of_prompt(const std::vector<std::string>& argv, size_t index) {
  return PromptFit{argv.front(), argv.at(index).size(), base::room_for_argument(argv, index)};
}

void refuse_unfit_prompt(const PromptFit& fit) {
  if (fit.fits()) return;
  throw base::Error(prompt_too_long_text(fit) + "; shorten the question or the data it describes");
}

std::string stderr_for_message(const base::SubprocessResult& result) {
  if (result.err_left_out == 0) return base::decode_utf8_lossy(result.err);
  // The cuts may fall inside a character: its pieces are dropped rather than shown as U+FFFD.
  const std::string_view err = result.err;
  const size_t cut = std::min(err.size(), kModelOutputLimits.err_head);
  const std::string_view head = base::truncate_utf8(err, cut);
  std::string_view tail = err.substr(cut);
  for (int i = 0; i < 3 && !tail.empty() && (static_cast<unsigned char>(tail.front()) & 0xC0) == 0x80; ++i) {
    tail.remove_prefix(1);
  }
  return base::fmt("{}\n[... {} bytes of standard error left out ...]\n{}", base::decode_utf8_lossy(head),
                   result.err_left_out, base::decode_utf8_lossy(tail));
}

std::optional<std::string> env_setting(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string_view text(value);
  if (!base::is_valid_utf8(text) || base::trim(text).empty()) return std::nullopt;
  return std::string(text);
}

}  // namespace tallowmere::llm
