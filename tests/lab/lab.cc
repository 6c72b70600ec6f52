/*
 * Builds simulated servers from network namespaces joined by a bridge, and runs the agent and a
 * local broker beside them as child processes. Lab::Start has to come first: it claims a subnet,
 * makes the ssh keys and serves the scripts; AddServer then builds a server with its own sshd, and
 * StartBmc can add a controller to it. Programs run through RunAsAgent see the lab's keys in place
 * of the host's and reach the servers over the bridge. Names carry the process id, so that a later
 * lab can remove what a crashed run left. LabTest gives each test a fresh lab but shares one
 * Broker per suite, whose stored offsets keep earlier tests' messages out.
 */
#include "tests/lab/lab.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <regex>
#include <sstream>

namespace ostrel::lab {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kIp = "/usr/sbin/ip";
constexpr const char* kUnshare = "/usr/bin/unshare";
constexpr const char* kSetpriv = "/usr/bin/setpriv";
constexpr const char* kSshd = "/usr/sbin/sshd";
constexpr const char* kSshKeygen = "/usr/bin/ssh-keygen";
constexpr const char* kSh = "/bin/sh";
constexpr const char* kIpmiSim = "/usr/bin/ipmi_sim";
constexpr const char* kIpmitool = "/usr/bin/ipmitool";
constexpr const char* kSs = "/usr/bin/ss";
// A fixed path, the same for labs in different processes, since the lock has to work between them.
constexpr const char* kLockFile = "/tmp/ostrellab.lock";
// Servers take the addresses .2 to .121 and controllers .131 to .250, with .1 on the bridge. More
// than 124 servers would push a controller onto the broadcast address .255.
constexpr int kMaxServers = 120;
constexpr int kBmcOffset = 130;  // server n's controller is 10.213.X.(n + kBmcOffset)
constexpr const char* kPath = "/usr/sbin:/usr/bin:/sbin:/bin";

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : " ") + p;
  return out;
}

// The path is given explicitly so that bare program names do not depend on the caller's PATH.
// RunAsAgent passes a longer one with the lab's own bin folder in front.
ChildProcess::Options Opts(std::vector<std::string> args, const std::string& cwd = "",
                           const std::string& path = kPath) {
  ChildProcess::Options o;
  o.args = std::move(args);
  o.env = {{"PATH", path}};
  o.cwd = cwd;
  return o;
}

// Starts `program` so that it dies with the test process, even one that
// crashes: nothing the lab starts outlives it.
std::unique_ptr<ChildProcess> Spawn(const std::string& program, std::vector<std::string> args,
                                    const std::string& cwd = "", const std::string& path = kPath) {
  // The setting survives exec, so it still holds once setpriv has turned into the program. The
  // "--" keeps the program's own options from being read as setpriv's.
  args.insert(args.begin(), {"--pdeathsig", "KILL", "--", program});
  auto o = Opts(std::move(args), cwd, path);
  o.unset_env = {"RunningEnv"};
  return std::make_unique<ChildProcess>(kSetpriv, o);
}

// Runs a program to its end: its standard output, or an error with the
// command line and its standard error.
Result<std::string> Run(const std::string& program, const std::vector<std::string>& args,
                        std::chrono::seconds bound = 30s) {
  ChildProcess p(program, Opts(args));
  const int code = p.Wait(bound);
  // A program still running at the bound makes Wait return -1, so a timeout ends as an error too,
  // shown as exit -1.
  if (code != 0) {
    return Status::Error(program + " " + Join(args) + ": exit " + std::to_string(code) + ": " +
                         p.err());
  }
  return p.out();
}

// Creating a namespace or a link waits for the kernel's lock on network
// namespaces, which its clean-up of namespaces deleted earlier (by this lab
// or one running beside it) can hold for tens of seconds on a busy machine.
Status Ip(const std::vector<std::string>& args) { return Run(kIp, args, 150s).status(); }

// A file that does not exist reads as empty. StartSshd counts on this when it measures the log
// before the first start.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Status WriteFile(const fs::path& path, const std::string& content, fs::perms mode) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // The flush also fails when the file could not be opened, so this one check covers a missing
  // folder, a failed open and a failed write.
  if (!out.flush()) return Status::Error("cannot write " + path.string());
  // Set explicitly so that the result does not depend on the umask; ssh and sshd are strict about
  // the modes of their key files.
  fs::permissions(path, mode, ec);
  if (ec) return Status::Error("chmod " + path.string() + ": " + ec.message());
  return Status::Ok();
}

// Signal 0 delivers nothing and only asks whether the process exists. EPERM means that it does but
// belongs to someone else, and it must count as alive or its lab would be removed while in use.
bool Alive(pid_t pid) { return kill(pid, 0) == 0 || errno == EPERM; }

// A namespace that does not exist makes the listing fail, and the function then does nothing.
// Teardown can therefore call it for a server that was only partly built.
void KillNetnsProcesses(const std::string& netns) {
  auto pids = Run(kIp, {"netns", "pids", netns});
  if (!pids.ok()) return;
  std::istringstream in(*pids);
  for (pid_t pid; in >> pid;) kill(pid, SIGKILL);
}

