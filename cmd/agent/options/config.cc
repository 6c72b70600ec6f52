/*
 * Loads the YAML configuration and supplies defaults for settings left empty or not positive.
 * Parse reads the whole file, splits it into documents and decodes them in order onto the same
 * Config until one leaves the wanted kind in place. Decoding is a set of Decode overloads chosen
 * by the type of the field: blocks call Block::Field, which calls Decode again for the child, down
 * to scalars and lists. A misfit at any depth throws DecodeError, which Parse turns into a Status.
 * The accessors work on the decoded fields and leave them unchanged.
 */
#include "cmd/agent/options/config.h"

#include <fcntl.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <vector>

#include "common/core/text.h"

namespace ostrel::options {
namespace {

// A value in the file that does not fit its key. Caught inside Parse only.
struct DecodeError {};

// Scalars take the value; null resets it to empty, as for a key set to
// nothing; anything else does not fit.
template <typename T>
void DecodeScalar(const YAML::Node& node, T& out) {
  // Tested before IsScalar because a null node is not a scalar and would be taken for a misfit.
  if (node.IsNull()) {
    out = T{};
    return;
  }
  if (!node.IsScalar()) throw DecodeError{};
  try {
    // as<T> throws when the text does not convert, such as "abc" for a number. Turning that into
    // DecodeError gives one kind of failure for a wrong shape and a wrong value.
    out = node.as<T>();
  } catch (const YAML::Exception&) {
    throw DecodeError{};
  }
}

// Plain overloads for the scalar types in use, so Field can call Decode without knowing what it
// fills. A field of a new type needs an overload here or a block of its own.
void Decode(const YAML::Node& node, std::string& out) { DecodeScalar(node, out); }
void Decode(const YAML::Node& node, int64_t& out) { DecodeScalar(node, out); }
void Decode(const YAML::Node& node, double& out) { DecodeScalar(node, out); }
void Decode(const YAML::Node& node, bool& out) { DecodeScalar(node, out); }

// A list in a later document replaces the earlier one and does not add to it: [a, b] followed by
// [c] leaves [c].
void Decode(const YAML::Node& node, std::vector<std::string>& out) {
  if (node.IsNull()) {
    out.clear();
    return;
  }
  if (!node.IsSequence()) throw DecodeError{};
  std::vector<std::string> items;  // replaced as a whole
  for (const auto& item : node) {
    // The slot is made first and decoded in place. A null item therefore stays in the list as an
    // empty string.
    items.emplace_back();
    Decode(item, items.back());
  }
  // Reached after the last item has decoded, so a bad item leaves the old list as it was.
  out = std::move(items);
}

// Every block's decoder, declared before Block::Field looks them up.
void Decode(const YAML::Node& node, ListenOptions& o);
void Decode(const YAML::Node& node, HttpOptions& o);
void Decode(const YAML::Node& node, ServerOptions& o);
void Decode(const YAML::Node& node, EtcdOptions& o);
void Decode(const YAML::Node& node, DatabaseOptions& o);
void Decode(const YAML::Node& node, logger::LoggerConfig& o);
void Decode(const YAML::Node& node, TracerOptions& o);
void Decode(const YAML::Node& node, api::ConfigCenterOptions& o);
void Decode(const YAML::Node& node, api::CmdbOptions& o);
void Decode(const YAML::Node& node, api::PmMgrOptions& o);
void Decode(const YAML::Node& node, api::ApiOptions& o);
void Decode(const YAML::Node& node, CronOptions& o);
void Decode(const YAML::Node& node, queue::QueOptions& o);
void Decode(const YAML::Node& node, agent::RunningVariable& o);
void Decode(const YAML::Node& node, agent::AgentConfig& o);
template <typename T>
void Decode(const YAML::Node& node, std::optional<T>& out);

// Visits the keys of a map; a key left out keeps its value.
class Block {
 public:
  // Rejects a scalar or a list where a block belongs. Null must be handled before this point,
  // because a null node is no map either.
  explicit Block(const YAML::Node& node) : node_(node) {
    if (!node_.IsMap()) throw DecodeError{};
  }

  template <typename T>
  Block& Field(const char* key, T& out) {
    // Indexing a const node does not insert the key, so a missing one yields an undefined node and
    // the field is untouched. A key present with no value is defined but null, and goes to Decode
    // to be reset. Keys in the file that no Field call names are passed over without an error.
    if (const YAML::Node child = node_[key]; child.IsDefined()) Decode(child, out);
    // Returning the block lets the macro below chain its keys in one expression.
    return *this;
  }

