// Fuzz target: the task record's JSON decoder.
//
// What a record held before must not change the outcome: decoding into an
// empty record and into a filled one gives the same ok-ness and the same
// error text, and reading a text a second time over what it left changes
// nothing. A record that decoded must encode, decode again and encode to the
// same text. A text taken as canonical (sent as it is by the listing) must be
// exactly what decoding and encoding it gives, and everything the encoder
// writes for a decoded record must be taken as canonical.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/time.h"
#include "fuzz/fuzz_check.h"
#include "internal/entity/json_codec.h"
#include "internal/entity/server_agent.h"

namespace ostrel::entity {
namespace {

// A record with a value of every kind, to decode over.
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

void DecodeOverAnyRecord(std::string_view text) {
  ServerInfo empty;
  ServerInfo filled = Filled();
  const Status empty_status = DecodeServerInfoInto(text, empty);
  const Status filled_status = DecodeServerInfoInto(text, filled);
  fuzz::Check(empty_status.ok() == filled_status.ok(),
              "a text decodes over one record and not over another", empty_status.message(),
              filled_status.message());
  fuzz::Check(empty_status.message() == filled_status.message(),
              "a text gives different errors over different records", empty_status.message(),
              filled_status.message());
  if (!filled_status.ok()) return;
  const std::string once = EncodeJson(filled);
  const Status again = DecodeServerInfoInto(text, filled);
  fuzz::Check(again.ok(), "a text decoded once does not decode again", again.message(), once);
  const std::string twice = EncodeJson(filled);
  fuzz::Check(once == twice, "reading a text again changed the record", once, twice);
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

void Canonical(std::string_view text) {
  std::string_view pass;
  const bool canonical = IsCanonicalJson(text, pass);
  ServerInfo rec;
  const Status s = DecodeServerInfoInto(text, rec);
  if (canonical) {
    fuzz::Check(s.ok(), "a canonical text does not decode", s.message(), std::string(text));
    if (!s.ok()) return;
    const std::string again = EncodeJson(rec);
    fuzz::Check(again == text, "a canonical text reads back to another", std::string(text), again);
    std::string quoted;
    json::AppendString(rec.ipmi_pass, quoted);
    fuzz::Check(pass == quoted, "a canonical text's password found elsewhere", std::string(pass),
                quoted);
  }
  if (!s.ok()) return;
  const std::string once = EncodeJson(rec);
  fuzz::Check(IsCanonicalJson(once, pass), "an encoded record is not taken as canonical", once,
              std::string(text));
}

}  // namespace
}  // namespace ostrel::entity

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostrel::entity;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  DecodeOverAnyRecord(text);
  RoundTrip(text);
  Canonical(text);
  return 0;
}
