// Pauses and end notices: a printer that paused itself with errors, and a print
// an error ended, explained to the person with a picture and a question of what
// to do; questions that no longer apply taken back.
#include <fmt/format.h>

#include "internal/bambu/printer.h"
#include "internal/base/text.h"
#include "internal/server/beds/beds.h"
#include "internal/server/camera/camera.h"
#include "internal/server/inbox/inbox.h"
#include "internal/server/printers/printers.h"
#include "internal/server/server.h"
#include "internal/server/storage/storage.h"
#include "internal/server/supervision/supervision.h"
#include "internal/store/store.h"
#include "internal/uid/uid.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {

using namespace std::chrono_literals;
using Errors = google::protobuf::RepeatedPtrField<v1::PrinterError>;

namespace {

// Two events lead to a message here: watchPausesOf sees a printer newly paused with errors and
// starts tellPause, and printEnded starts tellEnded for a print that an error ended. Both run as
// tasks that send the message, wait hours for the answer and carry it out. pauseTold, under the
// server's lock, keeps one pause from being told twice. The passes also withdraw open questions
// that the printer's present state has overtaken, and recognise them by the prefix of their ids.
constexpr int64_t kAskedMs = 6 * 3600'000;
constexpr auto kAwaitAsk = 6h + 10min;
// A question about a pause is withdrawn only once it is older than this, so a printer briefly seen
// as not paused does not take back one just sent.
constexpr int64_t kTakeBackAfterMs = 180'000;

// These two codes do not count as a fault by themselves. Codes are compared in the form codeKey
// gives, so the way they were written does not matter.
bool cancelKey(std::string_view code) {
  auto key = bambu::codeKey(code);
  return key == "0300400C" || key == "0500400E";
}

// An id not listed above the last return gets the fine choice.
reach::Choice choice(std::string_view id) {
  if (id == "resume") return {"resume", "I've seen to it: resume"};
  if (id == "stop") return {"stop", "Stop the print"};
  if (id == "handled") return {"handled", "I'll see to it at the printer"};
  return {"fine", "Not a problem: go on printing"};
}

// Keeps empty pieces: "a__b" split at '_' gives "a", "" and "b", and an empty text gives one empty
// piece. For the last piece the length wraps to a huge number, which substr cuts to what is left.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    auto at = s.find(sep, start);
    out.emplace_back(s.substr(start, at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

}  // namespace

namespace pauses {

// False for an empty list and for one holding nothing but cancel codes.
bool faulted(const Errors& errors) {
  for (const auto& e : errors) {
    if (!cancelKey(e.code())) return true;
  }
  return false;
}

// Joins the messages into one phrase: "Nozzle clogged." and "Door open" become "Nozzle clogged;
// Door open". An error without a message is named by its code.
std::string errorWords(const Errors& errors) {
  std::string out;
  for (const auto& e : errors) {
    // A cancel code beside other errors adds nothing to the reason. Alone it is kept, so the
    // person still reads something.
    if (errors.size() >= 2 && cancelKey(e.code())) continue;
    std::string phrase = e.message();
    if (phrase.ends_with('.')) phrase.pop_back();
    if (phrase.empty()) phrase = e.code();
    if (!out.empty()) out += "; ";
    out += phrase;
  }
  return out;
}

// Returns the reason and the advice. The first error that says the filament ran out decides both,
// whatever else is reported; otherwise all errors are put into words.
std::pair<std::string, std::string> pauseWords(const Errors& errors) {
  for (const auto& e : errors) {
    std::string_view code = e.code();
    if (code.starts_with("HMS_")) code.remove_prefix(4);
    auto groups = split(code, '_');
    bool runOut = code == "0700_8011" ||
                  (groups.size() == 4 && groups[0] == "0700" && groups[2] == "0002" && groups[3] == "0001");
    if (!runOut) continue;
    std::string slot;
    // The second digit of the second group counts slots from 0: HMS_0700_2200_0002_0001 has
    // "2200", so the 2 becomes slot 3. The short code has two groups and names no slot.
    if (groups.size() == 4 && groups[1].size() == 4 && groups[1][1] >= '0' && groups[1][1] <= '9') {
      slot = fmt::format(" in AMS slot {}", groups[1][1] - '0' + 1);
    }
    return {"filament ran out", "Load the filament" + slot + ", then resume."};
  }
  return {errorWords(errors), "See to it at the printer, then resume."};
}

}  // namespace pauses

void Supervision::watchPauses(const base::Context& ctx) { watchPausesOf(ctx, u_.live.printerList()); }

// A pause is told once: the mark is set when the question is started and cleared when the printer
// is seen online and not paused. An offline printer changes nothing, so a lost connection in the
// middle of a pause does not bring the question again. A pause without errors is not marked, and
// is told if errors turn up later.
void Supervision::watchPausesOf(const base::Context& ctx, const std::vector<v1::Printer>& printers) {
  std::set<std::string> active, notPaused;
  for (const auto& p : printers) {
    auto st = p.status();
    bool online = p.online();
    bool isActive = online && (st == v1::PRINTER_STATUS_PREPARING || st == v1::PRINTER_STATUS_PRINTING ||
                               st == v1::PRINTER_STATUS_PAUSED);
    bool pausedWithErrors = online && st == v1::PRINTER_STATUS_PAUSED && p.errors_size() > 0;
    bool isNotPaused = online && st != v1::PRINTER_STATUS_PAUSED;
    bool ask = false;
    {
      base::MutexLock g(u_.lock.mu());
      bool told = pauseTold.contains(p.id());
      if (isNotPaused) {
        pauseTold.erase(p.id());
      } else if (pausedWithErrors && !told) {
        // Marked under the same hold of the lock as the test, before the task starts, so the next
        // pass does not start another.
        pauseTold[p.id()] = u_.clock.nowMs();
        ask = true;
      }
    }
    // Its own task, not tied to the pass: the question may wait for hours.
    if (ask) tasks_.spawn([this, p](const base::Context& t) { tellPause(t, p); });
    if (isActive) active.insert(p.id());
    if (isNotPaused) notPaused.insert(p.id());
  }
  takeBackStops(ctx, notPaused, active);
}

// Looks in the store, which still knows of a question when pauseTold, kept in memory, has been
// lost. If the store cannot be read, the answer is no and the person is asked.
bool Supervision::askedOfStop(const base::Context& ctx, std::string_view printerId) {
  auto open = u_.notices.Notifications(ctx, 0);
  if (!open) return false;
  for (const auto& n : open->first) {
    if (n.state() == "open" && n.printer_id() == printerId && n.id().starts_with("tarvo-pause-")) return true;
  }
  return false;
}

void Supervision::takeBackStops(const base::Context& ctx, const std::set<std::string>& notPaused,
                                const std::set<std::string>& active) {
  // With no printer in either set nothing could be withdrawn, so the store is not read.
  if (notPaused.empty() && active.empty()) return;
  auto open = u_.notices.Notifications(ctx, 0);
  if (!open) return;
  int64_t now = u_.clock.nowMs();
  for (const auto& n : open->first) {
    if (n.state() != "open") continue;
    std::string_view id = n.id();
    // Messages without choices stay, since they ask for nothing that could be overtaken.
    bool stale = (id.starts_with("tarvo-pause-") || id.starts_with("tarvo-color-")) && n.choices_size() > 0 &&
                 notPaused.contains(n.printer_id()) && now - n.created_at() > kTakeBackAfterMs;
    // No waiting time here: a printer that is preparing, printing or paused has moved on from the
    // error that ended the last print.
    bool printingAgain = id.starts_with("tarvo-ended-") && active.contains(n.printer_id());
    if (stale || printingAgain) u_.inbox.close(ctx, id, "withdrawn", "", "", true);
  }
}

namespace {

// The camera picture for a question, and the sentence that goes with it.
void attachPicture(const Supervision::Uses& u, const base::Context& ctx, const v1::Printer& p, reach::Message& m) {
  // A picture is welcome but not needed, so a failure just leaves it out. The sentence is added
  // after the attachment, so the text does not speak of a picture that is missing.
  auto frame = u.camera.takePicture(ctx, p);
  if (!frame) return;
  auto bytes = u.storage.readBytes(ctx, frame->sha256());
  if (!bytes) return;
  m.Attachments.push_back({"camera.jpg", "image/jpeg", std::move(*bytes)});
  m.Body += " The picture is its camera now.";
}

}  // namespace

// Runs as its own task from question to answer. A printer tarvo may not control gets a plain
// message without choices instead, as a resume or stop could not be carried out.
void Supervision::tellPause(const base::Context& ctx, const v1::Printer& p) {
  if (askedOfStop(ctx, p.id())) return;
  auto [why, advice] = pauses::pauseWords(p.errors());
  std::string what = "its print";
  if (p.has_current() && !p.current().name().empty()) {
    what = fmt::format("{} at {}%", p.current().name(), p.current().percent());
  }
  reach::Message m;
  m.Body = fmt::format("{} stopped {}: {}. {}", p.name(), what, why, advice);
  attachPicture(u_, ctx, p, m);
  if (p.control_allowed()) {
    m.Kind = "question";
    m.Choices = {choice("resume"), choice("stop"), choice("handled")};
  } else {
    m.Kind = "help";
    m.Body += " tarvo cannot resume this printer itself: do it on its screen.";
  }
  // askedOfStop and takeBackStops look for this prefix, so it must change in all three places
  // together.
  m.ID = "tarvo-pause-" + uid::ID();
  m.Title = fmt::format("{} stopped: {}", p.name(), why);
  m.Urgent = true;
  m.ExpiresAt = u_.clock.nowMs() + kAskedMs;
  m.From = reach::From{};
  m.From->App = "tarvo";
  m.From->Task = what;
  m.From->Reason = "the printer stopped itself";
  auto sent = u_.inbox.Send(ctx, p.id(), m);
  if (!sent) {
    if (!ctx.done()) u_.log.info("pause: could not tell the person", "printer", p.id(), "error", sent.error().text());
    base::MutexLock g(u_.lock.mu());
    // Clears the mark so that the next pass that finds the printer still paused tries again.
    pauseTold.erase(p.id());
    return;
  }
  u_.log.info("pause: told the person", "printer", p.id(), "why", why, "message", m.ID);
  if (m.Choices.empty()) return;
  auto [wait, cancel] = base::Context::withTimeout(ctx, kAwaitAsk);
  auto got = u_.inbox.Await(wait, m.ID);
  cancel();
  // A question withdrawn, expired or cut off brings no choice, and the printer is left alone. The
  // handled choice needs no action either.
  if (!got || !got->Given || got->Given->Choices.empty()) return;
  const std::string& answer = got->Given->Choices.front();
  u_.log.info("pause: the person answered", "printer", p.id(), "answer", answer);
  if (answer == "resume") {
    if (auto st = u_.control.resume(ctx, p.id()); !st) {
      u_.log.info("pause: resume", "printer", p.id(), "error", st.error().text());
    }
  } else if (answer == "stop") {
    if (auto st = u_.control.stop(ctx, p.id()); !st) {
      u_.log.info("pause: stop", "printer", p.id(), "error", st.error().text());
    }
  }
}

// Asks whether the error matters to the next print. Only the fine choice leads to action here;
// otherwise the printer's errors stay until the person clears them.
void Supervision::tellEnded(const base::Context& ctx, const v1::Printer& p, std::string_view printName) {
  std::string why = pauses::errorWords(p.errors());
  std::string what = printName.empty() ? "its print" : std::string(printName);
  reach::Message m;
  m.Body = fmt::format(
      "{} stopped {}: {}. See to it at the printer and clear the error on its screen; the next print waits until "
      "then.",
      p.name(), what, why);
  attachPicture(u_, ctx, p, m);
  m.ID = "tarvo-ended-" + uid::ID();
  m.Kind = "question";
  m.Urgent = true;
  m.Title = fmt::format("{} stopped its print: {}", p.name(), why);
  m.Choices = {choice("fine"), choice("handled")};
  m.ExpiresAt = u_.clock.nowMs() + kAskedMs;
  m.From = reach::From{};
  m.From->App = "tarvo";
  m.From->Task = what;
  m.From->Reason = "an error ended the print";
  auto sent = u_.inbox.Send(ctx, p.id(), m);
  if (!sent) {
    // A stop cancels the message with the rest of the server's work: no failure of its own.
    if (!ctx.done()) u_.log.info("ended: could not tell the person", "printer", p.id(), "error", sent.error().text());
    return;
  }
  u_.log.info("ended: told the person", "printer", p.id(), "why", why, "message", m.ID);
  auto [wait, cancel] = base::Context::withTimeout(ctx, kAwaitAsk);
  auto got = u_.inbox.Await(wait, m.ID);
  cancel();
  if (!got || !got->Given || got->Given->Choices.empty() || got->Given->Choices.front() != "fine") return;
  // The codes must be set aside before the printer is read again and the nudge is given, or both
  // would still meet the old errors.
  if (auto st = u_.control.setCodesAside(ctx, p.id(), "the person"); !st) {
    u_.log.info("ended: set its codes aside", "printer", p.id(), "error", st.error().text());
    return;
  }
  (void)u_.live.refreshPrinter(ctx, p.id());  // publishes it; a failure leaves the old record shown
  u_.events.nudge();
}

// The notice goes out when the caller wants one and the printer is known. Open camera questions
// about the job are withdrawn in either case, since they no longer apply. A timelapse is wanted
// just for jobs not started outside tarvo.
void Supervision::printEnded(const base::Context& ctx, const v1::Job& job, std::optional<v1::Printer> printer,
                             bool endNotice) {
  if (printer && endNotice) {
    std::string name = job.name();
    tasks_.spawn([this, p = *printer, name](const base::Context& t) { tellEnded(t, p, name); });
  }
  withdrawChecks(ctx, job.id());
  if (!job.external()) wantTimelapse(ctx, job.printer_id(), job);
}

}  // namespace tarvo::server
