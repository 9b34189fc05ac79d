// The simulated person: comes to printers some time after their prints ended, takes
// the parts off, refills nearly empty rolls, judges and retries prints, reloads plate
// changers and keeps the queue full, all through the services the app uses.
#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <set>

#include "internal/bambu/printer.h"
#include "internal/base/text.h"
#include "internal/connect/connect.h"
#include "internal/demo/demo.h"
#include "internal/layout/layout.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::demo {

using namespace std::chrono_literals;

namespace {

// The message is taken by value and moved on, so a caller can hand over a named message or a
// temporary alike.
template <class T>
connect::Request<T> req(T m) {
  return connect::Request<T>(std::move(m));
}

// clear() draws from these with below(4), so that number has to follow the length of this list.
const char* const kNotes[] = {"A corner lifted off the plate.", "Layer shift near the top.",
                              "Stringing across the openings; printing it again.",
                              "The first layer did not stick at one end."};
// colorOn() compares these without regard to case and draws among the matches, so their order
// gives no preference.
const std::vector<std::string> kPreferred{"#FF6A13", "#0A2989", "#00AE42", "#8E9089"};

uint64_t realNanos() {
  return static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
}

}  // namespace

// Lets callers treat a service that does not offer a call as having nothing to say, while other
// errors still count as failures.
bool unimplemented(const base::Error& e) { return e.hasCode() && e.code() == base::Code::Unimplemented; }

// An empty string means the camera call is not implemented, and the plate is then marked clear
// without a frame. Any other camera error is passed up and keeps the plate from being marked.
base::Result<std::string> frameOf(const base::Context& ctx, API& api, const std::string& printerID) {
  v1::GetCameraRequest cam;
  cam.set_printer_id(printerID);
  auto frame = api.Printers->GetCamera(ctx, req(cam));
  if (!frame && unimplemented(frame.error())) return std::string();
  if (!frame) return base::fail(frame.error());
  return frame->msg.frame().sha256();
}

// Returns what stands in the last parentheses, and only if the text ends with them: "stop
// (0300400C)" has 15 characters with the bracket at 5, so 15 - 5 - 2 = 8 characters are taken,
// "0300400C". Anything else gives an empty string.
std::string faultOf(std::string_view text) {
  if (text.empty() || text.back() != ')') return "";
  auto open = text.rfind('(');
  if (open == std::string_view::npos) return "";
  return std::string(text.substr(open + 1, text.size() - open - 2));
}

// Goes by the machine's local time zone: 08:00 is already open, 22:59 still is, 23:00 is not.
bool awake(Time t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  return tm.tm_hour >= 8 && tm.tm_hour < 23;
}

Person::Person(API& api, Printers& fleet, const Clock& clock, const base::Logger& log)
    : api_(api), fleet_(fleet), clock_(clock), log_(log), rng_(realNanos(), 2) {}

// Evenly spread from 6 to just under 70 minutes: a draw of 0.5 gives 6 + 32 = 38 minutes.
Duration Person::visitDelay() {
  return std::chrono::duration_cast<Duration>(6min) + Duration(static_cast<int64_t>(rng_.uniform() * 64 * 60e9));
}

// Starts with empty visit times and marks, so nothing remembered from an earlier run carries over.
// An error ends only the current round, and the next one begins a second later.
void Person::Run(const base::Context& ctx) {
  rng_ = Pcg(realNanos(), 2);
  due_.clear();
  unmarked_.clear();
  open_.reset();
  while (!ctx.done()) {
    if (auto r = round(ctx); !r && !ctx.done()) log_.info("demo: the person", "error", r.error());
    if (!ctx.sleep(1s)) return;
  }
}

// One pass over the fleet, then the plate changers, then the queue. The first error ends the pass,
// so the steps after it wait for the next round.
base::Status Person::round(const base::Context& ctx) {
  const Time now = clock_.Now();
  const bool up = awake(now);
  // open_ is empty before the first pass, so the opening state is logged once at the start and
  // after that only when it changes.
  if (!open_ || *open_ != up) {
    open_ = up;
    if (up) {
      log_.info("demo: the workshop is open until 23:00");
    } else {
      log_.info("demo: the workshop is closed until 08:00: finished prints wait on their plates");
    }
  }
  if (!up) return {};
  for (const auto& p : fleet_.all()) {
    const std::string& serial = p->spec().Serial;
    // The parts were taken on an earlier pass and only the mark is missing. Going through clear()
    // again would judge the same print a second time.
    if (unmarked_.contains(serial)) {
      TARVO_TRY(markClear(ctx, *p));
      continue;
    }
    auto [ended, attention] = p->PartsOnPlate();
    if (!attention) {
      // Forgetting the time here makes the next finished print draw a delay of its own.
      due_.erase(serial);
      continue;
    }
    auto it = due_.find(serial);
    // The delay runs from the pass that first sees the parts, not from the end of the print. One
    // that ends at 02:00 is first seen at 08:00 and visited between 08:06 and 09:10.
    if (it == due_.end()) it = due_.emplace(serial, now + std::chrono::duration_cast<Time::duration>(visitDelay())).first;
    if (now < it->second) continue;
    TARVO_TRY(clear(ctx, *p));
    due_.erase(serial);
  }
  TARVO_TRY(loadPlates(ctx, now));
  return keepQueued(ctx);
}

