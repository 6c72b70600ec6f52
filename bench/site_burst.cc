// A site's burst of initialisations, and of cleans, against the built agent:
// how late each run's command starts and when the last run ends compared
// with the run mode's timings, the agent's threads and memory, how fast it
// answers its health checks and whether its status sweep keeps its schedule
// meanwhile; then how long a burst of Clean calls waits for its answers.
//
//   sudo ./build/bench/site_burst [--runs 16,300,1000] [--ssh-seconds 10] [--cleans 1000]
//
// For each N of --runs: starts the local broker and the agent (development
// configuration, a temporary store, the sweep every 5 s) in a private mount
// namespace where /usr/bin/ssh is a stand-in that logs its start and
// arguments and sleeps --ssh-seconds; stores N installed servers, each on an
// address of its own under 127.1/16 (so both pings answer), calls Init for
// all of them at once and reads the init topic until every run published
// its outcome. --cleans K (0: none) then stores K servers whose clean failed
// and calls Clean for all of them at once. Needs root (the bind mount).
//
// Every wait is bounded; a figure that could not be measured prints "n/a".
#include <grpcpp/grpcpp.h>
#include <httplib.h>
#include <librdkafka/rdkafkacpp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/protos/ostrel-axe.grpc.pb.h"
#include "tests/agent_launch.h"
#include "tests/child_process.h"
#include "tests/temp_dir.h"
#include "tests/test_util.h"

extern char** environ;

namespace fs = std::filesystem;
using ostrel::testing::AgentSite;
using ostrel::testing::BuiltPrograms;
using ostrel::testing::ChildProcess;
using ostrel::testing::Flag;
using ostrel::testing::LocalBroker;
using ostrel::testing::ProcStatus;
using ostrel::testutil::TempDir;
using ostrel::testutil::UnusedLoopbackPort;
using namespace std::chrono_literals;

namespace {

// The development run mode's waits before an Init's command: the reboot
// wait and the pause before the first ping attempt.
constexpr double kInitWaitSeconds = 60 + 10;
constexpr int kSweepEvery = 5;  // seconds between the sweep's ticks
// Beyond the due finish, how long a burst is waited for at most.
constexpr double kGraceSeconds = 15 * 60;

std::atomic<bool> g_interrupted{false};

void OnInterrupt(int) { g_interrupted.store(true); }

// Wall-clock seconds since the epoch: the stand-in's $EPOCHREALTIME and the
// broker's message times are on this clock too.
double Now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::vector<int> IntList(const std::string& text) {
  std::vector<int> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    if (!item.empty()) out.push_back(std::atoi(item.c_str()));
  }
  return out;
}

std::string Ip(int i) {
  return "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
}

// Nearest-rank quantile of `v` (sorted here); nullopt for none.
std::optional<double> Quantile(std::vector<double> v, double q) {
  if (v.empty()) return std::nullopt;
  std::sort(v.begin(), v.end());
  const size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size())));
  return v[std::clamp<size_t>(rank, 1, v.size()) - 1];
}

std::string Fmt(std::optional<double> v, const char* unit, int decimals = 2) {
  if (!v) return "n/a";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f %s", decimals, *v, unit);
  return buf;
}

// "median x  p99 y  max z" of `v`, each scaled by `scale`.
std::string Spread(const std::vector<double>& v, const char* unit, double scale = 1,
                   int decimals = 2) {
  auto scaled = [&](std::optional<double> x) -> std::optional<double> {
    if (!x) return std::nullopt;
    return *x * scale;
  };
  return "median " + Fmt(scaled(Quantile(v, 0.5)), unit, decimals) + "  p99 " +
         Fmt(scaled(Quantile(v, 0.99)), unit, decimals) + "  max " +
         Fmt(scaled(Quantile(v, 1.0)), unit, decimals);
}

