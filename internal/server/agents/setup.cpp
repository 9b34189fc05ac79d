// Printer setup through agents: the printers they hear, and adding and removing
// printers through the agent that drives them.
#include <algorithm>

#include "internal/base/codes.h"
#include "internal/base/text.h"
#include "internal/hop/hop.h"
#include "internal/server/agents/agents.h"
#include "internal/server/server.h"
#include "internal/store/store.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {

namespace {

// Gathers what setup agents hear on their networks into one printer list, and adds or removes
// printers by asking an agent to do it. Reports are kept on the agent's connection and read under
// the shared lock; changes are published after it is released. Adding picks an agent, waits for
// its answer to a command, then waits again until the printer shows up live under that agent.
// Removing needs the agent's agreement before the store and the live state forget the printer. The
// string built here lets two reports be compared in one step.
std::string foundKey(const std::vector<v1::FoundPrinter>& list) {
  std::string out;
  for (const auto& f : list) {
    out += fmt::format("{}|{}|{}|{}|{};", f.serial(), f.name(), f.host(), f.lan_only() ? "true" : "false",
                       f.firmware());
  }
  return out;
}

}  // namespace

base::Status Agents::reportFound(const base::Context& ctx, const v1::ReportFoundRequest& req) {
  const store::Token* tok = principal(ctx);
  std::string name = tok ? tok->Name : std::string();
  bool changed = false;
  {
    base::MutexLock g(u_.lock.mu());
    auto it = connected.find(name);
    // The list lives on the connection, so there is nowhere to keep a report from an agent that is
    // not connected for setup.
    if (it == connected.end() || !it->second->setup) {
      return base::fail(base::precondition("connect first, as an agent that sets up printers"));
    }
    std::vector<v1::FoundPrinter> list(req.printers().begin(), req.printers().end());
    // Compared before the move below empties the list. Order counts: the same printers in another
    // order publish a change.
    changed = foundKey(list) != foundKey(it->second->found);
    it->second->found = std::move(list);
  }
  if (changed) u_.events.publishChange(v1::TOPIC_PRINTERS);
  return {};
}

v1::FindPrintersResponse Agents::findPrinters() const {
  v1::FindPrintersResponse out;
  std::vector<v1::FoundPrinter> list;
  {
    base::MutexLock g(u_.lock.mu());
    std::set<std::string, std::less<>> taken;
    for (const auto& [n, a] : connected) {
      if (!a->setup || draining.contains(n)) continue;
      // Set once a usable setup agent exists, even if it heard nothing, so an empty list can be
      // told from nobody listening.
      out.set_listening(true);
      for (const auto& f : a->found) {
        // Two agents may hear the same printer; the first one visited keeps the serial, so it is
        // listed once.
        if (!taken.insert(f.serial()).second) continue;
        v1::FoundPrinter c = f;
        const v1::Printer* live = u_.live.printerLocked(f.serial());
        // A live printer with no agent still shows as not added.
        c.set_added(live && !live->agent().empty());
        list.push_back(std::move(c));
      }
    }
  }
  std::stable_sort(list.begin(), list.end(),
                   [](const v1::FoundPrinter& a, const v1::FoundPrinter& b) { return a.name() < b.name(); });
  for (auto& f : list) *out.add_printers() = std::move(f);
  return out;
}

// An agent that heard the serial wins. Failing that, a sole setup agent is used even though it did
// not hear the printer; with two or more the choice would be a guess, so the call is refused.
base::Result<std::string> Agents::setupAgentFor(std::string_view serial) const {
  base::MutexLock g(u_.lock.mu());
  std::vector<std::string> setups;
  for (const auto& [n, a] : connected) {
    if (!a->setup || draining.contains(n)) continue;
    for (const auto& f : a->found) {
      if (f.serial() == serial) return n;
    }
    setups.push_back(n);
  }
  if (setups.size() == 1) return setups[0];
  if (setups.empty()) return base::fail(base::Error(base::Code::Unavailable, "no agent that can add printers is connected"));
  return base::fail(base::precondition("no agent has heard that printer on its network: check it is on and on the same network"));
}