// The job is looked up before anything is touched, so a failed lookup leaves the printer as it was
// and the next pass repeats the whole visit.
base::Status Person::clear(const base::Context& ctx, Printer& p) {
  const std::string& id = p.spec().Serial;
  v1::ListJobsRequest lj;
  lj.set_printer_id(id);
  lj.set_limit(1);
  auto jobs = TARVO_TRY(api_.History->ListJobs(ctx, req(lj)));
  p.TakeParts();
  log_.info("demo: the person took the parts off", "printer", p.spec().Name);
  if (int rolls = p.FreshFilament(); rolls > 0) {
    log_.info("demo: the person put in fresh rolls", "printer", p.spec().Name, "rolls", rolls);
  }
  // The parts are off now and the printer no longer asks for a visit: until its plate
  // is marked clear, each pass tries that again, and a refused retry does not stop it.
  unmarked_.insert(id);
  // The outcome of the retry is held back until the plate has been marked, then returned for the
  // log.
  base::Status judged;
  if (jobs.msg.jobs_size() > 0 && !jobs.msg.jobs(0).bed_id().empty()) {
    const auto& job = jobs.msg.jobs(0);
    std::optional<std::string> note;
    if (job.state() == v1::JOB_STATE_SUCCEEDED) {
      // About 6 in 100 successful prints are sent back with one of the notes.
      if (rng_.uniform() < 0.06) note = kNotes[rng_.below(4)];
    } else if (job.state() == v1::JOB_STATE_FAILED && job.ended_by() == "printer") {
      std::string code = bambu::codeKey(faultOf(job.failure()));
      // A failure the printer reported is retried with its own text as the note, except for these
      // two codes. Failures ended by anyone else are left alone.
      if (code != "0300400C" && code != "0500400E") note = job.failure();
    }
    if (note) {
      log_.info("demo: the person sends a print back", "printer", p.spec().Name, "job", job.id(), "note", *note);
      v1::MarkFailedRequest mf;
      mf.set_job_id(job.id());
      mf.set_note(*note);
      mf.set_retry(true);
      if (auto r = api_.Queue->MarkFailed(ctx, req(mf)); !r) judged = base::fail(r.error());
    }
  }
  TARVO_TRY(markClear(ctx, p));
  return judged;
}

// Marks the printer's open notifications as seen, then its plate as clear. It may run many times
// for one visit, as round() calls it again while the serial stays in unmarked_.
base::Status Person::markClear(const base::Context& ctx, Printer& p) {
  const std::string& id = p.spec().Serial;
  auto list = api_.Notifications->ListNotifications(ctx, req(v1::ListNotificationsRequest{}));
  // A service without notifications counts as an empty list, and the plate is still marked.
  if (!list && !unimplemented(list.error())) return base::fail(list.error());
  v1::SeeNotificationsRequest see;
  const std::string& name = p.spec().Name;
  const v1::ListNotificationsResponse none;
  const auto& open = list ? list->msg : none;
  for (const auto& n : open.notifications()) {
    if (n.state() != "open") continue;
    // A notification without the printer's id is matched by its title. The space after the name
    // keeps "Birchwood is done" from matching Birch, while "Birch is done" does.
    if (n.printer_id() == id || n.title().find(name + "'s") != std::string::npos || n.title().starts_with(name + " ")) {
      see.add_ids(n.id());
    }
  }
  if (see.ids_size() > 0) (void)api_.Notifications->SeeNotifications(ctx, req(see));  // seen again next round
  const std::string frame = TARVO_TRY(frameOf(ctx, api_, id));
  v1::SetPlateClearRequest sc;
  sc.set_printer_id(id);
  sc.set_clear(true);
  sc.set_note("Took the parts off.");
  sc.set_frame_sha256(frame);
  TARVO_TRY(api_.Printers->SetPlateClear(ctx, req(sc)));
  // Reached only once the plate is marked. An error above leaves the serial in the set, so the
  // next open pass tries again.
  unmarked_.erase(id);
  return {};
}