// The value of the unlabelled series `name` in a Prometheus text; nullopt
// when missing.
std::optional<double> MetricValue(const std::string& body, const std::string& name) {
  std::istringstream in(body);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name, 0) != 0 || line.size() <= name.size()) continue;
    const char next = line[name.size()];
    if (next != ' ' && next != '{') continue;
    const size_t space = line.rfind(' ');
    if (space == std::string::npos) continue;
    return std::strtod(line.c_str() + space + 1, nullptr);
  }
  return std::nullopt;
}

// The value of `"key":"..."` in a flat JSON text (the outcome messages).
std::string JsonField(const std::string& text, const std::string& key) {
  const std::string open = "\"" + key + "\":\"";
  const size_t at = text.find(open);
  if (at == std::string::npos) return "";
  const size_t from = at + open.size();
  const size_t to = text.find('"', from);
  return to == std::string::npos ? "" : text.substr(from, to - from);
}

// Seconds to start and reap `count` runs of /bin/true, two at a time: what
// this machine needs at least for that many process starts.
double ProcessFloor(int count) {
  const auto start = std::chrono::steady_clock::now();
  std::deque<pid_t> running;
  char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
  for (int started = 0; started < count || !running.empty();) {
    if (started < count && running.size() < 2) {
      pid_t pid = 0;
      if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) return -1;
      running.push_back(pid);
      ++started;
      continue;
    }
    int status = 0;
    waitpid(running.front(), &status, 0);
    running.pop_front();
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs `fn` every `period` on a thread of its own until stopped.
class Every {
 public:
  Every(std::chrono::milliseconds period, std::function<void()> fn)
      : thread_([this, period, fn = std::move(fn)] {
          auto next = std::chrono::steady_clock::now();
          std::unique_lock lock(mu_);
          while (!stop_) {
            lock.unlock();
            fn();
            lock.lock();
            next += period;
            const auto now = std::chrono::steady_clock::now();
            if (next < now) next = now;
            cv_.wait_until(lock, next, [this] { return stop_; });
          }
        }) {}
  ~Every() { Stop(); }
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

// The broker, and the agent in a mount namespace of its own where
// /usr/bin/ssh is the stand-in.
class Site {
 public:
  Site(const BuiltPrograms& built, const std::string& name, int ssh_seconds)
      : scratch_(name), ssh_log_(scratch_.Path("ssh.log")) {
    const std::string standin = scratch_.Path("ssh");
    {
      // Builtins only, then exec: the stand-in adds no process start of its
      // own to the burst beyond its shell, so the agent's own are measured.
      // Newlines of the remote command are flattened so each start is one line.
      std::ofstream out(standin);
      out << "#!/bin/bash\n"
          << "line=\"${*//[$'\\n\\t']/ }\"\n"
          << "printf '%s %s\\n' \"$EPOCHREALTIME\" \"$line\" >> '" << ssh_log_ << "'\n"
          << "exec sleep " << ssh_seconds << "\n";
    }
    ::chmod(standin.c_str(), 0755);
    broker_ = std::make_unique<LocalBroker>(built.broker, scratch_.Path("broker"));
    site_ = AgentSite{.grpc_port = UnusedLoopbackPort(),
                      .http_port = UnusedLoopbackPort(),
                      .store_path = scratch_.Path("db"),
                      .log_path = scratch_.Path("agent.log"),
                      .broker = broker_->address(),
                      .topic = "bench",
                      .cron_spec = "@every " + std::to_string(kSweepEvery) + "s",
                      .buf_size = 100,
                      .pool_size = 2,
                      .more =
                          "agent_config:\n  software_server: 127.0.0.1:1\n"
                          "  script_server: 127.0.0.1:1\n"};
    std::ofstream(scratch_.Path("configuration.yaml")) << ostrel::testing::ConfigDocument(site_);
    if (broker_->address().empty()) return;
    const std::string inner = "/usr/bin/mount --bind '" + standin + "' /usr/bin/ssh && exec '" +
                              built.agent + "' -c '" + scratch_.Path("configuration.yaml") + "'";
    agent_ = std::make_unique<ChildProcess>(
        "/usr/bin/unshare",
        ChildProcess::Options{.args = {"-m", "--propagation", "private", "/bin/sh", "-c", inner},
                              .cwd = scratch_.dir().string(),
                              .stdout_path = "/dev/null",
                              .stderr_path = scratch_.Path("stderr")});
  }

  ~Site() { Stop(); }

  // False, with the reason printed, when the broker or the agent did not come up.
  bool Up() {
    if (broker_->address().empty()) {
      std::printf("the local broker did not start\n");
      return false;
    }
    if (!ostrel::testing::WaitUntilServing(*agent_, site_, 30s)) {
      std::ifstream in(scratch_.Path("stderr"));
      std::printf("the agent did not start:\n%s\n",
                  std::string(std::istreambuf_iterator<char>(in), {}).c_str());
      return false;
    }
    if (!StandinMounted()) {
      std::printf("the stand-in is not mounted over /usr/bin/ssh in the agent's namespace\n");
      return false;
    }
    return true;
  }

  // Read from /proc, so that the exit is left for ChildProcess to reap.
  bool AgentRunning() const {
    if (!agent_) return false;
    std::ifstream in("/proc/" + std::to_string(agent_->pid()) + "/stat");
    std::string stat;
    std::getline(in, stat);
    const size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
  }

  // Whether /usr/bin/ssh in the agent's namespace is still the stand-in:
  // replacing the host's file (a package upgrade renames a new one over it)
  // detaches the mount, and the agent then runs the real ssh.
  bool StandinMounted() const {
    if (!agent_) return false;
    std::ifstream in("/proc/" + std::to_string(agent_->pid()) + "/mountinfo");
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      std::string id, parent, device, root, point;
      fields >> id >> parent >> device >> root >> point;
      if (point == "/usr/bin/ssh") return true;
    }
    return false;
  }

  // SIGTERM to both, each waited for; what outlives the wait is killed.
  void Stop() {
    if (agent_) {
      agent_->Signal(SIGTERM);
      if (agent_->Wait(60s) < 0) std::printf("the agent did not stop within 60 s; killed\n");
      agent_.reset();
    }
    if (broker_) {
      broker_->Signal(SIGTERM);
      broker_->Wait(10s);
      broker_.reset();
    }
  }

  pid_t pid() const { return agent_->pid(); }
  const AgentSite& site() const { return site_; }
  const std::string& ssh_log() const { return ssh_log_; }

  // Stores `count` records made by `record(i)`; false after printing the first refusal.
  bool Store(int count, const std::function<std::string(int)>& record) {
    httplib::Client http("127.0.0.1", site_.http_port);
    http.set_keep_alive(true);
    http.set_read_timeout(10, 0);
    for (int i = 0; i < count; ++i) {
      auto r = http.Post("/agent/db", record(i), "application/json");
      if (!r || r->status != 200) {
        std::printf("record %d not stored (%s)\n", i,
                    r ? std::to_string(r->status).c_str() : httplib::to_string(r.error()).c_str());
        return false;
      }
    }
    return true;
  }

 private:
  TempDir scratch_;
  std::string ssh_log_;
  AgentSite site_;
  std::unique_ptr<LocalBroker> broker_;
  std::unique_ptr<ChildProcess> agent_;
};

// The first start the stand-in logged for each address ("-l root <ip>").
std::map<std::string, double> StandinStarts(const std::string& path) {
  std::map<std::string, double> starts;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const double at = std::strtod(line.c_str(), nullptr);
    const size_t user = line.find(" -l root ");
    if (at <= 0 || user == std::string::npos) continue;
    std::istringstream rest(line.substr(user + 9));
    std::string ip;
    rest >> ip;
    starts.emplace(ip, at);
  }
  return starts;
}

