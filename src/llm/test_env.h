// Test helpers for the language-model clients: a scoped environment and a stub directory.
//
// `ScopedEnv` changes environment variables for one test and restores them afterwards.
// `StubDir` is a fresh directory for the stand-in `llama-completion` and `aws` programs of
// tests/stubs (see tests/stubs/README.md): it puts the stubs first on PATH, points TM_STUB_DIR at
// itself and clears the model settings, so a test starts from a known environment.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/test_files.h"

namespace tallowmere::llm::testing {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }
  // Every variable the clients read, unset.
  void clear_model_settings() {
    for (const char* name : {"TALLOWMERE_LLAMA_GPU_LAYERS", "TALLOWMERE_LLAMA_DEVICE", "TALLOWMERE_LLAMA_CTX",
                             "TALLOWMERE_LLAMA_NO_WARMUP", "TALLOWMERE_LLAMA_MAX_TOKENS", "AWS_REGION"}) {
      unset(name);
    }
  }

 private:
  void remember(const std::string& name) {
    if (saved_.count(name)) return;
    const char* old = ::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

class StubDir {
 public:
  StubDir() {
    env_.clear_model_settings();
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