base::Status Agents::setupCommand(const base::Context& ctx, const std::string& agent, v1::ConnectResponse cmd) {
  // Set before the command is copied into the pending entry, so both carry the same id.
  cmd.set_id(newId());
  auto pc = std::make_shared<PendingCommand>();
  pc->agent = agent;
  pc->cmd = cmd;
  {
    // Entered before sending, so that an answer arriving at once finds its waiting command.
    base::MutexLock g(u_.lock.mu());
    enterLocked(pc);
  }
  auto forget = [&] {
    base::MutexLock g(u_.lock.mu());
    // The pointer check keeps this from removing an entry that is no longer this call's own.
    if (auto it = pending.find(cmd.id()); it != pending.end() && it->second == pc) pending.erase(it);
  };
  // Passed without a move, because forget still reads the id from cmd afterwards.
  if (auto st = send(agent, cmd); !st) {
    forget();
    return base::fail(base::Error(base::Code::Unavailable, st.error().text()));
  }
  auto [wait, release] = within(ctx, setupAnswer);
  std::optional<v1::ReportCommandRequest> answer = pc->done.pop(wait);
  release();
  if (!answer) {
    forget();
    if (ctx.done()) return base::fail(ctx.err().error());
    // Rounded down to whole seconds for the message: a limit of 2500 ms would read as 2 seconds.
    const std::string waited = base::duration(std::chrono::floor<std::chrono::seconds>(setupAnswer));
    return base::fail(base::Error(base::Code::DeadlineExceeded,
                               hop::kPrintersClient.says("did not answer in {}: it may be disconnected or busy",
                                                         waited)));
  }
  if (!answer->ok()) return base::fail(base::precondition(answer->error()));
  return {};
}

base::Result<v1::Printer> Agents::addPrinter(const base::Context& ctx, const v1::AddPrinterRequest& req) {
  // The serial is compared exactly with found and live printers further on, so its spelling is
  // settled first.
  std::string serial = base::toUpper(base::trim(req.serial()));
  std::string code(base::trim(req.access_code()));
  if (serial.empty()) return base::fail(base::invalid("say which printer: its serial number"));
  if (code.size() != 8) {
    return base::fail(base::invalid("the access code is the eight characters shown under LAN Only on the printer's screen"));
  }
  std::string agent = TARVO_TRY(setupAgentFor(serial));
  // Read before the command goes out. A printer that was already live would pass the check below
  // at once, so it must also be online; for a new one, appearing under the agent is enough.
  const bool known = u_.live.printer(serial).has_value();
  v1::ConnectResponse cmd;
  auto* setup = cmd.mutable_add_printer();
  setup->set_serial(serial);
  setup->set_host(std::string(base::trim(req.host())));
  setup->set_access_code(code);
  setup->set_name(std::string(base::trim(req.name())));
  TARVO_TRY(setupCommand(ctx, agent, std::move(cmd)));
  // The agent keeps the printer in its own file and comes back with it.
  auto [wait, release] = within(ctx, setupReturn);
  // Looks first and sleeps after, so a printer that is already back costs no wait. The sleep fails
  // when the limit or the caller ends.
  for (;;) {
    if (auto p = u_.live.printer(serial); p && p->agent() == agent && (!known || p->online())) {
      release();
      u_.events.publishChange(v1::TOPIC_PRINTERS);
      return *p;
    }
    if (!wait.sleep(setupLook)) break;
  }
  release();
  // Giving up here does not undo the add; the agent has already accepted the printer.
  if (ctx.done()) return base::fail(ctx.err().error());
  return base::fail(base::Error(base::Code::Unavailable, "the printer was added, but its agent has not come back yet"));
}

base::Status Agents::removePrinter(const base::Context& ctx, const v1::RemovePrinterRequest& req) {
  auto p = u_.live.printer(req.id());
  if (!p) return base::fail(base::notFound("no printer " + req.id()));
  if (!p->removable()) {
    return base::fail(base::precondition("this printer is set in its agent's config file, not added through tarvo"));
  }
  auto st = p->status();
  // An active status blocks the removal only together with a current job.
  if (p->has_current() && (st == v1::PRINTER_STATUS_PREPARING || st == v1::PRINTER_STATUS_PRINTING ||
                           st == v1::PRINTER_STATUS_PAUSED)) {
    return base::fail(base::precondition("the printer is printing: remove it once it is done"));
  }
  v1::ConnectResponse cmd;
  cmd.mutable_remove_printer()->set_printer_id(req.id());
  // The agent goes first: if it refuses or does not answer, the store and the live state still
  // have the printer.
  TARVO_TRY(setupCommand(ctx, p->agent(), std::move(cmd)));
  if (auto r = u_.printers.RemovePrinter(ctx, req.id()); !r) return base::fail(connectErr(r.error()));
  {
    base::MutexLock g(u_.lock.mu());
    u_.live.erasePrinterLocked(req.id());
  }
  u_.events.publishChange(v1::TOPIC_PRINTERS);
  u_.events.nudge();
  return {};
}

}  // namespace tarvo::server
