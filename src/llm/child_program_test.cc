#include "llm/child_program.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "llm/local_llama_client.h"
#include "llm/test_env.h"

namespace tallowmere::llm {
namespace {

using testing::StubDir;

TEST(StderrForMessage, ShowsTheHeadAndTailWithTheCountLeftOut) {
  const size_t head = kModelOutputLimits.err_head;
  const size_t tail = kModelOutputLimits.err_tail;
  struct Case {
    std::string name;
    base::SubprocessResult result;
    std::string shown;
  };
  auto cut = [](std::string err, uint64_t left_out) {
    base::SubprocessResult r;
    r.err = std::move(err);
    r.err_left_out = left_out;
    return r;
  };
  const std::string a(head, 'a');
  const std::string z(tail, 'z');
  const std::string euro = "\xe2\x82\xac";  // three bytes
  const Case cases[] = {
      {"whole, lossily decoded", cut("bad \xff byte\n", 0), "bad \xef\xbf\xbd byte\n"},
      {"cut", cut(a + z, 12345), a + "\n[... 12345 bytes of standard error left out ...]\n" + z},
      // A character split by a cut loses its pieces instead of showing them as U+FFFD.
      {"cuts inside characters", cut(a.substr(2) + euro.substr(0, 2) + euro.substr(1) + z.substr(2), 7),
       a.substr(2) + "\n[... 7 bytes of standard error left out ...]\n" + z.substr(2)},
  };
  for (const auto& c : cases) EXPECT_EQ(stderr_for_message(c.result), c.shown) << c.name;
}

TEST(RunModelProgram, LongOutputEndsInAClearError) {
  StubDir stub;
  // 1: a failing program with a megabyte of standard error: the message keeps its first and
  // last 4 KiB, where programs name what went wrong.
  const std::string middle(1 << 20, '.');
  stub.write("llama-completion.1.stderr", "error: first\n" + middle + "\nfatal: last\n");
  stub.write("llama-completion.1.status", "1");
  // 2: a reply one byte longer than the limit: the program is killed and nothing is cleaned.
  stub.write("llama-completion.2.stdout", std::string(kModelOutputLimits.max_out + 1, 'x'));

  LocalLlamaCppClient client("m.gguf");
  try {
    client.answer("s", "u");
    ADD_FAILURE() << "no error for the failing program";
  } catch (const base::Error& e) {
    const std::string total = "error: first\n" + middle + "\nfatal: last\n";
    const std::string expected = "llama-completion returned non-zero status: " + total.substr(0, 4096) +
                                 "\n[... " + std::to_string(total.size() - 8192) +
                                 " bytes of standard error left out ...]\n" +
                                 total.substr(total.size() - 4096);
    EXPECT_EQ(e.message(), expected);
  }
  try {
    client.answer("s", "u");
    ADD_FAILURE() << "no error for the long reply";
  } catch (const base::Error& e) {
    EXPECT_EQ(
        base::error_chain(e),
        std::vector<std::string>{"'llama-completion' wrote more than 16 MiB to standard output, far more "
                                 "than any model reply; check which 'llama-completion' comes first on PATH"});
  }
  EXPECT_EQ(stub.read("llama-completion.calls"), "2\n");
}

// A prompt of exactly the room its argument has reaches the program (a shell script, whose start
// takes room of its own); one byte more fails before anything starts, in one line that gives both
// sizes.
TEST(PromptFit, APromptUpToItsRoomStartsAndOneByteMoreFailsInOneLine) {
  for (const bool cloud : {false, true}) {
    StubDir stub;
    const std::string program = cloud ? "aws" : "llama-completion";
    stub.write(program + ".stdout", cloud ? R"({"output":{"message":{"content":[{"text":"ok"}]}}})" : "ok");
    // Each "x" of the user text is one byte of the argument, as written in the prompt or in JSON.
    std::string user = "Question: q\n";
    const PromptFit first = prompt_fit(cloud, "m.gguf", "system", user);
    EXPECT_EQ(first.program, program);
    EXPECT_TRUE(first.fits());
    user.append(first.room - first.bytes, 'x');
    const PromptFit full = prompt_fit(cloud, "m.gguf", "system", user);
    EXPECT_EQ(full.bytes, full.room) << program;
    const auto client = build_client(cloud, "m.gguf");
    EXPECT_EQ(client->answer("system", user), "ok") << program;

    user.push_back('x');
    try {
      client->answer("system", user);
      ADD_FAILURE() << program << " started with a prompt longer than its room";
    } catch (const base::Error& e) {
      EXPECT_EQ(
          base::error_chain(e),
          (std::vector<std::string>{"the prompt for " + program + " is " + std::to_string(full.room + 1) +
                                    " bytes, more than the " + std::to_string(full.room) +
                                    " bytes the system lets one argument hold; shorten the question or "
                                    "the data it describes"}));
    }
    EXPECT_EQ(stub.read(program + ".calls"), "1\n") << program;
  }
}

}  // namespace
}  // namespace tallowmere::llm
