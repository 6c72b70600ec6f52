/*
 * Finds a result code's fixed text by a linear walk over a constant table.
 */
#include "common/uniform/clean_retcode.h"

#include <array>
#include <utility>

namespace ostrel::uniform {
namespace {

// Raise the size with each new code. A spare slot would hold {0, ""}, so GetMsg(0) would return an
// empty text instead of "Unknown".
constexpr std::array<std::pair<RetCode, std::string_view>, 14> kMessages{{
    {kSuccess, "成功"},
    {kError, "错误"},
    {kRequestFormatError, "请求数据格式错误"},
    {kReadDbError, "读取数据库错误"},
    {kWriteDbError, "写数据库错误"},
    {kFieldNameError, "获取字段名错误"},
    {kCleaningInList, "IP列表中包含有正在执行清洗的服务器"},
    {kPingCheckFailed, "ping检查失败"},
    {kStatusCheckError, "服务器状态检查错误"},
    {kFetchServerFailed, "拉取服务器信息失败"},
    {kIllegalOperation, "非法的操作类型"},
    {kIpListEmpty, "IP列表为空"},
    {kSnListEmpty, "SN列表为空"},
    {kIpOrSnEmpty, "IP或SN为空"},
}};

}  // namespace

std::string_view GetMsg(RetCode code) {
  for (const auto& [c, text] : kMessages) {
    if (c == code) return text;
  }
  return "Unknown";
}

}  // namespace ostrel::uniform