// The agent's threads, memory, health answers and sweeps while it runs.
class Sampler {
 public:
  struct Figures {
    int peak_threads = 0;
    long peak_rss_kb = 0;
    long hwm_kb = 0;
    std::vector<double> rpc_ms, http_ms;
    int rpc_failed = 0, http_failed = 0;
    // (seconds since the start, sweeps finished, ticks skipped) every 5 s
    std::vector<std::tuple<double, double, double>> sweeps;
    double seconds = 0;
  };

  Sampler(pid_t pid, int grpc_port, int http_port)
      : pid_(pid), http_port_(http_port), start_(std::chrono::steady_clock::now()) {
    grpc::ChannelArguments own;
    own.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // its own connection, not the calls'
    rpc_ = protos::OstrelAxe::NewStub(grpc::CreateCustomChannel(
        "127.0.0.1:" + std::to_string(grpc_port), grpc::InsecureChannelCredentials(), own));
    proc_ = std::make_unique<Every>(200ms, [this] { SampleProc(); });
    rpc_loop_ = std::make_unique<Every>(200ms, [this] { SampleRpc(); });
    http_loop_ = std::make_unique<Every>(200ms, [this] { SampleHttp(); });
    sweep_loop_ = std::make_unique<Every>(std::chrono::milliseconds(kSweepEvery * 1000),
                                          [this] { SampleSweeps(); });
  }

