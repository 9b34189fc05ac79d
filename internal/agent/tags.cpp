// Tag reads: the AMS slots that hold filament without a material are read again,
// one after another, waiting for the AMS between them.
#include <algorithm>

#include <fmt/format.h>

#include "internal/agent/agent.h"
#include "internal/agent/link.h"
#include "internal/base/text.h"

namespace tarvo::agent {


namespace {

constexpr auto kReadLimit = std::chrono::seconds(10);
// Counted from the printer's answer to the read, or from giving up on that answer.
constexpr auto kBusyLimit = std::chrono::seconds(25);
constexpr auto kNeverStarted = std::chrono::seconds(8);

// tray means something only when found is set. found and error can both be set: the material
// showed up although the AMS stayed busy too long.
struct SlotRead {
  bambu::Tray tray;
  bool found = false;
  bool refused = false;
  std::optional<std::string> error;
};

}  // namespace

void Agent::readTags(const base::Context& ctx, const std::string& id, const v1::ReadTags& m) {
  auto l = printer(m.printer_id());
  if (!l) return reportCommand(ctx, id, std::string("this agent does not hold that printer"), false);
  {
    // One read at a time for each printer. The flag is tested and set under one lock, so of two
    // commands arriving together one is turned away.
    base::MutexLock g(l->mu);
    if (l->readingTags) return reportCommand(ctx, id, fmt::format("{} is already reading its tags", l->cfg.name), false);
    l->readingTags = true;
  }
  // Clears the flag on every way out from here. It is declared after the early return above, which
  // must leave the other command's flag alone.
  struct Clear {
    Link& l;
    ~Clear() {
      base::MutexLock g(l.mu);
      l.readingTags = false;
    }
  } clear{*l};

  std::vector<std::string> notes;
  // Ends the command early but keeps what was done, as in "slot 1 now holds PLA; stopped at slot
  // 2: ...". Slots count from 0 in the code and from 1 in messages.
  auto stopped = [&](int slot, const std::string& why, bool refused) {
    if (refused) setControl(*l, bambu::ControlRefused);
    std::string msg = notes.empty()
                          ? fmt::format("{} was not asked to read its tags: {}", l->cfg.name, why)
                          : fmt::format("{}; stopped at slot {}: {}", fmt::join(notes, "; "), slot + 1, why);
    log_.info("reading tags stopped", "printer", l->cfg.name, "slot", slot + 1, "why", why);
    if (!notes.empty()) markDirty();
    reportCommand(ctx, id, msg, refused);
  };

  auto readOne = [&](int slot) -> SlotRead {
    SlotRead out;
    auto [c, cancel] = base::Context::withTimeout(ctx, kReadLimit);
    auto r = l->printer->readTag(c, slot);
    cancel();
    // No answer is not taken as failure, since the read may have begun all the same; the AMS
    // status below decides.
    if (!r && !base::is(r.error(), bambu::ErrNoAnswer)) {
      out.error = r.error().text();
      return out;
    }
    if (r && !r->ok()) {
      out.error = fmt::format("the printer said {}", describe(r));
      out.refused = bambu::refused(r);
      return out;
    }
    const auto began = steadyNow();
    bool busy = false, timedOut = false;
    while (true) {
      // Looks once a second. Busy at seconds 2 to 6, the AMS is done at 7; never seen busy, it is
      // given up at 8; still busy at 25, it is an error.
      if (steadyNow() - began >= kBusyLimit) {
        timedOut = true;
        break;
      }
      if (!ctx.sleep(std::chrono::seconds(1))) break;
      if (l->printer->status().amsStatus != 0) {
        busy = true;
        continue;
      }
      if (busy || steadyNow() - began >= kNeverStarted) break;
    }
    l->printer->refresh();
    // The refreshed status can take a moment to arrive, hence up to three looks a second apart.
    for (int look = 0; look < 3 && !out.found; ++look) {
      if (!ctx.sleep(std::chrono::seconds(1))) break;
      for (const auto& t : l->printer->status().trays) {
        if (t.index == slot && !t.material.empty()) {
          out.tray = t;
          out.found = true;
          break;
        }
      }
    }
    if (timedOut) out.error = fmt::format("its AMS was still busy {} after the read", base::duration(kBusyLimit));
    return out;
  };

  const auto slots = l->printer->status().unreadSlots();
  for (int slot : slots) {
    // The status is taken afresh for each slot, because an earlier read takes long enough for the
    // printer to become unready or for this slot to be filled in.
    bambu::Status s = l->printer->status();
    if (std::string why = bambu::tagReadRefusal(l->cfg.model, s); !why.empty()) return stopped(slot, why, false);
    auto unread = s.unreadSlots();
    if (std::find(unread.begin(), unread.end(), slot) == unread.end()) continue;
    SlotRead r = readOne(slot);
    // Noted before the error is handled, so a slot that was read appears in the message even when
    // the command stops there.
    if (r.found) {
      notes.push_back(fmt::format("slot {} now holds {}", slot + 1, r.tray.name.empty() ? r.tray.material : r.tray.name));
    }
    if (r.error) return stopped(slot, *r.error, r.refused);
    if (!r.found) notes.push_back(fmt::format("slot {} still reports nothing", slot + 1));
  }
  // With no unread slots this is empty, and the command still succeeds.
  std::string joined = fmt::format("{}", fmt::join(notes, "; "));
  if (!slots.empty()) {
    log_.info("tags read again", "printer", l->cfg.name, "slots", slots.size(), "result", joined);
    markDirty();
  }
  reportCommand(ctx, id, std::nullopt, false, joined);
}

}  // namespace tarvo::agent
