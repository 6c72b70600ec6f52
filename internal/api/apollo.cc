#include "internal/api/apollo.h"

#include <chrono>
#include <string>

#include "base/utils/httputil.h"
#include "common/core/text.h"
#include "pkg/logger/logger.h"
#include "pkg/logger/std_log.h"

namespace ostrel::api {
namespace {

// Never destroyed: a relay still running at exit may read it.
ApiOptions& Settings() {
  static auto* settings = new ApiOptions();
  return *settings;
}

Result<nlohmann::json> DecodeObject(const std::string& body) {
  // The tree's copies and its printing recurse once per level.
  if (!JsonNestingWithin(body, kMaxJsonNesting)) {
    return Status::Error("decode response: " + std::string(kJsonTooDeep));
  }
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return Status::Error(std::string("decode response: ") + e.what());
  }
  if (!value.is_object()) {
    return Status::Error(std::string("decode response: want a JSON object, got ") +
                         value.type_name());
  }
  return value;
}

}  // namespace

void InitAgentApiOpts(const ApiOptions& options) { Settings() = options; }

const ApiOptions& AgentApiOpts() { return Settings(); }

Result<nlohmann::json> SendConfigCenterRequest(std::string_view table) {
  const ConfigCenterOptions& center = AgentApiOpts().config_center;
  const std::string url = center.url + "/1/tarn-init/vekt." + httputil::PathEscape(table);
  logger::Info("访问配置中心", "", {{"url", url}});
  // The client's table name is percent-escaped above: no control byte of it
  // reaches the line.
  stdlog::Print("--->>> 访问配置中心， url - " + url);

  httputil::SendResult answer =
      httputil::Get(url, httputil::SendHeaders({{"Content-Type", "application/json"}}),
                    httputil::SendTimeout(std::chrono::seconds(center.timeout)));
  if (!answer.ok()) return answer.status();
  return DecodeObject(answer->body);
}

}  // namespace ostrel::api