// Held while labs look at and change the shared network state.
class MachineLock {
 public:
  // Waits until no other lab holds the lock. The lock belongs to the open file, so without
  // O_CLOEXEC a child started meanwhile would inherit it and keep it after this object is gone.
  MachineLock() : fd_(open(kLockFile, O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ >= 0) flock(fd_, LOCK_EX);
  }
  // Closing the last descriptor of the open file releases the lock; the file itself stays for the
  // next lab.
  ~MachineLock() {
    if (fd_ >= 0) close(fd_);
  }
  MachineLock(const MachineLock&) = delete;
  MachineLock& operator=(const MachineLock&) = delete;

 private:
  int fd_;
};

// Every name matching `pattern` in `text` whose owner (first group, a
// process id) no longer runs.
std::vector<std::string> Orphans(const std::string& text, const std::regex& pattern) {
  // The pattern needs two groups: the first is the name that is returned, the second the process
  // id that is tested. For "ostrellab-4242probe" the name is returned when process 4242 is gone.
  std::vector<std::string> names;
  for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) {
    if (!Alive(static_cast<pid_t>(std::stol((*it)[2])))) names.push_back((*it)[1]);
  }
  return names;
}

// Removes namespaces, links and folders of labs whose process is gone (a
// crashed run never reached its teardown).
void RemoveLeftovers() {
  // Must run under the machine lock, as ClaimSubnet does. Errors are passed over, because a
  // leftover that resists should not keep a new lab from starting.
  if (auto netns = Run(kIp, {"netns", "list"}); netns.ok()) {
    for (const auto& name : Orphans(*netns, std::regex(R"((?:^|\n)(ostrellab-(\d+)\S*))"))) {
      // The processes go first, because deleting the name leaves the namespace itself alive as
      // long as something runs in it.
      KillNetnsProcesses(name);
      (void)Ip({"netns", "del", name});
    }
  }
  if (auto links = Run(kIp, {"-o", "link", "show"}); links.ok()) {
    // A veth is listed as "7: olab4242a1@if2:", a bridge with a colon straight after its name. The
    // closing [@:] ends the match before either, so the name can be passed to "link del" as it is.
    for (const auto& name : Orphans(*links, std::regex(R"(\d+: (olab(\d+)[a-z0-9]*)[@:])"))) {
      (void)Ip({"link", "del", name});
    }
  }
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/tmp", ec)) {
    const std::string name = entry.path().filename().string();
    std::smatch m;
    // The hyphen and digits keep the lock file out of this, while the broker's folders, which
    // start with the same prefix and process id, are removed as well.
    if (std::regex_search(name, m, std::regex(R"(^ostrellab-(\d+))")) &&
        !Alive(static_cast<pid_t>(std::stol(m[1])))) {
      fs::remove_all(entry.path(), ec);
    }
  }
}

uint32_t Ipv4(const std::string& text) {
  in_addr a{};
  inet_pton(AF_INET, text.c_str(), &a);
  return ntohl(a.s_addr);
}

// True when an address or route of this machine overlaps 10.213.x.0/24.
// Routes wider than /16 (a default route, a 10.0.0.0/8 towards a VPN) are
// not counted: the lab's /24 is more specific and takes only its own part.
bool SubnetInUse(const std::string& ip_output, int x) {
  const uint32_t ours = Ipv4("10.213." + std::to_string(x) + ".0");
  static const std::regex token(R"((\d+\.\d+\.\d+\.\d+)(?:/(\d+))?)");
  for (std::sregex_iterator it(ip_output.begin(), ip_output.end(), token), end; it != end; ++it) {
    // An address without a length, such as a gateway, counts as a single host.
    const int len = (*it)[2].matched ? std::stoi((*it)[2]) : 32;
    if (len < 16) continue;
    const int common = std::min(len, 24);
    const uint32_t mask = ~uint32_t{0} << (32 - common);
    if ((Ipv4((*it)[1]) & mask) == (ours & mask)) return true;
  }
  return false;
}

// Where the server's own folder (Server::dir) appears inside its root.
constexpr const char* kServerDirInside = "/lab";

// Paths are those seen after chroot, not the host's. Listening on the server's address alone keeps
// ssh off the controller's, and StartSshd waits for the log line that names this address. The
// relative keys file resolves against root's home, which is Server::root on the host.
std::string SshdConfig(const Server& s) {
  const std::string dir = kServerDirInside;
  return "ListenAddress " + s.ip + "\n" +                //
         "HostKey " + dir + "/ssh_host_ed25519_key\n" +  //
         "PidFile " + dir + "/sshd.pid\n" +              //
         "PermitRootLogin prohibit-password\n"
         "PubkeyAuthentication yes\n"
         "PasswordAuthentication no\n"
         "KbdInteractiveAuthentication no\n"
         "UsePAM no\n"
         "UseDNS no\n"
         "PrintMotd no\n"
         "AuthorizedKeysFile .ssh/authorized_keys\n";
}

