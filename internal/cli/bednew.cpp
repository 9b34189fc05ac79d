// Putting parts on beds from the shell: bed new [PART...] and bed BED add PART.... Every
// named part is resolved before any file is sent; the layout client then makes or
// reads the set, brings the parts in and lays them out here.
#include <re2/re2.h>

#include "internal/base/text.h"
#include "internal/cli/onshapedocs.h"
#include "internal/cli/shell.h"
#include "internal/layout/layout.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::cli {

namespace {

// Returns a failure on every path, which newParts relies on when it reads error() without a check.
// A failure from notRegular wins; after that partFile(name) picks between the two wordings.
base::Status notAPart(std::string_view name) {
  TARVO_TRY(notRegular(std::string(name)));
  if (partFile(name)) return base::failf("no file {} on this computer, and no part tarvo has is named so", name);
  return base::failf("{} is not a file on this computer, an Onshape address or a part tarvo has (tarvo parts lists them)",
                     base::quote(name));
}

// The template every named part is copied from.
base::Result<v1::NewPart> partFlags(Client& c, const base::Context& ctx, const Args& a, const v1::Bed* bed) {
  // Unset flags leave their fields untouched, so without --copies the field reads 0 and passes the
  // test against --at further down.
  v1::NewPart t;
  t.set_orient(a.flag("orient"));
  if (a.has("copies")) {
    constexpr int64_t most = engine::Engine::maxItems;
    // The count is held to 1..most here, before it is narrowed to 32 bits.
    const int64_t n = TARVO_TRY(a.count("copies", 1, most, fmt::format("a bed holds at most {} parts", most)));
    t.set_copies(static_cast<int32_t>(n));
  }
  auto uid = TARVO_TRY(a.onOff("uid"));
  if (uid.given) t.set_engrave(uid.on);
  // bedNew passes no bed, so its template ends here: --at, --yaw, --supports and --color are read
  // only when adding to an existing bed.
  if (!bed) return t;
  // A part not on the bed yet takes the readers of an item's flags.
  if (a.has("at")) {
    // --copies 1 may go with --at, --copies 2 may not. This sees only the copies of one part;
    // bedAdd checks separately that the names gave a single part.
    if (t.copies() > 1) return base::fail("--at puts one part at a place: leave out --copies");
    if (auto at = TARVO_TRY(placementFlags(a, v1::BedItem::default_instance()))) *t.mutable_placement() = *at;
  } else if (a.has("yaw")) {
    return base::fail("--yaw turns a part put at a place: say where with --at X,Y");
  }
  if (a.has("supports")) t.set_supports(static_cast<v1::Supports>(TARVO_TRY(itemSupports(a.last("supports")))));
  if (a.has("color")) {
    auto col = TARVO_TRY(itemColor(c, ctx, a.last("color"), *bed));
    t.set_color(col.hex);
    t.set_color_code(col.code);
  }
  return t;
}

// One NewPart per part the names give, in their order; files are sent only once every
// name has resolved.
base::Result<std::vector<v1::NewPart>> newParts(Client& c, const base::Context& ctx, const Args& a,
                                                const std::vector<std::string>& names, const v1::Bed* bed) {
  // Built before any name is looked up, so a bad flag fails first.
  const v1::NewPart tmpl = TARVO_TRY(partFlags(c, ctx, a, bed));
  size_t addresses = 0;
  // A name that is a file counts as a file even if it also reads as an address. The loop below
  // tests in the same order, and the two must agree.
  for (const auto& n : names) addresses += !isFile(n) && isOnshapeAddress(n);
  if (addresses > 1) {
    return base::fail(
        "--part names parts of one Onshape address: put the parts of another on the bed with tarvo bed BED add");
  }
  if (addresses == 0 && a.has("part")) return base::fail("--part names parts of an Onshape address: give the address");

  // What one name resolved to. A local file keeps its path and has no parts until the sending
  // pass; the other kinds fill parts at once and leave file empty.
  struct Source {
    std::string file;
    std::vector<v1::NewPart> parts;
  };
  std::vector<Source> sources;
  for (const auto& n : names) {
    Source s;
    if (isFile(n)) {
      // Only the last path component is checked: for out/lid.stl that is lid.stl.
      TARVO_TRY(partFile(std::filesystem::path(n).filename().string()));
      s.file = n;
    } else if (isOnshapeAddress(n)) {
      // One address can give several parts, each with its own copy of the template: two refs with
      // --copies 3 make two entries of 3 copies each.
      for (auto& ref : TARVO_TRY(onshapeRefs(c, ctx, n, a))) {
        v1::NewPart p = tmpl;
        *p.mutable_onshape() = std::move(ref);
        s.parts.push_back(std::move(p));
      }
    } else {
      auto e = findPart(c, ctx, n);
      if (!e) {
        // Only a NoPart error is reworded; any other failure of the lookup is passed on as it
        // came.
        if (base::as<NoPart>(e.error())) return base::fail(notAPart(n).error());
        return base::fail(std::move(e.error()));
      }
      v1::NewPart p = tmpl;
      p.set_entry_id(e->id());
      s.parts.push_back(std::move(p));
    }
    sources.push_back(std::move(s));
  }
  // Second pass: walking sources in order keeps the output in the order of the names, with files
  // and other parts mixed. The first failed send ends it.
  std::vector<v1::NewPart> out;
  for (auto& s : sources) {
    if (!s.file.empty()) {
      v1::NewPart p = tmpl;
      *p.mutable_file() = TARVO_TRY(sendFile(c, ctx, s.file));
      s.parts.push_back(std::move(p));
    }
    for (auto& p : s.parts) out.push_back(std::move(p));
  }
  return out;
}

}  // namespace

