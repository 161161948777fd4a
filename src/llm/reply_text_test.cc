/*
 * Tests the marker search on a table of replies, and checks that the scripted fake client answers
 * in queue order and records each call.
 */
#include "llm/reply_text.h"

#include <gtest/gtest.h>

#include "llm/fake_client.h"

namespace tallowmere::llm {
namespace {

TEST(TextAfterLastAssistant, Table) {
  struct Case {
    std::string_view reply;
    std::optional<std::string_view> expected;
  };
  // The marker matches inside words, so "assistants are helpful" yields "s are helpful", while
  // "Assistant" with a capital does not match.
  const Case cases[] = {
      {"user\nq\nassistant\nfirst\nassistant\n second ", "\n second "},
      {"answer then assistant", ""},
      {"Assistant: capital only", std::nullopt},
      {"no marker at all", std::nullopt},
      {"", std::nullopt},
      {"assistants are helpful", "s are helpful"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_after_last_assistant(c.reply), c.expected) << "'" << c.reply << "'";
  }
}

TEST(FakeLlmClient, AnswersInOrderAndRecordsCalls) {
  FakeLlmClient fake;
  fake.reply("one").fail("model offline");
  LlmClient& client = fake;
  EXPECT_EQ(client.answer("s1", "u1"), "one");
  EXPECT_THROW(client.answer("s2", "u2"), base::Error);
  try {
    client.answer("s3", "u3");
    ADD_FAILURE() << "an unqueued call succeeded";
  } catch (const base::Error& e) {
    // The count in the message includes the failed second call, since each call is recorded before
    // its outcome is taken.
    EXPECT_STREQ(e.what(), "fake llm client: no reply queued for call 3");
  }
  ASSERT_EQ(fake.calls().size(), 3u);
  EXPECT_EQ(fake.calls()[1].system, "s2");
  EXPECT_EQ(fake.calls()[1].user, "u2");
}

}  // namespace
}  // namespace tallowmere::llm
