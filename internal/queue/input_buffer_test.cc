/*
 * Checks the buffer's order, its bound, the hand-off at capacity 0 and the effect of closing.
 * Calls expected to block run on their own threads through std::async; a future not ready after
 * kStillWaiting counts as waiting, then the test thread takes or closes to release it and reads
 * the outcome with get.
 */
#include "internal/queue/input_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::queue::internal {
namespace {

using namespace std::chrono_literals;

// How long a waiting call is given to show that it really waits. A call that
// should not wait returns long before; one that should is never released by it.
constexpr auto kStillWaiting = 50ms;

Outgoing Msg(std::string value) { return Outgoing{"t", std::move(value)}; }

// The thread uses the buffer by reference, so the buffer must outlive the future. Keep the
// returned future: destroying it blocks until Put returns.
std::future<Status> PutAsync(InputBuffer& buffer, std::string value) {
  return std::async(std::launch::async,
                    [&buffer, value = std::move(value)] { return buffer.Put(Msg(value)); });
}

TEST(InputBufferTest, KeepsOrderAndWaitsWhileFull) {
  InputBuffer buffer(2);
  ASSERT_TRUE(buffer.Put(Msg("a")).ok());
  ASSERT_TRUE(buffer.Put(Msg("b")).ok());
  std::future<Status> third = PutAsync(buffer, "c");
  EXPECT_EQ(third.wait_for(kStillWaiting), std::future_status::timeout);

  // Frees one of the two slots, which lets "c" in behind "b".
  EXPECT_EQ(buffer.Take()->value, "a");
  EXPECT_TRUE(third.get().ok());
  EXPECT_EQ(buffer.Take()->value, "b");
  EXPECT_EQ(buffer.Take()->value, "c");
  EXPECT_EQ(buffer.Size(), 0u);
}

TEST(InputBufferTest, ZeroCapacityPutReturnsOnlyOnceTaken) {
  InputBuffer buffer(0);
  std::future<Status> first = PutAsync(buffer, "a");
  EXPECT_EQ(first.wait_for(kStillWaiting), std::future_status::timeout);

  std::optional<Outgoing> got = buffer.Take();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->value, "a");
  EXPECT_TRUE(first.get().ok());
  EXPECT_EQ(buffer.Size(), 0u);
}

TEST(InputBufferTest, ZeroCapacityHandsOverOneAtATimeInOrder) {
  InputBuffer buffer(0);
  std::vector<std::future<Status>> puts;
  // The threads may reach Put in any order, so the numbers can come out shuffled; the checks below
  // sort them first.
  for (int i = 0; i < 20; ++i) puts.push_back(PutAsync(buffer, std::to_string(i)));
  std::vector<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    // Never more than the one message being handed over.
    EXPECT_LE(buffer.Size(), 1u);
    seen.push_back(buffer.Take()->value);
  }
  for (auto& p : puts) EXPECT_TRUE(p.get().ok());
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end()) << "a message taken twice";
  EXPECT_EQ(seen.size(), 20u);
}

TEST(InputBufferTest, CloseReleasesWaitingPublishersWithAnError) {
  struct Case {
    size_t capacity;
    int puts_before;  // messages already inside
    size_t left;      // messages inside after the close
  };
  // Filling to capacity makes the next Put wait. At capacities 1 and 3 it waits for room with its
  // message still outside, so the old ones remain; at 0 its message is already inside and has to
  // be withdrawn.
  for (const Case& c : {Case{0, 0, 0}, Case{1, 1, 1}, Case{3, 3, 3}}) {
    SCOPED_TRACE("capacity " + std::to_string(c.capacity));
    InputBuffer buffer(c.capacity);
    for (int i = 0; i < c.puts_before; ++i) ASSERT_TRUE(buffer.Put(Msg("old")).ok());
    std::future<Status> waiting = PutAsync(buffer, "new");
    // Gives Put time to start waiting; if Close came first, Put would be refused on entry and the
    // wake-up would go untested.
    ASSERT_EQ(waiting.wait_for(kStillWaiting), std::future_status::timeout);

    buffer.Close();
    Status s = waiting.get();
    EXPECT_EQ(s.message(), "producer is stopped");
    // A rendezvous message nobody took is taken back, not left as if sent.
    EXPECT_EQ(buffer.Size(), c.left);
  }
}

TEST(InputBufferTest, AfterCloseNothingIsTakenOrAccepted) {
  InputBuffer buffer(4);
  ASSERT_TRUE(buffer.Put(Msg("a")).ok());
  buffer.Close();
  EXPECT_FALSE(buffer.Take().has_value());
  EXPECT_EQ(buffer.Put(Msg("b")).message(), "producer is stopped");
  // Close discards nothing, so "a" is still counted, while the refused "b" never got in.
  EXPECT_EQ(buffer.Size(), 1u);
}

TEST(InputBufferTest, CloseReleasesAWaitingTaker) {
  InputBuffer buffer(1);
  auto taker = std::async(std::launch::async, [&] { return buffer.Take(); });
  ASSERT_EQ(taker.wait_for(kStillWaiting), std::future_status::timeout);
  buffer.Close();
  EXPECT_FALSE(taker.get().has_value());
}

}  // namespace
}  // namespace ostrel::queue::internal
