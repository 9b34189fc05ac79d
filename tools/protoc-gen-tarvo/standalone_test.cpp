// A service's own bindings header stands alone: it declares the messages it
// names and leaves the schema's message header to the units that need it.
#include "tarvo/v1/tarvov1connect/tarvo.queue_service.connect.h"

#include <gtest/gtest.h>

#ifdef GOOGLE_PROTOBUF_INCLUDED_tarvo_2fv1_2ftarvo_2eproto
#error "the queue service's bindings header includes the schema's message header"
#endif

namespace tarvo::tarvov1connect {
namespace {

// Overrides need only the declared messages.
class Queue final : public UnimplementedQueueServiceHandler {};

TEST(ServiceHeader, NamesItsProceduresWithoutTheMessages) {
  EXPECT_EQ(QueueServiceName, "tarvo.v1.QueueService");
  EXPECT_EQ(QueueServiceEnqueueProcedure, "/tarvo.v1.QueueService/Enqueue");
  auto [prefix, handler] = NewQueueServiceHandler(std::make_shared<Queue>());
  EXPECT_EQ(prefix, "/tarvo.v1.QueueService/");
  EXPECT_TRUE(handler);
}

}  // namespace
}  // namespace tarvo::tarvov1connect
