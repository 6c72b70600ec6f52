// Both kinds of key-value store under one test table: a LevelDB directory
// and a prefix of a real etcd member on loopback.
//
//   class MyTest : public testing::TestWithParam<testutil::Backend> { ... };
//   auto kv = testutil::OpenKv(GetParam(), dir.Path("db"));
//   INSTANTIATE_TEST_SUITE_P(Backends, MyTest, testutil::kBackends, testutil::BackendName);
//
// The etcd member is started once per test process, at the first etcd case,
// and each path gets a prefix of its own, so opening the same path again
// reopens the same keys. Under ThreadSanitizer the etcd cases are skipped:
// Debian's gRPC is not instrumented and it reports its internals.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/core/status.h"
#include "internal/storage/agent_db.h"
#include "internal/storage/etcd_kv.h"
#include "tests/etcd_cluster.h"
#include "tests/temp_dir.h"

namespace ostrel::testutil {

enum class Backend { kLevelDb, kEtcd };

inline const auto kBackends = ::testing::Values(Backend::kLevelDb, Backend::kEtcd);

inline std::string BackendName(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::kLevelDb ? "LevelDb" : "Etcd";
}

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kEtcdUnderTest = false;
#else
inline constexpr bool kEtcdUnderTest = true;
#endif

// The process's etcd member and a client of it; null when it did not start.
// The member is a child process stopped at exit.
inline std::shared_ptr<storage::EtcdClient> SharedEtcd() {
  struct Shared {
    TempDir dir{"etcd_member"};
    testing::EtcdCluster cluster{dir.Path("etcd"), 1};
    std::shared_ptr<storage::EtcdClient> client;
    Shared() {
      if (!cluster.ready()) return;
      storage::EtcdSettings settings;
      settings.endpoints = cluster.Endpoints();
      Result<std::unique_ptr<storage::EtcdClient>> c = storage::EtcdClient::Connect(settings);
      if (c.ok()) client = std::move(c).value();
    }
  };
  static Shared shared;
  return shared.client;
}

// Opens the store of `path`: the LevelDB directory there, or the etcd
// prefix named after it. Skip the test when this answers "skip".
inline Result<std::unique_ptr<storage::KvStore>> OpenKv(Backend backend, const std::string& path,
                                                        storage::EtcdKvOptions options = {}) {
  if (backend == Backend::kLevelDb) {
    Result<std::unique_ptr<storage::AgentDb>> db = storage::AgentDb::Open(path);
    if (!db.ok()) return db.status();
    return std::unique_ptr<storage::KvStore>(std::move(db).value());
  }
  if (!kEtcdUnderTest) return Status::Error("skip");
  std::shared_ptr<storage::EtcdClient> etcd = SharedEtcd();
  if (etcd == nullptr) return Status::Error("etcd did not come up (is etcd-server installed?)");
  return std::unique_ptr<storage::KvStore>(
      std::make_unique<storage::EtcdKv>(etcd, "/test" + path + "/", options));
}

}  // namespace ostrel::testutil
