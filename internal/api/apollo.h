// The configuration-centre request and the process-wide `api` settings.
//
//   InitAgentApiOpts(config.api);                        // once, at start
//   Result<nlohmann::json> table = SendConfigCenterRequest("switch_models");
//   // GET <config_center.url>/1/tarn-init/vekt.switch_models
//
// The configuration centre serves each table as one JSON object over its JSON
// configuration-file interface. Before each request the structured log gets
// "访问配置中心" with the field `url`, and the standard log the line
// "--->>> 访问配置中心， url - <url>".
//
// The centre's address is the operator's setting, not a client's choice, so
// the request goes to whatever host it names, loopback and this host's own
// addresses included, through the environment's proxies: no target policy
// applies here (unlike the general relay). Only the table name comes from the
// client, and it reaches the URL percent-escaped as one path segment.
//
// Thread safety: InitAgentApiOpts is called once, before any request (tests
// may call it again while no request runs); afterwards the settings are only
// read, and any number of requests may run at once.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "common/core/status.h"
#include "internal/api/options.h"

namespace ostrel::api {

// Keeps the settings for later requests.
void InitAgentApiOpts(const ApiOptions& options);

// The settings kept by InitAgentApiOpts; the defaults before it.
const ApiOptions& AgentApiOpts();

// Reads one table: a GET of config_center.url + "/1/tarn-init/vekt." + the
// name escaped as one path segment, with Content-Type application/json and a
// time-out of config_center.timeout seconds. Only a status-200 answer whose
// body is a JSON object succeeds; the body is read up to the outbound
// client's 16 MiB. Errors: the outbound client's text (no answer, another
// status, a larger body), or "decode response: <why>" for a body that is not
// JSON or not an object, or that nests objects and arrays deeper than 64
// levels ("decode response: json: nesting deeper than 64 levels").
Result<nlohmann::json> SendConfigCenterRequest(std::string_view table);

}  // namespace ostrel::api
