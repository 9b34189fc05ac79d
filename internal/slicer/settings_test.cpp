/*
 * Checks that slice settings land in a process preset under the right keys and in the right form,
 * and that an object's own support choice goes before the process preset's. Each case starts from
 * a newly built preset, so no setting carries over from one case to the next.
 */
#include "internal/slicer/settings.h"

#include <gtest/gtest.h>

namespace tarvo::slicer {
namespace {

// Holds wall_loops as a one-element list and the other keys as plain strings, so that a test can
// see whether a write keeps the form it finds.
Preset processWithList() {
  Keys keys;
  keys["wall_loops"] = std::make_shared<const Json>(Json::array({"2"}));
  keys["brim_type"] = std::make_shared<const Json>("auto_brim");
  keys["sparse_infill_density"] = std::make_shared<const Json>("10%");
  keys["support_type"] = std::make_shared<const Json>("tree(auto)");
  return Preset(keys);
}

// Each case changes one aspect of empty settings and names only the keys it cares about. With
// infill at 100 the pattern becomes zig-zag, but an override of gyroid has to survive, and walls 4
// with an override of 6 must end as 6, still in a list.
TEST(ApplySettings, WritesEachSettingInItsFormAndOverridesWin) {
  struct Case {
    std::string name;
    std::function<void(v1::SliceSettings&)> set;
    std::map<std::string, std::string> want;  // key -> Get; "" for "as the preset had it"
    std::map<std::string, bool> list;         // key -> whether the value is a list
  } cases[] = {
      {"infill 15", [](auto& s) { s.set_infill_percent(15); }, {{"sparse_infill_density", "15%"}}, {}},
      {"infill 0 keeps the preset's", [](auto&) {}, {{"sparse_infill_density", "10%"}, {"brim_type", "auto_brim"}}, {}},
      {"solid infill is zig-zag", [](auto& s) { s.set_infill_percent(100); },
       {{"sparse_infill_density", "100%"}, {"sparse_infill_pattern", "zig-zag"}}, {}},
      {"an overridden pattern wins",
       [](auto& s) {
         s.set_infill_percent(100);
         (*s.mutable_overrides())["sparse_infill_pattern"] = "gyroid";
       },
       {{"sparse_infill_pattern", "gyroid"}}, {}},
      {"walls keep the list form", [](auto& s) { s.set_walls(4); }, {{"wall_loops", "4"}}, {{"wall_loops", true}}},
      {"an override of walls wins",
       [](auto& s) {
         s.set_walls(4);
         (*s.mutable_overrides())["wall_loops"] = "6";
       },
       {{"wall_loops", "6"}}, {{"wall_loops", true}}},
      {"brim on", [](auto& s) { s.set_brim(true); }, {{"brim_type", "outer_only"}}, {{"brim_type", false}}},
      {"brim off", [](auto& s) { s.set_brim(false); }, {{"brim_type", "no_brim"}}, {}},
      {"supports off keep the type", [](auto& s) { s.set_supports(v1::SUPPORTS_OFF); },
       {{"enable_support", "0"}, {"support_type", "tree(auto)"}}, {}},
      {"normal supports", [](auto& s) { s.set_supports(v1::SUPPORTS_NORMAL); },
       {{"enable_support", "1"}, {"support_type", "normal(auto)"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    v1::SliceSettings s;
    c.set(s);
    Preset p = processWithList();
    applySettings(p, s);
    for (const auto& [k, v] : c.want) EXPECT_EQ(p.Get(k), v) << k;
    for (const auto& [k, isList] : c.list) EXPECT_EQ(p.value(k)->is_array(), isList) << k;
  }
}

// An explicit choice wins in both directions: TREE is on although the process has supports off,
// and OFF is off although the process has them on. Only UNSPECIFIED follows the process.
TEST(SupportKind, FromTheObjectOrElseTheProcess) {
  Preset tree;
  tree.Set("enable_support", "1");
  tree.Set("support_type", "tree(auto)");
  Preset off;
  off.Set("enable_support", "0");
  off.Set("support_type", "normal(auto)");
  struct Case {
    v1::Supports s;
    const Preset* p;
    bool tree, on;
  } cases[] = {
      {v1::SUPPORTS_TREE, &off, true, true},         {v1::SUPPORTS_NORMAL, &tree, false, true},
      {v1::SUPPORTS_OFF, &tree, false, false},       {v1::SUPPORTS_UNSPECIFIED, &tree, true, true},
      {v1::SUPPORTS_UNSPECIFIED, &off, false, false},
  };
  for (const auto& c : cases) {
    auto k = supportKindOf(c.s, *c.p);
    EXPECT_EQ(k.tree, c.tree) << c.s;
    EXPECT_EQ(k.on, c.on) << c.s;
  }
  // An unspecified choice may not write any key, so the whole JSON is compared.
  Preset untouched = tree;
  applySupportSettings(untouched, v1::SUPPORTS_UNSPECIFIED);
  EXPECT_EQ(untouched.json(), tree.json());
}

}  // namespace
}  // namespace tarvo::slicer
