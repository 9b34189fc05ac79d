/*
 * Builds a new message for each announcement and hands it to the hub, whose subscribers then share
 * that one object.
 */
#include "internal/server/events.h"

#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {

void Events::publishPrinter(const v1::Printer& p) {
  auto e = std::make_shared<v1::WatchResponse>();
  *e->mutable_printer() = p;
  hub_.publish(std::move(e));
}

void Events::publishChange(v1::Topic topic, std::string_view id) {
  auto e = std::make_shared<v1::WatchResponse>();
  e->mutable_change()->set_topic(topic);
  e->mutable_change()->set_id(std::string(id));
  hub_.publish(std::move(e));
}

// The main loop is woken last, after both changes are on the hub.
void Events::bedsChanged(std::string_view bedID) {
  publishChange(v1::TOPIC_BEDS, bedID);
  publishChange(v1::TOPIC_QUEUE);
  nudge();
}

}  // namespace tarvo::server
