// The parts library from the shell: parts, parts check, part PART and its verbs, and
// the Onshape settings of updates.
#include <algorithm>
#include <chrono>

#include "internal/base/text.h"
#include "internal/cli/shell.h"
#include "tarvo/v1/tarvo.pb.h"
#include "tarvo/v1/tarvov1connect/tarvo.connect.h"
#include "tarvo/v1/tarvov1connect/tarvo.settings_service.connect.h"

namespace tarvo::cli {

using namespace std::chrono_literals;
using tarvov1connect::LibraryServiceClient;
using tarvov1connect::SettingsServiceClient;

namespace {

// A part shown sooner than this after its last check is not checked again.
constexpr int64_t kFreshMs = 300'000;
// Time between two reads of the part in readRevision, counted on a schedule from the start of the
// wait.
constexpr auto kReadTick = 500ms;
// The whole wait for a file to be read. At one read every 500 ms this allows 240 reads, the first
// at 0 s and the last at 119.5 s.
constexpr auto kReadWait = 120s;

// Written into sentences as it stands, brackets included, by both checkParts and printPart, so the
// two hints can't drift apart.
constexpr std::string_view kBedsHint = "[--beds all|none|BED,...]";

// One row of the eagerness levels. The name is compared with a lower-cased word, so it must be
// lower case itself. The text is printed between a colon and a full stop, so it has no full stop
// of its own.
struct Level {
  std::string_view name;
  v1::OnshapeEagerness value;
  std::string_view text;
};
// Searched by name when a level is set and by value when one is printed. A level added here must
// also be named in the refusal of onshapeEagerness, which spells the names out.
constexpr Level kLevels[] = {
    {"quiet", v1::ONSHAPE_EAGERNESS_QUIET,
     "nothing of its own accord: Onshape is asked only for what someone is doing in tarvo, the extension's menu or "
     "a command, and a part is checked for changes when its page opens or a check is asked for"},
    {"normal", v1::ONSHAPE_EAGERNESS_NORMAL,
     "every part taken from Onshape checked for changes once an hour, and the parts of what is open in the browser "
     "listed ahead for the extension's menu"},
    {"eager", v1::ONSHAPE_EAGERNESS_EAGER,
     "hourly checks, and every part studio open in the browser loaded ahead, its parts' pictures and the studio drawn"},
};

// Starts with the bare word on or off, because both callers place it after "Automatic updates are"
// or "are now" and add the full stop.
std::string_view autoText(bool on) {
  return on ? "on: parts changed in a workspace come in by themselves, and the person is asked whether to move the "
              "beds still to print onto them"
            : "off: a changed part waits until it is brought in (tarvo part PART update)";
}

// Only a part taken from a workspace or a version can be checked against Onshape.
bool fromOnshape(const v1::Entry& e) {
  // An entry may carry an Onshape reference with both ids empty, and then it counts as not from
  // Onshape, the same as a file.
  return e.has_onshape() && (!e.onshape().workspace_id().empty() || !e.onshape().version_id().empty());
}

// "1 copy", "2 copies", "no copies".
std::string copiesWord(int64_t n) {
  if (n == 1) return "1 copy";
  if (n == 0) return "no copies";
  return fmt::format("{} copies", n);
}

// Gives the whole answer and not just the entry: printPart needs its revisions and jobs, and
// readRevision polls its revisions.
base::Result<v1::GetEntryResponse> getEntry(Client& c, const base::Context& ctx, const std::string& id) {
  v1::GetEntryRequest req;
  req.set_id(id);
  return call(ctx, c.librarySvc, &LibraryServiceClient::GetEntry, std::move(req));
}

// The beds holding the part, each with the marks behind and suggested that bedRow and updatePart
// go by.
base::Result<v1::ListPartBedsResponse> partBeds(Client& c, const base::Context& ctx, const std::string& entryID) {
  v1::ListPartBedsRequest req;
  req.set_entry_id(entryID);
  return call(ctx, c.librarySvc, &LibraryServiceClient::ListPartBeds, std::move(req));
}

// Here updates only picks the sentence for an empty answer; the filtering was asked for in the
// request.
void printEntries(const Client& c, const v1::ListEntriesResponse& res, bool updates) {
  if (res.entries().empty()) {
    c.line(updates ? "No part has an update. tarvo parts check asks Onshape again." : "No parts match.");
    return;
  }
  for (const auto& e : res.entries()) {
    // Without a revision this is the empty default message, so the row reads rev 0 and its size
    // column is blank.
    const auto& latest = e.latest();
    std::string size;
    // Whole millimetres are enough to tell parts apart in a list: 70.4 by 20 by 19.5 is shown as
    // 70×20×20 mm. printPart gives one decimal.
    if (latest.has_mesh()) size = fmt::format("{:.0f}×{:.0f}×{:.0f} mm", latest.mesh().x(), latest.mesh().y(), latest.mesh().z());
    std::string tags = e.tags().empty() ? "" : fmt::format("  [{}]", fmt::join(e.tags(), ", "));
    std::string update;
    // Only news is worth a column. Without this test each unchanged part from Onshape would end in
    // "up to date with Onshape".
    if (e.has_update() && (e.update().changed() || e.update().gone())) {
      if (auto words = updateWords(c, e); !words.empty()) update = "  " + words;
    }
    // Tags and update bring their own two leading spaces, so a row that lacks them ends right
    // after the print count with no trailing blanks.
    c.p("{}  {}  rev {}  {} printed {}{}{}", shortId(e.id()), cell(e.path(), 48), latest.number(), pad(size, 16),
        e.print_count(), tags, update);
  }
}

// Checks one named part, or sends no ids when no name is given. The closing counts cover the
// entries that come back, including those that get no line.
base::Status checkParts(Client& c, const base::Context& ctx, const Args& a) {
  v1::CheckPartUpdatesRequest req;
  const bool named = !a.words.empty();
  if (named) {
    // All the words make up one name: parts check Front plate looks for "Front plate", not for two
    // parts.
    auto e = TARVO_TRY(findPart(c, ctx, fmt::format("{}", fmt::join(a.words, " "))));
    req.add_entry_ids(e.id());
  }
  auto res = TARVO_TRY(call(ctx, c.librarySvc, &LibraryServiceClient::CheckPartUpdates, std::move(req)));
  return c.show(res, [&] {
    int changed = 0, gone = 0;
    for (const auto& e : res.entries()) {
      const auto& u = e.update();
      // Gone is tested first, so an entry marked both gone and changed is counted once, as gone.
      if (u.gone()) {
        gone++;
      } else if (u.changed()) {
        changed++;
      }
      // With no part named, unchanged entries get no line. One whose check failed does, though it
      // adds to neither count. A named part gets its line whatever the outcome.
      if (named || u.gone() || u.changed() || !u.error().empty()) {
        c.p("{}  {}  {}", shortId(e.id()), cell(e.path(), 48), updateLine(c, e));
      }
    }
    c.p("Checked {} against Onshape: {} changed, {} gone.", plural(res.entries_size(), "part"), changed, gone);
    // The hint needs a changed part: one that is gone has nothing to bring in.
    if (changed > 0) c.p("Bring one in with tarvo part PART update {}.", kBedsHint);
  });
}

// A failed check leaves the part as it was found: showing it matters more.
void checkIfStale(Client& c, const base::Context& ctx, v1::Entry& e) {
  // A part with no workspace or version costs no request at all.
  if (!fromOnshape(e)) return;
  // An age of 240 000 ms returns here, and one of exactly 300 000 ms is already old enough to
  // check again. A part never checked has no update and goes on to the check.
  if (e.has_update() && c.clock->nowMs() - e.update().checked_at() < kFreshMs) return;
  v1::CheckPartUpdatesRequest req;
  req.add_entry_ids(e.id());
  // The error is not passed on with TARVO_TRY, so a failed call can't stop showPart.
  auto res = call(ctx, c.librarySvc, &LibraryServiceClient::CheckPartUpdates, std::move(req));
  // The entry is replaced only by an answer of exactly one entry; otherwise it stays as it was.
  if (res && res->entries_size() == 1) e = res->entries(0);
}

// Prints the sections from top to bottom and leaves out those with nothing to say, except the
// revisions heading, which is printed even with no rows below it.
void printPart(const Client& c, const v1::GetEntryResponse& res, const v1::ListPartBedsResponse& beds) {
  const auto& e = res.entry();
  c.p("{}  ({})", e.name(), e.id());
  c.p("  path      {}", e.path());
  if (!e.tags().empty()) c.p("  tags      {}", fmt::join(e.tags(), ", "));
  if (!e.added_by().empty()) c.p("  added by  {}", e.added_by());
  if (e.has_onshape()) {
    const auto& o = e.onshape();
    // The place in Onshape is the workspace if it has a name, and the version otherwise.
    c.p("  onshape   {} / {} / {}, {}", o.document_name(), o.element_name(), o.part_name(),
        o.workspace_name().empty() ? o.version_name() : o.workspace_name());
    // The line is empty when the reference has neither a workspace nor a version id, and then the
    // label is left out too.
    if (auto line = updateLine(c, e); !line.empty()) {
      c.p("  update    {}", line);
      if (e.update().changed()) {
        c.p("            tarvo part {} update {} brings it in; the beds it names move onto it", shortId(e.id()),
            kBedsHint);
      }
    }
  }
  const auto& latest = e.latest();
  if (latest.has_registration()) {
    c.p("  registry  {}", registryWords(&latest.registration()));
    if (!latest.registration().url().empty()) c.p("            {}", latest.registration().url());
  }
  if (latest.has_mesh()) {
    const auto& m = latest.mesh();
    c.p("  size      {:.1f} × {:.1f} × {:.1f} mm, {} triangles", m.x(), m.y(), m.z(), m.triangles());
  }
  c.line("  revisions");
  for (const auto& r : res.revisions()) {
    // The first eight characters of the hash are enough to compare by eye. deriveWord is empty or
    // brings its own leading spaces.
    c.p("    {}  {}  {}{}", r.number(), c.ago(r.created_at()), r.sha256().substr(0, 8), deriveWord(r));
  }
  if (!beds.beds().empty()) {
    c.line("  on beds (newest first; * is worth moving onto a newer revision)");
    // Three spaces and not four, since bedRow starts with the column for its star. The latest
    // number lets the row say "revision 1 of 2".
    for (const auto& b : beds.beds()) c.p("   {}", bedRow(c, b, latest.number()));
  }
  if (!res.jobs().empty()) {
    c.line("  prints");
    for (const auto& j : res.jobs()) c.p("    {}  {}  {}", shortId(j.id()), word(j.state(), "JOB_STATE_"), c.ago(j.started_at()));
  }
}

// The order matters: the check runs before GetEntry, so that the entry read and printed can hold
// what the check found. The entry is taken by value because checkIfStale may overwrite it; after
// that only its id is used.
base::Status showPart(Client& c, const base::Context& ctx, v1::Entry e) {
  checkIfStale(c, ctx, e);
  auto res = TARVO_TRY(getEntry(c, ctx, e.id()));
  // Captured for the printed text only: the message handed to show is the entry's answer, without
  // the beds.
  auto beds = TARVO_TRY(partBeds(c, ctx, e.id()));
  return c.show(res, [&] { printPart(c, res, beds); });
}

// The name in the sentence comes from the entry found before the removal, so nothing has to be
// looked up afterwards.
base::Status removePart(Client& c, const base::Context& ctx, const v1::Entry& e) {
  v1::RemoveEntryRequest req;
  req.set_id(e.id());
  auto res = TARVO_TRY(call(ctx, c.librarySvc, &LibraryServiceClient::RemoveEntry, std::move(req)));
  return c.show(res, [&] { c.p("Took {} out of the parts. Its prints keep it in the history.", e.name()); });
}

}  // namespace

// Cuts a version name at its first " - ", so "V3 - holes moved" becomes "V3". A hyphen without
// spaces does not cut, and a name that begins with the separator is kept, as cutting there would
// leave nothing.
std::string shortVersion(std::string_view name) {
  auto cut = name.find(" - ");
  if (cut != std::string_view::npos && cut > 0) name = name.substr(0, cut);
  return std::string(base::trim(name));
}

// The state of a part against Onshape in a few words, or an empty string for a part that can't be
// checked. Callers take the empty string to mean that there is no line to print.
std::string updateWords(const Client& c, const v1::Entry& e) {
  if (!fromOnshape(e)) return "";
  const auto& ref = e.onshape();
  // A part taken from a version says which one it holds, as in "on V2; V3 changes it". One from a
  // workspace has no prefix.
  const std::string prefix = ref.version_id().empty() ? "" : "on " + shortVersion(ref.version_name()) + "; ";
  // A missing update means never checked, which is not the same as an update with neither mark
  // set, meaning checked and unchanged.
  if (!e.has_update()) return prefix + "not checked against Onshape yet";
  const auto& u = e.update();
  if (u.gone()) {
    // A newer version without the part, or the part gone from its workspace.
    if (!u.version_id().empty()) return fmt::format("{}{} removes it", prefix, shortVersion(u.version_name()));
    return "gone from Onshape";
  }
  if (u.changed()) {
    // A version id in the update means that a newer version brings the change, so that version is
    // named. Without one the change is dated instead.
    if (!u.version_id().empty()) return fmt::format("{}{} changes it", prefix, shortVersion(u.version_name()));
    return "changed in Onshape " + c.ago(u.changed_at());
  }
  return prefix + "up to date with Onshape";
}

// Extends updateWords with the age of the last check and its error. The list of parts uses the
// shorter words, the views of a part and of a check this line.
std::string updateLine(const Client& c, const v1::Entry& e) {
  std::string out = updateWords(c, e);
  // Without an update there is no time of checking to add, so "not checked against Onshape yet"
  // stands alone.
  if (out.empty() || !e.has_update()) return out;
  out += ", checked " + c.ago(e.update().checked_at());
  if (!e.update().error().empty()) out += " (the last check failed: " + e.update().error() + ")";
  return out;
}

// A suffix for a revision's row, with its two leading spaces. States other than pending and failed
// add nothing. The failed text takes the part's id from the revision, so entry_id must be filled
// in for its command to work.
std::string deriveWord(const v1::Revision& r) {
  if (r.derive_state() == v1::DERIVE_STATE_PENDING) return "  being read";
  if (r.derive_state() == v1::DERIVE_STATE_FAILED) {
    return fmt::format("  could not be read: {} (tarvo part {} rederive)", r.derive_error(), shortId(r.entry_id()));
  }
  return "";
}

// One row for a bed that holds the part. The latest revision number is used only when the bed is
// behind.
std::string bedRow(const Client& c, const v1::PartBed& b, int32_t latest) {
  std::string state = word(b.state(), "BED_STATE_");
  if (b.queued() > 0) state += ", " + plural(b.queued(), "print") + " waiting";
  // The time of the last print is read only when there was one; otherwise the row would date a
  // zero timestamp.
  std::string printed = b.printed() > 0
                            ? fmt::format("printed {}, last {}", plural(b.printed(), "time"), c.ago(b.last_printed_at()))
                            : "never printed";
  std::string revision = fmt::format("revision {}", b.revision_number());
  if (b.behind()) revision += fmt::format(" of {} (older)", latest);
  // A single copy goes without saying. Four copies behind the newest read "4 copies, revision 1 of
  // 2 (older)".
  if (b.copies() > 1) revision = fmt::format("{} copies, {}", b.copies(), revision);
  return fmt::format("{} {}  {}{}  ({})  changed {}, {}, {}", b.suggested() ? "*" : " ", shortId(b.bed_id()), b.title(),
                     b.folder().empty() ? "" : " in " + b.folder(), state, c.ago(b.updated_at()), printed, revision);
}

namespace {

// Polls GetEntry until the revision is no longer pending and returns it, whether it was read or
// failed, so the caller must look at its state. A revision id not among those returned is waited
// for like a pending one.
base::Result<v1::Revision> readRevision(Client& c, const base::Context& ctx, const std::string& entryID,
                                        const std::string& revisionID) {
  // The context's clock and not the client's, because ctx.sleep below has to run on the same time
  // as the deadline.
  const base::Clock& clock = ctx.clock();
  const auto start = clock.steadyNow();
  const auto until = start + kReadWait;
  auto tick = start;
  for (;;) {
    auto got = TARVO_TRY(getEntry(c, ctx, entryID));
    for (const auto& r : got.revisions()) {
      if (r.id() == revisionID && r.derive_state() != v1::DERIVE_STATE_PENDING) return r;
    }
    // The next read is set from the schedule and not from the end of this one, so a read that
    // takes 200 ms is followed by a wait of 300 ms.
    tick += kReadTick;
    if (tick >= until) {
      // After the read at 119.5 s the next tick would be the deadline itself, so the rest is
      // waited out and no further read is made.
      TARVO_TRY(ctx.sleep(until - clock.steadyNow()));
      return base::fail("the file is still being read: try again in a moment");
    }
    TARVO_TRY(ctx.sleep(tick - clock.steadyNow()));
  }
}

// Asks for a revision to be read again and waits for the outcome. Without --revision the request
// carries no revision id, and the answer tells which revision was taken.
base::Status rederive(Client& c, const base::Context& ctx, const v1::Entry& e, const Args& a) {
  v1::RederiveRevisionRequest req;
  req.set_entry_id(e.id());
  if (a.has("revision")) {
    auto got = TARVO_TRY(getEntry(c, ctx, e.id()));
    int64_t latest = 0;
    // The highest number is searched for, so the order in which the revisions come does not
    // matter.
    for (const auto& r : got.revisions()) latest = std::max<int64_t>(latest, r.number());
    // Held to the revisions the part has, so that a number past any is said with them.
    const int64_t n = TARVO_TRY(
        a.count("revision", 1, std::max<int64_t>(latest, 1), fmt::format("{} has revisions 1 to {}", e.name(), latest)));
    for (const auto& r : got.revisions()) {
      if (r.number() == n) req.set_revision_id(r.id());
    }
    // Reached for a number in range that no revision has: 2 when there are only 1 and 3, or 1 for
    // a part with no revisions, since the range is never narrower than 1 to 1.
    if (req.revision_id().empty()) return base::failf("{} has no revision {}", e.name(), n);
  }
  auto res = TARVO_TRY(call(ctx, c.librarySvc, &LibraryServiceClient::RederiveRevision, std::move(req)));
  auto rev = TARVO_TRY(readRevision(c, ctx, e.id(), res.revision().id()));
  return c.show(rev, [&] {
    // A file that can't be read is an outcome to report and not an error of the command, which has
    // done what was asked.
    if (rev.derive_state() == v1::DERIVE_STATE_FAILED) {
      c.p("{} could not be read again: {}", e.name(), rev.derive_error());
    } else {
      c.p("{} revision {} is read.", e.name(), rev.number());
    }
  });
}

// Brings in the part's newest state and moves beds onto it: all of them, those listed, or none
// when --beds is missing, empty or "none".
base::Status updatePart(Client& c, const base::Context& ctx, const v1::Entry& e, const Args& a) {
  v1::UpdatePartRequest req;
  req.set_entry_id(e.id());
  const std::string beds(base::trim(a.last("beds")));
  // Lower-cased only to recognise all and none; the bed words below are looked up as typed.
  const std::string lower = base::toLower(beds);
  if (lower == "all") {
    req.set_all(true);
  } else if (!beds.empty() && lower != "none") {
    std::string_view rest = beds;
    for (;;) {
      const auto comma = rest.find(',');
      // At the last piece find gives npos, and substr then takes all that is left, so a list
      // without a comma works as well.
      const auto word = base::trim(rest.substr(0, comma));
      // Blank pieces are passed over: "a, ,b," names two beds.
      if (!word.empty()) {
        // The beds are resolved before UpdatePart is called, so one unknown bed ends the command
        // with nothing brought in.
        auto bed = TARVO_TRY(findBed(c, ctx, word));
        req.add_bed_ids(bed.id());
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  // Must be taken before the request is moved into the call. A list of nothing but commas counts
  // as naming none.
  const bool noneNamed = req.bed_ids().empty() && !req.all();
  auto res = TARVO_TRY(call(ctx, c.librarySvc, &LibraryServiceClient::UpdatePart, std::move(req)));
  return c.show(res, [&] {
    if (res.created()) {
      c.p("Brought in revision {} of {}.", res.revision().number(), e.name());
    } else {
      c.p("{} is as Onshape has it: no new revision (revision {}).", e.name(), res.revision().number());
    }
    std::vector<std::string> moved, others;
    int64_t replaced = 0;
    for (const auto& b : res.beds()) {
      if (b.moved()) {
        moved.push_back(b.title());
        replaced += b.replaced();
      } else {
        others.push_back(fmt::format("{} ({})", b.title(), b.error()));
      }
    }
    if (!moved.empty()) c.p("Moved {} onto it: {}.", plural(std::ssize(moved), "bed"), fmt::join(moved, ", "));
    if (replaced > 0) {
      const bool one = replaced == 1;
      c.p("{} no longer fit where {} sat and {} placed again among the others.", copiesWord(replaced),
          one ? "it" : "they", one ? "was" : "were");
    }
    if (!others.empty()) c.p("Not moved: {}.", fmt::join(others, "; "));
    // The count of older beds is a reminder for someone who chose no beds; with a choice made, the
    // lines above already tell what moved and what did not.
    if (!noneNamed) return;
    // Asked after the update, so that behind is measured against the revision just brought in. If
    // this fails the reminder is dropped, as the update itself went through.
    auto held = partBeds(c, ctx, e.id());
    if (!held) return;
    int64_t behind = 0;
    for (const auto& b : held->beds()) behind += b.behind() ? 1 : 0;
    if (behind > 0) {
      c.p("{} hold an older revision: tarvo part {} update --beds all|BED,... moves them.", plural(behind, "bed"),
          shortId(e.id()));
    }
  });
}

}  // namespace

// A first word of check is taken as the verb, so it can't begin a search text. Other words are
// joined into one text to search for.
base::Status partsCmd(Client& c, const base::Context& ctx, const Args& a) {
  if (!a.words.empty() && a.words[0] == "check") return checkParts(c, ctx, a.after(1));
  auto [tags, by] = TARVO_TRY(filterTags(a));
  v1::ListEntriesRequest req;
  req.set_text(fmt::format("{}", fmt::join(a.words, " ")));
  for (const auto& t : tags) req.add_tags(t);
  req.set_added_by(by);
  const bool updates = a.flag("updates");
  req.set_updates(updates);
  auto res = TARVO_TRY(call(ctx, c.librarySvc, &LibraryServiceClient::ListEntries, std::move(req)));
  return c.show(res, [&] { printEntries(c, res, updates); });
}

// The part is looked up before the verb is judged, so an unknown part is reported ahead of an
// unknown verb. Only the first word names the part, so a name with spaces has to be quoted in the
// shell.
base::Status partCmd(Client& c, const base::Context& ctx, const Args& a) {
  auto word = TARVO_TRY(a.arg(0, "part"));
  auto e = TARVO_TRY(findPart(c, ctx, word));
  if (a.words.size() < 2) return showPart(c, ctx, std::move(e));
  const std::string& verb = a.words[1];
  if (verb == "remove") return removePart(c, ctx, e);
  if (verb == "update") return updatePart(c, ctx, e, a);
  if (verb == "rederive") return rederive(c, ctx, e, a);
  if (verb == "tag") {
    // At least two words are certain here, so the subspan is valid, and it is empty when nothing
    // follows tag.
    return tagVerb(c, ctx, false, e.id(), e.name(), std::span<const std::string>(a.words).subspan(2),
                   {e.tags().begin(), e.tags().end()});
  }
  return base::failf("tarvo part PART takes rederive, remove, update or tag, not {}", base::quote(verb));
}

// Sets automatic updates when a word is given and otherwise only reads them. Both ways print the
// setting the server answers with, not the word typed.
base::Status onshapeAuto(Client& c, const base::Context& ctx, const Args& a) {
  if (!a.words.empty()) {
    const std::string w = base::toLower(a.words[0]);
    if (w != "on" && w != "off") return base::fail("tarvo onshape auto takes on or off");
    v1::SetOnshapeSettingsRequest req;
    // Only this field is set; the eagerness keeps its unspecified value and is not sent as a
    // choice.
    req.set_auto_update(w == "on");
    auto res = TARVO_TRY(call(ctx, settingsSvc(c), &SettingsServiceClient::SetOnshapeSettings, std::move(req)));
    return c.show(res.onshape(), [&] { c.p("Automatic updates are now {}.", autoText(res.onshape().auto_update())); });
  }
  auto res = TARVO_TRY(call(ctx, settingsSvc(c), &SettingsServiceClient::GetSettings, v1::GetSettingsRequest{}));
  return c.show(res.onshape(), [&] { c.p("Automatic updates are {}.", autoText(res.onshape().auto_update())); });
}

// Works like onshapeAuto for the level of eagerness, with kLevels giving the words.
base::Status onshapeEagerness(Client& c, const base::Context& ctx, const Args& a) {
  // The word when carries its own trailing space, so an empty one leaves no gap. A value with no
  // row in kLevels prints nothing.
  auto print = [&](const v1::OnshapeSettings& s, std::string_view when) {
    for (const auto& l : kLevels) {
      if (l.value == s.eagerness()) c.p("tarvo asks Onshape {}{}: {}.", when, l.name, l.text);
    }
  };
  if (!a.words.empty()) {
    const std::string w = base::toLower(a.words[0]);
    const Level* level = nullptr;
    for (const auto& l : kLevels) {
      if (l.name == w) {
        level = &l;
        break;
      }
    }
    // Refused before a request is made, so a mistyped level changes nothing.
    if (!level) return base::fail("tarvo onshape eagerness takes quiet, normal or eager");
    v1::SetOnshapeSettingsRequest req;
    req.set_eagerness(level->value);
    auto res = TARVO_TRY(call(ctx, settingsSvc(c), &SettingsServiceClient::SetOnshapeSettings, std::move(req)));
    return c.show(res.onshape(), [&] { print(res.onshape(), "from now on "); });
  }
  auto res = TARVO_TRY(call(ctx, settingsSvc(c), &SettingsServiceClient::GetSettings, v1::GetSettingsRequest{}));
  return c.show(res.onshape(), [&] { print(res.onshape(), ""); });
}

}  // namespace tarvo::cli
