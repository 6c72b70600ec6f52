#include "cmd/agent/server/http_wire.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <string>
#include <utility>
#include <vector>

namespace ostrel::server {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Each case is also read by the library's own helpers, which served before
// ours: the agent's requests must read as they always did.
TEST(DecodeUrlTest, DecodesAsTheLibraryDid) {
  struct Case {
    std::string in;
    bool plus_as_space;
    std::string out;
  } cases[] = {
      {"/agent/db", false, "/agent/db"},
      {"/a%20b%2Fc", false, "/a b/c"},
      {"%41%42", false, "AB"},
      {"%e4%b8%AD", false, "中"},
      {"%ff", false, "\xff"},
      {"%00", false, std::string(1, '\0')},
      {"a+b%2B", false, "a+b+"},
      {"a+b%2B", true, "a b+"},
      // A '%' without its digits stays.
      {"%", false, "%"},
      {"%4", false, "%4"},
      {"100%", false, "100%"},
      {"%zz%4g", false, "%zz%4g"},
      {"%%41", false, "%A"},
      {"%+", true, "% "},
      // %u with four hex digits is a code point; a surrogate half is dropped.
      {"%u00e9", false, "é"},
      {"%u4E2D!", false, "中!"},
      {"%u0041", false, "A"},
      {"x%uD800y", false, "xy"},
      {"%u12", false, "%u12"},
      {"%u12zz", false, "%u12zz"},
      {"%U00e9", false, "%U00e9"},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeUrl(c.in, c.plus_as_space), c.out) << c.in;
    EXPECT_EQ(DecodeUrl(c.in, c.plus_as_space), httplib::detail::decode_url(c.in, c.plus_as_space))
        << c.in;
  }
}

TEST(ParseQueryTextTest, SplitsAsTheLibraryDid) {
  struct Case {
    std::string in;
    Pairs out;  // in the multimap's order: by key, then as they came
  } cases[] = {
      {"ip=10.0.0.1", {{"ip", "10.0.0.1"}}},
      {"sn=SN1&ip=10.0.0.1", {{"ip", "10.0.0.1"}, {"sn", "SN1"}}},
      {"a=1&b=2&a=3", {{"a", "1"}, {"a", "3"}, {"b", "2"}}},
      // A pair repeated word for word counts once.
      {"a=1&a=1&a=2", {{"a", "1"}, {"a", "2"}}},
      {"a=1& a=1 ", {{"a", "1"}}},
      // Missing '=' or value.
      {"a", {{"a", ""}}},
      {"a=", {{"a", ""}}},
      {"a==b", {{"a", "b"}}},
      {"a=b=c", {{"a", "c"}}},
      // Empty keys: the first part that is not empty is the key.
      {"=v", {{"v", ""}}},
      {"=", {}},
      {"==", {}},
      {"&&a=1&&", {{"a", "1"}}},
      {"", {}},
      // Blanks and tabs around parts are trimmed; others are kept.
      {" a = 1 &\tb=2\t", {{"a", "1"}, {"b", "2"}}},
      {"a b=c d", {{"a b", "c d"}}},
      // Keys and values decoded, '+' as a blank.
      {"a+b=c+d", {{"a b", "c d"}}},
      {"%61=%62%20c", {{"a", "b c"}}},
      {"k=%zz&p=100%", {{"k", "%zz"}, {"p", "100%"}}},
      {"x=%u4e2d", {{"x", "中"}}},
      {"%26=%3D", {{"&", "="}}},
      {"a=1;b=2", {{"a", "2"}}},  // no other separator: ";b" is a middle part
      {std::string("%00=x"), {{std::string(1, '\0'), "x"}}},
  };
  for (const Case& c : cases) {
    httplib::Params ours;
    ParseQueryText(c.in, ours);
    EXPECT_EQ(Pairs(ours.begin(), ours.end()), c.out) << c.in;
    httplib::Params library;
    httplib::detail::parse_query_text(c.in, library);
    EXPECT_EQ(ours, library) << c.in;
  }
}

}  // namespace
}  // namespace ostrel::server
