// Supervision: paused printers watched, and the camera guard that checks prints
// with the vision model.
#pragma once

#include "internal/base/context.h"

namespace tarvo::server {

class Server;

struct Supervision {
  explicit Supervision(Server& srv) : s(srv) {}
  Server& s;

  // Under the server lock, as they come: what each printer was told when it
  // paused, the frames and checks by printer, the vision and notification clients
  // in force and the check interval.

  // Pass steps.
  void watchPauses(const base::Context&) {}
  void guard(const base::Context&) {}
};

}  // namespace tarvo::server
