// The camera guard: every printing job's frames kept, and the print judged by the
// vision model against pictures of the expected plate; the person is asked when
// it looks to be failing, and the answer is carried out.
#include <fmt/format.h>

#include "internal/base/codes.h"
#include "internal/base/text.h"
#include "internal/mesh/mesh.h"
#include "internal/server/bedsettings/bedsettings.h"
#include "internal/server/camera/camera.h"
#include "internal/server/inbox/inbox.h"
#include "internal/server/printers/printers.h"
#include "internal/server/server.h"
#include "internal/server/slices/slices.h"
#include "internal/server/storage/storage.h"
#include "internal/server/supervision/supervision.h"
#include "internal/slicer/sliced.h"
#include "internal/store/beds.h"
#include "internal/store/store.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {

using namespace std::chrono_literals;

namespace {

// Each pass of guard over the printing jobs does two things with a fresh camera frame: it stores
// one for the job, and it starts a look by the vision model. Both run as their own tasks, so a
// pass waits for neither. A look goes from checkPrint, which records the verdict, to alert, which
// asks the person, to awaitAnswer, which records the answer, and to act, which carries it out.
// lastFrame, lastCheck, checking, quietTill and plates are shared between these tasks and are
// touched under the server's lock, which is let go before slow work. Questions are also kept in
// the store, so resumeAlerts can pick them up again.
constexpr int64_t kFrameEveryMs = 120'000;
// A frame 20,000 ms old is still used; an older one makes the pass ask for the camera instead.
constexpr int64_t kFreshFrameMs = 20'000;
constexpr auto kCameraWant = 30s;
constexpr auto kCheckLimit = 180s;
constexpr int kFirstLayer = 4;
// At this confidence or above one failing verdict is enough to ask: 0.85 asks at once, 0.8 needs
// the look before it to have said failing too.
constexpr double kSureAt = 0.85;
constexpr int64_t kAskedMs = 3 * 3600'000;
// Ten minutes longer than kAskedMs, so the question runs out in the inbox before the wait for it
// does.
constexpr auto kAwaitAsk = 3h + 10min;
constexpr int64_t kQuietMs = 45 * 60'000;
constexpr size_t kPlatesKept = 9;
constexpr std::string_view kFailedNote = "it looked to be failing, and the person said so";

// Intervals between frames and looks are measured on the steady clock, so setting the wall clock
// neither hurries nor delays them. These values must not be mixed with nowMs, which dates frames
// and records.
int64_t steadyMs(const base::Clock& c) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(c.steadyNow().time_since_epoch()).count();
}

// The ids are what act compares answers with, so the two must change together. An id not listed
// above the last return gets the handled-again choice.
reach::Choice choice(std::string_view id) {
  if (id == "keep") return {"keep", "It's fine, keep printing"};
  if (id == "pause") return {"pause", "Pause it"};
  if (id == "stop") return {"stop", "Stop it and go on to the next print"};
  if (id == "again") return {"again", "Stop it and print it again"};
  if (id == "handled") return {"handled", "It failed: I'll clear it"};
  return {"handled-again", "It failed: I'll clear it, then print it again"};
}

// Ends without a full stop, since checkPrint's sentence adds its own.
std::string filamentWords(const v1::Slice& slice) {
  const auto& sum = slice.summary();
  if (sum.material().empty()) return "Filament unknown";
  if (sum.color().empty()) return "Filament " + sum.material();
  return fmt::format("Filament {}, color {}", sum.material(), sum.color());
}

// "4m0s", "1h12m0s", "0s": an age to the nearest minute.
std::string ageWords(int64_t ms) { return base::duration(std::chrono::minutes((ms + 30'000) / 60'000)); }

}  // namespace

