/*
 * Checks, saves, versions and completes beds, and answers the calls a client makes about them. A
 * write goes to the store, a version of the set is recorded, the change is announced, and the bed
 * is read again and completed for the answer. Whole sets are saved through one path, shared by the
 * service call and by the library, which reaches it through a callback. Recording a version needs
 * the id of the bed's set, so a delete looks that up before the bed goes. What completion adds is
 * worked out afresh for an answer and is not written back here.
 */
#include "internal/server/beds/beds.h"
#include "internal/base/codes.h"
#include "internal/base/text.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <google/protobuf/util/message_differencer.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <set>

#include "internal/names/names.h"
#include "internal/wire/wire.h"
#include "internal/server/bedservice.h"
#include "internal/server/bedsettings/bedsettings.h"
#include "internal/server/library/library.h"
#include "internal/server/room/room.h"
#include "internal/server/slices/slices.h"
#include "internal/server/beds/versionwords.h"
#include "internal/store/beds.h"
#include "internal/store/errors.h"
#include "internal/store/store.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {
namespace {

// The limit is per bed, not per set or per request: 200 parts pass and 201 are refused.
constexpr int kMaxItems = 200;
// One bound serves x, y and yaw alike, in either direction.
constexpr double kMaxPlace = 100000;
constexpr int64_t kSlowList = 1000000000;  // ns

using base::invalid;

// The maker of a change: the caller's token name, or the server itself.
std::string who(const base::Context& ctx) {
  // A call without a token and a token without a name are both recorded as "tarvo".
  const store::Token* t = principal(ctx);
  return t && !t->Name.empty() ? t->Name : std::string("tarvo");
}

// The caller's words, or words made from the change itself.
store::VersionWords wordsOf(std::string_view words) {
  // With no words given, the store gets a function that can compare the states before and after.
  // Otherwise it gets one that ignores both and returns a copy of the words, as the view may be
  // gone when it is called.
  if (words.empty()) return changeWords;
  return [w = std::string(words)](const v1::BedGroupState*, const v1::BedGroupState&) { return w; };
}

// Negative values are allowed, so -100000 and 100000 both pass; NaN and the infinities do not.
bool placeOK(double v) { return std::isfinite(v) && std::fabs(v) <= kMaxPlace; }

// A key present with an empty value counts as not set, so a default may still replace it.
bool hasValue(const v1::SliceSettings& s, const std::string& key) {
  auto it = s.overrides().find(key);
  return it != s.overrides().end() && !it->second.empty();
}

}  // namespace

// An error that already has a code passes unchanged, so this can be applied to errors already
// mapped. A set changed meanwhile becomes Aborted, a printing bed a failed precondition and a bad
// tag an invalid argument; the rest goes to connectErr.
base::Error writeErr(base::Error err) {
  if (err.hasCode()) return err;
  if (base::is(err, store::ErrBedsChanged)) return base::Error(base::Code::Aborted, err.text());
  if (base::as<store::Printing>(err)) return base::precondition(err.text());
  if (base::as<store::BadTag>(err)) return invalid(err.text());
  return connectErr(std::move(err));
}

// Fills gaps only and changes the settings in place. For example, empty settings end with 2 walls,
// 15 percent infill and the grid pattern, while 100 percent infill stays and gets no pattern.
void newBedDefaults(v1::SliceSettings& s) {
  // A wall count given as an override leaves walls at 0, so the two do not compete.
  if (s.walls() == 0 && !hasValue(s, "wall_loops")) s.set_walls(2);
  if (s.infill_percent() == 0) s.set_infill_percent(15);
  // Tested after the percentage is filled in, so an infill of 0 has become 15 here and gets the
  // pattern too.
  if (s.infill_percent() < 100 && !hasValue(s, "sparse_infill_pattern")) {
    (*s.mutable_overrides())["sparse_infill_pattern"] = "grid";
  }
}

