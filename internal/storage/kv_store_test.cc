// The contract of KvStore, checked on both kinds of store; what only the
// shared one does (revisions, several transactions per batch, walks across a
// compaction) below the table.
#include "internal/storage/kv_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/utils/metrics.h"
#include "internal/storage/id_log.h"
#include "tests/etcd_cluster.h"
#include "tests/kv_backends.h"
#include "tests/temp_dir.h"

namespace ostrel::storage {
namespace {

using testutil::Backend;

class KvStoreTest : public ::testing::TestWithParam<Backend> {
 protected:
  std::unique_ptr<KvStore> Open(EtcdKvOptions options = {}) {
    Result<std::unique_ptr<KvStore>> kv = testutil::OpenKv(GetParam(), dir_.Path("kv"), options);
    if (!kv.ok() && kv.status().message() == "skip") {
      skipped_ = true;
      return nullptr;
    }
    EXPECT_TRUE(kv.ok()) << kv.status().message();
    return kv.ok() ? std::move(kv).value() : nullptr;
  }

  void SetUp() override {
    kv_ = Open();
    if (skipped_) GTEST_SKIP() << "etcd is not run under ThreadSanitizer";
    ASSERT_NE(kv_, nullptr);
  }

  std::map<std::string, std::string> All(const KvStore& kv) {
    std::map<std::string, std::string> all;
    Status s = kv.Scan([&](std::string_view k, std::string_view v) {
      all.emplace(k, v);
      return true;
    });
    EXPECT_TRUE(s.ok()) << s.message();
    return all;
  }

  testutil::TempDir dir_{"kv_store"};
  bool skipped_ = false;
  std::unique_ptr<KvStore> kv_;
};

TEST_P(KvStoreTest, ReadsWritesAndDeletes) {
  Result<std::string> missing = kv_->Get("10.0.0.1");
  EXPECT_TRUE(missing.status().IsNotFound());
  EXPECT_EQ(missing.status().message(), kNotFound);

  ASSERT_TRUE(kv_->Put("10.0.0.1", "one", Sync::kYes).ok());
  ASSERT_TRUE(kv_->Put("10.0.0.1", std::string("t\0o", 3)).ok());
  EXPECT_EQ(kv_->Get("10.0.0.1").value(), std::string("t\0o", 3));
  ASSERT_TRUE(kv_->Delete("10.0.0.1").ok());
  EXPECT_TRUE(kv_->Get("10.0.0.1").status().IsNotFound());
  EXPECT_TRUE(kv_->Delete("10.0.0.1").ok()) << "deleting a missing key is no error";

  WriteBatch batch;
  batch.Put("a", "1");
  batch.Put("b", "2");
  batch.Put("a", "3");  // the later write of a key wins
  batch.Delete("b");
  batch.Put("c", "4");
  ASSERT_TRUE(kv_->Write(batch).ok());
  EXPECT_EQ(All(*kv_), (std::map<std::string, std::string>{{"a", "3"}, {"c", "4"}}));
  EXPECT_TRUE(kv_->Write(WriteBatch()).ok());
}

TEST_P(KvStoreTest, WalksInKeyOrderFromAnyKeyAndStopsWhenAsked) {
  for (const char* k : {"10.0.0.2", "10.0.0.10", "10.0.0.1", "9.0.0.1"}) {
    ASSERT_TRUE(kv_->Put(k, std::string("v") + k).ok());
  }
  std::vector<std::string> keys;
  auto collect = [&](std::string_view k, std::string_view v) {
    EXPECT_EQ(v, "v" + std::string(k));
    keys.emplace_back(k);
    return true;
  };
  ASSERT_TRUE(kv_->Scan(collect).ok());
  EXPECT_EQ(keys, (std::vector<std::string>{"10.0.0.1", "10.0.0.10", "10.0.0.2", "9.0.0.1"}));

  keys.clear();
  ASSERT_TRUE(kv_->ScanAfter("10.0.0.10", collect).ok());
  EXPECT_EQ(keys, (std::vector<std::string>{"10.0.0.2", "9.0.0.1"}));
  keys.clear();
  ASSERT_TRUE(kv_->ScanAfter("10.0.0.11", collect).ok()) << "after a key that is not there";
  EXPECT_EQ(keys, (std::vector<std::string>{"10.0.0.2", "9.0.0.1"}));

  int seen = 0;
  ASSERT_TRUE(kv_->Scan([&](std::string_view, std::string_view) { return ++seen < 2; }).ok());
  EXPECT_EQ(seen, 2);
}

TEST_P(KvStoreTest, WritesThatExpectARevisionLandOnlyOverIt) {
  // A store written by this process alone does not check what a write
  // expects; a shared one compares it with the key's revision.
  const bool checks = kv_->shared();
  ASSERT_TRUE(kv_->Put("k", "first", Sync::kYes, kAbsent).ok());
  Result<Versioned> read = kv_->GetVersioned("k");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->value, "first");
  EXPECT_EQ(read->revision > 0, checks);

