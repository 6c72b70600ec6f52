/*
 * Tests the lease reader, the end-time parser, the network filter and the file parser built from
 * them. Block, kEnds2030 and At supply lease text and expected times, so a case can differ from a
 * plain valid block in one detail. The chunk test feeds LeaseReader the same text in pieces of
 * each size and expects the same leases. The fixture writes real files and passes a fixed present
 * time, so no result depends on the host's clock.
 */
#include "service/agent/parse_dhcp.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/temp_dir.h"

namespace ostrel::agent {

// Shows a lease in failure output as {address, unix seconds}.
void PrintTo(const Lease& l, std::ostream* os) {
  *os << "{" << l.address << ", ";
  // Cut to whole seconds, so ends less than a second apart print alike and a clamped end looks
  // like the last full second.
  if (l.ends) {
    *os << std::chrono::duration_cast<std::chrono::seconds>(l.ends->time_since_epoch()).count();
  } else {
    *os << "no end";
  }
  *os << "}";
}

namespace {

using TimePoint = std::chrono::system_clock::time_point;

TimePoint At(std::int64_t unix_seconds) { return TimePoint(std::chrono::seconds(unix_seconds)); }

constexpr std::int64_t k2030 = 1893456000;  // 2030-01-01T00:00:00Z
// Carries its own line end, as Block expects. Without it the line is 29 bytes, a length the
// line-cap test computes with.
constexpr std::string_view kEnds2030 = "  ends 2 2030/01/01 00:00:00;\n";

// `ends_line` is either empty, for a block without an end time, or whole lines that finish with
// "\n"; otherwise the binding statement would run on in the same line.
std::string Block(std::string_view address, std::string_view ends_line) {
  return "lease " + std::string(address) + " {\n  starts 3 2024/01/03 08:00:00;\n" +
         std::string(ends_line) + "  binding state active;\n}\n";
}

struct ReaderCase {
  const char* name;
  std::string text;
  std::vector<Lease> want;
};

std::vector<ReaderCase> ReaderCases() {
  // 65537 bytes, one over the default cap, so a line holding it is skipped whatever else stands on
  // it. In the last case that even hides a block's first line, which leaves the ends line after it
  // outside any block.
  const std::string overlong(kMaxLeaseLineBytes + 1, 'x');
  // The expected times can be checked by hand: 2028-01-01 is 1830297600, and 59 days plus 45296
  // seconds later is 1835440496. 2262/04/11 23:47:16 is 9223372036, the last whole second that
  // signed 64-bit nanoseconds can count, so it must not be clamped.
  return {
      {"an ISC block among the file's other entries",
       "# This lease file was written by isc-dhcp-4.4.3\n"
       "authoring-byte-order little-endian;\n\n"
       "lease 10.20.3.4 {\n"
       "  starts 3 2024/01/03 08:00:00;\n"
       "  ends 2 2030/01/01 00:00:00;\n"
       "  cltt 3 2024/01/03 08:00:00;\n"
       "  binding state active;\n"
       "  next binding state free;\n"
       "  rewind binding state free;\n"
       "  hardware ethernet 52:54:00:12:34:56;\n"
       "  uid \"\\001RT\\000\\0224V\";\n"
       "  client-hostname \"bmc-1\";\n"
       "}\n"
       "server-duid \"\\000\\001\\000\\001\";\n",
       {{"10.20.3.4", At(k2030)}}},
      {"blocks in file order; never gives no end; a leap day reads",
       Block("10.0.0.1", "  ends never;\n") + Block("10.0.0.2", "  ends 2 2028/02/29 12:34:56;\n") +
           Block("10.0.0.3", ""),
       {{"10.0.0.1", std::nullopt}, {"10.0.0.2", At(1835440496)}, {"10.0.0.3", std::nullopt}}},
      {"other end forms give no end",
       Block("10.0.1.1", "  ends epoch 1893456000;\n") +
           Block("10.0.1.2", "  ends 2030/01/01 00:00:00;\n") +    // no weekday
           Block("10.0.1.3", "  ends 2 2030/1/1 0:00:00;\n") +     // short fields
           Block("10.0.1.4", "  ends 2 2030/02/30 00:00:00;\n") +  // no such day
           Block("10.0.1.5", "  ends 2 2030/13/01 00:00:00;\n") +  // no such month
           Block("10.0.1.6", "  ends 2 2030/01/00 00:00:00;\n") +  // day zero
           Block("10.0.1.7", "  ends 2 2030/01/01 24:00:00;\n") +  // hour 24
           Block("10.0.1.8", "  ends 2 2030/01/01 00:60:00;\n") +  // minute 60
           Block("10.0.1.9", "  ends 2 2030/01/01 00:00:00 UTC;\n") +
           Block("10.0.2.1", "  ends 2 2030/01/01 00:00:00 ;\n") +
           Block("10.0.2.2", "  ends 2 2030/01/01 00:00:00\n") +  // no semicolon
           Block("10.0.2.3", "  ends 2 2030/01/01 +0:00:00;\n") + Block("10.0.2.4", "  ends ;\n"),
       {{"10.0.1.1", std::nullopt},
        {"10.0.1.2", std::nullopt},
        {"10.0.1.3", std::nullopt},
        {"10.0.1.4", std::nullopt},
        {"10.0.1.5", std::nullopt},
        {"10.0.1.6", std::nullopt},
        {"10.0.1.7", std::nullopt},
        {"10.0.1.8", std::nullopt},
        {"10.0.1.9", std::nullopt},
        {"10.0.2.1", std::nullopt},
        {"10.0.2.2", std::nullopt},
        {"10.0.2.3", std::nullopt},
        {"10.0.2.4", std::nullopt}}},
      {"years past what the clock holds are clamped, the last second it holds is not",
       Block("10.0.3.1", "  ends 5 9999/12/31 23:59:59;\n") +
           Block("10.0.3.2", "  ends 3 1000/01/01 00:00:00;\n") +
           Block("10.0.3.3", "  ends 5 2262/04/11 23:47:16;\n"),
       {{"10.0.3.1", TimePoint::max()},
        {"10.0.3.2", TimePoint::min()},
        {"10.0.3.3", At(9223372036)}}},
      {"a last block without its closing brace is dropped",
       Block("10.0.4.1", kEnds2030) + "lease 10.0.4.2 {\n" + std::string(kEnds2030),
       {{"10.0.4.1", At(k2030)}}},
      {"a lease line inside an open block starts a new block",
       "lease 10.0.5.1 {\n" + std::string(kEnds2030) + "lease 10.0.5.2 {\n}\n",
       {{"10.0.5.2", std::nullopt}}},
      {"a later ends statement replaces an earlier one",
       "lease 10.0.6.1 {\n" + std::string(kEnds2030) + "  ends never;\n}\n",
       {{"10.0.6.1", std::nullopt}}},
      {"statements outside lease blocks are ignored",
       std::string(kEnds2030) + "}\n  lease 10.0.7.1 {\n" + std::string(kEnds2030) + "}\n" +
           "lease6 2001:db8::1 {\n" + std::string(kEnds2030) + "}\n" +
           "ia-na \"\\000\" {\n  iaaddr 2001:db8::5 {\n  " + std::string(kEnds2030) + "  }\n}\n",
       {}},
      {"CRLF line ends; a closing brace with blanks, last in the text without a line end",
       "lease 10.0.8.1 {\r\n  ends 2 2030/01/01 00:00:00;\r\n}\r\n"
       "lease 10.0.8.2 {\n\tends 2 2030/01/01 00:00:00;\n  }  ",
       {{"10.0.8.1", At(k2030)}, {"10.0.8.2", At(k2030)}}},
      {"a brace inside a statement does not close the block",
       "lease 10.0.9.1 {\n  client-hostname \"a}\";\n  uid \"}\";\n" + std::string(kEnds2030) +
           "}\n",
       {{"10.0.9.1", At(k2030)}}},
      {"hostile address text is returned as written (the filter drops it)",
       Block("$(reboot)", kEnds2030) + Block("10.0.10.1;rm -rf /", kEnds2030) +
           "lease 10.0.10.2{\n}\n",
       {{"$(reboot)", At(k2030)}, {"10.0.10.1;rm -rf /", At(k2030)}, {"10.0.10.2{", std::nullopt}}},
      {"overlong lines are skipped",
       Block("10.0.11.1", "  client-hostname \"" + overlong + "\";\n" + std::string(kEnds2030)) +
           Block("10.0.11.2", "  ends 2 2030/01/01 00:00:00;" + overlong + "\n") + "lease " +
           overlong + " {\n" + std::string(kEnds2030) + "}\n",
       {{"10.0.11.1", At(k2030)}, {"10.0.11.2", std::nullopt}}},
  };
}

TEST(ParseLeasesTest, ReadsBlocks) {
  for (const ReaderCase& c : ReaderCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseLeases(c.text), c.want);
  }
}

// A line cut by a chunk's end must read as if it came whole, and the line
// cap must count the pieces of a cut line together.
TEST(ParseLeasesTest, SameLeasesHoweverTheTextIsCut) {
  // Lies between the plain ends line with its "\r" (30 bytes) and the long host name line (61
  // bytes), so the first is read and the second skipped.
  constexpr size_t kCap = 40;
  // kEnds2030 is 30 bytes with its "\n", which the cap does not count, so this is 40 - 29 = 11
  // blanks and the padded line is exactly 40 bytes.
  const std::string padded_to_cap(kCap - (kEnds2030.size() - 1), ' ');
  const std::string text =
      Block("10.1.0.1", kEnds2030) +
      "lease 10.1.0.2 {\r\n  client-hostname \"a-host-name-long-enough-to-pass-the-cap\";\r\n"
      "  ends 2 2030/01/01 00:00:00;\r\n}\r\n" +
      Block("10.1.0.3", padded_to_cap + std::string(kEnds2030)) +        // 40 bytes: read
      Block("10.1.0.4", padded_to_cap + " " + std::string(kEnds2030)) +  // 41 bytes: skipped
      "lease 10.1.0.5 {\n" + std::string(kEnds2030) + "}";
  // The fourth block loses its end with the skipped 41-byte line, yet still closes. The fifth ends
  // in a brace without a line end, so Finish has to complete it.
  const std::vector<Lease> want = {{"10.1.0.1", At(k2030)},
                                   {"10.1.0.2", At(k2030)},
                                   {"10.1.0.3", At(k2030)},
                                   {"10.1.0.4", std::nullopt},
                                   {"10.1.0.5", At(k2030)}};
  ASSERT_EQ(ParseLeases(text, kCap), want);

  // Runs from single bytes up to the whole text in one piece, so lines, "\r\n" pairs and the
  // overlong line are cut at many different places.
  for (size_t piece = 1; piece <= text.size(); ++piece) {
    SCOPED_TRACE("pieces of " + std::to_string(piece) + " bytes");
    // A new reader for each size: Finish is called once per text, and a cut line, the skip state
    // and an open block carry over between Feed calls.
    LeaseReader reader(kCap);
    std::vector<Lease> got;
    for (size_t at = 0; at < text.size(); at += piece) {
      reader.Feed(std::string_view(text).substr(at, piece), got);
    }
    reader.Finish(got);
    ASSERT_EQ(got, want);
  }
}

// Sets TZ for the test's length and puts back what was there.
class ScopedZone {
 public:
  explicit ScopedZone(const char* zone) {
    // Copied before setenv, which may overwrite or free the text that getenv points to.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  // An unset TZ and an empty one can mean different zones, so a variable that was absent is
  // removed again instead of set to empty.
  ~ScopedZone() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// POSIX zone strings count hours west of UTC: KIR-14 is 14 hours ahead, HST10 ten behind. Read as
// local time, the same text would give 1893405600 or 1893492000 instead of 1893456000.
TEST(ParseLeaseEndTest, ReadsUtcWhateverTheHostZone) {
  for (const char* zone : {"KIR-14", "HST10", "UTC0"}) {
    SCOPED_TRACE(zone);
    const ScopedZone tz(zone);
    EXPECT_EQ(ParseLeaseEnd("2 2030/01/01 00:00:00"), At(k2030));
    EXPECT_EQ(ParseLeases(Block("10.0.0.1", kEnds2030))[0].ends, At(k2030));
  }
}

TEST(IpNetworkTest, Contains) {
  struct Case {
    const char* segment;
    std::string address;
    bool inside;
  };
  const Case cases[] = {
      {"10.20.0.0/16", "10.20.255.255", true},
      {"10.20.0.0/16", "10.21.0.0", false},
      {"10.20.0.0/16", "10.19.255.255", false},
      {"10.20.7.7/16", "10.20.0.1", true},  // host bits in the segment do not count
      {"10.20.0.0/016", "10.20.0.1", true},
      {"10.1.2.3/32", "10.1.2.3", true},
      {"10.1.2.3/32", "10.1.2.4", false},
      {"10.1.2.0/25", "10.1.2.127", true},
      {"10.1.2.0/25", "10.1.2.128", false},
      {"0.0.0.0/0", "255.255.255.255", true},
      {"0.0.0.0/0", "::ffff:10.1.2.3", true},  // IPv4-mapped counts as IPv4
      {"0.0.0.0/0", "::1", false},
      {"0.0.0.0/0", "::", false},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:DB8::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"2001:db8::/32", "10.0.0.1", false},
      {"::/0", "fe80::1", true},
      {"::/0", "10.0.0.1", false},
      {"fe80::1/128", "fe80::1", true},
      {"fe80::1/128", "fe80::2", false},
      {"::ffff:10.0.0.0/104", "10.1.2.3", true},  // a mapped network holds IPv4
      {"::ffff:10.0.0.0/104", "11.1.2.3", false},
      // Text that is no address is never inside, however wide the network.
      {"0.0.0.0/0", "", false},
      {"0.0.0.0/0", "10.1.2", false},
      {"0.0.0.0/0", "10.1.2.256", false},
      {"0.0.0.0/0", "010.1.2.3", false},
      {"0.0.0.0/0", " 10.1.2.3", false},
      {"0.0.0.0/0", "10.1.2.3 ", false},
      {"0.0.0.0/0", std::string("10.1.2.3\0 ;reboot", 17), false},
      {"0.0.0.0/0", "10.1.2.3;reboot", false},
      {"0.0.0.0/0", "$(reboot)", false},
      {"0.0.0.0/0", "10.1.2.3/32", false},
      {"::/0", "fe80::1%eth0", false},
      {"::/0", "2001:db8::1:2:3:4:5:6", false},
      {"::/0", std::string(1000, '1'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.segment) + " holds " + c.address);
    const Result<IpNetwork> net = IpNetwork::Parse(c.segment);
    // Stops here on a refused segment, as the next line reads the Result's value.
    ASSERT_TRUE(net.ok()) << net.status().message();
    EXPECT_EQ(net->Contains(c.address), c.inside);
  }
}

TEST(IpNetworkTest, RefusesTextThatIsNoNetwork) {
  // Each entry becomes a std::string so that it can be joined to the expected message. The long
  // run of nines exceeds 64 bits and must be refused, not wrapped round to a small prefix.
  for (const std::string segment :
       {"", "10.0.0.0", "10.0.0.0/", "10.0.0.0/33", "::/129", "10.0.0.0/-1", "10.0.0.0/+8",
        "10.0.0.0/8 ", " 10.0.0.0/8", "10.0.0/8", "010.0.0.0/8", "10.0.0.0/8/8",
        "10.0.0.0/99999999999999999999", "fe80::1%eth0/64", "10.0.0.0\\8", "/8", "10.0.0.0/0x8"}) {
    SCOPED_TRACE(segment);
    const Result<IpNetwork> net = IpNetwork::Parse(segment);
    ASSERT_FALSE(net.ok());
    EXPECT_EQ(net.status().message(), "invalid CIDR address: " + segment);
  }
}

class DhcpdLeaseParserTest : public ::testing::Test {
 protected:
  // The temporary stream is flushed and closed at the end of its statement, so the file is
  // complete when the path is returned.
  std::string Write(const std::string& name, std::string_view text) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // Equal to the end in kEnds2030, so a lease with that line has just run out.
  const TimePoint now_ = At(k2030);
  const testutil::TempDir scratch_{"ostrel-leases"};
  // Must stay below scratch_: members are initialised in the order declared, and this one reads
  // the directory from it.
  const std::string dir_ = scratch_.dir().string();
};

TEST_F(DhcpdLeaseParserTest, KeepsLeasesStillValidInsideTheSegment) {
  const std::string future = "  ends 2 2030/01/01 00:01:00;\n";
  const std::string path =
      Write("dhcpd.leases", Block("10.20.0.1", future) +
                                Block("10.20.0.2", "  ends 1 2029/12/31 23:59:00;\n") +  // ended
                                Block("10.20.0.3", "  ends never;\n") + Block("10.20.0.4", "") +
                                Block("10.20.0.5", kEnds2030) +  // ends at this very second
                                Block("10.21.0.1", future) +     // outside the segment
                                Block("10.20.0.1", future) +     // leased again: once per block
                                Block("10.20.0.6;reboot", future) + Block("010.20.0.7", future) +
                                Block("::ffff:10.20.0.8", future) + Block("2001:db8::8", future) +
                                "lease 10.20.0.9 {\n" + future);  // no closing brace
  DhcpdLeaseParser parser;
  EXPECT_EQ(parser.path, kDefaultLeaseFile);

  const auto got = parser.Parse(path, "10.20.0.0/16", now_);
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(*got, (std::vector<std::string>{"10.20.0.1", "10.20.0.1", "::ffff:10.20.0.8"}));
  EXPECT_EQ(parser.path, path);

  // An empty path keeps the one given before.
  const auto v6 = parser.Parse("", "2001:db8::/64", now_);
  ASSERT_TRUE(v6.ok()) << v6.status().message();
  EXPECT_EQ(*v6, std::vector<std::string>{"2001:db8::8"});

  // Later on, nothing is valid any more: an empty list, no error.
  const auto later = parser.Parse("", "10.20.0.0/16", now_ + std::chrono::minutes(1));
  ASSERT_TRUE(later.ok()) << later.status().message();
  // One minute on, `now` equals the end in `future`, so those leases no longer count.
  EXPECT_TRUE(later->empty());
}

TEST_F(DhcpdLeaseParserTest, Errors) {
  const std::string leases = Write("dhcpd.leases", Block("10.20.0.1", kEnds2030));
  const std::string fifo = dir_ + "/fifo";
  // Opening a pipe for reading normally waits for a writer, and none comes here, so a parser that
  // opened it in the plain way would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string huge = Write("huge.leases", "");
  // Extends the empty file to 268435457 bytes without writing them, one byte over the limit.
  ASSERT_EQ(::truncate(huge.c_str(), static_cast<off_t>(kMaxLeaseFileBytes) + 1), 0);

  struct Case {
    std::string path;
    std::string segment;
    std::string want;
  };
  const Case cases[] = {
      {dir_ + "/missing", "10.20.0.0/16", "open " + dir_ + "/missing: no such file or directory"},
      // The file is opened before the segment is read.
      {dir_ + "/missing", "10.20.0.0/33", "open " + dir_ + "/missing: no such file or directory"},
      {leases, "10.20.0.0/33", "invalid CIDR address: 10.20.0.0/33"},
      {leases, "", "invalid CIDR address: "},
      {dir_, "10.20.0.0/16", "open " + dir_ + ": not a regular file"},
      {fifo, "10.20.0.0/16", "open " + fifo + ": not a regular file"},  // and no hang
      {huge, "10.20.0.0/16", "lease file " + huge + " too large: 268435457 bytes, limit 268435456"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.segment);
    DhcpdLeaseParser parser;
    const auto got = parser.Parse(c.path, c.segment, now_);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.status().message(), c.want);
  }
}

TEST_F(DhcpdLeaseParserTest, ReadsAFileOfExactlyTheLimit) {
  const std::string path = Write("full.leases", Block("10.20.0.1", kEnds2030));
  // Fills the file up with NUL bytes, which form one line far over the cap and without a line end.
  // It is skipped, and the block closed before it must still be returned.
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(kMaxLeaseFileBytes)), 0);
  DhcpdLeaseParser parser;
  // One second before the lease's end, as an end equal to `now` would be left out.
  const auto got = parser.Parse(path, "10.20.0.0/16", now_ - std::chrono::seconds(1));
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(*got, std::vector<std::string>{"10.20.0.1"});
}

}  // namespace
}  // namespace ostrel::agent