  Figures Stop() {
    proc_.reset();
    rpc_loop_.reset();
    http_loop_.reset();
    sweep_loop_.reset();
    SampleSweeps();
    std::lock_guard lock(mu_);
    f_.hwm_kb = ProcStatus(pid_, "VmHWM");
    f_.seconds = Elapsed();
    return f_;
  }

 private:
  double Elapsed() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }
  void SampleProc() {
    const long threads = ProcStatus(pid_, "Threads");
    const long rss = ProcStatus(pid_, "VmRSS");
    std::lock_guard lock(mu_);
    f_.peak_threads = std::max(f_.peak_threads, static_cast<int>(threads));
    f_.peak_rss_kb = std::max(f_.peak_rss_kb, rss);
  }
  void SampleRpc() {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 5s);
    protos::AgentResponse reply;
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = rpc_->Healthz(&ctx, protos::HealthzRequest(), &reply).ok();
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::lock_guard lock(mu_);
    f_.rpc_ms.push_back(ms);
    if (!ok) ++f_.rpc_failed;
  }
  void SampleHttp() {
    if (!http_) {
      http_ = std::make_unique<httplib::Client>("127.0.0.1", http_port_);
      http_->set_keep_alive(true);
      http_->set_connection_timeout(5, 0);
      http_->set_read_timeout(5, 0);
    }
    const auto t0 = std::chrono::steady_clock::now();
    auto r = http_->Get("/agent/manage/healthz");
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::lock_guard lock(mu_);
    f_.http_ms.push_back(ms);
    if (!r || r->status != 200) ++f_.http_failed;
  }
  void SampleSweeps() {
    httplib::Client c("127.0.0.1", http_port_);
    c.set_read_timeout(5, 0);
    auto r = c.Get("/metrics");
    if (!r || r->status != 200) {
      std::lock_guard lock(mu_);
      f_.sweeps.emplace_back(Elapsed(), -1, -1);
      return;
    }
    const auto done = MetricValue(r->body, "ostrel_agent_sweep_duration_seconds_count");
    const auto skipped = MetricValue(r->body, "ostrel_agent_sweep_skipped_total");
    std::lock_guard lock(mu_);
    f_.sweeps.emplace_back(Elapsed(), done.value_or(-1), skipped.value_or(0));
  }

  const pid_t pid_;
  const int http_port_;
  const std::chrono::steady_clock::time_point start_;
  std::unique_ptr<protos::OstrelAxe::Stub> rpc_;
  std::unique_ptr<httplib::Client> http_;  // used by the HTTP loop only
  std::mutex mu_;
  Figures f_;
  std::unique_ptr<Every> proc_, rpc_loop_, http_loop_, sweep_loop_;
};