// Marks an ended job failed and, when asked, queues its bed again at the front.
// The queue's own markFailed takes this over once the queue service has it.
base::Status markFailedSeam(const Supervision::Uses& u, const base::Context& ctx, std::string_view jobId, std::string_view note,
                            bool again) {
  // The mark is made first and stays, even when the print cannot be queued again because it has no
  // bed or because Enqueue fails.
  auto job = TARVO_TRY(u.jobs.MarkFailed(ctx, jobId, note));
  u.events.publishChange(v1::TOPIC_JOBS, job.id());
  if (!again) return {};
  if (job.bed_id().empty()) {
    return base::fail(base::precondition("a print without a bed cannot be printed again"));
  }
  store::NewJob nj;
  nj.BedID = job.bed_id();
  nj.Name = job.name();
  nj.Front = true;
  // Ties the new queue entry to the job it repeats.
  nj.RetryOf = job;
  TARVO_TRY(u.jobs.Enqueue(ctx, nj));
  u.events.publishChange(v1::TOPIC_QUEUE);
  u.events.nudge();
  return {};
}

// Hands out a shared pointer taken under the lock, so a look keeps its client alive even if the
// settings replace it meanwhile. Null means the looks are switched off or not set up.
std::shared_ptr<const vision::Client> Supervision::visionClient() const {
  base::MutexLock g(u_.lock.mu());
  return visionOff ? nullptr : vision;
}

// Decides per printing job what is due and leaves the work to tasks. Jobs whose printer is offline
// or reports no current print are passed over without touching their times, so they are due as
// soon as the printer is back.
void Supervision::guard(const base::Context& ctx) {
  auto jobs = u_.jobs.ActiveJobs(ctx);
  if (!jobs) return;
  const base::Clock& clock = u_.clock;
  for (const auto& job : *jobs) {
    if (job.Job.state() != v1::JOB_STATE_PRINTING) continue;
    auto p = u_.live.printer(job.Job.printer_id());
    if (!p || !p->online() || !p->has_current()) continue;
    const std::string& id = job.Job.id();
    int64_t now = steadyMs(clock);
    bool frameDue = false, checkDue = false;
    Camera::Frame frame;
    {
      // What is due and the frame are read under one hold of the lock, which frameLocked needs. It
      // is released before the camera is asked for or a task is started.
      base::MutexLock g(u_.lock.mu());
      auto lf = lastFrame.find(id);
      frameDue = lf == lastFrame.end() || now - lf->second >= kFrameEveryMs;
      auto lc = lastCheck.find(id);
      // The time since the last look is not enough by itself: lastCheck is set when a look ends,
      // so during a long one it still holds the older time. The checking set keeps a second look
      // from starting beside it.
      checkDue = vision && !visionOff && p->current().layer() >= kFirstLayer &&
                 (lc == lastCheck.end() ||
                  now - lc->second >= std::chrono::duration_cast<std::chrono::milliseconds>(checkEvery).count()) &&
                 !checking.contains(id);
      frame = u_.camera.frameLocked(p->id());
    }
    if (!frameDue && !checkDue) continue;
    // Nothing is marked as done here, so the same work is still due on the next pass, when the
    // camera may have delivered.
    if (!frame.jpeg || clock.nowMs() - frame.at > kFreshFrameMs) {
      u_.camera.wantCamera(*p, kCameraWant);
      continue;
    }
    if (frameDue) {
      {
        // Set before the task runs and whatever becomes of it: a frame that could not be stored is
        // followed by another two minutes later, not on the next pass.
        base::MutexLock g(u_.lock.mu());
        lastFrame[id] = now;
      }
      // The printer and the picture are copied into the task, which may outlive this pass and its
      // loop variables.
      tasks_.spawn([this, id, p = *p, jpeg = *frame.jpeg](const base::Context& t) { keepFrame(t, id, p, jpeg); });
    }
    if (checkDue) {
      {
        // Must come before the spawn. A quick task could otherwise end first, and its id, inserted
        // afterwards, would block further looks at this print.
        base::MutexLock g(u_.lock.mu());
        checking.insert(id);
      }
      bool started = tasks_.spawn([this, job, p = *p, jpeg = *frame.jpeg](const base::Context& t) {
        // Bounds the whole look, from rendering and the model's answer to sending the question.
        // The wait for the person is not under it, since alert gives that a task of its own.
        auto [c, cancel] = base::Context::withTimeout(t, kCheckLimit);
        if (auto st = checkPrint(c, job, p, jpeg); !st) {
          u_.log.info("guard: check", "job", job.Job.id(), "error", st.error().text());
        }
        cancel();
        checkEnded(job.Job.id());
      });
      // A task that did not start cannot report its own end, so it is reported here. Otherwise the
      // job would stay in checking and not be looked at again.
      if (!started) {
        u_.log.info("guard: check", "job", id, "error", "it could not be started");
        checkEnded(id);
      }
    }
  }
}

