/*
 * Compares two states of a group of beds and puts the difference into a short English phrase, such
 * as "renamed to Box and changed the note". changeWords is the way in: with no earlier state it
 * says the bed was made, otherwise it joins the phrases of partWords, which matches plates and
 * items by id, and of bedWords, which compares the beds found in both states. The order of the
 * phrases matters, because joinPhrases spells out only the first when there are more than two. The
 * functions only read the messages they are given, and pointers into them are kept no longer than
 * a call.
 */
#include "internal/server/beds/versionwords.h"
#include "internal/base/text.h"

#include <fmt/format.h>
#include <google/protobuf/util/message_differencer.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "internal/names/names.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {
namespace {

using google::protobuf::util::MessageDifferencer;

bool same(const google::protobuf::Message& a, const google::protobuf::Message& b) {
  return MessageDifferencer::Equals(a, b);
}

// Sub-messages with presence: set and unset differ, as do two different values.
template <class M>
bool sameOpt(bool hasA, const M& a, bool hasB, const M& b) {
  return hasA == hasB && (!hasA || same(a, b));
}

// The singular text is returned as it stands, so it must carry its own number, while the plural
// gets one put in front: 1 gives "1 part", 3 gives "3 parts" and 0 gives "0 parts".
std::string count(int n, std::string_view one, std::string_view many) {
  return n == 1 ? std::string(one) : fmt::format("{} {}", n, many);
}

std::string plates(int n) { return n == 1 ? std::string("a plate") : fmt::format("{} plates", n); }

// With no phrases it falls back to a general one, for a difference that has no words of its own.
// Four phrases give the first "and 3 more changes"; this form starts at three phrases, so the
// number is at least 2 and the plural fits.
std::string joinPhrases(const std::vector<std::string>& p) {
  if (p.empty()) return "changed the bed";
  if (p.size() == 1) return p[0];
  if (p.size() == 2) return p[0] + " and " + p[1];
  return fmt::format("{} and {} more changes", p[0], p.size() - 1);
}

std::string supportsName(v1::Supports s) {
  std::string n = v1::Supports_Name(s);
  // 9 is the length of the prefix and must change with it. A value the enum does not define has an
  // empty name, which passes through as empty.
  if (n.starts_with("SUPPORTS_")) n = n.substr(9);
  return base::toLower(n);
}

struct Placed {
  double x = 0, y = 0, yaw = 0;
};
// An item without a placement counts as lying at 0, 0 with no turn, so gaining a placement with
// just those values is neither a move nor a turn.
Placed placeOf(const v1::BedItem& it) {
  if (!it.has_placement()) return {};
  return {it.placement().x(), it.placement().y(), it.placement().yaw_degrees()};
}

// True when b has more overrides than a, or as many with a different key or value. Fewer gives
// false, since "took settings off" tells that case: going from {x:1, y:1} to {x:2} is told only as
// taken off. At equal sizes one pass over b is enough, because map keys are unique.
bool fewerOverridesOrOther(const v1::BedItem& a, const v1::BedItem& b) {
  if (b.overrides_size() > a.overrides_size()) return true;
  if (b.overrides_size() < a.overrides_size()) return false;
  for (const auto& [k, v] : b.overrides()) {
    auto it = a.overrides().find(k);
    if (it == a.overrides().end() || it->second != v) return true;
  }
  return false;
}

// Marks are compared by position, so the same marks in another order count as a change.
bool sameTexts(const v1::BedItem& a, const v1::BedItem& b) {
  if (a.text_marks_size() != b.text_marks_size()) return false;
  for (int i = 0; i < a.text_marks_size(); ++i) {
    if (!same(a.text_marks(i), b.text_marks(i))) return false;
  }
  return true;
}

// The fourteen ways an item that was there before can change, in the order
// their phrases come. Each tells from (was, is, moved bed) whether it counts.
struct ItemChange {
  // The item words go between these two: "laid " + objects + " on a face". They are views, so they
  // must point at text that outlives the table, as string literals do.
  std::string_view before, after;
  std::function<bool(const v1::BedItem&, const v1::BedItem&, bool otherBed)> counts;
};

// The table is built on the first call and kept. Its entries are tested independently, so one item
// that was both moved and turned appears under both phrases.
const std::vector<ItemChange>& itemChanges() {
  static const std::vector<ItemChange> all = {
      {"moved ", "",
       [](const v1::BedItem& a, const v1::BedItem& b, bool otherBed) {
         auto pa = placeOf(a), pb = placeOf(b);
         // Going to another bed is a move even at the same coordinates. The coordinates are
         // compared exactly, so the smallest shift counts too.
         return otherBed || pa.x != pb.x || pa.y != pb.y;
       }},
      {"turned ", "", [](const v1::BedItem& a, const v1::BedItem& b, bool) { return placeOf(a).yaw != placeOf(b).yaw; }},
      {"laid ", " on a face",
       [](const v1::BedItem& a, const v1::BedItem& b, bool) {
         return !sameOpt(a.has_rotation(), a.rotation(), b.has_rotation(), b.rotation());
       }},
      {"colored ", "",
       [](const v1::BedItem& a, const v1::BedItem& b, bool) {
         return a.color() != b.color() || a.color_code() != b.color_code();
       }},
      {"changed the supports of ", "",
       [](const v1::BedItem& a, const v1::BedItem& b, bool) { return a.supports() != b.supports(); }},
      {"painted supports on ", "",
       [](const v1::BedItem& a, const v1::BedItem& b, bool) {
         // Covers paint that is new or different. Paint that is gone belongs to the next entry, so
         // an item never matches both.
         return b.has_support_paint() &&
                (!a.has_support_paint() || !same(a.support_paint(), b.support_paint()));
       }},
      {"cleared the painted supports of ", "",
       [](const v1::BedItem& a, const v1::BedItem& b, bool) {
         return a.has_support_paint() && !b.has_support_paint();
       }},
      {"took shapes off ", "",
       [](const v1::BedItem& a, const v1::BedItem& b, bool) { return b.volumes_size() < a.volumes_size(); }},
      {"took settings off ", "",
       [](const v1::BedItem& a, const v1::BedItem& b, bool) { return b.overrides_size() < a.overrides_size(); }},
      {"changed settings of ", "",
       [](const v1::BedItem& a, const v1::BedItem& b, bool) { return fewerOverridesOrOther(a, b); }},
      {"changed where the supports of ", " stand",
       [](const v1::BedItem& a, const v1::BedItem& b, bool) {
         return a.supports_only_marked() != b.supports_only_marked();
       }},
      {"changed the uid of ", "",
       [](const v1::BedItem& a, const v1::BedItem& b, bool) {
         // The uid itself is compared only when the item now has a custom one; a differing uid
         // that is not custom gives no phrase by itself.
         return a.engrave() != b.engrave() || a.engrave_choice() != b.engrave_choice() ||
                a.engrave_depth() != b.engrave_depth() || a.engrave_text() != b.engrave_text() ||
                !sameOpt(a.has_engrave_place(), a.engrave_place(), b.has_engrave_place(), b.engrave_place()) ||
                a.uid_custom() != b.uid_custom() || (b.uid_custom() && a.uid() != b.uid());
       }},
      {"changed how the version and codes are cut on ", "",
       [](const v1::BedItem& a, const v1::BedItem& b, bool) {
         return !sameOpt(a.has_version_mark(), a.version_mark(), b.has_version_mark(), b.version_mark()) ||
                !sameOpt(a.has_code_mark(), a.code_mark(), b.has_code_mark(), b.code_mark());
       }},
      {"changed the text on ", "", [](const v1::BedItem& a, const v1::BedItem& b, bool) { return !sameTexts(a, b); }},
  };
  return all;
}

// The plain format gives the shortest digits that read back as the same value: 0.4 is written
// "0.4", without trailing zeros.
std::string number(double v) { return fmt::format("{}", v); }

// Words the new value of a changed field; s is the later settings. A field with no case here gets
// its own name with spaces: "plate_changer" gives "plate changer changed".
std::string settingWord(std::string_view field, const v1::SliceSettings& s) {
  if (field == "brim") {
    // Brim has three states: unset leaves it to the material, while on and off are explicit
    // choices.
    if (!s.has_brim()) return "brim: the material's";
    return s.brim() ? "brim on" : "brim off";
  }
  if (field == "color") return s.color().empty() ? std::string("color: the printer's") : "color " + s.color();
  if (field == "walls") return fmt::format("walls {}", s.walls());
  if (field == "nozzle") return "nozzle " + number(s.nozzle());
  if (field == "process") return "quality " + s.process();
  if (field == "filament") return "filament " + s.filament();
  if (field == "part_gap") return "room between parts " + number(s.part_gap()) + " mm";
  if (field == "supports") return "supports " + supportsName(s.supports());
  if (field == "overrides") return "changed other settings";
  if (field == "color_code") return "color changed";
  if (field == "plate_type") {
    return s.plate_type().empty() ? std::string("build plate: the printer's own") : "build plate " + s.plate_type();
  }
  if (field == "any_filament") return s.any_filament() ? "any filament on" : "any filament off";
  if (field == "brim_from_mm") {
    // Zero sets no minimum length, hence "every part"; 2.5 gives "brim round parts 2.5 mm or
    // longer".
    return s.brim_from_mm() == 0 ? std::string("brim round every part")
                                 : "brim round parts " + number(s.brim_from_mm()) + " mm or longer";
  }
  if (field == "infill_percent") return fmt::format("infill {}%", s.infill_percent());
  std::string out(field);
  std::replace(out.begin(), out.end(), '_', ' ');
  return out + " changed";
}

// Entries are compared pairwise, so their order is part of the value.
bool sameMachine(const v1::SliceSettings& a, const v1::SliceSettings& b) {
  if (a.machine_size() != b.machine_size()) return false;
  for (int i = 0; i < a.machine_size(); ++i) {
    if (!same(a.machine(i), b.machine(i))) return false;
  }
  return true;
}

// With equal sizes and unique keys, finding each entry of a in b proves the maps equal; the
// unspecified iteration order of protobuf maps does not matter.
bool sameMap(const google::protobuf::Map<std::string, std::string>& a,
             const google::protobuf::Map<std::string, std::string>& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [k, v] : a) {
    auto it = b.find(k);
    if (it == b.end() || it->second != v) return false;
  }
  return true;
}

}  // namespace

