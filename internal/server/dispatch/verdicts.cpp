// Verdicts: whether a printer can take a Ready job now, and the words of why a
// job waits. A pass makes one verdict per job and printer, so nothing here reads
// the store but printFromBed, which runs once per bed per pass.
#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "internal/bambu/printer.h"
#include "internal/server/agents/agents.h"
#include "internal/server/bedsettings/bedsettings.h"
#include "internal/server/dispatch/dispatch.h"
#include "internal/server/dispatch/queue.h"
#include "internal/server/printers/printers.h"
#include "internal/server/server.h"
#include "internal/server/slices/slices.h"
#include "internal/store/store.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {
namespace queue {
namespace {

// Judges one job against one printer and turns what it finds into the words of why the job waits.
// feeding asks whether the target takes the printer, finds the slice to print and has feedFrom
// choose trays for it; standingOn then adds absence and refusals, verdictOn the reasons that pass
// with time, and waitFor joins a job's verdicts into one text. An empty text means no reason of
// that kind, so the checks run in order and a lasting reason ends them early. printFromBed gathers
// the stored records beforehand, and BedPrints keeps them by bed ID.
bool slicingState(v1::SliceState st) { return st == v1::SLICE_STATE_PENDING || st == v1::SLICE_STATE_SLICING; }

// The summary's model wins over the one in the settings. The result is a reference into sl, so sl
// must outlive it.
const std::string& sliceModel(const v1::Slice& sl) {
  return sl.summary().model().empty() ? sl.settings().model() : sl.summary().model();
}

// A paused printer still has a print on it, so it counts as printing and takes no job.
bool printing(const v1::Printer& p) {
  auto st = p.status();
  return st == v1::PRINTER_STATUS_PREPARING || st == v1::PRINTER_STATUS_PRINTING || st == v1::PRINTER_STATUS_PAUSED;
}

std::string errorWords(const std::vector<v1::PrinterError>& errs) {
  std::string out;
  for (const auto& e : errs) {
    std::string w = e.message();
    // The closing full stop goes so that messages join cleanly: "The nozzle is clogged." becomes
    // "The nozzle is clogged". An error with no words left is named by its code.
    if (!w.empty() && w.back() == '.') w.pop_back();
    if (w.empty()) w = e.code();
    if (!out.empty()) out += "; ";
    out += w;
  }
  return out;
}

// The bed's lasting reason for the build plate the printer carries.
std::string plateWait(const v1::Bed& bed, const v1::Printer& p) {
  const auto& want = bed.settings().plate_type();
  // Silence on either side is no objection: a bed that asks for no plate, a printer that reports
  // none, or a plate without a type.
  if (want.empty() || !p.has_build_plate() || p.build_plate().type().empty()) return {};
  if (p.build_plate().type() == want) return {};
  return fmt::format("{} has the {} on; this bed wants the {}", p.name(), p.build_plate().type(), want);
}

// Readiness of a one-slice bed, and the slice when it is the one to print.
std::string plateReady(const PrintFrom& pf, bool& slicing) {
  // Set first, so the caller's flag is right on each early return below.
  slicing = false;
  if (!pf.bed) return "its bed is gone";
  if (pf.bed->items_size() == 0) return "its bed is empty";
  // A stale bed counts as slicing whatever its slice says. Past this point pf.slice is set, which
  // the next check and feeding's &*pf.slice rely on.
  if (pf.bed->stale() || !pf.slice || slicingState(pf.slice->state())) {
    slicing = true;
    return "slicing";
  }
  if (pf.slice->state() == v1::SLICE_STATE_FAILED) return "its slice failed: " + pf.slice->error();
  return {};
}

// The per-model counterpart of plateReady: the bed has one slice for each printer model, and one
// that is ready is enough once none is still being made.
std::string anyReady(const PrintFrom& pf) {
  if (!pf.bed) return "its bed is gone";
  if (pf.bed->items_size() == 0) return "its bed is empty";
  if (pf.bed->stale() || pf.bed->slice_id().empty()) return "slicing";
  // For a per-model bed printFromBed fills pf.slice just for a refusal, so its presence alone
  // means the bed cannot be sliced.
  if (pf.slice) return "it cannot be sliced: " + pf.slice->error();
  std::vector<const VariantSlice*> planned;
  std::vector<std::string> leftOut;
  for (const auto& v : pf.variants) {
    if (!v.leftOut.empty()) {
      leftOut.push_back(v.model + " " + v.leftOut);
      continue;
    }
    planned.push_back(&v);
    // One unfinished model makes the whole bed "slicing", even when a model before it is ready. It
    // also means that every planned variant has a slice once the loop ends, so the loop below can
    // dereference it.
    if (!v.slice || slicingState(v.slice->state())) return "slicing";
  }
  if (planned.empty()) {
    if (leftOut.empty()) return "tarvo has no printer to print it on";
    std::string out = "no printer can print it: ";
    for (size_t i = 0; i < leftOut.size(); i++) out += (i ? "; " : "") + leftOut[i];
    return out;
  }
  // With several failures the last one in the list is the one named.
  const VariantSlice* failed = nullptr;
  for (const auto* v : planned) {
    if (v->slice->state() == v1::SLICE_STATE_READY) return {};
    if (v->slice->state() == v1::SLICE_STATE_FAILED) failed = v;
  }
  if (!failed) return "slicing";
  return "its slices failed: " + failed->model + ": " + failed->slice->error();
}

// Fills fed for one slice on one printer. It can run twice on the same Fed, the second time for a
// slice of the printer's own, so all that the first run left is cleared before trays are picked.
void feedFrom(const Looks& l, Fed& fed, const v1::Slice& slice, std::shared_ptr<const Asked> asked, const Loaded& lp) {
  const v1::Printer& p = lp.p;
  fed.slice = &slice;
  // When slice is the one that own holds, own must stay: resetting it could free the slice being
  // read here.
  if (fed.own.get() != &slice) fed.own.reset();
  fed.asked = std::move(asked);
  fed.lasting.clear();
  fed.lacks.reset();
  fed.trays.clear();
  fed.unsaid.clear();
  auto picked = pickTrays(*fed.asked, lp);
  if (picked.missing) {
    // pickTrays sets ams to 0 for a print in one filament and to the number of filaments
    // otherwise, so above 1 the words say "in the AMS" instead of "loaded".
    Lack lack{filamentWords(l, picked.missing->want), picked.missing->ams > 1};
    fed.lacks = lack;
    fed.lasting = onWords(lack, {p.name()});
    return;
  }
  if (!picked.error.empty()) {
    fed.lasting = picked.error;
    return;
  }
  fed.trays = std::move(picked.trays);
  // The pick went by material and colour; mismatch adds the nozzle temperature limits of the
  // trays. The age of the tray report matters just when nothing lasting is wrong.
  fed.lasting = mismatch(fed.wants(), fed.trays);
  if (fed.lasting.empty()) fed.unsaid = unconfirmed(fed.trays, l.now);
}

// What the printer would print the job from, and whether it is a candidate.
std::optional<Fed> feeding(const Looks& l, const Asks& asks, const v1::Target& target, const Loaded& lp) {
  const PrintFrom& pf = asks.from();
  const v1::Printer& p = lp.p;
  // No value means the printer is no candidate at all and adds nothing to the wait, unlike a Fed
  // that carries a reason.
  if (!printsOn(target, p)) return std::nullopt;
  Fed fed;
  const v1::Slice* toPrint = nullptr;
  if (pf.perModel && pf.slice) {
    fed.lasting = "it cannot be sliced: " + pf.slice->error();  // the bed's own refusal
  } else if (pf.perModel) {
    const VariantSlice* v = nullptr;
    for (const auto& x : pf.variants) {
      if (x.model == p.model()) {
        v = &x;
        break;
      }
    }
    if (!v) {
      fed.lasting = "the bed is not sliced for " + p.name() + "'s model, the " + p.model();
    } else if (!v->leftOut.empty()) {
      fed.lasting = v->model + " " + v->leftOut;
    } else if (!v->slice || slicingState(v->slice->state())) {
      fed.slicing = "slicing for the " + v->model;
    } else if (v->slice->state() == v1::SLICE_STATE_FAILED) {
      fed.lasting = "its slice for the " + v->model + " failed: " + v->slice->error();
    } else {
      toPrint = &*v->slice;
    }
  } else {
    // The slice names the model it was made for, and the bed's settings stand in when there is no
    // slice yet. Another model drops the printer; an unknown model drops none, so a job whose bed
    // is gone still gets a reason from each printer its target takes.
    std::string_view model;
    if (pf.slice) model = sliceModel(*pf.slice);
    if (model.empty() && pf.bed) model = pf.bed->settings().model();
    if (!model.empty() && model != p.model()) return std::nullopt;
    bool slicing = false;
    std::string why = plateReady(pf, slicing);
    if (slicing) fed.slicing = why;
    else if (!why.empty()) fed.lasting = why;
    else toPrint = &*pf.slice;
  }
  if (toPrint && fed.lasting.empty()) feedFrom(l, fed, *toPrint, asks.of(*toPrint), lp);
  // The plate comes after the trays, so a missing filament is named before a wrong plate. It is
  // checked during slicing too, because the plate will still be wrong afterwards.
  if (fed.lasting.empty() && pf.bed) fed.lasting = plateWait(*pf.bed, p);
  return fed;
}

}  // namespace

const std::vector<Want>& Fed::wants() const {
  // A static empty list, so that a reference can be returned before any slice was fed.
  static const std::vector<Want> none;
  return asked ? asked->wants : none;
}

// Works out a slice's wants once and hands the same result to each later printer. The key is the
// slice's address, so a slice passed here must stay where it is for as long as this Asks is used.
std::shared_ptr<const Asked> Asks::of(const v1::Slice& slice) const {
  for (const auto& [s, a] : asked_) {
    if (s == &slice) return a;
  }
  auto a = std::make_shared<const Asked>(printWants(pf_.bed ? &*pf_.bed : nullptr, slice));
  asked_.emplace_back(&slice, a);
  return a;
}

}  // namespace queue

