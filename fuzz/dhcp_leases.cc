// Fuzz target: the DHCP lease file reader and the network filter.
//
// The input's first line is read as a network segment and as an "ends"
// value; the rest as lease text. The reader must give the same leases
// whether the text comes whole or in small pieces (with a small line cap, so
// cut lines and skipped lines meet); every lease must come from a "lease "
// line of the text, with an end time only when the text has an "ends "
// statement; every candidate must be a bare IP address; and an end time that
// reads must print back, through the C library's UTC calendar, as the text.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "service/agent/parse_dhcp.h"

namespace ostrel::agent {
namespace {

using TimePoint = std::chrono::system_clock::time_point;

constexpr size_t kSmallCap = 48;

std::string Show(const std::vector<Lease>& leases) {
  std::string s;
  for (const Lease& l : leases) {
    s += l.address;
    s += l.ends ? std::to_string(l.ends->time_since_epoch().count()) : "-";
    s += "|";
  }
  return s;
}

void CompareCuts(std::string_view text, size_t piece) {
  const std::vector<Lease> whole = ParseLeases(text, kSmallCap);
  LeaseReader reader(kSmallCap);
  std::vector<Lease> cut;
  for (size_t at = 0; at < text.size(); at += piece) reader.Feed(text.substr(at, piece), cut);
  reader.Finish(cut);
  fuzz::Check(whole == cut, "the reader depends on where the text is cut", Show(whole), Show(cut));
}

void CheckLeases(std::string_view text, const std::vector<Lease>& leases) {
  const bool has_ends = text.find("ends ") != std::string_view::npos;
  size_t braces = 0;
  for (char c : text) braces += c == '}';
  fuzz::Check(leases.size() <= braces, "more leases than closing braces", text);
  for (const Lease& l : leases) {
    fuzz::Check(text.find("lease " + l.address) != std::string_view::npos,
                "a lease address that no lease line holds", l.address, text);
    fuzz::Check(!l.ends || has_ends, "an end time without an ends statement", l.address, text);
  }
}

void CheckCandidates(const std::vector<Lease>& leases, const IpNetwork& net, TimePoint now) {
  for (const Lease& l : leases) {
    if (!IsCandidate(l, net, now)) continue;
    fuzz::Check(l.address.find_first_not_of("0123456789abcdefABCDEF:.") == std::string::npos &&
                    IsIpAddress(l.address),
                "a candidate that is no bare IP address", l.address);
    fuzz::Check(l.ends.has_value() && *l.ends > now, "a candidate that has ended", l.address);
    // The narrowest network of an address holds it.
    const std::string own = l.address + (l.address.find(':') != std::string::npos ? "/128" : "/32");
    const Result<IpNetwork> single = IpNetwork::Parse(own);
    fuzz::Check(single.ok() && single->Contains(l.address),
                "an address outside its own /32 or /128", own);
  }
}

void CheckSegment(std::string_view segment, const std::vector<Lease>& leases) {
  const Result<IpNetwork> net = IpNetwork::Parse(segment);
  if (!net.ok()) {
    fuzz::Check(net.status().message() == "invalid CIDR address: " + std::string(segment),
                "a segment error of another form", net.status().message());
    return;
  }
  const size_t slash = segment.find('/');
  fuzz::Check(slash != std::string_view::npos && IsIpAddress(segment.substr(0, slash)),
              "a segment read without an address and a slash", segment);
  const TimePoint now = TimePoint(std::chrono::seconds(1893456000));  // 2030-01-01Z
  CheckCandidates(leases, *net, now);
  CheckCandidates(leases, *net, TimePoint::min());
}

void CheckEnd(std::string_view value) {
  const std::optional<TimePoint> t = ParseLeaseEnd(value);
  if (!t || *t == TimePoint::max() || *t == TimePoint::min()) return;
  const std::time_t secs =
      std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count();
  std::tm tm{};
  char buf[64];
  fuzz::Check(gmtime_r(&secs, &tm) != nullptr &&
                  std::strftime(buf, sizeof(buf), "%Y/%m/%d %H:%M:%S", &tm) > 0,
              "an end time the C library cannot print", value);
  fuzz::Check(value.substr(2) == buf, "an end time that prints back otherwise", value, buf);
}

}  // namespace
}  // namespace ostrel::agent

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostrel::agent;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t eol = input.find('\n');
  const std::string_view first = input.substr(0, eol);
  const std::string_view text = eol == std::string_view::npos ? "" : input.substr(eol + 1);

  CompareCuts(text, 1 + size % 29);
  CheckLeases(text, ParseLeases(text, kSmallCap));
  const std::vector<Lease> leases = ParseLeases(text);
  CheckLeases(text, leases);
  CheckSegment(first, leases);
  CheckEnd(first);
  return 0;
}