// The list must not be empty: all_of holds for no items, and items[0] would then be read. The
// callers test for that first. Three items of one entry read "3 × " and the name, three of mixed
// entries "3 parts".
std::string objects(const std::vector<const v1::BedItem*>& items) {
  if (items.size() == 1) return names::Short(items[0]->name());
  bool oneEntry = std::all_of(items.begin(), items.end(),
                              [&](const v1::BedItem* it) { return it->entry_id() == items[0]->entry_id(); });
  if (oneEntry) return fmt::format("{} × {}", items.size(), names::Short(items[0]->name()));
  return fmt::format("{} parts", items.size());
}

// Gives one phrase for each changed field, worded from b. When targetChanged is set, fields that
// go along with a new target are left out.
std::vector<std::string> settingWords(const v1::SliceSettings& a, const v1::SliceSettings& b, bool targetChanged) {
  // The fields in their declared order, each with whether it changed.
  const std::vector<std::pair<std::string_view, bool>> fields = {
      {"model", a.model() != b.model()},
      {"nozzle", a.nozzle() != b.nozzle()},
      {"process", a.process() != b.process()},
      {"filament", a.filament() != b.filament()},
      {"plate_type", a.plate_type() != b.plate_type()},
      {"supports", a.supports() != b.supports()},
      {"infill_percent", a.infill_percent() != b.infill_percent()},
      {"walls", a.walls() != b.walls()},
      {"brim", a.has_brim() != b.has_brim() || a.brim() != b.brim()},
      {"overrides", !sameMap(a.overrides(), b.overrides())},
      {"color", a.color() != b.color()},
      {"machine", !sameMachine(a, b)},
      {"plate_changer", a.plate_changer() != b.plate_changer()},
      {"for_any", a.for_any() != b.for_any()},
      {"color_code", a.color_code() != b.color_code()},
      {"any_filament", a.any_filament() != b.any_filament()},
      {"prime_tower", !sameOpt(a.has_prime_tower(), a.prime_tower(), b.has_prime_tower(), b.prime_tower())},
      {"part_gap", a.part_gap() != b.part_gap()},
      {"brim_from_mm", a.brim_from_mm() != b.brim_from_mm()},
  };
  // A new target usually brings these fields with it, so "changed where it prints" stands for
  // them. The same fields are told one by one when the target stayed the same.
  static const std::set<std::string_view> followTarget = {"model",      "nozzle",       "process",   "filament",
                                                           "plate_type", "any_filament", "color_code"};
  const bool colorChanged = a.color() != b.color();
  std::vector<std::string> out;
  for (const auto& [field, changed] : fields) {
    if (!changed) continue;
    if (targetChanged && followTarget.contains(field)) continue;
    // A new color often carries a new code; if both changed, only the color is told. A code that
    // changed alone is told as "color changed".
    if (field == "color_code" && colorChanged) continue;
    out.push_back(settingWord(field, b));
  }
  return out;
}