// Checks one part and also rewrites it: colour and custom uid are stored in their cleaned form.
// The stored part, null for a new one, lets the uid, volume and paint checks be skipped where
// nothing they depend on has changed. The first failure ends the check, with the item possibly
// half cleaned, so callers pass a copy they can drop.
base::Status Beds::checkItem(const base::Context& ctx, std::string_view bedID, std::string_view filament,
                       v1::BedItem& item, const v1::BedItem* stored) {
  using google::protobuf::util::MessageDifferencer;
  if (item.supports() < 0 || item.supports() > 3) {
    return base::fail(invalid("supports must take the bed's, be off, normal or tree"));
  }
  // A part without a placement is accepted as it is.
  if (item.has_placement()) {
    const auto& p = item.placement();
    if (!placeOK(p.x()) || !placeOK(p.y()) || !placeOK(p.yaw_degrees())) {
      return base::fail(invalid("a placement is a position in mm on the plate and a yaw in degrees"));
    }
  }
  for (const auto& [k, v] : item.overrides()) {
    if (k.empty()) return base::fail(invalid("a setting of its own is named by Bambu Studio's key"));
  }
  TARVO_TRY(checkSupportAngle(item.overrides()));
  // The filament is empty when the bed takes any filament. Both cleaned values replace what was
  // sent, so later steps and the store see the same colour.
  auto color = TARVO_TRY(u_.bedSettings.cleanColor(filament, item.color(), item.color_code()));
  item.set_color(color.first);
  item.set_color_code(color.second);
  TARVO_TRY(Library::checkMarks(item));
  // Blanks around the uid are cut and letters lowered before comparing, so " AB12 " becomes "ab12"
  // and equals a stored "ab12". A uid of blanks alone becomes empty. A uid that is not custom is
  // left untouched.
  if (item.uid_custom()) {
    std::string uid = item.uid();
    auto b = uid.find_first_not_of(" \t\r\n");
    auto e = uid.find_last_not_of(" \t\r\n");
    uid = b == std::string::npos ? std::string() : uid.substr(b, e - b + 1);
    uid = base::toLower(uid);
    item.set_uid(uid);
    // A custom uid the item already had was searched for when it was given.
    if (!stored || !stored->uid_custom() || stored->uid() != uid) {
      TARVO_TRY(u_.slices.checkUid(ctx, bedID, item.id(), uid));
    }
  }
  // Volumes are compared by position, so the same volumes in another order are checked again, as
  // are those of a new part.
  bool sameVolumes = stored && stored->volumes_size() == item.volumes_size();
  for (int i = 0; sameVolumes && i < item.volumes_size(); ++i) {
    sameVolumes = MessageDifferencer::Equals(stored->volumes(i), item.volumes(i));
  }
  if (!sameVolumes) TARVO_TRY(u_.library.checkVolumes(ctx, item.volumes()));
  // Paint is checked against the part as it lies, so turning a painted part checks it again.
  bool paintChanged = !stored || !MessageDifferencer::Equals(stored->support_paint(), item.support_paint()) ||
                      stored->has_support_paint() != item.has_support_paint();
  // Presence is compared separately because an unset message field reads as a default message:
  // without it, no rotation and an explicit default rotation would look equal.
  bool turned = !stored || !MessageDifferencer::Equals(stored->rotation(), item.rotation()) ||
                stored->has_rotation() != item.has_rotation();
  // Turning matters only to a part that has paint. Taking paint away counts as a change, and a new
  // part comes here even without paint.
  if (paintChanged || (turned && item.has_support_paint())) {
    // Null stands for absent, which keeps a missing rotation or paint distinct from a default one.
    auto st = u_.library.checkSupportPaint(ctx, item.revision_id(), item.entry_id(),
                                            item.has_rotation() ? &item.rotation() : nullptr,
                                            item.has_support_paint() ? &item.support_paint() : nullptr);
    // The part's short name goes in front, as a save can hold many parts and the bare message
    // would not say which one failed.
    if (!st) return base::fail(invalid(names::Short(item.name()) + ": " + message(st.error())));
  }
  return base::ok();
}

// With no stored part to compare against, none of the checks is skipped as unchanged. The bed id
// is empty, as no bed is known here.
base::Status Beds::checkItem(std::string_view filament, v1::BedItem& item) {
  return checkItem(base::Context::background(), {}, filament, item, nullptr);
}

