#include "server/hub.h"

#include <gtest/gtest.h>

#include "server/server.h"

namespace vandrel::server {
namespace {

TEST(SendQueue, AnswersWaitBroadcastsDoNot) {
  SendQueue q(2);
  EXPECT_TRUE(q.TryPush("a"));
  EXPECT_TRUE(q.Push("b"));
  EXPECT_FALSE(q.TryPush("c"));  // full: a broadcast would drop this client
  EXPECT_EQ(q.Pop(), "a");
  EXPECT_TRUE(q.TryPush("c"));
  q.Close();
  EXPECT_EQ(q.Pop(), std::nullopt);
  EXPECT_FALSE(q.Push("late"));  // an answer for a dropped client is discarded
}

TEST(Hub, BroadcastsReachClientsThatCanTakeThemAndDropTheOthers) {
  wsHubType hub;
  hub.Start();
  hub.Broadcast("nobody listens");  // taken and dropped

  auto fast = std::make_shared<SendQueue>(4);
  auto slow = std::make_shared<SendQueue>(1);
  auto gone = std::make_shared<SendQueue>(4);
  hub.Add(fast);
  hub.Add(slow);
  hub.Add(gone);
  hub.Remove(gone);
  EXPECT_TRUE(gone->closed());
  hub.Remove(gone);  // a client that is not registered is ignored
  EXPECT_EQ(hub.size(), 2u);

  hub.Broadcast("one");
  hub.Broadcast("two");  // slow's queue is still full: it is dropped, not waited for
  EXPECT_TRUE(slow->closed());
  EXPECT_FALSE(fast->closed());
  EXPECT_EQ(hub.size(), 1u);
  EXPECT_EQ(fast->Pop(), "one");
  EXPECT_EQ(fast->Pop(), "two");

  hub.DropAll();
  EXPECT_TRUE(fast->closed());
  hub.Stop();
  hub.Broadcast("after stop");  // does not block
}

TEST(Hub, NoticesWithinTheGapAreOneAndPassOverTheirOnlySender) {
  wsHubType hub;
  // Long enough that the notices below always fall within one gap.
  hub.Start(HubOptions{std::chrono::seconds(2)});
  auto a = std::make_shared<SendQueue>(2);
  auto b = std::make_shared<SendQueue>(2);
  hub.Add(a);
  hub.Add(b);

  // More than a queue holds: one message, so nobody is dropped.
  for (int i = 0; i < 5; ++i) hub.Notify("changed", a);
  EXPECT_EQ(b->Pop(), "changed");
  hub.Broadcast("mark");
  EXPECT_EQ(b->Pop(), "mark");
  EXPECT_EQ(a->Pop(), "mark");  // a asked for the change and was not told of it

  hub.Notify("changed", a);
  hub.Notify("changed", b);
  EXPECT_EQ(a->Pop(), "changed");
  EXPECT_EQ(b->Pop(), "changed");
  EXPECT_EQ(hub.size(), 2u);

  hub.Notify("never sent", a);
  hub.Stop();  // a pending notice does not hold up the end
  EXPECT_TRUE(a->closed());
}

TEST(Unrequested, ExactForm) {
  EXPECT_EQ(wsUnrequestedResponse("IMPORTS_RECEIVED"),
            R"({"transactionNr":0,"message":"IMPORTS_RECEIVED"})");
}

}  // namespace
}  // namespace vandrel::server
