#include "service/agent/parse_dhcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "common/core/text.h"

namespace ostrel::agent {
namespace {

using TimePoint = std::chrono::system_clock::time_point;
using Bytes16 = std::array<std::uint8_t, 16>;

constexpr std::string_view kLeaseStart = "lease ";
constexpr std::string_view kEndsStatement = "ends ";

std::string_view TrimBlanks(std::string_view s) {
  const size_t first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// The decimal number of the `n` digits at `s[at]`, or -1 when one is no digit.
int Digits(std::string_view s, size_t at, size_t n) {
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// Seconds since the epoch as a time point, clamped to what it can hold:
// years past 2262 would overflow system_clock's nanoseconds.
TimePoint ClampedTimePoint(std::int64_t secs) {
  using std::chrono::seconds;
  const std::int64_t max_secs =
      std::chrono::duration_cast<seconds>(TimePoint::max().time_since_epoch()).count();
  const std::int64_t min_secs =
      std::chrono::duration_cast<seconds>(TimePoint::min().time_since_epoch()).count();
  if (secs > max_secs) return TimePoint::max();
  if (secs < min_secs) return TimePoint::min();
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(seconds(secs)));
}

bool IsV4Mapped(const Bytes16& a) {
  for (int i = 0; i < 10; ++i) {
    if (a[i] != 0) return false;
  }
  return a[10] == 0xff && a[11] == 0xff;
}

// `text` as 16 bytes (IPv4 in its mapped form), or none when it is no IPv4 or
// IPv6 address. `*v4_text` tells whether it was written as IPv4.
std::optional<Bytes16> ParseAddress(std::string_view text, bool* v4_text = nullptr) {
  // inet_pton wants a C string; the longest IPv6 text is 45 bytes. A NUL
  // inside would make it read a prefix only.
  char buf[INET6_ADDRSTRLEN];
  if (text.size() >= sizeof(buf) || text.find('\0') != std::string_view::npos) return std::nullopt;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';

  Bytes16 out{};
  // glibc's inet_pton takes only four decimal fields without leading zeros
  // for IPv4 and no zone for IPv6: the forms Go's parser takes.
  if (::inet_pton(AF_INET, buf, out.data() + 12) == 1) {
    out[10] = out[11] = 0xff;
    if (v4_text != nullptr) *v4_text = true;
    return out;
  }
  if (::inet_pton(AF_INET6, buf, out.data()) == 1) {
    if (v4_text != nullptr) *v4_text = false;
    return out;
  }
  return std::nullopt;
}

// The prefix length of a CIDR text as Go reads it: decimal digits only
// (any number of leading zeros), at least one, at most `max`.
std::optional<int> ParsePrefix(std::string_view s, int max) {
  if (s.empty()) return std::nullopt;
  int n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
    if (n > max) return std::nullopt;  // also keeps n from overflowing
  }
  return n;
}

Bytes16 LeadingOnes(int ones) {
  Bytes16 mask{};
  for (int i = 0; i < 16; ++i) {
    const int bits = std::min(std::max(ones - 8 * i, 0), 8);
    mask[i] = static_cast<std::uint8_t>(0xff00 >> bits);
  }
  return mask;
}

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

Status TooLarge(const std::string& path, std::uint64_t size) {
  return Status::Error("lease file " + path + " too large: " + std::to_string(size) +
                       " bytes, limit " + std::to_string(kMaxLeaseFileBytes));
}

void KeepCandidates(std::vector<Lease>& done, const IpNetwork& network, TimePoint now,
                    std::vector<std::string>& out) {
  for (Lease& lease : done) {
    if (IsCandidate(lease, network, now)) out.push_back(std::move(lease.address));
  }
  done.clear();
}

}  // namespace

void LeaseReader::Feed(std::string_view chunk, std::vector<Lease>& done) {
  while (!chunk.empty()) {
    const size_t eol = chunk.find('\n');
    const std::string_view piece = chunk.substr(0, eol);
    // A line that starts after the last cut and ends in this chunk is read
    // in place; only a line cut by a chunk's end is copied.
    const bool whole = partial_.empty() && !skipping_;
    if (whole && eol != std::string_view::npos) {
      if (piece.size() <= max_line_) Line(piece, done);
    } else if (!skipping_) {
      if (partial_.size() + piece.size() > max_line_) {
        skipping_ = true;
        partial_.clear();
      } else {
        partial_.append(piece);
      }
    }
    if (eol == std::string_view::npos) return;
    chunk.remove_prefix(eol + 1);
    if (!whole) {
      if (!skipping_) Line(partial_, done);
      partial_.clear();
      skipping_ = false;
    }
  }
}

void LeaseReader::Finish(std::vector<Lease>& done) {
  if (!skipping_ && !partial_.empty()) Line(partial_, done);
  partial_.clear();
  skipping_ = false;
  block_.reset();  // no closing "}": the block may be half written
}

void LeaseReader::Line(std::string_view line, std::vector<Lease>& done) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.starts_with(kLeaseStart)) {
    const std::string_view rest = line.substr(kLeaseStart.size());
    block_ = Lease{.address = std::string(rest.substr(0, rest.find(" {")))};
    return;
  }
  if (!block_) return;
  const std::string_view statement = TrimBlanks(line);
  if (statement == "}") {
    done.push_back(std::move(*block_));
    block_.reset();
  } else if (statement.starts_with(kEndsStatement)) {
    const std::string_view value = statement.substr(kEndsStatement.size());
    const size_t semicolon = value.find(';');
    block_->ends = semicolon == std::string_view::npos ? std::nullopt
                                                       : ParseLeaseEnd(value.substr(0, semicolon));
  }
}

