/*
 * Checks a queue that carries messages from several senders to one receiver. send() returns
 * nothing when the message was queued and hands the message back once the receiver is gone, while
 * try_recv() returns the oldest message or nothing without waiting. Every copy of a sender keeps
 * the channel open, so disconnected() turns true only after the last one is destroyed and the
 * queue is drained.
 */
#include "workers/channel.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qd {
namespace {

TEST(Channel, DeliversInOrderAndNeverBlocksWhenEmpty) {
  auto [tx, rx] = make_channel<std::string>();
  EXPECT_FALSE(rx.try_recv());
  for (const char* s : {"a", "b", "c"}) EXPECT_FALSE(tx.send(s));
  EXPECT_EQ(rx.try_recv(), "a");
  EXPECT_FALSE(tx.send("d"));
  EXPECT_EQ(rx.try_recv(), "b");
  EXPECT_EQ(rx.try_recv(), "c");
  EXPECT_EQ(rx.try_recv(), "d");
  EXPECT_FALSE(rx.try_recv());
}

TEST(Channel, SendGivesTheMessageBackOnceTheReceiverIsGone) {
  auto [tx, rx] = make_channel<std::unique_ptr<int>>();
  auto clone = tx;
  {
    // Moving the receiver into this scope destroys it at the brace; the moved-from rx no longer
    // holds the channel open.
    auto gone = std::move(rx);
  }
  auto back = tx.send(std::make_unique<int>(7));
  ASSERT_TRUE(back.has_value());
  ASSERT_TRUE(*back);
  EXPECT_EQ(**back, 7);
  EXPECT_TRUE(clone.send(std::make_unique<int>(8)).has_value());
}

TEST(Channel, DroppingTheReceiverFreesQueuedMessages) {
  auto payload = std::make_shared<int>(1);
  auto [tx, rx] = make_channel<std::shared_ptr<int>>();
  EXPECT_FALSE(tx.send(payload));
  EXPECT_FALSE(tx.send(payload));
  // One owner here and one in each of the two queued messages.
  EXPECT_EQ(payload.use_count(), 3);
  { auto gone = std::move(rx); }
  EXPECT_EQ(payload.use_count(), 1);
}

TEST(Channel, DisconnectedOnceEverySenderIsGoneAndTheQueueIsDrained) {
  auto [tx, rx] = make_channel<int>();
  auto a = tx;
  std::optional<Sender<int>> b(a);
  { auto dropped = std::move(tx); }
  EXPECT_FALSE(rx.disconnected());
  EXPECT_FALSE(b->send(1));
  b.reset();
  EXPECT_FALSE(rx.disconnected());
  a = Sender<int>(a);  // self-assignment through a copy keeps one sender
  EXPECT_FALSE(a.send(2));
  { auto last = std::move(a); }
  EXPECT_FALSE(rx.disconnected()) << "messages still queued";
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_TRUE(rx.disconnected());
}

TEST(Channel, ManySendersOnThreadsKeepTheirOwnOrder) {
  constexpr int kThreads = 8, kEach = 5000;
  auto [tx, rx] = make_channel<std::pair<int, int>>();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, s = tx]() mutable {
      for (int i = 0; i < kEach; ++i) (void)s.send({t, i});
    });
  { auto dropped = std::move(tx); }
  std::vector<int> next(kThreads, 0);
  int received = 0;
  // Receives while the senders run, until nothing more can arrive.
  while (!rx.disconnected()) {
    while (auto m = rx.try_recv()) {
      // Messages of different senders may interleave freely, but each sender's numbers must arrive
      // as 0, 1, 2 and so on, without gaps or repeats.
      ASSERT_EQ(m->second, next[m->first]) << "sender " << m->first;
      ++next[m->first];
      ++received;
    }
    std::this_thread::yield();
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(received, kThreads * kEach);
}

}  // namespace
}  // namespace qd