// Phrases come in a fixed order: deleted plates, additions, removals, then changes to items that
// stayed. Items are matched by id across the whole group, not within a plate, so one that went to
// another plate is moved rather than removed and added.
std::vector<std::string> partWords(const v1::BedGroupState& before, const v1::BedGroupState& now) {
  std::vector<std::string> out;
  std::set<std::string> nowBeds, beforeBeds;
  // The pointers lead into before and now, which must outlive these maps. If an id occurs twice in
  // one state, emplace keeps the first.
  std::map<std::string, std::pair<const v1::BedItem*, std::string>> was, is;  // item id → item, its bed
  for (const auto& b : now.beds()) {
    nowBeds.insert(b.id());
    for (const auto& it : b.items()) is.emplace(it.id(), std::pair{&it, b.id()});
  }
  for (const auto& b : before.beds()) {
    beforeBeds.insert(b.id());
    for (const auto& it : b.items()) was.emplace(it.id(), std::pair{&it, b.id()});
  }

  std::vector<int> deleted;
  for (int i = 0; i < before.beds_size(); ++i) {
    // A plate is numbered by its place in the earlier state, starting at 1: losing the second of
    // three gives "deleted plate 2".
    if (!nowBeds.contains(before.beds(i).id())) deleted.push_back(i + 1);
  }
  if (deleted.size() == 1 && before.beds_size() == 1) {
    out.push_back("deleted the bed");
  } else if (deleted.size() == 1) {
    out.push_back(fmt::format("deleted plate {}", deleted[0]));
  } else if (!deleted.empty()) {
    out.push_back(fmt::format("deleted {} plates", deleted.size()));
  }

  int addedPlates = 0;
  std::vector<const v1::BedItem*> added;
  for (const auto& b : now.beds()) {
    if (!beforeBeds.contains(b.id())) addedPlates++;
    for (const auto& it : b.items()) {
      // Looked up among all earlier items, those of deleted plates included, so a part carried
      // over from a deleted plate is not called new.
      if (!was.contains(it.id())) added.push_back(&it);
    }
  }
  if (!added.empty()) {
    std::string p = "added " + objects(added);
    // New parts and new plates share one phrase, "added 3 parts and 2 plates", so joinPhrases
    // counts them as a single change.
    if (addedPlates > 0) p += " and " + plates(addedPlates);
    out.push_back(std::move(p));
  } else if (addedPlates > 0) {
    out.push_back("added " + plates(addedPlates));
  }

  std::vector<const v1::BedItem*> removed;
  for (const auto& b : before.beds()) {
    if (!nowBeds.contains(b.id())) continue;  // told by the deleted plate
    for (const auto& it : b.items()) {
      if (!is.contains(it.id())) removed.push_back(&it);
    }
  }
  if (!removed.empty()) out.push_back("removed " + objects(removed));

  // Looping over the kinds outside and the items inside gives at most one phrase per kind: two
  // parts of different entries that were turned read "turned 2 parts".
  for (const auto& change : itemChanges()) {
    std::vector<const v1::BedItem*> these;
    for (const auto& b : now.beds()) {
      for (const auto& it : b.items()) {
        auto w = was.find(it.id());
        if (w == was.end()) continue;
        if (change.counts(*w->second.first, it, w->second.second != b.id())) these.push_back(&it);
      }
    }
    if (!these.empty()) out.push_back(std::string(change.before) + objects(these) + std::string(change.after));
  }
  return out;
}

