/*
 * Writes a ResponseMessage as text in two ways. EncodeJson puts the keys and punctuation down by
 * hand, which fixes their order, and sends strings through AppendString and the payload through
 * AppendJsonValue, which calls itself for nested values. Format builds the one-line log form and
 * shares only the payload writer with it. No state is kept between calls; output is appended to
 * the caller's string.
 */
#include "internal/queue/message.h"

#include <string_view>

#include "common/core/json_string.h"

namespace ostrel::queue {
namespace {

// Messages are read by the controller, which expects strings as the task
// records have them.
void AppendString(std::string_view s, std::string& out) {
  AppendJsonString(s, out, JsonStringStyle::kHtmlSafe);
}

}  // namespace

void AppendJsonValue(const Json& value, std::string& out) {
  using Type = Json::value_t;
  switch (value.type()) {
    case Type::string:
      // Strings cannot go to dump() below, which leaves "<", ">" and "&" as they are.
      AppendString(value.get_ref<const std::string&>(), out);
      return;
    case Type::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ',';
        first = false;
        AppendString(key, out);
        out += ':';
        AppendJsonValue(item, out);
      }
      out += '}';
      return;
    }
    case Type::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ',';
        first = false;
        AppendJsonValue(item, out);
      }
      out += ']';
      return;
    }
    case Type::null:
    // dump() would print a discarded value as <discarded>, which is not JSON.
    case Type::discarded:
      out += "null";
      return;
    default:
      // Numbers, booleans and binary values hold no strings, so nlohmann's
      // own printing is the form we want and cannot throw.
      out += value.dump();
      return;
  }
}

std::string EncodeJson(const ResponseMessage& message) {
  std::string out;
  // Names, quotes and punctuation take 86 bytes and the code at most 20, so 128 covers the fixed
  // part. The payload and escapes are not counted; the string grows for them.
  out.reserve(128 + message.ip.size() + message.sn.size() + message.status.size() +
              message.sub_status.size() + message.task_type.size() + message.info.size());
  out += "{\"ip\":";
  AppendString(message.ip, out);
  out += ",\"sn\":";
  AppendString(message.sn, out);
  out += ",\"status\":";
  AppendString(message.status, out);
  out += ",\"sub_status\":";
  AppendString(message.sub_status, out);
  out += ",\"task_type\":";
  AppendString(message.task_type, out);
  out += ",\"data\":";
  AppendJsonValue(message.data, out);
  out += ",\"code\":";
  out += std::to_string(message.code);
  out += ",\"info\":";
  AppendString(message.info, out);
  out += '}';
  return out;
}

namespace {

// The message on one line, in field order: each value after its name, or
// values only.
std::string Format(const ResponseMessage& m, bool with_names) {
  static constexpr std::string_view kNames[] = {"Ip",       "Sn",   "Status", "SubStatus",
                                                "TaskType", "Data", "Code",   "Info"};
  std::string data;
  // Only an unset payload becomes <nil>; a null nested inside one still prints as null.
  if (m.data.is_null()) {
    data = "<nil>";
  } else {
    AppendJsonValue(m.data, data);
  }
  // Named, like data above, because values holds views: a view of a temporary would dangle before
  // the loop reads it.
  const std::string code = std::to_string(m.code);
  const std::string_view values[] = {m.ip,        m.sn, m.status, m.sub_status,
                                     m.task_type, data, code,     m.info};
  static_assert(std::size(values) == std::size(kNames));
  std::string out = "{";
  for (size_t i = 0; i < std::size(values); ++i) {
    if (i > 0) out += ' ';
    if (with_names) (out += kNames[i]) += ':';
    out += values[i];
  }
  return out + '}';
}

}  // namespace

std::string FormatFields(const ResponseMessage& m) { return Format(m, true); }

std::string FormatValues(const ResponseMessage& m) { return Format(m, false); }

}  // namespace ostrel::queue