  Status again = kv_->Put("k", "second", Sync::kYes, kAbsent);
  EXPECT_EQ(again.IsConflict(), checks) << again.message();
  if (checks) {
    EXPECT_EQ(kv_->Get("k").value(), "first");
    ASSERT_TRUE(kv_->Put("k", "second", Sync::kYes, read->revision).ok());
    // Its revision moved on: the one read before is stale now.
    EXPECT_TRUE(kv_->Put("k", "third", Sync::kYes, read->revision).IsConflict());
    EXPECT_TRUE(kv_->Delete("k", Sync::kYes, read->revision).IsConflict());
    EXPECT_EQ(kv_->Get("k").value(), "second");

    // One stale expectation fails the whole batch.
    WriteBatch batch;
    batch.Put("other", "x", kAbsent);
    batch.Put("k", "fourth", read->revision);
    EXPECT_TRUE(kv_->Write(batch).IsConflict());
    EXPECT_TRUE(kv_->Get("other").status().IsNotFound());

    Result<Versioned> now = kv_->GetVersioned("k");
    ASSERT_TRUE(now.ok());
    ASSERT_TRUE(kv_->Delete("k", Sync::kYes, now->revision).ok());
    EXPECT_TRUE(kv_->Get("k").status().IsNotFound());
  }
}

TEST_P(KvStoreTest, EveryCallFailsClosedAfterClose) {
  ASSERT_TRUE(kv_->Put("k", "v").ok());
  ASSERT_TRUE(kv_->Close().ok());
  EXPECT_EQ(kv_->Get("k").status().message(), kClosed);
  EXPECT_EQ(kv_->GetVersioned("k").status().message(), kClosed);
  EXPECT_EQ(kv_->Put("k", "w").message(), kClosed);
  EXPECT_EQ(kv_->Delete("k").message(), kClosed);
  WriteBatch batch;
  batch.Put("k", "w");
  EXPECT_EQ(kv_->Write(batch).message(), kClosed);
  bool visited = false;
  EXPECT_EQ(kv_->Scan([&](std::string_view, std::string_view) { return visited = true; }).message(),
            kClosed);
  EXPECT_FALSE(visited);
  EXPECT_EQ(kv_->Close().message(), kClosed);

  // The data stays for the next handle.
  kv_.reset();
  std::unique_ptr<KvStore> again = Open();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->Get("k").value(), "v");
}

