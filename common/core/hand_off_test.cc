/*
 * Runs HandOff between real threads: fifty items through a small queue, finished whole and then
 * not, and a cancel meant to release both a blocked put and a blocked take.
 */
#include "common/core/hand_off.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace ostrel {
namespace {

TEST(HandOffTest, ItemsArriveInOrderAndOnlyAFinishedWholeRunIsWhole) {
  for (const bool whole : {true, false}) {
    HandOff<std::string> q(2);
    std::thread producer([&] {
      // Two slots for fifty items: the last put cannot return before the consumer has taken 48.
      for (int i = 0; i < 50; ++i) ASSERT_TRUE(q.Put(std::to_string(i)));
      q.Finish(whole);
    });
    std::vector<std::string> got;
    while (std::optional<std::string> item = q.Take()) got.push_back(*item);
    producer.join();
    ASSERT_EQ(got.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(got[i], std::to_string(i));
    EXPECT_EQ(q.whole(), whole);
  }
}

TEST(HandOffTest, CancelEndsAPutWaitingForRoomAndATakeWaitingForAnItem) {
  HandOff<int> full(1);
  ASSERT_TRUE(full.Put(1));
  std::thread producer([&] { EXPECT_FALSE(full.Put(2)); });  // waits: no room

  HandOff<int> empty(1);
  std::thread consumer([&] { EXPECT_EQ(empty.Take(), std::nullopt); });  // waits: nothing yet

  // The cancel may come before either thread has begun to wait; the wait conditions test the flag
  // too, so the results are the same.
  full.Cancel();
  empty.Cancel();
  producer.join();
  consumer.join();
  // Once cancelled, nothing passes and the run is not whole, even finished.
  EXPECT_FALSE(full.Put(3));
  EXPECT_EQ(full.Take(), std::nullopt);
  full.Finish(true);
  EXPECT_FALSE(full.whole());
}

}  // namespace
}  // namespace ostrel