// Bundles the lookups a verdict needs into functions. Those reading shared state take the lock for
// just their own lookup, so it is not held over a whole pass. They capture this, so the Looks must
// not outlive the Dispatch.
queue::Looks Dispatch::looksOf(int64_t now) {
  queue::Looks l;
  l.now = now;
  l.draining = [this](std::string_view agent) { return u_.agents.isDraining(agent); };
  l.cooldownEnd = [this](std::string_view id) -> int64_t {
    base::MutexLock g(u_.lock.mu());
    auto it = cooldown.find(id);
    // 0 stands for no cool-down: waitOn compares the end with the present time, and 0 lies in the
    // past.
    return it == cooldown.end() ? 0 : it->second;
  };
  l.colorWords = [this](std::string_view code) -> std::optional<std::string> {
    base::MutexLock g(u_.lock.mu());
    auto c = u_.bedSettings.colorsLocked().ByCode(code);
    if (!c) return std::nullopt;
    // The words are built into a new string while the lock is still held, as c comes from the
    // guarded colours.
    return c->filament() + " " + c->name();
  };
  return l;
}

// Reads a bed on first use and keeps the answer, also when no bed was found, so a missing bed is
// not looked up again.
const queue::PrintFrom& queue::BedPrints::of(const std::string& bedID) {
  if (auto it = read_.find(bedID); it != read_.end()) return it->second;
  return read_.emplace(bedID, d_.printFromBedID(ctx_, bedID)).first->second;
}

