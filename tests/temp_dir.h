// A fresh folder of a test's or benchmark's own under the system's temporary
// one, removed with everything in it when this goes.
//
//   TempDir dir("agent_conns");
//   std::ofstream(dir.Path("configuration.yaml")) << yaml;
//
// Thread safety: none needed; the folder's name is fixed at construction.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace ostrel::testutil {

class TempDir {
 public:
  // The folder is named `prefix` and six random characters; a folder that
  // cannot be made ends the process, as no test could go on without it.
  explicit TempDir(const std::string& prefix) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + ".XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

 private:
  std::filesystem::path dir_;
};

}  // namespace ostrel::testutil
