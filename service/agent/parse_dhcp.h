// The DHCP lease file reader and the network filter that find the candidate
// addresses of a new server's management controller.
//
//   DhcpdLeaseParser leases;  // reads kDefaultLeaseFile
//   Result<std::vector<std::string>> r =
//       leases.Parse("", "10.20.0.0/16", std::chrono::system_clock::now());
//   if (!r.ok()) return r.status();  // "open …: no such file or directory"
//   for (const std::string& address : *r) Probe(address);
//
// The lease file is an ISC dhcpd lease database; only lease blocks and their
// "ends" statements are read:
//
//   lease 10.20.3.4 {
//     starts 3 2024/01/03 08:00:00;
//     ends 4 2030/01/03 20:00:00;       <- weekday digit, then UTC date and time
//     binding state active;
//   }
//
// Every address this module returns is a well-formed IPv4 or IPv6 address
// (no zone, no blanks), so it is safe to fill into a command line.
//
// Nothing here depends on the host's time zone or on anything beyond the
// standard library, POSIX and common/core.
//
// Thread safety: the free functions and IpNetwork are pure (const methods
// may be called concurrently). A LeaseReader or DhcpdLeaseParser is used by
// one thread at a time.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/status.h"

namespace ostrel::agent {

inline constexpr std::string_view kDefaultLeaseFile = "/var/lib/dhcpd/dhcpd.leases";
// A lease file above this size is refused rather than read.
inline constexpr std::uint64_t kMaxLeaseFileBytes = std::uint64_t{256} << 20;
// A line longer than this (its "\n" not counted) is skipped unread.
inline constexpr size_t kMaxLeaseLineBytes = size_t{64} << 10;

// One lease block as written in the file.
struct Lease {
  std::string address;  // the text before " {" on the block's first line, unchecked
  // The "ends" time, read as UTC; none for "never" or any other form. A time
  // past what system_clock holds (about 1678 to 2262) is clamped to its
  // min() or max(), which keeps every comparison with a present time right.
  std::optional<std::chrono::system_clock::time_point> ends;

  friend bool operator==(const Lease&, const Lease&) = default;
};

// Reads lease text handed to it in pieces of any size; the pieces need not
// end at line ends. The leases it gives are the same however the text is cut.
//
// Rules: lines end at "\n" (a "\r" before it is dropped). A block begins at a
// line starting with "lease " and ends at the next line that is "}" with
// blanks around it allowed; a "lease " line inside an open block starts a new
// block and drops the open one. Inside a block, a line "ends <value>;" (blanks
// before it allowed) gives the end time, a later one replacing an earlier one.
// A block still open when the text ends is dropped. Lines outside blocks are
// ignored, and so is a line longer than the line cap.
//
// Memory: the reader keeps at most one line (up to the cap) and one block.
class LeaseReader {
 public:
  explicit LeaseReader(size_t max_line = kMaxLeaseLineBytes) : max_line_(max_line) {}

  // Reads `chunk` and appends each block it completes to `done`.
  void Feed(std::string_view chunk, std::vector<Lease>& done);
  // Reads a last line that has no line end; call once, after the last Feed.
  void Finish(std::vector<Lease>& done);

 private:
  void Line(std::string_view line, std::vector<Lease>& done);

  size_t max_line_;
  std::string partial_;         // start of a line cut by the end of a chunk
  bool skipping_ = false;       // the current line passed the cap
  std::optional<Lease> block_;  // the block being read
};

// Every complete lease block of `text`, in order (LeaseReader's rules).
std::vector<Lease> ParseLeases(std::string_view text, size_t max_line = kMaxLeaseLineBytes);

// Reads an "ends" value: a weekday digit and a blank (skipped whatever they
// are), then exactly "YYYY/MM/DD HH:MM:SS" naming a real date and time, in
// UTC. Anything else, "never" among it, gives none.
std::optional<std::chrono::system_clock::time_point> ParseLeaseEnd(std::string_view value);

// A network in CIDR notation, read the way Go's net.ParseCIDR reads it and
// matched the way its IPNet.Contains matches: IPv4 and IPv4-mapped IPv6
// addresses (::ffff:a.b.c.d) are one family, so "10.0.0.0/8" holds
// "::ffff:10.1.2.3", and "::/0" holds no IPv4 address.
class IpNetwork {
 public:
  // `text` is an address, "/", and a prefix length in decimal (0 to 32 for an
  // IPv4 address, 0 to 128 for IPv6); host bits may be set. IPv4 fields have
  // no leading zeros and an address has no zone. Otherwise the error is
  // "invalid CIDR address: <text>".
  static Result<IpNetwork> Parse(std::string_view text);

  // Whether `address` is an IP address inside the network; false for text
  // that is no IP address.
  bool Contains(std::string_view address) const;

 private:
  IpNetwork() = default;

  std::array<std::uint8_t, 16> network_{};  // masked; IPv4 in its mapped form
  std::array<std::uint8_t, 16> mask_{};
  bool v4_ = false;  // matches IPv4 addresses only (else IPv6 only)
};

// Whether `address` is a well-formed IPv4 or IPv6 address (no zone).
bool IsIpAddress(std::string_view address);

// Whether a lease is a candidate: it ends after `now` and its address lies
// in `network`.
bool IsCandidate(const Lease& lease, const IpNetwork& network,
                 std::chrono::system_clock::time_point now);

// Finds candidate addresses in the site DHCP server's lease file.
class DhcpdLeaseParser {
 public:
  std::string path = std::string(kDefaultLeaseFile);

  // The address of every block of the lease file that ends after `now` and
  // lies in `segment`, in file order, once per block (an address leased
  // twice may come twice). A non-empty `path` first replaces the member.
  // Errors, in the order checked:
  //   "open <path>: <reason>"      the file does not open ("no such file or directory")
  //   "open <path>: not a regular file"
  //   "lease file <path> too large: <n> bytes, limit 268435456"
  //   "invalid CIDR address: <segment>"
  //   "read <path>: <reason>"
  // No candidate is an empty list, not an error. Reads the file in one pass,
  // keeping only the candidates and one line.
  Result<std::vector<std::string>> Parse(std::string_view path, std::string_view segment,
                                         std::chrono::system_clock::time_point now);
};

}  // namespace ostrel::agent
