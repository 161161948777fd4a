#include "factor_cli/investigate/planner_exchange.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "base/strings.h"
#include "base/test_files.h"
#include "base/utf8.h"
#include "llm/fake_client.h"

namespace tallowmere::investigate {
namespace {

using llm::FakeLlmClient;

TEST(PlannerExchange, ReadsActionsAsObjectsOrArrays) {
  using Filters = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(read_planner_action(R"({"action": "drill_down", "reason": "r", "extra": [1, {"x": 2}],
      "params": {"metric": "m", "group_by": ["a", "b"], "filters": {"x": "1", "y": "2", "x": "3"}}})"),
            (LlmPlannerAction{
                "drill_down", "r",
                LlmPlannerParams{"m", std::vector<std::string>{"a", "b"}, Filters{{"x", "3"}, {"y", "2"}}}}));
  EXPECT_EQ(read_planner_action(
                R"({"action": "stop", "reason": null, "params": {"metric": null, "filters": null}})"),
            (LlmPlannerAction{"stop", std::nullopt, LlmPlannerParams{}}));
  EXPECT_EQ(read_planner_action(R"(["drill_down", null, [null, ["region"], {"region": "North"}]])"),
            (LlmPlannerAction{"drill_down", std::nullopt,
                              LlmPlannerParams{std::nullopt, std::vector<std::string>{"region"},
                                               Filters{{"region", "North"}}}}));

  // Unreadable values name the field or the expected type, with the position.
  const struct {
    std::string_view text;
    std::string message;
  } errors[] = {
      {R"({"reason": "r"})", "missing field `action` at line 1 column 15"},
      {R"({"action": "stop", "action": "stop"})", "duplicate field `action` at line 1 column 28"},
      {R"({"action": "stop", "params": {"filters": {"region": 5}}})",
       "invalid type: integer `5`, expected a string at line 1 column 54"},
      {R"({"action": "stop", "params": {"group_by": "region"}})",
       "invalid type: string \"region\", expected a sequence at line 1 column 50"},
      {R"({"action": 1})", "invalid type: integer `1`, expected a string at line 1 column 13"},
      {R"(["stop", "why"])",
       "invalid length 2, expected struct LlmPlannerAction with 3 elements at line 1 column 15"},
      {R"(["stop", null, [null, null, null, null]])",
       "invalid length 4, expected struct LlmPlannerParams with 3 elements at line 1 column 39"},
      {R"("stop")", "invalid type: string \"stop\", expected struct LlmPlannerAction at line 1 column 6"},
      {R"({"action": "stop", "params": 7})",
       "invalid type: integer `7`, expected struct LlmPlannerParams at line 1 column 31"},
      {R"({"action": "stop"} and more)", "trailing characters at line 1 column 20"},
  };
  for (const auto& e : errors) {
    EXPECT_EQ(base::testing::error_of([&] { read_planner_action(e.text); }), e.message) << e.text;
  }
}

TEST(PlannerExchange, CandidatesAreTheBalancedObjectsFromTheLast) {
  // Braces inside strings do not count and an escaped quote does not end a string, so the first
  // object closes at its own brace; the object nested in it is a candidate of its own, tried
  // before it; the "{" inside its string opens an object that is no JSON, passed over; an object
  // that never closes is no candidate.
  const std::string reply =
      R"(x {"action": "go", "reason": "}{ \"}", "params": {"filters": {"action": "go"}}} y )"
      R"({"action": "go", "reason": "never closed")";
  std::vector<std::string> tried;
  const std::string error = base::testing::error_of([&] {
    choose_planner_action(reply, [&](const LlmPlannerAction& a) -> PlannedStep {
      tried.push_back(a.reason.value_or("~"));
      throw base::Error("rejected");
    });
  });
  EXPECT_EQ(tried, (std::vector<std::string>{"~", "}{ \"}"}));
  EXPECT_EQ(error, "no valid llm action candidate: rejected | rejected");
}

