// Commands to agents: the out queue put that never waits, the book of pending
// commands, and what becomes of them when a stream ends.
#include <algorithm>

#include "internal/base/codes.h"
#include "internal/hop/hop.h"
#include "internal/server/agents/agents.h"
#include "internal/server/server.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {

namespace {

// How long the short-lived kinds stay pending for a reconnect.
constexpr int64_t kKeepMs = 20'000;

using C = v1::ConnectResponse;

// Whether a command sent before its agent's stream broke stays pending for a
// reconnect: kinds whose loss is of no harm to learn late are kept 20 s.
enum class Kept { No, Yes, WhenHoming };

// What becomes of each kind of command. A kind missing here is never sent to a
// draining agent, never kept, and lost with the common wording.
struct CommandKind {
  C::CommandCase kind;
  bool whileDraining;     // a draining agent still gets it
  Kept kept;
  std::string_view lost;  // the caller's error when lost, after the client's name; "" the common one
};

constexpr std::string_view kLostCommon =
    "lost its connection to the server before it answered, so tarvo does not know whether this was done";

constexpr CommandKind kCommands[] = {
    {C::kPing, true, Kept::No, ""},
    {C::kStartPrint, false, Kept::No,
     "lost its connection to the server after the start was sent, so tarvo does not know whether the printer "
     "got it. It is not sent again; the printer's own report will show whether the print started"},
    {C::kControl, true, Kept::Yes, ""},
    {C::kCamera, false, Kept::No, ""},
    {C::kSlice, false, Kept::No, ""},
    {C::kDerive, false, Kept::No, ""},
    {C::kFetchSettings, false, Kept::No, ""},
    {C::kOnshape, true, Kept::No, ""},
    {C::kCheckControl, false, Kept::Yes, ""},
    {C::kSetTray, false, Kept::Yes, ""},
    {C::kAddPrinter, false, Kept::No, ""},
    {C::kRemovePrinter, false, Kept::No, ""},
    {C::kMotion, false, Kept::WhenHoming,
     "lost its connection to the server after the move was sent, so tarvo does not know whether the printer "
     "moved. Look at the printer before moving it again"},
    {C::kTimelapse, false, Kept::No, ""},
    {C::kReadPreset, false, Kept::No, ""},
    {C::kCancelSlices, true, Kept::No, ""},
    {C::kClearPrintError, false, Kept::Yes, ""},
    {C::kReadTags, false, Kept::Yes, ""},
};

constexpr CommandKind kUnlisted{C::COMMAND_NOT_SET, false, Kept::No, ""};

const CommandKind& kindOf(const C& cmd) {
  for (const auto& k : kCommands) {
    if (k.kind == cmd.command_case()) return k;
  }
  return kUnlisted;
}

bool keptForReconnect(const C& cmd) {
  switch (kindOf(cmd).kept) {
    case Kept::Yes:
      return true;
    case Kept::WhenHoming:
      return cmd.motion().home();
    case Kept::No:
      break;
  }
  return false;
}

}  // namespace

bool Agents::listed(v1::ConnectResponse::CommandCase kind) {
  return std::any_of(std::begin(kCommands), std::end(kCommands), [&](const auto& k) { return k.kind == kind; });
}

std::string Agents::lostSaid(const v1::ConnectResponse& cmd) {
  std::string_view lost = kindOf(cmd).lost;
  return hop::kPrintersClient.says(lost.empty() ? kLostCommon : lost);
}

base::Status Agents::send(std::string_view agent, v1::ConnectResponse cmd) {
  if (cmd.id().empty()) cmd.set_id(newId());
  base::MutexLock g(u_.lock.mu());
  if (draining.contains(agent) && !kindOf(cmd).whileDraining) return base::fail(errClientAway);
  auto it = connected.find(agent);
  if (it == connected.end()) return base::fail(errClientAway);
  if (!it->second->out->tryPush(std::move(cmd))) {
    return base::fail(hop::kPrintersClient.says(
        "is not keeping up with {}'s commands: its connection is slow or stuck", std::string(agent)));
  }
  return {};
}

base::Result<std::shared_ptr<PendingCommand>> Agents::command(std::string_view printerID, std::string_view jobID,
                                                              v1::ConnectResponse cmd) {
  auto live = u_.live.printer(printerID);
  if (!live) return base::fail(base::notFound("no printer " + std::string(printerID)));
  return command(*live, jobID, std::move(cmd));
}

base::Result<std::shared_ptr<PendingCommand>> Agents::command(const v1::Printer& live, std::string_view jobID,
                                                              v1::ConnectResponse cmd) {
  const std::string& printerID = live.id();
  cmd.set_id(newId());
  auto pc = std::make_shared<PendingCommand>();
  pc->agent = live.agent();
  pc->printerID = printerID;
  pc->jobID = std::string(jobID);
  pc->cmd = cmd;
  pc->sent = u_.clock.nowMs();
  {
    base::MutexLock g(u_.lock.mu());
    // The printer's agent as recorded may have come back without it: a command
    // goes only to an agent that holds the printer now.
    auto a = connected.find(pc->agent);
    if (a != connected.end() && !a->second->printers.contains(printerID)) return base::fail(errClientAway);
    enterLocked(pc);
  }
  if (auto st = send(pc->agent, cmd); !st) {
    base::MutexLock g(u_.lock.mu());
    pending.erase(cmd.id());
    return base::fail(st.error());
  }
  return pc;
}

void Agents::enterLocked(const std::shared_ptr<PendingCommand>& pc) {
  pc->seq = ++seq;
  pending[pc->cmd.id()] = pc;
}

void Agents::loseCommandsLocked(std::string_view agent, uint64_t beforeSeq) {
  const int64_t now = u_.clock.nowMs();
  for (auto it = pending.begin(); it != pending.end();) {
    PendingCommand& pc = *it->second;
    if (pc.agent != agent || pc.seq >= beforeSeq) {
      ++it;
      continue;
    }
    // Printer setup has no send time and is never kept.
    if (pc.sent != 0 && keptForReconnect(pc.cmd) && now - pc.sent < kKeepMs) {
      ++it;
      continue;
    }
    pc.lost = true;
    v1::ReportCommandRequest lost;
    lost.set_command_id(it->first);
    lost.set_error(lostSaid(pc.cmd));
    (void)pc.done.tryPush(std::move(lost));  // its caller may have stopped waiting
    it = pending.erase(it);
  }
}

void Agents::resumeCommandsLocked(const AgentConn& a) {
  loseCommandsLocked(a.name, a.sinceSeq);
  std::vector<const PendingCommand*> again;
  for (const auto& [id, pc] : pending) {
    if (pc->agent == a.name && pc->seq < a.sinceSeq) again.push_back(pc.get());
  }
  // In the order they were first sent; one that does not fit stays pending.
  std::sort(again.begin(), again.end(), [](auto* x, auto* y) { return x->seq < y->seq; });
  for (const auto* pc : again) (void)a.out->tryPush(pc->cmd);  // one that does not fit stays pending
}

}  // namespace tarvo::server
