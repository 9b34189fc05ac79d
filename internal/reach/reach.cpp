/*
 * Posts messages to a notification service with a bearer key, reads their state back and withdraws
 * them. Each request passes through call, which checks the address before anything is sent and
 * turns the response into a State or an error. encode builds the JSON that Send posts, and
 * decodeState reads what comes back. Await repeats Get, with a pause after quick or failed rounds,
 * until the message is settled or the context ends.
 */
#include "internal/reach/reach.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/base/crypto.h"
#include "internal/base/text.h"
#include "internal/http/keyed.h"

namespace tarvo::reach {
namespace {

constexpr size_t kTitleMax = 256;

// These are the characters RFC 3986 leaves unescaped. Plain ranges keep the locale out of it, and
// no byte above 127 passes.
bool unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// "/" and "?" are escaped too, so an id stays one path segment: "a/b" becomes "a%2Fb". Without the
// cast, a byte above 127 would be formatted as a negative number where char is signed.
std::string escapeSegment(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (unreserved(c)) out += c;
    else out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
  }
  return out;
}

// The result is a view into the caller's string and must not outlive it; call copies it at once.
std::string_view dropSlash(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return base;
}

// A missing name or a value of another type gives "", so an answer with unexpected types does not
// throw here.
std::string text(const nlohmann::json& j, const char* name) {
  if (!j.is_object()) return "";
  auto it = j.find(name);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// The body of an answer, at most kAnswerMax bytes of it.
std::string answerBody(http::ClientResponse& res) { return res.readPrefix(kAnswerMax); }

}  // namespace

base::Status Client::check() const {
  if (auto ok = http::keyMayGo(Base); !ok) return base::fail("reach: " + ok.error().text());
  return {};
}

std::pair<std::string, bool> oneLine(std::string_view title) {
  std::string_view t = base::trim(title);
  bool cut = false;
  if (auto end = t.find_first_of("\r\n"); end != std::string_view::npos) {
    t = base::trim(t.substr(0, end));
    // Text after the first line break counts as cut even when the first line is short, so that
    // encode puts the full title into the body.
    cut = true;
  }
  if (t.size() <= kTitleMax) return {std::string(t), cut};
  // Three bytes are kept free for the ellipsis, which takes three in UTF-8: a title of 300 letters
  // becomes 253 letters and the ellipsis, 256 bytes in all.
  std::string_view head = base::truncateBytes(t, kTitleMax - 3);
  while (!head.empty() && (head.back() == ' ' || head.back() == '\t' || head.back() == '\n' || head.back() == '\r' ||
                           head.back() == '\v' || head.back() == '\f')) {
    head.remove_suffix(1);
  }
  return {std::string(head) + "\u2026", true};
}

std::string encode(const Message& m) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["id"] = m.ID;
  // Choices decide the kind: a message that has them goes out as "question" whatever Kind says.
  o["kind"] = m.Choices.empty() ? m.Kind : "question";
  auto [title, cut] = oneLine(m.Title);
  o["title"] = title;
  std::string body = m.Body;
  // A cut title is repeated whole above the body, so the person can still read all of it. The trim
  // removes the blank lines left over when Body is empty; a body under an uncut title is sent
  // untouched.
  if (cut) body = std::string(base::trim(m.Title + "\n\n" + m.Body));
  if (!body.empty()) o["body"] = body;
  if (m.From) {
    nlohmann::ordered_json f = nlohmann::ordered_json::object();
    auto put = [&](const char* k, const std::string& v) {
      if (!v.empty()) f[k] = v;
    };
    put("app", m.From->App);
    put("agent", m.From->Agent);
    put("task", m.From->Task);
    put("reason", m.From->Reason);
    put("where", m.From->Where);
    o["from"] = f;
  }
  if (!m.Choices.empty()) {
    auto& cs = o["choices"] = nlohmann::ordered_json::array();
    for (const auto& c : m.Choices) cs.push_back({{"id", c.ID}, {"label", c.Label}});
  }
  if (m.Urgent) o["urgency"] = "urgent";
  // Milliseconds become whole seconds and the rest is dropped: 1700000123456 gives 1700000123.
  if (m.ExpiresAt) o["expires_at"] = *m.ExpiresAt / 1000;
  if (!m.Attachments.empty()) {
    auto& as = o["attachments"] = nlohmann::ordered_json::array();
    for (const auto& a : m.Attachments) {
      as.push_back({{"filename", a.Filename}, {"content_type", a.ContentType}, {"data", base::base64Encode(a.Data)}});
    }
  }
  // Bytes that are not valid UTF-8 are replaced in the output; with the default handler dump would
  // throw on them.
  return o.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

State decodeState(std::string_view body) {
  State st;
  auto j = http::decodeAnswer(body);
  // An answer of another shape gives an empty State and not an error. Await sees the empty Word
  // and asks again.
  if (!j.is_object()) return st;
  auto it = j.find("message");
  if (it == j.end() || !it->is_object()) return st;
  const auto& m = *it;
  st.ID = text(m, "id");
  st.Word = text(m, "state");
  if (auto a = m.find("answer"); a != m.end() && a->is_object()) {
    Answer ans;
    if (auto at = a->find("at"); at != a->end() && at->is_number_integer()) ans.At = at->get<int64_t>();
    ans.Device = text(*a, "device");
    ans.Text = text(*a, "text");
    if (auto cs = a->find("choices"); cs != a->end() && cs->is_array()) {
      for (const auto& c : *cs) {
        if (c.is_string()) ans.Choices.push_back(c.get<std::string>());
      }
    }
    st.Given = std::move(ans);
  }
  return st;
}

base::Result<State> Client::call(const base::Context& ctx, std::string_view method, std::string path,
                                 std::string body) const {
  TARVO_TRY(check());
  std::shared_ptr<http::Sender> sender = HTTP;
  if (!sender) {
    // The 60 s limit must stay above kLongestWait, or a long poll of 30 s would be ended by our
    // own client before the service answers.
    sender = std::make_shared<http::Client>(http::keyedOptions(Base, std::chrono::seconds(60), CAFile));
  }
  http::ClientRequest req;
  req.method = std::string(method);
  req.url = std::string(dropSlash(Base)) + path;
  req.header.set("Authorization", "Bearer " + Key);
  if (!body.empty()) req.header.set("Content-Type", "application/json");
  req.body = std::move(body);
  auto res = sender->send(ctx, std::move(req));
  if (!res) return base::fail(base::wrapText(res.error(), "reach"));
  std::string got = answerBody(**res);
  int status = (*res)->status;
  // A 409 answers a message posted a second time and carries its state as well, so repeating a
  // Send with the same id succeeds.
  if (status == 200 || status == 409) return decodeState(got);
  std::string why;
  if (auto j = http::decodeAnswer(got); j.is_object()) why = text(j, "error");
  // The service's own "error" text is preferred; without one the status stands in, as in "302
  // Found".
  if (why.empty()) why = fmt::format("{} {}", status, http::statusText(status));
  return base::fail("reach: " + why);
}

base::Result<State> Client::Send(const base::Context& ctx, const Message& m) const {
  if (m.ID.empty() || m.Title.empty()) return base::fail("reach: a message needs an id and a title");
  return call(ctx, "POST", "/v1/messages", encode(m));
}

base::Result<State> Client::Get(const base::Context& ctx, std::string_view id, std::chrono::milliseconds wait) const {
  std::string path = "/v1/messages/" + escapeSegment(id);
  // The cast drops the fraction: 500 ms gives 0 and no wait parameter, while 45 s is held to
  // wait=30.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(wait);
  if (secs >= std::chrono::seconds(1)) path += fmt::format("?wait={}", std::min(secs, kLongestWait).count());
  return call(ctx, "GET", path, "");
}

base::Status Client::Withdraw(const base::Context& ctx, std::string_view id) const {
  TARVO_TRY(call(ctx, "DELETE", "/v1/messages/" + escapeSegment(id), ""));
  return {};
}

base::Result<State> Client::Await(const base::Context& ctx, std::string_view id) const {
  const base::Clock& clock = ctx.clock();
  for (;;) {
    auto began = clock.steadyNow();
    auto st = Get(ctx, id, kLongestWait);
    // The test for an empty Word is needed: a body that did not decode is not "open" either and
    // would otherwise end the wait. A settled state is returned even if the context ended
    // meanwhile.
    if (st && !st->Open() && !st->Word.empty()) return st;
    if (ctx.done()) return base::fail(ctx.cause());
    // A good round waits out the rest of the floor: after 0.5 s it pauses 1.5 s, after a 30 s poll
    // the value is negative and it asks again at once. A failed round waits the full 15 s.
    auto pause = st ? std::chrono::duration_cast<std::chrono::nanoseconds>(kRoundFloor - (clock.steadyNow() - began))
                    : std::chrono::nanoseconds(kRetryAfter);
    if (pause > std::chrono::nanoseconds(0)) {
      if (auto slept = ctx.sleep(pause); !slept) return base::fail(slept.error());
    }
  }
}

}  // namespace tarvo::reach