// Builds the bed to store from the one sent and the one stored under the same id, looked for first
// in the set being saved and then anywhere. Fields not replaced below are kept as sent. Nothing is
// written here.
base::Result<v1::Bed> Beds::keptBed(const base::Context& ctx, const v1::Bed& sent,
                              const std::vector<v1::Bed>& stored) {
  v1::Bed kept = sent;
  std::optional<v1::Bed> old;
  for (const auto& b : stored) {
    if (b.id() == sent.id()) old = b;
  }
  // If this finds no bed either, old stays empty and the bed is treated as new below.
  if (!old) {
    // A bed coming from another set.
    if (auto other = u_.bedRows.Bed(ctx, sent.id())) old = std::move(*other);
  }
  // A target that was sent wins; one left out means the stored bed's target, not a cleared one.
  v1::Target target = sent.has_target() || !old ? sent.target() : old->target();
  const v1::Target cleaned = cleanTarget(&target);
  std::optional<v1::SliceSettings> settings;
  if (sent.has_settings()) settings = sent.settings();
  if (old) {
    // Both targets are cleaned before comparing, so a difference that cleaning removes does not
    // count as a move.
    const v1::Target was = cleanTarget(&old->target());
    bool moved = !google::protobuf::util::MessageDifferencer::Equals(was, cleaned);
    // Settings are carried over to the new target only when they came back unchanged. If the
    // sender changed target and settings together, the settings sent are taken as meant for the
    // new target.
    if (moved && google::protobuf::util::MessageDifferencer::Equals(sent.settings(), old->settings())) {
      settings = u_.bedSettings.movedSettings(old->settings(), cleaned);
    }
  }
  auto resolved = TARVO_TRY(u_.bedSettings.settingsFor(&target, settings ? &*settings : nullptr));
  // Defaults are only for a new bed sent without settings. An existing bed, or one with settings
  // of its own, keeps its zeros as settingsFor returned them.
  if (!old && !sent.has_settings()) newBedDefaults(resolved.settings);
  *kept.mutable_target() = std::move(resolved.target);
  *kept.mutable_settings() = std::move(resolved.settings);
  const std::string filament = kept.settings().any_filament() ? std::string() : kept.settings().filament();
  for (auto& it : *kept.mutable_items()) {
    // Parts are matched within the same bed only, so a part moved here from another bed has no
    // stored match and gets the full check.
    const v1::BedItem* was = nullptr;
    if (old) {
      for (const auto& o : old->items()) {
        if (o.id() == it.id()) was = &o;
      }
    }
    TARVO_TRY(checkItem(ctx, kept.id(), filament, it, was));
  }
  return kept;
}

// Records the set as it now stands, so it must come after the write. A failure is logged and
// returned as none rather than as an error: the write is already done and callers still answer
// with it. The restored number is 0 unless the set went back to an earlier version.
std::optional<v1::BedVersion> Beds::record(const base::Context& ctx, std::string_view group, int32_t restored,
                                     std::string_view words) {
  auto v = u_.bedRows.RecordVersion(ctx, group, who(ctx), restored, wordsOf(words));
  if (!v) {
    u_.log.error("beds: keep a version", "group", group, "error", v.error().text());
    return std::nullopt;
  }
  return *v;
}

// Gives sets without a version their first one. Only failing to list them is an error; one set
// that fails does not stop the rest.
base::Status Beds::versionOldSets(const base::Context& ctx) {
  auto groups = TARVO_TRY(u_.bedRows.UnversionedGroups(ctx));
  // Logs its own failure.
  for (const auto& g : groups) (void)record(ctx, g, 0, "the bed as it was before versions were kept");
  return base::ok();
}

// The callback holds this object's address, so the object must stay in place and outlive the
// library's use of it.
Beds::Beds(Uses uses) : u_(uses) {
  // Moving beds onto a part's new revision saves their sets as a person would.
  u_.library.saveSets = [this](const base::Context& ctx, const v1::SaveSetsRequest& req) {
    return saveSets(ctx, req);
  };
}

// Brings back the slicer's presets from the stored values. With none stored, or none readable, it
// returns before changing anything.
void Beds::restoreSlicerState(const base::Context& ctx) {
  auto bytes = u_.values.GetValue(ctx, "presets");
  if (!bytes || bytes->empty()) return;
  v1::PresetCatalog cat;
  if (!wire::decode(*bytes, cat)) return;  // an unreadable catalogue is skipped without a word
  auto version = u_.values.GetValue(ctx, "slicer");
  // The catalogue is handed over first, so the colours and defaults below are brought up to date
  // with it in place. A missing slicer version is passed as an empty string.
  u_.bedSettings.takeSlicer(std::move(cat), version ? *version : std::string());
  mendColors(ctx);
  u_.room.followDefaults(ctx);
}

