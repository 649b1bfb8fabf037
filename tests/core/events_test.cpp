#include "core/events.hpp"

#include <gtest/gtest.h>

namespace qel {
namespace {

// Whether an event reached a page is the sink's real answer: a caller waiting for the pages'
// reply (the agent runtime's requests) gives up at once when nobody can receive it.
TEST(EventSinks, AnswerWhetherAPageCouldBeReached) {
  EXPECT_FALSE(NullEventSink().emit("dsh:event", 1));
  EXPECT_TRUE(RecordingEventSink().emit("dsh:event", 1));

  ForwardingEventSink forwarding;
  EXPECT_FALSE(forwarding.emit("dsh:event", 1)) << "nothing attached yet";
  forwarding.attach(std::make_shared<NullEventSink>());
  EXPECT_FALSE(forwarding.emit("dsh:event", 2)) << "the attached sink's answer";
  auto recording = std::make_shared<RecordingEventSink>();
  forwarding.attach(recording);
  EXPECT_TRUE(forwarding.emit("dsh:event", 3));
  ASSERT_EQ(recording->events().size(), 1u);
  EXPECT_EQ(recording->events()[0].payload, 3);
}

}  // namespace
}  // namespace qel
