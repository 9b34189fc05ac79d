// A part changed in its Onshape workspace comes in by itself when automatic
// updates are on; the beds still to print are moved onto it only once the person
// says so, through one question in the inbox per part.
#include <fmt/format.h>

#include "internal/names/names.h"
#include "internal/reach/reach.h"
#include "internal/server/inbox/inbox.h"
#include "internal/server/library/library.h"
#include "internal/server/server.h"
#include "internal/store/store.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {
namespace {

// Starts the id of each update question; withdrawUpdateAsks and resumeUpdateAsks tell these
// notices from others by it.
constexpr std::string_view kUpdateAsk = "tarvo-update-";
constexpr auto kAskFor = std::chrono::hours(24 * 7);

std::string bedsWord(size_t n) { return fmt::format("{} bed", n) + (n == 1 ? "" : "s"); }

}  // namespace

// A failed import ends in the log alone. A state that was already kept as a revision comes back
// with created false and raises no question.
void Library::bringUpAutomatically(const base::Context& ctx, const v1::Entry& e) {
  auto got = bringInNewState(ctx, e);
  if (!got) {
    u_.log.info("parts: could not bring a changed part in by itself", "part", e.name(), "error", got.error());
    return;
  }
  auto& [entry, rev, created] = *got;
  u_.log.info("parts: brought a changed part in by itself", "part", e.name(), "revision", rev.number(), "new",
              created);
  if (!created) return;
  auto beds = bedsBehind(ctx, entry, rev);
  if (!beds || beds->empty()) return;
  // Detached, so the question is still sent if the caller's context ends first.
  askAboutBeds(base::Context::detached(ctx), entry, rev, *beds);
}

void Library::askAboutBeds(const base::Context& ctx, const v1::Entry& e, const v1::Revision& rev,
                           const std::vector<v1::Bed>& beds) {
  // Done before sending: afterwards it would match the new question too and withdraw it.
  withdrawUpdateAsks(ctx, e.id());
  std::string title = names::Short(e.name());
  std::string count = bedsWord(beds.size());
  reach::Message m;
  // Entry e1 at revision 7 gives tarvo-update-e1-7. awaitUpdateAnswer reads the number back from
  // the end, so the two must change together.
  m.ID = fmt::format("{}{}-{}", kUpdateAsk, e.id(), rev.number());
  m.Kind = "question";
  m.Title = fmt::format("{} changed in Onshape: move {} onto it?", title, count);
  m.Body = fmt::format("tarvo brought in revision {} of {}. These still to print hold an older one: {}.", rev.number(),
                       title, bedsNamed(beds));
  m.From = reach::From{};
  m.From->App = "tarvo";
  m.From->Task = title;
  m.From->Reason = "a part changed in Onshape";
  m.Choices = {{"all", "Update all " + count}, {"choose", "Choose…"}, {"leave", "Leave them"}};
  m.ExpiresAt = u_.clock.nowMs() + std::chrono::duration_cast<std::chrono::milliseconds>(kAskFor).count();
  auto sent = u_.inbox.SendAboutPart(ctx, e.id(), m);
  if (!sent) {
    u_.log.info("parts: could not ask about the beds", "part", e.name(), "error", sent.error());
    return;
  }
  // The wait outlives whoever asked; it ends with the server.
  u_.inbox.tasks().spawn([this, id = m.ID](const base::Context& c) { awaitUpdateAnswer(c, id); });
}

void Library::awaitUpdateAnswer(const base::Context& ctx, const std::string& id) {
  // The wait is counted from here by the server's clock, so one taken up again by resumeUpdateAsks
  // gets a full seven days anew.
  auto [wait, cancel] = base::Context::withTimeout(base::Context::withClock(ctx, u_.clock),
                                                   std::chrono::duration_cast<std::chrono::milliseconds>(kAskFor));
  auto got = u_.inbox.Await(wait, id);
  cancel();
  // Just "all" moves beds here; "choose", "leave", no answer and a failed wait end the task with
  // the beds as they were.
  if (!got || !got->Given || got->Given->Choices.empty() || got->Given->Choices.front() != "all") return;
  auto n = u_.notices.Notification(ctx, id);
  if (!n) return;
  // The last dash, because an entry id may hold dashes itself: tarvo-update-a-b-7 yields 7. Text
  // that is no number, or one too large for an int, makes stoi throw, and the task ends.
  auto dash = id.rfind('-');
  int32_t number = 0;
  try {
    number = std::stoi(id.substr(dash + 1));
  } catch (...) {
    return;
  }
  auto e = u_.entries.Entry(ctx, n->entry_id());
  if (!e) return;
  auto revs = u_.entries.Revisions(ctx, e->id());
  if (!revs) return;
  // The revision the question named, even if a newer one has come in since.
  auto rev = std::find_if(revs->begin(), revs->end(), [&](const v1::Revision& r) { return r.number() == number; });
  if (rev == revs->end()) return;
  // The beds behind now, not when it was asked.
  auto beds = bedsBehind(ctx, *e, *rev);
  if (!beds || beds->empty()) return;
  std::vector<std::string> ids;
  for (const auto& b : *beds) ids.push_back(b.id());
  auto moved = moveBeds(ctx, *e, *rev, ids);
  if (!moved) {
    u_.log.info("parts: could not move the beds", "part", e->name(), "error", moved.error());
    return;
  }
  for (const auto& m : *moved) {
    u_.log.info("parts: moved a bed onto a part's new revision", "part", e->name(), "bed", m.title(), "moved",
                m.moved(), "why not", m.error());
  }
}

void Library::withdrawUpdateAsks(const base::Context& ctx, std::string_view entryId) {
  auto open = u_.notices.Notifications(ctx, 0);
  if (!open) return;
  for (const auto& n : open->first) {
    // Still open, about this part, and an update question: other notices about the same part stay.
    if (n.state() != "open" || n.entry_id() != entryId || !n.id().starts_with(kUpdateAsk)) continue;
    u_.inbox.Withdraw(ctx, n.id());
  }
}

// Spawns a new wait for each open update question. It fits a time when no such waits run: called
// beside those of askAboutBeds, it would put two on one question.
void Library::resumeUpdateAsks(const base::Context& ctx) {
  auto open = u_.notices.Notifications(ctx, 0);
  if (!open) return;
  for (const auto& n : open->first) {
    if (n.state() != "open" || !n.id().starts_with(kUpdateAsk)) continue;
    u_.inbox.tasks().spawn([this, id = n.id()](const base::Context& c) { awaitUpdateAnswer(c, id); });
  }
}

}  // namespace tarvo::server
