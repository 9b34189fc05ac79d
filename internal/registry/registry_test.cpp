#include "internal/registry/registry.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/wire/wire.h"
#include "tools/standins/standin.h"

namespace tarvo::registry {
namespace {

using nlohmann::json;

base::Context bg() { return base::Context::background(); }

// A message as its JSON, to compare with what a case expects.
json asJson(const google::protobuf::Message& m) {
  auto text = wire::toJson(m);
  EXPECT_TRUE(text) << text.error().text();
  return json::parse(text.value_or("{}"));
}

json answersJson(const Answers& a) {
  json out = {{"byKey", json::object()}, {"filters", json::array()}};
  for (const auto& [k, g] : a.ByKey) out["byKey"][k] = asJson(g);
  for (const auto& f : a.Filters) out["filters"].push_back(asJson(f));
  return out;
}

TEST(Registry, ChecksAddresses) {
  struct Case {
    std::string address;
    bool private_;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {"https://registry.example/ask", false, ""},
      {"HTTPS://registry.example/ask", false, ""},
      {"http://registry.example/ask", false, "a part registry is asked over https"},
      {"http://192.168.1.20:8080/ask", true, ""},
      {"ftp://registry.example/ask", false, "a part registry is asked over https"},
      {"ftp://registry.example/ask", true, "a part registry is asked over https"},
      {"https://ann:s3cret@registry.example/ask", false, "the key goes in its own field, not in the address"},
      {"ftp://ann@registry.example", true, "the key goes in its own field, not in the address"},
      {"registry", false, "that is not an address"},
      {"", true, "that is not an address"},
      {"https:///ask", false, "that is not an address"},
      {"https://registry.example/%zz", false, "that is not an address"},
      {" https://registry.example", false, "that is not an address"},
  };
  for (const auto& c : cases) {
    auto got = CheckURL(c.address, c.private_);
    EXPECT_EQ(got.value_or(""), c.refusal) << c.address << " private=" << c.private_;
  }
}

TEST(Registry, OnlyPublicUnicastAddressesAreDialled) {
  struct Case {
    std::string ip;
    bool ok;
  } cases[] = {
      {"93.184.216.34", true},  {"2606:2800:220:1::1", true}, {"172.32.0.1", true},
      {"127.0.0.1", false},     {"127.8.9.10", false},        {"::1", false},
      {"10.1.2.3", false},      {"172.16.0.1", false},        {"172.31.255.255", false},
      {"192.168.1.1", false},   {"fd00::1", false},           {"fc00::1", false},
      {"169.254.1.1", false},   {"fe80::1", false},           {"224.0.0.251", false},
      {"239.1.2.3", false},     {"ff02::1", false},           {"ff0e::1", false},
      {"0.0.0.0", false},       {"::", false},                {"255.255.255.255", false},
      {"::ffff:127.0.0.1", false}, {"::ffff:10.0.0.1", false}, {"::ffff:93.184.216.34", true},
      {"not an ip", false},
  };
  for (const auto& c : cases) EXPECT_EQ(publicAddress(c.ip), c.ok) << c.ip;
}

TEST(Registry, AsksWithTheReferenceAndMeasuresOnlyWhenBothAreKnown) {
  auto ask = [](std::string key, double volume, double area) {
    Asked a;
    a.Key = std::move(key);
    a.Onshape.set_document_id("d1");
    a.Onshape.set_element_id("e1");
    a.Onshape.set_part_id("JHD");
    a.Onshape.set_version_id("v1");
    a.Onshape.set_document_name("not sent");
    a.Volume = volume;
    a.Area = area;
    return a;
  };
  std::string q = question({ask("r1", 1250.5, 900), ask("r2", 0, 900), ask("r3", 10, 0)});
  std::string ref = R"("onshape":{"document_id":"d1","element_id":"e1","part_id":"JHD","configuration":"",)"
                    R"("version_id":"v1","workspace_id":"","microversion":""})";
  EXPECT_EQ(q, R"({"parts":[{"key":"r1",)" + ref + R"(,"measure":{"volume":1250.5,"area":900.0}},)" +
                   R"({"key":"r2",)" + ref + R"(},{"key":"r3",)" + ref + "}]}");
  EXPECT_EQ(question({}), R"({"parts":[]})");
}

TEST(Registry, ReadsAnswers) {
  json fullPart = {{"id", "P-100"},
                   {"name", "Bracket"},
                   {"url", "https://registry.example/P-100"},
                   {"kind", "printed"},
                   {"facts", {{{"key", "material"}, {"value", "PETG"}}, {{"key", ""}, {"value", "x"}}, {{"key", "y"}}}},
                   {"filters", {"fixtures", "", "brackets"}}};
  json version = {{"number", "3"}, {"mark", "B3"}, {"message", "thicker wall"}};
  json newest = {{"number", "4"}, {"mark", "B4"}, {"message", "new hole"}};
  json codes = {{{"code", "C1"}, {"name", "left"}, {"description", "the left one"}}, json::object()};
  json known = {{"key", "r1"},        {"state", "known"},  {"part", fullPart}, {"version", version},
                {"variant", "left"},  {"codes", codes},    {"code_mark", "L"},  {"newest", newest},
                {"behind", true},     {"unlisted", "ignored"}};
  json changed = known;
  changed["key"] = "r2";
  changed["state"] = "changed";
  json expectKnown = {{"state", "REGISTRY_STATE_KNOWN"},
                      {"partId", "P-100"},
                      {"name", "Bracket"},
                      {"url", "https://registry.example/P-100"},
                      {"version", "3"},
                      {"versionMark", "B3"},
                      {"versionMessage", "thicker wall"},
                      {"variant", "left"},
                      {"codes", {{{"code", "C1"}, {"name", "left"}, {"description", "the left one"}}, json::object()}},
                      {"codeMark", "L"},
                      {"newestVersion", "4"},
                      {"newestMark", "B4"},
                      {"newestMessage", "new hole"},
                      {"behind", true},
                      {"kind", "printed"},
                      {"facts", {{{"key", "material"}, {"value", "PETG"}}}},
                      {"filters", {"fixtures", "brackets"}}};
  json expectChanged = {{"state", "REGISTRY_STATE_CHANGED"},
                        {"partId", "P-100"},
                        {"name", "Bracket"},
                        {"url", "https://registry.example/P-100"},
                        {"variant", "left"},
                        {"newestVersion", "4"},
                        {"newestMark", "B4"},
                        {"newestMessage", "new hole"},
                        {"kind", "printed"},
                        {"facts", {{{"key", "material"}, {"value", "PETG"}}}},
                        {"filters", {"fixtures", "brackets"}}};
  json capsKind = {{"key", "r5"}, {"state", "known"}, {"part", {{"kind", "Printed"}, {"facts", json::array()}}}};
  struct Case {
    std::string name;
    json answer;
    json want;  // byKey and filters
  } cases[] = {
      {"the three states, and others dropped",
       {{"parts",
         {known, changed, {{"key", "r3"}, {"state", "unknown"}, {"part", fullPart}, {"version", version}},
          {{"key", "r4"}, {"state", "Known"}, {"part", fullPart}}, {{"key", "r6"}}, nullptr}}},
       {{"byKey", {{"r1", expectKnown}, {"r2", expectChanged}, {"r3", {{"state", "REGISTRY_STATE_UNKNOWN"}}}}},
        {"filters", json::array()}}},
      {"a kind differing only in case is none",
       {{"parts", {capsKind}}},
       {{"byKey", {{"r5", {{"state", "REGISTRY_STATE_KNOWN"}}}}}, {"filters", json::array()}}},
      {"filters: first of a key kept, label defaults to the key, no key dropped",
       {{"filters",
         {{{"key", "fixtures"}, {"label", ""}, {"about", "jigs"}, {"offer", true}, {"position", 2}},
          {{"key", "brackets"}, {"label", "Brackets"}, {"fold", true}, {"standard", true}, {"position", -1}},
          {{"key", "fixtures"}, {"label", "Second"}, {"position", 9}},
          {{"label", "No key"}},
          nullptr}}},
       {{"byKey", json::object()},
        {"filters",
         {{{"key", "fixtures"}, {"label", "fixtures"}, {"about", "jigs"}, {"offer", true}, {"position", 2}},
          {{"key", "brackets"}, {"label", "Brackets"}, {"fold", true}, {"standard", true}, {"position", -1}}}}}},
      {"missing lists and nulls read as empty", {{"parts", nullptr}, {"filters", nullptr}},
       {{"byKey", json::object()}, {"filters", json::array()}}},
      {"an empty object", json::object(), {{"byKey", json::object()}, {"filters", json::array()}}},
  };
  for (const auto& c : cases) {
    auto got = readAnswer(c.answer.dump());
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(answersJson(*got), c.want) << c.name;
  }

  struct Bad {
    std::string body;
    std::string why;
  } bad[] = {
      {"{\"parts\": [", "the part registry's answer does not read: "},
      {"[1, 2]", "the part registry's answer does not read: the answer is array, not an object"},
      {R"({"parts": [{"key": "r1", "state": "known", "behind": "yes"}]})",
       "the part registry's answer does not read: parts[0].behind is string, not true or false"},
      {R"({"filters": [{"key": "a", "position": 1.5}]})",
       "the part registry's answer does not read: filters[0].position is number, not a whole number of 32 bits"},
      {R"({"parts": {"key": "r1"}})", "the part registry's answer does not read: parts is object, not a list"},
  };
  for (const auto& c : bad) {
    auto got = readAnswer(c.body);
    ASSERT_FALSE(got) << c.body;
    EXPECT_TRUE(got.error().text().starts_with(c.why)) << c.body << ": " << got.error().text();
  }
}

// Against the stand-in registry, over HTTPS on loopback.
class Asking : public ::testing::Test {
 protected:
  Client client(bool private_ = true) {
    Client c;
    c.URL = reg.url() + "/v1/ask";
    c.Key = reg.secret();
    c.Agent = "tarvo/1.2.3";
    c.Private = private_;
    c.CAFile = reg.caFile();
    return c;
  }
  static std::vector<Asked> parts(std::initializer_list<std::pair<std::string, std::string>> keysAndIds) {
    std::vector<Asked> out;
    for (const auto& [key, id] : keysAndIds) {
      Asked a;
      a.Key = key;
      a.Onshape.set_document_id("d1");
      a.Onshape.set_part_id(id);
      out.push_back(std::move(a));
    }
    return out;
  }
  standins::Standin reg{"registry"};
};

TEST_F(Asking, SendsTheKeyAndReadsTheAnswer) {
  reg.control("POST", "answers",
              {{"parts", {{"JHD", {{"state", "known"}, {"part", {{"id", "P-1"}}}, {"version", {{"mark", "B1"}}}}}}},
               {"filters", {{{"key", "fixtures"}}}},
               {"extra", {{{"key", "stray"}, {"state", "deleted"}}}}});
  auto got = client().AskWithFilters(bg(), parts({{"r1", "JHD"}, {"r2", "OTHER"}}));
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->ByKey.size(), 1u) << "a part without an answer, and an unknown state, are left out";
  EXPECT_EQ(got->ByKey.at("r1").part_id(), "P-1");
  EXPECT_EQ(got->ByKey.at("r1").version_mark(), "B1");
  ASSERT_EQ(got->Filters.size(), 1u);
  EXPECT_EQ(got->Filters[0].label(), "fixtures");

