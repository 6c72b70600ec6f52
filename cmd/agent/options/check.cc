/*
 * Tests a decoded configuration and returns the problems found as text. CheckConfig makes one list
 * and hands it to a row of checkers that append to it and carry on, so a single run can report
 * faults from several blocks. ListenProblem is the shared address parser: listeners, queue hosts
 * and etcd endpoints go through it, and the last two also demand a host. Paths and the agent
 * identity are judged after their defaults are filled in.
 */
#include "cmd/agent/options/check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <initializer_list>
#include <utility>

#include "common/core/text.h"
#include "internal/queue/kafka.h"
#include "pkg/crontab/cron.h"
#include "service/agent/options.h"
#include "service/agent/parse_dhcp.h"

namespace ostrel::options {
namespace {

// A dotted IPv4 address passes by the same character rule as a name, so it needs no branch of its
// own. A colon does not pass, which keeps bare IPv6 out.
bool IsHostName(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  for (char c : host) {
    // The cast matters because isalnum is undefined for a negative char, which a non-ASCII byte
    // can be.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return false;
  }
  return true;
}

void CheckListen(std::vector<std::string>& problems, const char* setting,
                 const std::string& address) {
  if (std::string why = ListenProblem(address); !why.empty()) {
    problems.push_back(std::string(setting) + ": " + why);
  }
}

void CheckCron(std::vector<std::string>& problems, const Config& config) {
  if (Result<cron::Schedule> s = cron::ParseSpec(config.cron.spec); !s.ok()) {
    problems.push_back("cron.spec: " + s.status().message());
  }
}

void CheckQueue(std::vector<std::string>& problems, const Config& config) {
  for (const std::string& p : queue::OptionProblems(config.queue)) problems.push_back(p);
  for (const std::string& host : config.queue.hosts) {
    // The order of the two tests counts: an empty host already gets a reason from ListenProblem,
    // so front() is not reached on an empty string. ":9092" is a valid listening address but names
    // no broker to connect to, hence the extra test.
    if (std::string why = ListenProblem(host); !why.empty() || host.front() == ':') {
      problems.push_back("queue.hosts: " + host + ": " + (why.empty() ? "no host" : why));
    }
  }
}

// ssh refuses a private key that others may read ("UNPROTECTED PRIVATE KEY
// FILE"), so every command would fail.
void CheckKeyFile(std::vector<std::string>& problems, const Config& config) {
  const std::string path =
      config.agent_config.key_file.empty() ? agent::kDefaultKeyFile : config.agent_config.key_file;
  struct stat st {};
  // stat follows symbolic links, so the type and mode judged below are those of the link's target.
  if (stat(path.c_str(), &st) != 0) {
    problems.push_back("agent_config.key_file: " + path + ": " + StrerrorText(errno));
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    problems.push_back("agent_config.key_file: " + path + " is not a regular file");
    return;
  }
  // The mask keeps the group and other bits: 0644 & 077 is 044 and is reported, while 0600 and
  // 0400 give 0 and pass.
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    // 07777 drops the file type bits from st_mode, leaving at most four octal digits, which fit
    // the buffer with their terminator.
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    problems.push_back("agent_config.key_file: " + path + " has mode " + mode +
                       "; ssh refuses a key others can read, make it 0600");
  }
}

// The management-address discovery reads it; a start does not.
void CheckLeaseFile(std::vector<std::string>& problems, const Config& config) {
  const std::string path = config.agent_config.dhcp_lease_file.empty()
                               ? std::string(agent::kDefaultLeaseFile)
                               : config.agent_config.dhcp_lease_file;
  // access answers for the real user ID of the process, so run the check as the user the agent
  // runs as.
  if (access(path.c_str(), R_OK) != 0) {
    problems.push_back("agent_config.dhcp_lease_file: " + path + ": " + StrerrorText(errno));
  }
}

// Files a start reads (a setting left empty names none); one that cannot be
// read ends it.
void CheckReadable(std::vector<std::string>& problems,
                   std::initializer_list<std::pair<const char*, const std::string*>> files) {
  // The pairs point at strings inside the caller's Config, which must outlive the call.
  for (const auto& [setting, path] : files) {
    if (!path->empty() && access(path->c_str(), R_OK) != 0) {
      problems.push_back(std::string(setting) + ": " + *path + ": " + StrerrorText(errno));
    }
  }
}

void CheckTls(std::vector<std::string>& problems, const Config& config) {
  const ListenOptions& grpc = config.server.grpc;
  // Comparing the two empty() results is true when exactly one of the pair is set. The second
  // clause catches a client CA given with neither of them.
  if ((grpc.tls_cert.empty() != grpc.tls_key.empty()) ||
      (!grpc.tls_client_ca.empty() && grpc.tls_cert.empty())) {
    problems.push_back(
        "server.grpc: tls_cert and tls_key go together (and tls_client_ca needs them)");
  }
  // Runs even when the pairing above failed, so a lone key that is also missing yields two lines.
  CheckReadable(problems, {{"server.grpc.tls_cert", &grpc.tls_cert},
                           {"server.grpc.tls_key", &grpc.tls_key},
                           {"server.grpc.tls_client_ca", &grpc.tls_client_ca}});
}

// Cuts at the last colon, so "[::1]:2379" gives "[::1]" with its brackets, which is why the
// comparison includes them. CheckDatabase calls it after ListenProblem has accepted the endpoint.
bool OnLoopback(std::string_view endpoint) {
  const std::string_view host = endpoint.substr(0, endpoint.rfind(':'));
  return host == "localhost" || host == "[::1]" || host.starts_with("127.");
}

// What a start with the shared store would need, read without connecting.
void CheckDatabase(std::vector<std::string>& problems, const Config& config) {
  const DatabaseOptions& db = config.database;
  if (!db.backend.empty() && db.backend != kBackendLevelDb && db.backend != kBackendEtcd) {
    problems.push_back("database.backend: " + EscapeControlBytes(db.backend) +
                       " is neither leveldb nor etcd");
    // With an unknown backend there is no telling which settings apply, so the etcd block is left
    // alone.
    return;
  }
  // An empty backend and leveldb both stop here; etcd settings left in the file are then not
  // reported.
  if (db.backend != kBackendEtcd) return;
  const EtcdOptions& etcd = db.etcd;
  if (etcd.endpoints.empty()) problems.push_back("database.etcd.endpoints: none given");
  for (const std::string& endpoint : etcd.endpoints) {
    // A malformed endpoint takes this branch and skips the loopback test, so an endpoint adds at
    // most one line.
    if (std::string why = ListenProblem(endpoint); !why.empty() || endpoint.front() == ':') {
      problems.push_back("database.etcd.endpoints: " + endpoint + ": " +
                         (why.empty() ? "no host" : why));
    } else if (etcd.tls_ca.empty() && !OnLoopback(endpoint)) {
      problems.push_back("database.etcd.endpoints: " + endpoint +
                         " is not on loopback and database.etcd.tls_ca is empty: records hold "
                         "management passwords, reach etcd over TLS");
    }
  }
  if (etcd.prefix.empty()) {
    problems.push_back("database.etcd.prefix: empty; give each site a prefix of its own");
  }
  // etcd refuses leases shorter than its election can follow.
  if (etcd.lease_ttl != 0 && etcd.lease_ttl < 2) {
    // Zero is let through by the condition above, while 1 and negative values are reported.
    problems.push_back("database.etcd.lease_ttl must be at least 2 seconds, got " +
                       std::to_string(etcd.lease_ttl));
  }
  // The identity is part of keys and of the leader's value.
  if (const std::string id = config.AgentId(); id.empty() || id.size() > 64 ||
                                               id.find('/') != std::string::npos ||
                                               EscapeControlBytes(id) != id) {
    // An identity that escaping changes holds a control byte, which is how the condition finds
    // one. AgentId gives "" when the host name cannot be read, so that failure is reported here
    // too. The message prints the escaped form to stay on one line.
    problems.push_back("database.etcd.agent_id: " + EscapeControlBytes(id) +
                       " is not 1 to 64 bytes without \"/\" or control bytes");
  }
  if (etcd.tls_cert.empty() != etcd.tls_key.empty()) {
    problems.push_back("database.etcd: tls_cert and tls_key go together");
  }
  CheckReadable(problems, {{"database.etcd.tls_cert", &etcd.tls_cert},
                           {"database.etcd.tls_key", &etcd.tls_key},
                           {"database.etcd.tls_ca", &etcd.tls_ca}});
}

// Runs the real reader and drops its result, so the check and the reader cannot disagree on which
// entries are valid.
void CheckHttpAccess(std::vector<std::string>& problems, const Config& config) {
  (void)ReadHttpAccess(config.server.http, problems);
}

}  // namespace

