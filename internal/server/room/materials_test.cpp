// Material defaults: the built-in rule, saving the table, and a restart.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/server/room/room.h"
#include "internal/server/slices/slices.h"
#include "internal/server/testutil.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {
namespace {

using json = nlohmann::json;
using testing::Running;

constexpr std::string_view kSet = "/tarvo.v1.SettingsService/SetMaterialDefaults";

v1::MaterialDefaults of(Running& r, std::string_view material) {
  base::MutexLock lock(r.srv->mu());
  return r.srv->room().defaultsOf(material);
}

// What a restart does: the table in memory dropped, then loaded from the store.
void restart(Running& r) {
  r.srv->room().setMaterialDefaults(std::nullopt);
  ASSERT_TRUE(r.srv->room().loadMaterialDefaults(base::Context::background()));
}

TEST(MaterialDefaults, BuiltInRuleUntilSaved) {
  Running r;
  struct Case {
    const char* material;
    bool brim;
    double from;
  } cases[] = {{"PETG", true, 0}, {"PETG-CF", true, 0}, {"PLA", true, 150}, {"PETGX", true, 150}, {"", false, 0}};
  for (const auto& c : cases) {
    auto d = of(r, c.material);
    EXPECT_EQ(d.brim(), c.brim) << c.material;
    EXPECT_EQ(d.brim_from_mm(), c.from) << c.material;
  }
}

TEST(MaterialDefaults, SavedTableIsCleanedAndKeptAcrossARestart) {
  Running r;
  json body = {{"defaults",
                {{{"material", "  pla "}, {"brim", true}, {"brimFromMm", 100}}, {{"material", "PETG"}, {"brim", false}}}}};
  auto a = r.call("POST", std::string(kSet), r.app, body.dump());
  ASSERT_EQ(a.status, 200) << a.body;
  auto got = json::parse(a.body);
  ASSERT_EQ(got["materialDefaults"].size(), 1u) << a.body;  // the no-brim PETG entry is not kept
  EXPECT_EQ(got["materialDefaults"][0]["material"], "PLA");
  restart(r);
  EXPECT_EQ(of(r, "PLA").brim_from_mm(), 100);
  EXPECT_FALSE(of(r, "PETG").brim());  // a material the save left out has no brim
}

// An empty table a person saved is a choice: after a restart no material has a
// brim, and the built-in rule does not come back.
TEST(MaterialDefaults, AnEmptySavedTableStaysSavedAcrossARestart) {
  Running r;
  auto a = r.call("POST", std::string(kSet), r.app, "{}");
  ASSERT_EQ(a.status, 200) << a.body;
  restart(r);
  EXPECT_FALSE(of(r, "PETG").brim());
  EXPECT_FALSE(of(r, "PLA").brim());
}

TEST(MaterialDefaults, RefusalsChangeNothing) {
  Running r;
  struct Case {
    json body;
    std::string message;
  } cases[] = {
      {{{"defaults", {{{"material", "  "}, {"brim", true}}}}}, "each material's defaults name the material"},
      {{{"defaults", {{{"material", "PLA"}, {"brim", true}}, {{"material", "pla"}}}}}, "PLA is given twice"},
  };
  for (const auto& c : cases) {
    auto a = r.call("POST", std::string(kSet), r.app, c.body.dump());
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(json::parse(a.body)["message"], c.message);
  }
  EXPECT_EQ(of(r, "PLA").brim_from_mm(), 150);  // still the built-in rule
}

}  // namespace
}  // namespace tarvo::server
