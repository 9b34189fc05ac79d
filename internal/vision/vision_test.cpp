/*
 * Checks how a question with pictures becomes a chat request, and how the model's reply becomes a
 * verdict or an error text. parse is tested directly on reply strings, while Judge and CheckKey
 * talk to a Standin server that the test starts for itself. A test sets the server's next answers
 * through control or mode, calls the client, then looks at the result and often at the server's
 * log. That log grows for the whole test, so a request count depends on the calls made before it.
 */
#include "internal/vision/vision.h"

#include <gtest/gtest.h>

#include "internal/base/crypto.h"
#include "internal/base/text.h"
#include "tools/standins/standin.h"

namespace tarvo::vision {
namespace {

using nlohmann::json;

base::Context bg() { return base::Context::background(); }

// Leaves Model unset, so a test that checks the model must set it first.
Client clientOf(standins::Standin& v) {
  Client c;
  c.Key = v.secret();
  c.Endpoint = v.url() + "/api/v1/chat/completions";
  c.CAFile = v.caFile();
  return c;
}

Question question() {
  Question q;
  q.Context = "Printing \"box\" on a Bambu P1S.";
  // One picture has a caption and one has none: the empty caption must add no text part, which the
  // part count in the request test relies on.
  q.Pictures = {{"image/png", "PNGBYTES", "How the plate should look now:"}, {"image/jpeg", "JPEGBYTES", ""}};
  return q;
}

TEST(Vision, ReadsVerdicts) {
  // The first reply has prose around its JSON: the word is trimmed and lowercased, and 1.7 is held
  // to 1. In the second, "maybe" is no known word and reads as "unsure", and -0.2 is raised to 0.
  struct Case {
    std::string content;
    std::string word;
    double confidence;
  } cases[] = {
      {"Here it is: {\"verdict\": \"  FAILING \", \"confidence\": 1.7, \"reason\": \"spaghetti\"} hope it helps",
       "failing", 1},
      {R"({"verdict": "maybe", "confidence": -0.2, "reason": "dark"})", "unsure", 0},
      {R"({"verdict": "ok", "confidence": 0.85, "reason": "fine"})", "ok", 0.85},
  };
  for (const auto& c : cases) {
    auto v = parse(c.content);
    ASSERT_TRUE(v) << c.content << ": " << v.error().text();
    EXPECT_EQ(v->Word, c.word);
    EXPECT_DOUBLE_EQ(v->Confidence, c.confidence);
  }
  // The second text has both braces but in the wrong order; the third is valid JSON, yet a verdict
  // without confidence and reason is refused.
  for (std::string bad : {"no braces at all", "} backwards {", R"({"verdict": "ok"})"}) {
    auto v = parse(bad);
    ASSERT_FALSE(v) << bad;
    EXPECT_EQ(v.error().text(), "vision: the model's answer does not read: " + base::quote(bad));
  }
  // The error quotes only the first 120 of the 300 characters, so a long reply cannot flood the
  // message.
  auto longText = std::string(300, 'x');
  EXPECT_EQ(parse(longText).error().text(),
            "vision: the model's answer does not read: \"" + std::string(120, 'x') + "\"");
}

TEST(Vision, SendsTheRequestAndReadsCost) {
  standins::Standin svc("vision");
  svc.control("POST", "verdicts", json::array({R"({"verdict":"failing","confidence":0.8,"reason":"a blob"})"}));
  Client c = clientOf(svc);
  c.Model = "test/model";
  auto v = c.Judge(bg(), question());
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_TRUE(v->Failing());
  EXPECT_DOUBLE_EQ(v->Confidence, 0.8);
  EXPECT_EQ(v->Reason, "a blob");
  EXPECT_EQ(v->Model, "test/model");
  // Nothing in this test sets the cost; it comes with the server's reply.
  EXPECT_DOUBLE_EQ(v->Cost, 0.0125);

  auto log = svc.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0]["keyed"].get<bool>());
  // The log holds the body as a string, so it needs a parse of its own.
  auto body = json::parse(log[0]["body"].get<std::string>());
  EXPECT_EQ(body["model"], "test/model");
  EXPECT_EQ(body["messages"][0]["content"], std::string(kInstruction));
  const auto& parts = body["messages"][1]["content"];
  ASSERT_EQ(parts.size(), 4u);  // context, caption, picture, and the second picture without a caption
  EXPECT_EQ(parts[1]["text"], "How the plate should look now:");
  EXPECT_EQ(parts[2]["image_url"]["url"], "data:image/png;base64," + base::base64Encode("PNGBYTES"));
  EXPECT_EQ(parts[3]["type"], "image_url");
  EXPECT_EQ(body["max_tokens"], 1200);
  EXPECT_EQ(body["usage"]["include"], true);
  EXPECT_EQ(body["response_format"]["type"], "json_object");
}

