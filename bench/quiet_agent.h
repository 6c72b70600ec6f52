// Set-up shared by the benchmarks that run the agent's HTTP side in process:
// a scratch folder, the agent's log inside it, the access log and standard
// output lines thrown away, so what is timed is the agent and not a terminal.
#pragma once

#include <fcntl.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/core/process.h"
#include "common/middleware/middles.h"
#include "pkg/logger/logger.h"
#include "pkg/logger/std_log.h"

namespace ostrel::bench {

// A new scratch folder under the system's temporary folder, named after
// `name`; none when it cannot be made.
inline std::optional<std::filesystem::path> QuietAgent(const std::string& name) {
  process::SetRunEnvironment("production", "production");  // no route list on stdout
  std::string tmpl = (std::filesystem::temp_directory_path() / (name + ".XXXXXX")).string();
  if (mkdtemp(tmpl.data()) == nullptr) return std::nullopt;
  const std::filesystem::path dir = tmpl;
  logger::LoggerConfig log_cfg;
  log_cfg.file_path = (dir / "agent.log").string();
  logger::SetLogger(std::make_unique<logger::Logger>(log_cfg));
  const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  middleware::SetAccessLogFdForTest(devnull);
  stdlog::SetOutputFd(devnull);
  return dir;
}

}  // namespace ostrel::bench
