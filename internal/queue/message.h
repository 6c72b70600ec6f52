// The outcome message the agent publishes, and its JSON form.
//
//   ResponseMessage m{.ip = rec.ip, .sn = rec.sn, .status = "isolating",
//                     .sub_status = "send_isolate_success"};
//   std::string value = EncodeJson(m);
//   // {"ip":"10.0.0.1","sn":"SN1","status":"isolating","sub_status":"send_isolate_success",
//   //  "task_type":"","data":null,"code":0,"info":""}
//
// All eight keys are always present, in this order, with no blanks. Strings
// are escaped as the record codec escapes them (internal/entity/json_codec.h):
// "<", ">" and "&" as \u003c, \u003e and \u0026, bytes that are not UTF-8 as
// \ufffd. `data` may hold any JSON value: objects are written with their keys
// in byte order (nlohmann::json keeps them sorted), numbers as nlohmann
// prints them, and an unset value as null.
//
// Thread safety: EncodeJson is reentrant.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace ostrel::queue {

// Topics with fixed names; the others go to the configured topic.
inline constexpr const char* kTopicInstall = "ostrel_install";
inline constexpr const char* kTopicReinstall = "ostrel_reinstall";
inline constexpr const char* kTopicInit = "ostrel_init";
inline constexpr const char* kTopicClean = "ostrel_clean";

struct ResponseMessage {
  std::string ip;
  std::string sn;
  std::string status;
  std::string sub_status;
  std::string task_type;
  nlohmann::json data;  // null unless the operation sets a payload
  int64_t code = 0;     // 0 success, 1 failure
  std::string info;     // failure text
};

// The same message under the name the operations' upload steps use.
using Agent2Clean = ResponseMessage;

std::string EncodeJson(const ResponseMessage& message);

// Appends `value` in the form EncodeJson gives `data` (exposed for callers
// that embed a payload in a larger document, and for tests).
void AppendJsonValue(const nlohmann::json& value, std::string& out);

}  // namespace ostrel::queue
