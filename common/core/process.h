// Process-wide values written once by the process entry during start, before
// any other thread exists, and only read afterwards (so no lock).
//
//   process::SetBuildInfo({kBuildVersion, kBuildCommit, kBuildDate, kBuildCompiler});
//   process::GetBuildInfo().version;
#pragma once

#include <cstdint>
#include <string>

namespace ostrel::process {

// The four strings fixed at build time.
struct BuildInfo {
  std::string version;   // release tag (git describe)
  std::string commit;    // short source-revision hash, seven hex digits
  std::string date;      // build date and time as the build host's date printed it
  std::string compiler;  // one line naming the toolchain
};

inline constexpr const char* kProduction = "production";
inline constexpr const char* kDevelopment = "development";

const BuildInfo& GetBuildInfo();
void SetBuildInfo(BuildInfo info);

// "production" or "development": selects the router's release mode and the
// shorter waits outside production.
const std::string& RunMode();
// The environment name: selects the configuration document and becomes the
// execution mode.
const std::string& EnvName();
void SetRunEnvironment(std::string run_mode, std::string env_name);

// The limit on open descriptors, before and after RaiseOpenFilesLimit.
struct OpenFilesLimit {
  uint64_t soft_before = 0;
  uint64_t soft = 0;
  uint64_t hard = 0;
};

// Raises the soft limit on open descriptors to the hard limit (an unlimited
// hard limit counts as the kernel's fs.nr_open), so that the connection cap
// is reachable. Called once at start.
OpenFilesLimit RaiseOpenFilesLimit();

}  // namespace ostrel::process
