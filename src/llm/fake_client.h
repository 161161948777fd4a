// A scripted `LlmClient` for in-process tests.
//
// Queue the outcomes the test wants (a reply text, or a failure with a message), hand the client
// to the code under test, then look at the system and user texts it received. Each call consumes
// the next queued outcome; a call with nothing queued fails with "fake llm client: no reply
// queued for call {n}", so an unexpected extra call is visible. Header-only, so any test binary
// can include it.
#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fmt.h"
#include "llm/client.h"

namespace tallowmere::llm {

class FakeLlmClient : public LlmClient {
 public:
  struct Call {
    std::string system;
    std::string user;
  };

  FakeLlmClient& reply(std::string text) {
    outcomes_.push_back({true, std::move(text)});
    return *this;
  }
  FakeLlmClient& fail(std::string message) {
    outcomes_.push_back({false, std::move(message)});
    return *this;
  }

  std::string answer(std::string_view system, std::string_view user) override {
    calls_.push_back({std::string(system), std::string(user)});
    if (outcomes_.empty()) {
      throw base::Error(base::fmt("fake llm client: no reply queued for call {}", calls_.size()));
    }
    Outcome next = std::move(outcomes_.front());
    outcomes_.pop_front();
    if (!next.ok) throw base::Error(std::move(next.text));
    return std::move(next.text);
  }

  const std::vector<Call>& calls() const { return calls_; }

 private:
  struct Outcome {
    bool ok;
    std::string text;
  };
  std::deque<Outcome> outcomes_;
  std::vector<Call> calls_;
};

}  // namespace tallowmere::llm
