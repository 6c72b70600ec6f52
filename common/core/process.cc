#include "common/core/process.h"

#include <utility>

namespace ostrel::process {
namespace {

// Written during start only; see the header.
BuildInfo g_build_info;
std::string g_run_mode = kDevelopment;
std::string g_env_name = kDevelopment;

}  // namespace

const BuildInfo& GetBuildInfo() { return g_build_info; }
void SetBuildInfo(BuildInfo info) { g_build_info = std::move(info); }

const std::string& RunMode() { return g_run_mode; }
const std::string& EnvName() { return g_env_name; }
void SetRunEnvironment(std::string run_mode, std::string env_name) {
  g_run_mode = std::move(run_mode);
  g_env_name = std::move(env_name);
}

}  // namespace ostrel::process
