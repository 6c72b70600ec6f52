/*
 * Drives the client against live etcd clusters of one or three members that each fixture test
 * starts for itself. Start brings the cluster up and connects the client, so it comes first in
 * each of those tests, and Value gives a short way to check what a key holds afterwards. Behaviour
 * that depends on timing, such as watches, elections and a killed member, is checked with bounded
 * waits, so a missing event fails a test and does not hang it.
 */
#include "internal/storage/etcd_client.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/etcd_cluster.h"
#include "tests/temp_dir.h"

namespace ostrel::storage {
namespace {

using std::chrono::milliseconds;
using testing::EtcdCluster;

class EtcdClientTest : public ::testing::Test {
 protected:
  // Leaves etcd_ null until the end, so nothing may use the client before this has run. It returns
  // void because the ASSERT macros need that.
  void Start(int members, milliseconds call_timeout = milliseconds(3000)) {
    cluster_ = std::make_unique<EtcdCluster>(dir_.Path("etcd"), members);
    ASSERT_TRUE(cluster_->ready()) << "etcd did not come up (is etcd-server installed?)";
    EtcdSettings settings;
    settings.endpoints = cluster_->Endpoints();
    settings.call_timeout = call_timeout;
    Result<std::unique_ptr<EtcdClient>> client = EtcdClient::Connect(settings);
    ASSERT_TRUE(client.ok()) << client.status().message();
    etcd_ = std::move(client).value();
  }

  // Folds the three outcomes into one string, so that a failed EXPECT_EQ prints the error itself.
  // A key stored with an empty value gives "", which stays distinct from "none".
  std::string Value(const std::string& key) {
    Result<EtcdClient::Range> got = etcd_->Get(key, "", 0, 0);
    if (!got.ok()) return "error: " + got.status().message();
    return got->kvs.empty() ? "none" : got->kvs[0].value();
  }

  // Members are destroyed in reverse order: the client goes first, then the cluster it talks to,
  // and last the directory that holds the cluster's data.
  testutil::TempDir dir_{"etcd_client"};
  std::unique_ptr<EtcdCluster> cluster_;
  std::unique_ptr<EtcdClient> etcd_;
};

TEST(PrefixEndTest, IsTheFirstKeyAfterEveryKeyWithThePrefix) {
  // The last byte goes up by one: '/' is 0x2f and '0' is 0x30.
  EXPECT_EQ(PrefixEnd("/site/a/"), "/site/a0");
  // 0xff cannot go up, so it is dropped and the byte before it is raised. The explicit lengths
  // keep the size of each input plain.
  EXPECT_EQ(PrefixEnd(std::string("a\xff", 2)), "b");
  // With no byte left to raise there is no upper bound, and etcd reads a range end of one zero
  // byte as "to the end of the keyspace". An empty end would mean a single key.
  EXPECT_EQ(PrefixEnd(std::string("\xff\xff", 2)), std::string(1, '\0'));
  EXPECT_EQ(PrefixEnd(""), std::string(1, '\0'));
}

TEST_F(EtcdClientTest, ReadsWritesAndPagesAtOneRevision) {
  Start(1);
  for (const char* k : {"/r/1", "/r/2", "/r/3", "/r/4", "/r/5"}) {
    ASSERT_TRUE(etcd_->Put(k, std::string("v") + k).ok());
  }
  // Sorts after "/r0", the end of the "/r/" range, so neither the pages nor the range delete below
  // may touch it.
  ASSERT_TRUE(etcd_->Put("/s/outside", "x").ok());

  // A first page fixes the revision; writes after it do not show in the
  // pages read at it.
  Result<EtcdClient::Range> first = etcd_->Get("/r/", PrefixEnd("/r/"), 0, 2);
  ASSERT_TRUE(first.ok()) << first.status().message();
  ASSERT_EQ(first->kvs.size(), 2u);
  EXPECT_TRUE(first->more);
  ASSERT_TRUE(etcd_->Put("/r/6", "late").ok());
  ASSERT_TRUE(etcd_->Delete("/r/4").ok());
  std::vector<std::string> keys = {first->kvs[0].key(), first->kvs[1].key()};
  // The key plus a zero byte is the smallest key after it, so each page starts just past the last
  // one. Here the pages are 1-2, then 3-4 with more to come, then 5 alone, which ends the loop.
  // "/r/4" still shows because the read is at the first page's revision.
  for (std::string after = keys.back();;) {
    Result<EtcdClient::Range> page = etcd_->Get(after + '\0', PrefixEnd("/r/"), first->revision, 2);
    ASSERT_TRUE(page.ok()) << page.status().message();
    for (const auto& kv : page->kvs) keys.push_back(kv.key());
    if (!page->more) break;
    after = keys.back();
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"/r/1", "/r/2", "/r/3", "/r/4", "/r/5"}));
  EXPECT_EQ(Value("/r/4"), "none");
  EXPECT_EQ(Value("/r/6"), "late");
  Result<int64_t> deleted = etcd_->Delete("/r/", PrefixEnd("/r/"));
  ASSERT_TRUE(deleted.ok());
  // Keys 1, 2, 3, 5 and 6: "/r/4" was already gone and "/r/6" had been added.
  EXPECT_EQ(*deleted, 5);
  EXPECT_EQ(Value("/s/outside"), "x");
}