// Fetches the beds not yet kept with one call. A bed that bedsToJudge leaves out, or all of them
// when it fails, is simply not kept, and of reads it alone when it is asked for.
void queue::BedPrints::readAll(const std::vector<std::string>& bedIDs) {
  std::vector<std::string> ids;
  for (const auto& id : bedIDs) {
    if (!id.empty() && !read_.contains(id)) ids.push_back(id);
  }
  // unique drops equal neighbours, so the IDs must be sorted first.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (ids.empty()) return;
  auto beds = d_.bedsToJudge(ctx_, ids);
  if (!beds) return;
  for (auto& b : *beds) {
    // The ID is copied out before b is moved from; in a single call the order of the two arguments
    // would not be fixed.
    std::string id = b.id();
    read_.emplace(std::move(id), d_.printFromBed(ctx_, std::move(b)));
  }
}

base::Result<std::vector<v1::Bed>> Dispatch::bedsToJudge(const base::Context& ctx,
                                                          const std::vector<std::string>& ids) {
  auto beds = TARVO_TRY(u_.bedRows.BedsToJudge(ctx, ids));
  // Beds with a spread target are dropped here and go through BedPrints::of instead.
  std::erase_if(beds, [&](const v1::Bed& b) { return u_.bedSettings.spread(b.target()); });
  return beds;
}

