// What the fuzz targets share: a check that stops the process when the code
// under test breaks a promise, so that libFuzzer keeps the input that broke it.
//
//   fuzz::Check(a == b, "readers disagree", a, b);
//
// The texts shown are escaped and cut short: they come from the fuzz input.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace ostrel::fuzz {

// `text` with bytes outside printable ASCII as \xNN, cut after `max` bytes.
inline std::string Printable(std::string_view text, size_t max = 512) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < text.size() && i < max; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x20 && b < 0x7f && b != '\\') {
      out += static_cast<char>(b);
    } else {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
    }
  }
  if (text.size() > max) out += "...(" + std::to_string(text.size()) + " bytes)";
  return out;
}

// Aborts with `what` and the two sides compared when `ok` is false.
inline void Check(bool ok, std::string_view what, std::string_view first = {},
                  std::string_view second = {}) {
  if (ok) return;
  std::fprintf(stderr, "fuzz check failed: %.*s\n  first:  %s\n  second: %s\n",
               static_cast<int>(what.size()), what.data(), Printable(first).c_str(),
               Printable(second).c_str());
  std::abort();
}

}  // namespace ostrel::fuzz