TEST_F(EtcdClientTest, ATransactionWritesOnlyWhenTheKeyIsAsRead) {
  Start(1);
  ASSERT_TRUE(etcd_->Put("/rec", "one").ok());
  Result<EtcdClient::Range> read = etcd_->Get("/rec", "", 0, 0);
  ASSERT_TRUE(read.ok());
  const int64_t mod = read->kvs[0].mod_revision();

  // Returns whether the compare held. A compare that fails is still a successful call, so r.ok()
  // alone does not tell whether the value was written.
  auto put_if = [&](int64_t mod_revision, const std::string& value) {
    etcdserverpb::TxnRequest txn;
    etcdserverpb::Compare* c = txn.add_compare();
    c->set_key("/rec");
    c->set_target(etcdserverpb::Compare::MOD);
    c->set_result(etcdserverpb::Compare::EQUAL);
    c->set_mod_revision(mod_revision);
    etcdserverpb::PutRequest* put = txn.add_success()->mutable_request_put();
    put->set_key("/rec");
    put->set_value(value);
    Result<etcdserverpb::TxnResponse> r = etcd_->Txn(txn);
    EXPECT_TRUE(r.ok()) << r.status().message();
    return r.ok() && r->succeeded();
  };
  EXPECT_TRUE(put_if(mod, "two"));
  EXPECT_FALSE(put_if(mod, "three"));  // changed since it was read
  EXPECT_EQ(Value("/rec"), "two");
  // A key never written has mod_revision 0: a create-only write.
  etcdserverpb::TxnRequest create;
  // The compare's result is left unset, which in the protocol is EQUAL. A create revision of 0
  // matches only a key that does not exist.
  etcdserverpb::Compare* c = create.add_compare();
  c->set_key("/new");
  c->set_target(etcdserverpb::Compare::CREATE);
  c->set_create_revision(0);
  create.add_success()->mutable_request_put()->set_key("/new");
  Result<etcdserverpb::TxnResponse> first = etcd_->Txn(create);
  // The same request again: the key now has a create revision above 0, so the compare fails.
  Result<etcdserverpb::TxnResponse> again = etcd_->Txn(create);
  ASSERT_TRUE(first.ok() && again.ok());
  EXPECT_TRUE(first->succeeded());
  EXPECT_FALSE(again->succeeded());
}

