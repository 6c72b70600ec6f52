// A scratch folder of a test's own, holding the structured log.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "pkg/logger/logger.h"
#include "tests/temp_dir.h"

namespace ostrel::testutil {

// Makes a fresh folder under the system's temporary one and sends the
// structured log to agent.log inside it; the log is reset and the folder
// removed when this goes.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix) : dir_(prefix) {
    logger::LoggerConfig config;
    config.file_path = Path("agent.log");
    logger::SetLogger(std::make_unique<logger::Logger>(config));
  }
  ~ScratchDir() { logger::SetLogger(nullptr); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& dir() const { return dir_.dir(); }
  std::string Path(const std::string& name) const { return dir_.Path(name); }
  // What the structured log holds so far.
  std::string Log() const {
    std::ifstream in(dir() / "agent.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  TempDir dir_;  // removed after the log is reset
};

}  // namespace ostrel::testutil