void PrintAgentFigures(const Sampler::Figures& f) {
  std::printf("peak threads %d  peak rss %.1f MB (VmHWM %.1f MB)\n", f.peak_threads,
              f.peak_rss_kb / 1024.0, f.hwm_kb / 1024.0);
  std::printf("Healthz (rpc)          p50 %s  p99 %s  max %s  (%zu calls, %d failed)\n",
              Fmt(Quantile(f.rpc_ms, 0.5), "ms", 1).c_str(),
              Fmt(Quantile(f.rpc_ms, 0.99), "ms", 1).c_str(),
              Fmt(Quantile(f.rpc_ms, 1.0), "ms", 1).c_str(), f.rpc_ms.size(), f.rpc_failed);
  std::printf("/agent/manage/healthz  p50 %s  p99 %s  max %s  (%zu calls, %d failed)\n",
              Fmt(Quantile(f.http_ms, 0.5), "ms", 1).c_str(),
              Fmt(Quantile(f.http_ms, 0.99), "ms", 1).c_str(),
              Fmt(Quantile(f.http_ms, 1.0), "ms", 1).c_str(), f.http_ms.size(), f.http_failed);
  // A read of /metrics that failed shows as "x"; the next window spans it.
  std::vector<std::tuple<double, double, double>> read;
  std::string per_window;
  int empty = 0, windows = 0, run = 0, longest = 0;
  for (const auto& sample : f.sweeps) {
    if (std::get<1>(sample) < 0) {
      if (!read.empty()) per_window += " x";
      continue;
    }
    if (!read.empty()) {
      const long finished = static_cast<long>(std::get<1>(sample) - std::get<1>(read.back()));
      per_window += " " + std::to_string(finished);
      ++windows;
      run = finished == 0 ? run + 1 : 0;
      empty += finished == 0;
      longest = std::max(longest, run);
    }
    read.push_back(sample);
  }
  if (read.size() < 2) {
    std::printf("sweeps: n/a (/metrics read %zu times)\n", read.size());
    return;
  }
  const double span = std::get<0>(read.back()) - std::get<0>(read.front());
  std::printf(
      "sweeps: %.0f finished, %.0f ticks skipped, %d ticks expected over %.1f s; "
      "finished per 5 s:%s\n",
      std::get<1>(read.back()) - std::get<1>(read.front()),
      std::get<2>(read.back()) - std::get<2>(read.front()), static_cast<int>(span / kSweepEvery),
      span, per_window.c_str());
  // Ticks delayed rather than skipped show here: windows in a row with none finished.
  std::printf("sweeps: %d of %d windows with none finished, longest run of them %d\n", empty,
              windows, longest);
}

// Unary calls started together on one channel's completion queue; each one's
// answer time is noted as it completes.
class AsyncBurst {
 public:
  struct Call {
    grpc::ClientContext ctx;
    protos::AgentResponse reply;
    grpc::Status status;
    std::unique_ptr<grpc::ClientAsyncResponseReader<protos::AgentResponse>> reader;
    std::string ip;
    double sent = 0;
    std::atomic<double> answered{0};  // 0: not yet; set after status and reply
  };
  using Starter =
      std::function<std::unique_ptr<grpc::ClientAsyncResponseReader<protos::AgentResponse>>(
          protos::OstrelAxe::Stub&, grpc::ClientContext*, int, grpc::CompletionQueue*)>;

  AsyncBurst(int grpc_port, int count, std::chrono::seconds deadline, const Starter& start)
      : stub_(protos::OstrelAxe::NewStub(grpc::CreateChannel(
            "127.0.0.1:" + std::to_string(grpc_port), grpc::InsecureChannelCredentials()))) {
    for (int i = 0; i < count; ++i) {
      auto c = std::make_unique<Call>();
      c->ip = Ip(i);
      c->ctx.set_deadline(std::chrono::system_clock::now() + deadline);
      calls_.push_back(std::move(c));
    }
    for (int i = 0; i < count; ++i) {
      Call& c = *calls_[i];
      c.sent = Now();
      c.reader = start(*stub_, &c.ctx, i, &cq_);
      c.reader->StartCall();
      c.reader->Finish(&c.reply, &c.status, &c);
    }
    drain_ = std::thread([this] {
      void* tag = nullptr;
      bool ok = false;
      while (cq_.Next(&tag, &ok)) {
        static_cast<Call*>(tag)->answered = Now();
        if (++done_ == static_cast<int>(calls_.size())) break;
      }
    });
  }