// Fills in the parts of an answer that are derived from the bed, its settings and the state of the
// room. It changes the message it is given, so callers run it on a bed just read and before moving
// it into the response.
void Beds::completeBed(const base::Context& ctx, v1::Bed& bed) {
  const v1::SliceSettings* st = bed.has_settings() ? &bed.settings() : nullptr;
  *bed.mutable_defaults() = u_.room.bedDefaults(st);
  *bed.mutable_prints_with() = u_.room.printsWith(st);
  *bed.mutable_plate() = u_.room.bedPlate(bed);
  // Without a layout engine the bed goes out with no prime tower and unmeasured. The plate must be
  // set before this, since assigning it afterwards would wipe the tower.
  if (auto e = u_.room.layoutEngine()) {
    if (auto tower = u_.room.towerOf(*e, bed)) *bed.mutable_plate()->mutable_prime_tower() = std::move(*tower);
    u_.room.measure(*e, bed);
  }
  u_.slices.present(ctx, bed);
}

void Beds::completeBed(v1::Bed& bed) { completeBed(base::Context::background(), bed); }

// To be called after a bed has been written and while it still exists, as the set is found through
// the bed. The change is announced even if the set is not found or no version could be kept.
void bedService::edited(const base::Context& ctx, std::string_view bedID) {
  auto g = s->st().GroupOf(ctx, bedID);
  if (g) {
    (void)s->beds().record(ctx, *g, 0, {});  // logs its own failure
  } else {
    s->log().error("beds: find the set of a bed changed", "bed", bedID, "error", g.error().text());
  }
  s->bedsChanged(bedID);
}

base::Result<connect::Response<v1::ListBedsResponse>> bedService::ListBeds(
    const base::Context& ctx, const connect::Request<v1::ListBedsRequest>& req) {
  const auto start = std::chrono::steady_clock::now();
  const auto& m = req.msg;
  store::BedFilter f;
  f.EntryID = m.entry_id();
  f.GroupID = m.group_id();
  f.GroupIDs.assign(m.group_ids().begin(), m.group_ids().end());
  f.IDs.assign(m.ids().begin(), m.ids().end());
  for (int st : m.states()) f.States.push_back(static_cast<v1::BedState>(st));
  // A negative limit is treated as 0.
  f.Limit = std::max(0, m.limit());
  f.Tags.assign(m.tags().begin(), m.tags().end());
  f.AddedBy = m.added_by();
  auto beds = s->st().Beds(ctx, f);
  if (!beds) return base::fail(connectErr(beds.error()));
  // Taken before completion, so the log line can tell a slow store from slow completing: the
  // second figure includes the first.
  const auto read = std::chrono::steady_clock::now() - start;
  connect::Response<v1::ListBedsResponse> res;
  for (auto& b : *beds) {
    s->beds().completeBed(ctx, b);
    *res.msg.add_beds() = std::move(b);
  }
  const auto took = std::chrono::steady_clock::now() - start;
  // The limit is one second in nanoseconds, while the log gives milliseconds: a list that took 1.5
  // s logs 1500.
  if (std::chrono::duration_cast<std::chrono::nanoseconds>(took).count() > kSlowList) {
    using std::chrono::milliseconds;
    s->log().info("beds: a slow list", "beds", res.msg.beds_size(), "read",
                  std::chrono::duration_cast<milliseconds>(read).count(), "took",
                  std::chrono::duration_cast<milliseconds>(took).count());
  }
  return res;
}