// Looks only at beds in both states; new and deleted ones are left to partWords. Settings are
// gathered in a list of their own, so that a long run of them can shrink to a number.
std::vector<std::string> bedWords(const v1::BedGroupState& before, const v1::BedGroupState& now) {
  std::map<std::string, const v1::Bed*> was;
  for (const auto& b : before.beds()) was.emplace(b.id(), &b);
  std::vector<std::string> out, settings;
  // The same change made on several plates yields the same text and is kept once.
  auto addOnce = [](std::vector<std::string>& list, std::string p) {
    if (std::find(list.begin(), list.end(), p) == list.end()) list.push_back(std::move(p));
  };
  for (const auto& b : now.beds()) {
    auto w = was.find(b.id());
    if (w == was.end()) continue;
    const v1::Bed& a = *w->second;
    if (a.name() != b.name()) addOnce(out, b.name().empty() ? std::string("cleared the name") : "renamed to " + b.name());
    if (a.note() != b.note()) addOnce(out, "changed the note");
    bool targetChanged = !sameOpt(a.has_target(), a.target(), b.has_target(), b.target());
    // A missing target holds what an empty one holds: any printer.
    if (targetChanged && same(a.target(), b.target())) targetChanged = false;
    if (targetChanged) addOnce(out, "changed where it prints");
    // Settings that are not set read as an empty message, so going from none to empty ones gives
    // no words. This needs the corrected targetChanged from above, or fields would be left out
    // with no target phrase to stand for them.
    for (auto& p : settingWords(a.settings(), b.settings(), targetChanged)) addOnce(settings, std::move(p));
  }
  // Counts distinct phrases, not fields: walls set to 2 on one plate and 3 on another count as
  // two. Up to two are spelled out, three become "changed 3 settings".
  if (settings.size() > 2) {
    out.push_back(fmt::format("changed {} settings", settings.size()));
  } else {
    for (auto& p : settings) addOnce(out, std::move(p));
  }
  return out;
}

// A null before means there is no earlier state to compare with; the parts of all beds are then
// added up, and none at all gives plain "made the bed".
std::string changeWords(const v1::BedGroupState* before, const v1::BedGroupState& now) {
  if (!before) {
    int parts = 0;
    for (const auto& b : now.beds()) parts += b.items_size();
    if (parts == 0) return "made the bed";
    return "made the bed with " + count(parts, "1 part", "parts");
  }
  auto phrases = partWords(*before, now);
  // Part phrases go first, so when there are more than two in all, a change to the parts is the
  // one spelled out.
  for (auto& p : bedWords(*before, now)) phrases.push_back(std::move(p));
  return joinPhrases(phrases);
}

}  // namespace tarvo::server
