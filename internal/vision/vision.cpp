/*
 * Builds the two requests sent to the model service and reads the answers, checking the type of
 * each field before using it. Judge wraps judge, which checks the endpoint, sends body, digs the
 * model's text out of the service's JSON and hands it to parse for a Verdict. CheckKey sends a GET
 * to an address derived from the endpoint and puts failures into KeyState::Problem instead of
 * returning an error. Both run check before they build a request carrying the key.
 */
#include "internal/vision/vision.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "internal/base/crypto.h"
#include "internal/base/text.h"
#include "internal/http/keyed.h"

namespace tarvo::vision {

// The three field names and the verdict words asked for at the end are the ones parse looks for,
// so change both together.
const std::string_view kInstruction =
    "You watch a 3D printer's camera for prints going wrong, so a person can stop them before they waste hours "
    "and filament.\n\n"
    "You get what is printing and how far along it is; a picture of how the plate should look at this moment (the "
    "parts drawn as they should stand at the current height, the darker areas being the cut tops); a picture of the "
    "parts finished; and the newest camera pictures, oldest first. The camera is wide-angle and low, looks across "
    "the plate at an angle, and the light may be poor; parts may be small; the toolhead and its cables move and are "
    "not the print. When there is a picture from the start of the print, whatever is already in it (a tag or tie "
    "on the frame, a tuft of filament off the plate, tools nearby) belongs to the printer or the room and is not "
    "spaghetti.\n\n"
    "Failing looks like: spaghetti (loose strands of filament in a tangle, not part of any shape), a part knocked "
    "loose or moved from its place, a part missing that should be there by now, a big blob of plastic on the "
    "nozzle, the print growing in the air above nothing, or layers badly shifted sideways. Early in a print (the "
    "first few layers) parts are thin and hard to see, so an empty-looking plate is normal then.\n\n"
    "Fine looks like: what is seen matches where the parts should be, at roughly the height they should have, and "
    "nothing loose is on the plate.\n\n"
    "Say unsure when the pictures do not show enough to tell (too dark, blurred, the view blocked).\n\n"
    "Answer with JSON only: one object with \"verdict\" (one of \"ok\", \"failing\", \"unsure\"), \"confidence\" "
    "(a number from 0 to 1) and \"reason\" (one short sentence on what is seen that decides it).";

namespace {

// Judge recognises an answer worth asking for again by this prefix, so parse must keep it at the
// front of its error.
constexpr std::string_view kUnreadableAnswer = "vision: the model's answer does not read";

std::string answerBody(http::ClientResponse& res) { return res.readPrefix(kAnswerMax); }

}  // namespace

std::string Client::endpoint() const { return Endpoint.empty() ? std::string(kDefaultEndpoint) : Endpoint; }
std::string Client::model() const { return Model.empty() ? std::string(kDefaultModel) : Model; }

std::string Client::keyAddress() const {
  std::string e = endpoint();
  constexpr std::string_view tail = "/chat/completions";
  // A path of /api/v1/chat/completions becomes /api/v1/key; an endpoint with another ending is
  // kept whole and gets /key appended.
  if (std::string_view(e).ends_with(tail)) e.resize(e.size() - tail.size());
  return e + "/key";
}

base::Status Client::check() const {
  if (auto ok = http::keyMayGo(endpoint()); !ok) return base::fail("vision: " + ok.error().text());
  return {};
}

std::shared_ptr<http::Sender> Client::sender(std::chrono::seconds limit) const {
  // A sender given by the caller is used as it is: limit and CAFile have no effect on it here.
  if (HTTP) return HTTP;
  return std::make_shared<http::Client>(http::keyedOptions(endpoint(), limit, CAFile));
}

std::string Client::body(const Question& q) const {
  nlohmann::ordered_json parts = nlohmann::ordered_json::array();
  parts.push_back({{"type", "text"}, {"text", q.Context}});
  // The array keeps its order, so each caption stands right before its own picture; an empty
  // caption adds no part.
  for (const auto& p : q.Pictures) {
    if (!p.Caption.empty()) parts.push_back({{"type", "text"}, {"text", p.Caption}});
    parts.push_back(
        {{"type", "image_url"}, {"image_url", {{"url", "data:" + p.Type + ";base64," + base::base64Encode(p.Bytes)}}}});
  }
  nlohmann::ordered_json o = {
      {"model", model()},
      {"messages",
       nlohmann::ordered_json::array({{{"role", "system"}, {"content", kInstruction}},
                                      {{"role", "user"}, {"content", parts}}})},
      {"response_format", {{"type", "json_object"}}},
      {"temperature", 0},
      {"max_tokens", 1200},
      {"usage", {{"include", true}}},
  };
  // Should the context or a caption hold bytes that are not UTF-8, replace puts U+FFFD there,
  // where the default handler would throw.
  return o.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

base::Result<Verdict> parse(std::string_view content) {
  auto unreadable = [&] {
    return base::fail(std::string(kUnreadableAnswer) + ": " + base::quote(base::truncateRunes(content, 120)));
  };
  // Cuts from the first opening brace to the last closing one, so text or a code fence around the
  // object does no harm: from "Sure: {...} Done." only {...} is decoded.
  auto open = content.find('{');
  auto close = content.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return unreadable();
  auto j = http::decodeAnswer(content.substr(open, close - open + 1));
  if (!j.is_object()) return unreadable();
  auto v = j.find("verdict"), c = j.find("confidence"), r = j.find("reason");
  if (v == j.end() || !v->is_string() || c == j.end() || !c->is_number() || r == j.end() || !r->is_string()) {
    return unreadable();
  }
  Verdict out;
  out.Word = base::toLower(base::trim(v->get<std::string>()));
  // Trimming and lower-casing come first, so " OK " counts as ok. A word outside the three becomes
  // unsure rather than an error, so it is not asked again.
  if (out.Word != "ok" && out.Word != "unsure" && out.Word != "failing") out.Word = "unsure";
  // A confidence of 1.7 becomes 1, and -0.2 becomes 0.
  out.Confidence = std::clamp(c->get<double>(), 0.0, 1.0);
  out.Reason = r->get<std::string>();
  return out;
}

base::Result<Verdict> Client::judge(const base::Context& ctx, const Question& q) const {
  if (Key.empty()) return base::fail("vision: no key");
  TARVO_TRY(check());
  http::ClientRequest req;
  req.method = "POST";
  req.url = endpoint();
  req.header.set("Authorization", "Bearer " + Key);
  req.header.set("Content-Type", "application/json");
  req.header.set("X-Title", "tarvo");
  req.body = body(q);
  // The limit holds on the caller's clock too, whatever client sends: a service
  // that never answers is cut there, under a test's clock as under the real one.
  auto [limited, cancel] = base::Context::withTimeout(ctx, kJudgeLimit);
  auto res = sender(kJudgeLimit)->send(limited, std::move(req));
  if (!res) {
    cancel();
    return base::fail(base::wrapText(res.error(), "vision"));
  }
  // The body is read before cancel, so that the limit also covers a service that sends its headers
  // and then stalls.
  std::string got = answerBody(**res);
  int status = (*res)->status;
  cancel();
  if (status != 200) {
    std::string text = fmt::format("{} {}", status, http::statusText(status));
    return base::failf("vision: the model's service answered {}: {}", text,
                       base::truncateRunes(base::trim(got), 200));
  }
  auto j = http::decodeAnswer(got);
  // Points into j, so j must outlive its use. It stays null unless every step down to
  // choices[0].message.content has the expected type.
  const nlohmann::json* content = nullptr;
  if (j.is_object()) {
    if (auto cs = j.find("choices"); cs != j.end() && cs->is_array() && !cs->empty()) {
      const auto& first = (*cs)[0];
      if (first.is_object()) {
        if (auto m = first.find("message"); m != first.end() && m->is_object()) {
          if (auto c = m->find("content"); c != m->end() && c->is_string()) content = &*c;
        }
      }
    }
  }
  if (!content) return base::fail("vision: the model's service answered something unreadable");
  auto v = TARVO_TRY(parse(content->get<std::string>()));
  v.Model = model();
  // A content found above has shown that j is an object. A model name given by the service
  // replaces the one asked for.
  if (auto m = j.find("model"); m != j.end() && m->is_string() && !m->get<std::string>().empty()) {
    v.Model = m->get<std::string>();
  }
  if (auto u = j.find("usage"); u != j.end() && u->is_object()) {
    if (auto c = u->find("cost"); c != u->end() && c->is_number()) v.Cost = c->get<double>();
  }
  return v;
}

base::Result<Verdict> Client::Judge(const base::Context& ctx, const Question& q) const {
  auto v = judge(ctx, q);
  // Only an answer that parse could not read is asked for again, and only once; a missing key, a
  // failed send or an error status is returned at once. Each try starts its own kJudgeLimit, so
  // the two together may take up to 240 s.
  if (!v && v.error().text().starts_with(kUnreadableAnswer)) return judge(ctx, q);
  return v;
}

KeyState Client::CheckKey(const base::Context& ctx) const {
  KeyState out;
  if (auto ok = check(); !ok) {
    out.Problem = ok.error().text();
    return out;
  }
  http::ClientRequest req;
  req.method = "GET";
  req.url = keyAddress();
  req.header.set("Authorization", "Bearer " + Key);
  auto res = sender(std::chrono::seconds(20))->send(ctx, std::move(req));
  if (!res) {
    out.Problem = "the service did not answer";
    return out;
  }
  auto j = http::decodeAnswer(answerBody(**res));
  int status = (*res)->status;
  if (status == 200) {
    if (j.is_object()) {
      if (auto d = j.find("data"); d != j.end() && d->is_object()) {
        // A missing or null limit_remaining leaves Limited false, so a Remaining of 0 then does
        // not mean that the credit is used up.
        if (auto r = d->find("limit_remaining"); r != d->end() && r->is_number()) {
          out.Limited = true;
          out.Remaining = r->get<double>();
          if (out.Remaining <= 0) out.Problem = "the key has reached its limit";
        }
      }
    }
    return out;
  }
  if (j.is_object()) {
    if (auto e = j.find("error"); e != j.end() && e->is_object()) {
      if (auto m = e->find("message"); m != e->end() && m->is_string()) out.Problem = m->get<std::string>();
    }
  }
  // Without a readable message in the answer, the status stands in, so a status other than 200
  // never leaves Problem empty.
  if (out.Problem.empty()) out.Problem = fmt::format("{} {}", status, http::statusText(status));
  return out;
}

}  // namespace tarvo::vision
