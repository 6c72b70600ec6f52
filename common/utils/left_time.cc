#include "common/utils/left_time.h"

namespace ostrel::utils {

std::string LeftTime(int64_t minutes) {
  constexpr int64_t kDay = 1440;
  constexpr int64_t kHour = 60;
  std::string piece;
  int64_t rest = 0;
  // Strict comparisons on purpose: exactly one day reads "24小时" and exactly
  // one hour "60分钟", as operators are used to.
  if (minutes > kDay) {
    int64_t d = minutes / kDay;
    piece = std::to_string(d) + "天";
    rest = minutes - d * kDay;
  } else if (minutes > kHour) {
    int64_t h = minutes / kHour;
    piece = std::to_string(h) + "小时";
    rest = minutes - h * kHour;
  } else {
    piece = minutes <= 1 ? "0分钟" : std::to_string(minutes) + "分钟";
  }
  return rest != 0 ? piece + LeftTime(rest) : piece;
}

}  // namespace ostrel::utils