base::Result<connect::Response<v1::GetBedResponse>> bedService::GetBed(
    const base::Context& ctx, const connect::Request<v1::GetBedRequest>& req) {
  auto bed = s->st().Bed(ctx, req.msg.id());
  // An id not found may be the start of one: a person types a few characters.
  if (!bed && base::is(bed.error(), store::ErrNotFound) && !req.msg.id().empty()) {
    // Tried only after the exact id was not found, so a full id never competes with longer ones
    // that start with it. onlyStarting turns the matches into one id or an error that ends the
    // call.
    auto ids = s->st().BedIDsStarting(ctx, req.msg.id());
    if (!ids) return base::fail(connectErr(ids.error()));
    bed = s->st().Bed(ctx, TARVO_TRY(onlyStarting("bed", req.msg.id(), *ids)));
  }
  if (!bed) return base::fail(connectErr(bed.error()));
  connect::Response<v1::GetBedResponse> res;
  // A spread bed's slice is its first ready variant's, which the completion finds.
  s->beds().completeBed(ctx, *bed);
  // A slice that no longer exists just leaves the field out; any other store error fails the call.
  if (!bed->slice_id().empty()) {
    auto sl = s->st().Slice(ctx, bed->slice_id());
    if (sl) *res.msg.mutable_slice() = std::move(*sl);
    else if (!base::is(sl.error(), store::ErrNotFound)) return base::fail(connectErr(sl.error()));
  }
  auto jobs = s->st().JobsForBed(ctx, bed->id());
  if (!jobs) return base::fail(connectErr(jobs.error()));
  for (auto& j : *jobs) *res.msg.add_jobs() = std::move(j);
  // The hook may be unset, and then no feeds are given. It reads the bed, so it runs before the
  // bed is moved into the response.
  if (s->beds().feedPlans) {
    for (auto& plan : s->beds().feedPlans(ctx, *bed)) *res.msg.add_feeds() = std::move(plan);
  }
  *res.msg.mutable_bed() = std::move(*bed);
  return res;
}

// Makes a bed alone or in an existing set. Tags, folder and settings are all checked before the
// store is written, so a refused request leaves no bed behind.
base::Result<connect::Response<v1::CreateBedResponse>> bedService::CreateBed(
    const base::Context& ctx, const connect::Request<v1::CreateBedRequest>& req) {
  const auto& m = req.msg;
  std::vector<std::string> tags;
  if (m.tags_size() > 0) {
    auto t = store::CleanTags({m.tags().begin(), m.tags().end()});
    if (!t) return base::fail(invalid(t.error().text()));
    tags = std::move(*t);
  }
  store::NewBed nb;
  nb.Name = m.name();
  nb.FolderID = m.folder_id();
  if (m.has_settings()) nb.Settings = m.settings();
  if (m.has_target()) nb.Target = m.target();
  if (!m.group_id().empty()) {
    store::BedFilter f;
    f.GroupID = m.group_id();
    auto set = s->st().Beds(ctx, f);
    if (!set) return base::fail(connectErr(set.error()));
    // Listing by an unknown group gives an empty list rather than an error, so it is turned into
    // not found here.
    if (set->empty()) return base::fail(base::notFound("no such set of beds"));
    // The last bed listed is the model for the new one. It supplies tags, target and settings only
    // where the request has none.
    const v1::Bed& newest = set->back();
    if (tags.empty()) tags.assign(newest.tags().begin(), newest.tags().end());
    if (!nb.Target && newest.has_target()) nb.Target = newest.target();
    if (!nb.Settings && newest.has_settings()) nb.Settings = newest.settings();
    // The folder is the exception: the set's folder replaces even one that was sent, so the set
    // stays in one folder.
    nb.FolderID = newest.folder_id();
  }
  auto resolved = TARVO_TRY(s->bedSettings().settingsFor(nb.Target ? &*nb.Target : nullptr, nb.Settings ? &*nb.Settings : nullptr));
  // A bed joining a set follows the set's settings as they are, so the defaults are added only for
  // a bed that starts a set.
  if (m.group_id().empty()) newBedDefaults(resolved.settings);
  nb.Target = std::move(resolved.target);
  nb.Settings = std::move(resolved.settings);
  if (!nb.FolderID.empty()) {
    if (auto f = s->st().Folder(ctx, nb.FolderID); !f) return base::fail(connectErr(f.error()));
  }
  nb.Tags = std::move(tags);
  auto id = s->st().CreateBed(ctx, nb);
  if (!id) return base::fail(writeErr(id.error()));
  edited(ctx, *id);
  auto bed = s->st().Bed(ctx, *id);
  if (!bed) return base::fail(connectErr(bed.error()));
  connect::Response<v1::CreateBedResponse> res;
  s->beds().completeBed(ctx, *bed);
  *res.msg.mutable_bed() = std::move(*bed);
  return res;
}

