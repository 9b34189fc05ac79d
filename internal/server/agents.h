// The agent link: the agents' Connect streams, the commands sent down them and
// the work that slicing workers hold.
#pragma once

#include <chrono>
#include <mutex>

namespace tarvo::server {

class Server;

struct Agents {
  explicit Agents(Server& srv) : s(srv) {}
  Server& s;

  // Held for the whole registration of one Connect stream, always before the
  // server lock, so that two streams of one agent never register at once.
  std::mutex registration;

  // Under the server lock, as they come: the connected agents by name, the
  // pending commands by id, the draining clients by name.

  // The work ledger has its own lock. A worker that held work and left is given
  // this long to come back before its work goes to another.
  std::chrono::milliseconds workGrace{std::chrono::seconds(120)};
};

}  // namespace tarvo::server