// Both changes are made under one hold of the lock, so a pass cannot see the look as over while
// its old time still stands. The interval counts from here: with looks every 60 s, one asked at 60
// and answered at 105 makes the next due at 165.
void Supervision::checkEnded(const std::string& jobId) {
  base::MutexLock g(u_.lock.mu());
  lastCheck[jobId] = steadyMs(u_.clock);
  checking.erase(jobId);
}

// The bytes are stored before the record that names them, so a recorded frame refers to a file
// that was written. Failures are logged and cost this one frame.
void Supervision::keepFrame(const base::Context& ctx, std::string jobId, const v1::Printer& p, std::string jpeg) {
  auto sha = u_.storage.storeBytes(ctx, jpeg, "frame.jpg", "timelapse");
  if (!sha) {
    u_.log.info("guard: keep frame", "job", jobId, "error", sha.error().text());
    return;
  }
  v1::Frame f;
  f.set_at(u_.clock.nowMs());
  if (p.has_current()) {
    f.set_layer(p.current().layer());
    f.set_percent(p.current().percent());
  }
  f.set_sha256(*sha);
  if (auto st = u_.notices.AddFrame(ctx, jobId, f); !st) {
    u_.log.info("guard: record frame", "job", jobId, "error", st.error().text());
  }
}

// Loads outside the lock, because reading and parsing the sliced file takes time. Two tasks may
// therefore load the same slice at once; the later result replaces the earlier. A failed load
// caches nothing and is tried again at the next look.
base::Result<std::shared_ptr<const Plate3D>> Supervision::plateOf(const base::Context& ctx, const v1::Slice& slice) {
  {
    base::MutexLock g(u_.lock.mu());
    if (auto it = plates.find(slice.id()); it != plates.end()) return it->second;
  }
  auto bytes = TARVO_TRY(u_.storage.readBytes(ctx, slice.output_sha256()));
  auto plate = std::make_shared<Plate3D>();
  plate->parts = TARVO_TRY(mesh::Load3MF(bytes));
  plate->layerZ = slicer::LayerHeights(bytes);
  for (const auto& m : plate->parts) {
    // A part without triangles has no extent to add to the plate's height.
    if (m.Triangles.empty()) continue;
    plate->maxZ = std::max(plate->maxZ, m.Bounds().second.Z);
  }
  base::MutexLock g(u_.lock.mu());
  // The cache is emptied whole when a tenth plate arrives. Looks still using an old plate hold it
  // by their own shared pointer.
  if (plates.size() >= kPlatesKept) plates.clear();
  plates[slice.id()] = plate;
  return std::shared_ptr<const Plate3D>(plate);
}

