/*
 * Stores each message as a notification, publishes it, and hands it to the person's own app while
 * nobody attends the desktop. A relay task then watches a handed message there until one side
 * closes it. Answers, withdrawals and the app's replies go through close(), where the store lets
 * only the first one win; expiry is done in the store by the regular pass. Both ways end in
 * wake(), which releases the callers of Await and publishes the change. The server lock guards the
 * attendance and the client, mu_ the waiters, and neither is held during calls to the app or the
 * store.
 */
#include "internal/server/inbox/inbox.h"

#include "internal/base/text.h"
#include "internal/server/server.h"
#include "internal/server/storage/storage.h"
#include "internal/server/events.h"
#include "internal/store/noticesarea.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {

// The tasks get a context with the inbox's own clock, so their pauses and time limits follow a
// fake clock too. u_ must stay declared before tasks_, which is built from it.
Inbox::Inbox(Uses uses)
    : u_(std::move(uses)), tasks_(u_.executor, base::Context::withClock(base::Context::background(), u_.clock)) {}
// Relay tasks hold a bare this, so they must be joined before the members go.
Inbox::~Inbox() { stop(); }

// Given is filled for "answered" alone; a withdrawn or expired notification carries just its word.
reach::State stateOf(const v1::Notification& n) {
  reach::State st;
  st.ID = n.id();
  st.Word = n.state();
  if (n.state() == "answered") {
    reach::Answer a;
    a.At = n.closed_at();
    a.Device = n.answered_on();
    a.Choices = {n.answer()};
    st.Given = std::move(a);
  }
  return st;
}

