// The TOML configuration readers: the investigation's --config file and the analysis profiles
// of --profile-config. Any text is read or refused with the program's own error, never a crash
// or another kind of failure.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "factor_cli/inputs/investigate_config.h"
#include "factor_cli/inputs/profiles.h"
#include "factor_cli/inputs/toml_values.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tallowmere;
  const std::string text = fuzz::text_of(data, size);
  try {
    inputs::parse_toml_document(text);
  } catch (const base::Error&) {
  }
  const std::string path = fuzz::input_file("config.toml", text).string();
  try {
    inputs::load_investigate_config(path);
  } catch (const base::Error&) {
  }
  for (const char* profile : {"exec", "custom"}) {
    options::AnalyzeArgs args;
    args.profile = profile;
    args.profile_config = path;
    try {
      inputs::apply_analyze_profile(args);
    } catch (const base::Error&) {
    }
  }
  return 0;
}