  auto noKey = client();
  noKey.Key.clear();
  auto refused = noKey.AskWithFilters(bg(), {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), R"(the part registry answered 401: {"error": "bad key"})");

  auto log = reg.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["path"], "/v1/ask");
  EXPECT_EQ(log[0]["authorization"], "Bearer " + reg.secret());
  EXPECT_EQ(log[0]["agent"], "tarvo/1.2.3");
  EXPECT_EQ(log[0]["content_type"], "application/json");
  EXPECT_EQ(log[0]["accept"], "application/json");
  EXPECT_EQ(log[0]["keys"], json({"r1", "r2"}));
  EXPECT_EQ(log[1]["authorization"], "") << "no key, no header";
  EXPECT_EQ(log[1]["keys"], json::array());
}

TEST_F(Asking, FailuresOfTheRegistry) {
  struct Case {
    std::string mode;
    std::string prefix;  // of the error
    size_t shownMax;     // bytes of the body the error may show
  } cases[] = {
      {"redirect", "the part registry answered 302: moved elsewhere; xxx", 300},
      {"500", "the part registry answered 500: the registry broke; the registry broke;", 300},
      {"huge", "the part registry's answer does not read: ", 0},
  };
  for (const auto& c : cases) {
    reg.control("POST", "mode", {{"mode", c.mode}});
    auto got = client().AskWithFilters(bg(), parts({{"r1", "JHD"}}));
    ASSERT_FALSE(got) << c.mode;
    const std::string& text = got.error().text();
    EXPECT_TRUE(text.starts_with(c.prefix)) << c.mode << ": " << text;
    if (c.shownMax > 0) {
      std::string shown = text.substr(text.find(": ") + 2);
      EXPECT_LE(shown.size(), c.shownMax) << c.mode;
      EXPECT_GE(shown.size(), c.shownMax - 10) << c.mode << ": the body is shown up to the limit";
    }
  }
  // The redirect was not followed: the stand-in saw each question once.
  EXPECT_EQ(reg.log().size(), 3u);
}

