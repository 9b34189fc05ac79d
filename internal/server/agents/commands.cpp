// Commands to agents: the out queue put that never waits, the book of pending
// commands, and what becomes of them when a stream ends.
#include <algorithm>

#include "internal/hop/hop.h"
#include "internal/server/agents/agents.h"
#include "internal/server/server.h"

namespace tarvo::server {

namespace {

// How long the short-lived kinds stay pending for a reconnect.
constexpr int64_t kKeepMs = 20'000;

using C = v1::ConnectResponse;

// Kinds a draining agent still gets.
bool sentWhileDraining(const C& cmd) {
  switch (cmd.command_case()) {
    case C::kOnshape:
    case C::kControl:
    case C::kPing:
    case C::kCancelSlices:
      return true;
    default:
      return false;
  }
}

// Kinds whose loss is of no harm to learn late: kept 20 s for a reconnect.
bool keptForReconnect(const C& cmd) {
  switch (cmd.command_case()) {
    case C::kReadTags:
    case C::kControl:
    case C::kCheckControl:
    case C::kSetTray:
    case C::kClearPrintError:
      return true;
    case C::kMotion:
      return cmd.motion().home();
    default:
      return false;
  }
}

}  // namespace

std::string Agents::lostSaid(const v1::ConnectResponse& cmd) {
  switch (cmd.command_case()) {
    case C::kMotion:
      return hop::kPrintersClient.says(
          "lost its connection to the server after the move was sent, so tarvo does not know whether the printer "
          "moved. Look at the printer before moving it again");
    case C::kStartPrint:
      return hop::kPrintersClient.says(
          "lost its connection to the server after the start was sent, so tarvo does not know whether the printer "
          "got it. It is not sent again; the printer's own report will show whether the print started");
    default:
      return hop::kPrintersClient.says(
          "lost its connection to the server before it answered, so tarvo does not know whether this was done");
  }
}

base::Status Agents::send(std::string_view agent, v1::ConnectResponse cmd) {
  if (cmd.id().empty()) cmd.set_id(newId());
  std::lock_guard<std::mutex> g(s.mu());
  if (draining.contains(agent) && !sentWhileDraining(cmd)) return base::fail(errClientAway);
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
  auto live = s.printer(printerID);
  if (!live) return base::fail(base::Error(base::Code::NotFound, "no printer " + std::string(printerID)));
  cmd.set_id(newId());
  auto pc = std::make_shared<PendingCommand>();
  pc->agent = live->agent();
  pc->printerID = std::string(printerID);
  pc->jobID = std::string(jobID);
  pc->cmd = cmd;
  pc->sent = s.clock().nowMs();
  {
    std::lock_guard<std::mutex> g(s.mu());
    // The printer's agent as recorded may have come back without it: a command
    // goes only to an agent that holds the printer now.
    auto a = connected.find(pc->agent);
    if (a != connected.end() && !a->second->printers.contains(printerID)) return base::fail(errClientAway);
    enterLocked(pc);
  }
  if (auto st = send(pc->agent, cmd); !st) {
    std::lock_guard<std::mutex> g(s.mu());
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
  const int64_t now = s.clock().nowMs();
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