// Gathers pictures and words for the model, records its verdict, shows it on the live printer and
// then decides whether to ask. An error before AddCheck leaves no check behind; the caller logs it
// and the next look follows after the usual interval.
base::Status Supervision::checkPrint(const base::Context& ctx, const store::ActiveJob& job, const v1::Printer& p,
                                     std::string jpeg) {
  const auto& cur = p.current();
  int layer = cur.layer(), total = cur.total_layers(), percent = cur.percent();
  vision::Question q;
  std::optional<std::string> expected;
  if (!job.Job.slice_id().empty()) {
    auto slice = TARVO_TRY(u_.slices.Slice(ctx, job.Job.slice_id()));
    auto plate = TARVO_TRY(plateOf(ctx, slice));
    // Layers count from 1, so layer 5 reads layerZ[4]. Without a known height for the layer it is
    // taken in proportion: layer 25 of 100 on a 40 mm plate gives 10 mm. With no layer total
    // either, the full height stands.
    double height = plate->maxZ;
    if (layer >= 1 && static_cast<size_t>(layer) <= plate->layerZ.size()) height = plate->layerZ[layer - 1];
    else if (total >= 1) height = plate->maxZ * layer / total;
    // The bed size used when the presets are not loaded or do not list the slice's model.
    double bedX = 256, bedY = 256;
    {
      base::MutexLock g(u_.lock.mu());
      if (const auto& cat = u_.bedSettings.presetsLocked()) {
        for (const auto& m : cat->models()) {
          if (m.model() == slice.settings().model()) {
            bedX = m.bed_x();
            bedY = m.bed_y();
            break;
          }
        }
      }
    }
    expected = TARVO_TRY(mesh::RenderPNG(plate->parts, 512, mesh::Color{}, {}, {}, bedX, bedY, height));
    // A cut height of 0 leaves the parts whole, which gives the picture of the finished print.
    auto finished = TARVO_TRY(mesh::RenderPNG(plate->parts, 384, mesh::Color{}, {}, {}, bedX, bedY, 0));
    q.Context = fmt::format(
        "Printing {} on a Bambu {}. Layer {} of {} ({}%), so the parts should stand about {:.1f} mm of {:.1f} mm. "
        "{}.",
        base::quote(job.Job.name()), p.model(), layer, total, percent, height, plate->maxZ, filamentWords(slice));
    // Copied, not moved, because the same picture is stored with the check and sent to the person
    // later.
    q.Pictures.push_back({"image/png", *expected, "How the plate should look now (parts cut at the current height):"});
    q.Pictures.push_back({"image/png", std::move(finished), "The parts when finished:"});
  } else {
    q.Context = fmt::format(
        "Printing {} on a Bambu {}, started outside tarvo: what is on the plate is not known. Layer {} of {} ({}%).",
        base::quote(job.Job.name()), p.model(), layer, total, percent);
  }
  if (auto frames = u_.notices.Frames(ctx, job.Job.id(), 0); frames) {
    const auto& fs = *frames;
    // With ten frames this adds the first and the loop below adds the eighth to tenth. With three
    // or fewer the loop starts at the first itself, so it is not sent twice. Frames that cannot be
    // read are left out and the look goes on.
    if (fs.size() > 3) {
      if (auto b = u_.storage.readBytes(ctx, fs.front().sha256())) {
        q.Pictures.push_back({"image/jpeg", std::move(*b),
                              fmt::format("Camera when the print began (layer {}): anything already there then is "
                                          "the printer or the room, not the print:",
                                          fs.front().layer())});
      }
    }
    int64_t now = u_.clock.nowMs();
    for (size_t i = fs.size() > 3 ? fs.size() - 3 : 0; i < fs.size(); i++) {
      if (auto b = u_.storage.readBytes(ctx, fs[i].sha256())) {
        q.Pictures.push_back({"image/jpeg", std::move(*b),
                              fmt::format("Camera, {} ago (layer {}):", ageWords(now - fs[i].at()), fs[i].layer())});
      }
    }
  }
  q.Pictures.push_back({"image/jpeg", jpeg, "Camera, now:"});
  auto client = visionClient();
  // The service may have been switched off while the pictures were made. The look then ends
  // without a check and without an error.
  if (!client) return {};
  auto verdict = TARVO_TRY(client->Judge(ctx, q));
  // Read before the new check is added, so the last entry is the look before this one. A failed
  // read counts as no earlier checks.
  auto earlier = u_.notices.Checks(ctx, job.Job.id());
  std::vector<v1::PrintCheck> before = earlier ? std::move(*earlier) : std::vector<v1::PrintCheck>{};

  v1::PrintCheck check;
  check.set_at(u_.clock.nowMs());
  check.set_layer(layer);
  check.set_percent(percent);
  // A word other than ok or failing becomes unsure, which does not lead to a question.
  check.set_verdict(verdict.Word == "ok"        ? v1::VERDICT_OK
                    : verdict.Word == "failing" ? v1::VERDICT_FAILING
                                                : v1::VERDICT_UNSURE);
  check.set_confidence(verdict.Confidence);
  check.set_reason(verdict.Reason);
  check.set_model(verdict.Model);
  check.set_cost(verdict.Cost);
  // The check is worth keeping without its pictures, so a failure to store one just leaves its
  // hash unset.
  if (auto sha = u_.storage.storeBytes(ctx, jpeg, "frame.jpg", "timelapse")) check.set_frame_sha256(*sha);
  if (expected) {
    if (auto sha = u_.storage.storeBytes(ctx, *expected, "expected.png", "picture")) check.set_expected_sha256(*sha);
  }
  // This gives the check its id, which the live printer shows and alert builds the message from,
  // so it must come before both.
  TARVO_TRY(u_.notices.AddCheck(ctx, job.Job.id(), check));
  u_.log.info("guard: looked", "job", job.Job.id(), "printer", p.name(), "layer", layer, "verdict", verdict.Word,
               "confidence", verdict.Confidence, "reason", verdict.Reason);
  v1::Printer copy;
  bool changed = false;
  {
    base::MutexLock g(u_.lock.mu());
    // The printer may have gone or ended its print during the look; then there is nothing to show
    // the check on. The copy is taken under the lock and published after it.
    if (auto* live = u_.live.printerLocked(p.id()); live && live->has_current()) {
      *live->mutable_current()->mutable_check() = check;
      copy = *live;
      changed = true;
    }
  }
  if (changed) u_.events.publishPrinter(copy);
  u_.events.publishChange(v1::TOPIC_JOBS, job.Job.id());

  if (check.verdict() != v1::VERDICT_FAILING) return {};
  // Two looks in a row must say failing. An ok or unsure look between them starts the count over,
  // and the confidence of neither matters.
  bool twice = !before.empty() && before.back().verdict() == v1::VERDICT_FAILING;
  if (check.confidence() < kSureAt && !twice) return {};
  // One open question per print: while an earlier one has no answer, further failing looks are
  // recorded without asking.
  for (const auto& c : before) {
    if (c.alerted() && c.answered_at() == 0) return {};  // still asked
  }
  {
    // After the person said to keep printing, or did not answer, the verdicts are still recorded
    // but no new question goes out until this time has passed.
    base::MutexLock g(u_.lock.mu());
    if (auto it = quietTill.find(job.Job.id()); it != quietTill.end() && it->second > u_.clock.nowMs()) return {};
  }
  return alert(ctx, job, p, check, expected, jpeg);
}