// The candidate search as it was first written: a walk from every brace on its own, every
// balanced object read in full, then validation from the last. Slow on nested replies but plainly
// what the planner promises; the search of choose_planner_action must give the same outcome on
// every reply.
std::string reference_outcome(std::string_view reply,
                              const std::function<PlannedStep(const LlmPlannerAction&)>& validate) {
  auto outcome_of = [&](const std::vector<LlmPlannerAction>& candidates) {
    std::vector<std::string> reasons;
    for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
      try {
        return "step: " + validate(*it).reason;
      } catch (const base::Error& e) {
        reasons.push_back(summarize_llm_stderr(e.message()));
      }
    }
    if (reasons.size() > 3) reasons.resize(3);
    return "error: no valid llm action candidate: " + base::join(reasons, " | ");
  };
  try {
    return outcome_of({read_planner_action(base::trim(reply))});
  } catch (const base::Error&) {
  }
  std::vector<LlmPlannerAction> candidates;
  std::optional<std::string> last_error;
  for (size_t open = 0; open < reply.size(); ++open) {
    if (reply[open] != '{') continue;
    size_t depth = 0;
    bool in_string = false;
    for (size_t i = open; i < reply.size(); ++i) {
      const char c = reply[i];
      if (in_string) {
        if (c == '\\') {
          ++i;
        } else if (c == '"') {
          in_string = false;
        }
        continue;
      }
      if (c == '"') {
        in_string = true;
      } else if (c == '{') {
        ++depth;
      } else if (c == '}' && --depth == 0) {
        try {
          candidates.push_back(read_planner_action(reply.substr(open, i - open + 1)));
        } catch (const base::Error& e) {
          last_error = e.message();
        }
        break;
      }
    }
  }
  if (candidates.empty()) {
    if (last_error) return "error: failed to parse llm planner JSON: " + *last_error;
    return "error: llm output missing parseable JSON object";
  }
  return outcome_of(candidates);
}

// Accepts an action "go" unless its reason is "no"; the step and the rejection both spell out
// everything that was read, so a candidate read differently shows.
PlannedStep accept_go(const LlmPlannerAction& a) {
  std::string text = a.action + "/" + a.reason.value_or("~");
  if (a.params) {
    text += "/" + a.params->metric.value_or("~") + "/";
    if (a.params->group_by) text += base::join(*a.params->group_by, ",");
    text += "/";
    if (a.params->filters) {
      for (const auto& [k, v] : *a.params->filters) text += k + "=" + v + ";";
    }
  }
  if (a.action != "go" || a.reason == "no") throw base::Error("rejected " + text);
  return PlannedStep{PlannedAction::Stop, "", {}, text};
}

std::string fast_outcome(std::string_view reply) {
  try {
    return "step: " + choose_planner_action(reply, accept_go).reason;
  } catch (const base::Error& e) {
    return "error: " + e.message();
  }
}

