// Fuzz target: the task record's JSON decoder.
//
// The one-pass reader (json::DecodeObject) must give what the reader that
// parses the whole text first gives: the same ok-ness, the same error text
// and the same record, decoding into an empty record and into a filled one.
// A record that decoded must encode, decode again and encode to the same text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/time.h"
#include "fuzz/fuzz_check.h"
#include "internal/entity/json_codec.h"
#include "internal/entity/record_tables.h"
#include "internal/entity/server_agent.h"

namespace ostrel::entity {
namespace {

// A record with a value of every kind, to decode over: what a text leaves
// alone must stay, whichever reader read it.
ServerInfo FilledRecord() {
  ServerInfo rec;
  rec.ip = "10.0.0.1";
  rec.sn = "SN1";
  rec.status = "isolating";
  rec.ipmi_pass = "secret";
  rec.is_fault = true;
  rec.placement = 42;
  rec.create_at = ParseRFC3339("2024-01-05T10:20:30.5+08:00").value();
  rec.ports_info = std::vector<PortInfo>{PortInfo{.switch_ip = "1.1.1.1", .port_name = "Eth1"}};
  rec.eth_info = std::vector<EthInfo>{};
  rec.install_params = "a <b> & c";
  return rec;
}

const ServerInfo& Filled() {
  static const ServerInfo* const kFilled = new ServerInfo(FilledRecord());
  return *kFilled;
}

void CompareReaders(std::string_view text, const ServerInfo& start) {
  ServerInfo fast = start;
  ServerInfo full = start;
  const Status fast_status = json::DecodeObject(text, kServerInfoTable, &fast);
  const Status full_status = json::internal::DecodeObjectParsedFirst(text, kServerInfoTable, &full);
  fuzz::Check(fast_status.ok() == full_status.ok(), "one reader refused what the other read",
              fast_status.message(), full_status.message());
  if (!fast_status.ok()) {
    fuzz::Check(fast_status.message() == full_status.message(), "readers give different errors",
                fast_status.message(), full_status.message());
    return;
  }
  const std::string fast_json = EncodeJson(fast);
  const std::string full_json = EncodeJson(full);
  fuzz::Check(fast_json == full_json, "readers read different records", fast_json, full_json);
}

void RoundTrip(std::string_view text) {
  ServerInfo rec;
  if (!DecodeServerInfoInto(text, rec).ok()) return;
  const std::string once = EncodeJson(rec);
  ServerInfo again;
  const Status s = DecodeServerInfoInto(once, again);
  fuzz::Check(s.ok(), "an encoded record does not decode", s.message(), once);
  const std::string twice = EncodeJson(again);
  fuzz::Check(once == twice, "a record changed on its way through the codec", once, twice);
  // The log form walks the same table; it must not trip on what was read.
  (void)FormatFields(again);
}

}  // namespace
}  // namespace ostrel::entity

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostrel::entity;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CompareReaders(text, ServerInfo());
  CompareReaders(text, Filled());
  RoundTrip(text);
  return 0;
}
