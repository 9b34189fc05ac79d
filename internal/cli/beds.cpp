// tarvo beds and tarvo bed BED: the bed list, one bed in full, the verb table of bed
// and the verbs that are one call each (copy, delete, reslice).
#include <algorithm>
#include <limits>

#include "internal/base/text.h"
#include "internal/cli/shell.h"
#include "tarvo/v1/tarvo.pb.h"
#include "tarvo/v1/tarvov1connect/tarvo.connect.h"

namespace tarvo::cli {

using tarvov1connect::BedServiceClient;

namespace {

// The states --queued, --not-queued or --printed ask for (a false value is not given).
base::Result<std::vector<v1::BedState>> bedStates(const Args& a) {
  // Each flag given pushes one whole list, so the size of asked is the number of flags given and
  // two of them can be refused below.
  std::vector<std::vector<v1::BedState>> asked;
  if (a.flag("queued")) asked.push_back({v1::BED_STATE_QUEUED, v1::BED_STATE_PRINTING});
  if (a.flag("not-queued")) asked.push_back({v1::BED_STATE_HELD});
  if (a.flag("printed")) asked.push_back({v1::BED_STATE_PRINTED, v1::BED_STATE_FAILED});
  if (asked.size() > 1) return base::fail("--queued, --not-queued and --printed are three lists: give one of them");
  // With no flag the list is empty, and list() then puts no state in the request.
  return asked.empty() ? std::vector<v1::BedState>{} : asked[0];
}

// Reads the flags into one ListBeds request, then narrows the answer to a folder here when --in is
// given. The flags are checked before the call, so a bad tag or two state flags end the command
// without a listing.
base::Status list(Client& c, const base::Context& ctx, const Args& a) {
  v1::ListBedsRequest req;
  // The listing has no bound of its own: a limit past every bed there is lists them all.
  const int64_t limit = a.has("limit") ? TARVO_TRY(a.count("limit", 1, std::numeric_limits<int64_t>::max())) : 0;
  // The request's field has 32 bits. A limit of 5000000000 goes out as 2147483647, where a bare
  // cast would turn it into 705032704. Without --limit it is 0.
  req.set_limit(static_cast<int32_t>(std::clamp<int64_t>(limit, 0, INT32_MAX)));
  auto [tags, by] = TARVO_TRY(filterTags(a));
  for (const auto& t : tags) req.add_tags(t);
  req.set_added_by(by);
  for (auto s : TARVO_TRY(bedStates(a))) req.add_states(s);
  std::optional<Destination> in;
  if (a.has("in")) {
    in = TARVO_TRY(destination(c, ctx, a.last("in")));
    // The folder is picked out here, so the limit counts only its beds.
    req.set_limit(0);
  }
  auto res = TARVO_TRY(call(ctx, c.bedSvc, &BedServiceClient::ListBeds, std::move(req)));
  if (in) {
    v1::ListBedsResponse kept;
    // Keeps the answer's order and stops once the limit is reached. With --limit 2 and beds in
    // folders A, B, A, A, asked for A, the first and third are kept and the fourth ends the loop.
    // A limit of 0 means none was given, since count takes nothing below 1.
    for (const auto& b : res.beds()) {
      if (b.folder_id() != in->id) continue;
      if (limit > 0 && kept.beds_size() >= limit) break;
      *kept.add_beds() = b;
    }
    res = std::move(kept);
  }
  std::shared_ptr<const FolderTree> tree;
  // The tree only serves to name folders in the text. With --in the beds share one folder and with
  // --json no text is wanted, so neither needs it; nor does a listing whose beds are all at the
  // top.
  if (!in && !c.json) {
    const bool inFolders = std::any_of(res.beds().begin(), res.beds().end(),
                                       [](const v1::Bed& b) { return !b.folder_id().empty(); });
    if (inFolders) tree = TARVO_TRY(folderTree(c, ctx));
  }
  return c.show(res, [&] {
    for (const auto& b : res.beds()) {
      std::string line = bedLine(c, ctx, b);
      // A folder id the tree does not hold adds nothing to the line, so path() is asked only for
      // ids it knows.
      if (tree && tree->byID.contains(b.folder_id())) line += "  in " + tree->path(b.folder_id());
      c.line(line);
    }
    if (!res.beds().empty()) return;
    if (in) {
      c.p("No beds in {}. Put one there with tarvo bed BED move FOLDER, or make one with tarvo bed new PART... --in "
          "FOLDER.",
          in->words);
    } else {
      c.line("No beds. Make one with tarvo bed new PART...");
    }
  });
}

// The order of the tests decides the word. A reason for leaving the model out comes before the
// slice state, so a left-out variant that is still PENDING reads "left out: ..." and not
// "slicing". Whatever matches no test, a READY slice without a summary among them, ends as
// "slicing".
std::string variantWord(const v1::BedVariant& v) {
  if (!v.left_out().empty()) return "left out: " + v.left_out();
  if (v.slice_state() == v1::SLICE_STATE_FAILED) return "slice failed: " + v.slice_error();
  if (v.slice_state() == v1::SLICE_STATE_READY && v.has_summary()) {
    std::string s = fmt::format("{}, {:.0f} g  (slice {})", minutes(v.summary().estimate_seconds()),
                                v.summary().grams(), shortId(v.slice_id()));
    // An unset review reads as an empty message with no findings, so this needs no has_review()
    // test.
    if (!v.summary().review().findings().empty()) s += ", overhangs";
    return s;
  }
  return "slicing";
}

// Tells where bed stands in set, counted from 1: the second of three gives "bed 2 of 3". The order
// is that of set, as nothing is sorted here, and bed has to be in it, or place stays 0.
std::string platesWord(const v1::Bed& bed, const std::vector<v1::Bed>& set) {
  size_t place = 0;
  std::vector<std::string> each;
  for (size_t i = 0; i < set.size(); ++i) {
    std::string e = fmt::format("{} {}", shortId(set[i].id()), word(set[i].state(), "BED_STATE_"));
    if (set[i].id() == bed.id()) {
      place = i + 1;
      e += " (this one)";
    }
    each.push_back(std::move(e));
  }
  return fmt::format("bed {} of {} in its folder, in the order they were made: {}", place, set.size(),
                     fmt::join(each, ", "));
}

// Builds one line from the plate's size, its keep-out rectangles and its prime tower. A corner
// that was never set reads as 0: a rectangle with only x1 18 and y1 28.5 keeps clear X 0 to 18, Y
// 0 to 28.5.
std::string plateWord(const v1::Plate& p) {
  std::string s = fmt::format("{} × {} mm, parts up to {} mm tall", base::gfmt(p.width()), base::gfmt(p.depth()),
                              base::gfmt(p.height()));
  for (const auto& k : p.keep_out()) {
    s += fmt::format("; keeps clear X {} to {}, Y {} to {}", base::gfmt(k.x0()), base::gfmt(k.x1()), base::gfmt(k.y0()),
                     base::gfmt(k.y1()));
  }
  if (p.has_prime_tower()) {
    const auto& t = p.prime_tower();
    s += fmt::format("; prime tower at X {} to {}, Y {} to {} (kept clear: the bed prints in more than one color)",
                     base::gfmt(t.x0()), base::gfmt(t.x1()), base::gfmt(t.y0()), base::gfmt(t.y1()));
  }
  return s;
}

// Numbers the filaments by their place in the summary, so one that is not printed still uses up
// its number. A first PLA and an unused second one without a color give "2 PLA any color not
// printed" for the second.
std::string filamentsWord(Client& c, const base::Context& ctx, const v1::SliceSummary& sum) {
  std::vector<std::string> each;
  int n = 0;
  for (const auto& f : sum.filaments()) {
    std::vector<std::string> words{std::to_string(++n), f.material(),
                                   f.color().empty() ? "any color" : colorWord(c, ctx, f.color(), f.color_code())};
    if (f.unused()) {
      words.push_back("not printed");
    } else if (f.grams() > 0) {
      words.push_back(fmt::format("{:.0f} g", f.grams()));
    }
    // An empty material or color word would leave two blanks in a row after the join.
    std::erase(words, std::string());
    each.push_back(fmt::format("{}", fmt::join(words, " ")));
  }
  return fmt::format("{}", fmt::join(each, ", "));
}

// What the brim is comes from prints_with; the bed's own settings only decide whether it is called
// the material's default. With brim on from 150 mm, no brim in the settings and PLA as material,
// this gives "round parts 150 mm or longer, PLA's default".
std::string brimWord(const v1::Bed& bed) {
  if (!bed.has_prints_with() || !bed.prints_with().has_brim()) return "the preset's";
  const auto& pw = bed.prints_with();
  std::string s = !pw.brim()                 ? "off"
                  : pw.brim_from_mm() > 0 ? fmt::format("round parts {} mm or longer", base::gfmt(pw.brim_from_mm()))
                                          : "round every part";
  if (bed.has_settings() && bed.settings().has_brim()) return s;
  return s + ", " + bed.defaults().material() + "'s default";
}

void printSliceReview(Client& c, const v1::SliceSummary& sum) {
  const v1::SliceReview* r = sum.has_review() ? &sum.review() : nullptr;
  // The findings count only when the check was completed without an error. Without this test the
  // empty list of a check that never finished would be printed as no overhangs.
  if (r && r->complete() && r->error().empty()) {
    if (r->findings().empty()) {
      c.line("  overhangs none: no large patch faces down with nothing under it");
      return;
    }
    c.p("  overhangs {} (they print as they are; supports on the part deal with them)", r->findings_size());
    for (const auto& f : r->findings()) {
      // The count is told only from 2 up; an unset one is 0 and adds nothing.
      c.p("    {}  {}: at Z {:.1f} mm, {:.0f} mm²{}", pad(shortId(f.object_id()), 8), f.name(), f.min_z_mm(),
          f.area_mm2(), f.count() > 1 ? fmt::format(", {} of them", f.count()) : "");
    }
    return;
  }
  c.p("  overhangs not checked: {}", r && !r->error().empty() ? r->error() : "this slice has no check; slice it again");
}

// True while a new slice is to be expected. A bed without parts is never slicing, even when it is
// marked stale. The function of the same name in bedslice.cpp makes the same test for waitSlice
// and bedPicture, so a change here belongs there too.
bool slicing(const v1::Bed& b) {
  return !b.items().empty() && (b.stale() || b.slice_state() == v1::SLICE_STATE_PENDING ||
                                b.slice_state() == v1::SLICE_STATE_SLICING);
}

base::Status copyBed(Client& c, const base::Context& ctx, const v1::Bed& bed, const Args&) {
  v1::CopyBedRequest req;
  req.set_bed_id(bed.id());
  auto res = TARVO_TRY(call(ctx, c.bedSvc, &BedServiceClient::CopyBed, std::move(req)));
  return c.show(res, [&] {
    const std::string place = bed.folder_id().empty() ? "at the top beside it" : "in its folder";
    // --group queues the original's set: the copy only when it went into that set.
    if (res.bed().group_id() == bed.group_id()) {
      c.p("A held copy of bed {}, {} (tarvo bed {} queue --group queues it too, with the other beds there):",
          shortId(bed.id()), place, shortId(bed.id()));
    } else {
      c.p("A held copy of bed {}, {}:", shortId(bed.id()), place);
    }
    printMade(c, ctx, res.bed(), {}, nullptr);
  });
}

// Deletes by the whole id of the bed bedCmd has already found, so a short form typed by the user
// never reaches the call.
base::Status deleteBed(Client& c, const base::Context& ctx, const v1::Bed& bed, const Args&) {
  v1::DeleteBedRequest req;
  req.set_id(bed.id());
  auto res = TARVO_TRY(call(ctx, c.bedSvc, &BedServiceClient::DeleteBed, std::move(req)));
  return c.show(res, [&] { c.p("Deleted bed {}.", shortId(bed.id())); });
}

// Asks for the new slice and returns without waiting for it. The line is made from the bed in the
// answer, so it shows the state after the call.
base::Status resliceBed(Client& c, const base::Context& ctx, const v1::Bed& bed, const Args&) {
  v1::ResliceBedRequest req;
  req.set_id(bed.id());
  auto res = TARVO_TRY(call(ctx, c.bedSvc, &BedServiceClient::ResliceBed, std::move(req)));
  return c.show(res, [&] { c.line(bedHead(c, ctx, res.bed())); });
}

// The verbs of bed BED, matched exactly; those of the versions also reach a bed that
// going back removed, by its whole id (removedBed).
struct Verb {
  std::string_view word;
  // One signature for all verbs, which is why copyBed, deleteBed and resliceBed take an Args they
  // leave unnamed.
  BedVerb run;
  bool removed = false;
};
// bedCmd goes through the whole table and keeps the last match, so each word may stand here once.
// "new" is missing because bedCmd handles it before it looks for a bed.
constexpr Verb kVerbs[] = {
    {"add", bedAdd},         {"set", bedSet},          {"tag", bedTag},                {"item", bedItemVerb},
    {"move", bedMove},       {"undo", bedUndo, true},  {"back", bedBack, true},        {"copy", copyBed},
    {"queue", bedQueue},     {"slice", exportSlice},   {"delete", deleteBed},          {"orient", bedOrient},
    {"remove", bedRemove},   {"arrange", bedArrange},  {"history", bedHistory, true},  {"reslice", resliceBed},
};

}  // namespace

// Gives the tags of --tag and the name of --by. Trimming only tests for a blank tag; a tag that
// passes is handed on as typed, with its blanks.
base::Result<std::pair<std::vector<std::string>, std::string>> filterTags(const Args& a) {
  std::vector<std::string> tags;
  for (const auto& t : a.all("tag")) {
    if (base::trim(t).empty()) return base::fail("--tag takes a tag: tarvo tags lists those in use");
    tags.push_back(t);
  }
  return std::pair{tags, a.last("by")};
}

void printSettings(Client& c, const base::Context& ctx, const v1::Bed& bed) {
  if (!bed.has_settings()) return;
  const auto& s = bed.settings();
  // SUPPORTS_OFF and SUPPORTS_UNSPECIFIED both read as "no supports".
  std::string supports = s.supports() == v1::SUPPORTS_NORMAL ? "normal supports"
                         : s.supports() == v1::SUPPORTS_TREE ? "tree supports"
                                                             : "no supports";
  c.p("  settings  {}, {}, {}, {}", s.process(),
      s.any_filament() ? "any filament (each printer's default, any color)" : s.filament(),
      s.plate_type().empty() ? "the printer's own build plate" : s.plate_type(), supports);
  if (!s.color().empty()) c.p("  color     {}", colorWord(c, ctx, s.color(), s.color_code()));
  // One value above 0 prints both, so the other may show as 0 and the line explains it: infill 20
  // with walls unset gives "20%, 0 walls (0: the preset's)".
  if (s.infill_percent() > 0 || s.walls() > 0) {
    c.p("  infill    {}%, {} walls (0: the preset's)", s.infill_percent(), s.walls());
  }
  c.p("  brim      {}", brimWord(bed));
  if (!s.overrides().empty()) {
    std::vector<std::string> each;
    for (const auto& [k, v] : s.overrides()) each.push_back(k + "=" + v);
    // A protobuf map has no fixed order, so the pairs are sorted to print the same bed the same
    // way each time.
    std::sort(each.begin(), each.end());
    c.p("  set       {}", fmt::join(each, " "));
  }
}

// Prints the text form of one bed. The picture's path and the beds of its set are passed in
// because getting them can fail, and this function has no way to return an error. An empty picture
// or fewer than two others leaves out that line.
void printBedFull(Client& c, const base::Context& ctx, const v1::GetBedResponse& res, const std::string& picture,
                  const std::vector<v1::Bed>& others) {
  const v1::Bed& bed = res.bed();
  c.line(bedHead(c, ctx, bed));
  c.p("  folder    {}", bed.folder_id().empty() ? "the top" : folderWord(c, ctx, bed.folder_id()));
  if (!bed.note().empty()) c.p("  note      {}", bed.note());
  if (!bed.tags().empty()) c.p("  tags      {}", fmt::join(bed.tags(), ", "));
  if (!bed.added_by().empty()) c.p("  added by  {}", bed.added_by());
  if (bed.state() == v1::BED_STATE_HELD && !bed.items().empty()) {
    c.p("  held      it prints once queued: tarvo bed {} queue", shortId(bed.id()));
  }
  if (others.size() > 1) c.p("  plates    {}", platesWord(bed, others));
  printSettings(c, ctx, bed);
  if (bed.has_plate()) c.p("  plate     {}", plateWord(bed.plate()));
  c.p("  slice     {}", sliceWord(bed));
  for (const auto& v : bed.variants()) c.p("    {}  {}", pad(v.model(), 6), variantWord(v));
  // Marks that could not be cut, said here and not only in --json.
  if (res.has_slice() && !res.slice().warning().empty()) c.p("  warning   {}", res.slice().warning());
  if (bed.summary().filaments_size() > 1) c.p("  colors    {}", filamentsWord(c, ctx, bed.summary()));
  if (!res.feeds().empty()) printFeeds(c, ctx, res.feeds());
  // A bed with no summary has no slice result to judge; without this test it would be told that
  // its overhangs were not checked.
  if (bed.has_summary()) printSliceReview(c, bed.summary());
  if (!picture.empty()) c.p("  picture   {}", picture);
  const std::set<std::string> uncut = res.has_slice() ? uncutUids(res.slice()) : std::set<std::string>{};
  printItems(c, ctx, bed, nullptr, "parts", !slicing(bed), &uncut);
  // A review with an error is left out, as printSliceReview has already given that error as the
  // reason.
  if (bed.summary().has_review() && !bed.summary().review().supports_read() && bed.summary().review().error().empty()) {
    c.p("  supports  this slice does not say where its support toolpaths are: slice it again (tarvo bed {} reslice)",
        shortId(bed.id()));
  }
  if (!res.jobs().empty()) {
    c.line("  prints");
    for (const auto& j : res.jobs()) {
      // The later of the two times is shown. A job queued 200 minutes ago and started 185 minutes
      // ago shows the start; one not started yet has 0 there and shows when it was queued.
      c.p("    {}  {}  {}", shortId(j.id()), word(j.state(), "JOB_STATE_"),
          c.ago(std::max(j.queued_at(), j.started_at())));
    }
  }
}

// Fetches the bed again by id, because GetBed also brings the slice, feeds and jobs that
// printBedFull prints. Only --picture waits for a slice under way; the plain view shows the bed as
// it is now.
base::Status showBed(Client& c, const base::Context& ctx, const v1::Bed& found, const Args& a) {
  // A place the picture cannot be saved is said before its slice is waited for.
  if (!a.last("picture").empty()) TARVO_TRY(fileFlag(a.last("picture"), "picture"));
  v1::GetBedRequest get;
  get.set_id(found.id());
  auto res = TARVO_TRY(call(ctx, c.bedSvc, &BedServiceClient::GetBed, std::move(get)));
  if (a.has("picture")) res = TARVO_TRY(waitSlice(c, ctx, std::move(res)));
  // This fails only when --picture was given; otherwise a picture that cannot be had comes back as
  // an empty path.
  const std::string picture = TARVO_TRY(bedPicture(c, ctx, a, res));
  std::map<std::string, std::string> extra;
  if (!picture.empty()) extra["picture"] = jsonString(picture);
  std::vector<v1::Bed> others;
  // The set is fetched only for the "plates" line of the text, which speaks of a place in a
  // folder, so --json and beds at the top do without the call.
  if (!c.json && !res.bed().folder_id().empty()) {
    v1::ListBedsRequest set;
    set.set_group_id(res.bed().group_id());
    auto plates = TARVO_TRY(call(ctx, c.bedSvc, &BedServiceClient::ListBeds, std::move(set)));
    others.assign(plates.beds().begin(), plates.beds().end());
  }
  return showPlus(c, res, extra, [&] { printBedFull(c, ctx, res, picture, others); });
}

base::Status bedsCmd(Client& c, const base::Context& ctx, const Args& a) {
  if (!a.words.empty() && a.words[0] == "import") return bedImport(c, ctx, a.after(1));
  return list(c, ctx, a);
}

// The first word is "new" or names a bed, and the second, if there is one, is a verb. The result
// of findBed is kept unopened at first, since a bed that is not found may still be one a verb can
// reach after its removal.
base::Status bedCmd(Client& c, const base::Context& ctx, const Args& a) {
  const std::string first = TARVO_TRY(a.arg(0, "bed (or new)"));
  if (first == "new") return bedNew(c, ctx, a.after(1));
  auto found = findBed(c, ctx, first);
  const Verb* verb = nullptr;
  for (const auto& v : kVerbs) {
    if (a.words.size() > 1 && v.word == a.words[1]) verb = &v;
  }
  // Only the NoBed error opens this way; another failure of findBed is returned below as it is.
  // When removedBed finds nothing either, the NoBed error is what the user sees.
  if (!found && verb && verb->removed && base::as<NoBed>(found.error())) {
    if (auto gone = TARVO_TRY(removedBed(c, ctx, first))) return verb->run(c, ctx, *gone, a);
  }
  const v1::Bed bed = TARVO_TRY(std::move(found));
  if (a.words.size() == 1) return showBed(c, ctx, bed, a);
  if (verb) return verb->run(c, ctx, bed, a);
  // Reached only once the bed is found, so with both words wrong the user hears about the bed
  // first.
  return base::failf("no bed command {}: tarvo help", base::quote(a.words[1]));
}

}  // namespace tarvo::cli
