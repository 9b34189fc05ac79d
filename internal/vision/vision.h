// The vision model client: asks a model behind an OpenRouter-style
// chat-completions endpoint whether a print is failing, from captioned pictures,
// and how much credit the key has left. Keeps nothing between calls.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/http/http.h"

namespace tarvo::vision {

inline constexpr std::string_view kDefaultModel = "openai/gpt-6-luna";
inline constexpr std::string_view kDefaultEndpoint = "https://openrouter.ai/api/v1/chat/completions";
inline constexpr size_t kAnswerMax = 1 << 20;
// How long one judgement may take, from sending to the answer read.
inline constexpr std::chrono::seconds kJudgeLimit{120};

struct Picture {
  std::string Type;  // "image/png", "image/jpeg"
  std::string Bytes;
  std::string Caption;  // shown before the picture; may be empty
};

struct Question {
  std::string Context;
  std::vector<Picture> Pictures;
};

struct Verdict {
  std::string Word;  // "ok", "failing" or "unsure"
  double Confidence = 0;
  std::string Reason;
  std::string Model;
  double Cost = 0;  // US dollars, as the service reports it
  bool Failing() const { return Word == "failing"; }
};

struct KeyState {
  double Remaining = 0;
  bool Limited = false;
  std::string Problem;  // a sentence for the person; empty when none
};

struct Client {
  std::string Key;  // a secret: a bearer token, never logged nor put in an error
  std::string Model;
  std::string Endpoint;  // empty: the service's own
  std::string CAFile;    // trusted in place of the system's certificates when set
  // None: our own client, following no redirect, kJudgeLimit for Judge and 20 s for
  // CheckKey. Judge's limit also holds on the context's clock, for any client.
  std::shared_ptr<http::Sender> HTTP;

  base::Result<Verdict> Judge(const base::Context& ctx, const Question& q) const;
  KeyState CheckKey(const base::Context& ctx) const;

  // Whether the endpoint may carry the key: HTTPS, or plain HTTP to this machine.
  base::Status check() const;
  std::string endpoint() const;
  std::string keyAddress() const;
  std::string model() const;
  std::string body(const Question& q) const;

 private:
  base::Result<Verdict> judge(const base::Context& ctx, const Question& q) const;
  std::shared_ptr<http::Sender> sender(std::chrono::seconds limit) const;
};

// The instruction sent as the system message.
extern const std::string_view kInstruction;
// The verdict in a model's answer text.
base::Result<Verdict> parse(std::string_view content);

}  // namespace tarvo::vision
