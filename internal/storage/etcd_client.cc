#include "internal/storage/etcd_client.h"

#include <condition_variable>
#include <deque>
#include <thread>
#include <utility>

#include "common/core/text.h"

namespace ostrel::storage {
namespace {

// Answers larger than this are refused: a page of records is read with a
// limit well under it.
constexpr int kMaxAnswerBytes = 64 << 20;

// The words etcd's server answers these conditions with (its API's error
// texts, which its own clients test for).
constexpr std::string_view kCompactedWords = "required revision has been compacted";
constexpr std::string_view kNoSpaceWords = "database space exceeded";
constexpr std::string_view kNoElectionLeaderWords = "election: no leader";

Result<std::string> ReadPem(const std::string& path) {
  Result<std::string> pem = ReadWholeFile(path);
  if (!pem.ok()) return pem.status().WithText("etcd: " + pem.status().message());
  return pem;
}

Result<std::shared_ptr<grpc::ChannelCredentials>> Credentials(const EtcdSettings& s) {
  if (s.tls_ca.empty() && s.tls_cert.empty() && s.tls_key.empty()) {
    return grpc::InsecureChannelCredentials();
  }
  if (s.tls_cert.empty() != s.tls_key.empty()) {
    return Status::Error("etcd: database.etcd.tls_cert and database.etcd.tls_key go together");
  }
  grpc::SslCredentialsOptions options;
  if (!s.tls_ca.empty()) {
    Result<std::string> ca = ReadPem(s.tls_ca);
    if (!ca.ok()) return ca.status();
    options.pem_root_certs = *ca;
  }
  if (!s.tls_cert.empty()) {
    Result<std::string> cert = ReadPem(s.tls_cert);
    if (!cert.ok()) return cert.status();
    Result<std::string> key = ReadPem(s.tls_key);
    if (!key.ok()) return key.status();
    options.pem_cert_chain = *cert;
    options.pem_private_key = *key;
  }
  return grpc::SslCredentials(options);
}

Status FromGrpc(const grpc::Status& s) {
  if (s.ok()) return Status::Ok();
  std::string text = "etcd: " + s.error_message();
  const std::string& words = s.error_message();
  if (words.find(kCompactedWords) != std::string::npos) return Status::Compacted(std::move(text));
  if (words.find(kNoSpaceWords) != std::string::npos) return Status::NoSpace(std::move(text));
  if (words.find(kNoElectionLeaderWords) != std::string::npos) {
    return Status::NotFound(std::move(text));
  }
  if (s.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED) {
    return Status::TooLarge(std::move(text));
  }
  return Status::Error(std::move(text));
}

// Whether a call that failed so may go to another member: the member could
// not be reached, or it has no leader (etcd answers both as UNAVAILABLE). A
// write whose connection broke after it was sent may still have been applied
// by the cluster; sent again, a plain put writes the same bytes and a
// conditional one finds the key changed (by itself), which the store above
// settles by reading the key again.
bool TryAnother(const grpc::Status& s) { return s.error_code() == grpc::StatusCode::UNAVAILABLE; }

}  // namespace

std::string PrefixEnd(std::string_view prefix) {
  std::string end(prefix);
  while (!end.empty()) {
    if (static_cast<unsigned char>(end.back()) < 0xff) {
      end.back() = static_cast<char>(static_cast<unsigned char>(end.back()) + 1);
      return end;
    }
    end.pop_back();
  }
  // Every key: etcd reads "\0" as the end of the key space.
  return std::string(1, '\0');
}

Result<std::unique_ptr<EtcdClient>> EtcdClient::Connect(const EtcdSettings& settings) {
  if (settings.endpoints.empty()) return Status::Error("etcd: no endpoints");
  Result<std::shared_ptr<grpc::ChannelCredentials>> credentials = Credentials(settings);
  if (!credentials.ok()) return credentials.status();
  std::unique_ptr<EtcdClient> client(new EtcdClient(settings));
  for (const std::string& endpoint : settings.endpoints) {
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(kMaxAnswerBytes);
    // Notice a member gone silent (a partition, a paused host) within
    // seconds, not at the kernel's TCP time-out.
    args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 5000);
    args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 3000);
    args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
    Member m;
    m.endpoint = endpoint;
    m.channel = grpc::CreateCustomChannel(endpoint, *credentials, args);
    m.kv = etcdserverpb::KV::NewStub(m.channel);
    m.lease = etcdserverpb::Lease::NewStub(m.channel);
    m.watch = etcdserverpb::Watch::NewStub(m.channel);
    m.election = v3electionpb::Election::NewStub(m.channel);
    client->members_.push_back(std::move(m));
  }
  return client;
}