// A FRU image with a product info area only: manufacturer, product name and
// the serial number; the other fields empty.
std::vector<uint8_t> FruImage(const std::string& serial) {
  // The checksum makes the bytes add up to 0 modulo 256. The header below sums to 2, so its
  // checksum is 0xFE.
  auto checksum = [](const std::vector<uint8_t>& bytes, size_t from) {
    uint8_t sum = 0;
    for (size_t i = from; i < bytes.size(); ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
    return static_cast<uint8_t>(-sum);
  };
  // Common header: version, offsets (internal, chassis, board, product at 8
  // bytes, multi-record), pad.
  std::vector<uint8_t> fru = {0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00};
  fru.push_back(checksum(fru, 0));
  // The header is 8 bytes with its checksum, so the product area starts at offset 8, as the 1 in
  // the header says in units of 8 bytes.
  const size_t area = fru.size();
  fru.insert(fru.end(), {0x01, 0x00, 0x00});  // version, length (below), language
  for (const std::string& field :
       {std::string("OstrelLab"), std::string("LabServer"), std::string(), std::string(), serial,
        std::string(), std::string()}) {
    // The two top bits mark text and the low six hold the length, so "OstrelLab" with 9 letters
    // gets 0xC9. A serial may have at most 63 characters, and not exactly one, since 0xC1 is the
    // end mark.
    fru.push_back(static_cast<uint8_t>(0xC0 | field.size()));
    fru.insert(fru.end(), field.begin(), field.end());
  }
  fru.push_back(0xC1);
  while ((fru.size() - area + 1) % 8 != 0) fru.push_back(0x00);
  // The length counts 8-byte units, checksum included. With the serial SN-P1 the area has 34 bytes
  // up to the end mark, then 5 of padding and the checksum: 40 bytes, length 5. It has to be set
  // before the checksum, which covers it.
  fru[area + 1] = static_cast<uint8_t>((fru.size() - area + 1) / 8);
  fru.push_back(checksum(fru, area));
  return fru;
}

std::string BmcLanConf(const std::string& ip, const std::string& password,
                       const fs::path& chassis_script) {
  // Starts with a space and ends the line, because it is appended directly both to the
  // allowed_auths names and to the user line.
  const char* auths = " none md2 md5 straight\n";
  std::ostringstream conf;
  conf << "name \"labbmc\"\n"
       << "set_working_mc 0x20\n"
       << "startlan 1\n"
       << "  addr " << ip << " 623\n"
       << "  priv_limit admin\n";
  for (const char* level : {"callback", "user", "operator", "admin"})
    conf << "  allowed_auths_" << level << auths;
  conf << "  guid a123456789abcdefa123456789abcdef\n"
       << "endlan\n"
       << "chassis_control \"" << chassis_script.string() << " 0x20\"\n"
       << "user 2 true \"root\" \"" << password << "\" admin 10" << auths;
  return conf.str();
}

// The byte count and the bytes come from the same image, so they cannot disagree. The controller
// is enabled last, once its FRU data is in place.
std::string BmcEmulatorCommands(const std::string& serial) {
  const std::vector<uint8_t> fru = FruImage(serial);
  std::string data;
  char hex[8];
  for (uint8_t b : fru) {
    std::snprintf(hex, sizeof hex, " 0x%02x", b);
    data += hex;
  }
  return "mc_setbmc 0x20\n"
         "mc_add 0x20 0 no-device-sdrs 0x23 9 8 0x9f 0x1291 0xf02 persist_sdr\n"
         "mc_add_fru_data 0x20 0 " +
         std::to_string(fru.size()) + " data" + data + "\n" + "mc_enable 0x20\n";
}

// Called by ipmi_sim as `<script> 0x20 get power boot` or `<script> 0x20
// set boot pxe`: answers the queries, logs the settings.
// The chassis keeps its power state in `power` (1 when absent) and, like
// many controllers, refuses a reset while it is off (logged with " refused").
std::string ChassisScript(const fs::path& dir) {
  // The script's first argument, the controller address, is shifted away, so "set reset 1" is what
  // gets matched and logged. With "0" in the power file that reset is logged as "set reset 1
  // refused" and the script exits with 1 inside refuse, never reaching the plain log line at the
  // end. Queries exit before the log as well. The paths stand in single quotes and must contain
  // none.
  const std::string log = "'" + (dir / "chassis.log").string() + "'";
  const std::string power = "'" + (dir / "power").string() + "'";
  return "#!/bin/sh\n"
         "shift\n"
         "on=1; [ -f " +
         power + " ] && on=$(cat " + power +
         ")\n"
         "if [ \"$1\" = get ]; then\n"
         "  shift\n"
         "  for what in \"$@\"; do\n"
         "    case \"$what\" in\n"
         "      power) echo \"power: $on\" ;;\n"
         "      boot) echo \"boot: default\" ;;\n"
         "    esac\n"
         "  done\n"
         "  exit 0\n"
         "fi\n"
         "refuse() { echo \"$* refused\" >> " +
         log +
         "; echo \"$*: refused\"; exit 1; }\n"
         "case \"$*\" in\n"
         "  \"set reset 1\") [ \"$on\" = 1 ] || refuse \"$@\" ;;\n"
         "  \"set power \"*) echo \"$3\" > " +
         power +
         " ;;\n"
         "esac\n"
         "echo \"$*\" >> " +
         log + "\n";
}

}  // namespace

// Also covers a lab whose Start failed halfway; steps that were never taken are skipped or fail
// without effect.
Lab::~Lab() { TearDown(); }

