// The outcome message the agent publishes, and its JSON form.
//
//   ResponseMessage m{.ip = rec.ip, .sn = rec.sn, .status = "isolating",
//                     .sub_status = "send_isolate_success"};
//   std::string value = EncodeJson(m);
//   // {"ip":"10.0.0.1","sn":"SN1","status":"isolating","sub_status":"send_isolate_success",
//   //  "task_type":"","data":null,"code":0,"info":""}
//
// All eight keys are always present, in this order, with no blanks. Strings
// are escaped as the task records escape them (JsonStringStyle::kHtmlSafe,
// common/core/json_string.h): "<", ">" and "&" as \u003c, \u003e and
// \u0026, bytes that are not UTF-8 as \ufffd. `data` may hold any JSON
// value: objects are written with their keys in the order they were inserted
// (a record's payload keeps its field order; a payload that stands for a map
// is built with its keys in byte order), numbers as nlohmann prints them, and
// an unset value as null.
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

// A message payload: objects keep their keys in insertion order.
using Json = nlohmann::ordered_json;

struct ResponseMessage {
  std::string ip;
  std::string sn;
  std::string status;
  std::string sub_status;
  std::string task_type;
  Json data;         // null unless the operation sets a payload
  int64_t code = 0;  // 0 success, 1 failure
  std::string info;  // failure text
};

// The same message under the name the operations' upload steps use.
using Agent2Clean = ResponseMessage;

std::string EncodeJson(const ResponseMessage& message);

// The message field by field on one line, as log details show it:
// {Ip:10.0.0.1 Sn:SN1 Status:isolating SubStatus:... TaskType: Data:<nil> Code:0 Info:}
// `data` appears in its JSON form, or <nil> when unset.
std::string FormatFields(const ResponseMessage& message);
// The same with values only, in field order:
// {10.0.0.1 SN1 isolating ... <nil> 0 }
std::string FormatValues(const ResponseMessage& message);

// Appends `value` in the form EncodeJson gives `data` (exposed for callers
// that embed a payload in a larger document, and for tests).
void AppendJsonValue(const Json& value, std::string& out);

}  // namespace ostrel::queue
