/*
 * Tests the Bedrock back end in layers. Argument vectors are built under a controlled environment.
 * Reply extraction is tested on literal outputs, checking the whole error chain. Whole answer
 * calls run against a stub aws whose numbered files script each call's output, exit status or
 * signal. The last test checks which client build_client returns for each flag and that the model
 * text passes through unchanged.
 */
#include "llm/bedrock_client.h"

#include <gtest/gtest.h>

#include <optional>

#include "base/error.h"
#include "llm/client.h"
#include "llm/local_llama_client.h"
#include "llm/test_env.h"

namespace tallowmere::llm {
namespace {

using testing::ScopedEnv;
using testing::StubDir;

// The vector expected for model "anthropic.claude", with the fixed inference configuration; the
// region pair is appended last when one is given.
std::vector<std::string> expected_args(const std::string& messages, std::optional<std::string> region) {
  std::vector<std::string> out = {"aws",
                                  "bedrock-runtime",
                                  "converse",
                                  "--model-id",
                                  "anthropic.claude",
                                  "--messages",
                                  messages,
                                  "--inference-config",
                                  R"({"maxTokens":700,"temperature":0.2})",
                                  "--output",
                                  "json"};
  if (region) {
    out.push_back("--region");
    out.push_back(*region);
  }
  return out;
}

TEST(BedrockArgs, MessagesRegionAndConfiguration) {
  const std::string plain = R"([{"content":[{"text":"System:\nsys\n\nUser:\nuser"}],"role":"user"}])";
  struct Case {
    std::string name;
    std::optional<std::string> region;  // AWS_REGION, unset when none
    std::string system;
    std::string user;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"no region", std::nullopt, "sys", "user", expected_args(plain, std::nullopt)},
      {"region as read", "eu-west-1", "sys", "user", expected_args(plain, "eu-west-1")},
      {"region keeps its blanks", " us-east-1 ", "sys", "user", expected_args(plain, " us-east-1 ")},
      {"blank region adds nothing", " \t", "sys", "user", expected_args(plain, std::nullopt)},
      {"empty region adds nothing", "", "sys", "user", expected_args(plain, std::nullopt)},
      {"invalid utf-8 region adds nothing", "eu\xff", "sys", "user", expected_args(plain, std::nullopt)},
      {"texts are escaped inside one argument", std::nullopt, "say \"hi\"\\", "tab\there\r\x01 é",
       expected_args(
           R"([{"content":[{"text":"System:\nsay \"hi\"\\\n\nUser:\ntab\there\r\u0001 é"}],"role":"user"}])",
           std::nullopt)},
      {"invalid utf-8 is replaced, not refused", std::nullopt, "bad \xff byte", "u",
       expected_args(R"([{"content":[{"text":"System:\nbad � byte\n\nUser:\nu"}],"role":"user"}])",
                     std::nullopt)},
  };
  for (const auto& c : cases) {
    // A fresh ScopedEnv with the model settings cleared keeps an AWS_REGION from outside or from a
    // previous case out of the result.
    ScopedEnv env;
    testing::clear_model_settings(env);
    if (c.region) env.set("AWS_REGION", *c.region);
    EXPECT_EQ(build_bedrock_args("anthropic.claude", c.system, c.user), c.expected) << c.name;
  }
}

TEST(BedrockReply, ExtractsTheFirstContentText) {
  struct Case {
    std::string name;
    std::string output;
    std::optional<std::string> reply;  // the reply, or none for an error
    std::vector<std::string> chain;    // the error chain when it fails (causes checked by prefix)
  };
  const std::string missing = "bedrock response missing output.message.content[0].text";
  // A parse failure gives two entries, the fixed context and the parser text, which is matched
  // only by its "parse error" prefix. White space around a single document is accepted; text after
  // the document is not.
  const Case cases[] = {
      {"text trimmed",
       R"({"output":{"message":{"content":[{"text":"  Rates rose.\n"}]}}})",
       "Rates rose.",
       {}},
      {"white space around the document",
       "\n  {\"output\":{\"message\":{\"content\":[{\"text\":\"ok\"}],\"role\":\"assistant\"}},"
       "\"stopReason\":\"end_turn\"}  \n",
       "ok",
       {}},
      {"blank text is an empty reply", R"({"output":{"message":{"content":[{"text":" \n "}]}}})", "", {}},
      {"later blocks are not read",
       R"({"output":{"message":{"content":[{"toolUse":{}},{"text":"late"}]}}})",
       std::nullopt,
       {missing}},
      {"text not a string", R"({"output":{"message":{"content":[{"text":5}]}}})", std::nullopt, {missing}},
      {"no content blocks", R"({"output":{"message":{"content":[]}}})", std::nullopt, {missing}},
      {"content not an array",
       R"({"output":{"message":{"content":{"0":{"text":"x"}}}}})",
       std::nullopt,
       {missing}},
      {"no output", R"({"message":"throttled"})", std::nullopt, {missing}},
      {"document not an object", R"(["text"])", std::nullopt, {missing}},
      {"empty output", "", std::nullopt, {"failed to parse bedrock JSON response", "parse error"}},
      {"not json",
       "Could not connect",
       std::nullopt,
       {"failed to parse bedrock JSON response", "parse error"}},
      {"trailing text after the document",
       R"({"output":{}} extra)",
       std::nullopt,
       {"failed to parse bedrock JSON response", "parse error"}},
      {"invalid utf-8 inside a string",
       "{\"output\":\"\xff\"}",
       std::nullopt,
       {"failed to parse bedrock JSON response", "parse error"}},
  };
  for (const auto& c : cases) {
    try {
      std::string reply = extract_bedrock_reply(c.output);
      // ASSERT stops the whole test at the first case that succeeds where an error was expected.
      ASSERT_TRUE(c.reply.has_value()) << c.name << ": got '" << reply << "'";
      EXPECT_EQ(reply, *c.reply) << c.name;
    } catch (const base::Error& e) {
      ASSERT_FALSE(c.reply.has_value()) << c.name << ": " << base::error_text(e);
      auto chain = base::error_chain(e);
      // Comparing the sizes first keeps the indexing below within both vectors.
      ASSERT_EQ(chain.size(), c.chain.size()) << c.name << ": " << base::error_text(e);
      EXPECT_EQ(chain[0], c.chain[0]) << c.name;
      for (size_t i = 1; i < chain.size(); ++i) {
        EXPECT_TRUE(chain[i].starts_with(c.chain[i])) << c.name << ": " << chain[i];
      }
    }
  }
}

