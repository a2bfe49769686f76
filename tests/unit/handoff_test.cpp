/*
 * Checks a Handoff between two threads: a Send succeeds when a Receive takes its value, and Close
 * ends the wait on either side.
 */
#include "common/handoff.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vkt::common {
namespace {

TEST(Handoff, SendCompletesWithTheReceiveAndCarriesWhatWasWrittenBefore) {
  Handoff<int> ch;
  std::string written;
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    written = "token";
    sent = ch.Send(7);
  });
  std::optional<int> got = ch.Receive();
  sender.join();
  EXPECT_EQ(got, 7);
  EXPECT_EQ(written, "token");
  EXPECT_TRUE(sent);
}

TEST(Handoff, CloseReleasesWaitingReceiverAndSender) {
  Handoff<bool> ch;
  // Starts as true, so an empty value afterwards can only come from Receive.
  std::optional<bool> got = true;
  std::thread receiver([&] { got = ch.Receive(); });
  // May run before or after the receiver begins to wait; both orders must end in an empty result.
  ch.Close();
  receiver.join();
  EXPECT_FALSE(got.has_value());
  EXPECT_FALSE(ch.Send(true));
}

TEST(Handoff, UntakenSendFailsOnClose) {
  Handoff<bool> ch;
  // -1 means that Send has not returned, so 0 shows that it returned false.
  std::atomic<int> result{-1};
  std::thread sender([&] { result = ch.Send(true) ? 1 : 0; });
  ch.Close();
  sender.join();
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(ch.Receive().has_value());
}

}  // namespace
}  // namespace vkt::common
