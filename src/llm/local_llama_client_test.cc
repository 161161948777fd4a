/*
 * Checks the local back end in three layers. The argument vector is tested against each
 * environment setting, and the cleaner and echo-line test against fixed texts. Whole calls run
 * against stub programs whose replies, exit statuses and recorded arguments live in files in a
 * stub directory. Each case starts from cleared model settings.
 */
#include "llm/local_llama_client.h"

#include <gtest/gtest.h>

#include <map>

#include "base/error.h"
#include "llm/test_env.h"

namespace tallowmere::llm {
namespace {

using testing::ScopedEnv;
using testing::StubDir;

// Builds the vector expected for model "model.gguf", system "sys" and user "user": each named
// group ("ngl", "device", "c", "warmup", "n") replaces its default, and an empty vector removes
// it, so {"warmup", {}} drops --no-warmup.
std::vector<std::string> with_defaults_except(std::map<std::string, std::vector<std::string>> parts) {
  auto get = [&](const std::string& key, std::vector<std::string> fallback) {
    auto it = parts.find(key);
    return it == parts.end() ? fallback : it->second;
  };
  std::vector<std::string> out = {"llama-completion", "-m", "model.gguf"};
  // The groups follow build_llama_args' order, which keeps the prompt pair ahead of exactly four
  // trailing entries.
  for (const auto& group : {get("ngl", {"-ngl", "0"}), get("device", {}), get("c", {"-c", "4096"}),
                            std::vector<std::string>{"-no-cnv"}, get("warmup", {"--no-warmup"}),
                            std::vector<std::string>{"-p", "[SYSTEM]\nsys\n\n[USER]\nuser"},
                            get("n", {"-n", "96"}), std::vector<std::string>{"--temp", "0.2"}}) {
    out.insert(out.end(), group.begin(), group.end());
  }
  return out;
}

TEST(LlamaArgs, FollowTheEnvironmentSettings) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::map<std::string, std::vector<std::string>> expected;
  };
  // Each case lists only the settings it sets and the groups it expects to differ; "all absent"
  // expects the plain defaults.
  const Case cases[] = {
      {"all absent", {}, {}},
      {"values are trimmed",
       {{"TALLOWMERE_LLAMA_GPU_LAYERS", " 33 "},
        {"TALLOWMERE_LLAMA_CTX", "\t8192\n"},
        {"TALLOWMERE_LLAMA_MAX_TOKENS", " 200"}},
       {{"ngl", {"-ngl", "33"}}, {"c", {"-c", "8192"}}, {"n", {"-n", "200"}}}},
      {"values are not checked as numbers", {{"TALLOWMERE_LLAMA_CTX", "lots"}}, {{"c", {"-c", "lots"}}}},
      {"blank values count as absent",
       {{"TALLOWMERE_LLAMA_GPU_LAYERS", "  "},
        {"TALLOWMERE_LLAMA_DEVICE", " \t "},
        {"TALLOWMERE_LLAMA_CTX", ""},
        {"TALLOWMERE_LLAMA_NO_WARMUP", "   "}},
       {}},
      {"invalid utf-8 counts as absent",
       {{"TALLOWMERE_LLAMA_GPU_LAYERS", "\xff"}, {"TALLOWMERE_LLAMA_DEVICE", "gpu\xc3"}},
       {}},
      {"device passed trimmed",
       {{"TALLOWMERE_LLAMA_DEVICE", "  CUDA0 "}},
       {{"device", {"--device", "CUDA0"}}}},
      {"device kept whole with unicode text",
       {{"TALLOWMERE_LLAMA_DEVICE", "\xc2\xa0Metal\xc2\xa0"}},  // no-break spaces trim too
       {{"device", {"--device", "Metal"}}}},
      {"warmup off with FALSE", {{"TALLOWMERE_LLAMA_NO_WARMUP", " FALSE "}}, {{"warmup", {}}}},
      {"warmup off with no", {{"TALLOWMERE_LLAMA_NO_WARMUP", "No"}}, {{"warmup", {}}}},
      {"warmup off with 0", {{"TALLOWMERE_LLAMA_NO_WARMUP", "0"}}, {{"warmup", {}}}},
      {"warmup flag kept for off", {{"TALLOWMERE_LLAMA_NO_WARMUP", "off"}}, {}},
      {"warmup flag kept for 1", {{"TALLOWMERE_LLAMA_NO_WARMUP", "1"}}, {}},
      {"warmup flag kept for falsey", {{"TALLOWMERE_LLAMA_NO_WARMUP", "falsey"}}, {}},
  };
  for (const auto& c : cases) {
    // A fresh ScopedEnv per case clears the settings and restores them at the end of the
    // iteration, so no case sees another's values.
    ScopedEnv env;
    testing::clear_model_settings(env);
    for (const auto& [k, v] : c.env) env.set(k, v);
    EXPECT_EQ(build_llama_args("model.gguf", "sys", "user"), with_defaults_except(c.expected)) << c.name;
  }
}