TEST_F(Asking, ASlowRegistryEndsWithTheCallersLimit) {
  reg.control("POST", "mode", {{"mode", "slow"}, {"seconds", 30}});
  auto [ctx, cancel] = base::Context::withTimeout(bg(), std::chrono::milliseconds(300));
  auto got = client().AskWithFilters(ctx, parts({{"r1", "JHD"}}));
  cancel();
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().text().starts_with("the part registry")) << got.error().text();
}

TEST_F(Asking, ThisNetworkOnlyForAServerOfNoAccount) {
  std::string port = reg.url().substr(reg.url().rfind(':'));
  struct Case {
    std::string url;
    bool private_;
    bool refused;
  } cases[] = {
      {reg.url() + "/v1/ask", true, false},
      {reg.url() + "/v1/ask", false, true},
      {"https://localhost" + port + "/v1/ask", false, true},  // a name that resolves to loopback
  };
  for (const auto& c : cases) {
    auto cl = client(c.private_);
    cl.URL = c.url;
    auto got = cl.AskWithFilters(bg(), {});
    if (!c.refused) {
      EXPECT_TRUE(got) << c.url << ": " << got.error().text();
      continue;
    }
    ASSERT_FALSE(got) << c.url;
    EXPECT_TRUE(base::is(got.error(), ErrNotPublic)) << c.url << ": " << got.error().text();
    EXPECT_EQ(got.error().text(), "a part registry is on the internet, not on this network");
  }
  EXPECT_EQ(reg.log().size(), 1u) << "a refused address is never reached";
  auto plain = client(false);
  plain.URL = "http://127.0.0.1" + port + "/v1/ask";
  EXPECT_EQ(plain.AskWithFilters(bg(), {}).error().text(), "a part registry is asked over https");
}

}  // namespace
}  // namespace tarvo::registry
