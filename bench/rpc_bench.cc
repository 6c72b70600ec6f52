// Healthz calls per second through our RPC server (RpcServer + AgentRpc),
// beside a minimal server of the same gRPC library answering the same reply,
// both measured in one run with the same concurrent client.
//
// Target: ours/minimal >= 0.9 in calls per second (items_per_second of the
// pairs; on a busy machine read the ours_per_minimal counter of BM_HealthzRatio).
//
//   ./build/bench/rpc_bench --benchmark_repetitions=3
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "api/v1/agent_rpc.h"
#include "cmd/agent/server/rpc.h"
#include "internal/protos/ostrel-axe.grpc.pb.h"

namespace {

using ostrel::api::v1::AgentRpc;
using ostrel::server::RpcServer;

// The baseline: nothing but the reply.
class MinimalService : public protos::OstrelAxe::Service {
 public:
  grpc::Status Healthz(grpc::ServerContext*, const protos::HealthzRequest*,
                       protos::AgentResponse* reply) override {
    reply->mutable_meta()->set_code(200);
    reply->set_data("bar");
    return grpc::Status::OK;
  }
};

std::shared_ptr<grpc::Channel> Dial(int port) {
  return grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                             grpc::InsecureChannelCredentials());
}

// Both servers live for the whole process and are never torn down: the
// benchmark exits with them running.
struct Servers {
  Servers() {
    ours = new RpcServer("127.0.0.1:0", &agent_rpc);
    if (!ours->Start().ok()) std::abort();
    std::thread([s = ours] { (void)s->Serve(); }).detach();
    ours_channel = Dial(ours->port());

    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&minimal_service);
    minimal = builder.BuildAndStart().release();
    if (minimal == nullptr) std::abort();
    minimal_channel = Dial(port);
  }

  AgentRpc agent_rpc;
  MinimalService minimal_service;
  RpcServer* ours = nullptr;
  grpc::Server* minimal = nullptr;
  std::shared_ptr<grpc::Channel> ours_channel;
  std::shared_ptr<grpc::Channel> minimal_channel;
};

Servers& TheServers() {
  static Servers* const servers = new Servers();
  return *servers;
}

bool CallHealthz(protos::OstrelAxe::Stub& stub, const protos::HealthzRequest& request) {
  grpc::ClientContext ctx;
  protos::AgentResponse reply;
  return stub.Healthz(&ctx, request, &reply).ok() && reply.data() == "bar";
}

void RunHealthz(benchmark::State& state, const std::shared_ptr<grpc::Channel>& channel) {
  auto stub = protos::OstrelAxe::NewStub(channel);
  protos::HealthzRequest request;
  request.set_foo("probe");
  for (auto _ : state) {
    if (!CallHealthz(*stub, request)) {
      state.SkipWithError("Healthz failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_HealthzOurs(benchmark::State& state) { RunHealthz(state, TheServers().ours_channel); }
void BM_HealthzMinimal(benchmark::State& state) { RunHealthz(state, TheServers().minimal_channel); }

// The ratio itself, robust against a busy machine: every iteration makes one
// call to each server, in alternating order, and times each; the counter
// ours_per_minimal is (time spent on minimal) / (time spent on ours), which is
// our calls per second relative to the minimal server's.
void BM_HealthzRatio(benchmark::State& state) {
  Servers& servers = TheServers();
  auto ours = protos::OstrelAxe::NewStub(servers.ours_channel);
  auto minimal = protos::OstrelAxe::NewStub(servers.minimal_channel);
  protos::HealthzRequest request;
  request.set_foo("probe");
  using Clock = std::chrono::steady_clock;
  Clock::duration on_ours{}, on_minimal{};
  bool ours_first = state.thread_index() % 2 == 0;
  for (auto _ : state) {
    for (int side = 0; side < 2; ++side) {
      const bool to_ours = (side == 0) == ours_first;
      const auto start = Clock::now();
      if (!CallHealthz(to_ours ? *ours : *minimal, request)) {
        state.SkipWithError("Healthz failed");
        return;
      }
      (to_ours ? on_ours : on_minimal) += Clock::now() - start;
    }
    ours_first = !ours_first;
  }
  state.SetItemsProcessed(2 * state.iterations());
  if (on_ours.count() > 0) {
    state.counters["ours_per_minimal"] = benchmark::Counter(
        static_cast<double>(on_minimal.count()) / static_cast<double>(on_ours.count()),
        benchmark::Counter::kAvgThreads);
  }
}

// Each pair back to back, so that the machine's state is alike for both.
BENCHMARK(BM_HealthzMinimal)->Threads(8)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_HealthzOurs)->Threads(8)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_HealthzMinimal)->Threads(1)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_HealthzOurs)->Threads(1)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_HealthzRatio)->Threads(8)->UseRealTime()->MinTime(4.0);

}  // namespace