TEST(LlamaArgs, PromptAndModelPathAreSingleArgumentsAsGiven) {
  ScopedEnv env;
  testing::clear_model_settings(env);
  // With no settings the vector has fifteen entries, so the prompt sits at index 10 (fifteen minus
  // five); the model path keeps its spaces, and the empty user text leaves the prompt ending in
  // "[USER]\n".
  auto args = build_llama_args(" my model.gguf ", "line 1\nline \"2\"", "");
  EXPECT_EQ(args.at(2), " my model.gguf ");
  EXPECT_EQ(args.at(10), "[SYSTEM]\nline 1\nline \"2\"\n\n[USER]\n");
}

TEST(LlamaCleaning, KeepsOnlyTheGeneratedAnswer) {
  const std::string sys = "You are a risk analysis assistant.";
  const std::string user = "Question: why?\n\nArtifact context:\nk=3";
  struct Case {
    std::string name;
    std::string raw;
    std::string expected;
    std::string system = "You are a risk analysis assistant.";
    std::string user = "Question: why?\n\nArtifact context:\nk=3";
  };
  // In "last marker and first note win" the text after the last "\nassistant" is cut at the first
  // "\n> EOF by user", leaving "second". In "prompt echoed with nothing generated" the cut leaves
  // nothing, so the raw text is searched; the prompt is removed there, and the leftover
  // "assistant" is stripped as a trailing marker, giving "".
  const Case cases[] = {
      {"plain answer", "  The drop came from factor 1.\n", "The drop came from factor 1."},
      {"answer then a lone assistant line", "The answer line.\nassistant\n", "The answer line."},
      {"whole prompt echoed, then the marker",
       "[SYSTEM]\n" + sys + "\n\n[USER]\n" + user + "\nassistant\nFactor 2 drove it.\n",
       "Factor 2 drove it."},
      {"windows line ends", "first line\r\nsecond line\r\n", "first line\nsecond line"},
      {"stray carriage return before the line end", "one\r\r\ntwo", "one\ntwo"},
      {"end-of-input note cuts the rest", "Answer here.\n> EOF by user\nllama_perf: 1 ms\n", "Answer here."},
      {"last marker and first note win",
       "x\nassistant\nfirst\nassistant\nsecond\n> EOF by user\nthird\n> EOF by user\n", "second"},
      {"chat template markers and echoed sections",
       "<|im_start|>system\n" + sys +
           "\n<|im_end|>\n<|im_start|>user\nQuestion: why?\n"
           "explained_variance=0.61\noutliers=3\nartifacts_dir=out\n<|im_end|>\n"
           "<|im_start|>assistant\nThe portfolio fell on 2024-01-15.<|im_end|>\n",
       "The portfolio fell on 2024-01-15.<|im_end|>"},
      {"prompt markers on their own lines", ">\n[SYSTEM]\nuser\n[USER]\n> \nOnly this.\n>", "Only this."},
      {"first line repeats the system text", sys + "\nReal answer.\n", "Real answer."},
      {"first line repeats the system text with blanks", "  " + sys + "  \n\n  Real answer.", "Real answer."},
      {"only the system text", sys + "\n", ""},
      {"answer glued to the system text", sys + " Then the answer.", "Then the answer."},
      {"answer glued to the user text", "Tell me why. Because of rates.", "Because of rates.", sys,
       "Tell me why."},
      {"trailing assistant repetitions", "Done.\nFine assistantassistant", "Done.\nFine"},
      {"empty output", "", ""},
      {"blank output", " \n\r\n \n", ""},
      {"prompt echoed with nothing generated", "[SYSTEM]\nQuestion: s\n\n[USER]\nQuestion: u\nassistant", "",
       "Question: s", "Question: u"},
      {"echo of the prompt found in the raw text",
       // Every line looks like an echo, so the raw text is used; the prompt is found there and cut.
       "[SYSTEM]\nk=1\n\n[USER]\nk=2 The answer", "The answer", "k=1", "k=2"},
      {"case of markers matters", "Assistant\nAnswer", "Assistant\nAnswer"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clean_llama_output(c.raw, c.system, c.user), c.expected) << c.name;
  }
}

// Echo matches ignore surrounding whitespace but not case, and a prefix counts only at the start
// of the line.
TEST(LlamaCleaning, PromptEchoLines) {
  for (std::string_view line : {"", "  ", ">", " > ", "user", "assistant", "[SYSTEM]", "[USER]",
                                "<|im_start|>user", "<|im_end|>", "Question: x", "Artifact context:", "k=3",
                                "  explained_variance=0.1", "outliers=2", "artifacts_dir=a"}) {
    EXPECT_TRUE(is_prompt_echo_line(line)) << "'" << line << "'";
  }
  for (std::string_view line :
       {">>", "User", "assistant said", "question: x", "K=3", "the k=3 factors", "[system]"}) {
    EXPECT_FALSE(is_prompt_echo_line(line)) << "'" << line << "'";
  }
}

