// The body of the general relay, POST /agent/proxy/, and the JSON form the
// relay writes.
//
//   Result<RelayRequest> req = ParseRelayRequest(body);
//   if (!req.ok()) return answer_400();
//   send(req->method, req->url, RelayJson(req->body), req->header);
//
// Thread safety: pure functions.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/core/status.h"

namespace ostrel::api::v1 {

// The body of the general relay.
struct RelayRequest {
  std::string method;
  std::string url;
  nlohmann::json body;  // null when absent
  std::map<std::string, std::string> header;
};

// Reads the relay body: one JSON object nested at most 64 levels, keys in any
// letter case, strings where strings belong.
Result<RelayRequest> ParseRelayRequest(std::string_view text);

// JSON as the relay writes it: object keys sorted, no blanks, and < > & and
// the two line separators escaped. `value` must be nested at most 64 levels.
std::string RelayJson(const nlohmann::json& value);

}  // namespace ostrel::api::v1