queue::PrintFrom Dispatch::printFromBedID(const base::Context& ctx, const std::string& bedID) {
  std::optional<v1::Bed> bed;
  if (!bedID.empty()) {
    // An empty ID, a failed read and a bed that is not there all end as no bed, which the verdicts
    // word as "its bed is gone".
    if (auto b = u_.bedRows.Bed(ctx, bedID)) bed = std::move(*b);
  }
  return printFromBed(ctx, std::move(bed));
}

queue::PrintFrom Dispatch::printFromBed(const base::Context& ctx, std::optional<v1::Bed> bed) {
  using namespace queue;
  PrintFrom pf;
  pf.bed = std::move(bed);
  if (!pf.bed) return pf;
  if (u_.bedSettings.spread(pf.bed->target())) {
    pf.perModel = true;
    auto vs = variantsOf(ctx, *pf.bed);
    if (!vs) {
      u_.log.error("queue: read slices", "bed", pf.bed->id(), "error", vs.error());
    } else {
      pf.variants = std::move(*vs);
    }
    // A bed refused before any model's slice was made: its reason, in place of slicing.
    if (!pf.bed->slice_id().empty() && !pf.bed->stale()) {
      if (auto sl = u_.sliceRows.Slice(ctx, pf.bed->slice_id()); sl && refusal(*sl)) pf.slice = std::move(*sl);
    }
    return pf;
  }
  // The slice of a stale bed is not loaded, since it no longer matches the bed; plateReady answers
  // "slicing" from the stale mark.
  if (!pf.bed->slice_id().empty() && !pf.bed->stale()) {
    if (auto sl = u_.sliceRows.Slice(ctx, pf.bed->slice_id())) pf.slice = std::move(*sl);
  }
  return pf;
}