std::vector<Lease> ParseLeases(std::string_view text, size_t max_line) {
  LeaseReader reader(max_line);
  std::vector<Lease> leases;
  reader.Feed(text, leases);
  reader.Finish(leases);
  return leases;
}

std::optional<TimePoint> ParseLeaseEnd(std::string_view value) {
  // "4 2030/01/03 20:00:00": the weekday digit and its blank are not checked.
  if (value.size() != 2 + 19) return std::nullopt;
  const std::string_view t = value.substr(2);
  if (t[4] != '/' || t[7] != '/' || t[10] != ' ' || t[13] != ':' || t[16] != ':') {
    return std::nullopt;
  }
  const int year = Digits(t, 0, 4);
  const int month = Digits(t, 5, 2);
  const int day = Digits(t, 8, 2);
  const int hour = Digits(t, 11, 2);
  const int minute = Digits(t, 14, 2);
  const int second = Digits(t, 17, 2);
  if (year < 0 || month < 0 || day < 0 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      second < 0 || second > 59) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok()) return std::nullopt;  // 2030/02/30, month 13, day 00
  // Calendar arithmetic in UTC: the host's zone never enters.
  const std::int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  return ClampedTimePoint(days * 86400 + hour * 3600 + minute * 60 + second);
}

Result<IpNetwork> IpNetwork::Parse(std::string_view text) {
  const Status invalid = Status::Error("invalid CIDR address: " + std::string(text));
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return invalid;
  bool v4_text = false;
  const std::optional<Bytes16> address = ParseAddress(text.substr(0, slash), &v4_text);
  if (!address) return invalid;
  const std::optional<int> prefix = ParsePrefix(text.substr(slash + 1), v4_text ? 32 : 128);
  if (!prefix) return invalid;

  IpNetwork net;
  // An IPv4 network sits in the mapped range: its first 96 bits always count.
  net.mask_ = LeadingOnes(v4_text ? 96 + *prefix : *prefix);
  for (int i = 0; i < 16; ++i) net.network_[i] = (*address)[i] & net.mask_[i];
  net.v4_ = IsV4Mapped(net.network_);
  // An IPv6 network whose masked address is IPv4-mapped matches IPv4
  // addresses by the mask's last 32 bits, as Go's IPNet does.
  if (net.v4_) std::fill(net.mask_.begin(), net.mask_.begin() + 12, 0xff);
  return net;
}

bool IpNetwork::Contains(std::string_view address) const {
  const std::optional<Bytes16> a = ParseAddress(address);
  if (!a || IsV4Mapped(*a) != v4_) return false;
  for (int i = 0; i < 16; ++i) {
    if (((*a)[i] & mask_[i]) != network_[i]) return false;
  }
  return true;
}

bool IsIpAddress(std::string_view address) { return ParseAddress(address).has_value(); }

bool IsCandidate(const Lease& lease, const IpNetwork& network, TimePoint now) {
  return lease.ends.has_value() && *lease.ends > now && network.Contains(lease.address);
}

Result<std::vector<std::string>> DhcpdLeaseParser::Parse(std::string_view path_arg,
                                                         std::string_view segment, TimePoint now) {
  if (!path_arg.empty()) path = std::string(path_arg);
  if (path.find('\0') != std::string::npos) {
    return Status::Error("open " + path + ": " + ErrnoText(EINVAL));
  }
  // Non-blocking, so that a FIFO put in the file's place cannot hang the
  // open; only regular files are read.
  const Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return Status::Error("open " + path + ": " + ErrnoText(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Status::Error("open " + path + ": " + ErrnoText(errno));
  if (!S_ISREG(st.st_mode)) return Status::Error("open " + path + ": not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > kMaxLeaseFileBytes) {
    return TooLarge(path, static_cast<std::uint64_t>(st.st_size));
  }

  Result<IpNetwork> network = IpNetwork::Parse(segment);
  if (!network.ok()) return network.status();

  constexpr size_t kChunk = size_t{256} << 10;
  const std::unique_ptr<char[]> buf(new char[kChunk]);
  LeaseReader reader;
  std::vector<Lease> done;
  std::vector<std::string> candidates;
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.get(), kChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::Error("read " + path + ": " + ErrnoText(errno));
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    // The server may still be writing it: the cap holds for what is read.
    if (total > kMaxLeaseFileBytes) return TooLarge(path, total);
    reader.Feed(std::string_view(buf.get(), static_cast<size_t>(n)), done);
    KeepCandidates(done, *network, now, candidates);
  }
  reader.Finish(done);
  KeepCandidates(done, *network, now, candidates);
  return candidates;
}

}  // namespace ostrel::agent
