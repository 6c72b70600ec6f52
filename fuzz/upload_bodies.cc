// Fuzz target: the bodies of the scripts' upload routes.
//
// The first input byte chooses the decoder (its value modulo 9; 8 runs every
// decoder on the same body), the rest is the body; the seeds start with 'H'
// to 'P' (72 to 80) for readability. A body that decodes is also written in
// the one-line forms the log details use.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "service/agent/receiver.h"

namespace ostrel::agent {
namespace {

template <typename T, typename Format>
void DecodeAndFormat(Result<T> (*decode)(std::string_view), std::string_view body, Format format) {
  Result<T> r = decode(body);
  if (r.ok()) (void)format(*r);
}

constexpr auto kFields = [](const auto& v) { return FormatFields(v); };
constexpr auto kValues = [](const auto& v) { return FormatValues(v); };
// DhcpIPInfo has no log form.
constexpr auto kNoForm = [](const auto&) { return 0; };

void Run(unsigned choice, std::string_view body) {
  switch (choice) {
    case 0:
      return DecodeAndFormat(&DecodeLLDPInfo, body, kFields);
    case 1:
      return DecodeAndFormat(&DecodeDhcpIPInfo, body, kNoForm);
    case 2:
      return DecodeAndFormat(&DecodeCleanResult, body, kValues);
    case 3:
      return DecodeAndFormat(&DecodeLLDPInfoInstall, body, kFields);
    case 4:
      return DecodeAndFormat(&DecodeInstallResult, body, kValues);
    case 5:
      return DecodeAndFormat(&DecodeReinstallResult, body, kValues);
    case 6:
      return DecodeAndFormat(&DecodeInitResult, body, kValues);
    case 7:
      return DecodeAndFormat(&DecodeDeliverResult, body, kValues);
    default:
      for (unsigned each = 0; each < 8; ++each) Run(each, body);
  }
}

}  // namespace
}  // namespace ostrel::agent

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  ostrel::agent::Run(data[0] % 9, body);
  return 0;
}
