/*
 * Ties the record types to the table-driven codec: encoding, decoding and log formatting each hand
 * the record and its table to a json:: call, and no state is kept between calls. Encoding a
 * ServerInfo goes through AppendJson, so both ways of writing one share its reservation. The
 * canonical check also picks out one field's raw text, by an index computed from the table at
 * compile time.
 */
#include "internal/entity/server_agent.h"

#include <array>
#include <iterator>

#include "internal/entity/json_codec.h"
#include "internal/entity/record_tables.h"

namespace ostrel::entity {
namespace {

template <typename R>
std::string Encode(const json::Table& table, const R& record) {
  std::string out;
  json::Append(table, record, out);
  return out;
}

// Gives the array size when no key matches, which the assertion below turns into a failed build if
// "ipmi_pass" is renamed in the table. That key is the sixth entry, so the index is 5 now and
// follows the entry if it moves.
constexpr size_t FieldIndex(std::string_view key) {
  for (size_t i = 0; i < std::size(kServerInfoFields); ++i) {
    if (kServerInfoFields[i].key == key) return i;
  }
  return std::size(kServerInfoFields);
}
constexpr size_t kIpmiPassField = FieldIndex("ipmi_pass");
static_assert(kIpmiPassField < std::size(kServerInfoFields));

template <typename R>
std::string Fields(const json::Table& table, const R& record) {
  std::string out;
  json::AppendFields(table, record, out);
  return out;
}

}  // namespace

std::string EncodeJson(const ServerInfo& rec) {
  std::string out;
  AppendJson(rec, out);
  return out;
}
std::string EncodeJson(const PortInfo& port) { return Encode(kPortInfoTable, port); }
std::string EncodeJson(const EthInfo& eth) { return Encode(kEthInfoTable, eth); }
std::string EncodeJson(const NicOrder& nic) { return Encode(kNicOrderTable, nic); }

void AppendJson(const ServerInfo& rec, std::string& out) {
  // A record with its usual values is about 1.5 KB; one allocation covers it.
  out.reserve(out.size() + 2048);
  json::Append(kServerInfoTable, rec, out);
}

Result<ServerInfo> DecodeServerInfo(std::string_view json) {
  return json::Decode<ServerInfo>(json, kServerInfoTable);
}
Status DecodeServerInfoInto(std::string_view json, ServerInfo& rec) {
  return json::DecodeInto(json, kServerInfoTable, rec);
}
Result<PortInfo> DecodePortInfo(std::string_view json) {
  return json::Decode<PortInfo>(json, kPortInfoTable);
}

bool IsCanonicalJson(std::string_view json, std::string_view& ipmi_pass) {
  // One slot per table field, as json::IsCanonical fills none when given fewer. The slots are
  // views into `json`, so `ipmi_pass` is valid only as long as that text; on failure it is left
  // unchanged.
  std::array<std::string_view, std::size(kServerInfoFields)> values;
  if (!json::IsCanonical(json, kServerInfoTable, values)) return false;
  ipmi_pass = values[kIpmiPassField];
  return true;
}

std::string FormatFields(const ServerInfo& rec) { return Fields(kServerInfoTable, rec); }
std::string FormatFields(const PortInfo& port) { return Fields(kPortInfoTable, port); }

}  // namespace ostrel::entity
