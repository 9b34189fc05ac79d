// The forecast: dispatch played forward without starting anything. Each Ready
// job goes to the lane of a fitting printer that frees first; only lasting
// reasons keep a job off a lane.
#include <algorithm>

#include "internal/server/dispatch/dispatch.h"
#include "internal/server/dispatch/queue.h"
#include "internal/server/queueservice.h"
#include "internal/server/server.h"
#include "internal/store/beds.h"
#include "internal/store/store.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {
namespace queue {
namespace {

// A paused print still holds the printer and its plate, so it counts as printing here.
bool printingNow(const v1::Printer& p) {
  auto st = p.status();
  return st == v1::PRINTER_STATUS_PREPARING || st == v1::PRINTER_STATUS_PRINTING || st == v1::PRINTER_STATUS_PAUSED;
}

// The next plate: cleared by the changer when it can, else by a person.
void nextPlate(Lane& l) {
  // A stack spends one plate on each clear and falls back to a person at 0, while a clearer has no
  // count to run down. With one plate left, the first call leaves byHand false and plates at 0,
  // and the next sets byHand.
  if (l.autoClear && (!l.stack || l.plates > 0)) {
    l.byHand = false;
    if (l.stack) l.plates--;
  } else {
    l.byHand = true;
  }
}

}  // namespace

// Looks for an active job on the printer first, and only then for a print the printer itself
// reports, which gets no job or bed id. An ends_at left at 0 means the end is unknown, and newLane
// carries that 0 into the lane.
std::optional<v1::ForecastRunning> runningOn(int64_t now, const v1::Printer& p, const std::vector<v1::Job>& active,
                                             const std::function<std::string(const v1::Job&)>& nameOf) {
  for (const auto& j : active) {
    if (j.printer_id() != p.id()) continue;
    v1::ForecastRunning r;
    r.set_job_id(j.id());
    r.set_bed_id(j.bed_id());
    r.set_name(nameOf(j));
    r.set_percent(j.percent());
    r.set_started_at(j.started_at());
    r.set_paused(j.state() == v1::JOB_STATE_PAUSED);
    r.set_sending(j.state() == v1::JOB_STATE_STARTING);
    const auto& cur = p.current();
    int64_t estimate = j.slice().estimate_seconds();
    // The printer's own remaining time beats the slice estimate, but only while it prints and its
    // report names this job or no job at all. Otherwise the minutes could belong to another print.
    if (p.has_current() && (cur.job_id().empty() || cur.job_id() == j.id()) && cur.remaining_minutes() > 0 &&
        printingNow(p)) {
      r.set_ends_at(now + int64_t{cur.remaining_minutes()} * 60'000);
    } else if (estimate > 0) {
      // A job still starting has its whole estimate ahead of it, whatever percent it carries.
      if (j.state() == v1::JOB_STATE_STARTING) {
        r.set_ends_at(now + estimate * 1000);
      } else {
        int64_t pct = std::clamp<int64_t>(j.percent(), 0, 100);
        // Seconds times the percent left times 10 gives milliseconds: 1000 s at 40 percent is 1000
        // * 60 * 10 = 600,000 ms. The clamp keeps an odd percent from placing the end before now
        // or beyond the full estimate.
        r.set_ends_at(now + estimate * (100 - pct) * 10);
      }
    }
    return r;
  }
  if (printingNow(p) && p.has_current()) {
    v1::ForecastRunning r;
    r.set_name(p.current().name());
    r.set_percent(p.current().percent());
    r.set_started_at(p.current().started_at());
    r.set_paused(p.status() == v1::PRINTER_STATUS_PAUSED);
    if (p.current().remaining_minutes() > 0) r.set_ends_at(now + int64_t{p.current().remaining_minutes()} * 60'000);
    return r;
  }
  return std::nullopt;
}

Lane newLane(int64_t now, const v1::Printer& p, std::string takesNothing, std::optional<v1::ForecastRunning> running) {
  Lane l;
  l.printer = p;
  l.takesNothing = std::move(takesNothing);
  l.running = std::move(running);
  const auto& c = p.plate_changer();
  l.autoClear = p.has_plate_changer() && c.ready();
  // Any sort but a clearer is taken to use up plates.
  l.stack = l.autoClear && c.sort() != v1::CHANGER_SORT_CLEARER;
  l.plates = p.has_plate_changer() ? c.plates_left() : 0;
  // A running print will leave a used plate, so the change after it is counted at once and may
  // spend a plate of the stack. An idle lane spends nothing: its first print needs a person only
  // if the plate isn't clear.
  if (l.running) {
    l.free = l.running->ends_at();
    nextPlate(l);
  } else {
    l.free = now;
    l.byHand = !p.plate_clear();
  }
  return l;
}

// Places entries greedily in the order given, each one pushing back the lane it lands on, so the
// order of entries decides the plan. A lane's free time of 0 means unknown, not now.
v1::ForecastResponse planForecast(int64_t now, std::vector<Lane> lanes, const std::vector<Entry>& entries) {
  v1::ForecastResponse out;
  out.set_now(now);
  std::map<std::string, Lane*, std::less<>> byID;
  // These pointers reach into the local lanes vector, which must not grow or be reordered from
  // here on.
  for (auto& l : lanes) byID[l.printer.id()] = &l;
  for (const auto& e : entries) {
    v1::ForecastWait w;
    w.set_job_id(e.job.id());
    w.set_bed_id(e.job.bed_id());
    w.set_name(e.title);
    w.set_why(e.why);
    if (!e.why.empty()) {
      *out.add_waiting() = std::move(w);
      continue;
    }
    std::vector<Verdict> aside;
    std::vector<std::string> alternatives;
    Lane* chosen = nullptr;
    const Fitting* chosenFit = nullptr;
    for (const auto& f : e.fits) {
      if (!f.verdict.fed.lasting.empty()) {
        aside.push_back(f.verdict);
        continue;
      }
      auto it = byID.find(f.verdict.printer.id());
      if (it == byID.end()) continue;
      alternatives.push_back(f.verdict.printer.id());
      Lane* l = it->second;
      // The earliest known time wins and a tie keeps the earlier fit. A lane with unknown time
      // loses to any known one, and is chosen only when all the fitting lanes are unknown.
      if (!chosen || (l->free != 0 && (chosen->free == 0 || l->free < chosen->free))) {
        chosen = l;
        chosenFit = &f;
      }
    }
    if (!chosen) {
      w.set_why(waitFor(e.job.target(), e.eligible, aside).why);
      *out.add_waiting() = std::move(w);
      continue;
    }
    v1::ForecastPrint p;
    p.set_job_id(e.job.id());
    p.set_bed_id(e.job.bed_id());
    p.set_name(e.title);
    p.set_starts_at(chosen->free);
    p.set_seconds(chosenFit->seconds);
    p.set_slicing(e.slicing);
    p.set_plate_by_hand(chosen->byHand);
    for (const auto& id : alternatives) {
      if (id != chosen->printer.id()) p.add_or_printer_ids(id);
    }
    // Without a known start and length there is no end, and the 0 passes on to every later print
    // of this lane.
    if (chosen->free != 0 && chosenFit->seconds > 0) {
      p.set_ends_at(chosen->free + int64_t{chosenFit->seconds} * 1000);
      chosen->free = p.ends_at();
    } else {
      chosen->free = 0;
    }
    // Must follow set_plate_by_hand: byHand speaks of the plate for the print just placed, and
    // this call settles it for the one after.
    nextPlate(*chosen);
    chosen->prints.push_back(std::move(p));
  }
  // Unknown ends are 0 and never raise the maximum, so ends_at covers known ends only and
  // ends_unknown tells that some lane runs past them.
  int64_t endsAt = 0;
  for (const auto& l : lanes) {
    auto* fl = out.add_lanes();
    fl->set_printer_id(l.printer.id());
    fl->set_printer_name(l.printer.name());
    fl->set_takes_nothing(l.takesNothing);
    if (l.running) {
      *fl->mutable_running() = *l.running;
      endsAt = std::max(endsAt, l.running->ends_at());
    }
    for (const auto& p : l.prints) {
      *fl->add_prints() = p;
      endsAt = std::max(endsAt, p.ends_at());
      if (p.plate_by_hand()) out.set_assumes_plates_cleared(true);
    }
    if (l.free == 0) out.set_ends_unknown(true);
  }
  out.set_ends_at(endsAt);
  return out;
}

}  // namespace queue

base::Result<v1::ForecastResponse> Dispatch::forecast(const base::Context& ctx, int64_t now) {
  using namespace queue;
  auto q = TARVO_TRY(u_.jobs.Queue(ctx));
  auto activeRows = TARVO_TRY(u_.jobs.ActiveJobs(ctx));
  std::vector<v1::Job> active;
  for (auto& a : activeRows) active.push_back(std::move(a.Job));
  auto printers = u_.live.printerList();
  auto looks = looksOf(now);
  BedPrints prints(*this, ctx);
  auto from = [&](const std::string& bedID) -> const PrintFrom& { return prints.of(bedID); };
  auto nameOf = [&](const v1::Job& j) {
    const auto& pf = from(j.bed_id());
    return pf.bed ? pf.bed->title() : j.name();
  };
  std::vector<Lane> lanes;
  // Lanes and fits come from the same printer list, so each fit finds its lane by id in
  // planForecast.
  for (const auto& p : printers) lanes.push_back(newLane(now, p, stays(looks, p), runningOn(now, p, active, nameOf)));
  std::vector<Entry> entries;
  const std::set<std::string, std::less<>> none;
  for (const auto& j : q) {
    if (j.state() != v1::JOB_STATE_QUEUED || j.later()) continue;
    Entry e;
    e.job = j;
    const auto& pf = from(j.bed_id());
    e.title = pf.bed ? pf.bed->title() : j.name();
    e.why = bedReady(pf);
    // Slicing passes by itself, so the job still gets a lane, but with 0 seconds, which leaves its
    // end unknown.
    if (e.why == "slicing") {
      e.slicing = true;
      e.why.clear();
    }
    if (e.why.empty()) {
      for (const auto& p : printers) {
        auto v = verdictOn(looks, pf, j.target(), p, none, "");
        if (!v) continue;
        e.eligible++;
        // Passing reasons don't count in a forecast, so they are dropped before planForecast can
        // hand the verdict to waitFor.
        v->passing.clear();
        Fitting f{std::move(*v), 0};
        if (!e.slicing && f.verdict.fed.slice) f.seconds = f.verdict.fed.slice->summary().estimate_seconds();
        e.fits.push_back(std::move(f));
      }
    }
    entries.push_back(std::move(e));
  }
  return planForecast(now, std::move(lanes), entries);
}

base::Result<connect::Response<v1::ForecastResponse>> queueService::Forecast(
    const base::Context& ctx, const connect::Request<v1::ForecastRequest>&) {
  // The clock is read once, so all lanes are reckoned from the same moment.
  auto out = s->dispatch().forecast(ctx, s->st().Now());
  if (!out) return base::fail(connectErr(out.error()));
  return connect::Response<v1::ForecastResponse>(std::move(*out));
}

}  // namespace tarvo::server