TEST(LocalLlamaCppClient, RunsTheProgramAndReportsFailures) {
  // The stub takes its reply, exit status or signal for call n from files named
  // llama-completion.n.*; call 4 has no files, so it exits 0 with empty output.
  StubDir stub;
  // 1: success with an echoed marker; the arguments must arrive exactly as built.
  stub.write("llama-completion.1.stdout", "Question: q\nassistant\n  Rates rose.\n");
  // 2: non-zero exit; standard error is the message, untrimmed, lossily decoded.
  stub.write("llama-completion.2.stdout", "ignored output");
  // The 0xff byte is decoded lossily, so the expected message holds the replacement character,
  // written \xef\xbf\xbd.
  stub.write("llama-completion.2.stderr", "error: bad \xff model\nsecond line\n");
  stub.write("llama-completion.2.status", "1");
  // 3: killed by a signal.
  stub.write("llama-completion.3.stderr", "loading...\n");
  stub.write("llama-completion.3.signal", "KILL");
  // 4: exit 0 with nothing on standard output.

  LocalLlamaCppClient client("models/m.gguf");
  // The output "Question: q\nassistant\n  Rates rose.\n" is cut after the last "\nassistant" and
  // trimmed, giving "Rates rose.".
  EXPECT_EQ(client.answer("sys\ntext", "Question: q"), "Rates rose.");
  std::vector<std::string> expected = build_llama_args("models/m.gguf", "sys\ntext", "Question: q");
  // The stub records arguments without the program name, so the first built entry is removed
  // before comparing.
  expected.erase(expected.begin());
  EXPECT_EQ(stub.args("llama-completion", 1), expected);

  struct Failure {
    std::vector<std::string> chain;
  };
  const Failure failures[] = {
      {{"llama-completion returned non-zero status: error: bad \xef\xbf\xbd model\nsecond line\n"}},
      {{"llama-completion returned non-zero status: loading...\n"}},
  };
  // Calls 2 and 3 fail in that order; each error chain has one entry, the message with the
  // untrimmed standard error and no cause.
  for (const auto& f : failures) {
    try {
      client.answer("s", "u");
      ADD_FAILURE() << "no error for " << f.chain.front();
    } catch (const base::Error& e) {
      EXPECT_EQ(base::error_chain(e), f.chain);
    }
  }
  EXPECT_EQ(client.answer("s", "u"), "");
  // Four runs reached the stub: the three above plus the empty success.
  EXPECT_EQ(stub.read("llama-completion.calls"), "4\n");
}

// A program that is not installed is named with what provides it and where the tool looks; one
// that is there but cannot start carries the system's reason.
TEST(LocalLlamaCppClient, StartFailuresCarryTheReason) {
  // PATH is narrowed to the empty stub directory, so the lookup finds no llama-completion at all.
  StubDir stub;
  {
    ScopedEnv env;
    env.set("PATH", stub.path().string());  // no llama-completion here
    try {
      LocalLlamaCppClient("m").answer("s", "u");
      ADD_FAILURE() << "started without a program";
    } catch (const base::Error& e) {
      EXPECT_EQ(base::error_chain(e),
                (std::vector<std::string>{
                    "failed to invoke llama-completion: no program 'llama-completion' on PATH; it comes with "
                    "llama.cpp: install llama.cpp, or add the folder that holds llama-completion to PATH"}));
    }
    // Found but not runnable: the system's reason is the cause.
    stub.write("llama-completion", "#!/bin/sh\n");
    // The file now present is one the system refuses to run, so the start failure carries
    // "Permission denied" beneath it.
    try {
      LocalLlamaCppClient("m").answer("s", "u");
      ADD_FAILURE() << "started a program that may not run";
    } catch (const base::Error& e) {
      EXPECT_EQ(base::error_chain(e),
                (std::vector<std::string>{"failed to invoke llama-completion", "Permission denied"}));
    }
  }
  // A NUL byte in the prompt is refused rather than cut short; the stub never runs.
  try {
    // With default settings the prompt is argument 10, the index the refusal names; the empty
    // calls file shows the stub never started, though PATH leads back to the stubs here.
    LocalLlamaCppClient("m").answer(std::string("a\0b", 3), "u");
    ADD_FAILURE() << "started with a NUL byte";
  } catch (const base::Error& e) {
    EXPECT_EQ(base::error_chain(e), (std::vector<std::string>{"failed to invoke llama-completion",
                                                              "argument 10 holds a NUL byte"}));
  }
  EXPECT_EQ(stub.read("llama-completion.calls"), "");
}

}  // namespace
}  // namespace tallowmere::llm