// Offers only what can be carried out: pause and stop need a printer tarvo may control, otherwise
// the person is asked to do it. Printing again needs a bed to queue.
base::Status Supervision::alert(const base::Context& ctx, const store::ActiveJob& job, const v1::Printer& p,
                                 const v1::PrintCheck& check, const std::optional<std::string>& expected,
                                 const std::string& frame) {
  int total = p.has_current() ? p.current().total_layers() : 0;
  std::string body = fmt::format(
      "{}\n\nLayer {} of {} ({}%). The first picture is the camera now, the second how the plate should look.",
      check.reason(), check.layer(), total, check.percent());
  bool hasBed = !job.Job.bed_id().empty();
  reach::Message m;
  if (p.control_allowed()) {
    m.Choices = {choice("keep"), choice("pause"), choice("stop")};
    if (hasBed) m.Choices.push_back(choice("again"));
  } else {
    m.Choices = {choice("keep"), choice("handled")};
    if (hasBed) m.Choices.push_back(choice("handled-again"));
    body += " tarvo cannot stop this printer itself (it needs LAN Only and Developer Mode): stop it on its screen.";
  }
  m.Attachments.push_back({"camera.jpg", "image/jpeg", frame});
  if (expected) {
    m.Attachments.push_back({"expected.png", "image/png", *expected});
  } else {
    // Must match the end of the body's text above word for word, or the message would go on
    // promising a second picture that is not attached.
    constexpr std::string_view two = " The first picture is the camera now, the second how the plate should look.";
    if (auto at = body.find(two); at != std::string::npos) body.replace(at, two.size(), " The picture is the camera now.");
  }
  // Made from the check's id, so the message and the check it asks about can be matched.
  m.ID = "tarvo-check-" + check.id();
  m.Kind = "question";
  m.Urgent = true;
  m.Title = fmt::format("{}'s print looks like it is failing", p.name());
  m.Body = body;
  m.ExpiresAt = u_.clock.nowMs() + kAskedMs;
  m.From = reach::From{};
  m.From->App = "tarvo";
  m.From->Task = job.Job.name();
  m.From->Reason = "the camera, looked at every few minutes";
  // The question is tied to its check before it goes: an answer that comes at once,
  // or after a restart, finds the check it answers.
  TARVO_TRY(u_.notices.SetCheckAlert(ctx, check.id(), m.ID));
  if (auto sent = u_.inbox.Send(ctx, p.id(), m); !sent) {
    (void)u_.notices.SetCheckAlert(ctx, check.id(), "");  // nobody was asked after all
    return base::fail(sent.error());
  }
  u_.log.info("guard: asked the person", "job", job.Job.id(), "printer", p.name(), "message", m.ID);
  u_.events.publishChange(v1::TOPIC_JOBS, job.Job.id());
  // The wait can last hours and so cannot run inside the look, which is cut at kCheckLimit. The
  // ids are copied because the check and the message are gone by then.
  tasks_.spawn([this, checkId = check.id(), jobId = job.Job.id(), id = m.ID](const base::Context& t) {
    awaitAnswer(t, checkId, jobId, id);
  });
  return {};
}