HttpAccess ReadHttpAccess(const HttpOptions& http, std::vector<std::string>& problems) {
  HttpAccess access;
  std::vector<std::string> origins;
  for (const std::string& text : http.cors_origins) {
    Result<std::string> origin = middleware::CanonicalOrigin(text);
    if (origin.ok()) {
      origins.push_back(std::move(*origin));
    } else {
      problems.push_back("server.http.cors_origins: " + origin.status().message());
    }
  }
  // Built after the loop because the policy takes over the whole list of canonical origins.
  access.cors = middleware::CorsPolicy(std::move(origins));
  for (const std::string& text : http.upload_networks) {
    Result<agent::IpNetwork> network = agent::IpNetwork::Parse(text);
    if (network.ok()) {
      access.upload_networks.push_back(*network);
    } else {
      // The parser's message quotes the entry, and a newline in it would break the rule of one
      // line per problem.
      problems.push_back("server.http.upload_networks: " +
                         EscapeControlBytes(network.status().message()));
    }
  }
  return access;
}

std::string ListenProblem(const std::string& address) {
  // The last colon separates the port, so "[::1]:80" splits into "[::1]" and "80", and "::1:80"
  // into "::1" and "80".
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return address + " is not host:port or :port";
  const std::string_view host(address.data(), colon);
  const std::string_view port(address.data() + colon + 1, address.size() - colon - 1);
  int number = 0;
  // from_chars stops at the first character that is no digit, so "80x" parses as 80 and is refused
  // because end falls short of the text. 65536 fits an int and fails the range test; a number too
  // large for int sets ec.
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || number < 1 ||
      number > 65535) {
    return address + ": the port must be a number from 1 to 65535";
  }
  // The length test refuses "[]", which has nothing between its brackets.
  const bool bracketed = host.size() > 2 && host.front() == '[' && host.back() == ']';
  // An empty host is accepted for ":port"; callers that connect rather than listen must refuse it
  // themselves.
  if (!host.empty() && !bracketed && !IsHostName(host)) {
    return address + ": the host is not an address or a name";
  }
  return "";
}

// The order of the calls is the order of the output, which the tests compare exactly. The listen
// addresses come from accessors, so an empty setting is checked as its default.
std::vector<std::string> CheckConfig(const Config& config) {
  std::vector<std::string> problems;
  CheckListen(problems, "server.grpc.listen", config.GrpcListen());
  CheckTls(problems, config);
  CheckListen(problems, "server.http.listen", config.HttpListen());
  CheckHttpAccess(problems, config);
  CheckDatabase(problems, config);
  CheckCron(problems, config);
  CheckQueue(problems, config);
  CheckKeyFile(problems, config);
  CheckLeaseFile(problems, config);
  return problems;
}

}  // namespace ostrel::options
