/*
 * Holds the build and run values in globals that the getters return by reference, and raises the
 * soft limit on open descriptors as far as the hard limit or the kernel allows.
 */
#include "common/core/process.h"

#include <sys/resource.h>

#include <fstream>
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

OpenFilesLimit RaiseOpenFilesLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return {};
  OpenFilesLimit out{.soft_before = lim.rlim_cur, .soft = lim.rlim_cur, .hard = lim.rlim_max};
  rlim_t target = lim.rlim_max;
  if (target == RLIM_INFINITY) {
    // The kernel refuses a soft limit above fs.nr_open.
    uint64_t nr_open = 1u << 20;
    // If the file cannot be opened, nr_open keeps its starting value of 1 << 20, which is 1048576.
    std::ifstream("/proc/sys/fs/nr_open") >> nr_open;
    target = nr_open;
  }
  if (target > lim.rlim_cur) {
    rlimit raised{target, lim.rlim_max};
    // On refusal `soft` keeps the old limit, so the caller sees what is in force.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) out.soft = target;
  }
  return out;
}

}  // namespace ostrel::process
