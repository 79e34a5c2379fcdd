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

  // The page whose request a change was is passed over, and kept.
  auto other = std::make_shared<SendQueue>(4);
  hub.Add(other);
  hub.Broadcast("changed", fast);
  EXPECT_EQ(other->Pop(), "changed");
  EXPECT_TRUE(fast->TryPush("own answer"));
  EXPECT_EQ(fast->Pop(), "own answer");
  EXPECT_EQ(hub.size(), 2u);

  hub.DropAll();
  EXPECT_TRUE(fast->closed());
  EXPECT_TRUE(other->closed());
  hub.Stop();
  hub.Broadcast("after stop");  // does not block
}

TEST(Unrequested, ExactForm) {
  EXPECT_EQ(wsUnrequestedResponse("IMPORTS_RECEIVED"),
            R"({"transactionNr":0,"message":"IMPORTS_RECEIVED"})");
}

}  // namespace
}  // namespace vandrel::server
