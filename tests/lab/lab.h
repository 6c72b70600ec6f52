// The lab: whole-system tests of the agent against simulated servers on this
// machine, with nothing outside the lab touched.
//
// Each simulated server is a network namespace joined to a lab bridge by a
// veth pair. It runs its own sshd inside a private mount namespace, changed
// into a root of its own: the host's /usr, /etc, /var, /dev, /proc and /sys
// (so bash, wget and curl), and lab folders as /root (authorized_keys with the
// lab's key, and the working folder of every remote command), /tmp and
// /scripts (where the site's installer lives). The agent runs in a private mount namespace of
// its own, where lab folders stand in for /root (known_hosts with the servers'
// host keys) and /opt (ostrel/id_rsa_openssh, the lab's private key), so its
// fixed ssh command lines work unchanged.
//
// A server may also get a management controller: an OpenIPMI ipmi_sim in the
// server's network namespace, on an address of its own, whose FRU holds the
// server's serial number and which logs the chassis commands it is given.
// The agent finds `ipmitool` on its PATH, where the lab puts a wrapper first
// that adds `-C 3`: ipmi_sim does not answer the cipher-suite query, which
// would cost every call 10 s.
//
// Addresses: one free 10.213.X.0/24 per lab. The bridge holds 10.213.X.1, the
// lab's host address: the script server listens there, the agent's HTTP
// server should too, and servers reach both through it. Server n gets
// 10.213.X.(n+1) and its management controller 10.213.X.(n+130).
//
// Names carry the owner's process id so that a later run removes what a
// crashed one left behind: namespaces "ostrellab-<pid><k>-<n>", links
// "olab<pid><k>..." (interface names are limited to 15 characters), folders
// /tmp/ostrellab-<pid><k>-*.
//
//   class MyLabTest : public ostrel::lab::LabTest {};
//   TEST_F(MyLabTest, Reinstall) {
//     auto server = lab_.AddServer();
//     ASSERT_TRUE(server.ok()) << server.status().message();
//     lab_.SetScript("pre", "lldp.sh", "wget --post-data=... http://" +
//                    lab_.AgentAddress(port) + "/agent/upload/lldp");
//     auto agent = lab_.StartAgent(config_path);
//     ... broker().ReadMessages("ostrel_reinstall", 1, 10s) ...
//   }
//
// Needs root and `ip netns add`; LabTest skips its tests otherwise.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <librdkafka/rdkafkacpp.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/core/status.h"
#include "tests/child_process.h"

namespace ostrel::lab {

using testing::ChildProcess;

// One simulated server.
struct Server {
  int index = 0;                       // 1, 2, ... in the order of creation
  std::string ip;                      // its address, as the agent names it
  std::string netns;                   // network namespace name
  std::filesystem::path root;          // the folder that is /root on the server
  std::filesystem::path tmp;           // ... /tmp on the server
  std::filesystem::path scripts;       // ... /scripts on the server
  std::filesystem::path dir;           // its sshd configuration, host key and pid file
  std::unique_ptr<ChildProcess> sshd;  // null while stopped
  std::string bmc_ip;                  // its management controller's address
  std::unique_ptr<ChildProcess> bmc;   // ipmi_sim; null until StartBmc
};

// One lab: its servers, the script server and the agent's view of the file
// system. Uses /usr/sbin/sshd (openssh-server), ssh-keygen, ip, unshare and
// setpriv.
class Lab {
 public:
  Lab() = default;
  ~Lab();  // tears everything down
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  // Why labs cannot run on this machine (not root, no network namespaces),
  // or empty when they can.
  static std::string Unavailable();

  // Removes what labs of processes that no longer run left behind, then
  // claims a subnet, creates the bridge, the lab folder and keys, and starts
  // the script server.
  Status Start();

  // Creates a server with sshd running and its host key known to the agent.
  Result<Server*> AddServer();

  // Stops or restarts a server's sshd; sessions already open stay.
  void StopSshd(Server& server);
  Status StartSshd(Server& server);

  // sshd's log for `server` so far (kept across restarts).
  std::string SshdLog(Server& server);

  // Starts the server's management controller: user "root" with `password`,
  // a FRU whose product serial is `serial`. Uses ipmi_sim (openipmi) and, to
  // see it answer, ipmitool.
  Status StartBmc(Server& server, const std::string& serial, const std::string& password);
  // The chassis commands its controller was given, one per line, as ipmi_sim
  // names them: "set boot pxe", "set reset 1", "set power 1".
  std::vector<std::string> ChassisLog(const Server& server) const;
  // Sets the chassis' power state (it starts on). Off, it refuses a reset,
  // as many controllers do, and logs "set reset 1 refused".
  void SetChassis(const Server& server, bool power_on);