// Replies built from JSON-ish pieces (member names the reader knows, nested objects and arrays,
// stray quotes, backslashes and braces, line breaks), compared between the two searches; and
// replies that show whether the reader's copies keep what it looks at: a params record of more
// than three elements, repeated and escaped member names, values skipped on several lines before
// the one that fails, and text that stops being JSON inside skipped values.
TEST(PlannerExchange, CandidateSearchMatchesTheReference) {
  std::mt19937 rng(20240315);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const std::vector<std::string> names = {"\"action\"",   "\"reason\"", "\"params\"", "\"filters\"",
                                          "\"group_by\"", "\"metric\"", "\"x\"",      "\"act\\u0069on\""};
  const std::vector<std::string> scalars = {"\"go\"", "\"stop\"", "\"no\"", "\"a{b\"",   "\"q\\\"}\"",
                                            "null",   "1",        "true",   "\"region\""};
  const std::vector<std::string> filter_names = {"\"region\"", "\"x\"", "\"a{b\"", "\"action\""};
  auto separator = [&] { return pick(4) == 0 ? ",\n" : ", "; };
  // Values are mostly of the kind the member name asks for, now and then of another.
  std::function<std::string(int, const std::string&)> value = [&](int depth,
                                                                  const std::string& member) -> std::string {
    if (member == "\"action\"" && pick(4) != 0) return pick(3) == 0 ? "\"stop\"" : "\"go\"";
    if (member == "\"group_by\"" && pick(4) != 0) return pick(2) == 0 ? "[\"region\", \"x\"]" : "[]";
    const bool object = member == "\"params\"" || member == "\"filters\"" || member.empty();
    const size_t kind = object && pick(4) != 0 ? 5 : depth > 4 ? pick(3) : pick(6);
    if (kind < 3) return scalars[pick(scalars.size())];
    if (kind == 3) {
      std::string out = "[";
      for (size_t n = pick(6); n-- > 0;) out += value(depth + 1, "") + (n > 0 ? separator() : "");
      return out + "]";
    }
    std::string out = "{";
    for (size_t n = pick(6); n-- > 0;) {
      const std::string& name =
          member == "\"filters\"" ? filter_names[pick(filter_names.size())] : names[pick(names.size())];
      out += name + ": " + value(depth + 1, name) + (n > 0 ? separator() : "");
    }
    return out + "}";
  };
  const std::vector<std::string> noise = {"{", "}", "\"", "\\", ":",     ",",     " ",
                                          "[", "]", "x",  "\n", "{\\\"", "\\\"}", "\"action\": \"go\""};
  std::vector<std::string> replies = {
      "",
      "{",
      "}",
      "{}",
      "{\"action\": \"go\"}",
      "{\"{\\\"{\\\"{\\\"\"}",
      "{\"\\\\\"{\\\"}\"}}",
      "x {\"a\": \"}{\", \"b\": {\"c\": \"\\\"}\"}} y {\"d\": 1",
      R"({"action": "drill_down", "params": {"filters": {"a": "b"})",
      R"({"a": "{x"} )",
      R"(x {"action": "go", "reason": "}{ \"}", "params": {"filters": {"action": "go"}}} y {"action": "go")",
      R"(x {"action": "go", "params": [null, ["a"], {"k": "v"}, 1]} y)",
      R"(x {"action": "go", "params": [null, ["a"], {"k": "v"}, 1, [2], {}]} y)",
      R"(["go", "r", {"metric": null}, {"action": "go"}, 5])",
      R"(x {"action": "go", "action": "go", "action": "go", "reason": "no"} y)",
      R"({"x": 1, "act\u0069on": "go", "y": [2], "action": [1, 2]})",
      "x {\"a\": [1,\n 2, {\"b\": 3}],\n \"c\": {\"d\":\n [4]}, \"action\": 5} y",
      "x {\"a\": [1, [2, {\"b\": 3}]],\n \"c\": {\"d\": 4}, \"action\": tru} y",
      "x {\"action\": \"go\", \"a\": [[[1, 2],\n [3, {\"c\": \"\\q\"}]]]} y",
      "x {\"e\": {}, \"action\": \"go\", \"params\": {\"x\": [1],\n \"filters\": {\"k\": [[1]]}}} y"};
  // Faults that start before the parser notices them (a string right after a skipped number, a
  // literal cut short, a string never closed) and skipped values on lines that end in CR.
  for (const char* reply : {"{\"\":\"\",\"\":8\"}\"}", "x {\"a\": 1, \"b\": 2 \"action\"} y",
                            "x {\"a\": [1], \"b\": tru} y", "{\"a\": \"x\", \"b\": \"y}",
                            "x {\"a\": [1,\r 2, {\"b\": 3}],\r\n \"c\": {\"d\":\r [4]}, \"action\": 5} y",
                            "x {\"a\": [1, [2]],\r \"c\": {\"d\": 4},\r \"action\": tru} y"}) {
    replies.emplace_back(reply);
  }
  for (int n = 0; n < 4000; ++n) {
    std::string reply;
    for (size_t parts = 1 + pick(5); parts-- > 0;) {
      if (pick(3) == 0) {
        reply += noise[pick(noise.size())];
      } else {
        std::string v = value(0, "");
        // Now and then a character is dropped or doubled, so that objects break or nest oddly.
        if (pick(4) == 0 && !v.empty()) {
          const size_t at = pick(v.size());
          if (pick(2) == 0) {
            v.erase(at, 1);
          } else {
            v.insert(at, 1, v[at]);
          }
        }
        reply += v;
      }
      reply += pick(2) == 0 ? " " : " and ";
    }
    replies.push_back(std::move(reply));
  }
  for (const std::string& reply : replies) {
    ASSERT_EQ(fast_outcome(reply), reference_outcome(reply, accept_go)) << reply;
  }
}