std::string Lab::Unavailable() {
  // Worked out once per process and kept, as the probes can take long. Being root is not enough
  // inside some containers, so both kinds of namespace are really created.
  static const std::string reason = [] {
    if (geteuid() != 0) return std::string("the lab needs root for network and mount namespaces");
    // Carries the process id in the usual place, so a probe left by a crash is found by
    // RemoveLeftovers.
    const std::string probe = "ostrellab-" + std::to_string(getpid()) + "probe";
    if (auto s = Ip({"netns", "add", probe}); !s.ok()) {
      return "network namespaces are not permitted here: " + s.message();
    }
    (void)Ip({"netns", "del", probe});
    if (auto s = Run(kUnshare, {"-m", "--propagation", "private", "/bin/true"}); !s.ok()) {
      return "mount namespaces are not permitted here: " + s.status().message();
    }
    return std::string();
  }();
  return reason;
}

Status Lab::Start() {
  if (!fs::exists(kSshd))
    return Status::Error("the lab needs openssh-server (" + std::string(kSshd) + " is missing)");
  static std::atomic<int> labs{0};
  // Process 4242 gets "4242a" for its first lab and "4242b" for the second; the letters repeat
  // after 26 labs. The letter also separates the process id from a server number that follows.
  // Linux limits interface names to 15 characters, so a longer tag could make link names too long.
  tag_ = std::to_string(getpid()) + static_cast<char>('a' + labs++ % 26);
  std::string tmpl = "/tmp/ostrellab-" + tag_ + ".XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) return Status::Error("mkdtemp " + tmpl);
  // Stored before anything else can fail, so that teardown removes the folder whatever happens
  // next.
  dir_ = tmpl;
  fs::create_directories(AgentDir());
  fs::create_directories(dir_ / "scripts");
  // The subnet comes before the script server, which listens on the address that this step puts on
  // the bridge.
  if (auto s = ClaimSubnet(); !s.ok()) return s;
  if (auto s = WriteKeys(); !s.ok()) return s;
  if (auto s = WriteIpmitoolWrapper(); !s.ok()) return s;
  return StartScriptServer();
}

// Picks a /24 nobody uses and creates the bridge holding its first address,
// both under the machine lock so that parallel labs pick different ones.
Status Lab::ClaimSubnet() {
  // Held until the bridge has its address. Until then another lab would not see the subnet in the
  // output of ip and could pick the same one.
  MachineLock lock;
  RemoveLeftovers();
  auto addrs = Run(kIp, {"-4", "-o", "addr", "show"});
  // All tables are read, since routes of a VPN or of policy routing need not be in the main one.
  auto routes = Run(kIp, {"-4", "route", "show", "table", "all"});
  if (!addrs.ok()) return addrs.status();
  if (!routes.ok()) return routes.status();
  // Starting from the process id makes labs begin at different places, with x always from 1 to
  // 254. Process 4242 gives 4242 % 254 = 178 and tries 179 first.
  const int start = getpid() % 254;
  for (int i = 0; i < 254 && subnet_ == 0; ++i) {
    const int x = (start + i) % 254 + 1;
    if (!SubnetInUse(*addrs + *routes, x)) subnet_ = x;
  }
  if (subnet_ == 0) return Status::Error("no free subnet in 10.213.0.0/16");
  host_ip_ = "10.213." + std::to_string(subnet_) + ".1";
  const std::string bridge = LinkPrefix();
  if (auto s = Ip({"link", "add", bridge, "type", "bridge"}); !s.ok()) return s;
  if (auto s = Ip({"addr", "add", host_ip_ + "/24", "dev", bridge}); !s.ok()) return s;
  return Ip({"link", "set", bridge, "up"});
}

Status Lab::WriteKeys() {
  // RunAsAgent mounts the lab's opt folder over /opt, so the agent finds this key as
  // /opt/ostrel/id_rsa_openssh.
  const fs::path key = dir_ / "opt" / "ostrel" / "id_rsa_openssh";
  fs::create_directories(key.parent_path());
  fs::create_directories(dir_ / "agent-root" / ".ssh");
  fs::permissions(dir_ / "agent-root" / ".ssh", fs::perms::owner_all);
  auto made =
      Run(kSshKeygen, {"-q", "-t", "ed25519", "-N", "", "-C", "ostrellab", "-f", key.string()});
  if (!made.ok()) return made.status();
  // Kept in memory for AddServer, which authorises it on each new server; the keys must therefore
  // exist before the first server does.
  lab_public_key_ = ReadFile(key.string() + ".pub");
  return WriteFile(dir_ / "agent-root" / ".ssh" / "known_hosts", "",
                   fs::perms::owner_read | fs::perms::owner_write);
}

// The agent finds this before the real program, because RunAsAgent puts the lab's bin folder first
// in PATH. The wrapper calls the real one by its full path, so it cannot call itself, and adds the
// cipher suite option to the arguments.
Status Lab::WriteIpmitoolWrapper() {
  return WriteFile(dir_ / "bin" / "ipmitool",
                   "#!/bin/sh\nexec " + std::string(kIpmitool) + " -C 3 \"$@\"\n",
                   fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                       fs::perms::others_read | fs::perms::others_exec);
}

Status Lab::StartScriptServer() {
  // Files are served from the folder itself, so what ServeFile writes later is seen by the next
  // request.
  scripts_.set_mount_point("/", (dir_ / "scripts").string());
  scripts_.set_logger([this](const httplib::Request& req, const httplib::Response&) {
    // The logger runs on the server's own threads while a test may be reading the list.
    std::lock_guard<std::mutex> lock(requests_mu_);
    requests_.push_back(req.path);
  });
  // Binding happens here and not on the thread, so the port is known and a failure can be returned
  // before Start ends.
  scripts_port_ = scripts_.bind_to_any_port(host_ip_);
  if (scripts_port_ <= 0) return Status::Error("script server cannot listen on " + host_ip_);
  scripts_thread_ = std::thread([this] { scripts_.listen_after_bind(); });
  return Status::Ok();
}