base::Status Person::loadPlates(const base::Context& ctx, Time now) {
  auto list = TARVO_TRY(api_.Printers->ListPrinters(ctx, req(v1::ListPrintersRequest{})));
  for (const auto& pr : list.msg.printers()) {
    // The visit times share due_ with those for taking parts off; the prefix keeps a printer's two
    // visits apart.
    const std::string key = "plates " + pr.id();
    if (!pr.has_plate_changer() || !pr.plate_changer().asked_to_load()) {
      due_.erase(key);
      continue;
    }
    auto it = due_.find(key);
    if (it == due_.end()) it = due_.emplace(key, now + std::chrono::duration_cast<Time::duration>(visitDelay())).first;
    if (now < it->second) continue;
    // Loads as many plates as the changer last counted, or 6 when that count is zero.
    const int plates = pr.plate_changer().plates_loaded() > 0 ? pr.plate_changer().plates_loaded() : 6;
    v1::LoadPlatesRequest lp;
    lp.set_printer_id(pr.id());
    lp.set_plates(plates);
    TARVO_TRY(api_.Printers->LoadPlates(ctx, req(lp)));
    log_.info("demo: the person loaded plates", "printer", pr.name(), "plates", plates);
    // The list comes from the service, so a printer outside the simulated fleet is possible and
    // has no parts to take here.
    if (auto* sim = fleet_.bySerial(pr.id())) sim->TakeParts();
    const std::string frame = TARVO_TRY(frameOf(ctx, api_, pr.id()));
    v1::SetPlateClearRequest sc;
    sc.set_printer_id(pr.id());
    sc.set_clear(true);
    sc.set_note(fmt::format("Loaded {} plates and put a fresh one on.", plates));
    sc.set_frame_sha256(frame);
    TARVO_TRY(api_.Printers->SetPlateClear(ctx, req(sc)));
    due_.erase(key);
  }
  return {};
}

// Looks at the PLA rolls in the specs of the model's printers. The current colour wins if one of
// them has it; otherwise the draw is among preferred colours, then among the rest, and without PLA
// the result is empty. Coming from #FFFFFF to an X1C, it draws among #0A2989, #FF6A13 and #8E9089.
std::string Person::colorOn(std::string_view model, std::string_view current) {
  std::vector<std::string> all, preferred;
  for (const auto& p : fleet_.all()) {
    if (p->spec().Model != model) continue;
    for (const auto& t : p->spec().Trays) {
      if (t.material != "PLA" || t.color.empty()) continue;
      if (base::toUpper(t.color) == base::toUpper(current)) return t.color;
      all.push_back(t.color);
      for (const auto& c : kPreferred) {
        if (base::toUpper(c) == base::toUpper(t.color)) preferred.push_back(t.color);
      }
    }
  }
  if (!preferred.empty()) return preferred[size_t(rng_.below(static_cast<int>(preferred.size())))];
  if (!all.empty()) return all[size_t(rng_.below(static_cast<int>(all.size())))];
  return "";
}

namespace {

// A bed whose slice failed: the queue refuses it until it is changed.
bool sliceFailed(const v1::Bed& b) { return !b.stale() && b.slice_state() == v1::SLICE_STATE_FAILED; }

}  // namespace

// Chooses in three steps: the oldest bed of this model never printed, then one of its printed
// beds, then a printed bed of another model with some to spare. An empty result means the model
// gets nothing in this pass.
std::optional<v1::Bed> Person::pick(const v1::ListBedsResponse& beds, const std::string& model,
                                    const std::set<std::string>& queued, std::map<std::string, int>& spare) {
  std::vector<const v1::Bed*> fresh, same, other;
  for (const auto& b : beds.beds()) {
    if (b.items_size() == 0 || queued.contains(b.id()) || sliceFailed(b)) continue;
    if (b.settings().model() == model) {
      // A bed printing for the first time is not new any more.
      if (b.printed() > 0 || b.state() == v1::BED_STATE_PRINTING) {
        same.push_back(&b);
      } else {
        fresh.push_back(&b);
      }
    } else if (b.printed() > 0 && spare[b.settings().model()] > 0) {
      other.push_back(&b);
    }
  }
  auto oldest = [](auto* a, auto* b) { return a->updated_at() < b->updated_at(); };
  // What was never printed goes first, as a person prints what is new before printing
  // the old again.
  if (!fresh.empty()) return **std::min_element(fresh.begin(), fresh.end(), oldest);
  if (!same.empty()) {
    std::stable_sort(same.begin(), same.end(), oldest);
    // Drawing among the three least recently updated beds, or fewer if there are fewer, varies the
    // reprints without repeating the latest.
    return *same[size_t(rng_.below(static_cast<int>(std::min<size_t>(3, same.size()))))];
  }
  if (other.empty()) return std::nullopt;
  const v1::Bed& b = *other[size_t(rng_.below(static_cast<int>(other.size())))];
  // Counted down at once, so later picks in the same pass cannot take more than the other model
  // can spare.
  --spare[b.settings().model()];
  return b;
}