// The state of a run after its top-level comparison by region.
struct Turn {
  options::InvestigateArgs settings = [] {
    options::InvestigateArgs s;
    s.question = "Why did revenue fall?";
    s.metric = "revenue";
    return s;
  }();
  std::vector<std::string> dims{"region", "channel"};
  std::vector<DimensionComparison> steps;
  std::vector<std::string> lines;

  Turn& after_top_level() {
    DimensionComparison c;
    c.dimension = "region";
    c.primary_metric = "revenue";
    SegmentDelta north;
    north.segment = "North";
    north.delta_primary_metric_value = -60.5;
    north.delta_share_pp = -2.25;
    c.movers = {north};
    steps.push_back(c);
    return *this;
  }

  PlannedStep plan(FakeLlmClient& client, bool is_csv = true) {
    return plan_with_llm(client, settings, dims, steps, steps.size(), is_csv, "primary",
                         [this](const std::string& line) { lines.push_back(line); });
  }

  std::string plan_error(std::string reply) {
    FakeLlmClient client;
    client.reply(std::move(reply));
    try {
      plan(client);
    } catch (const base::Error& e) {
      return e.message();
    }
    return "planned";
  }
};

TEST(PlannerExchange, PicksTheLastValidCandidate) {
  const struct {
    const char* name;
    std::string reply;
    PlannedStep expected;
  } cases[] = {
      {"one object between blank lines",
       "\n\n  {\"action\": \"drill_down\", \"reason\": \"North fell hardest\"}\n\n",
       PlannedStep{PlannedAction::DrillDown, "channel", {{"region", "North"}}, "North fell hardest"}},
      {"prose around a fenced object",
       "Sure! Here is my choice:\n```json\n{\"action\": \"analyze_compare\", \"params\": {\"group_by\": "
       "[\"channel\"], "
       "\"filters\": {\"region\": \"North\"}}}\n```\nHope this helps.",
       PlannedStep{PlannedAction::AnalyzeCompare, "channel", {{"region", "North"}}, "llm planner decision"}},
      {"an example first, the answer last: the last one wins",
       "Example: {\"action\": \"drill_down\", \"params\": {\"filters\": {\"region\": \"North\"}, "
       "\"group_by\": "
       "[\"channel\"]}}\nAnswer: {\"action\": \"stop\", \"reason\": \"nothing more to learn here\"}",
       PlannedStep{PlannedAction::DrillDown,
                   "channel",
                   {{"region", "North"}},
                   "auto-follow drill-down from prior top mover"}},
      {"an inner object with an action is validated before the outer one",
       "Answer: {\"action\": \"explore\", \"params\": {\"filters\": {\"action\": \"drill_down\", \"reason\": "
       "\"inner "
       "choice}\"}}}",
       PlannedStep{PlannedAction::DrillDown, "channel", {{"region", "North"}}, "inner choice}"}},
  };
  for (const auto& c : cases) {
    Turn t;
    t.after_top_level();
    t.settings.max_depth = 1;  // a stop stays a stop, except where the case says otherwise
    if (std::string(c.name).starts_with("an example")) t.settings.max_depth = 3;
    FakeLlmClient client;
    client.reply(c.reply);
    PlannedStep got = t.plan(client);
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST(PlannerExchange, Failures) {
  Turn t;
  // No step yet: a stop is rejected, and a lone rejected candidate gives one reason.
  EXPECT_EQ(t.plan_error("{\"action\": \"stop\"}"),
            "no valid llm action candidate: first llm action cannot be stop");
  EXPECT_EQ(t.plan_error("{\"action\": \"drill_down\", \"params\": {\"filters\": {\"region\": "),
            "llm output missing parseable JSON object");
  EXPECT_EQ(t.plan_error(""), "llm output missing parseable JSON object");
  EXPECT_EQ(t.plan_error("I would compare by region."), "llm output missing parseable JSON object");
  EXPECT_EQ(t.plan_error("Plan: {\"step\": \"compare\"} then {\"reason\": \"x\"}"),
            "failed to parse llm planner JSON: missing field `action` at line 1 column 15");
  // The object's first fault, where it starts: the string after the 8 is not a "," or "}".
  EXPECT_EQ(t.plan_error("{\"\":\"\",\"\":8\"}\"}"),
            "failed to parse llm planner JSON: expected `,` or `}` at line 1 column 12");
  // Lines end at CR, CRLF or LF, as in every reader.
  EXPECT_EQ(t.plan_error("Plan:\r{\"reason\": \"x\",\r \"skip\": [1,\r\n 2],\n \"action\": tru}"),
            "failed to parse llm planner JSON: expected ident at line 4 column 15");
  // Four rejected candidates: the reasons of the three latest, latest first.
  EXPECT_EQ(
      t.plan_error("{\"action\": \"a1\"} {\"action\": \"a2\"} {\"action\": \"stop\"} {\"action\": \"a4\"}"),
      "no valid llm action candidate: invalid llm action 'a4' | first llm action cannot be stop | invalid "
      "llm "
      "action 'a2'");

  // The client's failure comes back unchanged.
  FakeLlmClient failing;
  failing.fail("llama-completion returned non-zero status: boom");
  try {
    t.plan(failing);
    FAIL();
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(), "llama-completion returned non-zero status: boom");
  }
}

TEST(PlannerExchange, PromptAndPayload) {
  Turn t;
  t.after_top_level();
  t.settings.min_delta_abs = 2.5;
  t.steps.push_back(t.steps[0]);
  t.steps[1].dimension = "channel";
  t.steps[1].depth = 1;
  t.steps[1].scope = {{"region", "North"}};
  t.steps[1].movers.clear();
  FakeLlmClient client;
  client.reply("{\"action\": \"stop\"}");
  t.settings.max_depth = 4;
  t.plan(client);
  ASSERT_EQ(client.calls().size(), 1u);
  EXPECT_EQ(client.calls()[0].system, kPlannerSystemPrompt);
  EXPECT_EQ(client.calls()[0].user, R"(Return ONLY one JSON object (no markdown, no prose).
Required keys:
- action: analyze_compare | drill_down | stop
- reason: short string
- params: object (optional for stop) with optional metric, group_by (array), filters (object)
Rules:
- Use only available_dimensions.
- For drill_down include non-empty filters.
- If required_metric is set, params.metric must be exactly that value (or omitted).
- Do not echo this prompt.
Input payload:
{
  "available_dimensions": [
    "region",
    "channel"
  ],
  "constraints": {
    "current_depth": 2,
    "input_kind": "datasets_csv",
    "max_depth": 4,
    "min_contribution": 5.0,
    "min_delta_abs": 2.5,
    "min_score_improvement": 0.0,
    "min_slice_rows": 5,
    "required_metric": "revenue"
  },
  "history": [
    {
      "depth": 0,
      "dimension": "region",
      "index": 0,
      "scope": [],
      "top_mover": {
        "delta_metric": -60.5,
        "delta_share_pp": -2.25,
        "segment": "North"
      }
    },
    {
      "depth": 1,
      "dimension": "channel",
      "index": 1,
      "scope": [
        [
          "region",
          "North"
        ]
      ],
      "top_mover": null
    }
  ],
  "last_result": null,
  "question": "Why did revenue fall?"
})");

  // The last result is the strongest mover of the last step; without steps there is none.
  options::InvestigateArgs s = t.settings;
  s.metric.reset();
  const std::string first = render_planner_payload(s, {}, {}, 0, false);
  EXPECT_NE(first.find("\"history\": [],\n  \"last_result\": null"), std::string::npos) << first;
  EXPECT_NE(first.find("\"input_kind\": \"artifacts_json\""), std::string::npos);
  EXPECT_NE(first.find("\"required_metric\": null"), std::string::npos);
  const std::string later = render_planner_payload(s, {}, {t.steps[0]}, 1, true);
  EXPECT_NE(later.find(R"("last_result": {
    "contribution": 60.5,
    "delta_share_pp": -2.25,
    "dimension": "region",
    "value": "North"
  })"),
            std::string::npos)
      << later;
}