 private:
  // A reference, so a Block must not outlive its node; the macro uses it as a temporary within one
  // statement.
  const YAML::Node& node_;
};

// Each settings block lists its keys once; null resets the block to empty.
#define OSTREL_BLOCK(Type, ...)                  \
  void Decode(const YAML::Node& node, Type& o) { \
    if (node.IsNull()) {                         \
      o = Type{};                                \
      return;                                    \
    }                                            \
    Block(node) __VA_ARGS__;                     \
  }

// The blocks from here on merge key by key. If one document sets listen and max_connections and a
// later one sets max_connections alone, listen keeps its value, whereas an empty "grpc:" resets
// the whole block. A new setting has to be added to its block here, or its key in the file has no
// effect.
OSTREL_BLOCK(ListenOptions, .Field("listen", o.listen)
                                .Field("tls_cert", o.tls_cert)
                                .Field("tls_key", o.tls_key)
                                .Field("tls_client_ca", o.tls_client_ca)
                                .Field("max_connections", o.max_connections)
                                .Field("handshake_timeout", o.handshake_timeout))
OSTREL_BLOCK(HttpOptions, .Field("listen", o.listen)
                              .Field("read_timeout", o.read_timeout)
                              .Field("idle_timeout", o.idle_timeout)
                              .Field("max_connections", o.max_connections)
                              .Field("operator_token", o.operator_token)
                              .Field("cors_origins", o.cors_origins)
                              .Field("upload_networks", o.upload_networks))
OSTREL_BLOCK(ServerOptions, .Field("grpc", o.grpc).Field("http", o.http))
OSTREL_BLOCK(EtcdOptions, .Field("endpoints", o.endpoints)
                              .Field("prefix", o.prefix)
                              .Field("lease_ttl", o.lease_ttl)
                              .Field("tls_cert", o.tls_cert)
                              .Field("tls_key", o.tls_key)
                              .Field("tls_ca", o.tls_ca)
                              .Field("agent_id", o.agent_id))
OSTREL_BLOCK(DatabaseOptions,
             .Field("path", o.path).Field("backend", o.backend).Field("etcd", o.etcd))
OSTREL_BLOCK(logger::LoggerConfig, .Field("file_path", o.file_path)
                                       .Field("info_log", o.info_log)
                                       .Field("max_size", o.max_size)
                                       .Field("max_backups", o.max_backups)
                                       .Field("max_age", o.max_age)
                                       .Field("level", o.level)
                                       .Field("local_time", o.local_time))
OSTREL_BLOCK(TracerOptions, .Field("server_name", o.server_name)
                                .Field("buffer_flush_interval", o.buffer_flush_interval)
                                .Field("local_agent_host_port", o.local_agent_host_port))
OSTREL_BLOCK(api::ConfigCenterOptions, .Field("url", o.url)
                                           .Field("token", o.token)
                                           .Field("app_id", o.app_id)
                                           .Field("timeout", o.timeout))
OSTREL_BLOCK(api::CmdbOptions, .Field("url", o.url))
OSTREL_BLOCK(api::PmMgrOptions, .Field("url", o.url).Field("token", o.token))
OSTREL_BLOCK(CronOptions, .Field("spec", o.spec))
OSTREL_BLOCK(queue::QueOptions, .Field("hosts", o.hosts)
                                    .Field("topic", o.topic)
                                    .Field("buf_size", o.buf_size)
                                    .Field("pool_size", o.pool_size)
                                    .Field("retry", o.retry)
                                    .Field("message_max_bytes", o.message_max_bytes)
                                    .Field("message_timeout_ms", o.message_timeout_ms)
                                    .Field("spool_max_messages", o.spool_max_messages))
OSTREL_BLOCK(agent::RunningVariable,
             .Field("isolation_time", o.isolation_time)
                 .Field("emergency_isolation_time", o.emergency_isolation_time)
                 .Field("test_isolation_time", o.test_isolation_time)
                 .Field("max_retention_time", o.max_retention_time)
                 .Field("wait_lldp_timeout", o.wait_lldp_timeout)
                 .Field("wait_osclean_timeout", o.wait_osclean_timeout)
                 .Field("default_wait_timeout", o.default_wait_timeout))
OSTREL_BLOCK(agent::AgentConfig, .Field("key_file", o.key_file)
                                     .Field("exec_mode", o.exec_mode)
                                     .Field("script_server", o.script_server)
                                     .Field("default_ipmi_pass", o.default_ipmi_pass)
                                     .Field("software_server", o.software_server)
                                     .Field("dhcp_lease_file", o.dhcp_lease_file)
                                     .Field("max_background_runs", o.max_background_runs)
                                     .Field("max_children", o.max_children))

// An optional block: null removes it; a map fills it, starting from its
// defaults when it was absent.
template <typename T>
void Decode(const YAML::Node& node, std::optional<T>& out) {
  // An absent optional differs from a present one with default values, so null resets the optional
  // itself and does not reach the block's decoder.
  if (node.IsNull()) {
    out.reset();
    return;
  }
  // An existing value is kept and merged into. With isolation_time set under running_variable in
  // one document and max_retention_time in the next, both remain.
  if (!out) out.emplace();
  Decode(node, *out);
}

OSTREL_BLOCK(
    api::ApiOptions,
    .Field("config_center", o.config_center).Field("cmdb", o.cmdb).Field("pm_mgr", o.pm_mgr))
OSTREL_BLOCK(Config, .Field("kind", o.kind)
                         .Field("server", o.server)
                         .Field("database", o.database)
                         .Field("logger", o.logger)
                         .Field("tracer", o.tracer)
                         .Field("api", o.api)
                         .Field("cron", o.cron)
                         .Field("queue", o.queue)
                         .Field("running_variable", o.running_variable)
                         .Field("agent_config", o.agent_config))
#undef OSTREL_BLOCK

// A document applies its keys on top of what the earlier ones left.
void DecodeDocument(const YAML::Node& doc, Config& c) {
  // Without this return the null branch of the Config decoder would replace everything gathered
  // from earlier documents with an empty Config.
  if (doc.IsNull()) return;  // an empty document carries no keys
  Decode(doc, c);
}

// True for a line that opens a document ("---" alone or followed by a blank).
bool IsDocumentStart(std::string_view line) {
  // The length is tested before line[3] is read, so a bare "---" is not indexed past its end.
  // "----" and "---x" are not markers. The '\r' case accepts files with CRLF line ends.
  return line.starts_with("---") &&
         (line.size() == 3 || line[3] == ' ' || line[3] == '\t' || line[3] == '\r');
}

// True when the text holds nothing but blanks and comments.
bool IsBlank(std::string_view text) {
  // The stream needs a string of its own, since the view is a slice of a larger text.
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    // The first character that is not a blank decides: '#' makes the line a comment, anything else
    // makes it content. A line without one is skipped.
    const auto first = line.find_first_not_of(" \t\r");
    if (first != std::string::npos && line[first] != '#') return false;
  }
  return true;
}

// Splits a stream into its documents at the "---" lines, which YAML forbids
// inside any content. Splitting first lets the documents after the match go
// unread, as if the stream were decoded one document at a time.
std::vector<std::string_view> SplitDocuments(std::string_view text) {
  // The pieces are views into the caller's text, which must stay alive and unchanged while they
  // are used. In "kind: a\n---\nkind: b" the marker is found at offset 8, giving "kind: a\n" and
  // "---\nkind: b"; the marker stays with the document it opens.
  std::vector<std::string_view> docs;
  size_t start = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    // Requiring pos to be past start keeps a marker at the head of the current document from
    // splitting off an empty piece before it.
    if (pos > start && IsDocumentStart(text.substr(pos, end - pos))) {
      docs.push_back(text.substr(start, pos - start));
      start = pos;
    }
    // On a last line without a newline, end is the text size, so pos moves one past it and the
    // loop stops.
    pos = end + 1;
  }
  // Always adds the remainder, even for an empty text, so the list has at least one entry and
  // front() below is valid.
  docs.push_back(text.substr(start));
  // Comments or blanks before the first marker are no document of their own.
  if (docs.size() > 1 && !IsDocumentStart(docs.front()) && IsBlank(docs.front())) {
    docs.erase(docs.begin());
  }
  return docs;
}