Result<Server*> Lab::AddServer() {
  if (host_ip_.empty()) return Status::Error("the lab is not started");
  if (servers_.size() >= kMaxServers) return Status::Error("too many servers");
  auto owned = std::make_unique<Server>();
  Server& s = *owned;
  servers_.push_back(std::move(owned));  // registered first: teardown undoes partial work
  // Counted after the push, so the first server has index 1, address .2 and controller .131.
  s.index = static_cast<int>(servers_.size());
  s.ip = "10.213." + std::to_string(subnet_) + "." + std::to_string(s.index + 1);
  s.bmc_ip = "10.213." + std::to_string(subnet_) + "." + std::to_string(s.index + kBmcOffset);
  s.netns = NetnsPrefix() + std::to_string(s.index);
  s.dir = dir_ / "servers" / std::to_string(s.index);
  s.root = s.dir / "root";
  s.tmp = s.dir / "tmp";
  s.scripts = s.dir / "scripts";
  const std::string veth = LinkPrefix() + std::to_string(s.index);

  // The order matters: the namespace must exist before the veth's far end can be created in it as
  // eth0, and the default route is accepted only once eth0 is up with an address in the bridge's
  // subnet. A failed step returns at once and leaves the undoing to TearDown.
  for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
           {"netns", "add", s.netns},
           {"link", "add", veth, "type", "veth", "peer", "name", "eth0", "netns", s.netns},
           {"link", "set", veth, "master", LinkPrefix(), "up"},
           {"-n", s.netns, "link", "set", "lo", "up"},
           {"-n", s.netns, "addr", "add", s.ip + "/24", "dev", "eth0"},
           {"-n", s.netns, "link", "set", "eth0", "up"},
           {"-n", s.netns, "route", "add", "default", "via", host_ip_}}) {
    if (auto st = Ip(step); !st.ok()) return st;
  }

  fs::create_directories(s.root / ".ssh");
  fs::create_directories(s.tmp);
  // The usual mode of /tmp, which this folder becomes inside the server.
  fs::permissions(s.tmp, fs::perms::all | fs::perms::sticky_bit);
  fs::create_directories(s.scripts);
  fs::create_directories(s.dir / "rootfs");
  // With its default StrictModes sshd ignores authorized_keys when the home or .ssh can be written
  // by others, so the modes do not rely on the umask.
  fs::permissions(s.root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(s.root / ".ssh", fs::perms::owner_all);
  const auto rw = fs::perms::owner_read | fs::perms::owner_write;
  if (auto st = WriteFile(s.root / ".ssh" / "authorized_keys", lab_public_key_, rw); !st.ok()) {
    return st;
  }
  const fs::path host_key = s.dir / "ssh_host_ed25519_key";
  auto made = Run(kSshKeygen, {"-q", "-t", "ed25519", "-N", "", "-C", s.netns, "-f", host_key});
  if (!made.ok()) return made.status();
  if (auto st = WriteFile(s.dir / "sshd_config", SshdConfig(s), rw); !st.ok()) return st;

  // "<ip> <type> <key>", the comment left out.
  std::istringstream pub(ReadFile(host_key.string() + ".pub"));
  std::string type, key;
  pub >> type >> key;
  // The agent's ssh finds the server among its known hosts and has no reason to ask about the key.
  // Entries are appended, since other servers share the file.
  std::ofstream(dir_ / "agent-root" / ".ssh" / "known_hosts", std::ios::app)
      << s.ip << " " << type << " " << key << "\n";

  if (auto st = StartSshd(s); !st.ok()) return st;
  return &s;
}