  ~AsyncBurst() {
    // Calls still open are cut short; the queue is drained before it goes.
    for (auto& c : calls_) c->ctx.TryCancel();
    if (drain_.joinable()) drain_.join();
    cq_.Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (cq_.Next(&tag, &ok)) {
    }
  }

  // Waits until every call was answered (or ran out of time); false when
  // `bound` passed first.
  bool Wait(std::chrono::seconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (done_.load() < static_cast<int>(calls_.size())) {
      if (std::chrono::steady_clock::now() > until || g_interrupted.load()) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  std::vector<std::unique_ptr<Call>>& calls() { return calls_; }
  double first_sent() const { return calls_.empty() ? 0 : calls_.front()->sent; }
  double last_sent() const { return calls_.empty() ? 0 : calls_.back()->sent; }

  // Answered with OK and code 200.
  int Succeeded() const {
    int n = 0;
    for (const auto& c : calls_)
      n += c->answered > 0 && c->status.ok() && c->reply.meta().code() == 200;
    return n;
  }
  std::string FirstFailure() const {
    for (const auto& c : calls_) {
      if (c->answered == 0) return "not answered";
      if (!c->status.ok()) return "rpc: " + c->status.error_message();
      if (c->reply.meta().code() != 200) {
        return "code " + std::to_string(c->reply.meta().code()) + ": " + c->reply.meta().error();
      }
    }
    return "";
  }

 private:
  std::unique_ptr<protos::OstrelAxe::Stub> stub_;
  grpc::CompletionQueue cq_;
  std::vector<std::unique_ptr<Call>> calls_;
  std::atomic<int> done_{0};
  std::thread drain_;
};

// The outcomes on the init topic, read from its start.
class InitTopic {
 public:
  explicit InitTopic(const std::string& bootstrap) {
    std::string err;
    std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
    conf->set("bootstrap.servers", bootstrap, err);
    conf->set("group.id", "site_burst", err);
    conf->set("enable.auto.commit", "false", err);
    conf->set("fetch.wait.max.ms", "100", err);
    conf->set("log_level", "0", err);
    consumer_.reset(RdKafka::KafkaConsumer::create(conf.get(), err));
    if (consumer_ == nullptr) {
      std::printf("cannot create the consumer: %s\n", err.c_str());
      return;
    }
    std::vector<RdKafka::TopicPartition*> parts = {
        RdKafka::TopicPartition::create("ostrel_init", 0, RdKafka::Topic::OFFSET_BEGINNING)};
    consumer_->assign(parts);
    RdKafka::TopicPartition::destroy(parts);
    thread_ = std::thread([this] { Read(); });
  }
  ~InitTopic() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    if (consumer_) consumer_->close();
  }

  int succeeded() const { return succeeded_.load(); }
  int failed() const { return failed_.load(); }
  // Wall-clock seconds of the last success message (its broker time), 0 for none.
  double last_success() const {
    std::lock_guard lock(mu_);
    return last_success_;
  }
  std::string first_fail_info() const {
    std::lock_guard lock(mu_);
    return first_fail_info_;
  }

 private:
  void Read() {
    while (!stop_.load()) {
      std::unique_ptr<RdKafka::Message> m(consumer_->consume(200));
      if (m->err() != RdKafka::ERR_NO_ERROR) continue;
      const std::string value(static_cast<const char*>(m->payload()), m->len());
      const std::string sub = JsonField(value, "sub_status");
      const RdKafka::MessageTimestamp ts = m->timestamp();
      const double at = ts.type != RdKafka::MessageTimestamp::MSG_TIMESTAMP_NOT_AVAILABLE
                            ? ts.timestamp / 1000.0
                            : Now();
      std::lock_guard lock(mu_);
      if (sub == "send_init_success") {
        ++succeeded_;
        last_success_ = std::max(last_success_, at);
      } else if (sub == "send_init_fail") {
        ++failed_;
        if (first_fail_info_.empty()) first_fail_info_ = JsonField(value, "info");
      }
    }
  }

  std::unique_ptr<RdKafka::KafkaConsumer> consumer_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> succeeded_{0}, failed_{0};
  mutable std::mutex mu_;
  double last_success_ = 0;
  std::string first_fail_info_;
};

void InitBurst(const BuiltPrograms& built, int n, int ssh_seconds) {
  std::printf("\n== Init burst, N=%d (stand-in ssh sleeps %d s) ==\n", n, ssh_seconds);
  std::fflush(stdout);
  const double floor = ProcessFloor(4 * n);

  Site site(built, "site_burst", ssh_seconds);
  if (!site.Up()) return;
  const bool stored = site.Store(n, [](int i) {
    return R"({"ip":")" + Ip(i) + R"(","sn":"SN)" + std::to_string(i) + R"(","ipmi":")" + Ip(i) +
           R"(","status":"installing","sub_status":"install_success","install_type":"centos7"})";
  });
  if (!stored) return;
  InitTopic topic(site.site().broker);
  Sampler sampler(site.pid(), site.site().grpc_port, site.site().http_port);

  AsyncBurst burst(site.site().grpc_port, n, 30s,
                   [](protos::OstrelAxe::Stub& stub, grpc::ClientContext* ctx, int i,
                      grpc::CompletionQueue* cq) {
                     protos::InitRequest req;
                     req.set_ip(Ip(i));
                     req.set_sn("SN" + std::to_string(i));
                     return stub.PrepareAsyncInit(ctx, req, cq);
                   });
  const bool answered = burst.Wait(60s);
  const int ok_calls = burst.Succeeded();
  std::printf("calls: %d sent in %.3f s; %d answered ok%s%s\n", n,
              burst.last_sent() - burst.first_sent(), ok_calls,
              answered ? "" : " (not all answered within 60 s)",
              ok_calls == n ? "" : ("; first failure: " + burst.FirstFailure()).c_str());
  std::fflush(stdout);

  const double due = burst.last_sent() - burst.first_sent() + kInitWaitSeconds + ssh_seconds;
  const double limit = burst.last_sent() + kInitWaitSeconds + ssh_seconds + kGraceSeconds;
  bool agent_gone = false;
  bool standin_lost = false;
  for (int round = 0;
       topic.succeeded() + topic.failed() < ok_calls && Now() < limit && !g_interrupted.load();
       ++round) {
    if (!site.AgentRunning()) {
      agent_gone = true;
      break;
    }
    if (round % 10 == 0 && !site.StandinMounted()) {
      standin_lost = true;
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  const Sampler::Figures figures = sampler.Stop();

  std::vector<double> delays;
  const std::map<std::string, double> starts = StandinStarts(site.ssh_log());
  for (const auto& c : burst.calls()) {
    auto it = starts.find(c->ip);
    if (it != starts.end()) delays.push_back(it->second - c->sent - kInitWaitSeconds);
  }
  std::printf("command start delay (stand-in start - call - %.0f s): %s  (%zu of %d started)\n",
              kInitWaitSeconds, Spread(delays, "s").c_str(), delays.size(), n);
  const int succeeded = topic.succeeded();
  const double last = topic.last_success();
  std::optional<double> span;
  if (succeeded == n && last > 0) span = last - burst.first_sent();
  std::printf(
      "first call to last send_init_success: %s  (%d of %d arrived, %d send_init_fail%s%s)\n",
      Fmt(span, "s").c_str(), succeeded, n, topic.failed(),
      topic.failed() > 0 ? (": " + topic.first_fail_info()).c_str() : "",
      agent_gone      ? "; the agent exited"
      : standin_lost  ? "; the stand-in's mount went away (/usr/bin/ssh replaced?): not valid"
      : g_interrupted ? "; interrupted"
                      : "");
  std::printf(
      "due last finish (70 s + T after each call): %.1f s after the first call; late by %s; "
      "floor for %d process starts: %s\n",
      due, Fmt(span ? std::optional<double>(*span - due) : std::nullopt, "s").c_str(), 4 * n,
      Fmt(floor >= 0 ? std::optional<double>(floor) : std::nullopt, "s").c_str());
  PrintAgentFigures(figures);
  std::fflush(stdout);
}

void CleanBurst(const BuiltPrograms& built, int k, int ssh_seconds) {
  std::printf("\n== Clean burst, K=%d (stand-in ssh sleeps %d s) ==\n", k, ssh_seconds);
  std::fflush(stdout);
  Site site(built, "site_burst_clean", ssh_seconds);
  if (!site.Up()) return;
  const bool stored = site.Store(k, [](int i) {
    return R"({"ip":")" + Ip(i) + R"(","sn":"SN)" + std::to_string(i) + R"(","ipmi":")" + Ip(i) +
           R"(","status":"osCleaning","sub_status":"osclean_fail"})";
  });
  if (!stored) return;
  Sampler sampler(site.pid(), site.site().grpc_port, site.site().http_port);
  const auto bound = std::chrono::seconds(ssh_seconds) + std::chrono::seconds(15 * 60);
  AsyncBurst burst(site.site().grpc_port, k, bound,
                   [](protos::OstrelAxe::Stub& stub, grpc::ClientContext* ctx, int i,
                      grpc::CompletionQueue* cq) {
                     protos::CleanRequest req;
                     req.set_ip(Ip(i));
                     req.set_sn("SN" + std::to_string(i));
                     return stub.PrepareAsyncClean(ctx, req, cq);
                   });
  const bool all = burst.Wait(bound + 30s);
  const Sampler::Figures figures = sampler.Stop();
  if (!site.StandinMounted()) {
    std::printf("the stand-in's mount went away (/usr/bin/ssh replaced?): figures not valid\n");
  }
  std::vector<double> waits;
  for (const auto& c : burst.calls()) {
    if (c->answered > 0 && c->status.ok()) waits.push_back(c->answered - c->sent);
  }
  const int ok_calls = burst.Succeeded();
  std::printf("calls: %d sent in %.3f s; %d answered ok%s%s\n", k,
              burst.last_sent() - burst.first_sent(), ok_calls, all ? "" : " (waiting cut short)",
              ok_calls == k ? "" : ("; first failure: " + burst.FirstFailure()).c_str());
  std::printf("time to answer: %s  (goal: within T + 15 = %d s)\n", Spread(waits, "s").c_str(),
              ssh_seconds + 15);
  PrintAgentFigures(figures);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<int> runs = IntList(Flag(argc, argv, "runs", "16,300,1000"));
  const int ssh_seconds = std::atoi(Flag(argc, argv, "ssh-seconds", "10").c_str());
  const int cleans = std::atoi(Flag(argc, argv, "cleans", "1000").c_str());
  if (::geteuid() != 0) {
    std::fprintf(stderr,
                 "site_burst needs root: it bind-mounts a stand-in over /usr/bin/ssh "
                 "in a mount namespace of the agent's own\n");
    return 2;
  }
  ::signal(SIGINT, OnInterrupt);
  ::signal(SIGTERM, OnInterrupt);
  ::signal(SIGPIPE, SIG_IGN);
  ostrel::testing::RaiseOwnFileLimit();

  std::printf(
      "site_burst: Init bursts of N = %s and %d Cleans against the built agent, stand-in ssh "
      "sleeping T = %d s\n"
      "goals: last send_init_success within 5 s of the run mode's timing (70 s + T after its "
      "call) at N=300, within 15 s at N=1000;\n"
      "       threads < 100; RSS < 150 MB; Healthz and /agent/manage/healthz p99 < 50 ms;\n"
      "       a sweep finished on every 5-s tick; every Clean answered within T + 15 s\n",
      Flag(argc, argv, "runs", "16,300,1000").c_str(), cleans, ssh_seconds);
  std::fflush(stdout);

  const BuiltPrograms built = BuiltPrograms::BesideSelf();
  for (const int n : runs) {
    if (g_interrupted.load()) break;
    if (n > 0) InitBurst(built, n, ssh_seconds);
  }
  if (cleans > 0 && !g_interrupted.load()) CleanBurst(built, cleans, ssh_seconds);
  return g_interrupted.load() ? 130 : 0;
}
