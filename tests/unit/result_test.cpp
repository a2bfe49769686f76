/*
 * Checks that a Result holds either a value or an error from MakeError, and that a default Status
 * counts as success.
 */
#include "base/result.h"

#include <gtest/gtest.h>

namespace vkt {
namespace {

TEST(Result, HoldsValueOrError) {
  Result<int> good = 7;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);

  Result<int> bad = MakeError("broken pipe");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "broken pipe");

  Status fine;
  EXPECT_TRUE(fine.ok());
  Status failed = MakeError("no");
  EXPECT_EQ(failed.error().message, "no");
}

}  // namespace
}  // namespace vkt