// Fills the queue until each model has one waiting print per printer or no bed can be found for
// it.
base::Status Person::keepQueued(const base::Context& ctx) {
  auto queued0 = api_.Queue->ListQueue(ctx, req(v1::ListQueueRequest{}));
  if (!queued0 && unimplemented(queued0.error())) return {};
  auto queue = TARVO_TRY(std::move(queued0));
  auto beds = TARVO_TRY(api_.Beds->ListBeds(ctx, req(v1::ListBedsRequest{})));
  std::set<std::string> queued;
  std::map<std::string, int> count, printers, spare;
  for (const auto& p : fleet_.all()) ++printers[p->spec().Model];
  for (const auto& j : queue.msg.jobs()) {
    // Jobs set for later block their bed from being queued twice, but do not count as waiting work
    // below.
    queued.insert(j.bed_id());
    if (j.later()) continue;
    std::string model = j.target().model();
    if (j.target().printer_ids_size() > 0) {
      // A job bound to printers counts for the model of the first one, whatever model its target
      // names.
      if (auto* p = fleet_.bySerial(j.target().printer_ids(0))) model = p->spec().Model;
    }
    if (!model.empty()) ++count[model];
  }
  // A model gives a bed to another only from what it has beyond one bed per printer of
  // its own: taking a model's last bed would leave its printers idle instead.
  for (const auto& b : beds.msg.beds()) {
    if (b.items_size() > 0 && !sliceFailed(b)) ++spare[b.settings().model()];
  }
  // With two A1 printers, five usable A1 beds leave 3 to spare and two leave none.
  for (auto& [model, n] : spare) n -= printers[model];
  std::set<std::string> none;  // models no bed can be found for in this pass
  for (;;) {
    // The model furthest from one waiting print per printer is served first, so that
    // the beds there are go where printers would otherwise wait.
    std::string model;
    // Starting at 1 leaves out models that already have a print per printer.
    double least = 1;
    for (const auto& m : fleet_.Models()) {
      // With one job for two A1 printers the fill is 0.5, so a P1S with none goes first. The
      // divisor is at least 1, as both come from the same fleet. Ties go to the model listed
      // first.
      const double fill = double(count[m]) / printers[m];
      if (!none.contains(m) && fill < least) {
        least = fill;
        model = m;
      }
    }
    if (model.empty()) break;
    std::optional<v1::Bed> chosen = pick(beds.msg, model, queued, spare);
    if (!chosen) {
      none.insert(model);
      continue;
    }
    if (chosen->settings().model() != model) {
      // A copy, because chosen is replaced by the edited bed further down.
      const v1::Bed b = *chosen;
      v1::SliceSettings s = b.settings();
      s.set_model(model);
      // These were set for the other model, so they are dropped, and the colour is picked anew
      // from the rolls the new model has.
      s.clear_process();
      s.clear_filament();
      s.clear_plate_type();
      s.set_color(colorOn(model, b.settings().color()));
      const std::string id = b.id();
      auto edited = TARVO_TRY(api_.Layout->Edit(ctx, id, "moved to another model", [&](std::vector<v1::Bed>& set) {
        for (auto& x : set) {
          if (x.id() != id) continue;
          *x.mutable_settings() = s;
          // Clearing first also removes printer ids, which would still tie the bed to printers of
          // its old model.
          x.mutable_target()->Clear();
          x.mutable_target()->set_model(model);
        }
        return base::ok();
      }));
      if (!edited.Bed) break;
      log_.info("demo: the person moved a bed to another model", "bed", edited.Bed->title(), "model", model);
      chosen = *edited.Bed;
    }
    v1::EnqueueRequest e;
    e.add_bed_ids(chosen->id());
    auto put = api_.Queue->Enqueue(ctx, req(e));
    // Noted before the answer is checked, so a refused bed is not picked again in this pass. A
    // moved bed needs it too, since beds still lists it under its old model.
    queued.insert(chosen->id());
    // A bed the queue refuses (its slice failed, say) is passed over for this pass;
    // ending the pass on it would leave every later model without work.
    if (!put && put.error().hasCode() && put.error().code() == base::Code::FailedPrecondition) {
      log_.info("demo: the person could not queue a bed", "bed", chosen->title(), "reason", put.error());
      continue;
    }
    TARVO_TRY(std::move(put));
    log_.info("demo: the person queued a bed", "bed", chosen->title(), "model", model);
    ++count[model];
  }
  return {};
}

}  // namespace tarvo::demo
