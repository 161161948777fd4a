/*
 * Builds the argument vector for one `aws bedrock-runtime converse` run and reads the reply text
 * out of its JSON output. BedrockClient::answer joins the two. It checks the prompt's size against
 * the room its argument has, runs the program, turns a failed run into an error that carries its
 * standard error, and parses standard output only after a success.
 */
#include "llm/bedrock_client.h"

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/fmt.h"
#include "base/json_writer.h"
#include "base/utf8.h"
#include "llm/child_program.h"

namespace tallowmere::llm {

namespace {

using nlohmann::json;

// Compact JSON text of a value in the program's own layout (keys of `json` values sorted).
std::string compact(const json& value) { return base::to_json_text(value, base::JsonStyle::Compact); }

// nlohmann prefixes its messages with "[json.exception.parse_error.101] "; the rest is the
// useful part.
std::string parser_message(const json::exception& e) {
  // "[json.exception.parse_error.101] parse error at ..." loses everything up to and including "]
  // ", leaving "parse error at ..."; text without that shape is kept whole.
  std::string_view text = e.what();
  if (text.starts_with("[json.exception.")) {
    if (size_t close = text.find("] "); close != std::string_view::npos) text.remove_prefix(close + 2);
  }
  return std::string(text);
}

}  // namespace

std::vector<std::string> build_bedrock_args(std::string_view model_id, std::string_view system,
                                            std::string_view user) {
  std::string message = base::fmt("System:\n{}\n\nUser:\n{}", system, user);
  json messages = json::array({json::object({
      {"content", json::array({json::object({{"text", message}})})},
      {"role", "user"},
  })});
  // The unsigned 700 is written as an integer, so the sorted compact text is
  // {"maxTokens":700,"temperature":0.2}.
  json config = json::object({{"maxTokens", 700u}, {"temperature", 0.2}});

  // The messages value sits at index 6 (aws, bedrock-runtime, converse, --model-id, the id,
  // --messages, then it), the place kBedrockMessagesPlace gives the size check.
  std::vector<std::string> args = {
      "aws",        "bedrock-runtime", "converse",           "--model-id",    std::string(model_id),
      "--messages", compact(messages), "--inference-config", compact(config), "--output",
      "json"};
  // The region pair is appended last, which leaves the messages index unchanged; env_setting has
  // already dropped unset, blank or non-UTF-8 values.
  if (auto region = env_setting("AWS_REGION")) {
    args.push_back("--region");
    args.push_back(*region);
  }
  return args;
}

std::string extract_bedrock_reply(std::string_view output) {
  json doc;
  try {
    doc = json::parse(output);
  } catch (const json::exception& e) {
    // Throwing the parser text as an Error and then rethrowing it with context puts that text as
    // the cause beneath the fixed message, so the error chain has two entries.
    try {
      throw base::Error(parser_message(e));
    } catch (const base::Error&) {
      base::rethrow_with_context("failed to parse bedrock JSON response");
    }
  }
  const json* text = nullptr;
  // Each level's type is checked before descending, so any missing or mistyped step leaves text
  // null and ends in the single missing-path error.
  if (doc.is_object()) {
    auto out = doc.find("output");
    if (out != doc.end() && out->is_object()) {
      auto msg = out->find("message");
      if (msg != out->end() && msg->is_object()) {
        auto content = msg->find("content");
        if (content != msg->end() && content->is_array() && !content->empty()) {
          const json& first = (*content)[0];
          if (first.is_object()) {
            auto t = first.find("text");
            if (t != first.end()) text = &*t;
          }
        }
      }
    }
  }
  if (text == nullptr || !text->is_string()) {
    throw base::Error("bedrock response missing output.message.content[0].text");
  }
  return std::string(base::trim(text->get_ref<const std::string&>()));
}

std::string BedrockClient::answer(std::string_view system, std::string_view user) {
  std::vector<std::string> argv = build_bedrock_args(model_id_, system, user);
  // The size check runs before the program starts, so a prompt too long for its argument never
  // reaches aws.
  refuse_unfit_prompt(fit_of_prompt(argv, kBedrockMessagesPlace));
  base::SubprocessResult result = run_model_program(
      argv, "failed to invoke AWS CLI for Bedrock; install aws cli and configure credentials",
      "failed to invoke AWS CLI for Bedrock: no program 'aws' on PATH; it comes with the AWS CLI: install it "
      "and configure credentials, or add the folder that holds aws to PATH");
  // Standard error is used only on failure; after a success only standard output is parsed.
  if (!result.succeeded()) {
    throw base::Error(base::fmt("bedrock converse failed: {}", stderr_for_message(result)));
  }
  return extract_bedrock_reply(result.out);
}

}  // namespace tallowmere::llm
