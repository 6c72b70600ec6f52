// Fuzz target: the body of the general relay and the JSON the relay writes.
//
// A body that reads must have its `body` written back as JSON that parses
// again, at any depth the reader let through.

#include "api/v1/relay_body.h"

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  ostrel::Result<ostrel::api::v1::RelayRequest> req = ostrel::api::v1::ParseRelayRequest(text);
  if (!req.ok()) return 0;
  const std::string written = ostrel::api::v1::RelayJson(req->body);
  const bool parses = nlohmann::json::accept(written);
  ostrel::fuzz::Check(parses, "the relay wrote JSON that does not parse", written, text);
  return 0;
}