TEST_F(EtcdClientTest, AReadOrWatchAtACompactedRevisionSaysSo) {
  Start(1);
  Result<int64_t> old = etcd_->Put("/k", "1");
  ASSERT_TRUE(old.ok());
  Result<int64_t> now = etcd_->Put("/k", "2");
  ASSERT_TRUE(now.ok());
  // Compacting at the second put's revision keeps that one readable and drops the one before it,
  // which both checks below then ask for.
  ASSERT_TRUE(etcd_->Compact(*now).ok());

  Result<EtcdClient::Range> stale = etcd_->Get("/k", "", *old, 0);
  ASSERT_FALSE(stale.ok());
  EXPECT_TRUE(stale.status().IsCompacted()) << stale.status().message();

  // Opening the watch succeeds even at a compacted revision; the error comes out of the first
  // Next.
  Result<std::unique_ptr<EtcdClient::Watch>> watch = etcd_->WatchRange("/k", "", *old);
  ASSERT_TRUE(watch.ok()) << watch.status().message();
  Result<std::vector<etcdserverpb::Event>> events = (*watch)->Next(milliseconds(5000));
  ASSERT_FALSE(events.ok());
  EXPECT_TRUE(events.status().IsCompacted()) << events.status().message();
}

TEST_F(EtcdClientTest, AWatchSeesPutsAndDeletesInOrderAndEndsWhenCancelled) {
  Start(1);
  Result<std::unique_ptr<EtcdClient::Watch>> watch = etcd_->WatchRange("/w/", PrefixEnd("/w/"), 0);
  ASSERT_TRUE(watch.ok()) << watch.status().message();
  // Nothing yet: an empty batch after the wait.
  Result<std::vector<etcdserverpb::Event>> none = (*watch)->Next(milliseconds(200));
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  ASSERT_TRUE(etcd_->Put("/w/a", "1").ok());
  // Lies outside the watched range, so it must not turn up between the two events.
  ASSERT_TRUE(etcd_->Put("/other", "x").ok());
  ASSERT_TRUE(etcd_->Delete("/w/a").ok());
  std::vector<std::string> seen;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The two events may come in one batch or in several, and a Next in between may be empty, so
  // they are gathered until both are seen or ten seconds pass.
  while (seen.size() < 2 && std::chrono::steady_clock::now() < until) {
    Result<std::vector<etcdserverpb::Event>> events = (*watch)->Next(milliseconds(500));
    ASSERT_TRUE(events.ok()) << events.status().message();
    for (const auto& e : *events) {
      seen.push_back((e.type() == etcdserverpb::Event::PUT ? "put " : "delete ") + e.kv().key());
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"put /w/a", "delete /w/a"}));

  // Cancels while the main thread is most likely already waiting in Next. A wait that merely ran
  // out would return an empty batch with an ok status, so the error below shows that the cancel
  // ended it.
  std::thread cancel([&] {
    std::this_thread::sleep_for(milliseconds(100));
    (*watch)->Cancel();
  });
  Result<std::vector<etcdserverpb::Event>> after = (*watch)->Next(milliseconds(10000));
  cancel.join();
  EXPECT_FALSE(after.ok());
}

TEST_F(EtcdClientTest, AWatchThatFallsBehindEndsInsteadOfGrowing) {
  Start(1);
  Result<std::unique_ptr<EtcdClient::Watch>> watch =
      etcd_->WatchRange("/w/", PrefixEnd("/w/"), 0, /*max_waiting=*/3);
  ASSERT_TRUE(watch.ok()) << watch.status().message();
  // Far more than the bound, so that the watch's reader is ahead of its
  // owner by more than three even on a loaded machine, where events reach it
  // a while after each put.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(etcd_->Put("/w/" + std::to_string(i), "v").ok());
  // At most three wait to be taken (as many as came before the batch that
  // would pass the bound); then the watch ends.
  std::vector<std::string> seen;
  Status end;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Takes what was queued before the overflow, then stops at the error that ends the watch.
  while (end.ok() && std::chrono::steady_clock::now() < until) {
    Result<std::vector<etcdserverpb::Event>> events = (*watch)->Next(milliseconds(500));
    if (!events.ok()) {
      end = events.status();
      break;
    }
    for (const auto& e : *events) seen.push_back(e.kv().key());
  }
  ASSERT_LE(seen.size(), 3u);
  // Whatever was delivered must be the first puts, in order and without a gap: the overflow may
  // cut off the tail but not lose events from the middle.
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], "/w/" + std::to_string(i));
  EXPECT_EQ(end.message(), "etcd: watch fell behind: more than 3 events waiting");
}

