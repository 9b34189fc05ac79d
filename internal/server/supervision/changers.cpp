// A plate changer at a print's end: a clearer pushes the parts off, a stack gives
// a fresh plate, and an empty stack leaves the plate for the person, who is told.
#include <fmt/format.h>

#include "internal/reach/reach.h"
#include "internal/server/camera/camera.h"
#include "internal/server/eventlog.h"
#include "internal/server/inbox/inbox.h"
#include "internal/server/server.h"
#include "internal/server/storage/storage.h"
#include "internal/server/supervision/supervision.h"
#include "internal/store/store.h"
#include "internal/uid/uid.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {
namespace {

// 24 hours, or 86,400,000 ms: how long the request to load plates stays open.
constexpr int64_t kAskForMs = 24 * 3600'000;

// Runs as a task of its own, since taking a picture and sending may be slow. The picture is an
// extra: without a frame or its bytes the message goes out as text alone.
void tellOutOfPlates(const Supervision::Uses& u, const base::Context& ctx, const std::string& id, const v1::Printer& p,
                     const v1::Job& job) {
  reach::Message m;
  m.Body = fmt::format(
      "Its stack was empty when {} ended, so its plate is not marked clear. Load plates, say how many in tarvo ({}'s "
      "page, Loaded plates), and say whether the plate on it is clear.",
      job.name(), p.name());
  if (auto frame = u.camera.takePicture(ctx, p)) {
    if (auto bytes = u.storage.readBytes(ctx, frame->sha256())) {
      m.Attachments.push_back({"camera.jpg", "image/jpeg", std::move(*bytes)});
      // Added only once the picture is attached, so the text does not promise one that is not
      // there.
      m.Body += " The picture is its camera now.";
    }
  }
  // The same id that SetPlatesAsked stored for the printer, which ties the sent message to that
  // record.
  m.ID = id;
  m.Kind = "help";
  m.Urgent = false;
  m.Title = fmt::format("Load plates on {}'s changer", p.name());
  m.ExpiresAt = u.clock.nowMs() + kAskForMs;
  m.From = reach::From{};
  m.From->App = "tarvo";
  m.From->Task = job.name();
  m.From->Reason = "its plate changer ran out of plates";
  // A failed send is logged and not tried again here; the stored id stays as it is.
  if (auto sent = u.inbox.Send(ctx, p.id(), m); !sent) {
    u.log.info("changers: could not tell the person", "printer", p.name(), "error", sent.error());
    return;
  }
  u.log.info("changers: told the person to load plates", "printer", p.name(), "message", id);
}

// The id is stored before anything is sent, and if that fails nobody is asked, so no message goes
// out that the printer's record does not know.
void outOfPlates(const Supervision::Uses& u, const base::Context& ctx, const v1::Printer& p, const v1::Job& job) {
  std::string id = "tarvo-plates-" + uid::ID();
  if (auto st = u.changers.SetPlatesAsked(ctx, p.id(), id); !st) {
    u.log.error("changers: out of plates", "printer", p.name(), "error", st.error());
    return;
  }
  (void)u.live.refreshPrinter(ctx, p.id());  // a failure leaves the old record shown
  // The id, printer and job are copied because the caller's may be gone when the task runs. u is
  // only borrowed, so the Uses must outlive the inbox's tasks.
  u.inbox.tasks().spawn([&u, id, p, job](const base::Context& t) { tellOutOfPlates(u, t, id, p, job); });
}

}  // namespace

// Decides whether a finished print left a free plate, and marks it clear only if so. Each early
// return leaves the mark untouched, so in doubt the plate waits for a person.
void Supervision::plateFreed(const base::Context& ctx, const v1::Printer& p, const v1::Job& job, v1::JobState end) {
  if (!p.has_plate_changer() || end != v1::JOB_STATE_SUCCEEDED) return;
  const auto& c = p.plate_changer();
  auto event = [&](std::string_view text) { u_.eventLog.add(ctx, p.id(), "changer", text, "", job.id()); };
  bool forChanger = false;
  // Stays false without a slice id, when the slice cannot be read, or when its settings name no
  // changer: the print may then lack the steps that change the plate.
  if (!job.slice_id().empty()) {
    if (auto sl = u_.slices.Slice(ctx, job.slice_id())) forChanger = !sl->settings().plate_changer().empty();
  }
  if (!forChanger) {
    event("the plate stays: the print was not sliced for its plate changer (a print started elsewhere)");
    return;
  }
  std::string note;
  // A clearer has no stack to count; any other sort is treated as a stack, and an empty one ends
  // here with the person asked.
  if (c.sort() == v1::CHANGER_SORT_CLEARER) {
    event("cleared the plate");
    note = "it pushed the parts off at the end of " + job.name();
  } else if (c.plates_left() <= 0) {
    event("out of plates: its stack was empty when " + job.name() + " ended, so the plate waits for you");
    outOfPlates(u_, ctx, p, job);
    return;
  } else {
    // The plate is counted before the mark is made, and a failed count returns without marking it
    // clear.
    auto used = u_.changers.UsePlate(ctx, p.id());
    if (!used) {
      u_.log.error("changers: count a plate", "printer", p.name(), "error", used.error());
      return;
    }
    // Both numbers are as UsePlate returns them: 4 and 5 read "4 of 5 plates left".
    auto [left, loaded] = *used;
    note = fmt::format("a fresh plate from its stack at the end of {}; {} of {} left", job.name(), left, loaded);
    event(fmt::format("changed the plate: {} of {} plates left", left, loaded));
  }
  v1::PlateMark mark;
  mark.set_clear(true);
  // Names the changer as the one who cleared the plate, and the note says how, so the mark can be
  // told from a person's.
  mark.set_by(c.name());
  mark.set_how("changer");
  mark.set_note(note);
  if (auto st = u_.printers.MarkPlate(ctx, p.id(), mark); !st) {
    u_.log.error("changers: mark the plate", "printer", p.name(), "error", st.error());
    return;
  }
  (void)u_.live.refreshPrinter(ctx, p.id());  // a failure leaves the old record shown
  u_.log.info("changers: the plate changer freed the plate", "printer", p.name(), "changer", c.name());
}

}  // namespace tarvo::server