namespace queue {

// Readiness of the bed by itself, before any printer is considered. Empty means it can be printed.
std::string bedReady(const PrintFrom& pf) {
  if (pf.perModel) return anyReady(pf);
  bool slicing = false;
  return plateReady(pf, slicing);
}

std::string absentText(const Looks& l, const v1::Printer& p) {
  return server::absentText(p, !p.agent().empty() && l.draining && l.draining(p.agent()));
}

// The flag tells whether error codes are the cause. Errors come before a refusal of commands, so a
// printer with both is reported by its codes; once those are cleared or set aside, the refusal
// shows.
std::pair<std::string, bool> controlText(const v1::Printer& p) {
  if (auto b = blocking(p); !b.empty()) {
    return {p.name() + " reports: " + errorWords(b) + " (clear its codes to start anyway)", true};
  }
  if (!p.control_allowed()) {
    return {p.name() + " refuses commands (turn on LAN Only and Developer Mode on its screen)", false};
  }
  return {"", false};
}

std::string stays(const Looks& l, const v1::Printer& p) {
  if (auto a = absentText(l, p); !a.empty()) return a;
  return controlText(p).first;
}

// Reasons that end by themselves or with a cleared plate, the first one winning. A cool-down is
// over at the very moment it ends: an end equal to now no longer holds the printer.
std::string waitOn(const Looks& l, const v1::Printer& p, const std::set<std::string, std::less<>>& busy) {
  if (busy.contains(p.id())) return p.name() + " is busy";
  if (printing(p)) return p.name() + " is printing";
  if (!p.plate_clear()) return "waiting for a clear plate on " + p.name();
  if (l.cooldownEnd && l.cooldownEnd(p.id()) > l.now) return p.name() + " just failed to start a print";
  return {};
}

std::optional<Standing> standingOn(const Looks& l, const PrintFrom& pf, const v1::Target& target,
                                   const v1::Printer& p) {
  return standingOn(l, Asks(pf), target, Loaded(p));
}

std::optional<Standing> standingOn(const Looks& l, const Asks& asks, const v1::Target& target, const Loaded& lp) {
  const v1::Printer& p = lp.p;
  // Asked even for an absent printer, because it decides whether the printer is a candidate at
  // all.
  auto fed = feeding(l, asks, target, lp);
  if (!fed) return std::nullopt;
  Standing s;
  if (auto a = absentText(l, p); !a.empty()) {
    // The Fed just worked out is dropped on purpose: absence stands alone, with no trays or
    // missing filament beside it.
    s.fed.lasting = a;
    s.absent = true;
    return s;
  }
  s.fed = std::move(*fed);
  if (!s.fed.lasting.empty()) return s;
  // Reached when nothing else lasting is wrong, so codes is set just when clearing them would
  // remove the last such reason.
  if (auto [text, codes] = controlText(p); !text.empty()) {
    s.fed.lasting = text;
    s.codes = codes;
  }
  return s;
}

std::optional<Verdict> verdictOn(const Looks& l, const PrintFrom& pf, const v1::Target& target, const v1::Printer& p,
                                 const std::set<std::string, std::less<>>& busy, std::string_view hold) {
  return verdictOn(l, Asks(pf), target, Loaded(p), busy, hold);
}

// Looks for lasting reasons first, then for the first passing one in this order: slicing, a held
// place, the printer's own slice, the state of the printer, an old tray report. A lasting reason
// leaves passing empty, so a verdict does not carry both.
std::optional<Verdict> verdictOn(const Looks& l, const Asks& asks, const v1::Target& target, const Loaded& lp,
                                 const std::set<std::string, std::less<>>& busy, std::string_view hold) {
  const PrintFrom& pf = asks.from();
  const v1::Printer& p = lp.p;
  auto s = standingOn(l, asks, target, lp);
  if (!s) return std::nullopt;
  Verdict v;
  v.printer = p;
  v.fed = std::move(s->fed);
  v.absent = s->absent;
  v.codes = s->codes;
  if (!v.fed.lasting.empty()) return v;
  v.passing = v.fed.slicing;
  if (v.passing.empty() && !hold.empty()) {
    v.passing = fmt::format("after {} on {}, which is still slicing", hold, p.name());
  }
  // Asked even when a passing reason is already known, since a lasting answer outranks it. A Looks
  // without sliceFor skips the step.
  if (l.sliceFor && v.fed.slice && pf.bed) {
    auto f = l.sliceFor(*pf.bed, *v.fed.slice, p);
    if (f.lasting) {
      v.fed.lasting = f.reason;
      v.passing.clear();
      return v;
    }
    if (!f.slice) {
      if (v.passing.empty()) v.passing = f.reason;
    } else if (f.slice->id() != v.fed.slice->id()) {
      // A slice of the printer's own: its filaments are fed again.
      v.fed.own = std::make_shared<const v1::Slice>(std::move(*f.slice));
      // The wants are made here and not through asks.of, which would keep the address of a slice
      // that is held by this verdict and may be gone before the next one.
      feedFrom(l, v.fed, *v.fed.own, std::make_shared<const Asked>(printWants(&*pf.bed, *v.fed.own)), lp);
      if (!v.fed.lasting.empty()) {
        v.passing.clear();
        return v;
      }
    }
  }
  if (v.passing.empty()) v.passing = waitOn(l, p, busy);
  if (v.passing.empty()) v.passing = v.fed.unsaid;
  return v;
}

std::string filamentWords(const Looks& l, const Want& w) {
  // A known colour code gives the whole name, material included; without one the words are like
  // "PLA in #FF0000".
  if (!w.code.empty() && l.colorWords) {
    if (auto words = l.colorWords(w.code)) return *words;
  }
  if (!w.color.empty()) return w.material + " in " + w.color;
  return w.material;
}

std::string namesWords(const std::vector<std::string>& names) {
  if (names.empty()) return {};
  if (names.size() == 1) return names[0];
  std::string out;
  // The last name is left for the "and": I, J and K become "I, J and K", and two names need no
  // comma.
  for (size_t i = 0; i + 1 < names.size(); i++) out += (i ? ", " : "") + names[i];
  return out + " and " + names.back();
}

std::string onWords(const Lack& lack, const std::vector<std::string>& names) {
  return namesWords(names) + (names.size() < 2 ? " has" : " have") + " no " + lack.what +
         (lack.ams ? " in the AMS" : " loaded");
}

std::string anywhereWords(const Lack& lack) {
  return "no printer has " + lack.what + (lack.ams ? " in its AMS" : " loaded");
}

// Joins the verdicts of one job, given in printer order, into one text. Verdicts are sorted into
// kinds first, because the text goes from what will pass to what is missing, then to other lasting
// reasons, then to absent printers.
Wait waitFor(const v1::Target& target, int candidates, const std::vector<Verdict>& verdicts) {
  Wait w;
  if (candidates == 0) {
    if (target.any()) w.why = "no printer is connected";
    else if (target.printer_ids_size() == 1) w.why = "its printer is not connected";
    else if (target.printer_ids_size() > 1) w.why = "none of its printers is connected";
    else w.why = "no " + target.model() + " is connected";
    return w;
  }
  std::vector<std::string> passing, absent, other;
  struct Lacking {
    Lack lack;
    std::vector<std::string> names;
  };
  std::vector<Lacking> lacking;
  int present = 0;
  for (const auto& v : verdicts) {
    if (!v.absent) present++;
    if (v.fed.lasting.empty()) {
      // A ready printer adds an empty text here, which the last loop skips.
      passing.push_back(v.passing);
    } else if (v.absent) {
      absent.push_back(v.fed.lasting);
    } else if (v.fed.lacks) {
      auto it = std::find_if(lacking.begin(), lacking.end(), [&](const Lacking& x) { return x.lack == *v.fed.lacks; });
      if (it == lacking.end()) lacking.push_back({*v.fed.lacks, {v.printer.name()}});
      else it->names.push_back(v.printer.name());
    } else {
      other.push_back(v.fed.lasting);
      if (v.codes) w.codes.push_back(v.printer.id());
    }
  }
  std::vector<std::string> texts = passing;
  for (const auto& x : lacking) {
    if (static_cast<int>(x.names.size()) == present && present > 1) texts.push_back(anywhereWords(x.lack));
    else texts.push_back(onWords(x.lack, x.names));
  }
  texts.insert(texts.end(), other.begin(), other.end());
  texts.insert(texts.end(), absent.begin(), absent.end());
  std::vector<std::string> seen;
  for (auto& t : texts) {
    // Equal texts are kept once, at their first place, so the order of kinds built above survives.
    if (t.empty() || std::find(seen.begin(), seen.end(), t) != seen.end()) continue;
    seen.push_back(t);
  }
  for (size_t i = 0; i < seen.size(); i++) w.why += (i ? "; " : "") + seen[i];
  return w;
}

// The feeding part alone, without absence, errors or refusals, so feedPlans can show trays for a
// printer that cannot print right now.
std::optional<Fed> feedingOf(const Looks& l, const PrintFrom& pf, const v1::Target& target, const v1::Printer& p) {
  return feeding(l, Asks(pf), target, Loaded(p));
}

}  // namespace queue
}  // namespace tarvo::server