// Waits for the outcome, records it, then acts on it. It works from ids alone, so the same code
// serves a new question and one taken up again by resumeAlerts.
void Supervision::awaitAnswer(const base::Context& ctx, std::string checkId, std::string jobId, std::string alertId) {
  auto [wait, cancel] = base::Context::withTimeout(ctx, kAwaitAsk);
  auto got = u_.inbox.Await(wait, alertId);
  cancel();
  // The wait was cut short or failed. The check stays unanswered in the store, where resumeAlerts
  // can find it.
  if (!got) return;
  // Withdrawn at the print's end: that answer is recorded there, and stands.
  if (got->Word == "withdrawn") return;
  // An outcome without a choice counts as expired, which act treats like keep.
  std::string answer = got->Given && !got->Given->Choices.empty() ? got->Given->Choices.front() : "expired";
  if (auto checks = u_.notices.Checks(ctx, jobId)) {
    for (const auto& c : *checks) {
      if (c.id() == checkId && c.answered_at() != 0) return;  // the first answer stands
    }
  }
  // An answer that could not be recorded is not acted on.
  if (auto st = u_.notices.AnswerCheck(ctx, checkId, answer); !st) return;
  u_.events.publishChange(v1::TOPIC_JOBS, jobId);
  u_.log.info("guard: the person answered", "job", jobId, "answer", answer);
  act(ctx, jobId, answer);
}