Status Lab::StartSshd(Server& s) {
  // Does nothing while sshd runs; after StopSshd it starts the same server again with the same
  // keys and folders.
  if (s.sshd) return Status::Ok();
  const fs::path log = s.dir / "sshd.log";
  // The log of an earlier start is still there, and its "listening" line would pass for the new
  // one. The search below therefore starts behind it.
  const size_t before = ReadFile(log).size();
  // The server's root ($1): a tmpfs holding the host's system folders and
  // the lab's own ($2 to $5, the server's folder appearing as $6); /run is
  // its own, since sshd insists on /run/sshd.
  static const std::string kMakeRoot =
      "set -e\n"
      "R=$1\n"
      "mount -t tmpfs -o mode=0755 ostrellab \"$R\"\n"
      "for d in usr etc var dev proc sys; do\n"
      "  mkdir \"$R/$d\"; mount --rbind \"/$d\" \"$R/$d\"\n"
      "done\n"
      "for d in bin sbin lib lib32 lib64 libx32; do\n"
      "  if [ -L \"/$d\" ]; then ln -s \"$(readlink \"/$d\")\" \"$R/$d\";\n"
      "  elif [ -d \"/$d\" ]; then mkdir \"$R/$d\"; mount --rbind \"/$d\" \"$R/$d\"; fi\n"
      "done\n"
      "mkdir -p \"$R/run/sshd\" \"$R/root\" \"$R/tmp\" \"$R/scripts\" \"$R$6\"\n"
      "mount --bind \"$2\" \"$R/root\"\n"
      "mount --bind \"$3\" \"$R/tmp\"\n"
      "mount --bind \"$4\" \"$R/scripts\"\n"
      "mount --bind \"$5\" \"$R$6\"\n"
      "exec chroot \"$R\" \"$7\" -D -E \"$6/sshd.log\" -f \"$6/sshd_config\"\n";
  // "lab-sshd" becomes $0, so the folders from rootfs on are $1 to $5, /lab is $6 and sshd $7.
  // Each program replaces itself with the next, so the handle is sshd's own process and signals
  // reach it. The mounts are private to it: the host sees rootfs empty, and removing the lab's
  // folder later cannot reach the host's /usr or /etc through it.
  s.sshd =
      Spawn(kIp, {"netns", "exec", s.netns, kUnshare, "-m", "--propagation", "private", kSh, "-c",
                  kMakeRoot, "lab-sshd", (s.dir / "rootfs").string(), s.root.string(),
                  s.tmp.string(), s.scripts.string(), s.dir.string(), kServerDirInside, kSshd});
  const std::string ready = "Server listening on " + s.ip + " port 22";
  bool exited = false;
  const bool up = s.sshd->WaitUntil(
      [&] {
        // Wait gives -1 while the process runs. An early exit ends the polling at once instead of
        // after 10 s, and the flag tells it apart from success, as both make the condition true.
        exited = s.sshd->Wait(0ms) != -1;
        return exited || ReadFile(log).find(ready, before) != std::string::npos;
      },
      10s);
  if (up && !exited) return Status::Ok();
  // Collected before the reset, which drops the process and its captured output.
  const std::string why = "sshd of " + s.ip + " did not start: " + s.sshd->err() + ReadFile(log);
  s.sshd.reset();
  return Status::Error(why);
}

Status Lab::StartBmc(Server& s, const std::string& serial, const std::string& password) {
  // Unlike StartSshd, a second start is an error, because the call may carry another serial number
  // or password that the running controller would not take over.
  if (s.bmc) return Status::Error("the controller of " + s.ip + " runs already");
  if (!fs::exists(kIpmiSim))
    return Status::Error("the lab needs openipmi (" + std::string(kIpmiSim) + " is missing)");
  const fs::path dir = s.dir / "bmc";
  fs::create_directories(dir / "state");
  const auto rw = fs::perms::owner_read | fs::perms::owner_write;
  const fs::path script = dir / "chassis.sh";
  if (auto st = WriteFile(script, ChassisScript(dir), fs::perms::owner_all); !st.ok()) {
    return st;
  }
  if (auto st = WriteFile(dir / "lan.conf", BmcLanConf(s.bmc_ip, password, script), rw); !st.ok())
    return st;
  if (auto st = WriteFile(dir / "sim.emu", BmcEmulatorCommands(serial), rw); !st.ok()) return st;
  // The controller is a second address on the server's own eth0. It therefore still answers when
  // sshd is stopped.
  if (auto st = Ip({"-n", s.netns, "addr", "add", s.bmc_ip + "/24", "dev", "eth0"}); !st.ok())
    return st;
  s.bmc = Spawn(kIp, {"netns", "exec", s.netns, kIpmiSim, "-c", (dir / "lan.conf").string(), "-f",
                      (dir / "sim.emu").string(), "-s", (dir / "state").string(), "-n"});
  // Up once its port is bound in the namespace.
  const std::string port = s.bmc_ip + ":623";
  bool exited = false;
  const bool up = s.bmc->WaitUntil(
      [&] {
        exited = s.bmc->Wait(0ms) != -1;
        // Lists listening UDP sockets without header and with plain numbers, so the port can be
        // found as text. It has to run inside the namespace, as the host does not see these
        // sockets.
        auto sockets = Run(kIp, {"netns", "exec", s.netns, kSs, "-Hunl"});
        return exited || (sockets.ok() && sockets->find(port) != std::string::npos);
      },
      10s);
  if (up && !exited) return Status::Ok();
  const std::string why = "ipmi_sim of " + s.bmc_ip + " did not start: " + s.bmc->err();
  // Cleared so that a later StartBmc is not refused as already running.
  s.bmc.reset();
  return Status::Error(why);
}

// The chassis script reads this file on each call, so the change holds from the next command on
// without a restart. StartBmc must have run, since the folder comes from there.
void Lab::SetChassis(const Server& s, bool power_on) {
  std::ofstream(s.dir / "bmc" / "power", std::ios::trunc) << (power_on ? "1\n" : "0\n");
}