template <class Call>
Status EtcdClient::OnSomeMember(std::chrono::milliseconds timeout, Call call) const {
  // One deadline for every attempt: a member that cannot be reached fails
  // at once (no wait for it to come back), leaving the time to the next.
  const auto deadline = std::chrono::system_clock::now() + timeout;
  const size_t first = current_.load(std::memory_order_relaxed);
  grpc::Status last;
  for (size_t tried = 0; tried < members_.size(); ++tried) {
    const size_t at = (first + tried) % members_.size();
    grpc::ClientContext ctx;
    ctx.set_deadline(deadline);
    last = call(members_[at], ctx);
    if (!TryAnother(last)) {
      if (at != first) current_.store(at, std::memory_order_relaxed);
      break;
    }
  }
  return FromGrpc(last);
}

Result<EtcdClient::Range> EtcdClient::Get(std::string_view key, std::string_view range_end,
                                          int64_t revision, int64_t limit,
                                          std::chrono::milliseconds timeout) const {
  etcdserverpb::RangeRequest req;
  req.set_key(std::string(key));
  req.set_range_end(std::string(range_end));
  req.set_revision(revision);
  req.set_limit(limit);
  etcdserverpb::RangeResponse resp;
  const std::chrono::milliseconds bound = timeout.count() > 0 ? timeout : settings_.call_timeout;
  if (Status s = RangeOn(req, bound, &resp); !s.ok()) return s;
  Range out;
  out.more = resp.more();
  out.revision = resp.header().revision();
  out.kvs.assign(std::make_move_iterator(resp.mutable_kvs()->begin()),
                 std::make_move_iterator(resp.mutable_kvs()->end()));
  return out;
}

Result<int64_t> EtcdClient::Count(std::string_view key, std::string_view range_end) const {
  etcdserverpb::RangeRequest req;
  req.set_key(std::string(key));
  req.set_range_end(std::string(range_end));
  req.set_count_only(true);
  etcdserverpb::RangeResponse resp;
  if (Status s = RangeOn(req, settings_.call_timeout, &resp); !s.ok()) return s;
  return resp.count();
}

Status EtcdClient::RangeOn(const etcdserverpb::RangeRequest& req, std::chrono::milliseconds timeout,
                           etcdserverpb::RangeResponse* resp) const {
  return OnSomeMember(timeout, [&](const Member& m, grpc::ClientContext& ctx) {
    return m.kv->Range(&ctx, req, resp);
  });
}

Result<int64_t> EtcdClient::Put(std::string_view key, std::string_view value, int64_t lease) const {
  etcdserverpb::PutRequest req;
  req.set_key(std::string(key));
  req.set_value(std::string(value));
  req.set_lease(lease);
  etcdserverpb::PutResponse resp;
  Status s = OnSomeMember(settings_.call_timeout, [&](const Member& m, grpc::ClientContext& ctx) {
    return m.kv->Put(&ctx, req, &resp);
  });
  if (!s.ok()) return s;
  return resp.header().revision();
}

Result<int64_t> EtcdClient::Delete(std::string_view key, std::string_view range_end) const {
  etcdserverpb::DeleteRangeRequest req;
  req.set_key(std::string(key));
  req.set_range_end(std::string(range_end));
  etcdserverpb::DeleteRangeResponse resp;
  Status s = OnSomeMember(settings_.call_timeout, [&](const Member& m, grpc::ClientContext& ctx) {
    return m.kv->DeleteRange(&ctx, req, &resp);
  });
  if (!s.ok()) return s;
  return resp.deleted();
}

Result<etcdserverpb::TxnResponse> EtcdClient::Txn(const etcdserverpb::TxnRequest& txn) const {
  etcdserverpb::TxnResponse resp;
  Status s = OnSomeMember(settings_.call_timeout, [&](const Member& m, grpc::ClientContext& ctx) {
    return m.kv->Txn(&ctx, txn, &resp);
  });
  if (!s.ok()) return s;
  return resp;
}

