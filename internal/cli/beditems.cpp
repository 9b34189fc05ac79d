// The items of a bed: naming one in a word, the one listing every bed command prints,
// and the verbs that change items (item, remove, arrange, orient). Every change is laid
// out and saved by the layout client in this process.
#include <algorithm>
#include <array>
#include <climits>
#include <cmath>

#include "internal/base/text.h"
#include "internal/cli/shell.h"
#include "internal/layout/layout.h"
#include "internal/names/names.h"
#include "internal/slicer/marks.h"
#include "tarvo/v1/tarvo.pb.h"
#include "tarvo/v1/tarvov1connect/tarvo.connect.h"

namespace tarvo::cli {

using tarvov1connect::BedServiceClient;

namespace {

// The farthest place from the plate's corner, in mm, that the engine and the server lay
// out; no plate is a hundredth of it.
constexpr double kFarthestPlace = 100000;

// Takes indexes counted from 0 and gives the numbers a person types, counted from 1: {0, 2} reads
// "1, 3".
std::string numbers(const std::vector<int>& at) {
  std::vector<std::string> out;
  for (int i : at) out.push_back(std::to_string(i + 1));
  return fmt::format("{}", fmt::join(out, ", "));
}

// The registry's line of one kind as the item cuts it: off, apart, or with the uid.
std::string cutWord(const std::string& mark, const std::optional<v1::PartLine>& line) {
  // The mark is asked about first: without one there is nothing to turn off, so the item's line is
  // not looked at.
  if (mark.empty()) return "none";
  if (!line) return mark + " off";
  if (line->mode() == v1::PART_MARK_MODE_APART) return mark + " apart";
  return mark + " with the uid";
}

std::string volumeKind(v1::VolumeKind k) {
  switch (k) {
    case v1::VOLUME_KIND_SUPPORT_ENFORCER:
      return "support enforcer";
    case v1::VOLUME_KIND_SUPPORT_BLOCKER:
      return "support blocker";
    case v1::VOLUME_KIND_MODIFIER:
      return "modifier";
    case v1::VOLUME_KIND_NEGATIVE:
      return "negative part";
    default:
      // Any kind without a word of its own above also reads as a shape.
      return "shape";
  }
}

std::string sortedPairs(const google::protobuf::Map<std::string, std::string>& m, std::string_view between) {
  // A protobuf map has no fixed order, so the pairs are copied out and sorted by key; without that
  // the same item could print differently from one run to the next.
  std::vector<std::pair<std::string, std::string>> kv(m.begin(), m.end());
  std::sort(kv.begin(), kv.end());
  std::vector<std::string> out;
  for (const auto& [k, v] : kv) out.push_back(fmt::format("{}{}{}", k, between, v));
  return fmt::format("{}", fmt::join(out, ", "));
}

// The pointer goes into the caller's vector and lasts only as long as that vector is left alone.
// Null when no bed has the id, which callers have to check.
const v1::Bed* bedIn(const std::vector<v1::Bed>& beds, std::string_view id) {
  for (const auto& b : beds) {
    if (b.id() == id) return &b;
  }
  return nullptr;
}

// Points into the bed passed in, so that bed must outlive the pointer; null when the item is not
// on it.
const v1::BedItem* itemIn(const v1::Bed& bed, std::string_view id) {
  for (const auto& it : bed.items()) {
    if (it.id() == id) return &it;
  }
  return nullptr;
}

// The bed as a layout operation saved it: the one it names, else as returned.
v1::Bed savedBed(const layout::Result& r, const v1::Bed& asRead) {
  // The layout result may hold the bed in Bed or only among Beds. With neither, the bed as read
  // stands in, and printDropped, comparing it with itself, then prints nothing.
  if (r.Bed) return *r.Bed;
  if (const auto* b = bedIn(r.Beds, asRead.id())) return *b;
  return asRead;
}

// A placement the person gave must leave the part on the plate and clear of the others:
// the engine says what is wrong with it as it would stand.
base::Status placedWell(Client& c, const base::Context& ctx, const std::vector<v1::Bed>& beds,
                        const v1::BedItem& item) {
  // Beds without the item are passed over, and only the first that holds it is judged. Problems
  // answers for the whole bed by item id, but trouble with other parts is not held against this
  // one. An item found on no bed passes.
  for (const auto& b : beds) {
    if (!itemIn(b, item.id())) continue;
    auto problems = TARVO_TRY(c.lay->Problems(ctx, b));
    auto it = problems.find(item.id());
    if (it == problems.end()) return base::ok();
    return base::failf("{} {}: give it another place with --at X,Y, or leave --at out for tarvo to find it room",
                       names::Short(item.name()), it->second);
  }
  return base::ok();
}

// The flags --to leaves no room for, in the order they are named.
constexpr std::string_view kNotWithTo[] = {
    "color",      "supports",   "support-angle", "uid",          "uid-code",      "uid-text",  "choice",
    "depth",      "size",       "shift",         "best-place",   "add-text",      "text",      "text-size",
    "text-shift", "drop-text",  "version-mark",  "version-size", "version-shift", "code-mark", "code-size",
    "code-shift", "face",       "enforcers-only", "drop-shape",  "drop-setting",
};
// The array takes its size from the list, so this count has to change along with it: a flag added
// or lost by accident stops the build.
static_assert(std::size(kNotWithTo) == 26);

// What ListEngravings is asked of an item as it lies: its uid, its text marks and the
// line under the uid.
v1::ListEngravingsRequest engravingsOf(const v1::BedItem& item) {
  // The rotation is set only when the item has one. The limit is left to the caller: choiceFlag
  // needs one place, depthFits as many as reach the chosen one.
  v1::ListEngravingsRequest req;
  req.set_entry_id(item.entry_id());
  req.set_revision_id(item.revision_id());
  if (item.has_rotation()) *req.mutable_rotation() = item.rotation();
  req.set_uid(item.uid());
  *req.mutable_text_marks() = item.text_marks();
  req.set_text(stackedText(item));
  return req;
}

// --choice: one of the places the uid's mark fits, as the server counts them for the
// part as it lies; one past them would be cut nowhere.
base::Result<int64_t> choiceFlag(Client& c, const base::Context& ctx, const v1::Bed& bed, const v1::BedItem& item,
                                 const Args& a) {
  // Refuses a minus sign before the server is asked anything, so even -0 is turned down here.
  if (base::trim(a.last("choice")).starts_with('-')) return base::fail("--choice counts the places from 0, the best");
  v1::ListEngravingsRequest req = engravingsOf(item);
  // Only the total is read from the answer, so one place is enough to ask for.
  req.set_limit(1);
  auto res = TARVO_TRY(call(ctx, c.librarySvc, &tarvov1connect::LibraryServiceClient::ListEngravings, std::move(req)));
  const std::string part(names::Short(item.name()));
  // With no places the range below would run from 0 to -1, so this case gets its own message. With
  // a total of 12, the choices run from 0 to 11.
  if (res.total() == 0) return base::failf("{}'s uid fits no face of it, so there is no place to choose", part);
  return a.count("choice", 0, res.total() - 1,
                 fmt::format("{} has {} places for its uid (tarvo bed {} item {} engravings lists them)", part,
                             res.total(), shortId(bed.id()), shortId(item.id())));
}

// --depth: no deeper than the wall under the uid's place leaves, as engravings says it
// for the part as the change leaves it; a depth the place cannot take would fail
// every slice of the bed.
base::Status depthFits(Client& c, const base::Context& ctx, const v1::Bed& bed, const v1::BedItem& item) {
  // A place set by hand is not among the places counted: the slice judges its depth.
  if (item.engrave_depth() <= 0 || !item.engrave() || item.has_engrave_place()) return {};
  v1::ListEngravingsRequest req = engravingsOf(item);
  // Places come back as a list from 0, so reaching the chosen one takes a limit one higher: choice
  // 2 asks for three and reads the last of them. A negative choice is taken as 0.
  const int choice = std::max(0, item.engrave_choice());
  req.set_limit(choice + 1);
  auto res = TARVO_TRY(call(ctx, c.librarySvc, &tarvov1connect::LibraryServiceClient::ListEngravings, std::move(req)));
  // No place to cut it at all is said by the slice, as it is without a depth.
  if (res.engravings_size() <= choice) return {};
  const double most = res.engravings(choice).max_depth();
  // A depth equal to the most the place allows still passes.
  if (item.engrave_depth() <= most) return {};
  return base::failf("--depth {} mm is deeper than {}'s uid can be cut at its place: at most {} mm there (tarvo bed {} "
                     "item {} engravings lists the places and their depths)",
                     base::gfmt(item.engrave_depth()), names::Short(item.name()), base::gfmt(most), shortId(bed.id()),
                     shortId(item.id()));
}

base::Status showItem(Client& c, const base::Context& ctx, const v1::Bed& bed, const v1::BedItem& item, bool faceGiven) {
  std::set<std::string> uncut;
  // Which uids are not cut yet takes another call to the server, so it is made only when text will
  // be printed and the item has a uid to mark.
  if (!c.json && !item.uid().empty()) uncut = TARVO_TRY(uncutUids(c, ctx, bed));
  return c.show(item, [&] {
    // A --face that leads here asked for the rotation the item already has: changeItem makes no
    // edit of it, and with no other change it shows the item instead.
    if (faceGiven) c.p("It lies so already.");
    // Limits the listing to this item; it is still printed with its number on the whole bed.
    const std::set<std::string> only{item.id()};
    printItems(c, ctx, bed, &only, "part", true, &uncut);
    if (item.has_mesh()) {
      const auto& m = item.mesh();
      c.p("  size      {:.1f} × {:.1f} × {:.1f} mm as drawn, {} triangles", m.x(), m.y(), m.z(), m.triangles());
    }
    if (item.has_onshape()) {
      const auto& o = item.onshape();
      c.p("  onshape   {} / {} / {}", o.document_name(), o.element_name(), o.part_name());
    }
  });
}

base::Status moveItem(Client& c, const base::Context& ctx, const v1::Bed& bed, const v1::BedItem& item,
                      const Args& a) {
  // Refused before the other bed is looked up, so nothing has moved when one of these flags is
  // given along with --to.
  for (auto name : kNotWithTo) {
    if (a.has(name)) return base::failf("--to moves the part as it is: change its --{} on its new bed after", name);
  }
  auto to = TARVO_TRY(findBed(c, ctx, a.last("to")));
  if (to.id() == bed.id()) return base::fail("it is on that bed already");
  // A yaw is part of a placement, and without --at there is none to send: places would stay empty
  // and the yaw would be lost.
  if (a.has("yaw") && !a.has("at")) {
    return base::fail("--yaw with --to turns it at a place on its new bed: say where with --at X,Y");
  }
  std::vector<v1::Placement> places;
  if (a.has("at")) {
    // The item's placement on its old bed is the starting point, so --at without --yaw keeps the
    // yaw it had there.
    auto at = TARVO_TRY(placementFlags(a, item));
    if (at) {
      // The engine puts a part where it is told: the place is held to the bed as found.
      v1::Bed there = to;
      // The check works on copies: the item, with its new placement, is added to a copy of the
      // target bed. Neither bed is changed until Move.
      v1::BedItem moved = item;
      *moved.mutable_placement() = *at;
      *there.add_items() = std::move(moved);
      // Looks the item up by its id, which the copy in there shares.
      TARVO_TRY(placedWell(c, ctx, {there}, item));
      places.push_back(*at);
    }
  }
  // One item is moved, so places holds one placement or, without --at, none.
  auto r = TARVO_TRY(c.lay->Move(ctx, bed.id(), {item.id()}, to.id(), places));
  return showSaved(c, r, [&] {
    // Either bed may be absent from the result. A missing source bed is printed as holding 0
    // parts, and a missing target is shown as it was found.
    const v1::Bed* from = bedIn(r.Beds, bed.id());
    const v1::Bed* target = bedIn(r.Beds, to.id());
    c.p("Moved {} from bed {}, which holds {} now, to bed {}.", names::Short(item.name()), shortId(bed.id()),
        plural(from ? from->items_size() : 0, "part"), shortId(to.id()));
    const v1::Bed& shown = target ? *target : to;
    c.line(bedHead(c, ctx, shown));
    const std::set<std::string> only{item.id()};
    printItems(c, ctx, shown, &only, "part moved", false);
  });
}

// Changes one item by its flags (or shows it when none changes anything).
base::Status changeItem(Client& c, const base::Context& ctx, const v1::Bed& bed, const v1::BedItem& item,
                        const Args& a) {
  // The flags are first read into a list of edits, each a small function on the item, and a bad
  // flag returns before any layout call. Then come up to three operations in order: Orient for
  // --face auto, Edit for the collected edits and the placement, Arrange when the part was turned
  // without being given a place. With --to the whole work goes to moveItem.
  if (a.has("to")) return moveItem(c, ctx, bed, item, a);
  std::vector<ItemEdit> edits;
  if (a.has("color")) {
    auto col = TARVO_TRY(itemColor(c, ctx, a.last("color"), bed));
    // The values are captured by copy because the edit runs later, on trial copies and on the item
    // inside the layout client's Edit.
    edits.push_back([col](v1::BedItem& it) {
      it.set_color(col.hex);
      it.set_color_code(col.code);
    });
  }
  if (a.has("supports")) {
    int s = TARVO_TRY(itemSupports(a.last("supports")));
    edits.push_back([s](v1::BedItem& it) { it.set_supports(static_cast<v1::Supports>(s)); });
  }
  if (a.has("support-angle")) {
    std::string angle = TARVO_TRY(supportAngle(a, "bed"));
    edits.push_back([angle](v1::BedItem& it) {
      // An empty angle takes the item's own setting away instead of storing an empty one.
      if (angle.empty()) {
        it.mutable_overrides()->erase("support_threshold_angle");
      } else {
        (*it.mutable_overrides())["support_threshold_angle"] = angle;
      }
    });
  }
  auto uid = TARVO_TRY(a.onOff("uid"));
  // An edit is added only if the flag was given: "off" is a change, while leaving the flag out
  // keeps the item as it is.
  if (uid.given) edits.push_back([on = uid.on](v1::BedItem& it) { it.set_engrave(on); });
  auto enforcers = TARVO_TRY(a.onOff("enforcers-only"));
  if (enforcers.given) edits.push_back([on = enforcers.on](v1::BedItem& it) { it.set_supports_only_marked(on); });
  for (const auto& id : listFlag(a, "drop-shape")) {
    // Ids are compared exactly, with the item as it was read. One unknown id ends the command
    // before anything is saved.
    bool has = std::any_of(item.volumes().begin(), item.volumes().end(), [&](const auto& v) { return v.id() == id; });
    if (!has) return base::failf("{} has no shape {}", names::Short(item.name()), id);
    edits.push_back([id](v1::BedItem& it) {
      auto* v = it.mutable_volumes();
      v->erase(std::remove_if(v->begin(), v->end(), [&](const v1::ItemVolume& x) { return x.id() == id; }), v->end());
    });
  }
  for (const auto& key : listFlag(a, "drop-setting")) {
    // Also checked against the item as read, not against the edits gathered so far: a setting that
    // only this command's --support-angle brings is not there to drop yet.
    if (!item.overrides().contains(key)) return base::failf("{} has no setting of its own, {}", names::Short(item.name()), key);
    edits.push_back([key](v1::BedItem& it) { it.mutable_overrides()->erase(key); });
  }
  // The choice goes before the marks' own edits (a size given with it sizes the place
  // chosen), but is counted among the places of the uid as they leave it.
  const size_t choiceAt = edits.size();
  if (a.has("depth")) {
    double d = TARVO_TRY(depthFlag(a, "depth"));
    edits.push_back([d](v1::BedItem& it) { it.set_engrave_depth(d); });
  }
  // Adds its own edits to the end of the list, after choiceAt, so the choice can still be put in
  // front of them.
  TARVO_TRY(markFlags(c, ctx, item, a, edits));
  if (a.has("choice")) {
    v1::BedItem changed = item;
    // A trial run on a copy: the places are counted for the item as these edits leave it, and item
    // itself stays as read.
    for (const auto& edit : edits) edit(changed);
    const int64_t n = TARVO_TRY(choiceFlag(c, ctx, bed, changed, a));
    // Put in at the remembered index. With --color, --choice and --size, the list is first color,
    // size and choiceAt is 1, so it becomes color, choice, size.
    edits.insert(edits.begin() + static_cast<std::ptrdiff_t>(choiceAt), [n](v1::BedItem& it) {
      it.set_engrave_choice(static_cast<int32_t>(n));
      // A place set by hand goes before the choice wherever both are read, as in engraveWord and
      // depthFits, so it has to go for the choice to count.
      it.clear_engrave_place();
    });
  }
  // Comes after the choice is in the list, so the depth is held against the wall at the newly
  // chosen place and not at the old one.
  if (a.has("depth")) {
    v1::BedItem changed = item;
    for (const auto& edit : edits) edit(changed);
    TARVO_TRY(depthFits(c, ctx, bed, changed));
  }
  // Read from the item as it lies now. After --face auto a yaw given alone is read again, since
  // the part may have moved.
  auto placement = TARVO_TRY(placementFlags(a, item));

  bool autoFace = false;
  std::optional<v1::Rotation> turned;
  if (a.has("face")) {
    const std::string face = a.last("face");
    std::optional<v1::Rotation> rot;
    if (face == "auto") {
      autoFace = true;
    } else if (face == "drawn") {
      rot.emplace();
      // With x, y and z left at 0, a w of 1 is the rotation that turns nothing: the part as drawn.
      rot->set_w(1);
    } else {
      int n = TARVO_TRY(faceNumber(face));
      rot = TARVO_TRY(faceRotation(c, ctx, item.entry_id(), item.revision_id(), n));
    }
    // A face that gives the rotation the item already has makes no edit. An item without a
    // rotation counts as drawn, so --face drawn on it changes nothing and leads to showItem.
    if (rot && !sameRotation(&*rot, item.has_rotation() ? &item.rotation() : nullptr)) {
      turned = rot;
      edits.push_back([r = *rot](v1::BedItem& it) { *it.mutable_rotation() = r; });
    }
  }
  // Past this line there is an Orient or at least one Edit to make, which is why last is set when
  // it is read at the end.
  if (!autoFace && !placement && edits.empty()) return showItem(c, ctx, bed, item, a.has("face"));

  std::optional<layout::Result> last;
  std::vector<v1::Bed> made;
  if (autoFace) {
    // Runs ahead of the edits as an operation of its own. Beds it had to make are kept in made, as
    // last may be replaced by a later result.
    auto r = TARVO_TRY(c.lay->Orient(ctx, bed.id(), {item.id()}));
    made.insert(made.end(), r.Made.begin(), r.Made.end());
    // A turn given with auto turns the part as it now lies.
    if (!a.has("at") && r.Bed) {
      // The placement read earlier holds the X and Y from before the turn. Reading the flags again
      // on the oriented item keeps its new place and changes only the yaw; with --at the place is
      // given, so the earlier one stands.
      if (const auto* oriented = itemIn(*r.Bed, item.id())) placement = TARVO_TRY(placementFlags(a, *oriented));
    }
    last = std::move(r);
  }
  if (placement) {
    // Goes last in the list, so no earlier edit can overwrite the place the person gave.
    edits.push_back([p = *placement](v1::BedItem& it) { *it.mutable_placement() = p; });
  }
  if (!edits.empty()) {
    // The edits find the item by id in the beds Edit hands over, so they do not write back the
    // copy read at the start.
    auto apply = onItem(item, edits);
    // The edits come first and the check second, so the engine judges the part with its new
    // rotation as well as its new place. Without a given placement there is nothing to judge here.
    auto checked = [&](std::vector<v1::Bed>& beds) -> base::Status {
      TARVO_TRY(apply(beds));
      if (placement) TARVO_TRY(placedWell(c, ctx, beds, item));
      return base::ok();
    };
    last = TARVO_TRY(c.lay->Edit(ctx, bed.id(), "", checked));
  }
  // When the person gave a place, the part stays there and is not arranged, having passed
  // placedWell above.
  if (turned && !placement) {
    // The part stands on a new footprint: it is given room among the others again.
    auto r = TARVO_TRY(c.lay->Arrange(ctx, bed.id(), {item.id()}, false, false));
    made.insert(made.end(), r.Made.begin(), r.Made.end());
    last = std::move(r);
  }
  return showSaved(c, *last, [&] {
    // The saved bed, not the one read at the start, is what gets printed; the one read serves only
    // for the count of parts that left.
    const v1::Bed saved = savedBed(*last, bed);
    c.line(bedHead(c, ctx, saved));
    const std::set<std::string> only{item.id()};
    printItems(c, ctx, saved, &only, "part changed", false);
    printMore(c, ctx, made, &only);
    printDropped(c, bed, saved);
  });
}

using ItemVerb = base::Status (*)(Client& c, const base::Context& ctx, const v1::Bed& bed, const v1::BedItem& item,
                                  const Args& a);

// The rest is joined on directly, so callers begin it with a space, as in " --face N".
std::string itemHint(const v1::Bed& bed, const v1::BedItem& item, std::string_view rest) {
  return fmt::format("tarvo bed {} item {}{}", shortId(bed.id()), shortId(item.id()), rest);
}
std::string pictureName(const v1::Bed& bed, const v1::BedItem& item) {
  return shortId(bed.id()) + "-" + shortId(item.id());
}

base::Status itemFaces(Client& c, const base::Context& ctx, const v1::Bed& bed, const v1::BedItem& item, const Args& a) {
  v1::ListFacesRequest req;
  // The same entry and revision that changeItem hands to faceRotation for --face N, so the list
  // and the flag speak of one mesh.
  req.set_entry_id(item.entry_id());
  req.set_revision_id(item.revision_id());
  req.set_limit(6);
  req.set_picture_size(360);
  return listFaces(c, ctx, a, req, pictureName(bed, item), itemHint(bed, item, " --face N"));
}

base::Status itemEngravings(Client& c, const base::Context& ctx, const v1::Bed& bed, const v1::BedItem& item,
                            const Args& a) {
  // Uses the request that choiceFlag builds too, so both ask about the same uid, marks and
  // rotation.
  return listEngravings(c, ctx, a, engravingsOf(item), pictureName(bed, item), itemHint(bed, item, " --uid on --choice N"));
}

base::Status itemSupportFaces(Client& c, const base::Context& ctx, const v1::Bed& bed, const v1::BedItem& item,
                              const Args& a) {
  v1::ListSupportFacesRequest req;
  req.set_entry_id(item.entry_id());
  req.set_revision_id(item.revision_id());
  // The rotation goes along because which faces need support depends on how the part lies;
  // itemFaces sends none.
  if (item.has_rotation()) *req.mutable_rotation() = item.rotation();
  return listSupportFaces(c, ctx, a, std::move(req), pictureName(bed, item),
                          itemHint(bed, item, " paint --enforce N[,N...]"));
}

base::Status itemMarksVerb(Client& c, const base::Context& ctx, const v1::Bed& bed, const v1::BedItem& item,
                           const Args&) {
  // Wraps showMarks, which takes no flags, in the signature the table of verbs needs.
  return showMarks(c, ctx, bed, item);
}

// The fourth word of "tarvo bed BED item ITEM VERB".
struct ItemVerbRow {
  std::string_view word;
  ItemVerb run;
};
// bedItemVerb looks a word up here by exact match. A new verb needs only a row, provided its
// function has the ItemVerb signature.
constexpr ItemVerbRow kItemVerbs[] = {
    {"faces", itemFaces},   {"engravings", itemEngravings}, {"support-faces", itemSupportFaces},
    {"marks", itemMarksVerb}, {"paint", paintItem},
};


// arrange and orient: one layout operation, told apart by orient.
base::Status bedLayOut(Client& c, const base::Context& ctx, const v1::Bed& bed, const Args& a, bool orient) {
  // The first two words are the bed and the verb, so the parts start at the third; callers must
  // pass at least those two. With no parts named the list is empty, and the whole bed is listed
  // afterwards.
  auto items = TARVO_TRY(bedItems(bed, std::vector<std::string>(a.words.begin() + 2, a.words.end())));
  // The flag covers more than the parts one could name, so it is refused along with names, and
  // with orient, which takes no such flag.
  if (a.flag("by-part") && (orient || !items.empty())) {
    return base::fail("--by-part arranges every part of the bed and its folder: tarvo bed BED arrange --by-part");
  }
  if (a.flag("every-plate") && (orient || !items.empty())) {
    return base::fail("--every-plate arranges every part of the folder: tarvo bed BED arrange --every-plate");
  }
  std::vector<std::string> ids;
  std::set<std::string> named;
  for (const auto& it : items) {
    ids.push_back(it.id());
    named.insert(it.id());
  }
  // Orient gets neither flag; the checks above have already refused them there, so none is dropped
  // silently.
  auto r = TARVO_TRY(orient ? c.lay->Orient(ctx, bed.id(), ids)
                            : c.lay->Arrange(ctx, bed.id(), ids, a.flag("by-part"), a.flag("every-plate")));
  return showSaved(c, r, [&] {
    const v1::Bed saved = savedBed(r, bed);
    c.line(bedHead(c, ctx, saved));
    // Null means every part. An empty set passed instead would match no part and print nothing.
    printItems(c, ctx, saved, named.empty() ? nullptr : &named, "parts", false);
    printMore(c, ctx, r.Made, nullptr);
    printDropped(c, bed, saved);
    if (!r.Note.empty()) c.line(r.Note);
  });
}

}  // namespace

// ---- Naming an item ----

std::optional<int64_t> position(std::string_view word) {
  // Digits only, so "+2", "-1" and "2a" are no positions and are tried as ids or names instead.
  // The empty check is needed because all_of is true of an empty word.
  if (word.empty() || !std::all_of(word.begin(), word.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
    return std::nullopt;
  }
  auto n = base::parseInt(word);
  // A run of digits that parseInt does not take is no position either.
  if (!n) return std::nullopt;
  return *n;
}

// Upper and lower case count as the same, and the word may be the whole name or its stem. A part
// of a name does not match.
bool itemNamed(const v1::BedItem& item, std::string_view word) {
  const std::string w = base::toLower(word);
  const std::string name = base::toLower(item.name());
  return w == name || w == stem(name);
}

// Tries a word in a fixed order: a whole id, a number on the bed, the start of an id, then a name.
// The first that fits one part wins; several fits at one step are an error that lists their
// numbers, not a guess.
base::Result<v1::BedItem> bedItem(const v1::Bed& bed, std::string_view wordIn) {
  const std::string_view word = base::trim(wordIn);
  if (word.empty()) return base::fail("say which part of the bed: its number, its id or its name");
  for (const auto& it : bed.items()) {
    if (it.id() == word) return it;
  }
  const auto n = position(word);
  // On a bed of three, "2" is the second part even if some id starts with 2. "7" is no number
  // here, so it goes on as the start of an id or a name.
  if (n && *n > 0 && *n <= bed.items_size()) return bed.items(static_cast<int>(*n - 1));
  const std::string lower = base::toLower(word);
  std::vector<int> byId, byName;
  for (int i = 0; i < bed.items_size(); ++i) {
    const auto& it = bed.items(i);
    // An item whose id starts with the word is not counted by its name as well, so it cannot turn
    // up in both lists.
    if (it.id().starts_with(lower)) {
      byId.push_back(i);
    } else if (itemNamed(it, word)) {
      byName.push_back(i);
    }
  }
  // Ids go before names: one id that starts with the word is taken even if another part bears it
  // as its name, and several such ids fail without the names being looked at.
  if (byId.size() == 1) return bed.items(byId[0]);
  if (byId.size() > 1) {
    return base::failf("{} starts the ids of {} parts ({}): say more of the id, or its number", base::quote(word),
                       byId.size(), numbers(byId));
  }
  if (byName.size() == 1) return bed.items(byName[0]);
  if (byName.size() > 1) {
    return base::failf("{} is {} parts ({}): name one by its number or its id", base::quote(word), byName.size(),
                       numbers(byName));
  }
  // Reached by digits that are out of range and also start no id and match no name, so the message
  // can speak of a number.
  if (n) return base::failf("the bed holds {}: {} is not one of them", plural(bed.items_size(), "part"), word);
  return base::failf("the bed has no part {}: tarvo bed {} lists them", base::quote(word), shortId(bed.id()));
}

base::Result<std::vector<v1::BedItem>> bedItems(const v1::Bed& bed, const std::vector<std::string>& words) {
  std::vector<v1::BedItem> out;
  // Keyed by id, so a part named twice, say by number and by name, is taken once, in the place it
  // was first named. One word that fits no part fails the whole list.
  std::set<std::string> seen;
  for (const auto& w : words) {
    auto it = TARVO_TRY(bedItem(bed, w));
    if (seen.insert(it.id()).second) out.push_back(std::move(it));
  }
  return out;
}

// ---- The listing ----

bool sameRotation(const v1::Rotation* a, const v1::Rotation* b) {
  // Scales a rotation to length 1 so that only its direction counts. None at all, or one too short
  // to scale, is taken as the part as drawn; the test is written with a not so that NaN falls
  // there too.
  auto unit = [](const v1::Rotation* r) -> std::array<double, 4> {
    if (!r) return {0, 0, 0, 1};
    double len = std::sqrt(r->x() * r->x() + r->y() * r->y() + r->z() * r->z() + r->w() * r->w());
    if (!(len >= 1e-12)) return {0, 0, 0, 1};
    return {r->x() / len, r->y() / len, r->z() / len, r->w() / len};
  };
  auto p = unit(a), q = unit(b);
  // A quaternion and its negative are the same rotation, hence the absolute value. The product is
  // the cosine of half the angle between the two, so this limit lets through a difference of about
  // 0.005 degrees.
  return std::abs(p[0] * q[0] + p[1] * q[1] + p[2] * q[2] + p[3] * q[3]) > 0.999999999;
}

std::string itemSupportsWord(const v1::BedItem& item) {
  std::string out;
  switch (item.supports()) {
    case v1::SUPPORTS_OFF:
      out = "supports off";
      break;
    case v1::SUPPORTS_NORMAL:
      out = "supports normal";
      break;
    case v1::SUPPORTS_TREE:
      out = "supports tree";
      break;
    default:
      // Any value that is not one of the three above reads as following the bed.
      out = "supports bed";
  }
  if (item.supports_only_marked()) out += " only in its enforcers";
  if (item.has_support_paint()) {
    std::string paint = paintWord(&item.support_paint());
    // The word for the paint may be empty, and then no comma is left hanging.
    if (!paint.empty()) out += ", " + paint;
  }
  return out;
}

std::string engraveWord(const v1::BedItem& item, bool uncut) {
  std::string out;
  // With the uid off its place and depth are not told, but the registry and the text marks below
  // are, since they do not hang on it.
  if (!item.engrave()) {
    out = "uid off";
  } else {
    out = "uid " + (item.uid().empty() ? std::string("on") : item.uid());
    std::vector<std::string> notes;
    // Notes share one pair of brackets, as in "(yours, not cut)"; with none the brackets are left
    // out.
    if (item.uid_custom()) notes.emplace_back("yours");
    if (uncut && !item.uid().empty()) notes.emplace_back("not cut");
    if (!notes.empty()) out += fmt::format(" ({})", fmt::join(notes, ", "));
    if (!item.engrave_text().empty()) out += " with " + base::quote(item.engrave_text()) + " under it";
    // A place set by hand hides the choice. Choice 0, the best place, is not mentioned, and
    // neither is a depth of 0.
    if (item.has_engrave_place()) {
      out += fmt::format(", placed by hand, letters {:.1f} mm", item.engrave_place().cap_height());
    } else if (item.engrave_choice() > 0) {
      out += fmt::format(" at place {}", item.engrave_choice());
    }
    if (item.engrave_depth() > 0) out += ", " + base::gfmt(item.engrave_depth()) + " mm deep";
  }
  if (item.has_registration()) {
    const auto& reg = item.registration();
    out += "  " + registryWords(&reg);
    if (reg.state() == v1::REGISTRY_STATE_KNOWN) {
      // Only a known registration has marks to compare with the item's lines, so other states show
      // the registry's words alone.
      auto lines = slicer::LinesOf(&item);
      out += " (cut: " + cutWord(reg.version_mark(), lines.Version) + ", " + cutWord(reg.code_mark(), lines.Code) + ")";
    }
  }
  for (const auto& m : item.text_marks()) {
    std::string text = m.text();
    // Keeps a mark on one line: "a\nb" is shown as "a / b". The replacement holds no newline, so
    // the loop ends.
    for (size_t at; (at = text.find('\n')) != std::string::npos;) text.replace(at, 1, " / ");
    out += fmt::format("  text {} {}", shortId(m.id()), base::quote(text));
  }
  return out;
}

std::string itemWord(Client& c, const base::Context& ctx, const v1::BedItem& item, bool uncut) {
  std::vector<std::string> pieces;
  std::string name = item.name();
  if (item.revision_number() > 0) name += fmt::format(" rev {}", item.revision_number());
  pieces.push_back(std::move(name));
  if (item.has_placement()) {
    const auto& p = item.placement();
    pieces.push_back(fmt::format("at X {}, Y {}, yaw {}°", base::gfmt(p.x()), base::gfmt(p.y()), base::gfmt(p.yaw_degrees())));
  } else {
    pieces.push_back("not placed yet");
  }
  // Compared with null, which sameRotation takes as drawn, so a stored rotation that turns nothing
  // also reads "lies as drawn".
  pieces.push_back(sameRotation(item.has_rotation() ? &item.rotation() : nullptr, nullptr) ? "lies as drawn"
                                                                                            : "lies turned");
  pieces.push_back(itemSupportsWord(item));
  pieces.push_back(item.color().empty() ? std::string("color bed")
                                        : "color " + colorWord(c, ctx, item.color(), item.color_code()));
  pieces.push_back(engraveWord(item, uncut));
  std::string out = fmt::format("{}", fmt::join(pieces, "  "));
  // Told only while the part is being read or when that failed; a part in any other state gets no
  // extra word.
  if (item.derive_state() == v1::DERIVE_STATE_PENDING) out += "  (being read)";
  if (item.derive_state() == v1::DERIVE_STATE_FAILED) out += "  (could not be read: " + item.derive_error() + ")";
  return out;
}

std::vector<std::string> itemCarried(const v1::BedItem& item) {
  std::vector<std::string> out;
  // The ids and keys printed here are the ones --drop-shape and --drop-setting take, so they are
  // written out whole and not shortened.
  for (const auto& v : item.volumes()) {
    std::string line = fmt::format("shape {}  {} {}", v.id(), volumeKind(v.kind()), v.name());
    if (!v.settings().empty()) line += ": " + sortedPairs(v.settings(), " ");
    out.push_back(std::move(line));
  }
  std::vector<std::pair<std::string, std::string>> kv(item.overrides().begin(), item.overrides().end());
  std::sort(kv.begin(), kv.end());
  for (const auto& [k, v] : kv) out.push_back(fmt::format("setting {}  {}", k, v));
  return out;
}

std::string supportWord(const v1::SliceReview* review, std::string_view itemID) {
  // Empty means nothing is known about supports, and printItems then prints no line. That is
  // different from "no support toolpaths", said when the review was read and has no entry for the
  // item.
  if (!review || !review->supports_read()) return "";
  for (const auto& s : review->item_supports()) {
    if (s.object_id() != itemID) continue;
    return fmt::format("support toolpaths X {:.1f} to {:.1f}, Y {:.1f} to {:.1f}, Z {:.1f} to {:.1f} mm ({} moves)",
                       s.min_x_mm(), s.max_x_mm(), s.min_y_mm(), s.max_y_mm(), s.min_z_mm(), s.max_z_mm(), s.moves());
  }
  return "no support toolpaths";
}

std::set<std::string> uncutUids(const v1::Slice& slice) {
  std::set<std::string> out;
  // Copies are engraved as the slice finishes: before that none is cut yet.
  if (slice.state() != v1::SLICE_STATE_READY) return out;
  for (const auto& in : slice.instances()) {
    // A copy counts as uncut when it has a uid but no engraved file's hash; copies without a uid
    // are left out.
    if (!in.uid().empty() && in.engraved_sha256().empty()) out.insert(in.uid());
  }
  return out;
}

base::Result<std::set<std::string>> uncutUids(Client& c, const base::Context& ctx, const v1::Bed& bed) {
  v1::GetBedRequest req;
  req.set_id(bed.id());
  // The slice comes in the answer beside the bed, so the bed in hand is not enough. An answer
  // without a slice reads as an empty message and gives an empty set.
  auto res = TARVO_TRY(call(ctx, c.bedSvc, &BedServiceClient::GetBed, std::move(req)));
  return uncutUids(res.slice());
}

// With only set, the items are filtered, but each keeps its number on the whole bed, the one
// bedItem accepts. A null only means every item, and a null uncut marks no uid as not cut.
void printItems(Client& c, const base::Context& ctx, const v1::Bed& bed, const std::set<std::string>* only,
                std::string_view heading, bool supports, const std::set<std::string>* uncut) {
  if (bed.items().empty()) {
    c.p("  parts     none: put some on it with tarvo bed {} add PART...", shortId(bed.id()));
    return;
  }
  std::vector<int> taken;
  for (int i = 0; i < bed.items_size(); ++i) {
    if (!only || only->contains(bed.items(i).id())) taken.push_back(i);
  }
  // When the wanted parts went to other beds, this one prints no heading; printMore lists them
  // where they are.
  if (taken.empty()) return;
  c.p("  {} ({})", heading, taken.size());
  // Stays null when the bed has no summary or the summary no review, and supportWord answers that
  // with an empty word.
  const v1::SliceReview* review =
      bed.has_summary() && bed.summary().has_review() ? &bed.summary().review() : nullptr;
  for (int i : taken) {
    const auto& it = bed.items(i);
    c.p("    {:3}  {}  {}", i + 1, shortId(it.id()), itemWord(c, ctx, it, uncut && uncut->contains(it.uid())));
    for (const auto& line : itemCarried(it)) c.p("         {}", line);
    if (supports) {
      std::string w = supportWord(review, it.id());
      if (!w.empty()) c.p("         {}", w);
    }
  }
}

// The filter applies to each further bed as well: changeItem passes its one item, while bedLayOut
// passes null to list all that is on them.
void printMore(Client& c, const base::Context& ctx, const std::vector<v1::Bed>& more, const std::set<std::string>* only) {
  if (more.empty()) return;
  c.p("Not everything fit on one plate: {}. They are plates of one folder.",
      more.size() == 1 ? std::string("1 more bed, made like it, holds the rest")
                       : fmt::format("{} more beds, made like it, hold the rest", more.size()));
  for (const auto& b : more) {
    c.line(bedHead(c, ctx, b));
    printItems(c, ctx, b, only, "parts", false);
  }
}

void printDropped(Client& c, const v1::Bed& before, const v1::Bed& after) {
  // Only the counts are compared, so before must be the bed as read and after the same bed as
  // saved: 7 parts and then 5 gives "2 parts". A bed that kept or gained parts prints nothing.
  if (after.items_size() >= before.items_size()) return;
  c.p("{} did not fit on its plate and went to other beds of its folder: tarvo bed {} shows them.",
      plural(before.items_size() - after.items_size(), "part"), shortId(after.id()));
}

// c.show takes a message together with the function that prints the text, so the beds are copied
// into a response message that exists only for this.
base::Status showSaved(Client& c, const layout::Result& r, const std::function<void()>& text) {
  v1::SaveSetsResponse res;
  for (const auto& b : r.Beds) *res.add_beds() = b;
  return c.show(res, text);
}

std::function<base::Status(std::vector<v1::Bed>&)> onItem(const v1::BedItem& item, std::vector<ItemEdit> edits) {
  // Id, name and edits are held by the function itself, so it does not depend on the item passed
  // in. The edits run in the order given, on the first item with that id.
  return [id = item.id(), name = item.name(), edits = std::move(edits)](std::vector<v1::Bed>& beds) -> base::Status {
    for (auto& b : beds) {
      for (auto& it : *b.mutable_items()) {
        if (it.id() != id) continue;
        for (const auto& e : edits) e(it);
        return base::ok();
      }
    }
    // The beds handed in may differ from the one read earlier; an item that has left them is an
    // error, not a change that quietly did nothing.
    return base::failf("{} is not on the bed any more", names::Short(name));
  };
}

// ---- Reading the item flags ----

base::Result<int> itemSupports(std::string_view wordIn) {
  const std::string w = base::toLower(base::trim(wordIn));
  // 0 stands for the bed's own supports; changeItem turns the number into v1::Supports.
  if (w == "bed") return 0;
  // The bed's words; a part's own supports are never left unsaid.
  auto s = supportsWord(w);
  if (w.empty() || !s) return base::fail("a part's supports are bed (the bed's), off, normal or tree");
  return *s;
}

base::Result<Color> itemColor(Client& c, const base::Context& ctx, std::string_view word, const v1::Bed& bed) {
  // "bed" gives a Color with nothing in it. Stored on the item, its empty hex is what itemWord
  // prints as "color bed".
  if (base::toLower(base::trim(word)) == "bed") return Color{};
  auto col = TARVO_TRY(colorOf(c, ctx, word, bed.settings().filament()));
  // An empty hex means the bed's color, so a word that leads to one without being "bed" is refused
  // and not stored as that.
  if (col.hex.empty()) return base::fail("a part's color is a Bambu name, #RRGGBB, or bed for the bed's");
  return col;
}

// Has three outcomes: an error, no placement when neither flag was given, or a whole placement to
// store.
base::Result<std::optional<v1::Placement>> placementFlags(const Args& a, const v1::BedItem& item) {
  if (!a.has("at") && !a.has("yaw")) return std::optional<v1::Placement>();
  v1::Placement p;
  // The flags are laid over the place the item has. For a part at 20,35 with yaw 90, --yaw 0 keeps
  // 20,35, and --at 50,60 keeps the 90.
  if (item.has_placement()) p = item.placement();
  if (a.has("at")) {
    const std::string at = a.last("at");
    auto comma = at.find(',');
    std::optional<double> x, y;
    if (comma != std::string::npos) {
      // Split at the first comma and trimmed, so "20, 35" works when it arrives as one word.
      // Without a comma both stay unset and the message below is given.
      x = decimal(base::trim(std::string_view(at).substr(0, comma)));
      y = decimal(base::trim(std::string_view(at).substr(comma + 1)));
    }
    if (!x || !y) return base::fail("--at takes X,Y in mm from the plate's front left, like --at 20,35");
    // Farther out than any plate reaches, a place is off it, said as the engine would
    // say a place off the plate rather than refused as one it cannot lay out.
    if (std::abs(*x) > kFarthestPlace || std::abs(*y) > kFarthestPlace) {
      return base::failf("{} is off the plate: give it another place with --at X,Y, or leave --at out for tarvo to "
                         "find it room",
                         item.name().empty() ? std::string("the part") : std::string(names::Short(item.name())));
    }
    p.set_x(*x);
    p.set_y(*y);
  } else if (!item.has_placement()) {
    // A yaw alone needs a place to turn at; without this an unplaced part would land at 0,0.
    return base::fail("it has no place on the plate yet: say where with --at X,Y");
  }
  if (a.has("yaw")) {
    auto yaw = decimal(base::trim(a.last("yaw")));
    if (!yaw) return base::fail("--yaw takes degrees, counterclockwise seen from above");
    // Stored as typed: an angle past a full turn or below 0 is not wrapped here.
    p.set_yaw_degrees(*yaw);
  }
  return std::optional<v1::Placement>(std::move(p));
}

// A flag may be repeated, hold commas, or both: "a,b" and then "c" give a, b, c. Empty pieces are
// skipped, so "a,,b" gives two. Repeats are kept.
std::vector<std::string> listFlag(const Args& a, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& v : a.all(name)) {
    std::string_view rest = v;
    for (;;) {
      auto comma = rest.find(',');
      std::string_view piece = base::trim(rest.substr(0, comma));
      if (!piece.empty()) out.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

// ---- The verbs ----

base::Status bedRemove(Client& c, const base::Context& ctx, const v1::Bed& bed, const Args& a) {
  if (a.words.size() < 3) return base::fail("say which parts to take off: tarvo bed BED remove ITEM...");
  // All the words are resolved against the bed as read before anything is taken off, so removing 1
  // and 2 means the first two parts, with no shift in between.
  auto items = TARVO_TRY(bedItems(bed, std::vector<std::string>(a.words.begin() + 2, a.words.end())));
  std::set<std::string> gone;
  for (const auto& it : items) gone.insert(it.id());
  auto r = TARVO_TRY(c.lay->Edit(ctx, bed.id(), "", [&](std::vector<v1::Bed>& beds) -> base::Status {
    // Parts are found by id on each bed Edit hands over. One that is gone already is no error
    // here, unlike in onItem.
    for (auto& b : beds) {
      auto* list = b.mutable_items();
      list->erase(std::remove_if(list->begin(), list->end(), [&](const v1::BedItem& it) { return gone.contains(it.id()); }),
                  list->end());
    }
    return base::ok();
  }));
  return showSaved(c, r, [&] {
    std::vector<std::string> named;
    for (const auto& it : items) {
      int at = 0;
      // The number shown is the one the part had before the removal, the one the person saw in the
      // listing.
      for (int i = 0; i < bed.items_size(); ++i) {
        if (bed.items(i).id() == it.id()) at = i + 1;
      }
      named.push_back(fmt::format("{} ({})", names::Short(it.name()), at));
    }
    const v1::Bed saved = savedBed(r, bed);
    c.p("Took {} off bed {}: {}. It holds {} now.", plural(static_cast<int64_t>(items.size()), "part"),
        shortId(bed.id()), fmt::join(named, ", "), plural(saved.items_size(), "part"));
  });
}

base::Status bedArrange(Client& c, const base::Context& ctx, const v1::Bed& bed, const Args& a) {
  return bedLayOut(c, ctx, bed, a, false);
}
base::Status bedOrient(Client& c, const base::Context& ctx, const v1::Bed& bed, const Args& a) {
  return bedLayOut(c, ctx, bed, a, true);
}

base::Status bedItemVerb(Client& c, const base::Context& ctx, const v1::Bed& bed, const Args& a) {
  if (a.words.size() < 3) return base::fail("say which part of the bed (its number, id or name)");
  // Words 0 and 1 are the bed and the verb, 2 is the part and 3, if given, what to do with it.
  // Without a fourth word the flags decide, and with no flag that changes anything the part is
  // shown.
  auto item = TARVO_TRY(bedItem(bed, a.words[2]));
  if (a.words.size() < 4) return changeItem(c, ctx, bed, item, a);
  for (const auto& v : kItemVerbs) {
    if (v.word == a.words[3]) return v.run(c, ctx, bed, item, a);
  }
  return base::fail("a part of a bed takes paint, faces, marks, engravings or support-faces, or flags that change it: tarvo help");
}

}  // namespace tarvo::cli
