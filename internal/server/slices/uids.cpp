// Copy uids: a uid names one printed copy, so an item gets a new one once a print
// of it starts, and its old one back when that print is retried.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "internal/base/codes.h"
#include "internal/base/text.h"
#include "internal/names/names.h"
#include "internal/server/server.h"
#include "internal/server/slices/slices.h"
#include "internal/slicer/marks.h"
#include "internal/store/beds.h"
#include "internal/store/store.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {
namespace {

// Moves copy uids between a bed's items and the slice that engraves them, and checks that the two
// agree. After a print starts, the uids the slice engraved are handed to the bed store for
// renewal; for a retry, the slice's uids are written back to the items. Both steps log a store
// error instead of returning it, and announce the bed only when something changed. A uid proposed
// for an item is judged by its form first and by its holders second. A bed whose marks differ from
// those in its slice is marked stale.
constexpr size_t kUidMax = 64;

// A missing line and a line with empty text both give an empty string, so cutsItsMarks treats them
// as equal.
std::string text(const v1::SliceObject& o, bool version) {
  if (version) return o.has_version_line() ? o.version_line().text() : std::string();
  return o.has_code_line() ? o.code_line().text() : std::string();
}

}  // namespace

void Slices::renewUids(const base::Context& ctx, std::string_view bedID, const v1::Slice& sl) {
  std::vector<std::string> used;
  // The uids come from the slice's objects, not from the bed's items, so what counts as used is
  // what was really engraved even if the bed was edited since.
  for (const auto& o : sl.objects()) {
    if (o.engrave() && !o.uid().empty()) used.push_back(o.uid());
  }
  if (used.empty()) return;
  auto changed = u_.beds.RenewUids(ctx, bedID, used);
  if (!changed) {
    u_.log.error("uids: renew after a print started", "bed", bedID, "error", changed.error());
    return;
  }
  if (!*changed) return;
  u_.log.info("uids: a print started, so its copies' uids are used and the bed has new ones", "bed", bedID, "slice",
               sl.id());
  u_.events.bedsChanged(bedID);
}

// Matches slice objects to bed items by item id first, then by position.
void Slices::restoreUids(const base::Context& ctx, const v1::Bed& bed, const v1::Slice& sl) {
  std::set<std::string, std::less<>> items;
  for (const auto& it : bed.items()) items.insert(it.id());
  // Guards the positional match below: with equal counts, index i is valid in both lists.
  bool sameCount = sl.objects_size() == bed.items_size();
  std::map<std::string, std::string> pairs;
  for (int i = 0; i < sl.objects_size(); i++) {
    const auto& o = sl.objects(i);
    if (!o.engrave() || o.uid().empty()) continue;
    // For items a, b and objects x, b, the second object matches by id. Object x is unknown, but
    // as the first of two it gives its uid to a, provided both have the same revision.
    if (items.contains(o.item_id())) {
      pairs[o.item_id()] = o.uid();
    } else if (sameCount && bed.items(i).revision_id() == o.revision_id()) {
      pairs[bed.items(i).id()] = o.uid();
    }
  }
  if (pairs.empty()) return;
  auto changed = u_.beds.SetUids(ctx, bed.id(), pairs);
  if (!changed) {
    u_.log.error("uids: put back for a retry", "bed", bed.id(), "error", changed.error());
    return;
  }
  if (*changed) u_.events.bedsChanged(bed.id());
}

base::Status Slices::checkUid(const base::Context& ctx, std::string_view bedID, std::string_view itemID,
                              std::string_view uid) {
  // The length is counted in bytes: 64 pass, 65 do not. Only lower case letters are accepted, so
  // "ab-1" goes on to the holder check and "AB-1" is refused here.
  bool form = !uid.empty() && uid.size() <= kUidMax && std::all_of(uid.begin(), uid.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
  if (!form) {
    // %q: the text in double quotes with its special characters escaped.
    std::string quoted = "\"";
    // Unsigned, because a signed char of 0x80 or more would be negative and fall into the control
    // character branch. A tab becomes \x09, while UTF-8 bytes pass unchanged.
    for (unsigned char c : uid) {
      if (c == '"' || c == '\\') quoted += '\\', quoted += static_cast<char>(c);
      else if (c < 0x20 || c == 0x7f) quoted += fmt::format("\\x{:02x}", c);
      else quoted += static_cast<char>(c);
    }
    quoted += '"';
    return base::fail(base::invalid(
        fmt::format("a uid is letters, digits and hyphens, at most {} long: {} is not one", kUidMax, quoted)));
  }
  auto holders = u_.beds.UidHolders(ctx, uid, itemID);
  if (!holders) return base::fail(connectErr(holders.error()));
  for (const auto& h : *holders) {
    // An unprinted slice of this same bed may carry the uid. Once that slice has printed, the uid
    // is taken even for its own bed.
    if (!h.SliceID.empty() && h.BedID == bedID && !h.Printed) continue;
    return base::fail(base::invalid(fmt::format("the uid {} is {}", base::toUpper(uid),
                                                holderWords(ctx, h.Part, h.BedID, !h.SliceID.empty(), h.Printed))));
  }
  return {};
}

std::string Slices::holderWords(const base::Context& ctx, std::string_view part, std::string_view bedID, bool sliced,
                                bool printed) {
  std::string bed = "a bed that is gone";
  if (auto b = u_.beds.Bed(ctx, bedID)) bed = b->title();
  std::string p = names::Short(part);
  // Printed is tested before sliced, since a holder can be both and the print is what matters more
  // to the reader.
  if (printed) return fmt::format("already on a copy of {} that was printed from {}", p, bed);
  if (sliced) return fmt::format("already the uid of a copy of {} sliced for {}", p, bed);
  return fmt::format("already the uid of {} on {}", p, bed);
}

bool Slices::cutsItsMarks(const v1::Bed& bed, const v1::Slice& sl) {
  for (int i = 0; i < bed.items_size(); i++) {
    const auto& it = bed.items(i);
    auto lines = slicer::LinesOf(&it);
    // Items with nothing to engrave are not compared, so a bed without marks agrees with its
    // slice.
    if (!it.engrave() && !lines.Version && !lines.Code) continue;
    const v1::SliceObject* o = nullptr;
    for (const auto& so : sl.objects()) {
      if (so.item_id() == it.id()) {
        o = &so;
        break;
      }
    }
    // The same fallback by position as in restoreUids, but without comparing revisions.
    if (!o && sl.objects_size() == bed.items_size()) o = &sl.objects(i);
    if (!o) return false;
    if (it.engrave() && o->uid() != it.uid()) return false;
    if (text(*o, true) != (lines.Version ? lines.Version->text() : std::string())) return false;
    if (text(*o, false) != (lines.Code ? lines.Code->text() : std::string())) return false;
  }
  return true;
}

base::Status Slices::sliceBeforeUids(const base::Context& ctx, v1::Bed& bed) {
  // Without a current slice there is nothing to compare, and a stale bed needs no second mark.
  if (bed.slice_id().empty() || bed.stale()) return {};
  auto sl = u_.slices.Slice(ctx, bed.slice_id());
  if (!sl) return base::fail(connectErr(sl.error()));
  if (cutsItsMarks(bed, *sl)) return {};
  if (auto st = u_.beds.MarkBedStale(ctx, bed.id()); !st) return base::fail(connectErr(st.error()));
  // The caller's copy follows the store only after the write succeeded, so the two do not drift
  // apart on an error.
  bed.set_stale(true);
  return {};
}

}  // namespace tarvo::server