// Takes the error number as an argument, so the caller can save it before another call changes
// errno.
std::string SystemError(const char* op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + ErrnoText(err);
}

// Returns the whole file as one string, or an error that names the failing operation and the path.
Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Status::Error(SystemError("open", path, errno));
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    // One read may return less than was asked for, so the loop goes on until a read gives 0, the
    // end of the file.
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // A signal interrupted the read before it delivered data; trying again loses nothing.
      if (errno == EINTR) continue;
      // Saved before the descriptor is closed, because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return Status::Error(SystemError("read", path, err));
    }
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace

// Stops at the first document after which the kind matches, so syntax errors in later ones go
// unnoticed. The result still includes keys from the documents before it. On failure this Config
// may already hold part of the file, so a caller should not use it then. A file that cannot be
// read returns its own system error, while a misfit, bad YAML or no matching kind share one
// message.
Status Config::Parse(std::string_view kind, const std::string& path) {
  Result<std::string> text = ReadFile(path);
  if (!text.ok()) return text.status();
  const Status wrong_env = Status::Error(std::string(kWrongEnvironment));
  for (std::string_view doc_text : SplitDocuments(*text)) {
    try {
      // Loads just this piece, after the previous one failed to match. The views point into text,
      // which lives until Parse returns.
      DecodeDocument(YAML::Load(std::string(doc_text)), *this);
    } catch (const DecodeError&) {
      return wrong_env;
    } catch (const YAML::Exception&) {
      return wrong_env;
    }
    // A document without a kind key keeps the kind left by an earlier one, since decoding leaves
    // missing keys alone.
    if (this->kind == kind) return Status::Ok();
  }
  return wrong_env;
}