base::Result<connect::Response<v1::DeleteBedResponse>> bedService::DeleteBed(
    const base::Context& ctx, const connect::Request<v1::DeleteBedRequest>& req) {
  auto bed = s->st().Bed(ctx, req.msg.id());
  if (!bed) return base::fail(connectErr(bed.error()));
  // Checked first for a plain answer to the person; a Printing error from the store itself would
  // also come out as a precondition, through writeErr.
  if (bed->state() == v1::BED_STATE_PRINTING) {
    return base::fail(base::precondition("it is printing; stop the print first"));
  }
  // The set is read before the bed goes: a version of the set it leaves.
  auto g = s->st().GroupOf(ctx, req.msg.id());
  if (auto st = s->st().DeleteBed(ctx, req.msg.id()); !st) return base::fail(writeErr(st.error()));
  if (g) (void)s->beds().record(ctx, *g, 0, {});  // logs its own failure
  s->bedsChanged(req.msg.id());
  return connect::Response<v1::DeleteBedResponse>();
}

// Retires the current slice, if the bed has one, and marks the bed stale. No version is recorded,
// as the bed's parts and settings are not edited.
base::Result<connect::Response<v1::ResliceBedResponse>> bedService::ResliceBed(
    const base::Context& ctx, const connect::Request<v1::ResliceBedRequest>& req) {
  auto bed = s->st().Bed(ctx, req.msg.id());
  if (!bed) return base::fail(connectErr(bed.error()));
  if (!bed->slice_id().empty()) {
    if (auto st = s->st().RetireSlice(ctx, bed->slice_id()); !st) return base::fail(connectErr(st.error()));
  }
  if (auto st = s->st().MarkBedStale(ctx, req.msg.id()); !st) return base::fail(connectErr(st.error()));
  s->bedsChanged(req.msg.id());
  auto now = s->st().Bed(ctx, req.msg.id());
  if (!now) return base::fail(connectErr(now.error()));
  connect::Response<v1::ResliceBedResponse> res;
  s->beds().completeBed(ctx, *now);
  *res.msg.mutable_bed() = std::move(*now);
  return res;
}

base::Result<connect::Response<v1::CopyBedResponse>> bedService::CopyBed(
    const base::Context& ctx, const connect::Request<v1::CopyBedRequest>& req) {
  auto id = s->st().CopyBed(ctx, req.msg.bed_id());
  if (!id) return base::fail(connectErr(id.error()));
  edited(ctx, *id);
  auto bed = s->st().Bed(ctx, *id);
  if (!bed) return base::fail(connectErr(bed.error()));
  connect::Response<v1::CopyBedResponse> res;
  s->beds().completeBed(ctx, *bed);
  *res.msg.mutable_bed() = std::move(*bed);
  return res;
}

