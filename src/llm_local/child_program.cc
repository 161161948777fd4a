#include "llm_local/child_program.h"

#include <cstdlib>
#include <exception>

#include "base/error.h"
#include "base/utf8.h"

namespace tallowmere::llm_local {

base::SubprocessResult run_model_program(const std::vector<std::string>& argv,
                                         std::string_view start_failure_message) {
  try {
    return base::run_subprocess(argv);
  } catch (const base::Error& e) {
    // The runner says "cannot start '...'" over the reason; the back ends name the failure their
    // own way and keep only the reason beneath it.
    try {
      std::rethrow_if_nested(e);
    } catch (...) {
      base::rethrow_with_context(std::string(start_failure_message));
    }
    base::rethrow_with_context(std::string(start_failure_message));
  }
}

std::optional<std::string> env_setting(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string_view text(value);
  if (!base::is_valid_utf8(text) || base::trim(text).empty()) return std::nullopt;
  return std::string(text);
}

}  // namespace tallowmere::llm_local
