// A number of minutes as Chinese days/hours/minutes text, for the remaining
// isolation time: LeftTime(2000) == "1天9小时20分钟", LeftTime(61) == "1小时0分钟".
#pragma once

#include <cstdint>
#include <string>

namespace ostrel::utils {

std::string LeftTime(int64_t minutes);

}  // namespace ostrel::utils