// Does nothing if the job can no longer be read as active. An unanswered question is treated as a
// wish to go on printing, so silence does not stop a print.
void Supervision::act(const base::Context& ctx, const std::string& jobId, const std::string& answer) {
  auto job = u_.jobs.ActiveJob(ctx, jobId);
  if (!job) return;
  if (answer == "keep" || answer == "expired") {
    base::MutexLock g(u_.lock.mu());
    quietTill[jobId] = u_.clock.nowMs() + kQuietMs;
  } else if (answer == "pause") {
    if (auto st = u_.control.pause(ctx, job->Job.printer_id()); !st) {
      u_.log.warn("guard: pause", "job", jobId, "error", st.error().text());
    }
  } else if (answer == "stop" || answer == "again") {
    if (auto st = u_.control.stop(ctx, job->Job.printer_id()); !st) {
      u_.log.warn("guard: stop", "job", jobId, "error", st.error().text());
      // Without a stop the print is still running, so it must not be waited for and marked failed.
      return;
    }
    failWhenEnded(ctx, jobId, std::string(kFailedNote), answer == "again", 10min);
  } else if (answer == "handled" || answer == "handled-again") {
    // Here the person has to walk to the printer and stop it, hence hours instead of the ten
    // minutes given to a stop tarvo sent itself.
    failWhenEnded(ctx, jobId, std::string(kFailedNote), answer == "handled-again", 6h);
  }
}

// Polls the job every ten seconds until it has ended, since the failed mark is meant for an ended
// job. A read that fails is simply tried again. If the limit passes first, the job is left as it
// is.
void Supervision::failWhenEnded(const base::Context& ctx, std::string jobId, std::string note, bool again,
                                std::chrono::milliseconds limit) {
  auto [within, cancel] = base::Context::withTimeout(ctx, limit);
  while (!within.done()) {
    auto [c, cancelRead] = base::Context::withTimeout(within, 10s);
    auto job = u_.jobs.ActiveJob(c, jobId);
    if (job) {
      auto st = job->Job.state();
      if (st == v1::JOB_STATE_SUCCEEDED || st == v1::JOB_STATE_FAILED || st == v1::JOB_STATE_CANCELED) {
        // Tried once: a failure is logged and the loop ends, so a retry cannot queue the bed a
        // second time.
        if (auto m = markFailedSeam(u_, c, jobId, note, again); !m) {
          u_.log.warn("guard: mark failed", "job", jobId, "error", m.error().text());
        }
        cancelRead();
        break;
      }
    }
    cancelRead();
    if (!within.sleep(10s)) break;
  }
  cancel();
}

// The store is searched for this job's open questions, so those asked before a restart are found
// as well. The answer is recorded here because awaitAnswer returns on a withdrawn message without
// recording anything.
void Supervision::withdrawChecks(const base::Context& ctx, std::string_view jobId) {
  auto open = u_.notices.OpenAlerts(ctx);
  if (!open) return;
  for (const auto& a : *open) {
    if (a.JobID != jobId) continue;
    u_.inbox.close(ctx, a.AlertID, "withdrawn", "", "", true);
    (void)u_.notices.AnswerCheck(ctx, a.CheckID, "withdrawn");  // a failure leaves it open to its own expiry
    u_.log.info("guard: withdrew a question about an ended print", "job", std::string(jobId));
  }
}

// Gives each question still open in the store a waiting task again, with the full kAwaitAsk from
// now.
void Supervision::resumeAlerts(const base::Context& ctx) {
  auto open = u_.notices.OpenAlerts(ctx);
  if (!open) return;
  for (const auto& a : *open) {
    tasks_.spawn([this, a](const base::Context& t) { awaitAnswer(t, a.CheckID, a.JobID, a.AlertID); });
  }
}

}  // namespace tarvo::server