// One entry per setting, oldest first, as in "set reset 1" or "set reset 1 refused". No log yet
// gives an empty list.
std::vector<std::string> Lab::ChassisLog(const Server& s) const {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(s.dir / "bmc" / "chassis.log"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void Lab::StopSshd(Server& s) {
  if (!s.sshd) return;
  // This ends the listener, while sessions it has already opened may go on until TearDown kills
  // them. The namespace and its address stay, so new connections are refused at once instead of
  // timing out.
  s.sshd->Signal(SIGTERM);
  s.sshd->Wait(5s);
  s.sshd.reset();
}

// Two sources, because sshd logs to its file while errors from the mount script before it go to
// standard error.
std::string Lab::SshdLog(Server& s) {
  return (s.sshd ? s.sshd->err() : std::string()) + ReadFile(s.dir / "sshd.log");
}

// The mode picks the folder: "pre" with lldp.sh is served as /reinstallos_pre/lldp.sh.
void Lab::SetScript(const std::string& mode, const std::string& name, const std::string& content) {
  ServeFile("reinstallos_" + mode + "/" + name, content);
}

// Replaces a file of the same path, also while the script server is running.
void Lab::ServeFile(const std::string& path, const std::string& content) {
  (void)WriteFile(dir_ / "scripts" / path, content,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                      fs::perms::others_read);
}

std::string BasicInitStandIn(const std::string& agent_address, const std::string& ip,
                             const std::string& sn, const std::string& install_status,
                             const std::string& check_status, const std::string& info, bool gated) {
  // Address, serial number and info are pasted between single quotes and printed into JSON
  // unescaped, so they must hold no quotes. When gated, the script waits for basic-init.go for up
  // to 600 times 0.1 s and then goes on regardless. In report, $1 picks the upload route, $2 is
  // the status and $3 the result. Each answer ends with a newline, which lets a test count the
  // answers by lines. First arguments other than install and check report nothing.
  return std::string(
             "#!/bin/bash\n"
             "echo \"$*\" >> basic-init.args\n") +
         (gated ? "for i in $(seq 600); do [ -e basic-init.go ] && break; sleep 0.1; done\n" : "") +
         "report() {\n"
         "  printf '{\"ip\":\"%s\",\"sn\":\"%s\",\"status\":\"%s\",\"result\":\"%s\","
         "\"info\":\"%s\"}' '" +
         ip + "' '" + sn + "' \"$2\" \"$3\" '" + info +
         "' | curl -s -H 'Content-Type: application/json' --data-binary @- "
         "http://" +
         agent_address +
         "/agent/upload/$1 >> basic-init.answers\n"
         "  echo >> basic-init.answers\n"
         "}\n"
         "sleep 2\n"
         "case \"$1\" in\n"
         "  install) report init initing 'init step 1'; report init " +
         install_status +
         " 'init log' ;;\n"
         "  check) report deliver delivering 'check step 1'; report deliver " +
         check_status +
         " 'check log' ;;\n"
         "esac\n";
}

std::string Lab::ScriptServer() const { return host_ip_ + ":" + std::to_string(scripts_port_); }

std::vector<std::string> Lab::ScriptRequests() {
  // Returns a copy made under the lock, as requests may still be coming in.
  std::lock_guard<std::mutex> lock(requests_mu_);
  return requests_;
}

// Binding to port 0 lets the kernel choose, and getsockname then tells the choice. The socket is
// closed again, so nothing reserves the port until the caller binds it.
int Lab::FreePort() const {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(Ipv4(host_ip_));
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

std::unique_ptr<ChildProcess> Lab::RunAsAgent(const std::string& program,
                                              const std::vector<std::string>& args) const {
  // After "lab-agent" as $0 come the two folders; shift 2 drops them, and exec "$@" starts the
  // program with its arguments unsplit. The && chain keeps it from running if a mount fails, which
  // would show it the host's own /root or /opt. The mounts are private to this process. The
  // network stays the host's, which is how the servers are reached.
  std::vector<std::string> all = {
      "-m",
      "--propagation",
      "private",
      kSh,
      "-c",
      "mount --bind \"$1\" /root && mount --bind \"$2\" /opt && shift 2 && exec \"$@\"",
      "lab-agent",
      (dir_ / "agent-root").string(),
      (dir_ / "opt").string(),
      program};
  all.insert(all.end(), args.begin(), args.end());
  return Spawn(kUnshare, std::move(all), AgentDir().string(),
               (dir_ / "bin").string() + ":" + kPath);
}

std::unique_ptr<ChildProcess> Lab::StartAgent(const std::string& config_yaml_path,
                                              const std::vector<std::string>& extra_args) const {
  std::vector<std::string> args = {"-c", config_yaml_path};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  return RunAsAgent(OSTREL_AGENT_BIN, args);
}

void Lab::TearDown() {
  // The thread exists only if the script server was started, so a lab that failed earlier skips
  // this.
  if (scripts_thread_.joinable()) {
    scripts_.stop();
    scripts_thread_.join();
  }
  for (auto& s : servers_) {
    // Sessions and whatever they left running in the background, sshd too.
    KillNetnsProcesses(s->netns);
    s->sshd.reset();
    s->bmc.reset();
    (void)Ip({"link", "del", LinkPrefix() + std::to_string(s->index)});
    (void)Ip({"netns", "del", s->netns});
  }
  // Pointers handed out by AddServer are invalid from here on.
  servers_.clear();
  // A subnet of 0 means that no bridge was ever made. The bridge goes after the servers' links
  // that were attached to it.
  if (subnet_ != 0) (void)Ip({"link", "del", LinkPrefix()});
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

// ---------------------------------------------------------------------------

Broker::~Broker() {
  // The consumer is closed while the broker still runs to answer it, and is gone before events_,
  // which it was given as its callback.
  if (consumer_) consumer_->close();
  consumer_.reset();
  process_.reset();
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

Status Broker::Start(const std::vector<std::string>& topics) {
  std::string tmpl = "/tmp/ostrellab-" + std::to_string(getpid()) + "-broker.XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) return Status::Error("mkdtemp " + tmpl);
  dir_ = tmpl;
  const fs::path address_file = dir_ / "address";
  std::vector<std::string> args = {"--address-file", address_file.string()};
  // Topics named here exist before the first message. ReadMessages reads a single partition and
  // fails the test for a topic that has more.
  for (const auto& t : topics) args.insert(args.end(), {"--topic", t});
  process_ = Spawn(OSTREL_BROKER_BIN, args);
  const bool up = process_->WaitUntil([&] {
    std::string line;
    std::ifstream in(address_file);
    // A file that is missing, empty or without a full host and port counts as not ready yet, and
    // the polling goes on.
    if (!std::getline(in, line) || !std::regex_match(line, std::regex(R"([0-9.]+:[0-9]+)"))) {
      return false;
    }
    address_ = line;
    return true;
  });
  if (!up) return Status::Error("local broker did not start: " + process_->err());

  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  std::string err;
  conf->set("bootstrap.servers", address_, err);
  // A KafkaConsumer needs a group id, although partitions are assigned by hand here. Nothing is
  // committed either; the positions are kept in next_.
  conf->set("group.id", "ostrellab", err);
  conf->set("enable.auto.commit", "false", err);
  conf->set("fetch.wait.max.ms", "10", err);
  conf->set("topic.metadata.refresh.fast.interval.ms", "10", err);
  conf->set("event_cb", &events_, err);
  consumer_.reset(RdKafka::KafkaConsumer::create(conf.get(), err));
  if (!consumer_) return Status::Error("consumer: " + err);
  return Status::Ok();
}

std::string Broker::Log() const { return process_ ? process_->err() : std::string(); }

// Returns up to count messages, fewer when the time runs out, so the caller has to check the size.
// Each call goes on where the last one for that topic stopped.
std::vector<std::string> Broker::ReadMessages(const std::string& topic, size_t count,
                                              std::chrono::milliseconds timeout) {
  std::vector<std::string> got;
  if (!consumer_) {
    ADD_FAILURE() << "the broker is not started";
    return got;
  }
  // Messages of other partitions would be missed without a word.
  RdKafka::Metadata* raw = nullptr;
  if (consumer_->metadata(true, nullptr, &raw, 5000) == RdKafka::ERR_NO_ERROR) {
    // The caller owns the metadata that the call hands out.
    std::unique_ptr<RdKafka::Metadata> metadata(raw);
    for (const RdKafka::TopicMetadata* t : *metadata->topics()) {
      if (t->topic() == topic && t->partitions()->size() != 1) {
        ADD_FAILURE() << "topic " << topic << " has " << t->partitions()->size()
                      << " partitions; name it when the broker starts";
        return got;
      }
    }
  }
  // A topic not read before has no entry in next_, which then gives 0, the first offset of the
  // partition.
  std::vector<RdKafka::TopicPartition*> parts = {
      RdKafka::TopicPartition::create(topic, 0, next_[topic])};
  consumer_->assign(parts);
  RdKafka::TopicPartition::destroy(parts);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
    // Waits at most 50 ms, so the deadline is checked often. A timeout comes back as a message
    // with an error code, and the loop simply tries again.
    std::unique_ptr<RdKafka::Message> m(consumer_->consume(50));
    if (m->err() != RdKafka::ERR_NO_ERROR) continue;
    got.emplace_back(static_cast<const char*>(m->payload()), m->len());
    // After offset 4 the next read starts at 5, in this call or a later one.
    next_[topic] = m->offset() + 1;
  }
  consumer_->unassign();
  return got;
}

// Moves each known topic to its high watermark, the offset that its next message will get, so a
// test never sees messages left by the one before. A topic created later has no entry and is read
// from 0, which is right because its messages are all new.
void Broker::SkipExisting() {
  if (!consumer_) return;
  RdKafka::Metadata* raw = nullptr;
  if (consumer_->metadata(true, nullptr, &raw, 5000) != RdKafka::ERR_NO_ERROR) return;
  std::unique_ptr<RdKafka::Metadata> metadata(raw);
  for (const RdKafka::TopicMetadata* t : *metadata->topics()) {
    int64_t low = 0;
    int64_t high = 0;
    if (consumer_->query_watermark_offsets(t->topic(), 0, &low, &high, 5000) ==
        RdKafka::ERR_NO_ERROR) {
      next_[t->topic()] = high;
    }
  }
}

// ---------------------------------------------------------------------------

void LabTest::SetUpTestSuite() {
  // One broker serves the whole suite. Its status is kept instead of checked here, so that SetUp
  // can report it.
  broker_ = new Broker;
  broker_status_ = new Status(broker_->Start({kResultTopic}));
}

void LabTest::TearDownTestSuite() {
  delete broker_;
  delete broker_status_;
  broker_ = nullptr;
  broker_status_ = nullptr;
}

void LabTest::SetUp() {
  if (const std::string why = Lab::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  // A failure here shows in every test; a failed suite set-up would only
  // mark them skipped.
  ASSERT_TRUE(broker_status_->ok()) << broker_status_->message();
  // Done before the lab starts, so that whatever this test causes lies behind the stored offsets.
  broker_->SkipExisting();
  const Status started = lab_.Start();
  ASSERT_TRUE(started.ok()) << started.message();
}

}  // namespace ostrel::lab
