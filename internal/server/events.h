// The server's announcements: events on the hub, which every Watch stream reads,
// and the kick that wakes the main loop. Publishing never waits and is never done
// under the server lock.
#pragma once

#include <memory>
#include <string_view>

#include "internal/base/kick.h"
#include "internal/server/hub.h"

namespace tarvo::v1 {
class Printer;
class WatchResponse;
enum Topic : int;
}  // namespace tarvo::v1

namespace tarvo::server {

// A published event; built fresh and never changed after publishing.
using Event = std::shared_ptr<const v1::WatchResponse>;

class Events {
 public:
  void publish(Event e) { hub_.publish(e); }
  void publishPrinter(const v1::Printer& p);
  void publishChange(v1::Topic topic, std::string_view id = {});
  // The one announcement that a bed changed: BEDS with its id, QUEUE, a kick.
  void bedsChanged(std::string_view bedID);
  // Wakes the main loop without waiting; many kicks make one pass.
  void nudge() { kick_.kick(); }

  Hub<Event>& hub() { return hub_; }
  base::Kick& kick() { return kick_; }

 private:
  Hub<Event> hub_;
  base::Kick kick_;
};

}  // namespace tarvo::server