// The spool and the run notes are id logs; on etcd each agent keeps its own
// under a prefix naming it.
TEST_P(KvStoreTest, AnIdLogKeepsItsOrderAndIdsAcrossReopens) {
  ASSERT_TRUE(kv_->Put(IdLog::Key(7), "unreadable").ok());
  ASSERT_TRUE(kv_->Put("not an id", "x").ok());
  ASSERT_TRUE(kv_->Put(IdLog::Key(3), "three").ok());
  kv_.reset();

  std::vector<std::string> dropped;
  IdLogOptions options{.readable = [](uint64_t, std::string_view v) { return v != "unreadable"; },
                       .dropped = [&](std::string_view key) { dropped.emplace_back(key); }};
  Result<std::unique_ptr<IdLog>> log = IdLog::OpenOn(Open(), options);
  ASSERT_TRUE(log.ok()) << log.status().message();
  EXPECT_EQ(dropped, (std::vector<std::string>{IdLog::Key(7), "not an id"}));
  // Ids go on after the newest entry kept.
  EXPECT_EQ((*log)->Add("four").value(), 4u);
  const std::vector<std::string> values{"a", "b"};
  EXPECT_EQ((*log)->Add(values, 10).value(), (std::vector<uint64_t>{10, 11}));
  ASSERT_TRUE((*log)->Remove(4, Sync::kNo).ok());
  ASSERT_TRUE((*log)->Close().ok());
  log = IdLog::OpenOn(Open(), options);
  ASSERT_TRUE(log.ok()) << log.status().message();
  std::vector<std::pair<uint64_t, std::string>> listed;
  (*log)->List([&](uint64_t id, std::string_view v) {
    listed.emplace_back(id, v);
    return true;
  });
  EXPECT_EQ(listed,
            (std::vector<std::pair<uint64_t, std::string>>{{3, "three"}, {10, "a"}, {11, "b"}}));
  EXPECT_EQ((*log)->Add("next").value(), 12u);
}

INSTANTIATE_TEST_SUITE_P(Backends, KvStoreTest, testutil::kBackends, testutil::BackendName);

// What only the shared store does.
class EtcdKvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testutil::kEtcdUnderTest) GTEST_SKIP() << "etcd is not run under ThreadSanitizer";
    etcd_ = testutil::SharedEtcd();
    ASSERT_NE(etcd_, nullptr) << "etcd did not come up (is etcd-server installed?)";
  }
  std::unique_ptr<EtcdKv> Kv(const std::string& prefix, EtcdKvOptions options = {}) {
    return std::make_unique<EtcdKv>(etcd_, "/" + name_ + prefix, options);
  }

  std::string Value(const std::string& key) {
    Result<EtcdClient::Range> got = etcd_->Get("/" + name_ + key, "", 0, 0);
    if (!got.ok()) return "error: " + got.status().message();
    return got->kvs.empty() ? "none" : got->kvs[0].value();
  }

  std::string name_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::shared_ptr<EtcdClient> etcd_;
};

TEST_F(EtcdKvTest, TwoWritersOfOneIdLogNeverOverwriteEachOther) {
  // Two agents given the same identity: each resumes the same ids, and the
  // second to write one finds it taken.
  Result<std::unique_ptr<IdLog>> a = IdLog::OpenOn(Kv("/spool/agent/"));
  Result<std::unique_ptr<IdLog>> b = IdLog::OpenOn(Kv("/spool/agent/"));
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ((*a)->Add("from a").value(), 1u);
  EXPECT_TRUE((*b)->Add("from b").status().IsConflict());
  EXPECT_EQ((*a)->Get(1).value(), "from a");
}

TEST_F(EtcdKvTest, KeepsToItsPrefix) {
  auto records = Kv("/records/");
  auto records2 = Kv("/records2/");
  ASSERT_TRUE(records->Put("a", "1").ok());
  ASSERT_TRUE(records2->Put("a", "2").ok());
  ASSERT_TRUE(etcd_->Put("/" + name_ + "/records", "the prefix itself").ok());
  std::vector<std::pair<std::string, std::string>> seen;
  ASSERT_TRUE(records
                  ->Scan([&](std::string_view k, std::string_view v) {
                    seen.emplace_back(k, v);
                    return true;
                  })
                  .ok());
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"a", "1"}}));
  EXPECT_EQ(Value("/records2/a"), "2");
}

