// Test helpers for the language-model clients: the model settings cleared, and a stub directory.
//
// `clear_model_settings` unsets every variable the clients read, through a `ScopedEnv`
// (base/test_files.h) that gives them back when it goes.
// `StubDir` is a fresh directory for the stand-in `llama-completion` and `aws` programs of
// tests/stubs (see tests/stubs/README.md): it puts the stubs first on PATH, points TM_STUB_DIR at
// itself and clears the model settings, so a test starts from a known environment.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/test_files.h"

namespace tallowmere::llm::testing {

using base::testing::ScopedEnv;

inline void clear_model_settings(ScopedEnv& env) {
  for (const char* name : {"TALLOWMERE_LLAMA_GPU_LAYERS", "TALLOWMERE_LLAMA_DEVICE", "TALLOWMERE_LLAMA_CTX",
                           "TALLOWMERE_LLAMA_NO_WARMUP", "TALLOWMERE_LLAMA_MAX_TOKENS", "AWS_REGION"}) {
    env.unset(name);
  }
}

class StubDir {
 public:
  StubDir() {
    clear_model_settings(env_);
    env_.set("TM_STUB_DIR", dir_.string());
    env_.set("PATH", std::string(TM_SOURCE_DIR) + "/tests/stubs:/usr/bin:/bin");
  }
  const std::filesystem::path& path() const { return dir_; }
  ScopedEnv& env() { return env_; }

  // Writes a reply file, e.g. write("llama-completion.1.stdout", "answer\n").
  void write(const std::string& name, const std::string& content) const { scratch_.write(name, content); }
  std::string read(const std::string& name) const {
    std::ifstream f(dir_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // The arguments recorded for call n of a stub (program name not included).
  std::vector<std::string> args(const std::string& program, int n) const {
    std::string raw = read(program + "." + std::to_string(n) + ".args");
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\0') {
        out.push_back(raw.substr(start, i - start));
        start = i + 1;
      }
    }
    return out;
  }

 private:
  base::testing::ScratchDir scratch_;
  const std::filesystem::path dir_ = scratch_.path();
  ScopedEnv env_;
};

}  // namespace tallowmere::llm::testing
