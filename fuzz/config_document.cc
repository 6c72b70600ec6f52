// Fuzz target: the configuration file, read as the agent reads it at start,
// for the environments "development" and "production".
//
// The input is written to an in-memory file that Config::Parse opens by its
// /proc/self/fd path. A file that parses also gives its derived values.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "cmd/agent/options/config.h"
#include "fuzz/fuzz_check.h"

namespace {

int g_file = -1;
std::string g_path;

void Parse(const char* kind) {
  ostrel::options::Config cfg;
  if (!cfg.Parse(kind, g_path).ok()) return;
  (void)cfg.GrpcListen();
  (void)cfg.HttpListen();
  (void)cfg.HttpReadTimeout();
  (void)cfg.HttpIdleTimeout();
  (void)cfg.HttpMaxConnections();
  (void)cfg.DatabasePath();
  (void)cfg.RunningVariables();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_file = memfd_create("config_document", MFD_CLOEXEC);
  ostrel::fuzz::Check(g_file >= 0, "memfd_create failed");
  g_path = "/proc/self/fd/" + std::to_string(g_file);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrel::fuzz::Check(ftruncate(g_file, 0) == 0, "ftruncate failed");
  size_t done = 0;
  while (done < size) {
    const ssize_t n = pwrite(g_file, data + done, size - done, static_cast<off_t>(done));
    ostrel::fuzz::Check(n > 0, "pwrite failed");
    done += static_cast<size_t>(n);
  }
  Parse("development");
  Parse("production");
  return 0;
}
