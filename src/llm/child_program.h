// What both back ends share: running the model program and reading environment settings.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/subprocess.h"
#include "llm/client.h"

namespace tallowmere::llm {

// What is kept of a model program's output: base's default `CaptureLimits` (subprocess.h, where
// the sizes are), whose bound on standard output lies far above any real reply.
inline constexpr base::CaptureLimits kModelOutputLimits{};

// Runs the program of argv. When it cannot be started, throws `not_installed_message` alone when
// no file of the program's name is found where the start looks (PATH), else `start_failure_message`
// with the reason (the operating system's error, or the refused argument) as its cause. When it writes
// more than `kModelOutputLimits.max_out`, it is killed and the call throws "'{program}' wrote
// more than {max_out in MiB} MiB to standard output, far more than any model reply; check which
// '{program}' comes first on PATH".
base::SubprocessResult run_model_program(const std::vector<std::string>& argv,
                                         std::string_view start_failure_message,
                                         std::string_view not_installed_message);

// How argv[index], the prompt, fits its room (argv holds the program name first).
PromptFit fit_of_prompt(const std::vector<std::string>& argv, size_t index);

// Throws the one-line error of client.h when the prompt does not fit.
void refuse_unfit_prompt(const PromptFit& fit);

// The program's standard error for a failure message: decoded as UTF-8 with invalid sequences
// replaced by U+FFFD, whole, or when it was too long, the head and the tail that
// `kModelOutputLimits` keeps around a line "[... N bytes of standard error left out ...]".
std::string stderr_for_message(const base::SubprocessResult& result);

// The value of an environment variable as read, or none when it is unset, not valid UTF-8, or
// blank after trimming white space.
std::optional<std::string> env_setting(const char* name);

}  // namespace tallowmere::llm