TEST(BedrockClient, RunsAwsAndReportsFailures) {
  // Files are numbered by call: call 1 answers, call 2 exits 255 with an invalid byte in standard
  // error, call 3 is killed by TERM with nothing written, and call 4 prints text that is not JSON.
  StubDir stub;
  stub.env().set("AWS_REGION", "eu-central-1");
  stub.write("aws.1.stdout", R"({"output":{"message":{"content":[{"text":"Answer."}]}}})");
  stub.write("aws.1.stderr", "a warning that success ignores\n");
  stub.write("aws.2.stderr", "An error occurred (AccessDeniedException)\n\xc3(\n");
  stub.write("aws.2.status", "255");
  stub.write("aws.3.signal", "TERM");
  stub.write("aws.4.stdout", "<html>proxy error</html>");

  BedrockClient client("anthropic.claude");
  EXPECT_EQ(client.answer("line 1\nline 2", "q"), "Answer.");
  // The stub records the arguments after the program name, so the name is erased before comparing;
  // the region from the stub's environment comes last.
  std::vector<std::string> expected = build_bedrock_args("anthropic.claude", "line 1\nline 2", "q");
  expected.erase(expected.begin());
  EXPECT_EQ(stub.args("aws", 1), expected);
  EXPECT_EQ(expected.back(), "eu-central-1");

  // The stray 0xC3 of call 2 appears as U+FFFD (EF BF BD); call 3 has empty standard error, so its
  // message ends right after the prefix.
  const std::vector<std::string> failures[] = {
      {"bedrock converse failed: An error occurred (AccessDeniedException)\n\xef\xbf\xbd(\n"},
      {"bedrock converse failed: "},
  };
  for (const auto& chain : failures) {
    try {
      client.answer("s", "u");
      ADD_FAILURE() << "no error for " << chain.front();
    } catch (const base::Error& e) {
      EXPECT_EQ(base::error_chain(e), chain);
    }
  }
  try {
    client.answer("s", "u");
    ADD_FAILURE() << "unreadable reply accepted";
  } catch (const base::Error& e) {
    EXPECT_EQ(base::error_chain(e).front(), "failed to parse bedrock JSON response");
    EXPECT_EQ(base::error_chain(e).size(), 2u);
  }

  ScopedEnv env;
  // With PATH holding only the stub's directory, no aws is found and the not-installed message
  // comes alone, with no cause.
  env.set("PATH", stub.path().string());
  try {
    client.answer("s", "u");
    ADD_FAILURE() << "started without a program";
  } catch (const base::Error& e) {
    EXPECT_EQ(
        base::error_chain(e),
        (std::vector<std::string>{
            "failed to invoke AWS CLI for Bedrock: no program 'aws' on PATH; it comes with the AWS CLI: "
            "install it and configure credentials, or add the folder that holds aws to PATH"}));
  }
  // Only four calls are recorded because the fifth attempt never started.
  EXPECT_EQ(stub.read("aws.calls"), "4\n");
}

TEST(BuildClient, PicksTheBackEndAndKeepsTheModelText) {
  // The leading blank in the model path is kept, not trimmed.
  auto local = build_client(false, " path/to/model.gguf");
  auto* l = dynamic_cast<LocalLlamaCppClient*>(local.get());
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->model_path(), " path/to/model.gguf");

  // An empty model id is accepted and passed through as it is.
  auto cloud = build_client(true, "");
  auto* b = dynamic_cast<BedrockClient*>(cloud.get());
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->model_id(), "");
}

}  // namespace
}  // namespace tallowmere::llm
