#include "common/utils/left_time.h"

#include <gtest/gtest.h>

namespace ostrel::utils {
namespace {

TEST(LeftTimeTest, FormatsMinutes) {
  struct Case {
    int64_t minutes;
    const char* want;
  };
  const Case cases[] = {
      {-5, "0分钟"},
      {0, "0分钟"},
      {1, "0分钟"},
      {2, "2分钟"},
      {60, "60分钟"},      // not "1小时": the comparison is strict
      {61, "1小时0分钟"},  // a remainder of one minute reads as 0
      {150, "2小时30分钟"},
      {1440, "24小时"},
      {1441, "1天0分钟"},
      {1500, "1天60分钟"},  // a rest of exactly 60 gives no hour piece
      {1501, "1天1小时0分钟"},
      {2000, "1天9小时20分钟"},
      {2880, "2天"},
      {2881, "2天0分钟"},
      {10080, "7天"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LeftTime(c.minutes), c.want) << "minutes=" << c.minutes;
  }
}

}  // namespace
}  // namespace ostrel::utils
