// Timelapses copied off printers at a print's end; the agent that copied one
// reports it as kept with its job.
#include <fmt/format.h>

#include "internal/bambu/printer.h"
#include "internal/server/agents/agents.h"
#include "internal/server/server.h"
#include "internal/server/supervision/supervision.h"
#include "internal/store/store.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {

void Supervision::wantTimelapse(const base::Context&, std::string_view printerId, const v1::Job& job) {
  auto p = u_.live.printer(printerId);
  if (!p || bambu::bedMovesY(p->model())) return;  // such printers print with timelapse off
  v1::ConnectResponse cmd;
  auto* t = cmd.mutable_timelapse();
  t->set_printer_id(std::string(printerId));
  t->set_job_id(job.id());
  t->set_started_at(job.started_at());
  t->set_ended_at(u_.clock.nowMs());
  if (auto st = u_.agents.send(p->agent(), std::move(cmd)); !st) {
    u_.log.info("timelapse: cannot ask for it", "job", job.id(), "error", st.error().text());
  }
}

}  // namespace tarvo::server