// Column names, scope values and segment labels are bounded in the payload, so that a 140 KB label
// still lets the prompt reach the model program; the question is the user's and stays whole. The
// steps themselves keep their texts.
TEST(PlannerExchange, PayloadBoundsTheLabelsOfTheData) {
  Turn t;
  t.after_top_level();
  const std::string label(140'000, 'N');
  const std::string shown = std::string(512, 'N') + "\xE2\x80\xA6 (140000 bytes in all)";
  t.steps[0].movers[0].segment = label;
  t.steps.push_back(t.steps[0]);
  t.steps[1].depth = 1;
  t.steps[1].scope = {{"region", label}};
  t.settings.question = "Why? " + std::string(1000, 'q');
  const std::string payload = render_planner_payload(t.settings, {"region", label}, t.steps, 2, true);
  EXPECT_EQ(payload.find(label), std::string::npos);
  for (const std::string& part :
       {"\"available_dimensions\": [\n    \"region\",\n    \"" + shown + "\"\n  ]",
        "\"segment\": \"" + shown + "\"", "[\n          \"region\",\n          \"" + shown + "\"\n        ]",
        "\"value\": \"" + shown + "\"", "\"question\": \"" + t.settings.question + "\""}) {
    EXPECT_NE(payload.find(part), std::string::npos) << part.substr(0, 60);
  }
  EXPECT_EQ(t.steps[1].scope[0].value, label);
}

TEST(PlannerExchange, TraceLineOfTheReply) {
  Turn t;
  FakeLlmClient client;
  client.reply("{\"action\": \"analyze_compare\"}\r\n");
  t.plan(client);
  EXPECT_TRUE(t.lines.empty());  // neither --verbose nor --trace
  t.settings.trace = true;
  client.reply("{\"action\": \"analyze_compare\"}\r\n");
  t.plan(client);
  EXPECT_EQ(t.lines,
            std::vector<std::string>{"[planner] raw primary action={\"action\": \"analyze_compare\"} \\n"});

  EXPECT_EQ(planner_reply_for_trace(std::string(1000, 'x')), std::string(317, 'x') + "...");
  EXPECT_EQ(planner_reply_for_trace(std::string(320, 'x')), std::string(320, 'x'));
  // The cut never ends inside a multi-byte character.
  EXPECT_EQ(planner_reply_for_trace(std::string(316, 'x') + "é" + std::string(10, 'y')),
            std::string(316, 'x') + "...");
  EXPECT_EQ(planner_reply_for_trace("a\nb"), "a\\nb");
  // Other control characters of a reply are escaped before the cut, so the line stays inert
  // and within its 320 bytes.
  EXPECT_EQ(planner_reply_for_trace("a\x1b]0;t\x07\tb\r\n"), "a\\x1b]0;t\\x07\\tb \\n");
  EXPECT_EQ(planner_reply_for_trace(std::string(320, '\x1b')).size(), 320u);
}

TEST(PlannerExchange, SummarizeFailureText) {
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"load_backend: loaded CPU\nprint_info: model\nllama_context: n_ctx 4096\nerror: failed to open "
       "model\n",
       "error: failed to open model"},
      {"load_backend: loaded CPU\r\n  print_info: done  \r\n", "print_info: done"},
      {"load_backend: x\nsampler seed: 4\nthe model said hi\nlast words", "the model said hi"},
      {"  \n\t\n", "unknown error"},
      {"", "unknown error"},
      {"Invalid response", "Invalid response"},
      {std::string(180, 'a'), std::string(180, 'a')},
      {std::string(181, 'a'), std::string(177, 'a') + "..."},
      {std::string(176, 'a') + "é" + std::string(20, 'b'), std::string(176, 'a') + "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(summarize_llm_stderr(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace tallowmere::investigate