// Saves one or more whole sets at once. Every set and bed is checked before the single call that
// writes, so one bad part refuses the entire request. Completed beds are returned set by set, in
// the order the store reports the saved sets.
base::Result<v1::SaveSetsResponse> Beds::saveSets(const base::Context& ctx, const v1::SaveSetsRequest& m) {
  if (m.sets_size() == 0) return base::fail(invalid("say which sets of beds to save"));
  // These span the whole request, not one set, so a bed or part listed in two sets is refused as a
  // duplicate.
  std::set<std::string> groups, bedIDs, itemIDs;
  std::vector<std::string> announce;
  std::vector<store::GroupSave> saves;
  for (const auto& state : m.sets()) {
    if (state.group_id().empty()) return base::fail(invalid("say which set each state is of"));
    if (!groups.insert(state.group_id()).second) return base::fail(invalid("a set is given twice"));
    store::BedFilter f;
    f.GroupID = state.group_id();
    auto stored = u_.bedRows.Beds(ctx, f);
    if (!stored) return base::fail(connectErr(stored.error()));
    // The beds stored before the save are announced as well as those sent, so that one dropped
    // from the set is announced too. A bed in both lists is announced twice.
    for (const auto& b : *stored) announce.push_back(b.id());
    store::GroupSave gs;
    gs.GroupID = state.group_id();
    // The version the sender last read, which the store compares with the current one.
    gs.Version = state.version();
    for (const auto& sent : state.beds()) {
      if (sent.id().empty() || !bedIDs.insert(sent.id()).second) {
        return base::fail(invalid("each bed has an id of its own"));
      }
      if (sent.items_size() > kMaxItems) return base::fail(invalid(fmt::format("a bed holds at most {} parts", kMaxItems)));
      for (const auto& it : sent.items()) {
        if (it.id().empty() || !itemIDs.insert(it.id()).second) {
          return base::fail(invalid("each part on a bed has an id of its own"));
        }
      }
      auto kept = TARVO_TRY(keptBed(ctx, sent, *stored));
      announce.push_back(sent.id());
      gs.Beds.push_back(std::move(kept));
    }
    saves.push_back(std::move(gs));
  }
  store::SaveVersions versions{who(ctx), wordsOf(m.what())};
  // The versions are recorded inside the save's transaction: a second writer at
  // the version this one read finds a newer one and is refused whole.
  auto saved = u_.bedRows.SaveGroups(ctx, saves, &versions);
  if (!saved) return base::fail(writeErr(saved.error()));
  // Saved runs parallel to the saves. Where the id at a position differs from the one asked for,
  // the set was stored under another id, and that one is announced.
  for (size_t i = 0; i < saved->Saved.size() && i < saves.size(); ++i) {
    if (saved->Saved[i] != saves[i].GroupID) u_.events.publishChange(v1::TOPIC_BEDS, saved->Saved[i]);
  }
  // Other sets touched by the save, each given a version with words made from its own change
  // rather than the sender's.
  for (const auto& g : saved->Others) (void)record(ctx, g, 0, {});  // logs its own failure
  for (const auto& id : announce) u_.events.bedsChanged(id);

  store::BedFilter f;
  f.GroupIDs = saved->Saved;
  auto beds = u_.bedRows.Beds(ctx, f);
  if (!beds) return base::fail(connectErr(beds.error()));
  std::map<std::string, size_t> pos;
  // Remembers each set's place for the sort below; if an id occurs twice, emplace keeps the first
  // place.
  for (size_t i = 0; i < saved->Saved.size(); ++i) pos.emplace(saved->Saved[i], i);
  // With sets saved as B then A, all of B's beds come first, oldest to newest, then A's. Beds made
  // at the same time keep the order the store listed them in.
  std::stable_sort(beds->begin(), beds->end(), [&](const v1::Bed& a, const v1::Bed& b) {
    auto pa = pos[a.group_id()], pb = pos[b.group_id()];
    if (pa != pb) return pa < pb;
    return a.created_at() < b.created_at();
  });
  v1::SaveSetsResponse res;
  for (auto& b : *beds) {
    completeBed(ctx, b);
    *res.add_beds() = std::move(b);
  }
  return res;
}

base::Result<connect::Response<v1::SaveSetsResponse>> bedService::SaveSets(
    const base::Context& ctx, const connect::Request<v1::SaveSetsRequest>& req) {
  return connect::Response<v1::SaveSetsResponse>(TARVO_TRY(s->beds().saveSets(ctx, req.msg)));
}

base::Result<connect::Response<v1::ListBedVersionsResponse>> bedService::ListBedVersions(
    const base::Context& ctx, const connect::Request<v1::ListBedVersionsRequest>& req) {
  if (req.msg.group_id().empty()) return base::fail(invalid("say which set of beds"));
  auto list = s->st().BedVersions(ctx, req.msg.group_id());
  if (!list) return base::fail(connectErr(list.error()));
  connect::Response<v1::ListBedVersionsResponse> res;
  for (auto& v : list->first) *res.msg.add_versions() = std::move(v);
  // The list comes paired with the number of the set's current version.
  res.msg.set_current(list->second);
  return res;
}