TEST_F(EtcdKvTest, ABatchOverOneRequestGoesInOrderedParts) {
  auto kv = Kv("/r/", {.max_txn_ops = 4});
  WriteBatch batch;
  for (int i = 0; i < 10; ++i) batch.Put("k" + std::to_string(i), "v" + std::to_string(i));
  batch.Put("k3", "again");  // after k3 in the same part: a part of its own
  batch.Delete("k0");
  ASSERT_TRUE(kv->Write(batch).ok());
  std::map<std::string, std::string> all;
  ASSERT_TRUE(kv->Scan([&](std::string_view k, std::string_view v) {
                  all.emplace(k, v);
                  return true;
                }).ok());
  EXPECT_EQ(all.size(), 9u);
  EXPECT_EQ(all["k3"], "again");
  EXPECT_FALSE(all.contains("k0"));

  // A part whose expectation fails stops the batch there: the parts before
  // it stay applied, those after it are not sent.
  WriteBatch stale;
  for (int i = 0; i < 4; ++i) stale.Put("n" + std::to_string(i), "x", kAbsent);
  stale.Put("k1", "y", kAbsent);  // k1 exists
  stale.Put("z", "z");
  EXPECT_TRUE(kv->Write(stale).IsConflict());
  EXPECT_EQ(kv->Get("n3").value(), "x");
  EXPECT_EQ(kv->Get("k1").value(), "v1");
  EXPECT_TRUE(kv->Get("z").status().IsNotFound());
}

TEST_F(EtcdKvTest, AWalkSeesOneRevisionAndGoesOnPastACompaction) {
  auto kv = Kv("/r/", {.page = 2});
  auto other = Kv("/r/");
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(kv->Put("k" + std::to_string(i), "old").ok());

  // Writes made by another agent during the walk are not seen by it.
  std::vector<std::string> values;
  ASSERT_TRUE(kv->Scan([&](std::string_view k, std::string_view v) {
                  values.emplace_back(std::string(k) + "=" + std::string(v));
                  if (k == "k0") {
                    EXPECT_TRUE(other->Put("k4", "new").ok());
                    EXPECT_TRUE(other->Put("k9", "new").ok());
                  }
                  return true;
                }).ok());
  EXPECT_EQ(values,
            (std::vector<std::string>{"k0=old", "k1=old", "k2=old", "k3=old", "k4=old", "k5=old"}));

  // The history under the walk compacted away: it goes on after the last key
  // it visited, at the newest revision, each key once.
  values.clear();
  ASSERT_TRUE(kv->Scan([&](std::string_view k, std::string_view v) {
                  values.emplace_back(std::string(k) + "=" + std::string(v));
                  if (k == "k1") {
                    EXPECT_TRUE(other->Put("k5", "newer").ok());
                    Result<int64_t> rev = etcd_->Put("/" + name_ + "/unrelated", "x");
                    EXPECT_TRUE(rev.ok());
                    EXPECT_TRUE(etcd_->Compact(*rev).ok());
                  }
                  return true;
                }).ok());
  EXPECT_EQ(values, (std::vector<std::string>{"k0=old", "k1=old", "k2=old", "k3=old", "k4=new",
                                              "k5=newer", "k9=new"}));
}

// A cluster out of its space quota refuses writes; each refusal is counted
// for the operators' alert, and reads go on.
TEST(EtcdKvQuotaTest, WritesPastTheQuotaAreRefusedAndCounted) {
  if (!testutil::kEtcdUnderTest) GTEST_SKIP() << "etcd is not run under ThreadSanitizer";
  testutil::TempDir dir("etcd_quota");
  testing::EtcdCluster cluster(dir.Path("etcd"), 1, {"--quota-backend-bytes", "262144"});
  ASSERT_TRUE(cluster.ready()) << "etcd did not come up (is etcd-server installed?)";
  EtcdSettings settings;
  settings.endpoints = cluster.Endpoints();
  EtcdKv kv(EtcdClient::Connect(settings).value(), "/site/records/");
  const std::string big(100000, 'x');
  Status s;
  int written = 0;
  // etcd measures its backend as it commits it, a tenth of a second apart.
  for (; written < 100 && (s = kv.Put("k" + std::to_string(written), big)).ok(); ++written) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(s.IsNoSpace()) << s.message();
  EXPECT_GT(written, 0);
  EXPECT_EQ(kv.Get("k0").value(), big);
  EXPECT_NE(metrics::Render().find(R"(ostrel_agent_store_backend_errors_total{kind="no_space"} 1)"),
            std::string::npos);
}

}  // namespace
}  // namespace ostrel::storage