// Prints the first bed, then those in more. A null only sets no filter on the items; bedAdd passes
// the ids just added.
void printMade(Client& c, const base::Context& ctx, const v1::Bed& bed, const std::vector<v1::Bed>& more,
               const std::set<std::string>* only) {
  std::vector<const v1::Bed*> all{&bed};
  for (const auto& b : more) all.push_back(&b);
  for (size_t i = 0; i < all.size(); ++i) {
    // Reached once, between the first bed and the extra ones, and not at all when more is empty.
    if (i == 1) {
      c.p("The parts did not all fit on one plate: {}. They are plates of folder {}.",
          more.size() == 1 ? "1 more bed, made like it, holds the rest"
                           : fmt::format("{} more beds, made like it, hold the rest", more.size()),
          folderWord(c, ctx, bed.folder_id()));
    }
    c.line(bedHead(c, ctx, *all[i]));
    printItems(c, ctx, *all[i], only, "parts made", false);
  }
  // A bed made without parts gets no hints about a picture or the queue.
  if (bed.items().empty()) return;
  c.p("Look at it: tarvo bed {} --picture FILE (it waits for the slice).", shortId(bed.id()));
  if (bed.state() == v1::BED_STATE_HELD) {
    c.p("It is held: it prints once queued (tarvo bed {} queue{}).", shortId(bed.id()), more.empty() ? "" : " --group");
  }
}

base::Status bedNew(Client& c, const base::Context& ctx, const Args& a) {
  auto where = TARVO_TRY(target(c, ctx, a));
  v1::SliceSettings settings;
  TARVO_TRY(applySettings(c, ctx, a, settings));
  v1::CreateBedRequest req;
  req.set_name(a.last("name"));
  // No setting flag: the server's defaults for new beds.
  if (settings.ByteSizeLong() > 0) *req.mutable_settings() = settings;
  if (where) *req.mutable_target() = *where;
  if (a.has("in")) req.set_folder_id(TARVO_TRY(destination(c, ctx, a.last("in"))).id);
  auto parts = TARVO_TRY(newParts(c, ctx, a, a.words, nullptr));
  auto [tags, by] = TARVO_TRY(filterTags(a));
  for (const auto& t : tags) req.add_tags(t);
  auto made = TARVO_TRY(c.lay->Create(ctx, req, parts));
  // Checked here because the printing callback dereferences made.Bed.
  if (!made.Bed) return base::fail("the layout gave back no bed");
  return showSaved(c, made, [&] { printMade(c, ctx, *made.Bed, made.Made, nullptr); });
}

base::Status bedAdd(Client& c, const base::Context& ctx, const v1::Bed& bed, const Args& a) {
  // The first two words are BED and add, so one part makes three; names start at index 2.
  if (a.words.size() < 3) return base::fail("say which parts to put on the bed: tarvo bed BED add PART...");
  const std::vector<std::string> names(a.words.begin() + 2, a.words.end());
  auto parts = TARVO_TRY(newParts(c, ctx, a, names, &bed));
  // Counted after resolving, since a single Onshape address may have given several parts.
  if (a.has("at") && parts.size() > 1) return base::fail("--at puts one part at a place: name one part");
  auto added = TARVO_TRY(c.lay->Add(ctx, bed.id(), parts));
  if (!added.Bed) return base::fail("the layout gave back no bed");
  const std::set<std::string> only(added.Added.begin(), added.Added.end());
  return showSaved(c, added, [&] {
    printMade(c, ctx, *added.Bed, added.Made, &only);
    if (!added.Note.empty()) c.line(added.Note);
  });
}

}  // namespace tarvo::cli