std::string Config::GrpcListen() const {
  return server.grpc.listen.empty() ? std::string(kDefaultGrpcListen) : server.grpc.listen;
}

// Zero and negative values both select the default, so neither can be used to mean unlimited.
int64_t Config::GrpcMaxConnections() const {
  return server.grpc.max_connections > 0 ? server.grpc.max_connections : kDefaultGrpcMaxConnections;
}

// The comparison is also false for a NaN, which therefore gives the default as well.
double Config::GrpcHandshakeTimeout() const {
  return server.grpc.handshake_timeout > 0 ? server.grpc.handshake_timeout
                                           : kDefaultGrpcHandshakeTimeout;
}

std::string Config::HttpListen() const {
  return server.http.listen.empty() ? std::string(kDefaultHttpListen) : server.http.listen;
}

double Config::HttpReadTimeout() const {
  return server.http.read_timeout > 0 ? server.http.read_timeout : kDefaultHttpReadTimeout;
}

double Config::HttpIdleTimeout() const {
  return server.http.idle_timeout > 0 ? server.http.idle_timeout : kDefaultHttpIdleTimeout;
}

int64_t Config::HttpMaxConnections() const {
  return server.http.max_connections > 0 ? server.http.max_connections : kDefaultHttpMaxConnections;
}

std::string Config::DatabasePath() const {
  return database.path.empty() ? std::string(kDefaultDatabasePath) : database.path;
}

// Appends to the database path after its default is applied, so changing the path moves this file
// too: "/data/agent" gives "/data/agent.runs".
std::string Config::RunNotesPath() const { return DatabasePath() + ".runs"; }

std::string Config::SpoolPath() const { return DatabasePath() + ".spool"; }

// The configured identity wins over the host name. An empty result means the host name could not
// be read, and CheckDatabase reports it when etcd is in use.
std::string Config::AgentId() const {
  if (!database.etcd.agent_id.empty()) return database.etcd.agent_id;
  char host[256] = {};
  // gethostname need not terminate a name it cuts short. The buffer is zeroed and one byte is held
  // back from the call, so the text ends in any case.
  if (::gethostname(host, sizeof host - 1) != 0) return "";
  return host;
}

// Ends in exactly one slash: "/site-a", "/site-a/" and "/site-a//" all give "/site-a/", and an
// empty prefix gives "/". With the slash, a lookup by prefix for "/site-a/" does not match keys
// under "/site-ab/".
std::string Config::EtcdPrefix() const {
  std::string prefix = database.etcd.prefix;
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  return prefix + "/";
}

// Returns a copy, with the built-in defaults when the block is absent. A block that is present is
// returned as decoded, with no default put in place of a zero.
agent::RunningVariable Config::RunningVariables() const {
  return running_variable.value_or(agent::RunningVariable{});
}

}  // namespace ostrel::options
