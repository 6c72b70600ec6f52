// A scratch folder of a test's own, holding the structured log.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>

#include "pkg/logger/logger.h"

namespace ostrel::testutil {

// Makes a fresh folder under the system's temporary one and sends the
// structured log to agent.log inside it; the log is reset and the folder
// removed when this goes.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + ".XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir_ = tmpl;
    logger::LoggerConfig config;
    config.file_path = Path("agent.log");
    logger::SetLogger(std::make_unique<logger::Logger>(config));
  }
  ~ScratchDir() {
    logger::SetLogger(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  // What the structured log holds so far.
  std::string Log() const {
    std::ifstream in(dir_ / "agent.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace ostrel::testutil
