// Tracking: the jobs followed through the printers' reports, from STARTING to
// their end, with their progress and samples.
#pragma once

namespace tarvo::server {

class Server;

struct Tracking {
  explicit Tracking(Server& srv) : s(srv) {}
  Server& s;

  // Under the server lock, as they come: the last sample by printer.
};

}  // namespace tarvo::server
