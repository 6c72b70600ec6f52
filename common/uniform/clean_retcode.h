// The agent's result codes and their fixed texts, carried in `meta.code` and
// `meta.message` of every HTTP answer.
//
//   uniform::GetMsg(uniform::kIpOrSnEmpty);  // "IP或SN为空"
//   uniform::GetMsg(0);                      // "Unknown"
//
// Receivers pass any code through, so a code is a plain integer and the table
// answers "Unknown" for one it lacks.
//
// Thread safety: the table is a constant.
#pragma once

#include <string_view>

namespace ostrel::uniform {

using RetCode = int;

inline constexpr RetCode kSuccess = 200;
inline constexpr RetCode kError = 500;
inline constexpr RetCode kRequestFormatError = 1000;
inline constexpr RetCode kReadDbError = 2000;
inline constexpr RetCode kWriteDbError = 2001;
inline constexpr RetCode kFieldNameError = 2002;
inline constexpr RetCode kCleaningInList = 3000;
inline constexpr RetCode kPingCheckFailed = 3001;
inline constexpr RetCode kStatusCheckError = 3002;
inline constexpr RetCode kFetchServerFailed = 3003;
inline constexpr RetCode kIllegalOperation = 4001;
inline constexpr RetCode kIpListEmpty = 4002;
inline constexpr RetCode kSnListEmpty = 4003;
inline constexpr RetCode kIpOrSnEmpty = 6000;

// The code's text, or "Unknown".
std::string_view GetMsg(RetCode code);

}  // namespace ostrel::uniform