namespace {

// The beds a going back leaves in the set though the version does not hold them, as
// they print, said for a person; empty when there are none.
std::string staying(const std::vector<v1::Bed>& live, const std::set<std::string>& keep,
                    const v1::BedGroupState& version, int32_t number) {
  std::vector<std::string> named;
  for (const auto& b : live) {
    // Beds not kept are passed over, and so are kept beds the version holds, as neither needs
    // explaining to the person.
    if (!keep.contains(b.id())) continue;
    const bool held = std::any_of(version.beds().begin(), version.beds().end(),
                                  [&](const v1::Bed& was) { return was.id() == b.id(); });
    if (!held) named.push_back(fmt::format("{} ({})", b.id().substr(0, 8), b.title()));
  }
  if (named.empty()) return {};
  if (named.size() == 1) {
    return fmt::format("Bed {} stays, as it is printing: version {} does not hold it.", named[0], number);
  }
  // At least two names are left here, so the part before the last is never empty: three give "a, b
  // and c" and two give "a and b".
  const std::string all = fmt::format("{} and {}", fmt::join(named.begin(), named.end() - 1, ", "), named.back());
  return fmt::format("Beds {} stay, as they are printing: version {} does not hold them.", all, number);
}

}  // namespace

// Takes a set back to an earlier version, except for beds in the middle of a print. It adds a new
// version that names the old number rather than cutting the history, so the beds as they were
// before can still be gone back to.
base::Result<connect::Response<v1::RestoreBedVersionResponse>> bedService::RestoreBedVersion(
    const base::Context& ctx, const connect::Request<v1::RestoreBedVersionRequest>& req) {
  const auto& m = req.msg;
  if (m.group_id().empty() || m.number() <= 0) {
    return base::fail(invalid("say which set of beds, and which version of it"));
  }
  store::BedFilter f;
  f.GroupID = m.group_id();
  // Read before the restore because it is needed after it: for the note on beds that stay and to
  // announce beds the restore takes away.
  auto live = s->st().Beds(ctx, f);
  if (!live) return base::fail(connectErr(live.error()));
  // A bed whose print is starting, printing or paused stays whatever the version
  // holds: its state alone lags behind a start on its way and a paused print.
  std::set<std::string> keep;
  for (const auto& b : *live) {
    if (b.state() == v1::BED_STATE_PRINTING) {
      keep.insert(b.id());
      continue;
    }
    auto jobs = s->st().JobsForBed(ctx, b.id());
    if (!jobs) return base::fail(connectErr(jobs.error()));
    for (const auto& j : *jobs) {
      if (j.state() == v1::JOB_STATE_STARTING || j.state() == v1::JOB_STATE_PRINTING ||
          j.state() == v1::JOB_STATE_PAUSED) {
        keep.insert(b.id());
      }
    }
  }
  auto state = s->st().VersionState(ctx, m.group_id(), m.number());
  if (!state) return base::fail(connectErr(state.error()));
  // The colour table may have changed since the version was made.
  filament::Table table;
  {
    // The table is copied under the lock and the lock released at once, so mending and the store
    // calls do not hold it.
    base::MutexLock lock(s->mu());
    table = s->bedSettings().colorsLocked();
  }
  (void)mendSet(table, *state);  // a set it cannot mend is restored as it was
  auto others = s->st().RestoreGroup(ctx, m.group_id(), *state, keep);
  if (!others) return base::fail(connectErr(others.error()));
  connect::Response<v1::RestoreBedVersionResponse> res;
  auto v = s->beds().record(ctx, m.group_id(), m.number(), fmt::format("went back to version {}", m.number()));
  const std::string stays = staying(*live, keep, *state, m.number());
  // Only a recorded version sets a number in the answer. Without one, the note alone tells the
  // person how the beds stand.
  if (v) {
    res.msg.set_version(v->number());
    res.msg.set_note(stays);
  } else if (!stays.empty()) {
    res.msg.set_note(stays + " Nothing else changed.");
  } else {
    res.msg.set_note(fmt::format("The beds are as version {} has them already.", m.number()));
  }
  for (const auto& g : *others) (void)s->beds().record(ctx, g, 0, {});  // logs its own failure
  // Both lists are needed: the first covers beds the version does not hold, the second those it
  // brings back. A bed in both is announced twice.
  for (const auto& b : *live) s->bedsChanged(b.id());
  for (const auto& b : state->beds()) s->bedsChanged(b.id());
  auto now = s->st().Beds(ctx, f);
  if (!now) return base::fail(connectErr(now.error()));
  for (auto& b : *now) {
    s->beds().completeBed(ctx, b);
    *res.msg.add_beds() = std::move(b);
  }
  return res;
}

}  // namespace tarvo::server