Status EtcdClient::Compact(int64_t revision) const {
  etcdserverpb::CompactionRequest req;
  req.set_revision(revision);
  etcdserverpb::CompactionResponse resp;
  return OnSomeMember(settings_.call_timeout, [&](const Member& m, grpc::ClientContext& ctx) {
    return m.kv->Compact(&ctx, req, &resp);
  });
}

Result<int64_t> EtcdClient::GrantLease(int64_t ttl_seconds) const {
  etcdserverpb::LeaseGrantRequest req;
  req.set_ttl(ttl_seconds);
  etcdserverpb::LeaseGrantResponse resp;
  Status s = OnSomeMember(settings_.call_timeout, [&](const Member& m, grpc::ClientContext& ctx) {
    return m.lease->LeaseGrant(&ctx, req, &resp);
  });
  if (!s.ok()) return s;
  if (!resp.error().empty()) return Status::Error("etcd: " + resp.error());
  return resp.id();
}

Status EtcdClient::RevokeLease(int64_t id) const {
  etcdserverpb::LeaseRevokeRequest req;
  req.set_id(id);
  etcdserverpb::LeaseRevokeResponse resp;
  return OnSomeMember(settings_.call_timeout, [&](const Member& m, grpc::ClientContext& ctx) {
    return m.lease->LeaseRevoke(&ctx, req, &resp);
  });
}

Result<int64_t> EtcdClient::KeepAliveOnce(int64_t id, std::chrono::milliseconds timeout) const {
  etcdserverpb::LeaseKeepAliveResponse resp;
  const std::chrono::milliseconds bound = timeout.count() > 0 ? timeout : settings_.call_timeout;
  Status s = OnSomeMember(bound, [&](const Member& m, grpc::ClientContext& ctx) {
    std::unique_ptr<grpc::ClientReaderWriter<etcdserverpb::LeaseKeepAliveRequest,
                                             etcdserverpb::LeaseKeepAliveResponse>>
        stream = m.lease->LeaseKeepAlive(&ctx);
    etcdserverpb::LeaseKeepAliveRequest req;
    req.set_id(id);
    if (stream->Write(req) && stream->WritesDone() && stream->Read(&resp)) {
      ctx.TryCancel();  // one answer is all this call wants
      (void)stream->Finish();
      return grpc::Status::OK;
    }
    grpc::Status finished = stream->Finish();
    if (finished.ok()) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "keep-alive unanswered");
    return finished;
  });
  if (!s.ok()) return s;
  return resp.ttl();
}

Result<v3electionpb::LeaderKey> EtcdClient::Campaign(std::string_view name, int64_t lease,
                                                     std::string_view value,
                                                     std::chrono::milliseconds wait) const {
  v3electionpb::CampaignRequest req;
  req.set_name(std::string(name));
  req.set_lease(lease);
  req.set_value(std::string(value));
  v3electionpb::CampaignResponse resp;
  Status s = OnSomeMember(wait, [&](const Member& m, grpc::ClientContext& ctx) {
    return m.election->Campaign(&ctx, req, &resp);
  });
  if (!s.ok()) return s;
  return resp.leader();
}

Result<etcdserverpb::KeyValue> EtcdClient::Leader(std::string_view name) const {
  v3electionpb::LeaderRequest req;
  req.set_name(std::string(name));
  v3electionpb::LeaderResponse resp;
  Status s = OnSomeMember(settings_.call_timeout, [&](const Member& m, grpc::ClientContext& ctx) {
    return m.election->Leader(&ctx, req, &resp);
  });
  if (!s.ok()) return s;
  return resp.kv();
}

Status EtcdClient::Resign(const v3electionpb::LeaderKey& leader) const {
  v3electionpb::ResignRequest req;
  *req.mutable_leader() = leader;
  v3electionpb::ResignResponse resp;
  return OnSomeMember(settings_.call_timeout, [&](const Member& m, grpc::ClientContext& ctx) {
    return m.election->Resign(&ctx, req, &resp);
  });
}

// The stream and the thread that reads it: gRPC's synchronous Read has no
// time bound, so the reader hands each batch over a queue that Next waits on
// with one.
struct EtcdClient::Watch::Stream {
  grpc::ClientContext ctx;
  std::unique_ptr<grpc::ClientReaderWriter<etcdserverpb::WatchRequest, etcdserverpb::WatchResponse>>
      rw;
  std::thread reader;

