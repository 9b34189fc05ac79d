// The client of Vesk, the person's own notification app: messages posted for the
// person, their state read by long polling, and their withdrawal. The client keeps
// nothing between calls, so any number of tasks may share one.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/http/http.h"

namespace tarvo::reach {

struct Choice {
  std::string ID;
  std::string Label;
};

struct Attachment {
  std::string Filename;
  std::string ContentType;
  std::string Data;  // the bytes
};

// Who asks and why; empty texts are left out.
struct From {
  std::string App, Agent, Task, Reason, Where;
};

struct Message {
  std::string ID, Kind, Title, Body;
  std::optional<reach::From> From;
  std::vector<Choice> Choices;
  std::vector<Attachment> Attachments;
  bool Urgent = false;
  std::optional<int64_t> ExpiresAt;  // ms since the epoch
};

struct Answer {
  int64_t At = 0;
  std::string Device;
  std::vector<std::string> Choices;
  std::string Text;
};

// A message's state as the service tells it: "open" while the person has not
// acted, "answered", or another word of the service's ("withdrawn", "expired").
struct State {
  std::string ID;
  std::string Word;
  std::optional<reach::Answer> Given;  // only with "answered"
  bool Open() const { return Word == "open"; }
};

inline constexpr size_t kAnswerMax = 1 << 20;
inline constexpr std::chrono::seconds kLongestWait{30};
inline constexpr std::chrono::seconds kRetryAfter{15};
// A long poll round takes at least this long, whatever the service does: one that
// answers at once must not make the caller spin.
inline constexpr std::chrono::seconds kRoundFloor{2};

struct Client {
  std::string Base;  // the service's address; a final "/" is dropped
  std::string Key;   // a secret: sent as a bearer token, never logged nor put in an error
  // Trusted in place of the system's certificates when not empty (a private service).
  std::string CAFile;
  // The HTTP client; none: one of our own with a 60 s limit per request that
  // follows no redirect.
  std::shared_ptr<http::Sender> HTTP;

  // Whether the address may carry the key: HTTPS, or plain HTTP to this machine.
  base::Status check() const;

  base::Result<State> Send(const base::Context& ctx, const Message& m) const;
  // wait: whole seconds, at most 30; under 1 s asks without waiting.
  base::Result<State> Get(const base::Context& ctx, std::string_view id, std::chrono::milliseconds wait) const;
  base::Status Withdraw(const base::Context& ctx, std::string_view id) const;
  // The state once it is no longer open, or the context's error.
  base::Result<State> Await(const base::Context& ctx, std::string_view id) const;

 private:
  base::Result<State> call(const base::Context& ctx, std::string_view method, std::string path,
                           std::string body) const;
};

// The title as it is sent: one line of at most 256 bytes; and whether it was cut.
std::pair<std::string, bool> oneLine(std::string_view title);
// The JSON object posted for a message.
std::string encode(const Message& m);
// The "message" of an answer's body; empty when it does not decode.
State decodeState(std::string_view body);

}  // namespace tarvo::reach
