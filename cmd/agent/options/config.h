// The agent's configuration: one YAML file holding one document per running
// environment, selected by its `kind`.
//
//   Config cfg;                        // every key at its default
//   Status s = cfg.Parse("production", "./conf/configuration.yaml");
//   if (!s.ok()) Fatal("Load config error, " + s.message());
//
// Documents are decoded in order into the one record, each overriding only
// the keys it carries, until a document's `kind` equals the wanted name.
// Unknown keys are ignored. Read once at start; afterwards the record is
// read-only and may be read from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/status.h"
#include "internal/api/options.h"
#include "internal/queue/options.h"
#include "pkg/logger/logger.h"
#include "service/agent/options.h"

namespace ostrel::options {

// The error of a file without a document of the wanted environment, or with a
// malformed document before it.
inline constexpr std::string_view kWrongEnvironment =
    "请指定正确的运行环境[production/development]";

// Listen addresses used when the file leaves them empty.
inline constexpr std::string_view kDefaultGrpcListen = ":9090";
inline constexpr std::string_view kDefaultHttpListen = ":8080";
// Store directory used when the file leaves `database.path` empty.
inline constexpr std::string_view kDefaultDatabasePath = "./data/agent.db";
inline constexpr std::string_view kBackendLevelDb = "leveldb";
inline constexpr std::string_view kBackendEtcd = "etcd";
// Seconds the leader's lease lasts when the file leaves database.etcd.lease_ttl 0.
inline constexpr int64_t kDefaultEtcdLeaseTtl = 10;

// Bounds of the RPC port; 0 (or less) in the file means the default.
inline constexpr int64_t kDefaultGrpcMaxConnections = 1024;
inline constexpr double kDefaultGrpcHandshakeTimeout = 10;  // seconds

struct ListenOptions {
  std::string listen;  // ":port" (all interfaces) or "host:port"
  // PEM files; empty: plain TCP. With a client CA the controller must
  // present a certificate it signed (mutual TLS).
  std::string tls_cert;
  std::string tls_key;
  std::string tls_client_ca;
  int64_t max_connections = 0;
  double handshake_timeout = 0;  // seconds for a new connection's TLS and HTTP/2 greeting
};

// Bounds of the HTTP server; 0 (or less) in the file means the default.
inline constexpr double kDefaultHttpReadTimeout = 30;   // seconds for a request to arrive
inline constexpr double kDefaultHttpIdleTimeout = 120;  // seconds between kept-alive requests
inline constexpr int64_t kDefaultHttpMaxConnections = 1024;

struct HttpOptions {
  std::string listen;       // ":port" (all interfaces) or "host:port"
  double read_timeout = 0;  // seconds
  double idle_timeout = 0;  // seconds
  int64_t max_connections = 0;
  // Non-empty: the operators' routes need "Authorization: Bearer <token>".
  std::string operator_token;
  // Origins ("https://ops.example") that get the cross-origin headers;
  // empty: every origin does.
  std::vector<std::string> cors_origins;
  // Networks in CIDR notation ("10.20.0.0/16") whose peers may use the upload
  // routes; empty: any peer may.
  std::vector<std::string> upload_networks;
};

struct ServerOptions {
  ListenOptions grpc;
  HttpOptions http;
};

// The shared store of two or more agents at a site.
struct EtcdOptions {
  std::vector<std::string> endpoints;  // host:port of each member
  std::string prefix;                  // one per site: every key of the site starts with it
  int64_t lease_ttl = 0;               // seconds of the leader's lease; 0: kDefaultEtcdLeaseTtl
  // PEM files. Records hold management passwords: a member off loopback is
  // reached only over TLS (the check refuses it without tls_ca).
  std::string tls_cert;
  std::string tls_key;
  std::string tls_ca;
  // This agent among the site's: names its spool and notes and shows who
  // leads. Empty: the host's name. Unique per site.
  std::string agent_id;
};

struct DatabaseOptions {
  std::string path;     // store directory; created if missing
  std::string backend;  // "leveldb" (empty: the same) or "etcd"
  EtcdOptions etcd;
};

struct TracerOptions {  // accepted; no effect
  std::string server_name;
  int64_t buffer_flush_interval = 0;
  std::string local_agent_host_port;
};

struct CronOptions {
  std::string spec;  // schedule of the status sweep
};

struct Config {
  std::string kind;
  ServerOptions server;
  DatabaseOptions database;
  logger::LoggerConfig logger;
  TracerOptions tracer;
  api::ApiOptions api;
  CronOptions cron;
  queue::QueOptions queue;
  // nullopt when the file set the block to null; see RunningVariables().
  std::optional<agent::RunningVariable> running_variable = agent::RunningVariable{};
  agent::AgentConfig agent_config;

  // Fills the record from the file at `path`, selecting the first document
  // whose kind equals `kind`. Errors: the read error ("open <path>: no such
  // file or directory") or kWrongEnvironment.
  Status Parse(std::string_view kind, const std::string& path);

  // Values as the agent uses them: the built-in ones where the file left a
  // setting empty.
  std::string GrpcListen() const;
  int64_t GrpcMaxConnections() const;
  double GrpcHandshakeTimeout() const;  // seconds
  std::string HttpListen() const;
  double HttpReadTimeout() const;  // seconds
  double HttpIdleTimeout() const;  // seconds
  int64_t HttpMaxConnections() const;
  std::string DatabasePath() const;
  // The background-run notes: a small store of their own beside the records.
  std::string RunNotesPath() const;
  // The message spool: outcome messages until a broker confirms them.
  std::string SpoolPath() const;
  // database.etcd.agent_id, or the host's name when it is empty.
  std::string AgentId() const;
  // database.etcd.prefix ending with one "/".
  std::string EtcdPrefix() const;
  agent::RunningVariable RunningVariables() const;
};

}  // namespace ostrel::options