TEST(Vision, AsksOnceMoreOnlyWhenTheAnswerDoesNotRead) {
  standins::Standin svc("vision");
  Client c = clientOf(svc);
  // The first answer has no JSON and the second reads, so one Judge call makes two requests.
  svc.control("POST", "verdicts", json::array({"I cannot tell", R"({"verdict":"ok","confidence":0.9,"reason":"x"})"}));
  auto second = c.Judge(bg(), question());
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->Word, "ok");
  EXPECT_EQ(svc.log().size(), 2u);

  // Two unreadable answers end the call with an error: the log goes from 2 to 4, with no third
  // attempt.
  svc.control("POST", "verdicts", json::array({"still nothing"}));
  auto twice = c.Judge(bg(), question());
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().text(), "vision: the model's answer does not read: \"still nothing\"");
  EXPECT_EQ(svc.log().size(), 4u);

  struct Case {
    std::string mode;
    std::string err;
  } cases[] = {
      {"500", "vision: the model's service answered 500 Internal Server Error: {\"error\": \"the service broke\"}"},
      {"malformed", "vision: the model's service answered something unreadable"},
      {"redirect", "vision: the model's service answered 302 Found: {}"},
  };
  for (const auto& k : cases) {
    svc.mode(k.mode);
    // Earlier calls are still in the log, so each case is measured from its own start. A failure
    // of the service itself must add one request, unlike an unreadable verdict, which adds two.
    size_t before = svc.log().size();
    auto v = c.Judge(bg(), question());
    ASSERT_FALSE(v) << k.mode;
    EXPECT_EQ(v.error().text(), k.err);
    EXPECT_EQ(svc.log().size(), before + 1) << k.mode << ": asked once, never redirected";
    // The error may quote the service's reply, but must not carry the key.
    EXPECT_EQ(v.error().text().find(svc.secret()), std::string::npos);
  }

  // Copies are changed, so c keeps its working key and endpoint.
  Client none = c;
  none.Key = "";
  EXPECT_EQ(none.Judge(bg(), question()).error().text(), "vision: no key");
  Client plain = c;
  plain.Endpoint = "http://vision.example/api/v1/chat/completions";
  EXPECT_EQ(plain.Judge(bg(), question()).error().text(), "vision: plain http is only for this computer: use https");
}

TEST(Vision, ChecksTheKey) {
  Client c;
  // The full chat path and the bare base path must both lead to the same key address.
  c.Endpoint = "https://x.example/api/v1/chat/completions";
  EXPECT_EQ(c.keyAddress(), "https://x.example/api/v1/key");
  c.Endpoint = "https://x.example/api/v1";
  EXPECT_EQ(c.keyAddress(), "https://x.example/api/v1/key");

  standins::Standin svc("vision");
  Client k = clientOf(svc);
  auto limited = k.CheckKey(bg());
  EXPECT_TRUE(limited.Limited);
  EXPECT_DOUBLE_EQ(limited.Remaining, 10);
  EXPECT_EQ(limited.Problem, "");
  // A remaining credit of 0 is a limit reached, while null means that the key has no limit.
  svc.control("POST", "credit", {{"remaining", 0}});
  EXPECT_EQ(k.CheckKey(bg()).Problem, "the key has reached its limit");
  svc.control("POST", "credit", {{"remaining", nullptr}});
  auto unlimited = k.CheckKey(bg());
  EXPECT_FALSE(unlimited.Limited);
  EXPECT_EQ(unlimited.Problem, "");
  svc.control("POST", "credit", {{"status", 401}});
  EXPECT_EQ(k.CheckKey(bg()).Problem, "the key is not known");
  Client gone = k;
  // Nothing should be listening on a free port, so the connection fails; CheckKey reports that in
  // Problem, just as it does a refused key.
  gone.Endpoint = "https://127.0.0.1:" + std::to_string(testkit::freePort()) + "/api/v1/chat/completions";
  EXPECT_EQ(gone.CheckKey(bg()).Problem, "the service did not answer");
}

}  // namespace
}  // namespace tarvo::vision