  // Serves `content` as http://<ScriptServer()>/reinstallos_<mode>/<name>.
  void SetScript(const std::string& mode, const std::string& name, const std::string& content);
  // Serves `content` as http://<ScriptServer()>/<path>; the script server
  // stands in for the software server too.
  void ServeFile(const std::string& path, const std::string& content);
  // host:port of the script server, for agent_config.script_server.
  std::string ScriptServer() const;
  // Paths requested from the script server, in order ("/reinstallos_pre/lldp.sh").
  std::vector<std::string> ScriptRequests();

  // The lab's host address: servers reach the root namespace here.
  const std::string& HostIp() const { return host_ip_; }
  // host:port where servers reach a listener (the agent's HTTP server) on
  // the host address.
  std::string AgentAddress(int port) const { return host_ip_ + ":" + std::to_string(port); }
  // A port free on the host address right now.
  int FreePort() const;

  // Runs `program` with `args` in the agent's view of the file system (the
  // lab's /root and /opt) with the lab's ipmitool wrapper first on PATH,
  // working in AgentDir(). Output is read as with any
  // ChildProcess; the process is killed with the object, or with the test.
  std::unique_ptr<ChildProcess> RunAsAgent(const std::string& program,
                                           const std::vector<std::string>& args) const;
  // The agent (built binary) with `-c config_yaml_path` and `extra_args`.
  std::unique_ptr<ChildProcess> StartAgent(const std::string& config_yaml_path,
                                           const std::vector<std::string>& extra_args = {}) const;
  // A folder for the agent's configuration, store and logs.
  std::filesystem::path AgentDir() const { return dir_ / "agent"; }

  const std::filesystem::path& dir() const { return dir_; }
  // The lab's names: its namespaces start with `NetnsPrefix()`, its links
  // with `LinkPrefix()`.
  std::string NetnsPrefix() const { return "ostrellab-" + tag_ + "-"; }
  std::string LinkPrefix() const { return "olab" + tag_; }

 private:
  Status ClaimSubnet();
  Status WriteKeys();
  Status StartScriptServer();
  Status WriteIpmitoolWrapper();
  void TearDown();

  std::string tag_;  // <pid><letter>, unique among live labs
  int subnet_ = 0;   // X of 10.213.X.0/24
  std::string host_ip_;
  std::filesystem::path dir_;
  std::string lab_public_key_;
  std::vector<std::unique_ptr<Server>> servers_;

  httplib::Server scripts_;
  std::thread scripts_thread_;
  int scripts_port_ = 0;
  std::mutex requests_mu_;
  std::vector<std::string> requests_;
};

// The basic-init script as the site's behaves: called as `install <mode>
// yzltyiwyx <install type...>` or `check <mode> yzltyiwyx`, it appends its
// arguments to basic-init.args in its folder (one line per call), waits a
// moment (the agent writes the start first), then reports progress and
// `install_status` or `check_status` (with `info`) for `ip`/`sn` to the
// agent at `agent_address`, as JSON, appending the answers to
// basic-init.answers. A `gated` script first waits (up to a minute) for a
// basic-init.go file in its folder, so a test decides when it reports.
std::string BasicInitStandIn(const std::string& agent_address, const std::string& ip,
                             const std::string& sn, const std::string& install_status,
                             const std::string& check_status, const std::string& info = "",
                             bool gated = false);
// Where the software server serves it.
inline constexpr const char* kBasicInitPath = "tarn/nimbra-basic-init/nimbra-basic-init-grey.sh";

// The local broker and a consumer of its messages.
class Broker {
 public:
  Broker() = default;
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // Starts local_broker. `topics` are created with one partition, like the
  // fixed ones; ReadMessages reads partition 0 only, so any topic it reads
  // must be among these two kinds.
  Status Start(const std::vector<std::string>& topics);
  const std::string& address() const { return address_; }
  std::string Log() const;  // the broker's standard error

  // Up to `count` messages of `topic` after those returned before, waiting
  // at most `timeout`; payloads in the order of the topic.
  std::vector<std::string> ReadMessages(const std::string& topic, size_t count,
                                        std::chrono::milliseconds timeout);
  // Moves every topic's read position to its end, so that messages of
  // earlier tests are not returned.
  void SkipExisting();

 private:
  class Quiet final : public RdKafka::EventCb {
   public:
    void event_cb(RdKafka::Event&) override {}
  };

  std::filesystem::path dir_;
  std::unique_ptr<ChildProcess> process_;
  std::string address_;
  Quiet events_;
  std::unique_ptr<RdKafka::KafkaConsumer> consumer_;
  std::map<std::string, int64_t> next_;  // per topic, the next offset to read
};

// Fixture: one broker per suite (topic "ostrel_agent_result" besides the
// fixed ones), one started lab per test, skipped where labs cannot run.
class LabTest : public ::testing::Test {
 public:
  static constexpr const char* kResultTopic = "ostrel_agent_result";

 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;

  static Broker& broker() { return *broker_; }

  Lab lab_;

 private:
  static inline Broker* broker_ = nullptr;
  static inline Status* broker_status_ = nullptr;
};

}  // namespace ostrel::lab