  std::mutex mu;
  std::condition_variable arrived;
  size_t max_waiting = 0;
  std::deque<std::vector<etcdserverpb::Event>> batches;  // guarded by mu
  size_t waiting = 0;                                    // events in batches; guarded by mu
  std::optional<Status> ended;                           // guarded by mu

  void Read() {
    etcdserverpb::WatchResponse resp;
    Status end = Status::Error("etcd: watch ended");
    bool stopped_here = false;  // by etcd's cancel or a full queue: `end` says why
    while (rw->Read(&resp)) {
      if (resp.canceled()) {
        end = resp.compact_revision() > 0
                  ? Status::Compacted("etcd: watch revision compacted, oldest kept " +
                                      std::to_string(resp.compact_revision()))
                  : Status::Error("etcd: watch canceled: " + resp.cancel_reason());
        stopped_here = true;
        break;
      }
      if (resp.events_size() == 0) continue;
      std::vector<etcdserverpb::Event> events(
          std::make_move_iterator(resp.mutable_events()->begin()),
          std::make_move_iterator(resp.mutable_events()->end()));
      std::lock_guard lock(mu);
      if (waiting + events.size() > max_waiting) {
        end = Status::Error("etcd: watch fell behind: more than " + std::to_string(max_waiting) +
                            " events waiting");
        stopped_here = true;
        break;
      }
      waiting += events.size();
      batches.push_back(std::move(events));
      arrived.notify_all();
    }
    // A stream that ended without a word from etcd says why in its status;
    // one stopped here is closed here, and `end` already says why.
    const bool told = stopped_here;
    ctx.TryCancel();
    if (grpc::Status finished = rw->Finish(); !finished.ok() && !told) end = FromGrpc(finished);
    std::lock_guard lock(mu);
    ended = std::move(end);
    arrived.notify_all();
  }
};

EtcdClient::Watch::Watch(std::unique_ptr<Stream> stream) : stream_(std::move(stream)) {}

EtcdClient::Watch::~Watch() {
  Cancel();
  if (stream_->reader.joinable()) stream_->reader.join();
}

void EtcdClient::Watch::Cancel() { stream_->ctx.TryCancel(); }

Result<std::vector<etcdserverpb::Event>> EtcdClient::Watch::Next(std::chrono::milliseconds wait) {
  std::unique_lock lock(stream_->mu);
  stream_->arrived.wait_for(lock, wait,
                            [&] { return !stream_->batches.empty() || stream_->ended; });
  if (!stream_->batches.empty()) {
    std::vector<etcdserverpb::Event> events = std::move(stream_->batches.front());
    stream_->batches.pop_front();
    stream_->waiting -= events.size();
    return events;
  }
  if (stream_->ended) return *stream_->ended;
  return std::vector<etcdserverpb::Event>();
}

Result<std::unique_ptr<EtcdClient::Watch>> EtcdClient::WatchRange(std::string_view key,
                                                                  std::string_view range_end,
                                                                  int64_t start_revision,
                                                                  size_t max_waiting) const {
  const size_t at = current_.load(std::memory_order_relaxed);
  // No wait for a member being restarted: a watch lasts as long as its
  // member, and its owner starts another when it ends.
  auto stream = std::make_unique<Watch::Stream>();
  stream->max_waiting = max_waiting;
  stream->rw = members_[at].watch->Watch(&stream->ctx);
  etcdserverpb::WatchRequest req;
  etcdserverpb::WatchCreateRequest* create = req.mutable_create_request();
  create->set_key(std::string(key));
  create->set_range_end(std::string(range_end));
  create->set_start_revision(start_revision);
  if (!stream->rw->Write(req)) {
    // The member is gone: the next call, and the next watch, try another.
    size_t expected = at;
    current_.compare_exchange_strong(expected, (at + 1) % members_.size());
    Status s = FromGrpc(stream->rw->Finish());
    return s.ok() ? Status::Error("etcd: watch not started") : s;
  }
  Watch::Stream* raw = stream.get();
  stream->reader = std::thread([raw] { raw->Read(); });
  return std::unique_ptr<Watch>(new Watch(std::move(stream)));
}

}  // namespace ostrel::storage
