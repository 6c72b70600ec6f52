// Settings of the outbound requests: the `api` block of the configuration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ostrel::api {

// Base URL of the configuration centre used when the file names none; the
// host is the site's name for its configuration centre.
inline constexpr const char* kDefaultConfigCenterUrl = "http://config-center:8080/configfiles/json";

struct ConfigCenterOptions {
  std::string url = kDefaultConfigCenterUrl;
  std::string token;     // accepted; no effect
  std::string app_id;    // accepted; no effect
  int64_t timeout = 15;  // seconds per request
};

struct CmdbOptions {
  std::string url;  // accepted; no effect
};

struct PmMgrOptions {
  std::string url;    // accepted; no effect
  std::string token;  // accepted; no effect
};

struct ApiOptions {
  ConfigCenterOptions config_center;
  std::optional<CmdbOptions> cmdb;
  std::optional<PmMgrOptions> pm_mgr;
};

}  // namespace ostrel::api