TEST_F(EtcdClientTest, ALeaseKeepsItsKeysUntilRevoked) {
  Start(1);
  Result<int64_t> lease = etcd_->GrantLease(5);
  ASSERT_TRUE(lease.ok()) << lease.status().message();
  ASSERT_TRUE(etcd_->Put("/leased", "v", *lease).ok());
  // Returns the seconds left after the renewal, which must be above 0 while the lease lives.
  Result<int64_t> ttl = etcd_->KeepAliveOnce(*lease);
  ASSERT_TRUE(ttl.ok()) << ttl.status().message();
  EXPECT_GT(*ttl, 0);
  // Revoking a lease deletes the keys attached to it, so "/leased" goes without a Delete.
  ASSERT_TRUE(etcd_->RevokeLease(*lease).ok());
  EXPECT_EQ(Value("/leased"), "none");
  Result<int64_t> gone = etcd_->KeepAliveOnce(*lease);
  // A lease that is gone is an ok answer of 0, not an error, so a caller has to check the number
  // as well as the status.
  ASSERT_TRUE(gone.ok()) << gone.status().message();
  EXPECT_EQ(*gone, 0);
}

TEST_F(EtcdClientTest, OneLeadsAnElectionUntilItResigns) {
  Start(1);
  // Nothing renews these leases. The three campaigns wait at most 3 + 0.3 + 3 = 6.3 seconds in
  // all, which is within the ten.
  Result<int64_t> a_lease = etcd_->GrantLease(10);
  Result<int64_t> b_lease = etcd_->GrantLease(10);
  ASSERT_TRUE(a_lease.ok() && b_lease.ok());
  EXPECT_TRUE(etcd_->Leader("/site/leader").status().IsNotFound());

  Result<v3electionpb::LeaderKey> a =
      etcd_->Campaign("/site/leader", *a_lease, "agent-a", milliseconds(3000));
  ASSERT_TRUE(a.ok()) << a.status().message();
  Result<etcdserverpb::KeyValue> leader = etcd_->Leader("/site/leader");
  ASSERT_TRUE(leader.ok());
  EXPECT_EQ(leader->value(), "agent-a");

  // B waits while A leads; its campaign runs out of time.
  Result<v3electionpb::LeaderKey> b_early =
      etcd_->Campaign("/site/leader", *b_lease, "agent-b", milliseconds(300));
  EXPECT_FALSE(b_early.ok());

  // Takes the key that Campaign returned, which names A's own candidacy. Once it is given up, B
  // can win on the lease it already tried with.
  ASSERT_TRUE(etcd_->Resign(*a).ok());
  Result<v3electionpb::LeaderKey> b =
      etcd_->Campaign("/site/leader", *b_lease, "agent-b", milliseconds(3000));
  ASSERT_TRUE(b.ok()) << b.status().message();
  leader = etcd_->Leader("/site/leader");
  ASSERT_TRUE(leader.ok());
  EXPECT_EQ(leader->value(), "agent-b");
}

TEST_F(EtcdClientTest, CallsGoOnWhenAMemberDies) {
  // The first call after the kill may wait for the others to elect a new
  // raft leader, which on a loaded machine takes a few election rounds.
  Start(3, milliseconds(15000));
  ASSERT_TRUE(etcd_->Put("/k", "before").ok());
  // The two members left are still a majority of three, so the cluster can go on accepting writes.
  cluster_->member(0).Signal(SIGKILL);
  // Waits for the process to be gone, so that no put below is answered by the dying member.
  cluster_->member(0).Wait();
  for (int i = 0; i < 20; ++i) {
    const auto start = std::chrono::steady_clock::now();
    Result<int64_t> put = etcd_->Put("/k", "after" + std::to_string(i));
    // Each put has to succeed, the first one after the kill included; the time in the message
    // tells a slow election from an immediate refusal.
    ASSERT_TRUE(put.ok())
        << i << " " << put.status().message() << " after "
        << std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() << " s";
  }
  EXPECT_EQ(Value("/k"), "after19");
}

}  // namespace
}  // namespace ostrel::storage