// Tries the picture signatures first, then tells binary from text. Empty input matches no
// signature and has no binary byte, so it is text/plain.
std::string sniffType(std::string_view b) {
  auto starts = [&](std::string_view p) { return b.substr(0, p.size()) == p; };
  if (starts("\xFF\xD8\xFF")) return "image/jpeg";
  if (starts(std::string_view("\x89PNG\r\n\x1A\n", 8))) return "image/png";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  // Bytes 4 to 7 hold the file's length and are skipped. The size test also keeps substr(8) from
  // throwing on short input.
  if (b.size() >= 14 && starts("RIFF") && b.substr(8, 6) == "WEBPVP") return "image/webp";
  if (starts("BM")) return "image/bmp";
  // The lengths are spelled out because the signatures begin with a zero byte: as plain literals
  // they would be empty and match everything.
  if (starts(std::string_view("\x00\x00\x01\x00", 4)) || starts(std::string_view("\x00\x00\x02\x00", 4))) {
    return "image/x-icon";
  }
  // Unsigned, or bytes from 0x80 up would be negative and count as binary. Tab, line breaks and
  // escape (0x1B) pass as text.
  for (unsigned char c : b.substr(0, 1445)) {
    // A binary data byte, as the standard lists them.
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain";
}

// Zero means never attended. The window is open at its end: 89,999 ms after the last call still
// counts, 90,000 does not.
bool Inbox::attended() const {
  int64_t now = u_.clock.nowMs();
  base::MutexLock g(u_.lock.mu());
  return attendedAt > 0 && now - attendedAt < kAttendMs;
}

void Inbox::attend() {
  int64_t now = u_.clock.nowMs();
  base::MutexLock g(u_.lock.mu());
  attendedAt = now;
}

// Returns a share of the client, so a caller can go on using it unlocked while another is put in
// force.
std::shared_ptr<const reach::Client> Inbox::client() const {
  base::MutexLock g(u_.lock.mu());
  return vesk;
}

base::Result<reach::State> Inbox::Send(const base::Context& ctx, std::string_view printerId,
                                       const reach::Message& m) {
  return send(ctx, printerId, "", m);
}

base::Result<reach::State> Inbox::SendAboutPart(const base::Context& ctx, std::string_view entryId,
                                                const reach::Message& m) {
  return send(ctx, "", entryId, m);
}

base::Result<reach::State> Inbox::send(const base::Context& ctx, std::string_view printerId, std::string_view entryId,
                                       const reach::Message& m) {
  if (m.ID.empty() || m.Title.empty()) return base::fail("inbox: a message needs an id and a title");
  v1::Notification n;
  n.set_id(m.ID);
  n.set_kind(m.Kind);
  n.set_title(m.Title);
  n.set_body(m.Body);
  n.set_urgent(m.Urgent);
  n.set_printer_id(std::string(printerId));
  n.set_entry_id(std::string(entryId));
  n.set_expires_at(m.ExpiresAt.value_or(0));
  for (const auto& c : m.Choices) {
    auto* ch = n.add_choices();
    ch->set_id(c.ID);
    ch->set_label(c.Label);
  }
  for (const auto& a : m.Attachments) {
    // Pictures go first because the row names them by hash; if one fails to store, no notification
    // is added.
    auto sha = TARVO_TRY(u_.storage.storeBytes(ctx, a.Data, a.Filename, "picture"));
    n.add_picture_sha256(sha);
  }
  auto stored = TARVO_TRY(u_.rows.AddNotification(ctx, n));
  u_.events.publishChange(v1::TOPIC_NOTIFICATIONS, stored.id());
  // An id sent before comes back with its stored state, so a message already closed is not offered
  // to the app again.
  if (auto c = client(); c && stored.state() == "open" && !attended()) reach(ctx, c, m);
  return stateOf(stored);
}

// A refusal by the app is only logged. The row stays unmarked, and later() offers it again on a
// following pass.
void Inbox::reach(const base::Context& ctx, std::shared_ptr<const reach::Client> c, const reach::Message& m) {
  if (auto sent = c->Send(ctx, m); !sent) {
    u_.log.warn("inbox: the person's own app did not take it", "message", m.ID, "error", sent.error().text());
    return;
  }
  (void)u_.rows.SetNotificationReached(ctx, m.ID);  // unmarked, it is only offered again
  tasks_.spawn([this, c, id = m.ID](const base::Context& t) { relay(t, c, id); });
}

// Ends when the row is no longer open, the app names a final state, or the time limit or a stop
// ends the context.
void Inbox::relay(const base::Context& parent, std::shared_ptr<const reach::Client> c, std::string id) {
  auto [ctx, cancel] = base::Context::withTimeout(parent, kRelayFor);
  const base::Clock& clock = ctx.clock();
  while (!ctx.done()) {
    // Read anew each round, so an answer given on the desktop ends the watch.
    auto n = u_.rows.Notification(ctx, id);
    if (!n || n->state() != "open") break;
    auto began = clock.steadyNow();
    auto st = c->Get(ctx, id, reach::kLongestWait);
    if (!st) {
      if (!ctx.sleep(reach::kRetryAfter)) break;
      continue;
    }
    if (st->Word == "answered") {
      std::string choice;
      std::string on = "Vesk";
      if (st->Given) {
        if (!st->Given->Choices.empty()) choice = st->Given->Choices.front();
        if (!st->Given->Device.empty()) on = "Vesk on " + st->Given->Device;
      }
      // The app closed it itself, so there is nothing to withdraw there.
      close(ctx, id, "answered", choice, on, false);
      break;
    }
    // Open, or a body that named no state: asked again, never faster than the floor.
    if (st->Word.empty() || st->Open()) {
      // Only the rest of the floor is waited out; a request that took longer gives a negative
      // pause and is repeated at once.
      auto pause = reach::kRoundFloor - (clock.steadyNow() - began);
      if (pause > decltype(pause)::zero() && !ctx.sleep(pause)) break;
      continue;
    }
    close(ctx, id, st->Word, "", "", false);
    break;
  }
  cancel();
}

void Inbox::close(const base::Context& ctx, std::string_view id, std::string_view state, std::string_view answer,
                  std::string_view answeredOn, bool withdrawThere) {
  auto closed = u_.rows.CloseNotification(ctx, id, state, answer, answeredOn);
  // The loser must not wake anyone: the winner does so with the state that was stored.
  if (!closed || !*closed) return;  // the first close won
  auto n = u_.rows.Notification(ctx, id);
  if (!n) return;
  if (withdrawThere && n->reached()) {
    if (auto c = client()) {
      if (auto w = c->Withdraw(ctx, id); !w) {
        u_.log.info("inbox: withdraw from the person's own app", "message", std::string(id), "error",
                     w.error().text());
      }
    }
  }
  wake(*n);
}

// Takes the slots out under mu_ and fills them after releasing it, so the two locks are never
// nested here.
void Inbox::wake(const v1::Notification& n) {
  std::vector<std::shared_ptr<Slot>> slots;
  {
    base::MutexLock g(mu_);
    if (auto it = waiters_.find(n.id()); it != waiters_.end()) {
      slots = std::move(it->second);
      waiters_.erase(it);
    }
  }
  auto st = stateOf(n);
  for (auto& slot : slots) {
    base::MutexLock g(slot->m);
    if (!slot->st) slot->st = st;
    slot->cv.notify_all();
  }
  u_.events.publishChange(v1::TOPIC_NOTIFICATIONS, n.id());
}

base::Result<reach::State> Inbox::Await(const base::Context& ctx, std::string_view id) {
  auto slot = std::make_shared<Slot>();
  {
    base::MutexLock g(mu_);
    waiters_[std::string(id)].push_back(slot);
  }
  // Removes the slot on every way out, also on an error or timeout. wake() may already have taken
  // the whole entry, hence the check.
  struct Leave {
    Inbox& in;
    std::string id;
    std::shared_ptr<Slot> slot;
    ~Leave() {
      base::MutexLock g(in.mu_);
      auto it = in.waiters_.find(id);
      if (it == in.waiters_.end()) return;
      std::erase(it->second, slot);
      if (it->second.empty()) in.waiters_.erase(it);
    }
  } leave{*this, std::string(id), slot};
  // Registered before reading: a close in between is not missed.
  auto n = TARVO_TRY(u_.rows.Notification(ctx, id));
  if (n.state() != "open") return stateOf(n);
  base::UniqueLock lock(slot->m);
  // The condition is the stored state, so a wake that came before this wait is seen at once.
  if (!ctx.waitFor(lock, slot->cv, [&]() REQUIRES(slot->m) { return slot->st.has_value(); })) {
    return base::fail(ctx.cause());
  }
  return *slot->st;
}

base::Result<v1::Notification> Inbox::Answer(const base::Context& ctx, std::string_view id, std::string_view choice,
                                             std::string_view answeredOn) {
  auto n = TARVO_TRY(u_.rows.Notification(ctx, id));
  bool offered = false;
  for (const auto& c : n.choices()) offered = offered || c.id() == choice;
  // Checked before the state, so a wrong choice is named as such even on a closed question. One
  // without choices cannot be answered here.
  if (!offered) return base::fail("that is not one of its answers");
  if (n.state() != "open") return base::failf("it was {} already", n.state());
  close(ctx, id, "answered", choice, answeredOn, true);
  // Read again because another close may have won meanwhile; the caller then gets the winner's
  // state.
  return u_.rows.Notification(ctx, id);
}

void Inbox::Withdraw(const base::Context& ctx, std::string_view id) { close(ctx, id, "withdrawn", "", "", true); }

void Inbox::relayAndExpireNotifications(const base::Context& ctx) {
  later(ctx);
  auto ids = u_.rows.ExpireNotifications(ctx);
  if (!ids) {
    u_.log.warn("inbox: expire", "error", ids.error().text());
    return;
  }
  for (const auto& id : *ids) {
    if (auto n = u_.rows.Notification(ctx, id)) wake(*n);
  }
}

void Inbox::later(const base::Context& ctx) {
  auto c = client();
  if (!c || attended()) return;
  auto open = u_.rows.Notifications(ctx, 0);
  if (!open) return;
  int64_t now = u_.clock.nowMs();
  for (const auto& n : open->first) {
    // Seen ones need no relay, and those older than six hours are let go; at exactly six hours one
    // is still offered.
    if (n.state() != "open" || n.reached() || n.seen_at() != 0 || n.created_at() < now - kLaterMs) continue;
    reach(ctx, c, messageOf(ctx, n));
  }
}

reach::Message Inbox::messageOf(const base::Context& ctx, const v1::Notification& n) {
  reach::Message m;
  m.ID = n.id();
  m.Kind = n.kind();
  m.Title = n.title();
  m.Body = n.body();
  m.Urgent = n.urgent();
  m.From = reach::From{};
  m.From->App = "tarvo";
  if (n.expires_at() > 0) m.ExpiresAt = n.expires_at();
  for (const auto& c : n.choices()) m.Choices.push_back({c.id(), c.label()});
  for (int i = 0; i < n.picture_sha256_size(); i++) {
    auto bytes = u_.storage.readBytes(ctx, n.picture_sha256(i));
    // An unreadable picture is left out and the others keep their numbers: without the second,
    // picture-1 and picture-3 remain.
    if (!bytes) continue;
    std::string type = sniffType(*bytes);
    m.Attachments.push_back({"picture-" + std::to_string(i + 1), type, std::move(*bytes)});
  }
  return m;
}

void Inbox::resumeAsks(const base::Context& ctx) {
  if (auto c = client()) {
    auto open = u_.rows.Notifications(ctx, 0);
    if (open) {
      for (const auto& n : open->first) {
        // Those not yet reached are left to later(), which offers them first.
        if (n.state() != "open" || !n.reached()) continue;
        tasks_.spawn([this, c, id = n.id()](const base::Context& t) { relay(t, c, id); });
      }
    }
  }
}

}  // namespace tarvo::server
